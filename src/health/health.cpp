#include "health/health.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "health_words/health_words.h"
#include "mcp_handler/apps_tools.h"
#include "screens/screens.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace brek::health {

namespace {

constexpr std::string_view kLog = "brek_core::health";
constexpr std::string_view kId = "health";

constexpr std::string_view kInitSql =
    "CREATE TABLE days (day TEXT PRIMARY KEY, sleep_h REAL, water_l REAL, source TEXT, updated_at INTEGER);\n"
    "CREATE TABLE meals (id INTEGER PRIMARY KEY, day TEXT NOT NULL, at TEXT, what TEXT NOT NULL, protein_g REAL, "
    "kcal REAL, water_l REAL, log_id INTEGER UNIQUE, source TEXT);";

constexpr std::string_view kMealsSql =
    "CREATE TABLE IF NOT EXISTS meals (id INTEGER PRIMARY KEY, day TEXT NOT NULL, at TEXT, what TEXT NOT NULL, "
    "protein_g REAL, kcal REAL, water_l REAL, log_id INTEGER UNIQUE, source TEXT);";

json water_kind() {
    return {{"id", "water"},
            {"style", "buttons"},
            {"title", "Time for some water"},
            {"subtitle_query",
             "SELECT printf('%.1f L of 2.0 L today', COALESCE((SELECT water_l FROM days WHERE day = "
             "date('now','localtime')), 0))"},
            {"buttons", json::array({{{"label", "250 ml"}, {"value", 0.25}},
                                     {{"label", "500 ml"}, {"value", 0.5}},
                                     {{"label", "Snooze 30 min"}, {"snooze", 30}}})},
            {"on_answer",
             {{"sql",
               "INSERT INTO days (day, water_l, source, updated_at) VALUES (?, ?, 'notification', ?) ON CONFLICT(day) "
               "DO UPDATE SET water_l = COALESCE(water_l, 0) + excluded.water_l, updated_at = excluded.updated_at"},
              {"params", json::array({"day", "value", "now"})}}},
            {"every", "2 hours"},
            {"between", json::array({"09:00", "21:00"})},
            {"skip_if",
             "SELECT COALESCE((SELECT water_l FROM days WHERE day = date('now','localtime')), 0) >= 2.0"}};
}

json meal_kind() {
    return {{"id", "meal"},
            {"style", "reply"},
            {"title", "What did you eat?"},
            {"body",
             "A few words are enough, like \"dal, rice and a glass of water\". Brek works out the protein later."},
            {"reply", {{"parse", "text"}}},
            {"every", "4 hours"},
            {"between", json::array({"13:00", "21:30"})}};
}

json empty_state(std::string_view title, std::string_view body) { return {{"title", title}, {"body", body}}; }

json editable_number(std::string_view sql) { return {{"type", "number"}, {"sql", sql}}; }

json full_view() {
    return {
        {"type", "page"},
        {"title", "Health"},
        {"subtitle",
         "Sleep, water and meals. Brek asks how you slept in the morning; water is counted from the reminders; what "
         "you eat is logged from the meal question and your calls, and Brek works out the protein. You can also add "
         "or fix a day here. Kept on this Mac."},
        {"children",
         json::array(
             {{{"type", "stat_row"},
               {"query",
                "SELECT (SELECT sleep_h FROM days WHERE sleep_h IS NOT NULL ORDER BY day DESC LIMIT 1) AS last_sleep, "
                "(SELECT ROUND(AVG(sleep_h), 1) FROM days WHERE day >= date('now','localtime','-6 days')) AS "
                "avg_sleep, (SELECT COALESCE(SUM(water_l), 0) FROM days WHERE day = date('now','localtime')) AS "
                "water_today, (SELECT COUNT(*) FROM days WHERE day >= date('now','localtime','-13 days') AND (sleep_h "
                "IS NOT NULL OR water_l IS NOT NULL)) AS answered"},
               {"stats", json::array({{{"label", "Last night, hours"}, {"value", "last_sleep"}, {"format", "decimal"}},
                                      {{"label", "Sleep, 7-day average"}, {"value", "avg_sleep"}, {"format", "decimal"}},
                                      {{"label", "Water today, litres"},
                                       {"value", "water_today"},
                                       {"format", "decimal"},
                                       {"tone", "accent"}},
                                      {{"label", "Days with an entry, of 14"}, {"value", "answered"}, {"format", "int"}}})}},
              {{"type", "chart_line"},
               {"title", "Last 14 days"},
               {"query",
                "SELECT day, sleep_h, water_l FROM days WHERE day >= date('now','localtime','-13 days') ORDER BY day"},
               {"x", "day"},
               {"y", json::array({"sleep_h", "water_l"})},
               {"format", "decimal"},
               {"empty", empty_state("Nothing yet", "Your first entry shows here.")}},
              {{"type", "grid"},
               {"columns", 2},
               {"children",
                json::array(
                    {{{"type", "table"},
                      {"title", "Days"},
                      {"query",
                       "SELECT day, sleep_h, water_l, source FROM days WHERE day >= date('now','localtime','-13 days') "
                       "ORDER BY day DESC"},
                      {"key", "day"},
                      {"columns",
                       json::array({{{"key", "day"}, {"title", "Day"}, {"format", "date"}},
                                    {{"key", "sleep_h"},
                                     {"title", "Sleep, h"},
                                     {"format", "decimal"},
                                     {"align", "right"},
                                     {"edit", editable_number(
                                                  "UPDATE days SET sleep_h = ?1, source = 'typed here' WHERE day = ?2")}},
                                    {{"key", "water_l"},
                                     {"title", "Water, L"},
                                     {"format", "decimal"},
                                     {"align", "right"},
                                     {"edit", editable_number(
                                                  "UPDATE days SET water_l = ?1, source = 'typed here' WHERE day = ?2")}},
                                    {{"key", "source"}, {"title", "From"}}})},
                      {"empty", empty_state("No days yet", "Tell Brek how you slept, or add a day.")}},
                     {{"type", "form"},
                      {"title", "Add or fix a day"},
                      {"fields", json::array({{{"key", "day"}, {"label", "Day"}, {"type", "date"}, {"required", true}},
                                              {{"key", "sleep_h"}, {"label", "Sleep, hours"}, {"type", "number"}},
                                              {{"key", "water_l"}, {"label", "Water, litres"}, {"type", "number"}}})},
                      {"submit",
                       {{"label", "Save"},
                        {"sql",
                         "INSERT INTO days (day, sleep_h, water_l, source) VALUES (:day, :sleep_h, :water_l, 'typed "
                         "here') ON CONFLICT(day) DO UPDATE SET sleep_h = COALESCE(excluded.sleep_h, sleep_h), water_l "
                         "= COALESCE(excluded.water_l, water_l), source = 'typed here'"}}},
                      {"done", "Saved."}}})}},
              {{"type", "table"},
               {"title", "Meals"},
               {"query",
                "SELECT id, day, at, what, protein_g, kcal, water_l FROM meals WHERE day >= "
                "date('now','localtime','-6 days') ORDER BY day DESC, at DESC"},
               {"key", "id"},
               {"columns", json::array({{{"key", "day"}, {"title", "Day"}, {"format", "date"}},
                                        {{"key", "at"}, {"title", "At"}},
                                        {{"key", "what"}, {"title", "What"}},
                                        {{"key", "protein_g"}, {"title", "Protein, g"}, {"format", "decimal"}, {"align", "right"}},
                                        {{"key", "kcal"}, {"title", "kcal"}, {"format", "decimal"}, {"align", "right"}},
                                        {{"key", "water_l"}, {"title", "Water, L"}, {"format", "decimal"}, {"align", "right"}}})},
               {"empty", empty_state("No meals yet", "Answer the meal question, or tell Brek on a call what you ate.")}}})}};
}

constexpr std::string_view kPlainView =
    R"({"type":"page","title":"Health","children":[{"type":"table","title":"Days","query":"SELECT day, sleep_h, water_l, source FROM days ORDER BY day DESC","columns":[{"key":"day","title":"Day"},{"key":"sleep_h","title":"Sleep, h"},{"key":"water_l","title":"Water, L"},{"key":"source","title":"From"}]}]})";

bool app_exists(const fs::path& root) {
    std::error_code ec;
    return fs::is_regular_file(root / std::string(kId) / "screen.json", ec);
}

int64_t now_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

std::tm local_tm(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// A value for sleep or water: none, the amount, or the refusal.
Result<std::optional<double>> amount(const json& args, std::string_view name, double limit,
                                     std::optional<double> (*read)(std::string_view)) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::optional<double>{};
    if (it->is_number()) {
        const double v = it->get<double>();
        if (!(v >= 0 && v <= limit)) return fail(fmt::format("health log: {} must be between 0 and {}", name, limit));
        return std::optional<double>{health_words::round2(v)};
    }
    if (it->is_string()) {
        const std::string& given = it->get_ref<const std::string&>();
        if (text::trim_unicode(given).empty()) return std::optional<double>{};
        if (auto v = read(given)) return std::optional<double>{*v};
        return fail(fmt::format("health log: could not read {} from \"{}\"; give a number between 0 and {}", name,
                                given, limit));
    }
    return fail(fmt::format("health log: {} must be a number or words", name));
}

Result<std::string> list_action(const fs::path& root, const json& args, int64_t now) {
    int64_t n = 14;
    if (auto it = args.find("days"); it != args.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto u = it->get<uint64_t>();
            n = u > uint64_t(INT64_MAX) ? 14 : int64_t(u);
        } else {
            n = it->get<int64_t>();
        }
    }
    n = std::clamp<int64_t>(n, 1, 60);
    const auto dates = last_days(now, n);
    std::vector<json> rows;
    if (app_exists(root)) {
        auto result = BREK_TRY(screens::exec_in(root, kId,
                                                "SELECT day, sleep_h, water_l, source FROM days WHERE day >= ? ORDER BY "
                                                "day DESC",
                                                {dates.back()}, "agent"));
        for (const auto& r : result["rows"]) rows.push_back(r);
    }
    json entries = json::array();
    for (const auto& date : dates) {
        json entry = {{"day", date}, {"sleep_h", nullptr}, {"water_l", nullptr}, {"source", nullptr}};
        for (const auto& r : rows)
            if (r.size() == 4 && r[0] == date) entry = {{"day", r[0]}, {"sleep_h", r[1]}, {"water_l", r[2]}, {"source", r[3]}};
        entries.push_back(std::move(entry));
    }
    double sum = 0;
    int64_t nights = 0, with_entry = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i < 7 && entries[i]["sleep_h"].is_number()) {
            sum += entries[i]["sleep_h"].get<double>();
            ++nights;
        }
        if (!entries[i]["sleep_h"].is_null() || !entries[i]["water_l"].is_null()) ++with_entry;
    }
    const json average = nights ? json(std::round(sum / double(nights) * 10) / 10) : json(nullptr);
    return json{{"days", entries},
                {"of", n},
                {"sleep_7_day_average", average},
                {"sleep_nights_in_average", nights},
                {"with_an_entry", with_entry}}
        .dump();
}

