// The proxy under attack on loopback: a table of hostile clients (and room
// for hostile servers), each run against a real proxy process with short
// limits. Every case asserts that the attacker gets its clear error, that
// the proxy's peak RSS stays under the case's bound, and that a second,
// well-behaved client's eth_chainId is answered throughout the attack.
//
// usage: node hostile.mjs <proxy binary> <case>     runs one case
//        node hostile.mjs --list                    prints the case names
// Exits 0 when every check of the case passed; prints each failed check.
//
// A case is an entry of CASES: `args` (extra proxy options), `rssMB` (the
// bound on the proxy's peak resident memory), optionally `nofile` (an
// open-file limit for the proxy) and `backend` (a function starting an
// execution server for it, returning {url, close}) and `prepare()` (what the
// attack needs built before the probe starts, such as large bodies), and
// `attack(proxy, prepared)`, which runs the attack and its own checks while
// the probe runs beside it.

import { readFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import http from "node:http";
import assert from "node:assert/strict";
import { check, fail, finish } from "./checks.mjs";
import { spawnChild, step, within } from "./driver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TRUSTED_ROOT = "0x" + "00".repeat(31) + "01";
const CHAIN_ID_CALL = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] });

// ---- the proxy process ----

// The proxy with an HTTP and a WebSocket listener on free ports. Its
// backends are unreachable unless the case starts one: eth_chainId needs
// none. `nofile` lowers the proxy's open-file limit before it starts.
async function startProxy(args, { nofile, exec } = {}) {
  const argv = ["--listen-url=http://127.0.0.1:0", "--listen-url=ws://127.0.0.1:0",
    `--execution-api-url=${exec ?? "http://127.0.0.1:1"}`, "--beacon-api-url=http://127.0.0.1:1",
    `--trusted-block-root=${TRUSTED_ROOT}`, ...args];
  const [cmd, cmdArgs] = nofile ? ["prlimit", [`--nofile=${nofile}:${nofile}`, "--", binary, ...argv]] : [binary, argv];
  const proc = spawnChild(cmd, cmdArgs, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const urls = await within(120000, "the proxy's listening lines", new Promise((resolve, reject) => {
    const found = [];
    proc.stdout.on("data", (d) => {
      out += d;
      for (const m of out.matchAll(/JSON-RPC frontend serving\s.*url=(\w+):\/\/\S+ address=(\S+)/g)) {
        const u = `${m[1]}://${m[2]}`;
        if (!found.includes(u)) found.push(u);
      }
      if (found.length === 2) resolve(found);
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited early (${JSON.stringify(e)}):\n${out}`)));
  }));
  const http = urls.find((u) => u.startsWith("http"));
  const ws = urls.find((u) => u.startsWith("ws"));
  const [host, port] = http.slice("http://".length).split(":");
  const wsPort = Number(ws.slice("ws://".length).split(":")[1]);
  return { proc, http, ws, host, port: Number(port), wsPort, exited, output: () => out };
}

function status(pid) {
  const s = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (k) => Number(s.match(new RegExp(`${k}:\\s+(\\d+)`))[1]);
  return { rssMB: kb("VmRSS") / 1024, peakMB: kb("VmHWM") / 1024 };
}

// ---- the well-behaved client ----

// One eth_chainId over a new connection; the answer text, or an error.
function chainId(port, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "POST", path: "/", agent: false,
      headers: { "content-type": "application/json", "content-length": Buffer.byteLength(CHAIN_ID_CALL) } },
    (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(body));
      res.on("error", reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on("error", reject);
    req.end(CHAIN_ID_CALL);
  });
}

// Asks eth_chainId every 100 ms until stopped; every answer must be the
// chain id.
function startProbe(proxy) {
  const state = { stop: false, answered: 0, failures: [], slowestMs: 0 };
  state.done = (async () => {
    while (!state.stop) {
      try {
        const started = Date.now();
        const body = await chainId(proxy.port);
        state.slowestMs = Math.max(state.slowestMs, Date.now() - started);
        if (JSON.parse(body).result === "0x1") state.answered++;
        else state.failures.push(`unexpected answer ${body.slice(0, 200)}`);
      } catch (e) {
        state.failures.push(String(e.message ?? e));
      }
      await sleep(100);
    }
  })();
  return state;
}

// ---- attackers ----

// A raw connection that records what it receives and when it ends.
function rawSocket(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => resolve(c));
    const c = { s, received: "", ended: false };
    c.closed = new Promise((r) => s.on("close", () => { c.ended = true; r(); }));
    s.on("data", (d) => (c.received += d.toString("latin1")));
    s.on("error", () => {});
    s.once("error", reject);
  });
}

// Writes `bytes` one at a time, `ms` apart, until done or the server closes.
async function trickle(c, bytes, ms) {
  for (let i = 0; i < bytes.length && !c.ended; i++) {
    c.s.write(bytes.slice(i, i + 1));
    await Promise.race([sleep(ms), c.closed]);
  }
}

const statusLine = (text) => text.slice(0, text.indexOf("\r\n"));

// A WebSocket client that never answers pings, recording how it was closed.
async function silentWs(url, options = {}) {
  const ws = new WebSocket(url, { autoPong: false, ...options });
  const closed = new Promise((r) => ws.on("close", (code) => r(code)));
  ws.on("error", () => {});
  await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
  return { ws, closed };
}

// Sends `text` as one message in frames of `frame` bytes.
function sendFragmented(ws, text, frame) {
  const data = Buffer.isBuffer(text) ? text : Buffer.from(text);
  for (let i = 0; i < data.length; i += frame)
    ws.send(data.subarray(i, i + frame), { fin: i + frame >= data.length, binary: false });
}

function batchOf(n) {
  const parts = [];
  for (let i = 0; i < n; i++) parts.push(`{"jsonrpc":"2.0","id":${i},"method":"eth_chainId"}`);
  return "[" + parts.join(",") + "]";
}

// A call whose one (ignored) parameter makes the message `mb` MiB long.
const callOfSize = (mb) => `{"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":["0x${"ab".repeat(mb * 512 * 1024)}"]}`;

async function post(port, body, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "POST", path: "/", agent: false,
      headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) } },
    (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error("no answer")));
    req.on("error", reject);
    req.end(body);
  });
}

// A batch of `calls` eth_call, each overriding `slots` storage slots of one
// account (about 138 bytes a slot): 100 × 4,096 is some 54 MiB.
function overrideBatch(calls, slots) {
  const word = (i) => `"0x${i.toString(16).padStart(64, "0")}"`;
  const diff = Array.from({ length: slots }, (_, i) => `${word(i)}:${word(i + 1)}`).join(",");
  const params = `[{"to":"0x${"11".repeat(20)}","data":"0x"},"latest",{"0x${"22".repeat(20)}":{"stateDiff":{${diff}}}}]`;
  const parts = Array.from({ length: calls }, (_, i) => `{"jsonrpc":"2.0","id":${i},"method":"eth_call","params":${params}}`);
  return Buffer.from("[" + parts.join(",") + "]");
}

// `connections` clients posting `body` one after another on kept
// connections for `ms`: each answer's status and text, and each post that
// failed (one not answered within `timeoutMs` among them).
async function postFor(port, body, connections, ms, timeoutMs = 60000) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const end = Date.now() + ms;
  const answers = [];
  const failures = [];
  const one = () => new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port, method: "POST", path: "/", agent,
      headers: { "content-type": "application/json", "content-length": body.length } }, (res) => {
      const chunks = [];
      res.on("data", (d) => chunks.push(d));
      res.on("end", () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on("error", (e) => resolve({ error: String(e) }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on("error", (e) => resolve({ error: String(e.message ?? e) }));
    req.end(body);
  });
  await Promise.all(Array.from({ length: connections }, async () => {
    while (Date.now() < end) {
      const r = await one();
      if (r.error) failures.push(r.error);
      else answers.push(r);
    }
  }));
  agent.destroy();
  return { answers, failures };
}

// As postFor, over `connections` WebSocket sessions, each message sent in
// frames of 4 MiB (a frame is at most 20 MiB): each message's answer
// (status 200 and its text), each session closed with 1013 while the
// memory is taken (status 503, and a new session), and each other end.
async function sendFor(url, body, connections, ms, timeoutMs = 60000) {
  const end = Date.now() + ms;
  const answers = [];
  const failures = [];
  await Promise.all(Array.from({ length: connections }, async () => {
    let c = null;
    while (Date.now() < end) {
      if (!c) c = await silentWs(url, { autoPong: true });
      const { ws, closed } = c;
      const r = await within(timeoutMs, "a big batch's answer over WebSocket", new Promise((resolve) => {
        ws.once("message", (m) => resolve({ status: 200, text: String(m) }));
        closed.then((code) => resolve(code === 1013 ? { status: 503 } : { error: `closed ${code}` }));
        sendFragmented(ws, body, 4 << 20);
      })).catch((e) => ({ error: String(e.message ?? e) }));
      ws.removeAllListeners("message");
      if (r.error) failures.push(r.error);
      else answers.push(r);
      if (r.status !== 200) {
        ws.terminate();
        c = null;
        if (r.error) break;
      }
    }
    c?.ws.terminate();
  }));
  return { answers, failures };
}

// The proxy's resident memory once it is at most `mb`, looked at every
// 100 ms for `ms`; the last figure either way.
async function rssWithin(pid, mb, ms) {
  const end = Date.now() + ms;
  let rss = status(pid).rssMB;
  while (rss > mb && Date.now() < end) {
    await sleep(100);
    rss = status(pid).rssMB;
  }
  return rss;
}

// Eight connections posting 54 MiB batches of overridden calls for 20 s
// (HOSTILE_BIG_BATCH_MS) while a second client, in a process of its own,
// times eth_chainId: the batches are decoded once, their calls interleave
// with other clients' requests, and the memory goes back once they stop.
const BIG_BATCH_MS = Number(process.env.HOSTILE_BIG_BATCH_MS ?? 20000);
// A read waits for one part of the large requests at each of its steps:
// 49-71 ms were seen, quiet or at a load of 28 on 16 cores, where a body
// read whole in one turn of the loop had cost 230-260 ms. On a machine asked
// for more than its cores the bound grows with the runnable tasks per core
// (cpuStretch): every task, the proxy's loop among them, waits that much
// longer for a core.
const BIG_BATCH_READ_MS = 200;
async function bigBatches(proxy, batch, overWs = false) {
  const { chainIdProbeProcess } = await import("./chain_id_probe.mjs");
  const stopProbe = await chainIdProbeProcess(proxy.http);
  const before = { stall: memoryStallMicros(), faults: majorFaults(proxy.proc.pid), at: Date.now() };
  const { answers, failures } = overWs ? await sendFor(proxy.ws, batch, 8, BIG_BATCH_MS)
    : await postFor(proxy.port, batch, 8, BIG_BATCH_MS);
  const probe = await stopProbe();
  const thrashed = machineThrashed(before, proxy.proc.pid);
  const stretch = cpuStretch();
  const boundMs = Math.round(BIG_BATCH_READ_MS * stretch);
  const afterMB = await rssWithin(proxy.proc.pid, 100, 3000);
  const served = answers.filter((a) => a.status === 200).length;
  console.log(`big batches${overWs ? " over WebSocket" : ""}: ${served} answered, ${answers.length - served} refused, the second client's ` +
    `slowest of ${probe.answered} reads ${probe.slowestMs} ms, peak RSS ${status(proxy.proc.pid).peakMB.toFixed(1)} MB, ` +
    `${afterMB.toFixed(1)} MB after`);
  await check("every batch is answered whole, or refused with 503 while the memory is taken", () => {
    assert.deepEqual(failures, []);
    for (const a of answers) {
      if (a.status === 503) continue;
      assert.equal(a.status, 200);
      const got = JSON.parse(a.text);
      assert.ok(Array.isArray(got) && got.length === 100, a.text.slice(0, 200));
    }
    assert.ok(served > 0, "none was answered");
  });
  await check("the second client's reads were answered throughout", () => assert.equal(probe.failure, null));
  // A time is the machine's as much as the proxy's: the suite reports it,
  // bench/hostile_reads.sh (HOSTILE_JUDGE_READS=1) judges it.
  const why = stretch > 1 ? ` (${BIG_BATCH_READ_MS} ms × ${stretch.toFixed(2)} runnable tasks per core)` : "";
  if (thrashed) {
    console.log(`not judged: the second client's slowest read (${probe.slowestMs} ms), as ${thrashed}`);
  } else if (process.env.HOSTILE_JUDGE_READS === "1") {
    await check(`the second client's slowest read within ${boundMs} ms${why}`, () =>
      assert.ok(probe.slowestMs <= boundMs, `${probe.slowestMs} ms`));
  } else {
    console.log(`the second client's slowest read: ${probe.slowestMs} ms, the benchmark's bound ${boundMs} ms${why}`);
  }
  await check("the memory goes back within 3 s", () => assert.ok(afterMB <= 100, `${afterMB.toFixed(1)} MB`));
}

// Bodies of one JSON value and more text, or of two values: -32700 over
// HTTP, where the serving threads decode as the loop does; over WebSocket
// the refusal of any message that is not one value, and the session ends.
const TEXT_AFTER = { jsonrpc: "2.0", error: { code: -32700, message: "unexpected text after the JSON value" }, id: null };
async function badBodies(proxy) {
  const bodies = [CHAIN_ID_CALL + "xyz", CHAIN_ID_CALL + CHAIN_ID_CALL, `[${CHAIN_ID_CALL}] [${CHAIN_ID_CALL}]`];
  for (const [i, body] of bodies.entries()) {
    const r = await post(proxy.port, body, 10000);
    await check(`bad body ${i} is answered -32700`, () => {
      assert.equal(r.status, 200);
      assert.deepEqual(JSON.parse(r.text), TEXT_AFTER);
    });
  }
  const c = await silentWs(proxy.ws, { autoPong: true });
  const answer = new Promise((resolve) => c.ws.once("message", (m) => resolve(JSON.parse(String(m)))));
  c.ws.send(CHAIN_ID_CALL + "xyz");
  await check("a WebSocket message with text after its value is refused and its session ends", async () => {
    assert.deepEqual(await within(10000, "the refusal", answer), { ...TEXT_AFTER, error: { ...TEXT_AFTER.error, code: -32600 } });
    await within(10000, "the session's end", c.closed);
  });
}

// ---- the cases ----

const CASES = {
  // Heads sent a byte at a time, never stalling long enough for the head
  // time-out: each ends at the request deadline with 408.
  slowloris_head: {
    args: ["--http-request-timeout=2"],
    rssMB: 100,
    async attack(proxy) {
      const head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      const clients = await Promise.all(Array.from({ length: 40 }, () => rawSocket(proxy.port)));
      await Promise.all(clients.map((c) => trickle(c, head, 300)));
      await Promise.all(clients.map((c) => Promise.race([c.closed, sleep(5000)])));
      await check("every trickled head ends with 408 and the close", () => {
        for (const c of clients) {
          assert.equal(statusLine(c.received), "HTTP/1.1 408 Request Timeout");
          assert.ok(c.ended);
        }
      });
    },
  },

  // The head at once, the body a byte every 300 ms: 408 at the deadline.
  slowloris_body: {
    args: ["--http-request-timeout=2"],
    rssMB: 100,
    async attack(proxy) {
      const head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
      const clients = await Promise.all(Array.from({ length: 40 }, () => rawSocket(proxy.port)));
      for (const c of clients) c.s.write(head);
      await Promise.all(clients.map((c) => trickle(c, "x".repeat(1000), 300)));
      await check("every trickled body ends with 408 and the close", () => {
        for (const c of clients) {
          assert.equal(statusLine(c.received), "HTTP/1.1 408 Request Timeout");
          assert.ok(c.ended);
        }
      });
    },
  },

  // Sessions that say nothing and ignore pings are closed with 1001; one
  // that answers pings stays.
  ws_idle: {
    args: ["--ws-idle-timeout=1"],
    rssMB: 100,
    async attack(proxy) {
      const silent = await Promise.all(Array.from({ length: 30 }, () => silentWs(proxy.ws)));
      const polite = new WebSocket(proxy.ws);
      polite.on("error", () => {});
      let politeClosed = false;
      polite.on("close", () => (politeClosed = true));
      await new Promise((r) => polite.once("open", r));
      const codes = await Promise.all(silent.map((c) => Promise.race([c.closed, sleep(8000).then(() => "open")])));
      await check("silent sessions are closed with 1001", () => assert.deepEqual(new Set(codes), new Set([1001])));
      await check("a session that answers pings stays open", async () => {
        assert.equal(politeClosed, false);
        polite.send(CHAIN_ID_CALL);
        const answer = await new Promise((r) => polite.once("message", (m) => r(String(m))));
        assert.equal(JSON.parse(answer).result, "0x1");
      });
      polite.close();
    },
  },

  // A message whose first fragment came and whose end never does: 1008.
  ws_half_fragment: {
    args: ["--ws-message-timeout=1"],
    rssMB: 100,
    async attack(proxy) {
      const clients = await Promise.all(Array.from({ length: 30 }, () => silentWs(proxy.ws, { autoPong: true })));
      for (const c of clients) c.ws.send(CHAIN_ID_CALL.slice(0, 20), { fin: false });
      const codes = await Promise.all(clients.map((c) => Promise.race([c.closed, sleep(8000).then(() => "open")])));
      await check("half-sent messages are closed with 1008", () => assert.deepEqual(new Set(codes), new Set([1008])));
    },
  },

  // Far more silent connections than the cap: the proxy closes the ones
  // that waited longest and keeps serving newcomers.
  flood_past_cap: {
    args: ["--max-connections=50"],
    rssMB: 100,
    async attack(proxy) {
      const clients = [];
      for (let i = 0; i < 400; i++) clients.push(await rawSocket(proxy.port));
      await sleep(500);
      const open = clients.filter((c) => !c.ended).length;
      await check("no more than the cap stay open", () => assert.ok(open <= 50, `${open} open`));
      await check("the oldest were closed, the newest kept", () => {
        assert.ok(clients[0].ended);
        assert.ok(!clients[clients.length - 1].ended);
      });
      for (const c of clients) c.s.destroy();
    },
  },

  // More connections than the proxy may open files: the cap is lowered to
  // fit, the listeners keep accepting, and nothing spins.
  flood_past_nofile: {
    args: [],
    nofile: 256,
    rssMB: 100,
    async attack(proxy) {
      const before = cpuSeconds(proxy.proc.pid);
      const started = Date.now();
      const clients = [];
      for (let i = 0; i < 600; i++) {
        clients.push(await rawSocket(i % 2 ? proxy.wsPort : proxy.port).catch(() => null));
      }
      await sleep(1500);
      const cpu = cpuSeconds(proxy.proc.pid) - before;
      const wall = (Date.now() - started) / 1000;
      await check("the cap was lowered to fit the open-file limit", () =>
        assert.match(proxy.output(), /Connection cap lowered to fit the open-file limit.* maxConnections=96 /));
      await check("floods past the limit are closed, not held", () => {
        const open = clients.filter((c) => c && !c.ended).length;
        assert.ok(open <= 2 * 96, `${open} open`);
      });
      await check("accepting does not spin", () => assert.ok(cpu < 0.5 * wall, `${cpu} s of CPU in ${wall} s`));
      for (const c of clients) c?.s.destroy();
    },
  },

  // A million calls in one batch are refused whole, before they run.
  million_batch: {
    args: [],
    rssMB: 150,
    prepare: () => batchOf(1000000),
    async attack(proxy, batch) {
      const r = await post(proxy.port, batch);
      await check("the batch gets -32600 batch too large", () =>
        assert.deepEqual(JSON.parse(r.text), { jsonrpc: "2.0", error: { code: -32600, message: "batch too large" }, id: null }));
      const ok = await post(proxy.port, batchOf(1000));
      await check("a batch at the limit is answered whole", () => assert.equal(JSON.parse(ok.text).length, 1000));
    },
  },

  // Several large messages at once, over WebSocket and HTTP, against a small
  // request budget: each is answered or refused clearly (1013, 503), and
  // the memory they take together stays bounded. The time limits only
  // catch a sender that stalls: on a loaded machine 24 MB can take more
  // than a few seconds to arrive.
  large_messages: {
    // The bound: the 64 MiB of buffered requests the budget allows, what
    // decoding the few 24 MB messages being read at that moment takes
    // beside them, and the program's own 20 MB; peaks of 85-161 MB were
    // seen, as the messages happened to interleave.
    args: ["--max-request-memory=67108864", "--ws-message-timeout=20", "--http-request-timeout=20"],
    rssMB: 180,
    prepare: () => callOfSize(24),
    async attack(proxy, text) {
      const sessions = await Promise.all(Array.from({ length: 8 }, () => silentWs(proxy.ws, { autoPong: true })));
      const wsOutcomes = sessions.map((c) => new Promise((resolve) => {
        c.ws.once("message", (m) => resolve(JSON.parse(String(m)).error?.code ?? "no error"));
        c.closed.then((code) => resolve(`closed ${code}`));
      }));
      for (const c of sessions) sendFragmented(c.ws, text, 4 << 20);
      const posts = Array.from({ length: 4 }, () => post(proxy.port, text).then((r) => r.status, (e) => e.message));
      const ws = await Promise.all(wsOutcomes);
      const statuses = await Promise.all(posts);
      await check("each WebSocket message is answered or closed with 1013", () => {
        for (const o of ws) assert.ok(o === -32602 || o === "closed 1013", String(o));
        assert.ok(ws.includes(-32602), "none was served");
      });
      await check("each HTTP body is answered or refused with 503", () => {
        for (const s of statuses) assert.ok(s === 200 || s === 503, String(s));
      });
      for (const c of sessions) c.ws.terminate();
    },
  },

  bad_bodies: {
    args: [],
    rssMB: 100,
    attack: badBodies,
  },
  bad_bodies_threads: {
    args: ["--http-threads=2"],
    rssMB: 100,
    attack: badBodies,
  },

  big_batches: {
    args: [],
    rssMB: 400,
    prepare: () => overrideBatch(100, 4096),
    attack: bigBatches,
  },
  big_batches_threads: {
    args: ["--http-threads=4"],
    rssMB: 400,
    prepare: () => overrideBatch(100, 4096),
    attack: bigBatches,
  },
  // The same batches as WebSocket messages, which the event loop reads.
  // A message grows as its frames come, so beside the request budget the
  // proxy holds the spare room of each message's buffer: peaks of 331-369
  // MB were seen.
  big_batches_ws: {
    args: [],
    rssMB: 450,
    prepare: () => overrideBatch(100, 4096),
    async attack(proxy, batch) {
      // Sent as one frame, past the frame limit, the batch is refused as
      // too big (1009): the client is told, not dropped.
      const c = await silentWs(proxy.ws, { autoPong: true });
      c.ws.send(batch, { binary: false });
      await check("a 54 MB batch in one frame closes its session with 1009", async () =>
        assert.equal(await within(30000, "the close", c.closed), 1009));
      await bigBatches(proxy, batch, true);
    },
  },
};

// The microseconds in which some task of the machine waited for memory (the
// kernel's pressure-stall count; null where the kernel keeps none).
function memoryStallMicros() {
  try {
    const m = readFileSync("/proc/pressure/memory", "utf8").match(/^some .*total=(\d+)/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

function majorFaults(pid) {
  return Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[9]);
}

// Why a read's time since `since` ({stall, faults, at}) is the machine's and
// not the proxy's, or null: a machine short of memory (tasks stalled on
// reclaim for more than a tenth of the time, or the proxy's own pages
// read back from disk) delays every process by seconds, whatever the proxy
// does, and its timings say nothing of how the proxy shares its loop. A CPU
// load alone is judged.
function machineThrashed(since, pid) {
  const stall = memoryStallMicros();
  const share = stall === null || since.stall === null ? 0 : (stall - since.stall) / ((Date.now() - since.at) * 1000);
  const faults = majorFaults(pid) - since.faults;
  if (share > 0.1) return `the machine's tasks waited for memory ${(share * 100).toFixed(0)} % of the time`;
  if (faults > 100) return `the proxy read ${faults} of its pages back from disk`;
  return null;
}

// How many times over the machine's cores are asked for: the kernel's
// one-minute average of runnable tasks per core, at least 1. On a machine
// asked for twice its cores every task, the proxy's loop among them, waits
// about as long again for a core, and a read takes about twice its time.
function cpuStretch() {
  const load = Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
  return Math.max(1, load / os.availableParallelism());
}

function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, in clock ticks of 1/100 s
}

// ---- running one case ----

const [binary, caseName] = process.argv.slice(2);
if (binary === "--list") {
  console.log(Object.keys(CASES).join(";"));
  process.exit(0);
}
// Loaded here so that listing the cases needs no installed packages.
const { default: WebSocket } = await import("ws");
const c = CASES[caseName];
if (!c) {
  console.log(`unknown case ${caseName}; cases: ${Object.keys(CASES).join(", ")}`);
  process.exit(2);
}

step("the proxy");
const backend = c.backend ? await c.backend() : null;
const proxy = await startProxy(c.args, { nofile: c.nofile, exec: backend?.url });
const prepared = c.prepare ? c.prepare() : undefined;
step(`the attack ${caseName}`);
const probe = startProbe(proxy);
try {
  await c.attack(proxy, prepared);
} catch (e) {
  fail(`${caseName}: ${e.stack ?? e}`);
}
step("the second client's answers and the proxy's memory");
probe.stop = true;
await probe.done;
await check("the second client was answered throughout", () => {
  assert.deepEqual(probe.failures, []);
  assert.ok(probe.answered > 0);
});
const { peakMB } = status(proxy.proc.pid);
await check(`the proxy's peak RSS stays under ${c.rssMB} MB`, () => assert.ok(peakMB < c.rssMB, `${peakMB.toFixed(1)} MB`));
console.log(`peak RSS ${peakMB.toFixed(1)} MB, ${probe.answered} probes answered, the slowest in ${probe.slowestMs} ms`);
proxy.proc.kill("SIGKILL");
await proxy.exited;
await backend?.close();
finish();
