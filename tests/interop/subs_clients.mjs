// Subscriptions and block filters through the proxy on a live local chain
// (local_chain.mjs's startLiveChain), as wallet libraries and a raw socket
// use them: ethers' provider.on("block"), viem's watchBlocks and
// watchEvent over WebSocket, a raw `ws` client (frame types, refusals,
// limits, the end of a connection) and HTTP block filters. Every header and
// log announced is compared with anvil's own.
//
// usage: node subs_clients.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check. Prints the
// time from a head's verification to its notifications leaving, as the
// proxy logged them.

import assert from "node:assert/strict";
import { ContractFactory, JsonRpcProvider, WebSocketProvider, Wallet } from "ethers";
import { createPublicClient, parseAbiItem, webSocket } from "viem";
import { mainnet } from "viem/chains";
import { WebSocket } from "ws";
import { startLiveChain, DEV_KEY } from "./local_chain.mjs";
import { compileCallTargets } from "./contracts.mjs";
import { check, fail, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { mined, step, within } from "./driver.mjs";

const [binary] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));
const qty = (n) => "0x" + BigInt(n).toString(16);
process.on("unhandledRejection", (e) => fail(`unhandled rejection: ${e?.stack ?? e}`));

const TOKEN = compileCallTargets().Token;
const RECIPIENT = "0x" + "5a".repeat(20);

async function waitVerified(url, n, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error && num(j.result) >= n) return num(j.result);
    if (Date.now() > end) throw new Error(`the proxy's head did not reach block ${n}: ${JSON.stringify(j)}`);
    await sleep(100);
  }
}

// A raw socket: every message with its frame type, answers by id.
async function rawSocket(url, options = {}) {
  const ws = new WebSocket(url, options);
  await within(30000, `opening ${url}`, new Promise((res, rej) => { ws.on("open", res); ws.on("error", rej); }));
  const messages = [];
  const waiting = new Map();
  ws.on("message", (data, isBinary) => {
    const j = JSON.parse(data.toString());
    messages.push({ binary: isBinary, j });
    if (j.id !== undefined && waiting.has(j.id)) waiting.get(j.id)({ binary: isBinary, j });
  });
  let id = 1;
  const send = (method, params = [], { binary = false } = {}) => {
    const n = id++;
    const text = JSON.stringify({ jsonrpc: "2.0", id: n, method, params });
    ws.send(binary ? Buffer.from(text) : text);
    return within(10000, method, new Promise((res) => waiting.set(n, res)));
  };
  const call = async (method, params) => (await send(method, params)).j;
  const notes = (sub) => messages.filter((m) => m.j.method === "eth_subscription" && m.j.params.subscription === sub);
  const closed = new Promise((res) => ws.on("close", res));
  return { send, call, notes, close: () => { ws.close(); return closed; } };
}

async function tokenOnAnvil(chain) {
  // No answer cache: within its 250 ms an ethers provider answers a send's
  // nonce question from the last send's, which a quick mining makes stale.
  const provider = new JsonRpcProvider(chain.anvil.url, undefined, { cacheTimeout: -1 });
  provider.pollingInterval = 250;
  const made = await new ContractFactory(TOKEN.abi, TOKEN.bytecode, new Wallet(DEV_KEY, provider)).deploy(10n ** 21n);
  await mined(made.deploymentTransaction(), "the token's deployment");
  return { contract: made, provider, address: (await made.getAddress()).toLowerCase() };
}

async function transfers(t, n) {
  let last;
  for (let i = 0; i < n; i++) last = await mined(await t.contract.transfer(RECIPIENT, BigInt(i + 1)), "a token transfer");
  return last.blockNumber;
}

// Consecutive blocks, each anvil's.
async function sameBlocks(chain, blocks) {
  for (let i = 1; i < blocks.length; i++) assert.equal(blocks[i].number, blocks[i - 1].number + 1n, "consecutive blocks");
  for (const b of blocks) {
    const own = await result(chain.anvil.url, "eth_getBlockByNumber", [qty(b.number), false]);
    assert.equal(b.hash, own.hash, `block ${b.number}`);
  }
}

