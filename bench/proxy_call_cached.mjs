// Requests per second of a cached ERC-20 balanceOf eth_call through the
// proxy beside the same call answered by its execution server directly
// (anvil, tests/interop/local_chain.mjs), at 1, 8 and 64 connections, each
// loaded by wrk in a process of its own. The proxy's server is the local
// chain's counting pass-through: the call is made once before the timing,
// so that its state is proved in the proxy's caches, and the requests the
// server then receives during the proxy's loads are printed (the figure to
// hold: none). The proxy and anvil are loaded in turn, P A P A ..., for
// `turns` turns at each connection count; each figure is the median. With
// BASE, a second build of the proxy (another commit's) is loaded in the
// same turns, P B A P B A ..., and its figures printed beside them.
//
// usage: node bench/proxy_call_cached.mjs PROXY [turns=3] [seconds=5] [BASE]
// (serving threads: SORVEL_VERIFIED_PROXY_HTTP_THREADS for both proxies,
// BASE_HTTP_THREADS for BASE apart)

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { startLocalChain } from "../tests/interop/local_chain.mjs";
import { call, median, spread, startProxy, wrk, wrkScript } from "./proxy_load_lib.mjs";

const [binary, turnsArg = "3", secsArg = "5", baseBinary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/proxy_call_cached.mjs PROXY [turns] [seconds] [BASE]");
  process.exit(2);
}
const CONNECTIONS = [1, 8, 64];
const chain = await startLocalChain();
const { sender, calls: { token } } = chain.facts;
const data = "0x70a08231" + sender.slice(2).toLowerCase().padStart(64, "0");
const tx = { to: token, data };
const work = mkdtempSync(path.join(tmpdir(), "svp-call-wrk-"));
const lua = path.join(work, "balance_of.lua");
writeFileSync(lua, wrkScript(`'${JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_call", params: [tx, "latest"] })}'`));

// The proxy asks the counting pass-through, which forwards to anvil.
const counted = { ...chain, anvil: { url: `${chain.liar.url}/none` } };
const proxy = await startProxy(binary, counted);
// BASE_HTTP_THREADS, when set, gives BASE its own number of serving
// threads (SORVEL_VERIFIED_PROXY_HTTP_THREADS then reaches PROXY alone).
const baseEnv = process.env.BASE_HTTP_THREADS === undefined ? process.env
  : { ...process.env, SORVEL_VERIFIED_PROXY_HTTP_THREADS: process.env.BASE_HTTP_THREADS };
const base = baseBinary ? await startProxy(baseBinary, counted, [], baseEnv) : null;
const stopAll = async () => {
  await proxy.stop();
  if (base) await base.stop();
  chain.stop();
  rmSync(work, { recursive: true, force: true });
};
const sides = [{ name: "proxy", url: proxy.url }, ...(base ? [{ name: "base", url: base.url }] : []),
  { name: "anvil", url: chain.anvil.url }];
const rps = Object.fromEntries(sides.map((s) => [s.name, Object.fromEntries(CONNECTIONS.map((c) => [c, []]))]));
let serverRequests = 0;
const loads = [];
try {
  const want = await call(chain.anvil.url, "eth_call", [tx, "0x" + chain.facts.latest.toString(16)]);
  for (const p of base ? [proxy, base] : [proxy]) {
    const got = await call(p.url, "eth_call", [tx, "latest"]);
    if (got !== want) throw new Error(`balanceOf through the proxy ${got}, the node says ${want}`);
  }
  for (const connections of CONNECTIONS) {
    for (let t = 0; t < Number(turnsArg); t++) {
      for (const s of sides) {
        const before = chain.liar.counts.posts;
        loads.push(loadavg()[0]);
        const r = await wrk(s.url, lua, { threads: Math.min(4, connections), connections, seconds: Number(secsArg) });
        for (const note of r.notes) if (!/^bad answers 0$/.test(note)) console.log(`  ${s.name} c${connections}: ${note}`);
        if (s.name !== "anvil") serverRequests += chain.liar.counts.posts - before;
        rps[s.name][connections].push(r.rps);
      }
    }
  }
} finally {
  await stopAll();
}

console.log(`cached ERC-20 balanceOf eth_call, ${turnsArg} turns of ${secsArg} s each, ` +
  `1-min load average ${Math.min(...loads).toFixed(1)}..${Math.max(...loads).toFixed(1)}`);
for (const c of CONNECTIONS) {
  const [p, a] = [median(rps.proxy[c]), median(rps.anvil[c])];
  console.log(`${String(c).padStart(3)} connections: proxy ${p.toFixed(0)} req/s [${spread(rps.proxy[c])}]  ` +
    `anvil ${a.toFixed(0)} req/s [${spread(rps.anvil[c])}]  proxy/anvil ${(p / a).toFixed(2)}` +
    (c === 8 ? " (target >= 1)" : "") +
    (base ? `  base ${median(rps.base[c]).toFixed(0)} req/s [${spread(rps.base[c])}]  proxy/base ` +
      (p / median(rps.base[c])).toFixed(2) : ""));
}
console.log(`server requests during the proxies' loads: ${serverRequests} (target 0)`);
process.exit(0);
