// The set-up the round-trip check (round_trips.mjs) and its bench
// (bench/round_trips.mjs) share: a local chain deep enough for reads 133
// blocks back, the reads a new user makes of it, and the measure of one
// read on a fresh proxy behind a relay that holds every byte 25 ms each way
// (latency_relay.mjs): its round trips, requests and new connections cold,
// then again at the same head (warm), beside the same call sent straight
// to the server through the relay.

import { Interface, JsonRpcProvider, Wallet } from "ethers";
import { startAnvil, seed, buildLightClientData, startBeaconServer, comparable, DEV_KEY, FREEZE_SLOT }
  from "./local_chain.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { startRelay } from "./latency_relay.mjs";
import { mined, step, until } from "./driver.mjs";
import { compileCallTargets } from "./contracts.mjs";

const hexOf = (n) => "0x" + BigInt(n).toString(16);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Init code that deploys `runtime` (hex without 0x) as it is.
export const deployer = (runtime) => "0x61" + (runtime.length / 2).toString(16).padStart(4, "0") + "80600c6000396000f3" + runtime;
// Runtime: staticcall(next) with no input, and its 32-byte answer plus one.
const forwarder = (next) => "602060006000600073" + next.slice(2) + "5afa50" + "600051600101600052" + "60206000f3";
// Runtime: 42.
export const LEAF = "602a60005260206000f3";
// Runtime: the sum of the balances of `accounts`.
const balanceSum = (accounts) => "6000" + accounts.map((a) => "73" + a.slice(2) + "3101").join("") +
  "60005260206000f3";

// Five nested contracts, each deployed by `deploy(runtime)` (which answers
// the new contract's address): the outermost's address. A call to it
// returns 42 plus four.
export async function deployNested(deploy) {
  let next = await deploy(LEAF);
  for (let i = 0; i < 4; i++) next = await deploy(forwarder(next));
  return next;
}

// The chain: seed's blocks (100 blocks of one log each among them), then
// five nested contracts and a reader of 24 accounts, then 31 blocks of three
// transfers at tips of 1, 2 and 3 gwei and a logging call each, the last
// the head. The light client's latest header is the head, its finalized
// one the block before. Returns { anvil, beacon, trustedRoot, freezeSlot,
// facts, at: { token, nested, reader24, head, ... }, stop }.
export async function roundTripChain() {
  step("round-trip chain: starting anvil");
  const anvil = await startAnvil();
  step("round-trip chain: seeding its blocks");
  const facts = await seed(anvil.url, { logBlocks: 100 });
  const provider = new JsonRpcProvider(anvil.url, undefined, { staticNetwork: true, batchMaxCount: 1 });
  const wallet = new Wallet(DEV_KEY, provider);
  let nonce = await provider.getTransactionCount(wallet.address);
  const deploy = async (runtime) => (await mined(await wallet.sendTransaction({ data: deployer(runtime), nonce: nonce++ }),
    "deploying a contract")).contractAddress.toLowerCase();
  step("round-trip chain: nested contracts and a reader of 24 accounts");
  const nested = await deployNested(deploy);
  const accounts = Array.from({ length: 24 }, (_, i) => "0x" + (0x9000 + i).toString(16).padStart(40, "0"));
  const reader24 = await deploy(balanceSum(accounts));

  step("round-trip chain: 31 blocks of transfers and logs");
  const send = (method, params) => rpc(anvil.url, method, params).then((j) => {
    if (j.error) throw new Error(`${method}: ${j.error.message}`);
    return j.result;
  });
  const feeData = await provider.getFeeData();
  await send("evm_setAutomine", [false]);
  for (let b = 0; b < 31; b++) {
    for (let k = 1n; k <= 3n; k++) {
      const raw = await wallet.signTransaction({ to: accounts[(b * 3 + Number(k)) % 24], value: k, nonce: nonce++,
        gasLimit: 21000n, chainId: 1n, type: 2, maxFeePerGas: feeData.maxFeePerGas * 4n + k * 10n ** 9n,
        maxPriorityFeePerGas: k * 10n ** 9n });
      await send("eth_sendRawTransaction", [raw]);
    }
    const log = await wallet.signTransaction({ to: facts.contract, data: "0x01", nonce: nonce++, gasLimit: 60000n,
      chainId: 1n, type: 2, maxFeePerGas: feeData.maxFeePerGas * 4n + 10n ** 9n, maxPriorityFeePerGas: 10n ** 9n });
    await send("eth_sendRawTransaction", [log]);
    await send("evm_mine", []);
  }
  await send("evm_setAutomine", [true]);
  provider.destroy();
  const head = Number(BigInt(await send("eth_blockNumber", [])));
  const blockAt = (back) => send("eth_getBlockByNumber", [hexOf(head - back), false]);
  const txAt = async (back) => (await blockAt(back)).transactions[0];
  facts.latest = head;

  step("round-trip chain: signing its light-client data");
  const lc = await buildLightClientData(anvil.url, facts);
  const beacon = await startBeaconServer(lc);
  const art = compileCallTargets();
  const at = { token: facts.calls.token, sender: facts.sender, contract: facts.contract, nested, reader24, head,
    tokenAbi: new Interface(art.Token.abi), txHead: await txAt(0), tx20: await txAt(20), tx133: await txAt(133) };
  const stop = () => {
    beacon.server.close();
    anvil.proc.kill("SIGTERM");
  };
  return { anvil, beacon, trustedRoot: lc.trustedRoot, freezeSlot: FREEZE_SLOT, facts, at, stop };
}

