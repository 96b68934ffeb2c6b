// qorvs-hysteria-server: a small Hysteria 2 server for tests and benchmarks,
// written from the protocol's public description. One thread, one poll
// loop, QUIC from ngtcp2 with GnuTLS, HTTP/3 from nghttp3.
//
//   qorvs-hysteria-server --listen 127.0.0.1:PORT --cert C.pem --key K.pem
//                         --auth PASSWORD [--no-udp]
//
// It authenticates the client's POST /auth (233 for the right password, 404
// for anything else, like a plain web server), relays TCP streams to their
// targets and UDP sessions through one socket per session. Tests only:
// no masquerade site, no congestion tuning, no limits beyond what keeps it
// from running out of memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/outbounds/hysteria_wire.h"

namespace {
using namespace qorv::core::hysteria;

std::string g_auth;
bool g_udp = true;
gnutls_certificate_credentials_t g_cred;
int g_fd = -1;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Random(void* p, std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// "host:port" to a socket address (names through the system resolver).
bool Resolve(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_flags = AI_NUMERICSERV;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

std::string AddrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v->sin_port));
  }
  auto* v = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v->sin6_port));
}

struct Relay {
  std::int64_t id = -1;
  std::string head;         // the request until it is whole
  bool started = false;
  int fd = -1;              // the target
  std::string toTarget;     // from the client, not yet written to the target
  bool clientFin = false;
  bool targetEof = false;
  // To the client: chunks stay until acknowledged.
  std::deque<std::string> chunks;
  std::uint64_t base = 0, acked = 0, sent = 0, end = 0;
  bool finQueued = false, finSent = false;
  bool blocked = false;  // waits for the client to open its window
  void Queue(std::string s) {
    end += s.size();
    chunks.push_back(std::move(s));
  }
};

struct UdpSess {
  int fd = -1;
  Reassembler reassembler;
  std::uint16_t nextPacket = 0;
};

struct Conn {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* q = nullptr;
  gnutls_session_t tls = nullptr;
  nghttp3_conn* h3 = nullptr;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  sockaddr_storage local{};
  socklen_t localLen = 0;
  bool authed = false;
  bool dead = false;
  std::map<std::int64_t, std::string> reqAuth;  // request stream -> Hysteria-Auth
  std::map<std::int64_t, std::string> reqPath;
  std::map<std::int64_t, std::unique_ptr<Relay>> relays;
  std::map<std::uint32_t, UdpSess> sessions;
  std::deque<std::string> datagrams;
  ~Conn() {
    for (auto& [id, r] : relays)
      if (r->fd >= 0) ::close(r->fd);
    for (auto& [id, s] : sessions) ::close(s.fd);
    if (h3) nghttp3_conn_del(h3);
    if (q) ngtcp2_conn_del(q);
    if (tls) gnutls_deinit(tls);
  }
};

std::map<std::string, std::unique_ptr<Conn>> g_conns;

void Extend(Conn& c, std::int64_t id, std::size_t n) {
  ngtcp2_conn_extend_max_stream_offset(c.q, id, n);
  ngtcp2_conn_extend_max_offset(c.q, n);
}

bool IsH3(Conn& c, std::int64_t id) { return (id & 0x2) != 0 || !c.authed || c.reqPath.count(id); }

void Respond(Conn& c, std::int64_t id, bool ok) {
  static std::string k233 = "233", k404 = "404", kTrue = "true", kFalse = "false", kAuto = "auto";
  auto nv = [](const char* n, const std::string& v) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                      NGHTTP3_NV_FLAG_NONE};
  };
  if (ok) {
    nghttp3_nv h[] = {nv(":status", k233), nv("hysteria-udp", g_udp ? kTrue : kFalse), nv("hysteria-cc-rx", kAuto)};
    nghttp3_conn_submit_response(c.h3, id, h, 3, nullptr);
  } else {
    nghttp3_nv h[] = {nv(":status", k404)};
    nghttp3_conn_submit_response(c.h3, id, h, 1, nullptr);
  }
}

