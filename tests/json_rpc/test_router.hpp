/*
 * Builds a table of named coroutine handlers that take the request's parameters and answer with
 * raw JSON text. Parameter text is copied into the answer without being parsed, so a string keeps
 * its quotes. Failing handlers throw from inside their coroutine, leaving the conversion into an
 * error answer to whoever runs the router. Each call returns a fresh router, so a test can
 * register more methods on its own copy.
 */
#pragma once
// The router the JSON-RPC tests serve: echo, the failure kinds the router
// tells apart, and a method that answers after a delay.

#include <string>

#include "json_rpc/router.hpp"
#include "orvane/orvane.hpp"

namespace jrpctest {

using json_rpc::JsonString;
using json_rpc::RequestParamsRx;

// The first positional parameter, or null.
inline JsonString firstParam(const RequestParamsRx& p) {
  if (p.kind == json_rpc::RequestParamKind::rpPositional && !p.positional.empty())
    return JsonString{std::string(p.positional[0].param.text())};
  return JsonString{"null"};
}

// Takes the parameters by value because the second one is read after the sleep, when a reference
// to the caller's object could dangle. [100, "a"] answers "a" after 100 ms; [100] answers null; no
// parameters answer null after 0 ms.
inline orvane::Future<JsonString> slowEcho(RequestParamsRx params) {
  // [ms, value]: answers value after ms milliseconds.
  int64_t ms = params.positional.empty() ? 0 : std::stoll(std::string(params.positional[0].param.text()));
  co_await orvane::sleepAsync(orvane::milliseconds(ms));
  co_return params.positional.size() > 1 ? JsonString{std::string(params.positional[1].param.text())}
                                         : JsonString{"null"};
}

inline json_rpc::RpcRouter testRouter() {
  using namespace json_rpc;
  RpcRouter r;
  register_(r, "echo", [](RequestParamsRx p) -> orvane::Future<JsonString> { co_return firstParam(p); });
  register_(r, "eth_chainId", [](RequestParamsRx) -> orvane::Future<JsonString> { co_return JsonString{"\"0x1\""}; });
  register_(r, "slow", slowEcho);
  register_(r, "failParams", [](RequestParamsRx) -> orvane::Future<JsonString> {
    // The unreachable co_return below makes this lambda a coroutine; without it the throw would
    // leave the handler call itself instead of going through the future.
    throw ParamsMismatchError("bad \"address\"");
    co_return JsonString{};
  });
  register_(r, "failApp", [](RequestParamsRx) -> orvane::Future<JsonString> {
    throw ApplicationError("custom failure", 3);
    co_return JsonString{};
  });
  register_(r, "failAppData", [](RequestParamsRx) -> orvane::Future<JsonString> {
    throw ApplicationError("custom failure", -31000, JsonString{"{\"k\":[1]}"});
    co_return JsonString{};
  });
  register_(r, "failRemote", [](RequestParamsRx) -> orvane::Future<JsonString> {
    throw RpcServerError("upstream secret", RpcOrigin::remote, -32005, JsonString{"\"upstream data\""});
    co_return JsonString{};
  });
  register_(r, "failLocal", [](RequestParamsRx) -> orvane::Future<JsonString> {
    throw RpcResponseError("local reason", RpcOrigin::local, -32010, JsonString{"7"});
    co_return JsonString{};
  });
  // Ends cancelled without being asked: what it waited on was cancelled.
  register_(r, "cancelledInside", [](RequestParamsRx) -> orvane::Future<JsonString> {
    auto waiting = orvane::sleepAsync(orvane::seconds(10));
    // Cancelled before it is awaited, so the ten seconds never pass.
    orvane::cancelSoon(waiting);
    co_await waiting;
    co_return JsonString{"null"};
  });
  register_(r, "fail", [](RequestParamsRx) -> orvane::Future<JsonString> {
    throw results::ValueError("it broke");
    co_return JsonString{};
  });
  return r;
}

}  // namespace jrpctest
