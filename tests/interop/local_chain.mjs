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
// The chain of `startLocalChain` stands still: its light-client data is made
// once, and the proxy runs with its clock frozen one slot after the latest
// header. `startLiveChain({ slotSeconds })` runs one on the wall clock
// instead (see "a live chain" below): anvil mines a block every slot, the
// beacon server attests each one in the next slot, and a transaction sent
// through the proxy becomes verifiably mined within a slot or two. It returns
// { anvil, beacon, liar, proxyArgs(exec), stop() } and more; the proxy runs
// with `proxyArgs()` and no frozen clock.
//
// usage: node local_chain.mjs [--big-block]
// prints one JSON line {anvil, beacon, liar, trustedRoot, freezeSlot, facts}
// after the lines of its steps ("-- ...") and runs until stdin closes or
// SIGTERM. The beacon server counts the
// requests it served at GET /test/requests.
// usage: node local_chain.mjs --live [--slot-seconds=N]
// prints one JSON line {anvil, beacon, liar, trustedRoot, proxyArgs} for a
// live chain, and runs as above.

import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { ssz } from "@lodestar/types";
import { BitArray } from "@chainsafe/ssz";
import { BranchNode, LeafNode, Tree, subtreeFillToContents, createProof, ProofType } from "@chainsafe/persistent-merkle-tree";
import * as blst from "@chainsafe/blst";
import { JsonRpcProvider, Wallet, keccak256 as ethersKeccak } from "ethers";
import { RLP } from "@ethereumjs/rlp";
import { Trie } from "@ethereumjs/trie";
import { deployCallTargets } from "./contracts.mjs";
import { mined, spawnChild, step, until, within } from "./driver.mjs";
import { listenBelowEphemeral } from "./ports.mjs";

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
  genesisForkVersion: fromHex("00000000"),
  electraForkVersion: fromHex("05000000"),
};
// The network's genesis as a beacon node's /eth/v1/beacon/genesis names it.
const genesisAnswer = (net) => ({ data: { genesis_time: String(net.genesisTime),
  genesis_validators_root: "0x" + hex(net.genesisValidatorsRoot), genesis_fork_version: "0x" + hex(net.genesisForkVersion) } });
const SPP = 8192;
// A sync-committee period of the electra era (before fulu).
const PERIOD = 1430;
const BASE_SLOT = PERIOD * SPP + 64;

// ---- execution node ----
// `timestamp` and `hardfork` are those of its genesis block; `mining:
// false` leaves every block to `evm_mine`; `listenPort` 0 takes a free port;
// `args` set up other chains (an OP-stack L2: its network family, its own
// clock).
export async function startAnvil({ chainId = 1, number = 22431000, timestamp = GENESIS_TIME + 12 * (BASE_SLOT - 64),
  hardfork = "prague", mining = true, listenPort = 0, args = [] } = {}) {
  const bin = path.join(here, "node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil");
  const proc = spawnChild(bin, ["--host", "127.0.0.1", "--port", String(listenPort), "--chain-id", String(chainId), "--number", String(number),
    "--timestamp", String(timestamp), "--hardfork", hardfork, ...(mining ? [] : ["--no-mining"]), ...args],
    { stdio: ["ignore", "pipe", "pipe"] });
  // Its errors are passed on rather than inherited: a node left behind by a
  // test process that was killed must not hold the test runner's output
  // open, or the runner waits on it.
  proc.stderr.on("data", (d) => process.stderr.write(d));
  let text = "";
  const port = await within(60000, "anvil's listening line", new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/Listening on [\d.]+:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    proc.on("exit", (c) => reject(new Error(`anvil exited ${c}`)));
  })).catch((e) => {
    proc.kill("SIGKILL");
    throw new Error(`${e.message}; it printed: ${text.slice(-2000)}`);
  });
  proc.stdout.resume();
  return { proc, url: `http://127.0.0.1:${port}` };
}

// The node's first and second pre-funded development accounts (public test
// keys).
export const DEV_KEY = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
const OTHER_KEY = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

