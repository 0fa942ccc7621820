#pragma once
// The request operations of the request/response protocols: the outgoing
// exchange (a stream, the request chunk, the response, the score), and the
// incoming side (the peer's state, the request read within its deadline,
// the quota charge, the error answers, the handler and the release).
//
// Outgoing exchanges return their failures as the error of a NetRes and
// raise only CancelledError. Everything runs on the event-loop thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "beacon_chain/networking/eth2_network.hpp"
#include "orvane/timer.hpp"
#include "results/try.hpp"
#include "serialization/record.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace beacon_chain {

// Raised by a protocol handler to have the request answered InvalidRequest
// or ResourceUnavailable with the error's message.
SVP_DECLARE_ERROR(InvalidInputsError, results::CatchableError);
SVP_DECLARE_ERROR(ResourceUnavailableError, results::CatchableError);

// A new stream to the connected peer with the protocol negotiated on it;
// BrokenConnection when the dial fails. Raises: CancelledError.
Future<NetRes<ConnectionRef>> openStream(Eth2Node* node, PeerRef peer, std::string protocolId);

// Closes the stream and waits for the remote end; a stream that still
// holds unread bytes then (a peer writing past its answer or request) is
// reset, since bytes left in one stream hold up its whole connection.
// Never fails.
Future<void> closeExchange(ConnectionRef stream);

namespace detail {

// The time left until `end`, never negative.
orvane::Duration timeLeft(orvane::Moment end);
// Opens the stream before `end`, with the score change and the metric of
// a failed opening. Raises: CancelledError.
Future<NetRes<ConnectionRef>> openWithin(PeerRef peer, std::string protocolId, orvane::Moment end);
// The request chunk and the half-close; BrokenConnection on a stream
// error, and counts the request as sent. Raises: CancelledError.
Future<NetRes<void>> sendRequest(ConnectionRef stream, std::string protocolId, std::vector<uint8_t> requestBytes);
// Resets the stream, cancellation or not. Never fails.
Future<void> resetQuietly(ConnectionRef stream);

template <class R>
Future<NetRes<R>> exchangeBody(ConnectionRef stream, std::string protocolId, std::vector<uint8_t> requestBytes,
                               std::function<Future<NetRes<R>>(ConnectionRef)> reader) {
  NetRes<void> sent = co_await sendRequest(stream, protocolId, std::move(requestBytes));
  if (!sent) {
    co_await closeExchange(stream);
    co_return results::err(sent.error());
  }
  // The answer is moved out of the reader's future, which nothing else
  // reads (a range response holds up to 128 updates of some 25 KB each).
  Future<NetRes<R>> reading = reader(stream);
  NetRes<R> res = co_await orvane::take(reading);
  co_await closeExchange(stream);
  co_return res;
}

}  // namespace detail

// The generic exchange: the whole of it (opening, request, response and
// close) runs under one deadline, `deadline` when given and else `timeout`;
// the opening and each response chunk within `timeout` as well. A failure
// lowers the peer's score by its kind's change. Raises: CancelledError.
template <class R>
Future<NetRes<R>> doMakeEth2Request(PeerRef peer, std::string protocolId, std::vector<uint8_t> requestBytes,
                                    std::function<Future<NetRes<R>>(ConnectionRef)> reader, orvane::Duration timeout,
                                    std::optional<orvane::Duration> deadline = {}) {
  const orvane::Moment start = orvane::Moment::now();
  const orvane::Moment end = start + deadline.value_or(timeout);
  const orvane::Moment openEnd = std::min(end, start + timeout);
  NetRes<ConnectionRef> opened = co_await detail::openWithin(peer, protocolId, openEnd);
  SVP_CO_TRY(opened);
  ConnectionRef stream = opened.value();
  Future<NetRes<R>> body = detail::exchangeBody<R>(stream, protocolId, std::move(requestBytes), std::move(reader));
  std::exception_ptr cancelled;
  bool inTime = false;
  try {
    inTime = co_await orvane::withTimeout(body, detail::timeLeft(end));
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled || !inTime) {
    co_await detail::resetQuietly(stream);
    if (cancelled) std::rethrow_exception(cancelled);
    updateScore(*peer, PeerScorePoorRequest);
    co_return netErr(Eth2NetworkingErrorKind::ReadResponseTimeout);
  }
  if (body.failed()) {
    // A stream error past the request: the reader returns its own as values.
    updateScore(*peer, PeerScorePoorRequest);
    co_return netErr(Eth2NetworkingErrorKind::BrokenConnection);
  }
  NetRes<R>& res = body.read();
  if (!res) updateScore(*peer, failureScoreChange(res.error()));
  co_return std::move(res);
}

