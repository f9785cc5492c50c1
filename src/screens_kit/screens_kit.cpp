#include "screens_kit/screens_kit.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <wctype.h>

// The manifest's text is built into the library from src/screens_kit.json, so
// the file the agents read and the one the checks enforce can never differ.
#define BREK_KIT_STR2(x) #x
asm(".section .rodata\n"
    ".global brek_screens_kit_json_begin\n"
    ".hidden brek_screens_kit_json_begin\n"
    ".global brek_screens_kit_json_end\n"
    ".hidden brek_screens_kit_json_end\n"
    "brek_screens_kit_json_begin:\n"
    ".incbin \"" BREK_SCREENS_KIT_JSON "\"\n"
    "brek_screens_kit_json_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" const char brek_screens_kit_json_begin[];
extern "C" const char brek_screens_kit_json_end[];

namespace brek::screens_kit {

using nlohmann::json;

namespace {

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", locale_t(0));
    }();
    return loc;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::vector<std::string> keys_of(const json* object) {
    std::vector<std::string> out;
    if (!object || !object->is_object()) return out;
    for (auto it = object->begin(); it != object->end(); ++it) out.push_back(it.key());
    return out;
}

const json* get(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

std::optional<std::string> str_of(const json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<int64_t> int_of(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

size_t chars(std::string_view s) { return text::to_utf32(s).size(); }

constexpr std::string_view kStylingText =
    "styling is not part of an app: colours, type, spacing and corners come from the theme the user picks. "
    "Pick a `tone` where one is offered.";

struct Ctx {
    const json& m;
    Db& db;
    std::vector<std::string> problems;
    std::vector<std::string> component_names;

    Ctx(const json& manifest, Db& d) : m(manifest), db(d) { component_names = keys_of(get(m, "components")); }

    void add(std::string line) { problems.push_back(std::move(line)); }

    void node(const json& n, const std::string& path, bool root);
    void prop(const json& value, const json& spec, const std::string& path,
              const std::optional<std::vector<std::string>>& columns);
    void object(const json& value, const json& spec, const std::string& path,
                const std::optional<std::vector<std::string>>& columns);
    void rules(const json& n, const std::string& type, const std::string& path);
    void buttons(const json& n, const std::string& path, bool detail);
    void filter_bar(const json& n, const std::string& path);
};

void Ctx::node(const json& n, const std::string& path, bool root) {
    if (!n.is_object()) {
        add(fmt::format("{}: a component is an object with a \"type\"", path));
        return;
    }
    const auto type = str_of(get(n, "type"));
    if (!type) {
        add(fmt::format("{}: missing \"type\" (one of {})", path, join(component_names, ", ")));
        return;
    }
    static const std::vector<std::string_view> foreign = {"webview", "iframe", "script", "custom", "html"};
    if (std::ranges::find(foreign, *type) != foreign.end()) {
        add(fmt::format("{}: '{}' is not in the kit: apps are built only from kit components ({})", path, *type,
                        join(component_names, ", ")));
        return;
    }
    const json* components = get(m, "components");
    const json* entry = components ? get(*components, *type) : nullptr;
    if (!entry || !entry->is_object()) {
        add(fmt::format("{}: there is no component '{}'{} (the kit has {})", path, *type,
                        hint(*type, component_names), join(component_names, ", ")));
        return;
    }
    if (!root && is_true(get(*entry, "root"))) add(fmt::format("{}: '{}' can only be the root", path, *type));

    std::optional<std::vector<std::string>> columns;
    if (auto query = str_of(get(n, "query"))) {
        auto answer = db.columns(*query);
        if (auto* err = std::get_if<std::string>(&answer))
            add(fmt::format("{}.query: {}", path, *err));
        else
            columns = std::get<std::vector<std::string>>(answer);
    }

    const json* props = get(*entry, "props");
    const bool takes_children = is_true(get(*entry, "children"));
    for (auto it = n.begin(); it != n.end(); ++it) {
        const std::string& key = it.key();
        if (key == "type") continue;
        if (key == "children") {
            if (!takes_children) {
                add(fmt::format("{}: '{}' takes no children", path, *type));
            } else if (!it->is_array()) {
                add(fmt::format("{}.children: a list of components", path));
            } else {
                for (size_t i = 0; i < it->size(); ++i)
                    node((*it)[i], fmt::format("{}.children[{}]", path, i), false);
            }
            continue;
        }
        if (const json* spec = props ? get(*props, key) : nullptr) {
            prop(*it, *spec, fmt::format("{}.{}", path, key), columns);
        } else if (is_style(key)) {
            add(fmt::format("{}.{}: {}", path, key, kStylingText));
        } else {
            add(fmt::format("{}: '{}' has no '{}'{}", path, *type, key, hint(key, keys_of(props))));
        }
    }
    if (props && props->is_object()) {
        for (auto it = props->begin(); it != props->end(); ++it)
            if (is_true(get(*it, "required")) && !get(n, it.key()))
                add(fmt::format("{}: '{}' needs '{}'", path, *type, it.key()));
    }
    rules(n, *type, path);
}

void Ctx::object(const json& value, const json& spec, const std::string& path,
                 const std::optional<std::vector<std::string>>& columns) {
    const json* props = get(spec, "props");
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (const json* p = props ? get(*props, it.key()) : nullptr)
            prop(*it, *p, fmt::format("{}.{}", path, it.key()), columns);
        else if (is_style(it.key()))
            add(fmt::format("{}.{}: {}", path, it.key(), kStylingText));
        else
            add(fmt::format("{}: no '{}' here{}", path, it.key(), hint(it.key(), keys_of(props))));
    }
    if (props && props->is_object()) {
        for (auto it = props->begin(); it != props->end(); ++it)
            if (is_true(get(*it, "required")) && !get(value, it.key()))
                add(fmt::format("{}: this needs '{}'", path, it.key()));
    }
}

void Ctx::prop(const json& value, const json& spec, const std::string& path,
               const std::optional<std::vector<std::string>>& columns) {
    const std::string type = str_of(get(spec, "type")).value_or("");
    auto write_like = [&](auto answer) {
        if (auto* err = std::get_if<std::string>(&answer)) add(fmt::format("{}: {}", path, *err));
    };
    if (type == "string" || type == "query") {
        if (!value.is_string()) add(fmt::format("{}: a string", path));
    } else if (type == "bool") {
        if (!value.is_boolean()) add(fmt::format("{}: true or false", path));
    } else if (type == "int") {
        const int64_t lo = int_of(get(spec, "min")).value_or(std::numeric_limits<int64_t>::min());
        const int64_t hi = int_of(get(spec, "max")).value_or(std::numeric_limits<int64_t>::max());
        const auto v = int_of(&value);
        if (!v || *v < lo || *v > hi) add(fmt::format("{}: a whole number from {} to {}", path, lo, hi));
    } else if (type == "tone" || type == "enum") {
        std::vector<std::string> allowed;
        if (const json* list = type == "tone" ? get(m, "tones") : get(spec, "values"); list && list->is_array())
            for (const auto& v : *list)
                if (v.is_string()) allowed.push_back(v.get<std::string>());
        if (!value.is_string() || std::ranges::find(allowed, value.get<std::string>()) == allowed.end())
            add(fmt::format("{}: one of {}", path, join(allowed, ", ")));
    } else if (type == "format") {
        if (!value.is_string()) {
            add(fmt::format("{}: a format name", path));
        } else if (!format_ok(value.get<std::string>())) {
            const auto s = value.get<std::string>();
            add(fmt::format("{}: no format '{}'{} (text, int, decimal, money:INR or another ISO code, percent, date, "
                            "datetime, relative, bool, duration)",
                            path, s, hint(s, keys_of(get(m, "formats")))));
        }
    } else if (type == "column") {
        if (!value.is_string()) {
            add(fmt::format("{}: a column name", path));
        } else if (columns) {
            const auto s = value.get<std::string>();
            if (std::ranges::find(*columns, s) == columns->end())
                add(fmt::format("{}: the query has no column '{}'{} (it returns {})", path, s, hint(s, *columns),
                                join(*columns, ", ")));
        }
    } else if (type == "write" || type == "action_write" || type == "form_write") {
        if (!value.is_string()) {
            add(fmt::format("{}: one SQL statement", path));
        } else {
            const auto s = value.get<std::string>();
            if (type == "write")
                write_like(db.write_ok(s));
            else if (type == "action_write")
                write_like(db.action_ok(s));
            else
                write_like(db.form_params(s));
        }
    } else if (type == "array") {
        if (!value.is_array()) {
            add(fmt::format("{}: a list", path));
            return;
        }
        const auto lo = int_of(get(spec, "min"));
        const auto hi = int_of(get(spec, "max"));
        if (lo && *lo >= 0 && value.size() < uint64_t(*lo)) add(fmt::format("{}: at least {}", path, *lo));
        if (hi && *hi >= 0 && value.size() > uint64_t(*hi))
            add(fmt::format("{}: at most {} (has {})", path, *hi, value.size()));
        if (const json* items = get(spec, "items"))
            for (size_t i = 0; i < value.size(); ++i) prop(value[i], *items, fmt::format("{}[{}]", path, i), columns);
    } else if (type == "object") {
        if (!value.is_object())
            add(fmt::format("{}: an object", path));
        else
            object(value, spec, path, columns);
    } else if (type == "component") {
        const std::string of = str_of(get(spec, "of")).value_or("");
        if (!value.is_object() || str_of(get(value, "type")) != of)
            add(fmt::format("{}: a '{}' component: {{\"type\": \"{}\", \u2026}}", path, of, of));
        else
            node(value, path, false);
    } else if (type == "components") {
        if (!value.is_array()) {
            add(fmt::format("{}: a list of components", path));
            return;
        }
        for (size_t i = 0; i < value.size(); ++i) node(value[i], fmt::format("{}[{}]", path, i), false);
    } else {
        add(fmt::format("{}: the kit's manifest has an unknown type '{}'", path, type));
    }
}

bool id_like(std::string_view s, size_t max, bool dash) {
    if (s.empty() || s.size() > max || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (dash && c == '-'))) return false;
    return true;
}

void Ctx::buttons(const json& n, const std::string& path, bool detail) {
    const json* actions = get(n, "actions");
    if (!actions || !actions->is_array()) return;
    for (size_t i = 0; i < actions->size(); ++i) {
        const json& item = (*actions)[i];
        const std::string ip = fmt::format("{}.actions[{}]", path, i);
        int present = 0;
        for (auto key : {"sql", "open_screen", "open_app"})
            if (get(item, key)) ++present;
        if (present != 1)
            add(fmt::format("{}: a button has exactly one of {}", ip,
                            detail ? "'sql', 'open_screen' or 'open_app'" : "'open_screen' or 'open_app'"));
        if (auto s = str_of(get(item, "open_screen")); s && !(chars(*s) <= 60 && id_like(*s, SIZE_MAX, true)))
            add(fmt::format("{}.open_screen: an app's id (lower-case letters, digits, - and _): '{}'", ip, *s));
        if (auto s = str_of(get(item, "open_app"))) {
            bool ok = s->size() <= 60 && !text::trim_unicode(*s).empty();
            for (char32_t c : text::to_utf32(*s))
                if (!(is_unicode_alnum(c) || c == U' ' || c == U'-' || c == U'.')) ok = false;
            if (!ok) add(fmt::format("{}.open_app: a Mac app's name, like 'Calendar' (no path): '{}'", ip, *s));
        }
    }
}

void Ctx::filter_bar(const json& n, const std::string& path) {
    const json* filters = get(n, "filters");
    if (!filters || !filters->is_array()) return;
    std::vector<std::string> seen;
    for (size_t i = 0; i < filters->size(); ++i) {
        const json& item = (*filters)[i];
        const std::string ip = fmt::format("{}.filters[{}]", path, i);
        if (auto key = str_of(get(item, "key"))) {
            if (!(chars(*key) <= 60 && id_like(*key, SIZE_MAX, false)))
                add(fmt::format("{}.key: lower-case letters, digits and _ ('{}')", ip, *key));
            if (std::ranges::find(seen, *key) != seen.end())
                add(fmt::format("{}.key: '{}' is used by another filter", ip, *key));
            seen.push_back(*key);
        }
        if (str_of(get(item, "type")) == "select") {
            const json* options = get(item, "options");
            if (!options || !options->is_array() || options->empty())
                add(fmt::format("{}: a select filter needs 'options'", ip));
        } else if (get(item, "options")) {
            add(fmt::format("{}.options: only a select filter has options", ip));
        }
    }
}

void Ctx::rules(const json& n, const std::string& type, const std::string& path) {
    if (type == "form") {
        std::vector<std::string> keys;
        if (const json* fields = get(n, "fields"); fields && fields->is_array()) {
            for (size_t i = 0; i < fields->size(); ++i) {
                auto key = str_of(get((*fields)[i], "key"));
                if (!key) continue;
                const bool ok = !key->empty() && key->size() <= 40 && !(key->front() >= '0' && key->front() <= '9') &&
                                std::ranges::all_of(*key, [](char c) {
                                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                                });
                if (!ok) add(fmt::format("{}.fields[{}].key: lower-case letters, digits and _ ('{}')", path, i, *key));
                keys.push_back(*key);
            }
        }
        const json* submit = get(n, "submit");
        if (auto sql = submit ? str_of(get(*submit, "sql")) : std::nullopt) {
            auto answer = db.form_params(*sql);
            if (auto* names = std::get_if<std::vector<std::string>>(&answer))
                for (const auto& name : *names)
                    if (std::ranges::find(keys, name) == keys.end())
                        add(fmt::format("{}.submit.sql: :{} is not one of the form's fields ({})", path, name,
                                        join(keys, ", ")));
        }
    } else if (type == "badge") {
        const bool query = get(n, "query"), has_text = get(n, "text"), value = get(n, "value");
        const bool ok = query ? (has_text != value) : has_text;
        if (!ok) add(fmt::format("{}: a badge has either 'text', or 'query' and 'value'", path));
    } else if (type == "kanban") {
        const json* lanes = get(n, "lanes");
        if (!lanes || !lanes->is_array()) return;
        bool blank = false;
        for (const auto& lane : *lanes)
            if (lane.is_string() && text::trim_unicode(lane.get<std::string>()).empty()) blank = true;
        if (blank) add(fmt::format("{}.lanes: a lane needs a name", path));
        std::vector<std::string> seen;
        for (size_t i = 0; i < lanes->size(); ++i) {
            if (!(*lanes)[i].is_string()) continue;
            const auto lane = (*lanes)[i].get<std::string>();
            if (std::ranges::find(seen, lane) != seen.end())
                add(fmt::format("{}.lanes[{}]: '{}' is listed twice", path, i, lane));
            seen.push_back(lane);
        }
    } else if (type == "page" || type == "detail") {
        buttons(n, path, type == "detail");
    } else if (type == "filter_bar") {
        filter_bar(n, path);
    }
}

// A question mark outside single- or double-quoted stretches.
bool has_positional(std::string_view sql) {
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            return true;
        }
    }
    return false;
}

void query_params(Ctx& ctx, const json& layout) {
    std::vector<std::pair<const json*, std::string>> nodes;
    walk(layout, "layout", nodes);
    std::vector<std::string> filters;
    for (const auto& [n, path] : nodes) {
        if (str_of(get(*n, "type")) != "filter_bar") continue;
        const json* list = get(*n, "filters");
        if (!list || !list->is_array()) continue;
        for (const auto& item : *list) {
            auto key = str_of(get(item, "key"));
            if (!key) continue;
            if (str_of(get(item, "type")) == "date_range") {
                filters.push_back(*key + "_from");
                filters.push_back(*key + "_to");
            } else {
                filters.push_back(*key);
            }
        }
    }
    for (const auto& [n, path] : nodes) {
        auto query = str_of(get(*n, "query"));
        if (!query) continue;
        const auto names = named_params(*query);
        if (names.empty()) continue;
        if (has_positional(*query))
            ctx.add(fmt::format("{}.query: use either a filter's :names or the row's ?1, not both", path));
        for (const auto& name : names) {
            if (std::ranges::find(filters, name) != filters.end()) continue;
            ctx.add(fmt::format("{}.query: no filter sets :{}{} ({})", path, name, hint(name, filters),
                                filters.empty() ? std::string("the layout has no filter_bar")
                                                : "the filters set " + join(filters, ", ")));
        }
    }
}

}  // namespace

