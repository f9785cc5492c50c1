#pragma once
// A process-wide callback a higher layer installs and a lower one calls: one
// slot behind a mutex, read as a shared snapshot so a call never holds the lock
// and a replacement never pulls the function out from under a running call.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace brek {

template <typename Sig>
class Hook {
public:
    using Function = std::function<Sig>;

    // Installs `f`; an empty function clears the slot.
    void set(Function f) {
        auto next = f ? std::make_shared<const Function>(std::move(f)) : nullptr;
        std::lock_guard lock(m_mutex);
        m_function = std::move(next);
    }

    void clear() { set(Function{}); }

    // The installed function (null when none), safe to call after the slot changes.
    std::shared_ptr<const Function> get() const {
        std::lock_guard lock(m_mutex);
        return m_function;
    }

    explicit operator bool() const { return get() != nullptr; }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Function> m_function;
};

}  // namespace brek
