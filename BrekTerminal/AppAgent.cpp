#include "AppAgent.h"

#include "brek.h"

#include <atspi/atspi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace {

using json = nlohmann::json;

// Walking stops here whatever the caller asks: a window larger than this is
// almost all rows of a list, and the agent gets the rest by narrowing.
constexpr size_t kMostNodes = 3000;
constexpr int kDeepest = 40;

// Every use of the bus goes through this lock: libatspi keeps its caches
// without locks, and the tool server may call from several threads at once.
std::mutex s_mutex;
GMainContext* s_context = nullptr;
bool s_started = false;
bool s_unreachable = false;
std::string s_remembered_app;

// Refs stay the same across observes: each object seen keeps its number (and
// a reference, so the library hands back the same object for it).
std::map<AtspiAccessible*, std::string> s_ref_of;
std::map<std::string, AtspiAccessible*, std::less<>> s_object_of;
size_t s_next_ref = 1;

struct Failure {
    std::string message;
};

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string error_json(const std::string& message) {
    return json{{"error", message}}.dump();
}

bool start_bus() {
    if (s_started) return !s_unreachable;
    s_started = true;
    if (atspi_init() == 2) {
        s_unreachable = true;
        return false;
    }
    // Our own loop context: the application's main loop never runs the
    // library's callbacks on another thread while an action is walking a tree.
    s_context = g_main_context_new();
    atspi_set_main_context(s_context);
    // An application that takes longer than this to answer one question is
    // taken as not answering (the library's default waits 15 s on a new one).
    atspi_set_timeout(2000, 2000);
    return true;
}

void pump() {
    if (!s_context || !g_main_context_acquire(s_context)) return;
    for (int i = 0; i < 1000 && g_main_context_iteration(s_context, FALSE); ++i) {
    }
    g_main_context_release(s_context);
}

std::string name_of(AtspiAccessible* a) {
    return take(atspi_accessible_get_name(a, nullptr));
}

AtspiRole role_of(AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr);
}

struct States {
    bool enabled = true, focused = false, checked = false, selected = false, active = false, editable = false,
         multi_line = false;
};

States states_of(AtspiAccessible* a) {
    States s;
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return s;
    s.enabled =
        atspi_state_set_contains(set, ATSPI_STATE_ENABLED) || atspi_state_set_contains(set, ATSPI_STATE_SENSITIVE);
    s.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    s.checked = atspi_state_set_contains(set, ATSPI_STATE_CHECKED);
    s.selected = atspi_state_set_contains(set, ATSPI_STATE_SELECTED);
    s.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    s.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
    s.multi_line = atspi_state_set_contains(set, ATSPI_STATE_MULTI_LINE);
    g_object_unref(set);
    return s;
}

std::vector<AtspiAccessible*> children_of(AtspiAccessible* a, size_t most = kMostNodes) {
    std::vector<AtspiAccessible*> out;
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n && size_t(i) < most; ++i)
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) out.push_back(c);
    return out;
}

void release(std::vector<AtspiAccessible*>& objects) {
    for (auto* o : objects) g_object_unref(o);
    objects.clear();
}

// A long-running application that lists ever new rows would hold every object
// it ever showed: past this many, refs start afresh (agents observe again).
constexpr size_t kMostRefs = 30000;

void forget_refs() {
    for (auto& [object, ref] : s_ref_of) g_object_unref(object);
    s_ref_of.clear();
    s_object_of.clear();
}

std::string ref_for(AtspiAccessible* a) {
    auto it = s_ref_of.find(a);
    if (it != s_ref_of.end()) return it->second;
    std::string ref = "a" + std::to_string(s_next_ref++);
    g_object_ref(a);
    s_ref_of.emplace(a, ref);
    s_object_of.emplace(ref, a);
    return ref;
}

