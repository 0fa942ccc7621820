// The Noise XX handshake, its identity payload and the transport framing.

#include "zeze2r/secure/noise.hpp"

#include <cstring>
#include <memory>

#include "hashes/utils.hpp"
#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

constexpr orvane::SrcLoc kWriteLoc{"NoiseConnection.write", "noise", 1};

using Bytes = std::vector<uint8_t>;

// Builds what the identity key signs: the prefix directly followed by the raw static key, 24 + 32
// = 56 bytes. handshakeBody signs it for the own key and checkRemote rebuilds it from the received
// one, so a change here breaks both directions with existing peers.
Bytes signedBytes(std::span<const uint8_t> staticKey) {
  const std::string_view prefix = NoiseSignaturePrefix;
  Bytes msg(prefix.size() + staticKey.size());
  std::memcpy(msg.data(), prefix.data(), prefix.size());
  std::memcpy(msg.data() + prefix.size(), staticKey.data(), staticKey.size());
  return msg;
}

Bytes bytesOf(const Curve25519Key& k) { return Bytes(k.begin(), k.end()); }

// A read cursor over a handshake message.
struct BytesView {
  // Borrowed: the message buffer must outlive the view.
  std::span<const uint8_t> data;
  size_t rpos = 0;
  size_t len() const { return data.size() - rpos; }
  void consume(size_t n) {
    SVP_ASSERT(data.size() >= rpos + n, "v.data.len >= v.rpos + n");
    rpos += n;
  }
  // Both bounds count from the read position, not from the start of the message, and j is
  // exclusive. After readE has consumed 32 bytes, view(0, 48) covers bytes 32 to 79.
  std::span<const uint8_t> view(size_t i, size_t j) const { return data.subspan(rpos + i, j - i); }
  std::span<const uint8_t> rest() const { return data.subspan(rpos); }
};

[[noreturn]] void hsError(std::string msg) { throw NoiseHandshakeError(std::move(msg)); }

void readE(SymmetricState& ss, BytesView& v, Curve25519Key& re) {
  SVP_TRACE("noise read e", topics = "zeze2r noise", ("size", v.len()));
  if (v.len() < re.size()) hsError("Noise E, expected more data");
  std::memcpy(re.data(), v.view(0, 32).data(), 32);
  // The key travels in clear, but hashing it as received means that the two sides' hashes agree
  // only if it arrived unaltered.
  mixHash(ss, re);
  v.consume(32);
}

void readS(SymmetricState& ss, BytesView& v, Curve25519Key& rs) {
  SVP_TRACE("noise read s", topics = "zeze2r noise", ("size", v.len()));
  // Once a key has been mixed in, the static key arrives sealed: 32 bytes plus a 16-byte tag. A
  // failed tag throws from decryptAndHash before rs is written.
  const size_t need = ss.cs.hasKey() ? 48 : 32;
  if (v.len() < need) hsError("Noise S, expected more data");
  Bytes plain = decryptAndHash(ss, v.view(0, need));
  std::memcpy(rs.data(), plain.data(), 32);
  hashes::secureZero(plain.data(), plain.size());
  v.consume(need);
}

void startState(const Noise& p, HandshakeState& hs) {
  hs.ss = initSymmetricState();
  // The prologue is hashed before the first message, so both sides need the same one. A difference
  // has no error of its own; it shows as a failed tag when message 2 is read.
  mixHash(hs.ss, p.commonPrologue);
  hs.s = p.noiseKeys;
}

// cs1 is the initiator's sending state and cs2 the responder's, whichever side runs this. The
// states are plain arrays and get copied, so the pair has to be wiped separately.
void takeSplit(const SymmetricState& ss, HandshakeResult& res) {
  auto keys = split(ss);
  res.cs1 = keys.first;
  res.cs2 = keys.second;
  keys.first.wipe();
  keys.second.wipe();
}

// The pattern's steps, each synchronous; the two sides only add the I/O.
// Message 1: -> e
Bytes writeE(Noise& p, HandshakeState& hs) {
  SVP_TRACE("noise write e", topics = "zeze2r noise");
  hs.e = genKeyPair(p.rng.get());
  mixHash(hs.ss, hs.e.publicKey);
  return bytesOf(hs.e.publicKey);
}

