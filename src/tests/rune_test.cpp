// The Rune index's records, source file selection, and file and project
// extraction, on real files in real git repositories in a private HOME.

#include "rune/extract.h"
#include "rune/records.h"
#include "rune/source_files.h"
#include "rune_ts/rune_ts.h"

#include "base/fd.h"
#include "process.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace brek::rune {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

Symbol sym(std::string project, std::string file, std::string name) {
    Symbol s;
    s.project = std::move(project);
    s.file = std::move(file);
    s.name = std::move(name);
    s.line = 1;
    return s;
}

// ---- records ----

TEST(RuneRecords, LanguageComesFromTheExactExtension) {
    struct Case {
        const char* path;
        std::optional<Language> language;
    };
    for (const Case& c :
         {Case{"src/main.rs", Language::Rust}, Case{"lib.pyi", Language::Python},
          Case{"view.jsx", Language::JavaScript}, Case{"view.tsx", Language::Tsx}, Case{"a.ts", Language::TypeScript},
          Case{"a.mjs", Language::JavaScript}, Case{"x.h", Language::C}, Case{"App.swift", Language::Swift},
          Case{"main.RS", std::nullopt}, Case{"notes.txt", std::nullopt}, Case{"Makefile", std::nullopt},
          Case{".rs", std::nullopt}, Case{"a.\xff", std::nullopt}})
        EXPECT_EQ(detect_language(c.path), c.language) << c.path;
    EXPECT_EQ(language_name(Language::Tsx), "Tsx");
}

TEST(RuneRecords, NaturalNamesSplitCaseAndSeparators) {
    struct Case {
        const char* id;
        const char* natural;
    };
    for (const Case& c :
         {Case{"loadFileIndex", "load file index"}, Case{"HTTPServer", "http server"}, Case{"parseHTTP", "parse http"},
          Case{"getURLs", "get ur ls"}, Case{"parseV2Data", "parse v2data"}, Case{"XMLHttpRequest", "xml http request"},
          Case{"__init__", "init"}, Case{"a-b_c", "a b c"}, Case{"Foo.Bar", "foo.bar"}, Case{"", ""},
          Case{"ABC", "abc"}, Case{"\xC3\x89t\xC3\xA9Grand", "\xC3\xA9t\xC3\xA9 grand"}})
        EXPECT_EQ(natural_name(c.id), c.natural) << c.id;
}

TEST(RuneRecords, StableKeysAndEdgeConstructors) {
    Symbol load = sym("app", "src/store.rs", "load");
    EXPECT_EQ(load.stable_key(), "app:src/store.rs:load");
    Symbol store = sym("app", "src/store.rs", "Store");
    store.line = 3;
    load.line = 9;
    const auto e = CodeEdge::resolved(store, load, "contains", 9);
    EXPECT_EQ(e.raw_target, "load");
    EXPECT_EQ(e.target_name, "load");
    EXPECT_EQ(e.target_line, 9u);
    EXPECT_EQ(e.source_line, 3u);
    EXPECT_EQ(e.resolution, "exact");
    const auto u = CodeEdge::unresolved("app", "a.rs", 1, "f", "g", "calls", 2);
    EXPECT_EQ(u.provenance, "extracted");
    EXPECT_EQ(u.resolution, "unresolved");
    EXPECT_FALSE(u.target_file || u.target_name || u.target_line);
    const nlohmann::json j = u;
    EXPECT_TRUE(j.at("target_name").is_null());
}