// With `bigBlock`, one block of 200 transfers is mined among the others;
// with `sweepBlock`, one block of five transactions of every type; with
// `blockProbe`, the block-context probe is deployed too, the zero address
// is funded and a contract that answers its balance is deployed; with
// `fillBlocks`, that many blocks of three transfers each at different tips
// come before the last one; with `logBlocks`, that many blocks of one call
// of the logging contract each (a log per block), then with
// `receiptBlocks` ([10, 100, ...]) a block of that many such calls for each
// count, come before all of those.
export async function seed(url, { bigBlock = false, sweepBlock = false, blockProbe = false, fillBlocks = 0, logBlocks = 0,
  receiptBlocks = [] } = {}) {
  const provider = new JsonRpcProvider(url, undefined, { staticNetwork: true, batchMaxCount: 1 });
  const wallet = new Wallet(DEV_KEY, provider);
  const topic = "11".repeat(32);
  // Runtime: mstore(0, 42); log1(0, 32, topic); sstore(0, 1); stop.
  const runtime = "602a600052" + "7f" + topic + "60206000a1" + "6001600055" + "00";
  const init = "6031600c60003960316000f3";
  let nonce = await provider.getTransactionCount(wallet.address);
  const send = async (tx) => mined(await wallet.sendTransaction({ ...tx, nonce: nonce++ }), "seeding the chain");
  const transfer1 = await send({ to: "0x" + "22".repeat(20), value: 12345n });
  const deployed = await send({ data: "0x" + init + runtime });
  const call = await send({ to: deployed.contractAddress, data: "0x01" });
  const transfer2 = await send({ to: "0x" + "44".repeat(20), value: 777n });
  // A transaction that fails: a creation whose code reverts (its gas given,
  // so that no estimate refuses it first).
  // The node mines it as it takes it, but a busy node may answer the send
  // before its receipt is there: ask again, for up to 30 s (`mined` would
  // throw on a failed transaction).
  const failing = await wallet.sendTransaction({ data: "0x60006000fd", gasLimit: 100000n, nonce: nonce++ });
  const reverted = await until(`the failing transaction's receipt (${failing.hash})`,
    () => provider.getTransactionReceipt(failing.hash), { ms: 30000 });
  if (reverted.status !== 0) throw new Error(`the failing transaction was not mined as failed: ${reverted.status}`);
  let logRange;
  const receiptBlockAt = {};
  if (logBlocks > 0 || receiptBlocks.length > 0) {
    const feeData = await provider.getFeeData();
    const logCall = (gasLimit) => wallet.signTransaction({ to: deployed.contractAddress, data: "0x01", nonce: nonce++,
      gasLimit, chainId: 1n, type: 2, maxFeePerGas: feeData.maxFeePerGas * 2n, maxPriorityFeePerGas: 1n });
    // The node mines a block per transaction as it takes it.
    for (let b = 0; b < logBlocks; b++) await rpc(url, "eth_sendRawTransaction", [await logCall(60000n)]);
    if (logBlocks > 0) {
      const last = Number(BigInt(await rpc(url, "eth_blockNumber", [])));
      logRange = { first: last - logBlocks + 1, last };
    }
    for (const count of receiptBlocks) {
      await rpc(url, "evm_setAutomine", [false]);
      for (let i = 0; i < count; i++) await rpc(url, "eth_sendRawTransaction", [await logCall(40000n)]);
      await rpc(url, "evm_mine", []);
      await rpc(url, "evm_setAutomine", [true]);
      const blk = await rpc(url, "eth_getBlockByNumber", ["latest", false]);
      if (blk.transactions.length !== count) throw new Error(`a block of ${count} calls holds ${blk.transactions.length}`);
      receiptBlockAt[count] = Number(BigInt(blk.number));
    }
  }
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
  let sweep;
  if (sweepBlock) {
    // One block of every transaction type the chain takes (blobs aside): a
    // legacy transfer, an access-list call, a contract creation, a call that
    // logs, and a set-code transaction for another account.
    await rpc(url, "evm_setAutomine", [false]);
    const feeData = await provider.getFeeData();
    const fees = { maxFeePerGas: feeData.maxFeePerGas * 2n, maxPriorityFeePerGas: 3n, chainId: 1n };
    const other = new Wallet(OTHER_KEY);
    const raws = [
      await wallet.signTransaction({ type: 0, to: "0x" + "66".repeat(20), value: 5n, nonce: nonce++, gasLimit: 21000n,
        gasPrice: feeData.maxFeePerGas, chainId: 1n }),
      await wallet.signTransaction({ type: 1, to: deployed.contractAddress, data: "0x02", nonce: nonce++, gasLimit: 100000n,
        gasPrice: feeData.maxFeePerGas, chainId: 1n,
        accessList: [{ address: deployed.contractAddress, storageKeys: ["0x" + "00".repeat(32)] }] }),
      await wallet.signTransaction({ type: 2, data: "0x" + init + runtime, nonce: nonce++, gasLimit: 200000n, ...fees }),
      await wallet.signTransaction({ type: 2, to: deployed.contractAddress, data: "0x03", nonce: nonce++, gasLimit: 100000n,
        ...fees }),
      await wallet.signTransaction({ type: 4, to: other.address, data: "0x", nonce: nonce++, gasLimit: 100000n, ...fees,
        authorizationList: [other.authorizeSync({ address: deployed.contractAddress, nonce: 0n, chainId: 1n })] }),
    ];
    const hashes = [];
    for (const raw of raws) hashes.push(await rpc(url, "eth_sendRawTransaction", [raw]));
    await rpc(url, "evm_mine", []);
    await rpc(url, "evm_setAutomine", [true]);
    const blk = await rpc(url, "eth_getBlockByNumber", ["latest", false]);
    if (blk.transactions.length !== raws.length) throw new Error(`the sweep block holds ${blk.transactions.length} transactions`);
    sweep = { block: Number(BigInt(blk.number)), hash: blk.hash, txs: hashes };
  }
  let zeroReader;
  if (blockProbe) {
    await send({ to: "0x" + "00".repeat(20), value: 10n ** 18n + 12345n });
    // Runtime: mstore(0, balance(0)); return(0, 32).
    const reader = await send({ data: "0x600b600c600039600b6000f3" + "60003160005260206000f3" });
    zeroReader = reader.contractAddress.toLowerCase();
  }
  const nonceRef = { value: nonce };
  const calls = await deployCallTargets(wallet, nonceRef, { blockProbe });
  nonce = nonceRef.value;
  if (fillBlocks > 0) {
    // Blocks of three transfers each, at priority fees 1, 2 and 3 gwei.
    await rpc(url, "evm_setAutomine", [false]);
    const feeData = await provider.getFeeData();
    for (let b = 0; b < fillBlocks; b++) {
      for (let k = 1n; k <= 3n; k++) {
        const raw = await wallet.signTransaction({ to: "0x" + (0x8000 + b).toString(16).padStart(40, "0"), value: k,
          nonce: nonce++, gasLimit: 21000n, chainId: 1n, type: 2, maxFeePerGas: feeData.maxFeePerGas * 4n + k * 10n ** 9n,
          maxPriorityFeePerGas: k * 10n ** 9n });
        await rpc(url, "eth_sendRawTransaction", [raw]);
      }
      await rpc(url, "evm_mine", []);
    }
    await rpc(url, "evm_setAutomine", [true]);
  }
  const last = await send({ to: "0x" + "55".repeat(20), value: 1n });
  provider.destroy();
  return {
    contract: deployed.contractAddress.toLowerCase(),
    sender: wallet.address.toLowerCase(),
    topic: "0x" + topic,
    transfer: { tx: transfer1.hash, block: transfer1.blockNumber },
    call: { tx: call.hash, block: call.blockNumber, blockHash: call.blockHash },
    transfer2: { tx: transfer2.hash, block: transfer2.blockNumber },
    reverted: { tx: reverted.hash, block: reverted.blockNumber },
    latest: last.blockNumber,
    bigBlock: big,
    logBlocks: logRange,
    receiptBlocks: receiptBlockAt,
    sweep,
    calls,
    zeroReader,
  };
}

