// A crowd of subscribers on the live local chain (local_chain.mjs's
// startLiveChain: anvil mines a block every slot, the fake beacon server
// attests it), against the real proxy:
//
//   logs   10 WebSocket connections × 64 match-all `logs` subscriptions,
//          every block carrying 100 logs; the proxy's resident memory is
//          sampled throughout and must stay below 200 MiB and flat; each
//          subscription is told every log once, as anvil has it; beside
//          them a connection that stops reading is closed by the proxy
//          (said in its log) instead of growing it
//   heads  900 WebSocket connections × 64 `newHeads` subscriptions; a
//          second client in a process of its own is answered throughout
//          (its slowest eth_chainId is printed); every head reaches every
//          subscription once, in order
//
// usage: node hostile_subs.mjs <proxy binary> [logs|heads] [--long]
// Without a case name both run. --long runs each for 2 minutes (the CI
// run is shorter). Prints the figures measured; exits 0 when every check
// passed.

import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import { WebSocket } from "ws";
import { startLiveChain } from "./local_chain.mjs";
import { check, fail, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { chainIdProbeProcess as startProbeProcess } from "./chain_id_probe.mjs";
import { step, within } from "./driver.mjs";

const args = process.argv.slice(2);
const binary = args[0];
const long = args.includes("--long");
const only = args.slice(1).find((a) => !a.startsWith("--"));
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));
process.on("unhandledRejection", (e) => fail(`unhandled rejection: ${e?.stack ?? e}`));

// anvil's first dev account, unlocked there.
const SENDER = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
const LOGS_PER_BLOCK = 100;

// A contract whose every call emits LOGS_PER_BLOCK logs: LOG1 of 32 zero
// bytes with topic i, unrolled, then STOP.
function emitterInitCode() {
  let runtime = "";
  for (let i = 0; i < LOGS_PER_BLOCK; i++) runtime += "60" + i.toString(16).padStart(2, "0") + "602060" + "00" + "a1";
  runtime += "00";
  const len = (runtime.length / 2).toString(16).padStart(4, "0");
  // PUSH2 len PUSH1 14 PUSH1 0 CODECOPY PUSH2 len PUSH1 0 RETURN, 14 bytes.
  return "0x61" + len + "600e600039" + "61" + len + "6000f3" + runtime;
}

async function receiptOf(url, hash, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const r = await result(url, "eth_getTransactionReceipt", [hash]);
    if (r) return r;
    if (Date.now() > end) throw new Error(`transaction ${hash} not mined`);
    await sleep(200);
  }
}

// One call of the emitter in each block anvil mines, until stopped.
async function startEmitting(anvilUrl) {
  const made = await receiptOf(anvilUrl, await result(anvilUrl, "eth_sendTransaction",
    [{ from: SENDER, data: emitterInitCode(), gas: "0x100000" }]));
  assert.equal(made.status, "0x1");
  const address = made.contractAddress;
  let running = true, last = num(await result(anvilUrl, "eth_blockNumber"));
  const loop = (async () => {
    while (running) {
      const n = num(await result(anvilUrl, "eth_blockNumber"));
      if (n > last) {
        last = n;
        await result(anvilUrl, "eth_sendTransaction", [{ from: SENDER, to: address, gas: "0x100000" }]);
      }
      await sleep(100);
    }
  })();
  return { address, stop: async () => { running = false; await loop; } };
}

// A WebSocket connection that subscribes `count` times to `params` and
// hands each notification to `onNote` (raw text unless `parse`).
async function subscriber(url, params, count, onNote) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await within(60000, `opening ${url}`, new Promise((res, rej) => { ws.once("open", res); ws.once("error", rej); }));
  const answers = new Map();
  ws.on("message", (data) => {
    const text = data.toString();
    if (text.startsWith('{"jsonrpc":"2.0","method":"eth_subscription"')) return onNote(text);
    const j = JSON.parse(text);
    answers.get(j.id)?.(j);
  });
  const closed = new Promise((res) => ws.once("close", (code) => res(code)));
  const calls = [];
  for (let i = 1; i <= count; i++) {
    calls.push(new Promise((res) => answers.set(i, res)));
    ws.send(JSON.stringify({ jsonrpc: "2.0", id: i, method: "eth_subscribe", params }));
  }
  const ids = (await within(60000, `${count} subscriptions' answers`, Promise.all(calls))).map((j) => {
    if (j.error) throw new Error(`eth_subscribe: ${JSON.stringify(j.error)}`);
    return j.result;
  });
  return { ws, ids, closed };
}

const rssOf = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;

// The second client in a node process of its own; resolves once its
// first call is answered, to a function that stops it and gives its figures.
async function chainIdProbeProcess(url) {
  const stop = await startProbeProcess(url);
  return async () => {
    const r = await stop();
    if (r.failure) throw new Error(`the second client was not answered: ${r.failure}`);
    return r;
  };
}