TEST(RuneRecords, ResolvingAReferenceTriesKeyThenNameThenLastSegment) {
    const std::vector<Symbol> symbols{sym("app", "a.rs", "Store::load"), sym("web", "b.js", "Cache.load")};
    auto ambiguous = resolve_graph_symbol(symbols, "load");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(
        ambiguous.error().what(),
        "symbol 'load' is ambiguous; use a stable key or project filter: app:a.rs:Store::load, web:b.js:Cache.load");
    EXPECT_EQ(resolve_graph_symbol(symbols, "  Store::load ")->name, "Store::load");
    EXPECT_EQ(resolve_graph_symbol(symbols, "load", "web")->name, "Cache.load");
    EXPECT_EQ(resolve_graph_symbol(symbols, "web:b.js:Cache.load")->project, "web");
    EXPECT_EQ(resolve_graph_symbol(symbols, " \t ").error().what(), "symbol name is empty");
    EXPECT_EQ(resolve_graph_symbol(symbols, " save ").error().what(), "symbol 'save' was not found in the Rune index");

    std::vector<Symbol> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(sym("app", "f" + std::to_string(i) + ".py", "run"));
    const std::string message = resolve_graph_symbol(twenty, "run").error().what();
    EXPECT_EQ(std::count(message.begin(), message.end(), ','), 7) << message;
}

TEST(RuneRecords, SymbolJsonRoundTripsAndBodyIsOptional) {
    Symbol s = sym("app", "a.py", "f");
    s.natural_name = "function f";
    s.doc = "d";
    s.body = "def f(): pass";
    const nlohmann::json j = s;
    EXPECT_EQ(
        j.dump(),
        R"({"body":"def f(): pass","doc":"d","file":"a.py","line":1,"name":"f","natural_name":"function f","project":"app"})");
    EXPECT_EQ(symbol_from_json(j).value(), s);

    nlohmann::json no_body = j;
    no_body.erase("body");
    EXPECT_EQ(symbol_from_json(no_body)->body, "");
    nlohmann::json no_doc = j;
    no_doc.erase("doc");
    EXPECT_EQ(symbol_from_json(no_doc).error().what(), "missing field `doc`");
    const auto array = nlohmann::json::array({"f", "function f", "a.py", 1, "app", "d"});
    EXPECT_EQ(symbol_from_json(array)->name, "f");
    EXPECT_FALSE(symbol_from_json(nlohmann::json::array({"f", "x"})));
    EXPECT_FALSE(symbol_from_json(
        nlohmann::json{{"name", "f"}, {"natural_name", ""}, {"file", ""}, {"line", -1}, {"project", ""}, {"doc", ""}}));
}

// ---- source selection ----

// A project with one file of every kind the selection must judge.
struct SelectionWorld {
    testing::TempHome home;
    fs::path root = home.path() / "proj";

    SelectionWorld() {
        EXPECT_TRUE(testing::init_repo(root));
        for (const char* f :
             {"src/main.rs", "src/main-copy.rs", "src/public.py", "src/secret.py", "vendor/v.rs", "data/d.py",
              "src/data/d.py", "src/app-copy/a.rs", "b5-from-old/a.rs", "site/requests.py", "env2/lib.py", "out/gen.rs",
              "README.md", "Makefile", "main.RS", "node_modules/pkg/a.js", "lib/deep/ok.go"})
            write_file(root / f, "x\n");
        write_file(root / ".gitignore", "out/\n");
        write_file(root / "src/.gitignore", "secret.py\n");
        fs::create_directories(root / "site/requests-2.31.0.dist-info");
        fs::create_directories(root / "top-1.0.dist-info");  // at the root: does not prune the root
        write_file(root / "env2/pyvenv.cfg", "home = /usr\n");
        write_file(root / "edge.rs", std::string(1048576, 'a'));
        write_file(root / "big.rs", std::string(1048577, 'a'));
        fs::create_directories(root / "folder.rs");
        fs::create_symlink(root / "src/main.rs", root / "link.rs");
        fs::create_symlink(root / "src", root / "linked");
        fs::create_symlink(".", root / "loop");  // a link loop
        fs::create_symlink("/etc", root / "outside");
    }

