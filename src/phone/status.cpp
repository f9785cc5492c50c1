#include "phone/phone.h"

#include "base/time.h"
#include "manager_call/manager_call.h"
#include "session_log/lookup.h"

#include <sys/stat.h>

namespace brek::phone {
namespace {

using nlohmann::json;

constexpr double kConnectedWithin = 120.0;

std::optional<double> modified_at(const char* file) {
    auto dir = brek_dir();
    if (!dir) return std::nullopt;
    struct stat st {};
    if (::stat((*dir / file).c_str(), &st) != 0) return std::nullopt;
    const double t = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (t < 0) return std::nullopt;
    return t;
}

json number_or_null(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json status_value(const StatusFacts& f) {
    const bool connected = f.paired && f.last_seen && !(f.now - *f.last_seen > kConnectedWithin);
    return json{{"alert_token", f.alert_tokens},
                {"alert_token_at", f.alert_tokens ? number_or_null(f.alert_file_at) : json(nullptr)},
                {"call_token", f.voip_tokens},
                {"call_token_at", f.voip_tokens ? number_or_null(f.voip_file_at) : json(nullptr)},
                {"can_call", f.voip_tokens || f.alert_tokens},
                {"connected", connected},
                {"device", f.device ? json(*f.device) : json(nullptr)},
                {"last_seen", f.paired ? number_or_null(f.last_seen) : json(nullptr)},
                {"paired", f.paired}};
}

json status() {
    StatusFacts f;
    f.now = time::unix_now();
    if (auto row = session_log::find_session_by_name_and_machine("user-phone", "ios"); row && *row &&
                                                                                         (*row)->status != "closed") {
        f.paired = true;
        f.device = (*row)->display_name;
        f.last_seen = (*row)->last_seen_at ? *(*row)->last_seen_at : (*row)->created_at;
    }
    f.voip_tokens = !manager_call::tokens_in("voip_tokens.json").empty();
    f.alert_tokens = !manager_call::tokens_in("alert_tokens.json").empty();
    if (f.voip_tokens) f.voip_file_at = modified_at("voip_tokens.json");
    if (f.alert_tokens) f.alert_file_at = modified_at("alert_tokens.json");
    return status_value(f);
}

}  // namespace brek::phone
