#include "platform/platform.hpp"

// CERT_CHAIN_PARA's time limit for fetching what a chain lacks.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace vlm::core::platform {
namespace {

// Socket errors in asio's own category, so they compare equal to asio::error values.
std::error_code socketError() { return std::error_code(::WSAGetLastError(), asio::error::get_system_category()); }

// Windows sets no per-process limit on sockets; the core holds itself to this many open
// handles (two per connection), as a desktop Linux's file limit would. The program that starts
// it may set a lower cap in VELMORA_OPEN_FILES, as a Linux parent sets the limit it inherits.
constexpr size_t kOwnHandleCap = 16384;
constexpr size_t kLeastHandleCap = 64;

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  // The C runtime's argv is in the system's code page: a Chinese folder name on an English
  // Windows arrives as question marks there.
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

void prepareStdio() {
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
}

std::string executablePath() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? narrow(std::wstring_view(buf, n)) : std::string("velmora-new-core.exe");
}

size_t raiseOpenFileLimit() {
  const char* text = std::getenv("VELMORA_OPEN_FILES");
  if (text == nullptr) return kOwnHandleCap;
  const std::string_view v(text);
  size_t cap = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), cap);
  if (ec != std::errc() || end != v.data() + v.size()) return kOwnHandleCap;
  return std::clamp(cap, kLeastHandleCap, kOwnHandleCap);
}

// The baseline: the listening sockets, the log and the resolver's own.
size_t descriptorsInUse(Socket, size_t live) { return 16 + 2 * (live + 1); }

std::vector<int> stopSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }

void ignoreBrokenPipe() {}  // a send on a closed socket fails with an error here anyway

void keepLargeBlocksMapped() {}  // the Windows heap maps large blocks on its own
void trimHeap() { (void)::_heapmin(); }

std::optional<std::string> tunUnavailable() { return std::string("the Windows TUN driver is not built yet"); }

