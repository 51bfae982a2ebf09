/*
 * Drives the client side of one Hysteria2 connection: ngtcp2 does the QUIC work, GnuTLS the
 * handshake, and nghttp3 the one HTTP/3 request that authenticates. run() finds the server, calls
 * setup(), sends the first packets through flush(), starts timerLoop() and stays in readLoop().
 * Both loops hand events to ngtcp2, whose callbacks update the stream table and wake waiting
 * coroutines; each pass then ends in flush(), which packs queued HTTP/3, stream and datagram data
 * into packets. Failures met inside a callback are recorded for readLoop() to act on, while fail()
 * ends the connection and wakes everyone waiting on it.
 */
#include "quic/hy2_connection.hpp"

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dial/dial.hpp"
#include "net/asio_address.hpp"
#include "net/deadline.hpp"
#include "net/socket_mark.hpp"
#include "platform/platform.hpp"
#include "tls13/crypto.hpp"

namespace vlm::core::quic {

// Turns the close that ngtcp2 recorded into the text users see. QUIC carries a TLS alert as a
// transport error of 0x100 plus the alert number, so code 0x128 is reported as alert 40. The
// reason phrase has a length and no terminator, hence the sized copy; when it is empty the bare
// code is shown instead.
std::string describeClose(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    return fmt::format("tls: the server refused the handshake (alert {})", e.error_code - 0x100);
  }
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) return "hysteria2: connection timed out";
  if (reason.empty()) return fmt::format("hysteria2: the server closed the connection (code {:#x})", e.error_code);
  return fmt::format("hysteria2: the server closed the connection: {}", reason);
}

// ---- set-up ----