// The role words the core's step knows ("textfield", "button" ...); empty for
// what is no control (panels, labels, windows).
std::string control_role(AtspiRole role, const States& s, const std::string& name) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_PUSH_BUTTON_MENU:
            return "button";
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return "togglebutton";
        case ATSPI_ROLE_CHECK_BOX:
            return "checkbox";
        case ATSPI_ROLE_RADIO_BUTTON:
            return "radiobutton";
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
            return "menuitem";
        case ATSPI_ROLE_PASSWORD_TEXT:
            return "securefield";
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
            if (!s.editable) return "";
            if (s.multi_line) return "textarea";
            return lower(name).find("search") != std::string::npos ? "searchfield" : "textfield";
        case ATSPI_ROLE_COMBO_BOX:
            return "combobox";
        case ATSPI_ROLE_PAGE_TAB:
            return "tab";
        case ATSPI_ROLE_LINK:
            return "link";
        case ATSPI_ROLE_SLIDER:
            return "slider";
        case ATSPI_ROLE_SPIN_BUTTON:
            return "spinbutton";
        case ATSPI_ROLE_LIST_ITEM:
            return "listitem";
        case ATSPI_ROLE_TABLE_CELL:
            return "cell";
        case ATSPI_ROLE_TREE_ITEM:
            return "row";
        default:
            return "";
    }
}

std::string text_of(AtspiAccessible* a) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    if (!text) return "";
    std::string out = take(atspi_text_get_text(text, 0, 200, nullptr));
    g_object_unref(text);
    return out;
}

struct Walk {
    std::string window;
    std::vector<std::string> region;     // named containers from the window down
    std::vector<std::string> menu_path;  // menu names from the menu bar down
    bool in_menu = false;
    size_t budget = kMostNodes;
    json elements = json::array();
    std::string fingerprint;  // names, states and values of everything seen
    std::string unanswered;   // why the application stopped answering, when it did
};

void walk(AtspiAccessible* a, int depth, Walk& w) {
    if (w.budget == 0 || depth > kDeepest) return;
    --w.budget;
    // An application that does not answer would make every further question
    // wait out the bus's time limit: the first silence ends the walk.
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &error);
    if (error || role == ATSPI_ROLE_INVALID) {
        w.unanswered = error ? error->message : "no answer";
        w.budget = 0;
        if (error) g_error_free(error);
        return;
    }
    const std::string name = name_of(a);
    const States st = states_of(a);
    const std::string crole = control_role(role, st, name);
    const bool menu_item = crole == "menuitem";
    std::string value;
    if (crole == "textfield" || crole == "searchfield" || crole == "textarea" || crole == "combobox")
        value = text_of(a);
    w.fingerprint += name + '\x1f' + value + '\x1f' + std::to_string(st.enabled) + std::to_string(st.checked) +
                     std::to_string(st.selected) + '\x1e';

    if (!crole.empty()) {
        json c = {{"ref", ref_for(a)},
                  {"role", crole},
                  {"name", name},
                  {"kind", AppAgent::consequential(name) ? "consequential"
                           : menu_item                   ? "menu_item"
                                                         : "control"}};
        if (menu_item || w.in_menu) {
            json path = json::array();
            for (const auto& p : w.menu_path) path.push_back(p);
            path.push_back(name);
            c["menu_path"] = path;
            c["region"] = w.menu_path.empty() ? std::string("menu bar") : "menu " + w.menu_path.back();
        } else {
            std::string region = "window \"" + w.window + "\"";
            for (const auto& r : w.region) region += " > " + r;
            c["region"] = region;
        }
        // A password field's text is never read out.
        if (!value.empty()) c["value"] = value;
        json state = json::array();
        if (!st.enabled) state.push_back("disabled");
        if (st.focused) state.push_back("focused");
        if (st.checked) state.push_back("checked");
        if (st.selected) state.push_back("selected");
        c["state"] = state;
        w.elements.push_back(std::move(c));
    }

    // What the children are inside of.
    const bool opens_menu = role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU || menu_item;
    const bool pushes_menu =
        (role == ATSPI_ROLE_MENU || menu_item) && !name.empty() && (w.menu_path.empty() || w.menu_path.back() != name);
    const bool pushes_region = !opens_menu && !w.in_menu && depth > 0 &&
                               (role == ATSPI_ROLE_TOOL_BAR || role == ATSPI_ROLE_PAGE_TAB ||
                                ((role == ATSPI_ROLE_PANEL || role == ATSPI_ROLE_DIALOG) && !name.empty()));
    const bool was_in_menu = w.in_menu;
    if (opens_menu) w.in_menu = true;
    if (pushes_menu) w.menu_path.push_back(name);
    if (pushes_region) w.region.push_back(role == ATSPI_ROLE_TOOL_BAR ? "toolbar" : name);
    auto kids = children_of(a, w.budget);
    for (auto* k : kids) walk(k, depth + 1, w);
    release(kids);
    if (pushes_region) w.region.pop_back();
    if (pushes_menu) w.menu_path.pop_back();
    w.in_menu = was_in_menu;
}

