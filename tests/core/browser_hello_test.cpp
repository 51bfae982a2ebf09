// Our ClientHello against the browser it imitates: Debian's chromium is started headless
// against a local listener that keeps its first TLS record, and our hello for the same name is
// built in the same run. Both are reduced to what a fingerprint sees (JA4, and each
// extension's body with GREASE values, key bytes and random bytes replaced by their shape), so
// the next browser version shows up here as a failing test rather than as a silent drift.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tls13/handshake.hpp"
#include "tls13/messages.hpp"

namespace vlm::core::tls13 {
namespace {

constexpr const char* kName = "line.velmora.test";

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

uint16_t u16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

struct Hello {
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, Bytes>> extensions;  // in the order sent
};

// A ClientHello handshake message (type, length, body) split into its lists; throws nothing,
// fails the test on malformed input.
Hello parseHello(ByteView m) {
  Hello h;
  EXPECT_GE(m.size(), 4u + 2 + 32 + 1);
  if (m.size() < 39 || m[0] != 1) return h;
  size_t at = 4 + 2 + 32;
  at += 1 + m[at];
  const size_t suitesLen = u16(m, at);
  for (size_t i = 0; i < suitesLen; i += 2) h.suites.push_back(u16(m, at + 2 + i));
  at += 2 + suitesLen;
  at += 1 + m[at];
  const size_t end = at + 2 + u16(m, at);
  at += 2;
  EXPECT_EQ(end, m.size());
  while (at + 4 <= end) {
    const uint16_t type = u16(m, at);
    const size_t len = u16(m, at + 2);
    h.extensions.emplace_back(type, Bytes(m.begin() + static_cast<ptrdiff_t>(at + 4), m.begin() + static_cast<ptrdiff_t>(at + 4 + len)));
    at += 4 + len;
  }
  return h;
}

std::string sha12(const std::string& text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::vector<uint16_t> list16(ByteView b, size_t lenWidth) {
  std::vector<uint16_t> out;
  if (b.size() < lenWidth) return out;
  for (size_t i = lenWidth; i + 1 < b.size(); i += 2) out.push_back(u16(b, i));
  return out;
}

std::string ja4(const Hello& h) {
  std::vector<uint16_t> suites, exts, sigs;
  for (uint16_t s : h.suites) {
    if (!isGrease(s)) suites.push_back(s);
  }
  std::string alpn = "00", version = "00";
  bool sni = false;
  for (const auto& [type, body] : h.extensions) {
    if (isGrease(type)) continue;
    exts.push_back(type);
    if (type == 0) sni = true;
    if (type == 16 && body.size() > 3) alpn = fmt::format("{}{}", char(body[3]), char(body[2 + body[2]]));
    if (type == 13) {
      for (uint16_t s : list16(body, 2)) {
        if (!isGrease(s)) sigs.push_back(s);
      }
    }
    if (type == 43) {
      uint16_t best = 0;
      for (uint16_t v : list16(body, 1)) {
        if (!isGrease(v)) best = std::max(best, v);
      }
      version = best == 0x0304 ? "13" : best == 0x0303 ? "12" : "00";
    }
  }
  auto joined = [](std::vector<uint16_t> v, bool sort) {
    if (sort) std::sort(v.begin(), v.end());
    std::string out;
    for (uint16_t x : v) out += (out.empty() ? "" : ",") + fmt::format("{:04x}", x);
    return out;
  };
  std::vector<uint16_t> hashed;
  for (uint16_t e : exts) {
    if (e != 0 && e != 16) hashed.push_back(e);
  }
  return fmt::format("t{}{}{:02}{:02}{}_{}_{}", version, sni ? 'd' : 'i', suites.size(), exts.size(), alpn, sha12(joined(suites, true)),
                     sha12(joined(hashed, true) + "_" + joined(sigs, false)));
}

// Each extension's body as a fingerprint sees it: GREASE values as "G", key shares and the
// ECH payload as their lengths.
std::map<std::string, std::string> shape(const Hello& h) {
  std::map<std::string, std::string> out;
  auto values = [](const std::vector<uint16_t>& v) {
    std::string s;
    for (uint16_t x : v) s += isGrease(x) ? std::string(" G") : fmt::format(" {:04x}", x);
    return s;
  };
  out["suites"] = values(h.suites);
  for (size_t i = 0; i < h.extensions.size(); ++i) {
    const auto& [type, body] = h.extensions[i];
    std::string key = isGrease(type) ? (i == 0 ? "grease-first" : i + 1 == h.extensions.size() ? "grease-last" : "grease-inside") : fmt::format("{:04x}", type);
    std::string v;
    ByteView b(body);
    if (isGrease(type)) {
      v = fmt::format("{} bytes", body.size());
    } else if (type == 10 || type == 13) {
      v = values(list16(b, 2));
    } else if (type == 43) {
      v = values(list16(b, 1));
    } else if (type == 51) {
      for (size_t at = 2; at + 4 <= b.size(); at += 4 + u16(b, at + 2)) {
        v += fmt::format(" {}:{}", isGrease(u16(b, at)) ? std::string("G") : fmt::format("{:04x}", u16(b, at)), u16(b, at + 2));
      }
    } else if (type == 0xfe0d && b.size() > 8) {
      // Outer, suite and the sizes of the encapsulated key and payload; the config id and the
      // bytes are random.
      v = fmt::format("type {} kdf {:04x} aead {:04x} enc {} payload {}", b[0], u16(b, 1), u16(b, 3), u16(b, 6), b.size() - 8 - u16(b, 6) - 2);
    } else {
      for (uint8_t x : body) v += fmt::format("{:02x}", x);
    }
    out[key] = v;
  }
  return out;
}

// The first record of the first connection to a listener, from chromium started headless on
// https://kName:port/ with every other name unresolvable (nothing leaves the machine).
Bytes captureBrowserHello(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    error = "no listener";
    ::close(fd);
    return {};
  }
  char dir[] = "/tmp/vlm-browser-hello-XXXXXX";
  if (!::mkdtemp(dir)) {
    error = "no profile folder";
    ::close(fd);
    return {};
  }
  const std::string url = fmt::format("https://{}:{}/", kName, ntohs(a.sin_port));
  const std::string rules = fmt::format("--host-resolver-rules=MAP {} 127.0.0.1, MAP * ~NOTFOUND", kName);
  const std::string profile = fmt::format("--user-data-dir={}", dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its own group, so one kill reaches the helpers it forks as well.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("chromium", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-quic", rules.c_str(), profile.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // both sides set it, so the group exists before any kill below
  Bytes record;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) == 1) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint8_t buf[16384 + 5];
    size_t have = 0;
    while (c >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) != 1) continue;
      const ssize_t n = ::recv(c, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += size_t(n);
      if (have >= 5 && have >= 5 + size_t(u16(ByteView(buf, have), 3))) {
        record.assign(buf, buf + 5 + u16(ByteView(buf, have), 3));
        break;
      }
    }
    if (c >= 0) ::close(c);
  }
  if (record.empty()) error = "chromium sent no TLS record within 30 s";
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  // The browser's helpers are not our children: they may still be writing into the profile while
  // they die, so removal is retried until the folder stays gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (std::filesystem::remove_all(dir, ec), ec && std::chrono::steady_clock::now() < until) {
    ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return record;
}

