/*
 * Runs both halves of an AutoNAT v2 check: the outgoing request, and the incoming stream on which
 * the asked peer proves that it dialled back. The halves meet in the expectedNonces map. A request
 * enters its nonce there before dialling, the dial-back handler fills in the local address it
 * arrived on, and the request compares that address with the peer's report. The entry is removed
 * when the request ends, so a dial-back counts only while its request is running.
 */
#include "zeze2r/protocols/connectivity/autonatv2/client.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dialer.hpp"

namespace zeze2r::autonatv2 {

using orvane::CancelledError;

namespace {

Future<void> sendMsg(const ConnectionRef& conn, const AutonatV2Msg& msg) {
  auto bytes = encode(msg);
  return writeLp(conn, bytes);
}

// Works in both directions: dns or dnsaddr pairs with ip4 or ip6, dns4 only with ip4 and dns6 only
// with ip6. Two different DNS kinds, such as dns and dns4, do not agree, nor do ip4 and ip6.
bool firstPartsAgree(MultiCodec a, MultiCodec b) {
  auto pairOk = [](MultiCodec x, MultiCodec y) {
    if ((x == mc::dns || x == mc::dnsaddr) && (y == mc::ip4 || y == mc::ip6)) return true;
    if (x == mc::dns4 && y == mc::ip4) return true;
    if (x == mc::dns6 && y == mc::ip6) return true;
    return false;
  };
  return a == b || pairOk(a, b) || pairOk(b, a);
}

Future<void> handleDialBackStream(AutonatV2ClientRef self, ConnectionRef stream) {
  co_await orvane::raises<CancelledError>();
  try {
    std::vector<uint8_t> frame = co_await readLp(stream, AutonatV2ClientMaxFrame);
    auto dialBack = DialBack::decode(frame);
    if (!dialBack) {
      SVP_TRACE("Unable to decode DialBack", topics = "zeze2r natservice", ("error", dialBack.error().message));
      co_return;
    }
    auto handled = self->handleDialBack(stream, dialBack.value());
    // The limit covers recording the address and sending the answer, not reading the frame above.
    // The address is stored before the answer is written, so a timeout during that write leaves
    // the record in place.
    const bool inTime = co_await orvane::withTimeout(handled, self->dialBackTimeout);
    if (!inTime) SVP_TRACE("Sending DialBackResponse timed out", topics = "zeze2r natservice");
  } catch (const CancelledError&) {
    throw;
  } catch (const LPStreamError& e) {
    SVP_DEBUG("Stream closed by peer", topics = "zeze2r natservice", ("description", e.message()),
              ("peer", shortLog(stream->peerId)));
  }
}

}  // namespace

// Compares protocol codes only, so host and port values may differ: dns4 then tcp matches ip4 then
// tcp on another port. An address whose protocols cannot be listed, or that has none, matches
// nothing.
bool sameAddressKind(const MultiAddress& claimed, const MultiAddress& reached) {
  auto a = protocols(claimed);
  auto b = protocols(reached);
  if (!a || !b) return false;
  const auto& x = a.value();
  const auto& y = b.value();
  if (x.size() != y.size() || x.empty()) return false;
  if (!firstPartsAgree(x[0], y[0])) return false;
  for (size_t i = 1; i < x.size(); ++i)
    if (!(x[i] == y[i])) return false;
  return true;
}

AutonatV2ClientRef AutonatV2Client::create(const HostViewRef& sw, RngRef rng, orvane::Duration dialBackTimeout) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  AutonatV2ClientRef c(new AutonatV2Client());
  c->sw = sw;
  c->rng = std::move(rng);
  c->dialBackTimeout = dialBackTimeout;
  AutonatV2Client* self = c.get();  // the protocol owns its handler
  // Capturing a counted reference would make the client own itself and never be freed. Each call
  // takes its own reference instead, which keeps the client alive while that stream is handled.
  c->setHandler([self](ConnectionRef conn, std::string) {
    return handleDialBackStream(AutonatV2ClientRef(self), std::move(conn));
  });
  c->setCodec(DialBackCodec);
  return c;
}

Future<void> AutonatV2Client::handleDialBack(ConnectionRef stream, DialBack dialBack) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  const AutonatV2ClientRef self(this);
  SVP_DEBUG("Handling DialBack", topics = "zeze2r autonat v2 client", ("stream", stream->shortLog()),
            ("localAddr", stream->localAddr ? toString(*stream->localAddr) : std::string("none()")),
            ("observedAddr", stream->observedAddr ? toString(*stream->observedAddr) : std::string("none()")));
  // Looks the nonce up without inserting it, so an unknown one adds no entry and the stream gets
  // no answer.
  auto it = expectedNonces.find(dialBack.nonce);
  if (it == expectedNonces.end()) {
    SVP_ERROR("Not expecting this nonce", topics = "zeze2r autonat v2 client", ("nonce", dialBack.nonce));
    co_return;
  }
  if (!stream->localAddr) {
    SVP_ERROR("Unable to get localAddr from connection", topics = "zeze2r autonat v2 client");
    co_return;
  }
  SVP_DEBUG("Setting expectedNonces", topics = "zeze2r autonat v2 client", ("nonce", dialBack.nonce),
            ("localAddr", toString(*stream->localAddr)));
  // Stored before the answer goes out, because the peer may send its DialResponse as soon as it
  // has that answer, and checkAddrIdx must find the address by then. It also has to come before
  // the wait: the request may erase the entry during the write, which would leave the iterator
  // dangling. A second dial-back with the same nonce overwrites the first address.
  it->second = *stream->localAddr;
  SVP_TRACE("Sending DialBackResponse", topics = "zeze2r autonat v2 client");
  auto bytes = encode(DialBackResponse{});
  co_await writeLp(stream, bytes);
}