bool is_window(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

std::vector<AtspiAccessible*> applications() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return {};
    atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
    auto apps = children_of(desktop);
    g_object_unref(desktop);
    return apps;
}

// The application's front window: the active one, else its first.
AtspiAccessible* front_window(AtspiAccessible* app) {
    auto windows = children_of(app);
    AtspiAccessible* front = nullptr;
    for (auto* w : windows)
        if (!front && is_window(role_of(w)) && states_of(w).active) front = w;
    for (auto* w : windows)
        if (!front && is_window(role_of(w))) front = w;
    if (front) g_object_ref(front);
    release(windows);
    return front;
}

// The named application (the one remembered from the last call without a name).
std::variant<AtspiAccessible*, Failure> find_app(const json& payload) {
    std::string wanted = payload.value("app", json()).is_string() ? payload["app"].get<std::string>() : "";
    if (wanted.empty()) wanted = s_remembered_app;
    if (wanted.empty()) return Failure{"pass 'app': an application name from action 'apps'"};
    auto apps = applications();
    AtspiAccessible* found = nullptr;
    std::vector<AtspiAccessible*> partial;
    // The library reports a question that timed out as an empty name, so a
    // nameless application is most likely one that is not answering.
    size_t nameless = 0;
    for (auto* a : apps) {
        const std::string n = lower(name_of(a));
        if (n.empty()) {
            ++nameless;
            continue;
        }
        if (n == lower(wanted) && !found)
            found = a;
        else if (n.find(lower(wanted)) != std::string::npos)
            partial.push_back(a);
    }
    if (!found && partial.size() == 1) found = partial[0];
    if (found) g_object_ref(found);
    release(apps);
    if (!found && nameless)
        return Failure{"no application named '" + wanted + "' answered on the accessibility bus; " +
                       std::to_string(nameless) + " gave no name (busy, or not answering)"};
    if (!found)
        return Failure{"no running application named '" + wanted +
                       "' shows its controls on the accessibility bus; see action 'apps'"};
    s_remembered_app = wanted;
    // No cache: what the agent reads is what the application shows now.
    atspi_accessible_set_cache_mask(found, ATSPI_CACHE_NONE);
    return found;
}

struct Observed {
    std::string app;
    std::string window;
    json elements;
    std::string fingerprint;
};

std::variant<Observed, Failure> observe_app(AtspiAccessible* app) {
    if (s_ref_of.size() > kMostRefs) forget_refs();
    Observed o;
    o.app = name_of(app);
    AtspiAccessible* window = front_window(app);
    if (!window) return Failure{"'" + o.app + "' has no window open"};
    Walk w;
    w.window = name_of(window);
    walk(window, 0, w);
    g_object_unref(window);
    if (!w.unanswered.empty())
        return Failure{"'" + o.app + "' does not answer on the accessibility bus: " + w.unanswered};
    o.window = w.window;
    o.elements = std::move(w.elements);
    o.fingerprint = std::move(w.fingerprint);
    return o;
}

std::string line_of(const json& e) {
    std::string line =
        e["ref"].get<std::string>() + " " + e["role"].get<std::string>() + " \"" + e["name"].get<std::string>() + "\"";
    if (e.contains("value")) line += " = \"" + e["value"].get<std::string>() + "\"";
    for (const auto& s : e["state"]) line += " [" + s.get<std::string>() + "]";
    return line + " · " + e["region"].get<std::string>() + " {" + e["kind"].get<std::string>() + "}";
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string run;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
            run += char(std::tolower(static_cast<unsigned char>(c)));
        } else if (!run.empty()) {
            out.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) out.push_back(std::move(run));
    return out;
}

