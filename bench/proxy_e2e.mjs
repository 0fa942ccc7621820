// Latency and throughput of the proxy against the execution node it
// verifies, on the local chain (tests/interop/local_chain.mjs), over
// loopback. Prints one line per figure.
//
// usage: node bench/proxy_e2e.mjs <proxy binary> [wrk seconds] [only=<sections>] [baseline=<binary>]
// Sections (comma-separated; all when left out): balance, block, receipt,
// fees, logs, blockreceipts, throughput. A baseline binary is run beside
// the proxy in the logs and blockreceipts sections, cold and warm runs of
// the two taking turns on the same chain, each line printed for both.

import { spawn, execFile } from "node:child_process";
import { promisify } from "node:util";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalChain } from "../tests/interop/local_chain.mjs";

const [binary, wrkSecs = "5", ...options] = process.argv.slice(2);
const option = (name) => options.find((o) => o.startsWith(`${name}=`))?.slice(name.length + 1);
const only = option("only")?.split(",");
const want = (section) => !only || only.includes(section);
const baseline = option("baseline");
const binaries = baseline ? [["", binary], ["baseline ", baseline]] : [["", binary]];
const chain = await startLocalChain({ bigBlock: true, fillBlocks: 10, logBlocks: 1000, receiptBlocks: [10, 100, 500] });
const f = chain.facts;

async function call(url, method, params) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
  const j = await r.json();
  if (j.error) throw new Error(`${method}: ${JSON.stringify(j.error)}`);
  return j.result;
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
async function timed(fn) {
  const t = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t) / 1e6;
}

// ---- start to first verified answer ----
const t0 = process.hrtime.bigint();
const proc = spawn(binary, [`--execution-api-url=${chain.anvil.url}`, `--beacon-api-url=${chain.beacon.url}`,
  `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
  "--listen-url=http://127.0.0.1:0"], { stdio: ["ignore", "pipe", "inherit"] });
let out = "";
const proxy = await new Promise((resolve) => {
  proc.stdout.on("data", (d) => {
    if (out === null) return;
    out += d;
    const m = out.match(/JSON-RPC frontend serving\s.*address=(\S+)/);
    if (m) {
      out = null;
      resolve(`http://${m[1]}`);
    }
  });
});
for (;;) {
  try {
    await call(proxy, "eth_getBalance", [f.sender, "latest"]);
    break;
  } catch {
    await new Promise((r) => setTimeout(r, 5));
  }
}
const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
const anvil = chain.anvil.url;
const report = (name, a, b) => console.log(`${name}: proxy ${a.toFixed(3)} ms, node ${b.toFixed(3)} ms, ratio ${(a / b).toFixed(2)}`);

const spawnProxy = async (exec, bin = binary) => {
  const p = spawn(bin, [`--execution-api-url=${exec}`, `--beacon-api-url=${chain.beacon.url}`,
    `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
    "--listen-url=http://127.0.0.1:0"], { stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  const url = await new Promise((resolve) => p.stdout.on("data", (d) => {
    text += d;
    const m = text.match(/JSON-RPC frontend serving\s.*address=(\S+)/);
    if (m) resolve(`http://${m[1]}`);
  }));
  for (;;) {
    try {
      if ((await call(url, "eth_syncing", [])) === false) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 5));
  }
  return { p, url, stop: () => { p.stdout.resume(); p.kill("SIGTERM"); return new Promise((r) => p.on("exit", r)); } };
};

