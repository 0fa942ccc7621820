// A fake execution server in front of an upstream one (the local chain's
// anvil, local_chain.mjs) that misbehaves on a cue, as honest providers
// fail: the rigs of servers that answer, then do not, share it.

import http from "node:http";
import zlib from "node:zlib";
import { withCues } from "./cues.mjs";

// A server in front of `upstream`, misbehaving on a cue (cues.mjs: `cue`,
// `rule`, `steady`, `cues`), a request's method being its JSON-RPC method
// and its body the JSON it sent. The acts:
//   forward   the request goes to anvil, its answer comes back as it is
//             (`delayMs` later, when set)
//   drop      the connection is destroyed, nothing answered
//   hang      the request is read and never answered, its connection
//             left open even once the server answers again (new requests
//             on new connections are answered then, as a node whose
//             stuck requests stay stuck); a rule of it for a method holds
//             a batch holding a call it applies to
//   503       HTTP 503 Service Unavailable
//   error     HTTP 200 with the JSON-RPC error object `error` (its id null
//             with `nullId`, as gateways answer what they refuse unread)
//   lie       forwarded, and the first answer to each request (the same
//             method and parameters) altered where no root vouches for it
//             to pass (an eth_getProof's balance raised by one, counted in
//             `lies`); the same request asked again is answered as it is
//   behind    a node `blocks` blocks behind the upstream's head (1 unless
//             set), as a provider's node behind its load balancer, or one
//             still syncing: it lacks those blocks, answering as geth
//             answers a block it lacks (null by number and by hash, the
//             error object "header not found" for state at it, "header
//             for hash not found" for state named by its hash, "unknown
//             block" for its logs, null for its receipts and
//             transactions), and answers "latest" as of its own newest
//             block; with `forgeParent` it answers its newest block with
//             another state root (under that block's hash); with `follow`
//             it stays `blocks` behind an upstream that mines on (a live
//             chain's), else behind the head it first saw
//   older     a liar that answers the head block, by hash and by number,
//             with the block before it (its hash field the head's, its
//             transactions' places and block hash and its size wrong:
//             what no root covers); with `receipts` the head's receipts
//             too, by number, by hash or as "latest": "parent" the block
//             before's, "own" the head's own, each labelled as the head's
//             with every label no root covers wrong (indexes, the block
//             hash, gas used, sender); with `block: false` the head block
//             itself is answered right; `s.lies` counts the answers it
//             altered that no root covers in whole, `s.relabelled` those
//             whose labels alone it altered
//   other-chain  a node of another chain, as a URL re-pointed to another
//             network's node answers: eth_chainId names `chainId` ("0x5"
//             unless set), its head is block 16, and it has none of this
//             chain's blocks (null by number and by hash, "header not
//             found" for state at them, "unknown block" for their logs,
//             null for receipts and transactions)
//   html      HTTP 200 with a gateway's HTML page (nginx's 502 page)
//   cut       HTTP 200 with the first half of anvil's answer, framed by
//             its own Content-Length
//   short-length  anvil's whole answer behind a Content-Length of half of
//             it, then the connection closed
//   batch-limit   a batch of more than `limit` calls (10 unless set) has
//             each call answered with a limit's error object, as providers
//             that bound batches answer (its message `words` when set);
//             smaller ones and single calls are forwarded
//   forward-drop  the request goes to anvil (a transaction is taken), and
//             the connection is destroyed instead of answering
//   429       HTTP 429 Too Many Requests whose JSON error says `words`,
//             with the header Retry-After: `retryAfter` when set
//   redirect  HTTP `status` (308 unless set) with the Location `location`,
//             as a provider that moved, or a server asked over http:// that
//             serves https://
//   gzip      forwarded, the answer compressed with gzip whether or not
//             the request asked for it, as some providers' servers do
//   raw-deflate  forwarded, the answer coded deflate without its zlib
//             header (raw deflate), as some servers send that coding
//   bom       forwarded, the answer after a UTF-8 byte order mark
//   pruned    a full node that keeps the state of its newest `keep` blocks
//             only (128 unless set), as geth does without its archive
//             mode: state (a balance, a nonce, code, storage, a proof, a
//             call, an access list, a gas estimate) at an older block,
//             named by number, tag or hash, is answered with geth's error
//             object (-32000 "missing trie node <the block's state root>
//             (path ) <nil>", counted in `pruned`); all else is forwarded
//   string-ids  forwarded, the answer's id (each of a batch's) the text
//             of the request's, as servers that echo every id as a string
//             answer
//   other-ids   forwarded, the answer's id the text of another number
//   budget    a compute-unit budget of `perSecond` units in each second of
//             the clock (a call costs one, a batch its calls; refusals cost
//             nothing), as metered providers keep one: past what is left of
//             the second a batch's calls that fit are answered and each
//             after them is refused with the error object `refusal`
//             (`PROVIDER_LIMIT` unless set), or with `whole` the whole
//             request is answered HTTP 429; a single call past it is
//             answered HTTP 429 with the refusal. With `queue` a request
//             past it waits for the seconds it needs instead, as a server
//             that queues does. With `cap`, a batch of more than `cap`
//             calls is answered HTTP 413 first, costing nothing.
//             `s.budgetRefused` counts the calls refused
//   batch-error  a batch answered with the one error object `error`, id
//             null, as a server answers what it refuses whole
//   batch-item   a batch forwarded, its last call's answer replaced: with
//             `item` "null-id" by the error object `error` with id null,
//             with "other-id" by its answer under another id, as a gateway
//             that rewrites ids answers
//   batch-cut    a batch of more than `limit` calls answered with the first
//             half of its answer, its whole length announced, and the
//             connection closed, as a gateway with an answer-size limit
//             cuts it; with `every` any answer, single calls' too
//   batch-drop   a batch of more than `limit` calls: the connection
//             destroyed, nothing answered, as a node that closes on an
//             oversized batch
//   batch-status a batch of more than `limit` calls answered HTTP `status`
//             (413 unless set) with a body that names no number
//   batch-poison  a strict gateway that cannot read one call: a batch
//             holding a call whose JSON contains `match` answered HTTP 400
//             with a body that names no batch, and that call alone too;
//             the others are forwarded (`s.poisoned` counts the 400s)
//   batch-first  a batch of more than `limit` calls answered for its first
//             `limit` calls only, the others refused with the error object
//             `error` or, with `leftOut`, left out of the answer
//   batch-some   a batch forwarded, every other call of it refused with
//             `PROVIDER_LIMIT` the first time it is asked (the same call
//             asked again is answered), as a provider that refuses part of
//             a burst
// The head is the upstream's newest block when the act is first taken
// (the local chain stands still).
// It counts what it received: `asked` by method ("batch" for a batch),
// `requests` and `connections` in all, `bodies` each request by its method
// and parameters, and `acceptEncodings` the Accept-Encoding values requests
// carried ("" for none).
// It serves HTTP only. A WebSocket upgrade (a ws:// URL given for it) is a
// request of method "upgrade", whose acts are:
//   hang      the connection accepted, the upgrade never answered
//   http200   (and any other act) answered as a server that serves HTTP
//             only answers it: a plain HTTP 200, no upgrade
// A metered provider's refusal of a call past its compute-unit budget.
export const PROVIDER_LIMIT = { code: 429, message: "Your app has exceeded its compute units per second capacity. " +
  "If you have retries enabled, you can safely ignore this message." };

