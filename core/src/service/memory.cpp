/*
 * Trims the heap on a timer that re-arms itself after each run.
 */
#include "service/memory.hpp"

#include <memory>

#include "platform/platform.hpp"

namespace vlm::core::memory {
namespace {

void arm(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period) {
  timer->expires_after(period);
  // The handler's copy of `timer` keeps it alive while the wait is pending; a failed wait ends the
  // chain.
  timer->async_wait([timer, period](const std::error_code& ec) {
    if (ec) return;
    platform::trimHeap();
    arm(timer, period);
  });
}

}  // namespace

void keepLargeBlocksMapped() { platform::keepLargeBlocksMapped(); }

void trimPeriodically(asio::io_context& io, std::chrono::milliseconds period) {
  arm(std::make_shared<asio::steady_timer>(io), period);
}

}  // namespace vlm::core::memory
