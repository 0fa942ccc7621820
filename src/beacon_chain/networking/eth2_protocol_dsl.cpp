/*
 * Runs both directions of the request-response protocols. An outgoing request opens a stream under
 * a deadline with openWithin, writes its bytes with sendRequest and ends with closeExchange;
 * expected failures come back as NetRes kinds. An incoming stream enters through the callback set
 * by mountIncoming and goes to handleIncomingStream, which finds the peer, checks its connection
 * state, reads the request, charges the quota, runs the handler and answers a failure. Handler
 * errors and cancellation alike then lead through closing the stream and releasing the peer.
 * Cancellation is kept apart from failure and travels on as an exception.
 */
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"

#include "beacon_chain/networking/peer_events.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "strelko/log.hpp"
#include "utils/utf8text.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/switch.hpp"

namespace beacon_chain {

using Kind = Eth2NetworkingErrorKind;

// ---- outgoing requests ----

Future<NetRes<ConnectionRef>> openStream(Eth2Node* node, PeerRef peer, std::string protocolId) {
  std::optional<std::string> failure;
  ConnectionRef conn;
  try {
    conn = co_await node->switchRef()->dial(peer->peerId, protocolId);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const zeze2r::LPError& e) {
    failure = e.message();
  }
  if (failure) {
    SVP_DEBUG("Dialing failed", topics = "networking", ("exc", *failure));
    co_return netErr(Kind::BrokenConnection);
  }
  co_return results::ok(std::move(conn));
}

namespace detail {

// Steps that share a deadline each take what is left of it: with 10 s in all and 4 s spent, the
// next gets 6 s. A deadline already past gives 0, not a negative duration.
orvane::Duration timeLeft(orvane::Moment end) {
  const orvane::Duration d = end - orvane::Moment::now();
  return d < orvane::Duration(0) ? orvane::Duration(0) : d;
}

Future<NetRes<ConnectionRef>> openWithin(PeerRef peer, std::string protocolId, orvane::Moment end) {
  Future<NetRes<ConnectionRef>> opening = openStream(peer->network, peer, protocolId);
  // On false the future has no answer to read, so the timeout is scored here by itself. On true
  // the result may still be a failure, and its kind decides the score change.
  const bool inTime = co_await orvane::withTimeout(opening, timeLeft(end));
  if (!inTime) {
    updateScore(*peer, PeerScorePoorRequest);
    co_return netErr(Kind::StreamOpenTimeout);
  }
  NetRes<ConnectionRef> res = opening.read();
  if (!res) updateScore(*peer, failureScoreChange(res.error().kind));
  co_return res;
}

Future<NetRes<void>> sendRequest(ConnectionRef stream, std::string protocolId, std::vector<uint8_t> requestBytes) {
  bool broken = false;
  try {
    // An empty request writes no chunk, since a chunk of size zero is refused by its reader. A
    // request chunk has no response code, hence the nullopt.
    if (!requestBytes.empty()) co_await writeChunk(stream, std::nullopt, requestBytes);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const zeze2r::LPStreamError&) {
    broken = true;
  }
  if (broken) co_return netErr(Kind::BrokenConnection);
  // Closing tells the remote side that the request is complete; for an empty request it is the
  // sole signal. The message is counted as sent after that, so a broken write is not counted.
  co_await stream->close();
  networkingMetrics().reqrespMessagesSent->inc(1, {shortProtocolId(protocolId)});
  co_return results::ok();
}

Future<void> resetQuietly(ConnectionRef stream) { return orvane::noCancel(stream->resetStream()); }

}  // namespace detail

Future<void> closeExchange(ConnectionRef stream) {
  // closeWithEOF closes our side and waits for the remote end. If the stream is not at its end
  // after that, for instance because the peer sent more than was read, it is reset so that it does
  // not stay open.
  co_await stream->closeWithEOF();
  if (!stream->atEof()) co_await detail::resetQuietly(stream);
}

// ---- incoming requests ----

std::string_view msgName(IncomingMsg m) {
  switch (m) {
    case IncomingMsg::StatusV2: return "statusV2Obj";
    case IncomingMsg::Ping: return "pingObj";
    case IncomingMsg::Metadata: return "getMetadata_v3Obj";
    case IncomingMsg::Goodbye: return "goodbyeObj";
    case IncomingMsg::StatusV1: return "statusObj";
    case IncomingMsg::MetadataV1: return "getMetadataObj";
    case IncomingMsg::MetadataV2: return "getMetadata_v2Obj";
  }
  return "";
}

// A broken connection gets no answer, since there is no stream left to write it to; serveRequest
// then sends nothing. The switch has no default, so a compiler can point out a new kind that lacks
// an answer.
std::optional<ErrorAnswer> errorAnswerFor(Eth2NetworkingErrorKind k) {
  constexpr auto bad = ResponseCode::InvalidRequest;
  constexpr auto server = ResponseCode::ServerError;
  switch (k) {
    case Kind::BrokenConnection: return std::nullopt;
    case Kind::ReceivedErrorResponse:
    case Kind::StreamOpenTimeout:
    case Kind::ReadResponseTimeout:
    case Kind::InvalidResponseCode: return ErrorAnswer{server, "Internal server error"};
    case Kind::UnexpectedEOF:
    case Kind::PotentiallyExpectedEOF: return ErrorAnswer{bad, "Incomplete request"};
    case Kind::InvalidSnappyBytes: return ErrorAnswer{bad, "Failed to decompress snappy payload"};
    case Kind::InvalidSszBytes: return ErrorAnswer{bad, "Failed to decode SSZ payload"};
    case Kind::InvalidSizePrefix: return ErrorAnswer{bad, "Invalid chunk size prefix"};
    case Kind::ZeroSizePrefix: return ErrorAnswer{bad, "The request chunk cannot have a size of zero"};
    case Kind::SizePrefixOverflow: return ErrorAnswer{bad, "The chunk size exceed the maximum allowed"};
    case Kind::InvalidContextBytes: return ErrorAnswer{server, "Unrecognized context bytes"};
    case Kind::InvalidData: return ErrorAnswer{bad, "Invalid data"};
    case Kind::ResponseChunkOverflow: return ErrorAnswer{bad, "Too many chunks in response"};
    case Kind::ExtraBytes: return ErrorAnswer{bad, "Extra bytes after payload"};
    case Kind::UnknownError: return ErrorAnswer{bad, "Unknown error while processing request"};
  }
  return ErrorAnswer{bad, "Unknown error while processing request"};
}

// A text of 255 ASCII letters followed by a two-byte character is cut to 255 bytes, not 256. The
// result holds a copy, so the caller's text need not last until the answer is written.
ErrorMsg errorMsgOf(std::string_view text) {
  // An error text is at most 256 bytes on the wire; a longer one is cut
  // before the UTF-8 character that would cross the limit.
  text = utils::utf8Prefix(text, maxErrorMsgLen);
  return ErrorMsg{std::vector<uint8_t>(text.begin(), text.end())};
}

namespace {

void countFailed(const std::string& protocolId) {
  networkingMetrics().reqrespMessagesFailed->inc(1, {shortProtocolId(protocolId)});
}

// The handler step of each protocol, with the decoded request.
Future<void> handlerStep(PeerRef peer, ConnectionRef conn, IncomingMsg, StatusMsgV2 status) {
  return statusV2UserHandler(peer, status, initResponse<SingleChunkResponse<StatusMsgV2>>(peer, conn));
}

Future<void> handlerStep(PeerRef peer, ConnectionRef conn, IncomingMsg, StatusMsg status) {
  return statusV1UserHandler(peer, status, initResponse<SingleChunkResponse<StatusMsg>>(peer, conn));
}

Future<void> handlerStep(PeerRef peer, ConnectionRef conn, IncomingMsg msg, uint64_t number) {
  // The node's metadata is encoded before writeChunk is called, so a change during the write
  // cannot reach a half-sent answer. The older versions are derived from the current one on each
  // request.
  const MetaData& own = peer->network->ownMetadata();
  switch (msg) {
    case IncomingMsg::Ping: return writeChunk(conn, ResponseCode::Success, ssz_serialization::encode(own.seq_number));
    case IncomingMsg::Metadata: return writeChunk(conn, ResponseCode::Success, ssz_serialization::encode(own));
    case IncomingMsg::MetadataV2: return writeChunk(conn, ResponseCode::Success, ssz_serialization::encode(toV2(own)));
    case IncomingMsg::MetadataV1: return writeChunk(conn, ResponseCode::Success, ssz_serialization::encode(toV1(own)));
    case IncomingMsg::Goodbye: return goodbyeUserHandler(peer, number);
    case IncomingMsg::StatusV2:
    case IncomingMsg::StatusV1: break;
  }
  results::raiseAssertionDefect("a status request is decoded as a status");
}

// The request's read, quota charge, error answers and handler. Raises: the
// stream errors of an answer, CancelledError.
template <class T>
Future<void> serveRequest(PeerRef peer, ConnectionRef conn, std::string protocolId, IncomingService<T> svc) {
  // The default value stands for a request that is not read: an EmptyRequest skips the block below
  // and goes on as a success.
  NetRes<T> req = results::ok(T{});
  bool late = false;
  if constexpr (!std::is_same_v<T, EmptyRequest>) {
    Future<NetRes<T>> read = readRequest<T>(conn, peer, svc.topic);
    const bool inTime = co_await orvane::withTimeout(read, RESP_TIMEOUT_DUR);
    if (inTime) req = read.read();
    else late = true;
  }
  if (late) {
    countFailed(protocolId);
    co_await sendErrorResponse(peer, conn, ResponseCode::InvalidRequest,
                               errorMsgOf("Request full data not sent in time"));
    co_await chargeRequestQuota(peer, protocolId);
    co_return;
  }
  // Charged before the request's outcome is looked at, so a malformed request costs the peer as
  // much as a good one, and the handler starts after the charge.
  co_await chargeRequestQuota(peer, protocolId);
  if (!req) {
    const Kind k = req.error().kind;
    updateScore(*peer, failureScoreChange(k));
    countFailed(protocolId);
    const std::optional<ErrorAnswer> answer = errorAnswerFor(k);
    if (answer) co_await sendErrorResponse(peer, conn, answer->code, errorMsgOf(answer->text));
    co_return;
  }
  // C++ allows no co_await inside a catch handler, so the handlers below note the code and text
  // and the answer is sent after them.
  std::optional<ResponseCode> failure;
  std::string message;
  // The narrower errors must be caught before CatchableError. Invalid inputs are counted and
  // scored against the peer; an unavailable resource is neither; any other CatchableError is
  // counted but leaves the score alone, since it is reported as our own error.
  try {
    co_await svc.handler(peer, conn, std::move(req.value()));
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const InvalidInputsError& e) {
    countFailed(protocolId);
    updateScore(*peer, PeerScoreInvalidRequest);
    failure = ResponseCode::InvalidRequest;
    message = e.message();
  } catch (const ResourceUnavailableError& e) {
    failure = ResponseCode::ResourceUnavailable;
    message = e.message();
  } catch (const results::CatchableError& e) {
    countFailed(protocolId);
    failure = ResponseCode::ServerError;
    message = e.message();
  }
  if (failure) co_await sendErrorResponse(peer, conn, *failure, errorMsgOf(message));
}

// Steps after the peer's state check; false when the state refuses it.
// The light-client protocols log under their own topic.
#define SVP_INCOMING_LOG(topic, ...)                                                 \
  do {                                                                               \
    if ((topic) == ProtoTopic::LcProto) SVP_DEBUG(__VA_ARGS__, topics = "lc_proto"); \
    else SVP_DEBUG(__VA_ARGS__, topics = "peer_proto");                              \
  } while (0)

bool admitRequest(const Peer& peer, std::string_view name, ProtoTopic topic) {
  // Streams are served only once the connection is stored, and storing it
  // moves the peer on from None: a None here is a peer we know nothing of.
  switch (peer.connectionState) {
    case ConnectionState::None:
    case ConnectionState::Disconnecting:
    case ConnectionState::Disconnected:
      SVP_INCOMING_LOG(topic, "Got incoming request from disconnected peer", ("peer", zeze2r::shortLog(peer.peerId)),
                       ("message", name));
      return false;
    // A peer in its handshake is served, because the exchange of status messages is itself such a
    // request.
    case ConnectionState::Connecting:
      SVP_INCOMING_LOG(topic, "Got incoming request from peer while in handshake",
                       ("peer", zeze2r::shortLog(peer.peerId)), ("msgName", name));
      return true;
    case ConnectionState::Connected:
      SVP_INCOMING_LOG(topic, "Got incoming request from peer", ("peer", zeze2r::shortLog(peer.peerId)),
                       ("msgName", name));
      return true;
  }
  return false;
}

template <class T>
Future<void> serveIncoming(PeerRef peer, ConnectionRef conn, std::string protocolId, IncomingService<T> svc) {
  // A refused request ends with neither an answer nor a count as received; the caller still closes
  // the stream.
  if (!admitRequest(*peer, svc.msgName, svc.topic)) co_return;
  networkingMetrics().reqrespMessagesReceived->inc(1, {shortProtocolId(protocolId)});
  co_await serveRequest<T>(peer, conn, protocolId, std::move(svc));
}

template <class T>
IncomingService<T> statusService(IncomingMsg msg) {
  // The uint64_t requests, Ping and Goodbye, are built here too. T selects the handlerStep
  // overload, and the captured msg tells apart the messages that share a type.
  IncomingService<T> svc;
  svc.msgName = msgName(msg);
  svc.topic = ProtoTopic::PeerProto;
  svc.handler = [msg](PeerRef peer, ConnectionRef conn, T req) {
    return handlerStep(std::move(peer), std::move(conn), msg, std::move(req));
  };
  return svc;
}

}  // namespace

template <class T>
Future<void> handleIncomingStream(Eth2Node* network, ConnectionRef conn, std::string protocolId,
                                  IncomingService<T> svc) {
  PeerRef peer = peerFromStream(*network, conn);
  const std::string_view name = svc.msgName;
  const ProtoTopic topic = svc.topic;
  std::exception_ptr cancelled;
  std::optional<std::string> error;
  try {
    co_await serveIncoming<T>(peer, conn, protocolId, std::move(svc));
  } catch (const orvane::CancelledError&) {
    // Stored rather than rethrown here, because the stream must be closed and the peer released
    // first, and co_await is not allowed in a catch handler.
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    error = e.message();
  }
  if (error) {
    countFailed(protocolId);
    SVP_INCOMING_LOG(topic, "Error processing an incoming request", ("exc", *error), ("msgName", name));
  }
  // A cancelled handler (the node stopping) closes without waiting for the
  // remote end, then lets the cancellation through.
  if (cancelled) co_await orvane::noCancel(conn->close());
  else co_await orvane::noCancel(closeExchange(conn));
  // Comes after the close, so the peer is held for as long as this exchange lasts.
  releasePeer(*peer);
  if (cancelled) std::rethrow_exception(cancelled);
}

// A request type served from another source file needs its instantiation here, or linking fails.
// The status and number types are instantiated by their use below.
template Future<void> handleIncomingStream<Eth2Digest>(Eth2Node*, ConnectionRef, std::string,
                                                       IncomingService<Eth2Digest>);
template Future<void> handleIncomingStream<LightClientUpdatesByRangeRequest>(
    Eth2Node*, ConnectionRef, std::string, IncomingService<LightClientUpdatesByRangeRequest>);
template Future<void> handleIncomingStream<EmptyRequest>(Eth2Node*, ConnectionRef, std::string,
                                                         IncomingService<EmptyRequest>);

Future<void> handleIncomingStream(Eth2Node* network, ConnectionRef conn, std::string protocolId, IncomingMsg msg) {
  switch (msg) {
    case IncomingMsg::StatusV2:
      return handleIncomingStream<StatusMsgV2>(network, std::move(conn), std::move(protocolId),
                                               statusService<StatusMsgV2>(msg));
    case IncomingMsg::StatusV1:
      return handleIncomingStream<StatusMsg>(network, std::move(conn), std::move(protocolId),
                                             statusService<StatusMsg>(msg));
    case IncomingMsg::MetadataV1:
    case IncomingMsg::MetadataV2:
    case IncomingMsg::Metadata: {
      // Nothing is read: the handler answers the empty request.
      IncomingService<EmptyRequest> svc;
      svc.msgName = msgName(msg);
      svc.topic = ProtoTopic::PeerProto;
      svc.handler = [msg](PeerRef peer, ConnectionRef c, EmptyRequest) {
        return handlerStep(std::move(peer), std::move(c), msg, uint64_t{0});
      };
      return handleIncomingStream<EmptyRequest>(network, std::move(conn), std::move(protocolId), std::move(svc));
    }
    case IncomingMsg::Ping:
    case IncomingMsg::Goodbye: break;
  }
  return handleIncomingStream<uint64_t>(network, std::move(conn), std::move(protocolId), statusService<uint64_t>(msg));
}

void mountIncomingStreams(Eth2Node& node, std::string_view protocolId,
                          std::function<Future<void>(ConnectionRef, std::string)> thunk) {
  zeze2r::StreamLimits limits;
  // At most 10 incoming streams per peer are open at once for this protocol; the limits belong to
  // this mount, not to the node as a whole.
  limits.maxIncomingStreamsPerPeer = 10;
  auto proto = zeze2r::LPProtocol::create({std::string(protocolId)}, std::move(thunk), limits);
  try {
    node.switchRef()->mount(proto);
  } catch (const results::CatchableError& e) {
    results::raiseAssertionDefect(e.message());
  }
}

void mountIncoming(Eth2Node& node, std::string_view protocolId, IncomingMsg msg) {
  // The callback keeps the plain node pointer, so the node must outlive the protocol mounted on
  // its switch.
  Eth2Node* n = &node;
  mountIncomingStreams(node, protocolId, [n, msg](ConnectionRef conn, std::string proto) {
    return handleIncomingStream(n, std::move(conn), std::move(proto), msg);
  });
}

}  // namespace beacon_chain
