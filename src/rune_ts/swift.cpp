// Swift: types, extensions, functions, initialisers, deinitialisers and
// observed or computed properties, with "calls", "conforms", "extends" and
// "ffi" edges. The grammar writes an extension as a class declaration whose
// declaration kind is "extension"; it is read as the extension it is.

#include "base/text.h"
#include "rune_ts/detail.h"
#include "rune_ts/rune_ts.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace brek::rune_ts {

namespace {

using namespace detail;

using Context = FileContext;

constexpr std::string_view kSilgen = "@_silgen_name";

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_extension(TSNode node, const Source& src) {
    if (kind(node) != "class_declaration") return false;
    const auto k = field(node, "declaration_kind");
    return k && src.node_text(*k) == "extension";
}

std::optional<std::string_view> text_of(std::optional<TSNode> node, const Source& src) {
    if (!node) return std::nullopt;
    return src.node_text(*node);
}

std::string_view type_kind_word(TSNode node, const Source& src) {
    for (TSNode child : all_children(node)) {
        const auto t = src.node_text(child);
        if (!t) continue;
        for (std::string_view w : {"enum", "class", "actor", "struct", "protocol"})
            if (*t == w) return w;
    }
    return "type";
}

Symbol base_symbol(TSNode node, const Context& cx, const Siblings& sib) {
    return symbol_at(node, cx, swift_doc(sib, cx.src));
}

// A member of a container: "Container.name", and its readable form followed
// by " on " and the container's words. (Joined, not formatted: names are
// outside text and may hold braces.)
Symbol member(TSNode node, const Context& cx, const Siblings& sib, const std::optional<std::string>& container,
              std::string_view name, std::string_view natural) {
    Symbol s = base_symbol(node, cx, sib);
    if (container) {
        s.name = fmt::format("{}.{}", *container, name);
        s.natural_name = fmt::format("{} on {}", natural, rune::natural_name(*container));
    } else {
        s.name = std::string(name);
        s.natural_name = std::string(natural);
    }
    return s;
}

using Container = std::optional<std::string>;

void walk_swift(TSNode root, const Context& cx, std::vector<Symbol>& out) {
    walk<Container>(root, Container{},
                    [&](TSNode node, const Container& container, const Siblings& sib) -> std::optional<Container> {
                        const auto k = kind(node);
                        if (is_extension(node, cx.src)) {
                            auto name = text_of(field(node, "name"), cx.src);
                            if (!name) name = text_of(first_named_child_of_kind(node, "user_type"), cx.src);
                            if (!name) name = text_of(first_named_child_of_kind(node, "type_identifier"), cx.src);
                            if (!name || name->empty()) return container;
                            Symbol s = base_symbol(node, cx, sib);
                            s.name = fmt::format("extension_{}", *name);
                            s.natural_name = fmt::format("extension on {}", rune::natural_name(*name));
                            out.push_back(std::move(s));
                            return Container(std::string(*name));
                        }
                        if (k == "class_declaration" || k == "protocol_declaration") {
                            auto name = text_of(field(node, "name"), cx.src);
                            if (!name) name = text_of(first_named_child_of_kind(node, "type_identifier"), cx.src);
                            if (!name || name->empty()) return container;
                            Symbol s = base_symbol(node, cx, sib);
                            s.name = std::string(*name);
                            s.natural_name =
                                fmt::format("{} {}", type_kind_word(node, cx.src), rune::natural_name(*name));
                            out.push_back(std::move(s));
                            return Container(std::string(*name));
                        }
                        if (k == "function_declaration") {
                            auto name = text_of(field(node, "name"), cx.src);
                            if (!name) name = text_of(first_named_child_of_kind(node, "simple_identifier"), cx.src);
                            if (name && !name->empty() && name->front() != '_') {
                                const std::string natural = rune::natural_name(*name);
                                out.push_back(member(node, cx, sib, container, *name, "func " + natural));
                            }
                            return std::nullopt;
                        }
                        if (k == "init_declaration" || k == "deinit_declaration") {
                            const std::string_view word = k == "init_declaration" ? "init" : "deinit";
                            out.push_back(member(node, cx, sib, container, word, word));
                            return std::nullopt;
                        }
                        if (k == "property_declaration") {
                            if (!first_named_child_of_kind(node, "willset_didset_block") &&
                                !first_named_child_of_kind(node, "computed_property"))
                                return std::nullopt;
                            auto name = text_of(first_named_child_of_kind(node, "simple_identifier"), cx.src);
                            if (!name) name = text_of(first_named_child_of_kind(node, "pattern"), cx.src);
                            if (name && !name->empty() && name->front() != '_') {
                                const std::string natural = rune::natural_name(*name);
                                out.push_back(member(node, cx, sib, container, *name, "property " + natural));
                            }
                            return std::nullopt;
                        }
                        return container;
                    });
}

// Lines of offsets met in increasing order, counted once over the text.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) : m_text(text) {}
    uint32_t at(size_t offset) {
        m_line += static_cast<uint32_t>(
            std::count(m_text.begin() + static_cast<long>(m_pos), m_text.begin() + static_cast<long>(offset), '\n'));
        m_pos = offset;
        return m_line;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
    uint32_t m_line = 1;
};

// Functions bound to foreign symbols, found in the raw text: each attribute
// names a foreign symbol, and the next "func " after it the bound function.
// Once a quote or a "func " is missing after some point, no later attribute
// can have one, so the scan ends there and stays linear in the text.
void scan_silgen(const Context& cx, std::vector<Symbol>& symbols, std::vector<CodeEdge>& edges) {
    const std::string_view text = cx.src.text();
    LineCounter lines(text);
    // (line, name) of the symbols already made, so each attribute is one look-up.
    std::set<std::pair<uint32_t, std::string>> known;
    for (const auto& s : symbols)
        if (s.file == cx.file) known.insert({s.line, s.name});
    size_t from = 0;
    while (true) {
        const size_t at = text.find(kSilgen, from);
        if (at == std::string_view::npos) return;
        from = at + kSilgen.size();
        const size_t open = text.find('"', from);
        if (open == std::string_view::npos) return;
        const size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos) return;
        const std::string foreign = text::trim(text.substr(open + 1, close - open - 1));
        if (foreign.empty()) continue;
        const size_t func = text.find("func ", from);
        if (func == std::string_view::npos) return;
        size_t end = func + 5;
        while (end < text.size() && is_word_byte(text[end])) ++end;
        const std::string_view name = text.substr(func + 5, end - func - 5);
        if (name.empty()) {
            from = func + 5;
            continue;
        }
        from = end;
        const uint32_t attr_line = lines.at(at);
        const uint32_t func_line = lines.at(func);
        if (known.insert({func_line, std::string(name)}).second) {
            Symbol s;
            s.name = std::string(name);
            s.natural_name = fmt::format("ffi function {}", rune::natural_name(name));
            s.file = cx.file;
            s.project = cx.project;
            s.line = func_line;
            const size_t eol = text.find('\n', func);
            s.body = text::trim(text.substr(func, eol == std::string_view::npos ? std::string_view::npos : eol - func));
            symbols.push_back(std::move(s));
        }
        edges.push_back(CodeEdge::unresolved(cx.project, cx.file, func_line, name, foreign, "ffi", attr_line));
    }
}

