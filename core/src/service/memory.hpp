// The core's memory once a load has gone. glibc keeps freed heap memory for reuse and, after
// the first large block is freed, raises its mmap threshold (up to 32 MiB), so the relay's
// buffers (up to 256 KiB each) move into the heap, where a burst of connections leaves the
// process near its peak size for good. A fixed threshold keeps every such buffer in a mapping
// of its own, returned when freed; what the small blocks leave free in the heap is handed back
// by trimming it now and then. Both are no-ops under a sanitizer's allocator.
#pragma once

#include <asio.hpp>

#include <chrono>

namespace vlm::core::memory {

// Once, at start, before the first connection.
void keepLargeBlocksMapped();
// Hands free heap memory back to the system every `period` for as long as `io` runs; a
// trim of a heap with little free is a few microseconds.
void trimPeriodically(asio::io_context& io, std::chrono::milliseconds period);

}  // namespace vlm::core::memory
