// Our TLS 1.3 record layer: opening records of the sizes servers send (Go-based servers such as
// v2ray send about 2 KiB per record, OpenSSL and browsers' servers up to 16 KiB), as CPU-seconds
// per GiB of plaintext and nanoseconds per record, next to the bare AEAD on one 16 KiB block
// (the floor). Figures only.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tls13/record.hpp"

using namespace vlm::core::tls13;

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  const size_t total = size_t(1) << 30;
  std::printf("%-10s %-24s %12s %12s\n", "record", "suite", "CPU-s/GiB", "ns/record");
  for (uint16_t code : {0x1301, 0x1303}) {
    const auto suite = *suiteInfo(code);
    Bytes key(suite.keyLen, 7), iv(12, 9);
    for (size_t size : {size_t(1024), size_t(2048), size_t(16384)}) {
      Aead seal, open;
      seal.init(suite.cipher, key, iv, true);
      open.init(suite.cipher, key, iv, false);
      Bytes plain(size, 0x5a);
      // A batch of sealed records, opened again and again with a fresh opener per batch.
      Bytes sealed;
      const size_t batch = (size_t(1) << 22) / size;
      for (size_t i = 0; i < batch; ++i) sealRecord(seal, kApplicationData, plain, sealed);
      const size_t rounds = total / (batch * size);
      Bytes work(sealed.size());
      const double start = cpuSeconds();
      size_t records = 0;
      for (size_t r = 0; r < rounds; ++r) {
        open.init(suite.cipher, key, iv, false);
        std::memcpy(work.data(), sealed.data(), sealed.size());
        size_t at = 0;
        while (at < work.size()) {
          RecordView v;
          std::string err;
          if (splitRecord(ByteView(work).subspan(at), v, err) != Split::Record) return 1;
          uint8_t type = 0;
          size_t len = 0;
          if (!openRecord(open, work.data() + at, std::span<uint8_t>(work.data() + at + kHeaderLen, v.body.size()), type, len, err)) return 1;
          at += v.size;
          ++records;
        }
      }
      const double used = cpuSeconds() - start;
      std::printf("%-10zu %-24s %12.3f %12.0f\n", size, code == 0x1301 ? "AES-128-GCM" : "ChaCha20-Poly1305",
                  used / (double(records * size) / double(total)), used * 1e9 / double(records));
    }
  }
  return 0;
}
