// The app tool through the tool server, with a stand-in for the application's
// app agent (a window of known controls), a stand-in ranking and a stand-in
// classifier: what reaches the app agent, how a step shortlists and chooses,
// what it presses, and what it logs.

#include "gliner/gliner.h"
#include "mcp_handler/app.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "tests/support/tool_calls.h"

#include "base/paths.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <regex>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct AgentCall {
    std::string action;
    json payload;
};
std::vector<AgentCall> s_calls;
json s_window;
std::string s_observe_answer;  // when set, answered to observe in place of s_window
std::string s_act_answer;

char* dup(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

char* app_agent(const char* action, const char* payload) {
    s_calls.push_back({action, json::parse(payload)});
    const std::string a = action;
    if (a == "observe" && s_observe_answer == "<null>") return nullptr;
    if (a == "observe") return dup(s_observe_answer.empty() ? s_window.dump() : s_observe_answer);
    if (a == "click" || a == "fill") return dup(s_act_answer);
    return dup(R"({"apps":[{"name":"Notes","frontmost":true}]})");
}

json control(std::string ref, std::string role, std::string name, std::string region = "toolbar") {
    return json{{"ref", std::move(ref)}, {"role", std::move(role)}, {"name", std::move(name)}, {"region", region}};
}

struct ClassifierCall {
    std::string text;
    std::string task;
    std::vector<gliner::Label> labels;
};

class AppTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        s_calls.clear();
        s_observe_answer.clear();
        s_act_answer = R"({"effect":"changed"})";
        s_window = json{{"app", "Notes"},
                        {"window", "All Notes"},
                        {"elements",
                         {control("a1", "button", "New Note"), control("a2", "searchfield", "Search notes"),
                          control("a3", "button", "Delete Note"),
                          json{{"ref", "a4"}, {"role", "button"}, {"name", "Share"}, {"state", {"disabled"}}},
                          json{{"ref", "a5"},
                               {"role", "menuitem"},
                               {"name", "Export"},
                               {"menu_path", {"File", "Export as PDF"}},
                               {"region", "menu bar"}}}}};
        s_window["elements"][2]["kind"] = "consequential";
        mcp_handler::register_callback(mcp_handler::APP_AGENT_FN, &app_agent);
        // Without a stand-in the embedder is not loaded: only words count.
        mcp_handler::detail::set_app_ranker(
            [](const std::string&, const std::vector<std::string>&) -> Result<std::vector<float>> {
                return fail("embed: not ready");
            });
        // By default the classifier prefers the first label it is shown.
        m_scores = [](const std::vector<gliner::Label>& labels) {
            std::vector<gliner::Scored> out;
            float logit = 2.0f;
            for (const auto& l : labels) out.push_back({l.name, logit--});
            return out;
        };
        mcp_handler::detail::set_app_classifier(
            [this](const std::string& text, const std::string& task,
                   const std::vector<gliner::Label>& labels) -> Result<std::vector<gliner::Scored>> {
                m_classified.push_back({text, task, labels});
                if (!m_failures.empty()) {
                    std::string why = m_failures.front();
                    m_failures.erase(m_failures.begin());
                    return fail(why);
                }
                return m_scores(labels);
            });
        auto id = session_log::insert_tmux_session("notes-1", "local", std::string("notes"), std::string("/srv/n"));
        ASSERT_TRUE(id);
        m_agent = *id;
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::APP_AGENT_FN, nullptr);
        mcp_handler::detail::set_app_ranker(nullptr);
        mcp_handler::detail::set_app_classifier(nullptr);
        RegistryTest::TearDown();
    }
    // A call as a front door hands it on: proven unless said otherwise.
    std::pair<bool, std::string> call(json arguments, bool proven = true, const std::string& name = "brek_app") {
        arguments["from_session_id"] = m_agent;
        const auto answer = brek::testing::door_call(name, arguments, proven);
        return {!answer.error, answer.text};
    }
    json step(json arguments) {
        arguments["action"] = "step";
        auto [ok, text] = call(arguments);
        EXPECT_TRUE(ok) << text;
        return json::parse(text, nullptr, false);
    }
    std::vector<json> log_records() {
        std::vector<json> out;
        auto file = mcp_handler::app_steps_file();
        if (!file) return out;
        auto bytes = paths::read_file(*file);
        if (!bytes) return out;
        for (auto line : text::lines(*bytes)) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::string> label_names(size_t call = 0) const {
        std::vector<std::string> out;
        for (const auto& l : m_classified.at(call).labels) out.push_back(l.name);
        return out;
    }

    int64_t m_agent = 0;
    std::function<std::vector<gliner::Scored>(const std::vector<gliner::Label>&)> m_scores;
    std::vector<std::string> m_failures;
    std::vector<ClassifierCall> m_classified;
};

}  // namespace