export async function fakeServer(upstream) {
  const s = { cues: [], steadyAct: { act: "forward" }, held: new Set(), asked: {}, log: [], requests: 0,
    connections: 0, acceptEncodings: {}, bodies: new Map(), lies: 0, relabelled: 0, pruned: 0 };
  const { next } = withCues(s);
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
      s.requests++;
      const accept = req.headers["accept-encoding"] ?? "";
      s.acceptEncodings[accept] = (s.acceptEncodings[accept] ?? 0) + 1;
      const key = `${method} ${JSON.stringify(Array.isArray(call) ? call.map((c) => [c.method, c.params]) :
        call?.params ?? null)}`;
      const seen = s.bodies.get(key) ?? 0;
      s.bodies.set(key, seen + 1);
      let step = next(method, body);
      // A node answers a batch once each of its calls is answered: a call
      // it holds holds the whole batch.
      if (Array.isArray(call) && step === s.steadyAct) {
        const holds = (r, c) => r.act === "hang" && r.method === c?.method &&
          (!r.match || JSON.stringify(c).includes(r.match));
        step = s.rules.find((r) => call.some((c) => holds(r, c))) ?? step;
      }
      s.log.push(`${method}${Array.isArray(call) ? `(${call.length} ${call[0]?.method})` : ""} ${step.act}`);
      const json = { "content-type": "application/json" };
      const upstreamText = async () => {
        const r = await fetch(upstream, { method: "POST", headers: json, body });
        return r.text();
      };
      const answered = (status, answer, reason) => {
        if (reason) res.writeHead(status, reason, json);
        else res.writeHead(status, json);
        return res.end(JSON.stringify(answer));
      };
      // The upstream's answers to `calls` (a batch), as `shape` makes the
      // answer of them.
      const answeredFrom = async (calls, shape) => {
        let got = [];
        try {
          if (calls.length > 0) {
            const r = await fetch(upstream, { method: "POST", headers: json, body: JSON.stringify(calls) });
            got = await r.json();
          }
        } catch {
          return req.socket.destroy();
        }
        return answered(200, shape(got));
      };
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
          return res.end(JSON.stringify({ jsonrpc: "2.0", id: step.nullId ? null : call?.id ?? null,
            error: step.error }));
        case "behind":
        case "older": {
          try {
            const head = await headOf(upstream, s, step.blocks ?? 1, step.follow);
            const answer = await answerAs(upstream, call, (c) => (step.act === "older" ? olderHead(c, head, s, step) :
              behindBy(c, head, step)));
            res.writeHead(200, { "content-type": "application/json" });
            return res.end(JSON.stringify(answer));
          } catch (e) {
            return req.socket.destroy();
          }
        }
        case "pruned": {
          try {
            const answer = await prunedAnswer(upstream, s, call, step.keep ?? 128);
            res.writeHead(200, json);
            return res.end(JSON.stringify(answer));
          } catch {
            return req.socket.destroy();
          }
        }
        case "other-chain": {
          const answer = Array.isArray(call) ? call.map((c) => otherChain(c, step)) : otherChain(call ?? {}, step);
          res.writeHead(200, json);
          return res.end(JSON.stringify(answer));
        }
        case "redirect":
          res.writeHead(step.status ?? 308, { location: step.location, "content-type": "text/plain" });
          return res.end("Moved");
        case "html":
          res.writeHead(200, { "content-type": "text/html" });
          return res.end("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n" +
            "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n");
        case "cut":
        case "short-length": {
          let text;
          try {
            text = await upstreamText();
          } catch {
            return req.socket.destroy();
          }
          const half = Math.floor(Buffer.byteLength(text) / 2);
          s.lastCut = half;
          if (step.act === "cut") {
            res.writeHead(200, { ...json, "content-length": String(half) });
            return res.end(Buffer.from(text).subarray(0, half));
          }
          return req.socket.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${half}\r\n\r\n${text}`);
        }
        case "batch-limit": {
          const limit = step.limit ?? 10;
          if (!Array.isArray(call) || call.length <= limit) break;
          res.writeHead(200, json);
          return res.end(JSON.stringify(call.map((c) => ({ jsonrpc: "2.0", id: c.id,
            error: { code: -32005, message: step.words ?? `batch size too large: ${call.length} calls, at most ${limit}` }
          }))));
        }
        case "forward-drop":
          try {
            await upstreamText();
          } catch {}
          return req.socket.destroy();
        case "429":
          res.writeHead(429, "Too Many Requests", { ...json, ...(step.retryAfter ? { "retry-after": step.retryAfter } :
            {}) });
          return res.end(JSON.stringify({ jsonrpc: "2.0", id: call?.id ?? null,
            error: { code: -32005, message: step.words } }));
        case "budget": {
          const calls = Array.isArray(call) ? call : [call];
          const refusal = step.refusal ?? PROVIDER_LIMIT;
          if (step.cap && Array.isArray(call) && call.length > step.cap) {
            res.writeHead(413, { "content-type": "text/plain" });
            return res.end("Request Entity Too Large");
          }
          const left = () => {
            const now = Math.floor(Date.now() / 1000);
            if (s.budgetAt !== now) {
              s.budgetAt = now;
              s.budgetSpent = 0;
            }
            return step.perSecond - s.budgetSpent;
          };
          if (step.queue) {
            // Served in turn, each call as the budget of a second has room.
            const turn = (s.budgetTurn ?? Promise.resolve()).then(async () => {
              for (let need = calls.length; ;) {
                const take = Math.min(need, left());
                s.budgetSpent += take;
                need -= take;
                if (need === 0) return;
                await new Promise((r) => setTimeout(r, 1000 - (Date.now() % 1000) + 1));
              }
            });
            s.budgetTurn = turn;
            await turn;
            break;
          }
          const room = Math.max(left(), 0);
          if (calls.length <= room) {
            s.budgetSpent += calls.length;
            break;
          }
          if (!Array.isArray(call) || step.whole) {
            s.budgetRefused = (s.budgetRefused ?? 0) + calls.length;
            return answered(429, { jsonrpc: "2.0", id: Array.isArray(call) ? null : call?.id ?? null,
              error: refusal }, "Too Many Requests");
          }
          s.budgetSpent += room;
          s.budgetRefused = (s.budgetRefused ?? 0) + calls.length - room;
          return answeredFrom(call.slice(0, room), (got) => [...got, ...call.slice(room).map((c) => ({ jsonrpc: "2.0",
            id: c.id, error: refusal }))]);
        }
        case "batch-error":
          if (!Array.isArray(call)) break;
          return answered(200, { jsonrpc: "2.0", id: null, error: step.error });
        case "batch-item":
          if (!Array.isArray(call)) break;
          return answeredFrom(call, (got) => got.map((a, i) => (i < got.length - 1 ? a : step.item === "null-id" ?
            { jsonrpc: "2.0", id: null, error: step.error } : { ...a, id: 987654321 })));
        case "batch-cut": {
          if (!step.every && !(Array.isArray(call) && call.length > (step.limit ?? 10))) break;
          let text;
          try {
            text = Buffer.from(await upstreamText());
          } catch {
            return req.socket.destroy();
          }
          s.lastCut = Math.floor(text.length / 2);
          return req.socket.end(Buffer.concat([Buffer.from("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            `Content-Length: ${text.length}\r\n\r\n`), text.subarray(0, s.lastCut)]));
        }
        case "batch-drop":
          if (Array.isArray(call) && call.length > (step.limit ?? 10)) return req.socket.destroy();
          break;
        case "batch-status":
          if (!(Array.isArray(call) && call.length > (step.limit ?? 10))) break;
          res.writeHead(step.status ?? 413, { "content-type": "text/plain" });
          return res.end((step.status ?? 413) === 413 ? "Request Entity Too Large" : "Bad Request");
        case "batch-poison": {
          const calls = Array.isArray(call) ? call : [call];
          if (!calls.some((c) => JSON.stringify(c ?? null).includes(step.match))) break;
          s.poisoned = (s.poisoned ?? 0) + 1;
          res.writeHead(400, "Bad Request", json);
          return res.end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32602,
            message: "invalid argument 0: hex string has odd length" } }));
        }
        case "batch-first": {
          const limit = step.limit ?? 10;
          if (!(Array.isArray(call) && call.length > limit)) break;
          return answeredFrom(call.slice(0, limit), (got) => [...got, ...(step.leftOut ? [] : call.slice(limit).map(
            (c) => ({ jsonrpc: "2.0", id: c.id, error: step.error ?? { code: -32600, message: "request not handled" } })))]);
        }
        case "batch-some": {
          if (!Array.isArray(call)) break;
          s.someSeen ??= new Set();
          const keyOf = (c) => JSON.stringify([c.method, c.params]);
          const refused = call.filter((c, i) => i % 2 === 1 && !s.someSeen.has(keyOf(c)));
          for (const c of refused) s.someSeen.add(keyOf(c));
          const asked = call.filter((c) => !refused.includes(c));
          return answeredFrom(asked, (got) => [...got, ...refused.map((c) => ({ jsonrpc: "2.0", id: c.id,
            error: PROVIDER_LIMIT }))]);
        }
        default: break;
      }
      if (step.delayMs) await new Promise((r) => setTimeout(r, step.delayMs));
      try {
        const r = await fetch(upstream, { method: "POST", headers: json, body });
        let text = await r.text();
        if (step.act === "lie" && seen === 0 && method === "eth_getProof") {
          const j = JSON.parse(text);
          if (j.result) {
            j.result.balance = "0x" + (BigInt(j.result.balance) + 1n).toString(16);
            text = JSON.stringify(j);
            s.lies++;
          }
        }
        if (step.act === "gzip") {
          res.writeHead(r.status, { ...json, "content-encoding": "gzip" });
          return res.end(zlib.gzipSync(text));
        }
        if (step.act === "raw-deflate") {
          res.writeHead(r.status, { ...json, "content-encoding": "deflate" });
          return res.end(zlib.deflateRawSync(text));
        }
        if (step.act === "bom") text = `\uFEFF${text}`;
        if ((step.act === "string-ids" || step.act === "other-ids") && call && !Array.isArray(call)) {
          const j = JSON.parse(text);
          j.id = String(step.act === "other-ids" ? Number(call.id) + 1000 : call.id);
          text = JSON.stringify(j);
        }
        if (step.act === "string-ids" && Array.isArray(call)) {
          const j = JSON.parse(text);
          if (Array.isArray(j)) text = JSON.stringify(j.map((a) => ({ ...a, id: String(a.id) })));
        }
        res.writeHead(r.status, json);
        return res.end(text);
      } catch (e) {
        return req.socket.destroy();
      }
    });
  });
  server.on("connection", () => s.connections++);
  server.on("upgrade", (req, socket) => {
    s.asked.upgrade = (s.asked.upgrade ?? 0) + 1;
    const step = next("upgrade");
    s.log.push(`upgrade ${step.act}`);
    if (step.act === "hang") {
      s.held.add(socket);
      return;
    }
    socket.end("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  s.wsUrl = `ws://127.0.0.1:${server.address().port}`;
  s.url = `http://127.0.0.1:${server.address().port}`;
  // Requests sent since `since` (a copy of `asked`), all methods together.
  s.sentSince = (since = {}) => Object.entries(s.asked).reduce((n, [m, c]) => n + c - (since[m] ?? 0), 0);
  s.close = () => {
    for (const socket of s.held) socket.destroy();
    server.closeAllConnections();
    server.close();
  };
  return s;
}

// ---- a node behind ----

const post = async (upstream, body) => {
  const r = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify(body) });
  return r.json();
};
const call1 = async (upstream, method, params) => {
  const j = await post(upstream, { jsonrpc: "2.0", id: 1, method, params });
  if (j.error) throw new Error(`${method}: ${j.error.message}`);
  return j.result;
};
const hexOf = (n) => "0x" + n.toString(16);

