#include "rune_ts/rune_ts.h"

#include "base/log.h"
#include "base/text.h"
#include "rune_ts/detail.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c(void);
}

namespace brek::rune_ts {

namespace {

std::array<std::atomic<const TSLanguage*>, 10> s_overrides{};
std::atomic<uint64_t> s_timeout_override{0};

}  // namespace

const TSLanguage* grammar(Language language) {
    if (const TSLanguage* o = s_overrides[static_cast<size_t>(language)].load()) return o;
    switch (language) {
        case Language::Rust:
            return tree_sitter_rust();
        case Language::Swift:
            return tree_sitter_swift();
        case Language::Python:
            return tree_sitter_python();
        case Language::JavaScript:
            return tree_sitter_javascript();
        case Language::TypeScript:
            return tree_sitter_typescript();
        case Language::Tsx:
            return tree_sitter_tsx();
        case Language::Go:
            return tree_sitter_go();
        case Language::Java:
            return tree_sitter_java();
        case Language::Ruby:
            return tree_sitter_ruby();
        case Language::C:
            return tree_sitter_c();
    }
    return nullptr;
}

void set_grammar_for_testing(Language language, const TSLanguage* replacement) {
    s_overrides[static_cast<size_t>(language)].store(replacement);
}

void set_parse_timeout_for_testing(uint64_t micros) {
    s_timeout_override.store(micros);
}

std::string relative_file(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto parts = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> out;
        for (const auto& c : p)
            if (!c.empty()) out.push_back(c);
        return out;
    };
    const auto p = parts(path);
    const auto r = parts(root);
    std::string rel;
    if (r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin())) {
        for (size_t i = r.size(); i < p.size(); ++i) {
            if (!rel.empty()) rel += '/';
            rel += p[i].native();
        }
    } else {
        rel = path.native();
    }
    return text::utf8_lossy(rel);
}

std::string truncate_doc(std::string_view doc) {
    if (doc.size() <= kDocMaxBytes) return std::string(doc);
    size_t cut = kDocMaxBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(doc[cut]) & 0xC0) == 0x80) --cut;
    std::string out(doc.substr(0, cut));
    out += "...";
    return out;
}

std::string join_doc(std::vector<std::string> kept) {
    std::reverse(kept.begin(), kept.end());
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += ' ';
        out += kept[i];
    }
    return truncate_doc(out);
}

void sort_symbols(std::vector<Symbol>& symbols) {
    std::stable_sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) {
        if (a.line != b.line) return a.line < b.line;
        return a.name < b.name;
    });
    auto same = [](const Symbol& a, const Symbol& b) { return a.name == b.name && a.line == b.line; };
    symbols.erase(std::unique(symbols.begin(), symbols.end(), same), symbols.end());
}

void dedup_edges(std::vector<CodeEdge>& edges) {
    std::stable_sort(edges.begin(), edges.end(), [](const CodeEdge& a, const CodeEdge& b) {
        return std::tie(a.source_line, a.evidence_line, a.source_name, a.relation, a.raw_target) <
               std::tie(b.source_line, b.evidence_line, b.source_name, b.relation, b.raw_target);
    });
    auto same = [](const CodeEdge& a, const CodeEdge& b) {
        return a.source_file == b.source_file && a.source_line == b.source_line && a.source_name == b.source_name &&
               a.raw_target == b.raw_target && a.relation == b.relation && a.evidence_line == b.evidence_line;
    };
    edges.erase(std::unique(edges.begin(), edges.end(), same), edges.end());
}

