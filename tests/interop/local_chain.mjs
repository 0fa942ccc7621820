// A local chain for the proxy: a real execution node (anvil, chain id 1 so
// that mainnet's fork schedule applies) filled with transfers, a contract
// deployment, storage writes and logs; a fake beacon node whose light-client
// data (mainnet genesis validators root and fork versions, 512 generated
// BLS keys, real sync aggregates) carries anvil's block hashes in its
// execution headers; and a lying execution server in front of anvil that
// alters one field of its answers, chosen by the URL path.
//
// The beacon side speaks mainnet unless `startLocalChain` is given another
// network (`customNetwork`): then its light-client data is signed under that
// network's genesis validators root and fork version, and a network
// directory (config.yaml, genesis.ssz) describes it to the proxy.
//
// usage: node local_chain.mjs [--big-block]
// prints one JSON line {anvil, beacon, liar, trustedRoot, freezeSlot, facts}
// and runs until stdin closes or SIGTERM. The beacon server counts the
// requests it served at GET /test/requests.

import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { ssz } from "@lodestar/types";
import { BitArray } from "@chainsafe/ssz";
import { BranchNode, LeafNode, Tree, subtreeFillToContents, createProof, ProofType } from "@chainsafe/persistent-merkle-tree";
import * as blst from "@chainsafe/blst";
import { JsonRpcProvider, Wallet } from "ethers";
import { deployCallTargets } from "./contracts.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const hex = (b) => Buffer.from(b).toString("hex");
const fromHex = (h) => new Uint8Array(Buffer.from(h.replace(/^0x/, ""), "hex"));
let counter = 0;
const rand = (n) => {
  const out = Buffer.alloc(Math.ceil(n / 32) * 32);
  for (let i = 0; i < n; i += 32) createHash("sha256").update(`local-chain/${counter++}`).digest().copy(out, i);
  return new Uint8Array(out.subarray(0, n));
};

// ---- networks ----
export const GENESIS_TIME = 1606824023;
export const MAINNET = {
  genesisTime: GENESIS_TIME,
  genesisValidatorsRoot: fromHex("4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95"),
  electraForkVersion: fromHex("05000000"),
};
const SPP = 8192;
// A sync-committee period of the electra era (before fulu).
const PERIOD = 1430;
const BASE_SLOT = PERIOD * SPP + 64;

// ---- execution node ----
export async function startAnvil({ chainId = 1, number = 22431000 } = {}) {
  const bin = path.join(here, "node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil");
  const timestamp = GENESIS_TIME + 12 * (BASE_SLOT - 64);
  const proc = spawn(bin, ["--host", "127.0.0.1", "--port", "0", "--chain-id", String(chainId), "--number", String(number),
    "--timestamp", String(timestamp), "--hardfork", "prague"], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/Listening on [\d.]+:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    proc.on("exit", (c) => reject(new Error(`anvil exited ${c}`)));
  });
  proc.stdout.resume();
  return { proc, url: `http://127.0.0.1:${port}` };
}