int SetupH3(Conn& c) {
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
                      void*) {
    auto& c = *static_cast<Conn*>(u);
    auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string key(reinterpret_cast<char*>(n.base), n.len), val(reinterpret_cast<char*>(v.base), v.len);
    if (key == ":path") c.reqPath[id] = val;
    if (key == "hysteria-auth") c.reqAuth[id] = val;
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, int64_t id, int, void* u, void*) {
    auto& c = *static_cast<Conn*>(u);
    bool ok = c.reqPath[id] == "/auth" && c.reqAuth.count(id) && c.reqAuth[id] == g_auth;
    Respond(c, id, ok);
    if (ok) c.authed = true;
    return 0;
  };
  cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* u, void*) {
    Extend(*static_cast<Conn*>(u), id, len);
    return 0;
  };
  cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t len, void* u, void*) {
    Extend(*static_cast<Conn*>(u), id, len);
    return 0;
  };
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  if (nghttp3_conn_server_new(&c.h3, &cb, &s, nullptr, &c) != 0) return -1;
  std::int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(c.q, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(c.q, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(c.q, &dec, nullptr) != 0)
    return -1;
  if (nghttp3_conn_bind_control_stream(c.h3, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(c.h3, enc, dec) != 0)
    return -1;
  return 0;
}

void StartRelay(Conn& c, Relay& r) {
  std::size_t pos = 0;
  std::uint64_t id = 0, alen = 0, plen = 0;
  if (!GetVarint(r.head, pos, id)) return;
  if (id != kTcpRequestId) {
    ngtcp2_conn_shutdown_stream(c.q, r.id, 0);
    return;
  }
  if (!GetVarint(r.head, pos, alen) || r.head.size() - pos < alen) return;
  std::string addr = r.head.substr(pos, alen);
  pos += alen;
  if (!GetVarint(r.head, pos, plen) || r.head.size() - pos < plen) return;
  pos += plen;
  r.toTarget = r.head.substr(pos);
  r.head.clear();
  r.started = true;
  std::string message;
  sockaddr_storage a{};
  socklen_t alen2 = 0;
  if (!Resolve(addr, a, alen2)) {
    message = "cannot resolve " + addr;
  } else {
    r.fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(r.fd, reinterpret_cast<sockaddr*>(&a), alen2) != 0) {
      message = std::string("connect: ") + std::strerror(errno);
      ::close(r.fd);
      r.fd = -1;
    } else {
      NonBlocking(r.fd);
    }
  }
  std::string resp(1, r.fd >= 0 ? '\0' : '\1');
  PutVarint(resp, message.size());
  resp += message;
  PutVarint(resp, 8);
  resp += "padding!";
  r.Queue(std::move(resp));
  if (r.fd < 0) r.finQueued = true;
}

