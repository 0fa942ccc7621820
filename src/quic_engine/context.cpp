/*
 * Runs QUIC connections over one UDP socket with ngtcp2. Datagrams enter through packetIn, which
 * finds the connection by destination id or lets a server start one; ngtcp2 then calls back with
 * stream data, acknowledgements and id changes. Streams queue bytes and ask the context for a
 * pass, in which processWhenReady retries held packets, handles expired deadlines, writes each
 * connection and arms the timer again. A null conn_ marks an ended connection, and has to be
 * tested again after anything that can run a pass.
 */
#include "quic_engine/context.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvane/combinators.hpp"
#include "quic_engine/errors.hpp"
#include "quic_engine/helpers.hpp"
#include "quic_engine/io.hpp"
#include "results/exception_text.hpp"
#include "strelko/log.hpp"

namespace quic_engine {

using orvane::Future;
using orvane::TransportAddress;

namespace {

constexpr size_t MaxUdpPayload = 1452;

// armTimer turns such stamps back into a Moment, so ngtcp2's deadlines and the timer have to share
// one clock and one unit, nanoseconds.
ngtcp2_tstamp timestamp() { return ngtcp2_tstamp(orvane::Moment::now().value); }

// Returns a table entry or the text in `scratch`, so the result may be used no longer than
// `scratch` is left alone. With n = 4, status 3 gives the last entry and 4 gives "UNKNOWN(4)"; a
// negative status is unknown too.
const char* label(int status, std::string& scratch, const char* const* table, int n) {
  if (status >= 0 && status < n) return table[status];
  scratch = "UNKNOWN(" + std::to_string(status) + ")";
  return scratch.c_str();
}

QuicConnection* connOf(void* user) { return static_cast<QuicConnection*>(user); }

// Handed to each TLS session with the QuicConnection as userData, so that ngtcp2's TLS glue can
// get from a session to its ngtcp2_conn.
void* getConn(QuicConnRef* ref) {
  auto* c = static_cast<QuicConnection*>(ref->userData);
  return c == nullptr ? nullptr : c->native();
}

ngtcp2_cid randomCid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

results::Opt<CidKey> keyOf(const ngtcp2_cid& cid) { return toCidKey(cid.data, cid.datalen); }

}  // namespace

const char* connStatusLabel(int status, std::string& scratch) {
  // The index is the numeric status, so the order has to follow the status constants, and the
  // count passed below has to follow the table's length.
  static const char* const table[] = {"LSCONN_ST_HSK_IN_PROGRESS", "LSCONN_ST_CONNECTED",     "LSCONN_ST_HSK_FAILURE",
                                      "LSCONN_ST_GOING_AWAY",      "LSCONN_ST_TIMED_OUT",     "LSCONN_ST_RESET",
                                      "LSCONN_ST_USER_ABORTED",    "LSCONN_ST_ERROR",         "LSCONN_ST_CLOSED",
                                      "LSCONN_ST_PEER_GOING_AWAY", "LSCONN_ST_VERNEG_FAILURE"};
  return label(status, scratch, table, 11);
}

const char* hskStatusLabel(int status, std::string& scratch) {
  static const char* const table[] = {"LSQ_HSK_FAIL", "LSQ_HSK_OK", "LSQ_HSK_RESUMED_OK", "LSQ_HSK_RESUMED_FAIL"};
  return label(status, scratch, table, 4);
}

// ---- Stream ----

void Stream::wake() {
  // Each wait makes a new future, so a finished one belongs to a wait already served and must not
  // be completed again. The woken loops test their condition afresh.
  if (readable_ && !readable_.finished()) orvane::complete(readable_);
  if (writable_ && !writable_.finished()) orvane::complete(writable_);
}

// The first error stays, so a later close does not replace the cause a caller sees. Setting
// closed_ as well keeps abort from resetting the stream in ngtcp2 a second time.
void Stream::fail(std::exception_ptr e) {
  if (!error_) error_ = std::move(e);
  closed_ = true;
  wake();
}

namespace {
// Releases a held stream lock when the body leaves, also by an error or a
// cancellation.
struct LockHold {
  orvane::Ref<orvane::AsyncLock> lock;
  ~LockHold() {
    if (lock && lock->locked()) lock->release2();
  }
};
}  // namespace

// Waits for its turn, then for bytes, an end or an error, and takes up to maxBytes from the front:
// with 500 buffered and maxBytes 200 it returns 200 and leaves 300. An empty result means that the
// peer finished sending, or that maxBytes was 0.
Future<std::vector<uint8_t>> Stream::read(size_t maxBytes) {
  // The caller may drop its reference while the body is suspended; this one keeps the stream until
  // the coroutine ends.
  StreamRef self(this);
  auto acquired = self->readLock_->acquire();
  co_await acquired;
  LockHold hold{self->readLock_};
  while (self->recv_.empty() && !self->recvFin_ && !self->error_) {
    self->readable_ = orvane::newFuture<void>();
    auto wait = self->readable_;
    co_await wait;
  }
  // Bytes that arrived before the error are handed out first; the error surfaces once the buffer
  // is empty.
  if (self->recv_.empty() && self->error_) std::rethrow_exception(self->error_);
  size_t n = std::min(maxBytes, self->recv_.size());
  std::vector<uint8_t> out(self->recv_.begin(), self->recv_.begin() + long(n));
  self->recv_.erase(self->recv_.begin(), self->recv_.begin() + long(n));
  // Credit comes back as the application reads, so the buffer of a slow
  // reader stays within the window we granted.
  self->giveBack(n);
  co_return out;
}

// Raises the stream's and the connection's receive windows by n. A stream that ngtcp2 closed has
// no conn_ but still reaches the connection through the shared credit_, so reading 300 leftover
// bytes raises the connection window alone. The pass is needed because new limits reach the peer
// only in a packet.
void Stream::giveBack(size_t n) noexcept {
  QuicConnection* conn = credit_ ? credit_->conn : nullptr;
  if (n == 0 || conn == nullptr || conn->conn_ == nullptr) return;
  if (conn_ != nullptr) ngtcp2_conn_extend_max_stream_offset(conn->conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn->conn_, n);
  if (conn->ctx_ != nullptr) conn->ctx_->processSoon();
}

// Received bytes nobody will read still hold connection credit.
Stream::~Stream() { giveBack(recv_.size()); }

// Queues the data and returns once unsent() is at most MaxUnsentBytes; it does not wait for the
// peer's acknowledgement. The lock keeps a second write from queueing its bytes while the first is
// suspended.
Future<void> Stream::write(std::vector<uint8_t> data) {
  StreamRef self(this);
  auto acquired = self->writeLock_->acquire();
  co_await acquired;
  LockHold hold{self->writeLock_};
  if (self->error_) std::rethrow_exception(self->error_);
  if (self->closed_ || self->finQueued_ || self->conn_ == nullptr || self->conn_->conn_ == nullptr) {
    throw StreamError("stream is closed");
  }
  if (data.empty()) co_return;
  const size_t size = data.size();
  self->queueSend(std::move(data));
  // 16384 bytes or more start a pass at once; a smaller write waits for the queued pass, so that
  // several made in one turn can share packets.
  if (size > 16383) {
    self->conn_->ctx_->processWhenReady();
  } else {
    self->conn_->ctx_->processSoon();
  }
  // The pass may have ended the stream or its connection (conn_ cleared).
  while (self->unsent() > MaxUnsentBytes) {
    if (self->error_) std::rethrow_exception(self->error_);
    if (self->conn_ == nullptr) throw StreamError("stream is closed");
    self->writable_ = orvane::newFuture<void>();
    auto wait = self->writable_;
    co_await wait;
  }
}

// Adds the data to the last block when that is still allowed, else as a block of its own. With
// sendBase_ 1000, unacked() 500 and a last block of 200, that block starts at 1300: sentUpTo_ 1300
// lets it grow, 1301 does not.
void Stream::queueSend(std::vector<uint8_t> data) {
  constexpr size_t kJoinBelow = 65536;
  // The stream offset where the last block starts: none of it handed over
  // yet means no pointer into it exists, so it may grow (and move).
  if (!send_.empty()) {
    std::vector<uint8_t>& last = send_.back();
    const uint64_t lastStart = sendBase_ + unacked() - last.size();
    if (sentUpTo_ <= lastStart && last.size() < kJoinBelow) {
      last.insert(last.end(), data.begin(), data.end());
      sendBytes_ += data.size();
      return;
    }
  }
  sendBytes_ += data.size();
  send_.push_back(std::move(data));
}

// Frees blocks as acknowledgements cover them, since ngtcp2 may resend from these pointers until
// then. With blocks of 100 and 50 bytes and n = 120, the first block goes, sendHead_ becomes 20
// and sendBytes_ stays at the whole 50 of the second.
void Stream::dropAcked(size_t n) {
  sendBase_ += n;
  sendHead_ += n;
  while (!send_.empty() && sendHead_ >= send_.front().size()) {
    sendHead_ -= send_.front().size();
    sendBytes_ -= send_.front().size();
    send_.pop_front();
  }
}

// Fills up to `max` vectors with the queued bytes from `off`, counted from sendBase_, without
// copying. With sendHead_ 20, off 100 and blocks of 50 and 200, pos 120 skips the first block and
// the vector covers the last 130 bytes of the second.
size_t Stream::sendVecs(size_t off, ngtcp2_vec* out, size_t max) const {
  size_t pos = sendHead_ + off, count = 0;
  for (const auto& block : send_) {
    if (count == max) break;
    if (pos >= block.size()) {
      pos -= block.size();
      continue;
    }
    out[count].base = const_cast<uint8_t*>(block.data() + pos);
    out[count].len = block.size() - pos;
    ++count;
    pos = 0;
  }
  return count;
}

// The end is only marked here: writeConnection sends it behind the bytes still queued, and write
// refuses new ones from now on. A second call does nothing.
void Stream::closeWrite() {
  if (finQueued_ || conn_ == nullptr || conn_->conn_ == nullptr) return;
  finQueued_ = true;
  conn_->ctx_->processSoon();
}

void Stream::abort() {
  if (conn_ != nullptr && conn_->conn_ != nullptr && !closed_) {
    ngtcp2_conn_shutdown_stream(conn_->conn_, id, 0);
    conn_->ctx_->processSoon();
  }
  // What was received before the reset is not delivered; ngtcp2 credits
  // only what it never handed over, the rest is ours to give back.
  const size_t discarded = recv_.size();
  recv_.clear();
  giveBack(discarded);
  send_.clear();
  sendHead_ = 0;
  sendBytes_ = 0;
  // With the queue empty, this makes the send position equal the end of the data, so no bytes look
  // due and a late acknowledgement finds nothing to drop.
  sendBase_ = sentUpTo_;
  fail(std::make_exception_ptr(StreamResetError("stream was reset", StreamResetHow::ResetReadWrite)));
}

// ---- QuicConnection ----

QuicConnection::~QuicConnection() {
  // Streams the application still holds share credit_ and may outlive this object; the null tells
  // their giveBack that there is no window left to raise.
  credit_->conn = nullptr;
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// The path points into this object's own address storage, so it is valid only while the connection
// lives and changes when those addresses do.
ngtcp2_path QuicConnection::path() noexcept {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<sockaddr*>(&localSa_);
  p.local.addrlen = localLen_;
  p.remote.addr = reinterpret_cast<sockaddr*>(&remoteSa_);
  p.remote.addrlen = remoteLen_;
  return p;
}

StreamRef QuicConnection::openStream() {
  if (conn_ == nullptr) throw ConnectionClosedError("connection closed");
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) throw ConnectionError(std::string("cannot open stream: ") + ngtcp2_strerror(rv));
  StreamRef s(new Stream());
  s->id = id;
  s->conn_ = this;
  s->credit_ = credit_;
  // ngtcp2 gets a bare pointer; the entry in streams_ is the reference that keeps it valid until
  // the stream closes.
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  streams_[id] = s;
  return s;
}

Future<StreamRef> QuicConnection::acceptStream() {
  QuicConnectionRef self(this);
  // Once this side has closed, streams the peer opened before are not
  // handed out; after a close by the peer or the engine they still are.
  if (self->closedLocal) throw ConnectionClosedError("connection closed");
  // Streams already queued are handed out even after the connection has ended; the error comes
  // only when none is left.
  while (self->incoming_.empty()) {
    if (self->conn_ == nullptr) throw ConnectionClosedError("connection closed");
    self->incomingReady_ = orvane::newFuture<void>();
    auto wait = self->incomingReady_;
    co_await wait;
  }
  StreamRef s = self->incoming_.front();
  self->incoming_.pop_front();
  s->awaitingAccept_ = false;
  if (s->closedByEngine() && self->conn_ != nullptr) {
    // It closed while it waited here: the peer may open another now.
    ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    if (self->ctx_ != nullptr) self->ctx_->processSoon();
  }
  co_return s;
}

void QuicConnection::close(uint64_t code) {
  if (conn_ == nullptr) return;
  // Set before the close runs, so that code woken or called by terminate already finds
  // acceptStream refusing.
  closedLocal = true;
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(&err, code, nullptr, 0);
  closeWith(err, std::make_exception_ptr(ConnectionClosedError("connection is closed")), ConnClosed);
}

// Tells the peer with one close packet, then ends the connection. The packet has to be built
// first, because terminate deletes the ngtcp2_conn. It goes straight to the socket and is not kept
// for a retry, and none is sent when either side has already begun closing.
void QuicConnection::closeWith(const ngtcp2_connection_close_error& err, std::exception_ptr why, int status) {
  if (conn_ == nullptr) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    uint8_t buf[MaxUdpPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &err, timestamp());
    if (n > 0 && ctx_ != nullptr) {
      iovec iov{buf, size_t(n)};
      OutSpec spec{&iov, 1, ps.path.local.addr, ps.path.remote.addr};
      sendPacketsOut(ctx_->fd, &spec, 1);
    }
  }
  terminate(std::move(why), status);
}

