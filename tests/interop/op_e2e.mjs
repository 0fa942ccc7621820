// The proxy's OP-stack L2 side end to end: the local chain's anvil is the
// L1, with hand-assembled contracts at the op-mainnet system config address
// and behind it (dispute game factory, portal, anchor state registry, one
// dispute game) answering constants; a second anvil (chain id 10, its
// optimism mode, past Isthmus) is the L2. Each L2 block is built as an
// OP-stack node builds it: the L1 attributes deposit first, then a user
// deposit minting ether (one calls a contract that logs), then a signed
// transfer. The message passer holds no storage, so the withdrawals root
// anvil writes (the empty root) is the passer's storage root, as Isthmus
// headers carry it. The output roots the contracts post are computed here
// from the L2 node's own answers. The proxy serves the L2 chain on its L2
// listen URL once the anchoring round has proved the posted roots, or
// refuses to when a root does not match; in "lies" the L2 server alters
// deposit fields and the message passer's storage root after anchoring.
//
// usage: node op_e2e.mjs <proxy binary> <serve|mismatch|lies>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { JsonRpcProvider, Wallet, concat, encodeRlp, id, keccak256, toBeHex, zeroPadValue } from "ethers";
import { startAnvil, seed, buildLightClientData, startBeaconServer, startLiar, comparable, FREEZE_SLOT, DEV_KEY } from "./local_chain.mjs";
import { check, fail, finish } from "./checks.mjs";
import { rpc, result } from "./proxy_process.mjs";
import { spawnChild, step, until, within } from "./driver.mjs";

const [binary, scenario] = process.argv.slice(2);

// ---- contracts: selector -> constant words ----
const SYSTEM_CONFIG = "0x229047fed2591dbec1ef1118d64f7af3db9eb290";
const PASSER = "0x4200000000000000000000000000000000000016";
const at = (n) => "0x" + "0b".repeat(19) + n.toString(16).padStart(2, "0");
const PROBE = at(0x70), LOGGER = at(0x71);
const LOG_TOPIC = id("deposited()");
const L1_BLOCK = "0x4200000000000000000000000000000000000015";
const DEPOSITOR = "0xdeaddeaddeaddeaddeaddeaddeaddeaddead0001";
const L2_BLOCKS = 12;
const FACTORY = at(1), PORTAL = at(2), SIGNER = at(3), REGISTRY = at(4), GAME = at(5);
const word = (v) => zeroPadValue(typeof v === "string" && v.length === 42 ? v : toBeHex(v, 32), 32).slice(2);

// dispatch on calldata[0:4]; each body stores its words and returns them
function contract(entries) {
  const head = "60003560e01c";
  const dispatchLen = 11, revert = "600080fd";
  let dest = head.length / 2 + dispatchLen * entries.length + revert.length / 2;
  let dispatch = "", bodies = "";
  for (const [sig, words] of entries) {
    dispatch += "80" + "63" + id(sig).slice(2, 10) + "14" + "61" + dest.toString(16).padStart(4, "0") + "57";
    let body = "5b";
    words.forEach((w, i) => { body += "7f" + word(w) + "61" + (32 * i).toString(16).padStart(4, "0") + "52"; });
    body += "61" + (32 * words.length).toString(16).padStart(4, "0") + "6000f3";
    bodies += body;
    dest += body.length / 2;
  }
  return "0x" + head + dispatch + revert + bodies;
}

// The version-0 output root of L2 block `n`.
async function outputRoot(l2, n) {
  const blk = await result(l2, "eth_getBlockByNumber", [toBeHex(n), false]);
  const proof = await result(l2, "eth_getProof", [PASSER, [], toBeHex(n)]);
  return keccak256(concat([zeroPadValue("0x", 32), blk.stateRoot, proof.storageHash, blk.hash]));
}


