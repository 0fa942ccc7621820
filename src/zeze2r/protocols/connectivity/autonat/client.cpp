/*
 * Asks a peer to dial this host back and returns the address at which the peer says it succeeded.
 * The call opens a stream, registers an expectation for the peer's incoming connection, and only
 * then sends the request and reads one response. Whatever the exchange yields, the stream is
 * closed and the expectation settled before the result or the error reaches the caller.
 */
#include "zeze2r/protocols/connectivity/autonat/client.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace zeze2r::autonat {

using orvane::CancelledError;

Future<void> sendDial(ConnectionRef conn, PeerId pid, std::vector<MultiAddress> addrs) {
  AutonatMsg msg;
  msg.msgType = MsgType::Dial;
  msg.dial = AutonatDial{AutonatPeerInfo{std::move(pid), std::move(addrs)}};
  auto bytes = encode(msg);
  return writeLp(conn, bytes);
}

// A response is usable if it reports a status other than Ok or carries an address. Ok without an
// address is refused, while an address without a status is accepted.
AutonatDialResponse getResponseOrRaise(const AutonatMsg& msg) {
  if (msg.msgType && *msg.msgType == MsgType::DialResponse && msg.response) {
    const AutonatDialResponse& r = *msg.response;
    if ((r.status && *r.status != ResponseStatus::Ok) || r.ma) return r;
  }
  throw AutonatError("Unexpected response");
}

namespace {

// The exchange once the stream is open and the expectation registered.
Future<MultiAddress> exchange(HostViewRef sw, ConnectionRef conn) {
  co_await orvane::raises<AutonatError, AutonatUnreachableError, CancelledError>();
  SVP_TRACE("sending Dial", topics = "zeze2r autonat", ("addrs", shortLog(sw->peerInfo()->addrs)));
  try {
    co_await sendDial(conn, sw->peerInfo()->peerId, sw->peerInfo()->addrs);
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError&) {
    throw AutonatError("Sending dial failed", std::current_exception());
  }
  std::vector<uint8_t> frame;
  try {
    frame = co_await readLp(conn, AutonatMsgMaxSize);
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    throw AutonatError("read Dial response failed: " + e.message(), std::current_exception());
  }
  auto decoded = AutonatMsg::decode(frame);
  if (!decoded) throw AutonatError(decoded.error().message);
  const AutonatDialResponse r = getResponseOrRaise(decoded.value());
  // This test must precede the general one, which would otherwise report DialError as a plain
  // AutonatError.
  if (r.status && *r.status == ResponseStatus::DialError)
    throw AutonatUnreachableError("Peer could not dial us back: " + r.text.value_or(""));
  if (r.status && *r.status != ResponseStatus::Ok)
    throw AutonatError(std::string("Bad status ok(") + enumName(*r.status) + ") " + r.text.value_or(""));
  // The address is present here: the status is Ok or missing by now, and getResponseOrRaise lets
  // such a response through only with an address.
  co_return *r.ma;
}

}  // namespace

Future<MultiAddress> AutonatClient::dialMe(HostViewRef sw, PeerId pid, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<AutonatError, AutonatUnreachableError, CancelledError>();
  ConnectionRef conn;
  try {
    if (addrs.empty()) conn = co_await sw->dial(pid, std::string(AutonatCodec));
    else conn = co_await sw->dial(pid, addrs, std::string(AutonatCodec));
  } catch (const DialFailedError& e) {
    throw AutonatError("Unexpected error when dialling: " + e.message(), std::current_exception());
  }
  // Registered before the request goes out, so the dial-back cannot arrive ahead of the
  // expectation.
  Future<MuxerRef> expected = sw->expectConnection(pid, Direction::In);
  if (expected.failed()) {
    std::string text;
    try {
      // Reading a failed future raises its error, which is how the message is obtained. The close
      // has to wait until after the handler, since a coroutine cannot await inside one.
      expected.read();
    } catch (const results::CatchableError& e) {
      text = e.message();
    }
    co_await conn->close();
    throw AutonatError(text);
  }
  std::exception_ptr failure;
  MultiAddress reached;
  try {
    reached = co_await exchange(sw, conn);
  } catch (...) {
    // Held rather than rethrown so that the cleanup below can await first.
    failure = std::current_exception();
  }
  // Every outcome, cancellation included, ends here.
  co_await conn->close();
  // A dial-back that did arrive served only as proof and is closed. One still pending is cancelled
  // so that the expectation does not outlast the call.
  if (expected.completed()) {
    MuxerRef m = expected.read();
    if (m) co_await m->close();
  } else if (!expected.finished()) {
    orvane::cancelSoon(expected);
  }
  if (failure) std::rethrow_exception(failure);
  co_return reached;
}

}  // namespace zeze2r::autonat
