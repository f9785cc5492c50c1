// Python, JavaScript, TypeScript, TSX, Go, Java, Ruby and C through one
// extractor: a table row per language names the node kinds that declare
// functions, types and containers, the identifier and comment kinds, and
// where docs come from.

#include "base/text.h"
#include "rune_ts/detail.h"
#include "rune_ts/rune_ts.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <initializer_list>

namespace brek::rune_ts {

namespace {

using namespace detail;

using Kinds = std::vector<std::string_view>;

enum class DocSource { Comments, Docstring };

struct GenericLanguageSpec {
    Kinds function_kinds;
    Kinds type_kinds;
    Kinds container_kinds;
    Kinds identifier_kinds;
    Kinds comment_kinds;
    Kinds doc_prefixes;
    std::string_view name_field;
    DocSource doc_source;
};

bool has(const Kinds& kinds, std::string_view k) {
    return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

const GenericLanguageSpec& row_for(Language language) {
    static const GenericLanguageSpec python{
        {"function_definition"}, {"class_definition"}, {"class_definition"}, {"identifier"}, {"comment"}, {"#"}, "name",
        DocSource::Docstring};
    static const GenericLanguageSpec javascript{
        {"function_declaration", "method_definition", "generator_function_declaration", "arrow_function"},
        {"class_declaration"},
        {"class_declaration", "class"},
        {"identifier", "property_identifier"},
        {"comment"},
        {"/**", "///", "//"},
        "name",
        DocSource::Comments};
    static const GenericLanguageSpec typescript{
        {"function_declaration", "method_definition", "method_signature", "function_signature"},
        {"class_declaration", "interface_declaration", "type_alias_declaration", "enum_declaration"},
        {"class_declaration", "interface_declaration"},
        {"identifier", "property_identifier", "type_identifier"},
        {"comment"},
        {"/**", "///", "//"},
        "name",
        DocSource::Comments};
    static const GenericLanguageSpec go{{"function_declaration", "method_declaration"},
                                        {"type_spec"},
                                        {},
                                        {"identifier", "type_identifier", "field_identifier"},
                                        {"comment"},
                                        {"//"},
                                        "name",
                                        DocSource::Comments};
    static const GenericLanguageSpec java{
        {"method_declaration", "constructor_declaration"},
        {"class_declaration", "interface_declaration", "enum_declaration", "record_declaration"},
        {"class_declaration", "interface_declaration", "enum_declaration", "record_declaration"},
        {"identifier", "type_identifier"},
        {"block_comment", "line_comment"},
        {"/**", "//"},
        "name",
        DocSource::Comments};
    static const GenericLanguageSpec ruby{{"method", "singleton_method"},
                                          {"class", "module"},
                                          {"class", "module"},
                                          {"identifier", "constant"},
                                          {"comment"},
                                          {"#"},
                                          "name",
                                          DocSource::Comments};
    static const GenericLanguageSpec c{{"function_definition"},
                                       {"struct_specifier", "enum_specifier", "union_specifier", "type_definition"},
                                       {},
                                       {"identifier", "type_identifier", "field_identifier"},
                                       {"comment"},
                                       {"/**", "//"},
                                       "declarator",
                                       DocSource::Comments};
    switch (language) {
        case Language::Python:
            return python;
        case Language::JavaScript:
            return javascript;
        case Language::TypeScript:
        case Language::Tsx:
            return typescript;
        case Language::Go:
            return go;
        case Language::Java:
            return java;
        case Language::Ruby:
            return ruby;
        default:
            return c;
    }
}

struct Context {
    const Source& src;
    std::string_view project;
    std::string_view file;
    Language language;
    const GenericLanguageSpec& row;
};

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::optional<std::string> try_identifier_text(TSNode node, const Context& cx) {
    // Depth-first over named descendants in order; the first identifier wins.
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        if (has(cx.row.identifier_kinds, kind(n))) {
            if (const auto t = cx.src.node_text(n)) return std::string(*t);
            continue;
        }
        auto kids = named_children(n);
        for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
    }
    return std::nullopt;
}

// The last run of identifier characters (Unicode letters and digits, "_").
std::optional<std::string> last_identifier_run(std::string_view text) {
    std::optional<std::string> last;
    std::string current;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) break;
        const auto cat = utf8proc_category(c);
        const bool word = c == '_' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                          (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        if (word) {
            current.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (!current.empty()) {
            last = std::move(current);
            current.clear();
        }
        p += n;
        left -= n;
    }
    if (!current.empty()) last = std::move(current);
    return last;
}

std::optional<std::string> extract_name(TSNode node, const Context& cx) {
    if (const auto child = field(node, cx.row.name_field)) {
        if (auto found = try_identifier_text(*child, cx)) return found;
        if (const auto t = cx.src.node_text(*child))
            if (auto run = last_identifier_run(text::trim(*t))) return run;
    }
    // A lone arrow parameter (x => ...) is an identifier child too, but it names
    // the parameter, not the function.
    const auto parameter = kind(node) == "arrow_function" ? field(node, "parameter") : std::nullopt;
    for (TSNode child : named_children(node)) {
        if (parameter && ts_node_eq(child, *parameter)) continue;
        if (has(cx.row.identifier_kinds, kind(child)))
            if (const auto t = cx.src.node_text(child)) return std::string(*t);
    }
    return std::nullopt;
}

std::string clean_comment(std::string t) {
    for (std::string_view marker : {"///", "//!", "/**", "/*!", "/*", "//"})
        while (starts_with(t, marker)) t.erase(0, marker.size());
    t.erase(0, std::min(t.find_first_not_of('#'), t.size()));
    while (t.size() >= 2 && t.ends_with("*/")) t.resize(t.size() - 2);
    t = text::trim(t);
    std::string out;
    for (std::string_view line : text::lines(t)) {
        std::string l = text::trim(line);
        l.erase(0, std::min(l.find_first_not_of('*'), l.size()));
        l = text::trim(l);
        if (!out.empty()) out += ' ';
        out += l;
    }
    return text::trim(out);
}

std::string comment_doc(const Siblings& sib, const Context& cx) {
    std::vector<std::string> kept;
    sib.for_each_previous([&](TSNode n) {
        if (!has(cx.row.comment_kinds, kind(n))) return false;
        const auto raw = cx.src.node_text(n);
        if (!raw) return false;
        std::string t = text::trim(*raw);
        if (cx.row.doc_prefixes.size() > 0 && std::none_of(cx.row.doc_prefixes.begin(), cx.row.doc_prefixes.end(),
                                                           [&](std::string_view p) { return starts_with(t, p); }))
            return false;
        std::string cleaned = clean_comment(std::move(t));
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
        return true;
    });
    return join_doc(std::move(kept));
}

std::string docstring(TSNode node, const Context& cx) {
    auto block = field(node, "body");
    if (!block) block = first_named_child_of_kind(node, "block");
    if (!block || ts_node_named_child_count(*block) == 0) return {};
    TSNode first = ts_node_named_child(*block, 0);
    if (kind(first) != "expression_statement") return {};
    for (TSNode child : named_children(first)) {
        if (kind(child) != "string") continue;
        if (const auto t = cx.src.node_text(child)) return truncate_doc(clean_python_docstring(*t));
    }
    return {};
}

void emit_symbol(TSNode node, const Context& cx, const Siblings& sib, const std::optional<std::string>& container,
                 std::string_view kind_word, std::string_view name, std::vector<Symbol>& out) {
    if (name.empty() || name == "_") return;
    Symbol s = symbol_at(node, FileContext{cx.src, cx.project, cx.file},
                         cx.row.doc_source == DocSource::Docstring ? docstring(node, cx) : comment_doc(sib, cx));
    if (container) {
        s.name = fmt::format("{}.{}", *container, name);
        s.natural_name =
            fmt::format("{} {} on {}", kind_word, rune::natural_name(name), rune::natural_name(*container));
    } else {
        s.name = std::string(name);
        s.natural_name = fmt::format("{} {}", kind_word, rune::natural_name(name));
    }
    out.push_back(std::move(s));
}

std::optional<std::string> find_go_receiver_type(TSNode receiver, const Context& cx) {
    // Searched in order, descending into wrappers; the first type wins.
    std::vector<TSNode> stack;
    auto push_children = [&](TSNode n) {
        auto kids = named_children(n);
        for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
    };
    push_children(receiver);
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        const auto k = kind(n);
        if (k == "type_identifier") {
            if (const auto t = cx.src.node_text(n)) return std::string(*t);
        } else if (k == "pointer_type" || k == "generic_type" || k == "qualified_type" || k == "parenthesized_type" ||
                   k == "parameter_declaration") {
            push_children(n);
        }
    }
    return std::nullopt;
}

bool is_function_value(TSNode declarator) {
    const auto value = field(declarator, "value");
    if (!value) return false;
    const auto k = kind(*value);
    return k == "function" || k == "function_expression" || k == "arrow_function";
}

using Container = std::optional<std::string>;

void walk_generic(TSNode root, const Context& cx, std::vector<Symbol>& out) {
    walk<Container>(root, Container{},
                    [&](TSNode node, const Container& container, const Siblings& sib) -> std::optional<Container> {
                        const auto k = kind(node);
                        bool container_without_name = false;
                        if (has(cx.row.container_kinds, k)) {
                            if (const auto name = extract_name(node, cx)) {
                                emit_symbol(node, cx, sib, container, "type", *name, out);
                                return Container(*name);
                            }
                            container_without_name = true;
                        }
                        if (has(cx.row.type_kinds, k) && !container_without_name) {
                            if (const auto name = extract_name(node, cx))
                                emit_symbol(node, cx, sib, container, "type", *name, out);
                            return std::nullopt;
                        }
                        if (k == "method_declaration") {
                            const auto name = extract_name(node, cx);
                            if (!name) return std::nullopt;
                            Container owner = container;
                            if (const auto receiver = field(node, "receiver"))
                                if (auto type = find_go_receiver_type(*receiver, cx)) owner = std::move(type);
                            emit_symbol(node, cx, sib, owner, "method", *name, out);
                            return std::nullopt;
                        }
                        if (has(cx.row.function_kinds, k)) {
                            if (const auto name = extract_name(node, cx))
                                emit_symbol(node, cx, sib, container, container ? "method" : "function", *name, out);
                            return std::nullopt;
                        }
                        if (k == "variable_declarator" && is_function_value(node)) {
                            const auto name_node = field(node, "name");
                            const auto name = name_node ? cx.src.node_text(*name_node) : std::nullopt;
                            if (name && !name->empty() && name->front() != '_') {
                                emit_symbol(node, cx, sib, container, container ? "method" : "function", *name, out);
                                return std::nullopt;
                            }
                        }
                        return container;
                    });
}

bool is_target_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '.' || c == ':';
}

