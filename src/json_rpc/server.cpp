/*
 * Drains the calls a stopping server still has open: it polls until they finish or `grace` runs
 * out, cancels the rest, then polls again for at most a second. It removes nothing from
 * `answering` itself.
 */
#include "json_rpc/server.hpp"

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"

namespace json_rpc {

orvane::Future<void> finishInFlight(RpcServerRef server, orvane::Duration grace) {
  // Bounded waits, polled: the answers are few and the stop is once.
  const orvane::Moment end = orvane::Moment::fromNow(grace);
  while (!server->answering.empty() && orvane::Moment::now() < end) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(10));
    co_await orvane::noCancel(pause);
  }
  server->shuttingDown = true;
  if (!server->answering.empty())
    SVP_INFO("Answering requests still open at the stop", topics = "jsonrpc server",
             ("count", server->answering.size()));
  // The id goes into `shutDown` before the cancellation is requested, so whoever sees the routing
  // end can already tell that the stop caused it.
  for (auto& [id, routing] : server->answering) {
    server->shutDown.insert(id);
    orvane::cancelSoon(routing);
  }
  const orvane::Moment written = orvane::Moment::fromNow(orvane::seconds(1));
  while (!server->answering.empty() && orvane::Moment::now() < written) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(10));
    co_await orvane::noCancel(pause);
  }
}

}  // namespace json_rpc