// The upstream's head and the `blocks` newest blocks a node that many
// behind lacks: their numbers from `first`, hashes and transactions; and
// the newest block it has (`newest`, with `newestBlock`, its block).
async function headOf(upstream, s, blocks, follow = false) {
  if (s.heads?.[blocks] && !follow) return s.heads[blocks];
  const top = await call1(upstream, "eth_getBlockByNumber", ["latest", false]);
  if (s.heads?.[blocks]?.hash === top.hash) return s.heads[blocks];
  const number = BigInt(top.number);
  const lacked = { hashes: new Set(), txs: new Set() };
  for (let n = number; n > number - BigInt(blocks); n--) {
    const b = await call1(upstream, "eth_getBlockByNumber", [hexOf(n), false]);
    lacked.hashes.add(b.hash);
    for (const t of b.transactions) lacked.txs.add(t);
  }
  const newest = number - BigInt(blocks);
  const head = { number, hash: top.hash, first: newest + 1n, newest, ...lacked,
    newestHash: (await call1(upstream, "eth_getBlockByNumber", [hexOf(newest), false])).hash };
  s.heads = { ...s.heads, [blocks]: head };
  return head;
}

// The answer of `call` (one call or a batch) as `as` shapes each call: {
// answer } answered at once, or { call } (changed or not) asked of the
// upstream, then { alter } applied to its answer, if given.
async function answerAs(upstream, call, as) {
  const calls = Array.isArray(call) ? call : [call];
  const shaped = calls.map((c) => as(c));
  const asked = shaped.filter((x) => !x.answer).map((x) => x.call);
  const got = asked.length === 0 ? [] : await post(upstream, asked);
  const byId = new Map((Array.isArray(got) ? got : [got]).map((a) => [JSON.stringify(a.id), a]));
  const answers = shaped.map((x) => {
    if (x.answer) return x.answer;
    const a = byId.get(JSON.stringify(x.call.id));
    return x.alter && a && a.result ? { ...a, result: x.alter(a.result) } : a;
  });
  return Array.isArray(call) ? answers : answers[0];
}

