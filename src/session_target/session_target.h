#pragma once
// Naming another session: a tool's loose words for a session (an id, a tmux
// name, an alias, a title, a project meaning its Manager, or a spoken phrase
// such as "api tests in billing") become exactly one live session, or a
// refusal that tells the calling agent why nothing was sent and what to do.
// Reads the registry; never writes and never sends.

#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::session_target {

using session_log::TmuxSessionRecord;

// What the caller asked for.
struct Query {
    std::optional<int64_t> session_id;   // positive; may also be a Manager address
    std::optional<int64_t> project_id;   // positive; asks for that project's Manager
    std::optional<std::string> name;     // trimmed, never empty
    std::optional<std::string> machine;  // "local", "host" and blank mean this computer
    bool fuzzy = false;
};

// The one live session a query resolved to.
struct Target {
    std::optional<int64_t> manager_address;
    std::optional<int64_t> manager_project_id;
    std::optional<int64_t> managing_for_project_id;
    std::string tmux_name;
    std::string machine_id;
    std::string project;
    std::string alias;
    std::string title;
    std::string status;
    int64_t session_id = 0;

    // What the calling agent is told it reached (keys in ascending order).
    nlohmann::json echo() const;
};

// Why a query did not resolve.
struct Refusal {
    struct Missing {};
    struct NotFound {
        std::string asked;
    };
    struct Closed {
        std::string tmux_name;
        std::string project;
        int64_t session_id = 0;
    };
    struct Ambiguous {
        std::string asked;
        std::vector<Target> candidates;
    };
    struct NoManager {
        int64_t project_id = 0;
    };
    struct Unavailable {
        std::string detail;
    };
    std::variant<Missing, NotFound, Closed, Ambiguous, NoManager, Unavailable> kind;

    // "missing", "not_found", "closed", "ambiguous", "no_manager" or "unavailable".
    std::string_view code() const;
    std::string message() const;
    nlohmann::json to_json() const;
    // The compact JSON text of to_json.
    std::string display() const;
};

using Resolution = std::variant<Target, Refusal>;

// Builds a query from a tool call's arguments; see the tool table in the
// session tools for which keys each caller passes.
Query from_args(const nlohmann::json& args, const std::vector<std::string_view>& id_keys,
                const std::vector<std::string_view>& name_keys, bool fuzzy);
// The query limited to a machine when the text is present and not blank.
Query with_machine(Query query, const std::optional<std::string>& machine);

// The one entry point: against the registry.
Resolution resolve(const Query& query);
// Resolution by name against a given list of session rows (newest first).
Resolution resolve_with(const Query& query, const std::vector<TmuxSessionRecord>& rows);

// Aliases: every row's alias within its project, numbered on collision.
std::map<int64_t, std::string> assign_aliases(const std::vector<TmuxSessionRecord>& rows);
// One row's alias: looked up in the list's assignment, else computed alone.
std::string alias_of(const TmuxSessionRecord& row, const std::vector<TmuxSessionRecord>& rows);

// Matching, exposed for tests and the session tools' listings.
// Lower-cased, letters and digits kept, everything else a single space.
std::string spoken(std::string_view text);
// The spoken alias, tmux name and title of a target, the empty ones left out.
std::vector<std::string> fields(const Target& target);
// The needle's words occur as a contiguous run of the haystack's words.
bool contains_words(std::string_view needle, std::string_view haystack);
// "send to the api tests in billing" gives ("api tests", "billing").
std::pair<std::string, std::optional<std::string>> split_project_hint(std::string_view text);
// At most one of the project labels for a spoken hint.
std::optional<std::string> resolve_project(std::string_view hint, const std::vector<std::string>& labels);

struct Match {
    Target target;
};
struct Ambiguity {
    std::vector<Target> candidates;
};
using MatchResult = std::variant<std::monostate, Match, Ambiguity>;
MatchResult match_in(std::string_view name, const std::vector<Target>& candidates, bool fuzzy);

// "P12" or "p-7" give the project id; "P0" and "P" give nothing.
std::optional<int64_t> project_label(std::string_view text);
// A JSON number or decimal text that is a positive 64-bit integer.
std::optional<int64_t> positive_i64(const nlohmann::json& value);
// A project's own Manager (the Manager above all projects is not one).
bool is_project_manager(const TmuxSessionRecord& row);
Target target_of(const TmuxSessionRecord& row, std::string alias);

}  // namespace brek::session_target
