// Log filters through the proxy on a live local chain (local_chain.mjs's
// startLiveChain), beside anvil's own filters: a filter first polled
// hundreds of blocks after it was made answers every log anvil's does, an
// empty poll answers [], a poll past the proxy's walk bound is refused with
// the blocks it left out, and the wallet libraries' event watchers over
// HTTP (viem's watchContractEvent, ethers' contract.on), which poll a
// filter, get every event and no error.
//
// usage: node filters_clients.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { Contract, ContractFactory, JsonRpcProvider, Wallet } from "ethers";
import { createPublicClient, http } from "viem";
import { mainnet } from "viem/chains";
import { startLiveChain, DEV_KEY } from "./local_chain.mjs";
import { compileCallTargets } from "./contracts.mjs";
import { check, fail, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { mined, step } from "./driver.mjs";

const [binary] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));
const qty = (n) => "0x" + BigInt(n).toString(16);
process.on("unhandledRejection", (e) => fail(`unhandled rejection: ${e?.stack ?? e}`));

const TOKEN = compileCallTargets().Token;
const RECIPIENT = "0x" + "5a".repeat(20);
// The proxy's bound on the blocks one log query covers (--debug-max-walk).
const WALK = 1000;

async function waitVerified(url, n, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error && num(j.result) >= n) return num(j.result);
    if (Date.now() > end) throw new Error(`the proxy's head did not reach block ${n}: ${JSON.stringify(j)}`);
    await sleep(100);
  }
}

async function tokenOnAnvil(chain) {
  const provider = new JsonRpcProvider(chain.anvil.url, undefined, { cacheTimeout: -1 });
  provider.pollingInterval = 250;
  const wallet = new Wallet(DEV_KEY, provider);
  const made = await new ContractFactory(TOKEN.abi, TOKEN.bytecode, wallet).deploy(10n ** 21n);
  await mined(made.deploymentTransaction(), "the token's deployment");
  return { contract: made, provider, wallet, address: (await made.getAddress()).toLowerCase() };
}

// The fields of a log both sides answer from the block.
const logKey = (l) => [l.blockHash, num(l.blockNumber), l.transactionHash, num(l.transactionIndex), num(l.logIndex),
  l.address.toLowerCase(), l.topics, l.data, l.removed ?? false];

// With the live chain's slots held, `blocks` blocks mined at once on anvil
// at the last block's time, `transfers` of them (spread evenly) holding one
// token transfer each; then the slots go on, and the next slot's block
// makes all of them verifiable. Returns the last block's number.
async function burst(chain, t, blocks, transfers) {
  const release = chain.holdBlocks();
  try {
    const every = Math.floor(blocks / transfers);
    let nonce = await t.provider.getTransactionCount(t.wallet.address, "pending");
    for (let i = 0; i < transfers; i++) {
      await t.contract.transfer(RECIPIENT, BigInt(i + 1), { nonce: nonce++, gasLimit: 100000n });
      await result(chain.anvil.url, "anvil_mine", [qty(1), "0x0"]);
      if (every > 1) await result(chain.anvil.url, "anvil_mine", [qty(every - 1), "0x0"]);
    }
    const rest = blocks - every * transfers;
    if (rest > 0) await result(chain.anvil.url, "anvil_mine", [qty(rest), "0x0"]);
  } finally {
    release();
  }
  return num(await result(chain.anvil.url, "eth_blockNumber"));
}

// A filter of the token's logs on the proxy and on anvil, made while the
// slots are held: the proxy's starts after its verified head, anvil's
// after its own head (a block later, one no transfer is in).
async function filtersAtOneHead(chain, urls, t) {
  const release = chain.holdBlocks();
  try {
    const filter = [{ address: t.address }];
    const head = num(await result(urls.http, "eth_blockNumber"));
    return { head, proxied: await result(urls.http, "eth_newFilter", filter),
      own: await result(chain.anvil.url, "eth_newFilter", filter) };
  } finally {
    release();
  }
}

// A library's watcher of the token's Transfer events over HTTP while ten
// slots each bring one transfer: every event arrives, in order, and no
// error is reported.
async function watchTenSlots(chain, urls, t, start) {
  const got = [], errors = [];
  const stop = await start(got, errors);
  try {
    await sleep(1500);
    const first = num(await result(chain.anvil.url, "eth_blockNumber")) + 1;
    let last;
    for (let i = 0; i < 10; i++)
      last = (await mined(await t.contract.transfer(RECIPIENT, BigInt(i + 1)), "a token transfer")).blockNumber;
    await waitVerified(urls.http, last);
    const end = Date.now() + 15000;
    while (got.filter((l) => l.blockNumber <= last).length < 10 && Date.now() < end) await sleep(200);
    const expected = await result(chain.anvil.url, "eth_getLogs", [{ address: t.address, fromBlock: qty(first), toBlock: qty(last) }]);
    assert.equal(expected.length, 10);
    assert.deepEqual(errors, []);
    assert.deepEqual(got.filter((l) => l.blockNumber <= last).map((l) => [l.blockHash, l.transactionHash, l.logIndex]),
      expected.map((l) => [l.blockHash, l.transactionHash, num(l.logIndex)]));
  } finally {
    await stop();
  }
}

