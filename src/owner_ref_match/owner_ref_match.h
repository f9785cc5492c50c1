#pragma once
// Turns a voice owner reference ("machine/native-id@created", as the voice
// bridge names the owner of a voice session) back into a session row id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::owner_ref_match {

struct OwnerRef {
    std::string machine;
    std::string native_id;
    int64_t created = 0;
};

struct CandidateRow {
    int64_t id = 0;
    std::string machine_id;
    std::string tmux_native_id;
    int64_t tmux_created_at = 0;
    bool open = false;
};

// The statement that loads the candidate rows for pick (?1 native id, ?2 creation time).
inline constexpr std::string_view kCandidateRowsSql =
    "SELECT id, machine_id, tmux_native_id, CAST(tmux_created_at AS INTEGER), status <> 'closed' "
    "FROM tmux_sessions WHERE tmux_native_id = ?1 AND CAST(tmux_created_at AS INTEGER) = ?2";

// Machine before the first "/", native id and creation time split at the last "@".
std::optional<OwnerRef> parse(std::string_view text);

// The one open row the reference names: on its machine first (this Mac's own
// name standing for "local"), then on any machine; nothing when it is not unique.
std::optional<int64_t> pick(const std::vector<CandidateRow>& rows, std::string_view reference,
                            const std::optional<std::string>& this_mac_name);

}  // namespace brek::owner_ref_match

namespace brek::owner_ref_match {
// The voice owner hook: loads the candidate rows of the reference from
// sessions.db and picks one; nothing when the reference does not parse, no
// row fits, or the database cannot be read.
std::optional<int64_t> resolve(std::string_view reference, const std::optional<std::string>& this_mac_name);
}  // namespace brek::owner_ref_match
