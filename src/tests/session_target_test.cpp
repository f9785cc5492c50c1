#include "session_target/session_target.h"

#include "session_log/records.h"
#include "session_target/alias.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace brek;
using namespace brek::session_target;
using nlohmann::json;

namespace {

TmuxSessionRecord row(int64_t id, std::string tmux, std::optional<std::string> title,
                      std::optional<std::string> project, std::string role = "engineer",
                      std::string machine = "local") {
    TmuxSessionRecord r;
    r.id = id;
    r.tmux_name = std::move(tmux);
    r.display_name = std::move(title);
    r.project_name = project;
    if (project) r.project_path = "/work/" + *project;
    r.role = std::move(role);
    r.machine_id = std::move(machine);
    r.status = "active";
    return r;
}

Target target(const Resolution& r) {
    if (const auto* t = std::get_if<Target>(&r)) return *t;
    ADD_FAILURE() << std::get<Refusal>(r).display();
    return {};
}
Refusal refusal(const Resolution& r) {
    if (const auto* f = std::get_if<Refusal>(&r)) return *f;
    ADD_FAILURE() << "resolved to #" << std::get<Target>(r).session_id;
    return {Refusal::Missing{}};
}

Query named(std::string name, bool fuzzy = true) {
    Query q;
    q.name = std::move(name);
    q.fuzzy = fuzzy;
    return q;
}

}  // namespace

TEST(SessionAliases, ShortAliasDropsProjectStopAndGenericWords) {
    struct Case {
        const char* name;
        const char* project;
        const char* fallback;
        const char* alias;
    };
    const Case cases[] = {
        {"Fix login bug in billing API", "billing", "", "login bug"},
        {"billing-api-refactor", "billing", "", "billing-api"},
        {"web-app dashboard", "web-app", "", "dashboard"},
        {"billing", "billing", "billing-3", "billing-3"},
        {"tests", "", "", "tests"},
        {"abcdefghijklmnopqrstuvwxyz0123", "", "", "abcdefghijklmnop"},
        {"!!!", "", "", ""},
        {"Übersicht Straße", "", "", "übersicht straße"},
    };
    for (const auto& c : cases) EXPECT_EQ(alias::short_alias(c.name, c.project, c.fallback), c.alias) << c.name;
    EXPECT_EQ(alias::tokens("fixLoginBug ÄrgerÖl"), (std::vector<std::string>{"fix", "login", "bug", "ärger", "öl"}));
}

TEST(SessionAliases, CollisionsAreNumberedPerProjectWithManagersFirst) {
    auto a = row(5, "b-5", "Login bug", "billing");
    auto b = row(3, "b-3", "Login Bug", "billing");
    auto other = row(4, "w-4", "login bug", "web");
    auto mgr = row(9, "b-9", "login bug", "billing", "manager");
    auto named_whole = row(6, "b-6", "A delegated title that is long", "billing");
    named_whole.name_source = "delegate";
    auto aliases = assign_aliases({a, b, other, mgr, named_whole});
    EXPECT_EQ(aliases[9], "login bug");
    EXPECT_EQ(aliases[3], "login bug 2");
    EXPECT_EQ(aliases[5], "login bug 3");
    EXPECT_EQ(aliases[4], "login bug");
    EXPECT_EQ(aliases[6], "a delegated title that is long");
    // Alone, a row carries no number.
    EXPECT_EQ(alias_of(a, {}), "login bug");
    EXPECT_EQ(alias_of(a, {a, b, mgr}), "login bug 3");
}

TEST(SessionTarget, ReadsIdsAndProjectLabelsStrictly) {
    struct Case {
        json value;
        std::optional<int64_t> id;
    };
    const Case ids[] = {
        {7, 7},       {"+7", 7},
        {" 7 ", 7},   {"-7", {}},
        {"0", {}},    {"7.0", {}},
        {"", {}},     {7.0, {}},
        {-3, {}},     {"99999999999999999999", {}},
        {json(), {}}, {"\u00a012\u2003", 12},
        {"+", {}},    {true, {}},
        {"1e3", {}},
    };
    for (const auto& c : ids) EXPECT_EQ(positive_i64(c.value), c.id) << c.value.dump();
    EXPECT_EQ(project_label("P12"), 12);
    EXPECT_EQ(project_label("p-7"), 7);
    EXPECT_EQ(project_label(" P3 "), 3);
    EXPECT_EQ(project_label("P0"), std::nullopt);
    EXPECT_EQ(project_label("P"), std::nullopt);
    EXPECT_EQ(project_label("P+3"), std::nullopt);
    EXPECT_EQ(project_label("Px"), std::nullopt);
}