std::optional<std::string> Connection::setup(const asio::ip::udp::endpoint& remote, std::chrono::milliseconds limit) {
  // Returns nullopt on success, otherwise the reason as text, which run() passes to fail(). Each
  // socket step runs only while ec is clear, so the first error is the one reported.
  std::error_code ec;
  socket_.open(remote.protocol(), ec);
  // Connected, so the kernel reports a closed server port (ICMP) to us at once.
  // Prepared like every socket of the core: a TUN inbound's routing lets it out the normal way.
  if (!ec) ec = prepareOutbound(socket_.native_handle(), fromAsio(remote.address()));
  if (!ec) socket_.connect(remote, ec);
  if (!ec) socket_.non_blocking(true, ec);
  // A burst at full speed outruns the default buffers; every drop there is a loss to QUIC.
  // The kernel caps these at its own limits; failing to raise them is no error.
  if (!ec) {
    std::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (ec) return fmt::format("hysteria2: udp socket: {}", ec.message());
  // Asked for after connect, when the kernel has already chosen the local address and port. path_
  // only points at the two address members, and readLoop() passes it with each packet, so they
  // must live as long as the connection.
  auto local = socket_.local_endpoint(ec);
  if (ec) return fmt::format("hysteria2: udp socket: {}", ec.message());
  std::memcpy(&localAddr_, local.data(), local.size());
  std::memcpy(&remoteAddr_, remote.data(), remote.size());
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&localAddr_), static_cast<ngtcp2_socklen>(local.size())};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddr_), static_cast<ngtcp2_socklen>(remote.size())};

  // The crypto entries come ready-made from ngtcp2's helper library. The others get this
  // Connection back from the user pointer given to ngtcp2_conn_client_new. They run inside ngtcp2
  // calls, so a callback must not tear the connection down itself.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { tls13::randomBytes({dest, len}); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    // Connection IDs and reset tokens must be unpredictable, so a failed generator fails the
    // callback, and with it the connection, instead of handing out leftover bytes.
    if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self(u)->onHandshakeCompleted(); };
  // The unused argument is the stream offset: ngtcp2 delivers stream data in order and without
  // gaps, so appending is enough.
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* u, void*) {
    return self(u)->onStreamData(flags, id, data, len);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u, void*) {
    return self(u)->onAcked(id, offset, len);
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t appError, void* u, void*) {
    return self(u)->onStreamClose(id, appError);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*) {
    auto* c = self(u);
    if (c->isHttp3Stream(id)) {
      nghttp3_conn_shutdown_stream_read(c->h3_, id);
    } else if (auto it = c->streams_.find(id); it != c->streams_.end()) {
      it->second->fail("hysteria2: the server reset the stream");
    }
    return 0;
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    auto* c = self(u);
    if (c->isHttp3Stream(id)) {
      nghttp3_conn_shutdown_stream_read(c->h3_, id);
    } else if (auto it = c->streams_.find(id); it != c->streams_.end()) {
      it->second->fail("hysteria2: the server stopped reading the stream");
    }
    return 0;
  };
  // The server has raised its stream limit: waiters in openStream() wake and try again.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
    self(u)->streamsWake.wake();
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    auto* c = self(u);
    if (c->isHttp3Stream(id)) return nghttp3_conn_unblock_stream(c->h3_, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    // The stream left the send queue when it ran out of credit: it goes back now, or its
    // pending bytes would wait for a write that may never come.
    if (auto it = c->streams_.find(id); it != c->streams_.end()) c->resume(it->second);
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
    self(u)->onDatagram(data, len);
    return 0;
  };

  // QUIC version 1 allows IDs of up to 20 bytes and wants the client's first destination ID to be
  // random and at least 8 bytes long; 18 and 17 fit both rules.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  tls13::randomBytes({dcid.data, dcid.datalen});
  tls13::randomBytes({scid.data, scid.datalen});

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed later, as ngtcp2 compares them. The
  // handshake limit is converted to nanoseconds, so 10 s becomes 10,000,000,000; when it passes,
  // timerLoop() gets NGTCP2_ERR_HANDSHAKE_TIMEOUT.
  settings.initial_ts = nowTs();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(limit).count());
  settings.max_tx_udp_payload_size = obfs_ ? kMaxUdpPacket - Salamander::kSaltLen : kMaxUdpPacket;
  settings.no_tx_udp_payload_size_shaping = 1;
  // Fewer acknowledgements on a fast download: each one is a packet and a system call.
  settings.ack_thresh = 4;
  // Upper bounds for ngtcp2's automatic window tuning: the windows start at the values in the
  // transport parameters below and may grow to four times that on a fast path.
  settings.max_window = 4 * kConnectionWindow;
  settings.max_stream_window = 4 * kStreamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;  // the server opens none
  params.initial_max_streams_uni = 16;  // its HTTP/3 control and QPACK streams
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(o_.idleTimeout).count());
  // A non-zero value tells the server that we accept DATAGRAM frames; with the default of 0 it
  // could not send us any.
  params.max_datagram_frame_size = 65535;
  // Keeps the server's packets, salt included, at least 64 bytes short of a receive slot.
  // readLoop() skips a datagram that arrives truncated.
  params.max_udp_payload_size = kSlot - 64 - Salamander::kSaltLen;

  // The last argument is what self() receives in the callbacks, so this object must stay at its
  // address for as long as conn_ is in use.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return fmt::format("hysteria2: quic: {}", ngtcp2_strerror(rv));
  // Keeps a quiet connection alive well inside the idle limit.
  ngtcp2_conn_set_keep_alive_timeout(conn_, params.max_idle_timeout / 3);

  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return "hysteria2: tls: no memory";
  // QUIC has no EndOfEarlyData message, which is why GnuTLS is told to leave it out.
  if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return "hysteria2: tls: no memory";
  }
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return "hysteria2: tls: priority refused";
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return "hysteria2: tls: quic set-up refused";
  // The session pointer serves two readers: ngtcp2's crypto helpers reach conn_ through getConn,
  // and verifyCertificate() reaches this object through user_data. It has to be set before the
  // handshake starts.
  connRef_ = {&Connection::getConn, this};
  gnutls_session_set_ptr(session_, &connRef_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_session_set_verify_function(session_, &Connection::verifyCertificate);
  // A mutable copy, because gnutls_datum_t wants non-const pointers. The entries of protos point
  // into these strings, so alpn must outlive the call below. GNUTLS_ALPN_MANDATORY makes the
  // handshake fail when no protocol is shared.
  std::vector<std::string> alpn = o_.alpn.empty() ? std::vector<std::string>{"h3"} : o_.alpn;
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpn) protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  // An address is never sent as a server name.
  if (!o_.serverName.empty() && !IpAddr::parse(o_.serverName)) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, o_.serverName.data(), o_.serverName.size());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return std::nullopt;
}