TEST_F(AppTool, ForwardsEveryOtherActionWithTheProvenCallerAndNoRoutingMembers) {
    auto [ok, text] = call({{"action", "observe"},
                            {"app", "Notes"},
                            {"limit", 5},
                            {"from_session", "notes-1"},
                            {"owner_ref", "studio/notes-1"},
                            {"origin_machine", ""}},
                           true, "app");
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].action, "observe");
    EXPECT_EQ(s_calls[0].payload,
              json({{"app", "Notes"}, {"caller", "Session " + std::to_string(m_agent)}, {"limit", 5}}));
    EXPECT_EQ(json::parse(text), s_window);

    // An id written into the arguments by a caller nobody proved names nobody.
    call({{"action", "apps"}}, false);
    EXPECT_EQ(s_calls.back().payload, json({{"caller", "An agent"}}));
}

TEST_F(AppTool, RefusalsReachNoAppAgent) {
    EXPECT_EQ(call({{"app", "Notes"}}), std::make_pair(false, std::string("missing 'action'")));
    EXPECT_EQ(call({{"action", 3}}), std::make_pair(false, std::string("missing 'action'")));
    EXPECT_EQ(call({{"action", "step"}, {"goal", " \t "}}), std::make_pair(false, std::string("step needs 'goal'")));
    const json relayed = json::parse(*mcp_handler::handle_request_with_origin(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"app","arguments":{"action":"apps"}}})",
        " studio "));
    EXPECT_TRUE(relayed["result"]["isError"].get<bool>());
    EXPECT_EQ(relayed["result"]["content"][0]["text"],
              "app: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    EXPECT_TRUE(s_calls.empty());

    mcp_handler::register_callback(mcp_handler::APP_AGENT_FN, nullptr);
    EXPECT_EQ(call({{"action", "apps"}}),
              std::make_pair(false, std::string("app not available (callback not registered — is the app running?)")));
}

