/*
 * Holds the working parts behind the engine's shared types: names, causes and texts of failures,
 * the lookup of served methods, the default reads of many blocks, and the JSON form of the sync
 * status. Failures are built unattributed, with backend index -1, and carry their cause or error
 * object as data beside the text. Of the default reads, getBlocks and getBlocksReceipts start one
 * call per identifier and gather them through allOf. getBlocksTransactions and
 * getBlocksReceiptContents reshape the answers of those two virtual methods, so a backend that
 * overrides the first pair with batches serves the second pair by them too.
 */
#include "verified_proxy/engine/types.hpp"

#include "json_serialization/reader.hpp"
#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/json_forms.hpp"

namespace verified_proxy {

// These names reach clients: errorAnswered puts them in the error object's data, so a changed
// string changes an answer. The return after the switch is for a value that is no enumerator.
const char* enumName(EngineError e) noexcept {
  switch (e) {
    case EngineError::BackendEncodingError: return "BackendEncodingError";
    case EngineError::BackendFetchError: return "BackendFetchError";
    case EngineError::BackendDecodingError: return "BackendDecodingError";
    case EngineError::BackendError: return "BackendError";
    case EngineError::FrontendError: return "FrontendError";
    case EngineError::UnavailableDataError: return "UnavailableDataError";
    case EngineError::InvalidDataError: return "InvalidDataError";
    case EngineError::VerificationError: return "VerificationError";
  }
  return "EngineError";
}

const char* enumName(FailureCause c) noexcept {
  switch (c) {
    case FailureCause::Unclassified: return "Unclassified";
    case FailureCause::Unsent: return "Unsent";
    case FailureCause::SetAside: return "SetAside";
    case FailureCause::Unreached: return "Unreached";
    case FailureCause::PastDeadline: return "PastDeadline";
    case FailureCause::HttpStatus: return "HttpStatus";
    case FailureCause::ErrorObject: return "ErrorObject";
    case FailureCause::Undecodable: return "Undecodable";
    case FailureCause::TooLarge: return "TooLarge";
    case FailureCause::WrongAnswer: return "WrongAnswer";
    case FailureCause::Lacking: return "Lacking";
    case FailureCause::NoSuchBlock: return "NoSuchBlock";
    case FailureCause::NoneEligible: return "NoneEligible";
    case FailureCause::ClientOwn: return "ClientOwn";
  }
  return "FailureCause";
}

// One empty record shared by all errors without details, so that their getters can return
// references without allocating. Setters never write to it: made() gives the error a record of its
// own first.
const ErrorTuple::Details& ErrorTuple::noDetails() noexcept {
  static const Details none;
  return none;
}

// A cause set by the client that met the failure wins; only Unclassified is worked out from the
// kind. A BackendDecodingError, for example, is ErrorObject when it carries an error object and
// Undecodable when it does not.
FailureCause causeOf(const ErrorTuple& e) noexcept {
  if (e.cause != FailureCause::Unclassified) return e.cause;
  switch (e.errType) {
    // An error object of a fetch is an answer the engine made for the
    // client (a limit of its own), not a server's.
    case EngineError::BackendFetchError: return e.rpcError() ? FailureCause::ClientOwn : FailureCause::Unreached;
    case EngineError::BackendDecodingError: return e.rpcError() ? FailureCause::ErrorObject : FailureCause::Undecodable;
    case EngineError::VerificationError: return FailureCause::WrongAnswer;
    case EngineError::UnavailableDataError: return FailureCause::Lacking;
    case EngineError::BackendEncodingError:
    case EngineError::BackendError:
    case EngineError::FrontendError:
    case EngineError::InvalidDataError: return FailureCause::ClientOwn;
  }
  return FailureCause::ClientOwn;
}

// The client sees `code` and `message`, while `reason` becomes the error's own text and part of
// the data. limitError("too many blocks") thus gives the message "limit exceeded: too many blocks"
// and the data text "FrontendError -> too many blocks".
ErrorTuple errorAnswered(EngineError kind, std::string reason, int64_t code, std::string message) {
  RpcErrorObject o{code, std::move(message), {}};
  // The data field holds raw JSON, so the text is escaped on its way in. This has to precede the
  // next line, which moves `reason` away.
  json_serialization::addEscapedJson(o.data, std::string(enumName(kind)) + " -> " + reason);
  ErrorTuple e = engineError(kind, std::move(reason));
  e.setRpcError(results::some(std::move(o)));
  return e;
}

// Both the cause and the range count: a 5xx is not a refusal in this sense, since a gateway may
// send one after passing the request on.
bool refusedByHttpStatus(const ErrorTuple& e) noexcept {
  return e.cause == FailureCause::HttpStatus && e.httpStatus() >= 400 && e.httpStatus() < 500;
}

ErrorTuple httpStatusFailure(int status, std::string_view reason, std::string words,
                             results::Opt<std::chrono::seconds> retryAfter) {
  // The status line as the server sent it: a reason phrase alone ("Bad
  // Gateway", or nothing at all) hides the code a user looks up. Then what
  // its body said, a plan's limit or a key refused.
  std::string line = "HTTP " + std::to_string(status);
  if (!reason.empty()) line += " " + std::string(reason);
  // Words that only repeat the reason phrase are left out of the line, but are still kept in
  // words(). With neither phrase nor words, a 502 reads "HTTP 502".
  if (!words.empty() && words != reason) line += ": " + words;
  ErrorTuple e = engineError(EngineError::BackendFetchError, std::move(line));
  e.cause = FailureCause::HttpStatus;
  e.setHttpStatus(status);
  e.setWords(std::move(words));
  e.setRetryAfter(retryAfter);
  return e;
}

// A deadline of 10000 ms reads "10 s" and one of 1500 ms reads "1500 ms"; fractions of a
// millisecond are dropped.
std::string noAnswerWithin(std::chrono::steady_clock::duration deadline, std::string_view option) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  std::string text =
      "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  if (!option.empty()) text += " (" + std::string(option) + ")";
  return text;
}

