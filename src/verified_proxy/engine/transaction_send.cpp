#include "verified_proxy/engine/transaction_send.hpp"

#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"

namespace verified_proxy {

namespace {

// Where the transaction went last, and whether its answer is still owed:
// set when it is handed to a server, cleared by any answer but a lost one.
// A send the call step cut at its deadline keeps it.
struct Sending {
  const ExecutionApiBackend* to = nullptr;
  bool lost = false;
  // Set once a byte of the send to `to` may have reached it.
  std::shared_ptr<bool> written;
};

EngineFuture<Hash32> watched(std::shared_ptr<Sending> sending, EngineFuture<Hash32> calling) {
  co_await orvane::raises<orvane::CancelledError>();
  auto sent = co_await calling;
  sending->lost = !sent && answerMayBeLost(sent.error());
  co_return sent;
}

// The call step's call: the transaction handed to a server. It tells the
// step whether its last send wrote anything, so that one cut at the
// deadline while it connected counts as never sent.
struct SendCall {
  std::shared_ptr<Sending> sending;
  Bytes tx;
  EngineFuture<Hash32> operator()(ExecutionApiBackend& b) const {
    sending->to = &b;
    sending->lost = true;
    sending->written = std::make_shared<bool>(false);
    return watched(sending, b.sendRawTransactionNoting(tx, sending->written));
  }
  bool wrote() const { return sending->written && *sending->written; }
};

int64_t indexOf(const RpcVerificationEngine& engine, const ExecutionApiBackend* backend) {
  for (size_t i = 0; i < engine.backends.size(); ++i)
    if (engine.backends[i].get() == backend) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace

bool answerMayBeLost(const ErrorTuple& e) noexcept { return unreached(e) && !e.unsent() && !refusedByHttpStatus(e); }

EngineFuture<Attributed<Hash32>> sendTransaction(EngineRef engine, Bytes tx, Hash32 hash) {
  co_await orvane::raises<orvane::CancelledError>();
  auto sending = std::make_shared<Sending>();
  const SendCall send{sending, std::move(tx)};
  auto calling = callBackend(engine, BackendCapability::SendRawTransaction, send, "vp_frontend");
  auto sent = co_await calling;
  // Only a send that wrote something may have reached its server.
  const int64_t idx = sending->lost && send.wrote() ? indexOf(*engine, sending->to) : -1;
  if (sent || idx < 0) co_return sent;
  ErrorTuple failure = std::move(sent).error();
  auto asking = callAt(
      engine, idx, [hash](ExecutionApiBackend& b) { return b.eth_getTransactionByHash(hash); }, "vp_frontend");
  auto known = co_await asking;
  const std::string hashText = utils::to0xHex(hash.data);
  const std::string& name = engine->server(idx).name;
  const std::string server = name.empty() ? "its server" : name;
  const bool found = known && known.value() && known.value()->hash == hash;
  SVP_WARN("Transaction's answer lost, asked its server for it", topics = "vp_frontend", ("txHash", hashText),
           ("url", server), ("found", found), ("err", failure.errMsg));
  if (found) co_return results::ok(Attributed<Hash32>{hash, idx});
  const std::string why = known ? " does not know it: " : " could not be asked for it (" + known.error().errMsg + "): ";
  ErrorTuple e{EngineError::BackendFetchError,
               "the answer to transaction " + hashText + " was lost and " + server + why + failure.errMsg, idx};
  e.penalized = true;
  co_return results::err(std::move(e));
}

}  // namespace verified_proxy
