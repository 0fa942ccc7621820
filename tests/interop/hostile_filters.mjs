// Filter quotas under a crowd, against the real proxy on the local chain
// (local_chain.mjs, frozen at its latest slot): every loopback source
// address is a party of its own (loopback holds all of 127.0.0.0/8).
//
//   quota  64 addresses × 64 log filters and 64 block filters fill both
//          tables, and one address opens 64 WebSocket sessions asking for
//          filters on each: that address is held to one share, and a new
//          address still gets a log filter and a block filter; a filter
//          that made room for it answers "Filter doesn't exist" (-32000);
//          a second client's eth_chainId is answered throughout, and the
//          proxy's memory stays bounded
//   crowd  a quiet address polls 8 log filters and 8 block filters every
//          second while 5,000 addresses ask for a filter of each kind: the
//          quiet address keeps all 16, a fresh address still gets one of
//          each, and every id is a hex quantity
//   bytes  a quiet address polls 8 of the largest log filters a request
//          may carry (1,000 addresses, 4 × 1,000 topics) every second while
//          64 addresses ask for 64 of them each, ten times what the table
//          holds in bytes: the quiet address keeps all 8, the crowd's
//          oldest are gone, a fresh address still gets one, and the proxy's
//          memory stays bounded
//
// usage: node hostile_filters.mjs <proxy binary> [quota|crowd|bytes]
// Exits 0 when every check passed; prints each check and its figures.

import { readFileSync } from "node:fs";
import http from "node:http";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startLocalChain } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { chainIdLoop } from "./chain_id_probe.mjs";
import { startProxy, stopProxy } from "./proxy_process.mjs";
import { step } from "./driver.mjs";

const [binary, only] = process.argv.slice(2);
const SHARE = 64;
const PARTIES = 64;
const RSS_BOUND_MIB = 200;

const peakMiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmHWM:\s+(\d+)/)[1]) / 1024;

// One HTTP POST of `body` from the loopback address `from`; the parsed answer.
function postFrom(url, from, body) {
  const u = new URL(url);
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method: "POST", path: "/", localAddress: from, agent: false,
      headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) } }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => { try { resolve(JSON.parse(data)); } catch (e) { reject(new Error(`${res.statusCode}: ${data.slice(0, 200)}`)); } });
    });
    req.setTimeout(30000, () => req.destroy(new Error("no answer within 30 s")));
    req.on("error", reject);
    req.end(text);
  });
}

const call = (method, params, id = 1) => ({ jsonrpc: "2.0", id, method, params });
const batch = (method, params, n) => Array.from({ length: n }, (_, i) => call(method, params, i + 1));

// `n` calls of `method` from `from` in one batch: the ids installed and the
// errors of those refused.
async function filtersFrom(url, from, method, params, n) {
  const answers = await postFrom(url, from, batch(method, params, n));
  assert.ok(Array.isArray(answers), JSON.stringify(answers).slice(0, 300));
  return { ids: answers.filter((a) => a.result).map((a) => a.result), errors: answers.filter((a) => a.error).map((a) => a.error) };
}

// A WebSocket session from `from` that answers calls by id.
async function sessionFrom(url, from) {
  const ws = new WebSocket(url, { localAddress: from });
  const waiting = new Map();
  let next = 1;
  ws.on("message", (d) => {
    const j = JSON.parse(String(d));
    waiting.get(j.id)?.(j);
    waiting.delete(j.id);
  });
  await new Promise((res, rej) => { ws.once("open", res); ws.once("error", rej); });
  return {
    call: (method, params = []) => new Promise((res, rej) => {
      const id = next++;
      const timer = setTimeout(() => rej(new Error(`${method} from ${from}: no answer within 30 s`)), 30000);
      waiting.set(id, (j) => { clearTimeout(timer); res(j); });
      ws.send(JSON.stringify(call(method, params, id)));
    }),
    close: () => new Promise((res) => { ws.once("close", res); ws.close(); }),
  };
}

const party = (i) => `127.0.0.${2 + i}`;

