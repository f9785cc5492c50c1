#include "pages_core/keep.h"

#include "base/paths.h"
#include "base/text.h"
#include "pages_core/guards.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace brek::pages_core {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

struct RefList {
    std::vector<std::string> items;
    void offer(std::string_view raw) {
        std::string c = unescape_entities(text::trim(raw));
        if (const auto cut = c.find_first_of("?#"); cut != std::string::npos) c.resize(cut);
        if (c.empty() || c.starts_with('/') || c.find(':') != std::string::npos) return;
        const auto norm = normalize_rel(percent_decode(c));
        if (!norm || items.size() >= kMaxRefs) return;
        if (std::find(items.begin(), items.end(), *norm) == items.end()) items.push_back(*norm);
    }
};

bool copy_one(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

Result<void> make_parents(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

std::string kind_of(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"html", "page"},   {"htm", "page"},    {"xhtml", "page"},  {"md", "markdown"}, {"markdown", "markdown"},
        {"png", "image"},   {"jpg", "image"},   {"jpeg", "image"},  {"gif", "image"},   {"svg", "image"},
        {"bmp", "image"},   {"webp", "image"},  {"heic", "image"},  {"tiff", "image"},  {"mp3", "audio"},
        {"m4a", "audio"},   {"aac", "audio"},   {"wav", "audio"},   {"aif", "audio"},   {"aiff", "audio"},
        {"flac", "audio"},  {"ogg", "audio"},   {"opus", "audio"},  {"caf", "audio"},   {"mp4", "video"},
        {"m4v", "video"},   {"mov", "video"},   {"webm", "video"},  {"pdf", "pdf"},
    };
    const std::string e = ext(path);
    for (const auto& [x, kind] : table)
        if (x == e) return std::string(kind);
    return "file";
}

std::vector<std::string> references(std::string_view text_in, std::string_view kind) {
    RefList list;
    if (kind == "page") {
        const std::string lower = text::ascii_lower(text_in);
        for (std::string_view attr : {"src=", "href=", "poster=", "data="}) {
            size_t pos = 0;
            while ((pos = lower.find(attr, pos)) != std::string::npos) {
                const size_t at = pos;
                pos += attr.size();
                if (at != 0 && !is_blank(lower[at - 1])) continue;
                size_t start = at + attr.size();
                size_t end;
                if (start < lower.size() && (lower[start] == '"' || lower[start] == '\'')) {
                    const char q = lower[start++];
                    end = lower.find(q, start);
                } else {
                    end = start;
                    while (end < lower.size() && !is_blank(lower[end]) && lower[end] != '>') ++end;
                }
                if (end == std::string::npos) end = lower.size();
                list.offer(text_in.substr(start, end - start));
            }
        }
        size_t pos = 0;
        while ((pos = lower.find("url(", pos)) != std::string::npos) {
            const size_t start = pos + 4;
            const size_t end = lower.find(')', start);
            pos = start;
            if (end == std::string::npos) continue;
            std::string v = text::trim(text_in.substr(start, end - start));
            while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
            while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.pop_back();
            list.offer(v);
        }
    } else if (kind == "markdown") {
        size_t pos = 0;
        while ((pos = text_in.find("](", pos)) != std::string_view::npos) {
            const size_t start = pos + 2;
            const size_t end = text_in.find(')', start);
            pos = start;
            if (end == std::string_view::npos) continue;
            const auto w = text::words(text_in.substr(start, end - start));
            if (w.empty()) continue;
            std::string_view v = w.front();
            while (!v.empty() && v.front() == '<') v.remove_prefix(1);
            while (!v.empty() && v.back() == '>') v.remove_suffix(1);
            list.offer(v);
        }
    }
    return std::move(list.items);
}

std::optional<std::vector<std::pair<std::string, uint64_t>>> folder_files(const fs::path& folder) {
    std::vector<std::pair<std::string, uint64_t>> out;
    uint64_t total = 0;
    struct Todo {
        fs::path dir;
        std::string rel;
        int depth;
    };
    std::vector<Todo> stack{{folder, "", 0}};
    while (!stack.empty()) {
        const Todo todo = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(todo.dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return std::nullopt;
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (!text::is_valid_utf8(name) || name.starts_with('.') || name == "node_modules" || is_secret(name)) continue;
            const fs::path full = todo.dir / name;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) continue;
            const std::string rel = todo.rel.empty() ? name : todo.rel + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                if (todo.depth + 1 > kMaxFolderDepth) return std::nullopt;
                stack.push_back({full, rel, todo.depth + 1});
            } else if (S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
                out.emplace_back(rel, static_cast<uint64_t>(st.st_size));
                if (total > kMaxFolderBytes || out.size() > kMaxFolderFiles) return std::nullopt;
            }
        }
    }
    return out;
}