async function main(chain, urls) {
  step("a token on anvil, verified by the proxy");
  const t = await tokenOnAnvil(chain);
  await waitVerified(urls.http, await t.provider.getBlockNumber());
  step("log filters beside anvil's");

  await check("a log filter first polled 400 blocks on answers every log anvil's own filter does", async () => {
    const f = await filtersAtOneHead(chain, urls, t);
    assert.deepEqual(await result(urls.http, "eth_getFilterChanges", [f.proxied]), []);
    assert.deepEqual(await result(chain.anvil.url, "eth_getFilterChanges", [f.own]), []);
    const last = await burst(chain, t, 400, 8);
    assert.ok(last >= f.head + 400, `${last - f.head} blocks`);
    await waitVerified(urls.http, last);
    const own = await result(chain.anvil.url, "eth_getFilterChanges", [f.own]);
    const proxied = await result(urls.http, "eth_getFilterChanges", [f.proxied]);
    assert.equal(own.length, 8);
    assert.deepEqual(proxied.map(logKey), own.map(logKey));
    // Nothing new since: both answer [].
    assert.deepEqual(await result(urls.http, "eth_getFilterChanges", [f.proxied]), []);
    assert.deepEqual(await result(chain.anvil.url, "eth_getFilterChanges", [f.own]), []);
  });

  await check(`a poll of more than ${WALK} new blocks is refused with the blocks left out, and the filter goes on`, async () => {
    const f = await filtersAtOneHead(chain, urls, t);
    const last = await burst(chain, t, WALK + 1, 2);
    const head = await waitVerified(urls.http, last);
    const refused = await rpc(urls.http, "eth_getFilterChanges", [f.proxied]);
    assert.equal(refused.error?.code, -32005, JSON.stringify(refused));
    const m = refused.error.message.match(/^the filter has (\d+) new blocks \((\d+) to (\d+)\), more than the 1000 one poll answers: their logs are left out; read them with eth_getLogs$/);
    assert.ok(m, refused.error.message);
    assert.deepEqual([Number(m[2]), Number(m[3])], [f.head + 1, head]);
    // The next poll goes on after them.
    const next = await waitVerified(urls.http, head + 1);
    const logs = await result(urls.http, "eth_getFilterChanges", [f.proxied]);
    const own = await result(chain.anvil.url, "eth_getLogs", [{ address: t.address, fromBlock: qty(head + 1), toBlock: qty(next) }]);
    assert.deepEqual(logs.map(logKey), own.map(logKey));
    await result(chain.anvil.url, "eth_uninstallFilter", [f.own]);
  });

  await check("an unknown filter answers -32000, as anvil does", async () => {
    const ours = await rpc(urls.http, "eth_getFilterChanges", ["0x1234"]);
    const own = await rpc(chain.anvil.url, "eth_getFilterChanges", ["0x1234"]);
    assert.equal(own.error?.code, -32000);
    assert.equal(ours.error?.code, own.error.code, JSON.stringify(ours));
  });

  step("the libraries' event watchers");
  await check("viem watchContractEvent over HTTP, ten slots: every event, no onError", async () => {
    const client = createPublicClient({ chain: mainnet, transport: http(urls.http), pollingInterval: 500 });
    await watchTenSlots(chain, urls, t, async (got, errors) => client.watchContractEvent({
      address: t.address, abi: TOKEN.abi, eventName: "Transfer",
      onLogs: (logs) => got.push(...logs.map((l) => ({ blockNumber: Number(l.blockNumber), blockHash: l.blockHash,
        transactionHash: l.transactionHash, logIndex: l.logIndex })) ),
      onError: (e) => errors.push(String(e?.shortMessage ?? e)),
    }));
  });

  await check("ethers contract.on over HTTP, ten slots: every event, no error", async () => {
    const provider = new JsonRpcProvider(urls.http, undefined, { staticNetwork: true, cacheTimeout: -1 });
    provider.pollingInterval = 500;
    const contract = new Contract(t.address, TOKEN.abi, provider);
    // ethers reports a failed poll of its filter on the console ("@TODO").
    const log = console.log;
    await watchTenSlots(chain, urls, t, async (got, errors) => {
      console.log = (...a) => (a[0] === "@TODO" ? errors.push(String(a[1]?.shortMessage ?? a[1])) : log(...a));
      await contract.on("Transfer", (...args) => {
        const l = args.at(-1).log;
        got.push({ blockNumber: l.blockNumber, blockHash: l.blockHash, transactionHash: l.transactionHash, logIndex: l.index });
      });
      return async () => {
        await contract.removeAllListeners();
        provider.destroy();
        console.log = log;
      };
    });
  });
  t.provider.destroy();
}

const chain = await startLiveChain({ slotSeconds: 1 });
step("the proxy on the live chain");
const proxy = startProxy(binary, [...chain.proxyArgs(), "--log-level=INFO"]);
try {
  const urls = await proxy.ready;
  await main(chain, urls);
  step("stopping");
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  await chain.stop();
}
finish();
