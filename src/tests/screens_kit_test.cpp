// The kit's manifest and the layout checker, against a stand-in database that
// knows a few queries.

#include "screens_kit/screens_kit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace brek;
using screens_kit::Answer;
using screens_kit::Ok;
using nlohmann::json;

namespace {

class FakeDb : public screens_kit::Db {
public:
    std::map<std::string, std::vector<std::string>, std::less<>> queries;
    std::vector<std::string> form_names;
    Answer<std::vector<std::string>> columns(std::string_view sql) override {
        if (auto it = queries.find(sql); it != queries.end()) return it->second;
        return std::string("no such table: t");
    }
    Answer<Ok> write_ok(std::string_view sql) override {
        if (sql.starts_with("UPDATE")) return Ok{};
        return std::string("must be one UPDATE (?1 is the new value, ?2 the row's key)");
    }
    Answer<Ok> action_ok(std::string_view) override { return Ok{}; }
    Answer<std::vector<std::string>> form_params(std::string_view) override { return form_names; }
};

std::vector<std::string> check(std::string_view layout, FakeDb db = {}) {
    return screens_kit::validate(json::parse(layout), db);
}

std::string page_of(std::string_view child) {
    return std::string(R"({"type":"page","title":"T","children":[)") + std::string(child) + "]}";
}

}  // namespace

TEST(ScreensKitManifest, CatalogueHasTheShapeTheChecksRelyOn) {
    const json& m = screens_kit::manifest();
    std::vector<std::string> names;
    for (auto it = m["components"].begin(); it != m["components"].end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"badge", "calendar", "card", "card_list", "chart_bar", "chart_line",
                                                "chart_pie", "detail", "empty", "filter_bar", "form", "grid", "kanban",
                                                "list", "page", "progress", "section", "stat", "stat_row", "table",
                                                "tabs", "timeline"}));
    std::vector<std::string> with_children;
    for (auto it = m["components"].begin(); it != m["components"].end(); ++it) {
        EXPECT_EQ(it->value("root", false), it.key() == "page") << it.key();
        if (it->value("children", false)) with_children.push_back(it.key());
        // Each example is itself a valid node of its component.
        EXPECT_EQ((*it)["example"]["type"], it.key());
    }
    EXPECT_EQ(with_children, (std::vector<std::string>{"card", "grid", "page", "section"}));
    EXPECT_EQ(m["components"]["list"]["props"]["detail"]["of"], "detail");
    EXPECT_EQ(m["tones"], json({"neutral", "accent", "good", "warn", "bad"}));

    // Every array says what its items are and every int has both bounds, however deep.
    std::function<void(const json&, const std::string&)> visit = [&](const json& spec, const std::string& where) {
        if (!spec.is_object()) return;
        const std::string type = spec.value("type", "");
        if (type == "array") {
            EXPECT_TRUE(spec.contains("items")) << where;
        }
        if (type == "int") {
            EXPECT_TRUE(spec.contains("min") && spec.contains("max")) << where;
        }
        if (spec.contains("items")) visit(spec["items"], where + "[]");
        if (spec.contains("props"))
            for (auto it = spec["props"].begin(); it != spec["props"].end(); ++it) visit(*it, where + "." + it.key());
    };
    for (auto it = m["components"].begin(); it != m["components"].end(); ++it)
        for (auto p = (*it)["props"].begin(); p != (*it)["props"].end(); ++p) visit(*p, it.key() + "." + p.key());
}

TEST(ScreensKitManifest, ExamplesPassTheirOwnChecks) {
    const json& m = screens_kit::manifest();
    FakeDb db;
    db.form_names = {"title", "author"};
    for (auto it = m["components"].begin(); it != m["components"].end(); ++it) {
        const json& example = (*it)["example"];
        if (example.contains("query"))
            db.queries[example["query"].get<std::string>()] = {"total", "no",   "client", "amount_paise", "month",
                                                              "invoiced", "id", "name",   "city",  "notes", "title",
                                                              "author", "status", "due",  "n",     "read",  "pages",
                                                              "day",   "what",  "genre"};
        json layout = it.key() == "page" ? example : json{{"type", "page"}, {"title", "T"}, {"children", {example}}};
        EXPECT_EQ(screens_kit::validate(layout, db), std::vector<std::string>{}) << it.key();
    }
}

