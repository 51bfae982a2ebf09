// The relay between two real loopback connections, on a clock the test moves: the grace after
// a half-close, bytes kept whole through pipes, a short pool and plain buffers, and the pool's
// own bookkeeping of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "net/deadline.hpp"
#include "relay/pipe_pool.hpp"
#include "relay/relay.hpp"
#include "service/service.hpp"

namespace vlm::core {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// What a relay runs over: how the outbound side is offered to it and how many pipes it may use.
struct Path {
  const char* name;
  bool pipes;           // a pool at all (otherwise buffers only)
  size_t capacity;      // pipes the pool may lend
  bool outboundIsRaw;   // false: the outbound hides its socket, as TLS does
};

const Path kPaths[] = {
    {"splice", true, 8, true},
    {"pool empty, buffers instead", true, 0, true},
    {"buffers only", false, 0, true},
    {"outbound not a plain socket", true, 8, false},
};

// A stream that hides its socket, so the relay cannot splice.
class Wrapped final : public Stream {
 public:
  explicit Wrapped(tcp::socket s) : inner_(std::move(s)) {}
  asio::awaitable<size_t> read(std::span<uint8_t> b, std::error_code& ec) override { return inner_.read(b, ec); }
  asio::awaitable<void> writeAll(std::span<const uint8_t> b, std::error_code& ec) override { return inner_.writeAll(b, ec); }
  void shutdownWrite() override { inner_.shutdownWrite(); }
  void close() override { inner_.close(); }
  void abort() override { inner_.abort(); }

 private:
  TcpStream inner_;
};

// Client app <-> relay <-> server app, all on loopback in this thread. The apps are plain
// non-blocking descriptors the test drives between turns of the event loop.
class RelayRig {
 public:
  RelayRig(const Path& path, RelayOptions options) : pool_(path.capacity, INT_MAX, 1 << 20) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    clientApp_ = connectTo(acceptor.local_endpoint().port());
    auto clientSide = acceptor.accept();
    serverApp_ = connectTo(acceptor.local_endpoint().port());
    auto serverSide = acceptor.accept();
    client_ = std::make_unique<TcpStream>(std::move(clientSide));
    if (path.outboundIsRaw) {
      server_ = std::make_unique<TcpStream>(std::move(serverSide));
    } else {
      server_ = std::make_unique<Wrapped>(std::move(serverSide));
    }
    options.pipes = path.pipes ? &pool_ : nullptr;
    options_ = options;
    asio::co_spawn(io_, relay<ManualClock>(*client_, *server_, options_), [this](std::exception_ptr, RelayResult r) {
      result_ = r;
      done_ = true;
    });
  }
  ~RelayRig() {
    ::close(clientApp_);
    ::close(serverApp_);
  }

  // Turns the event loop until `cond` holds (or `turns` times 5 ms of real time pass).
  bool runUntil(const std::function<bool()>& cond, int turns = 400) {
    for (int i = 0; i < turns; ++i) {
      if (cond()) return true;
      io_.restart();
      io_.run_for(5ms);
    }
    return cond();
  }
  void settle() {
    io_.restart();
    io_.run_for(30ms);
  }

  static void send(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Appends what is waiting on fd; true once the peer has ended.
  static bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  int clientApp_ = -1;
  int serverApp_ = -1;
  PipePool pool_;
  bool done_ = false;
  RelayResult result_;

 private:
  static int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }

  asio::io_context io_{1};
  std::unique_ptr<Stream> client_;
  std::unique_ptr<Stream> server_;
  RelayOptions options_;
};

class CoreRelay : public testing::TestWithParam<Path> {};