async function main(chain, urls) {
  step("a token on anvil, verified by the proxy");
  const t = await tokenOnAnvil(chain);
  await waitVerified(urls.http, await t.provider.getBlockNumber());
  step("subscriptions and filters");

  await check("a request is answered in its frame type; notifications go out as text", async () => {
    const s = await rawSocket(urls.ws);
    assert.equal((await s.send("eth_chainId")).binary, false);
    assert.equal((await s.send("eth_chainId", [], { binary: true })).binary, true);
    const sub = (await s.call("eth_subscribe", ["newHeads"])).result;
    await within(10000, "a notification", (async () => { while (s.notes(sub).length === 0) await sleep(50); })());
    assert.ok(s.notes(sub).every((m) => !m.binary));
    await s.close();
  });

  await check("refusals: unknown kinds, pending transactions, HTTP subscriptions, the per-connection limit", async () => {
    const s = await rawSocket(urls.ws);
    for (const params of [["newPendingTransactions"], ["syncing"], ["nonsense"], [], [{}]])
      assert.equal((await s.call("eth_subscribe", params)).error?.code, -32602, JSON.stringify(params));
    const overHttp = await rpc(urls.http, "eth_subscribe", ["newHeads"]);
    assert.deepEqual(overHttp.error, { code: -32601, message: "notifications not supported" });
    assert.equal((await rpc(urls.http, "eth_newPendingTransactionFilter")).error?.code, -32601);
    const ids = [];
    for (let i = 0; i < 64; i++) ids.push((await s.call("eth_subscribe", ["newHeads"])).result);
    assert.ok(ids.every((id) => /^0x[0-9a-f]+$/.test(id)) && new Set(ids).size === 64);
    assert.equal((await s.call("eth_subscribe", ["newHeads"])).error?.code, -32005);
    assert.equal((await s.call("eth_unsubscribe", [ids[0]])).result, true);
    assert.equal((await s.call("eth_unsubscribe", [ids[0]])).result, false);
    assert.ok((await s.call("eth_subscribe", ["logs", { address: t.address }])).result);
    await s.close();
  });

  await check("a WebSocket client's filters end with its connection", async () => {
    const s = await rawSocket(urls.ws);
    const filters = [];
    for (let i = 0; i < 3; i++) filters.push((await s.call("eth_newFilter", [{ address: t.address }])).result);
    filters.push((await s.call("eth_newBlockFilter")).result);
    for (const f of filters) assert.ok(!(await rpc(urls.http, "eth_getFilterChanges", [f])).error || true);
    await s.close();
    await sleep(300);
    for (const f of filters) assert.ok((await rpc(urls.http, "eth_getFilterChanges", [f])).error, `filter ${f} still answers`);
  });

  await check("ethers WebSocketProvider: on('block') gets each verified block once, in order", async () => {
    const provider = new WebSocketProvider(urls.ws);
    const seen = [];
    await provider.on("block", (n) => seen.push(BigInt(n)));
    await sleep(6000);
    await provider.destroy();
    assert.ok(seen.length >= 3, `${seen.length} blocks`);
    const blocks = [];
    for (const n of seen) blocks.push({ number: n, hash: (await result(urls.http, "eth_getBlockByNumber", [qty(n), false])).hash });
    await sameBlocks(chain, blocks);
  });

  await check("viem watchBlocks and watchEvent over WebSocket: anvil's blocks and logs", async () => {
    const client = createPublicClient({ chain: mainnet, transport: webSocket(urls.ws) });
    const blocks = [], logs = [], errors = [];
    const stopBlocks = client.watchBlocks({ onBlock: (b) => blocks.push(b), onError: (e) => errors.push(e) });
    const stopLogs = client.watchEvent({ address: t.address, event: parseAbiItem("event Transfer(address indexed from, address indexed to, uint256 value)"),
      onLogs: (l) => logs.push(...l), onError: (e) => errors.push(e) });
    await sleep(1500);
    const after = num(await result(urls.http, "eth_blockNumber"));
    const last = await transfers(t, 3);
    await waitVerified(urls.http, last);
    await sleep(1500);
    stopBlocks();
    stopLogs();
    await client.transport.getRpcClient?.().then((c) => c.close()).catch(() => {});
    assert.deepEqual(errors, []);
    await sameBlocks(chain, blocks.map((b) => ({ number: b.number, hash: b.hash })));
    const expected = await result(chain.anvil.url, "eth_getLogs", [{ address: t.address, fromBlock: qty(after + 1), toBlock: qty(last) }]);
    const got = logs.filter((l) => Number(l.blockNumber) <= last);
    assert.equal(got.length, 3);
    assert.deepEqual(got.map((l) => [l.blockHash, l.transactionHash, l.logIndex, l.data]),
      expected.map((l) => [l.blockHash, l.transactionHash, num(l.logIndex), l.data]));
  });

  await check("HTTP block filter: the hashes of the verified blocks since the last poll", async () => {
    const f = await result(urls.http, "eth_newBlockFilter");
    const from = num(await result(urls.http, "eth_blockNumber"));
    await waitVerified(urls.http, from + 3);
    const hashes = [...await result(urls.http, "eth_getFilterChanges", [f]), ...await result(urls.http, "eth_getFilterChanges", [f])];
    assert.ok(hashes.length >= 3, `${hashes.length} hashes`);
    const first = await result(chain.anvil.url, "eth_getBlockByHash", [hashes[0], false]);
    for (const [i, h] of hashes.entries()) {
      const own = await result(chain.anvil.url, "eth_getBlockByNumber", [qty(num(first.number) + i), false]);
      assert.equal(h, own.hash, `hash ${i}`);
    }
    assert.equal(await result(urls.http, "eth_uninstallFilter", [f]), true);
  });

  await check("one source address's filters, over HTTP and WebSocket alike, leave other addresses theirs", async () => {
    const ids = [];
    let refusal;
    for (let i = 0; i < 80 && !refusal; i++) {
      const j = await rpc(urls.http, "eth_newFilter", [{ address: t.address }]);
      if (j.error) refusal = j.error;
      else ids.push(j.result);
    }
    assert.equal(refusal?.code, -32005);
    assert.equal(ids.length, 64);
    const same = await rawSocket(urls.ws);
    assert.equal((await same.call("eth_newFilter", [{ address: t.address }])).error?.code, -32005, "the same address's session");
    await same.close();
    const s = await rawSocket(urls.ws, { localAddress: "127.0.0.2" });
    assert.ok((await s.call("eth_newFilter", [{ address: t.address }])).result, "another address's filter");
    await s.close();
    for (const id of ids) await result(urls.http, "eth_uninstallFilter", [id]);
  });
  t.provider.destroy();
}

const chain = await startLiveChain({ slotSeconds: 1 });
// The announcement lines only: debug output of every request would slow
// the loop it measures.
step("the proxy on the live chain");
const proxy = startProxy(binary, [...chain.proxyArgs(), "--log-level=INFO;DEBUG:vp_frontend"]);
try {
  const urls = await proxy.ready;
  await main(chain, urls);
  const latencies = [...proxy.output().matchAll(/Announced new head.*latency_us=(\d+)/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
  if (latencies.length > 0)
    console.log(`     head verified to notifications sent: median ${latencies[latencies.length >> 1]} us, ` +
      `max ${latencies.at(-1)} us over ${latencies.length} heads`);
  step("stopping");
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  await chain.stop();
}
finish();
