// A TCP relay that puts a provider's distance between the proxy and an
// execution server: every byte is held `delayMs` (25 unless set) in each
// direction, so one call sent straight through it takes one round trip of
// twice that. It reads the HTTP/1.1 stream passing through (WebSocket
// frames after an upgrade too) and counts, since the last `reset()`:
//   requests     HTTP requests (a JSON-RPC batch is one) and WebSocket
//                messages from the client
//   calls        the JSON-RPC calls in them (a batch's each)
//   connections  connections accepted
//   roundTrips   the length of the longest chain of requests in which each
//                was sent only after the answer to the one before it had
//                been handed to the client: a request's depth is one more
//                than the greatest depth of the requests whose answers
//                were delivered in whole before its first byte arrived
//   methods      the calls by method
// The count follows the order of the bytes, not their times: a request sent
// beside another is of the same depth however late it is, as long as no
// answer came in between.
//
// usage (as a module): const r = await startRelay(upstreamUrl, { delayMs });
// r.url, r.reset(), r.counts(), r.inFlight(), r.close().

import net from "node:net";

// A reader of one direction of an HTTP/1.1 stream: `onStart()` at the
// first byte of each message, `onMessage(head, body)` once it is whole
// (`head`: { start, headers }, `body` a Buffer). Messages whose length is
// the connection's end are closed by `end()`. After a 101 answer the
// stream is WebSocket frames: `onFrame(opcode, payload, fin)` for each.
class HttpReader {
  constructor({ responses, onStart, onMessage, onFrame }) {
    Object.assign(this, { responses, onStart, onMessage, onFrame });
    this.buf = Buffer.alloc(0);
    this.msg = null;
    this.ws = false;
    this.headRequests = []; // for responses: which answers have no body
  }

  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    for (;;) {
      if (this.ws) {
        if (!this.frame()) return;
        continue;
      }
      if (!this.msg) {
        if (this.buf.length === 0) return;
        this.msg = { phase: "head", parts: [] };
        this.onStart?.();
      }
      if (!this.step()) return;
    }
  }

  // One step of the message under way; false when more bytes are needed.
  step() {
    const m = this.msg;
    if (m.phase === "head") {
      const end = this.buf.indexOf("\r\n\r\n");
      if (end < 0) return false;
      const lines = this.buf.subarray(0, end).toString("latin1").split("\r\n");
      this.buf = this.buf.subarray(end + 4);
      const headers = {};
      for (const l of lines.slice(1)) {
        const i = l.indexOf(":");
        if (i > 0) headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
      }
      m.head = { start: lines[0], headers };
      const status = this.responses ? Number(lines[0].split(" ")[1]) : 0;
      const te = (headers["transfer-encoding"] ?? "").toLowerCase();
      if (this.responses && (status === 101 || (status >= 100 && status < 200) || status === 204 || status === 304)) {
        m.phase = "done";
        m.informational = status < 200 && status !== 101;
        m.upgraded = status === 101;
      } else if (!this.responses && (headers.upgrade ?? "").toLowerCase() === "websocket") {
        // The client sends no more HTTP on it: frames follow the answer.
        m.phase = "done";
        m.upgraded = true;
      } else if (te.includes("chunked")) {
        m.phase = "chunk-size";
      } else if (headers["content-length"] !== undefined) {
        m.remaining = Number(headers["content-length"]);
        m.phase = m.remaining > 0 ? "body" : "done";
      } else if (this.responses) {
        m.phase = "to-close";
      } else {
        m.phase = "done";
      }
    }
    if (m.phase === "body") {
      const take = Math.min(m.remaining, this.buf.length);
      m.parts.push(this.buf.subarray(0, take));
      this.buf = this.buf.subarray(take);
      m.remaining -= take;
      if (m.remaining > 0) return false;
      m.phase = "done";
    }
    while (m.phase === "chunk-size" || m.phase === "chunk" || m.phase === "chunk-end" || m.phase === "trailer") {
      if (m.phase === "chunk-size") {
        const end = this.buf.indexOf("\r\n");
        if (end < 0) return false;
        const size = parseInt(this.buf.subarray(0, end).toString("latin1").split(";")[0], 16);
        this.buf = this.buf.subarray(end + 2);
        if (size === 0) m.phase = "trailer";
        else Object.assign(m, { phase: "chunk", remaining: size });
      } else if (m.phase === "chunk") {
        const take = Math.min(m.remaining, this.buf.length);
        m.parts.push(this.buf.subarray(0, take));
        this.buf = this.buf.subarray(take);
        m.remaining -= take;
        if (m.remaining > 0) return false;
        m.phase = "chunk-end";
      } else if (m.phase === "chunk-end") {
        if (this.buf.length < 2) return false;
        this.buf = this.buf.subarray(2);
        m.phase = "chunk-size";
      } else {
        const end = this.buf.indexOf("\r\n");
        if (end < 0) return false;
        const line = this.buf.subarray(0, end);
        this.buf = this.buf.subarray(end + 2);
        if (line.length === 0) m.phase = "done";
      }
    }
    if (m.phase === "to-close") {
      m.parts.push(this.buf);
      this.buf = Buffer.alloc(0);
      return false;
    }
    this.msg = null;
    if (m.upgraded) this.ws = true;
    if (!m.informational) this.onMessage?.(m.head, Buffer.concat(m.parts), m);
    else this.msg = null;
    return true;
  }

  end() {
    if (this.msg?.phase === "to-close") {
      const m = this.msg;
      this.msg = null;
      this.onMessage?.(m.head, Buffer.concat(m.parts), m);
    }
  }

  // One WebSocket frame, if whole; false when more bytes are needed.
  frame() {
    const b = this.buf;
    if (b.length < 2) return false;
    let len = b[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (b.length < 4) return false;
      len = b.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (b.length < 10) return false;
      len = Number(b.readBigUInt64BE(2));
      at = 10;
    }
    const masked = (b[1] & 0x80) !== 0;
    const maskAt = at;
    if (masked) at += 4;
    if (b.length < at + len) return false;
    const payload = Buffer.from(b.subarray(at, at + len));
    if (masked) for (let i = 0; i < len; i++) payload[i] ^= b[maskAt + (i % 4)];
    this.buf = b.subarray(at + len);
    this.onFrame?.(b[0] & 0x0f, payload, (b[0] & 0x80) !== 0);
    return true;
  }
}