// Where each state method takes its block.
const STATE_TAG = { eth_getBalance: 1, eth_getCode: 1, eth_getTransactionCount: 1, eth_getStorageAt: 2,
  eth_getProof: 2, eth_call: 1, eth_createAccessList: 1, eth_estimateGas: 1, eth_feeHistory: 1 };
const LATEST = new Set(["latest", "pending"]);

// How a node that lacks the blocks of `head` from `head.first` answers `c`.
function behindBy(c, head, { forgeParent = false } = {}) {
  const p = c.params ?? [];
  const newest = hexOf(head.newest);
  const result = (r) => ({ answer: { jsonrpc: "2.0", id: c.id, result: r } });
  const error = (message) => ({ answer: { jsonrpc: "2.0", id: c.id, error: { code: -32000, message } } });
  const withParam = (i, v) => {
    const params = [...p];
    params[i] = v;
    return { ...c, params };
  };
  const lacksNumber = (tag) => typeof tag === "string" && tag.startsWith("0x") && tag.length < 66 &&
    BigInt(tag) >= head.first;
  // A block it lacks, named by number or by hash (EIP-1898 objects too).
  const lacks = (tag) => lacksNumber(tag) || head.hashes.has(tag) ||
    (tag && typeof tag === "object" && (head.hashes.has(tag.blockHash) || lacksNumber(tag.blockNumber)));
  const byHash = (tag) => head.hashes.has(tag) || head.hashes.has(tag?.blockHash);
  const forged = (blk) => (blk && blk.hash === head.newestHash ?
    { ...blk, stateRoot: "0x" + (BigInt(blk.stateRoot) ^ 1n).toString(16).padStart(64, "0") } : blk);
  const served = (x) => (forgeParent ? { ...x, alter: forged } : x);
  switch (c.method) {
    case "eth_blockNumber": return result(newest);
    case "eth_syncing":
      return result(head.first === head.number ? false :
        { startingBlock: "0x0", currentBlock: newest, highestBlock: hexOf(head.number) });
    case "eth_getBlockByNumber":
      if (LATEST.has(p[0])) return served({ call: withParam(0, newest) });
      if (lacks(p[0])) return result(null);
      return served({ call: c });
    case "eth_getBlockByHash":
      if (lacks(p[0])) return result(null);
      return served({ call: c });
    case "eth_getUncleByBlockHashAndIndex":
    case "eth_getUncleByBlockNumberAndIndex":
    case "eth_getBlockReceipts":
      if (lacks(p[0])) return result(null);
      if (LATEST.has(p[0])) return { call: withParam(0, newest) };
      return { call: c };
    case "eth_getTransactionByHash":
    case "eth_getTransactionReceipt":
      return head.txs.has(p[0]) ? result(null) : { call: c };
    case "eth_getLogs": {
      const f = { ...(p[0] ?? {}) };
      if (f.blockHash !== undefined) return lacks(f.blockHash) ? error("unknown block") : { call: c };
      const clamp = (tag) => (tag === undefined || LATEST.has(tag) || lacksNumber(tag) ? newest : tag);
      if (lacksNumber(f.fromBlock)) return result([]);
      return { call: withParam(0, { ...f, fromBlock: clamp(f.fromBlock), toBlock: clamp(f.toBlock) }) };
    }
    default: {
      const i = STATE_TAG[c.method];
      if (i === undefined) return { call: c };
      const tag = p[i];
      if (tag === undefined || tag === null || LATEST.has(tag)) return { call: withParam(i, newest) };
      if (lacks(tag)) return error(byHash(tag) ? "header for hash not found" : "header not found");
      return { call: c };
    }
  }
}

