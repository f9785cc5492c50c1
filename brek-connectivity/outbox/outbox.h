#pragma once
// A bounded queue from many producers to one consumer, with a shared "invalid"
// mark. The consumer (typically the writer of one network subscriber) gives up
// on its subscriber once the mark is set, rather than deliver a stream with
// holes. Producers never wait in try_send, so one slow subscriber cannot stall
// a fan-out; a refused item always comes back to the caller.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace brek::outbox {

// The mark shared by every copy of one outbox's sender (and its receiver).
// False at creation; once set it stays set.
class Invalidation {
public:
    Invalidation();
    // Release ordering: a consumer that sees the mark sees what the
    // invalidating producer did before setting it.
    void invalidate() const;
    bool is_invalid() const;

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

enum class SendErrorKind { Full, Disconnected };

// A refused send: why, and the item handed back.
template <typename T>
struct SendError {
    SendErrorKind kind;
    T item;

    bool full() const { return kind == SendErrorKind::Full; }
    bool disconnected() const { return kind == SendErrorKind::Disconnected; }
};

template <typename T>
using SendResult = std::expected<void, SendError<T>>;

enum class RecvStatus { Item, Timeout, Closed };

namespace detail {

template <typename T>
struct Channel {
    explicit Channel(size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::condition_variable ready;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 1;
    size_t waiting = 0;  // receivers blocked for an item (a hand-over channel needs one)
    bool receiver_alive = true;
};

enum class Put { Accepted, NoRoom, Gone };

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender(const Sender& other)
        : m_chan(other.m_chan), m_invalidation(other.m_invalidation), m_invalidate_when_full(other.m_invalidate_when_full) {
        if (m_chan) {
            std::lock_guard lock(m_chan->mu);
            ++m_chan->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_chan, other.m_chan);
        std::swap(m_invalidation, other.m_invalidation);
        std::swap(m_invalidate_when_full, other.m_invalidate_when_full);
        return *this;
    }
    ~Sender() { release(); }

    // A sender on the same channel, mark and overflow rule.
    Sender clone() const { return Sender(*this); }

    // Queues the item without waiting. Full: the queue has no room (and, when
    // the outbox invalidates on overflow, it is now invalid). Disconnected: the
    // receiver is gone, or the outbox invalidates on overflow and is invalid.
    SendResult<T> try_send(T item) {
        if (m_invalidate_when_full && m_invalidation.is_invalid()) return refuse(SendErrorKind::Disconnected, std::move(item));
        switch (put(item)) {
            case detail::Put::Accepted: return {};
            case detail::Put::Gone: return refuse(SendErrorKind::Disconnected, std::move(item));
            case detail::Put::NoRoom: break;
        }
        if (m_invalidate_when_full) m_invalidation.invalidate();
        return refuse(SendErrorKind::Full, std::move(item));
    }

    // Queues the item, waiting for room in 1 ms steps until the deadline. An
    // outbox that is invalid, or a deadline that has passed, invalidates the
    // outbox and disconnects, whatever the overflow rule. Polls instead of
    // blocking so an invalidation by another producer is seen within 1 ms; no
    // lock is held while sleeping.
    SendResult<T> send_until(T item, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (m_invalidation.is_invalid() || std::chrono::steady_clock::now() >= deadline) {
                m_invalidation.invalidate();
                return refuse(SendErrorKind::Disconnected, std::move(item));
            }
            switch (put(item)) {
                case detail::Put::Accepted: return {};
                case detail::Put::Gone: return refuse(SendErrorKind::Disconnected, std::move(item));
                case detail::Put::NoRoom: break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const Invalidation& invalidation() const { return m_invalidation; }
    bool invalidate_when_full() const { return m_invalidate_when_full; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity, bool invalidate_when_full);

    Sender(std::shared_ptr<detail::Channel<T>> chan, Invalidation invalidation, bool invalidate_when_full)
        : m_chan(std::move(chan)), m_invalidation(std::move(invalidation)), m_invalidate_when_full(invalidate_when_full) {}

    static SendResult<T> refuse(SendErrorKind kind, T&& item) {
        return std::unexpected(SendError<T>{kind, std::move(item)});
    }

    // Moves the item in only when it is accepted.
    detail::Put put(T& item) {
        if (!m_chan) return detail::Put::Gone;
        {
            std::lock_guard lock(m_chan->mu);
            if (!m_chan->receiver_alive) return detail::Put::Gone;
            const size_t room = m_chan->capacity ? m_chan->capacity : m_chan->waiting;
            if (m_chan->items.size() >= room) return detail::Put::NoRoom;
            m_chan->items.push_back(std::move(item));
        }
        m_chan->ready.notify_one();
        return detail::Put::Accepted;
    }

    void release() {
        if (!m_chan) return;
        bool last = false;
        {
            std::lock_guard lock(m_chan->mu);
            last = --m_chan->senders == 0;
        }
        if (last) m_chan->ready.notify_all();
        m_chan.reset();
    }

    std::shared_ptr<detail::Channel<T>> m_chan;
    Invalidation m_invalidation;
    bool m_invalidate_when_full = false;
};

// The consumer's end. Items arrive in the order they were accepted; dropping
// the receiver drops what is still queued and disconnects every sender.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_chan = std::move(other.m_chan);
            m_invalidation = std::move(other.m_invalidation);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next item; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::optional<T> out;
        wait(std::nullopt, out);
        return out;
    }

    // Waits until the deadline at most.
    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        return wait(deadline, out);
    }

    // Takes an item only if one is queued now.
    RecvStatus try_recv(std::optional<T>& out) {
        std::lock_guard lock(m_chan->mu);
        if (!m_chan->items.empty()) {
            out.emplace(std::move(m_chan->items.front()));
            m_chan->items.pop_front();
            return RecvStatus::Item;
        }
        return m_chan->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    }

    const Invalidation& invalidation() const { return m_invalidation; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity, bool invalidate_when_full);

    Receiver(std::shared_ptr<detail::Channel<T>> chan, Invalidation invalidation)
        : m_chan(std::move(chan)), m_invalidation(std::move(invalidation)) {}

    RecvStatus wait(std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<T>& out) {
        std::unique_lock lock(m_chan->mu);
        ++m_chan->waiting;
        for (;;) {
            if (!m_chan->items.empty()) {
                out.emplace(std::move(m_chan->items.front()));
                m_chan->items.pop_front();
                --m_chan->waiting;
                return RecvStatus::Item;
            }
            if (m_chan->senders == 0) {
                --m_chan->waiting;
                return RecvStatus::Closed;
            }
            if (!deadline) {
                m_chan->ready.wait(lock);
            } else if (m_chan->ready.wait_until(lock, *deadline) == std::cv_status::timeout && m_chan->items.empty()) {
                --m_chan->waiting;
                return m_chan->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
            }
        }
    }

    void close() {
        if (!m_chan) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_chan->mu);
            m_chan->receiver_alive = false;
            dropped.swap(m_chan->items);
        }
        m_chan.reset();
    }

    std::shared_ptr<detail::Channel<T>> m_chan;
    Invalidation m_invalidation;
};

// A new outbox. Capacity 0 makes a hand-over channel: an item is accepted
// only while the consumer is waiting for one.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity, bool invalidate_when_full) {
    auto chan = std::make_shared<detail::Channel<T>>(capacity);
    Invalidation mark;
    return {Sender<T>(chan, mark, invalidate_when_full), Receiver<T>(chan, mark)};
}

}  // namespace brek::outbox