// Ends the connection locally, without a packet to the peer: fails its streams, deletes the
// ngtcp2_conn, settles the futures, unregisters the ids and runs onClose. The test of conn_ makes
// a second call do nothing.
void QuicConnection::terminate(std::exception_ptr why, int status) {
  if (conn_ == nullptr) return;
  // connectionEnded may drop the context's reference and onClose may drop another, so this one
  // keeps the object alive to the end of the method.
  QuicConnectionRef self(this);
  if (!closeError_) closeError_ = why;
  status_ = status;
  const std::string reason = results::exceptionText(why);
  std::string scratch;
  const char* label = connStatusLabel(status, scratch);
  // Taken now, while the state is unchanged; connectedFut exists only on dialled connections, so
  // an accepted one is not a failed dial.
  const bool dialFailed = connectedFut && !connectedFut.finished();
  if (dialFailed && status == ConnHskFailure) {
    std::string hs;
    SVP_TRACE("Client handshake completed", topics = "lsquic", ("status", hskStatusLabel(HskFail, hs)));
  }
  if (isOutgoing) {
    SVP_TRACE("Client connection closed", topics = "lsquic", ("status", label), ("statelessReset", status == ConnReset),
              ("reason", reason));
  } else {
    SVP_TRACE("Server connection closed", topics = "lsquic", ("status", label), ("statelessReset", status == ConnReset),
              ("reason", reason));
  }
  for (auto& [id, s] : streams_) {
    // A stream whose two directions had both finished ends without an error; any other open one
    // passes `why` to its readers and writers.
    if (!s->closed_ && !(s->recvFin_ && s->finSent_)) s->fail(why);
    s->conn_ = nullptr;
  }
  streams_.clear();
  ngtcp2_conn_del(conn_);
  // Cleared before the futures complete and onClose runs, so a close or terminate made from there
  // returns at once.
  conn_ = nullptr;
  if (incomingReady_ && !incomingReady_.finished()) orvane::complete(incomingReady_);
  if (dialFailed) {
    if (status == ConnHskFailure) {
      orvane::fail(connectedFut, DialError("could not connect to server. Handshake failed"));
    } else {
      orvane::fail(connectedFut,
                   DialError("could not connect to server. Status: " + std::to_string(status) + ". " + reason));
    }
  }
  if (ctx_ != nullptr) ctx_->connectionEnded(*this);
  if (!closed_.finished()) orvane::complete(closed_);
  if (onClose) {
    // Moved out first, so that the callback cannot run twice and what it captured is released when
    // this block ends.
    auto cb = std::move(onClose);
    onClose = nullptr;
    try {
      cb();
    } catch (...) {
      SVP_DEBUG("Connection close callback failed", topics = "lsquic");
    }
  }
}