// Each call changes the key that seals what follows, so the calls must come in the same order on
// both sides. The shared secret exists only in this function and is wiped once mixed in.
void mixDh(HandshakeState& hs, const Curve25519Key& priv, const Curve25519Key& pub) {
  Curve25519Key shared = dh(priv, pub);
  mixKey(hs.ss, shared);
  hashes::secureZero(shared.data(), shared.size());
}

// Message 2 as the initiator reads it: <- e, ee, s, es, payload.
void readMessage2(HandshakeState& hs, std::span<const uint8_t> msg, HandshakeResult& res) {
  // The layout is 32 bytes of ephemeral key, 48 bytes of sealed static key, then the sealed
  // payload. Each part can be opened only after the key agreement before it: ee gives the key for
  // s, es the key for the payload.
  BytesView v{msg};
  readE(hs.ss, v, hs.re);
  SVP_TRACE("noise dh ee", topics = "zeze2r noise");
  mixDh(hs, hs.e.privateKey, hs.re);
  readS(hs.ss, v, hs.rs);
  SVP_TRACE("noise dh es", topics = "zeze2r noise");
  mixDh(hs, hs.e.privateKey, hs.rs);
  // The rest must hold at least the 16-byte tag, or decryption fails with NoiseDecryptTagError.
  res.remoteP2psecret = decryptAndHash(hs.ss, v.rest());
}

// Message 3 as the initiator writes it: -> s, se, payload.
std::vector<Bytes> writeMessage3(HandshakeState& hs, std::span<const uint8_t> p2pSecret) {
  SVP_TRACE("noise write s", topics = "zeze2r noise");
  Bytes sbytes = encryptAndHash(hs.ss, hs.s.publicKey);
  SVP_TRACE("noise dh se", topics = "zeze2r noise");
  // The initiator combines its static private key with the responder's ephemeral public key;
  // readMessage3 reaches the same secret from the opposite halves.
  mixDh(hs, hs.s.privateKey, hs.re);
  Bytes hbytes = encryptAndHash(hs.ss, p2pSecret);
  return {std::move(sbytes), std::move(hbytes)};
}

// Message 1 as the responder reads it; bytes after the key are hashed only.
void readMessage1(HandshakeState& hs, std::span<const uint8_t> msg) {
  BytesView v{msg};
  readE(hs.ss, v, hs.re);
  (void)decryptAndHash(hs.ss, v.rest());
}

// Message 2 as the responder writes it.
std::vector<Bytes> writeMessage2(Noise& p, HandshakeState& hs, std::span<const uint8_t> p2pSecret) {
  // The ephemeral key goes first and unsealed, as the initiator needs it to derive the key that
  // opens the two parts after it.
  Bytes ebytes = writeE(p, hs);
  SVP_TRACE("noise dh ee", topics = "zeze2r noise");
  mixDh(hs, hs.e.privateKey, hs.re);
  SVP_TRACE("noise write s", topics = "zeze2r noise");
  Bytes sbytes = encryptAndHash(hs.ss, hs.s.publicKey);
  SVP_TRACE("noise dh es", topics = "zeze2r noise");
  // The counterpart of the initiator's es step: own static private key with the remote ephemeral
  // key, where the initiator uses its ephemeral private key with the remote static key.
  mixDh(hs, hs.s.privateKey, hs.re);
  Bytes hbytes = encryptAndHash(hs.ss, p2pSecret);
  return {std::move(ebytes), std::move(sbytes), std::move(hbytes)};
}

// Message 3 as the responder reads it.
void readMessage3(HandshakeState& hs, std::span<const uint8_t> msg, HandshakeResult& res) {
  BytesView v{msg};
  // No ephemeral key comes in this message, so it starts with the 48 bytes of the sealed static
  // key.
  readS(hs.ss, v, hs.rs);
  SVP_TRACE("noise dh se", topics = "zeze2r noise");
  mixDh(hs, hs.e.privateKey, hs.rs);
  res.remoteP2psecret = decryptAndHash(hs.ss, v.rest());
}

void finish(const HandshakeState& hs, HandshakeResult& res) {
  // Splitting has to wait until the third message has been mixed in, because the transport keys
  // derive from the final chaining key.
  takeSplit(hs.ss, res);
  res.rs = hs.rs;
}

