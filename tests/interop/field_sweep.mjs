// The field-by-field tampering sweep: for every method the proxy verifies,
// every field of anvil's answer (nested objects and list entries included)
// is altered in turn in the answers of the execution server the proxy gets
// its data from, and the proxy must either refuse with an error or answer
// exactly what it answers untampered (anvil's answer, in the proxy's form).
// A field that passes through altered fails with its path.
//
// Each case runs in a proxy of its own, so that no refusal of an earlier
// case (which sidelines the only backend for a while) or cached answer
// stands in for this one's; a case counts only when its alteration was
// served to the proxy, its refusal only when it is not a refusal to serve
// at all (every server out of reach or set aside, not synced), and after
// it the same request with the alteration off must give the untampered
// answer again.
//
// usage: node field_sweep.mjs <proxy binary> [http|ws]...
// (both by default, each case asked over each in turn). Prints the number of
// (method, field) pairs swept; exits 0 when every case held.

import assert from "node:assert/strict";
import { Interface } from "ethers";
import { startLocalChain, comparable } from "./local_chain.mjs";
import { startProxy, stopProxy, lcArgs, rpc, result, wsClient } from "./proxy_process.mjs";
import { step } from "./driver.mjs";

const [binary, ...transportArgs] = process.argv.slice(2);
const transports = transportArgs.length ? transportArgs : ["http", "ws"];
const PARALLEL = 10;

const chain = await startLocalChain({ sweepBlock: true });
const anvil = chain.anvil.url, f = chain.facts, sw = f.sweep;
const hex = (n) => "0x" + n.toString(16);
const B = hex(sw.block);

// ---- the alterations of one field ----
const NULL_STANDIN = "0x" + "11".repeat(20);
const isQuantity = (v) => /^0x(0|[1-9a-f][0-9a-f]*)$/i.test(v) && v.length < 42;

// [{ path, op, value? }] for every field of `answer` and every list in it.
function alterations(answer, path = []) {
  const out = [];
  const v = path.length ? path.reduce((n, k) => n[k], answer) : answer;
  if (Array.isArray(v)) {
    if (v.length === 0) out.push({ path, op: "push", value: "0x" + "ab".repeat(32) });
    if (v.length >= 1) out.push({ path: [...path, 0], op: "drop" }, { path: [...path, v.length - 1], op: "drop" });
    if (v.length >= 2) out.push({ path: [...path, 0], op: "swap" });
    // A label rotated among the entries, where they differ.
    if (v.length >= 2 && v[0] && typeof v[0] === "object" && !Array.isArray(v[0]))
      for (const key of Object.keys(v[0]))
        if ((v[0][key] === null || typeof v[0][key] !== "object") &&
            new Set(v.map((e) => JSON.stringify(e[key]))).size > 1) out.push({ path: [...path, "*", key], op: "rotate" });
    v.forEach((_, i) => out.push(...alterations(answer, [...path, i])));
  } else if (v && typeof v === "object") {
    // A member left out, for the answer's own members and those of the
    // entries of a list it is: a field the proxy fills in from verified
    // data must not come back missing.
    const shallow = path.length === 0 || (path.length === 1 && typeof path[0] === "number");
    for (const key of Object.keys(v)) {
      if (shallow && (v[key] === null || typeof v[key] !== "object")) out.push({ path: [...path, key], op: "omit" });
      out.push(...alterations(answer, [...path, key]));
    }
  } else if (typeof v === "string") {
    if (/^0x[0-9a-f]*$/i.test(v)) out.push({ path, op: isQuantity(v) ? "bump" : "flip" });
  } else if (typeof v === "number") {
    out.push({ path, op: "bump" });
  } else if (typeof v === "boolean") {
    out.push({ path, op: "negate" });
  } else if (v === null) {
    out.push({ path, op: "set", value: NULL_STANDIN });
  }
  return out;
}

