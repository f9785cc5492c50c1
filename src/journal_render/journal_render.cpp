#include "journal_render/journal_render.h"

#include "base/text.h"

namespace brek::journal_render {

std::string display_name(const std::optional<std::string>& name, std::string_view path) {
    if (name) {
        auto trimmed = text::trim(*name);
        if (!trimmed.empty()) return trimmed;
    }
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

}  // namespace brek::journal_render