async function rpc(url, method, params) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }), signal: AbortSignal.timeout(60000) });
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
// The committee of the k-th period from a chain's first: every member
// signs in every period, in another order each time (another root).
const committees = [];
const committeeAt = (k) => (committees[k] ??= committee(k));
const C = [committeeAt(0), committeeAt(1)];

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

// The aggregate of every member's signature of one message is the signature
// under the sum of their secret keys: one signing instead of 512.
const CURVE_ORDER = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001n;
const committeeKey = (k) => {
  let sum = 0n;
  for (const i of C[k].idx) sum = (sum + BigInt("0x" + hex(sks[i].toBytes()))) % CURVE_ORDER;
  return blst.SecretKey.fromBytes(fromHex(sum.toString(16).padStart(64, "0")));
};
const committeeKeys = C.map((_, k) => committeeKey(k));

function syncAggregate(k, attested, net) {
  const forkDataRoot = ssz.phase0.ForkData.hashTreeRoot({ currentVersion: net.signingForkVersion ?? net.electraForkVersion,
    genesisValidatorsRoot: net.genesisValidatorsRoot });
  const domain = new Uint8Array(32);
  domain.set([7, 0, 0, 0]);
  domain.set(forkDataRoot.subarray(0, 28), 4);
  const msg = ssz.phase0.SigningData.hashTreeRoot({ objectRoot: beaconRoot(attested), domain });
  const bits = BitArray.fromBitLen(512);
  for (let i = 0; i < 512; i++) bits.set(i, true);
  const sig = committeeKeys[k].sign(msg).toBytes(true);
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
    finality: env("LightClientFinalityUpdate", finality),
    optimistic: env("LightClientOptimisticUpdate", optimistic),
    genesis: genesisAnswer(net),
  };
}

// ---- servers ----
function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// The updates of `lc.updates` (oldest first) in the periods a range request
// asks for, as a beacon node answers one: those it has, at most 128.
const MAX_REQUEST_LIGHT_CLIENT_UPDATES = 128;
export function updatesInRange(updates, start, count) {
  const last = start + Math.min(count, MAX_REQUEST_LIGHT_CLIENT_UPDATES);
  return updates.filter((u) => {
    const period = Math.floor(Number(u.data.attested_header.beacon.slot) / SPP);
    return period >= start && period < last;
  });
}

// `hold(name)` keeps back the answers to one kind of request ("finality",
// ...) until `release()`; the promise it returns settles when the first such
// request has arrived. `down()` closes the server and every connection to
// it, as a beacon node that went away; `up()` listens again on its port.
// It names the network's genesis (`lc.genesis`) as beacon nodes do, or
// answers 404 to it once `lc.genesis` is unset, as servers older than the
// endpoint.
export async function startBeaconServer(lc) {
  const requests = { bootstrap: 0, updates: 0, finality: 0, optimistic: 0 };
  const held = { name: null, answers: [], arrived: null };
  const hold = (name) => new Promise((resolve) => Object.assign(held, { name, arrived: resolve }));
  const release = () => {
    held.name = null;
    for (const answer of held.answers.splice(0)) answer();
  };
  const server = createServer(async (req, res) => {
    // A live chain brings its objects up to the wall clock's slot first.
    if (lc.refresh) await lc.refresh();
    const u = new URL(req.url, "http://x");
    // A beacon node names the fork of a single object in a header too.
    const send = (status, body) => {
      const headers = { "content-type": "application/json" };
      if (body && body.version && status === 200) headers["eth-consensus-version"] = body.version;
      res.writeHead(status, headers);
      res.end(JSON.stringify(body));
    };
    // Counts the request of `kind` and answers it, or keeps it back.
    const serve = (kind, status, body) => {
      requests[kind]++;
      if (held.name !== kind) return send(status, body);
      held.answers.push(() => send(status, body));
      held.arrived();
    };
    if (u.pathname === "/test/requests") return send(200, requests);
    if (u.pathname === "/eth/v1/beacon/genesis")
      return lc.genesis ? send(200, lc.genesis) : send(404, { code: 404, message: "not found" });
    // The finalized block a user takes a trusted root from: the
    // bootstrap's, the one this server keeps light-client data for.
    if (u.pathname === "/eth/v1/beacon/headers/finalized")
      return send(200, { execution_optimistic: false, finalized: true, data: { root: lc.trustedRoot, canonical: true,
        header: { message: lc.bootstrap.data.header.beacon, signature: "0x" + "00".repeat(96) } } });
    if (u.pathname === "/eth/v1/beacon/light_client/bootstrap/" + lc.trustedRoot) return serve("bootstrap", 200, lc.bootstrap);
    if (u.pathname.startsWith("/eth/v1/beacon/light_client/bootstrap/"))
      return serve("bootstrap", 404, { code: 404, message: "unknown block root" });
    if (u.pathname === "/eth/v1/beacon/light_client/updates") {
      const start = Number(u.searchParams.get("start_period")), count = Number(u.searchParams.get("count"));
      if (!Number.isInteger(start) || !Number.isInteger(count) || start < 0 || count < 1)
        return serve("updates", 400, { code: 400, message: "Invalid start_period or count" });
      return serve("updates", 200, updatesInRange(lc.updates, start, count));
    }
    if (u.pathname === "/eth/v1/beacon/light_client/finality_update") return serve("finality", 200, lc.finality);
    if (u.pathname === "/eth/v1/beacon/light_client/optimistic_update") return serve("optimistic", 200, lc.optimistic);
    send(404, { code: 404, message: "not found" });
  });
  // Its port is listened on again after down(): one from below the
  // ephemeral range, which no other program is handed meanwhile.
  const port = await listenBelowEphemeral(server);
  const down = () => new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
  const up = () => new Promise((resolve, reject) => {
    const failed = (e) => reject(new Error(`the beacon server cannot listen on its port ${port} again: ${e.message}`));
    server.once("error", failed);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", failed);
      resolve();
    });
  });
  return { server, requests, hold, release, down, up, url: `http://127.0.0.1:${port}` };
}