Result<std::string> log_action(const fs::path& root, const json& args, int64_t now) {
    std::string day = local_day(now);
    if (auto it = args.find("day"); it != args.end() && it->is_string()) {
        const std::string_view given = text::trim_unicode(it->get_ref<const std::string&>());
        if (!given.empty()) {
            if (!valid_day(given)) return fail(fmt::format("health log: \"{}\" is not a day; use YYYY-MM-DD", given));
            day = std::string(given);
        }
    }
    auto sleep = BREK_TRY(amount(args, "sleep", 24, &health_words::hours));
    auto water = BREK_TRY(amount(args, "water", 10, &health_words::litres));
    if (auto it = args.find("text"); it != args.end() && it->is_string()) {
        const std::string_view words = text::trim_unicode(it->get_ref<const std::string&>());
        if (!words.empty()) {
            auto read = health_words::sleep_and_water(words);
            if (!read)
                return fail(fmt::format(
                    "health log: could not read sleep or water from \"{}\". Nothing was saved. Ask for hours of sleep "
                    "(0 to 24) and litres of water (0 to 10).",
                    words));
            if (!sleep) sleep = read->sleep;
            if (!water) water = read->water;
        }
    }
    if (!sleep && !water) return fail("health log: give `sleep`, `water` or `text`. Nothing was saved.");
    BREK_TRY(ensure_app_in(root));
    BREK_TRY(screens::exec_in(
        root, kId,
        "INSERT INTO days (day, sleep_h, water_l, source, updated_at) VALUES (?, ?, ?, 'Brek', ?) ON CONFLICT(day) DO "
        "UPDATE SET sleep_h = COALESCE(excluded.sleep_h, sleep_h), water_l = COALESCE(excluded.water_l, water_l), "
        "source = 'Brek', updated_at = excluded.updated_at",
        {day, sleep ? json(*sleep) : json(nullptr), water ? json(*water) : json(nullptr), now}, "agent"));
    const json saved = BREK_TRY(row(root, day));
    std::vector<std::string> parts;
    if (sleep) parts.push_back(fmt::format("{} h of sleep", *sleep));
    if (water) parts.push_back(fmt::format("{} L of water", *water));
    return json{{"saved", saved}, {"say", fmt::format("Saved: {} for {}.", fmt::join(parts, " and "), day)}}.dump();
}