Future<HandshakeResult> outbound(NoiseRef p, ConnectionRef conn, Bytes p2pSecret) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  // Owned by the coroutine, so the state is destroyed on every way out, a thrown error or
  // cancellation included.
  auto hs = std::make_unique<HandshakeState>();
  startState(*p, *hs);
  HandshakeResult res;
  Bytes e = writeE(*p, *hs);
  // Even an empty payload must go through here, because hashing no bytes still changes the hash
  // and readMessage1 does the same on the other side. Without a key the result is empty, so
  // message 1 is 32 bytes long.
  Bytes h = encryptAndHash(hs->ss, {});
  std::vector<Bytes> msg1{std::move(e), std::move(h)};
  Future<void> sent1 = sendHSMessage(conn, std::move(msg1));
  co_await sent1;
  Future<Bytes> frame2 = readFrame(conn);
  const Bytes msg2 = co_await orvane::take(frame2);
  readMessage2(*hs, msg2, res);
  Future<void> sent3 = sendHSMessage(conn, writeMessage3(*hs, p2pSecret));
  co_await sent3;
  // The initiator is done once message 3 is written. It gets no answer, so success here does not
  // mean that the responder accepted the payload.
  finish(*hs, res);
  co_return res;
}

Future<HandshakeResult> inbound(NoiseRef p, ConnectionRef conn, Bytes p2pSecret) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  auto hs = std::make_unique<HandshakeState>();
  startState(*p, *hs);
  HandshakeResult res;
  Future<Bytes> frame1 = readFrame(conn);
  const Bytes msg1 = co_await orvane::take(frame1);
  readMessage1(*hs, msg1);
  // The responder sends its signed identity before it knows the initiator's, which arrives only in
  // message 3.
  Future<void> sent2 = sendHSMessage(conn, writeMessage2(*p, *hs, p2pSecret));
  co_await sent2;
  Future<Bytes> frame3 = readFrame(conn);
  const Bytes msg3 = co_await orvane::take(frame3);
  readMessage3(*hs, msg3, res);
  finish(*hs, res);
  co_return res;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Checks the remote payload of a finished XX exchange: the identity key,
// its signature over the remote static key, the expected peer id.
PeerId checkRemote(const HandshakeResult& res, const ConnectionRef& conn, bool initiator,
                   const std::optional<PeerId>& expected) {
  auto decoded = decodeNoisePayload(res.remoteP2psecret);
  if (!decoded) hsError(decoded.error().message);
  const NoiseHandshakePayloadMsg& remoteMsg = decoded.value();
  if (!remoteMsg.identityKey || !remoteMsg.identitySig) hsError("NoiseHandshakePayloadMsg fields must be set");
  PublicKey remotePubKey;
  if (!init(remotePubKey, *remoteMsg.identityKey))
    hsError(std::string("Failed to decode remote public key. (initiator: ") + boolText(initiator) + ")");
  Signature remoteSig;
  if (!init(remoteSig, *remoteMsg.identitySig))
    hsError(std::string("Failed to decode remote signature. (initiator: ") + boolText(initiator) + ")");
  // The key agreements show that the peer holds the private half of res.rs; this signature shows
  // that the owner of the identity key vouches for that static key. Both are needed to bind the
  // identity to this channel.
  if (!verify(remoteSig, signedBytes(res.rs), remotePubKey)) hsError("Noise handshake signature verify failed.");
  SVP_TRACE("Remote signature verified", topics = "zeze2r noise", ("conn", shortLog(conn)));
  // The id is computed from the key just verified, so it does not depend on an id stated by the
  // peer.
  auto pid = PeerId::init(remotePubKey);
  if (!pid) hsError("Invalid remote peer id: " + pid.error());
  SVP_TRACE("Remote peer id", topics = "zeze2r noise", ("pid", toString(pid.value())));
  // Without an expected id, any identity that passed the signature check is accepted.
  if (expected) {
    if (!validate(*expected)) hsError("Failed to validate expected peerId.");
    if (!(*expected == pid.value())) {
      PublicKey failedKey;
      // Used only for the log: when no key can be extracted from the expected id, an empty text is
      // logged and the handshake fails all the same.
      const bool haveKey = extractPublicKey(*expected, failedKey);
      SVP_DEBUG("Noise handshake, peer id doesn't match!", topics = "zeze2r noise", ("initiator", initiator),
                ("dealt_peer", shortLog(conn)), ("dealt_key", haveKey ? toString(failedKey) : std::string()),
                ("received_peer", toString(pid.value())), ("received_key", toString(remotePubKey)));
      hsError("Noise handshake, peer id don't match! " + toString(pid.value()) + " != " + toString(*expected));
    }
  }
  return pid.value();
}

