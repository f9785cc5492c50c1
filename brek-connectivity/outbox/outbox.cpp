#include "outbox.h"

#include <atomic>

namespace brek::outbox {

Invalidation::Invalidation() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}

void Invalidation::invalidate() const { m_flag->store(true, std::memory_order_release); }

bool Invalidation::is_invalid() const { return m_flag->load(std::memory_order_acquire); }

}  // namespace brek::outbox
