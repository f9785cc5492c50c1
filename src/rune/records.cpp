#include "rune/records.h"

#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brek::rune {

std::string_view language_name(Language language) {
    switch (language) {
        case Language::Rust:
            return "Rust";
        case Language::Swift:
            return "Swift";
        case Language::Python:
            return "Python";
        case Language::JavaScript:
            return "JavaScript";
        case Language::TypeScript:
            return "TypeScript";
        case Language::Tsx:
            return "Tsx";
        case Language::Go:
            return "Go";
        case Language::Java:
            return "Java";
        case Language::Ruby:
            return "Ruby";
        case Language::C:
            return "C";
    }
    return "";
}

std::optional<Language> detect_language(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    struct Entry {
        std::string_view ext;
        Language language;
    };
    static constexpr Entry kTable[] = {
        {"rs", Language::Rust},
        {"swift", Language::Swift},
        {"py", Language::Python},
        {"pyi", Language::Python},
        {"js", Language::JavaScript},
        {"jsx", Language::JavaScript},
        {"mjs", Language::JavaScript},
        {"cjs", Language::JavaScript},
        {"ts", Language::TypeScript},
        {"tsx", Language::Tsx},
        {"go", Language::Go},
        {"java", Language::Java},
        {"rb", Language::Ruby},
        {"c", Language::C},
        {"h", Language::C},
    };
    for (const auto& e : kTable)
        if (e.ext == ext) return e.language;
    return std::nullopt;
}

namespace {

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    const std::string clean = text::is_valid_utf8(s) ? std::string(s) : text::utf8_lossy(s);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(clean.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(clean.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) break;  // cannot happen on valid UTF-8
        out.push_back(static_cast<char32_t>(c));
        p += n;
        left -= n;
    }
    return out;
}

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)) != 0;
}

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return utf8proc_islower(static_cast<utf8proc_int32_t>(c)) != 0;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

std::string natural_name(std::string_view input) {
    const auto chars = code_points(input);
    std::vector<std::string> words;
    std::string current;
    auto finish = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == '-' || c == '_') {
            finish();
            continue;
        }
        if (i > 0 && is_upper(c)) {
            const char32_t prev = chars[i - 1];
            const bool next_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
            if (is_lower(prev) || (is_upper(prev) && next_lower)) finish();
        }
        text::append_utf8(current, to_lower(c));
    }
    finish();
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string Symbol::stable_key() const {
    return fmt::format("{}:{}:{}", project, file, name);
}

CodeEdge CodeEdge::unresolved(std::string_view project, std::string_view source_file, uint32_t source_line,
                              std::string_view source_name, std::string_view raw_target, std::string_view relation,
                              uint32_t evidence_line) {
    CodeEdge e;
    e.project = project;
    e.source_file = source_file;
    e.source_name = source_name;
    e.source_line = source_line;
    e.raw_target = raw_target;
    e.relation = relation;
    e.provenance = "extracted";
    e.resolution = "unresolved";
    e.evidence_line = evidence_line;
    return e;
}

CodeEdge CodeEdge::resolved(const Symbol& source, const Symbol& target, std::string_view relation,
                            uint32_t evidence_line) {
    CodeEdge e;
    e.project = source.project;
    e.source_file = source.file;
    e.source_name = source.name;
    e.source_line = source.line;
    e.raw_target = target.name;
    e.relation = relation;
    e.provenance = "extracted";
    e.resolution = "exact";
    e.target_file = target.file;
    e.target_name = target.name;
    e.target_line = target.line;
    e.evidence_line = evidence_line;
    return e;
}

void to_json(nlohmann::json& j, const Symbol& s) {
    j = nlohmann::json{{"name", s.name}, {"natural_name", s.natural_name}, {"file", s.file},
                       {"line", s.line}, {"project", s.project},           {"doc", s.doc},
                       {"body", s.body}};
}

void to_json(nlohmann::json& j, const CodeEdge& e) {
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    j = nlohmann::json{{"project", e.project},
                       {"source_file", e.source_file},
                       {"source_name", e.source_name},
                       {"source_line", e.source_line},
                       {"raw_target", e.raw_target},
                       {"relation", e.relation},
                       {"provenance", e.provenance},
                       {"resolution", e.resolution},
                       {"target_file", opt(e.target_file)},
                       {"target_name", opt(e.target_name)},
                       {"target_line", opt(e.target_line)},
                       {"evidence_line", e.evidence_line}};
}

