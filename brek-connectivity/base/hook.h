#pragma once
// A process-wide callback a higher layer installs and a lower one calls: one
// slot behind a mutex, read as a shared snapshot so a call never holds the lock
// and a replacement never pulls the function out from under a running call.
//
// `Hook<void(int)>` holds a std::function; `Hook<Handlers>` holds any value (a
// struct of functions, say). Installing an empty function clears the slot.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace brek {

template <typename Sig>
class Hook {
public:
    using Value = std::conditional_t<std::is_function_v<Sig>, std::function<Sig>, Sig>;

    void set(Value value) {
        std::shared_ptr<const Value> next;
        if constexpr (std::is_constructible_v<bool, const Value&>) {
            if (value) next = std::make_shared<const Value>(std::move(value));
        } else {
            next = std::make_shared<const Value>(std::move(value));
        }
        std::lock_guard lock(m_mutex);
        m_value = std::move(next);
    }

    // Changes the installed value in place under the slot's lock (starting from
    // a default value when none is installed), so two partial installs never
    // lose each other's half.
    template <typename F>
    void update(F&& change) {
        std::lock_guard lock(m_mutex);
        Value next = m_value ? *m_value : Value{};
        change(next);
        m_value = std::make_shared<const Value>(std::move(next));
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_value.reset();
    }

    // The installed value (null when none), safe to use after the slot changes.
    std::shared_ptr<const Value> get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Value> m_value;
};

}  // namespace brek