TEST(ScreensKitLayout, RootProblems) {
    EXPECT_EQ(check("[1,2]"), std::vector<std::string>{"layout: the root must be a page: {\"type\": \"page\", "
                                                       "\"title\": \u2026, \"children\": [ \u2026 ]}"});
    // A non-page root is still checked as the root: no "can only be the root", but its own checks run.
    auto section = check(R"({"type":"section","children":[{"type":"empty"}]})");
    ASSERT_EQ(section.size(), 3u);
    EXPECT_TRUE(section[0].starts_with("layout: the root must be a page"));
    EXPECT_EQ(section[1], "layout.children[0]: 'empty' needs 'title'");
    EXPECT_EQ(section[2], "layout: 'section' needs 'title'");
}

TEST(ScreensKitLayout, ProblemLinesByCase) {
    const std::string kit =
        "badge, calendar, card, card_list, chart_bar, chart_line, chart_pie, detail, empty, filter_bar, form, grid, "
        "kanban, list, page, progress, section, stat, stat_row, table, tabs, timeline";
    struct Case {
        std::string child;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {R"({"type":"page","title":"x"})", {"layout.children[0]: 'page' can only be the root"}},
        {R"({"type":"Table"})", {"layout.children[0]: there is no component 'Table' (did you mean 'table'?) (the kit "
                                 "has " + kit + ")"}},
        {R"({"type":"webview"})", {"layout.children[0]: 'webview' is not in the kit: apps are built only from kit "
                                   "components (" + kit + ")"}},
        {R"(3)", {"layout.children[0]: a component is an object with a \"type\""}},
        {R"({"title":"x"})", {"layout.children[0]: missing \"type\" (one of " + kit + ")"}},
        {R"({"type":"empty","title":"x","colour":"red"})",
         {"layout.children[0].colour: styling is not part of an app: colours, type, spacing and corners come from "
          "the theme the user picks. Pick a `tone` where one is offered."}},
        {R"({"type":"empty","title":"x","colr":"red"})", {"layout.children[0]: 'empty' has no 'colr'"}},
        {R"({"type":"empty","title":"x","bdy":"y"})", {"layout.children[0]: 'empty' has no 'bdy' (did you mean 'body'?)"}},
        {R"({"type":"stat","query":"SELECT 1 AS n","Lable":"L","value":"n"})",
         {"layout.children[0]: 'stat' has no 'Lable' (did you mean 'label'?)", "layout.children[0]: 'stat' needs 'label'"}},
        {R"({"type":"grid","columns":5})", {"layout.children[0].columns: a whole number from 1 to 4"}},
        {R"({"type":"grid","columns":2.0})", {"layout.children[0].columns: a whole number from 1 to 4"}},
        {R"({"type":"empty","title":"x","children":[]})", {"layout.children[0]: 'empty' takes no children"}},
        {R"({"type":"badge","query":"SELECT 1 AS n","text":"a","value":"n"})",
         {"layout.children[0]: a badge has either 'text', or 'query' and 'value'"}},
        {R"({"type":"badge","query":"SELECT 1 AS n","text":"a"})", {}},
        {R"({"type":"stat_row","query":"SELECT 1 AS n","stats":[{"label":"N","value":"nx"}]})",
         {"layout.children[0].stats[0].value: the query has no column 'nx' (did you mean 'n'?) (it returns n)"}},
        // A one-letter word gets no hint: a distance of 1 is not below its length.
        {R"({"type":"stat_row","query":"SELECT 1 AS n","stats":[{"label":"N","value":"m"}]})",
         {"layout.children[0].stats[0].value: the query has no column 'm' (it returns n)"}},
        {R"({"type":"stat","query":"SELECT x FROM t","label":"L","value":"zz"})",
         {"layout.children[0].query: no such table: t"}},  // unknown columns: the column is not judged
        {R"({"type":"stat","query":"SELECT 1 AS n","label":"L","value":"n","format":"money:usd"})",
         {"layout.children[0].format: no format 'money:usd' (text, int, decimal, money:INR or another ISO code, "
          "percent, date, datetime, relative, bool, duration)"}},
        {R"({"type":"stat","query":"SELECT 1 AS n","label":"L","value":"n","format":"money:JPY"})", {}},
        {R"({"type":"stat","query":"SELECT 1 AS n","label":"L","value":"n","format":"Money:INR"})",
         {"layout.children[0].format: no format 'Money:INR' (text, int, decimal, money:INR or another ISO code, "
          "percent, date, datetime, relative, bool, duration)"}},
        {R"({"type":"stat","query":"SELECT 1 AS n","label":"L","value":"n","format":"dat"})",
         {"layout.children[0].format: no format 'dat' (did you mean 'date'?) (text, int, decimal, money:INR or "
          "another ISO code, percent, date, datetime, relative, bool, duration)"}},
        {R"({"type":"kanban","query":"SELECT 1 AS n","key":"n","group_by":"n","card_title":"n","lanes":["a"," ","a"],"move":"DELETE FROM t"})",
         {"layout.children[0].move: must be one UPDATE (?1 is the new value, ?2 the row's key)",
          "layout.children[0].lanes: a lane needs a name", "layout.children[0].lanes[2]: 'a' is listed twice"}},
        {R"({"type":"filter_bar","filters":[{"key":"status","type":"select","options":["a"]},{"key":"status","type":"search","options":[]},{"key":"Bad","type":"select"}]})",
         {"layout.children[0].filters[1].key: 'status' is used by another filter",
          "layout.children[0].filters[1].options: only a select filter has options",
          "layout.children[0].filters[2].key: lower-case letters, digits and _ ('Bad')",
          "layout.children[0].filters[2]: a select filter needs 'options'"}},
        {R"({"type":"tabs","tabs":[{"title":"a","children":[{"type":"empty"}]}]})",
         {"layout.children[0].tabs: at least 2", "layout.children[0].tabs[0].children[0]: 'empty' needs 'title'"}},
        {R"({"type":"list","query":"SELECT 1 AS n","key":"n","primary":"n","detail":{"type":"card","title":"x"}})",
         {"layout.children[0].detail: a 'detail' component: {\"type\": \"detail\", \u2026}"}},
        {R"({"type":"table","query":"SELECT 1 AS n","columns":[{"key":"n","edit":{"type":"text","sql":"UPDATE t SET a=?1 WHERE id=?2","size":3}}]})",
         {"layout.children[0].columns[0].edit: no 'size' here"}},
        {R"({"type":"table","query":"SELECT 1 AS n","columns":[{"key":"n","edit":{"sql":"UPDATE t SET a=?1 WHERE id=?2"}}]})",
         {"layout.children[0].columns[0].edit: this needs 'type'"}},
    };
    for (const auto& c : cases) {
        FakeDb db;
        db.queries["SELECT 1 AS n"] = {"n"};
        EXPECT_EQ(check(page_of(c.child), db), c.lines) << c.child;
    }
}