// Limits: `today` what the program measured before the round-trip work
// (never worse), `target` what it is to reach. A read that keeps many
// requests in flight (proofs 10 at a time, walks and fee history in rounds)
// takes more round trips or connections as its answers come in another
// order: its limit of today is the most seen in runs on a loaded machine,
// its connections one more (the 24 accounts, 133 back, 100 blocks of logs,
// fee history with percentiles). Each is { cold, warm } in
// round trips, with `requests` and `connections` (new ones) for the cold
// read where they are bounded.
const T = (cold, warm, requests, connections) => ({ cold, warm, requests, connections });
// Target 1 (at most 2 round trips cold), 3 (none warm) and 4 (at most 3 new
// connections); target 2 reads in one round trip.
const TWO = T(2, 0, undefined, 3);
const ONE = T(1, 0, undefined, 3);

const NOBODY = "0x" + "de".repeat(20);

// The reads of the table, as { name, method, params(at), today, target }.
export function roundTripReads() {
  const latest = "latest";
  const back = (at, n) => hexOf(at.head - n);
  const transfer = (at) => ({ from: at.sender, to: at.token,
    data: at.tokenAbi.encodeFunctionData("transfer", ["0x" + "77".repeat(20), 1n]) });
  return [
    { name: "eth_getBalance", method: "eth_getBalance", params: (at) => [at.sender, latest],
      today: T(2, 0, 2, 0), target: ONE },
    { name: "eth_getStorageAt", method: "eth_getStorageAt", params: (at) => [at.token, "0x1", latest],
      today: T(2, 0, 2, 0), target: ONE },
    { name: "eth_getCode", method: "eth_getCode", params: (at) => [at.token, latest],
      today: T(2, 0, 3, 1), target: ONE },
    { name: "eth_getTransactionCount", method: "eth_getTransactionCount", params: (at) => [at.sender, latest],
      today: T(2, 0, 2, 0), target: ONE },
    { name: "eth_call ERC-20 balanceOf", method: "eth_call",
      params: (at) => [{ to: at.token, data: at.tokenAbi.encodeFunctionData("balanceOf", [at.sender]) }, latest],
      today: T(3, 0, 6, 2), target: TWO },
    { name: "eth_estimateGas transfer", method: "eth_estimateGas", params: (at) => [transfer(at), latest],
      today: T(3, 0, 6, 2), target: TWO },
    { name: "eth_createAccessList transfer", method: "eth_createAccessList", params: (at) => [transfer(at), latest],
      today: T(3, 0, 6, 2), target: TWO },
    { name: "eth_call 5 nested contracts", method: "eth_call", params: (at) => [{ to: at.nested, data: "0x" }, latest],
      today: T(4, 0, 13, 5), target: TWO },
    { name: "eth_call reading 24 accounts", method: "eth_call", params: (at) => [{ to: at.reader24, data: "0x" }, latest],
      today: T(5, 0, 29, 11), target: TWO },
    { name: "eth_getTransactionReceipt head", method: "eth_getTransactionReceipt", params: (at) => [at.txHead],
      today: T(4, 0, 5, 1), target: TWO },
    { name: "eth_getTransactionByHash head", method: "eth_getTransactionByHash", params: (at) => [at.txHead],
      today: T(4, 1, 4, 0), target: TWO },
    { name: "eth_getTransactionReceipt 20 back", method: "eth_getTransactionReceipt", params: (at) => [at.tx20],
      today: T(6, 0, 7, 1), target: TWO },
    { name: "eth_getTransactionByHash 20 back", method: "eth_getTransactionByHash", params: (at) => [at.tx20],
      today: T(6, 1, 6, 0), target: TWO },
    { name: "eth_getTransactionReceipt 133 back", method: "eth_getTransactionReceipt", params: (at) => [at.tx133],
      today: T(6, 0, 12, 6), target: TWO },
    { name: "eth_getTransactionByHash 133 back", method: "eth_getTransactionByHash", params: (at) => [at.tx133],
      today: T(6, 1, 11, 6), target: TWO },
    { name: "eth_getBlockByNumber latest", method: "eth_getBlockByNumber", params: () => [latest, false],
      today: T(1, 1, 1, 0), target: ONE },
    { name: "eth_getBlockByNumber 20 back", method: "eth_getBlockByNumber", params: (at) => [back(at, 20), false],
      today: T(3, 1, 3, 0), target: ONE },
    { name: "eth_getBlockReceipts latest", method: "eth_getBlockReceipts", params: () => [latest],
      today: T(2, 0, 3, 1), target: ONE },
    { name: "eth_getBlockReceipts 20 back", method: "eth_getBlockReceipts", params: (at) => [back(at, 20)],
      today: T(4, 0, 5, 1), target: ONE },
    { name: "eth_getLogs latest block", method: "eth_getLogs",
      params: () => [{ fromBlock: latest, toBlock: latest }], today: T(3, 0, 5, 2), target: ONE },
    { name: "eth_getLogs one block 21 back", method: "eth_getLogs",
      params: (at) => [{ fromBlock: back(at, 21), toBlock: back(at, 21) }], today: T(3, 0, 5, 2), target: ONE },
    { name: "eth_getLogs 100 blocks", method: "eth_getLogs",
      params: (at) => [{ fromBlock: back(at, 99), toBlock: latest, address: at.contract }],
      today: T(5, 0, 17, 11), target: TWO },
    // Filters no log of the blocks matches: their blooms answer, no
    // receipts asked.
    { name: "eth_getLogs latest block, no match", method: "eth_getLogs",
      params: () => [{ fromBlock: latest, toBlock: latest, address: NOBODY }], today: T(2, 0, 2, 0), target: ONE },
    { name: "eth_getLogs 100 blocks, no match", method: "eth_getLogs",
      params: (at) => [{ fromBlock: back(at, 99), toBlock: latest, address: NOBODY }], today: T(3, 0, 6, 4),
      target: TWO },
    { name: "eth_feeHistory 10 blocks", method: "eth_feeHistory", params: () => ["0xa", latest, []],
      today: T(2, 0, 2, 0), target: ONE },
    { name: "eth_feeHistory 10 blocks percentiles", method: "eth_feeHistory",
      params: () => ["0xa", latest, [25, 50, 75]], today: T(3, 0, 22, 20), target: ONE },
    { name: "eth_feeHistory 20 blocks percentiles", method: "eth_feeHistory",
      params: () => ["0x14", latest, [25, 50, 75]], today: T(5, 0, 42, 20),
      target: T(1, 0, 6, 3) },
    // The proxy's own suggestions from verified blocks, not the server's:
    // the warm answer is held to the cold one.
    { name: "eth_gasPrice", method: "eth_gasPrice", params: () => [], own: true, today: T(1, 1, 1, 0), target: ONE },
    { name: "eth_maxPriorityFeePerGas", method: "eth_maxPriorityFeePerGas", params: () => [], own: true,
      today: T(1, 1, 1, 0), target: ONE },
    { name: "eth_blockNumber", method: "eth_blockNumber", params: () => [], today: T(1, 0, 1, 0), target: ONE },
  ];
}

