#include "tmux_replies/tmux_replies.h"

namespace brek::tmux_replies {

LineKind classify(std::string_view line) {
    if (line.starts_with("%begin ")) return LineKind::begin;
    if (line.starts_with("%end ") || line.starts_with("%error ")) return LineKind::close;
    if (line.starts_with("%")) return LineKind::other_percent;
    return LineKind::plain;
}

}  // namespace brek::tmux_replies