ErrorTuple limitError(std::string reason) {
  // Built before the call below, which moves `reason` away.
  std::string message = "limit exceeded: " + reason;
  return errorAnswered(EngineError::FrontendError, std::move(reason), kLimitExceededCode, std::move(message));
}

// Names must match exactly, and the first row that matches wins. The pointer belongs to the table
// and lives no longer than its row. A null passes through the dynamic_cast in query() as null, so
// an unknown name and wrong parameter types end in the same notServedError.
const VerifiedMethod* ExecutionApiFrontend::method(std::string_view name) const {
  for (const auto& m : methods())
    if (m->name() == name) return m.get();
  return nullptr;
}

ErrorTuple ExecutionApiFrontend::notServedError(std::string_view name) {
  return engineError(EngineError::FrontendError, std::string(name) + " is not served with these parameter types");
}

namespace {

// Turns many calls into one answer, in the order of `calls` whatever order they finish in. An
// empty list gives an empty answer.
template <class T>
EngineFuture<std::vector<T>> allOf(std::vector<EngineFuture<T>> calls) {
  co_await orvane::raises<orvane::CancelledError>();
  // Waits until every call has ended, failed ones included, so the loop below reads results
  // without waiting.
  co_await orvane::allFutures(calls);
  std::vector<T> out;
  out.reserve(calls.size());
  for (auto& f : calls) {
    // A call that ended without a result, as by cancellation, has no value to read, so it is
    // reported as a failed fetch.
    if (!f.completed()) co_return results::err(ErrorTuple{EngineError::BackendFetchError, "a download failed", -1});
    auto got = f.value();
    // When several calls failed, the error returned is the first by position, not by time; answers
    // already gathered are dropped.
    if (!got) co_return results::err(got.error());
    out.push_back(std::move(*got));
  }
  co_return results::ok(std::move(out));
}

}  // namespace

// Only an identifier that is a hash goes to the by-hash method. Any other is passed on whole to
// the by-number method, which takes tags as well as numbers.
EngineFuture<std::vector<BlockObjectRef>> ExecutionApiBackend::getBlocks(std::vector<RtBlockIdentifier> ids,
                                                                         bool fullTransactions) {
  std::vector<EngineFuture<BlockObjectRef>> calls;
  calls.reserve(ids.size());
  for (const auto& id : ids)
    calls.push_back(id.kind == web3::BlockIdentifierKind::bidHash ? eth_getBlockByHash(id.hash, fullTransactions)
                                                                  : eth_getBlockByNumber(id, fullTransactions));
  return allOf(std::move(calls));
}