async function quota(chain, urls, proxy) {
  const logFilter = [{ address: "0x" + "11".repeat(20) }];
  await check(`${PARTIES} addresses × ${SHARE} filters fill both tables; one address's ${SHARE} sessions get one share; a new address still gets filters`, async () => {
    const first = [];
    for (let i = 0; i < PARTIES; i++) {
      const logs = await filtersFrom(urls.http, party(i), "eth_newFilter", logFilter, SHARE + 1);
      const blocks = await filtersFrom(urls.http, party(i), "eth_newBlockFilter", [], SHARE + 1);
      assert.equal(logs.ids.length, SHARE, JSON.stringify(logs.errors[0]));
      assert.equal(blocks.ids.length, SHARE, JSON.stringify(blocks.errors[0]));
      assert.deepEqual(logs.errors, [{ code: -32005, message: "too many filters for this client (limit 64)" }]);
      assert.deepEqual(blocks.errors, [{ code: -32005, message: "too many block filters for this client (limit 64)" }]);
      first.push({ log: logs.ids, block: blocks.ids });
    }
    // One address, many sessions: its filters count as one party's. The
    // tables are full, so each of its filters takes the place of another's.
    const crowd = party(PARTIES);
    const sessions = [];
    for (let i = 0; i < SHARE; i++) sessions.push(await sessionFrom(urls.ws, crowd));
    const installed = [];
    let refused = 0;
    for (const s of sessions)
      for (let k = 0; k < 2; k++) {
        const a = await s.call("eth_newFilter", logFilter);
        if (a.result) installed.push(a.result);
        else if (a.error?.code === -32005) refused++;
        else assert.fail(JSON.stringify(a));
      }
    // Each of its filters took the place of the oldest one nobody polled
    // (the first address's, in the order it made them) until it held its
    // share; the rest were refused (-32005).
    assert.equal(installed.length, SHARE);
    assert.equal(refused, SHARE);
    // A newcomer.
    const fresh = party(PARTIES + 1);
    const log = await postFrom(urls.http, fresh, call("eth_newFilter", logFilter));
    const block = await postFrom(urls.http, fresh, call("eth_newBlockFilter", []));
    assert.ok(log.result, JSON.stringify(log));
    assert.ok(block.result, JSON.stringify(block));
    assert.deepEqual(await postFrom(urls.http, fresh, call("eth_getFilterChanges", [log.result])), { jsonrpc: "2.0", id: 1, result: [] });
    assert.deepEqual(await postFrom(urls.http, fresh, call("eth_getFilterChanges", [block.result])), { jsonrpc: "2.0", id: 1, result: [] });
    // The filters that made room answer as a lost filter, which clients make again.
    const gone = [];
    for (const f of first) for (const id of f.log) {
      const a = await postFrom(urls.http, "127.0.0.1", call("eth_getFilterChanges", [id]));
      if (a.error) gone.push(a.error);
    }
    // The crowd took the first address's filters, the newcomer the second's
    // first one.
    assert.equal(gone.length, SHARE + 1);
    assert.ok(gone.every((e) => e.code === -32000 && e.message === "Filter doesn't exist"), JSON.stringify(gone[0]));
    // The crowd's sessions end: their filters go with them.
    for (const s of sessions) await s.close();
    await new Promise((r) => setTimeout(r, 500));
    for (const id of installed.slice(-3)) {
      const a = await postFrom(urls.http, "127.0.0.1", call("eth_getFilterChanges", [id]));
      assert.equal(a.error?.code, -32000, JSON.stringify(a));
    }
    const peak = peakMiB(proxy.proc.pid);
    console.log(`     ${PARTIES * SHARE} log and ${PARTIES * SHARE} block filters, ${SHARE} sessions of one address; ` +
      `peak RSS ${peak.toFixed(0)} MiB (bound ${RSS_BOUND_MIB})`);
    assert.ok(peak < RSS_BOUND_MIB, `peak RSS ${peak.toFixed(0)} MiB`);
  });
}