// Ends a handshake that has not finished within its time: closing the raw
// connection fails the pending read or write with a stream error.
Future<void> handshakeWatch(ConnectionRef conn) {
  co_await orvane::raises<>();
  try {
    // The time runs from the start of the handshake and covers all its messages together; progress
    // does not extend it.
    co_await orvane::sleepAsync(NoiseHandshakeTimeout);
    SVP_DEBUG("Noise handshake timed out", topics = "zeze2r noise", ("conn", shortLog(conn)));
    co_await conn->close();
  } catch (const orvane::CancelledError&) {
  }
}

Future<SecureConnRef> handshakeBody(NoiseRef p, ConnectionRef conn, bool initiator, std::optional<PeerId> peerId) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  SVP_TRACE("Starting Noise handshake", topics = "zeze2r noise", ("conn", shortLog(conn)), ("initiator", initiator));
  const orvane::Duration timeout = conn->timeout;
  conn->timeout = NoiseHandshakeTimeout;
  Future<void> watch = handshakeWatch(conn);
  // Stops the watch on return and on a throw alike. Otherwise it would close the connection 60
  // seconds later, in the middle of normal use. It refers to `watch`, so it must be declared after
  // it.
  struct StopWatch {
    Future<void>& f;
    ~StopWatch() {
      if (!f.finished()) orvane::cancelSoon(f);
    }
  } stopWatch{watch};

  auto sig = sign(p->localPrivateKey, signedBytes(p->noiseKeys.publicKey));
  if (!sig) hsError(std::string("Failed to sign public key: ") + enumName(sig.error()));
  NoiseHandshakePayloadMsg local{p->localPublicKey, getBytes(sig.value())};
  Bytes payload = encode(local);
  Future<HandshakeResult> xx =
      initiator ? p->handshakeXXOutbound(conn, std::move(payload)) : p->handshakeXXInbound(conn, std::move(payload));
  HandshakeResult res = co_await orvane::take(xx);
  struct Wipe {
    HandshakeResult& r;
    ~Wipe() { r.wipe(); }
  } wipe{res};
  // checkRemote throws on any mismatch, so the connection gets a peer id only after it is proven,
  // and no secured connection is created before that.
  conn->peerId = checkRemote(res, conn, initiator, peerId);
  NoiseConnectionRef sconn = NoiseConnection::create(conn, conn->peerId, conn->observedAddr);
  // Each side reads with the state the other writes with. Swapping the two on one side would make
  // the first frame fail its tag check.
  if (initiator) {
    sconn->readCs = res.cs2;
    sconn->writeCs = res.cs1;
  } else {
    sconn->readCs = res.cs1;
    sconn->writeCs = res.cs2;
  }
  SVP_TRACE("Noise handshake completed!", topics = "zeze2r noise", ("initiator", initiator),
            ("peer", shortLog(sconn->peerId)));
  conn->timeout = timeout;
  co_return SecureConnRef(sconn.get());
}

}  // namespace

Future<Bytes> readFrame(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  std::array<uint8_t, 2> len{};
  co_await readExactly(conn, len.data(), 2);
  // Big-endian: the bytes 01 2C give 300. Two bytes limit the size to 65535, which also bounds the
  // buffer allocated below.
  const int64_t size = (int64_t{len[0]} << 8) | len[1];
  SVP_TRACE("readFrame", topics = "zeze2r noise", ("sconn", shortLog(conn)), ("size", size));
  Bytes body(static_cast<size_t>(size));
  if (size > 0) co_await readExactly(conn, body.data(), size);
  co_return body;
}

Future<void> sendHSMessage(ConnectionRef conn, std::vector<Bytes> parts) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  size_t msgSize = 0;
  for (const Bytes& part : parts) msgSize += part.size();
  SVP_TRACE("sendHSMessage", topics = "zeze2r noise", ("conn", shortLog(conn)), ("size", msgSize));
  // A longer message does not fit the two length bytes: 65536 would be announced as 0.
  SVP_ASSERT(msgSize <= 65535, "handshake message too long");
  Bytes len{static_cast<uint8_t>(msgSize >> 8), static_cast<uint8_t>(msgSize)};
  Future<void> sent = conn->write(std::move(len));
  co_await sent;
  // The frame is spread over several raw writes, each awaited before the next, so nothing else may
  // write to the connection until this ends.
  for (Bytes& part : parts) {
    Future<void> f = conn->write(std::move(part));
    co_await f;
  }
}

