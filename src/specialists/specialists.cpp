#include "specialists/specialists.h"

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "helpers/helpers.h"
#include "session_log/lookup.h"

#include <nlohmann/json.hpp>

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace brek::specialists {

using nlohmann::json;
namespace bj = ::brek::json;

Hook<StoreFn> STORE;

namespace {

constexpr const char* kTarget = "brek_core::specialists";

// Unicode letter classes and case from the C.UTF-8 locale (one character in,
// one out: a character whose upper case is several keeps its single mapping).
locale_t unicode_locale() {
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return loc;
}
char32_t upper(char32_t c) {
    return unicode_locale() ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), unicode_locale())) : c;
}
char32_t lower(char32_t c) {
    return unicode_locale() ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode_locale())) : c;
}
bool alnum(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
    return unicode_locale() && ::iswalnum_l(static_cast<wint_t>(c), unicode_locale());
}
bool is_upper_letter(char32_t c) {
    return unicode_locale() && ::iswupper_l(static_cast<wint_t>(c), unicode_locale());
}

std::string lower_all(std::string_view s) {
    std::u32string u = text::to_utf32(s);
    for (auto& c : u) c = lower(c);
    return text::from_utf32(u);
}

std::string first_upper(std::string_view s) {
    std::u32string u = text::to_utf32(s);
    if (!u.empty()) u[0] = upper(u[0]);
    return text::from_utf32(u);
}

std::string trim_both(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::string stripped(std::string_view s, std::string_view trailing) {
    std::string t = trim_both(s);
    while (!t.empty() && trailing.find(t.back()) != std::string_view::npos) t.pop_back();
    return t;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string sys_reason(const std::error_code& ec) { return ec.message(); }

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    // Private: a specialist's files hold what the user told about themself.
    if (auto made = paths::create_folders(path.parent_path(), 0700); !made)
        return fail(path.string() + ": " + made.error().message);
    if (auto w = paths::write_atomic(path, bytes, 0600); !w) return fail(path.string() + ": " + w.error().message);
    return {};
}

json facts_json(const std::vector<Fact>& facts) {
    json arr = json::array();
    for (const auto& f : facts) {
        json o = json::object();
        o["text"] = f.text;
        o["date"] = f.date;
        o["saved"] = f.saved;
        arr.push_back(std::move(o));
    }
    return arr;
}

// Two-space indentation with the members in the fact's own order (text, date, saved).
std::string facts_text(const std::vector<Fact>& facts) {
    if (facts.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < facts.size(); ++i) {
        std::string t, d;
        bj::append_string(t, facts[i].text);
        bj::append_string(d, facts[i].date);
        out += "  {\n    \"text\": " + t + ",\n    \"date\": " + d + ",\n    \"saved\": " +
               (facts[i].saved ? "true" : "false") + "\n  }";
        out += i + 1 < facts.size() ? ",\n" : "\n";
    }
    return out + "]";
}

std::optional<std::vector<Fact>> facts_from(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<Fact> out;
    for (const auto& e : v) {
        if (!e.is_object()) return std::nullopt;
        auto t = bj::text_member(e, "text");
        auto d = bj::text_member(e, "date");
        const json& s = bj::member_or_null(e, "saved");
        if (!t || !d || !s.is_boolean()) return std::nullopt;
        out.push_back({*t, *d, s.get<bool>()});
    }
    return out;
}

}  // namespace

Result<Answers> answers_from_json(const json& v) {
    if (!v.is_object()) return fail("answers: not an object");
    Answers a;
    auto text_of = [&](const char* key, std::string& out) -> Result<void> {
        const json& m = bj::member_or_null(v, key);
        if (m.is_null()) return {};
        if (!m.is_string()) return fail(std::string("answers: ") + key + " is not a text");
        out = m.get<std::string>();
        return {};
    };
    auto list_of = [&](const char* key, std::vector<std::string>& out) -> Result<void> {
        const json& m = bj::member_or_null(v, key);
        if (m.is_null()) return {};
        if (!m.is_array()) return fail(std::string("answers: ") + key + " is not a list");
        for (const auto& e : m) {
            if (!e.is_string()) return fail(std::string("answers: ") + key + " holds something other than text");
            out.push_back(e.get<std::string>());
        }
        return {};
    };
    BREK_TRY_VOID(text_of("name", a.name));
    BREK_TRY_VOID(text_of("purpose", a.purpose));
    BREK_TRY_VOID(list_of("facts", a.facts));
    BREK_TRY_VOID(text_of("never", a.never));
    BREK_TRY_VOID(text_of("style", a.style));
    BREK_TRY_VOID(list_of("handles", a.handles));
    return a;
}

bool skipped(std::string_view s) {
    const std::string t = stripped(s, ".");
    if (t.empty()) return true;
    const std::string l = text::ascii_lower(t);
    return l == "no" || l == "n/a" || l == "skip" || l == "none" || l == "nothing";
}