Result<json> create_app(const fs::path& root, std::string layout) {
    screens::CreateSpec spec;
    spec.id = std::string(kId);
    spec.config.name = "Health";
    spec.config.icon = "heart";
    spec.config.voice = {"open health"};
    spec.config.refresh = "on-open";
    spec.config.notifications = json::array({water_kind(), meal_kind()});
    spec.config.agent_pass = agent_pass_json();
    spec.init_sql = std::string(kInitSql);
    spec.layout = std::move(layout);
    return screens::create_in(root, spec);
}

}  // namespace

json agent_pass_json() {
    return {{"when", "every 2 hours"},
            {"instruction",
             "Each log row is something the user ate or drank (the meal question, or a call or chat). For each, add "
             "one row to meals: day and at (HH:MM) from the log row's at, what (a few words), protein_g, kcal and "
             "water_l as your best estimates for usual portions, log_id = the log row's id, source = the log row's "
             "source. Water or other drinks in it also add to that day's water: INSERT INTO days (day, water_l, "
             "source, updated_at) VALUES (?, ?, 'agent', strftime('%s','now')) ON CONFLICT(day) DO UPDATE SET water_l "
             "= COALESCE(water_l, 0) + excluded.water_l. Not about food or drink: process it with no statements and "
             "say so in note."}};
}