std::expected<int, std::string> openAppend(const std::string& path) {
  const int fd = ::_wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

std::expected<std::string, std::string> readFile(const std::string& path, size_t limit) {
  const int fd = ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const int e = errno;
      ::_close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::_close(fd);
      return std::unexpected(fmt::format("larger than {} bytes", limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::_close(fd);
  return out;
}

bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    const int n = ::_write(fd, p, chunk);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void closeFile(int fd) { ::_close(fd); }

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

long utcOffset(std::time_t t) {
  // The offset is local time read as if it were UTC, less the true UTC time.
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return 0;
  const std::time_t asUtc = ::_mkgmtime(&local);
  return asUtc == -1 ? 0 : static_cast<long>(asUtc - t);
}

bool parseAddress(bool v6, const char* text, uint8_t* out) { return ::inet_pton(v6 ? AF_INET6 : AF_INET, text, out) == 1; }

std::string formatAddress(bool v6, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return {};
  return buf;
}

std::expected<size_t, std::error_code> sendNow(asio::ip::tcp::socket& socket, std::span<const uint8_t> bytes) {
  std::error_code ec;
  // asio's Windows sockets block unless told otherwise; completion-port reads and writes on
  // the same socket work either way.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  const int len = bytes.size() > (1u << 30) ? (1 << 30) : static_cast<int>(bytes.size());
  const int n = ::send(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()), len, 0);
  if (n != SOCKET_ERROR) return static_cast<size_t>(n);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::unexpected(make_error_code(asio::error::would_block));
  return std::unexpected(socketError());
}

std::error_code setMark(Socket, uint32_t) { return std::make_error_code(std::errc::operation_not_supported); }

bool setReceiveLowWater(Socket, int) { return false; }  // Winsock refuses SO_RCVLOWAT

std::optional<size_t> bytesWaiting(Socket socket) {
  u_long waiting = 0;
  if (::ioctlsocket(socket, FIONREAD, &waiting) != 0) return std::nullopt;
  return static_cast<size_t>(waiting);
}

std::optional<SendRoom> sendRoom(Socket) { return std::nullopt; }

std::error_code allowQuickRebind(asio::ip::tcp::acceptor&) { return {}; }

bool acceptAndClose(Socket listener) {
  const SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

std::expected<size_t, std::error_code> receiveDatagrams(asio::ip::udp::socket& socket, std::span<uint8_t> buffer, size_t slot,
                                                        std::span<DatagramInfo> lengths) {
  std::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  const size_t count = std::min(lengths.size(), buffer.size() / slot);
  size_t got = 0;
  while (got < count) {
    const int n = ::recv(socket.native_handle(), reinterpret_cast<char*>(buffer.data() + got * slot), static_cast<int>(slot), 0);
    if (n != SOCKET_ERROR) {
      lengths[got++] = {static_cast<size_t>(n), false};
      continue;
    }
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) break;
    if (e == WSAEMSGSIZE) {  // the slot holds the first bytes; the datagram is not ours to read
      lengths[got++] = {slot, true};
      continue;
    }
    if (got > 0) break;  // the failure comes back on the next call
    if (e == WSAECONNRESET) return std::unexpected(make_error_code(asio::error::connection_refused));
    return std::unexpected(std::error_code(e, asio::error::get_system_category()));
  }
  return got;
}

bool addSystemRoots(x509_store_st* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return false;
  size_t added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;  // one the store holds but OpenSSL cannot read: not trusted here
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ::CertCloseStore(roots, 0);
  ERR_clear_error();  // duplicates are reported as errors and are harmless
  return added > 0;
}

namespace {

// The name the connection expects, as OpenSSL was told it; empty when none was.
std::string expectedName(X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string out = ip;
    OPENSSL_free(ip);
    return out;
  }
  return {};
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Whether Windows' chain engine, with the certificates the server sent besides the leaf,
// builds a chain to a root it trusts that passes the SSL policy for `name`.
bool systemAccepts(const std::vector<std::string>& chain, const std::string& name) {
  if (chain.empty()) return false;
  PCCERT_CONTEXT leaf = ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(chain[0].data()), static_cast<DWORD>(chain[0].size()));
  if (leaf == nullptr) return false;
  HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (size_t i = 1; sent != nullptr && i < chain.size(); ++i) {
    ::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
                                       static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // Fetching a missing intermediate or root has its limit, as every outside wait does.
  para.dwUrlRetrievalTimeout = 15000;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  bool ok = ::CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built) != 0;
  if (ok) {
    std::wstring wname = wide(name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wname.empty() ? nullptr : wname.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) && status.dwError == 0;
    ::CertFreeCertificateChain(built);
  }
  if (sent != nullptr) ::CertCloseStore(sent, 0);
  ::CertFreeCertificateContext(leaf);
  return ok;
}

int judgeBySystem(X509_STORE_CTX* ctx, void*) {
  // Anchors the configuration named itself (the context's store holds nothing else) are
  // OpenSSL's to check, name included; everything else is the system's.
  X509_STORE* own = X509_STORE_CTX_get0_store(ctx);
  STACK_OF(X509_OBJECT)* anchors = own ? X509_STORE_get0_objects(own) : nullptr;
  if (anchors != nullptr && sk_X509_OBJECT_num(anchors) > 0 && X509_verify_cert(ctx) == 1) return 1;
  ERR_clear_error();
  std::vector<std::string> chain;
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) chain.push_back(derOf(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (X509_cmp(c, X509_STORE_CTX_get0_cert(ctx)) != 0) chain.push_back(derOf(c));
    }
  }
  if (systemAccepts(chain, expectedName(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

}  // namespace

bool trustSystem(ssl_ctx_st* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, judgeBySystem, nullptr);
  return true;
}

bool hasSplice() { return false; }

std::expected<Pipe, std::error_code> makePipe(int) { return std::unexpected(std::make_error_code(std::errc::function_not_supported)); }
void closePipe(const Pipe&) {}

int openSpare() { return -1; }  // handles here have no numbering to keep one free in
void closeSpare(int) {}

std::expected<size_t, std::error_code> splice(int, int, size_t) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

}  // namespace vlm::core::platform
