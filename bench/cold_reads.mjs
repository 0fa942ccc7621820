// Cold reads on a near server: two builds of the proxy side by side on one
// local chain (tests/interop/local_chain.mjs) over loopback, anvil answering
// the same reads directly beside them. Per round, each build in turn (A B,
// then B A, ...), so that a load on the host that comes and goes weighs on
// both alike:
//  - eth_getLogs over 100 and over 1000 blocks, a log in each, each query on
//    a fresh proxy (it walks the range's headers and fetches the blocks'
//    receipts); the median of `runs` queries; and beside anvil's
//    eth_getLogs, anvil answering the reads that answer is verified from
//    (the headers, the blocks with their transactions, the receipts), all
//    asked at once;
//  - eth_getBalance of a new address per request at 64 connections (wrk in
//    a process of its own), on a fresh proxy: every answer asks a proof,
//    and beside it anvil answering that proof (eth_getProof of a new
//    address at the proxy's head) at 64 connections.
// Prints each figure per round for both builds with anvil's, the ratios to
// anvil beside the targets (10x for 100 blocks, 6x for 1000), and the CPU
// the proxy's event loop spent (a figure the host's load sways less than
// the times). With --only=anvil (or anvil among others), anvil alone
// answering eth_getProof of new addresses in batches of k at c
// connections: the proofs per second and the CPU anvil spent per proof
// (the same in a batch as alone, a batch's proofs on one core: why a near
// server's proofs go one per request while other reads are on their way).
// With --round-trips, bench/round_trips.mjs's table of PROXY
// and --table-before (the build whose counts it must keep; --before when
// not given) too (a provider 50 ms away), and whether every round trip,
// request and connection count of it is the same for both.
//
// usage: node bench/cold_reads.mjs PROXY [--before=<binary>] [--rounds=2] [--runs=5] [--seconds=5]
//   [--only=logs,balance,anvil|none] [--round-trips [--table-before=<binary>]]

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startLocalChain } from "../tests/interop/local_chain.mjs";
import { call, median, startProxy, threadCpu, wrk, wrkScript } from "./proxy_load_lib.mjs";

const args = process.argv.slice(2);
const binary = args.find((a) => !a.startsWith("--"));
const opt = (name, dflt) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3) ?? dflt;
if (!binary) {
  console.error("usage: node bench/cold_reads.mjs PROXY [--before=<binary>] [--rounds=2] [--runs=5] [--seconds=5] " +
    "[--only=logs,balance]");
  process.exit(2);
}
const before = opt("before", "");
const rounds = Number(opt("rounds", "2"));
const runs = Number(opt("runs", "5"));
const seconds = Number(opt("seconds", "5"));
const only = opt("only", "logs,balance").split(",");
const sides = [{ name: "after", bin: binary }];
if (before) sides.unshift({ name: "before", bin: before });

// A few blocks more than the longest range: a range that begins at anvil's first
// block (numbered as mainnet's, not 0) is walked to its parent, which no
// server has.
const chain = await startLocalChain({ logBlocks: 1010 });
const f = chain.facts;
const hex = (n) => "0x" + n.toString(16);
const timed = async (fn) => {
  const t = process.hrtime.bigint();
  const out = await fn();
  return { ms: Number(process.hrtime.bigint() - t) / 1e6, out };
};

const work = mkdtempSync(path.join(tmpdir(), "svp-cold-reads-"));
// A new address per request: "c0", the turn's tag, the wrk thread's number
// and its request count.
const balanceLua = (tag, direct) => {
  const file = path.join(work, `balance-${tag}.lua`);
  const [method, rest] = direct ? ["eth_getProof", `",[],"${hex(f.latest)}"]}`] : ["eth_getBalance", `","latest"]}`];
  writeFileSync(file, wrkScript(`'{"jsonrpc":"2.0","id":1,"method":"${method}","params":["0xc0' .. ` +
    `string.format("%04x%02x%032x", ${tag}, id, n) .. '${rest}'`));
  return file;
};

const logFilter = (blocks) => ({ fromBlock: hex(f.logBlocks.last - blocks + 1), toBlock: hex(f.logBlocks.last),
  address: f.contract, topics: [f.topic] });