std::string_view manifest_text() {
    return std::string_view(brek_screens_kit_json_begin, size_t(brek_screens_kit_json_end - brek_screens_kit_json_begin));
}

const json& manifest() {
    static const json parsed = [] {
        json j = json::parse(manifest_text(), nullptr, false);
        if (j.is_discarded()) {
            std::fputs("src/screens_kit.json is valid JSON\n", stderr);
            std::abort();
        }
        return j;
    }();
    return parsed;
}

std::vector<std::string> validate(const json& layout, Db& db) {
    Ctx ctx(manifest(), db);
    if (str_of(get(layout, "type")) != "page")
        ctx.add("layout: the root must be a page: {\"type\": \"page\", \"title\": \u2026, \"children\": [ \u2026 ]}");
    if (!layout.is_object()) return ctx.problems;
    ctx.node(layout, "layout", true);
    query_params(ctx, layout);
    return ctx.problems;
}

size_t count(const json& layout) {
    size_t n = 1;
    if (const json* children = get(layout, "children"); children && children->is_array())
        for (const auto& c : *children) n += count(c);
    if (const json* tabs = get(layout, "tabs"); tabs && tabs->is_array())
        for (const auto& tab : *tabs)
            if (const json* children = get(tab, "children"); children && children->is_array())
                for (const auto& c : *children) n += count(c);
    return n;
}