TEST(ScreensKitLayout, PageAndDetailButtons) {
    const auto lines = check(R"({"type":"page","title":"T","children":[],"actions":[
        {"label":"a","open_screen":"x","open_app":"Calendar"},
        {"label":"b","open_screen":"Bad Id"},
        {"label":"c","open_app":"/Applications/Mail"},
        {"label":"d","open_app":"Café Menü 2"}]})");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "layout.actions[0]: a button has exactly one of 'open_screen' or 'open_app'",
                         "layout.actions[1].open_screen: an app's id (lower-case letters, digits, - and _): 'Bad Id'",
                         "layout.actions[2].open_app: a Mac app's name, like 'Calendar' (no path): "
                         "'/Applications/Mail'"}));
}

TEST(ScreensKitLayout, FormFieldsAndQueryParameters) {
    FakeDb db;
    db.form_names = {"title", "authr"};
    db.queries["SELECT * FROM t WHERE a = :q"] = {"a"};
    db.queries["SELECT * FROM t WHERE d >= :d_from AND b = :qq"] = {"a"};
    db.queries["SELECT * FROM t WHERE a = :q AND b = ?1 AND c = '?'"] = {"a"};
    db.queries["SELECT * FROM t WHERE c = '?' AND a = :q"] = {"a"};
    const auto lines = check(R"({"type":"page","title":"T","children":[
        {"type":"form","fields":[{"key":"title"},{"key":"9x"}],"submit":{"label":"Go","sql":"INSERT"}},
        {"type":"filter_bar","filters":[{"key":"q","type":"search"},{"key":"d","type":"date_range"}]},
        {"type":"stat","query":"SELECT * FROM t WHERE a = :q","label":"L","value":"a"},
        {"type":"stat","query":"SELECT * FROM t WHERE d >= :d_from AND b = :qq","label":"L","value":"a"},
        {"type":"stat","query":"SELECT * FROM t WHERE a = :q AND b = ?1 AND c = '?'","label":"L","value":"a"},
        {"type":"stat","query":"SELECT * FROM t WHERE c = '?' AND a = :q","label":"L","value":"a"}]})",
                             db);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "layout.children[0].fields[1].key: lower-case letters, digits and _ ('9x')",
                         "layout.children[0].submit.sql: :authr is not one of the form's fields (title, 9x)",
                         "layout.children[3].query: no filter sets :qq (did you mean 'q'?) (the filters set q, d_from, "
                         "d_to)",
                         "layout.children[4].query: use either a filter's :names or the row's ?1, not both"}));
    // Without any filter bar, the line says so.
    FakeDb plain;
    plain.queries["SELECT :x AS a"] = {"a"};
    EXPECT_EQ(check(page_of(R"({"type":"stat","query":"SELECT :x AS a","label":"L","value":"a"})"), plain),
              std::vector<std::string>{"layout.children[0].query: no filter sets :x (the layout has no filter_bar)"});
}