Result<Kept> keep(const fs::path& source, const fs::path& destination) {
    const auto size = regular_size(source);
    if (!size) return fail("not a file");
    fs::path folder = source.parent_path();
    if (folder.empty()) folder = "/";
    std::string main = source.filename().string();
    if (main.empty() || !text::is_valid_utf8(main)) main = "file";
    const std::string kind = kind_of(source);
    std::vector<std::string> refs;
    if ((kind == "page" || kind == "markdown") && *size < kScanLimit)
        if (auto body = paths::read_file(source, kScanLimit)) refs = references(*body, kind);
    std::erase_if(refs, [&](const std::string& r) {
        if (r == main) return true;
        const fs::path p = folder / r;
        if (is_secret(p.string())) return true;
        const auto s = regular_size(p);
        return !s || *s > kFileLimit;
    });

    Kept kept{folder, main, refs, *size, false, false};
    if (!is_temporary(source.string()) || *size > kFileLimit) return kept;

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(ec.message());
    fs::copy_file(source, destination / main, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    kept.base_dir = destination;
    kept.copied = true;

    if (!is_shared_temp_root(folder)) {
        if (const auto files = folder_files(folder)) {
            for (const auto& [rel, _] : *files) {
                if (rel == main) continue;
                BREK_TRY_VOID(make_parents(destination / rel));
                (void)copy_one(folder / rel, destination / rel);
            }
            std::erase_if(kept.refs, [&](const std::string& r) { return !regular_size(destination / r); });
            kept.whole = true;
            return kept;
        }
    }
    std::vector<std::string> copied_refs;
    for (const auto& r : kept.refs) {
        BREK_TRY_VOID(make_parents(destination / r));
        if (copy_one(folder / r, destination / r)) copied_refs.push_back(r);
    }
    kept.refs = std::move(copied_refs);
    return kept;
}

std::optional<std::string> between(std::string_view text_in, std::string_view opening, std::string_view closing) {
    const std::string lower = text::ascii_lower(text_in);
    auto pos = lower.find(opening);
    if (pos == std::string::npos) return std::nullopt;
    pos += opening.size();
    if (!opening.ends_with('>')) {
        pos = lower.find('>', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    const auto end = lower.find(closing, pos);
    if (end == std::string::npos) return std::nullopt;
    return std::string(text_in.substr(pos, end - pos));
}

std::string squash(std::string_view text_in) {
    std::string joined;
    for (auto w : text::words(text_in)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    return unescape_entities(joined);
}

std::string unescape_entities(std::string_view text_in) {
    std::string s(text_in);
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    replace_all(s, "&#39;", "'");
    replace_all(s, "&middot;", "\xC2\xB7");
    return s;
}

std::optional<std::string> first_heading(std::string_view text_in, std::string_view kind) {
    if (kind == "markdown") {
        for (auto line : text::lines(text_in)) {
            const auto start = line.find_first_not_of(" \t\r\f\v");
            if (start == std::string_view::npos) continue;
            const auto rest = line.substr(start);
            if (!rest.starts_with("# ")) continue;
            std::string h = squash(rest.substr(2));
            if (h.empty()) return std::nullopt;
            return h;
        }
        return std::nullopt;
    }
    if (kind == "page") {
        const auto inner = between(text_in, "<h1", "</h1>");
        if (!inner) return std::nullopt;
        std::string plain;
        bool in_tag = false;
        for (char c : *inner) {
            if (c == '<') in_tag = true;
            else if (c == '>' && in_tag) in_tag = false;
            else if (!in_tag) plain += c;
        }
        std::string h = squash(plain);
        if (h.empty()) return std::nullopt;
        return h;
    }
    return std::nullopt;
}

std::string title_of(std::string_view fallback, std::string_view text_in, std::string_view kind) {
    if (text_in.empty()) return std::string(fallback);
    if (kind == "page")
        if (const auto t = between(text_in, "<title", "</title>"))
            if (std::string s = squash(*t); !s.empty()) return s;
    if (auto h = first_heading(text_in, kind)) return *h;
    return std::string(fallback);
}

bool is_temporary(std::string_view path_in) {
    const std::string path = text::trim(path_in);
    for (std::string_view p : {"/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/"})
        if (path.starts_with(p)) return true;
    for (auto seg : segments(path))
        if (seg == "scratchpad" || seg.starts_with("split-fixture")) return true;
    return false;
}

bool is_shared_temp_root(const fs::path& folder) {
    std::string f = folder.string();
    while (f.size() > 1 && f.ends_with('/')) f.pop_back();
    if (f == "/" || f == "/tmp" || f == "/private/tmp") return true;
    for (std::string_view base : {"/var/folders", "/private/var/folders"}) {
        if (f == base) return true;
        if (f.starts_with(std::string(base) + "/")) {
            const auto rest = std::string_view(f).substr(base.size() + 1);
            return segments(rest).size() < 4;
        }
    }
    return false;
}

}  // namespace brek::pages_core