// ---- eth_getBalance, a new address per call ----
if (want("balance")) {
let n = 0;
const fresh = () => "0x" + (0x900000 + n++).toString(16).padStart(40, "0");
// Beside them the node's own eth_getProof, the call the proxy makes for each
// new address: the part of the proxy's time that is the node's work.
// The proxy asks by the number of its latest verified header.
const latestNumber = "0x" + f.latest.toString(16);
const cold = { proxy: [], node: [], proof: [] };
for (let i = 0; i < 300; i++) {
  cold.proxy.push(await timed(() => call(proxy, "eth_getBalance", [fresh(), "latest"])));
  cold.node.push(await timed(() => call(anvil, "eth_getBalance", [fresh(), "latest"])));
  cold.proof.push(await timed(() => call(anvil, "eth_getProof", [fresh(), [], latestNumber])));
}
report("eth_getBalance, a new address per call (median)", median(cold.proxy), median(cold.node));
console.log(`  (eth_getProof of a new address straight to the node: ${median(cold.proof).toFixed(3)} ms)`);

// ---- eth_getBalance, the proof cache warm ----
const warm = { proxy: [], node: [] };
for (let i = 0; i < 300; i++) {
  warm.proxy.push(await timed(() => call(proxy, "eth_getBalance", [f.sender, "latest"])));
  warm.node.push(await timed(() => call(anvil, "eth_getBalance", [f.sender, "latest"])));
}
report("eth_getBalance, cache warm (median)", median(warm.proxy), median(warm.node));
}

// ---- a 200-transaction block with full transactions ----
const big = "0x" + f.bigBlock.toString(16);
if (want("block")) {
const txs = (await call(anvil, "eth_getBlockByNumber", [big, true])).transactions.length;
const blk = { proxy: [], node: [] };
for (let i = 0; i < 60; i++) {
  blk.proxy.push(await timed(() => call(proxy, "eth_getBlockByNumber", [big, true])));
  blk.node.push(await timed(() => call(anvil, "eth_getBlockByNumber", [big, true])));
}
report(`eth_getBlockByNumber, ${txs} transactions, full (median)`, median(blk.proxy), median(blk.node));
}

// ---- a receipt of the 200-transaction block ----
// Cold: a proxy that has not seen the block, so it proves the block, and
// fetches it and its receipts once; beside it the node's own
// eth_getBlockReceipts of the block. Warm: another receipt of the same
// block, which the proxy answers from the block it keeps.
if (want("receipt")) {
const bigBlock = await call(anvil, "eth_getBlockByNumber", [big, false]);
const txs = bigBlock.transactions.length;
const coldRx = [], nodeBlockRx = [];
for (let i = 0; i < 15; i++) {
  const fresh = await spawnProxy(anvil);
  coldRx.push(await timed(() => call(fresh.url, "eth_getTransactionReceipt", [bigBlock.transactions[i * 10]])));
  await fresh.stop();
  nodeBlockRx.push(await timed(() => call(anvil, "eth_getBlockReceipts", [big])));
}
for (let i = 0; i < 15; i++) nodeBlockRx.push(await timed(() => call(anvil, "eth_getBlockReceipts", [big])));
report(`eth_getTransactionReceipt, ${txs}-transaction block, cold, against the node's eth_getBlockReceipts (median)`,
  median(coldRx), median(nodeBlockRx));
{
  // What a cold receipt asks of the server, counted by the lying server
  // passing everything through.
  const before = { ...chain.liar.counts.methods };
  const counted = await spawnProxy(`${chain.liar.url}/none`);
  const afterSync = { ...chain.liar.counts.methods };
  await call(counted.url, "eth_getTransactionReceipt", [bigBlock.transactions[7]]);
  const used = Object.fromEntries(Object.entries(chain.liar.counts.methods)
    .map(([m, n]) => [m, n - (afterSync[m] ?? 0)]).filter(([, n]) => n > 0));
  console.log(`  (backend requests of a cold receipt: ${JSON.stringify(used)}; at start-up: ` +
    `${JSON.stringify(Object.fromEntries(Object.entries(afterSync).map(([m, n]) => [m, n - (before[m] ?? 0)]).filter(([, n]) => n > 0)))})`);
  await counted.stop();
}
await call(proxy, "eth_getTransactionReceipt", [bigBlock.transactions[0]]);
const warmRx = { proxy: [], node: [] };
for (let i = 1; i < 200; i++) {
  warmRx.proxy.push(await timed(() => call(proxy, "eth_getTransactionReceipt", [bigBlock.transactions[i]])));
  warmRx.node.push(await timed(() => call(anvil, "eth_getTransactionReceipt", [bigBlock.transactions[i]])));
}
report(`eth_getTransactionReceipt, another transaction of that block (median)`, median(warmRx.proxy), median(warmRx.node));
}