// The node's first pre-funded development account (a public test key).
export const DEV_KEY = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// With `bigBlock`, one block of 200 transfers is mined among the others.
export async function seed(url, { bigBlock = false } = {}) {
  const provider = new JsonRpcProvider(url, undefined, { staticNetwork: true, batchMaxCount: 1 });
  const wallet = new Wallet(DEV_KEY, provider);
  const topic = "11".repeat(32);
  // Runtime: mstore(0, 42); log1(0, 32, topic); sstore(0, 1); stop.
  const runtime = "602a600052" + "7f" + topic + "60206000a1" + "6001600055" + "00";
  const init = "6031600c60003960316000f3";
  let nonce = await provider.getTransactionCount(wallet.address);
  const send = async (tx) => (await wallet.sendTransaction({ ...tx, nonce: nonce++ })).wait();
  const transfer1 = await send({ to: "0x" + "22".repeat(20), value: 12345n });
  const deployed = await send({ data: "0x" + init + runtime });
  const call = await send({ to: deployed.contractAddress, data: "0x01" });
  const transfer2 = await send({ to: "0x" + "44".repeat(20), value: 777n });
  let big;
  if (bigBlock) {
    await rpc(url, "evm_setAutomine", [false]);
    const feeData = await provider.getFeeData();
    const raws = [];
    for (let i = 0; i < 200; i++) {
      raws.push(await wallet.signTransaction({ to: "0x" + (0x7000 + i).toString(16).padStart(40, "0"), value: 1n,
        nonce: nonce++, gasLimit: 21000n, chainId: 1n, type: 2,
        maxFeePerGas: feeData.maxFeePerGas * 2n, maxPriorityFeePerGas: 1n }));
    }
    for (const raw of raws) await rpc(url, "eth_sendRawTransaction", [raw]);
    await rpc(url, "evm_mine", []);
    await rpc(url, "evm_setAutomine", [true]);
    big = Number(BigInt(await rpc(url, "eth_blockNumber", [])));
  }
  const nonceRef = { value: nonce };
  const calls = await deployCallTargets(wallet, nonceRef);
  nonce = nonceRef.value;
  const last = await send({ to: "0x" + "55".repeat(20), value: 1n });
  provider.destroy();
  return {
    contract: deployed.contractAddress.toLowerCase(),
    sender: wallet.address.toLowerCase(),
    topic: "0x" + topic,
    transfer: { tx: transfer1.hash, block: transfer1.blockNumber },
    call: { tx: call.hash, block: call.blockNumber, blockHash: call.blockHash },
    transfer2: { tx: transfer2.hash, block: transfer2.blockNumber },
    latest: last.blockNumber,
    bigBlock: big,
    calls,
  };
}

async function rpc(url, method, params) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
  const j = await r.json();
  if (j.error) throw new Error(`${method}: ${j.error.message}`);
  return j.result;
}

// An answer of anvil or of the proxy without what only one of them gives or
// computes its own way: anvil adds the block's time to receipts as a bare
// number (outside the receipt encoding) and a total difficulty to blocks,
// which the proxy cannot check and leaves out; anvil's block size is one
// byte short of the block's encoding, which the proxy computes.
export function comparable(v) {
  if (Array.isArray(v)) return v.map(comparable);
  if (!v || typeof v !== "object") return v;
  if ("cumulativeGasUsed" in v) return (({ blockTimestamp, ...rest }) => rest)(v);
  if ("transactionsRoot" in v) {
    const { totalDifficulty, size, ...rest } = v;
    return rest;
  }
  return v;
}

// ---- light-client data ----
const sks = Array.from({ length: 512 }, () => blst.SecretKey.fromKeygen(rand(32)));
const pks = sks.map((sk) => sk.toPublicKey());
function committee(k) {
  const idx = Array.from({ length: 512 }, (_, i) => (i + 7 * k) % 512);
  return { idx, value: { pubkeys: idx.map((i) => pks[i].toBytes(true)),
    aggregatePubkey: blst.aggregatePublicKeys(idx.map((i) => pks[i])).toBytes(true) } };
}
const C = [committee(0), committee(1)];

const leaf = (root) => LeafNode.fromRoot(root);
function treeWith(depth, set) {
  const nodes = [];
  for (let i = 0; i < 2 ** depth; i++) nodes.push(set.has(i) ? set.get(i) : leaf(rand(32)));
  return new Tree(subtreeFillToContents(nodes, depth));
}
const branchOf = (tree, gindex) => createProof(tree.rootNode, { type: ProofType.single, gindex: BigInt(gindex) }).witnesses;
const CURRENT_SC_FIELD = 22, NEXT_SC_FIELD = 23, FINALIZED_FIELD = 20, EXEC_FIELD = 9, STATE_DEPTH = 6;
const T = ssz.electra;
const beaconRoot = (h) => ssz.phase0.BeaconBlockHeader.hashTreeRoot(h.beacon);