const logReads = [100, 1000].map((blocks) => ({ name: `eth_getLogs, ${blocks} blocks, cold`, unit: "ms",
  target: blocks === 100 ? 10 : 6, filter: logFilter(blocks),
  cpu: { name: `  its event loop's CPU`, unit: "ms" } }));
for (const r of logReads) r.expected = (await call(chain.anvil.url, "eth_getLogs", [r.filter])).length;

// One figure of each read per side and round, and anvil's beside it.
const figures = new Map();
const note = (read, who, round, value) => {
  if (!figures.has(read)) figures.set(read, new Map());
  const byWho = figures.get(read);
  if (!byWho.has(who)) byWho.set(who, []);
  byWho.get(who)[round] = value;
};

// The median time of `runs` cold queries, and of the CPU the proxy's loop
// spent on each.
async function coldLogs(bin, read) {
  const ms = [], cpu = [];
  for (let i = 0; i < runs; i++) {
    const proxy = await startProxy(bin, chain);
    try {
      const before = threadCpu(proxy.pid).loop;
      const { ms: t, out } = await timed(() => call(proxy.url, "eth_getLogs", [read.filter]));
      cpu.push((threadCpu(proxy.pid).loop - before) * 1000);
      if (out.length !== read.expected) throw new Error(`${read.name}: ${out.length} logs, anvil ${read.expected}`);
      ms.push(t);
    } finally {
      await proxy.stop();
    }
  }
  return { ms: median(ms), cpu: median(cpu) };
}

async function anvilLogs(read) {
  const ms = [];
  for (let i = 0; i < 4 * runs; i++) ms.push((await timed(() => call(chain.anvil.url, "eth_getLogs", [read.filter]))).ms);
  return median(ms);
}

// Anvil answering the reads a verifying proxy must make for a query, all
// asked at once in batches of 100 (a floor: the proxy may ask a block and
// its receipts only once its header is proven): the headers from the
// range's first block to the head, the range's blocks with their
// transactions (by hash: their hashes rebuild the transactions root the
// answer's transaction hashes rest on) and its receipts (the logs the
// receipts root covers). The median of `runs` tries at the fastest size.
// The timed tries read each answer's bytes only (the client's own parsing
// is no part of anvil's time); the first is parsed and checked.
const post = async (url, body, parse = true) => {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body });
  if (!parse) return r.arrayBuffer();
  const out = await r.json();
  if (!Array.isArray(out) || out.some((x) => x.error || !x.result)) throw new Error(`anvil: ${JSON.stringify(out)}`);
  return out;
};
const batched = (calls, size = 100) => {
  const out = [];
  for (let i = 0; i < calls.length; i += size)
    out.push(JSON.stringify(calls.slice(i, i + size).map((c, k) => ({ jsonrpc: "2.0", id: k, ...c }))));
  return out;
};
async function anvilVerifiedReads(read) {
  const first = Number(read.filter.fromBlock), last = Number(read.filter.toBlock);
  const numbers = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const hashes = [];
  for (const b of batched(numbers(first, last).map((n) => ({ method: "eth_getBlockByNumber", params: [hex(n), false] }))))
    for (const x of await post(chain.anvil.url, b)) hashes.push(x.result.hash);
  // The fastest of a few batch sizes: anvil answers a batch's calls one
  // after another, so smaller batches spread a query over its cores.
  let best = { ms: Infinity };
  for (const size of [100, 25, 5]) {
    const batches = [
      ...batched(numbers(first, f.latest).map((n) => ({ method: "eth_getBlockByNumber", params: [hex(n), false] })),
        size),
      ...batched(hashes.map((h) => ({ method: "eth_getBlockByHash", params: [h, true] })), size),
      ...batched(numbers(first, last).map((n) => ({ method: "eth_getBlockReceipts", params: [hex(n)] })), size),
    ];
    await Promise.all(batches.map((b) => post(chain.anvil.url, b)));
    const ms = [];
    for (let i = 0; i < runs; i++)
      ms.push((await timed(() => Promise.all(batches.map((b) => post(chain.anvil.url, b, false))))).ms);
    if (median(ms) < best.ms) best = { ms: median(ms), size };
  }
  return best;
}
const serverReads = new Map();

