// The operating system under the core, in one place: every call the core makes past asio and
// the C++ library goes through here, so the rest of the core reads the same on every system.
// linux.cpp and windows.cpp each implement all of it; the build compiles the one that fits.
// Where a system has no such facility the call says so (an error, false, nullopt or zero) and
// the caller takes its portable path. Nothing here throws.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct x509_store_st;  // OpenSSL's X509_STORE
struct ssl_ctx_st;     // OpenSSL's SSL_CTX

namespace vlm::core::platform {

// The system's socket handle (a descriptor on Linux, a SOCKET on Windows); what asio's
// native_handle() converts to on both.
using Socket = asio::detail::socket_type;

// ---- the process ----

// First thing in main(): standard output and error end lines with "\n" alone on every system
// (Windows' C runtime would write "\r\n"), so what reads the core's lines reads the same bytes.
void prepareStdio();
// The command line as UTF-8 texts, argv[0] first. Windows: read as UTF-16 from the system, so
// a path in any script arrives whole whatever the system's code page; Linux: argv as given.
std::vector<std::string> programArguments(int argc, char** argv);
// This program's own path (UTF-8), for messages that tell the user what to run.
std::string executablePath();
// Raises the soft limit on open descriptors to the hard one and returns the limit in force.
// Where the system sets none for sockets (Windows), the core's own cap on open handles:
// VELMORA_OPEN_FILES from the environment (64 to 16384), else 16384.
size_t raiseOpenFileLimit();
// How many descriptors count as in use once `newest` was accepted, with `live` accepted
// connections already open: Linux hands out the lowest free number, so `newest` itself tells;
// elsewhere each connection is counted as its two sockets.
size_t descriptorsInUse(Socket newest, size_t live);
// The signals that stop the core cleanly: SIGINT and SIGTERM; on Windows also SIGBREAK
// (Ctrl+Break), and SIGINT is Ctrl+C there.
std::vector<int> stopSignals();
// A write to a peer that has gone fails with an error instead of ending the process.
void ignoreBrokenPipe();
// Heap tuning after a load: large blocks mapped on their own, free memory given back.
void keepLargeBlocksMapped();
void trimHeap();
// Why a TUN inbound cannot run on this system at all, or nullopt where it can.
std::optional<std::string> tunUnavailable();

// ---- files and time ----

// A descriptor for appending log lines, not inherited by children; the error is the
// system's text. Paths are UTF-8 on every system.
std::expected<int, std::string> openAppend(const std::string& path);
// The whole file at `path` (UTF-8), up to `limit` bytes; the error is the system's text, or
// "larger than LIMIT bytes".
std::expected<std::string, std::string> readFile(const std::string& path, size_t limit);
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;
// Writes all of `text`; false when the descriptor refuses it.
bool writeAll(int fd, std::string_view text);
void closeFile(int fd);
// Broken-down UTC time, and the local zone's offset from UTC in seconds at `t`.
std::tm utcTime(std::time_t t);
long utcOffset(std::time_t t);

// ---- sockets ----

// inet_pton and inet_ntop: the strict dotted-quad and RFC 4291 forms. `out` holds 4 or 16 bytes.
bool parseAddress(bool v6, const char* text, uint8_t* out);
std::string formatAddress(bool v6, const uint8_t* bytes);

// Sends what the socket takes now without waiting; would_block when it takes nothing.
std::expected<size_t, std::error_code> sendNow(asio::ip::tcp::socket& socket, std::span<const uint8_t> bytes);
// Tags outbound traffic for policy routing (Linux's SO_MARK).
std::error_code setMark(Socket socket, uint32_t mark);
// SO_RCVLOWAT: false where the system does not honour it (the caller then reads as it comes).
bool setReceiveLowWater(Socket socket, int bytes);
// Bytes waiting in the socket's receive queue, or nullopt when unknown.
std::optional<size_t> bytesWaiting(Socket socket);
// Room left in the socket's send buffer as the kernel counts it (nullopt where it cannot tell).
struct SendRoom {
  size_t buffer = 0;
  size_t queued = 0;
};
std::optional<SendRoom> sendRoom(Socket socket);
// Readies a listening socket to bind a port that a core stopped a moment ago used (its
// connections still in TIME_WAIT), without letting any other socket bind it while it listens.
// Linux: SO_REUSEADDR. Windows: nothing — its binds ignore TIME_WAIT and a plain bind is
// already private to the account, while SO_REUSEADDR would let another program take the port
// and SO_EXCLUSIVEADDRUSE would keep it from the next core until the old connections are gone.
std::error_code allowQuickRebind(asio::ip::tcp::acceptor& acceptor);
// Takes one waiting connection off a listening socket and closes it unserved.
bool acceptAndClose(Socket listener);

// Receives up to `lengths.size()` datagrams of at most `slot` bytes each into consecutive slots
// of `buffer` without waiting. Returns how many came in (0: none waiting); a datagram larger
// than a slot is marked truncated. A refused earlier send (ICMP) comes back as
// connection_refused.
struct DatagramInfo {
  size_t length = 0;
  bool truncated = false;
};
std::expected<size_t, std::error_code> receiveDatagrams(asio::ip::udp::socket& socket, std::span<uint8_t> buffer, size_t slot,
                                                        std::span<DatagramInfo> lengths);

// ---- trust ----

// Adds the system's trusted root certificates to an OpenSSL store: OpenSSL's default locations
// on Linux (Debian's ca-certificates), the certificate store "ROOT" on Windows, where OpenSSL
// has no default locations of its own. False when none could be read. (For our own TLS 1.3
// client's chain check; OpenSSL connections use trustSystem below.)
bool addSystemRoots(x509_store_st* store);

// Makes an OpenSSL client context judge servers' chains as the system's own programs do. Linux:
// OpenSSL's check against the system's roots, added to the context's store. Windows: the
// system's chain engine with the SSL policy for the name the connection expects (set with
// SSL_set1_host or as an IP address), so roots Windows fetches on demand, intermediates it
// fetches, and its Disallowed store count as in the browser; the context's store then holds
// nothing of the system's (and its own anchors, if any, are asked first). False when the
// system's trust cannot be reached.
bool trustSystem(ssl_ctx_st* ctx);

// ---- moving bytes in the kernel (splice) ----

// Whether socket-to-pipe-to-socket moves exist here; without them the relay copies.
bool hasSplice();
struct Pipe {
  int r = -1;
  int w = -1;
};
// A non-blocking pipe asked to hold `bytes` (0: the default).
std::expected<Pipe, std::error_code> makePipe(int bytes);
void closePipe(const Pipe& p);
// Descriptors kept unused so a connection can be taken and closed when none are left.
int openSpare();
void closeSpare(int fd);
// Moves up to `max` bytes without waiting; 0 is the end of stream.
std::expected<size_t, std::error_code> splice(int from, int to, size_t max);

}  // namespace vlm::core::platform