void FlushToTarget(Conn& c, Relay& r) {
  while (r.fd >= 0 && !r.toTarget.empty()) {
    ssize_t n = ::send(r.fd, r.toTarget.data(), r.toTarget.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    Extend(c, r.id, static_cast<std::size_t>(n));
    r.toTarget.erase(0, static_cast<std::size_t>(n));
  }
  if (r.fd >= 0 && r.clientFin && r.toTarget.empty()) ::shutdown(r.fd, SHUT_WR);
}

int OnStreamData(Conn& c, uint32_t flags, std::int64_t id, const uint8_t* data, size_t len) {
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (IsH3(c, id)) {
    auto n = nghttp3_conn_read_stream(c.h3, id, data, len, fin);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    Extend(c, id, static_cast<std::size_t>(n));
    return 0;
  }
  auto& slot = c.relays[id];
  if (!slot) {
    slot = std::make_unique<Relay>();
    slot->id = id;
  }
  Relay& r = *slot;
  if (!r.started) {
    r.head.append(reinterpret_cast<const char*>(data), len);
    Extend(c, id, len);  // the head is ours to hold
    if (r.head.size() > 8192) return NGTCP2_ERR_CALLBACK_FAILURE;
    StartRelay(c, r);
  } else {
    r.toTarget.append(reinterpret_cast<const char*>(data), len);
  }
  if (fin) r.clientFin = true;
  FlushToTarget(c, r);
  return 0;
}

void OnDatagram(Conn& c, const uint8_t* data, size_t len) {
  if (!g_udp || !c.authed) return;
  UdpMessage m;
  if (!ParseUdpMessage(std::string_view(reinterpret_cast<const char*>(data), len), m)) return;
  auto it = c.sessions.find(m.session);
  if (it == c.sessions.end()) {
    if (c.sessions.size() >= 256) return;
    UdpSess s;
    s.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    it = c.sessions.emplace(m.session, std::move(s)).first;
  }
  auto whole = it->second.reassembler.Add(m);
  if (!whole) return;
  sockaddr_storage a{};
  socklen_t alen = 0;
  if (!Resolve(m.address, a, alen)) return;
  if (a.ss_family == AF_INET) {  // through the dual-stack socket
    sockaddr_in v4;
    std::memcpy(&v4, &a, sizeof v4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    std::memcpy(&a, &v6, sizeof v6);
    alen = sizeof v6;
  }
  ::sendto(it->second.fd, whole->data(), whole->size(), 0, reinterpret_cast<sockaddr*>(&a), alen);
}

std::unique_ptr<Conn> Accept(const uint8_t* data, size_t len, const sockaddr_storage& peer, socklen_t peerLen,
                             const sockaddr_storage& local, socklen_t localLen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = std::make_unique<Conn>();
  c->peer = peer;
  c->peerLen = peerLen;
  c->local = local;
  c->localLen = localLen;
  c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->q; };
  c->ref.user_data = c.get();
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
  gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return nullptr;
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, g_cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_session_set_ptr(c->tls, &c->ref);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    cid->datalen = cidlen;
    Random(cid->data, cidlen);
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return SetupH3(*static_cast<Conn*>(u)); };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d, size_t n, void* u,
                           void*) { return OnStreamData(*static_cast<Conn*>(u), flags, id, d, n); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* u, void*) {
    auto& c = *static_cast<Conn*>(u);
    if (IsH3(c, id)) return nghttp3_conn_add_ack_offset(c.h3, id, n) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    auto it = c.relays.find(id);
    if (it == c.relays.end()) return 0;
    Relay& r = *it->second;
    r.acked += n;
    while (!r.chunks.empty() && r.base + r.chunks.front().size() <= r.acked) {
      r.base += r.chunks.front().size();
      r.chunks.pop_front();
    }
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
    auto& c = *static_cast<Conn*>(u);
    if (IsH3(c, id)) {
      if (c.h3) nghttp3_conn_close_stream(c.h3, id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET ? code : NGHTTP3_H3_NO_ERROR);
      return 0;
    }
    auto it = c.relays.find(id);
    if (it != c.relays.end()) {
      if (it->second->fd >= 0) ::close(it->second->fd);
      c.relays.erase(it);
    }
    if (!(id & 0x2)) ngtcp2_conn_extend_max_streams_bidi(c.q, 1);
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* u) {
    OnDatagram(*static_cast<Conn*>(u), d, n);
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    auto& c = *static_cast<Conn*>(u);
    if (IsH3(c, id)) {
      if (c.h3) nghttp3_conn_unblock_stream(c.h3, id);
    } else if (auto it = c.relays.find(id); it != c.relays.end()) {
      it->second->blocked = false;
    }
    return 0;
  };

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local), localLen},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->peer), peerLen},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_window = 32 << 20;
  settings.max_stream_window = 8 << 20;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 4 << 20;
  params.initial_max_stream_data_bidi_remote = 4 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 16 << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = 16;
  Random(scid.data, scid.datalen);
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);
  return c;
}