json tool_definition() {
    json properties = {
        {"action", {{"type", "string"}, {"enum", json::array({"log", "list"})}, {"description", "Default: log."}}},
        {"sleep", {{"description", "log: hours slept, a number (6.5) or words (\"six and a half\")."}}},
        {"water",
         {{"description", "log: litres of water, a number (2.0) or words (\"8 glasses\"). It replaces the day's total."}}},
        {"text",
         {{"type", "string"},
          {"description", "log: the user's own words for sleep and/or water, when you have not split them."}}},
        {"day", {{"type", "string"}, {"description", "log: YYYY-MM-DD. Default: today, in the Mac's time."}}},
        {"days", {{"type", "integer"}, {"description", "list: how many days, 1 to 60. Default 14."}}},
    };
    return {{"name", "health"},
            {"description",
             "The user's sleep and water, one row a day, kept in the Health app's own database on this Mac (nothing is "
             "uploaded). Use it when the user tells you how they slept or how much water they drank, or asks about "
             "either. Actions:\n - 'log': save today's (or `day`'s) sleep and/or water. Give `sleep` (hours) and/or "
             "`water` (litres) as numbers, or pass what the user said in `text` (\"about six and a half, and 2 "
             "litres\", \"7h 30\", \"8 glasses\"; a glass is 0.25 L). One row per day: logging again updates that day "
             "and keeps what you did not give. Returns the saved row and a line to say back (\"Saved: 6.5 h of sleep "
             "for 2026-11-17\"); say it, so a wrong number is caught at once. If the words cannot be read, nothing is "
             "saved and the error says what is needed: ask the user again, do not guess.\n - 'list': the last `days` "
             "days (default 14), newest first, with nulls for days without an entry, and the 7-day sleep average.\nThe "
             "user sees the same data in the Health app (\"open health\"), where water is also counted from its "
             "reminder's buttons. Sleep is the night that ended on `day`; water is what was drunk on `day`."},
            {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", json::array()}}}};
}

std::string local_day(int64_t unix_seconds) {
    const std::tm tm = local_tm(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::vector<std::string> last_days(int64_t now, int64_t count) {
    const std::tm tm = local_tm(now);
    const int64_t noon = now - tm.tm_hour * 3600 - tm.tm_min * 60 - tm.tm_sec + 43200;
    std::vector<std::string> out;
    for (int64_t k = 0; k < count; ++k) out.push_back(local_day(noon - k * 86400));
    return out;
}

bool valid_day(std::string_view day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (day[i] < '0' || day[i] > '9') return false;
    const int month = (day[5] - '0') * 10 + (day[6] - '0');
    const int dom = (day[8] - '0') * 10 + (day[9] - '0');
    return month >= 1 && month <= 12 && dom >= 1 && dom <= 31;
}

Result<json> row(const fs::path& root, std::string_view day) {
    const json result = BREK_TRY(screens::exec_in(root, kId, "SELECT day, sleep_h, water_l, source FROM days WHERE day = ?",
                                                  {std::string(day)}, "agent"));
    if (result.contains("rows") && !result["rows"].empty()) {
        const json& r = result["rows"][0];
        return json{{"day", r[0]}, {"sleep_h", r[1]}, {"water_l", r[2]}, {"source", r[3]}};
    }
    return json{{"day", day}, {"sleep_h", nullptr}, {"water_l", nullptr}, {"source", nullptr}};
}

Result<bool> ensure_app_in(const fs::path& root) {
    if (app_exists(root)) return false;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(ec.message());
    auto first = create_app(root, full_view().dump(2));
    if (first) return true;
    log::warn(kLog, "health: the full layout was refused ({}); using the plain table", first.error().message);
    auto second = create_app(root, std::string(kPlainView));
    if (second) return true;
    return fail(fmt::format("could not make the Health app: {} (first: {})", second.error().message,
                            first.error().message));
}

Result<bool> upgrade_in(const fs::path& root) {
    if (!app_exists(root)) return false;
    const screens::ScreenConfig config = BREK_TRY(screens::read_config_in(root, kId));
    if (config.agent_pass && !config.agent_pass->is_null()) return false;
    const json meals = BREK_TRY(screens::exec_in(
        root, kId, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'meals'", {}, "agent"));
    const bool has_meals = meals.contains("rows") && !meals["rows"].empty() && meals["rows"][0][0] == 1;
    if (!has_meals)
        BREK_TRY(screens::migrate_in(root, kId, "add meals", kMealsSql, std::nullopt, "Add a table for what you eat"));
    json kinds = config.notifications && config.notifications->is_array() ? *config.notifications : json::array();
    const bool has_meal = std::ranges::any_of(kinds, [](const json& k) { return k.is_object() && k.value("id", "") == "meal"; });
    if (!has_meal) {
        kinds.push_back(water_kind());
        kinds.push_back(meal_kind());
    }
    const json patch = {{"notifications", kinds}, {"agent_pass", agent_pass_json()}};
    auto updated = screens::update_in(root, kId, {{"layout.json", full_view().dump(2)}}, patch);
    if (!updated) {
        log::warn(kLog, "health: the new view was refused ({}); keeping the old one", updated.error().message);
        BREK_TRY(screens::update_in(root, kId, {}, patch));
    }
    return true;
}

void at_launch() {
    const fs::path where = screens::root();
    auto upgraded = upgrade_in(where);
    if (!upgraded) log::warn(kLog, "health: upgrade: {}", upgraded.error().message);
    else if (*upgraded) log::info(kLog, "health: upgraded with meals and its agent pass (G-2944)");
    screens::app_log::sync_all(where);
}

void start_launch_step() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto started = thread::spawn_detached("app-pass-sync", &at_launch); !started)
            log::warn(kLog, "health: the launch step could not start: {}", started.error().message);
    });
}

Result<std::string> tool_in(const fs::path& root, const json& args, int64_t now) {
    static const json kEmpty = json::object();
    const json& a = args.is_object() ? args : kEmpty;
    std::string action = "log";
    if (auto it = a.find("action"); it != a.end() && it->is_string()) action = it->get<std::string>();
    if (action == "list") return list_action(root, a, now);
    if (action == "log") return log_action(root, a, now);
    return fail(fmt::format("health: unknown action '{}' (log, list)", action));
}

Result<std::string> tool(const json& args) {
    const fs::path where = screens::root();
    auto answer = tool_in(where, args, now_seconds());
    if (answer) {
        if (auto synced = screens::app_log::sync_schedule(where, kId); !synced)
            log::warn(kLog, "health: agent pass schedule: {}", synced.error().message);
    }
    return answer;
}

void install_tools() { mcp_handler::install_app_tool(&mcp_handler::AppsTools::health, &tool_definition, &tool); }

}  // namespace brek::health
