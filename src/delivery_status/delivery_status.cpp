#include "delivery_status/delivery_status.h"

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "base/text.h"
#include "inbox_receipts/inbox_receipts.h"
#include "receipts/receipts.h"
#include "session_log/records.h"
#include "user_route/user_route.h"

#include <nlohmann/json.hpp>

namespace brek::delivery_status {

namespace {

using json = nlohmann::json;

// A positive id: a whole number, or decimal digits as text.
std::optional<int64_t> id_member(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v > 0 ? std::optional(v) : std::nullopt;
    }
    if (it->is_string()) {
        const std::string s = text::trim(it->get<std::string>());
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const int64_t v = std::stoll(s);
        return v > 0 ? std::optional(v) : std::nullopt;
    }
    return std::nullopt;
}

bool is_manager(int64_t id) {
    auto row = session_log::load_session(id);
    return row && *row && user_route::is_manager_role((*row)->role);
}

Result<std::string> receipt_mode(const json& a, int64_t me) {
    const bool manager = is_manager(me);
    if (auto it = a.find("receipt"); it != a.end() && it->is_string()) {
        auto found = receipts::lookup(text::trim(it->get<std::string>()));
        if (!found) return fail("no read receipt with that key (older than 30 days, or never sent to the phone)");
        const json& owner = (*found)["session_id"];
        if (manager || (owner.is_number_integer() && owner.get<int64_t>() == me)) return found->dump();
        return fail("that receipt belongs to another session");
    }
    const auto whose = id_member(a, "session_id");
    if (whose && *whose != me && !manager) return fail("only a Manager may read another session's receipts");
    const int64_t id = whose.value_or(me);
    json out = json::object();
    out["receipts"] = receipts::session_receipts(id, 20);
    out["session_id"] = id;
    return out.dump();
}

}  // namespace

Result<std::string> tool_delivery_status(const json& a, std::optional<int64_t> caller) {
    const bool by_receipt = a.contains("receipt") || (a.contains("user_read") && a["user_read"] == true);
    const auto inbox_id = by_receipt ? std::nullopt : id_member(a, "inbox_id");
    if (!by_receipt && !inbox_id) return fail("missing inbox_id (or receipt / user_read for the user's read state)");
    if (!caller) return fail("missing caller session identity");
    const int64_t me = BREK_TRY(session_log::canonical_session_id(*caller));
    if (by_receipt) return receipt_mode(a, me);

    auto row = BREK_TRY(agent_inbox::get(*inbox_id));
    if (!row) return fail("receipt not found");
    if (row->from_session_id != me && row->to_session_id != me) return fail("receipt belongs to another conversation");
    auto receipt = BREK_TRY(agent_delivery::receipt_for_inbox(*inbox_id));
    json out;
    if (!receipt) {
        out = json::object();
        out["inbox_id"] = *inbox_id;
        out["legacy"] = true;
        out["state"] = row->status;
    } else {
        out = json::parse(receipt->to_json());
    }
    if (inbox_receipts::is_phone_row(row->to_session, row->to_machine) && out.is_object()) {
        const auto times = receipts::inbox_state(*inbox_id);
        std::optional<double> read_at;
        if (times.read_ms) read_at = double(*times.read_ms) / 1000.0;
        else if (row->read_at) read_at = *row->read_at;
        out["read_at"] = read_at ? json(*read_at) : json();
        out["heard_at"] = times.heard_ms ? json(double(*times.heard_ms) / 1000.0) : json();
        out["user"] = read_at ? "read" : times.heard_ms ? "heard" : "not yet";
    }
    return out.dump();
}

Result<std::string> tool_resolve_delivery(const json& a, std::optional<int64_t> caller) {
    const auto inbox_id = id_member(a, "inbox_id");
    if (!inbox_id) return fail("missing inbox_id");
    if (!caller) return fail("missing caller identity");
    auto action = a.find("action");
    if (action == a.end() || !action->is_string()) return fail("missing action");
    std::optional<std::string> reason;
    if (auto r = a.find("reason"); r != a.end() && r->is_string()) reason = r->get<std::string>();
    const auto receipt = BREK_TRY(agent_delivery::resolve(*inbox_id, *caller, action->get<std::string>(), reason));
    return receipt.to_json();
}

}  // namespace brek::delivery_status
