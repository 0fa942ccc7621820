// Calls per second of uncached ERC-20 eth_calls through the proxy at 1, 2,
// 4 and 8 EVM workers (--evm-workers), on loopback against the local chain
// (tests/interop/local_chain.mjs), loaded by wrk in a process of its own
// (32 connections). Every call names an address no call named before, so
// its state is fetched and proved (one eth_getProof of the token's slot)
// and nothing of the answer is cached. Two calls:
//  - transfer: the token's transfer from its holder to a new address, a
//    run of a few microseconds;
//  - heavy: a contract that asks the token for a new address's balance
//    2,000 times (STATICCALL in a loop, about 1 ms of EVM per run).
// How a run reaches a worker: each request's first run is tried on the
// event loop for up to 200 us, as long as trials have not taken 1 ms of the
// current 10 ms; one that outlasts its trial is rolled back and the
// request's runs go to a worker from then on, and once the share is spent
// runs go to a worker at once. So the transfer's runs stay on the loop
// until the call rate spends the share, and the heavy call's runs end on a
// worker after a trial (or at once past the share). The CPU the proxy's
// loop thread and its other threads (the workers) spent in each run is
// printed beside the rate, with the time those threads were ready but
// waited for a core, and the latency of one call alone.
// The four proxies run side by side and are loaded in turn, 1 2 4 8 1 2 4
// 8 ..., for `turns` turns; the figure is each one's median.
//
// usage: node bench/proxy_call_workers.mjs PROXY [turns=3] [seconds=5] [connections=32]

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { startAnvil, seed, buildLightClientData, startBeaconServer, FREEZE_SLOT } from "../tests/interop/local_chain.mjs";
import { call, median, spread, startProxy, threadCpu, wrk, wrkScript } from "./proxy_load_lib.mjs";

const [binary, turnsArg = "3", secsArg = "5", connArg = "32"] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/proxy_call_workers.mjs PROXY [turns] [seconds] [connections]");
  process.exit(2);
}
const WORKERS = [1, 2, 4, 8];
const HEAVY_ROUNDS = 2000;

// The chain, with the heavy caller deployed before its light-client data is
// made, so that the proxy's latest verified header holds it.
const anvil = await startAnvil();
const facts = await seed(anvil.url, {});
// Runtime (calldata: token, holder, rounds): mstore the balanceOf call at
// 0; then `rounds` times STATICCALL(gas, token, 0, 0x24, 0x40, 0x20);
// return the last answer.
const runtime = [
  "6370a08231", "60e0", "1b", "6000", "52",  // mstore(0, balanceOf selector << 224)
  "6020", "35", "6004", "52",                // mstore(4, holder)
  "6040", "35",                              // rounds
  "5b", "80", "15", "602f", "57",            // 0x14: while (rounds != 0)
  "6020", "6040", "6024", "6000", "6000", "35", "5a", "fa", "50",  // staticcall(gas, token, 0, 0x24, 0x40, 0x20)
  "6001", "90", "03", "6014", "56",          // rounds -= 1
  "5b", "6020", "6040", "f3",                // 0x2f: return(0x40, 0x20)
].join("");
const runtimeLen = runtime.length / 2;
const lenHex = runtimeLen.toString(16).padStart(2, "0");
const init = `60${lenHex}600c60003960${lenHex}6000f3`;
const deployTx = await call(anvil.url, "eth_sendTransaction", [{ from: facts.sender, data: "0x" + init + runtime,
  gas: "0x100000" }]);
const deployed = await call(anvil.url, "eth_getTransactionReceipt", [deployTx]);
if (!deployed || deployed.status !== "0x1") throw new Error("the heavy caller was not deployed");
const heavy = deployed.contractAddress.toLowerCase();
facts.latest = Number(deployed.blockNumber);
const lc = await buildLightClientData(anvil.url, facts);
const beacon = await startBeaconServer(lc);
const chain = { anvil, beacon, trustedRoot: lc.trustedRoot, freezeSlot: FREEZE_SLOT };
const token = facts.calls.token;
const holder = facts.sender;