// ---- where the proxy's data comes from ----
const BLOCKS = ["eth_getBlockByNumber", "eth_getBlockByHash"];
const identity = (p) => [p];

// The block answers carry a hash-only list as objects when the proxy asks
// for full transactions: an entry of the list is that object's hash.
const inBlocks = (p) => (p[0] === "transactions" && p.length === 2 ? [p, [...p, "hash"]] : [p]);

// The fields of a receipt that come from its transaction in the block.
const RECEIPT_FROM_TX = { from: "from", to: "to", transactionHash: "hash", type: "type", effectiveGasPrice: "gasPrice",
  transactionIndex: "transactionIndex" };
const receiptInBlocks = (i) => (p) => (p.length === 1 && RECEIPT_FROM_TX[p[0]] ? [["transactions", i, RECEIPT_FROM_TX[p[0]]]] : null);

// Where each log sits in the receipts of its block: receipt i, entry k.
async function logPlaces(logs) {
  const receipts = new Map();
  const places = [];
  for (const lg of logs) {
    if (!receipts.has(lg.blockHash)) receipts.set(lg.blockHash, await result(anvil, "eth_getBlockReceipts", [lg.blockHash]));
    const i = Number(BigInt(lg.transactionIndex));
    places.push({ i, k: receipts.get(lg.blockHash)[i].logs.findIndex((l) => l.logIndex === lg.logIndex) });
  }
  return places;
}
const LOG_FROM_BLOCK = { transactionHash: null, blockHash: ["hash"], blockNumber: ["number"], blockTimestamp: ["timestamp"] };
async function logSources(logs) {
  const places = await logPlaces(logs);
  return [
    { name: "eth_getLogs", methods: ["eth_getLogs"], map: identity },
    // A log left out of (or altered in) the receipt it belongs to.
    { name: "eth_getBlockReceipts", methods: ["eth_getBlockReceipts"], map: (p, op) => {
      if (typeof p[0] !== "number" || (p.length === 1 && op !== "drop")) return null;
      const { i, k } = places[p[0]];
      return [[i, "logs", k, ...p.slice(1)]];
    } },
    { name: "blocks", methods: BLOCKS, map: (p) => {
      if (typeof p[0] !== "number" || p.length !== 2 || !(p[1] in LOG_FROM_BLOCK)) return null;
      return [LOG_FROM_BLOCK[p[1]] ?? ["transactions", places[p[0]].i, "hash"]];
    } },
  ];
}

// ---- the subjects: a request and the sources of its answer ----
// `paths` (when set) gives the fields to alter per source, from that
// source's own anvil answer, for answers that are a single value.
const subjects = [];
const txs = sw.txs;
const blockFull = await result(anvil, "eth_getBlockByNumber", [B, true]);
const txIndex = (h) => blockFull.transactions.findIndex((t) => t.hash === h);

subjects.push({ method: "eth_getBlockByNumber", params: [B, false], sources: [{ name: "blocks", methods: BLOCKS, map: inBlocks }] });
subjects.push({ method: "eth_getBlockByNumber", params: [B, true], sources: [{ name: "blocks", methods: BLOCKS, map: identity }] });
subjects.push({ method: "eth_getBlockByHash", params: [sw.hash, true], sources: [{ name: "blocks", methods: BLOCKS, map: identity }] });
subjects.push({ method: "eth_getBlockByNumber", params: ["latest", false], sources: [{ name: "blocks", methods: BLOCKS, map: inBlocks }] });
for (const h of txs) {
  const i = txIndex(h);
  subjects.push({ method: "eth_getTransactionByHash", params: [h], sources: [
    { name: "eth_getTransactionByHash", methods: ["eth_getTransactionByHash"], map: identity },
    { name: "blocks", methods: BLOCKS, map: (p) => [["transactions", i, ...p]] }] });
  subjects.push({ method: "eth_getTransactionReceipt", params: [h], sources: [
    { name: "eth_getTransactionReceipt", methods: ["eth_getTransactionReceipt"], map: identity },
    { name: "eth_getBlockReceipts", methods: ["eth_getBlockReceipts"], map: (p) => [[i, ...p]] },
    { name: "blocks", methods: BLOCKS, map: receiptInBlocks(i) }] });
}
subjects.push({ method: "eth_getTransactionByBlockNumberAndIndex", params: [B, "0x3"], sources: [
  { name: "blocks", methods: BLOCKS, map: (p) => [["transactions", 3, ...p]] }] });