// ---- QuicContext ----

QuicContext::QuicContext(bool server, std::shared_ptr<const TLSConfig> tlsConfig, const QuicEngineConfig& config)
    : isServer(server), tlsConfig_(std::move(tlsConfig)) {
  initSettings(settings, isServer);
  apply(config, settings, isServer);
  // The role picks both the TLS context and the ngtcp2 function that configures each session; the
  // two have to agree.
  tlsCtx_ = setupSSLContext(
      isServer ? TlsRole::Server : TlsRole::Client, tlsConfig_,
      isServer ? ngtcp2_crypto_gnutls_configure_server_session : ngtcp2_crypto_gnutls_configure_client_session);
  auto& cb = callbacks_;
  if (isServer) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // These callbacks are the context's own. Their user pointer is the QuicConnection that dial and
  // serverAccept pass when they create the ngtcp2_conn.
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAckedStreamDataOffset;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewConnectionId;
  cb.remove_connection_id = onRemoveConnectionId;
  cb.extend_max_stream_data = onExtendMaxStreamData;
  cb.recv_stateless_reset = onStatelessReset;
  byCid_.reserve(128);
  // Drawn anew for each context, so a Retry token made by another context fails verification here.
  gnutls_rnd(GNUTLS_RND_KEY, retrySecret_.data(), retrySecret_.size());
  QuicContext* self = this;  // the context stops its tick before it goes
  tick_ = TimeoutRef(new Timeout([self] { self->processWhenReady(); }));
}

QuicContext::~QuicContext() {
  tick_->stop();
  // Connections can outlive the context through references held elsewhere. Clearing ctx_ and conn_
  // turns their later calls into no-ops or errors; no close packet is sent here, which is what
  // stop does.
  for (auto& c : conns_) {
    c->ctx_ = nullptr;
    if (!c->closed_.finished()) orvane::complete(c->closed_);  // lets its manager go
    if (c->conn_ != nullptr) {
      ngtcp2_conn_del(c->conn_);
      c->conn_ = nullptr;
    }
  }
}

QuicConnectionRef QuicContext::newConnection(const TransportAddress& local, const TransportAddress& remote) {
  QuicConnectionRef c(new QuicConnection());
  c->ctx_ = this;
  c->local = local;
  c->remote = remote;
  orvane::toSAddr(local, c->localSa_, c->localLen_);
  orvane::toSAddr(remote, c->remoteSa_, c->remoteLen_);
  return c;
}