// An electra light-client header at `slot` whose execution header is the
// anvil block `blk`.
function makeHeader(slot, blk) {
  const h = T.LightClientHeader.defaultValue();
  h.beacon.slot = slot;
  h.beacon.proposerIndex = 1000 + (slot % 1000);
  h.beacon.parentRoot = rand(32);
  h.beacon.stateRoot = rand(32);
  const e = h.execution;
  e.parentHash = fromHex(blk.parentHash);
  e.feeRecipient = fromHex(blk.miner);
  e.stateRoot = fromHex(blk.stateRoot);
  e.receiptsRoot = fromHex(blk.receiptsRoot);
  e.logsBloom = fromHex(blk.logsBloom);
  e.prevRandao = fromHex(blk.mixHash);
  e.blockNumber = Number(BigInt(blk.number));
  e.gasLimit = Number(BigInt(blk.gasLimit));
  e.gasUsed = Number(BigInt(blk.gasUsed));
  e.timestamp = Number(BigInt(blk.timestamp));
  e.extraData = fromHex(blk.extraData);
  e.baseFeePerGas = BigInt(blk.baseFeePerGas ?? 0);
  e.blockHash = fromHex(blk.hash);
  e.transactionsRoot = rand(32);
  e.withdrawalsRoot = fromHex(blk.withdrawalsRoot ?? "0x" + "00".repeat(32));
  e.blobGasUsed = BigInt(blk.blobGasUsed ?? 0);
  e.excessBlobGas = BigInt(blk.excessBlobGas ?? 0);
  const body = treeWith(4, new Map([[EXEC_FIELD, leaf(ssz.deneb.ExecutionPayloadHeader.hashTreeRoot(e))]]));
  h.executionBranch = branchOf(body, 16 + EXEC_FIELD);
  h.beacon.bodyRoot = body.root;
  return h;
}

function fixState(header, { current, next, finalized }) {
  const set = new Map();
  if (current) set.set(CURRENT_SC_FIELD, leaf(ssz.altair.SyncCommittee.hashTreeRoot(current)));
  if (next) set.set(NEXT_SC_FIELD, leaf(ssz.altair.SyncCommittee.hashTreeRoot(next)));
  if (finalized) set.set(FINALIZED_FIELD, new BranchNode(leaf(rand(32)), leaf(finalized)));
  const tree = treeWith(STATE_DEPTH, set);
  header.beacon.stateRoot = tree.root;
  const base = 2 ** STATE_DEPTH;
  return {
    current: current && branchOf(tree, base + CURRENT_SC_FIELD),
    next: next && branchOf(tree, base + NEXT_SC_FIELD),
    finality: finalized && branchOf(tree, 2 * (base + FINALIZED_FIELD) + 1),
  };
}

function syncAggregate(k, attested, net) {
  const forkDataRoot = ssz.phase0.ForkData.hashTreeRoot({ currentVersion: net.electraForkVersion,
    genesisValidatorsRoot: net.genesisValidatorsRoot });
  const domain = new Uint8Array(32);
  domain.set([7, 0, 0, 0]);
  domain.set(forkDataRoot.subarray(0, 28), 4);
  const msg = ssz.phase0.SigningData.hashTreeRoot({ objectRoot: beaconRoot(attested), domain });
  const bits = BitArray.fromBitLen(512);
  for (let i = 0; i < 512; i++) bits.set(i, true);
  const sig = blst.aggregateSignatures(C[k].idx.map((i) => sks[i].sign(msg))).toBytes(true);
  return { syncCommitteeBits: bits, syncCommitteeSignature: sig };
}

// Slots of the objects, all in one sync-committee period: the bootstrap, the
// update's finalized and attested headers, the finality update's finalized
// header, and the latest (attested) header; the clock stands one slot later.
export const SLOTS = { bootstrap: BASE_SLOT, updFinalized: BASE_SLOT + 64, updAttested: BASE_SLOT + 96,
  finalized: BASE_SLOT + 128, latest: BASE_SLOT + 192 };
export const FREEZE_SLOT = SLOTS.latest + 1;

