// Syntax-tree extraction: the shared rules, then each language on small real
// fixtures parsed by the real grammars.

#include "rune_ts/rune_ts.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brek::rune_ts {
namespace {

using rune::Language;

FileGraph graph_of(Language language, std::string_view file, std::string_view text) {
    const std::filesystem::path root = "/p";
    const auto path = root / file;
    switch (language) {
        case Language::Rust:
            return extract_rust_graph(path, "app", root, text);
        case Language::Swift:
            return extract_swift_graph(path, "app", root, text);
        default: {
            auto g = extract_generic_graph(language, path, "app", root, text);
            EXPECT_TRUE(g.has_value()) << "no tree for " << file;
            return g.value_or(FileGraph{});
        }
    }
}

const Symbol* find(const FileGraph& g, std::string_view name) {
    for (const auto& s : g.symbols)
        if (s.name == name) return &s;
    return nullptr;
}

// The symbol named so, or a stand-in whose fields all read "<no symbol>".
const Symbol& get(const FileGraph& g, std::string_view name) {
    static const Symbol missing{"<no symbol>", "<no symbol>", "<no symbol>", 0,
                                "<no symbol>", "<no symbol>", "<no symbol>"};
    const Symbol* s = find(g, name);
    return s ? *s : missing;
}

std::string natural(const FileGraph& g, std::string_view name) {
    return get(g, name).natural_name;
}

std::vector<std::string> names(const FileGraph& g) {
    std::vector<std::string> out;
    for (const auto& s : g.symbols) out.push_back(s.name);
    return out;
}

// "source relation target" of every edge, in the graph's order.
std::vector<std::string> edges(const FileGraph& g, std::string_view relation = {}) {
    std::vector<std::string> out;
    for (const auto& e : g.edges)
        if (relation.empty() || e.relation == relation)
            out.push_back(e.source_name + " " + e.relation + " " + e.raw_target);
    return out;
}

bool has_edge(const FileGraph& g, std::string_view text) {
    const auto all = edges(g);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Every "source relation target" listed is among the graph's edges.
void expect_edges(const FileGraph& g, std::initializer_list<std::string_view> wanted) {
    for (std::string_view w : wanted) EXPECT_TRUE(has_edge(g, w)) << "missing edge: " << w;
}

// ---- shared rules ----

TEST(RuneTsRules, BodyKeepsThirtyLinesAndStaysUnderFifteenHundredBytes) {
    auto body_of = [](const std::string& src) {
        const auto g = graph_of(Language::Rust, "a.rs", src);
        const Symbol* f = find(g, "f");
        EXPECT_NE(f, nullptr);
        return f ? f->body : std::string("<none>");
    };
    std::string hundred = "fn f() {\n";
    for (int i = 0; i < 100; ++i) hundred += "    x();\n";
    hundred += "}\n";
    const std::string thirty = body_of(hundred);
    EXPECT_EQ(std::count(thirty.begin(), thirty.end(), '\n'), 29);
    EXPECT_TRUE(thirty.ends_with("    x();"));

    // Every line 600 bytes long: two fit, the third would reach 1500.
    std::string wide = "fn f() {" + std::string(592, ' ') + "\n";
    for (int i = 0; i < 5; ++i) wide += "//" + std::string(598, 'b') + "\n";
    wide += "}\n";
    const std::string two = body_of(wide);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1);
    EXPECT_EQ(two.size(), 1201u);

    // A first line of 2000 bytes leaves the body empty.
    EXPECT_EQ(body_of("fn f() { let s = \"" + std::string(2000, 'c') + "\"; }\n"), "");
}

TEST(RuneTsRules, DocsAreCutAtTwoHundredBytesOnACharacterBoundary) {
    EXPECT_EQ(truncate_doc(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(truncate_doc(std::string(201, 'a')), std::string(197, 'a') + "...");
    // "é" is two bytes; placed so that byte 197 is its second byte.
    const std::string doc = std::string(196, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(truncate_doc(doc), std::string(196, 'a') + "...");
}

TEST(RuneTsRules, RelativeFileStripsTheRootByComponents) {
    EXPECT_EQ(relative_file("/p/src/a.rs", "/p"), "src/a.rs");
    EXPECT_EQ(relative_file("/p/src/a.rs", "/p/"), "src/a.rs");
    EXPECT_EQ(relative_file("/px/a.rs", "/p"), "/px/a.rs");
    EXPECT_EQ(relative_file(std::string("/p/\xff.rs"), "/p"), "\xEF\xBF\xBD.rs");
}

TEST(RuneTsRules, ContainmentFindsTheFirstContainerByNameOrLastSegment) {
    auto sym = [](std::string name, uint32_t line) {
        Symbol s;
        s.name = std::move(name);
        s.line = line;
        s.file = "f";
        s.project = "app";
        return s;
    };
    std::vector<Symbol> symbols{sym("Store", 1), sym("Store::load", 2), sym("x.b", 3), sym("a.b.c", 4), sym("lone", 5)};
    std::vector<CodeEdge> out;
    add_containment_edges(symbols, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].source_name, "Store");
    EXPECT_EQ(out[0].target_name, "Store::load");
    EXPECT_EQ(out[0].resolution, "exact");
    EXPECT_EQ(out[1].source_name, "x.b");  // ends in the segment b
    EXPECT_EQ(out[1].target_name, "a.b.c");
    EXPECT_EQ(out[1].evidence_line, 4u);
}

TEST(RuneTsRules, OverloadsOnOneLineCollapseAndCallsDeduplicatePerLine) {
    const auto g = graph_of(Language::Rust, "a.rs",
                            "fn f() { foo(bar()); }\n"
                            "fn g() { foo(); foo();\n foo(); }\n"
                            "fn h() { self.store.load(); }\n");
    EXPECT_EQ(edges(g, "calls"),
              (std::vector<std::string>{"f calls bar", "f calls foo", "g calls foo", "g calls foo", "h calls load"}));
    EXPECT_EQ(g.edges[2].evidence_line, 2u);
    EXPECT_EQ(g.edges[3].evidence_line, 3u);

    // Two declarations with one name on one line: one symbol; on two lines: two.
    const auto py = graph_of(Language::Python, "a.py", "def f(): pass; \ndef f(): pass\n");
    EXPECT_EQ(names(py), (std::vector<std::string>{"f", "f"}));
    const auto same_line =
        graph_of(Language::TypeScript, "a.ts", "function f(a: string): void; function f(a: any) {}\n");
    EXPECT_EQ(names(same_line), (std::vector<std::string>{"f"}));
}

TEST(RuneTsRules, ARefusedGrammarGivesAnEmptyGraphAndOneWarning) {
    // A grammar of a newer ABI than the runtime accepts.
    alignas(8) static unsigned char newer[1024] = {};
    const uint32_t version = 15;
    std::memcpy(newer, &version, sizeof version);
    testing::LogCapture logs;
    for (Language language : {Language::Swift, Language::Rust, Language::Go}) {
        set_grammar_for_testing(language, reinterpret_cast<const TSLanguage*>(newer));
        const auto g = language == Language::Go
                           ? extract_generic_graph(language, "/p/a.go", "app", "/p", "func main() {}")
                           : std::optional(graph_of(language, "a.x", "func main() {}"));
        set_grammar_for_testing(language, nullptr);
        ASSERT_TRUE(g.has_value());
        EXPECT_TRUE(g->empty());
    }
    const auto warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "rune_ts: set_language failed for Swift (/p/a.x): Incompatible language version 15. Expected minimum 13, "
              "maximum 14");
    EXPECT_TRUE(warnings[2].starts_with("rune_ts: set_language failed for Go (/p/a.go): ")) << warnings[2];
}

TEST(RuneTsRules, HostileNestingNeitherCrashesNorHangs) {
    // 100,000 nested brackets inside a function: iterative walks keep the stack flat.
    const std::string deep = "fn f() { let x = " + std::string(100000, '[') + std::string(100000, ']') + "; g(); }\n";
    const auto g = graph_of(Language::Rust, "deep.rs", deep);
    ASSERT_NE(find(g, "f"), nullptr);
    // A chain of 30,000 calls: each callee's last name is found from the right.
    std::string chain = "fn c() { a()";
    for (int i = 0; i < 30000; ++i) chain += ".b()";
    chain += "; }\n";
    EXPECT_EQ(edges(graph_of(Language::Rust, "chain.rs", chain)), (std::vector<std::string>{"c calls a", "c calls b"}));
    // 20,000 foreign bindings: one look-up each for a symbol already made.
    std::string ffi;
    for (int i = 0; i < 20000; ++i)
        ffi += "@_silgen_name(\"s" + std::to_string(i) + "\") func f" + std::to_string(i) + "() {}\n";
    EXPECT_EQ(graph_of(Language::Swift, "ffi.swift", ffi).edges.size(), 20000u);
    const std::string js =
        "function f() { return " + std::string(100000, '(') + "1" + std::string(100000, ')') + "; }\n";
    EXPECT_TRUE(extract_generic_graph(Language::JavaScript, "/p/d.js", "app", "/p", js).has_value());
}

// ---- Rust ----

TEST(RuneTsRust, DeclarationsImplsModulesAndTraits) {
    const auto g = graph_of(Language::Rust, "src/store.rs", R"(/// The store.
/// Holds rows.
/// Third line.
pub struct Store { rows: Vec<u8> }

pub fn load() {}

impl Store {
    fn load(&self) { load(); }
}

impl fmt::Display for Store {
    fn fmt(&self) {}
}

impl From<String> for Store {}

mod tests {
    fn helper() {}
    mod inner { fn deep() {} }
}

trait Saver {
    fn save(&self) { self.flush(); }
    fn flush(&self);
}

fn _unused() {}

/// Dropped: an attribute stands between.
#[derive(Debug)]
struct Tagged;

/// Dropped: a plain comment stands between.
// plain
fn plain() {}
)");
    const Symbol* store = find(g, "Store");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->natural_name, "struct store");
    EXPECT_EQ(store->doc, "The store. Holds rows. Third line.");
    EXPECT_EQ(store->file, "src/store.rs");
    EXPECT_EQ(store->stable_key(), "app:src/store.rs:Store");
    EXPECT_EQ(natural(g, "load"), "function load");
    EXPECT_EQ(natural(g, "impl_Store"), "impl store");
    EXPECT_EQ(natural(g, "Store::load"), "function load on store");
    EXPECT_EQ(natural(g, "impl_fmt::Display_for_Store"), "impl fmt::display for store");
    EXPECT_NE(find(g, "impl_From<String>_for_Store"), nullptr);
    EXPECT_NE(find(g, "tests::helper"), nullptr);
    EXPECT_NE(find(g, "inner::deep"), nullptr);
    EXPECT_NE(find(g, "Saver"), nullptr);
    EXPECT_NE(find(g, "Saver::save"), nullptr);
    EXPECT_EQ(find(g, "Saver::flush"), nullptr);
    EXPECT_EQ(find(g, "_unused"), nullptr);
    EXPECT_EQ(get(g, "Tagged").doc, "");
    EXPECT_EQ(get(g, "plain").doc, "");

    expect_edges(g, {"Store contains Store::load", "impl_fmt::Display_for_Store implements fmt::Display",
                     "Store::load calls load", "Saver::save calls flush"});
}

TEST(RuneTsRust, ARecursiveFunctionCallsItself) {
    const auto g = graph_of(Language::Rust, "a.rs", "fn walk(n: u32) { if n > 0 { walk(n - 1) } }\n");
    EXPECT_EQ(edges(g), (std::vector<std::string>{"walk calls walk"}));
}

// ---- Swift ----

TEST(RuneTsSwift, TypesExtensionsMembersAndProperties) {
    const auto g = graph_of(Language::Swift, "Store.swift", R"(/// Keeps rows.
struct Store {
    var plain: Int = 0
    var count: Int { items.count }
    init() { load() }
    func load() { self.cache.fetch() }
}

extension Store {
    func save() {}
}

func _helper() {}
var total: Int { 3 }
)");
    EXPECT_EQ(natural(g, "Store"), "struct store");
    EXPECT_EQ(get(g, "Store").doc, "Keeps rows.");
    EXPECT_EQ(natural(g, "Store.load"), "func load on store");
    EXPECT_EQ(natural(g, "Store.init"), "init on store");
    EXPECT_EQ(natural(g, "Store.count"), "property count on store");
    EXPECT_EQ(find(g, "Store.plain"), nullptr);
    EXPECT_EQ(natural(g, "total"), "property total");
    EXPECT_EQ(natural(g, "extension_Store"), "extension on store");
    EXPECT_NE(find(g, "Store.save"), nullptr);
    EXPECT_EQ(find(g, "_helper"), nullptr);

    expect_edges(g, {"Store contains Store.load", "extension_Store extends Store", "Store.init calls load",
                     "Store.load calls fetch"});
}

TEST(RuneTsSwift, BracesInABacktickedNameAreKeptAsText) {
    const auto g = graph_of(Language::Swift, "Raw.swift", "struct S {\n    func `load{0}`() {}\n}\n");
    ASSERT_EQ(g.symbols.size(), 2u);
    EXPECT_EQ(g.symbols[1].name, "S.`load{0}`");
    EXPECT_EQ(g.symbols[1].natural_name, "func `load{0}` on s");
}

TEST(RuneTsSwift, InheritanceClausesGiveConformsEdges) {
    const auto g = graph_of(Language::Swift, "V.swift",
                            "final class View: UIKit.UIView, Codable {}\n"
                            "class A: B, some P, any Q where T: C {}\n"
                            "protocol Named: AnyObject {}\n");
    EXPECT_EQ(edges(g, "conforms"), (std::vector<std::string>{"View conforms Codable", "View conforms UIKit.UIView",
                                                              "A conforms B", "Named conforms AnyObject"}));
    EXPECT_EQ(natural(g, "View"), "class view");
    EXPECT_EQ(get(g, "Named").natural_name, "protocol named");
}

TEST(RuneTsSwift, SilgenNameBindsAFunctionToAForeignSymbol) {
    const auto g = graph_of(Language::Swift, "ffi.swift",
                            "@_silgen_name(\"swift_foo\")\n"
                            "func _foo() -> Int32\n"
                            "@_silgen_name(\"swift_bar\") func bar() {}\n");
    // The tree walk makes no symbol of an underscored name; the text scan does.
    EXPECT_EQ(natural(g, "_foo"), "ffi function foo");
    EXPECT_EQ(get(g, "_foo").line, 2u);
    EXPECT_EQ(get(g, "_foo").body, "func _foo() -> Int32");
    bool foo_edge = false;
    for (const auto& e : g.edges)
        if (e.source_name == "_foo" && e.relation == "ffi") {
            foo_edge = true;
            EXPECT_EQ(e.raw_target, "swift_foo");
            EXPECT_EQ(e.evidence_line, 1u);
        }
    EXPECT_TRUE(foo_edge);
    // bar has a body, so the tree walk made its symbol; the text scan adds no second one.
    EXPECT_EQ(std::count_if(g.symbols.begin(), g.symbols.end(), [](const Symbol& s) { return s.name == "bar"; }), 1);
    EXPECT_TRUE(has_edge(g, "bar ffi swift_bar"));
    EXPECT_EQ(silgen_target("@_silgen_name(\"  x \")"), "x");
    EXPECT_EQ(silgen_target("@_silgen_name(\"\")"), std::nullopt);
    EXPECT_EQ(silgen_target("@_silgen_name(x)"), std::nullopt);
}

// ---- table-driven languages ----

TEST(RuneTsGeneric, PythonClassesMethodsDocstringsAndBases) {
    const auto g = graph_of(Language::Python, "store.py", R"(class Store(Base, Mixin):
    def __init__(self):
        pass

    def load(self):
        """Return the row."""
        return self.fetch(1)

def raw():
    r"""Raw text."""

def late():
    x = 1
    """Not a doc."""
)");
    EXPECT_EQ(natural(g, "Store"), "type store");
    EXPECT_EQ(natural(g, "Store.load"), "method load on store");
    EXPECT_EQ(get(g, "Store.load").doc, "Return the row.");
    EXPECT_NE(find(g, "Store.__init__"), nullptr);
    EXPECT_EQ(get(g, "raw").doc, "Raw text.");
    EXPECT_EQ(get(g, "late").doc, "");
    expect_edges(g,
                 {"Store extends Base", "Store extends Mixin", "Store contains Store.load", "Store.load calls fetch"});
    EXPECT_EQ(clean_python_docstring("'''  two\n   words  '''"), "two words");
}

TEST(RuneTsGeneric, JavaScriptAndTypeScriptDeclarations) {
    const auto js = graph_of(Language::JavaScript, "a.js",
                             "/** Loads it. */\n"
                             "const load = async () => { fetch(); };\n"
                             "const _load = () => {};\n"
                             "const twice = items.map(x => x * 2);\n"
                             "class A extends B { run() { new Worker(); load(); } }\n");
    EXPECT_EQ(names(js), (std::vector<std::string>{"load", "A", "A.run"}));
    EXPECT_EQ(get(js, "load").natural_name, "function load");
    expect_edges(js, {"A extends B", "A.run calls Worker", "A.run calls load", "load calls fetch"});

    const auto ts = graph_of(Language::TypeScript, "a.ts",
                             "// Shape of a thing.\n"
                             "class A extends B implements C, D { m(): void {} }\n"
                             "enum Color { Red, Green }\n"
                             "interface I { go(): void }\n");
    expect_edges(ts, {"A extends B", "A implements C", "A implements D"});
    EXPECT_EQ(get(ts, "A").doc, "Shape of a thing.");
    EXPECT_NE(find(ts, "Color"), nullptr);
    EXPECT_EQ(find(ts, "Color.Red"), nullptr);
    EXPECT_NE(find(ts, "I.go"), nullptr);

    const auto tsx = graph_of(Language::Tsx, "a.tsx", "function View() { return <div>{render()}</div>; }\n");
    EXPECT_TRUE(has_edge(tsx, "View calls render"));
}

TEST(RuneTsGeneric, GoJavaRubyAndC) {
    const auto go = graph_of(Language::Go, "s.go",
                             "package s\n"
                             "type Config struct { Port int }\n"
                             "// Start begins serving.\n"
                             "func (s *Server) Start() { s.listen() }\n");
    EXPECT_EQ(natural(go, "Server.Start"), "method start on server");
    EXPECT_EQ(natural(go, "Config"), "type config");
    EXPECT_EQ(get(go, "Server.Start").doc, "Start begins serving.");
    EXPECT_EQ(find(go, "Config.Port"), nullptr);
    EXPECT_TRUE(has_edge(go, "Server.Start calls listen"));

    const auto java = graph_of(Language::Java, "A.java",
                               "interface I extends J, K {}\n"
                               "class A extends B implements C { A() { super(); } void m() { helper(); new D(); } }\n");
    expect_edges(java, {"I extends J", "I extends K", "A extends B", "A implements C"});
    EXPECT_EQ(natural(java, "A.A"), "method a on a");
    expect_edges(java, {"A.m calls helper", "A.m calls D"});

    const auto rb = graph_of(Language::Ruby, "a.rb",
                             "# An admin.\n"
                             "class Admin < User\n"
                             "  def grant!\n"
                             "    save\n"
                             "    audit.log(1)\n"
                             "  end\n"
                             "end\n");
    EXPECT_TRUE(has_edge(rb, "Admin extends User"));

    EXPECT_EQ(get(rb, "Admin").doc, "An admin.");
    EXPECT_NE(find(rb, "Admin.grant!"), nullptr);
    EXPECT_TRUE(has_edge(rb, "Admin.grant! calls log"));

    const auto c = graph_of(Language::C, "b.c",
                            "/** Makes a buffer. */\n"
                            "int *make_buffer(size_t n) { return alloc(n); }\n"
                            "typedef struct { int x; } point_t;\n");
    EXPECT_EQ(natural(c, "make_buffer"), "function make buffer");
    EXPECT_EQ(get(c, "make_buffer").doc, "Makes a buffer.");
    EXPECT_NE(find(c, "point_t"), nullptr);
    EXPECT_TRUE(has_edge(c, "make_buffer calls alloc"));
}

TEST(RuneTsGeneric, AFunctionCallingItsOwnNameGetsNoEdge) {
    const auto g = graph_of(Language::Python, "a.py",
                            "def load():\n    load()\n"
                            "class Store:\n    def load(self):\n        load()\n");
    EXPECT_EQ(edges(g, "calls"), (std::vector<std::string>{"Store.load calls load"}));
}

}  // namespace
}  // namespace brek::rune_ts
