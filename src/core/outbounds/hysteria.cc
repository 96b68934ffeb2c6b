// Hysteria 2 over QUIC (ngtcp2 with GnuTLS, nghttp3 for the one HTTP/3
// request that authenticates).
//
// One QUIC connection per io thread carries every TCP connection of that
// thread as a bidirectional stream and every UDP association as a session
// of datagrams. A connection lives on one executor only, so nothing in it
// is locked; the outbound's table of connections is the only shared state.
//
// The writer is one coroutine per connection: every change that may give
// QUIC something to send (new data, an acknowledgement, a read that opened
// the window) only wakes it, so packets leave in one place and in order.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "base/crypto.h"
#include "core/log.h"
#include "core/outbounds/hysteria_wire.h"
#include "core/outbounds/proxy_common.h"
#include "core/outbounds/shadowsocks.h"
#include "core/transport/transport.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {
using namespace hysteria;

// Monotonic nanoseconds, the unit ngtcp2 counts in. Every timestamp given to a connection has to
// come from this one clock, since the expiry TimerLoop reads back is compared with it; wall-clock
// time could jump backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Fills n bytes, keeping the low eight bits of one generator draw per byte. The generator is
// thread_local, so io threads share no state here and need no lock.
void Random(void* p, std::size_t n) {
  // Connection ids and QUIC's own needs; not key material (GnuTLS makes that).
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
}

// The server's status that means the password was taken.
constexpr int kAuthOk = 233;
// A UDP message must fit one QUIC packet of the smallest size QUIC allows,
// with room for the packet header, the AEAD tag and the frame header.
constexpr std::size_t kMaxUdpMessage = 1100;
// Receive windows: what the server may have in flight on one stream (4 MiB) and on the whole
// connection (16 MiB) before Consume hands credit back. Four streams whose readers have stopped
// can therefore use up the connection's initial window and hold up the others.
constexpr std::size_t kStreamWindow = 4 << 20;
constexpr std::size_t kConnWindow = 16 << 20;
// What a stream may hold unacknowledged before its writer waits.
constexpr std::size_t kSendBuffer = 2 << 20;

// Settings fixed at construction. Each HyConn keeps a plain pointer to the copy inside its
// Hysteria object, so that copy must stay in place and unchanged while connections use it.
struct HyConfig {
  std::string tag;
  std::vector<ProxyServer> servers;
  std::string auth;
  std::uint64_t downBytes = 0;  // our receive rate for the server (0: unknown)
  TlsSettings tls;
  // Zero in keepAliveSeconds leaves QUIC keep-alives off; a quiet connection then ends after
  // idleSeconds and the next dial makes a new one.
  std::uint32_t idleSeconds = 30;
  std::uint32_t keepAliveSeconds = 0;
  std::uint32_t connectSeconds = 10;
};

// Owns the GnuTLS credentials. They are shared by the outbound and all its connections, because a
// TLS session refers to them without owning them.
struct Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Loads the trust anchors once, when the outbound is built, so an unreadable store shows up as a
// configuration failure and not at the first dial. With allowInsecure nothing is loaded, as Verify
// then skips the chain check that would need it. On an early return the shared pointer frees what
// was allocated.
Result<std::shared_ptr<Creds>> MakeCreds(const TlsSettings& s) {
  auto c = std::make_shared<Creds>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return Fail(codes::kTlsFailed, "quic tls: no memory");
  if (!s.allowInsecure) {
    if (gnutls_certificate_set_x509_system_trust(c->cred) < 0)
      return Fail(codes::kTlsFailed, "quic tls: the system trust store cannot be read");
    if (const char* extra = std::getenv(kExtraCaEnv); extra && *extra)
      if (gnutls_certificate_set_x509_trust_file(c->cred, extra, GNUTLS_X509_FMT_PEM) < 0)
        return Fail(codes::kTlsFailed, std::string("quic tls extra CA file from ") + kExtraCaEnv + " cannot be read");
  }
  return c;
}

// One stream's buffers. Sent bytes stay where they are until the server
// acknowledges them (QUIC may send them again), so they live in chunks that
// never move; offsets count from the stream's start.
struct StreamState {
  // The timers serve as events, not clocks: they are set to the end of time, a coroutine waits on
  // one, and cancel() wakes it. The woken coroutine must test its condition again, because a wake
  // says only that something may have changed.
  explicit StreamState(asio::any_io_executor ex) : readWake(ex), writeWake(ex) {
    readWake.expires_at(asio::steady_timer::time_point::max());
    writeWake.expires_at(asio::steady_timer::time_point::max());
  }
  std::int64_t id = -1;
  // receiving
  std::string recv;
  // Bytes of recv before this index were already handed to the reader; Consume removes them in
  // larger steps instead of shifting the string on each read.
  std::size_t recvPos = 0;
  bool eof = false;
  std::error_code error;
  // True once the server's answer to the TCP request was parsed and removed from recv. Until then
  // nothing in recv may reach the reader as payload.
  bool headDone = false;
  // sending
  std::deque<std::string> chunks;
  // The offsets keep base <= acked <= sent <= end. Example: 100000 bytes appended make chunks of
  // 65536 and 34464 with end at 100000; if 80000 were sent and 70000 acknowledged, the first chunk
  // is gone, base is 65536 and bytes 80000 to 99999 still wait to be sent.
  std::uint64_t base = 0;   // offset of chunks.front()
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t end = 0;
  // The end of our sending side takes two steps: finWanted is the caller's request, finSent says a
  // packet with the FIN was built. Between the two, NextSender still picks the stream even when no
  // data is left.
  bool finWanted = false;
  bool finSent = false;
  // Set when the server's stream window is full and cleared by OnStreamWindow. Without it the
  // writer would pick the same stream again and again without progress.
  bool blocked = false;
  bool closed = false;  // QUIC is done with it
  asio::steady_timer readWake, writeWake;
  void WakeAll() {
    readWake.cancel();
    writeWake.cancel();
  }
};