// Routes datagrams carrying `cid` to the connection. byCid_ holds a bare pointer, so the id is
// also listed in cids_, from which connectionEnded removes every route before the connection goes.
void QuicContext::addCid(QuicConnection* c, const ngtcp2_cid& cid) {
  // An empty id (or one longer than any version 1 id) routes nothing.
  auto key = keyOf(cid);
  if (!key) return;
  const CidKey& k = key.get();
  byCid_[k] = c;
  c->cids_.push_back(k);
  SVP_TRACE("Registered connection ID", topics = "lsquic", ("cid", shortLog(k)));
}

void QuicContext::removeCid(const CidKey& k) {
  if (byCid_.erase(k) != 0) SVP_TRACE("Unregistered connection ID", topics = "lsquic", ("cid", shortLog(k)));
}

// Starts a client connection and returns it before the handshake is done; connectedFut completes
// in handshakeCompleted or fails in terminate.
QuicConnectionRef QuicContext::dial(const TransportAddress& local, const TransportAddress& remote,
                                    std::shared_ptr<CertificateVerifier> verifier) {
  if (!running) throw DialError("context is stopped");
  auto c = newConnection(local, remote);
  c->isOutgoing = true;
  c->certVerifier = verifier;
  c->connectedFut = orvane::newFuture<void>();
  ngtcp2_cid dcid = randomCid(18), scid = randomCid(settings.scidLen);
  ngtcp2_path p = c->path();
  ngtcp2_settings s = settings.settings;
  s.initial_ts = timestamp();
  ngtcp2_transport_params params = settings.params;
  int rv =
      ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &p, QuicVersion1, &callbacks_, &s, &params, nullptr, c.get());
  if (rv != 0) throw DialError(std::string("could not create connection: ") + ngtcp2_strerror(rv));
  c->tls_ = tlsCtx_->newSession(verifier, QuicConnRef{getConn, c.get()});
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->session());
  if (settings.pingPeriodSeconds > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, settings.pingPeriodSeconds * NGTCP2_SECONDS);
  }
  // Registered only after the steps above that can throw, so a failed dial leaves nothing in
  // conns_ or byCid_.
  conns_.push_back(c);
  addCid(c.get(), scid);
  SVP_TRACE("Client connection established", topics = "lsquic");
  // Runs a pass now, which writes the first handshake packet; inside a running pass it only asks
  // for another.
  processWhenReady();
  return c;
}

// Returns a connection whose handshake is done, oldest first. A context already stopped throws
// CancelledError when nothing is queued, while a stop during the wait yields a null reference, so
// callers have to handle both.
Future<QuicConnectionRef> QuicContext::accept() {
  QuicContextRef self(this);
  while (self->incoming_.empty()) {
    if (!self->running) throw orvane::CancelledError("context is stopped");
    auto f = orvane::newFuture<QuicConnectionRef>();
    // Futures finished without being taken off the queue, such as cancelled waits, are swept here
    // so that they do not pile up.
    std::erase_if(self->acceptors_, [](const Future<QuicConnectionRef>& w) { return w.finished(); });
    self->acceptors_.push_back(f);
    QuicConnectionRef got = co_await f;
    co_return got;  // none: the waiting accepts were woken by a stop
  }
  auto c = self->incoming_.front();
  self->incoming_.pop_front();
  co_return c;
}

void QuicContext::packetIn(std::span<const uint8_t> data, const TransportAddress& local,
                           const TransportAddress& remote) noexcept {
  if (data.empty() || !running) return;
  // Packets with a short header do not state the length of their id, so the lookup depends on our
  // own ids all being scidLen bytes long.
  auto key = packetDcid(data, settings.scidLen);
  auto it = key ? byCid_.find(key.get()) : byCid_.end();
  if (it == byCid_.end()) {
    // An unknown id may be a new client to a server; a client context drops the datagram.
    if (isServer) serverAccept(data, local, remote);
    return;
  }
  QuicConnectionRef c(it->second);
  if (c->conn_ == nullptr) return;
  // A peer that moved keeps its connection; ngtcp2 validates the new path.
  orvane::toSAddr(local, c->localSa_, c->localLen_);
  sockaddr_storage from;
  socklen_t fromLen;
  orvane::toSAddr(remote, from, fromLen);
  // The sender's address goes to ngtcp2 through a separate buffer, so a datagram from elsewhere
  // does not yet change where this object thinks its peer is.
  ngtcp2_path p = c->path();
  p.remote.addr = reinterpret_cast<sockaddr*>(&from);
  p.remote.addrlen = fromLen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn_, &p, &pi, data.data(), data.size(), timestamp());
  if (rv == 0) {
    if (fromLen != c->remoteLen_ || std::memcmp(&from, &c->remoteSa_, fromLen) != 0) {
      // The stored address follows only once ngtcp2's current path has the new one; until then the
      // old one stays.
      const ngtcp2_path* now = ngtcp2_conn_get_path(c->conn_);
      if (now != nullptr && now->remote.addrlen == fromLen && std::memcmp(now->remote.addr, &from, fromLen) == 0) {
        c->remoteSa_ = from;
        c->remoteLen_ = fromLen;
        c->remote = remote;
      }
    }
    return;
  }
  SVP_TRACE("Failed to process UDP datagram", topics = "lsquic", ("bytes", data.size()), ("local", shortLog(local)),
            ("remote", shortLog(remote)));
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer{};
    ngtcp2_conn_get_connection_close_error(c->conn_, &peer);
    // A stateless reset was flagged by onStatelessReset during the read above and wins. Otherwise
    // a close before the handshake was done counts as a handshake failure, and one after it as an
    // ordinary close.
    int status = c->statelessReset_ ? ConnReset : c->handshakeDone_ ? ConnClosed : ConnHskFailure;
    std::string why =
        c->statelessReset_
            ? std::string("connection reset by peer")
            : std::string("connection closed by peer with ") +
                  (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport") +
                  " error " + std::to_string(peer.error_code);
    c->terminate(std::make_exception_ptr(ConnectionClosedError(why)), status);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    // ngtcp2 asks for the connection to be dropped silently, so terminate is used and no close
    // packet goes out.
    c->terminate(std::make_exception_ptr(ConnectionError("connection dropped")), ConnError);
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    // The server speaks none of our versions: nothing to close.
    c->terminate(std::make_exception_ptr(ConnectionError("version negotiation failed")), ConnVernegFailure);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    // The peer is told which TLS alert ended the handshake, so the alert has to be read before
    // closeWith deletes the ngtcp2_conn.
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, ngtcp2_conn_get_tls_alert(c->conn_), nullptr, 0);
    c->closeWith(err, std::make_exception_ptr(DialError("TLS handshake failed")), ConnHskFailure);
  } else {
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
    c->closeWith(err,
                 std::make_exception_ptr(ConnectionError(std::string("connection failed: ") + ngtcp2_strerror(rv))),
                 ConnError);
  }
}