// A client that was quiet for a minute and then half-closes still gets the answer that comes
// within the grace: the grace runs from the half-close, not from the last byte.
TEST_P(CoreRelay, GraceAfterHalfCloseRunsFromTheHalfClose) {
  RelayRig rig(GetParam(), RelayOptions{.idle = 5min, .afterHalfClose = 10s});
  std::string atServer, atClient;
  RelayRig::send(rig.clientApp_, "q");
  ASSERT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.serverApp_, atServer) || atServer == "q"; }));
  ManualClock::advance(60s);
  rig.settle();
  ASSERT_FALSE(rig.done_) << "cut while within the idle limit";
  ::shutdown(rig.clientApp_, SHUT_WR);
  ASSERT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.serverApp_, atServer); })) << "the half-close never reached the server";
  ManualClock::advance(9s);
  rig.settle();
  RelayRig::send(rig.serverApp_, "answer");
  ::shutdown(rig.serverApp_, SHUT_WR);
  ASSERT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.clientApp_, atClient) && rig.done_; }));
  EXPECT_EQ(atClient, "answer");
  EXPECT_FALSE(rig.result_.idleTimeout);
  EXPECT_EQ(rig.result_.up, 1u);
  EXPECT_EQ(rig.result_.down, 6u);
  EXPECT_EQ(rig.pool_.lent(), 0u);
}

// The outbound failing mid-transfer (a reset, not an end) reaches the client as a reset: a
// download cut upstream must look cut, not finished.
TEST_P(CoreRelay, AnAbortUpstreamReachesTheClientAsAReset) {
  RelayRig rig(GetParam(), RelayOptions{});
  std::string atClient;
  RelayRig::send(rig.serverApp_, "partial");
  ASSERT_TRUE(rig.runUntil([&] {
    RelayRig::drain(rig.clientApp_, atClient);
    return atClient == "partial";
  }));
  const linger reset{1, 0};
  ::setsockopt(rig.serverApp_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(rig.serverApp_);
  rig.serverApp_ = -1;
  ASSERT_TRUE(rig.runUntil([&] { return rig.done_; }));
  int error = 0;
  ASSERT_TRUE(rig.runUntil([&] {
    char b;
    const ssize_t n = ::recv(rig.clientApp_, &b, 1, MSG_DONTWAIT);
    error = n < 0 ? errno : 0;
    return n == 0 || (n < 0 && errno != EAGAIN);
  }));
  EXPECT_EQ(error, ECONNRESET) << "the client saw an ordinary end";
}

// The grace is still a limit: an answer that does not come within it is given up on.
TEST_P(CoreRelay, QuietPastTheGraceEndsTheConnection) {
  RelayRig rig(GetParam(), RelayOptions{.idle = 5min, .afterHalfClose = 10s});
  std::string atServer, atClient;
  ::shutdown(rig.clientApp_, SHUT_WR);
  ASSERT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.serverApp_, atServer); }));
  ManualClock::advance(9s);
  rig.settle();
  EXPECT_FALSE(rig.done_) << "cut before the grace ran out";
  ManualClock::advance(2s);
  ASSERT_TRUE(rig.runUntil([&] { return rig.done_; }));
  EXPECT_TRUE(rig.result_.idleTimeout);
  EXPECT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.clientApp_, atClient); }));
  EXPECT_EQ(atClient, "");
}

// Megabytes both ways arrive whole and in order whichever way they travel, with at most one
// pipe per direction lent at any moment and none once the connection has ended.
TEST_P(CoreRelay, BulkBytesArriveWholeBothWays) {
  RelayRig rig(GetParam(), RelayOptions{});
  std::string up, down;
  for (size_t i = 0; i < 3 * 1024 * 1024; ++i) {
    up.push_back(static_cast<char>(i * 7 + (i >> 12)));
    down.push_back(static_cast<char>(i * 13 + (i >> 10)));
  }
  size_t upSent = 0, downSent = 0, mostLent = 0;
  std::string atServer, atClient;
  auto pump = [&](int fd, const std::string& data, size_t& sent) {
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 1 << 16), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  };
  bool clientEnded = false, serverEnded = false;
  ASSERT_TRUE(rig.runUntil([&] {
    if (upSent < up.size()) pump(rig.clientApp_, up, upSent);
    if (downSent < down.size()) pump(rig.serverApp_, down, downSent);
    clientEnded = clientEnded || RelayRig::drain(rig.clientApp_, atClient);
    serverEnded = serverEnded || RelayRig::drain(rig.serverApp_, atServer);
    mostLent = std::max(mostLent, rig.pool_.lent());
    return clientEnded && serverEnded && rig.done_;
  }, 4000));
  EXPECT_TRUE(atServer == up) << "upload differs (" << atServer.size() << " of " << up.size() << " bytes)";
  EXPECT_TRUE(atClient == down) << "download differs (" << atClient.size() << " of " << down.size() << " bytes)";
  EXPECT_EQ(rig.result_.up, up.size());
  EXPECT_EQ(rig.result_.down, down.size());
  EXPECT_FALSE(rig.result_.upError) << rig.result_.upError.message();
  EXPECT_FALSE(rig.result_.downError) << rig.result_.downError.message();
  EXPECT_LE(mostLent, 2u);
  EXPECT_EQ(rig.pool_.lent(), 0u);
}

