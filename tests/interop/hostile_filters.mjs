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
//
// usage: node hostile_filters.mjs <proxy binary> [quota]
// Exits 0 when every check passed; prints each check and its figures.

import { readFileSync } from "node:fs";
import http from "node:http";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startLocalChain } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { chainIdLoop } from "./chain_id_probe.mjs";
import { startProxy, stopProxy } from "./proxy_process.mjs";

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
    // Each of its filters took the place of another address's while that
    // address held more than it would: 63, when 63 addresses hold 63 and one
    // holds 64. The rest were refused (-32005).
    assert.equal(installed.length, SHARE - 1);
    assert.equal(refused, SHARE + 1);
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
    // The crowd took one filter each of 63 addresses, the newcomer one of
    // the address still at 64.
    assert.equal(gone.length, SHARE);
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

const CASES = { quota };

const chain = await startLocalChain();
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
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  chain.stop();
}
finish();
