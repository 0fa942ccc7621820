#include "json_rpc/clients/httpclient.hpp"

#include <utility>

#include "json_rpc/answer_text.hpp"
#include "orvane/combinators.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "results/memory.hpp"
#include "utils/asciitext.hpp"

namespace json_rpc {

using orvane::Future;

orvane::Ref<RpcHttpClient> newRpcHttpClient(int64_t maxMessageSize, GetJsonRpcRequestHeaders getHeaders,
                                            orvane::HttpClientFlags flags) {
  auto c = orvane::makeRef<RpcHttpClient>();
  c->maxMessageSize = maxMessageSize;
  c->getHeaders = std::move(getHeaders);
  c->flags = flags;
  return c;
}

Future<void> connect(RpcHttpClientRef client, std::string url) {
  auto address = orvane::getHttpAddress(url);
  if (address.isErr()) throw RpcAddressUnresolvableError(std::string(orvane::enumText(address.error())));
  // The session is made once the address is known: a session that keeps
  // connections runs an idle watcher until it is closed. A session an earlier
  // connect stored is replaced; one that keeps connections is closed first,
  // with them.
  auto earlier = std::exchange(client->httpSession, nullptr);
  if (earlier && earlier->flags.has(orvane::HttpClientFlag::Http11Pipeline))
    co_await orvane::noCancel(orvane::closeWait(earlier));
  // A request leaves as its head and then its body. Held back by Nagle's
  // rule, the body would wait for the server's delayed ACK of the head
  // (40 ms on Linux) on every request of a kept connection.
  client->httpSession = orvane::newHttpSession({.flags = client->flags,
                                                .maxConnections = kMaxRequestsInFlight,
                                                .socketFlags = {orvane::SocketFlags::TcpNoDelay}});
  client->httpAddress = std::move(address.value());
  client->url = std::move(url);
  client->remote = client->httpAddress.id;
}

namespace {

// A slot of `requestSlots`, given back however the request ends.
struct HeldSlot {
  orvane::Ref<orvane::AsyncSemaphore> slots;
  explicit HeldSlot(orvane::Ref<orvane::AsyncSemaphore> s) : slots(std::move(s)) {}
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot() { slots->release(); }
};

std::string answerTooLargeText(const orvane::HttpClientResponse& resp, uint64_t cap) {
  const bool sized = resp.bodyFlag == orvane::HttpClientBodyFlag::Sized;
  // A compressed answer's announced length is that of its compressed
  // bytes: it names the size only when that alone is past the cap.
  if (!resp.contentEncodings.empty() && !(sized && resp.contentLength > cap))
    return answerTooLarge(cap) + " once inflated";
  if (sized) return answerTooLarge(cap) + ", " + std::to_string(resp.contentLength) + " announced";
  return answerTooLarge(cap);
}

// Whether a body's read failed because its connection closed before the
// body's end (its length announced, or inside a chunk): the answer was
// cut off, as a gateway with a limit on answers' size cuts them.
bool cutOff(const orvane::HttpError& e) {
  try {
    if (e.parent()) std::rethrow_exception(e.parent());
  } catch (const orvane::BoundedStreamIncompleteError&) {
    return true;
  } catch (const orvane::ChunkedStreamIncompleteError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string cutOffText(const orvane::HttpClientResponse& resp) {
  if (resp.bodyFlag == orvane::HttpClientBodyFlag::Sized)
    return "answer cut off: the connection closed before the end of its " + std::to_string(resp.contentLength) +
           " bytes";
  return "answer cut off: the connection closed inside its body";
}

// The words of an error answer's body, read up to kErrorBodyBytes; none
// when it cannot be read. Raises: CancelledError.
Future<std::string> errorWords(orvane::HttpClientResponseRef resp, std::string url) {
  std::vector<uint8_t> body;
  try {
    body = co_await orvane::getBodyBytes(resp, kErrorBodyBytes);
  } catch (const orvane::HttpError&) {
    co_return std::string();
  }
  co_return serverWords(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), url);
}

}  // namespace

Future<ResponseBatchRx> RpcHttpClient::request(int64_t, std::string reqData, uint64_t maxAnswerBytes,
                                               CallRepeat repeat) {
  std::shared_ptr<bool> written = std::exchange(nextWriteMark, nullptr);
  SVP_ASSERT(!reqData.empty(), "`reqData.len > 0` request must not be empty");
  orvane::Ref<RpcHttpClient> self(this);
  if (!httpSession) throw RpcTransportError("Not connected");
  auto acquiring = requestSlots->acquire();
  co_await acquiring;
  const HeldSlot held{requestSlots};
  if (!httpSession) throw RpcTransportError("Not connected");  // closed while waiting
  std::vector<std::pair<std::string, std::string>> headers;
  if (getHeaders) headers = getHeaders();
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Content-Length", std::to_string(reqData.size()));
  const orvane::EnumSet<orvane::HttpClientRequestFlag> requestFlags =
      repeat == CallRepeat::mayRepeat
          ? orvane::EnumSet<orvane::HttpClientRequestFlag>{orvane::HttpClientRequestFlag::Idempotent}
          : orvane::EnumSet<orvane::HttpClientRequestFlag>{orvane::HttpClientRequestFlag::DedicatedConnection};
  auto req = orvane::newHttpClientRequest(
      httpSession, httpAddress,
      {.meth = vesmar::HttpMethod::MethodPost,
       .version = vesmar::HttpVersion11,
       .flags = requestFlags,
       .headers = std::move(headers),
       .body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reqData.data()), reqData.size()),
       .written = std::move(written)});
  orvane::HttpClientResponseRef resp;
  std::exception_ptr failure;
  try {
    auto sending = orvane::send(req);
    resp = co_await sending;
  } catch (const orvane::CancelledError&) {
    failure = std::current_exception();
  } catch (const orvane::HttpConnectionError& e) {
    failure = std::make_exception_ptr(RpcConnectionError(e.message(), std::current_exception()));
  } catch (const orvane::HttpError& e) {
    failure = std::make_exception_ptr(RpcPostError(e.message(), std::current_exception()));
  } catch (const orvane::AsyncStreamError& e) {
    failure = std::make_exception_ptr(RpcPostError(e.message(), std::current_exception()));
  }
  co_await orvane::noCancel(orvane::closeWait(req));
  if (failure) std::rethrow_exception(failure);