void QuicContext::sendVersionNegotiation(std::span<const uint8_t> data, const TransportAddress& local,
                                         const TransportAddress& remote) noexcept {
  // The ids are decoded again because they have to be echoed. The answer swaps them: the client's
  // source id becomes the destination, by which the client recognises the reply.
  ngtcp2_version_cid vc{};
  ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), settings.scidLen);
  // Only a datagram that could carry an Initial gets an answer, so we never
  // send more than we received.
  if (data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  uint8_t buf[MaxUdpPayload];
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const uint32_t versions[] = {QuicVersion1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n <= 0) return;
  sockaddr_storage l, r;
  socklen_t ll, rl;
  orvane::toSAddr(local, l, ll);
  orvane::toSAddr(remote, r, rl);
  iovec iov{buf, size_t(n)};
  OutSpec spec{&iov, 1, reinterpret_cast<sockaddr*>(&l), reinterpret_cast<sockaddr*>(&r)};
  sendPacketsOut(fd, &spec, 1);
}

// Answers an Initial with a token instead of a connection. Nothing about the client is stored: the
// token carries its first destination id and is bound to its address, the new id and the time,
// which serverAccept verifies when the client comes back.
void QuicContext::sendRetry(const ngtcp2_pkt_hd& hd, const TransportAddress& local,
                            const TransportAddress& remote) noexcept {
  // Zeroed: the token binds every byte of the address, padding included.
  sockaddr_storage l{}, r{};
  socklen_t ll = 0, rl = 0;
  orvane::toSAddr(local, l, ll);
  orvane::toSAddr(remote, r, rl);
  // The client must use this id as its destination next, and verification needs the same id, so
  // the token and the packet both get it.
  ngtcp2_cid scid = randomCid(settings.scidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLen =
      ngtcp2_crypto_generate_retry_token(token, retrySecret_.data(), retrySecret_.size(), hd.version,
                                         reinterpret_cast<sockaddr*>(&r), rl, &scid, &hd.dcid, timestamp());
  if (tokenLen < 0) return;
  uint8_t buf[MaxUdpPayload];
  ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid, &hd.dcid, token, size_t(tokenLen));
  if (n <= 0) return;
  iovec iov{buf, size_t(n)};
  OutSpec spec{&iov, 1, reinterpret_cast<sockaddr*>(&l), reinterpret_cast<sockaddr*>(&r)};
  sendPacketsOut(fd, &spec, 1);
  ++retriesSent_;
  SVP_TRACE("Sent Retry to validate the peer's address", topics = "lsquic", ("remote", shortLog(remote)));
}

// Decides what a datagram for no known connection leads to: a version negotiation, a Retry, a new
// connection or nothing. Each check that costs no state comes before the connection is created.
void QuicContext::serverAccept(std::span<const uint8_t> data, const TransportAddress& local,
                               const TransportAddress& remote) noexcept {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), settings.scidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(data, local, remote);
    return;
  }
  if (rv != 0) return;
  ngtcp2_pkt_hd hd{};
  rv = ngtcp2_accept(&hd, data.data(), data.size());
  if (rv != 0) return;
  // A client's first destination id is at least 8 random bytes, and after
  // a Retry it is the 8-byte id we chose; ngtcp2 checks the length only of
  // Initials without a token. Nothing shorter can start a connection.
  if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) {
    SVP_TRACE("Dropping Initial with a short destination connection ID", topics = "lsquic",
              ("remote", shortLog(remote)), ("length", hd.dcid.datalen));
    return;
  }
  // Counts connections waiting for accept together with those still in their handshake, so neither
  // kind can grow past the limit unseen. With 3 waiting and 5 in handshake, pending is 8.
  size_t pending = incoming_.size();
  for (auto& c : conns_) pending += (c->conn_ != nullptr && !c->handshakeDone_) ? 1 : 0;
  if (pending >= MaxIncomingConnections) {
    SVP_DEBUG("Dropping new connection: too many waiting for accept", topics = "lsquic");
    return;
  }
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  orvane::toSAddr(remote, from, fromLen);
  bool retried = false;
  ngtcp2_cid odcid{};
  // Only a token marked as a Retry token is verified, and a bad one drops the packet even when
  // load is low. Any other token is treated like none and falls to the threshold test.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retrySecret_.data(), retrySecret_.size(),
                                         hd.version, reinterpret_cast<sockaddr*>(&from), fromLen, &hd.dcid,
                                         RetryTokenLifetime, timestamp()) != 0) {
      SVP_TRACE("Dropping Initial with an invalid Retry token", topics = "lsquic", ("remote", shortLog(remote)));
      return;
    }
    retried = true;
  } else if (pending >= retryThreshold) {
    // A retryThreshold of 0 asks each client without a Retry token to prove its address first; one
    // of 10 starts doing so at the tenth pending connection.
    sendRetry(hd, local, remote);
    return;
  }
  // The method is noexcept, so an exception from the setup has to end here; letting it out would
  // terminate the program.
  try {
    auto c = newConnection(local, remote);
    ngtcp2_cid scid = randomCid(settings.scidLen);
    ngtcp2_path p = c->path();
    ngtcp2_settings s = settings.settings;
    s.initial_ts = timestamp();
    ngtcp2_transport_params params = settings.params;
    // The client compares this with the id it used first. Without a Retry that is the id in this
    // packet; after one it is the id recovered from the token.
    params.original_dcid = hd.dcid;
    if (retried) {
      // The address is proven: the token came back from it.
      params.original_dcid = odcid;
      // The client also checks the id that our Retry chose, which it now uses as its destination.
      params.retry_scid = hd.dcid;
      params.retry_scid_present = 1;
      s.token = hd.token;
    }
    rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &p, hd.version, &callbacks_, &s, &params, nullptr, c.get());
    if (rv != 0) return;
    c->tls_ = tlsCtx_->newSession(nullptr, QuicConnRef{getConn, c.get()});
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->session());
    if (settings.pingPeriodSeconds > 0) {
      ngtcp2_conn_set_keep_alive_timeout(c->conn_, settings.pingPeriodSeconds * NGTCP2_SECONDS);
    }
    SVP_TRACE("Server connection established", topics = "lsquic");
    conns_.push_back(c);
    addCid(c.get(), scid);
    // The client keeps sending to the id it chose until it learns ours, so both have to lead to
    // this connection.
    addCid(c.get(), hd.dcid);
    ngtcp2_pkt_info pi{};
    // The connection exists now, but this datagram has not been processed yet: reading it here
    // starts the handshake.
    rv = ngtcp2_conn_read_pkt(c->conn_, &p, &pi, data.data(), data.size(), timestamp());
    if (rv != 0) c->terminate(std::make_exception_ptr(ConnectionError("initial packet refused")), ConnError);
  } catch (const std::exception& e) {
    SVP_DEBUG("Could not accept connection", topics = "lsquic", ("error", shortLog(e.what())));
  }
}