subjects.push({ method: "eth_getTransactionByBlockHashAndIndex", params: [sw.hash, "0x1"], sources: [
  { name: "blocks", methods: BLOCKS, map: (p) => [["transactions", 1, ...p]] }] });
subjects.push({ method: "eth_getBlockReceipts", params: [B], sources: [
  { name: "eth_getBlockReceipts", methods: ["eth_getBlockReceipts"], map: identity },
  { name: "blocks", methods: BLOCKS, map: (p) => (typeof p[0] === "number" ? receiptInBlocks(p[0])(p.slice(1)) : null) }] });

const logFilters = [
  { fromBlock: B, toBlock: B },
  { blockHash: sw.hash },
  { fromBlock: hex(sw.block - 2), toBlock: hex(sw.block + 1), address: f.contract, topics: [f.topic] },
  { fromBlock: B, toBlock: B, topics: [[f.topic, "0x" + "ab".repeat(32)]] },
];
for (const filter of logFilters) {
  const logs = await result(anvil, "eth_getLogs", [filter]);
  subjects.push({ method: "eth_getLogs", params: [filter], sources: await logSources(logs) });
}
{
  const filter = logFilters[0];
  const logs = await result(anvil, "eth_getLogs", [filter]);
  // The answer is that of eth_getLogs; the call installs a filter first.
  for (const method of ["eth_getFilterLogs", "eth_getFilterChanges"]) {
    subjects.push({ method, params: [filter], expected: logs, sources: await logSources(logs),
      call: async (call) => {
        const id = await call("eth_newFilter", [filter]);
        if (id.error) return id;
        return call(method, [id.result]);
      } });
  }
}

// Answers that are one value: the fields altered are those of the answers
// the proxy proves it with.
const proofOf = (address, keys, block) => result(anvil, "eth_getProof", [address, keys, block]);
const proofSource = async (address, keys, block = B) => ({ name: "eth_getProof", methods: ["eth_getProof"],
  map: identity, paths: alterations(await proofOf(address, keys, block)) });
subjects.push({ method: "eth_getBalance", params: [f.sender, B], sources: [await proofSource(f.sender, [])] });
subjects.push({ method: "eth_getTransactionCount", params: [f.sender, B], sources: [await proofSource(f.sender, [])] });
// At "pending" the verified head's nonce, nothing being relayed here.
subjects.push({ method: "eth_getTransactionCount", params: [f.sender, "pending"],
  expected: await result(anvil, "eth_getTransactionCount", [f.sender, hex(f.latest)]),
  sources: [await proofSource(f.sender, [], hex(f.latest))] });
subjects.push({ method: "eth_getStorageAt", params: [f.contract, "0x0", B],
  sources: [await proofSource(f.contract, ["0x" + "00".repeat(32)])] });
subjects.push({ method: "eth_getCode", params: [f.contract, B], sources: [await proofSource(f.contract, []),
  { name: "eth_getCode", methods: ["eth_getCode"], map: identity, paths: [{ path: [], op: "flip" }] }] });