// Called by GnuTLS during the handshake; 0 lets it go on. On a refusal GnuTLS can only return a
// number, so the reason goes to tlsError_, where readError() finds it once ngtcp2 reports the
// failed handshake. Without a check function in the options no judgement is made here.
int Connection::verifyCertificate(gnutls_session_t session) {
  auto* c = static_cast<Connection*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
  if (!c->o_.check) return 0;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // GnuTLS checks the handshake signature with the key of the first certificate it was sent,
  // so exactly that list is judged, every certificate of it, or none.
  std::vector<tls13::ByteView> ders;
  for (unsigned i = 0; i < n; ++i) ders.emplace_back(certs[i].data, certs[i].size);
  auto chain = tls13::parseChain(ders);
  std::string why;
  if (!chain) {
    why = "tls: " + chain.error();
  } else {
    // The parsed certificates belong to this function and are freed right after the check, so the
    // check must not keep the pointers. An empty string from it means the chain is accepted.
    why = chain->empty() ? "tls: the server sent no certificate" : c->o_.check(*chain);
    for (X509* x : *chain) X509_free(x);
  }
  if (why.empty()) return 0;
  c->tlsError_ = why;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// Lives as long as the connection does; keep holds the object across every wait. A server given as
// an address skips the lookup, and of the addresses found the first is used.
asio::awaitable<void> Connection::run(std::chrono::milliseconds limit) {
  auto keep = shared_from_this();
  asio::ip::udp::endpoint remote;
  if (auto ip = IpAddr::parse(o_.server)) {
    remote = {asio::ip::make_address(ip->str()), o_.port};
  } else {
    auto found = co_await lookup(o_.server, Strategy::AsIs, limit);
    // fail() may have been called by someone else during the lookup, and a dead connection must
    // not open a socket.
    if (state == State::Dead) co_return;
    if (found.addresses.empty()) {
      fail(found.error.empty() ? fmt::format("lookup {}: no address", o_.server) : found.error);
      co_return;
    }
    remote = {asio::ip::make_address(found.addresses.front().str()), o_.port};
  }
  if (state == State::Dead) co_return;
  if (auto err = setup(remote, limit)) {
    fail(*err);
    co_return;
  }
  // Sends the ClientHello. The server says nothing until it has heard from us, so without this
  // readLoop() would wait in vain. It also arms the timer before timerLoop() first waits on it.
  flush();
  asio::co_spawn(ex_, [keep]() { return keep->timerLoop(); }, asio::detached);
  co_await readLoop();
}

// Runs inside ngtcp2_conn_read_pkt as soon as the handshake is done. It opens the HTTP/3 control
// and QPACK streams and submits the authentication request; the answer arrives later through the
// header callbacks set here, and only then does the state become Ready.
int Connection::onHandshakeCompleted() {
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  udpAllowed = remote && remote->max_datagram_frame_size > 0;
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u, void*) {
    auto* c = self(u);
    if (id != c->authStream_) return 0;
    const auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    const std::string_view key(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
    if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
      int status = 0;
      // Reads the digits from the left, so "233" goes 2, 23, 233. A character that is not a digit
      // gives 1000, and from there each further one gives 1000 again, so a malformed status cannot
      // end up as 233 and numbers cannot overflow.
      for (char ch : val) status = (ch >= '0' && ch <= '9' && status < 1000) ? status * 10 + (ch - '0') : 1000;
      c->authStatus_ = status;
    } else if (key == "hysteria-udp") {
      c->authUdp_.assign(val);
    }
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, int64_t id, int, void* u, void*) {
    auto* c = self(u);
    // The answer counts only while the connection is still waiting for it; a later header block
    // cannot change the state again.
    if (id != c->authStream_ || c->state != State::Connecting) return 0;
    if (c->authStatus_ == 233) {
      // The server may turn UDP off; without datagrams there is none either way.
      if (c->authUdp_ == "false") c->udpAllowed = false;
      c->state = State::Ready;
      c->readyWake.wake();
    } else {
      c->failLater(fmt::format("hysteria2: authentication failed (the server answered {})", c->authStatus_));
    }
    return 0;
  };
  // nghttp3_conn_read_stream leaves body bytes out of its return value, so onStreamData() does not
  // credit them. They are credited here, on both the stream and the connection window.
  cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* u, void*) {
    // A body nobody reads: give the window back at once.
    auto* c = self(u);
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  };
  // Bytes nghttp3 had to hold back, for example while waiting for QPACK state, are credited when
  // it finally consumes them.
  cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* u, void*) {
    auto* c = self(u);
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, consumed);
    ngtcp2_conn_extend_max_offset(c->conn_, consumed);
    return 0;
  };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // The only answer we read is the authentication's few headers.
  settings.max_field_section_size = 16 << 10;
  if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // nghttp3 needs its control and QPACK streams bound before a request is submitted, so the order
  // matters. A server that grants too few streams is reported through failLater(); returning 0
  // lets readLoop() show that reason and not a bare callback error.
  if (ngtcp2_conn_open_uni_stream(conn_, &controlStream_, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qpackEncStream_, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qpackDecStream_, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, controlStream_) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, qpackEncStream_, qpackDecStream_) != 0 ||
      ngtcp2_conn_open_bidi_stream(conn_, &authStream_, nullptr) != 0) {
    failLater("hysteria2: the server allows no streams");
    return 0;
  }
  // The rate we can receive at, in bytes per second (0: unknown), so the server can pace.
  const std::string rx = std::to_string(o_.downMbps * 125000);
  const std::string padding = paddingText(randomPaddingLength(kAuthPadding));
  // Holds pointers, not copies, so rx and padding are named variables that live until the submit
  // call, which copies them under NGHTTP3_NV_FLAG_NONE. The casts are there because the struct has
  // no const pointers.
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
                      n.size(), v.size(), NGHTTP3_NV_FLAG_NONE};
  };
  // hysteria-cc-rx is downMbps times 125000: 100 Mbit/s is sent as 12500000. The padding has a
  // random length, so the size of the request varies.
  const nghttp3_nv headers[] = {nv(":method", "POST"),         nv(":scheme", "https"),         nv(":authority", "hysteria"),
                                nv(":path", "/auth"),          nv("hysteria-auth", o_.password), nv("hysteria-cc-rx", rx),
                                nv("hysteria-padding", padding)};
  // With no data reader the request has no body, and the stream's sending side ends after the
  // headers.
  if (nghttp3_conn_submit_request(h3_, authStream_, headers, std::size(headers), nullptr, nullptr) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// ---- callbacks ----

int Connection::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (isHttp3Stream(id)) {
    auto n = nghttp3_conn_read_stream(h3_, id, data, len, fin);
    // This runs inside ngtcp2_conn_read_pkt, where conn_ is in use, so the failure is only
    // recorded and readLoop() acts on it when the call returns.
    if (n < 0) {
      failLater(fmt::format("hysteria2: http/3: {}", nghttp3_strerror(static_cast<int>(n))));
      return 0;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<uint64_t>(n));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<uint64_t>(n));
    return 0;
  }
  auto it = streams_.find(id);
  // The stream is already gone from the table, but its bytes still count against the connection
  // window. Without this credit, late data would shrink the window for every other stream.
  if (it == streams_.end()) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  auto& s = *it->second;
  // No credit is returned for data queued here, so a slow reader holds the server to the window
  // and the buffer stays bounded.
  if (len) {
    // Packets carry about a kilobyte each: they share chunks instead of one allocation each.
    if (s.in.empty() || s.in.back().capacity() - s.in.back().size() < len) {
      s.in.emplace_back();
      s.in.back().reserve(std::max<size_t>(len, kReceiveChunk));
    }
    s.in.back().insert(s.in.back().end(), data, data + len);
    s.inBytes += len;
  }
  if (fin) s.finReceived = true;
  // Woken even when len is 0, since a lone FIN must reach a reader that is waiting.
  s.readWake.wake();
  return 0;
}