let tag = 0;
async function coldBalance(url, direct = false) {
  const r = await wrk(url, balanceLua(tag++, direct), { threads: 4, connections: 64, seconds });
  for (const n of r.notes) if (n !== "bad answers 0") console.log(`  ${url}: ${n}`);
  return r.rps;
}

const balance = { name: "eth_getBalance, a new address per request, 64 connections (anvil: eth_getProof)",
  unit: "req/s" };
// The proxy's event loop's CPU per answered request in those runs, the
// load of its one thread (the rate times this is its share of a core).
const balanceCpu = { name: "  its event loop's CPU per request", unit: "us" };
const loads = [];
for (let round = 0; round < rounds; round++) {
  const order = round % 2 === 0 ? sides : [...sides].reverse();
  loads.push(loadavg()[0]);
  if (only.includes("logs")) {
    for (const read of logReads) {
      for (const s of order) {
        const got = await coldLogs(s.bin, read);
        note(read, s.name, round, got.ms);
        note(read.cpu, s.name, round, got.cpu);
      }
      note(read, "anvil", round, await anvilLogs(read));
      if (!serverReads.has(read)) serverReads.set(read, []);
      serverReads.get(read)[round] = await anvilVerifiedReads(read);
    }
  }
  if (only.includes("balance")) {
    for (const s of order) {
      const proxy = await startProxy(s.bin, chain);
      try {
        const before = threadCpu(proxy.pid).loop;
        const rps = await coldBalance(proxy.url);
        note(balance, s.name, round, rps);
        note(balanceCpu, s.name, round, (threadCpu(proxy.pid).loop - before) * 1e6 / (rps * seconds));
      } finally {
        await proxy.stop();
      }
    }
    note(balance, "anvil", round, await coldBalance(chain.anvil.url, true));
  }
}