// One UDP association on one connection. The HyPacketConn owns it and the connection refers to it
// weakly, so datagrams for an association that has gone are dropped.
struct UdpSession {
  explicit UdpSession(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  std::uint32_t id = 0;
  std::deque<std::pair<Destination, std::string>> ready;
  Reassembler reassembler;
  asio::steady_timer wake;
  // Lets the receiver tell the fragments of one message from those of another. It wraps from 65535
  // to 0, so numbers repeat on a long association.
  std::uint16_t nextPacket = 0;
};

// Splits at the last colon, so an IPv6 address with colons of its own keeps them in the host part.
// Bad input gives a default Destination, which OnDatagram recognises by port 0; "host:" and
// "host:0" end the same way.
Destination ParseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::uint32_t port = 0;
  for (char c : text.substr(colon + 1)) {
    // Testing the size before the next digit keeps the sum from overflowing: port is at most 65535
    // here, so the next value is at most 655359. For "70000" the loop ends with 70000 and the
    // check after it refuses; for "700000" the sixth digit already stops here.
    if (c < '0' || c > '9' || port > 65535) return {};
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return {};
  return Destination::FromHost(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

// Ownership runs through shared pointers: ReadLoop, TimerLoop and WriteLoop each hold one, as do
// the streams and UDP associations on top. The object therefore goes away after Abort has ended
// the loops and the last user has let go.
class HyConn : public std::enable_shared_from_this<HyConn> {
 public:
  enum class State { kConnecting, kReady, kFailed };

  HyConn(asio::any_io_executor ex, const HyConfig* cfg, std::shared_ptr<Creds> creds, Logger* log)
      : ex_(ex), cfg_(cfg), creds_(std::move(creds)), log_(log), wake_(ex), timer_(ex), state_(ex), streamsOpen_(ex) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    state_.expires_at(asio::steady_timer::time_point::max());
    streamsOpen_.expires_at(asio::steady_timer::time_point::max());
    // The GnuTLS helper of ngtcp2 finds the QUIC connection through this reference. It reads conn_
    // at the time of the call, so the same reference keeps working when Reset and Setup replace
    // the connection for the next server.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<HyConn*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  // No loop is running any more here, since each holds a reference to the object. The TLS session
  // goes last because the QUIC connection was given its handle.
  ~HyConn() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // Has to be read on the connection's own executor, as status_ is a plain field.
  State Status() const { return status_; }
  // UDP needs both consents: the server's hysteria-udp header in the authentication answer and a
  // QUIC datagram size that leaves room for a message.
  bool UdpAllowed() const { return udpAllowed_ && maxUdpMessage_ > 0; }

  // Reaches the servers in order until one completes the handshake and
  // takes the password.
  awaitable<Result<void>> Connect(Dialer& dialer) {
    // Holds the result for an empty server list; otherwise the error of the last server tried is
    // what the caller gets.
    Error last(codes::kDialFailed, "no server");
    for (std::size_t i = 0; i < cfg_->servers.size(); ++i) {
      auto r = co_await ConnectOne(dialer, cfg_->servers[i]);
      if (r) co_return r;
      last = r.error();
      // A refused password will be refused by the next server too only if
      // they share a user list; trying costs one handshake.
      Reset();
    }
    // Does nothing when the last attempt already aborted. When it ended earlier, for example
    // because no socket could be made, the status is still kConnecting, and this call wakes those
    // in WaitReady and gives them the reason.
    Abort(last);
    co_return std::unexpected(last);
  }

  // Waits while another dial connects.
  awaitable<Result<void>> WaitReady() {
    // One second longer than a single server gets in ConnectOne, so with one server the dialing
    // coroutine normally times out first and its more exact error is what waiters see.
    asio::steady_timer deadline(ex_, std::chrono::seconds(cfg_->connectSeconds + 1));
    while (status_ == State::kConnecting) {
      auto r = co_await (state_.async_wait(kUse) || deadline.async_wait(kUse));
      // Index 1 means the deadline finished first. Giving up here ends only this caller's wait;
      // the connection attempt goes on for the coroutine that started it.
      if (r.index() == 1) co_return Fail(codes::kHandshakeTimeout, "hysteria handshake timed out");
    }
    if (status_ == State::kFailed) co_return std::unexpected(failure_);
    co_return Result<void>();
  }

  // Returns as soon as the request is queued, without waiting for the server's answer; Read deals
  // with that later. The deadline is made outside the loop, so repeated wakes while the server's
  // stream limit is reached do not extend it.
  awaitable<Result<std::shared_ptr<StreamState>>> OpenStream(const Destination& dst) {
    asio::steady_timer deadline(ex_, std::chrono::seconds(cfg_->connectSeconds));
    for (;;) {
      // Checked on each round because Abort also wakes this wait, and conn_ must not be asked for
      // a stream after a failure.
      if (status_ != State::kReady) co_return Fail(failure_);
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = std::make_shared<StreamState>(ex_);
        st->id = id;
        // Entered in the table before anything is queued, because NextSender and the ngtcp2
        // callbacks find streams there and nowhere else.
        streams_[id] = st;
        std::uniform_int_distribution<std::size_t> pad(16, 256);
        thread_local std::mt19937 rng{std::random_device{}()};
        // The request must be the first bytes on the stream. It goes into the same queue as the
        // payload, so what Write adds later follows it in order.
        Append(*st, TcpRequest(dst.Text(), pad(rng)));
        Kick();
        co_return st;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return Fail(codes::kProxyFailed, std::string("hysteria stream: ") + ngtcp2_strerror(rv));
      streamsOpen_.expires_at(asio::steady_timer::time_point::max());
      auto r = co_await (streamsOpen_.async_wait(kUse) || deadline.async_wait(kUse));
      if (r.index() == 1) co_return Fail(codes::kProxyFailed, "hysteria server allows no more streams");
    }
  }

  void Append(StreamState& st, std::span<const char> data) {
    for (std::size_t off = 0; off < data.size();) {
      // Pieces of at most 64 KiB let OnAcked free memory bit by bit during a large write. They sit
      // in a deque because adding at its back leaves the existing strings, and the pointers ngtcp2
      // holds into them, where they are.
      std::size_t n = std::min<std::size_t>(data.size() - off, 1 << 16);
      st.chunks.emplace_back(data.data() + off, n);
      st.end += n;
      off += n;
    }
  }

  // Copies the data into the queue and returns; sending and acknowledgement come later, so success
  // here does not mean delivery. The caller's buffer is free for reuse once this returns.
  awaitable<void> Write(std::shared_ptr<StreamState> st, std::span<const char> data, std::error_code& ec) {
    // The limit is tested before the append and not against its size: with one byte less than 2
    // MiB outstanding a write of any length is still taken whole. OnAcked wakes the wait, and a
    // stream or connection failure ends it too.
    while (!st->closed && !st->error && st->end - st->acked >= kSendBuffer && status_ == State::kReady) {
      st->writeWake.expires_at(asio::steady_timer::time_point::max());
      co_await st->writeWake.async_wait(kUse);
    }
    // Tests again after the wait, since the stream may have died meanwhile. Data after
    // ShutdownWrite is refused as well, because the FIN may already have fixed the stream's final
    // length.
    if (st->error || st->closed || st->finWanted || status_ != State::kReady) {
      ec = st->error ? st->error : std::make_error_code(std::errc::connection_reset);
      co_return;
    }
    Append(*st, data);
    Kick();
  }

  // Returns buffered bytes first and looks at errors and end of stream after them, so what arrived
  // before a reset or a close is still delivered. A failed connect at the server also surfaces
  // here, as connection_refused on the first read.
  awaitable<std::size_t> Read(std::shared_ptr<StreamState> st, std::span<char> buf, std::error_code& ec) {
    for (;;) {
      if (!st->headDone && st->recv.size() > st->recvPos) {
        TcpResponse resp;
        // Three outcomes: kMalformed ends the stream, a positive count is the length of the
        // complete answer, and 0 means more bytes are needed, in which case the code falls through
        // to the wait below.
        std::size_t used = ParseTcpResponse(std::string_view(st->recv).substr(st->recvPos), resp);
        if (used == kMalformed) {
          ec = std::make_error_code(std::errc::protocol_error);
          CloseStream(*st);
          co_return 0;
        }
        if (used > 0) {
          // Removes only the answer. Payload that came in the same packet stays in recv and is
          // returned by the next block without another wait.
          Consume(*st, used);
          st->headDone = true;
          if (!resp.ok) {
            if (log_)
              log_->Write(LogLevel::kInfo, "outbound " + cfg_->tag + ": the hysteria server could not connect: " +
                                               resp.message.substr(0, 200));
            ec = std::make_error_code(std::errc::connection_refused);
            CloseStream(*st);
            co_return 0;
          }
        }
      }
      if (st->headDone && st->recv.size() > st->recvPos) {
        std::size_t n = std::min(buf.size(), st->recv.size() - st->recvPos);
        std::memcpy(buf.data(), st->recv.data() + st->recvPos, n);
        Consume(*st, n);
        co_return n;
      }
      if (st->error) {
        ec = st->error;
        co_return 0;
      }
      if (st->eof || st->closed) {
        // An end before the server's answer is a failure, not an empty reply: the reader gets
        // connection_reset, while after the answer the same end is a plain eof.
        ec = st->headDone ? asio::error::eof : std::make_error_code(std::errc::connection_reset);
        co_return 0;
      }
      if (status_ == State::kFailed) {
        ec = std::make_error_code(std::errc::connection_aborted);
        co_return 0;
      }
      st->readWake.expires_at(asio::steady_timer::time_point::max());
      co_await st->readWake.async_wait(kUse);
    }
  }

  // Only marks the wish. The FIN must follow the last queued byte, so WriteLoop attaches it once
  // everything before it fits into the write. Calling this twice has no further effect.
  void ShutdownWrite(StreamState& st) {
    if (st.closed || st.finWanted) return;
    st.finWanted = true;
    Kick();
  }

  // Gives up both directions at once, dropping what is still unsent. The entry stays in streams_
  // until OnStreamClose, because its chunks must remain valid while ngtcp2 may still refer to
  // them.
  void CloseStream(StreamState& st) {
    // When our FIN has gone out and the server's has arrived, both directions are already ending
    // normally and a reset would add nothing.
    if (!st.closed && conn_ && status_ == State::kReady && !(st.finSent && st.eof))
      ngtcp2_conn_shutdown_stream(conn_, st.id, 0);
    st.closed = true;
    st.WakeAll();
    Kick();
  }

  std::shared_ptr<UdpSession> NewSession() {
    auto s = std::make_shared<UdpSession>(ex_);
    s->id = ++lastSession_;
    // The table keeps a weak pointer, so the returned shared pointer is what keeps the session
    // alive.
    sessions_[s->id] = s;
    return s;
  }
  void DropSession(std::uint32_t id) { sessions_.erase(id); }

  // Queues one datagram (in fragments when it is large); false when it
  // cannot be carried at all.
  bool SendDatagram(UdpSession& s, const Destination& to, std::span<const char> data) {
    if (status_ != State::kReady || !UdpAllowed()) return false;
    // maxUdpMessage_ bounds each fragment. An empty result means the message cannot be split into
    // fragments that fit, which the caller reports as message_size.
    auto parts = EncodeUdp(s.id, s.nextPacket++, to.Text(), std::string_view(data.data(), data.size()), maxUdpMessage_);
    if (parts.empty()) return false;
    // Datagrams are unreliable anyway: a full queue drops rather than waits.
    if (datagrams_.size() + parts.size() > 4096) return true;
    for (auto& p : parts) datagrams_.push_back(std::move(p));
    Kick();
    return true;
  }

  void Close() {
    if (status_ == State::kFailed) return;
    Abort(Error(codes::kProxyFailed, "hysteria connection closed"));
  }

 private:
  awaitable<Result<void>> ConnectOne(Dialer& dialer, const ProxyServer& server) {
    auto pc = co_await dialer.DialPacket(ex_);
    if (!pc) co_return std::unexpected(pc.error());
    // Replaces the socket before the loops start; ReadLoop takes its pointer from pc_ once, at its
    // beginning.
    pc_ = std::move(*pc);
    server_ = Destination::FromHost(server.address, server.port);
    // The configured name, else the address that was dialed. It is used twice, as the SNI name in
    // Setup and as the host the certificate must match in Verify.
    serverName_ = !cfg_->tls.serverName.empty() ? cfg_->tls.serverName : server.address;
    // After an earlier server failed, the status is kFailed, and the loops spawned below would end
    // at once if it were not put back first.
    status_ = State::kConnecting;
    failure_ = Error(codes::kProxyFailed, "hysteria connection not ready");
    // A failure here may leave a half-built session behind; Connect calls Reset next, which frees
    // whatever pointers were set.
    if (auto r = Setup(); !r) co_return r;
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->ReadLoop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->TimerLoop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->WriteLoop(); }, asio::detached);
    // Nothing has arrived yet that could wake the writer, so this first kick is what sends the
    // opening handshake packet.
    Kick();
    asio::steady_timer deadline(ex_, std::chrono::seconds(cfg_->connectSeconds));
    while (status_ == State::kConnecting) {
      auto r = co_await (state_.async_wait(kUse) || deadline.async_wait(kUse));
      // The status is tested again because the connection may have become ready just as the
      // deadline fired. Abort sets kFailed, which ends this loop and lets the error below carry
      // the timeout message.
      if (r.index() == 1 && status_ == State::kConnecting)
        Abort(Error(codes::kHandshakeTimeout, "hysteria handshake with " + server_.Text() + " timed out"));
    }
    if (status_ == State::kFailed) co_return std::unexpected(failure_);
    co_return Result<void>();
  }

  // Drops a connection that failed so the next server starts clean.
  void Reset() {
    // The old socket stays until the connection goes: its reader may still
    // be waking up from the cancelled receive.
    if (pc_) pc_->Close();
    if (pc_) retired_.push_back(std::move(pc_));
    // Tells the old loops to stop. Each took the number when it started and compares it after
    // every wait, so a loop waking late leaves before it touches the connection that Setup builds
    // next.
    ++generation_;
    if (h3_) nghttp3_conn_del(h3_);
    h3_ = nullptr;
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_) gnutls_deinit(tls_);
    tls_ = nullptr;
    authStream_ = -1;
    authStatus_ = 0;
    datagrams_.clear();
  }