// ---------------------------------------------------------------------------
// NoiseConnection

NoiseConnectionRef NoiseConnection::create(ConnectionRef conn, PeerId peerId, std::optional<MultiAddress> observed) {
  NoiseConnectionRef s(new NoiseConnection());
  // The cipher states are still without keys here; handshakeBody sets both before it hands the
  // connection out.
  s->secureConnInit(std::move(conn), std::move(peerId), std::move(observed));
  return s;
}

Future<Bytes> NoiseConnection::readMessage() {
  // The reference is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures would go with the temporary lambda at the end of this statement. It also keeps
  // the connection alive while a read waits.
  return [](NoiseConnectionRef s) -> Future<Bytes> {
    co_await orvane::raises<LPStreamError, orvane::CancelledError>();
    for (;;) {
      Future<Bytes> next = readFrame(s->stream);
      Bytes frame = co_await orvane::take(next);
      s->activity = true;
      if (s->readExhausted) throw NoiseNonceMaxError("Noise max nonce value reached");
      // A frame too short for a tag is skipped without being decrypted. One of exactly 16 bytes is
      // checked and uses a nonce but carries no plaintext, so the loop goes on to the next frame
      // in both cases.
      if (frame.size() >= ChaChaPolyTagSize) {
        Bytes res;
        try {
          res = decryptInPlace(s->readCs, {}, std::move(frame));
        } catch (const NoiseNonceMaxError&) {
          s->readExhausted = true;
          throw;
        }
        if (!res.empty()) co_return res;
      }
      SVP_TRACE("Received 0-length message", topics = "zeze2r noise", ("sconn", s->shortLog()));
    }
  }(NoiseConnectionRef(this));
}

namespace {

// The transport write of sealed frames. A writer that stops waiting only
// detaches from it: the frames still go out whole and in order. Raises:
// LPStreamError (a write the transport dropped counts as the stream
// closed), CancelledError.
Future<void> followSealedWrite(Future<void> written) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  co_await orvane::join(written);
  if (written.cancelled()) throw newLPStreamClosedError();
  written.read();
}

}  // namespace

