// The subagent worker: how it reads a model's reply as a tool call, the
// file tools it is confined to, the loop's budget and how a run ends; the
// model is a scripted fake in the chat slot.

#include "base/paths.h"
#include "local_chat/local_chat.h"
#include "rune/indexing.h"
#include "subagent/subagent.h"
#include "support/git_repo.h"
#include "support/standin_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(SubagentReply, ToolCallsAreReadFromJsonOrCallSyntax) {
    const std::vector<std::pair<std::string, std::optional<json>>> cases = {
        {R"(Sure! {"tool":"note","text":"x"} done)", json{{"tool", "note"}, {"text", "x"}}},
        {R"({"tool": oops} then {"tool":"note","text":"y"})", json{{"tool", "note"}, {"text", "y"}}},
        {R"(} {"tool":"note","text":"a } b { \" }"})", json{{"tool", "note"}, {"text", "a } b { \" }"}}},
        {R"({"answer":"done"})", json{{"answer", "done"}}},
        {R"(code_search(query="auth, login", k=3))", json{{"tool", "code_search"}, {"query", "auth, login"}, {"k", 3}}},
        {"read_file('docs/a.md')", json{{"tool", "read_file"}}},
        {"read_file(path='../../etc/passwd', start_line=-5, end_line=+7,)",
         json{{"tool", "read_file"}, {"path", "../../etc/passwd"}, {"start_line", -5}, {"end_line", 7}}},
        {R"(note(text="))", json{{"tool", "note"}, {"text", "\""}}},
        {"I will call caf\u00e9_2(dir = src , =x, n=99999999999999999999)",
         json{{"tool", "caf\u00e9_2"}, {"dir", "src"}, {"n", "99999999999999999999"}}},
        {"no call here", std::nullopt},
        {"(x=1)", std::nullopt},
        {"list_files(dir='src'", std::nullopt},
        {"a) b(", std::nullopt},
        {R"({"tool": broken)", std::nullopt},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(subagent::read_call(reply), want) << reply;
}

class SubagentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = paths::home() / "repo";
        fs::create_directories(m_root / "src");
        write("src/main.cpp", "int main() {}\n");
        write("beside.txt", "outside\n", paths::home());
        fs::create_directories(paths::home() / "repo-old");
        write("x.txt", "old\n", paths::home() / "repo-old");
        fs::create_symlink(paths::home() / "beside.txt", m_root / "link_out");
        fs::create_symlink(m_root / "src" / "main.cpp", m_root / "link_in");
    }
    void write(const std::string& rel, const std::string& text, std::optional<fs::path> base = {}) {
        const auto p = base.value_or(m_root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string numbered(int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += fmt::format("line {}\r\n", i);
        return s;
    }
    std::string read(json call) {
        call["tool"] = "read_file";
        return subagent::read_file(m_root, call);
    }
    fs::path m_root;
};

TEST_F(SubagentFiles, TheToolsStayInsideTheRoot) {
    EXPECT_EQ(read({{"path", "src/../src/main.cpp"}}), "src/../src/main.cpp (lines 1-1 of 1):\n1: int main() {}");
    EXPECT_EQ(read({{"path", "link_in"}}), "link_in (lines 1-1 of 1):\n1: int main() {}");
    EXPECT_EQ(read({{"path", (m_root / "src/main.cpp").string()}}).find("(read_file error"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"../beside.txt", "path '../beside.txt' escapes the project root"},
        {"../../../../../../etc/passwd", "path '../../../../../../etc/passwd' escapes the project root"},
        {"/etc/passwd", "path '/etc/passwd' escapes the project root"},
        {"link_out", "path 'link_out' escapes the project root"},
        {"../repo-old/x.txt", "path '../repo-old/x.txt' escapes the project root"},
        {"../missing", "'../missing': No such file or directory"},
    };
    for (const auto& [path, why] : refused) {
        EXPECT_EQ(read({{"path", path}}), "(read_file error: " + why + ")");
        EXPECT_EQ(subagent::list_files(m_root, {{"dir", path}}), "(list_files error: " + why + ")");
    }
}

TEST_F(SubagentFiles, ReadFileShowsNumberedLinesInItsWindow) {
    write("fifty.txt", numbered(50));
    write("long.txt", numbered(300));
    write("empty.txt", "");
    auto lines_of = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };

    EXPECT_EQ(read({{"path", "fifty.txt"}, {"start_line", 100}}), "fifty.txt (lines 50-50 of 50):\n50: line 50");
    EXPECT_EQ(read({{"path", "fifty.txt"}, {"start_line", 10}, {"end_line", 5}}),
              "(read_file error: start_line > end_line)");
    EXPECT_EQ(read({{"path", "fifty.txt"}, {"start_line", 0}, {"end_line", 2}}),
              "fifty.txt (lines 1-2 of 50):\n1: line 1\n2: line 2");
    EXPECT_TRUE(read({{"path", "long.txt"}}).starts_with("long.txt (lines 1-120 of 300):\n1: line 1\n"));
    EXPECT_EQ(lines_of(read({{"path", "long.txt"}, {"end_line", 3}})), 120);  // end_line alone is ignored
    EXPECT_TRUE(read({{"path", "long.txt"}, {"start_line", 200}}).starts_with("long.txt (lines 200-280 of 300):\n200: "));
    EXPECT_TRUE(read({{"path", "long.txt"}, {"start_line", "7"}}).starts_with("long.txt (lines 1-120 of 300)"));
    EXPECT_EQ(read({{"path", "empty.txt"}}), "empty.txt (empty)");

    EXPECT_EQ(read(json::object()), "(read_file error: missing 'path')");
    EXPECT_EQ(read({{"path", "src"}}), "(read_file error: Is a directory)");
    ASSERT_EQ(::mkfifo((m_root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read({{"path", "pipe"}}), "(read_file error: not a regular file)");
}

TEST_F(SubagentFiles, ListFilesSortsAndCutsAtTwoHundred) {
    fs::create_directories(m_root / "many");
    for (int i = 0; i < 250; ++i) write(fmt::format("many/f{:03}", 249 - i), "");
    fs::create_directories(m_root / "many" / "A_dir");
    const auto many = subagent::list_files(m_root, {{"dir", "many"}});
    EXPECT_TRUE(many.starts_with("many (251 entries):\nA_dir/\nf000\nf001\n")) << many.substr(0, 60);
    EXPECT_TRUE(many.ends_with("\nf198\n\u2026 (truncated)"));

    const auto root = subagent::list_files(m_root, {{"path", "."}});
    EXPECT_EQ(root, ". (4 entries):\nlink_in\nlink_out\nmany/\nsrc/");
    EXPECT_EQ(subagent::list_files(m_root, {{"dir", ""}}), subagent::list_files(m_root, json::object()));
    EXPECT_EQ(subagent::list_files(m_root, {{"dir", "src"}, {"path", "many"}}), "src (1 entries):\nmain.cpp");
    EXPECT_EQ(subagent::list_files(m_root, {{"dir", "src/main.cpp"}}).rfind("(list_files error: ", 0), 0u);
}

// A model that answers from a script and keeps what it was asked, in the
// application's chat slot (a plain function, so the script lives here).
class ScriptedModel {
public:
    explicit ScriptedModel(std::deque<std::optional<std::string>> replies) : m_replies(std::move(replies)) {
        s_current = this;
        local_chat::set_chat_fns(&chat, &release);
        subagent::ModelLoader loader;
        loader.is_ready = [] { return 1; };
        loader.load = [](const std::string&) { return 0; };
        subagent::set_model_loader(std::move(loader));
    }
    ~ScriptedModel() {
        if (s_current == this) {
            s_current = nullptr;
            local_chat::set_chat_fns(nullptr, nullptr);
            subagent::detail::reset_model_loader();
        }
    }
    std::vector<json> asked;
    std::vector<int32_t> tokens;

private:
    static char* chat(const char* messages, int32_t max_tokens) {
        ScriptedModel& self = *s_current;
        self.asked.push_back(json::parse(messages));
        self.tokens.push_back(max_tokens);
        if (self.m_replies.empty()) return ::strdup("{\"tool\":\"note\",\"text\":\"more\"}");
        auto reply = self.m_replies.front();
        self.m_replies.pop_front();
        return reply ? ::strdup(reply->c_str()) : nullptr;
    }
    static void release(char* answer) { ::free(answer); }
    static inline ScriptedModel* s_current = nullptr;
    std::deque<std::optional<std::string>> m_replies;
};

class SubagentLoop : public SubagentFiles {
protected:
    std::string run(int steps, const std::string& scratchpad = "") {
        auto r = subagent::subagent_loop("find main", scratchpad, "repo", m_root.string(), steps, 64);
        return r ? *r : "ERR " + r.error().message;
    }
};

TEST_F(SubagentLoop, TwoUnparseableRepliesEndTheRunAfterOneNudge) {
    ScriptedModel model({"I think the answer is in main", "  Still prose  ", "{\"answer\":\"late\"}"});
    EXPECT_EQ(run(6),
              "(subagent produced no findings within its step budget)\n\n=== step trace ===\n"
              "step 1: UNPARSEABLE output: I think the answer is in main\nstep 2: UNPARSEABLE output: Still prose");
    ASSERT_EQ(model.asked.size(), 2u);
    const auto& second = model.asked[1];
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0]["role"], "user");
    EXPECT_EQ(second[0]["content"], subagent::system_prompt("repo", m_root.string(), 6, "find main"));
    EXPECT_EQ(second[1], (json{{"content", "I think the answer is in main"}, {"role", "assistant"}}));
    const std::string nudge = second[2]["content"];
    EXPECT_EQ(nudge.size(), 97u);
    EXPECT_TRUE(nudge.starts_with("Respond with ONLY one single-line JSON object"));
    EXPECT_EQ(model.tokens, (std::vector<int32_t>{64, 64}));
}