TEST(SessionTarget, FromArgsFollowsKeyOrderAndProjectPrecedence) {
    const std::vector<std::string_view> idk = {"to_session_id", "to_id", "session_id"};
    const std::vector<std::string_view> namek = {"session", "to_session", "name"};
    auto q = from_args({{"to_project_id", 5}, {"session_id", 9}, {"session", "x"}}, idk, namek, true);
    EXPECT_EQ(q.project_id, 5);
    EXPECT_FALSE(q.session_id);
    EXPECT_FALSE(q.name);

    q = from_args({{"to_id", "0"}, {"session_id", "+4"}, {"session", "  "}, {"name", " api tests "}}, idk, namek,
                  false);
    EXPECT_EQ(q.session_id, 4);
    EXPECT_EQ(q.name, "api tests");  // both kept; the id wins at resolution
    EXPECT_FALSE(q.fuzzy);

    struct Case {
        const char* name;
        std::optional<int64_t> session, project;
        bool stays_name;
    };
    const Case names[] = {{"P12", {}, 12, false}, {"P0", {}, {}, true},  {"12", 12, {}, false}, {"+12", 12, {}, false},
                          {"007", 7, {}, false},  {"-12", {}, {}, true}, {"0", {}, {}, true},   {"+", {}, {}, true}};
    for (const auto& c : names) {
        auto got = from_args({{"session", c.name}}, idk, namek, true);
        EXPECT_EQ(got.session_id, c.session) << c.name;
        EXPECT_EQ(got.project_id, c.project) << c.name;
        EXPECT_EQ(got.name.has_value(), c.stays_name) << c.name;
    }
    EXPECT_EQ(with_machine(q, "  ").machine, std::nullopt);
    EXPECT_EQ(with_machine(q, " far ").machine, " far ");
}

TEST(SessionTarget, FoldsAndSplitsSpokenNames) {
    EXPECT_EQ(spoken("API-Tests_v2"), "api tests v2");
    EXPECT_EQ(spoken("  ÉCOLE//Ünï  "), "école ünï");
    EXPECT_EQ(spoken("?!."), "");
    EXPECT_EQ(split_project_hint("send to the api tests in billing"),
              (std::pair<std::string, std::optional<std::string>>{"send to the api tests", "billing"}));
    EXPECT_EQ(split_project_hint("to the api tests in billing"),
              (std::pair<std::string, std::optional<std::string>>{"api tests", "billing"}));
    // Lead words go first; the "in" left alone is then both first and last, so no hint.
    EXPECT_EQ(split_project_hint("pane in"), (std::pair<std::string, std::optional<std::string>>{"in", {}}));
    EXPECT_EQ(split_project_hint("session"), (std::pair<std::string, std::optional<std::string>>{"session", {}}));
    EXPECT_EQ(split_project_hint("in the middle in web"),
              (std::pair<std::string, std::optional<std::string>>{"in the middle", "web"}));
    EXPECT_TRUE(contains_words("api tests", "run api tests now"));
    EXPECT_FALSE(contains_words("api now", "run api tests now"));
    EXPECT_FALSE(contains_words("", "x"));
    EXPECT_EQ(resolve_project("bill", {"billing", "web"}), "billing");
    EXPECT_EQ(resolve_project("b", {"billing", "backend"}), std::nullopt);  // two prefixes: no later tier
    EXPECT_EQ(resolve_project("app", {"web app", "zzz"}), "web app");
}