void push_type_targets(std::string_view list, const Symbol& s, std::string_view relation,
                       std::vector<CodeEdge>& edges) {
    while (true) {
        const size_t comma = list.find(',');
        const std::string piece = text::trim(list.substr(0, comma));
        size_t end = 0;
        while (end < piece.size() && is_target_byte(piece[end])) ++end;
        const std::string_view target = std::string_view(piece).substr(0, end);
        if (!target.empty() && target != s.name)
            edges.push_back(CodeEdge::unresolved(s.project, s.file, s.line, s.name, target, relation, s.line));
        if (comma == std::string_view::npos) return;
        list = list.substr(comma + 1);
    }
}

void push_keyword_targets(std::string_view header, std::string_view keyword, std::optional<std::string_view> stop,
                          std::string_view relation, const Symbol& s, std::vector<CodeEdge>& edges) {
    const std::string key = fmt::format("{} ", keyword);
    const size_t at = header.find(key);
    if (at == std::string_view::npos) return;
    std::string_view rest = header.substr(at + key.size());
    if (stop) {
        const size_t cut = rest.find(fmt::format(" {} ", *stop));
        if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    }
    push_type_targets(rest, s, relation, edges);
}

void push_inheritance(TSNode node, const Symbol& s, const Context& cx, std::vector<CodeEdge>& edges) {
    switch (cx.language) {
        case Language::Python: {
            // The base list is the parenthesised text after the class name.
            const auto bases = field(node, "superclasses");
            const auto t = bases ? cx.src.node_text(*bases) : std::nullopt;
            if (!t || t->size() < 2 || t->front() != '(') return;
            push_type_targets(t->substr(1, t->rfind(')') - 1), s, "extends", edges);
            return;
        }
        case Language::Ruby: {
            const auto superclass = first_named_child_of_kind(node, "superclass");
            const auto t = superclass ? cx.src.node_text(*superclass) : std::nullopt;
            if (!t) return;
            std::string_view rest = *t;
            const size_t lt = rest.find('<');
            if (lt == std::string_view::npos) return;
            push_type_targets(rest.substr(lt + 1), s, "extends", edges);
            return;
        }
        case Language::JavaScript:
        case Language::TypeScript:
        case Language::Tsx:
        case Language::Java: {
            const auto t = cx.src.node_text(node);
            if (!t) return;
            const std::string_view header = t->substr(0, t->find('{'));
            push_keyword_targets(header, "extends", "implements", "extends", s, edges);
            const bool java_interface = cx.language == Language::Java && kind(node) == "interface_declaration";
            push_keyword_targets(header, "implements", std::nullopt, java_interface ? "extends" : "implements", s,
                                 edges);
            return;
        }
        default:
            return;
    }
}