// The embedder's score of each text against the query; nothing while it is not loaded.
std::optional<std::vector<float>> ranked(const std::string& query, const std::vector<std::string>& texts) {
    char* raw = brek_embed_rank(query.c_str(), json(texts).dump().c_str());
    if (!raw) return std::nullopt;
    const json answer = json::parse(raw, nullptr, false);
    brek_free_string(raw);
    if (!answer.contains("scores") || !answer["scores"].is_array() || answer["scores"].size() != texts.size())
        return std::nullopt;
    std::vector<float> scores;
    for (const auto& v : answer["scores"]) scores.push_back(v.is_number() ? v.get<float>() : -1e9f);
    return scores;
}

// The window's controls as lines; with a query, the lines most like it first.
std::string lines_of(const Observed& o, size_t limit, bool menus, const std::string& query) {
    std::vector<std::string> lines, texts;
    for (const auto& e : o.elements) {
        if (e.contains("menu_path") && !menus) continue;
        lines.push_back(line_of(e));
        std::string text = e["name"].get<std::string>();
        for (const auto& p : e.value("menu_path", json::array())) text += " " + p.get<std::string>();
        texts.push_back(text + " " + e["region"].get<std::string>());
    }
    std::string out = "app \"" + o.app + "\" · window \"" + o.window + "\"";
    std::vector<std::pair<float, size_t>> order;  // (score, line)
    if (query.empty()) {
        for (size_t i = 0; i < lines.size(); ++i) order.emplace_back(0.0f, i);
    } else if (auto scores = ranked(query, texts)) {
        out += " · ranked by Tembra similarity to \"" + query + "\", best first";
        for (size_t i = 0; i < lines.size(); ++i) order.emplace_back((*scores)[i], i);
    } else {
        out += " · Tembra not loaded: lines sharing a word with \"" + query + "\", most words first";
        const auto wanted = words_of(query);
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto own = words_of(texts[i]);
            float shared = 0;
            for (const auto& w : wanted) shared += std::find(own.begin(), own.end(), w) != own.end() ? 1.0f : 0.0f;
            if (shared > 0) order.emplace_back(shared, i);
        }
    }
    if (!query.empty())
        std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    if (order.size() > limit) order.resize(limit);
    for (const auto& [score, i] : order) {
        out += "\n";
        if (!query.empty()) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "(%.2f) ", double(score));
            out += shown;
        }
        out += lines[i];
    }
    return out;
}

size_t limit_of(const json& payload, size_t fallback) {
    auto it = payload.find("limit");
    if (it == payload.end() || !it->is_number_integer() || it->get<int64_t>() < 1) return fallback;
    return std::min<size_t>(size_t(it->get<int64_t>()), kMostNodes);
}

// Runs `act` with the named application, let go afterwards.
template <typename Act>
std::string with_app(const json& payload, Act&& act) {
    auto app = find_app(payload);
    if (auto* f = std::get_if<Failure>(&app)) return error_json(f->message);
    AtspiAccessible* a = std::get<AtspiAccessible*>(app);
    std::string out = act(a);
    g_object_unref(a);
    return out;
}

std::string do_observe(const json& payload) {
    return with_app(payload, [&](AtspiAccessible* app) {
        auto observed = observe_app(app);
        if (auto* f = std::get_if<Failure>(&observed)) return error_json(f->message);
        auto& o = std::get<Observed>(observed);
        if (payload.value("structured", false) == true) {
            const size_t limit = limit_of(payload, kMostNodes);
            if (o.elements.size() > limit) o.elements.erase(o.elements.begin() + long(limit), o.elements.end());
            return json{{"app", o.app}, {"window", o.window}, {"elements", o.elements}}.dump();
        }
        const bool menus = !payload.contains("menus") || payload["menus"] != false;
        const std::string query = payload.value("query", json()).is_string() ? payload["query"].get<std::string>() : "";
        return json{{"observation", lines_of(o, limit_of(payload, 150), menus, query)}}.dump();
    });
}