  // Builds the TLS session first and the QUIC connection second, then ties them together. No
  // packet leaves here; ngtcp2 produces the first one when WriteLoop asks for it.
  Result<void> Setup() {
    if (gnutls_init(&tls_, GNUTLS_CLIENT) != 0) return Fail(codes::kTlsFailed, "quic tls: no session");
    // QUIC works only with TLS 1.3 and forbids its middlebox compatibility mode, hence the narrow
    // priority string.
    if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_->cred) != 0)
      return Fail(codes::kTlsFailed, "quic tls: session setup failed");
    // Set before the handshake because both the ngtcp2 helper callbacks and VerifyPeer get from
    // the GnuTLS session to this object through it.
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_session_set_verify_function(tls_, &HyConn::VerifyPeer);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    // Mandatory makes the handshake fail when the server does not agree on h3, so no
    // authentication request goes to a peer that speaks something else.
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    std::error_code ec;
    asio::ip::make_address(serverName_, ec);
    // The server name extension may carry only DNS names. An address parses without error, leaves
    // ec clear, and is therefore not sent.
    if (ec && !serverName_.empty())
      gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, serverName_.data(), serverName_.size());

    // The path only has to stay the same: the packet socket (ours, or a
    // chained outbound's) knows where the server really is.
    std::memset(&local_, 0, sizeof local_);
    local_.sin6_family = AF_INET6;
    std::memset(&remote_, 0, sizeof remote_);
    remote_.sin6_family = AF_INET6;
    remote_.sin6_port = htons(server_.port);
    // IPv4 is written in its mapped form, so one sockaddr_in6 serves both families. When the
    // server is known only by name the address stays zero, which is enough for a path that is used
    // as a label.
    if (server_.ip) {
      auto v6 = server_.ip->is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, server_.ip->to_v4())
                                    : server_.ip->to_v6();
      auto b = v6.to_bytes();
      std::memcpy(&remote_.sin6_addr, b.data(), b.size());
    }
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    ngtcp2_cid dcid, scid;
    // QUIC wants at least 8 and at most 20 bytes for the first destination id. The server replaces
    // it with an id of its own choosing during the handshake.
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 16;
    Random(scid.data, scid.datalen);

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
    // The callbacks below have no captures, as C function pointers require; each gets this object
    // back from the user pointer passed to ngtcp2_conn_client_new.
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
      cid->datalen = cidlen;
      Random(cid->data, cidlen);
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) { return static_cast<HyConn*>(u)->OnHandshake(); };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* u, void*) { return static_cast<HyConn*>(u)->OnStreamData(flags, id, data, len); };
    // ngtcp2 reports acknowledged stream data in order and without gaps, which is why OnAcked can
    // simply add up the lengths.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* u, void*) {
      return static_cast<HyConn*>(u)->OnAcked(id, off, len);
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
      return static_cast<HyConn*>(u)->OnStreamClose(flags, id, code);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*) {
      return static_cast<HyConn*>(u)->OnStreamReset(id);
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
      return static_cast<HyConn*>(u)->OnStreamWindow(id);
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
      // The server raised its stream limit, so coroutines waiting in OpenStream try again.
      static_cast<HyConn*>(u)->streamsOpen_.cancel();
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
      static_cast<HyConn*>(u)->OnDatagram(std::string_view(reinterpret_cast<const char*>(data), len));
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // The upper bounds for ngtcp2's own window tuning: the advertised windows may grow from 16 to
    // 32 MiB for the connection and from 4 to 8 MiB for a stream.
    settings.max_window = kConnWindow * 2;
    settings.max_stream_window = kStreamWindow * 2;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(cfg_->connectSeconds) * NGTCP2_SECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = 0;  // the server opens none
    params.initial_max_streams_uni = 3;   // its HTTP/3 control and QPACK streams
    params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg_->idleSeconds) * NGTCP2_SECONDS;
    // Announces that we accept QUIC datagrams; at the default of zero the server could not send us
    // any UDP data.
    params.max_datagram_frame_size = 65535;
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return Fail(codes::kProxyFailed, std::string("quic: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (cfg_->keepAliveSeconds)
      ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(cfg_->keepAliveSeconds) * NGTCP2_SECONDS);
    return {};
  }

  // Our certificate rules, as for TLS over TCP: the chain and the name
  // unless allowInsecure, and the pinned digests whenever there are any.
  static int VerifyPeer(gnutls_session_t s) {
    // GnuTLS hands back the pointer set in Setup, which is ref_; its user_data leads to this
    // object.
    auto* self = static_cast<HyConn*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    return self->Verify(s) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Leaves its reason in tlsError_, because GnuTLS and ngtcp2 pass on only a number. FailFromQuic
  // puts the text into the connection's error.
  bool Verify(gnutls_session_t s) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
      tlsError_ = "the server sent no certificate";
      return false;
    }
    if (!cfg_->tls.allowInsecure) {
      unsigned status = 0;
      std::string host = serverName_;
      // Two separate results: a negative return means the check could not be made, a non-zero
      // status that the certificate failed it. Either one refuses the server. Without a host name
      // the chain alone is checked.
      if (gnutls_certificate_verify_peers3(s, host.empty() ? nullptr : host.c_str(), &status) < 0 || status != 0) {
        gnutls_datum_t text{};
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        tlsError_ = "certificate rejected: " + std::string(text.data ? reinterpret_cast<char*>(text.data) : "unknown");
        gnutls_free(text.data);
        return false;
      }
    }
    if (!cfg_->tls.pinnedSha256.empty()) {
      // The digest covers the whole DER form of the server's own certificate, the first in the
      // list, so a renewed certificate needs a new pin even with the same key. With allowInsecure
      // this is the one check that remains.
      std::string digest = crypto::Sha256(std::string_view(reinterpret_cast<const char*>(certs[0].data), certs[0].size));
      if (std::find(cfg_->tls.pinnedSha256.begin(), cfg_->tls.pinnedSha256.end(), digest) ==
          cfg_->tls.pinnedSha256.end()) {
        tlsError_ = "the server certificate matches no pinned digest";
        return false;
      }
    }
    return true;
  }

  // Runs inside ngtcp2_conn_read_pkt once the server's limits are known, since without them no
  // stream can be opened. It sets up HTTP/3 and queues the authentication request; the connection
  // stays kConnecting until OnAuthAnswer. A failure code returned here reaches ReadLoop as an
  // error of that call.
  int OnHandshake() {
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
    // Takes 8 bytes off the server's frame limit for the frame header and caps the rest: a limit
    // of 65535 gives 1100, 1000 gives 992, and 8 or less gives 0, which turns UDP off. The test
    // before the subtraction keeps the unsigned value from wrapping.
    maxUdpMessage_ = p ? std::min<std::size_t>(p->max_datagram_frame_size > 8 ? p->max_datagram_frame_size - 8 : 0,
                                               kMaxUdpMessage)
                       : 0;
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* u, void*) {
      static_cast<HyConn*>(u)->OnHeader(token, nghttp3_rcbuf_get_buf(name), nghttp3_rcbuf_get_buf(value));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int, void* u, void*) {
      static_cast<HyConn*>(u)->OnAuthAnswer();
      return 0;
    };
    // Body bytes are not part of the count nghttp3_conn_read_stream returns, so their window
    // credit is given back here. deferred_consume covers bytes that HTTP/3 had to hold back first.
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* u, void*) {
      static_cast<HyConn*>(u)->Extend(id, len);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t len, void* u, void*) {
      static_cast<HyConn*>(u)->Extend(id, len);
      return 0;
    };
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    cb.stream_close = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    cb.end_stream = [](nghttp3_conn*, int64_t, void*, void*) { return 0; };
    cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<HyConn*>(u)->conn_, id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<HyConn*>(u)->conn_, id, code);
      return 0;
    };
    nghttp3_settings hs;
    nghttp3_settings_default(&hs);
    if (nghttp3_conn_client_new(&h3_, &cb, &hs, nullptr, this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    std::int64_t ctrl, enc, dec;
    // HTTP/3 needs three one-way streams from each side, control plus QPACK encoder and decoder,
    // and they must be bound before a request can be submitted.
    if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    if (ngtcp2_conn_open_bidi_stream(conn_, &authStream_, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Tells the server how fast it may send to us; an unset rate goes out as "0".
    std::string rx = std::to_string(cfg_->downBytes);
    std::uniform_int_distribution<std::size_t> pad(64, 512);
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string padding(pad(rng), 'x');
    Random(padding.data(), padding.size());
    // Maps random bytes to letters, so the padding is a valid header value: 0 gives a, 25 gives z,
    // 26 gives a again. The cast to unsigned char comes first because a negative char would give a
    // negative remainder.
    for (auto& c : padding) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    auto nv = [](const char* n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    static const std::string kPost = "POST", kHttps = "https", kHost = "hysteria", kPath = "/auth";
    const nghttp3_nv headers[] = {nv(":method", kPost),         nv(":scheme", kHttps),
                                  nv(":authority", kHost),      nv(":path", kPath),
                                  nv("hysteria-auth", cfg_->auth), nv("hysteria-cc-rx", rx),
                                  nv("hysteria-padding", padding)};
    // No data reader is given, so the request has no body and its stream side ends after the
    // headers. WriteLoop picks it up from nghttp3.
    if (nghttp3_conn_submit_request(h3_, authStream_, headers, std::size(headers), nullptr, nullptr) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  void OnHeader(int32_t token, nghttp3_vec name, nghttp3_vec value) {
    std::string_view n(reinterpret_cast<const char*>(name.base), name.len);
    std::string_view v(reinterpret_cast<const char*>(value.base), value.len);
    if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
      authStatus_ = 0;
      // Reads at most three digits: "233" becomes 2, then 23, then 233. A value without digits
      // leaves 0, which does not match kAuthOk.
      for (char c : v.substr(0, 3))
        if (c >= '0' && c <= '9') authStatus_ = authStatus_ * 10 + (c - '0');
    } else if (n == "hysteria-udp") {
      udpAllowed_ = v == "true";
    }
  }

  // Called when the header block is complete, so the status and the UDP permission are both in
  // place before waiters wake and may use them.
  void OnAuthAnswer() {
    if (status_ != State::kConnecting) return;
    if (authStatus_ == kAuthOk) {
      status_ = State::kReady;
      // Wakes the coroutine in ConnectOne and the dials in WaitReady alike.
      state_.cancel();
      return;
    }
    Abort(Error(codes::kProxyAuthRejected, "hysteria server " + server_.Text() +
                                              " refused the authentication (HTTP status " +
                                              std::to_string(authStatus_) + ")"));
  }

  // HTTP/3 owns every unidirectional stream (its control and QPACK streams,
  // both ways) and the authentication request; the other bidirectional
  // streams are ours.
  bool IsH3(std::int64_t id) const { return (id & 0x2) != 0 || (id == authStream_ && authStream_ >= 0); }

  // Received bytes count against the stream's window and the connection's, so both must be given
  // back; forgetting the second would slowly stall all streams.
  void Extend(std::int64_t id, std::size_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  int OnStreamData(uint32_t flags, std::int64_t id, const uint8_t* data, std::size_t len) {
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (IsH3(id)) {
      if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
      auto n = nghttp3_conn_read_stream(h3_, id, data, len, fin);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      // Covers the frame headers and other bytes HTTP/3 used up at once; body bytes come through
      // the recv_data callback.
      Extend(id, static_cast<std::size_t>(n));
      return 0;
    }
    auto it = streams_.find(id);
    // Nobody will read bytes for a forgotten stream, yet they used connection window. Returning it
    // at once keeps the other streams going.
    if (it == streams_.end()) {
      Extend(id, len);
      return 0;
    }
    auto& st = *it->second;
    if (st.recvPos > 0 && st.recvPos == st.recv.size()) {
      st.recv.clear();
      st.recvPos = 0;
    }
    // No credit is given here. It follows in Consume when the reader takes the bytes, so a slow
    // reader stops the server instead of filling memory.
    st.recv.append(reinterpret_cast<const char*>(data), len);
    if (fin) st.eof = true;
    st.readWake.cancel();
    return 0;
  }

  // Moves the read position, trims the buffer and gives window back. The kick is needed because
  // the larger window reaches the server only in a packet.
  void Consume(StreamState& st, std::size_t n) {
    st.recvPos += n;
    if (st.recvPos == st.recv.size()) {
      st.recv.clear();
      st.recvPos = 0;
    } else if (st.recvPos > (1 << 16) && st.recvPos * 2 > st.recv.size()) {
      st.recv.erase(0, st.recvPos);
      st.recvPos = 0;
    }
    if (!st.closed && conn_ && status_ == State::kReady) {
      Extend(st.id, n);
      Kick();
    }
  }

  // Keeps every chunk until its last byte is acknowledged, because ngtcp2 may send from it again.
  // With chunks of 65536 and 34464 bytes, an acknowledged total of 70000 frees the first; the
  // second goes at 100000.
  int OnAcked(std::int64_t id, std::uint64_t, std::uint64_t len) {
    if (IsH3(id)) {
      if (h3_ && nghttp3_conn_add_ack_offset(h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto& st = *it->second;
    st.acked += len;
    while (!st.chunks.empty() && st.base + st.chunks.front().size() <= st.acked) {
      st.base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    // Wakes a writer even when its stream is still over the limit; Write tests the amount again
    // and goes back to waiting.
    st.writeWake.cancel();
    return 0;
  }

  int OnStreamClose(uint32_t flags, std::int64_t id, std::uint64_t code) {
    if (IsH3(id)) {
      if (h3_) {
        // nghttp3 expects a code in any case, so a close without one is passed on as a normal end.
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
        int rv = nghttp3_conn_close_stream(h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    // Holds its own reference, as erasing the entry may drop the last other one while the state is
    // still being changed here.
    auto st = it->second;
    streams_.erase(it);
    // If the server's FIN had arrived, the stream ended properly: no error is set and the reader
    // drains recv and then sees eof. Without it the bytes are incomplete and the reader must learn
    // that.
    if (!st->eof && !st->error) st->error = std::make_error_code(std::errc::connection_reset);
    st->closed = true;
    st->WakeAll();
    return 0;
  }

  // The server gave up sending. The entry stays in the table, since ngtcp2 reports the final close
  // separately through OnStreamClose.
  int OnStreamReset(std::int64_t id) {
    if (IsH3(id)) {
      if (h3_) nghttp3_conn_shutdown_stream_read(h3_, id);
      return 0;
    }
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      it->second->error = std::make_error_code(std::errc::connection_reset);
      it->second->WakeAll();
    }
    return 0;
  }

  // The server opened a stream's window. The block is lifted first and the writer woken after, so
  // it finds the stream ready when it looks.
  int OnStreamWindow(std::int64_t id) {
    if (IsH3(id)) {
      if (h3_) nghttp3_conn_unblock_stream(h3_, id);
    } else if (auto it = streams_.find(id); it != streams_.end()) {
      it->second->blocked = false;
    }
    Kick();
    return 0;
  }

  void OnDatagram(std::string_view data) {
    UdpMessage m;
    if (!ParseUdpMessage(data, m)) return;
    auto it = sessions_.find(m.session);
    if (it == sessions_.end()) return;
    auto s = it->second.lock();
    if (!s) return;
    // Yields a message only once all its fragments are there; until then the datagram was just
    // stored or ignored.
    auto whole = s->reassembler.Add(m);
    if (!whole) return;
    Destination from = ParseHostPort(m.address);
    // A reader that falls behind loses new messages beyond 256 waiting ones, which bounds memory
    // and is ordinary behaviour for UDP.
    if (from.port == 0 || s->ready.size() >= 256) return;
    s->ready.emplace_back(std::move(from), std::move(*whole));
    s->wake.cancel();
  }

  // The single way into kFailed; the first reason given is kept. It wakes all waiters and closes
  // the socket but frees nothing, because it may run inside an ngtcp2 or nghttp3 callback. Reset
  // or the destructor does the freeing later.
  void Abort(const Error& e) {
    if (status_ == State::kFailed) return;
    status_ = State::kFailed;
    failure_ = e;
    state_.cancel();
    streamsOpen_.cancel();
    for (auto& [id, st] : streams_) {
      // An error already set is more exact and stays.
      if (!st->error) st->error = std::make_error_code(std::errc::connection_aborted);
      st->WakeAll();
    }
    for (auto& [id, w] : sessions_)
      if (auto s = w.lock()) s->wake.cancel();
    wake_.cancel();
    timer_.cancel();
    if (pc_) pc_->Close();
  }

  // The flag is needed besides the cancel: a cancel does nothing when the writer is not waiting at
  // that moment, for instance while it sends, and the flag makes it go round again.
  void Kick() {
    dirty_ = true;
    wake_.cancel();
  }

  // The order matters: an ordinary close is reported as such, then the text left by Verify, which
  // says more than the general crypto error ngtcp2 returns for it, and then the library's own
  // message.
  void FailFromQuic(int rv) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      Abort(Error(codes::kProxyFailed, "hysteria connection to " + server_.Text() + " closed"));
    } else if (!tlsError_.empty()) {
      Abort(Error(codes::kTlsFailed, "hysteria tls handshake with " + server_.Text() + ": " + tlsError_));
    } else {
      Abort(Error(rv == NGTCP2_ERR_CRYPTO ? codes::kTlsFailed : codes::kProxyFailed,
                 "hysteria connection to " + server_.Text() + ": " + ngtcp2_strerror(rv)));
    }
  }

  // Takes packets off the socket and feeds them to ngtcp2, whose callbacks do the rest inside that
  // call: handshake, stream data, acknowledgements, closes and datagrams.
  awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    const std::uint64_t gen = generation_;
    std::vector<char> buf(65536);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    // Keeps the plain pointer because Reset moves pc_ away while this loop may still be waiting in
    // Receive; the socket object itself lives on in retired_.
    PacketConn* pc = pc_.get();
    while (status_ != State::kFailed && gen == generation_) {
      std::error_code ec;
      Destination from;
      std::size_t n = co_await pc->Receive(buf, from, ec);
      if (gen != generation_ || status_ == State::kFailed) break;
      if (ec) {
        if (ec == std::errc::connection_refused) continue;  // an ICMP answer to an earlier datagram
        Abort(Error(codes::kProxyFailed, "hysteria connection to " + server_.Text() + ": " + ec.message()));
        break;
      }
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<uint8_t*>(buf.data()), n, Now());
      if (rv != 0) {
        FailFromQuic(rv);
        break;
      }
      // After each packet, as an acknowledgement may be due or the packet may have opened the
      // window for waiting data.
      Kick();
    }
  }

  // Drives loss detection, delayed acknowledgements, pacing, keep-alive and the idle timeout,
  // which ngtcp2 folds into one expiry time.
  awaitable<void> TimerLoop() {
    auto self = shared_from_this();
    const std::uint64_t gen = generation_;
    while (status_ != State::kFailed && gen == generation_) {
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      ngtcp2_tstamp now = Now();
      if (expiry <= now) {
        // Handling the expiry only updates state; packets that became due are built by the writer,
        // hence the kick after it. The expiry has moved by then and is read again.
        int rv = ngtcp2_conn_handle_expiry(conn_, now);
        if (rv != 0) {
          FailFromQuic(rv);
          break;
        }
        Kick();
        expiry = ngtcp2_conn_get_expiry(conn_);
        now = Now();
      }
      // UINT64_MAX means no timer is set, and an hour stands in for it. Any wake just leads to a
      // new reading of the expiry, so waking early does no harm.
      auto wait = expiry == UINT64_MAX ? std::chrono::nanoseconds(std::chrono::hours(1))
                                       : std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
      timer_.expires_after(wait);
      co_await timer_.async_wait(kUse);
    }
  }

  // The next of our streams with something to send, taking turns.
  StreamState* NextSender() {
    if (streams_.empty()) return nullptr;
    // Starts after the stream served last and wraps round. With streams 4, 8 and 12 and lastSent_
    // at 8, the order is 12, 4, 8, so a busy stream cannot keep the others waiting. The initial -1
    // starts at the lowest id.
    auto start = streams_.upper_bound(lastSent_);
    auto pick = [](StreamState& s) {
      if (s.closed) return false;
      // Being blocked matters only while data is left; a FIN alone uses no window and may go out
      // regardless.
      if (s.sent < s.end) return !s.blocked;
      return s.finWanted && !s.finSent;
    };
    for (auto it = start; it != streams_.end(); ++it)
      if (pick(*it->second)) return it->second.get();
    for (auto it = streams_.begin(); it != start; ++it)
      if (pick(*it->second)) return it->second.get();
    return nullptr;
  }

  // Fills one packet per send from several sources, in this order: HTTP/3, a TCP stream, a queued
  // datagram, and last whatever ngtcp2 has to say itself. Calls with a MORE flag add to the packet
  // under construction, so the same buffer must be passed until ngtcp2 returns a length.
  awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    const std::uint64_t gen = generation_;
    std::vector<uint8_t> packet(65536);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    while (status_ != State::kFailed && gen == generation_) {
      if (!dirty_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kUse);
        continue;
      }
      // Cleared before the work, so a Kick that comes while a send is suspended sets it again and
      // causes another round.
      dirty_ = false;
      // QUIC paces: a burst is at most what ngtcp2 allows at once, and the
      // timer brings the writer back when the next one is due. Unpaced
      // bursts of a whole window overrun socket buffers on the way.
      const std::size_t quantum = std::max<std::size_t>(
          1, ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(1, ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
      std::size_t burst = 0;
      for (;;) {
        if (status_ == State::kFailed || gen != generation_) co_return;
        // The limit counts packets: a send quantum of 12000 bytes at 1200 bytes a packet allows
        // ten. Burst grows only after a finished packet was sent, so the loop cannot leave a
        // half-built one behind here.
        if (burst >= quantum) break;
        ngtcp2_tstamp ts = Now();
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize nwrite = 0;
        ngtcp2_ssize datalen = -1;
        std::int64_t h3id = -1;
        int h3fin = 0;
        nghttp3_vec h3vec[16];
        nghttp3_ssize h3cnt = 0;
        if (h3_) {
          // Returns -1 as the stream id when HTTP/3 has nothing to send; a count of 0 with a valid
          // id is a FIN on its own.
          h3cnt = nghttp3_conn_writev_stream(h3_, &h3id, &h3fin, h3vec, std::size(h3vec));
          if (h3cnt < 0) {
            Abort(Error(codes::kProxyFailed, "hysteria http/3: " + std::string(nghttp3_strerror(static_cast<int>(h3cnt)))));
            co_return;
          }
        }
        StreamState* st = h3id < 0 ? NextSender() : nullptr;
        if (h3id >= 0) {
          uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (h3fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
          nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet.data(), packet.size(), &datalen, flags, h3id,
                                             reinterpret_cast<const ngtcp2_vec*>(h3vec), static_cast<size_t>(h3cnt), ts);
          if (nwrite < 0 && nwrite != NGTCP2_ERR_WRITE_MORE) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
              // Makes nghttp3 offer other streams until OnStreamWindow unblocks this one;
              // otherwise the next round would get the same stream back.
              nghttp3_conn_block_stream(h3_, h3id);
              continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
              nghttp3_conn_shutdown_stream_write(h3_, h3id);
              continue;
            }
          }
          // A length of -1 means that no stream data went into the packet. Otherwise nghttp3 must
          // hear how much was taken, 0 included, or it would offer the same bytes or FIN again.
          if (datalen >= 0 && nghttp3_conn_add_write_offset(h3_, h3id, static_cast<size_t>(datalen)) != 0) {
            Abort(Error(codes::kProxyFailed, "hysteria http/3 write"));
            co_return;
          }
        } else if (st) {
          ngtcp2_vec vec[16];
          std::size_t cnt = 0;
          std::uint64_t off = st->base;
          for (auto& c : st->chunks) {
            std::uint64_t cend = off + c.size();
            // Gathers unsent parts of up to 16 chunks. With base at 65536 and sent at 70000, the
            // first chunk is entered from byte 4464 on; chunks that were sent in full but not
            // acknowledged are skipped.
            if (cend > st->sent && cnt < std::size(vec)) {
              std::size_t skip = st->sent > off ? static_cast<std::size_t>(st->sent - off) : 0;
              vec[cnt].base = reinterpret_cast<uint8_t*>(c.data()) + skip;
              vec[cnt].len = c.size() - skip;
              ++cnt;
            }
            off = cend;
          }
          std::uint64_t pending = 0;
          for (std::size_t i = 0; i < cnt; ++i) pending += vec[i].len;
          // False when more than 16 chunks wait, which holds the FIN back: set too early, it would
          // end the stream before its last bytes.
          const bool all = st->sent + pending == st->end;
          uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (st->finWanted && all ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
          // Set before the write, so a stream that turns out to be blocked also gives up its turn.
          lastSent_ = st->id;
          nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet.data(), packet.size(), &datalen, flags, st->id,
                                             vec, cnt, ts);
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            st->blocked = true;
            continue;
          }
          if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The server no longer takes data on this stream, or ngtcp2 has dropped it. Marking it
            // closed takes it out of NextSender's choice and ends a waiting Write.
            st->closed = true;
            st->WakeAll();
            continue;
          }
          if (datalen >= 0) {
            st->sent += static_cast<std::uint64_t>(datalen);
            // ngtcp2 may take only part of the data, and the FIN goes along only with the last
            // byte. If some is left, finSent stays false and a later round tries again.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->end) st->finSent = true;
          }
        } else if (!datagrams_.empty()) {
          int accepted = 0;
          ngtcp2_vec v{reinterpret_cast<uint8_t*>(datagrams_.front().data()), datagrams_.front().size()};
          nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet.data(), packet.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
          // A datagram that found no room in this packet stays at the front for the next one. One
          // that ngtcp2 rejects outright is removed, or it would block the queue for good.
          if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_.pop_front();
          if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        } else {
          // Finishes a packet begun with MORE, and sends acknowledgements, window updates,
          // handshake data or retransmissions when there is nothing else. Without this call a
          // started packet would not leave.
          nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet.data(), packet.size(), nullptr,
                                             NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        }
        // The packet still has room; the next round tries to add more to it.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite < 0) {
          FailFromQuic(static_cast<int>(nwrite));
          co_return;
        }
        if (nwrite == 0) break;  // nothing more, or the congestion window is full
        std::error_code ec;
        co_await pc_->Send(server_, std::span<const char>(reinterpret_cast<char*>(packet.data()), static_cast<std::size_t>(nwrite)), ec);
        // The send may have been suspended long enough for Reset to replace the connection, so
        // neither conn_ nor the error may be used before this check.
        if (gen != generation_) co_return;
        if (ec && ec != std::errc::connection_refused) {
          Abort(Error(codes::kProxyFailed, "hysteria connection to " + server_.Text() + ": " + ec.message()));
          co_return;
        }
        // A long burst gives the other connections on this thread a turn.
        if (++burst % 64 == 0) co_await YieldToLoop();
      }
      if (status_ == State::kFailed || gen != generation_) co_return;
      // Told once per burst, this gives ngtcp2 the base for its pacing; it decides when the next
      // burst is due, and cancelling the timer makes TimerLoop read that new time.
      ngtcp2_conn_update_pkt_tx_time(conn_, Now());
      timer_.cancel();  // the expiry moved
    }
  }

 public:
  // The GnuTLS session keeps the address of this field, so the object must not move after Setup.
  ngtcp2_crypto_conn_ref ref_;

 private:
  asio::any_io_executor ex_;
  const HyConfig* cfg_;
  std::shared_ptr<Creds> creds_;
  Logger* log_;
  asio::steady_timer wake_, timer_, state_, streamsOpen_;
  PacketConnPtr pc_;
  // Sockets of earlier attempts, kept until the connection goes because a late ReadLoop may still
  // refer to them.
  std::vector<PacketConnPtr> retired_;
  Destination server_;
  std::string serverName_;
  sockaddr_in6 local_{}, remote_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  // The id HTTP/3 shares the bidirectional range with; -1 until the handshake is done.
  std::int64_t authStream_ = -1;
  int authStatus_ = 0;
  bool udpAllowed_ = false;
  std::size_t maxUdpMessage_ = 0;
  std::string tlsError_;
  State status_ = State::kConnecting;
  Error failure_{codes::kProxyFailed, "hysteria connection not ready"};
  std::uint64_t generation_ = 0;
  bool dirty_ = false;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::int64_t lastSent_ = -1;
  std::map<std::uint32_t, std::weak_ptr<UdpSession>> sessions_;
  std::uint32_t lastSession_ = 0;
  std::deque<std::string> datagrams_;
};

// A thin handle on one stream. It shares ownership of the connection, so the connection's state
// stays valid while a stream object exists, even after a failure.
class HyStream final : public Stream {
 public:
  HyStream(std::shared_ptr<HyConn> conn, std::shared_ptr<StreamState> st, asio::any_io_executor ex)
      : conn_(std::move(conn)), st_(std::move(st)), ex_(std::move(ex)) {}
  ~HyStream() override { Close(); }
  asio::any_io_executor Executor() override { return ex_; }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    co_return co_await conn_->Read(st_, buf, ec);
  }
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    co_await conn_->Write(st_, buf, ec);
  }
  void ShutdownWrite() override { conn_->ShutdownWrite(*st_); }
  // Also called by the destructor, so the flag keeps the stream from being shut down twice.
  void Close() override {
    if (!closed_) conn_->CloseStream(*st_);
    closed_ = true;
  }

 private:
  std::shared_ptr<HyConn> conn_;
  std::shared_ptr<StreamState> st_;
  asio::any_io_executor ex_;
  bool closed_ = false;
};