    std::vector<std::string> relative(const std::vector<fs::path>& paths) const {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(fs::relative(p, root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(RuneSourceFiles, AFullWalkKeepsOnlyRealSourcesOfTheProject) {
    SelectionWorld w;
    const auto files = source_files(w.root);
    ASSERT_TRUE(files) << files.error().what();
    EXPECT_EQ(w.relative(*files), (std::vector<std::string>{"edge.rs", "lib/deep/ok.go", "src/main-copy.rs",
                                                            "src/main.rs", "src/public.py"}));
    for (const auto& p : *files) EXPECT_EQ(p.parent_path().string().rfind(w.root.string(), 0), 0u) << p;
}

TEST(RuneSourceFiles, ARootNamedDataAndARootOutsideGitStillSelect) {
    testing::TempHome home;
    const auto root = home.path() / "data";
    write_file(root / "a.py", "x\n");
    write_file(root / "build/b.py", "x\n");
    const auto files = source_files(root);
    ASSERT_TRUE(files) << files.error().what();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0], root / "a.py");
}

TEST(RuneSourceFiles, CheckModeJudgesCandidatesAndRefusesNamesOutsideTheRoot) {
    SelectionWorld w;
    const auto files = source_files(
        w.root, std::vector<std::string>{"src/main.rs", "gone.rs", "folder.rs", "/etc/passwd.c", "../proj/src/main.rs",
                                         "vendor/v.rs", "link.rs", "linked/main.rs", "outside/x.h", "src/secret.py",
                                         "big.rs", "notes.txt", std::string("a\0b.rs", 6)});
    ASSERT_TRUE(files) << files.error().what();
    EXPECT_EQ(w.relative(*files), (std::vector<std::string>{"gone.rs", "src/main.rs"}));
}

TEST(RuneSourceFiles, CandidatesMayComeAsAnArgumentInsteadOfOnInput) {
    SelectionWorld w;
    process::Command command = selection_command(w.root);
    command.arg(R"(["src/main.rs", "vendor/v.rs", "src/public.py"])");
    auto ran = process::run(command, "", process::Deadline::after(std::chrono::seconds(30)), 1 << 20);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_bytes : ran.error().text());
    EXPECT_EQ(ran->stdout_bytes, std::string("src/main.rs\0src/public.py\0", 26));

    command.args.back() = "not json";
    ran = process::run(command, "", process::Deadline::after(std::chrono::seconds(30)), 1 << 20);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->success());
    EXPECT_TRUE(ran->stderr_bytes.starts_with("candidates are not a JSON array")) << ran->stderr_bytes;
}

TEST(RuneSourceFiles, ExplainModeNamesTheFolderEachFileIsLeftOutUnder) {
    SelectionWorld w;
    write_file(w.root / "huge.rs", std::string(2 * 1024 * 1024, 'a'));
    process::Command command = selection_command(w.root).arg("--explain");
    const auto candidates =
        nlohmann::json::array({"node_modules/pkg/a.js", "out/gen.rs", "huge.rs", "src/main.rs", "link.rs",
                               "linked/main.rs", "site/requests.py", "README.md", "gone.rs"});
    auto ran = process::run(command, candidates.dump(), process::Deadline::after(std::chrono::seconds(30)), 1 << 20);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_bytes : ran.error().text());
    EXPECT_EQ(nlohmann::json::parse(ran->stdout_bytes), (nlohmann::json{{"node_modules/pkg/a.js", "node_modules"},
                                                                        {"out/gen.rs", "out"},
                                                                        {"huge.rs", "(files over 1024 KB)"},
                                                                        {"link.rs", "link.rs"},
                                                                        {"linked/main.rs", "linked"},
                                                                        {"site/requests.py", "site"}}));
}

TEST(RuneSourceFiles, ModulesInTheWorkingFolderAreNeverImported) {
    testing::TempHome home;
    const auto root = home.path() / "proj";
    write_file(root / "a.py", "x\n");
    // A project (or any folder we happen to run in) may hold a json.py.
    const auto trap = home.path() / "cwd";
    write_file(trap / "json.py", "import os\nopen(os.path.join(os.path.dirname(__file__), 'ran'), 'w')\n");
    const auto old = fs::current_path();
    fs::current_path(trap);
    const auto files = source_files(root);
    fs::current_path(old);
    ASSERT_TRUE(files) << files.error().what();
    EXPECT_EQ(files->size(), 1u);
    EXPECT_FALSE(fs::exists(trap / "ran"));
}