TEST_F(SubagentLoop, TheBudgetCountsModelTurns) {
    for (int steps : {1, 3}) {
        ScriptedModel model({});
        EXPECT_TRUE(run(steps).starts_with("(subagent produced no findings")) << steps;
        EXPECT_EQ(model.asked.size(), size_t(steps));  // notes alone are no evidence: no final call
    }
    ScriptedModel quiet({R"({"answer":"   "})"});
    EXPECT_EQ(run(6), "(subagent produced no findings within its step budget)\n\n=== step trace ===\n"
                      "step 1: {\"answer\":\"   \"}");
    ScriptedModel failing({R"({"tool":"note","text":"a"})", std::nullopt});
    EXPECT_EQ(run(6), "ERR local_research: chat generation returned null");
}

TEST_F(SubagentLoop, AnAnswerWithoutEvidenceSaysItIsUngrounded) {
    ScriptedModel model({R"({"tool":"read_file","path":"../beside.txt"})", R"({"tool":"grep"})",
                         R"({"answer":" it is in main.cpp "})"});
    EXPECT_EQ(run(6), "it is in main.cpp\n\n[note: answer not grounded in any tool result \u2014 the worker did not "
                      "successfully search the repo]");
    ASSERT_EQ(model.asked.size(), 3u);
    const auto& msgs = model.asked[2];
    EXPECT_EQ(msgs[2]["content"], "Result of read_file:\n(read_file error: path '../beside.txt' escapes the project "
                                  "root)\n\nRespond with ONLY one JSON object: the next tool call, a note, or "
                                  "{\"answer\":\"...\"} if the goal is met.");
    EXPECT_TRUE(msgs[4]["content"].get<std::string>().starts_with(
        "Result of grep:\n(unknown tool 'grep'; valid: code_search, read_file, list_files, note, or finish with "
        "{\"answer\":\"...\"})"));
}

TEST_F(SubagentLoop, EvidenceIsSummarisedByOneMoreCall) {
    ScriptedModel model({R"({"tool":"read_file","path":"src/main.cpp"})", R"(note(text=" main is empty "))",
                         R"({"answer":"ignored"})", " main.cpp:1 holds an empty main "});
    EXPECT_EQ(run(6, "  hint from the caller "), "main.cpp:1 holds an empty main\n\nNotes:\n- main is empty");
    ASSERT_EQ(model.asked.size(), 4u);
    const auto& last = model.asked[3];
    ASSERT_EQ(last.size(), 1u);
    const std::string ask = last[0]["content"];
    EXPECT_TRUE(ask.starts_with("Using ONLY the tool results below, answer the goal concisely")) << ask;
    EXPECT_TRUE(ask.ends_with("\n\nGOAL: find main\n\n=== TOOL RESULTS ===\nread_file(\"src/main.cpp\") ->\n"
                              "src/main.cpp (lines 1-1 of 1):\n1: int main() {}"))
        << ask;
    for (const auto& asked : model.asked) EXPECT_EQ(asked.dump().find("hint from the caller"), std::string::npos);

    // An empty summary falls back on the raw evidence.
    ScriptedModel blank({R"({"tool":"list_files","dir":"src"})", R"({"answer":"x"})", "  "});
    EXPECT_EQ(run(6), "(summary unavailable; raw evidence)\n\nlist_files(\"src\") ->\nsrc (1 entries):\nmain.cpp");
}

