// The Screens tool: its catalogue entry, and the one dispatcher that reads an
// action's arguments in a fixed order, refuses what is missing and hands the
// work to the operation that does it. After a create, update or remove it
// keeps the app's agent-pass task in step with the app's configuration.

#include "screens/screens.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "mcp_handler/apps_tools.h"

#include <fmt/format.h>

namespace brek::screens {

namespace {

constexpr std::string_view kDescription =
R"~~(User-made Apps (the user sees them as Apps; this tool and its ids keep the old name `screen`): a small app with its OWN SQLite database, shown in Brek's main area from the sidebar's Apps section, a voice phrase or Command-Option-1..9. Use it when the user asks for an app, sheet, tracker or dashboard of their own ("make me an accounts app"). When you talk to the user, call it an app, not a screen.

How to make one well:
0. PREFER THE KIT: call `screen kit` for the ready-made components (22: page, section, grid, tabs, stats, cards, badges, progress, table, list and detail, cards, kanban, calendar, timeline, bar/line/pie charts, form, filter_bar, empty) and pass `layout` (a JSON tree of them, each bound to one SELECT on the screen's tables) instead of html/css/js. Brek draws it natively in its own colours, light and dark; a bad layout is refused with the path and the nearest name, and nothing is saved. Hand-write html only for what the kit cannot show.
1. Design the tables first: `init_sql` is migration 001 (CREATE TABLE/INDEX/VIEW). Money in whole paise/cents (INTEGER). Add a UNIQUE key you can upsert on when rows come from outside.
2. `create` with `title`, `html` (+ `css`, `js`), `init_sql`, optional `seed_sql` (INSERTs only). The page is plain HTML/CSS/JS, NO remote URLs (no CDN, fonts, fetch); they are refused. Style with Brek's CSS variables so it follows the theme: --bg --panel --panel2 --input --text --dim --faint --line --line2 --amber --green --red --warning --hover --active --sans --mono.
3. In the page's JS, read and write its own data with `await brek.db.query(sql, params)` (rows as objects) and `await brek.db.run(sql, params)`; one statement per call, values as `?` params. Set `brek.onchange = reload` so the page refreshes when an agent changes the data.
4. Then `open` it, and `bind` a voice phrase ("open accounts") and/or a key (cmd-opt-1..9) when the user asks.

Actions: list | kit (the components and what each takes) | validate {id, layout}: check a layout against the screen's tables, saving nothing | schema {id} | create {title, init_sql, layout OR html (+ css?, js?), seed_sql?, id?, icon?, voice?, shortcut?} | sample {layout?: true} (the example Accounts screen; layout:true builds it from the kit) | sql {id, sql, params?}: one SELECT/INSERT/UPDATE/DELETE, logged in _changes | migrate {id, sql, label?, reason?, approval?}: backs up data.db, runs in one transaction, raises the version. Restructure freely (e.g. CREATE new table, INSERT … SELECT, DROP old, ALTER … RENAME): it first runs on a copy and is compared row by row with the data before; if any table, column, row or value would be lost, nothing changes, the reply is needs_user with an approval token and the user is asked in Brek; call migrate again with the same sql and approval after they answer | update {id, layout?, html?, css?, js?, title?, icon?}: the old page is kept (restore_page {id, backup?} puts it back) | bind {id, voice?: phrase or [phrases] ([] clears), shortcut?: "cmd-opt-N" ("" clears)} | backup {id} | backups {id} | restore {id, backup?: file name or latest} (current data is backed up first) | remove {id}: moves it to ~/.brek/screens/.trash; ask the user first | open {id} | log {id, text, source?: call|chat|agent, kind?}: something the user said that belongs in this app, kept raw for its agent pass | pending {id}: the raw log rows not yet turned into rows (oldest first, 50 at most) | process {id, done: [log ids], statements: [{sql, params}], note}: the writes and the marking in ONE transaction, so each log row is turned into rows once.

APPS ARE FILLED BY AGENTS (G-2944): a notification reply is only logged, raw, in the app's `_log`; a scheduled agent pass (`agent_pass` on create/update) reads `pending` and writes the real rows with `process`. Anything the user tells you on a call or in a chat that belongs in an app goes in with `log` (source call or chat) unless the app has its own tool for it (sleep and water: `health log`).

The page can never change tables, reach the network, or see other screens, sessions or secrets. Apps live in ~/.brek/screens/<id>/ on this Mac.)~~";
constexpr std::string_view kProperties =
R"~~({
 "action": {
  "type": "string",
  "enum": [
   "list",
   "kit",
   "validate",
   "schema",
   "create",
   "sample",
   "sql",
   "migrate",
   "update",
   "bind",
   "backup",
   "backups",
   "restore",
   "restore_page",
   "remove",
   "open",
   "log",
   "pending",
   "process"
  ],
  "description": "Default: list."
 },
 "id": {
  "type": "string",
  "description": "The screen's id: lowercase letters, digits, hyphens (e.g. accounts). create derives it from title when omitted."
 },
 "title": {
  "type": "string",
  "description": "create/update: the name shown in the sidebar (e.g. Accounts)."
 },
 "icon": {
  "type": "string",
  "description": "create/update: chart, book, calendar, list, money, or an SF Symbol name."
 },
 "layout": {
  "description": "create/update/validate: a kit layout, the JSON object (or its text): {\"type\": \"page\", \"title\": …, \"children\": [ … ]}. See `screen kit`. sample: true for the kit-built sample."
 },
 "html": {
  "type": "string",
  "description": "create/update: index.html. Link style.css and app.js relatively."
 },
 "css": {
  "type": "string",
  "description": "create/update: style.css."
 },
 "js": {
  "type": "string",
  "description": "create/update: app.js. Uses brek.db.query/run."
 },
 "init_sql": {
  "type": "string",
  "description": "create: migration 001, the tables."
 },
 "seed_sql": {
  "type": "string",
  "description": "create: first rows, INSERT statements only."
 },
 "sql": {
  "type": "string",
  "description": "sql: one statement. migrate: the migration's statements."
 },
 "params": {
  "type": "array",
  "description": "sql: values for the ? placeholders, in order."
 },
 "label": {
  "type": "string",
  "description": "migrate: a few words for the file name (002_add_due.sql)."
 },
 "reason": {
  "type": "string",
  "description": "migrate: one plain sentence for the user, shown when the change would lose data (\"Merge 'paid' and 'status' into one column\")."
 },
 "approval": {
  "type": "string",
  "description": "migrate: the token a needs_user reply gave, once the user has answered. Same sql as that call."
 },
 "voice": {
  "description": "create/bind: a phrase or a list of phrases that open the screen, 2+ words (\"open accounts\")."
 },
 "shortcut": {
  "type": "string",
  "description": "create/bind: cmd-opt-1 … cmd-opt-9, or \"\" to clear."
 },
 "notifications": {
  "type": "array",
  "description": "create/update: the app's notification kinds, each one of four ready-made styles (buttons, reply, yes_no, done_snooze). See `screen kit` → notifications for the fields and an example per style. A press or a reply is logged, raw, in the app's `_log` for its agent pass (and saved by the kind's own `on_answer` when it has one); a kind with \"private\": true is saved only by its on_answer and never logged. update replaces the whole list ([] clears it)."
 },
 "agent_pass": {
  "type": "object",
  "description": "create/update: the scheduled agent pass that turns the app's raw `_log` into its real rows: {\"when\": \"every 2 hours\" (the schedule tool's words, a repeat), \"instruction\": what to work out and which table to write}. App Maker runs it; it is skipped when nothing is new. update with {} removes it."
 },
 "call_brief": {
  "type": "string",
  "description": "Ignored: nothing is shown before a call any more. Accepted only so older apps still load; do not set it."
 },
 "text": {
  "type": "string",
  "description": "log: what the user said that belongs in this app, in their words (\"dal bowl and rice for lunch\")."
 },
 "source": {
  "type": "string",
  "enum": [
   "call",
   "chat",
   "agent"
  ],
  "description": "log: where it came from. Default chat."
 },
 "kind": {
  "type": "string",
  "description": "log: a short word for what it is (meal, sleep, mood). Optional."
 },
 "done": {
  "type": "array",
  "items": {
   "type": "integer"
  },
  "description": "process: the `_log` ids this call handles (from pending). Each is marked done in the same transaction as the writes; an id already done refuses the whole call."
 },
 "statements": {
  "type": "array",
  "description": "process: the writes, [{\"sql\": one INSERT/UPDATE/DELETE, \"params\": [...]}], at most 50, all or nothing. [] marks the rows done with nothing written (say why in note)."
 },
 "note": {
  "type": "string",
  "description": "process: one line kept on the log rows (\"2 meals: 38 g protein\", or why nothing was written)."
 },
 "backup": {
  "type": "string",
  "description": "restore: a file name from backups, or latest."
 }
})~~";

