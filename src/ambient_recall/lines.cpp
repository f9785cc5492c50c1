// How hints read: the lines and the brief's block belong to the hints module.

#include "ambient_recall/ambient_recall.h"

namespace brek::ambient_recall {

std::string hint_line(const Hint& h, double now) {
    return h.line(now);
}

std::string brief_block(const std::vector<Hint>& hints, double now) {
    return recall_hints::brief_block(hints, now);
}

}  // namespace brek::ambient_recall