std::string do_apps() {
    json list = json::array();
    auto apps = applications();
    for (auto* a : apps) {
        bool front = false;
        auto windows = children_of(a);
        for (auto* w : windows) front = front || states_of(w).active;
        release(windows);
        list.push_back(
            {{"name", name_of(a)}, {"pid", atspi_accessible_get_process_id(a, nullptr)}, {"frontmost", front}});
    }
    release(apps);
    return json{{"apps", list}}.dump();
}

// Everything the application shows, to tell whether an act changed anything.
std::string fingerprint(AtspiAccessible* app) {
    auto observed = observe_app(app);
    auto* o = std::get_if<Observed>(&observed);
    return o ? o->fingerprint : std::string();
}

// The answer of an act, with its effect: the application acts on its own loop,
// so look a few times for the change.
std::string settled(AtspiAccessible* app, const std::string& before, json answer) {
    std::string effect = "no_effect";
    for (int i = 0; i < 8 && effect != "changed"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pump();
        if (fingerprint(app) != before) effect = "changed";
    }
    answer["effect"] = effect;
    return answer.dump();
}

// Presses a control through its first press-like action.
std::string press(AtspiAccessible* app, AtspiAccessible* control, const json& payload) {
    const std::string name = name_of(control);
    if (!states_of(control).enabled) return error_json("'" + name + "' is disabled");
    if (AppAgent::consequential(name)) {
        // Nothing here can ask the user yet, so a confirm is refused as well.
        return error_json("'" + name + "' is consequential (send, delete, quit …): it is not pressed" +
                          (payload.value("confirm", false) == true
                               ? std::string("; asking the user is not available here, so ask them to press it")
                               : std::string("; ask the user to press it")));
    }
    AtspiAction* action = atspi_accessible_get_action_iface(control);
    if (!action) return error_json("'" + name + "' cannot be pressed");
    const gint n = atspi_action_get_n_actions(action, nullptr);
    gint chosen = n > 0 ? 0 : -1;
    for (gint i = 0; i < n; ++i) {
        const std::string an = lower(take(atspi_action_get_action_name(action, i, nullptr)));
        if (an == "press" || an == "click" || an == "activate" || an == "toggle") {
            chosen = i;
            break;
        }
    }
    const std::string before = fingerprint(app);
    GError* error = nullptr;
    const bool done = chosen >= 0 && atspi_action_do_action(action, chosen, &error);
    g_object_unref(action);
    if (!done) {
        std::string why = error ? error->message : "it has no action";
        if (error) g_error_free(error);
        return error_json("'" + name + "' could not be pressed: " + why);
    }
    return settled(app, before, {{"ok", true}, {"pressed", name}});
}

std::string fill(AtspiAccessible* app, AtspiAccessible* control, const std::string& text) {
    const std::string name = name_of(control);
    AtspiEditableText* field = atspi_accessible_get_editable_text_iface(control);
    if (!field) return error_json("'" + name + "' is not a text field");
    if (!states_of(control).enabled) {
        g_object_unref(field);
        return error_json("'" + name + "' is disabled");
    }
    const std::string before = fingerprint(app);
    GError* error = nullptr;
    const bool done = atspi_editable_text_set_text_contents(field, text.c_str(), &error);
    g_object_unref(field);
    if (!done) {
        std::string why = error ? error->message : "refused";
        if (error) g_error_free(error);
        return error_json("'" + name + "' could not be filled: " + why);
    }
    return settled(app, before, {{"ok", true}, {"filled", name}});
}

std::variant<AtspiAccessible*, Failure> by_ref(const json& payload) {
    if (!payload.contains("ref") || !payload["ref"].is_string() || payload["ref"].get<std::string>().empty())
        return Failure{"pass 'ref': a ref from the latest observe"};
    const std::string ref = payload["ref"];
    auto it = s_object_of.find(ref);
    if (it == s_object_of.end()) return Failure{"unknown ref '" + ref + "'; observe again"};
    return it->second;
}