TEST(ScreensKitHelpers, HintEditsCountAndNames) {
    EXPECT_EQ(screens_kit::edits("kitten", "sitting"), 3u);
    EXPECT_EQ(screens_kit::edits("café", "cafe"), 1u);  // characters, not bytes
    EXPECT_EQ(screens_kit::hint("ab", {"abc"}), " (did you mean 'abc'?)");
    EXPECT_EQ(screens_kit::hint("x", {"y"}), "");
    EXPECT_EQ(screens_kit::hint("Lable", {"body", "label"}), " (did you mean 'label'?)");
    EXPECT_EQ(screens_kit::hint("TITLE", {"title"}), " (did you mean 'title'?)");
    EXPECT_EQ(screens_kit::hint("money:INX", {"money:INR"}), "");  // names with a colon are never offered
    EXPECT_EQ(screens_kit::hint("ab", {"ax", "ay"}), " (did you mean 'ax'?)");  // the earliest wins a tie

    EXPECT_EQ(screens_kit::count(json::parse(R"({"type":"page","children":[{"type":"grid","children":[{"type":"stat"}]},
        {"type":"tabs","tabs":[{"children":[{"type":"empty"},{"type":"empty"}]},{"children":"x"}]},
        {"type":"list","detail":{"type":"detail"}}]})")),
              7u);
    EXPECT_EQ(screens_kit::named_params("SELECT :a, ':b', \":c\", :a, :_d1, :1, a::text"),
              (std::vector<std::string>{"a", "_d1", "text"}));
    EXPECT_TRUE(screens_kit::is_style("Background_Color"));
    EXPECT_FALSE(screens_kit::is_style("tone"));
}
