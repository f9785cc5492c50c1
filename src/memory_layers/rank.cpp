#include "memory_layers/rank.h"

#include "memory_layers/chars.h"
#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace brek::memory_layers {
namespace {

std::regex icase(const char* pattern) { return std::regex(pattern, std::regex::ECMAScript | std::regex::icase); }

bool matches(const std::regex& rx, std::string_view text) {
    const std::string owned(text);
    return std::regex_search(owned, rx);
}

struct Intent {
    const char* kind;
    std::regex rx;
};

const std::vector<Intent>& intents() {
    static const std::vector<Intent> list = {
        {"travel", icase(R"(travel|\btrip\b|\bflights?\b|\baway\b|\bfly)")},
        {"plan", icase(R"(priorit|\bplan\b|this month|focus)")},
        {"habit", icase(R"(sleep|\bwake|schedule|working hours)")},
        {"person", icase(R"(family|wife|daughter|\bson\b|partner|people in)")},
        {"place", icase(R"(\blive\b|\bhome\b|address)")},
        {"career", icase(R"(\bjobs?\b|\bpay\b|salary|\bcv\b|career|education|degree)")},
        {"pref", icase(R"(prefer|\blike\b|style|reports?\b|contact|reach|\bcall\b|colou?r|\bmode\b)")},
        {"decision", icase(R"(decid|chose|choose|\bpick(ed)?\b|still doing|dropped)")},
        {"rule", icase(R"(\bcan i\b|\bmay i\b|\ballowed\b|\bshould i\b|\bhow (do|should) i\b|\bmust i\b|\bbefore i\b)")},
        {"shipped", icase(R"(shipped|released|launched)")},
        {"notrun", icase(R"(did .* run|what happened|outcome)")},
    };
    return list;
}

}  // namespace

std::optional<double> half_life_days(std::string_view kind) {
    if (kind == "summary") return 2;
    if (kind == "travel") return 7;
    if (kind == "work") return 14;
    if (kind == "plan" || kind == "shipped") return 30;
    if (kind == "health" || kind == "habit" || kind == "decision" || kind == "finance") return 90;
    if (kind == "career") return 120;
    if (kind == "person" || kind == "place") return 365;
    if (kind == "identity" || kind == "rule") return std::nullopt;
    return 180;
}

bool slot_hit(const std::vector<std::string>& asked, std::string_view kind) {
    auto has = [&](std::string_view k) { return std::find(asked.begin(), asked.end(), k) != asked.end(); };
    return has(kind) || (kind == "idea" && has("work")) || (kind == "decision" && has("rule"));
}

bool slot_matches(const std::optional<std::string>& slot_key, std::string_view pattern) {
    if (!slot_key) return false;
    if (pattern.ends_with('*')) return slot_key->starts_with(pattern.substr(0, pattern.size() - 1));
    return *slot_key == pattern;
}

std::pair<float, float> layered_score(std::string_view kind, std::string_view status, float similarity, bool hit,
                                      double age_days) {
    float decay = 1.0f;
    if (auto h = half_life_days(kind)) decay = float(0.8 + 0.2 * std::exp2(-std::max(age_days, 0.0) / *h));
    const float status_factor = status == "partly_replaced" ? 0.85f : status == "candidate" ? 0.9f : 1.0f;
    const float slot_factor = hit ? 1.08f : 1.0f;
    return {decay * (similarity * slot_factor * status_factor), decay};
}

std::vector<std::pair<float, RankRow>> rank(std::vector<RankRow> rows, const std::vector<std::string>& asked,
                                            bool include_history, double now, size_t limit) {
    const bool work_asked = std::find(asked.begin(), asked.end(), "work") != asked.end();
    // Scores sort as (score, id, position) triples; the rows move once, into the answer.
    struct Scored {
        float score;
        int64_t id;
        size_t at;
    };
    std::vector<Scored> order;
    order.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (!include_history && !is_live(row.valid_until, row.superseded_by, row.valid_from, now)) continue;
        const double age = (now - row.valid_from) / 86400.0;
        const auto [scored, decay] = layered_score(row.kind, row.status, row.similarity, slot_hit(asked, row.kind), age);
        (void)decay;
        const float kind_factor = (row.kind == "work" || row.kind == "idea") && !work_asked ? 0.9f : 1.0f;
        order.push_back({row.bonus + kind_factor * scored, row.id, i});
    }
    const auto better = [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.id > b.id;
    };
    if (limit < order.size()) {
        std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(limit), order.end(), better);
        order.resize(limit);
    } else {
        std::sort(order.begin(), order.end(), better);
    }
    std::vector<std::pair<float, RankRow>> out;
    out.reserve(order.size());
    for (const auto& s : order) out.emplace_back(s.score, std::move(rows[s.at]));
    return out;
}