export async function buildLightClientData(anvilUrl, facts, net = MAINNET) {
  const block = (n) => rpc(anvilUrl, "eth_getBlockByNumber", ["0x" + n.toString(16), false]);
  const first = facts.transfer.block;
  const bootHeader = makeHeader(SLOTS.bootstrap, await block(first));
  const boot = { header: bootHeader, currentSyncCommittee: C[0].value,
    currentSyncCommitteeBranch: fixState(bootHeader, { current: C[0].value }).current };

  const ufin = makeHeader(SLOTS.updFinalized, await block(first + 1));
  const uatt = makeHeader(SLOTS.updAttested, await block(first + 2));
  const ub = fixState(uatt, { next: C[1].value, finalized: beaconRoot(ufin) });
  const update = { attestedHeader: uatt, nextSyncCommittee: C[1].value, nextSyncCommitteeBranch: ub.next,
    finalizedHeader: ufin, finalityBranch: ub.finality, syncAggregate: syncAggregate(0, uatt, net),
    signatureSlot: SLOTS.updAttested + 1 };

  const fin = makeHeader(SLOTS.finalized, await block(facts.latest - 1));
  const latest = makeHeader(SLOTS.latest, await block(facts.latest));
  const fb = fixState(latest, { finalized: beaconRoot(fin) });
  const finality = { attestedHeader: latest, finalizedHeader: fin, finalityBranch: fb.finality,
    syncAggregate: syncAggregate(0, latest, net), signatureSlot: SLOTS.latest + 1 };
  const optimistic = { attestedHeader: latest, syncAggregate: finality.syncAggregate, signatureSlot: SLOTS.latest + 1 };
  const env = (type, v) => ({ version: "electra", data: T[type].toJson(v) });
  return {
    trustedRoot: "0x" + hex(beaconRoot(bootHeader)),
    bootstrap: env("LightClientBootstrap", boot),
    updates: [env("LightClientUpdate", update)],
    updatesPeriod: PERIOD,
    finality: env("LightClientFinalityUpdate", finality),
    optimistic: env("LightClientOptimisticUpdate", optimistic),
  };
}

// ---- servers ----
function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

export async function startBeaconServer(lc) {
  const requests = { bootstrap: 0, updates: 0, finality: 0, optimistic: 0 };
  const server = createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    // A beacon node names the fork of a single object in a header too.
    const send = (status, body) => {
      const headers = { "content-type": "application/json" };
      if (body && body.version && status === 200) headers["eth-consensus-version"] = body.version;
      res.writeHead(status, headers);
      res.end(JSON.stringify(body));
    };
    if (u.pathname === "/test/requests") return send(200, requests);
    if (u.pathname === "/eth/v1/beacon/light_client/bootstrap/" + lc.trustedRoot) {
      requests.bootstrap++;
      return send(200, lc.bootstrap);
    }
    if (u.pathname.startsWith("/eth/v1/beacon/light_client/bootstrap/")) {
      requests.bootstrap++;
      return send(404, { code: 404, message: "unknown block root" });
    }
    if (u.pathname === "/eth/v1/beacon/light_client/updates") {
      requests.updates++;
      const start = Number(u.searchParams.get("start_period")), count = Number(u.searchParams.get("count"));
      return send(200, start <= lc.updatesPeriod && lc.updatesPeriod < start + count ? lc.updates : []);
    }
    if (u.pathname === "/eth/v1/beacon/light_client/finality_update") {
      requests.finality++;
      return send(200, lc.finality);
    }
    if (u.pathname === "/eth/v1/beacon/light_client/optimistic_update") {
      requests.optimistic++;
      return send(200, lc.optimistic);
    }
    send(404, { code: 404, message: "not found" });
  });
  return { server, requests, url: `http://127.0.0.1:${await listen(server)}` };
}

