// Other applications for agents on this computer. The application's app agent
// does the observing and pressing through the accessibility bus; the core only
// adds who asks and carries out `step`: observe, shortlist the controls that fit
// the goal (shared words, and the embedder's ranking when it is ready), let the
// local classifier choose, press or fill when asked, and log the step as
// training data. A caller relayed from another machine is refused.

#include "mcp_handler/app.h"

#include "mcp_handler/app_slots.h"
#include "mcp_handler/proven_caller.h"

#include "base/hook.h"
#include "base/paths.h"
#include "base/text.h"
#include "embed/embed.h"
#include "gliner/gliner.h"
#include "session_tools/callers.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <numeric>
#include <set>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kTool = "app";
constexpr size_t kShortlist = 8;
constexpr size_t kWordHitsFirst = 3;

Hook<detail::AppRanker> s_rank;
Hook<detail::AppClassifier> s_classify;

Result<std::vector<float>> ranking(const std::string& goal, const std::vector<std::string>& texts) {
    if (auto seam = s_rank.get(); seam && *seam) return (*seam)(goal, texts);
    auto ranked = BREK_TRY(embed::rank(goal, texts));
    return std::move(ranked.scores);
}

Result<std::vector<gliner::Scored>> choose(const std::string& text, const std::string& task,
                                           const std::vector<gliner::Label>& labels) {
    if (auto seam = s_classify.get(); seam && *seam) return (*seam)(text, task, labels);
    return gliner::classify(text, task, labels);
}

std::string compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string indented(const json& v) {
    return v.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string string_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json member_or_null(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? *it : json(nullptr);
}

// The first `n` Unicode scalar values of a text.
std::string first_chars(std::string_view s, size_t n) {
    std::u32string chars = text::to_utf32(s);
    if (chars.size() > n) chars.resize(n);
    return text::from_utf32(chars);
}

std::string menu_joined(const json& control, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& part : control["menu_path"]) {
        if (!part.is_string()) continue;
        if (!first) out += separator;
        out += part.get<std::string>();
        first = false;
    }
    return out;
}

bool has_menu_path(const json& control) {
    return control.is_object() && control.contains("menu_path") && control["menu_path"].is_array();
}

std::string control_path(const json& control) {
    if (has_menu_path(control)) return menu_joined(control, " \u203A ");
    return string_or_empty(control, "name");
}

std::string control_label(const json& control) {
    return fmt::format("{}: {}", string_or_empty(control, "role"), first_chars(control_path(control), 60));
}

std::string control_description(const json& control) {
    return fmt::format("{} \"{}\" in {}", string_or_empty(control, "role"), first_chars(control_path(control), 80),
                       first_chars(string_or_empty(control, "region"), 60));
}

std::string rank_text(const json& control) {
    if (control.contains("rank_text") && control["rank_text"].is_string()) return control["rank_text"];
    return app_word_text(control);
}

bool disabled(const json& control) {
    auto it = control.find("state");
    if (it == control.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [](const json& s) { return s.is_string() && s == "disabled"; });
}

json candidate(const json& control) {
    return json{{"ref", member_or_null(control, "ref")},
                {"label", control_label(control)},
                {"kind", member_or_null(control, "kind")}};
}

float confidence(float logit) {
    const float sigmoid = 1.0f / (1.0f + std::exp(-logit));
    return std::round(1000.0f * sigmoid) / 1000.0f;
}

locale_t utf8_ctype() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", locale_t(0));
    }();
    return loc;
}

