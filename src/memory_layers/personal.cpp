#include "memory_layers/personal.h"

#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace brek::memory_layers {
namespace {

struct Rule {
    const char* kind;
    std::regex rx;
};

std::regex icase(const char* pattern) { return std::regex(pattern, std::regex::ECMAScript | std::regex::icase); }

// Tried in this order; the first that matches names the kind.
const std::vector<Rule>& personal_rules() {
    static const std::vector<Rule> rules = {
        {"secret", icase(R"(\bpassword is\b|\bpasscode\b|\bpin is\b|\botp\b)")},
        {"health",
         icase(R"(\bulcer|doctor|blood test|\bB12\b|\b(in|to|at|from) (the )?hospital\b|hospitali[sz]ed|medic(al|ine|ation)|symptom|\b(my|their|user'?s|personal) health\b|\bhealth (issue|problem|condition|scare|report|check-?up)s?\b)")},
        {"legal",
         icase(R"(divorce|settlement|custody|lawyer|\bcourt\b|\blegal (notice|case|matter|agreement|advice|dispute|counsel|entit(y|ies)|decisions?|terms)|partnership[ -](agreement|deed)|\bLLP (agreement|form|filing)|\bROC\b)")},
        {"finance",
         icase(R"(\bEMI\b|\bloans?\b|outstanding|credit card|bank account|house sold|\binvestments\b|(my|their|user'?s|personal) investment|mutual funds?|fixed deposit|insurance|income tax|\btax (return|refund|due|paid|filing)|\bITR\b|CIBIL|salary slip|\b(visa|mastercard|amex|card) (ending|\d{4})\b|insufficient funds|spend limit|auto-reload|(billing|payment)s? (failed|declined|overdue)|billing (case|dispute)|\brefunds?\b|must be paid|amount due|\binvoices? (due|overdue|unpaid))")},
        {"travel", icase(R"(\bflight|\bfly\b|flies|\btrip\b|travel|airport|back home\b|\bvisa\b|out of town)")},
        {"plan", icase(R"(goals? for|this month|priorit|end of (the )?month|by end of)")},
        {"pref",
         icase(R"(\bprefer|\b(user )?likes\b|send (me )?only|don.t (send|start|repeat)|call (me|the user)|call if needed|only (on|by) (the )?phone|light mode|dark mode|\bpalette\b)")},
        {"habit",
         icase(R"(sleep (schedule|routine|time|hours|pattern)|\bsleeps? (at|from|by|around)\b|bedtime|\bnap\b|works past midnight|\bwake[s -]?up\b|\bwake time)")},
        {"person",
         icase(R"(\bdaughter|\bwife|\bhusband|\bson\b|(my|their|user'?s) partner\b|\bgirlfriend|\bboyfriend|mother|father|\bmom\b|\bdad\b|family)")},
        {"place", icase(R"(where (the user|they) live|(the user|they) lives?\b|home area|flat rental|gated communit|moving (house|out))")},
        {"career",
         icase(R"(\bjob[- ](goal|search|tracker|profile|hunt|offers?|applications?|interviews?)\b|contract (work|marketplace)|freelanc|\bshortlist(ed)?\b|\bfind a (new )?job\b|apply(ing)? for (a |the )?(jobs?|roles?|positions?)|jobs? (they|the user) (would|will|could|might) apply|looking for (a )?(new )?job|\bjobs? (in|abroad|at)\b|\bCVs?\b|resume|\bpay (bar|range|threshold)|interview|recruit|(my|their|user'?s) education|\bdegree\b)")},
    };
    return rules;
}

bool about_user(const std::string& text) {
    static const std::regex rx = icase(R"(\b(the )?user\b|\bthey\b|\btheir\b|\bI\b|\bmy\b)");
    return std::regex_search(text, rx);
}

}  // namespace

std::optional<std::string> classify_personal(std::string_view input) {
    const std::string text(input);
    std::optional<bool> person;  // ABOUT_USER, asked at most once
    for (const auto& rule : personal_rules()) {
        if (!std::regex_search(text, rule.rx)) continue;
        const std::string_view kind = rule.kind;
        // A preference, plan or career line counts only when it speaks of a person.
        if (kind == "pref" || kind == "plan" || kind == "career") {
            if (!person) person = about_user(text);
            if (!*person) continue;
        }
        return std::string(kind);
    }
    return std::nullopt;
}

Labels labels_for(std::string_view category, std::string_view title, std::string_view body, bool user_project,
                  double created_at) {
    const std::string text = fmt::format("{}\n{}", title, body);
    Labels out;
    std::optional<std::string> personal = user_project ? classify_personal(text) : std::nullopt;
    if (personal) {
        out.layer = "user";
        out.kind = *personal;
    } else {
        out.layer = layer_for_category(category);
        out.kind = kind_for(category, title);
    }
    out.sensitivity = sensitivity_for_kind(out.kind);
    out.valid_until = default_valid_until(out.kind, text, created_at);
    return out;
}

Result<BackfillCounts> backfill(sql::Connection& conn, const std::string& table,
                                const std::vector<int64_t>& user_project_ids) {
    BREK_TRY_VOID(check_table(table));
    struct Row {
        int64_t id, project_id;
        std::string category, title, body;
        double created_at;
    };
    std::vector<Row> rows;
    {
        auto stmt = BREK_TRY(conn.prepare(
            fmt::format("SELECT id, project_id, category, title, body, created_at FROM {} WHERE layer IS NULL", table)));
        while (BREK_TRY(stmt.step()))
            rows.push_back({stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.real(5)});
    }
    BackfillCounts counts;
    if (rows.empty()) return counts;
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    auto update = BREK_TRY(conn.prepare(fmt::format(
        "UPDATE {} SET layer = ?1, kind = ?2, sensitivity = ?3, valid_from = COALESCE(valid_from, created_at), "
        "valid_until = COALESCE(valid_until, ?4), status = COALESCE(status, 'confirmed') WHERE id = ?5",
        table)));
    for (const auto& row : rows) {
        const bool user = std::find(user_project_ids.begin(), user_project_ids.end(), row.project_id) !=
                          user_project_ids.end();
        const auto labels = labels_for(row.category, row.title, row.body, user, row.created_at);
        BREK_TRY_VOID(update.bind_all(labels.layer, labels.kind, labels.sensitivity, labels.valid_until, row.id));
        BREK_TRY_VOID(update.run());
        update.reset();
        ++counts.rows;
        counts.user += labels.layer == "user";
        counts.secret += labels.sensitivity == "secret";
        counts.ended += labels.valid_until.has_value();
    }
    BREK_TRY_VOID(tx.commit());
    return counts;
}

}  // namespace brek::memory_layers