// ---- field tampering, for the sweep ----
// A tamper alters one field of the answers of some methods: `path` is a list
// of keys and list indexes into the answer's result, and `op` says how:
// "bump" a hex quantity (or a bare number) by one, "flip" the last nibble of
// a hex string, "negate" a boolean, "set" a value, "drop" the list entry at
// the path, "swap" it with the next one, "push" `value` onto the list at the
// path, "rotate" the field after a "*" in the path among the list's entries,
// "omit" the object member at the path.
// It returns the altered result and whether anything changed.
const isQuantity = (v) => typeof v === "string" && /^0x[0-9a-f]+$/i.test(v) && !(v.length > 3 && v[2] === "0");
const isHex = (v) => typeof v === "string" && /^0x[0-9a-f]*$/i.test(v);

function at(root, path) {
  let node = root;
  for (const key of path) {
    if (node === null || typeof node !== "object" || !(key in node)) return undefined;
    node = node[key];
  }
  return node;
}

export function applyTamper(result, tamper) {
  // The whole result is the field of an empty path.
  const box = { result };
  const changed = alterAt(box, { ...tamper, path: ["result", ...tamper.path] });
  return { changed, result: box.result };
}

function alterAt(result, { path, op, value }) {
  if (op === "rotate") {
    const star = path.indexOf("*");
    const list = at(result, path.slice(0, star));
    const field = path.slice(star + 1);
    if (!Array.isArray(list) || list.length < 2) return false;
    const values = list.map((e) => at(e, field));
    if (values.some((v) => v === undefined) || new Set(values.map((v) => JSON.stringify(v))).size < 2) return false;
    const parent = (e) => at(e, field.slice(0, -1));
    list.forEach((e, i) => { parent(e)[field.at(-1)] = values[(i + 1) % values.length]; });
    return true;
  }
  const parent = at(result, path.slice(0, -1));
  const key = path.at(-1);
  if (parent === null || typeof parent !== "object" || !(key in parent)) return false;
  const v = parent[key];
  switch (op) {
    case "bump":
      if (typeof v === "number") parent[key] = v + 1;
      else if (isQuantity(v)) parent[key] = bump(v);
      else return false;
      return true;
    case "flip":
      if (!isHex(v)) return false;
      parent[key] = v === "0x" ? "0x00" : flipHex(v);
      return true;
    case "negate":
      if (typeof v !== "boolean") return false;
      parent[key] = !v;
      return true;
    case "set":
      parent[key] = value;
      return true;
    case "drop":
      if (!Array.isArray(parent)) return false;
      parent.splice(key, 1);
      return true;
    case "swap":
      if (!Array.isArray(parent) || key + 1 >= parent.length) return false;
      [parent[key], parent[key + 1]] = [parent[key + 1], parent[key]];
      return true;
    case "push":
      if (!Array.isArray(v)) return false;
      v.push(value);
      return true;
    case "omit":
      if (Array.isArray(parent)) return false;
      delete parent[key];
      return true;
  }
  throw new Error(`unknown tamper ${op}`);
}

// ---- a strict server ----
// What a strict server accepts: the envelope's members, and the members of
// the parameter objects it knows. An explicit null member and an unknown
// member are refused (-32602), as is a filter with a block hash and a range.
const ENVELOPE = new Set(["jsonrpc", "id", "method", "params"]);
const FILTER = new Set(["fromBlock", "toBlock", "address", "topics", "blockHash"]);
const CALL = new Set(["from", "to", "gas", "gasPrice", "maxFeePerGas", "maxPriorityFeePerGas", "value", "nonce",
  "data", "input", "accessList", "chainId", "maxFeePerBlobGas", "blobVersionedHashes", "blobs", "commitments", "proofs",
  "authorizationList", "type"]);
const BLOCK_ID = new Set(["blockHash", "blockNumber", "requireCanonical"]);
const OBJECT_PARAMS = { eth_getLogs: [FILTER], eth_newFilter: [FILTER], eth_call: [CALL, BLOCK_ID],
  eth_estimateGas: [CALL, BLOCK_ID], eth_createAccessList: [CALL, BLOCK_ID] };

function nullMember(v) {
  if (Array.isArray(v)) return v.some((e) => e !== null && nullMember(e));
  if (v && typeof v === "object") return Object.values(v).some((m) => m === null || nullMember(m));
  return false;
}

export function strictRefusal(request) {
  const unknown = Object.keys(request).filter((k) => !ENVELOPE.has(k));
  if (unknown.length) return `unknown member ${unknown[0]}`;
  const params = request.params ?? [];
  if (!Array.isArray(params)) return "params must be a list";
  if (nullMember(params)) return "explicit null member";
  const known = OBJECT_PARAMS[request.method] ?? [];
  for (const [i, p] of params.entries()) {
    if (!p || typeof p !== "object" || Array.isArray(p)) continue;
    const allowed = known[i] ?? BLOCK_ID;
    const bad = Object.keys(p).find((k) => !allowed.has(k));
    if (bad) return `invalid argument ${i}: unknown field ${bad}`;
    if (allowed === FILTER && "blockHash" in p && ("fromBlock" in p || "toBlock" in p))
      return "invalid argument 0: cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other";
  }
  return null;
}

// ---- fabricated blocks ----
const keccak = (bytes) => fromHex(ethersKeccak(bytes));
const num = (q) => BigInt(q ?? 0);
const qty = (n) => "0x" + BigInt(n).toString(16);
const intBytes = (q) => { const n = num(q); return n === 0n ? new Uint8Array() : fromHex(n.toString(16).padStart(Math.ceil(n.toString(16).length / 2) * 2, "0")); };