// ---- L2 blocks as an OP-stack node builds them ----
const u = (v, bytes) => toBeHex(v, bytes);
// The source hash of a deposit: domain 0 for a user deposit (by its L1 log
// index), 1 for the L1 attributes deposit (by its sequence number).
const sourceHash = (domain, l1Hash, n) =>
  keccak256(concat([zeroPadValue(toBeHex(domain), 32), keccak256(concat([l1Hash, zeroPadValue(toBeHex(n), 32)]))]));

function l1AttributesData(l1, seq) {
  return concat([id("setL1BlockValuesIsthmus()").slice(0, 10), u(1368, 4), u(810949, 4), u(seq, 8), u(BigInt(l1.timestamp), 8),
    u(BigInt(l1.number), 8), u(BigInt(l1.baseFeePerGas), 32), u(1n, 32), l1.hash, zeroPadValue(at(0x80), 32), u(0, 4), u(0, 8)]);
}

async function buildL2Block(l2, l1, seq, wallet, i) {
  await result(l2, "eth_sendTransaction", [{ type: "0x7e", from: DEPOSITOR, to: L1_BLOCK, sourceHash: sourceHash(1, l1.hash, seq),
    mint: "0x0", value: "0x0", gas: toBeHex(1000000), isSystemTx: false, data: l1AttributesData(l1, seq) }]);
  await result(l2, "eth_sendTransaction", [{ type: "0x7e", from: at(0x90 + (i % 3)), to: i % 2 ? LOGGER : at(0xa0 + i),
    sourceHash: sourceHash(0, l1.hash, i), mint: toBeHex(10n ** 18n + BigInt(i)), value: toBeHex(1000 + i), gas: toBeHex(100000),
    isSystemTx: false, data: "0x" }]);
  const sent = await wallet.sendTransaction({ to: at(0x60 + i), value: 1000n + BigInt(i), nonce: i, gasLimit: 21000 });
  await result(l2, "evm_mine", []);
  const blk = await result(l2, "eth_getBlockByNumber", ["latest", false]);
  assert.deepEqual(blk.transactions.length, 3, "every block holds the two deposits and the transfer");
  assert.equal(blk.transactions[2], sent.hash);
}

async function startChains({ lie }) {
  step("L1: anvil and its seeded blocks");
  const l1 = await startAnvil();
  const facts = await seed(l1.url);
  step("L2: anvil and its blocks of deposits");
  const l2 = await startAnvil({ chainId: 10, number: 130000000, timestamp: 1750000000, hardfork: "isthmus",
    args: ["--network", "optimism", "--order", "fifo", "--no-mining"] });
  // L2: a probe that returns chainid and a contract that logs, then blocks
  // of deposits and transfers.
  await result(l2.url, "anvil_setCode", [PROBE, "0x46600052602060" + "00f3"]);
  // The message passer exists (as on every OP-stack chain) with no storage.
  await result(l2.url, "anvil_setCode", [PASSER, "0x00"]);
  await result(l2.url, "anvil_setCode", [LOGGER, "0x7f" + LOG_TOPIC.slice(2) + "60206000a100"]);
  await result(l2.url, "evm_mine", []);
  const provider = new JsonRpcProvider(l2.url, 10, { staticNetwork: true, batchMaxCount: 1 });
  const wallet = new Wallet(DEV_KEY, provider);
  const l1Head = await result(l1.url, "eth_getBlockByNumber", ["latest", false]);
  for (let i = 0; i < L2_BLOCKS; i++) await buildL2Block(l2.url, l1Head, i, wallet, i);
  provider.destroy();
  const l2Tip = Number(BigInt(await result(l2.url, "eth_blockNumber")));
  const safe = l2Tip, finalized = l2Tip - (L2_BLOCKS - 2);
  const safeRoot = lie ? keccak256("0x01") : await outputRoot(l2.url, safe);
  const finalizedRoot = await outputRoot(l2.url, finalized);

  // L1: the contracts, then two blocks so the verified headers hold them.
  step("L1: the contracts and the light-client data");
  const code = {
    [SYSTEM_CONFIG]: contract([["disputeGameFactory()", [FACTORY]], ["optimismPortal()", [PORTAL]], ["unsafeBlockSigner()", [SIGNER]]]),
    [PORTAL]: contract([["anchorStateRegistry()", [REGISTRY]]]),
    [FACTORY]: contract([["gameCount()", [1n]], ["gameAtIndex(uint256)", [1n, 1750000000n, GAME]]]),
    [GAME]: contract([["status()", [2n]], ["rootClaim()", [safeRoot]], ["l2BlockNumber()", [BigInt(safe)]]]),
    [REGISTRY]: contract([["getAnchorRoot()", [finalizedRoot, BigInt(finalized)]], ["isGameClaimValid(address)", [1n]]]),
  };
  for (const [addr, c] of Object.entries(code)) await result(l1.url, "anvil_setCode", [addr, c]);
  await result(l1.url, "evm_mine", []);
  await result(l1.url, "evm_mine", []);
  facts.latest = Number(BigInt(await result(l1.url, "eth_blockNumber")));
  const lc = await buildLightClientData(l1.url, facts);
  const beacon = await startBeaconServer(lc);
  // The proxy reaches the L2 node through a server that passes answers
  // through until a test gives it tampers.
  const liar = await startLiar(l2.url);
  liar.cases.set("l2", { tampers: [], hits: 0 });
  const stop = () => {
    beacon.server.close();
    liar.server.close();
    l1.proc.kill("SIGTERM");
    l2.proc.kill("SIGTERM");
  };
  return { l1: l1.url, l2: l2.url, l2Served: `${liar.url}/case/l2`, liarCase: liar.cases.get("l2"), beacon: beacon.url,
    trustedRoot: lc.trustedRoot, safe, finalized, stop };
}

