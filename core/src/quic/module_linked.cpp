#include "quic/module.hpp"

// For programs that link the QUIC stack in directly, as the Windows core does: loading a
// module from memory is a Linux mechanism, and a program with the stack inside needs none.
namespace vlm::core::quic {

std::shared_ptr<Hysteria2Client> makeHysteria2Client(Hysteria2Options o, std::string& error) {
  error.clear();
  return std::shared_ptr<Hysteria2Client>(vlm_quic_make_hysteria2(&o));
}

}  // namespace vlm::core::quic