// `promise`, or a failure naming `step` once `ms` have passed.
function within(ms, step, promise) {
  let timer;
  const late = new Promise((_, rej) => { timer = setTimeout(() => rej(new Error(`${step}: not done within ${ms / 1000} s`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const CROWD = 5000;
const QUIET = 8;
// Crowd addresses of their own, apart from the other cases' 127.0.0.x.
const crowdAddress = (i) => `127.1.${Math.floor(i / 250)}.${1 + (i % 250)}`;
const quantityId = /^0x[1-9a-f][0-9a-f]{0,31}$/;

async function crowd(chain, urls) {
  const logFilter = [{ address: "0x" + "22".repeat(20) }];
  await check(`a quiet address polling ${QUIET} log and ${QUIET} block filters keeps them all while ${CROWD} addresses ask for filters; a fresh address still gets one of each`, async () => {
    const quiet = "127.0.0.100";
    const logs = await within(30000, "the quiet address's log filters", filtersFrom(urls.http, quiet, "eth_newFilter", logFilter, QUIET));
    const blocks = await within(30000, "the quiet address's block filters", filtersFrom(urls.http, quiet, "eth_newBlockFilter", [], QUIET));
    assert.equal(logs.ids.length, QUIET, JSON.stringify(logs.errors[0]));
    assert.equal(blocks.ids.length, QUIET, JSON.stringify(blocks.errors[0]));
    const mine = [...logs.ids, ...blocks.ids];
    for (const id of mine) assert.match(id, quantityId);
    // Polls all of them in one batch: each must answer (the chain is
    // frozen: no change).
    const pollAll = async (step) => {
      const answers = await within(30000, step, postFrom(urls.http, quiet, mine.map((id, i) => call("eth_getFilterChanges", [id], i + 1))));
      assert.ok(Array.isArray(answers), `${step}: ${JSON.stringify(answers).slice(0, 300)}`);
      const lost = answers.filter((a) => !Array.isArray(a.result));
      assert.deepEqual(lost, [], `${step}: the quiet address lost ${lost.length} of its filters`);
    };
    await pollAll("the quiet address's first poll");
    let polls = 1;
    // The crowd and the polls stop at the first failure of either.
    let over = false, failure = null, next = 0, made = 0;
    const failed = (e) => { failure ??= e; over = true; };
    const polling = (async () => {
      while (!over) {
        await new Promise((r) => setTimeout(r, 1000));
        if (!over) await pollAll(`the quiet address's poll ${++polls} (crowd address ${next} of ${CROWD})`);
      }
    })().catch(failed);
    const started = performance.now();
    const worker = async () => {
      while (!over && next < CROWD) {
        const i = next++;
        const answers = await postFrom(urls.http, crowdAddress(i), [call("eth_newFilter", logFilter, 1), call("eth_newBlockFilter", [], 2)]);
        for (const a of answers) {
          assert.ok(a.result, `crowd address ${crowdAddress(i)}: ${JSON.stringify(a)}`);
          assert.match(a.result, quantityId);
        }
        made += answers.length;
      }
    };
    await within(240000, `${CROWD} addresses asking for filters`, Promise.all(Array.from({ length: 32 }, () => worker().catch(failed))))
      .catch(failed);
    over = true;
    await polling;
    if (failure) throw failure;
    const seconds = (performance.now() - started) / 1000;
    await pollAll("the quiet address's poll after the crowd");
    const fresh = "127.0.0.101";
    const log = await within(30000, "the fresh address's log filter", postFrom(urls.http, fresh, call("eth_newFilter", logFilter)));
    const block = await within(30000, "the fresh address's block filter", postFrom(urls.http, fresh, call("eth_newBlockFilter", [])));
    assert.match(log.result ?? JSON.stringify(log), quantityId);
    assert.match(block.result ?? JSON.stringify(block), quantityId);
    for (const id of [log.result, block.result])
      assert.deepEqual(await within(30000, "the fresh address's poll", postFrom(urls.http, fresh, call("eth_getFilterChanges", [id]))),
        { jsonrpc: "2.0", id: 1, result: [] });
    await pollAll("the quiet address's last poll");
    console.log(`     ${made} filters made by ${CROWD} addresses in ${seconds.toFixed(1)} s; ` +
      `the quiet address polled its ${mine.length} ${polls + 2} times and kept them all`);
  });
}

// Polls the filters `ids` of the quiet address `from` in one batch, failing
// the step named when any does not answer (the chain is frozen: no change).
const pollerOf = (urls, from, ids) => async (step) => {
  const answers = await within(30000, step, postFrom(urls.http, from, ids.map((id, i) => call("eth_getFilterChanges", [id], i + 1))));
  assert.ok(Array.isArray(answers), `${step}: ${JSON.stringify(answers).slice(0, 300)}`);
  const lost = answers.filter((a) => !Array.isArray(a.result));
  assert.deepEqual(lost, [], `${step}: the quiet address lost ${lost.length} of its filters`);
};

// Polls with `pollAll` every second, each step naming where `where()` says
// the crowd is, while `crowd(over)` runs; both stop at the first failure of
// either, which is thrown. Answers how many polls it made.
async function whilePolling(pollAll, where, crowd) {
  let over = false, failure = null, polls = 0;
  const failed = (e) => { failure ??= e; over = true; };
  const polling = (async () => {
    while (!over) {
      await new Promise((r) => setTimeout(r, 1000));
      if (!over) await pollAll(`the quiet address's poll ${++polls + 1} (${where()})`);
    }
  })().catch(failed);
  await crowd(() => over).catch(failed);
  over = true;
  await polling;
  if (failure) throw failure;
  return polls;
}

const BIG_PARTIES = 64;
const BIG_BATCH = 8;
const bigAddress = (i) => `127.2.0.${1 + i}`;

async function bytes(chain, urls, proxy) {
  const hex = (byte, n) => "0x" + byte.repeat(n);
  const largest = [{
    address: Array.from({ length: 1000 }, (_, i) => hex((i % 256).toString(16).padStart(2, "0"), 20)),
    topics: Array.from({ length: 4 }, (_, p) => Array.from({ length: 1000 }, (_, i) => hex(((i + p) % 256).toString(16).padStart(2, "0"), 32))),
  }];
  await check(`a quiet address polling ${QUIET} of the largest log filters keeps them while ${BIG_PARTIES} addresses ask for ${SHARE} each; memory stays bounded`, async () => {
    const quiet = "127.0.0.102";
    const logs = await within(60000, "the quiet address's largest filters", filtersFrom(urls.http, quiet, "eth_newFilter", largest, QUIET));
    assert.equal(logs.ids.length, QUIET, JSON.stringify(logs.errors[0]));
    const pollAll = pollerOf(urls, quiet, logs.ids);
    await pollAll("the quiet address's first poll");
    let next = 0;
    const first = [];
    const started = performance.now();
    const worker = async (over) => {
      while (!over() && next < BIG_PARTIES) {
        const i = next++;
        for (let made = 0; made < SHARE && !over(); made += BIG_BATCH) {
          const got = await filtersFrom(urls.http, bigAddress(i), "eth_newFilter", largest, BIG_BATCH);
          assert.equal(got.ids.length, BIG_BATCH, `crowd address ${bigAddress(i)}: ${JSON.stringify(got.errors[0])}`);
          if (i === 0) first.push(...got.ids);
        }
      }
    };
    const polls = 1 + await whilePolling(pollAll, () => `crowd address ${next} of ${BIG_PARTIES}`, (over) =>
      within(240000, `${BIG_PARTIES} addresses asking for the largest filters`, Promise.all(Array.from({ length: 4 }, () => worker(over)))));
    const seconds = (performance.now() - started) / 1000;
    await pollAll("the quiet address's poll after the crowd");
    // The table holds a few hundred of them: the first address's went long ago.
    assert.equal(first.length, SHARE);
    const gone = await within(30000, "the first crowd address's polls",
      postFrom(urls.http, "127.0.0.1", first.map((id, i) => call("eth_getFilterChanges", [id], i + 1))));
    assert.ok(gone.every((a) => a.error?.code === -32000 && a.error.message === "Filter doesn't exist"),
      `the first crowd address kept ${gone.filter((a) => !a.error).length} of its ${first.length}`);
    const fresh = "127.0.0.103";
    const log = await within(30000, "the fresh address's largest filter", postFrom(urls.http, fresh, call("eth_newFilter", largest)));
    assert.match(log.result ?? JSON.stringify(log), quantityId);
    await pollAll("the quiet address's last poll");
    const peak = peakMiB(proxy.proc.pid);
    console.log(`     ${BIG_PARTIES * SHARE} of the largest log filters asked for in ${seconds.toFixed(1)} s; ` +
      `the quiet address polled its ${QUIET} ${polls + 2} times and kept them; peak RSS ${peak.toFixed(0)} MiB (bound ${RSS_BOUND_MIB})`);
    assert.ok(peak < RSS_BOUND_MIB, `peak RSS ${peak.toFixed(0)} MiB`);
  });
}

const CASES = { quota, crowd, bytes };

const chain = await startLocalChain();
step("the proxy syncing");
const proxy = startProxy(binary, [`--execution-api-url=${chain.anvil.url}`, `--beacon-api-url=${chain.beacon.url}`,
  `--debug-freeze-at-slot=${chain.freezeSlot}`, `--trusted-block-root=${chain.trustedRoot}`, "--log-level=INFO"]);
try {
  const urls = await proxy.ready;
  // Ready once the light client has its head: a filter starts there.
  for (const end = Date.now() + 60000; ; ) {
    const j = await postFrom(urls.http, "127.0.0.1", call("eth_blockNumber", []));
    if (j.result) break;
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  for (const [name, run] of Object.entries(CASES)) {
    if (only && only !== name) continue;
    step(`the case ${name}`);
    const probe = { running: true };
    const probing = chainIdLoop(urls.http, probe);
    await run(chain, urls, proxy);
    probe.running = false;
    await probing;
    await check(`${name}: the second client's eth_chainId was answered throughout`, async () => {
      assert.equal(probe.failure, null);
      assert.ok(probe.answered > 0);
      console.log(`     answered ${probe.answered} times, slowest ${probe.slowestMs} ms`);
    });
  }
  step("stopping");
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  chain.stop();
}
finish();
