// The TUN inbound's packet handling and the DNS module: rewritten packets keep valid
// checksums (checked by a full recomputation), malformed packets and DNS messages are
// refused, and the resolver picks servers by rule, caches per server when told to and
// answers a failure with SERVFAIL, against a UDP server on loopback.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "dns/message.hpp"
#include "dns/resolver.hpp"
#include "service/service.hpp"
#include "tun/packet.hpp"

namespace vlm::core {
namespace {

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// A TCP SYN with a valid checksum, built by hand.
std::vector<uint8_t> tcpSyn(const IpAddr& src, uint16_t sport, const IpAddr& dst, uint16_t dport, std::vector<uint8_t> payload = {}) {
  auto udp = tun::buildUdp(src, sport, dst, dport, payload);
  const size_t header = src.v6 ? 40 : 20;
  std::vector<uint8_t> p(udp.begin(), udp.begin() + static_cast<long>(header));
  std::vector<uint8_t> tcp(20, 0);
  tcp[0] = static_cast<uint8_t>(sport >> 8), tcp[1] = static_cast<uint8_t>(sport);
  tcp[2] = static_cast<uint8_t>(dport >> 8), tcp[3] = static_cast<uint8_t>(dport);
  tcp[12] = 5 << 4;
  tcp[13] = tun::kTcpSyn;
  p.insert(p.end(), tcp.begin(), tcp.end());
  p.insert(p.end(), payload.begin(), payload.end());
  const size_t total = p.size();
  if (src.v6) {
    p[4] = static_cast<uint8_t>((total - 40) >> 8), p[5] = static_cast<uint8_t>(total - 40);
    p[6] = tun::kTcp;
  } else {
    p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total);
    p[9] = tun::kTcp;
    p[10] = p[11] = 0;
  }
  // Checksums: fill both by the rule that a valid packet sums to 0xffff.
  auto fix = [&](size_t at, size_t from, size_t len, uint64_t extra) {
    uint64_t s = extra;
    for (size_t i = from; i + 1 < from + len; i += 2) s += static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    if (len % 2) s += static_cast<uint16_t>(p[from + len - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    const uint16_t c = static_cast<uint16_t>(~s);
    p[at] = static_cast<uint8_t>(c >> 8), p[at + 1] = static_cast<uint8_t>(c);
  };
  if (!src.v6) fix(10, 0, 20, 0);
  uint64_t pseudo = tun::kTcp + (total - header);
  const size_t n = src.v6 ? 16 : 4;
  for (size_t i = 0; i < n; i += 2) pseudo += (src.bytes[i] << 8 | src.bytes[i + 1]) + (dst.bytes[i] << 8 | dst.bytes[i + 1]);
  fix(header + 16, header, total - header, pseudo);
  return p;
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  const Case cases[] = {
      {"tcp v4", tcpSyn(ip("172.29.0.1"), 40000, ip("93.184.216.34"), 443, {1, 2, 3})},
      {"tcp v6", tcpSyn(ip("fdfe:dcba:9877::1"), 40000, ip("2001:db8::7"), 443, {9})},
      {"udp v4", tun::buildUdp(ip("172.29.0.1"), 5353, ip("223.5.5.5"), 53, std::vector<uint8_t>{1, 2, 3, 4, 5})},
      {"udp v6 odd length", tun::buildUdp(ip("fdfe:dcba:9877::1"), 5353, ip("2001:db8::1"), 53, std::vector<uint8_t>{7})},
  };
  for (const auto& c : cases) {
    auto bytes = c.packet;
    auto p = tun::parse(bytes);
    ASSERT_TRUE(p) << c.name;
    ASSERT_TRUE(tun::checksumsValid(bytes, *p)) << c.name;
    const bool v6 = p->src.v6;
    const IpAddr a = ip(v6 ? "fdfe:dcba:9877::2" : "172.29.0.2"), b = ip(v6 ? "fdfe:dcba:9877::1" : "172.29.0.1");
    tun::rewrite(bytes, *p, a, 10001, b, 34567);
    auto q = tun::parse(bytes);
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->src, a) << c.name;
    EXPECT_EQ(q->dst, b) << c.name;
    EXPECT_EQ(q->srcPort, 10001) << c.name;
    EXPECT_EQ(q->dstPort, 34567) << c.name;
    EXPECT_TRUE(tun::checksumsValid(bytes, *q)) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(q->payloadOffset), bytes.end()),
              std::vector<uint8_t>(c.packet.begin() + static_cast<long>(p->payloadOffset), c.packet.end()))
        << c.name;
  }
}