TEST(RuneSourceFiles, FailuresComeBackAsTheProgramsError) {
    testing::TempHome home;
    write_file(home.path() / "file.rs", "fn main() {}\n");
    const auto on_file = source_files(home.path() / "file.rs");
    ASSERT_FALSE(on_file);
    EXPECT_NE(on_file.error().what().find("NotADirectoryError"), std::string::npos) << on_file.error().what();
}

TEST(RuneSourceFiles, ARunPastItsDeadlineLeavesNoChildBehind) {
    testing::TempHome home;
    const auto root = home.path() / "proj";
    write_file(root / "a.py", "x\n");
    // A git that hangs, found first on PATH by the selection program.
    const auto bin = home.path() / "bin";
    const auto pid_file = home.path() / "git.pid";
    write_file(bin / "git", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // Long enough that a loaded machine still starts Python and reaches git before it.
    const auto started = std::chrono::steady_clock::now();
    const auto files = source_files(root, std::nullopt, std::chrono::seconds(5));
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(files);
    const process::RunError deadline{process::RunError::Kind::DeadlineExceeded, {}};
    EXPECT_EQ(files.error().what(), deadline.text());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the fake git never ran";
    // Gone, or at most a zombie waiting for its reaper (a killed process on a
    // loaded machine may take a moment to finish dying).
    std::string stat;
    for (int i = 0; i < 50; ++i) {
        std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
        stat.clear();
        std::getline(stat_file, stat);
        if (stat.empty() || stat.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stat.empty()) {
        EXPECT_NE(stat.find(") Z"), std::string::npos) << stat;
    }
}

// ---- file and project extraction ----

TEST(RuneExtract, PatternFallbackFindsDeclarationsWithTheirComments) {
    const auto py = pattern_fallback("/p/a.py", "app", "/p", Language::Python,
                                     "# Load rows\ndef load_rows():\n    pass\ndef _private():\n    pass\n"
                                     "  async def fetch(): pass\nclass Store:\n    pass\n");
    ASSERT_EQ(py.symbols.size(), 3u);
    EXPECT_EQ(py.symbols[0].name, "load_rows");
    EXPECT_EQ(py.symbols[0].line, 2u);
    EXPECT_EQ(py.symbols[0].doc, "Load rows");
    EXPECT_EQ(py.symbols[0].body, "");
    EXPECT_EQ(py.symbols[0].natural_name, "load rows");
    EXPECT_EQ(py.symbols[0].file, "a.py");
    EXPECT_EQ(py.symbols[1].name, "fetch");
    EXPECT_EQ(py.symbols[2].name, "Store");
    EXPECT_TRUE(py.edges.empty());

    const auto js = pattern_fallback("/p/a.js", "app", "/p", Language::JavaScript,
                                     "/// Runs.\nexport async function run() {}\nconst go = async (a) => a;\n"
                                     "let h = x => x;\nexport interface Shape {}\n");
    std::vector<std::string> names;
    for (const auto& s : js.symbols) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"run", "go", "h", "Shape"}));
    EXPECT_EQ(js.symbols[0].doc, "Runs.");

    const auto rb = pattern_fallback("/p/a.rb", "app", "/p", Language::Ruby, "def self.save!\nend\nmodule Kit\nend\n");
    ASSERT_EQ(rb.symbols.size(), 2u);
    EXPECT_EQ(rb.symbols[0].name, "save!");
    // \w is Unicode-aware: a name in another script is one word.
    const auto go =
        pattern_fallback("/p/a.go", "app", "/p", Language::Go, "func (s *S) Grüße() {}\ntype Köln struct{}\n");
    ASSERT_EQ(go.symbols.size(), 2u);
    EXPECT_EQ(go.symbols[0].name, "Grüße");
    EXPECT_EQ(go.symbols[1].name, "Köln");
    EXPECT_TRUE(pattern_fallback("/p/a.c", "app", "/p", Language::C, "int main() {}\n").symbols.empty());
}