// Asks for a pass on a later turn; requests made before it runs share that one pass. Code inside
// an ngtcp2 callback uses it because ngtcp2 must not be asked to write the same connection from
// there.
void QuicContext::processSoon() noexcept {
  if (!running || flushScheduled_) return;
  flushScheduled_ = true;
  // The queued call holds the context until it has run.
  orvane::callSoon(orvane::InternalAsyncCallback{[](orvane::RcObject*, void* u) {
                                                   auto* ctx = static_cast<QuicContext*>(u);
                                                   // Cleared before the pass, so that a request made
                                                   // during it queues a new one instead of being lost.
                                                   ctx->flushScheduled_ = false;
                                                   ctx->processWhenReady();
                                                 },
                                                 orvane::Ref<orvane::RcObject>(this), this});
}

// One pass over the connections: held packets first, then for each the progress limit, the expired
// deadlines and the writing, and last the removal of ended ones and the timer.
void QuicContext::processWhenReady() noexcept {
  if (!running) return;
  if (processing_) {
    // Asked from inside a pass (a callback): the pass is not entered twice;
    // another one runs on the next timer turn.
    rerun_ = true;
    return;
  }
  processing_ = true;
  // Callbacks run by the pass may drop the last outside reference to the context.
  QuicContextRef self(this);
  auto now = timestamp();
  // A copy with references, because callbacks may dial or end connections and so change conns_
  // during the loop.
  std::vector<QuicConnectionRef> live(conns_.begin(), conns_.end());
  // Packets held from an earlier pass go out before new ones, which keeps their order.
  const bool canWrite = flushPending();
  for (auto& c : live) {
    if (c->conn_ == nullptr) continue;
    // Stream data received or acknowledged moves lastProgress_, as does the end of the handshake.
    // With noProgressSeconds 10 and the last progress at 100 s, the connection is closed by the
    // first pass at 110 s or later.
    if (settings.noProgressSeconds > 0 && c->handshakeDone_ &&
        now >= c->lastProgress_ + settings.noProgressSeconds * NGTCP2_SECONDS) {
      SVP_DEBUG("Closing connection that made no progress", topics = "lsquic", ("seconds", settings.noProgressSeconds));
      ngtcp2_connection_close_error err;
      ngtcp2_connection_close_error_set_application_error(&err, 0, nullptr, 0);
      c->closeWith(err, std::make_exception_ptr(ConnectionError("connection made no progress")), ConnTimedOut);
      continue;
    }
    // Handled before writing, since an expired loss or acknowledgement timer decides what the
    // write below has to send. An error here means that the connection is over.
    if (ngtcp2_conn_get_expiry(c->conn_) <= now) {
      int rv = ngtcp2_conn_handle_expiry(c->conn_, now);
      if (rv != 0) {
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          c->terminate(std::make_exception_ptr(DialError("handshake timed out")), ConnTimedOut);
        } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          c->terminate(std::make_exception_ptr(ConnectionError("connection timed out")), ConnTimedOut);
        } else {
          c->terminate(
              std::make_exception_ptr(ConnectionError(std::string("connection failed: ") + ngtcp2_strerror(rv))),
              ConnError);
        }
        continue;
      }
    }
    // An earlier connection in this loop may have filled the socket, so the queue is tested again
    // for each one.
    if (canWrite && pendingOut_.empty()) writeConnection(*c);
  }
  reap();
  processing_ = false;
  armTimer();
}

// Collects packets from ngtcp2 into batches until it has nothing more to write or the socket is
// full. Streams with bytes or an end due come first, and frames of several streams may share a
// packet.
void QuicContext::writeConnection(QuicConnection& c) noexcept {
  QuicConnectionRef hold(&c);
  // One slot of MaxUdpPayload bytes per packet in the batch: slot 2 starts at byte 2904. The slots
  // can be used again after a flush because sendOut copies whatever the socket did not take.
  static thread_local std::vector<uint8_t> bufs(MaxOutBatch * MaxUdpPayload);
  iovec iovs[MaxOutBatch];
  OutSpec specs[MaxOutBatch];
  ngtcp2_path_storage paths[MaxOutBatch];
  unsigned count = 0;
  auto flush = [&] {
    if (count > 0) sendOut(specs, count);
    count = 0;
  };
  std::vector<StreamRef> ready;
  for (auto& [id, s] : c.streams_) {
    // Due when the send position is short of the queued end: with sendBase_ 1000, unacked() 500
    // and sentUpTo_ 1200, 300 bytes are left. A queued end without data is due as well.
    if (s->sentUpTo_ < s->sendBase_ + s->unacked() || (s->finQueued_ && !s->finSent_)) ready.push_back(s);
  }
  size_t next = 0;
  auto now = timestamp();
  for (;;) {
    if (c.conn_ == nullptr) break;
    // Past the last ready stream s is null and sid stays -1, which lets ngtcp2 write
    // acknowledgements, window updates and resent frames until it returns 0.
    Stream* s = next < ready.size() ? ready[next].get() : nullptr;
    ngtcp2_vec vecs[16];
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s != nullptr) {
      sid = s->id;
      // Distance from the first unacknowledged byte to the next one to send, as sendVecs expects:
      // 1200 - 1000 = 200.
      size_t off = size_t(s->sentUpTo_ - s->sendBase_);
      if (off < s->unacked()) vcnt = s->sendVecs(off, vecs, std::size(vecs));
      if (s->finQueued_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage_zero(&paths[count]);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    uint8_t* buf = bufs.data() + count * MaxUdpPayload;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn_, &paths[count].path, &pi, buf, MaxUdpPayload, &ndatalen, flags,
                                               sid, vcnt ? vecs : nullptr, vcnt, now);
    if (s != nullptr && ndatalen >= 0) {
      // ndatalen is what ngtcp2 took into the packet, and it counts even when n is the WRITE_MORE
      // code, so it has to be recorded before n is looked at.
      s->sentUpTo_ += uint64_t(ndatalen);
      if (ndatalen > 0 && s->unsent() <= MaxUnsentBytes && s->writable_ && !s->writable_.finished()) {
        orvane::complete(s->writable_);
      }
      // The end counts as sent once ngtcp2 has taken the last queued byte in a call that carried
      // the FIN flag.
      if (s->finQueued_ && s->sentUpTo_ == s->sendBase_ + s->unacked()) s->finSent_ = true;
      if (s->sentUpTo_ == s->sendBase_ + s->unacked() && (!s->finQueued_ || s->finSent_)) ++next;
    }
    // The packet has room left and is still open. `count` is unchanged, so the next call gets the
    // same buffer, as ngtcp2 requires until the packet is finished.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // These concern this stream alone; the next one may still add to the open packet.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      ++next;
      continue;
    }
    if (n < 0) {
      // The finished packets of the batch are sent before the connection ends.
      flush();
      c.terminate(std::make_exception_ptr(ConnectionError(std::string("write failed: ") + ngtcp2_strerror(int(n)))),
                  ConnError);
      return;
    }
    if (n == 0) {
      if (s != nullptr && next < ready.size()) {
        ++next;  // this stream is blocked by congestion or credit; the others are too
      }
      break;
    }
    iovs[count] = {buf, size_t(n)};
    specs[count] = {&iovs[count], 1, paths[count].path.local.addr, paths[count].path.remote.addr};
    if (++count == MaxOutBatch) {
      flush();
      if (!pendingOut_.empty()) break;  // the socket is full: the rest waits for the retry
    }
  }
  flush();
}