// Releases chunks once the server has acknowledged them whole. ngtcp2 keeps pointers to the data
// for resending, so a partly acknowledged chunk must stay in place. With outBase 1000 and chunks
// of 500 and 700 bytes, an acknowledgement up to 1800 frees the first (it ends at 1500) and keeps
// the second (it ends at 2200).
int Connection::onAcked(int64_t id, uint64_t offset, uint64_t len) {
  if (isHttp3Stream(id)) return nghttp3_conn_add_ack_offset(h3_, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  const uint64_t end = offset + len;
  while (!s.out.empty() && s.outBase + s.out.front().size() <= end) {
    s.outBase += s.out.front().size();
    s.out.pop_front();
  }
  // Fewer bytes are held now, so a writer waiting for room may go on.
  s.writeWake.wake();
  return 0;
}

int Connection::onStreamClose(int64_t id, uint64_t appError) {
  if (isHttp3Stream(id)) {
    int rv = nghttp3_conn_close_stream(h3_, id, appError);
    // nghttp3 may not know the stream, for instance when nothing was exchanged on it; that is no
    // reason to end the connection.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // A copy of the shared pointer, not a reference: the erase below destroys the map's own, and the
  // state is still needed after it.
  auto s = it->second;
  streams_.erase(it);
  // Whatever arrived stays readable; only further waits end.
  if (!s->finReceived) s->fail("hysteria2: the stream was closed");
  s->writeWake.wake();
  s->readWake.wake();
  if (s->error.empty()) s->error = "hysteria2: the stream was closed";
  return 0;
}

// ---- the loops ----

bool Connection::refusedTooLong() {
  // The first refusal starts the clock, and the answer stays false until kRefusedFor has passed.
  // readLoop() clears the clock on any datagram received, so a server that is restarting does not
  // cost us the connection. Reads and sends share the same clock.
  const auto now = Clock::now();
  if (!refusedSince_) refusedSince_ = now;
  return now - *refusedSince_ >= kRefusedFor;
}

// Picks the most exact reason available. A refused certificate also surfaces as a general crypto
// error, so tlsError_ is looked at first; the draining and closing codes mean that a recorded
// close says more than the code itself.
std::string Connection::readError(int rv) {
  if (!tlsError_.empty()) return tlsError_;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    return describeClose(e);
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn_)) return fmt::format("tls: handshake failed (alert {})", alert);
    return "tls: handshake failed";
  }
  return fmt::format("hysteria2: quic: {}", ngtcp2_strerror(rv));
}