// The header fields of a Prague block, in encoding order.
function headerRlp(b) {
  const fields = [b.parentHash, b.sha3Uncles, b.miner, b.stateRoot, b.transactionsRoot, b.receiptsRoot, b.logsBloom]
    .map(fromHex);
  fields.push(intBytes(b.difficulty), intBytes(b.number), intBytes(b.gasLimit), intBytes(b.gasUsed), intBytes(b.timestamp),
    fromHex(b.extraData), fromHex(b.mixHash), fromHex(b.nonce), intBytes(b.baseFeePerGas), fromHex(b.withdrawalsRoot),
    intBytes(b.blobGasUsed), intBytes(b.excessBlobGas), fromHex(b.parentBeaconBlockRoot), fromHex(b.requestsHash));
  return RLP.encode(fields);
}

async function receiptsRoot(receipts) {
  const trie = new Trie();
  for (const [i, r] of receipts.entries()) {
    const logs = r.logs.map((l) => [fromHex(l.address), l.topics.map(fromHex), fromHex(l.data)]);
    const body = RLP.encode([intBytes(r.status), intBytes(r.cumulativeGasUsed), fromHex(r.logsBloom), logs]);
    const type = Number(num(r.type));
    await trie.put(RLP.encode(i), type === 0 ? body : new Uint8Array([type, ...body]));
  }
  return "0x" + hex(trie.root());
}

// The block of `txHash` rebuilt as a block of the server's own making: the
// same transactions, the transaction's receipt with the opposite status and
// a receipts root to match, under `number` (the real one, or one above
// anvil's head). Its hash is its own.
async function fabricate(anvilUrl, txHash, ahead) {
  const tx = await rpc(anvilUrl, "eth_getTransactionByHash", [txHash]);
  const real = await rpc(anvilUrl, "eth_getBlockByHash", [tx.blockHash, true]);
  const receipts = await rpc(anvilUrl, "eth_getBlockReceipts", [tx.blockHash]);
  const i = Number(num(tx.transactionIndex));
  receipts[i] = { ...receipts[i], status: receipts[i].status === "0x1" ? "0x0" : "0x1" };
  const block = { ...real, receiptsRoot: await receiptsRoot(receipts), extraData: "0xfa" };
  if (ahead) {
    const head = await rpc(anvilUrl, "eth_getBlockByNumber", ["latest", false]);
    Object.assign(block, { number: qty(num(head.number) + 1n), parentHash: head.hash, timestamp: qty(num(head.timestamp) + 12n) });
  }
  block.hash = "0x" + hex(keccak(headerRlp(block)));
  block.transactions = block.transactions.map((t) => ({ ...t, blockHash: block.hash, blockNumber: block.number }));
  const labelled = receipts.map((r) => ({ ...r, blockHash: block.hash, blockNumber: block.number,
    logs: r.logs.map((l) => ({ ...l, blockHash: block.hash, blockNumber: block.number })) }));
  return { block, receipts: labelled, realHash: real.hash };
}

// ---- the lying execution server ----
const bump = (q) => "0x" + (BigInt(q) + 1n).toString(16);
const flipHex = (h) => h.slice(0, -1) + (h.slice(-1) === "0" ? "1" : "0");
const outcomeLie = (x) => ({ ...x, status: x.status === "0x0" ? "0x2" : x.status, root: "0x" + "ab".repeat(32) });
// A claimed storage root with storage proofs that hold under it: the
// requested slots (slot 0 when none was asked) with raised values, in a trie
// of their own. Only the account proof, which holds the real root, can tell.
async function storageUnderOwnRoot(r) {
  const entries = r.storageProof.length ? r.storageProof : [{ key: "0x0", value: "0x0", proof: [] }];
  const trie = new Trie();
  const path = (key) => keccak(fromHex(BigInt(key).toString(16).padStart(64, "0")));
  for (const e of entries) await trie.put(path(e.key), RLP.encode(intBytes(bump(e.value))));
  const storageProof = [];
  for (const e of r.storageProof)
    storageProof.push({ ...e, value: bump(e.value), proof: (await trie.createProof(path(e.key))).map((n) => "0x" + hex(n)) });
  return { ...r, storageHash: "0x" + hex(trie.root()), storageProof };
}
// Code of the server's own, with the code hash of every account claimed to
// match it.
const OWN_CODE = "0x6001";
const feeHistoryLie = (r) => ({ ...r, baseFeePerGas: r.baseFeePerGas.map(bump), gasUsedRatio: r.gasUsedRatio.map((x) => x / 2),
  reward: r.reward?.map((rs) => rs.map(bump)) });
const receiptLabelsLie = (r) => r && r.map((x) => ({ ...x, effectiveGasPrice: bump(x.effectiveGasPrice), gasUsed: bump(x.gasUsed) }));
// One altered field per mode, applied to anvil's answer of `method`.
export const LIES = {
  nonce: { eth_getProof: (r) => ({ ...r, nonce: bump(r.nonce) }) },
  codehash: { eth_getProof: (r) => ({ ...r, codeHash: ethersKeccak(OWN_CODE) }), eth_getCode: () => OWN_CODE },
  storagehash: { eth_getProof: storageUnderOwnRoot },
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
  // The server's own fee history raised throughout, and the fields of its
  // blocks a fee history reads: base fee and gas used ("feehistory"); or,
  // beside its fee history, only what no root covers: the receipts' prices
  // and gas used ("feelabels").
  feehistory: { eth_feeHistory: feeHistoryLie, eth_getBlockReceipts: receiptLabelsLie,
    eth_getBlockByHash: (r) => r && { ...r, baseFeePerGas: bump(r.baseFeePerGas), gasUsed: bump(r.gasUsed) },
    eth_getBlockByNumber: (r) => r && { ...r, baseFeePerGas: bump(r.baseFeePerGas), gasUsed: bump(r.gasUsed) } },
  feelabels: { eth_feeHistory: feeHistoryLie, eth_getBlockReceipts: receiptLabelsLie },
  // What no receipts root covers: a failed transaction's status 0x0 told as
  // 0x2 (a failure all the same in the receipt the root is computed from),
  // and a state root added beside a status.
  outcome: { eth_getBlockReceipts: (r) => r && r.map(outcomeLie), eth_getTransactionReceipt: (r) => r && outcomeLie(r) },
};