// eth_getProof served: every field of the server's answer, the account's
// and each storage entry's, for an account with storage (slots present and
// absent), one without and one that does not exist.
{
  const word = (n) => "0x" + n.toString(16).padStart(64, "0");
  for (const params of [[f.contract, [word(0), word(1), word(0x77)], B], [f.sender, [word(0)], B],
    ["0x" + "7a".repeat(20), [word(1)], B]])
    subjects.push({ method: "eth_getProof", params, sources: [{ name: "eth_getProof", methods: ["eth_getProof"], map: identity }] });
}
{
  const token = new Interface(f.calls.abi.Token);
  // The token is deployed after the sweep block: called at the head.
  const tx = { to: f.calls.token, data: token.encodeFunctionData("balanceOf", [f.sender]) };
  const head = hex(f.latest);
  const list = await result(anvil, "eth_createAccessList", [tx, head]);
  const slots = list.accessList.find((e) => e.address.toLowerCase() === f.calls.token)?.storageKeys ?? [];
  subjects.push({ method: "eth_call", params: [tx, head], sources: [await proofSource(f.calls.token, slots, head),
    { name: "eth_getCode", methods: ["eth_getCode"], map: identity, paths: [{ path: [], op: "flip" }] },
    { name: "eth_createAccessList", methods: ["eth_createAccessList"], map: identity, paths: alterations(list) }] });
}
// Counts and the head: the header's fields, the transaction list and what
// the counts and fee suggestions read of its entries.
{
  const latest = await result(anvil, "eth_getBlockByNumber", ["latest", true]);
  const headerPaths = (blk) => alterations(blk).filter((a) => a.path.length === 1 && a.path[0] !== "transactions" &&
    a.path[0] !== "withdrawals" && a.path[0] !== "uncles");
  const txListPaths = (blk, fields) => alterations(blk).filter((a) => a.path[0] === "transactions" &&
    (a.path.length === 2 || (a.path.length === 3 && fields.includes(a.path[2]))));
  const blockPaths = (blk, fields) => [...headerPaths(blk), ...txListPaths(blk, fields)];
  subjects.push({ method: "eth_blockNumber", params: [], sources: [{ name: "blocks", methods: BLOCKS, map: identity,
    paths: headerPaths(latest) }] });
  for (const [method, params] of [["eth_getBlockTransactionCountByNumber", [B]], ["eth_getBlockTransactionCountByHash", [sw.hash]],
    ["eth_getUncleCountByBlockNumber", [B]], ["eth_getUncleCountByBlockHash", [sw.hash]]]) {
    const blk = blockPaths(blockFull, ["hash", "value"]);
    if (method.includes("Uncle")) blk.push(...alterations(blockFull).filter((a) => a.path[0] === "uncles"));
    subjects.push({ method, params, sources: [{ name: "blocks", methods: BLOCKS, map: identity, paths: blk }] });
  }
  for (const method of ["eth_gasPrice", "eth_maxPriorityFeePerGas"])
    subjects.push({ method, params: [], sources: [{ name: "blocks", methods: BLOCKS, map: identity,
      paths: blockPaths(latest, ["gasPrice", "maxPriorityFeePerGas", "maxFeePerGas", "type"]) }] });
  // The blob base fee is the header's.
  subjects.push({ method: "eth_blobBaseFee", params: [], sources: [{ name: "blocks", methods: BLOCKS, map: identity,
    paths: headerPaths(latest) }] });
  // The fee history from the sweep block to the head: the header fields, the
  // transaction list and the receipts' entries and gas fields it reads.
  const receipts = await result(anvil, "eth_getBlockReceipts", [B]);
  subjects.push({ method: "eth_feeHistory", params: [hex(f.latest - sw.block + 1), "latest", [0, 10.5, 50, 90, 100]],
    sources: [{ name: "blocks", methods: BLOCKS, map: identity,
      paths: blockPaths(blockFull, ["hash", "gasPrice", "maxPriorityFeePerGas", "maxFeePerGas", "type"]) },
    { name: "eth_getBlockReceipts", methods: ["eth_getBlockReceipts"], map: identity,
      paths: alterations(receipts).filter((a) => a.path.length <= 2 && a.path[1] !== "logs") }] });
}