// Alphabetic (the C.UTF-8 classes follow Unicode's Alphabetic property, marks
// such as vowel signs included) or numeric (any N category).
bool word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (::iswalpha_l(wint_t(c), utf8_ctype())) return true;
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool cased(char32_t c) {
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

bool case_ignorable(char32_t c) {
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK || c == '\'' || c == '.' || c == ':' ||
           c == 0x00B7 || c == 0x2019;
}

// Full lower-casing: simple mappings, with the two that differ (capital I with
// dot becomes i and a combining dot; a capital sigma ending a word is final),
// so a goal typed in lower case meets a name written in capitals.
std::u32string full_lower(const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if (c == 0x0130) {
            out += U"i\u0307";
            continue;
        }
        if (c == 0x03A3) {
            auto before = [&] {
                for (size_t j = i; j-- > 0;)
                    if (!case_ignorable(in[j])) return cased(in[j]);
                return false;
            };
            auto after = [&] {
                for (size_t j = i + 1; j < in.size(); ++j)
                    if (!case_ignorable(in[j])) return cased(in[j]);
                return false;
            };
            out += before() && !after() ? char32_t(0x03C2) : char32_t(0x03C3);
            continue;
        }
        out += char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
    }
    return out;
}

const std::set<std::string, std::less<>>& stop_words() {
    static const std::set<std::string, std::less<>> words = {
        "the",  "a",    "an",   "to",   "in", "on",   "of",     "for", "and",    "my",   "this",  "that",  "it",
        "with", "from", "into", "open", "go", "show", "please", "app", "window", "menu", "click", "press", "use"};
    return words;
}

// The (hits, candidate index) pairs of the candidates sharing a word with the goal, most hits first.
std::vector<std::pair<size_t, size_t>> word_hits(const std::string& goal, const std::vector<const json*>& candidates) {
    const auto goal_words = app_words(goal);
    std::vector<std::pair<size_t, size_t>> hits;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto words = app_words(app_word_text(*candidates[i]));
        const std::set<std::string, std::less<>> own(words.begin(), words.end());
        size_t count = 0;
        for (const auto& w : goal_words) count += own.contains(w) ? 1 : 0;
        if (count) hits.emplace_back(count, i);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return hits;
}

std::string utc_minute() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

// What pressing or filling gave, as an object for the answer and the log.
json outcome(const Result<std::string>& answer) {
    if (!answer) return json{{"error", answer.error().message}};
    json value = json::parse(*answer, nullptr, false);
    if (value.is_discarded()) return json{{"raw", *answer}};
    return value;
}

}  // namespace

std::string app_word_text(const json& control) {
    const std::string menu = has_menu_path(control) ? menu_joined(control, " ") : std::string();
    return fmt::format("{} {} {} {}", string_or_empty(control, "name"), menu, string_or_empty(control, "region"),
                       string_or_empty(control, "value"));
}

std::vector<std::string> app_words(std::string_view in) {
    const std::u32string chars = full_lower(text::to_utf32(in));
    std::vector<std::string> words;
    std::string run;
    auto finish = [&] {
        // Little words are tested before the plural "s" goes, so "apps" stays as "app".
        if (run.size() >= 2 && !stop_words().contains(run)) {
            while (!run.empty() && run.back() == 's') run.pop_back();
            words.push_back(run);
        }
        run.clear();
    };
    for (char32_t c : chars) {
        if (word_char(c))
            text::append_utf8(run, c);
        else
            finish();
    }
    finish();
    return words;
}

Result<fs::path> app_steps_file() {
    const fs::path dir = BREK_TRY(paths::app_support_dir()) / "app-agent";
    BREK_TRY_VOID(paths::create_folders(dir));
    return dir / "steps.jsonl";
}