bool AutonatV2Client::checkAddrIdx(uint32_t addrIdx, const std::vector<MultiAddress>& testAddrs, Nonce nonce) {
  SVP_DEBUG("checking addrs", topics = "zeze2r autonat v2 client", ("addrIdx", addrIdx),
            ("testAddrs", shortLog(testAddrs)), ("nonce", nonce));
  auto it = expectedNonces.find(nonce);
  // Covers two cases: no running request uses the nonce, or one does but no dial-back has arrived
  // and the entry is still empty.
  if (it == expectedNonces.end() || !it->second) {
    SVP_DEBUG("Not expecting this nonce", topics = "zeze2r autonat v2 client", ("nonce", nonce),
              ("expectedNonces", static_cast<int64_t>(expectedNonces.size())));
    return false;
  }
  // Must come before the indexing below; with two test addresses, index 2 is already refused.
  if (addrIdx >= testAddrs.size()) {
    SVP_DEBUG("addrIdx outside of testAddrs range", topics = "zeze2r autonat v2 client", ("addrIdx", addrIdx),
              ("testAddrs", shortLog(testAddrs)), ("testAddrsLen", static_cast<int64_t>(testAddrs.size())));
    return false;
  }
  if (!sameAddressKind(testAddrs[addrIdx], *it->second)) {
    SVP_DEBUG("Invalid addrIdx: got DialBack in another address", topics = "zeze2r autonat v2 client",
              ("addrIdx", addrIdx), ("dialBackAddrs", toString(*it->second)),
              ("dialRespAddrs", toString(testAddrs[addrIdx])));
    return false;
  }
  return true;
}

Future<DialResponse> handleDialDataRequest(ConnectionRef conn, DialDataRequest req) {
  co_await orvane::raises<AutonatV2Error, LPStreamError, CancelledError>();
  SVP_DEBUG("Received DialDataRequest", topics = "zeze2r autonat v2 client", ("numBytes", req.numBytes),
            ("maxAcceptedNumBytes", maxAcceptedNumBytes));
  // Checked before the rounding up below, so the addition cannot overflow and the count stays at
  // 100 frames or fewer, which is all the prebuilt buffer holds. For example 1025 bytes need 2
  // chunks and 102400 need exactly 100.
  if (req.numBytes > maxAcceptedNumBytes)
    throw AutonatV2Error("Rejecting DialDataRequest: numBytes is greater than the maximum");
  // The frames go out in one write: the same bytes on the wire as one write
  // a frame, without a turn of the loop for each. The most ever sent (100
  // frames of 1032 bytes) is built once; a request takes its first frames.
  const uint64_t messagesToSend = (req.numBytes + DialDataChunkSize - 1) / DialDataChunkSize;
  static const std::vector<uint8_t> frame =
      lpFrame(encode(AutonatV2Msg::of(DialDataResponse{std::vector<uint8_t>(DialDataChunkSize, 0)})));
  static const std::vector<uint8_t> most = [] {
    std::vector<uint8_t> all;
    all.reserve(frame.size() * (maxAcceptedNumBytes / DialDataChunkSize));
    for (uint64_t i = 0; i < maxAcceptedNumBytes / DialDataChunkSize; ++i)
      all.insert(all.end(), frame.begin(), frame.end());
    return all;
  }();
  // A request for 0 bytes writes nothing and goes straight to reading the answer.
  if (messagesToSend > 0) {
    const auto end = most.begin() + static_cast<std::ptrdiff_t>(frame.size() * messagesToSend);
    co_await conn->write(std::vector<uint8_t>(most.begin(), end));
  }
  // The per-frame lines cost a topic check each: asked once for all.
  static constexpr strelko::TopicList kClientTopics = strelko::parseTopicList("zeze2r autonat v2 client");
  if (strelko::topicsMatch(strelko::LogLevel::DEBUG, kClientTopics))
    for (uint64_t i = 0; i < messagesToSend; ++i)
      SVP_DEBUG("Sending DialDataResponse", topics = "zeze2r autonat v2 client", ("i", i),
                ("messagesToSend", messagesToSend));
  // The frame is read here rather than by a helper coroutine: one turn of
  // the loop less between the answer's arrival and the caller.
  std::vector<uint8_t> answer = co_await readLp(conn, AutonatV2ClientMaxFrame);
  AutonatV2Msg msg = decodeMsgOrRaise(answer);
  SVP_DEBUG("Received message", topics = "zeze2r autonat v2 client", ("kind", enumName(msg.kind)));
  // A second DialDataRequest is refused here too, so a request pays for dial data at most once.
  if (msg.kind != MsgKind::DialResponse)
    throw AutonatV2Error(std::string("Expecting DialResponse, but got ") + enumName(msg.kind));
  co_return msg.dialResponse;
}

