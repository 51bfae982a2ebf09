// The QUIC stack as a module. The core program carries the module's file inside its own (the
// integrity check of the core covers it) and loads it on the first Hysteria 2 client: the
// bytes go into an anonymous memory file that the dynamic loader opens, so nothing is written
// to disk and no other file can stand in for it. The module binds to the program's own copies
// of everything it shares with the core (the program exports just those). A program that
// links the Hysteria 2 code in directly (the tests) uses that and loads nothing.
#pragma once

#include "quic/hysteria2.hpp"

// The module's one entry: takes the options, returns a client the caller owns.
extern "C" vlm::core::quic::Hysteria2Client* vlm_quic_make_hysteria2(vlm::core::quic::Hysteria2Options* o);