// Sends the batch and deals with what the socket leaves. Of 5 packets with 2 sent, a full socket
// means that the other 3 are copied to pendingOut_; a lasting refusal loses the third and tries
// the last 2 again.
void QuicContext::sendOut(const OutSpec* specs, unsigned count) noexcept {
  while (count > 0) {
    int n = sendPacketsOut(fd, specs, count);
    // Read at once, before another call can overwrite errno.
    int err = errno;
    unsigned sent = n < 0 ? 0u : unsigned(n);
    if (sent >= count) return;
    specs += sent;
    count -= sent;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != EINTR) {
      // Refused for good (no route, a guard): this one is lost and ngtcp2's
      // loss recovery resends its frames; the packets after it may still go.
      SVP_TRACE("Dropping UDP datagram the socket refused", topics = "lsquic", ("error", osErrorLabel(err)));
      ++specs;
      --count;
      continue;
    }
    // ngtcp2 counts these packets as sent: keep them until the socket has
    // room, so a full buffer costs a short delay rather than a loss.
    for (unsigned i = 0; i < count; ++i) {
      PendingPacket p;
      for (size_t j = 0; j < specs[i].iovlen; ++j) {
        auto* b = static_cast<const uint8_t*>(specs[i].iov[j].iov_base);
        p.bytes.insert(p.bytes.end(), b, b + specs[i].iov[j].iov_len);
      }
      // The addresses point into the caller's path storage, which is gone by the time of the
      // retry, so they are copied at the size their family needs.
      std::memcpy(&p.local, specs[i].localSa,
                  specs[i].localSa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      std::memcpy(&p.remote, specs[i].destSa,
                  specs[i].destSa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      pendingOut_.push_back(std::move(p));
    }
    SVP_TRACE("Keeping UDP datagrams for a retry", topics = "lsquic", ("packets", count));
    return;
  }
}

// Sends held packets in order, a batch at a time. False means that a batch did not go out whole;
// what remains stays queued, and armTimer sets a retry.
bool QuicContext::flushPending() noexcept {
  while (!pendingOut_.empty()) {
    iovec iovs[MaxOutBatch];
    OutSpec specs[MaxOutBatch];
    unsigned count = 0;
    for (auto& p : pendingOut_) {
      if (count == MaxOutBatch) break;
      iovs[count] = {p.bytes.data(), p.bytes.size()};
      specs[count] = {&iovs[count], 1, reinterpret_cast<const sockaddr*>(&p.local),
                      reinterpret_cast<const sockaddr*>(&p.remote)};
      ++count;
    }
    int n = sendPacketsOut(fd, specs, count);
    int err = errno;
    unsigned sent = n < 0 ? 0u : unsigned(n);
    // A packet refused for good counts as dealt with; otherwise it would stay at the head and
    // block those behind it.
    if (sent < count && err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != EINTR) ++sent;  // lost
    for (unsigned i = 0; i < sent; ++i) pendingOut_.pop_front();
    if (sent < count) return false;
  }
  return true;
}

// Sets the single timer to the earliest thing that needs a pass: a rerun, a socket retry, an
// ngtcp2 deadline or a progress limit.
void QuicContext::armTimer() noexcept {
  tick_->stop();
  if (!running) return;
  if (rerun_) {
    rerun_ = false;
    // A time of now brings the rerun without entering the pass from within itself.
    tick_->set(orvane::Moment::now());
    return;
  }
  ngtcp2_tstamp earliest = UINT64_MAX;
  // A full socket is tried again shortly.
  if (!pendingOut_.empty()) earliest = timestamp() + NGTCP2_MILLISECONDS;
  for (auto& c : conns_) {
    if (c->conn_ == nullptr) continue;
    earliest = std::min(earliest, ngtcp2_conn_get_expiry(c->conn_));
    if (settings.noProgressSeconds > 0 && c->handshakeDone_) {
      earliest = std::min(earliest, c->lastProgress_ + settings.noProgressSeconds * NGTCP2_SECONDS);
    }
  }
  // No connection has a deadline, so the timer stays off until something asks for a pass.
  if (earliest == UINT64_MAX) return;
  // The stamp is unsigned and Moment is signed; the cap keeps a very distant deadline from turning
  // negative.
  tick_->set(orvane::Moment(int64_t(std::min<ngtcp2_tstamp>(earliest, INT64_MAX / 2))));
}

void QuicContext::reap() noexcept {
  std::erase_if(conns_, [](const QuicConnectionRef& c) { return c->conn_ == nullptr; });
}

// Removes the routes first, as they are bare pointers. During a pass the connection stays in
// conns_ until the pass reaps it at its end.
void QuicContext::connectionEnded(QuicConnection& c) noexcept {
  for (auto& k : c.cids_) removeCid(k);
  c.cids_.clear();
  if (!processing_) reap();
}

// Marks the connection usable and passes it on: a client's dial future completes, while a server's
// connection goes to the longest-waiting accept or, without one, into incoming_.
void QuicContext::handshakeCompleted(QuicConnection& c) noexcept {
  c.handshakeDone_ = true;
  c.status_ = ConnConnected;
  if (c.isOutgoing) {
    std::string scratch;
    SVP_TRACE("Client handshake completed", topics = "lsquic", ("status", hskStatusLabel(HskOk, scratch)));
  }
  c.lastProgress_ = timestamp();
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(c.tls_->session(), &n);
  c.certChain = getCertChain(peers, n);
  if (c.isOutgoing) {
    if (c.connectedFut && !c.connectedFut.finished()) orvane::complete(c.connectedFut);
    return;
  }
  QuicConnectionRef ref(&c);
  while (!acceptors_.empty()) {
    auto f = acceptors_.front();
    acceptors_.pop_front();
    // A wait that was cancelled is skipped; completing it would lose the connection.
    if (!f.finished()) {
      orvane::complete(f, ref);
      return;
    }
  }
  incoming_.push_back(ref);
}

void QuicContext::stop() noexcept {
  if (!running) return;
  // A copy, because each close leads through terminate and connectionEnded to reap, which edits
  // conns_.
  std::vector<QuicConnectionRef> live(conns_.begin(), conns_.end());
  for (auto& c : live) c->close(0);
  running = false;
  tick_->stop();
  wakeAcceptors();
  incoming_.clear();
  pendingOut_.clear();
  reap();
}

void QuicContext::wakeAcceptors() noexcept {
  // Moved out first, so that an accept made by woken code does not change the list being walked.
  auto waiting = std::move(acceptors_);
  acceptors_.clear();
  for (auto& f : waiting) {
    if (!f.finished()) orvane::complete(f, QuicConnectionRef());
  }
}

// ---- ngtcp2 callbacks ----

int QuicContext::onHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = connOf(user);
  c->ctx_->handshakeCompleted(*c);
  return 0;
}