// ---- running a case ----
let caseId = 0;
const GENUINE = (e) => !/out of reach or set aside for now|sync first|not available yet/.test(e.data ?? e.message ?? "");

async function withProxy(tampers, fn) {
  const id = String(++caseId);
  const entry = { tampers, hits: 0 };
  chain.liar.cases.set(id, entry);
  const p = startProxy(binary, [...lcArgs(chain, `${chain.liar.url}/case/${id}`), `--trusted-block-root=${chain.trustedRoot}`]);
  try {
    const urls = await p.ready;
    for (const end = Date.now() + 60000; ;) {
      const s = await rpc(urls.http, "eth_syncing");
      if (s.result === false) break;
      if (Date.now() > end) throw new Error("never synced");
      await new Promise((r) => setTimeout(r, 20));
    }
    return await fn(urls, entry);
  } finally {
    chain.liar.cases.delete(id);
    exits.push(stopProxy(p));
  }
}
const exits = [];

async function callerFor(urls, transport) {
  if (transport === "http") return { call: (m, params) => rpc(urls.http, m, params), close: () => {} };
  const ws = await wsClient(urls.ws);
  return { call: (m, params) => ws.rpc(m, params), close: () => ws.close() };
}
const ask = (subject, call) => (subject.call ? subject.call(call) : call(subject.method, subject.params));

// The proxy's untampered answer to `subject`, checked against anvil's.
async function baseline(subject, transport) {
  return withProxy([], async (urls) => {
    const c = await callerFor(urls, transport);
    try {
      const j = await ask(subject, c.call);
      assert.ok(!j.error, `${subject.method}: the untampered request failed: ${JSON.stringify(j.error)}`);
      const theirs = subject.expected ?? (subject.method === "eth_gasPrice" || subject.method === "eth_maxPriorityFeePerGas"
        ? undefined : await result(anvil, subject.method, subject.params));
      if (theirs !== undefined) assert.deepEqual(comparable(j.result), comparable(theirs), `${subject.method} differs from anvil`);
      return j.result;
    } finally {
      c.close();
    }
  });
}

// One alteration, asked over each transport in turn from one proxy: per
// transport "refused", "same", or a failure text.
async function runCase(subject, untampered, tampers) {
  return withProxy(tampers, async (urls, entry) => {
    const callers = await Promise.all(transports.map((t) => callerFor(urls, t)));
    try {
      const outcomes = [];
      for (const c of callers) {
        // After a refusal over the first transport the only backend is
        // sidelined for a few selections: a refusal to serve at all is
        // asked again, it is no answer to the lie.
        let j;
        for (let tries = 0; ; tries++) {
          j = await ask(subject, c.call);
          if (!j.error || GENUINE(j.error) || tries >= 400) break;
          if (tries >= 50) await new Promise((r) => setTimeout(r, 25));
        }
        if (entry.hits === 0) {
          outcomes.push("the alteration was never served to the proxy");
        } else if (j.error) {
          outcomes.push(GENUINE(j.error) ? "refused" : `not a refusal of the lie: ${JSON.stringify(j.error)}`);
        } else {
          try {
            assert.deepEqual(j.result, untampered);
            outcomes.push("same");
          } catch {
            outcomes.push(`passed through altered: ${JSON.stringify(j.result).slice(0, 300)}`);
          }
        }
      }
      // The same request, the alteration off: the proxy serves again, and
      // the lie left nothing behind.
      entry.tampers = [];
      for (const [ti, c] of callers.entries()) {
        for (let tries = 0; ; tries++) {
          const again = await ask(subject, c.call);
          const held = outcomes[ti] === "refused" || outcomes[ti] === "same";
          if (!again.error) {
            try {
              assert.deepEqual(again.result, untampered);
            } catch {
              if (held) outcomes[ti] = `after the case the untampered request answers ${JSON.stringify(again.result).slice(0, 300)}`;
            }
            break;
          }
          if (GENUINE(again.error) || tries >= 400) {
            if (held) outcomes[ti] = `after the case the untampered request fails: ${JSON.stringify(again.error)}`;
            break;
          }
          // Each try's selection heals the backend's score a step; the
          // scores also heal with time.
          if (tries >= 50) await new Promise((r) => setTimeout(r, 25));
        }
      }
      return outcomes;
    } finally {
      for (const c of callers) c.close();
    }
  });
}