class Hysteria;

// A UDP association that connects late: no connection or session exists until the first Send. Send
// and Receive run as separate coroutines, and Receive may already be waiting when Send creates or
// replaces the session.
class HyPacketConn final : public PacketConn {
 public:
  HyPacketConn(Hysteria* out, asio::any_io_executor ex) : out_(out), ex_(ex), ready_(ex) {
    ready_.expires_at(asio::steady_timer::time_point::max());
  }
  ~HyPacketConn() override { Close(); }
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override;
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    while (!session_ || session_->ready.empty()) {
      if (closed_ || (conn_ && conn_->Status() == HyConn::State::kFailed)) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      // Before the first Send there is no session to wait on, so ready_ stands in and Send cancels
      // it once a session exists. The loop condition then picks the session's own timer.
      auto& t = session_ ? session_->wake : ready_;
      t.expires_at(asio::steady_timer::time_point::max());
      co_await t.async_wait(kUse);
    }
    auto [d, data] = std::move(session_->ready.front());
    session_->ready.pop_front();
    from = d;
    // A message longer than the buffer is cut and its rest lost, as with a UDP socket.
    std::size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    ec = {};
    co_return n;
  }
  void Close() override {
    // Dropping the session makes later datagrams for its id go unmatched; both timers are
    // cancelled because a reader may be waiting on either.
    if (closed_) return;
    closed_ = true;
    if (conn_ && session_) conn_->DropSession(session_->id);
    if (session_) session_->wake.cancel();
    ready_.cancel();
  }

 private:
  // A plain pointer, so the outbound must outlive its packet connections.
  Hysteria* out_;
  asio::any_io_executor ex_;
  asio::steady_timer ready_;
  std::shared_ptr<HyConn> conn_;
  std::shared_ptr<UdpSession> session_;
  bool dialing_ = false;
  bool closed_ = false;
};