Future<void> NoiseConnection::write(Bytes message) {
  // This function is no coroutine, so it reports these errors through a failed future; the caller
  // meets them when awaiting, like the errors of the raw write.
  auto failed = [](auto error) {
    auto f = orvane::newFuture<void>(&kWriteLoc);
    orvane::fail(f, std::move(error));
    return f;
  };
  // Tested before isClosed because exhaustion also closes the connection: later writes keep
  // reporting the nonce limit, not a closed stream.
  if (writeExhausted) return failed(NoiseNonceMaxError("Noise max nonce value reached"));
  // After close the keys are zero: nothing may be sealed with them.
  if (isClosed) return failed(newLPStreamClosedError());
  // Rounds up: 65487 bytes make one frame, 65488 make two. An empty message makes none, takes the
  // multi-frame branch and ends as an empty raw write that uses no nonce.
  const size_t frames = (message.size() + MaxPlainSize - 1) / MaxPlainSize;
  Bytes buf;
  try {
    if (frames == 1) {
      // One frame is sealed in the message's own buffer, moved up past its
      // length prefix: a writer that leaves room for the prefix and tag
      // costs no second buffer.
      const size_t chunk = message.size();
      const size_t len = chunk + ChaChaPolyTagSize;
      buf = std::move(message);
      buf.resize(2 + len);
      // The ranges overlap, hence memmove, and the move must precede the prefix, which overwrites
      // the first two bytes. For 100 bytes the plaintext lands at 2 to 101 and the tag at 102 to
      // 117, with a length field of 116.
      std::memmove(buf.data() + 2, buf.data(), chunk);
      buf[0] = static_cast<uint8_t>(len >> 8);
      buf[1] = static_cast<uint8_t>(len);
      encryptInPlace(writeCs, std::span<uint8_t>(buf.data() + 2, chunk),
                     std::span<uint8_t, ChaChaPolyTagSize>(buf.data() + 2 + chunk, ChaChaPolyTagSize));
    } else {
      // Every frame adds 18 bytes. For 70000 bytes the buffer is 70036: the first frame carries
      // 65487 and ends at 65505, the second carries the remaining 4513.
      buf.resize(message.size() + frames * (2 + ChaChaPolyTagSize));
      size_t at = 0;
      for (size_t off = 0; off < message.size(); off += MaxPlainSize) {
        const size_t chunk = std::min(MaxPlainSize, message.size() - off);
        const size_t len = chunk + ChaChaPolyTagSize;
        buf[at] = static_cast<uint8_t>(len >> 8);
        buf[at + 1] = static_cast<uint8_t>(len);
        std::memcpy(buf.data() + at + 2, message.data() + off, chunk);
        // Frames are sealed in the order they are sent, since the reader's counter has to follow
        // the same sequence.
        encryptInPlace(writeCs, std::span<uint8_t>(buf.data() + at + 2, chunk),
                       std::span<uint8_t, ChaChaPolyTagSize>(buf.data() + at + 2 + chunk, ChaChaPolyTagSize));
        at += 2 + len;
      }
    }
  } catch (const NoiseNonceMaxError& e) {
    SVP_DEBUG("Noise nonce exceeded", topics = "zeze2r noise", ("sconn", shortLog()));
    // Nothing has reached the stream yet, so the message is dropped whole even if earlier frames
    // were sealed. The buffer may still hold plaintext, which is why it is wiped.
    if (!buf.empty()) hashes::secureZero(buf.data(), buf.size());
    // A state at its limit never sends again: the connection ends.
    writeExhausted = true;
    (void)close();
    return failed(NoiseNonceMaxError(e.message()));
  }
  activity = true;
  // Sealed frames have used their nonces: they must reach the wire whole
  // even when the writer gives up waiting, or the peer could not open the
  // frames that follow and the whole connection would be lost.
  Future<void> written = stream->write(std::move(buf));
  // A write that has already ended, well or badly, needs no follower to protect it from
  // cancellation.
  if (written.finished()) return written;
  return followSealedWrite(std::move(written));
}

Future<void> NoiseConnection::closeImpl() {
  return [](NoiseConnectionRef s) -> Future<void> {
    co_await orvane::raises<>();
    // The keys are wiped only after the close has been awaited; the reference in `s` keeps the
    // object alive until then.
    co_await s->secureConnCloseImpl();
    s->readCs.wipe();
    s->writeCs.wipe();
  }(NoiseConnectionRef(this));
}

// ---------------------------------------------------------------------------
// Noise

NoiseRef Noise::create(RngRef rng, PrivateKey privateKey) {
  NoiseRef p(new Noise());
  auto pub = getPublicKey(privateKey);
  if (!pub) results::raiseDefect("Defect", std::string("Expected valid Private Key: ") + enumName(pub.error()));
  auto bytes = getBytes(pub.value());
  if (!bytes) results::raiseDefect("Defect", std::string("Couldn't get public Key bytes: ") + enumName(bytes.error()));
  p->localPublicKey = std::move(bytes.value());
  p->rng = std::move(rng);
  p->localPrivateKey = std::move(privateKey);
  p->outgoing = true;
  // One static pair serves every handshake of this object. It needs the generator, so rng has to
  // be set first.
  p->noiseKeys = genKeyPair(p->rng.get());
  p->init();
  return p;
}

Noise::~Noise() {
  noiseKeys.wipe();
  hashes::secureZero(localPrivateKey.skkey.data.data(), localPrivateKey.skkey.data.size());
}

void Noise::init() {
  Secure::init();
  setCodec(NoiseCodec);
}

Future<SecureConnRef> Noise::handshake(ConnectionRef conn, bool initiator, std::optional<PeerId> peerId) {
  // The new reference keeps this object, and with it the keys, alive until the handshake ends.
  return handshakeBody(NoiseRef(this), std::move(conn), initiator, std::move(peerId));
}

Future<HandshakeResult> Noise::handshakeXXOutbound(ConnectionRef conn, Bytes p2pSecret) {
  return outbound(NoiseRef(this), std::move(conn), std::move(p2pSecret));
}

Future<HandshakeResult> Noise::handshakeXXInbound(ConnectionRef conn, Bytes p2pSecret) {
  return inbound(NoiseRef(this), std::move(conn), std::move(p2pSecret));
}

}  // namespace zeze2r