int QuicContext::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                  void* user, void* streamUser) {
  auto* c = connOf(user);
  auto* s = static_cast<Stream*>(streamUser);
  // The user pointer can be unset, so the id is looked up; data for a stream no longer listed is
  // ignored.
  if (s == nullptr) {
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    s = it->second.get();
  }
  // No credit is returned for a bidirectional stream here: read does that, so a slow reader holds
  // the peer back.
  s->recv_.insert(s->recv_.end(), data, data + len);
  c->lastProgress_ = timestamp();
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin_ = true;
  if (s->isUni && len > 0) {
    // Nobody reads unidirectional streams: their credit comes back at once.
    s->recv_.clear();
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
  }
  s->wake();
  return 0;
}

// ngtcp2 reports acknowledged bytes in stream order. With sendBase_ 1000 and a report of offset
// 1000 and length 200, the first 200 queued bytes are dropped; the min keeps the count within what
// is queued.
int QuicContext::onAckedStreamDataOffset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*,
                                         void* streamUser) {
  auto* s = static_cast<Stream*>(streamUser);
  if (s == nullptr) return 0;
  if (s->conn_ != nullptr) s->conn_->lastProgress_ = timestamp();
  uint64_t end = offset + len;
  if (end > s->sendBase_) {
    s->dropAcked(size_t(std::min<uint64_t>(end - s->sendBase_, s->unacked())));
  }
  return 0;
}

// Called for streams the peer opens. A bidirectional one waits in incoming_ for acceptStream; a
// unidirectional one is tracked but not offered.
int QuicContext::onStreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  auto* c = connOf(user);
  StreamRef s(new Stream());
  s->id = id;
  s->conn_ = c;
  s->credit_ = c->credit_;
  s->isUni = !(ngtcp2_is_bidi_stream(id));
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c->streams_[id] = s;
  if (!s->isUni) {
    s->awaitingAccept_ = true;
    c->incoming_.push_back(s);
    if (c->incomingReady_ && !c->incomingReady_.finished()) orvane::complete(c->incomingReady_);
  }
  return 0;
}

int QuicContext::onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* c = connOf(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  // The map may hold the last reference, so one is taken before the entry is erased.
  StreamRef s = it->second;
  c->streams_.erase(it);
  s->closed_ = true;
  // ngtcp2 no longer knows the stream; unread bytes stay readable, and giveBack then credits only
  // the connection.
  s->conn_ = nullptr;
  // Closed before the peer's end arrived, so readers must get an error and not mistake it for a
  // normal end.
  if (!s->recvFin_ && !s->error_) {
    s->error_ = std::make_exception_ptr(StreamResetError("stream was reset", StreamResetHow::ResetReadWrite));
  }
  s->wake();
  // Only a stream the peer opened gives it credit for another one; ours
  // closing must not raise the number the peer may open, and one still
  // waiting for accept gives it when it is taken (so opening and resetting
  // streams cannot queue more than the limit).
  if (c->ctx_ != nullptr && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(c->conn_, id) &&
      !s->awaitingAccept_)
    ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  return 0;
}

int QuicContext::onStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void* streamUser) {
  auto* s = static_cast<Stream*>(streamUser);
  // A reset by the peer ends writing here too, since fail sets both error_ and closed_.
  if (s != nullptr) s->fail(std::make_exception_ptr(StreamResetError("stream was reset", StreamResetHow::ResetRead)));
  return 0;
}

void QuicContext::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int QuicContext::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = connOf(user);
  *cid = randomCid(cidlen);
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Registered before the peer can learn the id, so its first packet sent to it already finds the
  // connection.
  if (c->ctx_ != nullptr) c->ctx_->addCid(c, *cid);
  return 0;
}

int QuicContext::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = connOf(user);
  auto key = keyOf(*cid);
  if (c->ctx_ == nullptr || !key) return 0;
  const CidKey& k = key.get();
  c->ctx_->removeCid(k);
  // Dropped from cids_ too, so that the end of the connection does not remove the id a second
  // time.
  std::erase(c->cids_, k);
  return 0;
}

int QuicContext::onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  // Only a flag: ngtcp2 is still inside its read, and packetIn ends the connection when that
  // returns an error.
  connOf(user)->statelessReset_ = true;
  return 0;
}

int QuicContext::onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  auto* c = connOf(user);
  // The peer allows more bytes on a stream that may have been blocked, and no write of ours would
  // otherwise start the pass that sends them.
  if (c->ctx_ != nullptr) c->ctx_->processSoon();
  return 0;
}

}  // namespace quic_engine
