#include "manager_call/manager_call.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "phone/phone.h"

#include <cstdlib>
#include <mutex>

namespace brek::manager_call {
namespace {

std::mutex s_apns_mutex;
ApnsFn s_apns = nullptr;

std::optional<std::filesystem::path> token_path(std::string_view file_name) {
    // Only the two token files: a name from elsewhere never reaches another path.
    if (file_name != "voip_tokens.json" && file_name != "alert_tokens.json") return std::nullopt;
    auto dir = phone::brek_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(file_name);
}

}  // namespace

void set_apns_fn(ApnsFn sender) {
    std::lock_guard lock(s_apns_mutex);
    s_apns = sender;
}

Result<nlohmann::json> apns_send(const nlohmann::json& request) {
    ApnsFn sender = nullptr;
    {
        std::lock_guard lock(s_apns_mutex);
        sender = s_apns;
    }
    if (!sender) return fail("this build has no APNs sender (the app did not register one)");
    const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    char* answer = sender(text.c_str());
    if (!answer) return fail("the APNs sender returned nothing");
    std::string reply = text::utf8_lossy(answer);
    std::free(answer);
    auto v = json::parse(reply);
    if (!v) return fail("the APNs sender answered " + text::debug_quoted(reply));
    return std::move(*v);
}

std::vector<std::pair<std::string, std::string>> tokens_in(std::string_view file_name) {
    auto path = token_path(file_name);
    if (!path) return {};
    auto text = paths::read_file(*path, 1 << 20);
    if (!text) return {};
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return {};
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = v->begin(); it != v->end(); ++it)  // a sorted map: byte order of the names
        if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
    return out;
}

void drop_token(std::string_view file_name, const std::string& token) {
    auto path = token_path(file_name);
    if (!path) return;
    nlohmann::json v = nlohmann::json::object();
    if (auto text = paths::read_file(*path, 1 << 20))
        if (auto parsed = json::parse(*text)) v = std::move(*parsed);
    if (v.is_object()) v.erase(token);
    // Written whole through a private temporary file: a reader never meets half a file.
    (void)paths::write_atomic(*path, v.dump(2), 0600);
}

}  // namespace brek::manager_call