EngineFuture<std::vector<BlockTransactionsRef>> ExecutionApiBackend::getBlocksTransactions(
    std::vector<RtBlockIdentifier> ids) {
  co_await orvane::raises<orvane::CancelledError>();
  auto asking = getBlocks(std::move(ids), true);
  auto blocks = co_await orvane::take(asking);
  SVP_CO_TRY(blocks);
  std::vector<BlockTransactionsRef> out;
  out.reserve(blocks->size());
  // A block the server lacks stays in the list as null, so that entry i still answers identifier
  // i.
  for (auto& blk : *blocks)
    out.push_back(blk ? std::make_shared<BlockTransactions>(BlockTransactions{std::move(blk->transactions)}) : nullptr);
  co_return results::ok(std::move(out));
}

EngineFuture<std::vector<ReceiptList>> ExecutionApiBackend::getBlocksReceipts(std::vector<RtBlockIdentifier> ids) {
  std::vector<EngineFuture<ReceiptList>> calls;
  calls.reserve(ids.size());
  for (const auto& id : ids) calls.push_back(eth_getBlockReceipts(id));
  return allOf(std::move(calls));
}

// Two kinds of absence are kept apart: no list at all for a block, and a missing receipt within a
// list.
EngineFuture<std::vector<ReceiptContentList>> ExecutionApiBackend::getBlocksReceiptContents(
    std::vector<RtBlockIdentifier> ids) {
  co_await orvane::raises<orvane::CancelledError>();
  auto asking = getBlocksReceipts(std::move(ids));
  auto lists = co_await orvane::take(asking);
  SVP_CO_TRY(lists);
  std::vector<ReceiptContentList> out;
  out.reserve(lists->size());
  for (auto& list : *lists) {
    if (!list) {
      out.emplace_back(results::none());
      continue;
    }
    std::vector<results::Opt<web3::ReceiptContent>> contents;
    contents.reserve(list->size());
    for (auto& rx : *list) {
      if (!rx) {
        // The gap keeps its place, since a receipt's index is its key in the receipts trie;
        // closing it would shift all later receipts.
        contents.emplace_back(results::none());
        continue;
      }
      std::vector<eth::Log> logs;
      logs.reserve(rx->logs.size());
      // A receipt's encoding covers just these three fields of a log; where the log stands in the
      // chain is not part of it.
      for (auto& lg : rx->logs) logs.push_back(eth::Log{lg.address, std::move(lg.topics), std::move(lg.data)});
      // Both status and root are handed on, because receipts from before Byzantium hold a state
      // root where later ones hold a status.
      contents.emplace_back(
          results::ok(web3::ReceiptContent{rx->type, rx->status, rx->cumulativeGasUsed, std::move(logs), rx->logsBloom,
                                           rx->root, rx->depositNonce, rx->depositReceiptVersion}));
    }
    out.emplace_back(results::ok(std::move(contents)));
  }
  co_return results::ok(std::move(out));
}

}  // namespace verified_proxy

namespace json_serialization {

// Accepts the two forms of an eth_syncing answer: false, or an object with block numbers. A number
// the object omits stays 0.
void JsonCodec<web3::EthJson, verified_proxy::SyncingStatus>::read(web3::EthReader& r,
                                                                   verified_proxy::SyncingStatus& v) {
  // Clears what a reused `v` held, so that old block numbers do not survive a "false" or a partial
  // object.
  v = {};
  if (r.tokKind() == JsonValueKind::Bool) {
    bool b = false;
    r.readValue(b);
    // A bare true says that the server is syncing but gives no block numbers, so it is refused.
    if (b) r.raiseUnexpectedValue("syncing status object expected");
    return;
  }
  v.syncing = true;
  r.parseObject([&](std::string_view name) {
    if (name == "startingBlock") {
      v.startingBlock = web3::readQuantity(r);
    } else if (name == "currentBlock") {
      v.currentBlock = web3::readQuantity(r);
    } else if (name == "highestBlock") {
      v.highestBlock = web3::readQuantity(r);
    } else {
      // The value of an unknown member must still be consumed, or the reader would not stand at
      // the next name.
      r.skipSingleJsValue();
    }
  });
}

// Mirrors read: when not syncing, the block numbers are not written, whatever they hold.
void JsonCodec<web3::EthJson, verified_proxy::SyncingStatus>::write(web3::EthWriter& w,
                                                                    const verified_proxy::SyncingStatus& v) {
  if (!v.syncing) {
    w.writeBoolValue(false);
    return;
  }
  w.beginObject();
  w.writeMember("startingBlock", v.startingBlock);
  w.writeMember("currentBlock", v.currentBlock);
  w.writeMember("highestBlock", v.highestBlock);
  w.endObject();
}

}  // namespace json_serialization