TEST(BrowserHello, OursHasTheShapeAndJa4OfTheBrowserOnThisMachine) {
  std::string error;
  const Bytes record = captureBrowserHello(error);
  ASSERT_FALSE(record.empty()) << error;
  ASSERT_EQ(record[0], 22);
  const Hello browser = parseHello(ByteView(record).subspan(5));
  auto ours = chromeHandshake(kName, {}, nullptr);
  ASSERT_TRUE(ours);
  const Hello mine = parseHello(ours->clientHello);

  const std::string browserJa4 = ja4(browser);
  std::printf("browser JA4 %s\n", browserJa4.c_str());
  EXPECT_EQ(ja4(mine), browserJa4);
  const auto want = shape(browser);
  const auto got = shape(mine);
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (key == "fe0d" && it != got.end()) {
      // The ECH GREASE payload length is drawn per connection (144, 176, 208 or 240 bytes).
      EXPECT_EQ(it->second.substr(0, it->second.find(" payload")), value.substr(0, value.find(" payload")));
      continue;
    }
    EXPECT_TRUE(it != got.end() && it->second == value) << "extension " << key << ": browser" << value << ", ours "
                                                        << (it == got.end() ? std::string("(missing)") : it->second);
  }
  for (const auto& [key, value] : got) EXPECT_TRUE(want.count(key)) << "extension " << key << " only in ours";
}

// The order of extensions is drawn per connection, as the browser does, with GREASE first and last.
TEST(BrowserHello, ExtensionOrderIsShuffledPerConnection) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    auto o = chromeHandshake(kName, {}, nullptr);
    ASSERT_TRUE(o);
    const Hello h = parseHello(o->clientHello);
    std::vector<uint16_t> order;
    for (const auto& e : h.extensions) order.push_back(e.first);
    ASSERT_GE(order.size(), 3u);
    EXPECT_TRUE(isGrease(order.front()) && isGrease(order.back()));
    order.erase(order.begin());
    order.pop_back();
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 4u);
}

}  // namespace
}  // namespace vlm::core::tls13