if (only.includes("anvil")) {
  // utime + stime of the anvil process, in seconds.
  const cpu = () => {
    const stat = readFileSync(`/proc/${chain.anvil.proc.pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(stat[11]) + Number(stat[12])) / 100;
  };
  console.log(`\nanvil alone, eth_getProof of new addresses at ${hex(f.latest)}, wrk ${seconds} s:`);
  console.log("| proofs per request | connections | proofs/s | anvil's CPU per proof (us) | its cores busy |");
  console.log("|---|---|---|---|---|");
  for (const [k, c] of [[1, 64], [1, 8], [4, 16], [8, 8], [4, 64]]) {
    const file = path.join(work, `batch-${k}-${c}.lua`);
    const one = (i) => `'{"jsonrpc":"2.0","id":${i},"method":"eth_getProof","params":["0xc1' .. ` +
      `string.format("%02x%02x%02x%032x", ${k}, id, ${i}, n) .. '",[],"${hex(f.latest)}"]}'`;
    const body = k === 1 ? one(0) : `'[' .. ${Array.from({ length: k }, (_, i) => one(i)).join(" .. ',' .. ")} .. ']'`;
    writeFileSync(file, wrkScript(body));
    const before = cpu();
    const r = await wrk(chain.anvil.url, file, { threads: Math.min(4, c), connections: c, seconds });
    const used = cpu() - before;
    for (const n of r.notes) if (n !== "bad answers 0") throw new Error(`anvil, ${k} proofs a request: ${n}`);
    const proofs = r.rps * k;
    console.log(`| ${k} | ${c} | ${proofs.toFixed(0)} | ${(used * 1e6 / (proofs * seconds)).toFixed(0)} | ` +
      `${(used / seconds).toFixed(1)} |`);
  }
}

if (figures.size > 0) {
  const fmt = (v, unit) => (unit === "ms" ? v.toFixed(1) : v.toFixed(0));
  console.log(`\n${rounds} rounds on loopback, ${runs} fresh proxies per log query and side, wrk ${seconds} s; ` +
    `1-min load average ${Math.min(...loads).toFixed(1)}..${Math.max(...loads).toFixed(1)}`);
  console.log(sides.length > 1 ? `before: ${before}\nafter: ${binary}\n` : `proxy: ${binary}\n`);
  // Per read: each side's figure of each round, the median of the rounds'
  // after/before (a load that drifts weighs on both sides of a round alike),
  // anvil's, and each side's median over anvil's (for a time, how many
  // times anvil's, beside the target).
  const paired = sides.length > 1 ? ["after / before"] : [];
  console.log(`| read | ${sides.map((s) => s.name).join(" | ")} | ${paired.map((p) => `${p} | `).join("")}anvil direct | ` +
    `${sides.map((s) => `${s.name} / anvil`).join(" | ")} |`);
  console.log(`|---|${sides.map(() => "---|").join("")}${paired.map(() => "---|").join("")}---|` +
    `${sides.map(() => "---|").join("")}`);
  for (const [read, byWho] of figures) {
    const perRound = (who) => (byWho.get(who) ?? []).map((v) => fmt(v, read.unit)).join(" / ") || "-";
    const anvil = byWho.get("anvil");
    const ratio = (who) => {
      if (!anvil) return "-";
      const x = median(byWho.get(who)) / median(anvil);
      return read.unit === "ms" ? `${x.toFixed(1)}x (target ${read.target}x)` : `${x.toFixed(2)}`;
    };
    const pairedRatio = () => {
      const [a, b] = [byWho.get("before"), byWho.get("after")];
      return `${median(b.map((x, i) => x / a[i])).toFixed(2)} | `;
    };
    console.log(`| ${read.name} (${read.unit}) | ${sides.map((s) => perRound(s.name)).join(" | ")} | ` +
      `${paired.length ? pairedRatio() : ""}${perRound("anvil")} | ${sides.map((s) => ratio(s.name)).join(" | ")} |`);
  }
}
if (serverReads.size > 0) {
  // A second baseline beside anvil's eth_getLogs: what anvil itself takes to
  // serve the reads the answer must be verified from.
  console.log(`\nanvil answering the reads a verifying proxy makes for the query, all asked at once ` +
    `(the headers from the range to the head, the range's blocks with their transactions, its receipts; ` +
    `the fastest of batches of 100, 25 and 5 calls):`);
  console.log(`| read | anvil, those reads (ms, batch size) | ` +
    `${sides.map((s) => `${s.name} / those reads`).join(" | ")} |`);
  console.log(`|---|---|${sides.map(() => "---|").join("")}`);
  for (const [read, got] of serverReads) {
    const m = median(got.map((g) => g.ms));
    console.log(`| ${read.name} | ${got.map((g) => `${g.ms.toFixed(1)} (${g.size})`).join(" / ")} | ` +
      `${sides.map((s) => `${(median(figures.get(read).get(s.name)) / m).toFixed(2)}x`).join(" | ")} |`);
  }
}
chain.stop();
rmSync(work, { recursive: true, force: true });
const tableBefore = opt("table-before", before);
if (args.includes("--round-trips") && tableBefore) {
  // The table's counts (round trips cold and warm, requests, new
  // connections) are "before → after" in each row: the same on both sides
  // or not.
  const table = execFileSync("node", [path.join(path.dirname(fileURLToPath(import.meta.url)), "round_trips.mjs"),
    binary, `--before=${tableBefore}`], { encoding: "utf8", maxBuffer: 16 << 20, stdio: ["ignore", "pipe", "inherit"] });
  const rows = table.split("\n").filter((l) => l.startsWith("| ") && !l.startsWith("| read"));
  const changed = rows.filter((l) => {
    const cells = l.split("|").slice(2, 6);
    return cells.some((c) => { const [x, y] = c.split("→").map((t) => t.trim()); return x !== y; });
  });
  console.log(table.trim());
  console.log(changed.length === 0 ? `\nround trips, requests and new connections: the same in all ${rows.length} rows`
    : `\nround trips, requests or new connections changed in ${changed.length} rows:\n${changed.join("\n")}`);
}
process.exit(0);