// ---- eth_feeHistory over 20 blocks, the blocks cached ----
// The proxy's first call fetches and verifies the blocks and receipts; the
// calls measured find them in its caches.
const history = ["0x14", "latest", [25, 50, 75]];
if (want("fees")) {
await call(proxy, "eth_feeHistory", history);
const fees = { proxy: [], node: [] };
for (let i = 0; i < 200; i++) {
  fees.proxy.push(await timed(() => call(proxy, "eth_feeHistory", history)));
  fees.node.push(await timed(() => call(anvil, "eth_feeHistory", history)));
}
report("eth_feeHistory, 20 blocks, 3 percentiles, blocks cached (median)", median(fees.proxy), median(fees.node));
}

// ---- eth_getLogs over 10, 100 and 1000 blocks, a log in each ----
// Cold: a proxy that has seen none of the blocks walks the range's headers
// and fetches every block's receipts (each bloom admits the filter); warm:
// the same query again on that proxy, the blocks kept. Beside them the
// node's own eth_getLogs of the range.
const hex = (n) => "0x" + n.toString(16);
for (const blocks of want("logs") ? [10, 100, 1000] : []) {
  const filter = [{ fromBlock: hex(f.logBlocks.last - blocks + 1), toBlock: hex(f.logBlocks.last), address: f.contract,
    topics: [f.topic] }];
  const node = [], coldLogs = binaries.map(() => []), warmLogs = binaries.map(() => []);
  // Cold blocks on a proxy that has served one log query before (of a block
  // outside the range): without what a new process does once.
  const servedLogs = binaries.map(() => []);
  const outside = [{ ...filter[0], fromBlock: hex(f.receiptBlocks[10]), toBlock: hex(f.receiptBlocks[10]) }];
  const nodeLogs = await call(anvil, "eth_getLogs", filter);
  for (let i = 0; i < 20; i++) node.push(await timed(() => call(anvil, "eth_getLogs", filter)));
  for (let i = 0; i < 5; i++) {
    for (const [b, [, bin]] of binaries.entries()) {
      const fresh = await spawnProxy(anvil, bin);
      let got;
      coldLogs[b].push(await timed(async () => { got = await call(fresh.url, "eth_getLogs", filter); }));
      if (got.length !== nodeLogs.length)
        throw new Error(`eth_getLogs over ${blocks} blocks answered ${got.length} logs, the node ${nodeLogs.length}`);
      for (let j = 0; j < 10; j++) warmLogs[b].push(await timed(() => call(fresh.url, "eth_getLogs", filter)));
      await fresh.stop();
      const served = await spawnProxy(anvil, bin);
      await call(served.url, "eth_getLogs", outside);
      servedLogs[b].push(await timed(() => call(served.url, "eth_getLogs", filter)));
      await served.stop();
      node.push(await timed(() => call(anvil, "eth_getLogs", filter)));
    }
  }
  for (const [b, [name]] of binaries.entries()) {
    report(`${name}eth_getLogs, ${blocks} blocks, a log each, cold (median)`, median(coldLogs[b]), median(node));
    report(`${name}eth_getLogs, ${blocks} blocks, a log each, warm (median)`, median(warmLogs[b]), median(node));
    report(`${name}eth_getLogs, ${blocks} blocks, a log each, cold after one other query (median)`,
      median(servedLogs[b]), median(node));
    const sorted = [...coldLogs[b]].sort((x, y) => x - y);
    console.log(`  (${name}cold runs: ${sorted.map((t) => t.toFixed(1)).join(", ")} ms)`);
  }
  {
    // What the cold query asks of the server, counted by the lying server
    // passing everything through: the calls and the HTTP messages (a batch
    // of calls is one).
    const counted = await spawnProxy(`${chain.liar.url}/none`);
    const before = { ...chain.liar.counts.methods }, posts = chain.liar.counts.posts;
    await call(counted.url, "eth_getLogs", filter);
    const used = Object.fromEntries(Object.entries(chain.liar.counts.methods)
      .map(([m, n]) => [m, n - (before[m] ?? 0)]).filter(([, n]) => n > 0));
    console.log(`  (backend calls of a cold query: ${JSON.stringify(used)} in ${chain.liar.counts.posts - posts} messages)`);
    await counted.stop();
  }
}