void Write(Conn& c) {
  std::vector<uint8_t> buf(65536);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Paced: at most a send quantum now, the rest when ngtcp2's timer says.
  const std::size_t quantum =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c.q) / ngtcp2_conn_get_max_tx_udp_payload_size(c.q));
  std::size_t packets = 0;
  struct Paced {
    Conn& c;
    ~Paced() {
      if (!c.dead) ngtcp2_conn_update_pkt_tx_time(c.q, Now());
    }
  } paced{c};
  for (int guard = 0; guard < 100000 && !c.dead && packets < quantum; ++guard) {
    ngtcp2_tstamp ts = Now();
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1, nwrite = 0;
    std::int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = c.h3 ? nghttp3_conn_writev_stream(c.h3, &sid, &fin, vec, 16) : 0;
    Relay* r = nullptr;
    if (sid < 0) {
      for (auto& [id, rel] : c.relays)
        if (rel->started && !rel->blocked && ((rel->sent < rel->end) || (rel->finQueued && !rel->finSent))) {
          r = rel.get();
          break;
        }
    }
    if (sid >= 0) {
      nwrite = ngtcp2_conn_writev_stream(c.q, &ps.path, &pi, buf.data(), buf.size(), &datalen,
                                         NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0), sid,
                                         reinterpret_cast<ngtcp2_vec*>(vec), static_cast<size_t>(cnt), ts);
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(c.h3, sid);
        continue;
      }
      if (datalen >= 0) nghttp3_conn_add_write_offset(c.h3, sid, static_cast<size_t>(datalen));
    } else if (r) {
      ngtcp2_vec v[16];
      size_t n = 0;
      std::uint64_t off = r->base, pending = 0;
      for (auto& ch : r->chunks) {
        std::uint64_t cend = off + ch.size();
        if (cend > r->sent && n < 16) {
          size_t skip = r->sent > off ? static_cast<size_t>(r->sent - off) : 0;
          v[n].base = reinterpret_cast<uint8_t*>(ch.data()) + skip;
          v[n].len = ch.size() - skip;
          pending += v[n].len;
          ++n;
        }
        off = cend;
      }
      bool all = r->sent + pending == r->end;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (r->finQueued && all ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      nwrite = ngtcp2_conn_writev_stream(c.q, &ps.path, &pi, buf.data(), buf.size(), &datalen, flags, r->id, v, n, ts);
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Taken up again when the window opens; a stream that went away is dropped.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          r->blocked = true;
        } else {
          r->finSent = true;
          r->sent = r->end;
        }
        continue;
      }
      if (datalen >= 0) {
        r->sent += static_cast<std::uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && r->sent == r->end) r->finSent = true;
      }
    } else if (!c.datagrams.empty()) {
      int accepted = 0;
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(c.datagrams.front().data()), c.datagrams.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(c.q, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) c.datagrams.pop_front();
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
    } else {
      nwrite = ngtcp2_conn_writev_stream(c.q, &ps.path, &pi, buf.data(), buf.size(), nullptr,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    if (nwrite < 0) {
      c.dead = true;
      return;
    }
    if (nwrite == 0) return;
    ::sendto(g_fd, buf.data(), static_cast<size_t>(nwrite), 0, reinterpret_cast<sockaddr*>(&c.peer), c.peerLen);
    ++packets;
  }
}