// The calls of a JSON-RPC request body: [{ method, id }].
function callsOf(body) {
  try {
    const j = JSON.parse(body.toString());
    return (Array.isArray(j) ? j : [j]).map((c) => ({ method: c?.method ?? "?", id: c?.id }));
  } catch {
    return [{ method: "?", id: undefined }];
  }
}

export async function startRelay(upstream, { delayMs = 25 } = {}) {
  const { hostname, port } = new URL(upstream);
  let epoch = 0;
  let c = null;
  const sockets = new Set();
  const reset = () => {
    epoch++;
    c = { requests: 0, calls: 0, connections: 0, roundTrips: 0, methods: {}, delivered: 0, open: 0 };
  };
  reset();

  const server = net.createServer((client) => {
    c.connections++;
    const upstreamSocket = net.connect(Number(port), hostname);
    sockets.add(client).add(upstreamSocket);
    // Requests waiting for their answers, in order (HTTP/1.1 answers in
    // order); after an upgrade, WebSocket messages by their JSON-RPC id.
    const waiting = [];
    const wsWaiting = new Map();
    let current = null; // the request whose bytes are arriving
    let wsMessage = [];
    let wsUpMessage = [];
    const startRequest = () => {
      const depth = c.delivered + 1;
      const r = { epoch, depth, calls: [] };
      c.roundTrips = Math.max(c.roundTrips, depth);
      c.open++;
      return r;
    };
    const counted = (r, calls) => {
      if (r.epoch !== epoch) return;
      c.requests++;
      c.calls += calls.length;
      for (const { method } of calls) c.methods[method] = (c.methods[method] ?? 0) + 1;
    };
    // An answer handed to the client in whole: later requests hang on it.
    const delivered = (r) => {
      if (!r || r.epoch !== epoch) return;
      c.delivered = Math.max(c.delivered, r.depth);
      c.open--;
    };

    const requests = new HttpReader({
      responses: false,
      onStart: () => {
        current = startRequest();
      },
      onMessage: (head, body) => {
        const r = current;
        current = null;
        const upgrade = (head.headers.upgrade ?? "").toLowerCase() === "websocket";
        r.upgrade = upgrade;
        if (!upgrade) counted(r, callsOf(body));
        waiting.push(r);
      },
      onFrame: (opcode, payload, fin) => {
        if (opcode === 0x8 || opcode === 0x9 || opcode === 0xa) return;
        wsMessage.push(payload);
        if (!fin) return;
        const body = Buffer.concat(wsMessage);
        wsMessage = [];
        const r = current ?? startRequest();
        current = null;
        const calls = callsOf(body);
        counted(r, calls);
        wsWaiting.set(JSON.stringify(calls[0]?.id ?? null), r);
      },
    });
    // After an upgrade a message's first byte is its frame's first byte.
    const requestBytes = (chunk) => {
      if (requests.ws && requests.buf.length === 0 && chunk.length > 0 && !current) current = startRequest();
      requests.push(chunk);
    };

    const answers = new HttpReader({ responses: true });
    // The answers that each chunk completes, delivered with it.
    let completed = [];
    answers.onMessage = () => {
      const r = waiting.shift();
      completed.push(r);
    };
    answers.onFrame = (opcode, payload, fin) => {
      if (opcode === 0x8 || opcode === 0x9 || opcode === 0xa) return;
      wsUpMessage.push(payload);
      if (!fin) return;
      const body = Buffer.concat(wsUpMessage);
      wsUpMessage = [];
      let id = null;
      try {
        const j = JSON.parse(body.toString());
        id = JSON.stringify((Array.isArray(j) ? j[0]?.id : j?.id) ?? null);
      } catch {}
      const r = wsWaiting.get(id);
      if (r) {
        wsWaiting.delete(id);
        completed.push(r);
      }
    };

    const hold = (fn) => setTimeout(fn, delayMs);
    client.on("data", (chunk) => {
      requestBytes(chunk);
      hold(() => upstreamSocket.destroyed || upstreamSocket.write(chunk));
    });
    upstreamSocket.on("data", (chunk) => {
      answers.push(chunk);
      const done = completed;
      completed = [];
      hold(() => {
        if (!client.destroyed) client.write(chunk);
        for (const r of done) delivered(r);
      });
    });
    client.on("end", () => hold(() => upstreamSocket.end()));
    upstreamSocket.on("end", () => {
      answers.end();
      const done = completed;
      completed = [];
      hold(() => {
        for (const r of done) delivered(r);
        client.end();
      });
    });
    const close = () => {
      hold(() => {
        client.destroy();
        upstreamSocket.destroy();
      });
      sockets.delete(client);
      sockets.delete(upstreamSocket);
    };
    client.on("error", close);
    upstreamSocket.on("error", close);
    client.on("close", close);
    upstreamSocket.on("close", close);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    wsUrl: url.replace(/^http/, "ws"),
    reset,
    counts: () => ({ requests: c.requests, calls: c.calls, connections: c.connections, roundTrips: c.roundTrips,
      methods: { ...c.methods } }),
    // Requests of this count asked and not yet answered.
    inFlight: () => c.open,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}