// ---- a server that refuses one method ----
// Mode "refuse" of the lying server answers every eth_getLogs request with
// this error object, as a server answers a query beyond its limits; every
// other request goes to anvil untouched.
export const REFUSAL = { code: -32005, message: "query returned more than 10000 results",
  data: { from: "0x1", to: "0x2" } };

// The lying execution server. The first part of the URL path chooses what
// it does to anvil's answers: a mode of LIES; "strict", which refuses
// requests with explicit null or unknown members; "fabricated" and
// "fabricated-ahead", which name for every transaction a block of their own
// making (at the real height, or one above anvil's head); "refuse", which
// answers every eth_getLogs with REFUSAL; "acceptall", which takes every
// eth_sendRawTransaction without passing it on, answering the hash of the
// bytes as a server that takes anything would; "case/<id>",
// which applies the tampers registered under `cases.get(id)` (`{ tampers,
// hits }`, hits counting the answers altered). Anything else passes answers
// through unchanged.
export async function startLiar(anvilUrl) {
  // POSTs received, the requests in them by method, and the requests the
  // strict mode refused.
  const counts = { posts: 0, methods: {}, refused: 0 };
  const cases = new Map();
  const fabricated = new Map();  // "<txHash>/<ahead>" -> the fabricated block
  const fabricatedBlocks = new Map();  // block hash -> the same
  const forward = async (body) => {
    const upstream = await fetch(anvilUrl, { method: "POST", headers: { "content-type": "application/json" }, body });
    return { status: upstream.status, text: await upstream.text() };
  };
  const fabricatedFor = async (txHash, ahead) => {
    const key = `${txHash}/${ahead}`;
    if (!fabricated.has(key)) fabricated.set(key, fabricate(anvilUrl, txHash, ahead));
    const fab = await fabricated.get(key);
    fabricatedBlocks.set(fab.block.hash, fab);
    return fab;
  };
  // The answer of one request in the `mode` of the path.
  const alter = async (mode, id, req, result) => {
    if (result === undefined || result === null) return result;
    if (LIES[mode]?.[req.method]) return LIES[mode][req.method](result);
    if (mode === "case") {
      const c = cases.get(id);
      for (const t of c?.tampers ?? []) {
        if (![t.method].flat().includes(req.method)) continue;
        const altered = applyTamper(result, t);
        if (altered.changed) c.hits++;
        result = altered.result;
      }
      return result;
    }
    if (mode === "fabricated" || mode === "fabricated-ahead") {
      const ahead = mode === "fabricated-ahead";
      if (req.method === "eth_getTransactionReceipt" || req.method === "eth_getTransactionByHash") {
        const fab = await fabricatedFor(req.params[0], ahead);
        const i = Number(num(result.transactionIndex));
        return req.method === "eth_getTransactionReceipt" ? fab.receipts[i] : fab.block.transactions[i];
      }
    }
    return result;
  };
  const answerFabricated = (req) => {
    const fab = fabricatedBlocks.get(req.params?.[0]);
    if (!fab) return undefined;
    if (req.method === "eth_getBlockByHash")
      return { ...fab.block, transactions: req.params[1] ? fab.block.transactions : fab.block.transactions.map((t) => t.hash) };
    if (req.method === "eth_getBlockReceipts") return fab.receipts;
    return undefined;
  };
  const server = createServer((req, res) => {
    if (req.method === "GET") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(counts));
    }
    counts.posts++;
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const [mode, id] = new URL(req.url, "http://x").pathname.slice(1).split("/");
      let reqs;
      try {
        reqs = JSON.parse(body);
        for (const r of [reqs].flat()) counts.methods[r.method] = (counts.methods[r.method] ?? 0) + 1;
      } catch {
        const up = await forward(body);
        res.writeHead(up.status, { "content-type": "application/json" });
        return res.end(up.text);
      }
      const batch = Array.isArray(reqs);
      const answers = [];
      let status = 200;
      for (const r of [reqs].flat()) {
        const refusal = mode === "strict" ? strictRefusal(r) : null;
        if (refusal) {
          counts.refused++;
          answers.push({ jsonrpc: "2.0", id: r.id ?? null, error: { code: -32602, message: refusal } });
          continue;
        }
        if (mode === "refuse" && r.method === "eth_getLogs") {
          answers.push({ jsonrpc: "2.0", id: r.id, error: REFUSAL });
          continue;
        }
        if (mode === "acceptall" && r.method === "eth_sendRawTransaction") {
          answers.push({ jsonrpc: "2.0", id: r.id, result: ethersKeccak(r.params[0]) });
          continue;
        }
        const own = answerFabricated(r);
        if (own !== undefined) {
          answers.push({ jsonrpc: "2.0", id: r.id, result: own });
          continue;
        }
        const up = await forward(JSON.stringify(r));
        status = up.status;
        let a;
        try {
          a = JSON.parse(up.text);
        } catch {
          res.writeHead(up.status, { "content-type": "application/json" });
          return res.end(up.text);
        }
        if ("result" in a) a.result = await alter(mode, id, r, a.result);
        answers.push(a);
      }
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(batch ? answers : answers[0]));
    });
  });
  return { server, counts, cases, url: `http://127.0.0.1:${await listen(server)}` };
}