// A reader that stops reading holds one pipe at most, and its connection is not ended by it.
TEST_P(CoreRelay, StalledReaderHoldsAtMostOnePipe) {
  RelayRig rig(GetParam(), RelayOptions{});
  const std::string chunk(1 << 16, 'x');
  size_t sent = 0;
  int refusedInARow = 0;
  // Fill every buffer on the way until the server cannot write any more.
  rig.runUntil([&] {
    ssize_t n = ::send(rig.serverApp_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    refusedInARow = n > 0 ? 0 : refusedInARow + 1;
    return refusedInARow >= 10;
  }, 2000);
  EXPECT_GE(refusedInARow, 10) << "the buffers never filled";
  EXPECT_LE(rig.pool_.lent(), 1u);
  EXPECT_FALSE(rig.done_);
  std::string atClient;
  ::shutdown(rig.serverApp_, SHUT_WR);
  ASSERT_TRUE(rig.runUntil([&] { return RelayRig::drain(rig.clientApp_, atClient); }));
  EXPECT_EQ(atClient.size(), sent);
}

INSTANTIATE_TEST_SUITE_P(Paths, CoreRelay, testing::ValuesIn(kPaths), [](const testing::TestParamInfo<Path>& i) {
  std::string n = i.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CorePipePool, LendsUpToItsCapacityAndClosesWhatMayHoldBytes) {
  PipePool pool(2);
  std::error_code ec;
  auto a = pool.acquire(ec);
  auto b = pool.acquire(ec);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.acquire(ec));
  EXPECT_FALSE(ec) << "at capacity is not an error";
  pool.release(*a, true);
  EXPECT_EQ(pool.idle(), 1u);
  auto again = pool.acquire(ec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->r, a->r) << "an idle pipe is lent again before a new one is made";
  pool.release(*b, false);
  EXPECT_FALSE(isOpen(b->r));
  EXPECT_FALSE(isOpen(b->w));
  pool.release(*again, true);
  EXPECT_EQ(pool.trim(), 1u);
  EXPECT_FALSE(isOpen(a->r));
  EXPECT_EQ(pool.lent(), 0u);
}

TEST(CorePipePool, LeavesTheLastDescriptorsToSockets) {
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  PipePool pool(4, lowestFree + 1);  // room for one descriptor, a pipe needs two
  std::error_code ec;
  EXPECT_FALSE(pool.acquire(ec));
  EXPECT_EQ(pool.lent(), 0u);
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(next, lowestFree) << "the refused pipe's descriptors were not given back";
  ::close(next);
}

TEST(CorePipePool, BudgetFollowsTheFileLimit) {
  struct {
    size_t limit;
    size_t pipes;
  } cases[] = {{0, 0}, {256, 16}, {511, 31}, {1024, 32}, {1 << 20, 32}};
  for (const auto& c : cases) EXPECT_EQ(pipeBudget(c.limit), c.pipes) << c.limit;
}

TEST(CoreService, RaisesTheSoftFileLimitToTheHardOne) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered{64, rl.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const size_t now = raiseOpenFileLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_GT(after.rlim_cur, 64u);
  EXPECT_EQ(now, after.rlim_cur);
  if (rl.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, rl.rlim_max);
  }
}

}  // namespace
}  // namespace vlm::core