// Reads what targets sent, as far as the stream's unacknowledged bytes allow.
// `ready` holds what poll said of each descriptor; streams and sessions
// that began since then are looked at next round.
void PumpTargets(Conn& c, const std::map<int, short>& ready) {
  auto events = [&](int fd) {
    auto it = ready.find(fd);
    return it == ready.end() ? short{0} : it->second;
  };
  for (auto& [id, r] : c.relays) {
    if (r->fd < 0 || r->targetEof) continue;
    const pollfd p{r->fd, 0, events(r->fd)};
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
      if (p.revents & POLLOUT) FlushToTarget(c, *r);
      continue;
    }
    if (p.revents & POLLOUT) FlushToTarget(c, *r);
    for (int i = 0; i < 16 && r->end - r->acked < (8u << 20); ++i) {
      std::string chunk(65536, '\0');
      ssize_t n = ::recv(r->fd, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        chunk.resize(static_cast<std::size_t>(n));
        r->Queue(std::move(chunk));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        r->targetEof = true;
        r->finQueued = true;
      }
      break;
    }
  }
  for (auto& [id, s] : c.sessions) {
    const pollfd p{s.fd, 0, events(s.fd)};
    if (!(p.revents & POLLIN)) continue;
    for (int i = 0; i < 64; ++i) {
      char buf[65536];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      std::string addr = AddrText(from);
      if (addr.rfind("[::ffff:", 0) == 0) addr = addr.substr(8, addr.find(']') - 8) + addr.substr(addr.find(']') + 1);
      for (auto& m : EncodeUdp(id, s.nextPacket++, addr, std::string_view(buf, static_cast<std::size_t>(n)), 1100))
        if (c.datagrams.size() < 4096) c.datagrams.push_back(std::move(m));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--listen") listen = next();
    else if (a == "--cert") cert = next();
    else if (a == "--key") key = next();
    else if (a == "--auth") g_auth = next();
    else if (a == "--no-udp") g_udp = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (listen.empty() || cert.empty() || key.empty()) {
    std::fprintf(stderr, "usage: %s --listen HOST:PORT --cert PEM --key PEM --auth PASSWORD [--no-udp]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  gnutls_certificate_allocate_credentials(&g_cred);
  if (gnutls_certificate_set_x509_key_file(g_cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
    std::fprintf(stderr, "cannot load the certificate or key\n");
    return 1;
  }
  sockaddr_storage local{};
  socklen_t localLen = 0;
  if (!Resolve(listen, local, localLen)) {
    std::fprintf(stderr, "bad --listen\n");
    return 2;
  }
  g_fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::bind(g_fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    std::perror("bind");
    return 1;
  }
  // Tests wait for this line before they dial.
  std::printf("ready\n");
  std::fflush(stdout);
  int big = 8 << 20;
  // Past the system's cap when we may (root), as busy QUIC servers do.
  if (::setsockopt(g_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(g_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::setsockopt(g_fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(g_fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (;;) {
    std::vector<pollfd> fds{{g_fd, POLLIN, 0}};
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (auto& [k, c] : g_conns) {
      for (auto& [id, r] : c->relays)
        if (r->fd >= 0 && !r->targetEof)
          fds.push_back({r->fd, static_cast<short>((r->end - r->acked < (8u << 20) ? POLLIN : 0) |
                                                   (r->toTarget.empty() ? 0 : POLLOUT)),
                         0});
      for (auto& [id, s] : c->sessions) fds.push_back({s.fd, POLLIN, 0});
      expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->q));
    }
    ngtcp2_tstamp now = Now();
    int timeout = expiry == UINT64_MAX ? 1000 : expiry <= now ? 0 : static_cast<int>((expiry - now) / 1000000 + 1);
    ::poll(fds.data(), fds.size(), std::min(timeout, 1000));
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < 256; ++i) {
        uint8_t buf[65536];
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        ssize_t n = ::recvfrom(g_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n <= 0) break;
        std::string k = AddrText(peer);
        auto it = g_conns.find(k);
        if (it == g_conns.end()) {
          auto c = Accept(buf, static_cast<size_t>(n), peer, peerLen, local, localLen);
          if (!c) continue;
          it = g_conns.emplace(k, std::move(c)).first;
        }
        Conn& c = *it->second;
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c.local), c.localLen},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&c.peer), c.peerLen},
                         nullptr};
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(c.q, &path, &pi, buf, static_cast<size_t>(n), Now()) != 0) c.dead = true;
      }
    }
    std::map<int, short> ready;
    for (std::size_t i = 1; i < fds.size(); ++i) ready[fds[i].fd] = fds[i].revents;
    for (auto& [k, c] : g_conns) {
      PumpTargets(*c, ready);
      if (!c->dead && ngtcp2_conn_get_expiry(c->q) <= Now() && ngtcp2_conn_handle_expiry(c->q, Now()) != 0) c->dead = true;
      if (!c->dead) Write(*c);
    }
    std::erase_if(g_conns, [](auto& p) { return p.second->dead; });
  }
}
