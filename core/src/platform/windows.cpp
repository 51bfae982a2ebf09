#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <openssl/err.h>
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

namespace vlm::core::platform {
namespace {

// Socket errors in asio's own category, so they compare equal to asio::error values.
std::error_code socketError() { return std::error_code(::WSAGetLastError(), asio::error::get_system_category()); }

// Windows sets no per-process limit on sockets; the core holds itself to this many open
// handles (two per connection), as a desktop Linux's file limit would. The program that starts
// it may set a lower cap in VELMORA_OPEN_FILES, as a Linux parent sets the limit it inherits.
constexpr size_t kOwnHandleCap = 16384;
constexpr size_t kLeastHandleCap = 64;

}  // namespace

void prepareStdio() {
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
}

std::string executablePath() {
  char buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("velmora-new-core.exe");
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
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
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

std::error_code allowQuickRebind(asio::ip::tcp::acceptor& acceptor) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return socketError();
  }
  return {};
}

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

bool hasSplice() { return false; }

std::expected<Pipe, std::error_code> makePipe(int) { return std::unexpected(std::make_error_code(std::errc::function_not_supported)); }
void closePipe(const Pipe&) {}

int openSpare() { return -1; }  // handles here have no numbering to keep one free in
void closeSpare(int) {}

std::expected<size_t, std::error_code> splice(int, int, size_t) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

}  // namespace vlm::core::platform
