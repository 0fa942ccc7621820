#pragma once
// Serving threads of an HTTP JSON-RPC server. Each runs an event loop of
// its own that serves the connections handed to it: it reads and checks
// their requests (limits, hooks, bodies), decodes them and writes the
// answers, in order on each connection. The server's own loop keeps
// everything the router reaches: it accepts, hands each connection to the
// thread with the most room, routes every decoded request and hands the
// answer text back. Only plain data crosses between the loops (sockets,
// texts, decoded requests, numbers), each way through the receiving loop's
// locked queue and its wake-up; futures stay on the loop that made them. A
// text that does not decode, and a request the server's answerer takes
// (RpcHttpServer::answerHere), are answered on the thread, without the
// loop; from the stop on, every request goes to the loop, and from the end
// of its grace each is answered "shutting down" where it is seen. A request
// takes the same path here as on the loop (answerRequest,
// httpserver_parts.hpp), and gets the same answers.
//
// The listener's connection cap is shared out among the threads, and the
// request budget stays on the server's loop: a thread asks it to cover each
// large body, and what the body decodes into, there, whoever answers it.
// Calls in flight at a stop are the server's, as on a server without
// threads (finishInFlight).

#include <cstddef>
#include <memory>

#include "orvane/futures.hpp"

namespace json_rpc {

class RpcHttpServer;
class ServingThreads;
using ServingThreadsRef = std::shared_ptr<ServingThreads>;

// Starts `count` threads serving the listeners of `server` and starts
// accepting on them. Raises: RpcBindError when a thread cannot be started
// (those started are stopped again).
ServingThreadsRef startServingThreads(RpcHttpServer& server, size_t count);
// Stops accepting; the connections open go on being served.
void stopAccepting(ServingThreads& threads);
// Waits up to a second for the answers on their way to be written, closes
// every connection and ends the threads. Never fails.
orvane::Future<void> closeServingThreads(ServingThreadsRef threads);

}  // namespace json_rpc