// Keeps one connection per executor and hands out streams and associations on it. Dials may come
// from several io threads at once, so the table is behind mu_, while each connection is used on
// its own executor only.
class Hysteria final : public Outbound {
 public:
  Hysteria(HyConfig cfg, std::shared_ptr<Creds> creds, std::unique_ptr<Dialer> dialer, Logger* log)
      : Outbound(cfg.tag), cfg_(std::move(cfg)), creds_(std::move(creds)), dialer_(std::move(dialer)), log_(log) {}

  // DialTcp returns before the server has reached the destination; a refusal there shows up in the
  // first read.
  bool DialConfirmsDestination() const override { return false; }

  // The thread's connection, made (or remade after a failure) when needed.
  awaitable<Result<std::shared_ptr<HyConn>>> Connection(asio::any_io_executor ex) {
    if (cfg_.tls.allowInsecure && log_ && !warned_.exchange(true))
      log_->Write(LogLevel::kWarning, "outbound " + Tag() +
                                          ": allowInsecure is set, the server certificate is not verified" +
                                          (cfg_.tls.pinnedSha256.empty() ? "" : " (only its pinned digest)"));
    std::shared_ptr<HyConn> conn;
    bool fresh = false;
    {
      // Held for the lookup only. The entry is stored before connecting, and the lock is released
      // before any co_await, as a suspended coroutine holding it would stop the other threads.
      std::lock_guard lock(mu_);
      auto it = std::find_if(conns_.begin(), conns_.end(), [&](auto& p) { return p.first == ex; });
      if (it != conns_.end()) conn = it->second.lock();
      // Entries match the caller's own executor, so reading the status of another connection
      // without a lock on it does not cross threads.
      if (!conn || conn->Status() == HyConn::State::kFailed) {
        conn.reset();
        conn = std::make_shared<HyConn>(ex, &cfg_, creds_, log_);
        fresh = true;
        if (it != conns_.end()) it->second = conn;
        else conns_.emplace_back(ex, conn);
      }
    }
    // Two statements: g++ 12 mishandles co_await in the arms of ?:.
    Result<void> r;
    // The local shared pointer keeps the new connection alive here; the table's weak entry would
    // not.
    if (fresh) r = co_await conn->Connect(*dialer_);
    else r = co_await conn->WaitReady();
    if (!r) co_return Fail(Error::Wrap("hysteria outbound " + Tag(), r.error()));
    co_return conn;
  }

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    // A domain name has at most 255 bytes; longer ones are refused before a connection is made for
    // them.
    if (dst.host.size() > 255) co_return Fail(codes::kBadDestination, "name too long");
    auto conn = co_await Connection(ex);
    if (!conn) co_return Fail(conn.error());
    auto st = co_await (*conn)->OpenStream(dst);
    if (!st) co_return Fail(Error::Wrap("hysteria outbound " + Tag(), st.error()));
    co_return StreamPtr(std::make_unique<HyStream>(std::move(*conn), std::move(*st), ex));
  }

  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    // Costs nothing yet and cannot fail; connection errors appear in the first Send.
    co_return PacketConnPtr(std::make_unique<HyPacketConn>(this, ex));
  }

 private:
  HyConfig cfg_;
  std::shared_ptr<Creds> creds_;
  std::unique_ptr<Dialer> dialer_;
  Logger* log_;
  // Atomic because dials on several threads may get here together; exchange lets exactly one of
  // them write the warning.
  std::atomic<bool> warned_{false};
  std::mutex mu_;
  // Weak: a connection lives as long as its own reader, writer and timer
  // (and the streams on it), so it goes with its io thread's loop, before
  // the loop's sockets service does.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<HyConn>>> conns_;
};

