// getaddrinfo with a deadline, shared by the systems' socket files (both have getaddrinfo; the
// header that declares it is the system's, so it comes in through `addrinfo` from the caller's
// includes). The lookup runs on a helper thread that owns its result jointly with the caller,
// so a caller that gives up leaves nothing dangling.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket.hpp"

namespace vlm::platform {

template <typename ErrorText>
Result<std::vector<SocketAddress>> lookupOnHelper(const std::string& host, const std::string& port, Deadline deadline,
                                                  ErrorText errorText) {
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) return fail("invalid address");
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<SocketAddress> list;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<SocketAddress> out;
    for (const addrinfo* ai = rc == 0 ? list : nullptr; ai; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
      SocketAddress a;
      a.family = ai->ai_family;
      a.length = static_cast<int>(ai->ai_addrlen);
      std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
      out.push_back(a);
    }
    if (list) freeaddrinfo(list);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->list = std::move(out);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return fail("lookup " + host + ": timed out");
  if (lookup->rc != 0) return fail("lookup " + host + ": " + errorText(lookup->rc));
  return lookup->list;
}

}  // namespace vlm::platform