TEST(TunPacket, RefusesWhatItCannotCarry) {
  const auto good = tun::buildUdp(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2, std::vector<uint8_t>{1, 2});
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"version 5", with([](auto& b) { b[0] = 0x55; })},
      {"header length under 20", with([](auto& b) { b[0] = 0x44; })},
      {"total length past the buffer", with([](auto& b) { b[3] = static_cast<uint8_t>(b[3] + 1); })},
      {"a fragment", with([](auto& b) { b[6] = 0x20; })},
      {"a later fragment", with([](auto& b) { b[7] = 0x08; })},
      {"icmp", with([](auto& b) { b[9] = 1; })},
      {"udp length past the packet", with([](auto& b) { b[25] = static_cast<uint8_t>(b[25] + 1); })},
      {"udp length under 8", with([](auto& b) { b[24] = 0, b[25] = 7; })},
      {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"v6 extension header", with([](auto&) {})},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "v6 extension header") {
      auto v6 = tun::buildUdp(ip("::1"), 1, ip("::2"), 2, std::vector<uint8_t>{});
      v6[6] = 0;  // hop-by-hop options
      EXPECT_FALSE(tun::parse(v6)) << c.name;
      continue;
    }
    EXPECT_FALSE(tun::parse(c.bytes)) << c.name;
  }
  auto tcp = tcpSyn(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2);
  tcp[32] = 4 << 4;  // data offset under 20 bytes
  EXPECT_FALSE(tun::parse(tcp));
  EXPECT_TRUE(tun::buildUdp(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2, std::vector<uint8_t>(tun::kMaxUdpPayload + 1)).empty());
}

std::vector<uint8_t> query(const std::string& name, uint16_t type = dns::kTypeA, uint16_t id = 0x1234) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, static_cast<uint8_t>(type), 0, 1});
  return q;
}

TEST(DnsMessage, QueriesAndReplies) {
  auto q = query("WWW.Example.COM");
  auto parsed = dns::parseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "www.example.com");
  EXPECT_EQ(parsed->id, 0x1234);

  auto reply = dns::addressReply(q, *parsed, {ip("1.2.3.4"), ip("2001:db8::1"), ip("5.6.7.8")}, 120);
  auto r = dns::parseResponse(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_EQ(r->minTtl, 120u);
  ASSERT_EQ(r->addresses.size(), 2u);  // only the type asked for
  EXPECT_EQ(r->addresses[1].str(), "5.6.7.8");
  auto fail = dns::errorReply(q, *parsed, dns::kServFail);
  EXPECT_EQ(dns::parseResponse(fail)->rcode, dns::kServFail);
  EXPECT_FALSE(dns::parseQuery(fail));  // a response is no query

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto pointerLoop = query("a.b");
  pointerLoop[12] = 0xc0, pointerLoop[13] = 12;  // points at itself
  auto forward = query("a.b");
  forward[12] = 0xc0, forward[13] = 20;  // points ahead, into the class
  // Points ahead at a well-formed name: refused for pointing forward alone.
  std::vector<uint8_t> forwardToName(forward.begin(), forward.begin() + 12);
  forwardToName.insert(forwardToName.end(), {0xc0, 14, 1, 'a', 1, 'b', 0, 0, 1, 0, 1});
  auto dotInLabel = query("x");
  dotInLabel[13] = '.';
  auto newline = query("x");
  newline[13] = '\n';
  auto twoQuestions = query("a.b");
  twoQuestions[5] = 2;
  auto tooLong = query(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'));
  const Case refused[] = {
      {"short", {0, 1, 2}},
      {"pointer loop", pointerLoop},
      {"pointer forward", forward},
      {"pointer forward to a good name", forwardToName},
      {"dot inside a label", dotInLabel},
      {"control byte", newline},
      {"two questions", twoQuestions},
      {"name over 255 bytes", tooLong},
      {"cut in the question", std::vector<uint8_t>(q.begin(), q.end() - 2)},
  };
  for (const auto& c : refused) EXPECT_FALSE(dns::parseQuery(c.bytes)) << c.name;
}

// A UDP DNS server on loopback that counts queries and answers each name with a fixed address.
class CountingServer {
 public:
  CountingServer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      asio::ip::udp::endpoint peer;
      for (;;) {
        std::error_code ec;
        const size_t n = socket_.receive_from(asio::buffer(buf), peer, 0, ec);
        if (ec) return;
        std::span<const uint8_t> q(buf.data(), n);
        auto parsed = dns::parseQuery(q);
        if (!parsed) continue;
        ++count;
        {
          std::lock_guard lock(idsLock);
          ids.push_back(parsed->id);
        }
        if (parsed->name == "silent.test") continue;
        std::vector<uint8_t> reply = dns::addressReply(q, *parsed, {ip("192.0.2.9")}, 300);
        if (parsed->name == "spoofed.test") {
          // The right id, but the answer to another question, as a forger racing the server
          // would send.
          auto other = query("elsewhere.test");
          dns::setId(other, parsed->id);
          reply = dns::addressReply(other, *dns::parseQuery(other), {ip("203.0.113.66")}, 3600);
        }
        if (parsed->name == "misid.test") {
          // The right question under another id first, as a forger who cannot see the id
          // sends it; the server's own answer follows.
          auto forged = dns::addressReply(q, *parsed, {ip("203.0.113.66")}, 3600);
          dns::setId(forged, static_cast<uint16_t>(parsed->id ^ 0x8000));
          socket_.send_to(asio::buffer(forged), peer, 0, ec);
        }
        socket_.send_to(asio::buffer(reply), peer, 0, ec);
      }
    });
  }
  ~CountingServer() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::atomic<int> count{0};
  std::vector<uint16_t> seenIds() {
    std::lock_guard lock(idsLock);
    return ids;
  }

 private:
  std::mutex idsLock;
  std::vector<uint16_t> ids;  // as the server saw them
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
};