// Waits for the socket to become readable, then reads batches without blocking and feeds each
// packet to ngtcp2, which calls the callbacks above before it returns.
asio::awaitable<void> Connection::readLoop() {
  auto keep = shared_from_this();
  // One buffer for the life of the loop: datagram i starts at i * kSlot and is decrypted in place.
  std::vector<uint8_t> slots(kReadBatch * kSlot);
  std::vector<platform::DatagramInfo> infos(kReadBatch);
  while (state != State::Dead) {
    std::error_code ec;
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (state == State::Dead) co_return;
    if (ec) {
      fail(fmt::format("hysteria2: udp: {}", ec.message()));
      co_return;
    }
    // Many packets per system call; a full batch means more may wait.
    for (int round = 0; round < 4; ++round) {
      // At most four batches per wake-up, so a fast download cannot keep the other coroutines on
      // this executor from running.
      const auto received = platform::receiveDatagrams(socket_, slots, kSlot, infos);
      if (!received) {
        const bool refused = received.error() == asio::error::connection_refused;
        // A refusal is the kernel reporting an earlier send, not a broken socket; the read is
        // tried again in the next round.
        if (refused && !refusedTooLong()) continue;
        fail(refused ? "hysteria2: the server is unreachable (connection refused)"
                     : fmt::format("hysteria2: udp: {}", received.error().message()));
        co_return;
      }
      const int got = static_cast<int>(*received);
      if (got == 0) break;
      refusedSince_.reset();
      for (int i = 0; i < got; ++i) {
        // Larger than any packet we allow the server: not ours to read.
        if (infos[i].truncated) continue;
        std::span<uint8_t> pkt(slots.data() + size_t(i) * kSlot, infos[i].length);
        if (obfs_) {
          pkt = obfs_->deobfuscate(pkt);
          if (pkt.empty()) continue;
        }
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, pkt.data(), pkt.size(), nowTs());
        // Looked at before rv, because a callback that records a failure returns 0 and ngtcp2 then
        // sees no error.
        if (!pendingFailure_.empty()) {
          fail(pendingFailure_);
          co_return;
        }
        if (rv != 0) {
          // Garbage that only fails to decrypt is dropped by ngtcp2 itself; what comes here
          // ends the connection.
          fail(readError(rv));
          co_return;
        }
      }
      if (got < int(kReadBatch)) break;
      // Acknowledgements and credit go out between batches.
      flush();
    }
    // New credit from the server may have arrived with anything just read.
    for (auto& [id, s] : streams_) {
      if (s->blocked) resume(s);
    }
    flush();
  }
}