  // What this answer's buffer holds of the loop's answer budget, until it
  // has been decoded.
  orvane::BudgetLease lease(answerBudget());
  ResponseBatchRx answer;
  try {
    if (resp->status < 200 || resp->status > 299) {
      auto reading = errorWords(resp, url);
      std::string words = co_await reading;
      ErrorResponse refused(resp->reason, static_cast<int>(resp->status), std::move(words));
      refused.retryAfter = orvane::retryAfterOf(resp->headers, std::chrono::system_clock::now());
      // Where the server says it is now: the URL to give instead.
      if (redirectStatus(refused.status)) refused.location = shownServerText(resp->headers.getString("location"), url);
      throw refused;
    }
    uint64_t cap = static_cast<uint64_t>(maxMessageSize > 0 ? maxMessageSize : kDefaultMaxMessageSize);
    if (maxAnswerBytes > 0) cap = std::min(cap, maxAnswerBytes);
    orvane::BudgetedBody body;
    try {
      auto reading = orvane::getBodyBytesBudgeted(resp, cap, &lease, orvane::deadlineIn(kAnswerRoomWait));
      body = co_await orvane::take(reading);
    } catch (const orvane::HttpError& e) {
      throw RpcTransportError(cutOff(e) ? cutOffText(*resp) : e.message(), std::current_exception());
    }
    if (body.refused == orvane::BodyRefusal::overCap) throw InvalidResponse(answerTooLargeText(*resp, cap));
    if (body.refused == orvane::BodyRefusal::noRoom) {
      const uint64_t read = static_cast<uint64_t>(lease.held() + orvane::kUncountedRequestBytes);
      throw InvalidResponse(answerBudgetSpent(read, static_cast<uint64_t>(lease.budget()->limit())));
    }
    const std::string_view text = utils::withoutByteOrderMark(
        std::string_view(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size()));
    // A request of one call is refused an array answer before it is
    // decoded, however many elements it holds; a batch (callBatch) reads one.
    if (reqData.front() != '[' && utils::stripLeadingBlanks(text).starts_with('['))
      throw InvalidResponse(std::string(kBatchForSingle));
    // The host may refuse the memory of a large answer's decoded form (an
    // address-space limit): this answer's failure.
    answer = results::allocateOr(
        [&] { return parseResponse(text, url); },
        [&] { return InvalidResponse("no memory to decode an answer of " + std::to_string(text.size()) + " bytes"); });
  } catch (...) {
    failure = std::current_exception();
  }
  co_await orvane::noCancel(orvane::closeWait(resp));
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

Future<void> RpcHttpClient::close() {
  orvane::Ref<RpcHttpClient> self(this);
  if (!httpSession) co_return;
  auto session = std::move(httpSession);
  httpSession = nullptr;
  co_await orvane::closeWait(session);
}

}  // namespace json_rpc
