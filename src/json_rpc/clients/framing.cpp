/*
 * Splits a byte stream into newline-ended messages and runs the receive loop that the stream
 * clients share. streamLoop reads a message through the framing, hands it to serveIncoming and
 * waits for that before it reads again, so messages are handled one by one in order. streamRequest
 * works from the other side: it sends through the same framing and waits on the connection until
 * its answer comes in or the loop ends the connection.
 */
#include "json_rpc/clients/framing.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"

namespace json_rpc {

using orvane::Future;
using orvane::StreamTransportRef;

namespace {

Future<std::optional<std::vector<uint8_t>>> recvLine(StreamTransportRef t, int64_t maxMessageSize) {
  std::vector<uint8_t> line;
  bool ended = false, tooLong = false;
  auto reading = orvane::readMessage(t, [&](std::span<const uint8_t> d) -> std::pair<int, bool> {
    if (d.empty()) {
      ended = true;
      return {0, true};
    }
    auto nl = std::find(d.begin(), d.end(), uint8_t('\n'));
    const size_t take = nl == d.end() ? d.size() : size_t(nl - d.begin()) + 1;
    // The 2 extra bytes leave room for CR LF. With a limit of 10, a text of 10 bytes plus CR LF
    // makes 12 and passes; 11 bytes plus LF also make 12, so the size is checked again after
    // trimming.
    if (static_cast<int64_t>(line.size() + take) > maxMessageSize + 2) {
      tooLong = true;
      return {0, true};
    }
    line.insert(line.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(take));
    return {static_cast<int>(take), nl != d.end()};
  });
  co_await reading;
  if (tooLong) throw orvane::TransportLimitError("Message exceeds the maximum size");
  // An end before any byte of a line is a clean end; an end inside a line is an error. A blank
  // line is neither and gives an empty message.
  if (ended) {
    if (line.empty()) co_return std::nullopt;
    throw orvane::TransportIncompleteError("Data incomplete!");
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (static_cast<int64_t>(line.size()) > maxMessageSize)
    throw orvane::TransportLimitError("Message exceeds the maximum size");
  co_return line;
}

Future<void> sendLine(StreamTransportRef t, std::vector<uint8_t> message) {
  message.push_back('\n');
  // The span points into `message`, which this coroutine's frame keeps alive until the write is
  // done.
  auto writing = orvane::write(t, std::span<const uint8_t>(message));
  co_await writing;
}

Future<void> postMessage(Framing framing, StreamTransportRef stream, std::vector<uint8_t> data) {
  try {
    auto sending = framing.sendMsg(stream, std::move(data));
    co_await sending;
  } catch (const orvane::TransportError& e) {
    throw RpcPostError(e.message(), std::current_exception());
  }
}

}  // namespace

Future<void> stopStreamLoop(Future<void>& loop) {
  if (!loop) co_return;
  auto running = std::move(loop);
  loop = {};
  co_await orvane::cancelAndWait(running);
}

Framing newlineFraming() { return Framing{&recvLine, &sendLine}; }

Future<void> streamLoop(RpcConnectionRef conn, StreamTransportRef input, StreamTransportRef output, Framing framing,
                        std::function<void()> detach) {
  const int64_t limit = conn->maxMessageSize == 0 ? kDefaultMaxMessageSize : conn->maxMessageSize;
  conn->lastError = nullptr;
  std::exception_ptr recorded;
  SendMessage reply = [framing, output](std::vector<uint8_t> bytes) {
    return framing.sendMsg(output, std::move(bytes));
  };
  for (;;) {
    try {
      auto receiving = framing.recvMsg(input, limit);
      std::optional<std::vector<uint8_t>> data = co_await receiving;
      if (!data) break;
      auto serving = serveIncoming(conn, std::move(*data), reply);
      co_await serving;
    } catch (const RequestDecodeError&) {
      recorded = std::current_exception();
    } catch (const std::exception& e) {
      recorded = std::make_exception_ptr(RpcTransportError(e.what(), std::current_exception()));
    }
    if (recorded) break;
  }
  // Detach comes first, so that a caller woken by endConnection who asks again finds no stream,
  // not one about to close. `recorded` is null after a clean end.
  if (detach) detach();
  endConnection(*conn, recorded);
  std::vector<orvane::AnyFuture> closing;
  if (input) closing.emplace_back(orvane::closeWait(input));
  // A socket comes in as both input and output and must be closed only once.
  if (output && output != input) closing.emplace_back(orvane::closeWait(output));
  co_await orvane::noCancel(orvane::allFutures(closing));
  if (conn->onDisconnect) conn->onDisconnect();
}

Future<ResponseBatchRx> streamRequest(RpcConnectionRef conn, StreamTransportRef stream, Framing framing, int64_t id,
                                      std::string reqData) {
  if (!stream) throw RpcTransportError("Transport is not initialised (missing a call to connect?)");
  // The closure holds its own reference to the stream, so a detach during the send cannot take it
  // away.
  auto waiting = RpcConnection::sendAndWait(conn, id, [framing, stream, data = std::move(reqData)]() {
    return postMessage(framing, stream, std::vector<uint8_t>(data.begin(), data.end()));
  });
  ResponseBatchRx answer = co_await waiting;
  co_return answer;
}

}  // namespace json_rpc