function startProxy(chain, { l2 = true } = {}) {
  const proc = spawnChild(binary, ["--network=op-mainnet", "--listen-url=http://127.0.0.1:0", "--op-listen-url=http://127.0.0.1:0",
    `--execution-api-url=${chain.l1}`, `--beacon-api-url=${chain.beacon}`, ...(l2 ? [`--op-execution-api-url=${chain.l2Served}`] : []),
    `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${FREEZE_SLOT}`],
    { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = within(120000, "the proxy's two frontends", new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      // The L1 frontend starts first, then the L2 one.
      const urls = [...out.matchAll(/JSON-RPC frontend serving\s.*url=(\w+):\/\/\S+ address=(\S+)/g)].map((m) => `${m[1]}://${m[2]}`);
      if (urls.length === 2) resolve({ l1: urls[0], l2: urls[1] });
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited early (${JSON.stringify(e)}):\n${out}`)));
  }));
  ready.catch(() => {});
  return { proc, ready, exited, output: () => out };
}

// An answer as both sides mean it. anvil writes some deposit fields in
// forms of its own: r and s zero-padded, the receipt type in capitals, the
// system flag as a quantity, no gasPrice on a deposit (OP-stack servers
// write "0x0"). These are read as the same values; nothing else is eased.
function asServed(v) {
  v = comparable(v);
  if (Array.isArray(v)) return v.map(asServed);
  if (!v || typeof v !== "object") return v;
  const out = {};
  for (const [k, x] of Object.entries(v)) out[k] = asServed(x);
  if (typeof out.type === "string") out.type = out.type.toLowerCase();
  if (out.type === "0x7e" && "sourceHash" in out) {
    for (const k of ["r", "s", "v"]) if (k in out) out[k] = toBeHex(BigInt(out[k]));
    if (out.isSystemTx === "0x0" || out.isSystemTx === false) delete out.isSystemTx;
    if (out.isSystemTx === "0x1") out.isSystemTx = true;
    if (out.gasPrice === "0x0") delete out.gasPrice;
  }
  return out;
}

// ---- what an OP-stack server adds to anvil's answers ----
// anvil's optimism mode gives no L1 fee fields in receipts and writes a
// deposit's nonce as 0 with no receipt version. OP-stack servers give the
// fields of the L1 attributes deposit that opens the block and the fee
// Fjord's rule gives from each transaction's bytes (deposits pay none), and
// a deposit's nonce and version from its receipt: those are added here to
// the L2 node's answers, from its own block, raw transactions and receipts.

// The compressed length under FastLZ level 1.
function flzLen(ib) {
  let n = 0;
  const ht = new Uint32Array(8192);
  const u24 = (i) => ib[i] | (ib[i + 1] << 8) | (ib[i + 2] << 16);
  const hash = (v) => ((Math.imul(2654435769, v) >>> 0) >>> 19) & 0x1fff;
  const literals = (r) => { n += 0x21 * Math.floor(r / 0x20); r %= 0x20; if (r) n += r + 1; };
  const match = (l) => { l--; n += 3 * Math.floor(l / 262); n += l % 262 >= 6 ? 3 : 2; };
  let a = 0;
  const ipLimit = ib.length < 13 ? 0 : ib.length - 13;
  for (let ip = a + 2; ip < ipLimit;) {
    let r = 0;
    for (;;) {
      const s = u24(ip), h = hash(s);
      r = ht[h];
      ht[h] = ip;
      const d = ip - r;
      if (ip >= ipLimit) break;
      ip++;
      if (d <= 0x1fff && s === u24(r)) break;
    }
    if (ip >= ipLimit) break;
    ip--;
    if (ip > a) literals(ip - a);
    let l = 0;
    for (let e = ipLimit + 9 - (ip + 3); l < e; l++) if (ib[r + 3 + l] !== ib[ip + 3 + l]) e = 0;
    match(l);
    ip += l;
    ht[hash(u24(ip))] = ip; ip++;
    ht[hash(u24(ip))] = ip; ip++;
    a = ip;
  }
  literals(ib.length - a);
  return n;
}

const hexBytes = (h) => Uint8Array.from(Buffer.from(h.slice(2), "hex"));
// The fields of an Isthmus attributes deposit's calldata the receipts name.
function attributesOf(input) {
  const b = hexBytes(input);
  const num = (at, len) => BigInt("0x" + Buffer.from(b.subarray(at, at + len)).toString("hex"));
  return { baseFeeScalar: num(4, 4), blobBaseFeeScalar: num(8, 4), l1BaseFee: num(36, 32), l1BlobBaseFee: num(68, 32),
    operatorFeeScalar: num(164, 4), operatorFeeConstant: num(168, 8) };
}

const quantity = (v) => "0x" + BigInt(v).toString(16);
function l1FeeFields(attrs, raw, deposit) {
  const size = BigInt(Math.max(100e6, -42585600 + 836500 * flzLen(hexBytes(raw))));
  const scaled = attrs.l1BaseFee * 16n * attrs.baseFeeScalar + attrs.l1BlobBaseFee * attrs.blobBaseFeeScalar;
  return { l1GasPrice: quantity(attrs.l1BaseFee), l1GasUsed: quantity(size * 16n / 1000000n),
    l1Fee: deposit ? "0x0" : quantity(size * scaled / 10n ** 12n), l1BaseFeeScalar: quantity(attrs.baseFeeScalar),
    l1BlobBaseFee: quantity(attrs.l1BlobBaseFee), l1BlobBaseFeeScalar: quantity(attrs.blobBaseFeeScalar) };
}

// A deposit's envelope: 0x7e and [sourceHash, from, to, mint, value, gas,
// isSystemTx, data] (anvil gives no raw deposit).
function depositEnvelope(tx) {
  const n = (v) => (BigInt(v ?? 0) === 0n ? "0x" : toBeHex(BigInt(v)));
  const system = tx.isSystemTx === true || tx.isSystemTx === "0x1";
  return concat(["0x7e", encodeRlp([tx.sourceHash, tx.from, tx.to ?? "0x", n(tx.mint), n(tx.value), n(tx.gas),
    system ? "0x01" : "0x", tx.input])]);
}

// A receipt as an OP-stack server answers it, from the L2 node's.
async function opReceipt(l2, rx) {
  const blk = await result(l2, "eth_getBlockByHash", [rx.blockHash, true]);
  const deposit = rx.type.toLowerCase() === "0x7e";
  const tx = blk.transactions[Number(BigInt(rx.transactionIndex))];
  const raw = deposit ? depositEnvelope(tx) : await result(l2, "eth_getRawTransactionByHash", [rx.transactionHash]);
  assert.equal(keccak256(raw), tx.hash, "the envelope is the transaction's");
  return { ...rx, ...l1FeeFields(attributesOf(blk.transactions[0].input), raw, deposit) };
}

// A transaction as an OP-stack server answers it: a deposit's nonce and
// receipt version are its receipt's, and its zero signature has a yParity.
async function opTransaction(l2, tx) {
  if (typeof tx !== "object" || tx.type !== "0x7e") return tx;
  const rx = await result(l2, "eth_getTransactionReceipt", [tx.hash]);
  return { ...tx, nonce: rx.depositNonce, depositReceiptVersion: rx.depositReceiptVersion, yParity: "0x0" };
}

async function asOpStack(l2, method, answer) {
  if (answer === null) return answer;
  if (method === "eth_getTransactionReceipt") return opReceipt(l2, answer);
  if (method === "eth_getBlockReceipts") return Promise.all(answer.map((rx) => opReceipt(l2, rx)));
  if (method.startsWith("eth_getTransactionBy")) return opTransaction(l2, answer);
  if (method.startsWith("eth_getBlockBy")) return { ...answer, transactions: await Promise.all(answer.transactions.map((t) => opTransaction(l2, t))) };
  return answer;
}

// The L2 side takes an anchoring round or two.
const L2_WAIT = { ms: 90000, everyMs: 250 };

async function serve(chain, p) {
  const urls = await p.ready;
  const latest = await until("the L2 latest block", async () => {
    const j = await rpc(urls.l2, "eth_getBlockByNumber", ["latest", false]);
    return j.error ? undefined : j.result;
  }, L2_WAIT);
  await check("L2 latest is the block the defender-won game claims, as the L2 node has it", async () => {
    assert.deepEqual(asServed(latest), asServed(await result(chain.l2, "eth_getBlockByNumber", [toBeHex(chain.safe), false])));
  });
  await check("L2 finalized is the anchor registry's block", async () => {
    assert.deepEqual(asServed(await result(urls.l2, "eth_getBlockByNumber", ["finalized", true])),
      asServed(await asOpStack(chain.l2, "eth_getBlockByNumber",
        await result(chain.l2, "eth_getBlockByNumber", [toBeHex(chain.finalized), true]))));
  });
  await check("an l1Fee the L2 server alters in its receipt is not passed on: the proxy's own value is", async () => {
    const b = toBeHex(chain.finalized + 3);
    const blk = await result(chain.l2, "eth_getBlockByNumber", [b, false]);
    const nodeRx = await result(chain.l2, "eth_getBlockReceipts", [b]);
    const forged = nodeRx.map((rx) => ({ ...rx, l1Fee: "0xde0b6b3a7640000", l1GasUsed: "0x1" }));
    chain.liarCase.tampers = [{ method: "eth_getBlockReceipts", path: [], op: "set", value: forged },
      { method: "eth_getTransactionReceipt", path: [], op: "set", value: forged[2] }];
    chain.liarCase.hits = 0;
    try {
      const got = await result(urls.l2, "eth_getTransactionReceipt", [blk.transactions[2]]);
      assert.ok(chain.liarCase.hits > 0, "the tamper altered an answer");
      const want = await opReceipt(chain.l2, nodeRx[2]);
      assert.equal(got.l1Fee, want.l1Fee);
      assert.equal(got.l1GasUsed, want.l1GasUsed);
    } finally {
      chain.liarCase.tampers = [];
    }
  });
  // The methods of the L1 end-to-end table, on blocks made of deposits and
  // transfers; anvil's "latest" is the proxy's safe head here.
  const n = toBeHex(chain.finalized + 1), m = toBeHex(chain.finalized + 2), safe = toBeHex(chain.safe);
  const blk = await result(chain.l2, "eth_getBlockByNumber", [n, true]);
  const [attributes, userDeposit, transfer] = blk.transactions.map((t) => t.hash);
  const logged = await result(chain.l2, "eth_getBlockByNumber", [m, true]);
  const same = [
    ["eth_blockNumber", [], []],
    ["eth_chainId", []],
    ["eth_getBalance", [at(0x61), "latest"], [at(0x61), safe]],
    ["eth_getBalance", [at(0x91), n]],
    ["eth_getTransactionCount", [DEPOSITOR, "latest"], [DEPOSITOR, safe]],
    ["eth_getCode", [LOGGER, "latest"], [LOGGER, safe]],
    ["eth_getStorageAt", [PASSER, "0x0", "latest"], [PASSER, "0x0", safe]],
    ["eth_getBlockByNumber", ["latest", false], [safe, false]],
    ["eth_getBlockByNumber", [n, true]],
    ["eth_getBlockByHash", [logged.hash, true]],
    ["eth_getBlockTransactionCountByNumber", [n]],
    ["eth_getBlockTransactionCountByHash", [blk.hash]],
    ["eth_getUncleCountByBlockNumber", [n]],
    ["eth_getTransactionByBlockNumberAndIndex", [n, "0x0"]],
    ["eth_getTransactionByBlockHashAndIndex", [blk.hash, "0x1"]],
    ["eth_getTransactionByHash", [attributes]],
    ["eth_getTransactionByHash", [userDeposit]],
    ["eth_getTransactionByHash", [transfer]],
    ["eth_getTransactionReceipt", [attributes]],
    ["eth_getTransactionReceipt", [logged.transactions[1].hash]],
    ["eth_getTransactionReceipt", [transfer]],
    ["eth_getBlockReceipts", [n]],
    ["eth_getBlockReceipts", [m]],
    ["eth_getLogs", [{ fromBlock: toBeHex(chain.finalized), toBlock: safe, address: LOGGER }]],
    ["eth_getLogs", [{ fromBlock: m, toBlock: m, topics: [LOG_TOPIC] }]],
  ];
  for (const [method, params, nodeParams = params] of same) {
    await check(`L2 ${method} ${JSON.stringify(params)} equals the L2 node's, as an OP-stack server answers it`, async () => {
      const node = await asOpStack(chain.l2, method, await result(chain.l2, method, nodeParams));
      assert.deepEqual(asServed(await result(urls.l2, method, params)), asServed(node));
    });
  }
  await check("every L2 receipt carries the L1 fee fields of its block's attributes deposit", async () => {
    for (let b = chain.finalized; b <= chain.safe; b++) {
      const got = await result(urls.l2, "eth_getBlockReceipts", [toBeHex(b)]);
      const node = await asOpStack(chain.l2, "eth_getBlockReceipts", await result(chain.l2, "eth_getBlockReceipts", [toBeHex(b)]));
      assert.equal(got.length, 3);
      for (let i = 0; i < got.length; i++)
        for (const k of ["l1GasPrice", "l1GasUsed", "l1Fee", "l1BaseFeeScalar", "l1BlobBaseFee", "l1BlobBaseFeeScalar"])
          assert.equal(got[i][k], node[i][k], `block ${b} receipt ${i} ${k}`);
      assert.ok(BigInt(got[2].l1Fee) > 0n, "the signed transfer pays an L1 fee");
      // The operator fee is zero on this chain: no operator fields.
      assert.ok(!("operatorFeeScalar" in got[2]) && !("daFootprintGasScalar" in got[2]));
    }
  });
  await check("the logging deposit's log is found by the proxy", async () => {
    const logs = await result(urls.l2, "eth_getLogs", [{ fromBlock: m, toBlock: m, topics: [LOG_TOPIC] }]);
    assert.equal(logs.length, 1);
    assert.equal(logs[0].transactionHash, logged.transactions[1].hash);
  });
  await check("L2 eth_feeHistory: base fees as the L2 node's, rewards from the transfers alone", async () => {
    const count = 4, percentiles = [10, 50, 90];
    const got = await result(urls.l2, "eth_feeHistory", [toBeHex(count), "latest", percentiles]);
    const node = await result(chain.l2, "eth_feeHistory", [toBeHex(count), safe, percentiles]);
    for (const k of ["oldestBlock", "baseFeePerGas", "gasUsedRatio", "baseFeePerBlobGas", "blobGasUsedRatio"])
      assert.deepEqual(got[k], node[k], k);
    // Each block's one signed transfer is its only sample: every percentile
    // is its tip (the node's own answer counts the deposits' zero tips).
    const rewards = [];
    for (let b = chain.safe - count + 1; b <= chain.safe; b++) {
      const tx = (await result(chain.l2, "eth_getBlockByNumber", [toBeHex(b), true])).transactions[2];
      const base = BigInt((await result(chain.l2, "eth_getBlockByNumber", [toBeHex(b), false])).baseFeePerGas);
      const receipt = await result(chain.l2, "eth_getTransactionReceipt", [tx.hash]);
      rewards.push(percentiles.map(() => toBeHex(BigInt(receipt.effectiveGasPrice) - base)));
    }
    assert.deepEqual(got.reward, rewards);
  });
  await check("L2 fee suggestions come from the verified latest block, deposits left out", async () => {
    const latestBlock = await result(chain.l2, "eth_getBlockByNumber", [safe, true]);
    const tx = latestBlock.transactions[2];
    assert.equal(BigInt(await result(urls.l2, "eth_gasPrice")), BigInt(tx.gasPrice));
    assert.equal(BigInt(await result(urls.l2, "eth_maxPriorityFeePerGas")), BigInt(tx.maxPriorityFeePerGas));
  });
  await check("eth_call on L2 runs with the L2 chain id, as the L2 node does", async () => {
    const got = await result(urls.l2, "eth_call", [{ to: PROBE, data: "0x" }, "latest"]);
    assert.equal(BigInt(got), 10n);
    assert.equal(got, await result(chain.l2, "eth_call", [{ to: PROBE, data: "0x" }, toBeHex(chain.safe)]));
  });
  await check("ethers on the L2 URL", async () => {
    const provider = new JsonRpcProvider(urls.l2, 10, { staticNetwork: true });
    try {
      assert.equal(await provider.getBlockNumber(), chain.safe);
      assert.equal(await provider.getBalance(at(0x62)), 1002n);
    } finally {
      provider.destroy();
    }
  });
  await check("the L1 URL still serves L1", async () => {
    assert.equal(await result(urls.l1, "eth_chainId"), "0x1");
  });
  await check("the anchoring round logged both anchors", async () => {
    assert.match(p.output(), /op-stack safe header added/);
    assert.match(p.output(), /op-stack finalized anchor added to header store/);
  });
  await check("without an L2 execution URL the start ends with status 1 after the L1 frontend started", async () => {
    const q = startProxy(chain, { l2: false });
    q.ready.catch(() => {});
    assert.equal((await q.exited).code, 1);
    assert.match(q.output(), /JSON-RPC frontend serving[^]*Need at least one L2 execution api url \(--op-execution-api-url\)/);
  });
}