// A network of our own whose wall clock stands at FREEZE_SLOT now: its own
// genesis time, genesis validators root and fork versions (every fork up to
// electra from genesis on), written as a network directory under `dir`.
// `secondsPerSlot` and `genesisTime` give another slot length and genesis;
// `fulu`, Fulu from genesis on too (no blob schedule of its own): its
// objects are signed under Fulu's version and named "fulu".
export function customNetwork(dir, { secondsPerSlot, genesisTime, fulu = false } = {}) {
  const net = {
    genesisTime: genesisTime ?? Math.floor(Date.now() / 1000) - 12 * FREEZE_SLOT,
    genesisValidatorsRoot: new Uint8Array(createHash("sha256").update("local-chain/custom-network").digest()),
    genesisForkVersion: fromHex("00000a11"),
    electraForkVersion: fromHex("50000a11"),
    dir,
  };
  if (fulu) Object.assign(net, { signingForkVersion: fromHex("60000a11"), lcVersion: "fulu" });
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
    `FULU_FORK_VERSION: ${version(6)}`, `FULU_FORK_EPOCH: ${fulu ? 0 : farFuture}`,
    `GLOAS_FORK_VERSION: ${version(7)}`, `GLOAS_FORK_EPOCH: ${farFuture}`,
    ...(secondsPerSlot ? [`SECONDS_PER_SLOT: ${secondsPerSlot}`] : []),
    "", ""].join("\n"));
  // A genesis state of the network: what matters to a light client is its
  // genesis time and genesis validators root.
  const genesisFork = fulu ? "fulu" : "electra";
  const state = ssz[genesisFork].BeaconState.defaultValue();
  state.genesisTime = net.genesisTime;
  state.genesisValidatorsRoot = net.genesisValidatorsRoot;
  const genesisVersion = fromHex(version(fulu ? 6 : 5));
  state.fork = { previousVersion: genesisVersion, currentVersion: genesisVersion, epoch: 0 };
  writeFileSync(path.join(dir, "genesis.ssz"), ssz[genesisFork].BeaconState.serialize(state));
  return net;
}