void app_step_log(const std::string& goal, const std::string& app, const std::string& window, const json& shortlist,
                  const json& scores, const json& decision, const json& executed, std::string_view shortlist_by) {
    auto file = app_steps_file();
    if (!file) return;
    const json record = {{"ts", utc_minute()},   {"goal", goal},           {"app", app},
                         {"window", window},     {"shortlist", shortlist}, {"scores", scores},
                         {"decision", decision}, {"executed", executed},   {"shortlist_by", std::string(shortlist_by)}};
    const std::string line = compact(record) + "\n";
    // Goals and typed text are the user's: the log is private. One write per
    // record keeps lines whole when steps run at the same time.
    const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

Result<std::string> app_step(const json& payload) {
    const std::string goal = string_or_empty(payload, "goal");
    if (text::trim(goal).empty()) return fail("step needs 'goal'");
    const auto started = std::chrono::steady_clock::now();

    json ask = payload.is_object() ? payload : json::object();
    ask["limit"] = 3000;
    ask["structured"] = true;
    const std::string answer = BREK_TRY(call_app_json(APP_AGENT_FN, kTool, "observe", compact(ask)));
    json observed;
    try {
        observed = json::parse(answer);
    } catch (const json::exception& e) {
        return fail(fmt::format("app step: observe: {}", e.what()));
    }
    const std::string app = string_or_empty(observed, "app");
    const std::string window = string_or_empty(observed, "window");

    // Only objects are controls; a disabled one cannot be pressed, so it is no choice.
    std::vector<const json*> candidates;
    if (observed.is_object() && observed.contains("elements") && observed["elements"].is_array())
        for (const auto& e : observed["elements"])
            if (e.is_object() && !disabled(e)) candidates.push_back(&e);

    const auto hits = word_hits(goal, candidates);
    std::optional<std::vector<float>> scores;
    if (!candidates.empty()) {
        std::vector<std::string> texts;
        texts.reserve(candidates.size());
        for (const json* c : candidates) texts.push_back(rank_text(*c));
        if (auto ranked = ranking(goal, texts); ranked && ranked->size() == candidates.size())
            scores = std::move(*ranked);
    }
    const std::string shortlist_by = scores ? "tembra" : "words";

    std::vector<size_t> shortlist;
    if (scores) {
        for (size_t i = 0; i < hits.size() && i < kWordHitsFirst; ++i) shortlist.push_back(hits[i].second);
        std::vector<size_t> order(candidates.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*scores)[a] > (*scores)[b]; });
        for (size_t i : order) {
            if (shortlist.size() >= kShortlist) break;
            if (std::find(shortlist.begin(), shortlist.end(), i) == shortlist.end()) shortlist.push_back(i);
        }
    } else {
        for (size_t i = 0; i < hits.size() && i < kShortlist; ++i) shortlist.push_back(hits[i].second);
    }

    if (shortlist.empty()) {
        app_step_log(goal, app, window, json::array(), json::array(), nullptr, nullptr, shortlist_by);
        const std::string hint =
            !scores && !candidates.empty()
                ? "no control shares a word with the goal (Tembra not loaded, so only words count); observe and pick "
                  "a ref yourself, or reword the goal with the control's name"
                : "no enabled control in this window or its menus; observe to see what is there";
        return indented(json{
            {"app", app}, {"window", window}, {"decision", nullptr}, {"shortlist_by", shortlist_by}, {"hint", hint}});
    }

    // The number at each label's end keeps two controls of one role and path apart.
    std::vector<gliner::Label> labels;
    std::map<std::string, size_t> by_label;
    for (size_t n = 0; n < shortlist.size(); ++n) {
        const json& control = *candidates[shortlist[n]];
        gliner::Label label{fmt::format("{} ({})", control_label(control), n + 1), control_description(control)};
        by_label.emplace(label.name, shortlist[n]);
        labels.push_back(std::move(label));
    }
    const std::string question = fmt::format("goal: {} | app: {} | window: {}", goal, app, window);
    Result<std::vector<gliner::Scored>> scored = fail("");
    for (;;) {
        scored = choose(question, "next", labels);
        if (scored) break;
        const std::string& why = scored.error().message;
        if (why.find("too_long") == std::string::npos && why.find("exceeds") == std::string::npos) break;
        // Descriptions go first, then labels from the end, as long as a choice is left to make.
        if (std::any_of(labels.begin(), labels.end(), [](const auto& l) { return !l.description.empty(); })) {
            for (auto& l : labels) l.description.clear();
        } else if (labels.size() >= 3) {
            labels.pop_back();
        } else {
            break;
        }
    }
    if (scored && scored->empty()) scored = fail("gliner: no control was scored");
    if (!scored) {
        json listed = json::array();
        for (size_t i : shortlist) listed.push_back(candidate(*candidates[i]));
        return indented(json{{"app", app},
                             {"window", window},
                             {"decision", nullptr},
                             {"error", scored.error().message},
                             {"candidates", std::move(listed)},
                             {"hint",
                              "the local model is unavailable (model service loading or down); pick a ref "
                              "from the candidates"}});
    }

    json listed = json::array();
    const json* chosen = nullptr;
    json decision = nullptr;
    for (const auto& s : *scored) {
        auto it = by_label.find(s.label);
        if (it == by_label.end()) continue;
        json c = candidate(*candidates[it->second]);
        c["confidence"] = double(confidence(s.score));
        if (!chosen) {
            chosen = candidates[it->second];
            decision = c;
        }
        listed.push_back(std::move(c));
    }

    const bool execute = payload.is_object() && payload.contains("execute") && payload["execute"].is_boolean() &&
                         payload["execute"].get<bool>();
    const bool consequential = chosen && string_or_empty(*chosen, "kind") == "consequential";
    json executed = nullptr;
    if (chosen && execute && !consequential) {
        static const std::set<std::string, std::less<>> kFields = {"textfield", "searchfield", "textarea", "combobox"};
        const std::string ref = string_or_empty(*chosen, "ref");
        const bool fill = kFields.contains(string_or_empty(*chosen, "role")) && payload.contains("text") &&
                          payload["text"].is_string();
        executed = fill ? outcome(call_app_json(APP_AGENT_FN, kTool, "fill",
                                                compact(json{{"ref", ref}, {"text", payload["text"]}})))
                        : outcome(call_app_json(APP_AGENT_FN, kTool, "click", compact(json{{"ref", ref}})));
    }

    json shortlisted = json::array();
    for (size_t i : shortlist) shortlisted.push_back(*candidates[i]);
    app_step_log(goal, app, window, shortlisted, listed, decision, executed, shortlist_by);

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return indented(json{{"app", app},
                         {"window", window},
                         {"decision", decision},
                         {"candidates", listed},
                         {"executed", executed},
                         {"blocked", execute && consequential},
                         {"decider", "gliner2.5-small"},
                         {"shortlist_by", shortlist_by},
                         {"ms", int64_t(ms.count())}});
}