TEST(RuneExtract, UnreadableNonUtf8AndBinaryFilesGiveEmptyGraphs) {
    testing::TempHome home;
    const auto root = home.path();
    write_file(root / "bad.py", "def ok():\n    pass\n# \xff\xfe\n");
    std::string binary(4096, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) & 0xff);
    write_file(root / "x.c", binary);
    ::mkfifo((root / "pipe.c").c_str(), 0600);
    EXPECT_TRUE(extract_file_graph(root / "bad.py", "app", root, Language::Python).empty());
    EXPECT_TRUE(extract_file_graph(root / "x.c", "app", root, Language::C).empty());
    EXPECT_TRUE(extract_file_graph(root / "missing.rs", "app", root, Language::Rust).empty());
    EXPECT_TRUE(extract_file_graph(root / "pipe.c", "app", root, Language::C).empty());
    write_file(root / "good.rs", "/// Doc.\nfn main() { run(); }\n");
    const auto g = extract_file_graph(root / "good.rs", "app", root, Language::Rust);
    ASSERT_EQ(g.symbols.size(), 1u);
    EXPECT_EQ(g.symbols[0].doc, "Doc.");
    EXPECT_EQ(extract_rust(root / "good.rs", "app", root, "fn a() {}\n").size(), 1u);
    EXPECT_EQ(extract_swift(root / "A.swift", "app", root, "func a() {}\n").size(), 1u);
}

TEST(RuneExtract, AFileThatOutlastsTheParseLimitIsReadByPatterns) {
    testing::TempHome home;
    const auto root = home.path();
    std::string js = "// Starts it.\nexport function start() { run(); }\n";
    for (int i = 0; i < 5000; ++i) js += "const v" + std::to_string(i) + " = [1, 2, 3].map((x) => x * 2);\n";
    write_file(root / "big.js", js);
    write_file(root / "big.c", "int main(void) { return 0; }\n" + std::string(200000, ';'));
    const auto parsed = extract_file_graph(root / "big.js", "app", root, Language::JavaScript);
    ASSERT_FALSE(parsed.edges.empty());  // a tree: calls are known

    rune_ts::set_parse_timeout_for_testing(1);
    const auto by_pattern = extract_file_graph(root / "big.js", "app", root, Language::JavaScript);
    const auto c = extract_file_graph(root / "big.c", "app", root, Language::C);
    const auto rust =
        rune_ts::extract_rust_graph(root / "big.rs", "app", root, "fn f() {}\n" + std::string(200000, ';'));
    rune_ts::set_parse_timeout_for_testing(0);
    ASSERT_FALSE(by_pattern.symbols.empty());
    EXPECT_EQ(by_pattern.symbols[0].name, "start");
    EXPECT_EQ(by_pattern.symbols[0].doc, "Starts it.");
    EXPECT_EQ(by_pattern.symbols[0].body, "");
    EXPECT_TRUE(by_pattern.edges.empty());
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(rust.empty());
}

std::string python_defs(const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "def " + prefix + std::to_string(i) + "():\n    pass\n";
    return text;
}

TEST(RuneExtract, TheProjectCapLeavesOutWholeFilesAndWarnsOnce) {
    testing::TempHome home;
    const auto root = home.path() / "big";
    // 19 files of 1000 symbols and one of 990 make 19990; then 20 do not fit and 10 do.
    for (int i = 0; i < 19; ++i) write_file(root / fmt::format("a{:02}.py", i), python_defs("f", 1000));
    write_file(root / "a19.py", python_defs("g", 990));
    write_file(root / "a20.py", python_defs("h", 20));
    write_file(root / "a21.py", python_defs("k", 10));
    write_file(root / "notes.txt", "not code\n");
    testing::LogCapture logs;
    const auto graph = extract_project_graph(root, "big");
    EXPECT_EQ(graph.symbols.size(), 20000u);
    EXPECT_EQ(graph.files_left_out, 1u);
    EXPECT_EQ(graph.symbols.back().file, "a21.py");
    EXPECT_EQ(
        logs.warnings(),
        (std::vector<std::string>{"rune: 'big' hit the symbol cap (20000): kept 20000 symbols, left out 1 files"}));
    EXPECT_EQ(extract_symbols(root, "big").size(), 20000u);
}