const word = (hex) => hex.replace(/^0x/, "").padStart(64, "0");
// A Lua expression of a new address per request: "b0", the turn's tag, the
// wrk thread's number and its request count.
const freshAddr = (tag) => `string.format("b0%02x%02x%034x", ${tag}, id, n)`;
const bodyOf = (kind, tag) => {
  const head = (to, from) => `'{"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{${from ? `"from":"${from}",` : ""}"to":"${to}","data":"0x`;
  const tail = `"},"latest"]}'`;
  if (kind === "transfer") {
    return `${head(token, holder)}a9059cbb' .. string.rep("0", 24) .. ${freshAddr(tag)} .. '${word("1")}${tail}`;
  }
  return `${head(heavy)}${word(token)}' .. string.rep("0", 24) .. ${freshAddr(tag)} .. '${word(HEAVY_ROUNDS.toString(16))}${tail}`;
};

// Each call once beside the node's own answer: what is measured is
// verified answers, not errors.
const latest = "0x" + facts.latest.toString(16);
const samples = {
  transfer: { from: holder, to: token, data: "0xa9059cbb" + word("b0ffff") + word("1") },
  heavy: { to: heavy, data: "0x" + word(token) + word("b0ffff") + word(HEAVY_ROUNDS.toString(16)) },
};

const work = mkdtempSync(path.join(tmpdir(), "svp-call-workers-"));
const proxies = [];
for (const w of WORKERS) proxies.push({ w, ...(await startProxy(binary, chain, [`--evm-workers=${w}`])) });
for (const p of proxies) {
  for (const [kind, tx] of Object.entries(samples)) {
    const got = await call(p.url, "eth_call", [tx, "latest"]);
    const want = await call(anvil.url, "eth_call", [tx, latest]);
    if (got !== want) throw new Error(`${kind} at ${p.w} workers: ${got}, the node says ${want}`);
  }
}

// One call at a time first: the latency of a call alone, each to a new
// address.
const alone = {};
for (const p of proxies) {
  for (const [kind, tx] of Object.entries(samples)) {
    const ms = [];
    for (let i = 0; i < 10; i++) {
      const data = tx.data.replace(word("b0ffff"), word(`b0ff${(p.w * 16 + i).toString(16).padStart(4, "0")}`));
      const t = process.hrtime.bigint();
      await call(p.url, "eth_call", [{ ...tx, data }, "latest"]);
      ms.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    (alone[kind] ??= new Map()).set(p.w, median(ms));
  }
}

const loads = [];
const results = {};
let tag = 0;
for (const kind of ["transfer", "heavy"]) {
  results[kind] = new Map(WORKERS.map((w) => [w, { rps: [], loopCpu: [], workerCpu: [], workerQueued: [] }]));
  for (let t = 0; t < Number(turnsArg); t++) {
    for (const p of proxies) {
      const lua = path.join(work, `${kind}-${++tag}.lua`);
      writeFileSync(lua, wrkScript(bodyOf(kind, tag)));
      loads.push(loadavg()[0]);
      const before = threadCpu(p.pid);
      const r = await wrk(p.url, lua, { threads: 4, connections: Number(connArg), seconds: Number(secsArg) });
      const after = threadCpu(p.pid);
      for (const note of r.notes) if (!/^bad answers 0$/.test(note)) console.log(`  ${kind}, ${p.w} workers: ${note}`);
      const res = results[kind].get(p.w);
      res.rps.push(r.rps);
      res.loopCpu.push((after.loop - before.loop) / Number(secsArg));
      res.workerCpu.push((after.others - before.others) / Number(secsArg));
      res.workerQueued.push((after.othersQueued - before.othersQueued) / Number(secsArg));
    }
  }
}
for (const p of proxies) await p.stop();
beacon.server.close();
anvil.proc.kill("SIGTERM");
rmSync(work, { recursive: true, force: true });

console.log(`${binary}: uncached ERC-20 eth_call, ${connArg} connections, ${turnsArg} turns of ${secsArg} s, ` +
  `1-min load average ${Math.min(...loads).toFixed(1)}..${Math.max(...loads).toFixed(1)}`);
for (const kind of Object.keys(results)) {
  const base = median(results[kind].get(1).rps);
  for (const [w, r] of results[kind]) {
    const m = median(r.rps);
    console.log(`${kind}, ${w} worker${w > 1 ? "s" : ""}: ${m.toFixed(0)} calls/s [${spread(r.rps)}], ` +
      `x${(m / base).toFixed(2)} of 1 worker; CPU per second: loop ${median(r.loopCpu).toFixed(2)}, ` +
      `other threads ${median(r.workerCpu).toFixed(2)} (waiting for a core ${median(r.workerQueued).toFixed(2)}); ` +
      `one call alone ${alone[kind].get(w).toFixed(2)} ms`);
  }
}
process.exit(0);