// Gives ngtcp2 its time-driven work: loss detection, pacing, keep-alive, and the handshake and
// idle limits.
asio::awaitable<void> Connection::timerLoop() {
  auto keep = shared_from_this();
  while (state != State::Dead) {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state == State::Dead) co_return;
    if (ec == asio::error::operation_aborted) continue;  // moved to a new expiry
    const auto ts = nowTs();
    // Marks the timer as spent. Otherwise armTimer() would compare against the expiry that has
    // just passed and might leave the timer where it is.
    armedExpiry_ = 0;
    // May be false: armTimer() does not move the timer back when the deadline gets later, so an
    // early wake-up just arms it anew.
    if (ngtcp2_conn_get_expiry(conn_) <= ts) {
      const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
      if (rv != 0) {
        fail(rv == NGTCP2_ERR_IDLE_CLOSE ? "hysteria2: connection timed out"
             : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "hysteria2: handshake timed out"
                                                  : readError(rv));
        co_return;
      }
    }
    flush();
    // flush() returns without arming while a packet is blocked. Waiting again on an expired timer
    // would complete at once and spin.
    if (armedExpiry_ == 0) armTimer();
  }
}

// With the timer set for 500, a new expiry of 800 changes nothing, while 300 moves it; the wait in
// timerLoop() then ends with operation_aborted and starts again.
void Connection::armTimer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Each move of the timer is a system call. One that fires early only looks and re-arms, so
  // it moves only to fire sooner.
  if (armedExpiry_ != 0 && expiry >= armedExpiry_) return;
  armedExpiry_ = expiry;
  // ngtcp2's value for having nothing to wait for.
  if (expiry == UINT64_MAX) {
    timer_.expires_at(Clock::time_point::max());
    return;
  }
  const ngtcp2_tstamp now = nowTs();
  // Both values are unsigned, so an expiry already past is turned into 0 and does not wrap into a
  // huge delay.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
}

bool Connection::sendPacket(const uint8_t* data, size_t len) {
  std::span<const uint8_t> wire(data, len);
  if (obfs_) {
    obfs_->obfuscate(wire, obfsBuf_);
    wire = obfsBuf_;
  }
  std::error_code ec;
  socket_.send(asio::buffer(wire.data(), wire.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    // Kept, not dropped: ngtcp2 already counts it as sent.
    blockedPacket_.assign(wire.begin(), wire.end());
    // While this is set flush() builds nothing, so there is at most one packet to keep.
    sendBlocked_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [keep = shared_from_this()](const std::error_code& e) {
      if (keep->state == State::Dead || e) return;
      std::error_code ec2;
      keep->socket_.send(asio::buffer(keep->blockedPacket_), 0, ec2);
      // Cleared before the flush, which would otherwise return at once.
      keep->sendBlocked_ = false;
      keep->flush();
    });
    return false;
  }
  if (ec == asio::error::connection_refused && refusedTooLong()) {
    fail("hysteria2: the server is unreachable (connection refused)");
    return false;
  }
  // Other send errors count as loss; QUIC resends what mattered.
  return true;
}