void add_containment_edges(const std::vector<Symbol>& symbols, std::vector<CodeEdge>& edges) {
    // The first symbol by full name and by last segment, so each lookup is one
    // probe rather than a scan of the whole list.
    std::unordered_map<std::string_view, size_t> by_name, by_segment;
    for (size_t i = 0; i < symbols.size(); ++i) {
        by_name.try_emplace(symbols[i].name, i);
        const auto seg = rune::last_segment(symbols[i].name);
        if (!seg.empty()) by_segment.try_emplace(seg, i);
    }
    for (const auto& s : symbols) {
        const std::string_view name = s.name;
        size_t cut = name.rfind("::");
        if (cut == std::string_view::npos) cut = name.rfind('.');
        if (cut == std::string_view::npos) continue;
        const std::string_view prefix = name.substr(0, cut);
        size_t best = symbols.size();
        if (auto it = by_name.find(prefix); it != by_name.end()) best = it->second;
        const auto seg = rune::last_segment(prefix);
        if (!seg.empty())
            if (auto it = by_segment.find(seg); it != by_segment.end()) best = std::min(best, it->second);
        if (best < symbols.size()) edges.push_back(CodeEdge::resolved(symbols[best], s, "contains", s.line));
    }
}

std::string node_body(TSNode node, std::string_view text) {
    return detail::body(node, detail::Source(text));
}

const Symbol* symbol_for_node(const std::vector<Symbol>& symbols, std::string_view file, TSNode node,
                              std::string_view text) {
    return detail::find_symbol(symbols, file, node, detail::Source(text));
}

std::optional<std::string> collect_identifiers(TSNode node, std::string_view text) {
    return detail::last_identifier(node, detail::Source(text));
}

void collect_call_edges(TSNode node, std::string_view text, const Symbol& enclosing, std::vector<CodeEdge>& edges) {
    detail::call_edges(node, detail::Source(text), enclosing, edges);
}

std::string leading_doc_rust(TSNode node, std::string_view text) {
    return detail::rust_doc(detail::Siblings::of(node), detail::Source(text));
}

std::string leading_doc_swift(TSNode node, std::string_view text) {
    return detail::swift_doc(detail::Siblings::of(node), detail::Source(text));
}