Result<std::string> tool_app(const CallContext& call, const json& arguments) {
    // Only the proven session is named; an id merely written into the arguments names nobody.
    session_tools::Caller caller = proven_caller(call);
    if (call.relayed() && !caller.origin_machine) caller.origin_machine = std::string(call.origin_machine());
    if (auto refused = session_tools::refuse_remote_caller(caller, kTool)) return fail(*refused);

    if (!arguments.is_object() || !arguments.contains("action") || !arguments["action"].is_string())
        return fail("missing 'action'");
    const std::string action = arguments["action"].get<std::string>();

    json payload = arguments;
    for (const char* routing : {"action", "origin_machine", "from_session_id", "from_session", "owner_ref"})
        payload.erase(routing);
    payload["caller"] = caller.session_id ? fmt::format("Session {}", *caller.session_id) : std::string("An agent");

    if (action == "step") return app_step(payload);
    return call_app_json(APP_AGENT_FN, kTool, action, compact(payload));
}

void add_app_tools(ToolTable& table) {
    table.handler({"brek_app", "app"},
                  [](const CallContext& call, const json& arguments) { return tool_app(call, arguments); });
}

namespace detail {
void set_app_ranker(AppRanker rank) {
    s_rank.set(std::move(rank));
}
void set_app_classifier(AppClassifier classify) {
    s_classify.set(std::move(classify));
}
}  // namespace detail

}  // namespace brek::mcp_handler