constexpr std::string_view kActions =
    "list, kit, validate, schema, create, sample, migrate, sql, update, bind, backup, backups, restore, "
    "restore_page, remove, open, log, pending, process";

std::string pretty(const json& value) {
    try {
        return value.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

// A text argument taken as it is (page files): any JSON string, even an empty one.
std::optional<std::string> page_text(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<json> member(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return *it;
}

Result<json> list_reply(const fs::path& root) {
    json keys = nullptr;
    if (auto bytes = paths::read_file(root / ".keys.json")) {
        json parsed = json::parse(*bytes, nullptr, false);
        if (!parsed.is_discarded()) keys = std::move(parsed);
    }
    json screens = json::array();
    for (const auto& info : list_in(root)) screens.push_back(info_json(info));
    return json{{"keys", keys}, {"root", text::utf8_lossy(root.string())}, {"screens", screens}};
}

Result<json> create_action(const fs::path& root, const json& args) {
    const std::string title = BREK_TRY(need(args, "title", "create"));
    CreateSpec spec;
    spec.id = arg_str(args, "id").value_or(slug(title));
    spec.config.name = title;
    spec.config.icon = arg_str(args, "icon").value_or("");
    if (auto voice = member(args, "voice")) spec.config.voice = phrases(*voice).value_or(std::vector<std::string>{});
    spec.config.shortcut = arg_str(args, "shortcut");
    spec.config.refresh = "on-open";
    if (auto n = member(args, "notifications"); n && n->is_array()) spec.config.notifications = *n;
    if (auto p = member(args, "agent_pass"); p && p->is_object()) spec.config.agent_pass = *p;
    spec.config.call_brief = arg_str(args, "call_brief");
    auto html = arg_str(args, "html");
    spec.layout = layout_arg(args);
    if (!html && !spec.layout) return fail("screen create: give 'layout' (kit components; see `screen kit`) or 'html'");
    spec.html = html.value_or("");
    spec.css = arg_str(args, "css");
    spec.js = arg_str(args, "js");
    spec.init_sql = BREK_TRY(need(args, "init_sql", "create"));
    spec.seed_sql = arg_str(args, "seed_sql");
    return create_in(root, spec);
}

Result<json> update_action(const fs::path& root, std::string_view id, const json& args) {
    std::vector<std::pair<std::string, std::string>> files;
    if (auto t = page_text(args, "html")) files.emplace_back("index.html", *t);
    if (auto t = page_text(args, "css")) files.emplace_back("style.css", *t);
    if (auto t = page_text(args, "js")) files.emplace_back("app.js", *t);
    if (auto layout = layout_arg(args)) files.emplace_back("layout.json", *layout);
    json patch = json::object();
    if (auto t = arg_str(args, "title")) patch["name"] = *t;
    if (auto t = arg_str(args, "icon")) patch["icon"] = *t;
    if (auto n = member(args, "notifications"); n && n->is_array()) patch["notifications"] = *n;
    if (auto p = member(args, "agent_pass")) {
        if (p->is_null() || (p->is_object() && p->empty())) patch["agent_pass"] = nullptr;
        else if (p->is_object()) patch["agent_pass"] = *p;
    }
    if (auto c = member(args, "call_brief"); c && c->is_string()) {
        const std::string_view t = text::trim_unicode(c->get_ref<const std::string&>());
        patch["call_brief"] = t.empty() ? json(nullptr) : json(std::string(t));
    }
    if (files.empty() && patch.empty())
        return fail("screen update: give layout, html, css, js, title, icon, notifications or agent_pass");
    return update_in(root, id, files, patch.empty() ? std::nullopt : std::optional<json>(patch));
}

Result<json> bind_action(const fs::path& root, std::string_view id, const json& args) {
    std::optional<std::vector<std::string>> voice;
    if (auto v = member(args, "voice"); v && !v->is_null()) voice = phrases(*v).value_or(std::vector<std::string>{});
    std::optional<std::optional<std::string>> shortcut;
    if (auto s = member(args, "shortcut"); s && !s->is_null()) {
        if (!s->is_string()) return fail("screen bind: 'shortcut' is a string like cmd-opt-1");
        const std::string t(text::trim_unicode(s->get_ref<const std::string&>()));
        shortcut = (t.empty() || t == "none") ? std::optional<std::string>{} : std::optional(text::ascii_lower(t));
    }
    if (!voice && !shortcut) return fail("screen bind: give voice and/or shortcut");
    json reply = BREK_TRY(bind_in(root, id, voice, shortcut));
    reply["note"] =
        "The app registers the key within a second. `screen list` shows keys.refused if macOS or another app "
        "already holds it.";
    return reply;
}

Result<json> dispatch(const fs::path& root, const json& args, const std::string& action) {
    if (action == "list") return list_reply(root);
    if (action == "kit") return screens_kit::manifest();
    if (action == "create") return create_action(root, args);
    if (action == "sample") {
        auto layout = member(args, "layout");
        return layout && layout->is_boolean() && layout->get<bool>() ? create_sample_layout_in(root)
                                                                     : create_sample_in(root);
    }
    if (action == "sql") {
        std::vector<json> params;
        if (auto p = member(args, "params"); p && !p->is_null()) {
            if (!p->is_array()) return fail("screen sql: 'params' must be an array");
            params = p->get<std::vector<json>>();
        }
        const std::string id = BREK_TRY(need(args, "id", action));
        const std::string sql = BREK_TRY(need(args, "sql", action));
        return exec_in(root, id, sql, params, "agent");
    }
    const std::string id = BREK_TRY(need(args, "id", action));
    if (action == "validate") {
        auto layout = layout_arg(args);
        if (!layout) return fail("screen validate: missing 'layout'");
        return validate_layout_in(root, id, *layout);
    }
    if (action == "schema") return schema_in(root, id);
    if (action == "migrate") {
        const std::string label = arg_str(args, "label").value_or("change");
        const std::string sql = BREK_TRY(need(args, "sql", action));
        const auto approval = arg_str(args, "approval");
        const auto reason = arg_str(args, "reason");
        return migrate_in(root, id, label, sql, approval ? std::optional<std::string_view>(*approval) : std::nullopt,
                          reason ? std::optional<std::string_view>(*reason) : std::nullopt);
    }
    if (action == "update") return update_action(root, id, args);
    if (action == "bind") return bind_action(root, id, args);
    if (action == "backup") return backup_in(root, id);
    if (action == "backups") {
        auto names = BREK_TRY(backups_in(root, id));
        return json{{"backups", names}};
    }
    if (action == "restore") return restore_in(root, id, arg_str(args, "backup").value_or("latest"));
    if (action == "restore_page") return restore_page_in(root, id, arg_str(args, "backup").value_or("latest"));
    if (action == "remove") return remove_in(root, id);
    if (action == "open") return open_in(root, id);
    if (action == "log") return app_log::log_tool_in(root, id, args);
    if (action == "pending") return app_log::pending_in(root, id, 50);
    return app_log::process_tool_in(root, id, args);
}

}  // namespace

json tool_definition() {
    return json{{"name", "screen"},
                {"description", kDescription},
                {"inputSchema", {{"type", "object"}, {"properties", json::parse(kProperties)}, {"required", json::array()}}}};
}

std::optional<std::string> arg_str(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = text::trim_unicode(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Result<std::string> need(const json& args, std::string_view key, std::string_view action) {
    if (auto v = arg_str(args, key)) return *v;
    return fail(fmt::format("screen {}: missing '{}'", action, key));
}

Result<json> bind_in(const fs::path& root, std::string_view id, const std::optional<std::vector<std::string>>& voice,
                     const std::optional<std::optional<std::string>>& shortcut) {
    const fs::path folder = BREK_TRY(existing(root, id));
    ScreenConfig config = BREK_TRY(read_config_in(root, id));
    if (voice) config.voice = *voice;
    if (shortcut) config.shortcut = *shortcut;
    BREK_TRY_VOID(validate_config_in(root, id, config));
    BREK_TRY_VOID(write(folder / "screen.json", config_text(config)));
    stamp(root, id, "bind");
    return json{{"id", id},
                {"voice", config.voice},
                {"shortcut", config.shortcut ? json(*config.shortcut) : json(nullptr)}};
}

Result<std::string> tool_in(const fs::path& root, const json& args) {
    static const json kEmpty = json::object();
    const json& a = args.is_object() ? args : kEmpty;
    std::string action = "list";
    if (auto it = a.find("action"); it != a.end() && it->is_string()) action = it->get<std::string>();
    static constexpr std::array<std::string_view, 19> kKnown = {
        "list",   "kit",    "validate", "schema",  "create", "sample",       "migrate", "sql", "update", "bind",
        "backup", "backups", "restore", "restore_page", "remove", "open", "log", "pending", "process"};
    if (std::ranges::find(kKnown, action) == kKnown.end())
        return fail(fmt::format("screen: unknown action '{}' ({})", action, kActions));
    const json value = BREK_TRY(dispatch(root, a, action));
    return pretty(value);
}

Result<std::string> tool(const json& args) {
    const fs::path where = root();
    std::string answer = BREK_TRY(tool_in(where, args));
    std::optional<std::string> action;
    if (auto it = args.find("action"); args.is_object() && it != args.end() && it->is_string()) action = it->get<std::string>();
    auto id = args.is_object() ? arg_str(args, "id") : std::nullopt;
    if (!id) {
        json parsed = json::parse(answer, nullptr, false);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()) id = parsed["id"].get<std::string>();
    }
    if (action && id && (*action == "create" || *action == "update" || *action == "remove")) {
        if (auto synced = app_log::sync_schedule(where, *id); !synced)
            log::warn("brek_core::screens", "screen {} {}: agent pass schedule: {}", *action, *id,
                      synced.error().message);
    }
    return answer;
}

void install_tools() { mcp_handler::install_app_tool(&mcp_handler::AppsTools::screen, &tool_definition, &tool); }

}  // namespace brek::screens
