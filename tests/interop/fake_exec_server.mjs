// A fake execution server in front of an upstream one (the local chain's
// anvil, local_chain.mjs) that misbehaves on a cue, as honest providers
// fail: the rigs of servers that answer, then do not, share it.

import http from "node:http";

// A server in front of `upstream`. `cue(steps)` queues misbehaviours, each
// `{ act, times, method }`, taken in order by the requests they apply to
// (those of `method` only, when given), `times` each; once they are taken
// it behaves as `steady(act)` says ("forward" unless set). The acts:
//   forward   the request goes to anvil, its answer comes back as it is
//   drop      the connection is destroyed, nothing answered
//   hang      the request is read and never answered, its connection
//             left open even once the server answers again (new requests
//             on new connections are answered then, as a node whose
//             stuck requests stay stuck)
//   503       HTTP 503 Service Unavailable
//   error     HTTP 200 with the JSON-RPC error object `error`
export async function fakeServer(upstream) {
  const s = { cues: [], steadyAct: { act: "forward" }, held: new Set(), asked: {}, log: [] };
  const next = (method) => {
    const head = s.cues[0];
    if (head && (!head.method || head.method === method)) {
      if (--head.times <= 0) s.cues.shift();
      return head;
    }
    return s.steadyAct;
  };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(parts).toString();
      let call = null;
      try {
        call = JSON.parse(body);
      } catch {}
      const method = Array.isArray(call) ? "batch" : call?.method ?? "?";
      s.asked[method] = (s.asked[method] ?? 0) + 1;
      const step = next(method);
      s.log.push(`${method} ${step.act}`);
      switch (step.act) {
        case "drop": return req.socket.destroy();
        case "hang":
          s.held.add(req.socket);
          return undefined;
        case "503":
          res.writeHead(503, "Service Unavailable", { "content-type": "text/plain" });
          return res.end("upstream overloaded");
        case "error":
          res.writeHead(200, { "content-type": "application/json" });
          return res.end(JSON.stringify({ jsonrpc: "2.0", id: call?.id ?? null, error: step.error }));
        default: {
          try {
            const r = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" }, body });
            const text = await r.text();
            res.writeHead(r.status, { "content-type": "application/json" });
            return res.end(text);
          } catch (e) {
            return req.socket.destroy();
          }
        }
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  s.url = `http://127.0.0.1:${server.address().port}`;
  s.cue = (steps) => s.cues.push(...steps.map((x) => ({ times: 1, ...x })));
  s.steady = (act, more = {}) => {
    s.steadyAct = { act, ...more };
  };
  s.close = () => {
    for (const socket of s.held) socket.destroy();
    server.closeAllConnections();
    server.close();
  };
  return s;
}
