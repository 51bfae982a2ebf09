// What the browser-shaped hello costs a connection before the first byte leaves: the keys and
// the ClientHello built per connection (X25519 alone, as the old hello had it, beside X25519
// plus the X25519MLKEM768 share), and what the server's answer costs (X25519 agreement beside
// ML-KEM-768 decapsulation plus X25519). Prints microseconds per operation, side by side.
#include <chrono>
#include <cstdio>
#include <functional>

#include "pq/mlkem.hpp"
#include "tls13/handshake.hpp"
#include "tls13/key_share.hpp"
#include "tls13/messages.hpp"

using namespace vlm::core;

namespace {

double microsPer(int rounds, const std::function<void()>& f) {
  f();  // warm
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  constexpr int kRounds = 2000;
  const double x25519Only = microsPer(kRounds, [] {
    auto key = tls13::x25519Generate();
    tls13::HelloOptions h;
    h.serverName = "line.velmora.test";
    h.keyShare = key->pub;
    auto hello = tls13::buildChromeHello(h);
  });
  const double withHybrid = microsPer(kRounds, [] { auto o = tls13::chromeHandshake("line.velmora.test", {}, nullptr); });

  auto mine = tls13::x25519Generate();
  auto hybrid = tls13::hybridGenerate();
  auto server = tls13::x25519Generate();
  auto sent = pq::mlkem768Encapsulate(hybrid->mlkem.publicKey());
  tls13::Bytes hybridShare(sent->ciphertext.begin(), sent->ciphertext.end());
  hybridShare.insert(hybridShare.end(), server->pub.begin(), server->pub.end());
  const tls13::Bytes plainShare(server->pub.begin(), server->pub.end());
  std::string error;
  const double agreeX25519 = microsPer(kRounds, [&] { tls13::sharedSecret(*mine, hybrid.get(), tls13::kGroupX25519, plainShare, error); });
  const double agreeHybrid =
      microsPer(kRounds, [&] { tls13::sharedSecret(*mine, hybrid.get(), tls13::kGroupX25519MLKEM768, hybridShare, error); });

  std::printf("%-44s %10s\n", "per connection", "us/op");
  std::printf("%-44s %10.1f\n", "keys + hello, X25519 only", x25519Only);
  std::printf("%-44s %10.1f\n", "keys + hello, X25519MLKEM768 + X25519", withHybrid);
  std::printf("%-44s %10.1f\n", "secret from the answer, X25519", agreeX25519);
  std::printf("%-44s %10.1f\n", "secret from the answer, X25519MLKEM768", agreeHybrid);
  return 0;
}