// ---- the lying execution server ----
const bump = (q) => "0x" + (BigInt(q) + 1n).toString(16);
const flipHex = (h) => h.slice(0, -1) + (h.slice(-1) === "0" ? "1" : "0");
// One altered field per mode, applied to anvil's answer of `method`.
export const LIES = {
  balance: { eth_getProof: (r) => ({ ...r, balance: bump(r.balance) }) },
  storage: { eth_getProof: (r) => ({ ...r, storageProof: r.storageProof.map((s) => ({ ...s, value: bump(s.value) })) }) },
  code: { eth_getCode: (r) => (r === "0x" ? "0x00" : r + "00") },
  block: { eth_getBlockByHash: (r) => r && { ...r, gasUsed: bump(r.gasUsed) },
           eth_getBlockByNumber: (r) => r && { ...r, gasUsed: bump(r.gasUsed) } },
  transaction: {
    eth_getBlockByHash: (r) => r && { ...r, transactions: r.transactions.map((t) => typeof t === "string" ? t : { ...t, value: bump(t.value) }) },
    eth_getBlockByNumber: (r) => r && { ...r, transactions: r.transactions.map((t) => typeof t === "string" ? t : { ...t, value: bump(t.value) }) },
    eth_getTransactionByHash: (r) => r && { ...r, value: bump(r.value) } },
  receipt: { eth_getBlockReceipts: (r) => r && r.map((x) => ({ ...x, cumulativeGasUsed: bump(x.cumulativeGasUsed) })),
             eth_getTransactionReceipt: (r) => r && { ...r, cumulativeGasUsed: bump(r.cumulativeGasUsed) } },
  log: { eth_getLogs: (r) => r.map((l) => ({ ...l, data: flipHex(l.data) })),
         eth_getBlockReceipts: (r) => r && r.map((x) => ({ ...x, logs: x.logs.map((l) => ({ ...l, data: flipHex(l.data) })) })) },
  proofnode: { eth_getProof: (r) => ({ ...r, accountProof: r.accountProof.map((n, i) => i === r.accountProof.length - 1 ? flipHex(n) : n) }) },
  header: { eth_getBlockByHash: (r) => r && { ...r, stateRoot: flipHex(r.stateRoot) },
            eth_getBlockByNumber: (r) => r && { ...r, stateRoot: flipHex(r.stateRoot) } },
};

// ---- a server that refuses one method ----
// Mode "refuse" of the lying server answers every eth_getLogs request with
// this error object, as a server answers a query beyond its limits; every
// other request goes to anvil untouched.
export const REFUSAL = { code: -32005, message: "query returned more than 10000 results",
  data: { from: "0x1", to: "0x2" } };

async function refusing(anvilUrl, body) {
  const reqs = JSON.parse(body);
  const list = [reqs].flat();
  const refused = (r) => r.method === "eth_getLogs";
  const passed = list.filter((r) => !refused(r));
  let answers = [];
  if (passed.length > 0) {
    const upstream = await fetch(anvilUrl, { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify(Array.isArray(reqs) ? passed : passed[0]) });
    answers = [await upstream.json()].flat();
  }
  const out = list.map((r) => refused(r) ? { jsonrpc: "2.0", id: r.id, error: REFUSAL } : answers.find((a) => a.id === r.id));
  return JSON.stringify(Array.isArray(reqs) ? out : out[0]);
}

export async function startLiar(anvilUrl) {
  // POSTs received, and the requests in them by method.
  const counts = { posts: 0, methods: {} };
  const server = createServer((req, res) => {
    if (req.method === "GET") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(counts));
    }
    counts.posts++;
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const mode = new URL(req.url, "http://x").pathname.slice(1);
      try {
        for (const r of [JSON.parse(body)].flat()) counts.methods[r.method] = (counts.methods[r.method] ?? 0) + 1;
      } catch {}
      if (mode === "refuse") {
        const text = await refusing(anvilUrl, body);
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(text);
      }
      const upstream = await fetch(anvilUrl, { method: "POST", headers: { "content-type": "application/json" }, body });
      let text = await upstream.text();
      const lies = LIES[mode];
      if (lies) {
        const alter = (m) => {
          const f = lies[m.method];
          return f && m.result !== undefined ? { ...m, result: f(m.result) } : m;
        };
        const reqs = JSON.parse(body), answer = JSON.parse(text);
        const methodOf = (id) => (Array.isArray(reqs) ? reqs.find((r) => r.id === id) : reqs).method;
        const fix = (a) => alter({ ...a, method: methodOf(a.id) });
        const strip = ({ method, ...rest }) => rest;
        text = JSON.stringify(Array.isArray(answer) ? answer.map((a) => strip(fix(a))) : strip(fix(answer)));
      }
      res.writeHead(upstream.status, { "content-type": "application/json" });
      res.end(text);
    });
  });
  return { server, counts, url: `http://127.0.0.1:${await listen(server)}` };
}