// Failures are held as exception pointers until the cleanup has run, since C++ does not allow
// co_await inside a catch handler. A stream failure waits for the close, and any failure that will
// be rethrown waits for the nonce to be erased.
Future<AutonatV2Response> AutonatV2Client::sendDialRequest(PeerId pid, std::vector<MultiAddress> testAddrs) {
  co_await orvane::raises<AutonatV2Error, DialFailedError, LPStreamError, CancelledError>();
  const AutonatV2ClientRef self(this);
  const Nonce nonce = generate<uint64_t>(rng.get());
  // Entered before the first wait, so a dial-back is recognised however early it comes. The empty
  // value means expected but not yet arrived.
  expectedNonces[nonce] = std::nullopt;
  DialResponse dialResp;
  std::optional<uint32_t> checkedIdx;  // the index a believed dial-back was checked at
  std::exception_ptr failure;
  try {
    std::vector<std::string> protos;
    protos.emplace_back(DialRequestCodec);
    auto host = sw.lock();
    if (!host) throw DialFailedError("the switch is gone");
    Future<ConnectionRef> dialing = host->dial(pid, protos);
    // Drops the strong reference so that this coroutine does not keep the switch alive while the
    // dial is pending.
    host.reset();
    ConnectionRef conn = co_await dialing;
    std::exception_ptr streamFailure;
    try {
      const AutonatV2Msg request = AutonatV2Msg::of(DialRequest{testAddrs, nonce});
      co_await sendMsg(conn, request);
      std::vector<uint8_t> frame = co_await readLp(conn, AutonatV2ClientMaxFrame);
      AutonatV2Msg msg = decodeMsgOrRaise(frame);
      if (msg.kind == MsgKind::DialResponse) {
        dialResp = msg.dialResponse;
      } else if (msg.kind == MsgKind::DialDataRequest) {
        dialResp = co_await handleDialDataRequest(conn, msg.dialDataRequest);
      } else {
        throw AutonatV2Error(std::string("Expecting DialResponse or DialDataRequest, but got ") + enumName(msg.kind));
      }
      SVP_DEBUG("Received DialResponse", topics = "zeze2r autonat v2 client", ("dialResp", shortLog(dialResp)));
      // Only a claimed success is checked against the recorded dial-back; other statuses are
      // passed on as the peer reported them.
      if (dialResp.dialStatus == DialStatus::Ok) {
        // A reported dial-back is believed only when it is checked. Peers
        // that speak the schema without presence omit an index of 0, so an
        // absent index is index 0, and checked like any other.
        checkedIdx = dialResp.addrIdx.value_or(0);
        // Has to run while the nonce is still in the map, so before the erase below.
        if (!checkAddrIdx(*checkedIdx, testAddrs, nonce))
          throw AutonatV2Error("Invalid addrIdx " + std::to_string(*checkedIdx) + " in DialResponse");
      }
    } catch (...) {
      streamFailure = std::current_exception();
    }
    co_await conn->close();
    if (streamFailure) std::rethrow_exception(streamFailure);
  } catch (const LPStreamRemoteClosedError& e) {
    // This is the one failure that is not rethrown. The response is then built from dialResp as it
    // stands, which is still default-constructed if the stream ended before an answer was read.
    SVP_ERROR("Stream reset by server", topics = "zeze2r autonat v2 client", ("description", e.message()),
              ("peer", shortLog(pid)));
  } catch (...) {
    failure = std::current_exception();
  }
  // Erases by key, not through a saved iterator, because other requests may have inserted entries
  // and rehashed the map during the waits.
  expectedNonces.erase(nonce);
  if (failure) std::rethrow_exception(failure);
  AutonatV2Response resp;
  resp.reachability = asNetworkReachability(dialResp);
  resp.dialResp = dialResp;
  // The reported index comes first; checkedIdx steps in when a successful answer left it out,
  // which then selects testAddrs[0]. Without either, addrs is left unset.
  const std::optional<uint32_t> idx = dialResp.addrIdx ? dialResp.addrIdx : checkedIdx;
  // The range is tested again because an index sent with a status other than Ok never went through
  // checkAddrIdx.
  if (idx && *idx < testAddrs.size()) resp.addrs = testAddrs[*idx];
  co_return resp;
}

}  // namespace zeze2r::autonatv2