// ---- eth_getBlockReceipts of blocks of 10, 100 and 500 transactions ----
// Cold: a proxy that has not seen the block proves it and fetches it and
// its receipts; warm: the block's receipts again, kept.
for (const [txCount, number] of want("blockreceipts") ? Object.entries(f.receiptBlocks) : []) {
  const tag = [hex(number)];
  const node = [], coldRxs = binaries.map(() => []), warmRxs = binaries.map(() => []);
  for (let i = 0; i < 20; i++) node.push(await timed(() => call(anvil, "eth_getBlockReceipts", tag)));
  for (let i = 0; i < 3; i++) {
    for (const [b, [, bin]] of binaries.entries()) {
      const fresh = await spawnProxy(anvil, bin);
      let got;
      coldRxs[b].push(await timed(async () => { got = await call(fresh.url, "eth_getBlockReceipts", tag); }));
      if (got.length !== Number(txCount)) throw new Error(`eth_getBlockReceipts answered ${got.length} receipts`);
      for (let j = 0; j < 10; j++) warmRxs[b].push(await timed(() => call(fresh.url, "eth_getBlockReceipts", tag)));
      await fresh.stop();
    }
  }
  for (const [b, [name]] of binaries.entries()) {
    report(`${name}eth_getBlockReceipts, ${txCount} transactions, cold (median)`, median(coldRxs[b]), median(node));
    report(`${name}eth_getBlockReceipts, ${txCount} transactions, warm (median)`, median(warmRxs[b]), median(node));
  }
}

// ---- eth_blockNumber throughput, 64 connections ----
if (want("throughput")) {
const work = mkdtempSync(path.join(tmpdir(), "svp-bench-"));
const lua = path.join(work, "post.lua");
writeFileSync(lua, `wrk.method = "POST"\nwrk.body = '{"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1}'\nwrk.headers["Content-Type"] = "application/json"\n`);
// wrk runs beside this process's loop, never blocking it: anvil and the
// proxy write a log line per request into pipes that this loop drains, and a
// full pipe would stall the server under load.
const rps = async (url) => {
  const { stdout } = await promisify(execFile)("wrk", ["-t4", "-c64", `-d${wrkSecs}s`, "-s", lua, url]);
  return Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)[1]);
};
const p1 = await rps(proxy), a1 = await rps(anvil), a2 = await rps(anvil), p2 = await rps(proxy);
const pr = (p1 + p2) / 2, ar = (a1 + a2) / 2;
console.log(`eth_blockNumber, 64 connections: proxy ${pr.toFixed(0)} req/s, node ${ar.toFixed(0)} req/s, ratio ${(pr / ar).toFixed(2)}`);
rmSync(work, { recursive: true, force: true });
}
console.log(`start to first verified answer: ${startMs.toFixed(0)} ms`);

// The proxy's last log lines still go into our pipe: wait for its exit.
const exited = new Promise((resolve) => proc.on("exit", resolve));
proc.stdout.resume();
proc.kill("SIGTERM");
await exited;
chain.stop();
process.exit(0);