TEST(SessionTarget, NameMatchingTiersAndAmbiguity) {
    // Newest first, as the registry lists them.
    std::vector<TmuxSessionRecord> rows = {
        row(12, "web-12", "login bug", "web"),
        row(11, "bill-11", "login bug", "billing"),
        row(10, "bill-10", "payments export", "billing"),
        row(8, "bill-8", "Billing lead", "billing", "manager"),
        row(7, "brek-7", "Top manager", "brek", "manager"),
    };
    rows[4].project_path = "/root/.local/share/BrekTerminal/manager/";

    const auto& amb = refusal(resolve_with(named("login bug"), rows));
    const auto& a = std::get<Refusal::Ambiguous>(amb.kind);
    ASSERT_EQ(a.candidates.size(), 2u);
    EXPECT_EQ(a.candidates[0].session_id, 12);  // newest first
    EXPECT_EQ(
        amb.message(),
        "ambiguous: 'login bug' fits 2 sessions (id 12 'login bug' in web; id 11 'login bug' in billing). Nothing "
        "was sent. Say which one: pass its session_id, or \"<name> in <project>\".");

    EXPECT_EQ(target(resolve_with(named("login bug in billing"), rows)).session_id, 11);
    EXPECT_EQ(target(resolve_with(named("to the login bug in bill"), rows)).session_id, 11);
    // A hint that fits no project falls back to every session.
    EXPECT_TRUE(
        std::holds_alternative<Refusal::Ambiguous>(refusal(resolve_with(named("login bug in mars"), rows)).kind));

    // Prefix only with fuzzy on; one substituted character only in the near tier.
    EXPECT_EQ(target(resolve_with(named("payments"), rows)).session_id, 10);
    EXPECT_TRUE(std::holds_alternative<Refusal::NotFound>(refusal(resolve_with(named("payments", false), rows)).kind));
    EXPECT_EQ(target(resolve_with(named("paymentz export"), rows)).session_id, 10);
    EXPECT_TRUE(
        std::holds_alternative<Refusal::NotFound>(refusal(resolve_with(named("paymentz export", false), rows)).kind));

    // A project's name reaches its Manager; the Manager above all projects never counts.
    EXPECT_EQ(target(resolve_with(named("Billing"), rows)).session_id, 8);
    EXPECT_NE(target(resolve_with(named("brek"), rows)).session_id, 0);
    EXPECT_FALSE(is_project_manager(rows[4]));

    // Machine filter: "host" means this computer.
    rows[0].machine_id = "far";
    Query q = with_machine(named("login bug"), "host");
    EXPECT_EQ(target(resolve_with(q, rows)).session_id, 11);

    const auto& nf = refusal(resolve_with(named(" ?!. "), rows));
    EXPECT_EQ(nf.message(),
              "not_found: no live session matches '?!.'. Nothing was sent. Call search_sessions and use the session_id "
              "or name it lists.");
    EXPECT_EQ(refusal(resolve_with(named("   "), rows)).code(), "missing");
}

TEST(SessionTarget, HugeNamesResolveWithoutBlowingUp) {
    std::vector<TmuxSessionRecord> rows;
    for (int i = 0; i < 50; ++i)
        rows.push_back(row(100 - i, "s-" + std::to_string(i), "task " + std::to_string(i), "p"));
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(refusal(resolve_with(named(huge), rows)).code(), "not_found");
    std::string words;
    for (int i = 0; i < 100000; ++i) words += "ab in ";
    EXPECT_EQ(refusal(resolve_with(named(words), rows)).code(), "not_found");
}

TEST(SessionTarget, RefusalJsonAndEcho) {
    Target t;
    t.session_id = 4;
    t.tmux_name = "w-4";
    t.machine_id = "local";
    t.alias = "docs";
    t.managing_for_project_id = 3;
    t.manager_project_id = 1;
    EXPECT_EQ(
        t.echo().dump(),
        R"({"alias":"docs","machine_id":"local","manager_project_id":1,"managing_for_project_id":3,)"
        R"("note":"P3 has no Manager of its own; Brek manages it","project":"","session_id":4,"tmux_name":"w-4"})");
    Refusal closed{Refusal::Closed{"w-4", "", 4}};
    EXPECT_EQ(closed.message(),
              "closed: session_id 4 ('w-4' in no project) is closed. Nothing was sent. That id is stale, not wrong — "
              "call search_sessions for the live session.");
    EXPECT_EQ(closed.display(), closed.to_json().dump());
    EXPECT_EQ(closed.to_json()["session_id"], 4);
    EXPECT_EQ(closed.to_json()["ok"], false);
    Refusal none{Refusal::NoManager{12}};
    EXPECT_EQ(none.to_json()["project_id"], 12);
    EXPECT_EQ(none.message(),
              "no_manager: project P12 has no open Manager now. Nothing was sent. search_sessions lists who is in the "
              "project.");
    EXPECT_EQ(Refusal{Refusal::Unavailable{"disk I/O error"}}.message(),
              "unavailable: session store unreadable (disk I/O error). Nothing was sent.");
}

