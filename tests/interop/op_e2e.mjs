// The proxy's OP-stack L2 side end to end: the local chain's anvil is the
// L1, with hand-assembled contracts at the op-mainnet system config address
// and behind it (dispute game factory, portal, anchor state registry, one
// dispute game) answering constants; a second anvil (chain id 10) is the
// L2. The output roots the contracts post are computed here from the L2
// node's own answers. The proxy serves the L2 chain on its L2 listen URL
// once the anchoring round has proved the posted roots, or refuses to when a
// root does not match.
//
// usage: node op_e2e.mjs <proxy binary> <serve|mismatch>
// Exits 0 when every check passed; prints each failed check.

import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { JsonRpcProvider, Wallet, concat, id, keccak256, toBeHex, zeroPadValue } from "ethers";
import { startAnvil, seed, buildLightClientData, startBeaconServer, comparable, FREEZE_SLOT, DEV_KEY } from "./local_chain.mjs";
import { check, fail, finish } from "./checks.mjs";

const [binary, scenario] = process.argv.slice(2);

async function rpc(url, method, params = []) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
  return r.json();
}
const result = async (url, method, params) => {
  const j = await rpc(url, method, params);
  if (j.error) throw new Error(`${method}: ${JSON.stringify(j.error)}`);
  return j.result;
};

// ---- contracts: selector -> constant words ----
const SYSTEM_CONFIG = "0x229047fed2591dbec1ef1118d64f7af3db9eb290";
const PASSER = "0x4200000000000000000000000000000000000016";
const at = (n) => "0x" + "0b".repeat(19) + n.toString(16).padStart(2, "0");
const PROBE = at(0x70);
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

async function startChains({ lie }) {
  const l1 = await startAnvil();
  const facts = await seed(l1.url);
  const l2 = await startAnvil({ chainId: 10, number: 130000000 });
  // L2: a message passer with storage and a probe that returns chainid,
  // then a few blocks of transfers.
  await result(l2.url, "anvil_setStorageAt", [PASSER, "0x0", zeroPadValue("0x07", 32)]);
  await result(l2.url, "anvil_setCode", [PROBE, "0x46600052602060" + "00f3"]);
  const provider = new JsonRpcProvider(l2.url, undefined, { staticNetwork: true, batchMaxCount: 1 });
  const wallet = new Wallet(DEV_KEY, provider);
  let nonce = await provider.getTransactionCount(wallet.address);
  for (let i = 0; i < 4; i++) await (await wallet.sendTransaction({ to: at(0x60 + i), value: 1000n + BigInt(i), nonce: nonce++ })).wait();
  provider.destroy();
  const l2Tip = Number(BigInt(await result(l2.url, "eth_blockNumber")));
  const safe = l2Tip, finalized = l2Tip - 2;
  const safeRoot = lie ? keccak256("0x01") : await outputRoot(l2.url, safe);
  const finalizedRoot = await outputRoot(l2.url, finalized);

  // L1: the contracts, then two blocks so the verified headers hold them.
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
  const stop = () => {
    beacon.server.close();
    l1.proc.kill("SIGTERM");
    l2.proc.kill("SIGTERM");
  };
  return { l1: l1.url, l2: l2.url, beacon: beacon.url, trustedRoot: lc.trustedRoot, safe, finalized, stop };
}

function startProxy(chain, { l2 = true } = {}) {
  const proc = spawn(binary, ["--network=op-mainnet", "--listen-url=http://127.0.0.1:0", "--op-listen-url=http://127.0.0.1:0",
    `--execution-api-url=${chain.l1}`, `--beacon-api-url=${chain.beacon}`, ...(l2 ? [`--op-execution-api-url=${chain.l2}`] : []),
    `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${FREEZE_SLOT}`],
    { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      // The L1 frontend starts first, then the L2 one.
      const urls = [...out.matchAll(/JSON-RPC frontend serving\s.*url=(\w+):\/\/\S+ address=(\S+)/g)].map((m) => `${m[1]}://${m[2]}`);
      if (urls.length === 2) resolve({ l1: urls[0], l2: urls[1] });
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited early (${JSON.stringify(e)}):\n${out}`)));
  });
  return { proc, ready, exited, output: () => out };
}

async function until(fn, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function serve(chain, p) {
  const urls = await p.ready;
  const latest = await until(async () => {
    const j = await rpc(urls.l2, "eth_getBlockByNumber", ["latest", false]);
    return j.error ? undefined : j.result;
  });
  await check("L2 latest is the block the defender-won game claims, as the L2 node has it", async () => {
    assert.deepEqual(comparable(latest), comparable(await result(chain.l2, "eth_getBlockByNumber", [toBeHex(chain.safe), false])));
  });
  await check("L2 finalized is the anchor registry's block", async () => {
    assert.deepEqual(comparable(await result(urls.l2, "eth_getBlockByNumber", ["finalized", true])),
      comparable(await result(chain.l2, "eth_getBlockByNumber", [toBeHex(chain.finalized), true])));
  });
  await check("L2 state answers equal the L2 node's", async () => {
    for (const [m, params] of [["eth_blockNumber", []], ["eth_chainId", []], ["eth_getBalance", [at(0x61), "latest"]],
      ["eth_getStorageAt", [PASSER, "0x0", "latest"]], ["eth_getBlockByNumber", [toBeHex(chain.finalized + 1), true]]])
      assert.deepEqual(comparable(await result(urls.l2, m, params)), comparable(await result(chain.l2, m, params)), m);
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
  await until(async () => (p.output().includes("OP sync failed") ? true : undefined));
  await check("a posted root the L2 block does not reproduce is refused", async () => {
    assert.match(p.output(), /OP sync failed\s.*recomputed op-stack output root does not match the root posted on L1/);
    const j = await rpc(urls.l2, "eth_getBlockByNumber", ["latest", false]);
    assert.ok(j.error, JSON.stringify(j));
    assert.doesNotMatch(p.output(), /op-stack safe header added/);
  });
}

const chain = await startChains({ lie: scenario === "mismatch" });
const p = startProxy(chain);
try {
  await { serve, mismatch }[scenario](chain, p);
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