struct Callee {
    Kinds call_kinds;
    Kinds fields;
};

const Callee& callee_rule(Language language) {
    static const Callee python{{"call", "command", "method_call", "command_call"},
                               {"function", "called_expression", "constructor", "name"}};
    static const Callee ruby{{"call", "command", "method_call", "command_call"}, {"method", "name"}};
    static const Callee js{{"new_expression", "call_expression"},
                           {"function", "called_expression", "constructor", "name"}};
    static const Callee go_c{{"call_expression"}, {"function", "called_expression", "constructor", "name"}};
    static const Callee java{{"method_invocation", "object_creation_expression", "explicit_constructor_invocation"},
                             {"name", "type", "constructor"}};
    switch (language) {
        case Language::Python:
            return python;
        case Language::Ruby:
            return ruby;
        case Language::JavaScript:
        case Language::TypeScript:
        case Language::Tsx:
            return js;
        case Language::Java:
            return java;
        default:
            return go_c;
    }
}

void collect_generic_call_edges(TSNode node, const Symbol& s, const Context& cx, std::vector<CodeEdge>& edges) {
    const Callee& rule = callee_rule(cx.language);
    for_each_named_descendant(node, [&](TSNode n) {
        if (!has(rule.call_kinds, kind(n))) return;
        std::optional<TSNode> callee;
        for (std::string_view f : rule.fields)
            if ((callee = field(n, f))) break;
        if (!callee && ts_node_named_child_count(n) > 0) callee = ts_node_named_child(n, 0);
        if (!callee) return;
        const auto target = last_identifier(*callee, cx.src);
        if (target && !target->empty() && *target != s.name)
            edges.push_back(CodeEdge::unresolved(s.project, s.file, s.line, s.name, *target, "calls", line_of(n)));
    });
}

