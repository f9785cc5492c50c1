// Syntax-tree extraction: the shared rules, then each language on small real
// fixtures parsed by the real grammars.

#include "rune_ts/rune_ts.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brek::rune_ts {
namespace {

using rune::Language;

// Records what the module logs while a test runs.
struct LogCapture {
    LogCapture() {
        log::set_observer([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex);
            if (level >= log::Level::Warn) warnings.emplace_back(message);
        });
    }
    ~LogCapture() { log::set_observer({}); }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return warnings;
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
};

FileGraph graph_of(Language language, std::string_view file, std::string_view text) {
    const std::filesystem::path root = "/p";
    const auto path = root / file;
    switch (language) {
        case Language::Rust: return extract_rust_graph(path, "app", root, text);
        case Language::Swift: return extract_swift_graph(path, "app", root, text);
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
    EXPECT_TRUE(has_edge(g, "f calls foo"));
    EXPECT_TRUE(has_edge(g, "f calls bar"));
    EXPECT_EQ(edges(g, "calls"), (std::vector<std::string>{"f calls bar", "f calls foo", "g calls foo", "g calls foo",
                                                            "h calls load"}));
    EXPECT_EQ(g.edges[2].evidence_line, 2u);
    EXPECT_EQ(g.edges[3].evidence_line, 3u);

    // Two declarations with one name on one line: one symbol; on two lines: two.
    const auto py = graph_of(Language::Python, "a.py", "def f(): pass; \ndef f(): pass\n");
    EXPECT_EQ(names(py), (std::vector<std::string>{"f", "f"}));
    const auto same_line = graph_of(Language::TypeScript, "a.ts", "function f(a: string): void; function f(a: any) {}\n");
    EXPECT_EQ(names(same_line), (std::vector<std::string>{"f"}));
}

TEST(RuneTsRules, ARefusedGrammarGivesAnEmptyGraphAndOneWarning) {
    // A grammar of a newer ABI than the runtime accepts.
    alignas(8) static unsigned char newer[1024] = {};
    const uint32_t version = 15;
    std::memcpy(newer, &version, sizeof version);
    LogCapture logs;
    for (Language language : {Language::Swift, Language::Rust, Language::Go}) {
        set_grammar_for_testing(language, reinterpret_cast<const TSLanguage*>(newer));
        const auto g = language == Language::Go ? extract_generic_graph(language, "/p/a.go", "app", "/p", "func main() {}")
                                                 : std::optional(graph_of(language, "a.x", "func main() {}"));
        set_grammar_for_testing(language, nullptr);
        ASSERT_TRUE(g.has_value());
        EXPECT_TRUE(g->empty());
    }
    const auto warnings = logs.taken();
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
    const std::string js = "function f() { return " + std::string(100000, '(') + "1" + std::string(100000, ')') + "; }\n";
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
    ASSERT_NE(find(g, "load"), nullptr);
    EXPECT_EQ(find(g, "load")->natural_name, "function load");
    ASSERT_NE(find(g, "impl_Store"), nullptr);
    EXPECT_EQ(find(g, "impl_Store")->natural_name, "impl store");
    ASSERT_NE(find(g, "Store::load"), nullptr);
    EXPECT_EQ(find(g, "Store::load")->natural_name, "function load on store");
    ASSERT_NE(find(g, "impl_fmt::Display_for_Store"), nullptr);
    EXPECT_EQ(find(g, "impl_fmt::Display_for_Store")->natural_name, "impl fmt::display for store");
    EXPECT_NE(find(g, "impl_From<String>_for_Store"), nullptr);
    EXPECT_NE(find(g, "tests::helper"), nullptr);
    EXPECT_NE(find(g, "inner::deep"), nullptr);
    EXPECT_NE(find(g, "Saver"), nullptr);
    EXPECT_NE(find(g, "Saver::save"), nullptr);
    EXPECT_EQ(find(g, "Saver::flush"), nullptr);
    EXPECT_EQ(find(g, "_unused"), nullptr);
    ASSERT_NE(find(g, "Tagged"), nullptr);
    EXPECT_EQ(find(g, "Tagged")->doc, "");
    ASSERT_NE(find(g, "plain"), nullptr);
    EXPECT_EQ(find(g, "plain")->doc, "");

    EXPECT_TRUE(has_edge(g, "Store contains Store::load"));
    EXPECT_TRUE(has_edge(g, "impl_fmt::Display_for_Store implements fmt::Display"));
    EXPECT_TRUE(has_edge(g, "Store::load calls load"));
    EXPECT_TRUE(has_edge(g, "Saver::save calls flush"));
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
    ASSERT_NE(find(g, "Store"), nullptr);
    EXPECT_EQ(find(g, "Store")->natural_name, "struct store");
    EXPECT_EQ(find(g, "Store")->doc, "Keeps rows.");
    ASSERT_NE(find(g, "Store.load"), nullptr);
    EXPECT_EQ(find(g, "Store.load")->natural_name, "func load on store");
    ASSERT_NE(find(g, "Store.init"), nullptr);
    EXPECT_EQ(find(g, "Store.init")->natural_name, "init on store");
    ASSERT_NE(find(g, "Store.count"), nullptr);
    EXPECT_EQ(find(g, "Store.count")->natural_name, "property count on store");
    EXPECT_EQ(find(g, "Store.plain"), nullptr);
    ASSERT_NE(find(g, "total"), nullptr);
    EXPECT_EQ(find(g, "total")->natural_name, "property total");
    ASSERT_NE(find(g, "extension_Store"), nullptr);
    EXPECT_EQ(find(g, "extension_Store")->natural_name, "extension on store");
    EXPECT_NE(find(g, "Store.save"), nullptr);
    EXPECT_EQ(find(g, "_helper"), nullptr);

    EXPECT_TRUE(has_edge(g, "Store contains Store.load"));
    EXPECT_TRUE(has_edge(g, "extension_Store extends Store"));
    EXPECT_TRUE(has_edge(g, "Store.init calls load"));
    EXPECT_TRUE(has_edge(g, "Store.load calls fetch"));
}

TEST(RuneTsSwift, InheritanceClausesGiveConformsEdges) {
    const auto g = graph_of(Language::Swift, "V.swift",
                            "final class View: UIKit.UIView, Codable {}\n"
                            "class A: B, some P, any Q where T: C {}\n"
                            "protocol Named: AnyObject {}\n");
    EXPECT_EQ(edges(g, "conforms"), (std::vector<std::string>{"View conforms Codable", "View conforms UIKit.UIView",
                                                               "A conforms B", "Named conforms AnyObject"}));
    ASSERT_NE(find(g, "View"), nullptr);
    EXPECT_EQ(find(g, "View")->natural_name, "class view");
    EXPECT_EQ(find(g, "Named")->natural_name, "protocol named");
}

TEST(RuneTsSwift, SilgenNameBindsAFunctionToAForeignSymbol) {
    const auto g = graph_of(Language::Swift, "ffi.swift",
                            "@_silgen_name(\"swift_foo\")\n"
                            "func _foo() -> Int32\n"
                            "@_silgen_name(\"swift_bar\") func bar() {}\n");
    // The tree walk makes no symbol of an underscored name; the text scan does.
    ASSERT_NE(find(g, "_foo"), nullptr);
    EXPECT_EQ(find(g, "_foo")->natural_name, "ffi function foo");
    EXPECT_EQ(find(g, "_foo")->line, 2u);
    EXPECT_EQ(find(g, "_foo")->body, "func _foo() -> Int32");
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
    ASSERT_NE(find(g, "Store"), nullptr);
    EXPECT_EQ(find(g, "Store")->natural_name, "type store");
    ASSERT_NE(find(g, "Store.load"), nullptr);
    EXPECT_EQ(find(g, "Store.load")->natural_name, "method load on store");
    EXPECT_EQ(find(g, "Store.load")->doc, "Return the row.");
    EXPECT_NE(find(g, "Store.__init__"), nullptr);
    EXPECT_EQ(find(g, "raw")->doc, "Raw text.");
    EXPECT_EQ(find(g, "late")->doc, "");
    EXPECT_TRUE(has_edge(g, "Store extends Base"));
    EXPECT_TRUE(has_edge(g, "Store extends Mixin"));
    EXPECT_TRUE(has_edge(g, "Store contains Store.load"));
    EXPECT_TRUE(has_edge(g, "Store.load calls fetch"));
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
    EXPECT_EQ(find(js, "load")->natural_name, "function load");
    EXPECT_TRUE(has_edge(js, "A extends B"));
    EXPECT_TRUE(has_edge(js, "A.run calls Worker"));
    EXPECT_TRUE(has_edge(js, "A.run calls load"));
    EXPECT_TRUE(has_edge(js, "load calls fetch"));

    const auto ts = graph_of(Language::TypeScript, "a.ts",
                             "// Shape of a thing.\n"
                             "class A extends B implements C, D { m(): void {} }\n"
                             "enum Color { Red, Green }\n"
                             "interface I { go(): void }\n");
    EXPECT_TRUE(has_edge(ts, "A extends B"));
    EXPECT_TRUE(has_edge(ts, "A implements C"));
    EXPECT_TRUE(has_edge(ts, "A implements D"));
    EXPECT_EQ(find(ts, "A")->doc, "Shape of a thing.");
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
    ASSERT_NE(find(go, "Server.Start"), nullptr);
    EXPECT_EQ(find(go, "Server.Start")->natural_name, "method start on server");
    ASSERT_NE(find(go, "Config"), nullptr);
    EXPECT_EQ(find(go, "Config")->natural_name, "type config");
    EXPECT_EQ(find(go, "Server.Start")->doc, "Start begins serving.");
    EXPECT_EQ(find(go, "Config.Port"), nullptr);
    EXPECT_TRUE(has_edge(go, "Server.Start calls listen"));

    const auto java = graph_of(Language::Java, "A.java",
                               "interface I extends J, K {}\n"
                               "class A extends B implements C { A() { super(); } void m() { helper(); new D(); } }\n");
    EXPECT_TRUE(has_edge(java, "I extends J"));
    EXPECT_TRUE(has_edge(java, "I extends K"));
    EXPECT_TRUE(has_edge(java, "A extends B"));
    EXPECT_TRUE(has_edge(java, "A implements C"));
    ASSERT_NE(find(java, "A.A"), nullptr);
    EXPECT_EQ(find(java, "A.A")->natural_name, "method a on a");
    EXPECT_TRUE(has_edge(java, "A.m calls helper"));
    EXPECT_TRUE(has_edge(java, "A.m calls D"));

    const auto rb = graph_of(Language::Ruby, "a.rb",
                             "# An admin.\n"
                             "class Admin < User\n"
                             "  def grant!\n"
                             "    save\n"
                             "    audit.log(1)\n"
                             "  end\n"
                             "end\n");
    EXPECT_TRUE(has_edge(rb, "Admin extends User"));
    ASSERT_NE(find(rb, "Admin"), nullptr);
    EXPECT_EQ(find(rb, "Admin")->doc, "An admin.");
    EXPECT_NE(find(rb, "Admin.grant!"), nullptr);
    EXPECT_TRUE(has_edge(rb, "Admin.grant! calls log"));

    const auto c = graph_of(Language::C, "b.c",
                            "/** Makes a buffer. */\n"
                            "int *make_buffer(size_t n) { return alloc(n); }\n"
                            "typedef struct { int x; } point_t;\n");
    ASSERT_NE(find(c, "make_buffer"), nullptr);
    EXPECT_EQ(find(c, "make_buffer")->natural_name, "function make buffer");
    EXPECT_EQ(find(c, "make_buffer")->doc, "Makes a buffer.");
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