// Builds packets until there is nothing left to send, congestion control or the socket says stop,
// or the burst limit is reached. HTTP/3 data goes first, then the streams in turn, then datagrams.
// With the MORE flags ngtcp2 keeps a packet open over several passes of the loop, so buf must stay
// untouched until a size is returned.
void Connection::flush() {
  if (state == State::Dead || !conn_ || sendBlocked_) return;
  uint8_t buf[kMaxUdpPacket];
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowTs();
  // The send quantum is ngtcp2's advice for one burst. At least one packet keeps things moving
  // when the quantum is smaller than a packet, and 64 caps the time spent here.
  const size_t maxPackets = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / kMaxUdpPacket, 1, 64);
  size_t packets = 0;
  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    bool h3stream = false;
    std::shared_ptr<StreamState> st;
    if (h3_) {
      nghttp3_vec hv[16];
      const auto n = nghttp3_conn_writev_stream(h3_, &sid, &fin, hv, std::size(hv));
      if (n < 0) {
        fail(fmt::format("hysteria2: http/3: {}", nghttp3_strerror(static_cast<int>(n))));
        return;
      }
      if (sid >= 0) {
        h3stream = true;
        vcnt = static_cast<size_t>(n);
        for (size_t i = 0; i < vcnt; ++i) vec[i] = {hv[i].base, hv[i].len};
      }
    }
    if (sid < 0) {
      // Entries that cannot send now are dropped from the queue, and queued is cleared so that
      // they can be put back later.
      while (!sendQueue_.empty()) {
        auto& f = sendQueue_.front();
        if (f->hasPending() && !f->blocked && f->error.empty() && streams_.count(f->id)) break;
        f->queued = false;
        sendQueue_.pop_front();
      }
      if (!sendQueue_.empty()) {
        st = sendQueue_.front();
        sid = st->id;
        // Finds the first byte not yet handed to ngtcp2. With outBase 1000, chunks of 500 and 700
        // bytes and outWritten 1600, the first chunk is passed over and the second starts 100
        // bytes in, leaving 600.
        uint64_t at = st->outBase;
        for (const auto& chunk : st->out) {
          const uint64_t end = at + chunk.size();
          if (end > st->outWritten && vcnt < std::size(vec)) {
            const size_t skip = st->outWritten > at ? static_cast<size_t>(st->outWritten - at) : 0;
            vec[vcnt++] = {const_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          }
          at = end;
        }
        // If vec is full there may be chunks that did not fit, so the FIN waits for a later pass.
        fin = st->finQueued && vcnt < std::size(vec);
      }
    }
    ngtcp2_ssize written = -1;
    ngtcp2_ssize nwrite;
    if (sid < 0 && !datagrams_.empty()) {
      int accepted = 0;
      ngtcp2_vec d{datagrams_.front().data(), datagrams_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, buf, sizeof buf, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &d, 1, ts);
      // A datagram that did not fit in this packet stays at the front for the next one. One that
      // ngtcp2 rejects as invalid, such as one larger than the server accepts, is dropped, or it
      // would block the queue for good.
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_.pop_front();
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (nwrite < 0) {
        fail(fmt::format("hysteria2: quic: {}", ngtcp2_strerror(static_cast<int>(nwrite))));
        return;
      }
      if (nwrite == 0) break;
    } else {
      // With sid still -1 this call has no stream data and no MORE flag: it closes the packet left
      // open by earlier passes, or writes acknowledgements and other control frames.
      const uint32_t flags = (sid >= 0 ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0) | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, sizeof buf, &written, flags, sid, vec, vcnt, ts);
      if (nwrite < 0) {
        // This error and the next concern a single stream. It is set aside, and the loop goes on
        // with the others.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (h3stream) {
            nghttp3_conn_block_stream(h3_, sid);
          } else {
            st->blocked = true;
          }
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (h3stream) {
            nghttp3_conn_shutdown_stream_write(h3_, sid);
          } else {
            st->fail("hysteria2: the stream was closed");
          }
          continue;
        }
        if (nwrite != NGTCP2_ERR_WRITE_MORE) {
          fail(fmt::format("hysteria2: quic: {}", ngtcp2_strerror(static_cast<int>(nwrite))));
          return;
        }
      }
      // Stays -1 when no stream frame was written. 0 is a real result too: a frame that carries
      // only the FIN.
      if (written >= 0) {
        if (h3stream) {
          if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(written)) != 0) {
            fail("hysteria2: http/3 write failed");
            return;
          }
        } else if (st) {
          st->outWritten += static_cast<uint64_t>(written);
          // A FIN counts as written only when the last queued byte went with it; ngtcp2 leaves it
          // out of a frame that takes part of the data.
          if (fin && st->outWritten == st->outQueued) st->finWritten = true;
          // Round robin: a stream with more to say goes behind the others.
          if (!sendQueue_.empty() && sendQueue_.front() == st) {
            sendQueue_.pop_front();
            if (st->hasPending()) {
              sendQueue_.push_back(st);
            } else {
              st->queued = false;
            }
          }
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // Nothing to send, or the congestion window is full; an acknowledgement or the timer brings
      // us back.
      if (nwrite == 0) break;
    }
    if (!sendPacket(buf, static_cast<size_t>(nwrite))) break;
    if (++packets >= maxPackets) break;
  }
  // Must come before armTimer(): it sets the pacing time of the next burst, which becomes part of
  // the expiry. That is how data left over at the packet limit gets sent.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// Ends the connection once; the first reason is kept and later calls do nothing. The state is set