// One response chunk of type T.
template <class T>
Future<NetRes<T>> makeEth2Request(PeerRef peer, std::string protocolId, std::vector<uint8_t> requestBytes,
                                  orvane::Duration timeout, ProtoTopic topic = ProtoTopic::PeerProto,
                                  std::optional<orvane::Duration> deadline = {}) {
  PeerRef p = peer;
  std::function<Future<NetRes<T>>(ConnectionRef)> reader;
  if (deadline && *deadline > timeout) {
    reader = [p, timeout, topic](ConnectionRef s) { return readResponse<T>(s, p, timeout, topic); };
  } else {
    // The chunk's own bound of `timeout` would end no sooner than the whole
    // exchange's, which started first: the exchange's deadline covers it.
    reader = [p, topic](ConnectionRef s) { return readResponseChunk<T>(s, p, topic); };
  }
  return doMakeEth2Request<T>(std::move(peer), std::move(protocolId), std::move(requestBytes), std::move(reader),
                              timeout, deadline);
}

// Up to min(maxResponseItems, N) response chunks of type T, each within
// `timeout`, the whole exchange within `deadline` (else `timeout`), with
// room for the `expected` ones asked for.
template <class T, size_t N>
Future<NetRes<std::vector<T>>> makeEth2ListRequest(PeerRef peer, std::string protocolId,
                                                   std::vector<uint8_t> requestBytes, int64_t maxResponseItems,
                                                   uint64_t expected, orvane::Duration timeout, ProtoTopic topic,
                                                   std::optional<orvane::Duration> deadline = {}) {
  PeerRef p = peer;
  std::function<Future<NetRes<std::vector<T>>>(ConnectionRef)> reader = [p, maxResponseItems, expected, timeout,
                                                                         topic](ConnectionRef s) {
    return readResponseList<T, N>(s, p, maxResponseItems, timeout, topic, expected);
  };
  return doMakeEth2Request<std::vector<T>>(std::move(peer), std::move(protocolId), std::move(requestBytes),
                                           std::move(reader), timeout, deadline);
}

// ---- incoming requests ----

// The deadline of a whole request body.
inline constexpr orvane::Duration RESP_TIMEOUT_DUR = orvane::Duration(10LL * 1'000'000'000);

// The incoming protocols of the status-sync protocol; Metadata is v3.
enum class IncomingMsg : uint8_t { StatusV2, Ping, Metadata, Goodbye, StatusV1, MetadataV1, MetadataV2 };
// "statusV2Obj", "pingObj", "getMetadata_v3Obj", "goodbyeObj", "statusObj",
// "getMetadataObj", "getMetadata_v2Obj".
std::string_view msgName(IncomingMsg m);

// The answer to a request that could not be read: none for
// BrokenConnection (nothing is written).
struct ErrorAnswer {
  ResponseCode code;
  std::string_view text;
};
std::optional<ErrorAnswer> errorAnswerFor(Eth2NetworkingErrorKind k);

// The request of a protocol without a body: nothing is read.
struct EmptyRequest {};

// The light-client updates-by-range request body.
struct LightClientUpdatesByRangeRequest {
  static constexpr std::string_view typeName = "LightClientUpdatesByRangeRequest";
  uint64_t startPeriod = 0;
  uint64_t reqCount = 0;
  bool operator==(const LightClientUpdatesByRangeRequest&) const = default;
};
SVP_RECORD(LightClientUpdatesByRangeRequest, field("startPeriod", &LightClientUpdatesByRangeRequest::startPeriod),
           field("reqCount", &LightClientUpdatesByRangeRequest::reqCount));

// One incoming protocol: the message name in log lines, the log topic, and
// the handler, called with the decoded request; it writes its own chunks
// and raises InvalidInputsError, ResourceUnavailableError (or another
// recoverable error) to have the request answered with an error.
template <class T>
struct IncomingService {
  std::string_view msgName;
  ProtoTopic topic = ProtoTopic::PeerProto;
  std::function<Future<void>(PeerRef, ConnectionRef, T)> handler;
};

// An error text as sent: at most 256 bytes, cut at a character boundary.
ErrorMsg errorMsgOf(std::string_view text);

// Serves one accepted stream from start to close and releases the peer: the
// request read within RESP_TIMEOUT_DUR, the request's quota charge, the
// error answers and the handler. It raises nothing but a cancellation
// request, which it lets through only after the stream is closed and the
// peer released. Instantiated for the light-client requests (Eth2Digest,
// LightClientUpdatesByRangeRequest, EmptyRequest).
template <class T>
Future<void> handleIncomingStream(Eth2Node* network, ConnectionRef conn, std::string protocolId,
                                  IncomingService<T> svc);
Future<void> handleIncomingStream(Eth2Node* network, ConnectionRef conn, std::string protocolId, IncomingMsg msg);

// Mounts one incoming protocol on the node's switch: at most 10 incoming
// streams per peer; a failing mount is a defect.
void mountIncomingStreams(Eth2Node& node, std::string_view protocolId,
                          std::function<Future<void>(ConnectionRef, std::string)> thunk);
void mountIncoming(Eth2Node& node, std::string_view protocolId, IncomingMsg msg);

}  // namespace beacon_chain