class SessionTargetRegistry : public brek::testing::RegistryTest {};

TEST_F(SessionTargetRegistry, ResolvesIdsAddressesAndProjectsAgainstTheRegistry) {
    auto mgr_old = session_log::insert_tmux_session("billing-1", "local", "billing", "/work/billing");
    auto eng = session_log::insert_tmux_session("billing-2", "local", "billing", "/work/billing");
    auto mgr_new = session_log::insert_tmux_session("billing-3", "local", "billing", "/work/billing");
    auto lone = session_log::insert_tmux_session("web-4", "local", "web", "/work/web");
    ASSERT_TRUE(mgr_old && eng && mgr_new && lone);
    sql("UPDATE tmux_sessions SET role = 'manager' WHERE id = " + std::to_string(*mgr_old));
    sql("UPDATE tmux_sessions SET status = 'closed', role = 'engineer' WHERE id = " + std::to_string(*mgr_old));
    sql("UPDATE tmux_sessions SET role = 'manager', display_name = 'Billing lead' WHERE id = " +
        std::to_string(*mgr_new));
    sql("INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (900, " + std::to_string(*eng) +
        ", 0)");
    {
        // A cycle of aliases (only an old file without enforced references
        // can hold one) must end after its 8 steps, not hang.
        auto path = session_log::db_path();
        ASSERT_TRUE(path);
        auto raw = sql::Connection::open(path->string(), sql::OpenMode::ReadWrite);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(
            raw->exec("PRAGMA foreign_keys = OFF; INSERT INTO session_id_aliases (old_id, canonical_id, "
                      "created_at) VALUES (901, 902, 0), (902, 901, 0)"));
    }

    Query q;
    // The first Manager's id is the project's address: it reaches the current Manager.
    q.session_id = *mgr_old;
    const auto& via_address = target(resolve(q));
    EXPECT_EQ(via_address.session_id, *mgr_new);
    EXPECT_EQ(via_address.echo()["manager_address"], *mgr_old);

    q.session_id = 900;
    EXPECT_EQ(target(resolve(q)).session_id, *eng);
    q.session_id = 901;
    const auto& cyc = refusal(resolve(q));
    EXPECT_EQ(cyc.code(), "not_found");
    EXPECT_NE(cyc.message().find("session_id 901"), std::string::npos);

    sql("UPDATE tmux_sessions SET status = 'closed' WHERE id = " + std::to_string(*lone));
    q.session_id = *lone;
    const auto& closed = refusal(resolve(q));
    EXPECT_EQ(closed.code(), "closed");
    EXPECT_NE(closed.message().find("('web-4' in web)"), std::string::npos);

    Query proj;
    auto billing_project = session_log::load_session(*eng);
    ASSERT_TRUE(billing_project && *billing_project);
    proj.project_id = (*billing_project)->project_id;
    EXPECT_EQ(target(resolve(proj)).session_id, *mgr_new);
    proj.project_id = 777;
    EXPECT_EQ(refusal(resolve(proj)).code(), "no_manager");

    // A project without a Manager of its own is managed by Brek, and the echo says so.
    auto brek =
        session_log::insert_tmux_session("brek-top", "local", "brek", (m_dir / "data/BrekTerminal/manager").string());
    ASSERT_TRUE(brek);
    sql("UPDATE tmux_sessions SET role = 'manager' WHERE id = " + std::to_string(*brek));
    auto web = session_log::load_session(*lone);
    proj.project_id = (*web)->project_id;
    const auto stand_in = target(resolve(proj));
    EXPECT_EQ(stand_in.session_id, *brek);
    EXPECT_EQ(stand_in.echo()["note"],
              "P" + std::to_string(*proj.project_id) + " has no Manager of its own; Brek manages it");
    // The Brek Manager does not answer for its project's name as a project's own Manager would.
    EXPECT_EQ(refusal(resolve(named("brek", false))).code(), "not_found");

    // By name: closed rows are no candidates; the machine filter trims.
    auto by_name = resolve(with_machine(named("billing lead"), " local "));
    EXPECT_EQ(target(by_name).session_id, *mgr_new);
    EXPECT_EQ(refusal(resolve(named("web-4"))).code(), "not_found");
    EXPECT_EQ(refusal(resolve(Query{})).code(), "missing");
}