// before anything is woken, so that whoever runs next already sees Dead.
void Connection::fail(const std::string& why) {
  if (state == State::Dead) return;
  state = State::Dead;
  error = why;
  // conn_ is null when the lookup or an early set-up step failed. If either side has already
  // closed, there is no one left to tell.
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    // Tell the server, so it does not hold the connection until its idle limit.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    uint8_t buf[kMaxUdpPacket];
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof buf, &cc, nowTs());
    if (n > 0) {
      std::span<const uint8_t> wire(buf, static_cast<size_t>(n));
      if (obfs_) {
        obfs_->obfuscate(wire, obfsBuf_);
        wire = obfsBuf_;
      }
      std::error_code ec;
      // A single attempt; if it is lost, the server falls back on its own idle limit.
      socket_.send(asio::buffer(wire.data(), wire.size()), 0, ec);
    }
  }
  std::error_code ec;
  // Closing the socket and cancelling the timer end the waits in readLoop() and timerLoop(), which
  // then see the state and return.
  socket_.close(ec);
  timer_.cancel();
  for (auto& [id, s] : streams_) s->fail(why);
  for (auto& s : sendQueue_) s->queued = false;
  sendQueue_.clear();
  for (auto& [id, s] : sessions_) {
    if (s->error.empty()) s->error = why;
    s->wake.wake();
  }
  datagrams_.clear();
  readyWake.wake();
  streamsWake.wake();
}

// Opens a stream, waiting until the deadline if the server's stream limit is used up. Returns null
// with err set when the connection is dead, on another QUIC error, or when time runs out.
asio::awaitable<std::shared_ptr<StreamState>> Connection::openStream(Clock::time_point deadline, std::string& err) {
  auto keep = shared_from_this();
  // The deadline only wakes the loop below, which then sees expired(). The callback uses this,
  // which keep holds alive.
  Deadline limit(ex_, deadline - Clock::now(), [this] { streamsWake.wake(); });
  for (;;) {
    if (state == State::Dead) {
      err = error;
      co_return nullptr;
    }
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(ex_);
      s->id = id;
      // Entered in the table before the caller gets it, since the callbacks find streams by ID
      // there.
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      err = fmt::format("hysteria2: quic: {}", ngtcp2_strerror(rv));
      co_return nullptr;
    }
    // Looked at after the attempt, so even a deadline already past gets one try.
    if (limit.expired()) {
      err = "hysteria2: the server allows no more streams";
      co_return nullptr;
    }
    co_await streamsWake.wait();
  }
}

}  // namespace vlm::core::quic