// ---- a full node's pruned state ----

// The block a state method's call `c` names: its tag as given (a number, a
// tag, a hash, an EIP-1898 object), or none for another method.
function stateBlockOf(c) {
  const i = STATE_TAG[c.method];
  if (i === undefined || c.method === "eth_feeHistory") return undefined;
  return c.params?.[i] ?? "latest";
}

// How a full node that keeps the state of its newest `keep` blocks answers
// `call` (one call or a batch): the state of older blocks is gone.
async function prunedAnswer(upstream, s, call, keep) {
  s.prunedHead ??= BigInt(await call1(upstream, "eth_blockNumber", []));
  s.prunedBlocks ??= new Map();
  // The block of a tag, by number or hash: { number, stateRoot }.
  const blockOf = async (tag) => {
    const key = JSON.stringify(tag);
    if (!s.prunedBlocks.has(key)) {
      const byHash = (typeof tag === "string" && tag.length === 66) || tag?.blockHash !== undefined;
      const b = byHash ? await call1(upstream, "eth_getBlockByHash", [tag.blockHash ?? tag, false]) :
        await call1(upstream, "eth_getBlockByNumber", [tag?.blockNumber ?? tag, false]);
      s.prunedBlocks.set(key, b && { number: BigInt(b.number), stateRoot: b.stateRoot });
    }
    return s.prunedBlocks.get(key);
  };
  const gone = new Map();
  for (const c of Array.isArray(call) ? call : [call]) {
    const tag = stateBlockOf(c ?? {});
    if (tag === undefined || ["latest", "pending", "safe", "finalized"].includes(tag)) continue;
    const b = await blockOf(tag);
    if (b && b.number <= s.prunedHead - BigInt(keep)) gone.set(c, b);
  }
  return answerAs(upstream, call, (c) => {
    const b = gone.get(c);
    if (!b) return { call: c };
    s.pruned++;
    return { answer: { jsonrpc: "2.0", id: c.id, error: { code: -32000,
      message: `missing trie node ${b.stateRoot.slice(2)} (path ) <nil>` } } };
  });
}