awaitable<void> HyPacketConn::Send(const Destination& to, std::span<const char> data, std::error_code& ec) {
  // A destination needs a name or an address, since the server is the one that resolves and
  // reaches it.
  if (closed_ || (!to.HasDomain() && !to.ip)) {
    ec = closed_ ? asio::error::operation_aborted : std::make_error_code(std::errc::invalid_argument);
    co_return;
  }
  // A connection that failed is replaced; the association goes on with a
  // new session on the new one.
  if (!conn_ || conn_->Status() == HyConn::State::kFailed) {
    // One dial at a time per association. A second Send during it fails at once instead of making
    // a second session, and the caller may treat that as a lost datagram.
    if (dialing_) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    dialing_ = true;
    auto c = co_await out_->Connection(ex_);
    dialing_ = false;
    // Close may have run while the dial was waiting; a session made now would have no one left to
    // drop it.
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (!c) {
      ec = std::make_error_code(std::errc::connection_refused);
      co_return;
    }
    conn_ = std::move(*c);
    auto old = session_;
    session_ = conn_->NewSession();
    if (old) {
      // Messages received on the old connection but not read yet move over, so the reader still
      // gets them, before anything new.
      for (auto& d : old->ready) session_->ready.push_back(std::move(d));
      // A reader may be waiting on the old session's timer and would not notice the new session
      // otherwise.
      old->wake.cancel();
    }
    ready_.cancel();
  }
  // Known only after the connection is ready, because the permission arrives with the
  // authentication answer.
  if (!conn_->UdpAllowed()) {
    ec = std::make_error_code(std::errc::operation_not_supported);
    co_return;
  }
  // The connection is up and UDP is allowed at this point, so a refusal is about size. A datagram
  // dropped because the queue was full counts as sent.
  if (!conn_->SendDatagram(*session_, to, data)) ec = std::make_error_code(std::errc::message_size);
}