std::string do_click(const json& payload) {
    return with_app(payload, [&](AtspiAccessible* app) {
        auto control = by_ref(payload);
        if (auto* f = std::get_if<Failure>(&control)) return error_json(f->message);
        return press(app, std::get<AtspiAccessible*>(control), payload);
    });
}

std::string do_fill(const json& payload) {
    if (!payload.contains("text") || !payload["text"].is_string()) return error_json("pass 'text': the text to type");
    if (payload.value("submit", false) == true)
        return error_json("submit is not available here: fill, then click the control that sends it");
    return with_app(payload, [&](AtspiAccessible* app) {
        auto control = by_ref(payload);
        if (auto* f = std::get_if<Failure>(&control)) return error_json(f->message);
        return fill(app, std::get<AtspiAccessible*>(control), payload["text"].get<std::string>());
    });
}

std::string do_menu(const json& payload) {
    if (!payload.contains("path") || !payload["path"].is_array() || payload["path"].empty())
        return error_json("pass 'path': the menu path, e.g. [\"File\",\"New\"]");
    std::vector<std::string> wanted;
    std::string shown;
    for (const auto& p : payload["path"]) {
        const std::string part = p.is_string() ? p.get<std::string>() : p.dump();
        wanted.push_back(lower(part));
        shown += (shown.empty() ? "" : " › ") + part;
    }
    return with_app(payload, [&](AtspiAccessible* app) {
        auto observed = observe_app(app);
        if (auto* f = std::get_if<Failure>(&observed)) return error_json(f->message);
        for (const auto& e : std::get<Observed>(observed).elements) {
            if (!e.contains("menu_path")) continue;
            std::vector<std::string> path;
            for (const auto& p : e["menu_path"]) path.push_back(lower(p.get<std::string>()));
            if (path == wanted) return press(app, s_object_of.at(e["ref"].get<std::string>()), payload);
        }
        return error_json("no menu command " + shown + "; observe to see the menus");
    });
}

char* copy_out(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

namespace AppAgent {

bool consequential(std::string_view name) {
    static const char* const kWords[] = {"send",    "delete",      "remove",    "quit",      "exit",
                                         "erase",   "empty trash", "discard",   "submit",    "purchase",
                                         "buy",     "pay",         "format",    "shut down", "restart",
                                         "log out", "uninstall",   "overwrite", "sign out"};
    const std::string n = lower(name);
    for (const char* w : kWords) {
        const size_t len = std::strlen(w);
        for (size_t at = n.find(w); at != std::string::npos; at = n.find(w, at + 1)) {
            const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(n[at - 1]));
            const bool ends = at + len == n.size() || !std::isalnum(static_cast<unsigned char>(n[at + len]));
            if (starts && ends) return true;
        }
    }
    return false;
}

std::string handle(std::string_view action, std::string_view payload_text) {
    json payload = json::parse(payload_text, nullptr, false);
    if (!payload.is_object()) payload = json::object();
    std::lock_guard lock(s_mutex);
    if (!start_bus())
        return error_json(
            "the accessibility bus is not reachable: start at-spi2-core's bus (at-spi-bus-launcher) in "
            "this desktop session");
    pump();
    if (action == "apps") return do_apps();
    if (action == "observe") return do_observe(payload);
    if (action == "click") return do_click(payload);
    if (action == "fill") return do_fill(payload);
    if (action == "menu") return do_menu(payload);
    if (action == "key" || action == "read" || action == "click_text")
        return error_json("'" + std::string(action) +
                          "' is not available on this system; use observe, click, fill or menu");
    return error_json("unknown action '" + std::string(action) + "'; use apps, observe, click, fill or menu");
}

void registerWithCore() {
    brek_set_app_agent_fn(&brekAppAgent);
}

}  // namespace AppAgent

extern "C" char* brekAppAgent(const char* action, const char* payload) {
    return copy_out(AppAgent::handle(action ? action : "", payload ? payload : "{}"));
}
