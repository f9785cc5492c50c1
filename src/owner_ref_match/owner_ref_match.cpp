#include "owner_ref_match/owner_ref_match.h"

#include <charconv>

namespace brek::owner_ref_match {
namespace {

std::optional<int64_t> read_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    size_t digits_from = text.front() == '-' ? 1 : 0;
    if (digits_from == text.size()) return std::nullopt;
    for (size_t i = digits_from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> only(const std::vector<int64_t>& ids) {
    return ids.size() == 1 ? std::optional<int64_t>(ids.front()) : std::nullopt;
}

}  // namespace

std::optional<OwnerRef> parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view machine = text.substr(0, slash);
    const std::string_view rest = text.substr(slash + 1);
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view native = rest.substr(0, at);
    auto created = read_i64(rest.substr(at + 1));
    if (machine.empty() || native.empty() || !created) return std::nullopt;
    return OwnerRef{std::string(machine), std::string(native), *created};
}

std::optional<int64_t> pick(const std::vector<CandidateRow>& rows, std::string_view reference,
                            const std::optional<std::string>& this_mac_name) {
    auto ref = parse(reference);
    if (!ref) return std::nullopt;
    if (this_mac_name && *this_mac_name == ref->machine) ref->machine = "local";

    std::vector<int64_t> same_machine;
    std::vector<int64_t> any_machine;
    for (const auto& row : rows) {
        if (!row.open || row.tmux_native_id != ref->native_id || row.tmux_created_at != ref->created) continue;
        any_machine.push_back(row.id);
        if (row.machine_id == ref->machine) same_machine.push_back(row.id);
    }
    if (same_machine.size() >= 2) return std::nullopt;
    if (same_machine.size() == 1) return same_machine.front();
    return only(any_machine);
}

}  // namespace brek::owner_ref_match

#include "session_log/db.h"

namespace brek::owner_ref_match {

std::optional<int64_t> resolve(std::string_view reference, const std::optional<std::string>& this_mac_name) {
    const auto ref = parse(reference);
    if (!ref) return std::nullopt;
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare(kCandidateRowsSql);
    if (!stmt || !stmt->bind_all(ref->native_id, ref->created)) return std::nullopt;
    std::vector<CandidateRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        rows.push_back(CandidateRow{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3), stmt->int64(4) != 0});
    }
    return pick(rows, reference, this_mac_name);
}

}  // namespace brek::owner_ref_match