async function mismatch(chain, p) {
  const urls = await p.ready;
  await until("an \"OP sync failed\" line", async () => (p.output().includes("OP sync failed") ? true : undefined), L2_WAIT);
  await check("a posted root the L2 block does not reproduce is refused", async () => {
    assert.match(p.output(), /OP sync failed\s.*recomputed op-stack output root does not match the root posted on L1/);
    const j = await rpc(urls.l2, "eth_getBlockByNumber", ["latest", false]);
    assert.ok(j.error, JSON.stringify(j));
    assert.doesNotMatch(p.output(), /op-stack safe header added/);
  });
}

// After anchoring, the L2 server alters one field: the altered answer is
// refused. A refusal marks the server down, so each case has a proxy of
// its own.
const servedLatest = (urls) => until("the L2 latest block", async () => {
  const j = await rpc(urls.l2, "eth_getBlockByNumber", ["latest", false]);
  return j.error ? undefined : true;
}, L2_WAIT);

async function lies(chain, p) {
  await servedLatest(await p.ready);
  const block = (k) => toBeHex(chain.finalized + k);
  const full = ["eth_getBlockByNumber", "eth_getBlockByHash"];
  const systemDeposit = { ...(await result(chain.l2, "eth_getBlockByNumber", [block(4), true])).transactions[1], isSystemTx: true };
  const cases = [
    ["a deposit's source hash", { method: full, path: ["transactions", 0, "sourceHash"], op: "flip" }, "eth_getBlockByNumber", [block(1), true]],
    ["a deposit's mint", { method: full, path: ["transactions", 1, "mint"], op: "bump" }, "eth_getBlockByNumber", [block(2), true]],
    ["a deposit's sender", { method: full, path: ["transactions", 1, "from"], op: "flip" }, "eth_getBlockByNumber", [block(3), true]],
    ["a deposit made a system transaction", { method: full, path: ["transactions", 1], op: "set", value: systemDeposit },
      "eth_getBlockByNumber", [block(4), true]],
    ["a deposit receipt's nonce", { method: "eth_getBlockReceipts", path: [0, "depositNonce"], op: "bump" }, "eth_getBlockReceipts", [block(5)]],
    ["a deposit receipt's version left out", { method: "eth_getBlockReceipts", path: [0, "depositReceiptVersion"], op: "omit" },
      "eth_getBlockReceipts", [block(6)]],
    ["the message passer's storage root", { method: "eth_getProof", path: ["storageHash"], op: "flip" }, "eth_getBlockByNumber", [block(7), false]],
    ["withdrawals listed in a block since Isthmus", { method: full, path: ["withdrawals"], op: "push",
      value: { index: "0x0", validatorIndex: "0x0", address: at(0x99), amount: "0x1" } }, "eth_getBlockByNumber", [block(8), false]],
  ];
  for (const [what, tamper, method, params] of cases) {
    await check(`${what} altered by the L2 server is refused`, async () => {
      const q = startProxy(chain);
      try {
        const urls = await q.ready;
        await servedLatest(urls);
        chain.liarCase.tampers = [tamper];
        chain.liarCase.hits = 0;
        const j = await rpc(urls.l2, method, params);
        chain.liarCase.tampers = [];
        assert.ok(chain.liarCase.hits > 0, "the tamper altered an answer");
        assert.ok(j.error, JSON.stringify(j.result)?.slice(0, 300));
      } finally {
        chain.liarCase.tampers = [];
        q.proc.kill("SIGKILL");
        await q.exited;
      }
    });
  }
}

const chain = await startChains({ lie: scenario === "mismatch" });
step(`scenario ${scenario}`);
const p = startProxy(chain);
try {
  await { serve, mismatch, lies }[scenario](chain, p);
  step("stopping");
  await check("the proxy stops on SIGTERM with status 0", async () => {
    p.proc.kill("SIGTERM");
    assert.deepEqual(await p.exited, { code: 0, signal: null });
  });
} catch (e) {
  fail(`${scenario}: ${e.stack ?? e}\n${p.output()}`);
  p.proc.kill("SIGKILL");
} finally {
  chain.stop();
}
finish();