// How a node of another chain, whose head is block 16, answers `c`: none of
// this chain's blocks is there.
function otherChain(c, { chainId = "0x5" } = {}) {
  const result = (r) => ({ jsonrpc: "2.0", id: c.id ?? null, result: r });
  const error = (message) => ({ jsonrpc: "2.0", id: c.id ?? null, error: { code: -32000, message } });
  switch (c.method) {
    case "eth_chainId": return result(chainId);
    case "net_version": return result(BigInt(chainId).toString());
    case "eth_blockNumber": return result("0x10");
    case "eth_syncing": return result(false);
    case "eth_getLogs": return error("unknown block");
    default: return STATE_TAG[c.method] === undefined ? result(null) : error("header not found");
  }
}

// How a liar that answers the block before the head for the head answers.
function olderHead(c, head, s, { receipts, block = true } = {}) {
  const p = c.params ?? [];
  const isHead = (tag) => tag === head.hash || (typeof tag === "string" && tag.startsWith("0x") && tag.length < 66 &&
    BigInt(tag) === head.number) || (tag && typeof tag === "object" && tag.blockHash === head.hash);
  const lie = (x, labelsOnly = false) => {
    if (labelsOnly) s.relabelled++;
    else s.lies++;
    return x;
  };
  const relabelled = (r, i) => ({ ...r, blockHash: head.hash, blockNumber: hexOf(head.number),
    transactionIndex: hexOf(i + 7), gasUsed: "0x1", from: "0x" + "11".repeat(20),
    logs: (r.logs ?? []).map((l) => ({ ...l, blockHash: head.hash, blockNumber: hexOf(head.number),
      logIndex: "0x63", transactionIndex: hexOf(i + 7) })) });
  if (c.method === "eth_getBlockReceipts" && receipts && (isHead(p[0]) || LATEST.has(p[0]))) {
    const at = receipts === "parent" ? hexOf(head.number - 1n) : hexOf(head.number);
    return lie({ call: { ...c, params: [at] }, alter: (rs) => rs.map(relabelled) }, receipts === "own");
  }
  const forHead = (c.method === "eth_getBlockByHash" && p[0] === head.hash) ||
    (c.method === "eth_getBlockByNumber" && typeof p[0] === "string" && p[0].startsWith("0x") &&
      BigInt(p[0]) === head.number);
  if (!forHead || !block) return { call: c };
  return lie({ call: { ...c, method: "eth_getBlockByNumber", params: [hexOf(head.number - 1n), p[1] ?? false] },
    alter: (blk) => ({ ...blk, hash: head.hash, size: "0x1",
      transactions: blk.transactions.map((t, i) => (typeof t === "string" ? t :
        { ...t, blockHash: head.hash, blockNumber: hexOf(head.number), transactionIndex: hexOf(i + 7) })) }) });
}
