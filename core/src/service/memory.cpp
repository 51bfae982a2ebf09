#include "service/memory.hpp"

#include <malloc.h>

#include <memory>

namespace vlm::core::memory {
namespace {

// Smaller than the relay's first buffer (16 KiB) doubled twice: a buffer that has grown is
// mapped, the many small allocations of a connection are not.
constexpr int kMapFrom = 64 * 1024;

void arm(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period) {
  timer->expires_after(period);
  timer->async_wait([timer, period](const std::error_code& ec) {
    if (ec) return;
    ::malloc_trim(0);
    arm(timer, period);
  });
}

}  // namespace

void keepLargeBlocksMapped() { ::mallopt(M_MMAP_THRESHOLD, kMapFrom); }

void trimPeriodically(asio::io_context& io, std::chrono::milliseconds period) {
  arm(std::make_shared<asio::steady_timer>(io), period);
}

}  // namespace vlm::core::memory