std::string hint(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string lw = unicode_lower(word);
    const std::string* best = nullptr;
    size_t best_d = 0;
    for (const auto& c : candidates) {
        if (c.find(':') != std::string::npos) continue;
        const size_t d = edits(lw, unicode_lower(c));
        if (!best || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    if (best && best_d < 3 && best_d < chars(word)) return fmt::format(" (did you mean '{}'?)", *best);
    return "";
}

size_t edits(std::string_view a, std::string_view b) {
    const auto x = text::to_utf32(a), y = text::to_utf32(b);
    std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= y.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[y.size()];
}

void walk(const json& node, const std::string& path, std::vector<std::pair<const json*, std::string>>& out) {
    if (!node.is_object()) return;
    out.emplace_back(&node, path);
    if (const json* children = get(node, "children"); children && children->is_array())
        for (size_t i = 0; i < children->size(); ++i)
            walk((*children)[i], fmt::format("{}.children[{}]", path, i), out);
    if (const json* detail = get(node, "detail")) walk(*detail, path + ".detail", out);
    if (const json* tabs = get(node, "tabs"); tabs && tabs->is_array())
        for (size_t t = 0; t < tabs->size(); ++t)
            if (const json* children = get((*tabs)[t], "children"); children && children->is_array())
                for (size_t i = 0; i < children->size(); ++i)
                    walk((*children)[i], fmt::format("{}.tabs[{}].children[{}]", path, t, i), out);
}

std::vector<std::string> named_params(std::string_view sql) {
    std::vector<std::string> out;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c != ':' || i + 1 >= sql.size() || !letter(sql[i + 1])) continue;
        size_t j = i + 1;
        while (j < sql.size() && (letter(sql[j]) || (sql[j] >= '0' && sql[j] <= '9'))) ++j;
        std::string name(sql.substr(i + 1, j - i - 1));
        if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
        i = j - 1;
    }
    return out;
}

