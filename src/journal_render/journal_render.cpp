#include "journal_render/journal_render.h"

#include "base/text.h"
#include "journal/journal.h"

#include <charconv>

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

std::optional<int64_t> initial_project(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    constexpr std::string_view kPrefix = "/journal/";
    if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return std::nullopt;
    auto rest = path.substr(kPrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || rest.starts_with('+') || (path.substr(kPrefix.size()).starts_with('+') && rest.starts_with('-'))) return std::nullopt;
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return id;
}

std::string script_safe(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else if (json.substr(i, 3) == "\u2028") {
            out += "\\u2028";
            i += 2;
        } else if (json.substr(i, 3) == "\u2029") {
            out += "\\u2029";
            i += 2;
        } else {
            out += json[i];
        }
    }
    return out;
}

std::string fill(std::string_view beats_json, std::optional<int64_t> project) {
    // Split the template at its own placeholders first, so nothing inside the
    // inserted beats is ever taken for one.
    const auto page = page_template();
    constexpr std::string_view kBeats = "__BREK_BEATS__";
    constexpr std::string_view kProject = "__BREK_INITIAL_PROJECT__";
    const auto b = page.find(kBeats);
    const auto p = page.find(kProject);
    const std::string project_text = project ? "\"" + std::to_string(*project) + "\"" : std::string("\"all\"");
    std::string out;
    out.reserve(page.size() + beats_json.size() + 32);
    out += page.substr(0, b);
    out += script_safe(beats_json);
    out += page.substr(b + kBeats.size(), p - b - kBeats.size());
    out += project_text;
    out += page.substr(p + kProject.size());
    return out;
}

std::string render(std::string_view path) {
    const auto project = initial_project(path);
    std::string json = "[]";
    if (auto beats = journal::list_all()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& beat : *beats) list.push_back(journal::to_json(beat));
        try {
            json = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } catch (...) {
            json = "[]";
        }
    }
    return fill(json, project);
}

}  // namespace brek::journal_render
