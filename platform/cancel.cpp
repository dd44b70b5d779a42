/*
 * Keeps the stop request in one atomic flag; relaxed ordering is enough because the flag's value
 * is the whole message and publishes no other data.
 */
#include "platform/cancel.h"

#include <atomic>

namespace velmaro {

namespace {
std::atomic<bool> gCancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
}  // namespace

void RequestCancel() noexcept { gCancel.store(true, std::memory_order_relaxed); }
bool CancelRequested() noexcept { return gCancel.load(std::memory_order_relaxed); }
void ResetCancel() noexcept { gCancel.store(false, std::memory_order_relaxed); }

}  // namespace velmaro
