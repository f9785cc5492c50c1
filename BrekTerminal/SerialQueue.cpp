#include "SerialQueue.h"

#include <pthread.h>

SerialQueue::SerialQueue(std::string name) : m_name(std::move(name)) {
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    stop();
    if (m_thread.joinable()) {
        if (isCurrent()) m_thread.detach();
        else m_thread.join();
    }
}

void SerialQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_work.emplace(std::make_pair(Clock::now() + delay, m_seq++), std::move(work));
    }
    m_cv.notify_one();
}

void SerialQueue::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_work.clear();
    }
    m_cv.notify_all();
}

void SerialQueue::run() {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_work.empty()) {
            m_cv.wait(lock);
            continue;
        }
        auto first = m_work.begin();
        if (first->first.first > Clock::now()) {
            m_cv.wait_until(lock, first->first.first);
            continue;
        }
        auto work = std::move(first->second);
        m_work.erase(first);
        lock.unlock();
        work();
        lock.lock();
    }
}
