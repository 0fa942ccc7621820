// A fake execution server over WebSocket in front of an upstream one (the
// local chain's anvil, local_chain.mjs) that misbehaves on a cue, as
// WebSocket providers fail: a connection a NAT or a balancer forgot, a
// server that sheds load by closing connections. Built on the `ws`
// package, which answers pings as every server does.

import http from "node:http";
import { WebSocketServer } from "ws";
import { withCues } from "./cues.mjs";

// A server in front of `upstream`, misbehaving on a cue (cues.mjs: `cue`,
// `rule`, `steady`), a request's method being its JSON-RPC method ("batch"
// for a batch) and its body the JSON it sent. The acts:
//   forward   the request goes to anvil, its answer comes back (`delayMs`
//             later, when set)
//   silent    the connection the request came on goes silent: nothing more
//             is read from it or sent on it (no answer, no pong), and it is
//             never closed, as a flow a NAT forgot; new connections are
//             served
//   shed      the connection is closed with 1013 Try Again Later instead
//             of an answer; with `every: n`, only every n-th request the
//             server receives is (the others are forwarded)
//   close     the connection is closed with `code` and `reason` ("closed
//             by the fake" unless set) instead of an answer
//   forward-shed  the request goes to anvil (a transaction is taken), and
//             the connection is closed with 1013 instead of an answer
//   null-id   answered with the error object `error` (-32700 "Parse
//             error" unless set) under a null id, as a server answers a
//             request it could not read, once another request waits on the
//             connection, whose answer is held until it is sent
//   stall     anvil's answer is begun, its frame's head and half its
//             payload, and the connection then goes silent as above
// `silenceAll()` makes every open connection silent at once, idle or not.
// With `maxPayload`, a message larger than that many bytes is refused as the
// `ws` package refuses it: the connection closed with 1009 before the
// message is read (counted in `tooBig`).
// It counts `asked` by method, `requests`, `connections`, `pings` (pings
// received), `closes` (its closes) and `answered` (answers sent), and keeps
// `events`: each request's { method, act, at (ms), connection (its number) }.
export async function fakeWsServer(upstream, { maxPayload } = {}) {
  const s = { asked: {}, requests: 0, connections: 0, pings: 0, closes: 0, tooBig: 0, answered: 0, log: [],
    events: [] };
  withCues(s);
  const open = new Set();
  const silence = (c) => {
    c.silent = true;
    c.socket.pause();
  };
  const server = http.createServer((req, res) => {
    res.writeHead(426, { "content-type": "text/plain" });
    res.end("WebSocket only");
  });
  const wss = new WebSocketServer({ server, perMessageDeflate: false, ...(maxPayload ? { maxPayload } : {}) });
  wss.on("connection", (ws, req) => {
    s.connections++;
    // `waiting`: requests read and not yet answered; `held`: the answers
    // held until a null-id error is sent.
    const c = { ws, socket: req.socket, silent: false, number: s.connections, waiting: 0, held: null };
    open.add(c);
    ws.on("close", () => open.delete(c));
    ws.on("error", (e) => {
      if (e.code === "WS_ERR_UNSUPPORTED_MESSAGE_LENGTH") s.tooBig++;
    });
    ws.on("ping", () => {
      if (!c.silent) s.pings++;
    });
    ws.on("message", async (data) => {
      if (c.silent) return;
      const body = data.toString();
      let call = null;
      try {
        call = JSON.parse(body);
      } catch {}
      const method = Array.isArray(call) ? "batch" : call?.method ?? "?";
      s.asked[method] = (s.asked[method] ?? 0) + 1;
      s.requests++;
      c.waiting++;
      let step = s.next(method, body);
      if (step.act === "shed" && step.every && s.requests % step.every !== 0) step = { act: "forward" };
      s.log.push(`${method} ${step.act}`);
      s.events.push({ method, act: step.act, at: Date.now(), connection: c.number });
      const shed = () => {
        s.closes++;
        ws.close(1013, "Try Again Later");
      };
      switch (step.act) {
        case "silent": return silence(c);
        case "shed": return shed();
        case "close":
          s.closes++;
          return ws.close(step.code, step.reason ?? "closed by the fake");
        case "null-id": {
          let sent;
          c.held = new Promise((r) => {
            sent = r;
          });
          while (c.waiting < 2 && ws.readyState === ws.OPEN) await new Promise((r) => setTimeout(r, 10));
          c.waiting--;
          if (!c.silent && ws.readyState === ws.OPEN) {
            s.answered++;
            ws.send(JSON.stringify({ jsonrpc: "2.0", id: null,
              error: step.error ?? { code: -32700, message: "Parse error" } }));
          }
          c.held = null;
          return sent();
        }
        default: break;
      }
      let text;
      try {
        const r = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" }, body });
        text = await r.text();
      } catch {
        return ws.terminate();
      }
      if (step.act === "forward-shed") return shed();
      if (step.delayMs) await new Promise((r) => setTimeout(r, step.delayMs));
      if (c.held) await c.held;
      c.waiting--;
      if (step.act === "stall") {
        const payload = Buffer.from(text);
        const n = payload.length;
        const head = n < 126 ? Buffer.from([0x81, n]) : n < 65536 ? Buffer.from([0x81, 126, n >> 8, n & 255]) :
          Buffer.concat([Buffer.from([0x81, 127]), (() => {
            const b = Buffer.alloc(8);
            b.writeBigUInt64BE(BigInt(n));
            return b;
          })()]);
        c.socket.write(Buffer.concat([head, payload.subarray(0, Math.floor(n / 2))]));
        return silence(c);
      }
      if (c.silent || ws.readyState !== ws.OPEN) return undefined;
      s.answered++;
      return ws.send(text);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  s.url = `ws://127.0.0.1:${server.address().port}`;
  s.silenceAll = () => {
    for (const c of open) silence(c);
  };
  s.close = () => {
    for (const c of open) c.socket.destroy();
    wss.close();
    server.closeAllConnections();
    server.close();
  };
  return s;
}
