#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ip.hpp"
#include "net/public_suffix.hpp"
#include "net/tcp_connect.hpp"
#include "net/url.hpp"

namespace vlm::net {
namespace {

TEST(IpTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},        // longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},                  // mapped prints as IPv4
      {"::ffff:c000:0201", "192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ipText(*ip), c.out) << c.in;
  }
}

TEST(IpTest, CidrNeedsAnAddressAndAPrefixInRange) {
  EXPECT_TRUE(parseCidr("1.0.1.0/24"));
  EXPECT_TRUE(parseCidr("1.0.1.7/24"));  // host bits are allowed
  EXPECT_TRUE(parseCidr("0.0.0.0/0"));
  EXPECT_TRUE(parseCidr("2400:da00::/32"));
  EXPECT_TRUE(parseCidr("::/128"));
  for (const char* bad : {"1.0.1.0/33", "1.0.1.0/", "1.0.1.0/08", "1.0.1.0/2a", "1.0.1/24", "::/129", "/8",
                          "1.0.1.0", "1.0.1.0/24/1", "1.0.1.0/-1"}) {
    EXPECT_FALSE(parseCidr(bad)) << bad;
  }
  auto c = parseCidr("10.1.2.3/8");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->prefix, 8);
  EXPECT_EQ(ipText(c->addr), "10.1.2.3");
}

TEST(UrlTest, SplitsLinksAndTargets) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* fragment;
    const char* opaque;
  } cases[] = {
      {"https://Mail.Example.COM/inbox?x=1#top", "https", "Mail.Example.COM", "", "/inbox", "top", ""},
      {"rule://*.news.example.com", "rule", "*.news.example.com", "", "", "", ""},
      {"rule://example.com:8443", "rule", "example.com", "8443", "", "", ""},
      {"rule://[2001:db8::1]:443", "rule", "2001:db8::1", "443", "", "", ""},
      {"rule://192.0.2.0/24", "rule", "192.0.2.0", "", "/24", "", ""},
      {"rule://user:pw@host.test:1", "rule", "host.test", "1", "", "", ""},
      {"vless://id@a.test:443?security=tls#%E8%8A%82%E7%82%B9", "vless", "a.test", "443", "", "\xE8\x8A\x82\xE7\x82\xB9", ""},
      {"vless://id@a.test", "vless", "a.test", "", "", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "someone@example.com"},
      {"x:y://z", "x", "", "", "", "", "y://z"},
      {"rule://host:", "rule", "host", "", "", "", ""},
      {"plain words", "", "", "", "plain words", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
}

TEST(UrlTest, RefusesMalformedText) {
  for (const char* bad : {"rule://example.com:abc", "rule://[::1", "rule://[::1]x", "rule://a b", "vless://a.test#%zz",
                          "://x", "rule://a%41.com", "a b:c", "rule://us er@h", "vless://a.test/\x01"}) {
    auto u = parseUrl(bad);
    EXPECT_FALSE(u) << bad;
    if (!u) {
      EXPECT_EQ(u.error().text.rfind("invalid URL: ", 0), 0u) << u.error().text;
    }
  }
}

TEST(UrlTest, QueryComponentDecoding) {
  EXPECT_EQ(*decodeQueryComponent("Hong+Kong%2B01"), "Hong Kong+01");
  EXPECT_EQ(*decodeQueryComponent("%E9%A6%99%E6%B8%AF"), "\xE9\xA6\x99\xE6\xB8\xAF");
  EXPECT_FALSE(decodeQueryComponent("100%"));
  EXPECT_FALSE(decodeQueryComponent("%g1"));
}

TEST(PublicSuffixTest, BothSectionsCount) {
  EXPECT_EQ(registrableDomain("mail.example.com"), "example.com");
  EXPECT_EQ(registrableDomain("mail.example.co.uk"), "example.co.uk");
  EXPECT_EQ(registrableDomain("foo.github.io"), "foo.github.io");      // private section
  EXPECT_EQ(registrableDomain("a.foo.github.io"), "foo.github.io");
  EXPECT_EQ(registrableDomain("com"), "");
  EXPECT_EQ(registrableDomain("co.uk"), "");
  EXPECT_EQ(registrableDomain("a..example.com"), "");
  EXPECT_EQ(registrableDomain(""), "");
}

TEST(TcpConnectTest, MeasuresAListenerAndReportsARefusal) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  auto ok = tcpConnect("127.0.0.1", port, std::chrono::seconds(4));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_GE(ok->count(), 0);
  ::close(fd);  // nothing listens there any more

  auto refused = tcpConnect("127.0.0.1", port, std::chrono::seconds(4));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(tcpConnect("no-such-host.invalid", "443", std::chrono::seconds(4)));
  EXPECT_EQ(joinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("a.test", "80"), "a.test:80");
}

}  // namespace
}  // namespace vlm::net
