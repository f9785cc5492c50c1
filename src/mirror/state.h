#pragma once
// The mirror's process-wide state and the locks around it. Internal to the module.

#include "mirror/mirror.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace brek::mirror::detail {

// True on a thread while it holds the registry lock; slot callables run then,
// so a call into the mirror that finds it set comes from inside a callback.
bool in_registry_lock();

// A value behind a mutex that becomes unusable for good when a holder leaves
// by an exception (its invariants may be half-updated).
template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
            : m_owner(&owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_lock(std::move(other.m_lock)),
              m_exceptions(other.m_exceptions) {}
        Lock(const Lock&) = delete;
        ~Lock() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
        }
        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    // Nothing when the value is unusable.
    std::optional<Lock> lock() {
        std::unique_lock lock(m_mutex);
        if (m_poisoned) return std::nullopt;
        return std::optional<Lock>(std::in_place, *this, std::move(lock));
    }

    // Tests only: an empty, usable value again. The old one is destroyed
    // after the lock is let go, since it may hold callables.
    void reset_for_tests() {
        T old{};
        {
            std::lock_guard lock(m_mutex);
            m_poisoned = false;
            std::swap(old, m_value);
        }
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value{};
};

// The newest terminal output, at most kReplayCapacity bytes; dropping the
// oldest only moves the start.
class ReplayRing {
public:
    ReplayRing() { m_buf.resize(kReplayCapacity); }
    // True when bytes had to be dropped.
    bool append(std::string_view bytes);
    std::string contents() const;
    size_t size() const { return m_size; }

private:
    std::string m_buf;
    size_t m_start = 0;
    size_t m_size = 0;
};

using Size = std::pair<uint16_t, uint16_t>;

struct MirrorSession {
    std::string session_id;
    std::string machine;
    std::string project;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::optional<std::string> tmux_name;
    std::optional<std::string> prior_session_id;
    std::optional<std::string> display_name;
    std::optional<std::string> machine_label;
    std::optional<std::string> project_group;
    std::optional<std::string> machine_color;
    std::optional<Subscriber> subscriber;
    ConnectionId subscriber_connection = 0;
    ReplayRing replay;
    bool replay_truncated = false;
    std::optional<std::string> last_image;
    uint32_t image_width = 0;
    uint32_t image_height = 0;
    std::optional<std::chrono::steady_clock::time_point> last_image_sent_at;
    std::optional<Size> mac_size;
    std::optional<Size> phone_size;
    bool phone_attached = false;
    InputFn on_input;
    ResizeFn on_resize;
    SnapshotFn on_snapshot;
    std::function<void(uint16_t, uint16_t)> on_grid_changed;
    std::function<void(bool)> on_phone_attached;
    std::function<void(bool)> on_phone_connected;

    TerminalInfo to_info() const;
};

using Registry = std::unordered_map<std::string, MirrorSession>;

// The registry's lock, marking this thread as inside it while held.
class RegistryLock {
public:
    explicit RegistryLock(Guarded<Registry>::Lock lock);
    RegistryLock(RegistryLock&&) = delete;
    ~RegistryLock();
    Registry& operator*() const { return *m_lock; }
    Registry* operator->() const { return &*m_lock; }

private:
    Guarded<Registry>::Lock m_lock;
};

Guarded<Registry>& registry();
// Nothing when the registry is unusable.
std::optional<RegistryLock> lock_registry();

Guarded<std::vector<TerminalInfo>>& detached_list();
Guarded<ActivityMap>& activity_map();
Guarded<AttachFn>& attach_callback();

// Refuses a call made from inside a slot callable: logs and gives true.
bool refuse_reentry(std::string_view operation);

// Tests only: every table and cache of the mirror back to empty and usable,
// as a fresh process finds them.
void reset_for_tests();
// Tests only: forgets the activity words last announced.
void forget_announced_activity();

std::string base64(std::string_view bytes);
double now_seconds();

}  // namespace brek::mirror::detail
