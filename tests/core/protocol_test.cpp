// The byte-level parsers and encoders: SOCKS5 requests, HTTP proxy heads, the sniffers, the
// VLESS header and the log line shape.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "inbound/http_proxy.hpp"
#include "inbound/socks5.hpp"
#include "log/log.hpp"
#include "outbound/vless_codec.hpp"
#include "sniff/sniff.hpp"

namespace vlm::core {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain C string converts to a view that ends at its first NUL, so bytes after an embedded NUL
// would be lost.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A greeting is the version, a count and that many method bytes, so a complete one uses 2 + count
// bytes. In 05 02 02 00 AA the count is 2, four bytes are used and AA is left over. 05 03 00
// promises three methods but holds one, so more input is needed. Method 00 means no
// authentication.
TEST(CoreSocks5, Greeting) {
  struct {
    Bytes in;
    socks5::Status status;
    size_t used;
    bool noAuth;
  } cases[] = {
      {{0x05, 0x01, 0x00}, socks5::Status::Done, 3, true},
      {{0x05, 0x02, 0x02, 0x00, 0xAA}, socks5::Status::Done, 4, true},  // trailing byte is the request's
      {{0x05, 0x01, 0x02}, socks5::Status::Done, 3, false},
      {{0x05}, socks5::Status::NeedMore, 0, false},
      {{0x05, 0x03, 0x00}, socks5::Status::NeedMore, 0, false},
      {{0x04, 0x01, 0x00}, socks5::Status::Bad, 0, false},
      {{0x05, 0x00}, socks5::Status::Bad, 0, false},
  };
  for (const auto& c : cases) {
    auto g = socks5::parseGreeting(c.in);
    EXPECT_EQ(g.status, c.status);
    // The other two fields are compared only for a complete greeting.
    if (c.status != socks5::Status::Done) continue;
    EXPECT_EQ(g.used, c.used);
    EXPECT_EQ(g.noAuthOffered, c.noAuth);
  }
}

// A request is version, command, a reserved byte, address type, address and a big-endian port:
// 0x1f, 0x90 is 8080 and 1, 187 is 443. A name carries its length in front. Port zero is refused
// for a connect but accepted for UDP associate, where the client may not know its source yet.
TEST(CoreSocks5, Requests) {
  struct {
    const char* name;
    Bytes in;
    socks5::Status status;
    std::string destination;
    // The code to send back to the client before closing. It stays empty when the request is good
    // or unfinished, and also for a wrong version, where the peer is not speaking SOCKS5 and gets
    // no reply.
    std::optional<uint8_t> reply;
  } cases[] = {
      {"ipv4", {5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}, socks5::Status::Done, "127.0.0.1:8080", {}},
      {"name", {5, 1, 0, 3, 11, 'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187}, socks5::Status::Done, "example.com:443", {}},
      {"ipv6", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, socks5::Status::Done, "[::1]:80", {}},
      {"short ipv4", {5, 1, 0, 1, 127, 0, 0}, socks5::Status::NeedMore, "", {}},
      {"short name", {5, 1, 0, 3, 11, 'e', 'x'}, socks5::Status::NeedMore, "", {}},
      {"no port yet", {5, 1, 0, 1, 1, 2, 3, 4, 0}, socks5::Status::NeedMore, "", {}},
      {"bind command", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, socks5::Status::Bad, "", socks5::reply::kCommandNotSupported},
      {"udp associate", {5, 3, 0, 1, 1, 2, 3, 4, 0, 80}, socks5::Status::Done, "1.2.3.4:80", {}},
      {"udp associate, source not known yet", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, socks5::Status::Done, "0.0.0.0:0", {}},
      {"address type", {5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, socks5::Status::Bad, "", socks5::reply::kAddressTypeNotSupported},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"name with space", {5, 1, 0, 3, 3, 'a', ' ', 'b', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"root dot dropped", {5, 1, 0, 3, 10, 'L', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', '.', 0, 80}, socks5::Status::Done, "localhost:80", {}},
      {"two trailing dots", {5, 1, 0, 3, 11, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', '.', '.', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"only dots", {5, 1, 0, 3, 2, '.', '.', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"nul cuts an address", {5, 1, 0, 3, 11, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 'x', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"nul ends a name", {5, 1, 0, 3, 4, 'a', '.', 'b', 0, 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"newline in name", {5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"address as a name", {5, 1, 0, 3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 80}, socks5::Status::Done, "127.0.0.1:80", {}},
      {"address with a root dot", {5, 1, 0, 3, 10, '1', '2', '7', '.', '0', '.', '0', '.', '1', '.', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"short address form", {5, 1, 0, 3, 5, '1', '2', '7', '.', '1', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"address as one number", {5, 1, 0, 3, 10, '2', '1', '3', '0', '7', '0', '6', '4', '3', '3', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"hex address", {5, 1, 0, 3, 10, '0', 'x', '7', 'f', '0', '0', '0', '0', '0', '1', 0, 80}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"port zero", {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}, socks5::Status::Bad, "", socks5::reply::kGeneralFailure},
      {"wrong version", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, socks5::Status::Bad, "", {}},
  };
  for (const auto& c : cases) {
    auto r = socks5::parseRequest(c.in);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == socks5::Status::Done) {
      EXPECT_EQ(r.destination.str(), c.destination) << c.name;
      // These complete inputs have nothing after the port, so the parser must report the whole
      // input as used.
      EXPECT_EQ(r.used, c.in.size()) << c.name;
    }
    // Compared for every row, so an unfinished request that already carries a failure code is
    // caught too.
    EXPECT_EQ(r.failureReply, c.reply) << c.name;
  }
  // names are routed lower-case
  auto r = socks5::parseRequest(Bytes{5, 1, 0, 3, 3, 'A', '.', 'B', 0, 80});
  // The text form alone would not show whether the destination was stored as a name or as an
  // address.
  EXPECT_TRUE(r.destination.isName());
  EXPECT_EQ(r.destination.name, "a.b");
}

// The header is two reserved zero bytes, a fragment number, then type, address and port as in a
// request. That makes 4 + 4 + 2 = 10 bytes for IPv4, 4 + 1 + 3 + 2 = 10 for the name "a.b" and 4 +
// 16 + 2 = 22 for IPv6. What follows is payload, which may be empty.
TEST(CoreSocks5, UdpDatagramHeaders) {
  struct {
    const char* name;
    Bytes in;
    bool ok;
    std::string destination;
    size_t used;
    uint8_t fragment;
  } cases[] = {
      {"ipv4", {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'q'}, true, "10.0.0.1:53", 10, 0},
      {"name", {0, 0, 0, 3, 3, 'A', '.', 'b', 1, 187, 'q'}, true, "a.b:443", 10, 0},
      {"ipv6, empty payload", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, true, "[::1]:80", 22, 0},
      {"a fragment", {0, 0, 1, 1, 10, 0, 0, 1, 0, 53}, true, "10.0.0.1:53", 10, 1},
      {"reserved bytes set", {0, 1, 0, 1, 10, 0, 0, 1, 0, 53}, false, "", 0, 0},
      {"cut in the address", {0, 0, 0, 1, 10, 0}, false, "", 0, 0},
      {"cut in the name", {0, 0, 0, 3, 9, 'a', 'b'}, false, "", 0, 0},
      {"unknown address type", {0, 0, 0, 9, 10, 0, 0, 1, 0, 53}, false, "", 0, 0},
      {"port zero", {0, 0, 0, 1, 10, 0, 0, 1, 0, 0}, false, "", 0, 0},
      {"name with a control byte", {0, 0, 0, 3, 3, 'a', '\n', 'b', 0, 53}, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto h = socks5::parseUdpHeader(c.in);
    // A datagram arrives whole, so a cut header only has to be something other than Done; the test
    // does not say which status.
    EXPECT_EQ(h.status == socks5::Status::Done, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h.destination.str(), c.destination) << c.name;
    EXPECT_EQ(h.used, c.used) << c.name;
    // A fragment is parsed and its number reported, not refused, which leaves the decision to the
    // caller.
    EXPECT_EQ(h.fragment, c.fragment) << c.name;
    // What we send back parses to the same place.
    auto back = socks5::parseUdpHeader(socks5::encodeUdpHeader(h.destination));
    EXPECT_EQ(back.destination.str(), c.destination) << c.name;
  }
}

TEST(CoreSocks5, Replies) {
  EXPECT_EQ(socks5::encodeReply(socks5::reply::kSucceeded), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // The port is written high byte first, so 0x1234 ends the reply as 0x12, 0x34.
  EXPECT_EQ(socks5::encodeReply(socks5::reply::kConnectionRefused, IpAddr::parse("10.1.2.3"), 0x1234),
            (Bytes{5, 5, 0, 1, 10, 1, 2, 3, 0x12, 0x34}));
  Bytes v6 = socks5::encodeReply(0, IpAddr::parse("::1"), 1);
  // Four fixed bytes, sixteen of address and two of port. This has to be an assertion, because the
  // lines below index into the vector.
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  // The address starts at offset 4, so the final 1 of ::1 is at 4 + 15 = 19.
  EXPECT_EQ(v6[19], 1);
}

// Only an empty line ended by CRLF closes a head, so bare newlines leave the parser waiting for
// more. The size limit holds both for an unfinished head, which stops a client from making it grow
// without end, and for a complete one. A folded header or a space in a header name is refused and
// not repaired.
TEST(CoreHttp, Heads) {
  struct {
    const char* name;
    std::string in;
    http::Status status;
  } cases[] = {
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", http::Status::Done},
      {"no headers", "GET http://a/ HTTP/1.0\r\n\r\n", http::Status::Done},
      {"incomplete", "GET http://a/ HTTP/1.1\r\nHost: a\r\n", http::Status::NeedMore},
      {"bare newlines", "GET http://a/ HTTP/1.1\nHost: a\n\n", http::Status::NeedMore},
      {"too large", "GET http://a/ HTTP/1.1\r\nX: " + std::string(http::kMaxHeadBytes, 'a'), http::Status::Bad},
      {"complete but too large", "GET http://a/ HTTP/1.1\r\nX: " + std::string(http::kMaxHeadBytes, 'a') + "\r\n\r\n", http::Status::Bad},
      {"http 2", "GET http://a/ HTTP/2.0\r\n\r\n", http::Status::Bad},
      {"two spaces", "GET  http://a/ HTTP/1.1\r\n\r\n", http::Status::Bad},
      {"missing version", "GET http://a/\r\n\r\n", http::Status::Bad},
      {"folded header", "GET http://a/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n", http::Status::Bad},
      {"space in name", "GET http://a/ HTTP/1.1\r\nBad Name: a\r\n\r\n", http::Status::Bad},
      {"no colon", "GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n", http::Status::Bad},
      {"control in value", std::string("GET http://a/ HTTP/1.1\r\nX: a\x01\r\n\r\n"), http::Status::Bad},
      {"bad method", "G(T http://a/ HTTP/1.1\r\n\r\n", http::Status::Bad},
  };
  for (const auto& c : cases) EXPECT_EQ(http::parseHead(c.in).status, c.status) << c.name;
  const std::string headText = "CONNECT example.com:443 HTTP/1.1\r\nHost:  example.com:443 \r\n\r\n";
  auto h = http::parseHead(headText + "EXTRA");
  // Bytes after the empty line belong to the body or the tunnel, so `used` must stop exactly at
  // the end of the head.
  EXPECT_EQ(h.used, headText.size());
  ASSERT_EQ(h.head.headers.size(), 1u);
  // The header was sent with two spaces before the value and one after it; both sides are trimmed.
  EXPECT_EQ(h.head.headers[0].second, "example.com:443");
}

// Parses and interprets in one step for tests whose text is a complete head. A parse failure is
// recorded with the text, and the test goes on to interpret whatever head came back.
http::ProxyResult interpretText(const std::string& text) {
  auto h = http::parseHead(text);
  EXPECT_EQ(h.status, http::Status::Done) << text;
  return http::interpret(h.head);
}

// CONNECT must name its port, while an http URL without one gets 80. Brackets keep the colons of
// an IPv6 address apart from the port, so [2001:db8::1]/ becomes [2001:db8::1]:80. Other schemes,
// origin form and URLs with credentials are refused.
TEST(CoreHttp, ProxyRequests) {
  struct {
    const char* name;
    const char* in;
    bool ok;
    bool connect;
    const char* destination;
  } cases[] = {
      {"connect", "CONNECT Example.com:443 HTTP/1.1\r\n\r\n", true, true, "example.com:443"},
      {"connect v6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, true, "[::1]:8443"},
      {"connect no port", "CONNECT example.com HTTP/1.1\r\n\r\n", false, true, ""},
      {"connect port zero", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", false, true, ""},
      {"connect bad port", "CONNECT example.com:99999 HTTP/1.1\r\n\r\n", false, true, ""},
      {"forward", "GET http://example.com/a?b HTTP/1.1\r\n\r\n", true, false, "example.com:80"},
      {"forward port", "GET http://example.com:8080 HTTP/1.1\r\n\r\n", true, false, "example.com:8080"},
      {"forward v6", "GET http://[2001:db8::1]:81/ HTTP/1.1\r\n\r\n", true, false, "[2001:db8::1]:81"},
      {"forward v6 default port", "GET http://[2001:db8::1]/ HTTP/1.1\r\n\r\n", true, false, "[2001:db8::1]:80"},
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", false, false, ""},
      {"https scheme", "GET https://example.com/ HTTP/1.1\r\n\r\n", false, false, ""},
      {"credentials", "GET http://u:p@example.com/ HTTP/1.1\r\n\r\n", false, false, ""},
      {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", false, false, ""},
      {"connect root dot", "CONNECT LOCALHOST.:443 HTTP/1.1\r\n\r\n", true, true, "localhost:443"},
      {"connect two trailing dots", "CONNECT localhost..:443 HTTP/1.1\r\n\r\n", false, true, ""},
      {"forward two trailing dots", "GET http://localhost../ HTTP/1.1\r\n\r\n", false, false, ""},
      {"forward short address form", "GET http://127.1/ HTTP/1.1\r\n\r\n", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = interpretText(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    // Refused rows are checked for `ok` alone; their other columns are not compared.
    if (!r.ok) continue;
    EXPECT_EQ(r.request.connect, c.connect) << c.name;
    EXPECT_EQ(r.request.destination.str(), c.destination) << c.name;
  }
}

TEST(CoreHttp, ForwardedHeadDropsHopByHopHeaders) {
  // X-Private is not a hop-by-hop header by itself; it goes because Connection lists it. The
  // client's Host is replaced with the one from the URL, in its original case, and the fragment is
  // cut off. Transfer-Encoding stays, since the next server needs it to find the end of the body.
  auto r = interpretText(
      "POST http://Example.com:8080/up?x=1#frag HTTP/1.1\r\n"
      "Host: wrong.example\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Private\r\n"
      "X-Private: secret\r\n"
      "Keep-Alive: 300\r\n"
      "Proxy-Authorization: Basic eDp5\r\n"
      "TE: trailers\r\n"
      "Trailer: X-Sum\r\n"
      "Upgrade: websocket\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Accept: */*\r\n\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  // The whole text is compared, so the order counts as well: Host comes first, the kept headers
  // follow in the order sent, and Connection: close is last.
  EXPECT_EQ(r.request.forwardHead,
            "POST /up?x=1 HTTP/1.1\r\n"
            "Host: Example.com:8080\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n\r\n");
}

TEST(CoreHttp, RefusesAmbiguousBodies) {
  // With both headers, two servers could disagree on where the body ends and read the remainder as
  // another request. The same goes for two different lengths, while a repeated equal length is not
  // ambiguous and is accepted.
  EXPECT_FALSE(interpretText("POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n").ok);
  EXPECT_FALSE(interpretText("POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n").ok);
  EXPECT_TRUE(interpretText("POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n").ok);
}

// A ClientHello exactly as OpenSSL sends it, for the given server name (none when empty).
Bytes realClientHello(const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The connection takes ownership of both BIOs here, so SSL_free below releases them and they
  // must not be freed separately.
  SSL_set_bio(ssl, rbio, wbio);
  if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_connect(ssl);  // wants to read the answer; the hello is written by then
  // The memory BIO holds just what the client has written so far, so its pending count is the size
  // of the hello, record header included.
  Bytes out(static_cast<size_t>(BIO_pending(wbio)));
  BIO_read(wbio, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(CoreSniff, TlsServerName) {
  Bytes hello = realClientHello("Line.Velmora.Test");
  auto r = sniff::any(hello);
  EXPECT_EQ(r.status, sniff::Status::Found);
  EXPECT_EQ(r.protocol, "tls");
  // The name was sent in mixed case and must come out in lower case.
  EXPECT_EQ(r.domain, "line.velmora.test");
  // every cut short of the whole hello asks for more
  for (size_t cut : {size_t{1}, size_t{5}, size_t{6}, size_t{60}, hello.size() - 1}) {
    // The cuts fall inside the record header, right after its five bytes, after the handshake
    // type, within the body and one byte before the end.
    EXPECT_EQ(sniff::tlsClientHello(std::span(hello).first(cut)).status, sniff::Status::NeedMore) << cut;
  }
  auto none = sniff::any(realClientHello(""));
  // A hello without a server name is still recognised as TLS; only the domain is empty.
  EXPECT_EQ(none.status, sniff::Status::Found);
  EXPECT_EQ(none.domain, "");
}

TEST(CoreSniff, TlsHelloSplitOverTwoRecords) {
  Bytes hello = realClientHello("split.velmora.test");
  // A TLS record starts with five bytes: type, two of version and two of length. The rest is the
  // handshake message that gets split.
  const size_t body = hello.size() - 5;
  const size_t first = body / 2;
  // The length is big-endian: a first part of 300 bytes would be written as 0x01, 0x2C.
  Bytes two = {0x16, 0x03, 0x01, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)};
  two.insert(two.end(), hello.begin() + 5, hello.begin() + 5 + static_cast<long>(first));
  // Taken as the remainder and not as another half, so an odd body loses no byte.
  const size_t second = body - first;
  two.insert(two.end(), {0x16, 0x03, 0x01, static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second)});
  two.insert(two.end(), hello.begin() + 5 + static_cast<long>(first), hello.end());
  // The handshake header announces the full length while the first record holds only half of it,
  // so the parser has to join the contents of both records and leave out the second record header.
  auto r = sniff::tlsClientHello(two);
  EXPECT_EQ(r.status, sniff::Status::Found);
  EXPECT_EQ(r.domain, "split.velmora.test");
}

TEST(CoreSniff, TlsGarbageIsNotMatched) {
  Bytes hello = realClientHello("x.velmora.test");
  Bytes notHello = hello;
  // Offset 5 is the first byte after the record header, the handshake type, where a ClientHello
  // has 0x01.
  notHello[5] = 0x02;  // a ServerHello
  EXPECT_EQ(sniff::tlsClientHello(notHello).status, sniff::Status::NotMatched);
  // a ClientHello too short to hold its own fixed fields
  EXPECT_EQ(sniff::tlsClientHello(Bytes{0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}).status, sniff::Status::NotMatched);
  // An empty record could be followed by more data, yet it is rejected at once and not answered
  // with NeedMore.
  EXPECT_EQ(sniff::tlsClientHello(Bytes{0x16, 0x03, 0x01, 0x00, 0x00}).status, sniff::Status::NotMatched);
}

// Recognising HTTP and finding a usable name are separate results. An address, a malformed name or
// no Host at all still gives Found, but with an empty domain. "GE" may yet become GET, so it asks
// for more, while lower-case "get" matches no method.
TEST(CoreSniff, HttpHost) {
  struct {
    const char* in;
    sniff::Status status;
    const char* domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Web.Velmora.Test:8080\r\n\r\n", sniff::Status::Found, "web.velmora.test"},
      {"GET / HTTP/1.1\r\nhost: a.b\r\n\r\n", sniff::Status::Found, "a.b"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", sniff::Status::Found, ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", sniff::Status::Found, ""},
      {"GET / HTTP/1.1\r\nHost: A.B.:80\r\n\r\n", sniff::Status::Found, "a.b"},
      {"GET / HTTP/1.1\r\nHost: a.b..\r\n\r\n", sniff::Status::Found, ""},
      {"GET / HTTP/1.1\r\nHost: 127.1\r\n\r\n", sniff::Status::Found, ""},
      {"GET / HTTP/1.1\r\n\r\n", sniff::Status::Found, ""},
      {"GET / HTTP/1.1\r\nHost: a.b\r\n", sniff::Status::NeedMore, ""},
      {"GE", sniff::Status::NeedMore, ""},
      {"SSH-2.0-OpenSSH\r\n", sniff::Status::NotMatched, ""},
      {"get / HTTP/1.1\r\n\r\n", sniff::Status::NotMatched, ""},
  };
  for (const auto& c : cases) {
    auto r = sniff::any(bytes(c.in));
    EXPECT_EQ(r.status, c.status) << c.in;
    // For the other two statuses the protocol and domain are not looked at.
    if (c.status == sniff::Status::Found) {
      EXPECT_EQ(r.protocol, "http");
      EXPECT_EQ(r.domain, c.domain) << c.in;
    }
  }
}

TEST(CoreVless, RequestHeader) {
  Uuid id{};
  // Sixteen different bytes, 0xA0 to 0xAF, so that a swapped or shifted id shows up in the
  // comparison.
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes prefix = {0x00};
  prefix.insert(prefix.end(), id.begin(), id.end());
  // After the version byte and the id come a zero length for the add-ons and command 1, which is
  // TCP.
  prefix.insert(prefix.end(), {0x00, 0x01});
  struct {
    const char* destination;
    // The port comes before the address here, the reverse of SOCKS5, and the type numbers differ
    // as well: 2 is a name and 3 is IPv6, where SOCKS5 uses 3 and 4. The 14 is the length of
    // "a.velmora.test".
    Bytes tail;  // port, address type, address
  } cases[] = {
      {"93.184.216.34:443", {0x01, 0xBB, 0x01, 93, 184, 216, 34}},
      {"a.velmora.test:80", {0x00, 0x50, 0x02, 14, 'a', '.', 'v', 'e', 'l', 'm', 'o', 'r', 'a', '.', 't', 'e', 's', 't'}},
      {"[2001:db8::1]:8080", {0x1F, 0x90, 0x03, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto d = parseHostPort(c.destination);
    ASSERT_TRUE(d) << c.destination;
    Bytes want = prefix;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(vless::encodeRequest(id, *d), want) << c.destination;
  }
}

// The response header is a version byte, an add-on length and that many bytes to skip, and it may
// arrive in pieces. The object remembers its place between calls, while `used` counts the bytes
// taken from the current piece only.
TEST(CoreVless, ResponseHeaderAcrossReads) {
  vless::ResponseHeader h;
  size_t used = 0;
  EXPECT_EQ(h.feed(Bytes{0x00}, used), vless::ResponseHeader::Status::NeedMore);
  EXPECT_EQ(used, 1u);
  // The length 3 and the first add-on byte are consumed here, which leaves two for the next call.
  EXPECT_EQ(h.feed(Bytes{0x03, 0xAA}, used), vless::ResponseHeader::Status::NeedMore);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(h.feed(Bytes{0xBB, 0xCC, 'h', 'i'}, used), vless::ResponseHeader::Status::Done);
  EXPECT_EQ(used, 2u);  // "hi" is payload

  vless::ResponseHeader plain;
  // With an add-on length of zero the header is complete after two bytes, and 'x' is left as
  // payload.
  EXPECT_EQ(plain.feed(Bytes{0x00, 0x00, 'x'}, used), vless::ResponseHeader::Status::Done);
  EXPECT_EQ(used, 2u);

  vless::ResponseHeader bad;
  // Only version 0 is accepted, the same one the request sends.
  EXPECT_EQ(bad.feed(Bytes{0x01, 0x00}, used), vless::ResponseHeader::Status::Bad);
}

TEST(CoreLog, LineShape) {
  const std::time_t t = 1797328800;  // 2026-12-15 10:00:00 UTC
  EXPECT_EQ(formatLine(Level::Info, true, t, 0, std::make_pair(3698815826u, std::chrono::milliseconds(45)), "inbound/mixed[mixed-in]",
                       "inbound connection to example.com:443"),
            "+0000 2026-12-15 10:00:00 INFO [3698815826 45ms] inbound/mixed[mixed-in]: inbound connection to example.com:443\n");
  // The offset is in seconds and moves the printed time as well as the prefix: 28800 gives +0800
  // and turns 10:00 into 18:00.
  EXPECT_EQ(formatLine(Level::Error, true, t, 8 * 3600, std::make_pair(7u, std::chrono::milliseconds(1500)), "connection", "x"),
            "+0800 2026-12-15 18:00:00 ERROR [7 1.5s] connection: x\n");
  // An offset with a half hour checks that hours and minutes are split correctly below zero:
  // -19800 seconds is -0530, not -0630. Without a connection id the bracketed part disappears
  // altogether.
  EXPECT_EQ(formatLine(Level::Warn, true, t, -(5 * 3600 + 30 * 60), std::nullopt, "dns", "y"), "-0530 2026-12-15 04:30:00 WARN dns: y\n");
  // With the flag false, both the offset and the time are left out and the line starts with the
  // level.
  EXPECT_EQ(formatLine(Level::Info, false, t, 0, std::nullopt, "inbound/mixed[m]", "tcp server started at 127.0.0.1:1"),
            "INFO inbound/mixed[m]: tcp server started at 127.0.0.1:1\n");
  // The newline inside the message becomes a space, so one event stays on one line and text from
  // outside cannot start a line of its own.
  EXPECT_EQ(formatLine(Level::Info, false, t, 0, std::nullopt, "t", "two\nlines"), "INFO t: two lines\n");
}

// Below 1000 the value is printed in milliseconds, from there on in seconds without trailing
// zeros: 1500 is "1.5s" and 1000 is "1s". There is no step up to minutes, so 61010 stays "61.01s".
TEST(CoreLog, Durations) {
  struct {
    long long ms;
    const char* text;
  } cases[] = {{0, "0ms"}, {45, "45ms"}, {999, "999ms"}, {1000, "1s"}, {1500, "1.5s"}, {12340, "12.34s"}, {61010, "61.01s"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
}

}  // namespace
}  // namespace vlm::core