namespace detail {

Source::Source(std::string_view text) : m_text(text), m_valid(text::is_valid_utf8(text)) {}

std::optional<std::string_view> Source::node_text(TSNode node) const {
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    if (start > end || end > m_text.size()) return std::nullopt;
    const std::string_view slice = m_text.substr(start, end - start);
    if (m_valid) {
        auto boundary = [&](uint32_t at) {
            return at == m_text.size() || (static_cast<unsigned char>(m_text[at]) & 0xC0) != 0x80;
        };
        if (boundary(start) && boundary(end)) return slice;
        return std::nullopt;
    }
    if (!text::is_valid_utf8(slice)) return std::nullopt;
    return slice;
}

std::optional<TSNode> field(TSNode node, std::string_view name) {
    // The runtime finds a field's id by comparing every field name; the walks
    // ask for a few fields on every node, so the ids are remembered per thread.
    struct Entry {
        const TSLanguage* language = nullptr;
        std::string name;
        TSFieldId id = 0;
    };
    thread_local std::array<Entry, 64> cache;
    const TSLanguage* language = ts_tree_language(node.tree);
    Entry& e = cache[(std::hash<std::string_view>{}(name) ^ reinterpret_cast<uintptr_t>(language)) % cache.size()];
    if (e.language != language || e.name != name) {
        e.language = language;
        e.name = std::string(name);
        e.id = ts_language_field_id_for_name(language, name.data(), static_cast<uint32_t>(name.size()));
    }
    if (e.id == 0) return std::nullopt;
    TSNode child = ts_node_child_by_field_id(node, e.id);
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

namespace {

// One cursor per thread, reset for each node: creating a cursor allocates,
// and the walks ask for the children of every node.
class ThreadCursor {
public:
    TSTreeCursor& at(TSNode node) {
        if (!m_live) {
            m_cursor = ts_tree_cursor_new(node);
            m_live = true;
        } else {
            ts_tree_cursor_reset(&m_cursor, node);
        }
        return m_cursor;
    }
    ~ThreadCursor() {
        if (m_live) ts_tree_cursor_delete(&m_cursor);
    }

private:
    TSTreeCursor m_cursor{};
    bool m_live = false;
};

thread_local ThreadCursor s_cursor;

std::vector<TSNode> children(TSNode node, bool named_only) {
    std::vector<TSNode> out;
    if (ts_node_child_count(node) == 0) return out;
    TSTreeCursor& cursor = s_cursor.at(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            TSNode child = ts_tree_cursor_current_node(&cursor);
            if (!named_only || ts_node_is_named(child)) out.push_back(child);
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    return out;
}

}  // namespace

std::vector<TSNode> named_children(TSNode node) {
    return children(node, true);
}
std::vector<TSNode> all_children(TSNode node) {
    return children(node, false);
}

std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view wanted) {
    for (TSNode child : named_children(node))
        if (kind(child) == wanted) return child;
    return std::nullopt;
}

Siblings Siblings::of(TSNode node) {
    TSNode parent = ts_node_parent(node);
    if (ts_node_is_null(parent)) return {};
    auto list = std::make_shared<const std::vector<TSNode>>(named_children(parent));
    for (size_t i = 0; i < list->size(); ++i)
        if (ts_node_eq((*list)[i], node)) return Siblings{list, i};
    return {};
}

std::string body(TSNode node, const Source& src) {
    const auto text = src.node_text(node);
    if (!text) return {};
    std::string out;
    size_t lines = 0;
    std::string_view rest = *text;
    while (!rest.empty() && lines < kBodyMaxLines) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (out.size() + line.size() >= kBodyMaxBytes) break;
        out += line;
        out += '\n';
        ++lines;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

const Symbol* find_symbol(const std::vector<Symbol>& symbols, std::string_view file, TSNode node, const Source& src) {
    const uint32_t line = line_of(node);
    auto it = std::partition_point(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.line < line; });
    const Symbol* same_line = nullptr;
    std::optional<std::string> node_body;
    for (; it != symbols.end() && it->line == line; ++it) {
        if (it->file != file) continue;
        if (!node_body) node_body = body(node, src);
        if (it->body == *node_body) return &*it;
        if (!same_line) same_line = &*it;
    }
    return same_line;
}

std::optional<std::string> last_identifier(TSNode node, const Source& src) {
    // The last identifier in source order is the first met when walking from
    // the right, children before their parent; a callee such as a().b().c()
    // then costs one step, not a walk of the whole chain.
    struct Item {
        TSNode node;
        bool expanded;
    };
    std::vector<Item> stack{{node, false}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (!item.expanded) {
            stack.push_back({item.node, true});
            for (TSNode child : named_children(item.node)) stack.push_back({child, false});
            continue;
        }
        const auto k = kind(item.node);
        if (k == "identifier" || k == "type_identifier" || k == "field_identifier" || k == "simple_identifier" ||
            k == "property_identifier")
            if (const auto t = src.node_text(item.node)) return std::string(*t);
    }
    return std::nullopt;
}

void call_edges(TSNode node, const Source& src, const Symbol& enclosing, std::vector<CodeEdge>& edges) {
    for_each_named_descendant(node, [&](TSNode n) {
        if (kind(n) != "call_expression") return;
        auto callee = field(n, "function");
        if (!callee) callee = field(n, "called_expression");
        if (!callee && ts_node_named_child_count(n) > 0) callee = ts_node_named_child(n, 0);
        if (!callee) return;
        const auto target = last_identifier(*callee, src);
        if (!target || target->empty()) return;
        edges.push_back(CodeEdge::unresolved(enclosing.project, enclosing.file, enclosing.line, enclosing.name, *target,
                                             "calls", line_of(n)));
    });
}

namespace {

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

void strip_leading_repeated(std::string& s, std::string_view p) {
    while (starts_with(s, p)) s.erase(0, p.size());
}

void strip_trailing_repeated(std::string& s, std::string_view p) {
    while (s.size() >= p.size() && std::string_view(s).substr(s.size() - p.size()) == p) s.resize(s.size() - p.size());
}

void strip_leading_chars(std::string& s, char c) {
    s.erase(0, s.find_first_not_of(c) == std::string::npos ? s.size() : s.find_first_not_of(c));
}

}  // namespace

namespace {

// How a language marks the comments that document a declaration.
struct DocMarkers {
    std::initializer_list<std::string_view> comment_kinds;
    std::initializer_list<std::string_view> line_markers;  // all leading "/" go, and "!" when strip_bang
    bool strip_bang;
    std::initializer_list<std::string_view> block_markers;  // each removed while it leads
};

std::string marker_doc(const Siblings& siblings, const Source& src, const DocMarkers& m) {
    std::vector<std::string> kept;
    auto any_prefix = [](std::string_view t, std::initializer_list<std::string_view> list) {
        return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return starts_with(t, p); });
    };
    siblings.for_each_previous([&](TSNode n) {
        const auto k = kind(n);
        if (std::find(m.comment_kinds.begin(), m.comment_kinds.end(), k) == m.comment_kinds.end()) return false;
        const auto raw = src.node_text(n);
        if (!raw) return false;
        std::string t = text::trim(*raw);
        if (t.size() < 3) return false;
        if (any_prefix(t, m.line_markers)) {
            strip_leading_chars(t, '/');
            if (m.strip_bang) strip_leading_chars(t, '!');
        } else if (any_prefix(t, m.block_markers)) {
            for (std::string_view marker : m.block_markers) strip_leading_repeated(t, marker);
            strip_trailing_repeated(t, "*/");
        } else {
            return false;
        }
        kept.push_back(text::trim(t));
        return true;
    });
    return join_doc(std::move(kept));
}

}  // namespace

