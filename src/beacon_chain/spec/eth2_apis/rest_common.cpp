/*
 * Collects a response body under a byte cap, then closes the reader and finishes the response, in
 * that order. A stream not at its end gives an empty optional; a stream error or a cancellation
 * raises after the reader is closed.
 */
#include "beacon_chain/spec/eth2_apis/rest_common.hpp"

#include "orvane/combinators.hpp"
#include "orvane/http/httpbodyrw.hpp"
#include "orvane/streams/asyncstream.hpp"

namespace beacon_chain {

orvane::Future<std::optional<std::vector<uint8_t>>> getBodyBytesWithCap(orvane::HttpClientResponseRef response,
                                                                        int maxBytes) {
  orvane::HttpBodyReaderRef reader = orvane::getBodyReader(response);
  std::exception_ptr failure;
  bool readError = false;
  std::vector<uint8_t> data;
  bool complete = false;
  try {
    data = co_await orvane::read(reader, maxBytes);
    complete = orvane::atEof(reader);
    auto closing = orvane::closeWait(reader);
    co_await closing;
    // Marks the reader as closed, so a failure in finish below does not close it twice.
    reader = nullptr;
    auto finishing = orvane::finish(response);
    co_await finishing;
  } catch (const orvane::AsyncStreamError&) {
    readError = true;
  } catch (const orvane::CancelledError&) {
    // Kept for later, as a handler cannot co_await the close.
    failure = std::current_exception();
  }
  if (readError || failure) {
    if (reader) {
      auto closing = orvane::closeWait(reader);
      co_await orvane::noCancel(closing);
    }
    if (failure) std::rethrow_exception(failure);
    orvane::raiseHttpReadError("Could not read response");
  }
  if (!complete) co_return std::nullopt;
  co_return std::optional<std::vector<uint8_t>>(std::move(data));
}

}  // namespace beacon_chain