void collect_generic_edges(TSNode root, const Context& cx, const std::vector<Symbol>& symbols,
                           std::vector<CodeEdge>& edges) {
    walk<int>(root, 0, [&](TSNode node, const int&, const Siblings&) -> std::optional<int> {
        const auto k = kind(node);
        if (has(cx.row.type_kinds, k))
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src)) push_inheritance(node, *s, cx, edges);
        if (has(cx.row.function_kinds, k) || (k == "variable_declarator" && is_function_value(node))) {
            if (const Symbol* s = find_symbol(symbols, cx.file, node, cx.src))
                collect_generic_call_edges(node, *s, cx, edges);
            return std::nullopt;
        }
        return 0;
    });
}

}  // namespace

std::string clean_python_docstring(std::string_view literal) {
    std::string t = text::trim(literal);
    for (std::string_view p : {"r\"\"\"", "\"\"\"", "r'''", "'''"})
        while (starts_with(t, p)) t.erase(0, p.size());
    if (t.size() >= 2 && t[0] == 'r' && (t[1] == '"' || t[1] == '\'')) t.erase(0, 1);
    t.erase(0, std::min(t.find_first_not_of('"'), t.size()));
    t.erase(0, std::min(t.find_first_not_of('\''), t.size()));
    for (std::string_view p : {"\"\"\"", "'''"})
        while (t.size() >= 3 && t.ends_with(p)) t.resize(t.size() - 3);
    while (!t.empty() && t.back() == '"') t.pop_back();
    while (!t.empty() && t.back() == '\'') t.pop_back();
    const std::string trimmed = text::trim(t);
    std::string out;
    for (std::string_view w : text::words(trimmed)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::optional<FileGraph> extract_generic_graph(Language language, const std::filesystem::path& path,
                                               std::string_view project, const std::filesystem::path& root,
                                               std::string_view text) {
    auto parsed = Parsed::parse(language, path, text);
    if (parsed.outcome == Parsed::Outcome::Refused) return FileGraph{};
    if (parsed.outcome == Parsed::Outcome::NoTree) return std::nullopt;
    const Source src(text);
    const std::string file = relative_file(path, root);
    const Context cx{src, project, file, language, row_for(language)};
    std::vector<Symbol> symbols;
    walk_generic(parsed.root(), cx, symbols);
    return detail::finish(std::move(symbols), {}, [&](const std::vector<Symbol>& sorted, std::vector<CodeEdge>& out) {
        collect_generic_edges(parsed.root(), cx, sorted, out);
    });
}

}  // namespace brek::rune_ts