std::string clean_name(std::string_view s) {
    std::vector<std::string> kept;
    for (auto word : text::unicode_words(s)) {
        // The word without non-alphanumeric characters at its ends, for the filler test.
        std::u32string u = text::to_utf32(word);
        size_t b = 0, e = u.size();
        while (b < e && !alnum(u[b])) ++b;
        while (e > b && !alnum(u[e - 1])) --e;
        const std::string core = text::ascii_lower(text::from_utf32(u.substr(b, e - b)));
        if (core == "a" || core == "an" || core == "my" || core == "the" || core == "helper" || core == "specialist")
            continue;
        kept.push_back(first_upper(word));
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? " " : "") + kept[i];
    return out;
}

std::string slug(std::string_view s) {
    const std::u32string u = text::to_utf32(trim_both(s));
    std::string out;
    for (char32_t c : u) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string sentence(std::string_view s) {
    std::string t = first_upper(trim_both(s));
    if (!(t.ends_with('.') || t.ends_with('!') || t.ends_with('?'))) t += '.';
    return t;
}

std::string clause(std::string_view s) {
    const std::string t = stripped(s, ".!");
    std::u32string u = text::to_utf32(t);
    if (u.size() >= 2 && is_upper_letter(u[0]) && u[0] != U'I' && !is_upper_letter(u[1])) {
        u[0] = lower(u[0]);
        return text::from_utf32(u);
    }
    return t;
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::variant<Spec, std::string> plan(const Answers& a, const std::vector<std::string>& taken) {
    Spec spec;
    spec.name = clean_name(a.name);
    const std::string& name = spec.name;
    if (name.empty()) return std::string("Say what to call the specialist (one or two words, e.g. \"Health\").");
    const std::u32string u = text::to_utf32(name);
    if (u.size() > 24 || text::unicode_words(name).size() > 3)
        return in_quotes(name) + " is too long: use one to three words.";
    for (char32_t c : u)
        if (!(alnum(c) || c == U' ' || c == U'-'))
            return in_quotes(name) + ": use letters, digits, spaces and hyphens only.";
    spec.id = slug(name);
    if (spec.id.empty() || !(spec.id[0] >= 'a' && spec.id[0] <= 'z'))
        return in_quotes(name) + " needs to start with a letter (a-z).";
    const std::string low = lower_all(name);
    for (std::string_view own : {"me", "all", "brek", "manager", "everyone"})
        if (low == own) return in_quotes(name) + " is Brek's own name; pick another.";
    for (const auto& t : taken)
        if (t == spec.id || t == low)
            return "There is already a helper called " + name +
                   ". Pick another name, or delete that one first (Settings \xe2\x80\xba Helpers).";
    if (skipped(a.purpose)) return "Question 1 has no answer: what should " + name + " help you with?";
    for (const auto& f : a.facts)
        if (!skipped(f)) spec.facts.push_back(trim_both(f));
    if (!skipped(a.never)) spec.never = trim_both(a.never);
    spec.style = sentence(skipped(a.style) ? std::string("Brief and plain.") : trim_both(a.style));
    spec.handles = {"my " + low, low};
    for (const auto& h : a.handles) {
        const std::string l = lower_all(trim_both(h));
        if (!l.empty() && std::find(spec.handles.begin(), spec.handles.end(), l) == spec.handles.end())
            spec.handles.push_back(l);
    }
    spec.summary = sentence(a.purpose);
    return spec;
}

std::string readback(const Spec& spec) {
    std::string out = spec.name + ": " + clause(spec.summary);
    if (spec.never) out += "; never: " + clause(*spec.never);
    out += "; " + clause(spec.style) + ".\n";
    const size_t n = spec.facts.size();
    if (n == 0) {
        out += "It starts knowing nothing about you yet.";
    } else if (n == 1) {
        out += "It starts knowing 1 thing about you.";
    } else {
        out += "It starts knowing " + std::to_string(n) + " things about you.";
    }
    return out + " OK?";
}

fs::path manifest_path(const fs::path& home, std::string_view id) {
    return helpers::user_folder(home) / (std::string(id) + ".json");
}
fs::path facts_path(const fs::path& home, std::string_view id) {
    return helpers::user_folder(home) / (std::string(id) + ".facts.json");
}
fs::path role_path(const fs::path& home, std::string_view id) {
    return home / ".brek" / "user" / "roles" / "helpers" / (std::string(id) + ".md");
}
fs::path folder(const fs::path& home, std::string_view id) { return helpers::session_folder(home, id); }

json manifest_json(const Spec& spec) {
    json o = json::object();
    o["created_by"] = "user";
    o["default_on"] = true;
    o["engine_hint"] = "default";
    o["handles"] = spec.handles;
    o["id"] = spec.id;
    o["mac_domains"] = {"calendar", "reminders"};
    o["name"] = spec.name;
    o["never"] = helpers::withheld_tools();
    o["role"] = "roles/helpers/specialist.md";
    o["summary"] = spec.summary;
    o["tools"] = helpers::specialist_tools();
    o["version"] = 1;
    return o;
}

std::string user_part(const Spec& spec) {
    std::string out = "You help the user with this: " + spec.summary + "\n";
    if (spec.never) out += "\nNever: " + sentence(*spec.never) + "\n";
    out += "\nHow to talk to the user: " + spec.style + "\n";
    return out;
}

std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

Result<std::vector<fs::path>> write(const fs::path& home, const Spec& spec, std::string_view date) {
    if (!valid_id(spec.id)) return fail("not a specialist id: " + spec.id);
    const fs::path manifest = manifest_path(home, spec.id);
    struct stat st{};
    if (::lstat(manifest.c_str(), &st) == 0) return fail(spec.name + " already exists (" + manifest.string() + ").");
    std::vector<Fact> facts;
    for (const auto& f : spec.facts) facts.push_back({f, std::string(date), false});
    const fs::path role = role_path(home, spec.id);
    const fs::path facts_file = facts_path(home, spec.id);
    BREK_TRY_VOID(write_file(manifest, manifest_json(spec).dump(2)));
    BREK_TRY_VOID(write_file(role, user_part(spec)));
    BREK_TRY_VOID(write_file(facts_file, facts_text(facts)));
    const fs::path dir = folder(home, spec.id);
    if (auto made = paths::create_folders(dir, 0700); !made) return fail(dir.string() + ": " + made.error().message);
    return std::vector<fs::path>{manifest, role, facts_file, dir};
}

std::variant<std::vector<fs::path>, std::string> remove(const fs::path& home, std::string_view id) {
    if (helpers::is_built_in(id)) return std::string(id) + " is built in; switch it off instead.";
    std::error_code ec;
    if (!valid_id(id) || !fs::exists(fs::symlink_status(manifest_path(home, id), ec)))
        return "No specialist called " + std::string(id) + ".";
    std::vector<fs::path> removed;
    for (const fs::path& p : {manifest_path(home, id), role_path(home, id), facts_path(home, id)}) {
        std::error_code e;
        if (!fs::exists(fs::symlink_status(p, e))) continue;
        if (!fs::remove(p, e) || e) return p.string() + ": " + sys_reason(e);
        removed.push_back(p);
    }
    return removed;
}

std::vector<Fact> pending(const std::vector<Fact>& facts) {
    std::vector<Fact> out;
    for (const auto& f : facts)
        if (!f.saved) out.push_back(f);
    return out;
}

std::string fact_title(const Fact& fact) {
    std::string out = fact.date;
    const auto words = text::unicode_words(fact.text);
    for (size_t i = 0; i < words.size() && i < 6; ++i) out += " " + std::string(words[i]);
    return out;
}

void seed_for_session(const session_log::TmuxSessionRecord& row) {
    if (!row.project_path) return;
    auto id = helpers::helper_for_path(*row.project_path);
    if (!id || !valid_id(*id)) return;
    auto home = helpers::home_folder();
    if (!home) return;
    const fs::path path = facts_path(*home, *id);
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    std::optional<int64_t> project;
    if (central_stream::enabled()) {
        project = central_stream::cs_session_project_id(row.tmux_name, row.machine_id);
    } else if (auto found = session_log::find_session_by_name_and_machine(row.tmux_name, row.machine_id);
               found && *found) {
        project = (*found)->project_id;
    }
    if (!project) return;
    auto warn = [&](const std::string& reason) {
        log::warn(kTarget, "specialists: {}: first facts not saved yet: {}", *id, reason);
    };
    auto bytes = paths::read_file(path);
    if (!bytes) return;
    auto parsed = bj::parse(*bytes);
    std::optional<std::vector<Fact>> facts;
    if (parsed) facts = facts_from(*parsed);
    if (!facts) return warn(path.string() + ": not a list of facts");
    auto store = STORE.get();
    size_t stored = 0;
    for (auto& f : *facts) {
        if (f.saved) continue;
        if (!store) return warn("the memory store is not running");
        auto r = (*store)(*project, "memory", fact_title(f),
                          f.text + " (the user told me on " + f.date + ", when I was made)");
        if (!r) return warn(r.error().message);
        f.saved = true;
        ++stored;
    }
    if (stored == 0) return;
    if (auto w = paths::write_atomic(path, facts_text(*facts), 0600); !w)
        return warn(path.string() + ": " + w.error().message);
    log::info(kTarget, "specialists: {}: saved {} first facts into project {}", *id, stored, *project);
}

}  // namespace brek::specialists