// A network of our own whose wall clock stands at FREEZE_SLOT now: its own
// genesis time, genesis validators root and fork versions (every fork up to
// electra from genesis on), written as a network directory under `dir`.
export function customNetwork(dir) {
  const net = {
    genesisTime: Math.floor(Date.now() / 1000) - 12 * FREEZE_SLOT,
    genesisValidatorsRoot: new Uint8Array(createHash("sha256").update("local-chain/custom-network").digest()),
    electraForkVersion: fromHex("50000a11"),
    dir,
  };
  mkdirSync(dir, { recursive: true });
  const version = (n) => `0x${n}0000a11`;
  const farFuture = "18446744073709551615";
  writeFileSync(path.join(dir, "config.yaml"), [
    "PRESET_BASE: 'mainnet'", "CONFIG_NAME: 'local-custom'",
    `GENESIS_FORK_VERSION: ${version(0)}`,
    `ALTAIR_FORK_VERSION: ${version(1)}`, "ALTAIR_FORK_EPOCH: 0",
    `BELLATRIX_FORK_VERSION: ${version(2)}`, "BELLATRIX_FORK_EPOCH: 0",
    `CAPELLA_FORK_VERSION: ${version(3)}`, "CAPELLA_FORK_EPOCH: 0",
    `DENEB_FORK_VERSION: ${version(4)}`, "DENEB_FORK_EPOCH: 0",
    `ELECTRA_FORK_VERSION: ${version(5)}`, "ELECTRA_FORK_EPOCH: 0",
    `FULU_FORK_VERSION: ${version(6)}`, `FULU_FORK_EPOCH: ${farFuture}`,
    `GLOAS_FORK_VERSION: ${version(7)}`, `GLOAS_FORK_EPOCH: ${farFuture}`,
    "", ""].join("\n"));
  // A genesis state of the network: what matters to a light client is its
  // genesis time and genesis validators root.
  const state = ssz.electra.BeaconState.defaultValue();
  state.genesisTime = net.genesisTime;
  state.genesisValidatorsRoot = net.genesisValidatorsRoot;
  state.fork = { previousVersion: fromHex(version(5)), currentVersion: fromHex(version(5)), epoch: 0 };
  writeFileSync(path.join(dir, "genesis.ssz"), ssz.electra.BeaconState.serialize(state));
  return net;
}

// `options`: bigBlock (see seed) and network (MAINNET or a customNetwork).
export async function startLocalChain(options = {}) {
  const anvil = await startAnvil();
  const facts = await seed(anvil.url, options);
  const lc = await buildLightClientData(anvil.url, facts, options.network ?? MAINNET);
  const beacon = await startBeaconServer(lc);
  const liar = await startLiar(anvil.url);
  const stop = () => {
    beacon.server.close();
    liar.server.close();
    anvil.proc.kill("SIGTERM");
  };
  return { anvil, beacon, liar, lc, facts, stop, network: options.network ?? MAINNET, trustedRoot: lc.trustedRoot,
    freezeSlot: FREEZE_SLOT };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const chain = await startLocalChain({ bigBlock: process.argv.includes("--big-block") });
  console.log(JSON.stringify({ anvil: chain.anvil.url, beacon: chain.beacon.url, liar: chain.liar.url,
    trustedRoot: chain.trustedRoot, freezeSlot: chain.freezeSlot, facts: chain.facts }));
  const end = () => { chain.stop(); process.exit(0); };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
  process.stdin.on("end", end);
  process.stdin.resume();
}
