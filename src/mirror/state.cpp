#include "mirror/state.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"

#include <chrono>

namespace brek::mirror {

nlohmann::ordered_json to_json(const TerminalInfo& info) {
    // ordered_json keeps the record's member order on the wire.
    nlohmann::ordered_json j;
    j["session_id"] = info.session_id;
    j["machine"] = info.machine;
    j["project"] = info.project;
    j["cols"] = info.cols;
    j["rows"] = info.rows;
    j["state"] = info.state;
    if (info.display_name) j["display_name"] = *info.display_name;
    if (info.machine_label) j["machine_label"] = *info.machine_label;
    j["project_group"] = info.project_group;
    j["machine_color"] = info.machine_color;
    if (info.prior_session_id) j["prior_session_id"] = *info.prior_session_id;
    if (info.tmux_name) j["tmux_name"] = *info.tmux_name;
    if (info.activity) j["activity"] = *info.activity;
    if (info.last_activity_at) j["last_activity_at"] = *info.last_activity_at;
    if (info.liveness) j["liveness"] = *info.liveness;
    if (info.role) j["role"] = *info.role;
    if (info.db_session_id) j["db_session_id"] = *info.db_session_id;
    return j;
}

namespace {

Result<std::string> required_text(const nlohmann::json& j, const char* key) {
    if (auto text = json::text_member(j, key)) return std::move(*text);
    return fail(fmt::format("terminal record needs text `{}`", key));
}

Result<uint16_t> required_u16(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return fail(fmt::format("terminal record needs a number `{}`", key));
    const auto v = it->get<int64_t>();
    if (v < 0 || v > 65535) return fail(fmt::format("terminal record `{}` out of range: {}", key, v));
    return static_cast<uint16_t>(v);
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& j, const char* key) {
    if (json::member_or_null(j, key).is_null()) return std::optional<std::string>{};
    if (auto text = json::text_member(j, key)) return text;
    return fail(fmt::format("`{}` must be text", key));
}

}  // namespace

Result<TerminalInfo> terminal_info_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return fail("terminal record must be an object");
    TerminalInfo t;
    t.session_id = BREK_TRY(required_text(j, "session_id"));
    t.machine = BREK_TRY(required_text(j, "machine"));
    t.project = BREK_TRY(required_text(j, "project"));
    t.cols = BREK_TRY(required_u16(j, "cols"));
    t.rows = BREK_TRY(required_u16(j, "rows"));
    t.state = BREK_TRY(optional_text(j, "state")).value_or("");
    t.display_name = BREK_TRY(optional_text(j, "display_name"));
    t.machine_label = BREK_TRY(optional_text(j, "machine_label"));
    t.project_group = BREK_TRY(optional_text(j, "project_group")).value_or("");
    t.machine_color = BREK_TRY(optional_text(j, "machine_color")).value_or("");
    t.prior_session_id = BREK_TRY(optional_text(j, "prior_session_id"));
    t.tmux_name = BREK_TRY(optional_text(j, "tmux_name"));
    t.activity = BREK_TRY(optional_text(j, "activity"));
    t.liveness = BREK_TRY(optional_text(j, "liveness"));
    t.role = BREK_TRY(optional_text(j, "role"));
    if (auto it = j.find("last_activity_at"); it != j.end() && !it->is_null()) {
        if (!it->is_number()) return fail("`last_activity_at` must be a number");
        t.last_activity_at = it->get<double>();
    }
    if (auto it = j.find("db_session_id"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return fail("`db_session_id` must be an integer");
        t.db_session_id = it->get<int64_t>();
    }
    return t;
}

Result<std::vector<TerminalInfo>> terminal_infos_from_json(const nlohmann::json& j) {
    if (!j.is_array()) return fail("terminal list must be an array");
    std::vector<TerminalInfo> out;
    for (const auto& item : j) out.push_back(BREK_TRY(terminal_info_from_json(item)));
    return out;
}

Result<std::vector<ActiveSessionMeta>> active_metas_from_json(const nlohmann::json& j) {
    if (!j.is_array()) return fail("session metadata must be an array");
    std::vector<ActiveSessionMeta> out;
    for (const auto& item : j) {
        if (!item.is_object()) return fail("session metadata entry must be an object");
        ActiveSessionMeta m;
        m.session_id = BREK_TRY(required_text(item, "session_id"));
        m.machine = BREK_TRY(optional_text(item, "machine"));
        m.display_name = BREK_TRY(optional_text(item, "display_name"));
        m.machine_label = BREK_TRY(optional_text(item, "machine_label"));
        m.project_group = BREK_TRY(optional_text(item, "project_group"));
        m.machine_color = BREK_TRY(optional_text(item, "machine_color"));
        out.push_back(std::move(m));
    }
    return out;
}

namespace detail {
namespace {
thread_local int t_registry_depth = 0;
}  // namespace

bool in_registry_lock() { return t_registry_depth > 0; }

RegistryLock::RegistryLock(Guarded<Registry>::Lock lock) : m_lock(std::move(lock)) { ++t_registry_depth; }
RegistryLock::~RegistryLock() { --t_registry_depth; }

Guarded<Registry>& registry() {
    static Guarded<Registry> s_registry;
    return s_registry;
}

std::optional<RegistryLock> lock_registry() {
    auto lock = registry().lock();
    if (!lock) return std::nullopt;
    return std::optional<RegistryLock>(std::in_place, std::move(*lock));
}

Guarded<std::vector<TerminalInfo>>& detached_list() {
    static Guarded<std::vector<TerminalInfo>> s_list;
    return s_list;
}

Guarded<ActivityMap>& activity_map() {
    static Guarded<ActivityMap> s_map;
    return s_map;
}

Guarded<AttachFn>& attach_callback() {
    static Guarded<AttachFn> s_attach;
    return s_attach;
}

bool refuse_reentry(std::string_view operation) {
    if (!in_registry_lock()) return false;
    log::warn("brek_core::mirror", "mirror: {} called from inside a terminal callback; refused (the mirror's lock is held)",
              operation);
    return true;
}

bool ReplayRing::append(std::string_view bytes) {
    const size_t cap = m_buf.size();
    bool dropped = false;
    if (bytes.size() >= cap) {
        dropped = m_size > 0 || bytes.size() > cap;
        bytes = bytes.substr(bytes.size() - cap);
        m_buf.assign(bytes);
        m_start = 0;
        m_size = cap;
        return dropped;
    }
    for (char c : bytes) {
        if (m_size == cap) {
            m_start = (m_start + 1) % cap;
            --m_size;
            dropped = true;
        }
        m_buf[(m_start + m_size) % cap] = c;
        ++m_size;
    }
    return dropped;
}

std::string ReplayRing::contents() const {
    const size_t cap = m_buf.size();
    std::string out;
    out.reserve(m_size);
    const size_t first = std::min(m_size, cap - m_start);
    out.append(m_buf, m_start, first);
    out.append(m_buf, 0, m_size - first);
    return out;
}

// The standard alphabet with padding, as the phone expects.
std::string base64(std::string_view bytes) { return base64::encode(bytes, true); }

double now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(since).count();
    return s > 0 ? s : 0.0;
}

}  // namespace detail

TerminalInfo detail::MirrorSession::to_info() const {
    TerminalInfo t;
    t.session_id = session_id;
    t.machine = machine;
    t.project = project;
    t.cols = cols;
    t.rows = rows;
    t.state = "attached";
    t.display_name = display_name;
    t.machine_label = machine_label;
    t.project_group = project_group.value_or(project);
    t.machine_color = machine_color.value_or("");
    t.prior_session_id = prior_session_id;
    t.tmux_name = tmux_name;
    return t;
}

}  // namespace brek::mirror