async function pool(jobs, n) {
  const results = new Array(jobs.length);
  let next = 0;
  await Promise.all(Array.from({ length: n }, async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  }));
  return results;
}

// Members whose absence the proxy answers as the server does, by design.
function leftOutByDesign(source, answer, path) {
  const key = path.at(-1), parent = path.length > 1 ? path.slice(0, -1).reduce((n, k) => n[k], answer) : answer;
  // A transaction the server names without its block is a pending one, and
  // a pending transaction is answered as unknown (null): what a server that
  // denies the transaction gets too.
  if (source.name === "eth_getTransactionByHash" && key === "blockHash") return true;
  // Servers differ on whether a receipt whose transaction carries no blobs
  // names its block's blob price; the proxy gives it where the server does,
  // with the block's value.
  return key === "blobGasPrice" && parent?.type !== "0x3";
}

// ---- the sweep ----
process.on("uncaughtException", (e) => {
  console.log(`FAIL the sweep itself: ${e.stack ?? e}`);
  chain.stop();
  process.exit(1);
});
let failures = 0;
const started = Date.now();
const pairs = new Set();
const jobs = [];
const cases = [];
step(`the untampered answers of ${subjects.length} requests`);
const untampered = await pool(subjects.map((s) => () => baseline(s, transports[0])), PARALLEL);
subjects.forEach((s, si) => {
  const answer = s.expected ?? untampered[si];
  for (const source of s.sources) {
    for (const alt of source.paths ?? alterations(answer)) {
      if (alt.op === "omit" && leftOutByDesign(source, answer, alt.path)) continue;
      const paths = source.paths ? [alt.path] : source.map(alt.path, alt.op);
      if (!paths) continue;
      pairs.add(`${s.method} ${source.paths ? source.name + ":" : ""}${JSON.stringify(alt.path.filter((k) => k !== "*"))}`);
      const tampers = paths.map((path) => ({ method: source.methods, path, op: alt.op, value: alt.value }));
      cases.push({ key: `${s.method} ${source.name}:${JSON.stringify(alt.path)}`, op: alt.op, params: s.params });
      jobs.push(() => runCase(s, untampered[si], tampers));
    }
  }
});
step(`${cases.length} cases, ${PARALLEL} at a time`);
const outcomes = await pool(jobs, PARALLEL);
const tally = Object.fromEntries(transports.map((t) => [t, { refused: 0, same: 0 }]));
outcomes.forEach((perTransport, i) => {
  perTransport.forEach((o, ti) => {
    const t = transports[ti];
    if (o in tally[t]) {
      tally[t][o]++;
      return;
    }
    failures++;
    console.log(`FAIL ${t} ${cases[i].key} ${cases[i].op} ${JSON.stringify(cases[i].params)}: ${o}`);
  });
});
console.log(`${pairs.size} (method, field) pairs of ${subjects.length} requests swept in ${cases.length} cases`);
for (const t of transports)
  console.log(`  over ${t}: ${tally[t].refused} refused, ${tally[t].same} answered as untampered, ` +
    `${cases.length - tally[t].refused - tally[t].same} failed`);
step("stopping");
await Promise.all(exits);
chain.stop();
console.log(`${failures === 0 ? "the sweep held" : `${failures} case(s) failed`} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
process.exit(failures === 0 ? 0 : 1);