void push_conformances(TSNode node, const Symbol& s, const Context& cx, std::vector<CodeEdge>& edges) {
    const auto t = cx.src.node_text(node);
    if (!t) return;
    const std::string_view header = t->substr(0, t->find('{'));
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = header.substr(colon + 1);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string piece = text::trim(rest.substr(0, comma));
        size_t end = 0;
        while (end < piece.size() && (is_word_byte(piece[end]) || piece[end] == '.')) ++end;
        const std::string_view token = std::string_view(piece).substr(0, end);
        if (!token.empty() && token != "any" && token != "some" && token != "where")
            edges.push_back(
                CodeEdge::unresolved(cx.project, cx.file, s.line, s.name, token, "conforms", line_of(node)));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
}

void collect_swift_edges(TSNode root, const Context& cx, const std::vector<Symbol>& symbols,
                         std::vector<CodeEdge>& edges) {
    walk<int>(root, 0, [&](TSNode node, const int&, const Siblings&) -> std::optional<int> {
        const auto k = kind(node);
        if (k == "function_declaration" || k == "init_declaration" || k == "deinit_declaration") {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src)) {
                call_edges(node, cx.src, *s, edges);
                if (const auto own = cx.src.node_text(node))
                    if (const auto foreign = silgen_target(*own))
                        edges.push_back(CodeEdge::unresolved(cx.project, cx.file, s->line, s->name, *foreign, "ffi",
                                                             line_of(node)));
            }
            return std::nullopt;
        }
        if (is_extension(node, cx.src)) {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src)) {
                std::string_view target = s->name;
                while (target.starts_with("extension_")) target.remove_prefix(10);
                if (!target.empty())
                    edges.push_back(
                        CodeEdge::unresolved(cx.project, cx.file, s->line, s->name, target, "extends", line_of(node)));
            }
            return 0;
        }
        if (k == "class_declaration" || k == "protocol_declaration") {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src)) push_conformances(node, *s, cx, edges);
            return 0;
        }
        return 0;
    });
}

}  // namespace

std::optional<std::string> silgen_target(std::string_view text) {
    const size_t at = text.find(kSilgen);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t open = text.find('"', at + kSilgen.size());
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name = text::trim(text.substr(open + 1, close - open - 1));
    if (name.empty()) return std::nullopt;
    return name;
}

FileGraph extract_swift_graph(const std::filesystem::path& path, std::string_view project,
                              const std::filesystem::path& root, std::string_view text) {
    auto parsed = Parsed::parse(Language::Swift, path, text);
    if (parsed.outcome != Parsed::Outcome::Tree) return {};
    const Source src(text);
    const std::string file = relative_file(path, root);
    const Context cx{src, project, file};
    std::vector<Symbol> symbols;
    std::vector<CodeEdge> edges;
    walk_swift(parsed.root(), cx, symbols);
    scan_silgen(cx, symbols, edges);
    return finish(std::move(symbols), std::move(edges),
                  [&](const std::vector<Symbol>& sorted, std::vector<CodeEdge>& out) {
                      collect_swift_edges(parsed.root(), cx, sorted, out);
                  });
}

}  // namespace brek::rune_ts