std::string rust_doc(const Siblings& siblings, const Source& src) {
    return marker_doc(siblings, src, {{"line_comment", "block_comment"}, {"///", "//!"}, true, {"/**", "/*!"}});
}

std::string swift_doc(const Siblings& siblings, const Source& src) {
    return marker_doc(siblings, src,
                      {{"comment", "line_comment", "block_comment", "multiline_comment"}, {"///"}, false, {"/**"}});
}

Symbol symbol_at(TSNode node, const FileContext& cx, std::string doc) {
    Symbol s;
    s.file = cx.file;
    s.project = cx.project;
    s.line = line_of(node);
    s.doc = std::move(doc);
    s.body = body(node, cx.src);
    return s;
}

Parsed Parsed::parse(Language language, const std::filesystem::path& path, std::string_view text) {
    Parsed out;
    std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
    const TSLanguage* lang = grammar(language);
    if (!ts_parser_set_language(parser.get(), lang)) {
        // The runtime says only yes or no; the reason is always the grammar's version.
        const std::string why =
            fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}", ts_language_version(lang),
                        TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION);
        log::warn(kLogTarget, "rune_ts: set_language failed for {} ({}): {}", rune::language_name(language),
                  path.string(), why);
        out.outcome = Outcome::Refused;
        return out;
    }
    out.outcome = Outcome::NoTree;
    if (text.size() > UINT32_MAX) return out;
    const uint64_t limit = s_timeout_override.load();
    ts_parser_set_timeout_micros(parser.get(), limit ? limit : kParseTimeoutMicros);
    TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size()));
    if (!tree) return out;
    out.m_tree.reset(tree);
    out.outcome = Outcome::Tree;
    return out;
}

FileGraph finish(std::vector<Symbol> symbols, std::vector<CodeEdge> edges,
                 const std::function<void(const std::vector<Symbol>&, std::vector<CodeEdge>&)>& edge_walk) {
    FileGraph graph;
    sort_symbols(symbols);
    edge_walk(symbols, edges);
    add_containment_edges(symbols, edges);
    dedup_edges(edges);
    graph.symbols = std::move(symbols);
    graph.edges = std::move(edges);
    return graph;
}

}  // namespace detail

}  // namespace brek::rune_ts
