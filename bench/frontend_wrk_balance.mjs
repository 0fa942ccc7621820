// Cached eth_getBalance through two builds of the proxy, side by side: both
// run against one local chain (tests/interop/local_chain.mjs) on loopback,
// the account's proof is in the proxy's cache before the timing, and wrk
// (its own process, 8 connections, or each count of CONNECTIONS in turn)
// loads them in turn, A B B A A B ..., so that a load on the host that
// comes and goes weighs on both alike, and neither side is always the
// first of its turn (a copy of one build against itself came out 5 %
// ahead on the side that always ran first). Prints each side's median requests per
// second with the spread of its turns, B's median over A's, and the median
// of the per-turn ratios B/A.
//
// usage: node bench/frontend_wrk_balance.mjs A_PROXY B_PROXY [turns=6] [seconds=5] [connections=8, e.g. 1,8,64]

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { startLocalChain } from "../tests/interop/local_chain.mjs";
import { call, median, spread, startProxy, wrk, wrkScript } from "./proxy_load_lib.mjs";

const [binA, binB, turnsArg = "6", secsArg = "5", connectionsArg = "8"] = process.argv.slice(2);
if (!binA || !binB) {
  console.error("usage: node bench/frontend_wrk_balance.mjs A_PROXY B_PROXY [turns] [seconds]");
  process.exit(2);
}
const chain = await startLocalChain();
const who = chain.facts.sender;
const work = mkdtempSync(path.join(tmpdir(), "svp-balance-wrk-"));
const lua = path.join(work, "balance.lua");
const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_getBalance", params: [who, "latest"] });
writeFileSync(lua, wrkScript(`'${body}'`));

const expected = await call(chain.anvil.url, "eth_getBalance", [who, "0x" + chain.facts.latest.toString(16)]);
console.log(`A: ${binA}\nB: ${binB}`);
for (const connections of connectionsArg.split(",").map(Number)) {
  const sides = [{ name: "A", bin: binA, rps: [] }, { name: "B", bin: binB, rps: [] }];
  // Each turn starts each proxy afresh: a process whose loop the scheduler
  // keeps on a busy core would otherwise weigh on every turn of its side.
  const loads = [];
  for (let t = 0; t < Number(turnsArg); t++) {
    for (const s of t % 2 === 0 ? sides : [...sides].reverse()) {
      const proxy = await startProxy(s.bin, chain);
      const got = await call(proxy.url, "eth_getBalance", [who, "latest"]);
      if (got !== expected) throw new Error(`${s.name}: balance ${got}, the node says ${expected}`);
      loads.push(loadavg()[0]);
      const r = await wrk(proxy.url, lua, { threads: Math.min(4, connections), connections, seconds: Number(secsArg) });
      for (const note of r.notes) if (!/^bad answers 0$/.test(note)) console.log(`  ${s.name} turn ${t + 1}: ${note}`);
      s.rps.push(r.rps);
      await proxy.stop();
    }
  }
  const [a, b] = sides.map((s) => median(s.rps));
  console.log(`cached eth_getBalance, ${connections} connections, ${turnsArg} turns of ${secsArg} s each, ` +
    `1-min load average ${Math.min(...loads).toFixed(1)}..${Math.max(...loads).toFixed(1)}`);
  // Each turn's B over the same turn's A: a slow drift of the load cancels.
  const paired = sides[0].rps.map((x, i) => sides[1].rps[i] / x);
  console.log(`A ${a.toFixed(0)} req/s [${spread(sides[0].rps)}]  B ${b.toFixed(0)} req/s [${spread(sides[1].rps)}]  ` +
    `B/A ${(b / a).toFixed(3)} (${b >= a ? "+" : ""}${((b / a - 1) * 100).toFixed(1)} %, target within 5 %); ` +
    `paired B/A median ${median(paired).toFixed(3)} [${Math.min(...paired).toFixed(3)}..${Math.max(...paired).toFixed(3)}]`);
}
chain.stop();
rmSync(work, { recursive: true, force: true });
process.exit(0);