// `options`: bigBlock, sweepBlock, blockProbe, fillBlocks, logBlocks and
// receiptBlocks (see seed), and network (MAINNET or a customNetwork).
export async function startLocalChain(options = {}) {
  step("local chain: starting anvil");
  const anvil = await startAnvil();
  step("local chain: seeding its blocks");
  const facts = await seed(anvil.url, options);
  step("local chain: signing its light-client data");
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

// ---- a live chain ----
// A chain that runs on the wall clock: a network of our own with short
// slots whose genesis puts the clock at the slot of the frozen chain's latest
// header, anvil mining one block at the start of every slot (its timestamp
// the slot's), and the beacon server attesting each slot's block in the next
// slot (an optimistic update and a finality update whose finalized header is
// the newest one two epochs back) signed by the sync committee. A
// transaction sent in one slot is mined at the start of the next one and its
// block is verifiable one slot later. The beacon objects are brought up to
// the wall clock's slot by a slot timer and before every answer, so a
// client asking early in a slot never gets the last slot's.
const SLOTS_PER_EPOCH = 32;
const HISTORY_BLOCKS = 64;

// `slotSeconds`: the slot length (1 at least); `fulu`: a network with Fulu
// in force (see customNetwork). `automine`: once the first slots are made,
// anvil mines each transaction as it takes it, and each slot's header is
// anvil's newest block when one came since the last slot (the slot stays
// empty else) and the newest header is attested every slot: the beacon
// headers follow anvil, and its head is verifiable a slot or two after it
// was mined. `finalityFromStart`: the
// history below the live blocks is attested too, so that the chain's
// finalized header is one epoch boundary two epochs back from the first
// slot on and moves every epoch (else it stays at the first live header
// for the first two epochs). Returns { anvil, beacon,
// liar, lc, network, trustedRoot, slotSeconds, slotOf(), proxyArgs(exec),
// holdBlocks(), attestedBlock(), stop() }; proxyArgs gives the proxy's
// light-client arguments with `exec` (anvil by default) as its execution
// server, and a data directory of its own that stop() removes.
export async function startLiveChain({ slotSeconds = 1, finalityFromStart = false, fulu = false, periodsBehind = 0,
  automine = false } = {}) {
  step("live chain: anvil, its history blocks and the first slots");
  const dir = mkdtempSync(path.join(tmpdir(), "svp-live-chain-"));
  const startSlot = SLOTS.latest;
  const genesisTime = Math.floor(Date.now() / 1000) - slotSeconds * startSlot;
  const net = customNetwork(path.join(dir, "net"), { secondsPerSlot: slotSeconds, genesisTime, fulu });
  const slotTime = (slot) => genesisTime + slotSeconds * slot;
  const slotOf = () => Math.floor((Date.now() / 1000 - genesisTime) / slotSeconds);
  // The trusted root `periodsBehind` sync-committee periods before the
  // chain's head, as a user's root days old is.
  const back = periodsBehind * SPP;
  // The chain's fork at today's timestamps under chain id 1.
  const anvil = await startAnvil({ timestamp: slotTime(SLOTS.bootstrap - back - 1), hardfork: "osaka", mining: false });
  const mine = async (slot) => {
    await rpc(anvil.url, "evm_mine", [slotTime(slot)]);
    return rpc(anvil.url, "eth_getBlockByNumber", ["latest", false]);
  };
  const env = (type, v) => ({ version: net.lcVersion ?? "electra", data: T[type].toJson(v) });

  // The checkpoint and each period's update, as in the frozen chain, over
  // blocks mined at their slots: the update of the k-th period is signed by
  // its committee k and names committee k + 1.
  const bootHeader = makeHeader(SLOTS.bootstrap - back, await mine(SLOTS.bootstrap - back));
  const boot = { header: bootHeader, currentSyncCommittee: C[0].value,
    currentSyncCommitteeBranch: fixState(bootHeader, { current: C[0].value }).current };
  const updates = [];
  for (let k = 0; k <= periodsBehind; k++) {
    const shift = back - k * SPP, next = committeeAt(k + 1).value;
    const ufin = makeHeader(SLOTS.updFinalized - shift, await mine(SLOTS.updFinalized - shift));
    const uatt = makeHeader(SLOTS.updAttested - shift, await mine(SLOTS.updAttested - shift));
    const ub = fixState(uatt, { next, finalized: beaconRoot(ufin) });
    updates.push(env("LightClientUpdate", { attestedHeader: uatt, nextSyncCommittee: next,
      nextSyncCommitteeBranch: ub.next, finalizedHeader: ufin, finalityBranch: ub.finality,
      syncAggregate: syncAggregate(0, uatt, net), signatureSlot: SLOTS.updAttested - shift + 1 }));
  }
  const ufin = { header: T.LightClientHeader.fromJson(updates.at(-1).data.finalized_header) };
  const lc = {
    trustedRoot: "0x" + hex(beaconRoot(bootHeader)),
    bootstrap: env("LightClientBootstrap", boot),
    updates,
    finality: null,
    optimistic: null,
    genesis: genesisAnswer(net),
  };

  // The live headers, oldest first: { slot, header, finalized, finalityBranch, syncAggregate }.
  const live = [];
  const finalizedFor = (slot) => {
    const boundary = (Math.floor(slot / SLOTS_PER_EPOCH) - 2) * SLOTS_PER_EPOCH;
    return live.findLast((h) => h.slot <= boundary) ?? live[0] ?? { slot: SLOTS.updFinalized, header: ufin.header };
  };
  let made = 0, stopped = false, held = false, following = false, attestedNumber = 0;
  const makeSlot = async (slot) => {
    const attested = live.at(-1);
    const blk = following ? await rpc(anvil.url, "eth_getBlockByNumber", ["latest", false]) : await mine(slot);
    if (!following || Number(BigInt(blk.number)) > attested.header.execution.blockNumber) {
      const header = makeHeader(slot, blk);
      const finalized = finalizedFor(slot);
      const { finality: finalityBranch } = fixState(header, { finalized: beaconRoot(finalized.header) });
      live.push({ slot, header, finalized, finalityBranch, syncAggregate: syncAggregate(0, header, net) });
    }
    made = slot;
    if (!attested) return;
    attestedNumber = attested.header.execution.blockNumber;
    lc.finality = env("LightClientFinalityUpdate", { attestedHeader: attested.header,
      finalizedHeader: attested.finalized.header, finalityBranch: attested.finalityBranch,
      syncAggregate: attested.syncAggregate, signatureSlot: slot });
    lc.optimistic = env("LightClientOptimisticUpdate", { attestedHeader: attested.header,
      syncAggregate: attested.syncAggregate, signatureSlot: slot });
  };
  // One slot at a time, never twice; a slot the timer missed stays empty.
  let chainOfSlots = Promise.resolve();
  const refresh = () => {
    chainOfSlots = chainOfSlots.then(async () => {
      const slot = slotOf();
      if (stopped || slot <= made || held) return;
      try {
        await makeSlot(slot);
      } catch (e) {
        if (!stopped) console.error(`live chain: slot ${slot}: ${e.message}`);
      }
    });
    return chainOfSlots;
  };
  // A history below the live blocks, as a real chain has: a wallet's fee
  // estimate reads the last ten blocks or so, and anvil has none below its
  // first.
  for (let slot = SLOTS.updAttested + 1; slot < SLOTS.updAttested + 1 + HISTORY_BLOCKS; slot++) {
    if (finalityFromStart) await makeSlot(slot);
    else await mine(slot);
  }
  // Two slots before the first answer: its attested header has a parent.
  await makeSlot(startSlot - 1);
  await refresh();
  if (automine) {
    await rpc(anvil.url, "evm_setAutomine", [true]);
    following = true;
  }
  lc.refresh = refresh;
  let timer;
  const tick = () => {
    const next = slotTime(slotOf() + 1) * 1000 - Date.now();
    timer = setTimeout(() => refresh().then(() => !stopped && tick()), Math.max(next, 0) + 5);
  };
  tick();

  const beacon = await startBeaconServer(lc);
  const liar = await startLiar(anvil.url);
  const proxyArgs = (exec = anvil.url) => [`--execution-api-url=${exec}`, `--beacon-api-url=${beacon.url}`,
    `--network=${net.dir}`, `--trusted-block-root=${lc.trustedRoot}`, `--data-dir=${mkdtempSync(path.join(dir, "data-"))}`];
  const stop = async () => {
    stopped = true;
    clearTimeout(timer);
    await chainOfSlots;
    beacon.server.closeAllConnections?.();
    beacon.server.close();
    liar.server.closeAllConnections?.();
    liar.server.close();
    anvil.proc.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  };
  // Slots without blocks, as when proposers miss them, until the returned
  // function is called: transactions sent meanwhile wait in anvil's pool.
  const holdBlocks = () => {
    held = true;
    return () => { held = false; };
  };
  // The newest block the beacon server attests, the newest a proxy can
  // verify now: a block mined at the start of a slot is attested in the next.
  const attestedBlock = () => following ? attestedNumber : Number(live.at(-2)?.header.execution.blockNumber ?? 0);
  return { anvil, beacon, liar, lc, network: net, trustedRoot: lc.trustedRoot, slotSeconds, slotOf, live, proxyArgs,
    holdBlocks, attestedBlock, stop };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const liveMode = process.argv.includes("--live");
  const seconds = Number(process.argv.find((a) => a.startsWith("--slot-seconds="))?.split("=")[1] ?? 1);
  if (!Number.isInteger(seconds) || seconds < 1) {
    console.error("--slot-seconds takes a whole number of seconds, 1 or more");
    process.exit(2);
  }
  const chain = liveMode ? await startLiveChain({ slotSeconds: seconds })
    : await startLocalChain({ bigBlock: process.argv.includes("--big-block") });
  if (liveMode)
    console.log(JSON.stringify({ anvil: chain.anvil.url, beacon: chain.beacon.url, liar: chain.liar.url,
      trustedRoot: chain.trustedRoot, proxyArgs: chain.proxyArgs() }));
  else
    console.log(JSON.stringify({ anvil: chain.anvil.url, beacon: chain.beacon.url, liar: chain.liar.url,
      trustedRoot: chain.trustedRoot, freezeSlot: chain.freezeSlot, facts: chain.facts }));
  const end = async () => { await chain.stop(); process.exit(0); };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
  process.stdin.on("end", end);
  process.stdin.resume();
}