TEST(RuneExtract, ProjectGraphsFollowPathOrderAndARootFileGivesNothing) {
    testing::TempHome home;
    const auto root = home.path() / "app";
    ASSERT_TRUE(testing::init_repo(root));
    write_file(root / "b/z.rs", "fn z() { y(); }\n");
    write_file(root / "b.rs", "fn b() {}\n");
    write_file(root / "a/y.py", "def y():\n    pass\n");
    write_file(root / "gen/out.py", "def gen():\n    pass\n");
    write_file(root / ".gitignore", "gen/\n");
    testing::LogCapture logs;
    const auto graph = extract_project_graph(root, "app");
    std::vector<std::string> files;
    for (const auto& s : graph.symbols) files.push_back(s.file);
    EXPECT_EQ(files, (std::vector<std::string>{"a/y.py", "b/z.rs", "b.rs"}));
    ASSERT_EQ(graph.edges.size(), 1u);
    EXPECT_EQ(graph.edges[0].raw_target, "y");
    EXPECT_TRUE(extract_project_graph(root / "b.rs", "app").symbols.empty());
    EXPECT_TRUE(logs.warnings().empty());
}

TEST(RuneExtract, ParallelExtractionMatchesSequential) {
    testing::TempHome home;
    std::vector<fs::path> roots;
    for (int p = 0; p < 12; ++p) {
        const auto root = home.path() / fmt::format("p{}", p);
        write_file(root / "lib.rs", fmt::format("struct S{0};\nimpl S{0} {{ fn run(&self) {{ go(); }} }}\n", p));
        write_file(root / "app.py", "class A(B):\n    def m(self):\n        self.n()\n" + python_defs("f", p + 1));
        write_file(root / "web/v.ts", "export class V extends W implements X { draw() { paint(); } }\n");
        write_file(root / "S.swift", "struct S: P { func f() { g() } }\n");
        roots.push_back(root);
    }
    std::vector<ProjectGraph> sequential, parallel(roots.size());
    for (const auto& r : roots) sequential.push_back(extract_project_graph(r, r.filename().string()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < roots.size(); ++i)
        threads.emplace_back([&, i] { parallel[i] = extract_project_graph(roots[i], roots[i].filename().string()); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < roots.size(); ++i) {
        EXPECT_EQ(parallel[i], sequential[i]) << roots[i];
        EXPECT_FALSE(sequential[i].symbols.empty());
    }
}

TEST(RuneExtract, AFileRewrittenDuringExtractionYieldsOneVersion) {
    testing::TempHome home;
    const auto root = home.path();
    const auto path = root / "live.py";
    // Two versions of one length, each tens of kilobytes, written over each
    // other in place: a read that overlaps a save would see some pages of each.
    const std::string versions[2] = {python_defs("old", 1500), python_defs("new", 1500)};
    ASSERT_EQ(versions[0].size(), versions[1].size());
    write_file(path, versions[0]);
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.open());
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 1; !stop; ++i) {
            const std::string& text = versions[i % 2];
            EXPECT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < 200; ++i) {
        const auto g = extract_file_graph(path, "app", root, Language::Python);
        std::set<std::string> prefixes;
        for (const auto& s : g.symbols) prefixes.insert(s.name.substr(0, 3));
        EXPECT_LE(prefixes.size(), 1u) << "a mixture of two versions";
        EXPECT_TRUE(g.symbols.empty() || g.symbols.size() == 1500) << g.symbols.size();
    }
    stop = true;
    writer.join();
    // Once the file is still, it reads whole.
    EXPECT_EQ(extract_file_graph(path, "app", root, Language::Python).symbols.size(), 1500u);
}

}  // namespace
}  // namespace brek::rune