// A fresh proxy on `urls` (the relays), once its light client follows and
// what it asks at the start is answered.
export async function freshProxy(binary, chain, urls, relays, more = []) {
  const p = startProxy(binary, [...urls.map((u) => `--execution-api-url=${u}`), `--beacon-api-url=${chain.beacon.url}`,
    `--debug-freeze-at-slot=${chain.freezeSlot}`, `--trusted-block-root=${chain.trustedRoot}`, ...more]);
  const { http } = await p.ready;
  await until("the light client following", async () => (await rpc(http, "eth_syncing")).result === false,
    { ms: 60000 });
  await settled(relays);
  return { p, http };
}

// Once what the proxy asked through `relays` is answered, and nothing more
// is asked for a while.
export async function settled(relays) {
  let seen = -1;
  for (let quiet = 0; quiet < 3;) {
    const asked = relays.reduce((n, r) => n + r.counts().requests + r.inFlight(), 0);
    quiet = asked === seen && relays.every((r) => r.inFlight() === 0) ? quiet + 1 : 0;
    seen = asked;
    await sleep(100);
  }
}

// JSON with its keys in order.
export const canonical = (v) => JSON.stringify(v, (k, x) => (x && typeof x === "object" && !Array.isArray(x) ?
  Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x));

// One read, timed: { ms, answer, counts } (`relay`'s counts of it).
export async function timed(url, relay, method, params) {
  relay.reset();
  const began = performance.now();
  const answer = await rpc(url, method, params, 60000);
  const ms = performance.now() - began;
  // An answer handed over before every request it made was answered (a
  // hedge left running) still has them counted.
  for (let i = 0; i < 20 && relay.inFlight() > 0; i++) await sleep(25);
  return { ms, answer, counts: relay.counts() };
}

// A read of the table on a fresh proxy behind a relay of its own (over
// WebSocket with `ws`): { row, truth (anvil's answer), cold, warm, direct,
// same: { cold, warm } }.
export async function measureRead(binary, chain, row, { delayMs = 25, ws = false } = {}) {
  const relay = await startRelay(chain.anvil.url, { delayMs });
  const params = row.params(chain.at);
  try {
    const { p, http } = await freshProxy(binary, chain, [ws ? relay.wsUrl : relay.url], [relay]);
    try {
      const truth = await rpc(chain.anvil.url, row.method, params);
      const cold = await timed(http, relay, row.method, params);
      const warm = await timed(http, relay, row.method, params);
      const direct = await timed(relay.url, relay, row.method, params);
      const same = (a) => canonical(comparable(a.answer.result ?? a.answer.error)) ===
        canonical(comparable(row.own ? cold.answer.result : truth.result ?? truth.error));
      return { row, truth, cold, warm, direct, same: { cold: same(cold), warm: same(warm) } };
    } finally {
      await stopProxy(p);
    }
  } finally {
    relay.close();
  }
}

// `items` through `fn`, `jobs` at a time, in order.
export async function inParallel(items, jobs, fn) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(jobs, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
    }
  }));
  return out;
}