async function waitHead(url, atLeast, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error && num(j.result) >= atLeast) return num(j.result);
    if (Date.now() > end) throw new Error(`the proxy's head did not reach ${atLeast}: ${JSON.stringify(j)}`);
    await sleep(200);
  }
}

// ---- logs ----
async function logsCase(chain, proxy, urls) {
  const runMs = long ? 120000 : 30000;
  const emitter = await startEmitting(chain.anvil.url);
  try {
    await waitHead(urls.http, num(await result(chain.anvil.url, "eth_blockNumber")));
    // Per connection: the logs each subscription was told, by block hash.
    const conns = [];
    for (let c = 0; c < 10; c++) {
      const seen = new Map();  // subscription → Map(blockHash → [log])
      const keep = c === 0;
      const counts = new Map();
      const s = await subscriber(urls.ws, ["logs", {}], 64, (text) => {
        const j = JSON.parse(text);
        const { subscription, result: log } = j.params;
        counts.set(subscription, (counts.get(subscription) ?? 0) + 1);
        if (!keep || log.removed) return;
        if (!seen.has(subscription)) seen.set(subscription, new Map());
        const blocks = seen.get(subscription);
        if (!blocks.has(log.blockHash)) blocks.set(log.blockHash, []);
        blocks.get(log.blockHash).push(log);
      });
      conns.push({ ...s, seen, counts });
    }
    // A connection that stops reading once its subscriptions are made.
    let unreadNotes = 0;
    const unread = await subscriber(urls.ws, ["logs", {}], 64, () => unreadNotes++);
    unread.ws._socket.pause();

    const samples = [];
    const t0 = Date.now();
    const sampler = setInterval(() => samples.push({ t: Date.now() - t0, rss: rssOf(proxy.proc.pid) }), 500);
    await sleep(runMs);
    clearInterval(sampler);
    const stopped = await result(chain.anvil.url, "eth_blockNumber");

    await check("10 connections × 64 match-all logs subscriptions: memory below 200 MiB and flat", async () => {
      const peak = Math.max(...samples.map((s) => s.rss));
      // Flat: the last third of the run holds no more than the first third
      // after the warm-up (the unread connection's queue fills in it).
      const third = Math.floor(samples.length / 3);
      const early = Math.max(...samples.slice(0, third).map((s) => s.rss));
      const late = Math.max(...samples.slice(2 * third).map((s) => s.rss));
      console.log(`     ${runMs / 1000} s: resident peak ${(peak / MiB).toFixed(1)} MiB, first third ${(early / MiB).toFixed(1)} MiB, ` +
        `last third ${(late / MiB).toFixed(1)} MiB`);
      assert.ok(peak < 200 * MiB, `peak ${(peak / MiB).toFixed(1)} MiB`);
      assert.ok(late <= early + 24 * MiB, `grew from ${(early / MiB).toFixed(1)} to ${(late / MiB).toFixed(1)} MiB`);
    });

    await check("every subscription is told every log once, as anvil has it", async () => {
      const told = conns.flatMap((c) => c.ids.map((id) => c.counts.get(id) ?? 0));
      assert.ok(Math.min(...told) >= 5 * LOGS_PER_BLOCK, `fewest logs told: ${Math.min(...told)}`);
      // One connection's subscriptions, block by block, against anvil.
      const c = conns[0];
      const blocks = [...c.seen.get(c.ids[0]).keys()];
      assert.ok(blocks.length >= 5, `${blocks.length} blocks`);
      for (const hash of blocks.slice(1, -1)) {
        const own = await result(chain.anvil.url, "eth_getLogs", [{ blockHash: hash }]);
        // A block holds one call of the emitter, or two when a slot ran late.
        assert.ok(own.length > 0 && own.length % LOGS_PER_BLOCK === 0, `${own.length} logs`);
        const want = own.map((l) => [l.transactionHash, l.logIndex, l.topics[0], l.data, l.address]);
        for (const id of c.ids) {
          const got = c.seen.get(id)?.get(hash) ?? [];
          assert.deepEqual(got.map((l) => [l.transactionHash, l.logIndex, l.topics[0], l.data, l.address]), want,
            `block ${hash}, subscription ${id}`);
        }
      }
      console.log(`     ${told.length} subscriptions told ${Math.min(...told)}..${Math.max(...told)} logs each, ` +
        `up to block ${num(stopped)}`);
    });

    await check("a connection that stops reading is closed, and the proxy says so", async () => {
      assert.match(proxy.output(), /Closing a session too far behind on its notifications/);
      unread.ws._socket.resume();
      const code = await Promise.race([unread.closed, sleep(30000).then(() => "still open")]);
      assert.ok(code === 1008 || code === 1006, `closed with ${code}`);
    });
    for (const c of conns) c.ws.close();
  } finally {
    await emitter.stop();
  }
}

// ---- heads ----
// The head number a newHeads notification carries, read without parsing
// the whole text: the client reads 57,600 of them a block.
const NUMBER_KEY = '"number":"0x';
function headNumber(text) {
  const at = text.indexOf(NUMBER_KEY) + NUMBER_KEY.length;
  return parseInt(text.slice(at, text.indexOf('"', at)), 16);
}