std::unique_ptr<Service> serviceWith(const std::string& dns) {
  auto c = parseConfig(R"({"dns":)" + dns + "}");
  EXPECT_TRUE(c) << c.error();
  auto s = Service::make(std::move(*c));
  return std::move(*s);
}

std::vector<uint8_t> ask(Service& svc, DnsResolver& r, const std::vector<uint8_t>& q) {
  std::vector<uint8_t> out;
  asio::co_spawn(svc.io(), [&]() -> asio::awaitable<void> { out = co_await r.exchange(q, ConnTag{}); }, asio::detached);
  svc.io().restart();
  svc.io().run();
  return out;
}

TEST(DnsResolver, RulesCacheAndFailures) {
  CountingServer a, b;
  for (bool independent : {false, true}) {
    SCOPED_TRACE(independent ? "independent cache" : "shared cache");
    a.count = b.count = 0;
    auto svc = serviceWith(fmt::format(R"({{"servers":[{{"type":"udp","tag":"a","server":"127.0.0.1","server_port":{}}},
      {{"type":"udp","tag":"b","server":"127.0.0.1","server_port":{}}}],
      "rules":[{{"domain_suffix":"inside.test","server":"a"}}],"final":"b","independent_cache":{}}})",
                                       a.port(), b.port(), independent));
    DnsResolver r(*svc);
    EXPECT_EQ(r.serverFor("x.inside.test"), 0u);
    EXPECT_EQ(r.serverFor("outside.test"), 1u);
    EXPECT_EQ(r.serverFor("notinside.test"), 1u);  // a suffix ends at a label boundary

    auto first = ask(*svc, r, query("www.inside.test", dns::kTypeA, 1));
    auto second = ask(*svc, r, query("WWW.inside.test", dns::kTypeA, 2));
    EXPECT_EQ(a.count, 1);  // the second came from the cache
    ASSERT_TRUE(dns::parseResponse(second));
    EXPECT_EQ(dns::parseResponse(second)->id, 2);  // under the asker's own id
    EXPECT_EQ(dns::parseResponse(second)->addresses.at(0).str(), "192.0.2.9");
    ask(*svc, r, query("www.inside.test", dns::kTypeAAAA, 3));
    EXPECT_EQ(a.count, 2);  // another type is another entry
    ask(*svc, r, query("other.test", dns::kTypeA, 4));
    ask(*svc, r, query("other.test", dns::kTypeA, 5));
    EXPECT_EQ(b.count, 1);
  }
}

TEST(DnsResolver, SilentServerGivesServfailInTime) {
  CountingServer a;
  auto svc = serviceWith(fmt::format(R"({{"servers":[{{"type":"udp","tag":"a","server":"127.0.0.1","server_port":{}}}]}})", a.port()));
  DnsResolver r(*svc, std::chrono::milliseconds(200));
  auto reply = ask(*svc, r, query("silent.test"));
  ASSERT_TRUE(dns::parseResponse(reply));
  EXPECT_EQ(dns::parseResponse(reply)->rcode, dns::kServFail);
  ask(*svc, r, query("silent.test"));
  EXPECT_EQ(a.count, 2);  // a failure is not cached
  // An answer under the right id to another question is no answer, and nothing is cached.
  for (int i = 0; i < 2; ++i) {
    reply = ask(*svc, r, query("spoofed.test", dns::kTypeA, 0x1234));
    ASSERT_TRUE(dns::parseResponse(reply));
    EXPECT_EQ(dns::parseResponse(reply)->rcode, dns::kServFail);
    EXPECT_EQ(dns::parseResponse(reply)->id, 0x1234);
  }
  EXPECT_EQ(a.count, 4);
  // An answer to the question under another id is passed over; the server's own is taken.
  reply = ask(*svc, r, query("misid.test", dns::kTypeA, 0x2345));
  ASSERT_TRUE(dns::parseResponse(reply));
  EXPECT_EQ(dns::parseResponse(reply)->id, 0x2345);
  ASSERT_EQ(dns::parseResponse(reply)->addresses.size(), 1u);
  EXPECT_EQ(dns::parseResponse(reply)->addresses[0].str(), "192.0.2.9");
  EXPECT_EQ(a.count, 5);
  // The server sees ids of the resolver's own, not the asker's (each was 0x1234); one may
  // match by chance.
  auto ids = a.seenIds();
  EXPECT_LE(std::count(ids.begin(), ids.end(), 0x1234), 1);
  EXPECT_TRUE(ask(*svc, r, std::vector<uint8_t>{1, 2, 3}).empty());  // not a query: no answer
}

}  // namespace
}  // namespace vlm::core