TEST(AppWords, LowerCasedRunsWithoutLittleWordsOrTrailingS) {
    using W = std::vector<std::string>;
    const std::pair<std::string, W> cases[] = {
        {"Open the Menu", {}},
        {"apps classes ss", {"app", "classe", ""}},
        {"Save As… x", {"save", "a"}},
        {"e-mail2 hello_world", {"mail2", "hello", "world"}},
        {"Kitchen KITCHEN kitchen", {"kitchen", "kitchen", "kitchen"}},
        {"ÉTÉ 2024", {"été", "2024"}},
        {"ΟΔΟΣ", {"οδος"}},
        // The virama is no letter, the vowel signs are.
        {"हिन्दी", {"हिन", "दी"}},
        {"x²³", {"x²³"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(mcp_handler::app_words(in), want) << in;

    json menu_item = {{"name", "Export"}, {"menu_path", {"File", 3, "Export as PDF"}}, {"value", "v"}};
    EXPECT_EQ(mcp_handler::app_word_text(menu_item), "Export File Export as PDF  v");
    EXPECT_EQ(mcp_handler::app_word_text(json{{"name", 7}}), "   ");
}

TEST_F(AppTool, StepChoosesFromTheWordShortlistAndLogsIt) {
    const json out = step({{"app", "Notes"}, {"goal", "search my notes for kitchen"}, {"execute", false}});
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].action, "observe");
    EXPECT_EQ(s_calls[0].payload["limit"], 3000);
    EXPECT_EQ(s_calls[0].payload["structured"], true);
    EXPECT_EQ(s_calls[0].payload["goal"], "search my notes for kitchen");

    // "search notes" shares two words, the two "Note" buttons one: most words first, then observation order.
    ASSERT_EQ(m_classified.size(), 1u);
    EXPECT_EQ(m_classified[0].text, "goal: search my notes for kitchen | app: Notes | window: All Notes");
    EXPECT_EQ(m_classified[0].task, "next");
    EXPECT_EQ(label_names(), (std::vector<std::string>{"searchfield: Search notes (1)", "button: New Note (2)",
                                                       "button: Delete Note (3)"}));
    EXPECT_EQ(m_classified[0].labels[0].description, "searchfield \"Search notes\" in toolbar");

    EXPECT_EQ(out["app"], "Notes");
    EXPECT_EQ(out["window"], "All Notes");
    EXPECT_EQ(out["shortlist_by"], "words");
    EXPECT_EQ(out["decider"], "gliner2.5-small");
    EXPECT_TRUE(out["ms"].is_number_unsigned());
    EXPECT_EQ(out["blocked"], false);
    EXPECT_TRUE(out["executed"].is_null());
    const json want_decision = {
        {"ref", "a2"}, {"label", "searchfield: Search notes"}, {"kind", nullptr}, {"confidence", double(0.881f)}};
    EXPECT_EQ(out["decision"], want_decision);
    ASSERT_EQ(out["candidates"].size(), 3u);
    EXPECT_EQ(out["candidates"][0], want_decision);
    EXPECT_EQ(out["candidates"][1]["confidence"], double(0.731f));
    EXPECT_EQ(out["candidates"][2]["kind"], "consequential");
    EXPECT_EQ(out["candidates"][2]["confidence"], 0.5);

    const auto records = log_records();
    ASSERT_EQ(records.size(), 1u);
    // Goals and typed text are the user's: the log is theirs alone.
    EXPECT_EQ(fs::status(*mcp_handler::app_steps_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const json& r = records[0];
    EXPECT_TRUE(std::regex_match(r["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    EXPECT_EQ(r["goal"], "search my notes for kitchen");
    EXPECT_EQ(r["shortlist"], json({s_window["elements"][1], s_window["elements"][0], s_window["elements"][2]}));
    EXPECT_EQ(r["scores"], out["candidates"]);
    EXPECT_EQ(r["decision"], out["decision"]);
    EXPECT_TRUE(r["executed"].is_null());
    EXPECT_EQ(r["shortlist_by"], "words");
}

TEST_F(AppTool, WithARankingTheBestWordHitsStayAheadOfTheEmbedder) {
    // Twelve plain buttons the embedder likes in reverse order, and one that
    // names the goal outright but that the embedder ranks last.
    json elements = json::array();
    for (int i = 0; i < 12; ++i)
        elements.push_back(control("b" + std::to_string(i), "button", "Item " + std::to_string(i)));
    elements[0]["rank_text"] = "the first item of the list";
    elements.push_back(control("pdf", "menuitem", "Export as PDF"));
    elements.push_back(json{{"ref", "off"}, {"role", "button"}, {"name", "Export PDF"}, {"state", {"disabled"}}});
    s_window = {{"app", "Preview"}, {"window", "doc.pdf"}, {"elements", elements}};
    std::vector<std::string> ranked_texts;
    mcp_handler::detail::set_app_ranker(
        [&](const std::string&, const std::vector<std::string>& texts) -> Result<std::vector<float>> {
            ranked_texts = texts;
            std::vector<float> scores;
            for (size_t i = 0; i < texts.size(); ++i) scores.push_back(i == 12 ? -1.0f : float(i));
            return scores;
        });
    const json out = step({{"goal", "export PDF"}});
    ASSERT_EQ(ranked_texts.size(), 13u) << "a disabled control is never ranked";
    EXPECT_EQ(ranked_texts[12], "Export as PDF  toolbar ");
    EXPECT_EQ(ranked_texts[0], "the first item of the list") << "the application's own text to rank by wins";
    EXPECT_EQ(out["shortlist_by"], "tembra");
    EXPECT_EQ(label_names(),
              (std::vector<std::string>{"menuitem: Export as PDF (1)", "button: Item 11 (2)", "button: Item 10 (3)",
                                        "button: Item 9 (4)", "button: Item 8 (5)", "button: Item 7 (6)",
                                        "button: Item 6 (7)", "button: Item 5 (8)"}));

    // A ranking that miscounts does not count: the words decide alone.
    mcp_handler::detail::set_app_ranker(
        [](const std::string&, const std::vector<std::string>&) -> Result<std::vector<float>> {
            return std::vector<float>{1.0f};
        });
    EXPECT_EQ(step({{"goal", "export PDF"}})["shortlist_by"], "words");
    EXPECT_EQ(label_names(1), (std::vector<std::string>{"menuitem: Export as PDF (1)"}));
}

TEST_F(AppTool, NothingToChooseFromGivesAHintAndAnEmptyLogRecord) {
    // Only little words: nothing is shared, whatever the controls are called.
    json out = step({{"goal", "open the menu"}});
    EXPECT_EQ(out, json({{"app", "Notes"},
                         {"window", "All Notes"},
                         {"decision", nullptr},
                         {"shortlist_by", "words"},
                         {"hint",
                          "no control shares a word with the goal (Tembra not loaded, so only words count); "
                          "observe and pick a ref yourself, or reword the goal with the control's name"}}));
    s_window["elements"] = json::array({json{{"ref", "a4"}, {"name", "Share"}, {"state", {"busy", "disabled"}}}});
    out = step({{"goal", "share"}});
    EXPECT_EQ(out["hint"], "no enabled control in this window or its menus; observe to see what is there");
    EXPECT_TRUE(m_classified.empty());
    const auto records = log_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["shortlist"], json::array());
    EXPECT_EQ(records[1]["scores"], json::array());
    EXPECT_TRUE(records[1]["decision"].is_null());
}

TEST_F(AppTool, ObserveFailuresEndTheStep) {
    s_observe_answer = "not json";
    auto [ok, text] = call({{"action", "step"}, {"goal", "new note"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.starts_with("app step: observe: ")) << text;
    s_observe_answer = R"({"error":"Notes is not running"})";
    EXPECT_EQ(call({{"action", "step"}, {"goal", "new note"}}),
              std::make_pair(false, std::string("app: Notes is not running")));
    s_observe_answer = "<null>";
    EXPECT_EQ(call({{"action", "step"}, {"goal", "new note"}}), std::make_pair(false, std::string("app: no result")));
    EXPECT_TRUE(log_records().empty());
}

TEST_F(AppTool, ExecutePressesOrFillsOnlyWhatIsSafe) {
    const std::string caller = "Session " + std::to_string(m_agent);
    struct Case {
        const char* goal;
        json extra;
        std::string act;  // empty: nothing pressed
        json act_payload;
        bool blocked;
    } cases[] = {
        {"new note", {{"execute", true}}, "click", {{"ref", "a1"}}, false},
        {"search notes", {{"execute", true}, {"text", "kitchen"}}, "fill", {{"ref", "a2"}, {"text", "kitchen"}}, false},
        // A text field without text to type is clicked.
        {"search notes", {{"execute", true}}, "click", {{"ref", "a2"}}, false},
        {"delete note", {{"execute", true}}, "", nullptr, true},
        {"new note", {{"execute", "yes"}}, "", nullptr, false},
    };
    for (const auto& c : cases) {
        s_calls.clear();
        json args = c.extra;
        args["goal"] = c.goal;
        m_scores = [&](const std::vector<gliner::Label>& labels) {
            std::vector<gliner::Scored> out;
            for (const auto& l : labels) out.push_back({l.name, 0.0f});
            return out;
        };
        const json out = step(args);
        EXPECT_EQ(out["blocked"], c.blocked) << c.goal;
        if (c.act.empty()) {
            EXPECT_EQ(s_calls.size(), 1u) << c.goal;
            EXPECT_TRUE(out["executed"].is_null()) << c.goal;
            continue;
        }
        ASSERT_EQ(s_calls.size(), 2u) << c.goal;
        EXPECT_EQ(s_calls[1].action, c.act);
        EXPECT_EQ(s_calls[1].payload, c.act_payload);
        EXPECT_EQ(out["executed"], json({{"effect", "changed"}}));
    }

    // What the press answers is kept as it is: an error, a plain text.
    s_act_answer = R"({"error":"ref a1 is gone"})";
    EXPECT_EQ(step({{"goal", "new note"}, {"execute", true}})["executed"], json({{"error", "app: ref a1 is gone"}}));
    s_act_answer = "pressed";
    EXPECT_EQ(step({{"goal", "new note"}, {"execute", true}})["executed"], json({{"raw", "pressed"}}));
    EXPECT_EQ(log_records().back()["executed"], json({{"raw", "pressed"}}));
}

TEST_F(AppTool, LabelsStayDistinctAndShortForTheClassifier) {
    const std::string long_path(70, 'p');
    s_window["elements"] =
        json::array({control("m1", "menuitem", "Duplicate"), control("m2", "menuitem", "Duplicate"),
                     json{{"ref", "m3"}, {"role", "menuitem"}, {"name", "Duplicate"}, {"menu_path", json::array()}},
                     json{{"ref", "m4"},
                          {"role", "menuitem"},
                          {"name", "duplicate"},
                          {"menu_path", {"Édit", long_path}},
                          {"region", std::string(70, 'r')}}});
    step({{"goal", "duplicate"}});
    const auto& labels = m_classified.at(0).labels;
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0].name, "menuitem: Duplicate (1)");
    EXPECT_EQ(labels[1].name, "menuitem: Duplicate (2)");
    // An empty menu path is an empty path: the name is not used then.
    EXPECT_EQ(labels[2].name, "menuitem:  (3)");
    const std::string path = "Édit \u203A " + long_path;
    EXPECT_EQ(labels[3].name, "menuitem: " + path.substr(0, 60 + 1 + 2) + " (4)");  // É and › are 2 and 3 bytes
    EXPECT_EQ(labels[3].description, "menuitem \"" + path.substr(0, 80 + 1 + 2) + "\" in " + std::string(60, 'r'));
}

TEST_F(AppTool, ClassifierRetriesShorterThenFallsBackToTheCandidates) {
    json elements = json::array();
    for (int i = 0; i < 5; ++i)
        elements.push_back(control("n" + std::to_string(i), "button", "Note " + std::to_string(i)));
    s_window["elements"] = elements;

    // Too long: descriptions go, then labels from the end; the answer then counts.
    m_failures = {"gliner: model service: too_long", "gliner: input exceeds 512 tokens"};
    json out = step({{"goal", "note"}});
    ASSERT_EQ(m_classified.size(), 3u);
    EXPECT_FALSE(m_classified[0].labels[0].description.empty());
    EXPECT_TRUE(m_classified[1].labels[0].description.empty());
    EXPECT_EQ(m_classified[1].labels.size(), 5u);
    EXPECT_EQ(m_classified[2].labels.size(), 4u);
    EXPECT_EQ(out["decision"]["ref"], "n0");
    EXPECT_EQ(out["candidates"].size(), 4u);

    // Never fewer than two labels; the last refusal is the answer's error, and nothing is logged.
    m_classified.clear();
    m_failures = std::vector<std::string>(10, "gliner: too_long");
    const size_t logged = log_records().size();
    out = step({{"goal", "note"}});
    EXPECT_EQ(m_classified.back().labels.size(), 2u);
    EXPECT_EQ(m_classified.size(), 5u);  // full, no descriptions, then 4, 3 and 2 labels
    EXPECT_EQ(out["error"], "gliner: too_long");
    EXPECT_EQ(out["hint"],
              "the local model is unavailable (model service loading or down); pick a ref from the candidates");
    ASSERT_EQ(out["candidates"].size(), 5u);
    EXPECT_EQ(out["candidates"][0], json({{"ref", "n0"}, {"label", "button: Note 0"}, {"kind", nullptr}}));
    EXPECT_TRUE(out["decision"].is_null());
    EXPECT_EQ(log_records().size(), logged);

    // Any other failure ends at once.
    m_classified.clear();
    m_failures = {"gliner: model service down"};
    out = step({{"goal", "note"}, {"execute", true}});
    EXPECT_EQ(m_classified.size(), 1u);
    EXPECT_EQ(out["error"], "gliner: model service down");
    EXPECT_EQ(s_calls.back().action, "observe") << "nothing is pressed without a choice";
}