// Reads an optional number of seconds. A missing key, null and 0 all give the default; a value
// that is not a whole number becomes -1 and fails the range check. For maxIdleTimeout, 0 gives 30,
// 3 is refused and 4 is taken.
Result<std::uint32_t> Seconds(const json::Value* hs, const char* key, std::uint32_t lo, std::uint32_t hi,
                              std::uint32_t dflt) {
  const json::Value* v = hs ? hs->Find(key) : nullptr;
  if (!v || v->IsNull()) return dflt;
  std::int64_t n = v->IsNumber() ? v->AsInt64().value_or(-1) : -1;
  if (n == 0) return dflt;
  if (n < static_cast<std::int64_t>(lo) || n > static_cast<std::int64_t>(hi))
    return Fail(codes::kInvalidConfig, std::string("streamSettings.hysteriaSettings.") + key + ": expected " +
                                           std::to_string(lo) + " to " + std::to_string(hi) + " seconds");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Checks the whole configuration and builds the outbound without touching the network. Each
// problem returns an error naming the setting, and the first one found ends the work.
Result<OutboundPtr> MakeHysteria(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  HyConfig cfg;
  cfg.tag = c.tag;
  cfg.connectSeconds = deps.connectSeconds;
  const json::Value& s = c.settings;
  if (const json::Value* v = s.IsObject() ? s.Find("version") : nullptr; v && !v->IsNull()) {
    if (!v->IsNumber() || v->AsInt64().value_or(-1) != 2) return Fail(codes::kInvalidConfig, "settings.version: only 2 is supported");
  }
  // A single address takes precedence: when it is present, a servers list beside it is not read.
  if (s.IsObject() && s.Find("address")) {
    ProxyServer p;
    const json::Value* a = s.Find("address");
    const json::Value* port = s.Find("port");
    if (!a->IsString() || a->AsString().empty()) return Fail(codes::kInvalidConfig, "settings.address: expected a host");
    if (!port || !port->IsNumber() || port->AsInt64().value_or(0) < 1 || port->AsInt64().value_or(0) > 65535)
      return Fail(codes::kInvalidConfig, "settings.port: expected a port number");
    p.address = a->AsString();
    p.port = static_cast<std::uint16_t>(port->AsInt64().value_or(0));
    cfg.servers.push_back(std::move(p));
  } else {
    // Fallback servers as a list, in the order they are tried.
    const json::Value* list = s.IsObject() ? s.Find("servers") : nullptr;
    if (!list || !list->IsArray()) return Fail(codes::kInvalidConfig, "settings: expected \"address\" and \"port\"");
    for (std::size_t i = 0; i < list->AsArray().size(); ++i) {
      const json::Value& e = list->AsArray()[i];
      std::string path = "settings.servers[" + std::to_string(i) + "]";
      const json::Value* a = e.IsObject() ? e.Find("address") : nullptr;
      const json::Value* port = e.IsObject() ? e.Find("port") : nullptr;
      if (!a || !a->IsString() || a->AsString().empty()) return Fail(codes::kInvalidConfig, path + ".address: expected a host");
      if (!port || port->AsInt64().value_or(0) < 1 || port->AsInt64().value_or(0) > 65535)
        return Fail(codes::kInvalidConfig, path + ".port: expected a port number");
      ProxyServer p;
      p.address = a->AsString();
      p.port = static_cast<std::uint16_t>(*port->AsInt64());
      cfg.servers.push_back(std::move(p));
    }
  }
  if (cfg.servers.empty()) return Fail(codes::kInvalidConfig, "settings: no server");
  const json::Value* ss = c.streamSettings.IsNull() ? nullptr : &c.streamSettings;
  if (!ss || !ss->IsObject()) return Fail(codes::kInvalidConfig, "streamSettings: hysteria needs \"hysteriaSettings\"");
  const json::Value* net = ss->Find("network");
  if (!net || !net->IsString() || net->AsString() != "hysteria")
    return Fail(codes::kInvalidConfig, "streamSettings.network: hysteria needs \"hysteria\"");
  // The general transport parser supplies the TLS settings; QUIC cannot run without TLS, so a
  // configuration that leaves it off is refused next.
  auto t = ParseTransport(ss, SharedServerAddress(cfg.servers));
  if (!t) return std::unexpected(t.error());
  if (!t->tls.enabled) return Fail(codes::kInvalidConfig, "streamSettings.security: hysteria needs \"tls\"");
  cfg.tls = t->tls;
  const json::Value* hs = ss->Find("hysteriaSettings");
  if (hs && !hs->IsNull() && !hs->IsObject())
    return Fail(codes::kInvalidConfig, "streamSettings.hysteriaSettings: expected an object");
  // An explicit null counts as a missing object, so the lookups below need to test the pointer
  // only.
  if (hs && hs->IsNull()) hs = nullptr;
  if (const json::Value* v = hs ? hs->Find("version") : nullptr; v && !v->IsNull() && (!v->IsNumber() || v->AsInt64().value_or(-1) != 2))
    return Fail(codes::kInvalidConfig, "streamSettings.hysteriaSettings.version: only 2 is supported");
  if (const json::Value* a = hs ? hs->Find("auth") : nullptr; a && !a->IsNull()) {
    if (!a->IsString()) return Fail(codes::kInvalidConfig, "streamSettings.hysteriaSettings.auth: expected a string");
    cfg.auth = a->AsString();
  }
  // The value travels as an HTTP header, where these characters are not allowed. The length 3 is
  // given explicitly because the list contains a zero byte, at which a plain C string would end.
  if (cfg.auth.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Fail(codes::kInvalidConfig, "streamSettings.hysteriaSettings.auth: must not hold line breaks");
  // Both rates are checked, but only down is kept: it is announced to the server in
  // hysteria-cc-rx, while our own sending rate is left to the CUBIC congestion control chosen in
  // Setup.
  for (const char* key : {"up", "down"}) {
    const json::Value* v = hs ? hs->Find(key) : nullptr;
    if (!v || v->IsNull()) continue;
    std::string text = v->IsString() ? v->AsString() : v->IsNumber() ? v->NumberText() : "?";
    auto b = ParseBandwidth(text);
    if (!b)
      return Fail(codes::kInvalidConfig, std::string("streamSettings.hysteriaSettings.") + key +
                                             ": expected a rate such as \"100 mbps\" (at least 65535 bps)");
    if (std::string_view(key) == "down") cfg.downBytes = *b;
  }
  auto idle = Seconds(hs, "maxIdleTimeout", 4, 120, 30);
  if (!idle) return std::unexpected(idle.error());
  cfg.idleSeconds = *idle;
  // The default 0 leaves keep-alives off, and because Seconds maps 0 to the default, writing 0
  // means the same.
  auto keep = Seconds(hs, "keepAlivePeriod", 2, 60, 0);
  if (!keep) return std::unexpected(keep.error());
  cfg.keepAliveSeconds = *keep;
  auto creds = MakeCreds(cfg.tls);
  if (!creds) return std::unexpected(creds.error());
  // The dialer is handed over here and serves all later connections. cfg is moved into the
  // outbound, and connections then point to the copy there.
  return std::make_unique<Hysteria>(std::move(cfg), std::move(*creds), std::move(dialer), deps.log);
}

}  // namespace qorv::core
