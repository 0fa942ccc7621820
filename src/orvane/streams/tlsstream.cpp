/*
 * Runs BearSSL's engine as a pair of async streams, one for reading and one for writing, on top of
 * an existing pair. Reads, writes, the handshake and the closing message all go through runUntil,
 * which moves records between the engine and the underlying streams until the engine reaches the
 * state the caller needs. Both halves share one TLSAsyncStream with its engine, buffers and
 * transfers in flight, so an error on either side ends both. On a client, a validator wrapped
 * around BearSSL's records the server's chain, matches IP address hosts and supplies the details
 * of a refusal. The halves and the shared stream refer to each other until both are closed.
 */
#include "orvane/streams/tlsstream.hpp"

#include <array>
#include <cstring>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "utils/iptext.hpp"

namespace orvane {

namespace {

using S = AsyncStreamState;

// --- the client's validator -----------------------------------------------

XwcValidator& xwcOf(const br_x509_class** ctx) { return *reinterpret_cast<XwcValidator*>(ctx); }
// BearSSL passes the address of the validator's vtable field, so that field has to stay first in
// XwcValidator for the cast in xwcOf to hold.
const br_x509_class** innerOf(const br_x509_class** ctx) { return &xwcOf(ctx).inner->vtable; }

// Whether the end-entity certificate names the stream's IP address host.
bool namesIpHost(const TLSAsyncStream& s) {
  std::string_view text = s.serverName;
  // An IPv6 host may come in URL form: "[::1]" is compared as "::1".
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  const auto facts = readCertificateFacts(s.seen.first);
  // A first certificate that cannot be read counts as not naming the address, which refuses the
  // connection.
  return facts && certificateNamesIp(*facts, s.ipHost, text);
}

// The callbacks BearSSL makes while the server's chain arrives. Each forwards to the inner
// validator, which does the actual checking; the wrapper adds the record kept in `seen` and may
// change the verdict in end_chain.
const br_x509_class kXwcVtable = {
    sizeof(XwcValidator),
    [](const br_x509_class** ctx, const char* serverName) {
      // Starting from an empty record keeps the count and certificates of an earlier chain out of
      // this one.
      xwcOf(ctx).stream->seen = ChainSeen{};
      auto in = innerOf(ctx);
      (*in)->start_chain(in, serverName);
    },
    [](const br_x509_class** ctx, uint32_t length) {
      ChainSeen& seen = xwcOf(ctx).stream->seen;
      ++seen.count;
      seen.length = length;
      seen.current.clear();
      auto in = innerOf(ctx);
      (*in)->start_cert(in, length);
    },
    [](const br_x509_class** ctx, const unsigned char* buf, size_t len) {
      ChainSeen& seen = xwcOf(ctx).stream->seen;
      // Certificates arrive in pieces. One whose announced length is over the limit is not kept at
      // all, and the second test stops pieces from adding up to more than was announced.
      if (seen.length <= ChainSeen::kKeptCertificateBytes && seen.current.size() + len <= seen.length)
        seen.current.insert(seen.current.end(), buf, buf + len);
      auto in = innerOf(ctx);
      (*in)->append(in, buf, len);
    },
    [](const br_x509_class** ctx) {
      ChainSeen& seen = xwcOf(ctx).stream->seen;
      // The first certificate is copied because `current` is moved into `last` right after. In a
      // chain of three, `first` ends as certificate 1 and `last` as certificate 3; in a chain of
      // one they are equal.
      if (seen.count == 1) seen.first = seen.current;
      seen.last = std::move(seen.current);
      seen.current.clear();
      auto in = innerOf(ctx);
      (*in)->end_cert(in);
    },
    [](const br_x509_class** ctx) -> unsigned {
      const TLSAsyncStream& s = *xwcOf(ctx).stream;
      auto in = innerOf(ctx);
      // For an IP address host the inner validator was given no name, so its verdict says nothing
      // about the host. The address is checked next, also for an untrusted chain, so accepting
      // untrusted chains does not skip it.
      unsigned r = (*in)->end_chain(in);
      // BearSSL checks a name before it links the chain: so does this.
      if ((r == 0 || r == BR_ERR_X509_NOT_TRUSTED) && !s.ipHost.empty() && !namesIpHost(s))
        return BR_ERR_X509_BAD_SERVER_NAME;
      // Only the missing trust anchor is forgiven; any other failure still ends the handshake.
      // BearSSL's validator hands out the public key after this one error too, which lets the
      // handshake go on.
      return r == BR_ERR_X509_NOT_TRUSTED && s.acceptUntrusted ? 0 : r;
    },
    [](const br_x509_class* const* ctx, unsigned* usages) -> const br_x509_pkey* {
      auto in = &reinterpret_cast<const XwcValidator*>(ctx)->inner->vtable;
      return (*in)->get_pkey(in, usages);
    },
};

// The error of a handshake the validator ended with `code`: what the
// server's chain said, for the words of whoever shows it.
std::exception_ptr certificateError(const TLSAsyncStream& s, int32_t code) {
  TLSCertificateError e(newTLSStreamProtocolError(code).message(), code);
  e.serverName = s.serverName;
  e.chainLength = s.seen.count;
  // Nothing was kept of a certificate over the size limit, so its facts stay unset.
  if (!s.seen.first.empty()) e.facts = readCertificateFacts(s.seen.first);
  if (!s.seen.last.empty()) e.top = readCertificateFacts(s.seen.last);
  // No anchor set exists when host verification is off. Otherwise the count covers both sources:
  // 140 anchors in the set and 2 from the caller give 142.
  if (s.anchorSet) {
    e.anchorsOrigin = s.anchorSet->origin;
    e.anchorsCount = s.anchorSet->anchors.size() + (s.trustAnchors ? s.trustAnchors->anchors.size() : 0);
  }
  return std::make_exception_ptr(std::move(e));
}

// Whether `code` is the X.509 validator's (BearSSL's X.509 codes are 32 to
// 63, 32 being success).
constexpr bool isX509Failure(int32_t code) { return code > BR_ERR_X509_OK && code < 64; }

// --- the pump ----------------------------------------------------------------

std::string messageOf(const AnyFuture& f) {
  // A future that did not complete and has no error object was cancelled.
  if (auto* e = f.errorObject()) return e->message();
  return "Future operation cancelled!";
}

// Stops the transfers in progress and waits until they have ended, since they work directly on the
// engine's buffer. Each future is taken out of the stream before the wait, so no other task can
// pick up its result meanwhile.
Future<void> cancelInFlight(TLSAsyncStreamRef s) {
  std::vector<AnyFuture> pending;
  if (s->readFut && !s->readFut.finished()) {
    pending.emplace_back(s->readFut);
    s->readFut = Future<int>();
  }
  if (s->writeFut && !s->writeFut.finished()) {
    pending.emplace_back(s->writeFut);
    s->writeFut = Future<void>();
  }
  if (!pending.empty()) co_await cancelAndWait(pending);
}

// Both halves get the same error because they share one engine. runUntil checks the two states
// first, so a task waiting on the other half fails with this error as well.
void storeError(TLSAsyncStream& s, const std::exception_ptr& e) {
  s.reader->state = S::Error;
  s.reader->error = e;
  s.writer->state = S::Error;
  s.writer->error = e;
}

// A client whose handshake failed on the server's first bytes, which no
// TLS record starts with (content types 20 to 23: change cipher spec,
// alert, handshake, application data): the server speaks something else.
bool answeredWithoutTls(const TLSAsyncStream& s) {
  // For example, a plain HTTP answer starts with "H", which is 72 and above 23.
  return s.kind == TLSStreamKind::Client && !s.handshaked && s.firstByte && (*s.firstByte < 20 || *s.firstByte > 23);
}

// Runs the engine until every bit of `target` is in its state (and, with
// `drain`, every record it has to send has been handed to the writer), or
// the underlying reader ended.
Future<void> runUntil(TLSAsyncStreamRef s, unsigned target, bool drain = false) {
  br_ssl_engine_context* eng = s->engine();
  std::exception_ptr cancelled;
  try {
    while (true) {
      // Checked on every pass because another task may have stored an error while this one was
      // waiting.
      if (s->reader->state == S::Error && s->reader->error) std::rethrow_exception(s->reader->error);
      if (s->writer->state == S::Error && s->writer->error) std::rethrow_exception(s->writer->error);
      unsigned st = br_ssl_engine_current_state(eng);
      if (st & BR_SSL_CLOSED) {
        // Transfers are stopped before the error is stored and raised, so none is still using the
        // engine's buffer when the caller sees it.
        co_await cancelInFlight(s);
        int code = br_ssl_engine_last_error(eng);
        std::exception_ptr e;
        // The order of the cases matters: a non-TLS answer also gives the engine an error code,
        // and the plain protocol error further down would hide the real cause.
        if (code != 0 && answeredWithoutTls(*s)) {
          e = std::make_exception_ptr(
              TLSServerNotTlsError(std::string(kServerNotTls) + ": its first bytes are no TLS record", code));
        } else if (s->kind == TLSStreamKind::Client && !s->handshaked && isX509Failure(code)) {
          e = certificateError(*s, code);
        } else if (code != 0) {
          e = std::make_exception_ptr(newTLSStreamProtocolError(code));
        } else {
          // A closed engine without an error code means an orderly end. The flag lets tlsReadOnce
          // turn this error into a normal end of data.
          s->closeNotified = true;
          e = std::make_exception_ptr(TLSStreamProtocolError("Closed", 0));
        }
        storeError(*s, e);
        std::rethrow_exception(e);
      }
      if (s->writeFut && s->writeFut.finished()) {
        // The future is moved out and its slot emptied before anything else. A reading and a
        // writing task may both be in this loop, and the record must be acknowledged only once.
        auto wf = std::move(s->writeFut);
        s->writeFut = Future<void>();
        if (!wf.completed()) {
          co_await cancelInFlight(s);
          auto e = std::make_exception_ptr(TLSStreamWriteError("TLS write failed: " + messageOf(wf)));
          storeError(*s, e);
          std::rethrow_exception(e);
        }
        // Acknowledging changes the engine's state, so the loop starts over to read `st` afresh.
        br_ssl_engine_sendrec_ack(eng, s->wlength);
        continue;
      }
      if (s->readFut && s->readFut.finished()) {
        auto rf = std::move(s->readFut);
        s->readFut = Future<int>();
        if (!rf.completed()) {
          co_await cancelInFlight(s);
          auto e = std::make_exception_ptr(TLSStreamReadError("TLS read failed: " + messageOf(rf)));
          storeError(*s, e);
          std::rethrow_exception(e);
        }
        int n = rf.value();
        // Has to happen before the acknowledgement, after which the engine may process the buffer
        // and change it.
        if (n > 0 && !s->firstByte) s->firstByte = s->readInto[0];
        if (n == 0) {
          // The end of the underlying stream is reported through `eof` and a normal return, not an
          // error. Callers have to test the flag, since the target state may not have been
          // reached.
          s->eof = true;
          if (s->writeFut) {
            auto wf = std::move(s->writeFut);
            s->writeFut = Future<void>();
            co_await cancelAndWait(wf);
          }
          co_return;
        }
        br_ssl_engine_recvrec_ack(eng, size_t(n));
        continue;
      }
      // Draining is complete when the engine has no record to send and the last write has
      // finished.
      bool drained = !drain || (!(st & BR_SSL_SENDREC) && !s->writeFut);
      if ((st & target) == target && drained) {
        // The engine accepts application data only after the handshake, so seeing this bit once is
        // proof that it is complete.
        if (st & BR_SSL_SENDAPP) {
          s->handshaked = true;
          s->seen = ChainSeen{};  // only a refusal names what it held
        }
        co_return;
      }
      // At most one read is in flight per stream, whichever task started it. The engine chooses
      // where the bytes go and how many it can take.
      if ((st & BR_SSL_RECVREC) && !s->readFut) {
        if (s->eof) co_return;
        size_t len = 0;
        unsigned char* buf = br_ssl_engine_recvrec_buf(eng, &len);
        s->readInto = buf;
        s->readFut = readOnce(s->reader->rsource, buf, int(len));
      }
      if ((st & BR_SSL_SENDREC) && !s->writeFut) {
        size_t len = 0;
        unsigned char* buf = br_ssl_engine_sendrec_buf(eng, &len);
        // The length is remembered because the acknowledgement comes in a later pass, possibly by
        // another task, and has to match what was handed to the writer.
        s->wlength = len;
        s->writeFut = write(s->writer->wsource, buf, int(len));
      }
      std::vector<AnyFuture> inFlight;
      if (s->readFut) inFlight.emplace_back(s->readFut);
      if (s->writeFut) inFlight.emplace_back(s->writeFut);
      if (inFlight.empty()) co_return;  // nothing to move: the caller re-checks
      // Wakes when either transfer finishes. The next pass handles that one, while the other stays
      // stored in the stream.
      co_await race(inFlight);
    }
  } catch (const CancelledError&) {
    // co_await is not allowed inside a catch handler, so the exception is kept and the cleanup
    // runs after the block. Only cancellation gets past the loop; its other exits return or throw.
    cancelled = std::current_exception();
  }
  // A cancelled transfer may have stopped in the middle of a record, so running halves are
  // stopped. States such as Error or Finished are kept.
  if (s->reader->state == S::Running) s->reader->state = S::Stopped;
  if (s->writer->state == S::Running) s->writer->state = S::Stopped;
  co_await cancelInFlight(s);
  std::rethrow_exception(cancelled);
}

struct LockGuard {
  Ref<AsyncLock> lock;
  ~LockGuard() { lock->release2(); }
};

Future<int> tlsReadOnce(Ref<TLSStreamReader> r, uint8_t* p, int nbytes) {
  TLSAsyncStreamRef s = r->stream;
  br_ssl_engine_context* eng = s->engine();
  while (true) {
    size_t len = 0;
    unsigned char* buf = br_ssl_engine_recvapp_buf(eng, &len);
    // Decrypted data is handed out before `eof` is looked at, so bytes that came in ahead of the
    // end are still delivered. With 10000 bytes ready and room for 4096, one call copies 4096 and
    // leaves 5904 for the next.
    if (buf != nullptr && len > 0) {
      size_t n = std::min(len, size_t(nbytes));
      std::memcpy(p, buf, n);
      br_ssl_engine_recvapp_ack(eng, n);
      co_return int(n);
    }
    if (s->eof) break;
    bool cleanEnd = false;
    try {
      co_await runUntil(s, BR_SSL_RECVAPP);
    } catch (const TLSStreamProtocolError&) {
      // Only the error that follows an orderly close is absorbed; every other protocol error goes
      // on to the caller.
      if (!s->closeNotified) throw;
      cleanEnd = true;
    }
    if (cleanEnd) {
      // The peer's close notification ends the data normally.
      r->state = S::Finished;
      // storeError had put "Closed" on both halves. Just the reader's is cleared, so the writer
      // still holds that error.
      r->error = nullptr;
      co_return 0;
    }
  }
  // The connection ended without a close notification: what arrived may be
  // cut short, so it is never reported as a complete end of data.
  setErrorAndRaise(*r, newTLSStreamProtocolError(BR_ERR_IO));
}

Future<void> tlsWrite(Ref<TLSStreamWriter> w, const uint8_t* p, int nbytes) {
  // The lock is held for the whole message, so chunks of two concurrent writes cannot mix. The
  // guard is created only after acquiring, so a cancelled wait does not release a lock it never
  // had.
  co_await w->lock->acquire();
  LockGuard guard{w->lock};
  TLSAsyncStreamRef s = w->stream;
  br_ssl_engine_context* eng = s->engine();
  int off = 0;
  while (off < nbytes) {
    if (s->eof) {
      if (w->state == S::Running) w->state = S::Finished;
      throw AsyncStreamWriteEOFError();
    }
    // Before the handshake is done this bit is missing and the pass only runs the engine, so a
    // first write completes the handshake by itself.
    if (br_ssl_engine_current_state(eng) & BR_SSL_SENDAPP) {
      size_t len = 0;
      unsigned char* buf = br_ssl_engine_sendapp_buf(eng, &len);
      // The engine takes as much as its current record has room for. If that is 16384 bytes, a
      // write of 40000 goes out as 16384, 16384 and 7232.
      size_t n = std::min(len, size_t(nbytes - off));
      std::memcpy(buf, p + off, n);
      br_ssl_engine_sendapp_ack(eng, n);
      off += int(n);
      // The flush forces out a partly filled record. It is done only after the last byte, so that
      // earlier chunks can fill whole records.
      if (off == nbytes) br_ssl_engine_flush(eng, 0);
    }
    // Draining is asked for only on the last chunk, so the records have normally been passed to
    // the underlying writer before the call returns.
    co_await runUntil(s, BR_SSL_SENDAPP, off == nbytes);
  }
}

// Sends our close notification (best effort, bounded in time).
Future<void> sendCloseNotify(TLSAsyncStreamRef s) {
  br_ssl_engine_context* eng = s->engine();
  // There is nothing to announce before the handshake, after the peer has gone, or once the engine
  // is closed.
  if (!s->handshaked || s->eof || (br_ssl_engine_current_state(eng) & BR_SSL_CLOSED)) co_return;
  br_ssl_engine_close(eng);
  try {
    // Target 0 is met in any state, so this waits purely for the pending records to go out. The
    // limit of two seconds keeps a peer that stops reading from blocking the close.
    co_await wait(runUntil(s, 0, true), seconds(2));
  } catch (const CatchableError&) {
  }
}

Future<void> readerClose(Ref<TLSStreamReader> r) {
  TLSAsyncStreamRef s = r->stream;
  // Transfers in flight serve both halves, since a writer may also need incoming records. They are
  // cancelled only if the other half is closed already.
  if (s && closed(*s->writer)) co_await cancelInFlight(s);
  // Dropping this reference breaks the cycle between the half and the stream, which would
  // otherwise keep both alive.
  r->stream = nullptr;
}

Future<void> writerClose(Ref<TLSStreamWriter> w) {
  TLSAsyncStreamRef s = w->stream;
  if (s) {
    // Has to come before the transfers are cancelled, because sending the notification needs the
    // underlying writer.
    co_await sendCloseNotify(s);
    if (closed(*s->reader)) co_await cancelInFlight(s);
  }
  w->stream = nullptr;
}

void setupStreams(TLSAsyncStream& s, const AsyncStreamReaderRef& rsource, const AsyncStreamWriterRef& wsource,
                  int bufferSize) {
  br_ssl_engine_context* eng = s.engine();
  // Requests below BR_SSL_BUFSIZE_BIDI are raised to it. The engine keeps a pointer into this
  // vector, so it must not be resized afterwards.
  s.sbuffer.assign(size_t(std::max(bufferSize, int(BR_SSL_BUFSIZE_BIDI))), 0);
  // The final 1 selects full duplex: the buffer is split into an input and an output part, which
  // lets a read and a write be in flight together.
  br_ssl_engine_set_buffer(eng, s.sbuffer.data(), s.sbuffer.size(), 1);
  (void)rsource;
  (void)wsource;
}

void initTables(const TLSAsyncStreamRef& s, int bufferSize) {
  // The casts in these tables hold because newStream creates the halves as TLSStreamWriter and
  // TLSStreamReader.
  auto wv = initSimpleVtbl([](AsyncStreamWriterRef w, const uint8_t* p, int n) {
    return tlsWrite(Ref<TLSStreamWriter>(static_cast<TLSStreamWriter*>(w.get())), p, n);
  });
  wv.close = [](AsyncStreamWriter& w) { return writerClose(Ref<TLSStreamWriter>(static_cast<TLSStreamWriter*>(&w))); };
  init(AsyncStreamWriterRef(s->writer), std::move(wv));
  auto rv = initSimpleVtbl(
      [](AsyncStreamReaderRef r, uint8_t* p, int n) {
        return tlsReadOnce(Ref<TLSStreamReader>(static_cast<TLSStreamReader*>(r.get())), p, n);
      },
      bufferSize);
  rv.close = [](AsyncStreamReader& r) { return readerClose(Ref<TLSStreamReader>(static_cast<TLSStreamReader*>(&r))); };
  init(AsyncStreamReaderRef(s->reader), std::move(rv));
}

TLSAsyncStreamRef newStream(TLSStreamKind kind, const AsyncStreamReaderRef& rsource,
                            const AsyncStreamWriterRef& wsource) {
  auto s = makeRef<TLSAsyncStream>();
  s->kind = kind;
  s->reader = makeRef<TLSStreamReader>();
  s->reader->kind = kind;
  // The stream owns its halves and each half refers back to it. This cycle ends in readerClose and
  // writerClose, or in Unwind if construction fails.
  s->reader->stream = s;
  s->reader->rsource = rsource;
  s->reader->tsource = rsource->tsource;
  s->writer = makeRef<TLSStreamWriter>();
  s->writer->stream = s;
  s->writer->lock = newAsyncLock();
  s->writer->wsource = wsource;
  s->writer->tsource = wsource->tsource;
  return s;
}

// The bytes of an IP address host ("127.0.0.1", "::1", "[::1]"): 4 or
// 16, or none for a name.
std::vector<uint8_t> ipAddressOf(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::array<uint8_t, 16> bytes{};
  if (utils::parseIpv4Text(host, std::span<uint8_t, 4>(bytes.data(), 4))) return {bytes.begin(), bytes.begin() + 4};
  if (utils::parseIpv6Text(host, bytes)) return {bytes.begin(), bytes.end()};
  return {};
}

// A stream whose construction failed holds its halves in a cycle; break it.
struct Unwind {
  TLSAsyncStreamRef s;
  // The constructors clear this as their last step, so any throw before it breaks the cycle.
  bool armed = true;
  ~Unwind() {
    if (armed && s) {
      s->reader->stream = nullptr;
      s->writer->stream = nullptr;
    }
  }
};

}  // namespace

TLSAsyncStream::TLSAsyncStream() = default;
// The buffer can hold decrypted data and the contexts hold session keys, so all are cleared before
// their memory is released.
TLSAsyncStream::~TLSAsyncStream() {
  if (!sbuffer.empty()) explicit_bzero(sbuffer.data(), sbuffer.size());
  explicit_bzero(&ccontext, sizeof ccontext);
  explicit_bzero(&scontext, sizeof scontext);
}

// Depends on `kind`, which newStream sets before anything asks for the engine.
br_ssl_engine_context* TLSAsyncStream::engine() noexcept {
  return kind == TLSStreamKind::Client ? &ccontext.eng : &scontext.eng;
}

TLSAsyncStreamRef newTLSClientAsyncStream(const AsyncStreamReaderRef& rsource, const AsyncStreamWriterRef& wsource,
                                          const std::string& serverName, int bufferSize, TLSVersion minVersion,
                                          TLSVersion maxVersion, EnumSet<TLSFlags> flags,
                                          TrustAnchorStoreRef trustAnchors) {
  auto s = newStream(TLSStreamKind::Client, rsource, wsource);
  Unwind unwind{s};
  s->trustAnchors = trustAnchors;
  s->acceptUntrusted = flags.has(TLSFlags::NoVerifyHost);
  if (s->acceptUntrusted) {
    // Without anchors no chain can be linked, so the validator ends with the untrusted error,
    // which the wrapper's end_chain turns into success.
    br_ssl_client_init_full(&s->ccontext, &s->x509, nullptr, 0);
  } else {
    // The set is stored in the stream because BearSSL keeps pointers to the anchors and uses them
    // later, during the handshake.
    s->anchorSet = trustAnchorsInUse();
    const br_x509_trust_anchor* anchors = s->anchorSet->anchors.data();
    size_t count = s->anchorSet->anchors.size();
    if (trustAnchors && !trustAnchors->anchors.empty()) {
      // A joined list is built only if the caller brought anchors of its own, because BearSSL
      // takes a single array. The copied entries may still refer to data in the two sources, which
      // the stream also holds.
      s->anchorsInUse = s->anchorSet->anchors;
      s->anchorsInUse.insert(s->anchorsInUse.end(), trustAnchors->anchors.begin(), trustAnchors->anchors.end());
      anchors = s->anchorsInUse.data();
      count = s->anchorsInUse.size();
    }
    br_ssl_client_init_full(&s->ccontext, &s->x509, anchors, count);
  }
  // The wrapper is installed after br_ssl_client_init_full, which sets the engine's validator to
  // the plain one. Its stream pointer is a raw one, since the wrapper is part of that stream.
  s->xwc = XwcValidator{&kXwcVtable, &s->x509, s.get()};
  br_ssl_engine_set_x509(&s->ccontext.eng, &s->xwc.vtable);
  setupStreams(*s, rsource, wsource, bufferSize);
  br_ssl_engine_set_versions(&s->ccontext.eng, unsigned(minVersion), unsigned(maxVersion));
  int ok;
  // Without name verification no server name is sent, and ipHost stays empty, which also turns off
  // the address check in the wrapper.
  if (flags.has(TLSFlags::NoVerifyServerName)) {
    ok = br_ssl_client_reset(&s->ccontext, nullptr, 0);
  } else {
    if (serverName.empty()) throw TLSStreamInitError("serverName must not be empty string");
    s->serverName = serverName;
    s->ipHost = ipAddressOf(serverName);
    // An address is no server name to send (RFC 6066, 3) nor one BearSSL
    // matches: the validator matches it (xwc).
    ok = br_ssl_client_reset(&s->ccontext, s->ipHost.empty() ? serverName.c_str() : nullptr, 0);
  }
  // The reset fails, for instance, when BearSSL finds no source of randomness.
  if (!ok) throw TLSStreamInitError("Could not initialize TLS layer");
  initTables(s, bufferSize);
  unwind.armed = false;
  return s;
}

TLSAsyncStreamRef newTLSServerAsyncStream(const AsyncStreamReaderRef& rsource, const AsyncStreamWriterRef& wsource,
                                          const TLSPrivateKeyRef& privateKey, const TLSCertificateRef& certificate,
                                          TLSServerStreamSettings settings) {
  const int bufferSize = settings.bufferSize;
  const EnumSet<TLSFlags> flags = settings.flags;
  // Both arguments are checked before newStream, so at this point there is no cycle to break.
  if (!privateKey) raiseTLSStreamProtocolError("Incorrect private key");
  if (!certificate || certificate->certs.empty()) raiseTLSStreamProtocolError("Incorrect certificate");
  auto s = newStream(TLSStreamKind::Server, rsource, wsource);
  Unwind unwind{s};
  // The engine keeps pointers into the certificate chain and the key, so the stream holds
  // references to both for its lifetime.
  s->serverCertificate = certificate;
  s->serverPrivateKey = privateKey;
  const auto& chain = certificate->certs;
  if (privateKey->kind == TLSKeyType::EC) {
    // BearSSL needs the type of key that signed an EC certificate, because the static ECDH cipher
    // suites it may offer depend on it. The first certificate has to be the server's own.
    int algo = getSignerAlgo(chain[0]);
    if (algo == -1) raiseTLSStreamProtocolError("Could not decode certificate");
    br_ssl_server_init_full_ec(&s->scontext, chain.data(), chain.size(), unsigned(algo), &privateKey->eckey);
  } else {
    br_ssl_server_init_full_rsa(&s->scontext, chain.data(), chain.size(), &privateKey->rsakey);
  }
  setupStreams(*s, rsource, wsource, bufferSize);
  br_ssl_engine_set_versions(&s->scontext.eng, unsigned(settings.minVersion), unsigned(settings.maxVersion));
  uint32_t opts = 0;
  if (flags.has(TLSFlags::EnforceServerPref)) opts |= BR_OPT_ENFORCE_SERVER_PREFERENCES;
  if (flags.has(TLSFlags::NoRenegotiation)) opts |= BR_OPT_NO_RENEGOTIATION;
  if (flags.has(TLSFlags::TolerateNoClientAuth)) opts |= BR_OPT_TOLERATE_NO_CLIENT_AUTH;
  if (flags.has(TLSFlags::FailOnAlpnMismatch)) opts |= BR_OPT_FAIL_ON_ALPN_MISMATCH;
  br_ssl_engine_add_flags(&s->scontext.eng, opts);
  if (!settings.alpnProtocols.empty()) {
    // The list is moved into the stream before the C pointers are taken. They point into these
    // strings, so the list must stay unchanged afterwards.
    s->alpnProtos = std::move(settings.alpnProtocols);
    for (const auto& p : s->alpnProtos) s->alpnProtosC.push_back(p.c_str());
    br_ssl_engine_set_protocol_names(&s->scontext.eng, s->alpnProtosC.data(), s->alpnProtosC.size());
  }
  // Starts the engine with everything set above, so the versions, options and protocol names have
  // to be in place by now.
  if (!br_ssl_server_reset(&s->scontext)) throw TLSStreamInitError("Could not initialize TLS layer");
  initTables(s, bufferSize);
  unwind.armed = false;
  return s;
}

Future<void> handshake(TLSAsyncStreamRef rws) {
  // Does nothing once the handshake is done. Calling this is optional, since the first read or
  // write drives the handshake too.
  if (!rws->handshaked) {
    co_await runUntil(rws, BR_SSL_SENDAPP);
    // runUntil returns normally when the underlying stream ends, so the flag is the only sign that
    // the handshake was cut short.
    if (rws->eof) throw AsyncStreamWriteEOFError();
  }
}

}  // namespace orvane