void to_json(nlohmann::json& j, const FileGraph& g) {
    j = nlohmann::json{{"symbols", g.symbols}, {"edges", g.edges}};
}

void to_json(nlohmann::json& j, const ProjectGraph& g) {
    j = nlohmann::json{{"symbols", g.symbols}, {"edges", g.edges}, {"files_left_out", g.files_left_out}};
}

namespace {

// The symbol's members in field order, with whether each must be present.
constexpr std::string_view kSymbolFields[] = {"name", "natural_name", "file", "line", "project", "doc", "body"};

Result<std::string> read_text(const nlohmann::json& v, std::string_view field) {
    if (!v.is_string()) return fail(fmt::format("invalid type: expected a string for field `{}`", field));
    return v.get<std::string>();
}

}  // namespace

Result<Symbol> symbol_from_json(const nlohmann::json& j) {
    std::vector<const nlohmann::json*> values(std::size(kSymbolFields), nullptr);
    if (j.is_object()) {
        for (size_t i = 0; i < values.size(); ++i) {
            const auto it = j.find(std::string(kSymbolFields[i]));
            if (it != j.end()) values[i] = &*it;
        }
    } else if (j.is_array()) {
        if (j.size() > values.size())
            return fail(fmt::format("invalid length {}, expected at most {} values", j.size(), values.size()));
        for (size_t i = 0; i < j.size(); ++i) values[i] = &j[i];
    } else {
        return fail("invalid type: expected struct Symbol");
    }
    for (size_t i = 0; i + 1 < values.size(); ++i)
        if (!values[i]) {
            if (j.is_array())
                return fail(fmt::format("invalid length {}, expected struct Symbol with 7 elements", j.size()));
            return fail(fmt::format("missing field `{}`", kSymbolFields[i]));
        }
    Symbol s;
    s.name = BREK_TRY(read_text(*values[0], "name"));
    s.natural_name = BREK_TRY(read_text(*values[1], "natural_name"));
    s.file = BREK_TRY(read_text(*values[2], "file"));
    const auto& line = *values[3];
    const bool whole = line.is_number_unsigned() || (line.is_number_integer() && line.get<int64_t>() >= 0);
    if (!whole || line.get<uint64_t>() > UINT32_MAX) return fail("invalid type: expected u32 for field `line`");
    s.line = line.get<uint32_t>();
    s.project = BREK_TRY(read_text(*values[4], "project"));
    s.doc = BREK_TRY(read_text(*values[5], "doc"));
    if (values[6]) s.body = BREK_TRY(read_text(*values[6], "body"));
    return s;
}

std::string_view last_segment(std::string_view name) {
    std::string_view last;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == ':' || name[i] == '.') {
            if (i > start) last = name.substr(start, i - start);
            start = i + 1;
        }
    }
    return last;
}

Result<Symbol> resolve_graph_symbol(const std::vector<Symbol>& symbols, std::string_view query,
                                    std::optional<std::string_view> project) {
    const std::string wanted = text::trim(query);
    if (wanted.empty()) return fail("symbol name is empty");
    std::vector<const Symbol*> candidates;
    for (const auto& s : symbols)
        if (!project || s.project == *project) candidates.push_back(&s);

    using Test = bool (*)(const Symbol&, std::string_view);
    const Test tiers[] = {
        [](const Symbol& s, std::string_view q) { return s.stable_key() == q; },
        [](const Symbol& s, std::string_view q) { return s.name == q; },
        [](const Symbol& s, std::string_view q) { return last_segment(s.name) == q; },
    };
    for (const Test test : tiers) {
        std::vector<const Symbol*> matches;
        for (const Symbol* s : candidates)
            if (test(*s, wanted)) matches.push_back(s);
        if (matches.empty()) continue;
        if (matches.size() == 1) return *matches.front();
        std::string keys;
        for (size_t i = 0; i < matches.size() && i < 8; ++i) {
            if (i) keys += ", ";
            keys += matches[i]->stable_key();
        }
        return fail(fmt::format("symbol '{}' is ambiguous; use a stable key or project filter: {}", wanted, keys));
    }
    return fail(fmt::format("symbol '{}' was not found in the Rune index", wanted));
}

}  // namespace brek::rune