async function headsCase(chain, proxy, urls) {
  const runMs = long ? 120000 : 20000;
  const CONNECTIONS = 900, SUBS = 64;
  await waitHead(urls.http, num(await result(chain.anvil.url, "eth_blockNumber")));
  const conns = [];
  // Connection 0's heads in full, by subscription; every connection's
  // notifications counted by head number.
  const first = new Map();
  for (let c = 0; c < CONNECTIONS; c += 50) {
    const batch = [];
    for (let k = c; k < Math.min(c + 50, CONNECTIONS); k++) {
      const byHead = new Map();
      const count = (n) => byHead.set(n, (byHead.get(n) ?? 0) + 1);
      batch.push(subscriber(urls.ws, ["newHeads"], SUBS, k === 0
        ? (text) => {
          const { subscription, result: h } = JSON.parse(text).params;
          if (!first.has(subscription)) first.set(subscription, []);
          first.get(subscription).push(num(h.number));
          count(num(h.number));
        }
        : (text) => count(headNumber(text))).then((s) => ({ ...s, byHead })));
    }
    conns.push(...await Promise.all(batch));
  }
  const newest = () => Math.max(0, ...conns[0].byHead.keys());
  const stopProbe = await chainIdProbeProcess(urls.http);
  const from = newest();
  await sleep(runMs);
  const probe = await stopProbe();
  // The heads the chain attested while the second client ran, counted by
  // the chain rather than by the clock (a loaded machine makes fewer
  // slots' worth of blocks than its clock says): every connection is told
  // each of them once per subscription. A fan-out reaches the connections
  // one after another, and this process reads them unevenly, so each
  // connection is awaited until it has them all (or a generous limit
  // passes) rather than counted at an instant.
  const to = chain.attestedBlock();
  const window = [];
  for (let n = from + 1; n <= to; n++) window.push(n);
  const complete = (c) => window.every((n) => (c.byHead.get(n) ?? 0) >= SUBS);
  for (const end = Date.now() + 30000; Date.now() < end && !conns.every(complete);) await sleep(100);

  await check("900 connections × 64 newHeads: a second client is answered throughout", async () => {
    // A figure, beside its target of 100 ms; the check is that every call
    // was answered (a call unanswered within 20 s fails the client).
    console.log(`     ${runMs / 1000} s, ${CONNECTIONS * SUBS} notifications a block: second client's slowest eth_chainId ` +
      `${probe.slowestMs} ms (target 100 ms) over ${probe.answered} calls`);
    assert.ok(probe.answered > 1, `${probe.answered} calls answered`);
  });

  await check("every head reaches every subscription once, in order", async () => {
    assert.equal(first.size, SUBS);
    const lists = [...first.values()];
    for (const l of lists) {
      for (let i = 1; i < l.length; i++) assert.equal(l[i], l[i - 1] + 1, `heads ${l[i - 1]} then ${l[i]}`);
      assert.ok(window.every((n) => l.includes(n)), `a subscription was told ${l.at(0)}..${l.at(-1)} of ${from + 1}..${to}`);
    }
    assert.ok(window.length >= runMs / 1000 / chain.slotSeconds / 4,
      `the chain attested only blocks ${from + 1}..${to} in ${runMs / 1000} s`);
    // Each head of the window to each connection's every subscription: no
    // more, no fewer.
    conns.forEach((c, i) => {
      const wrong = window.filter((n) => c.byHead.get(n) !== SUBS);
      assert.deepEqual(wrong.map((n) => [n, c.byHead.get(n) ?? 0]), [], `connection ${i}: heads told other than ${SUBS} times`);
    });
    assert.ok(conns.every((c) => c.ws.readyState === WebSocket.OPEN), "a connection was closed");
  });
  for (const c of conns) c.ws.terminate();
}

const CASES = { logs: logsCase, heads: headsCase };
for (const [name, run] of Object.entries(CASES)) {
  if (only && only !== name) continue;
  const chain = await startLiveChain({ slotSeconds: 1 });
  // The announcement lines: how long a head's fan-out took.
  step(`the case ${name}`);
  const proxy = startProxy(binary, [...chain.proxyArgs(), "--log-level=INFO;DEBUG:vp_frontend"]);
  try {
    const urls = await proxy.ready;
    await run(chain, proxy, urls);
    const latencies = [...proxy.output().matchAll(/Announced new head.*latency_us=(\d+)/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
    if (latencies.length > 0)
      console.log(`     ${name}: head verified to newHeads notifications queued: median ${latencies[latencies.length >> 1]} us, ` +
        `max ${latencies.at(-1)} us over ${latencies.length} heads`);
    await check(`${name}: the proxy stops cleanly`, async () => {
      assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
    });
  } catch (e) {
    fail(`${name}: ${e.stack ?? e}`);
    proxy.proc.kill("SIGKILL");
  } finally {
    step(`the case ${name}: stopping`);
    await chain.stop();
  }
}
finish();
