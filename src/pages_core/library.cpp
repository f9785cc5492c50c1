#include "pages_core/library.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace brek::pages_core {

extern const std::string_view kLibraryPage;  // library_page.cpp

namespace {

void replace_once(std::string& s, std::string_view from, const std::string& to) {
    if (const auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

std::string Entry::href() const { return href_on(*this, false); }

std::string json_str(std::string_view text_in) {
    std::string out = "\"";
    for (size_t i = 0; i < text_in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text_in[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else if (c == 0xE2 && i + 2 < text_in.size() && static_cast<unsigned char>(text_in[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text_in[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(text_in[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text_in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string url_path(std::string_view text_in) {
    std::string out;
    for (unsigned char c : text_in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string href_on(const Entry& entry, bool app) {
    if (app) return "file://" + url_path(text::utf8_lossy((entry.base_dir / entry.main_file).string()));
    return "/p/" + std::to_string(entry.id) + "/" + url_path(entry.main_file);
}

std::string html_escape(std::string_view text_in) {
    std::string out;
    for (char c : text_in) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string library_json(std::vector<Entry> entries, bool app) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (std::isfinite(a.at) && std::isfinite(b.at) && a.at != b.at) return a.at > b.at;
        return a.id > b.id;
    });
    std::string out = "[";
    for (const auto& e : entries) {
        if (out.size() > 1) out += ',';
        const double at = std::isfinite(e.at) ? std::round(e.at) : 0;
        out += "{\"id\":" + std::to_string(e.id);
        out += ",\"title\":" + json_str(e.title);
        out += ",\"about\":" + json_str(e.about);
        out += ",\"project\":" + json_str(e.project);
        out += ",\"goal\":" + (e.goal ? std::to_string(*e.goal) : std::string("null"));
        out += ",\"agent\":" + json_str(e.agent);
        out += ",\"mac\":" + json_str(e.mac);
        out += ",\"kind\":" + json_str(e.kind);
        out += fmt::format(",\"at\":{:.0f}", at);
        out += ",\"bytes\":" + std::to_string(e.bytes);
        out += ",\"shown\":" + std::to_string(e.shown);
        out += ",\"file\":" + json_str(e.main_file);
        out += ",\"href\":" + json_str(href_on(e, app));
        out += ",\"tags\":[";
        for (size_t i = 0; i < e.tags.size(); ++i) out += (i ? "," : "") + json_str(e.tags[i]);
        out += "],\"excerpt\":" + json_str(e.excerpt) + "}";
    }
    out += "]";
    return out;
}

std::string render_library(const std::vector<Entry>& entries, bool app) {
    std::string page(kLibraryPage);
    replace_once(page, "{{SURFACE}}", app ? "app" : "web");
    replace_once(page, "{{DATA}}", library_json(entries, app));
    return page;
}

std::string render_home(const std::vector<Entry>& entries) { return render_library(entries, false); }

std::variant<std::vector<std::string>, std::string> parse_tags(std::string_view text_in) {
    std::vector<std::string> tags;
    size_t start = 0;
    for (;;) {
        const auto comma = text_in.find(',', start);
        const std::string piece =
            text::trim(text_in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            if (piece.size() > kMaxTagLength) return fmt::format("a tag is at most {} characters", kMaxTagLength);
            if (!std::all_of(piece.begin(), piece.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                }))
                return std::string("a tag uses only a-z, 0-9 and -");
            if (std::find(tags.begin(), tags.end(), piece) == tags.end()) tags.push_back(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (tags.size() > kMaxTags) return fmt::format("at most {} tags on one page", kMaxTags);
    return tags;
}

}  // namespace brek::pages_core