bool asks_status(std::string_view query) {
    static const std::regex rx = icase(
        R"(\bwhere did (we|you|i|they) get to\b|\bwhat'?s the latest\b|\bwhat is the latest\b|\blatest on\b|\bwhat'?s next\b|\bwhat is next\b|\bwhat comes next\b|\bnext step|\bpending\b|\bstatus\b|\bprogress\b|\bwhat happened\b|\bwhat am i (doing|working)|\bwhat are (we|you) (doing|working)|\bhow far\b|\bhow is .{1,40} going\b|\bupdate on\b|\bstill running\b|\bwhere are we (with|on)\b)");
    return matches(rx, query);
}

bool asks_history(std::string_view query) {
    static const std::regex rx = icase(
        R"(\bused to\b|\bbefore\s*[?.!]*\s*$|\bprevious(ly)?\b|\bhistory\b|\blast (month|year|time|week)\b|\bold\b|\bwas it\b|\byesterday\b|\bback then\b|\bearlier\b|\bon \d{1,2} (jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)|\bin (january|february|march|april|may|june|july|august|september|october|november|december)\b)");
    return matches(rx, query);
}

bool asks_shipped(std::string_view query) {
    static const std::regex what = icase(R"(\b(shipped|released|launched|went live)\b)");
    static const std::regex when = icase(
        R"(\b(this week|today|yesterday|recent(ly)?|lately|last (few )?days|last 7 days|past week|last week|so far)\b)");
    return matches(what, query) && matches(when, query);
}

std::vector<std::string> query_intents(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& intent : intents())
        if (matches(intent.rx, query)) out.emplace_back(intent.kind);
    if (asks_status(query)) out.emplace_back("work");
    return out;
}

std::set<std::string> content_words(std::string_view input) {
    static constexpr std::string_view kStop[] = {"what",  "when",  "does",  "with",  "from",  "that",  "this",
                                                 "they",  "have",  "into",  "user",  "brek",  "which", "where",
                                                 "would", "could", "their", "there", "about", "still", "should"};
    std::set<std::string> out;
    std::string token;
    auto flush = [&] {
        if (token.size() >= 4 && std::find(std::begin(kStop), std::end(kStop), token) == std::end(kStop))
            out.insert(token);
        token.clear();
    };
    for (char c : text::ascii_lower(input)) {
        if (chars::ascii_alnum(c)) token += c;
        else flush();
    }
    flush();
    return out;
}

float keyword_overlap(std::string_view query, std::string_view input) {
    const auto asked = content_words(query);
    if (asked.empty()) return 0;
    const auto have = content_words(input);
    size_t shared = 0;
    for (const auto& w : asked) shared += have.count(w);
    return float(shared) / float(asked.size());
}

float system_row_offset(int64_t row_project_id, const std::optional<std::string>& slot_key, int64_t current_project_id,
                        int64_t user_project_id) {
    if (user_project_id >= 1 && current_project_id != user_project_id && row_project_id == user_project_id &&
        is_system_slot(slot_key))
        return 0.02f;
    return 0;
}

Result<std::string> shipped_view(sql::Connection& conn, size_t lines, double now) {
    constexpr int kDays = 7;
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT j.id, p.name, j.headline, j.created_at FROM cs_journal j LEFT JOIN cs_projects p ON p.id = "
        "j.project_id WHERE j.tag = 'shipped' AND j.created_at > ?1 ORDER BY j.created_at DESC"));
    BREK_TRY_VOID(stmt.bind(1, now - kDays * 86400.0));
    struct Beat {
        int64_t id;
        std::string project;
        std::string headline;
        double at;
    };
    std::vector<Beat> beats;
    std::set<std::string> projects;
    while (BREK_TRY(stmt.step())) {
        Beat b{stmt.int64(0), stmt.text_opt(1).value_or("?"), stmt.text(2), stmt.real(3)};
        projects.insert(b.project);
        beats.push_back(std::move(b));
    }
    std::string out = fmt::format(
        "[shipped view] {} shipped beats in {} projects in the last {} days (journal action:\"list\" tag:\"shipped\"):\n",
        beats.size(), projects.size(), kDays);
    for (size_t i = 0; i < beats.size() && i < lines; ++i)
        out += fmt::format("- {} ({}): {} (journal #{})\n", beats[i].project, civil_date(beats[i].at),
                           chars::first(beats[i].headline, 110), beats[i].id);
    return out;
}

}  // namespace brek::memory_layers