bool is_style(std::string_view name) {
    static const std::vector<std::string_view> styles = {
        "bg",      "css",     "font",   "fonts",  "color",  "colors",        "colour",
        "colours", "style",   "styles", "class",  "class_name", "theme",     "width",
        "height",  "radius",  "corner_radius", "margin", "padding", "font_size", "font_family",
        "background", "background_color"};
    const std::string lower = text::ascii_lower(name);
    return std::ranges::find(styles, lower) != styles.end();
}

bool format_ok(std::string_view name) {
    static const std::vector<std::string_view> plain = {"text", "int",      "decimal",  "percent", "date",
                                                        "datetime", "relative", "bool", "duration"};
    if (std::ranges::find(plain, name) != plain.end()) return true;
    return name.size() == 9 && name.starts_with("money:") &&
           std::ranges::all_of(name.substr(6), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string unicode_lower(std::string_view s) {
    std::u32string out = text::to_utf32(s);
    for (auto& c : out) c = char32_t(::towlower_l(wint_t(c), utf8_locale()));
    return text::from_utf32(out);
}

std::string unicode_upper(std::string_view s) {
    std::u32string out = text::to_utf32(s);
    for (auto& c : out) c = char32_t(::towupper_l(wint_t(c), utf8_locale()));
    return text::from_utf32(out);
}

bool is_unicode_alpha(char32_t c) { return ::iswalpha_l(wint_t(c), utf8_locale()) != 0; }

bool is_unicode_alnum(char32_t c) { return ::iswalnum_l(wint_t(c), utf8_locale()) != 0; }

}  // namespace brek::screens_kit