// The tool entry, against a real code index of one small project.
class SubagentTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_engine.start());
        m_root = paths::home() / "src" / "app";
        testing::init_repo(m_root);
        testing::write_file(m_root / "lib.rs", "pub fn load_config() -> u32 { parse_value() }\npub fn parse_value() -> u32 { 1 }\n");
        json list = json::array({{{"name", "app"}, {"path", m_root.string()}}});
        testing::write_file(*paths::app_support_dir() / "config.json", json{{"pinnedProjects", list}}.dump());
        ASSERT_GT(rune::index_projects(), 0);
    }
    std::string call(const json& args) {
        auto r = subagent::tool_subagent(args);
        return r ? *r : "ERR " + r.error().message;
    }
    testing::StandInEngine m_engine;
    fs::path m_root;
};

TEST_F(SubagentTool, RefusalsComeBeforeTheModel) {
    EXPECT_EQ(call({{"project", "app"}}), "ERR missing 'goal'");
    EXPECT_EQ(call({{"goal", 5}, {"project", "app"}}), "ERR missing 'goal'");
    EXPECT_EQ(call({{"goal", "g"}}),
              "ERR missing 'project' \u2014 the worker is pinned to ONE indexed repo; pass its name");
    EXPECT_EQ(call({{"goal", "g"}, {"project", ""}}),
              "ERR missing 'project' \u2014 the worker is pinned to ONE indexed repo; pass its name");
    EXPECT_EQ(call({{"goal", "g"}, {"project", "web"}}), "ERR unknown project 'web'. Known indexed projects: app");

    // No application fills the chat slot here: the model cannot load.
    ::setenv("BREK_MLX_MODEL", "/nowhere/model", 1);
    EXPECT_EQ(call({{"task", "g"}, {"project", "app"}}),
              "ERR local_research: model failed to load from /nowhere/model (set BREK_MLX_MODEL to an mlx model dir)");
    ::unsetenv("BREK_MLX_MODEL");
    EXPECT_EQ(call({{"task", "g"}, {"project", "APP"}}),
              fmt::format("ERR local_research: model failed to load from {} (set BREK_MLX_MODEL to an mlx model dir)",
                          local_chat::resolve_mlx_model("mlx-research")));
}

TEST_F(SubagentTool, StepsAndTokensAreBounded) {
    const std::vector<std::tuple<json, size_t, int32_t>> cases = {
        {json::object(), 6, 512},
        {{{"max_steps", 0}, {"max_tokens", 100}}, 1, 100},
        {{{"max_steps", 50}, {"max_tokens", 2.5}}, 10, 512},
        {{{"max_steps", -3}, {"max_tokens", 5000000000LL}}, 6, INT32_MAX},
        {{{"max_steps", 2.0}}, 6, 512},
    };
    for (auto [args, turns, tokens] : cases) {
        ScriptedModel model({});
        args["goal"] = "what loads config";
        args["project"] = "app";
        EXPECT_TRUE(call(args).starts_with("(subagent produced no findings")) << args.dump();
        EXPECT_EQ(model.asked.size(), turns) << args.dump();
        EXPECT_EQ(model.tokens.front(), tokens) << args.dump();
        EXPECT_NE(model.asked.front()[0]["content"].get<std::string>().find(
                      fmt::format("Use at most {} tool calls.", turns)),
                  std::string::npos);
    }
}

TEST_F(SubagentTool, AnAnswerAfterASearchIsReplacedByTheSummary) {
    ScriptedModel model({R"(code_search(query="load config"))", R"({"answer":"from memory"})", "lib.rs:1 loads it"});
    EXPECT_EQ(call({{"goal", "what loads config"}, {"project", "app"}}), "lib.rs:1 loads it");
    ASSERT_EQ(model.asked.size(), 3u);
    const std::string ask = model.asked[2][0]["content"];
    const auto results = ask.find("=== TOOL RESULTS ===\ncode_search(\"load config\") ->\n");
    ASSERT_NE(results, std::string::npos) << ask;
    EXPECT_NE(ask.find("load_config", results), std::string::npos) << ask;
}

TEST(SubagentModel, TheLoaderSlotIsEmptyWithoutAnApplication) {
    EXPECT_EQ(subagent::model_is_ready(), 0);
    EXPECT_EQ(subagent::model_load("/x"), -1);
    subagent::ModelLoader loader;
    loader.is_ready = [] { return 0; };
    loader.load = [](const std::string& folder) { return folder == "/good" ? 0 : 3; };
    subagent::set_model_loader(loader);
    EXPECT_EQ(subagent::model_load("/good"), 0);
    EXPECT_EQ(subagent::model_load("/bad"), 3);
}

}  // namespace
}  // namespace brek
