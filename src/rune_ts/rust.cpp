// Rust: functions, structs, enums, unions, type aliases, traits and impl blocks,
// with "calls" and "implements" edges. Containers are joined with "::".

#include "rune_ts/detail.h"
#include "rune_ts/rune_ts.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::rune_ts {

namespace {

using namespace detail;

using Context = FileContext;

Symbol base_symbol(TSNode node, const Context& cx, const Siblings& sib) {
    return symbol_at(node, cx, rust_doc(sib, cx.src));
}

std::optional<std::string_view> field_text(TSNode node, std::string_view name, const Source& src) {
    const auto f = field(node, name);
    if (!f) return std::nullopt;
    return src.node_text(*f);
}

std::optional<Symbol> rust_symbol(TSNode node, const Context& cx, const std::string& container,
                                  std::string_view kind_word, const Siblings& siblings) {
    const auto name = field_text(node, "name", cx.src);
    if (!name || name->empty() || name->front() == '_') return std::nullopt;
    Symbol s = base_symbol(node, cx, siblings);
    if (!container.empty()) {
        s.name = fmt::format("{}::{}", container, *name);
        s.natural_name =
            fmt::format("{} {} on {}", kind_word, rune::natural_name(*name), rune::natural_name(container));
    } else {
        s.name = std::string(*name);
        s.natural_name = fmt::format("{} {}", kind_word, rune::natural_name(*name));
    }
    return s;
}

Symbol impl_symbol(TSNode node, const Context& cx, const Siblings& siblings) {
    const std::string type = std::string(field_text(node, "type", cx.src).value_or(""));
    const auto trait = field_text(node, "trait", cx.src);
    Symbol s = base_symbol(node, cx, siblings);
    std::string label;
    if (trait) {
        label = fmt::format("impl {} for {}", *trait, type);
        s.name = fmt::format("impl_{}_for_{}", *trait, type);
    } else {
        label = fmt::format("impl {}", type);
        s.name = fmt::format("impl_{}", type);
    }
    // Spaces become separators so the words of "impl Display for Store" read alike.
    std::replace(label.begin(), label.end(), ' ', '_');
    s.natural_name = rune::natural_name(label);
    return s;
}

void walk_rust(TSNode root, const Context& cx, std::vector<Symbol>& out) {
    walk<std::string>(
        root, std::string{},
        [&](TSNode node, const std::string& container, const Siblings& sib) -> std::optional<std::string> {
            const auto k = kind(node);
            auto declaration = [&](std::string_view word) -> std::optional<std::string> {
                if (auto s = rust_symbol(node, cx, container, word, sib)) out.push_back(std::move(*s));
                return std::nullopt;
            };
            if (k == "mod_item") return std::string(field_text(node, "name", cx.src).value_or(""));
            if (k == "function_item") return declaration("function");
            if (k == "struct_item") return declaration("struct");
            if (k == "enum_item") return declaration("enum");
            if (k == "union_item") return declaration("union");
            if (k == "type_item") return declaration("type");
            if (k == "trait_item") {
                declaration("trait");
                const auto name = field_text(node, "name", cx.src);
                if (!name) return std::nullopt;
                return std::string(*name);
            }
            if (k == "impl_item") {
                out.push_back(impl_symbol(node, cx, sib));
                return std::string(field_text(node, "type", cx.src).value_or(""));
            }
            return container;
        });
}

void collect_rust_edges(TSNode root, const Context& cx, const std::vector<Symbol>& symbols,
                        std::vector<CodeEdge>& edges) {
    walk<int>(root, 0, [&](TSNode node, const int&, const Siblings&) -> std::optional<int> {
        const auto k = kind(node);
        if (k == "impl_item") {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src))
                if (const auto trait = field_text(node, "trait", cx.src))
                    edges.push_back(CodeEdge::unresolved(cx.project, cx.file, s->line, s->name, *trait, "implements",
                                                         line_of(node)));
            return 0;
        }
        if (k == "function_item") {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src)) call_edges(node, cx.src, *s, edges);
            return std::nullopt;
        }
        return 0;
    });
}

}  // namespace

FileGraph extract_rust_graph(const std::filesystem::path& path, std::string_view project,
                             const std::filesystem::path& root, std::string_view text) {
    auto parsed = Parsed::parse(Language::Rust, path, text);
    if (parsed.outcome != Parsed::Outcome::Tree) return {};
    const Source src(text);
    const std::string file = relative_file(path, root);
    const Context cx{src, project, file};
    std::vector<Symbol> symbols;
    walk_rust(parsed.root(), cx, symbols);
    return finish(std::move(symbols), {}, [&](const std::vector<Symbol>& sorted, std::vector<CodeEdge>& edges) {
        collect_rust_edges(parsed.root(), cx, sorted, edges);
    });
}

}  // namespace brek::rune_ts
