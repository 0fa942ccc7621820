// Wallet libraries through the proxy on a live local chain (local_chain.mjs's
// startLiveChain): anvil mines a block every slot, the beacon server attests
// it in the next one, and the proxy, its clock running, verifies each block
// as it comes. Each library is driven as a wallet user drives it, with its
// own defaults: no nonce, gas or fee given, its own deploy helper and its
// own wait for the receipt.
//
// usage: node wallets.mjs <proxy binary> <scenario> [--direct]
// scenarios: follow (the proxy's head follows anvil's); <library>-reads and
// <library>-sends for ethers, viem, web3 and cast, over HTTP and WebSocket
// (cast over both too); subs (newHeads and logs subscriptions, honest and
// lying servers); fees (eth_feeHistory); pending (the pending nonce);
// pending-restart (the pending nonce across a kill and a restart).
// Exits 0 when every check passed; each failed check is printed as
// "FAIL <library> <transport>: <step>: <error>".

import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";
import path from "node:path";
import { Contract, ContractFactory, HDNodeWallet, Interface, JsonRpcProvider, WebSocketProvider, Wallet, keccak256 } from "ethers";
import { createPublicClient, createWalletClient, http, webSocket } from "viem";
import { privateKeyToAccount } from "viem/accounts";
import { mainnet } from "viem/chains";
import { Web3 } from "web3";
import { WebSocket } from "ws";
import { startLiveChain, comparable, LIES } from "./local_chain.mjs";
import { compileCallTargets } from "./contracts.mjs";
import { check, fail, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { mined, spawnChild, step as driverStep, within } from "./driver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, scenario] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));
const qty = (n) => "0x" + BigInt(n).toString(16);
// A library that fails outside any awaited call (a refused subscription in a
// background watcher) ends a plain program; here it is a failed check.
process.on("unhandledRejection", (e) => fail(`unhandled rejection: ${e?.stack ?? e}`));
process.on("uncaughtException", (e) => fail(`uncaught exception: ${e?.stack ?? e}`));

// anvil's development accounts, from its well-known test mnemonic.
const MNEMONIC = "test test test test test test test test test test test junk";
const devKey = (i) => HDNodeWallet.fromPhrase(MNEMONIC, undefined, `m/44'/60'/0'/0/${i}`).privateKey;
const addressOf = (key) => new Wallet(key).address;
const RECIPIENT = "0x" + "5a".repeat(20);
const SUPPLY = 10n ** 21n;
const TOKEN = compileCallTargets().Token;
const token = new Interface(TOKEN.abi);

// The proxy's first verified head, once its light client has synced.
async function waitSynced(url, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error) return num(j.result);
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await sleep(200);
  }
}

// Until the proxy's verified head reaches block `n`.
async function waitVerified(url, n, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (num(await result(url, "eth_blockNumber")) < n) {
    if (Date.now() > end) throw new Error(`the proxy's head did not reach block ${n}`);
    await sleep(100);
  }
}

// The receipt of `hash` through the proxy is anvil's, and it succeeded.
async function sameReceipt(chain, urls, hash) {
  const own = await result(chain.anvil.url, "eth_getTransactionReceipt", [hash]);
  assert.ok(own, `anvil has no receipt of ${hash}`);
  assert.equal(own.status, "0x1", `${hash} failed`);
  await waitVerified(urls.http, num(own.blockNumber));
  const proxied = await result(urls.http, "eth_getTransactionReceipt", [hash]);
  assert.deepEqual(comparable(proxied), comparable(own));
  return own;
}

// ---- the libraries ----
// Each opens a client on one of the proxy's URLs with one key, and sends,
// deploys and calls with the library's own helpers. `send` resolves once the
// library has the transaction hash; `wait` then waits as the library waits.
const isWs = (url) => url.startsWith("ws");
const LIBRARIES = {
  ethers: {
    pendingNonce: true,
    open: async (url, key) => {
      const provider = isWs(url) ? new WebSocketProvider(url) : new JsonRpcProvider(url);
      if (!isWs(url)) provider.pollingInterval = 250;
      return { provider, wallet: new Wallet(key, provider) };
    },
    send: async (c, tx) => {
      const sent = await c.wallet.sendTransaction(tx);
      return { hash: sent.hash, wait: async () => (await sent.wait()).hash };
    },
    deploy: async (c, art, args) => {
      const made = await new ContractFactory(art.abi, art.bytecode, c.wallet).deploy(...args);
      await made.waitForDeployment();
      return { address: await made.getAddress(), hash: made.deploymentTransaction().hash };
    },
    call: (c, art, address, fn, args) => new Contract(address, art.abi, c.provider)[fn](...args),
    reads: async (c, q) => {
      const p = c.provider;
      return {
        chainId: (await p.getNetwork()).chainId,
        balance: await p.getBalance(q.holder, q.block),
        nonce: await p.getTransactionCount(q.holder, q.block),
        code: await p.getCode(q.token, q.block),
        storage: await p.getStorage(q.token, 1n, q.block),
        call: await p.call({ to: q.token, data: q.balanceOfData, blockTag: q.block }),
        block: (await p.getBlock(q.block)).toJSON(),
        tx: (await p.getTransaction(q.txHash)).toJSON(),
        receipt: (await p.getTransactionReceipt(q.txHash)).toJSON(),
        logs: (await p.getLogs({ address: q.token, fromBlock: q.from, toBlock: q.block })).map((l) => l.toJSON()),
      };
    },
    close: (c) => c.provider.destroy(),
  },
  viem: {
    pendingNonce: true,
    open: async (url, key) => {
      const transport = isWs(url) ? webSocket(url) : http(url);
      return { pub: createPublicClient({ chain: mainnet, transport, pollingInterval: 250 }),
        wal: createWalletClient({ account: privateKeyToAccount(key), chain: mainnet, transport, pollingInterval: 250 }) };
    },
    send: async (c, tx) => {
      const hash = await c.wal.sendTransaction(tx);
      return { hash, wait: async () => (await c.pub.waitForTransactionReceipt({ hash, timeout: 60000 })).transactionHash };
    },
    deploy: async (c, art, args) => {
      const hash = await c.wal.deployContract({ abi: art.abi, bytecode: art.bytecode, args });
      const receipt = await c.pub.waitForTransactionReceipt({ hash, timeout: 60000 });
      return { address: receipt.contractAddress, hash };
    },
    call: (c, art, address, fn, args) => c.pub.readContract({ address, abi: art.abi, functionName: fn, args }),
    reads: async (c, q) => {
      const p = c.pub, blockNumber = BigInt(q.block);
      return {
        chainId: await p.getChainId(),
        balance: await p.getBalance({ address: q.holder, blockNumber }),
        nonce: await p.getTransactionCount({ address: q.holder, blockNumber }),
        code: await p.getCode({ address: q.token, blockNumber }),
        storage: await p.getStorageAt({ address: q.token, slot: "0x1", blockNumber }),
        call: (await p.call({ to: q.token, data: q.balanceOfData, blockNumber })).data,
        block: await p.getBlock({ blockNumber }),
        tx: await p.getTransaction({ hash: q.txHash }),
        receipt: await p.getTransactionReceipt({ hash: q.txHash }),
        logs: await p.getLogs({ address: q.token, fromBlock: BigInt(q.from), toBlock: blockNumber }),
      };
    },
    close: async (c) => {
      const client = await c.pub.transport.getRpcClient?.();
      client?.close();
    },
  },
  web3: {
    open: async (url, key) => {
      const web3 = new Web3(url);
      web3.setConfig({ transactionPollingInterval: 250, transactionReceiptPollingInterval: 250 });
      const [account] = web3.eth.accounts.wallet.add(key);
      return { web3, url, from: account.address };
    },
    send: async (c, tx) => {
      const sending = c.web3.eth.sendTransaction({ from: c.from, ...tx });
      const hash = new Promise((resolve, reject) => {
        sending.on("transactionHash", resolve);
        sending.catch(reject);
      });
      return { hash: await hash, wait: async () => (await sending).transactionHash };
    },
    deploy: async (c, art, args) => {
      let hash;
      const made = await new c.web3.eth.Contract(art.abi).deploy({ data: art.bytecode, arguments: args })
        .send({ from: c.from }).on("transactionHash", (h) => (hash = h));
      return { address: made.options.address, hash };
    },
    call: (c, art, address, fn, args) => new c.web3.eth.Contract(art.abi, address).methods[fn](...args).call(),
    reads: async (c, q) => {
      const e = c.web3.eth, b = BigInt(q.block);
      return {
        chainId: await e.getChainId(),
        balance: await e.getBalance(q.holder, b),
        nonce: await e.getTransactionCount(q.holder, b),
        code: await e.getCode(q.token, b),
        storage: await e.getStorageAt(q.token, 1, b),
        call: await e.call({ to: q.token, data: q.balanceOfData }, b),
        block: await e.getBlock(b),
        tx: await e.getTransaction(q.txHash),
        receipt: await e.getTransactionReceipt(q.txHash),
        logs: await e.getPastLogs({ address: q.token, fromBlock: BigInt(q.from), toBlock: b }),
      };
    },
    close: (c) => { if (isWs(c.url)) c.web3.provider.disconnect(); },
  },
  cast: {
    open: async (url, key) => ({ url, key }),
    send: async (c, tx) => {
      const hash = (await cast(["send", "--async", "--rpc-url", c.url, "--private-key", c.key, tx.to, "--value", String(tx.value)])).trim();
      return { hash, wait: async () => JSON.parse(await cast(["receipt", hash, "--json", "--rpc-url", c.url])).transactionHash };
    },
    // `cast send` waits for the receipt itself.
    sendAndWait: async (c, tx) =>
      JSON.parse(await cast(["send", "--json", "--rpc-url", c.url, "--private-key", c.key, tx.to, "--value", String(tx.value)])).transactionHash,
    deploy: async (c, art, args) => {
      const r = JSON.parse(await cast(["send", "--json", "--rpc-url", c.url, "--private-key", c.key, "--create", art.bytecode,
        "constructor(uint256)", ...args.map(String)]));
      return { address: r.contractAddress, hash: r.transactionHash };
    },
    call: async (c, art, address, fn, args) =>
      BigInt((await cast(["call", "--rpc-url", c.url, address, `${fn}(address)(uint256)`, ...args])).trim().split(/\s/)[0]),
    reads: async (c, q) => {
      const at = ["--rpc-url", c.url, "--block", String(q.block)];
      return {
        chainId: (await cast(["chain-id", "--rpc-url", c.url])).trim(),
        balance: (await cast(["balance", q.holder, ...at])).trim(),
        nonce: (await cast(["nonce", q.holder, ...at])).trim(),
        code: (await cast(["code", q.token, ...at])).trim(),
        storage: (await cast(["storage", q.token, "1", ...at])).trim(),
        call: (await cast(["call", q.token, q.balanceOfData, ...at])).trim(),
        block: JSON.parse(await cast(["block", String(q.block), "--json", "--rpc-url", c.url])),
        tx: JSON.parse(await cast(["tx", q.txHash, "--json", "--rpc-url", c.url])),
        receipt: JSON.parse(await cast(["receipt", q.txHash, "--json", "--rpc-url", c.url])),
        logs: JSON.parse(await cast(["logs", "--json", "--from-block", String(q.from), "--to-block", String(q.block),
          "--address", q.token, "--rpc-url", c.url])),
      };
    },
    close: () => {},
  },
};

// One cast command; its output, or an error with what it said.
function cast(args, timeoutMs = 90000) {
  const bin = path.join(here, "node_modules/@foundry-rs/cast-linux-amd64/bin/cast");
  return new Promise((resolve, reject) => {
    const proc = spawnChild(bin, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } });
    let out = "", err = "";
    proc.stdout.on("data", (d) => (out += d));
    proc.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => proc.kill("SIGKILL"), timeoutMs);
    proc.on("exit", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else {
        // What it said, each line once and without its time stamp.
        const said = [...new Set((err.trim() || out.trim()).split("\n").map((l) => l.replace(/^\S+Z\s+/, "")))];
        reject(new Error(`cast ${args[0]} ended ${code ?? signal}: ${said.slice(0, 6).join(" | ")}`));
      }
    });
  });
}

// ---- scenarios ----
// For about 20 s the proxy's head stays within two blocks of anvil's (read
// just before it), never goes back, and moves on with anvil; the latest
// block it serves is anvil's block of that number.
async function follow(chain, urls) {
  await check("proxy follow: eth_blockNumber within two blocks of anvil's for 20 s", async () => {
    const first = await waitSynced(urls.http);
    const end = Date.now() + 20000;
    let last = first, samples = 0;
    while (Date.now() < end) {
      const ahead = num(await result(chain.anvil.url, "eth_blockNumber"));
      const head = num(await result(urls.http, "eth_blockNumber"));
      assert.ok(head >= last, `the head went back from ${last} to ${head}`);
      assert.ok(ahead - head <= 2, `the proxy's head ${head} is ${ahead - head} blocks behind anvil's ${ahead}`);
      last = head;
      samples++;
      await sleep(250);
    }
    // 20 s of one-second slots: a block each, a few missed at most.
    const slots = Math.floor(20 / chain.slotSeconds);
    assert.ok(last - first >= slots - 4, `the head moved ${last - first} blocks in ${slots} slots (${samples} samples)`);
  });
  await check("proxy follow: the latest block is anvil's block of that number", async () => {
    const block = await result(urls.http, "eth_getBlockByNumber", ["latest", false]);
    const own = await result(chain.anvil.url, "eth_getBlockByNumber", [block.number, false]);
    assert.deepEqual(comparable(block), comparable(own));
  });
}

// A library's client over each of the proxy's transports, with a key of its
// own for each, so that the transports' nonces do not meet.
async function eachTransport(name, urls, fn) {
  for (const [i, transport] of ["http", "ws"].entries()) {
    const label = `${name} ${transport}`, key = devKey(1 + i);
    let c;
    await check(`${label}: open a client`, async () => { c = await within(30000, "open", LIBRARIES[name].open(urls[transport], key)); });
    if (!c) continue;
    const step = (what, body, ms = 120000) => check(`${label}: ${what}`, () => within(ms, what, body()));
    await fn({ c, label, key, from: addressOf(key), step, transport });
    await LIBRARIES[name].close(c);
  }
}

// A send, two sends in a row, a deploy and a call of the new contract, each
// with the library's defaults and its own wait.
async function sends(name, chain, urls) {
  const lib = LIBRARIES[name];
  const waited = (sent) => within(90000, `${name}'s own wait for the receipt of ${sent.hash}`, sent.wait());
  await eachTransport(name, urls, async ({ c, from, step }) => {
    await step("a send with no nonce given, mined, its receipt anvil's", async () => {
      const tx = { to: RECIPIENT, value: 1000n };
      const hash = lib.sendAndWait ? await lib.sendAndWait(c, tx) : await waited(await lib.send(c, tx));
      await sameReceipt(chain, urls, hash);
    });
    // Only libraries that take the nonce of a new transaction at "pending"
    // can: web3.js (its default block, "latest") and cast ask for the mined
    // count, and collide with themselves against anvil too. The blocks are
    // held while both are sent, a second apart as a user sends them.
    if (lib.pendingNonce) await step("two sends in a row, the second before the first is mined: consecutive nonces", async () => {
      const release = chain.holdBlocks();
      let first, second;
      try {
        first = await lib.send(c, { to: RECIPIENT, value: 1n });
        await sleep(1000);
        second = await lib.send(c, { to: RECIPIENT, value: 2n });
        assert.equal(await result(chain.anvil.url, "eth_getTransactionReceipt", [first.hash]), null, "the first was mined");
      } finally {
        release();
      }
      const hashes = [await waited(first), await waited(second)];
      const txs = [];
      for (const hash of hashes) {
        await sameReceipt(chain, urls, hash);
        txs.push(await result(chain.anvil.url, "eth_getTransactionByHash", [hash]));
      }
      assert.equal(num(txs[1].nonce), num(txs[0].nonce) + 1, `nonces ${txs[0].nonce} and ${txs[1].nonce}`);
    });
    let deployed;
    await step("a deploy with the library's helper, its receipt anvil's", async () => {
      deployed = await lib.deploy(c, TOKEN, [SUPPLY]);
      const receipt = await sameReceipt(chain, urls, deployed.hash);
      assert.equal(deployed.address.toLowerCase(), receipt.contractAddress);
      assert.equal(await result(urls.http, "eth_getCode", [deployed.address, "latest"]),
        await result(chain.anvil.url, "eth_getCode", [deployed.address, "latest"]));
    });
    if (!deployed) return;
    await step("a call of the new contract", async () => {
      assert.equal(BigInt(await lib.call(c, TOKEN, deployed.address, "balanceOf", [from])), SUPPLY);
    });
  });
}

// What the proxy leaves out or computes its own way (see `comparable`), at
// any depth of a library's answer; bigints as text.
const DROPPED = new Set(["totalDifficulty", "size", "blockTimestamp"]);
const plain = (v) => JSON.parse(JSON.stringify(v, (k, x) => (DROPPED.has(k) ? undefined : typeof x === "bigint" ? x.toString() : x)));

// Anvil's own accounts, a token and a transfer of it, made on anvil directly.
async function tokenOnAnvil(chain, key = devKey(0)) {
  // No answer cache: within its 250 ms an ethers provider answers a send's
  // nonce question from the last send's, which a quick mining makes stale.
  const provider = new JsonRpcProvider(chain.anvil.url, undefined, { cacheTimeout: -1 });
  provider.pollingInterval = 250;
  const wallet = new Wallet(key, provider);
  const made = await new ContractFactory(TOKEN.abi, TOKEN.bytecode, wallet).deploy(SUPPLY);
  const deploy = await mined(made.deploymentTransaction(), "the token's deployment on anvil");
  const transfer = await mined(await made.transfer(RECIPIENT, 7n), "a token transfer on anvil");
  provider.destroy();
  return { address: (await made.getAddress()).toLowerCase(), holder: wallet.address, deployBlock: deploy.blockNumber,
    transfer };
}

// Every read the library makes, through the proxy and from anvil directly:
// the same values.
async function reads(name, chain, urls) {
  const lib = LIBRARIES[name];
  const t = await tokenOnAnvil(chain);
  const q = { holder: t.holder, token: t.address, block: t.transfer.blockNumber, from: t.deployBlock, txHash: t.transfer.hash,
    balanceOfData: token.encodeFunctionData("balanceOf", [t.holder]) };
  await waitVerified(urls.http, q.block);
  const anvilUrls = { http: chain.anvil.url, ws: chain.anvil.url.replace(/^http/, "ws") };
  await eachTransport(name, urls, async ({ c, step, transport }) => {
    await step("every read equals anvil's", async () => {
      const own = await LIBRARIES[name].open(anvilUrls[transport], devKey(0));
      const expected = plain(await lib.reads(own, q));
      await lib.close(own);
      const got = plain(await lib.reads(c, q));
      for (const k of Object.keys(expected)) assert.deepEqual(got[k], expected[k], `${k} differs`);
    });
  });
}

// ---- subscriptions ----
// A WebSocket client that keeps the notifications of its subscriptions.
async function subscriber(url) {
  const ws = new WebSocket(url);
  const pending = new Map(), notes = new Map();
  let id = 1;
  ws.on("message", (data) => {
    const j = JSON.parse(data.toString());
    if (j.method === "eth_subscription") {
      if (!notes.has(j.params.subscription)) notes.set(j.params.subscription, []);
      notes.get(j.params.subscription).push(j.params.result);
    } else {
      pending.get(j.id)?.(j);
      pending.delete(j.id);
    }
  });
  await within(30000, `opening ${url}`, new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); }));
  const call = (method, params) => within(10000, method, new Promise((resolve) => {
    const n = id++;
    pending.set(n, resolve);
    ws.send(JSON.stringify({ jsonrpc: "2.0", id: n, method, params }));
  }));
  const subscribe = async (...params) => {
    const j = await call("eth_subscribe", params);
    if (j.error) throw new Error(`eth_subscribe ${params[0]}: ${JSON.stringify(j.error)}`);
    notes.set(j.result, notes.get(j.result) ?? []);
    return () => notes.get(j.result);
  };
  return { call, subscribe, close: () => ws.close() };
}

const HEADER_FIELDS = ["hash", "parentHash", "number", "stateRoot", "receiptsRoot", "transactionsRoot", "logsBloom", "miner",
  "gasLimit", "gasUsed", "timestamp", "baseFeePerGas", "extraData", "mixHash"];

// Announced headers: each once, in order, each of them anvil's block.
async function checkHeads(chain, heads, { min = 1 } = {}) {
  assert.ok(heads.length >= min, `${heads.length} headers announced`);
  for (let i = 1; i < heads.length; i++) {
    assert.ok(num(heads[i].number) > num(heads[i - 1].number), `header ${heads[i].number} after ${heads[i - 1].number}`);
    if (num(heads[i].number) === num(heads[i - 1].number) + 1) assert.equal(heads[i].parentHash, heads[i - 1].hash);
  }
  for (const h of heads) {
    const own = await result(chain.anvil.url, "eth_getBlockByNumber", [h.number, false]);
    for (const f of HEADER_FIELDS) assert.equal(h[f], own[f], `header ${h.number}: ${f}`);
    for (const [k, v] of Object.entries(h)) if (k in own && !DROPPED.has(k)) assert.deepEqual(v, own[k], `header ${h.number}: ${k}`);
  }
}

// Announced logs of blocks up to `upTo`: exactly anvil's logs of the token
// in the blocks after `after`.
async function checkLogs(chain, logs, { token: address, after, upTo }) {
  const expected = await result(chain.anvil.url, "eth_getLogs", [{ address, fromBlock: qty(after + 1), toBlock: qty(upTo) }]);
  const got = logs.filter((l) => num(l.blockNumber) <= upTo);
  assert.deepEqual(plain(got), plain(expected));
  return expected.length;
}

// Token transfers on anvil directly, one block each, each with a log.
async function transfers(chain, address, n, key = devKey(0)) {
  // No answer cache: within its 250 ms an ethers provider answers a send's
  // nonce question from the last send's, which a quick mining makes stale.
  const provider = new JsonRpcProvider(chain.anvil.url, undefined, { cacheTimeout: -1 });
  provider.pollingInterval = 250;
  const t = new Contract(address, TOKEN.abi, new Wallet(key, provider));
  let last;
  for (let i = 0; i < n; i++) last = await mined(await t.transfer(RECIPIENT, BigInt(i + 1)), "a token transfer on anvil");
  provider.destroy();
  return last.blockNumber;
}

async function subs(chain, urls) {
  const t = await tokenOnAnvil(chain);
  await waitVerified(urls.http, t.transfer.blockNumber);
  await check("subscriptions: newHeads announces each verified header once, in order, as anvil's", async () => {
    const s = await subscriber(urls.ws);
    const heads = await s.subscribe("newHeads");
    await sleep(8000);
    s.close();
    await checkHeads(chain, heads(), { min: 4 });
  });
  await check("subscriptions: logs announces exactly the verified matching logs of new blocks", async () => {
    const s = await subscriber(urls.ws);
    const after = num(await result(urls.http, "eth_blockNumber"));
    const logs = await s.subscribe("logs", { address: t.address });
    const last = await transfers(chain, t.address, 3);
    await waitVerified(urls.http, last);
    await sleep(1500);
    s.close();
    assert.equal(await checkLogs(chain, logs(), { token: t.address, after, upTo: last }), 3);
  });
  // A lying server: every lie while both subscriptions run, new
  // blocks with logs coming; what is announced is anvil's or nothing.
  const lies = [
    ["header", "a header field (state root)", null],
    ["log", "a log's data", null],
    ["block", "a block's gas used", null],
    ["case", "the block hash a server names", [{ method: ["eth_getBlockByNumber", "eth_getBlockByHash"], path: ["hash"], op: "flip" }]],
    ["case", "a block's number label", [{ method: ["eth_getBlockByNumber", "eth_getBlockByHash"], path: ["number"], op: "bump" }]],
    ["case", "a log's index and block hash labels", [
      { method: "eth_getLogs", path: [0, "logIndex"], op: "bump" },
      { method: "eth_getLogs", path: [0, "blockHash"], op: "flip" },
      { method: "eth_getBlockReceipts", path: [0, "logs", 0, "logIndex"], op: "bump" },
      { method: "eth_getTransactionReceipt", path: ["logs", 0, "logIndex"], op: "bump" }]],
    ["case", "a log's transaction hash and index labels", [
      { method: "eth_getLogs", path: [0, "transactionHash"], op: "flip" },
      { method: "eth_getLogs", path: [0, "transactionIndex"], op: "bump" },
      { method: "eth_getBlockReceipts", path: [0, "logs", 0, "transactionHash"], op: "flip" }]],
  ];
  // Every lie at once, each against a proxy of its own: the same new blocks
  // reach them all, and the run takes one lie's time.
  const runs = lies.map(([mode, what, tampers], i) => {
    const id = `subs${i}`;
    if (tampers) chain.liar.cases.set(id, { tampers, hits: 0 });
    const proxy = startProxy(binary, chain.proxyArgs(`${chain.liar.url}/${mode}${tampers ? "/" + id : ""}`));
    const started = (async () => {
      const lurls = await proxy.ready;
      await waitSynced(lurls.http).catch(() => {});
      const s = await subscriber(lurls.ws);
      return { s, heads: await s.subscribe("newHeads"), logs: await s.subscribe("logs", { address: t.address }) };
    })();
    started.catch(() => {});
    return { id, what, tampers, proxy, started };
  });
  await Promise.allSettled(runs.map((r) => r.started));
  await transfers(chain, t.address, 2);
  await sleep(4000);
  // Each log announced must be one of anvil's logs of the token, whole.
  const expected = plain(await result(chain.anvil.url, "eth_getLogs", [{ address: t.address, fromBlock: qty(t.deployBlock),
    toBlock: "latest" }]));
  for (const { id, what, tampers, proxy, started } of runs) {
    await check(`subscriptions under a lying server (${what}): nothing forged announced`, async () => {
      try {
        const { s, heads, logs } = await started;
        s.close();
        await checkHeads(chain, heads(), { min: 0 });
        for (const l of plain(logs())) {
          if (expected.some((e) => isDeepStrictEqual(e, l))) continue;
          const near = expected.find((e) => e.transactionHash === l.transactionHash) ?? expected.find((e) => e.blockNumber === l.blockNumber);
          const differs = near ? [...new Set([...Object.keys(l), ...Object.keys(near)])].filter((k) => !isDeepStrictEqual(l[k], near[k]))
            : ["all"];
          assert.fail(`forged log announced (${differs.join(", ")} differ from anvil's): ${JSON.stringify(l)}`);
        }
        if (tampers) console.log(`     ${what}: ${chain.liar.cases.get(id).hits} answers altered`);
      } finally {
        await stopProxy(proxy);
      }
    });
  }
}

// ---- fee history ----
// Blocks with transactions of several priority fees, then eth_feeHistory
// through the proxy equal to anvil's for the same blocks and percentiles;
// under a lying server, refused or the honest answer.
async function fees(chain, urls) {
  let last;
  await check("fee history: blocks of transactions of several priority fees", async () => {
    const provider = new JsonRpcProvider(chain.anvil.url);
    provider.pollingInterval = 250;
    const wallets = [0, 3, 4].map((i) => new Wallet(devKey(i), provider));
    for (let round = 0; round < 3; round++) {
      const base = BigInt((await provider.getBlock("latest")).baseFeePerGas);
      const sent = [];
      for (const [i, w] of wallets.entries())
        sent.push(await w.sendTransaction({ to: RECIPIENT, value: 1n, type: 2, nonce: round, chainId: 1n,
          maxPriorityFeePerGas: BigInt(i + 1 + round) * 10n ** 9n, maxFeePerGas: base * 2n + 10n ** 10n,
          gasLimit: 21000n + BigInt(i) * 5000n }));
      for (const tx of sent) last = Math.max(last ?? 0, (await mined(tx, "a transfer of several tips")).blockNumber);
    }
    provider.destroy();
    await waitVerified(urls.http, last + 1);
  });
  if (last === undefined) return;
  const asks = [["0x4", qty(last), [10, 50, 90]], ["0x1", qty(last), []], ["0x6", qty(last + 1), [0, 25, 100]],
    ["0x3", qty(last - 1), [50]]];
  // anvil's answer, but for the base fee after the newest block: anvil
  // gives the one after its own head, where an execution server gives the
  // one after the newest block asked, which is the next block's own.
  const honest = async (params) => {
    const r = await result(chain.anvil.url, "eth_feeHistory", params);
    const next = await result(chain.anvil.url, "eth_getBlockByNumber", [qty(num(params[1]) + 1), false]);
    if (next) r.baseFeePerGas[r.baseFeePerGas.length - 1] = next.baseFeePerGas;
    return r;
  };
  await check("fee history: eth_feeHistory equals anvil's for the same blocks and percentiles", async () => {
    for (const params of asks)
      assert.deepEqual(await result(urls.http, "eth_feeHistory", params), await honest(params), JSON.stringify(params));
  });
  // Libraries send the block count in hex; execution servers take a plain
  // number too.
  await check("fee history: a block count given as a plain number", async () => {
    const params = [3, qty(last), [50]];
    assert.deepEqual(await result(urls.http, "eth_feeHistory", params), await honest(params));
  });
  const lies = [
    ["block", "a block's gas used", null],
    ["header", "a header's state root", null],
    ["case", "the fee history's numbers", [{ method: "eth_feeHistory", path: ["baseFeePerGas", 0], op: "bump" },
      { method: "eth_feeHistory", path: ["reward", 0, 0], op: "bump" },
      { method: "eth_feeHistory", path: ["gasUsedRatio", 0], op: "set", value: 0.99 }]],
    ["case", "a block's base fee and a receipt's gas used", [
      { method: ["eth_getBlockByNumber", "eth_getBlockByHash"], path: ["baseFeePerGas"], op: "bump" },
      { method: "eth_getBlockReceipts", path: [0, "gasUsed"], op: "bump" },
      { method: ["eth_getBlockByNumber", "eth_getBlockByHash"], path: ["transactions", 0, "maxPriorityFeePerGas"], op: "bump" }]],
    // The fee-history modes of the lying server, where it has them.
    ...["feehistory", "feelabels"].filter((m) => m in LIES).map((m) => [m, `mode ${m}`, null]),
  ];
  for (const [i, [mode, what, tampers]] of lies.entries()) {
    const id = `fees${i}`;
    if (tampers) chain.liar.cases.set(id, { tampers, hits: 0 });
    await check(`fee history under a lying server (${what}): refused or the honest answer`, async () => {
      const p = startProxy(binary, chain.proxyArgs(`${chain.liar.url}/${mode}${tampers ? "/" + id : ""}`));
      try {
        const lurls = await p.ready;
        await waitVerified(lurls.http, last + 1, 60000).catch(() => {});
        for (const params of asks) {
          const j = await rpc(lurls.http, "eth_feeHistory", params);
          if (j.error) continue;
          assert.deepEqual(j.result, await honest(params), `${JSON.stringify(params)} passed altered`);
        }
      } finally {
        await stopProxy(p);
      }
    });
  }
}

// anvil's receipt of `hash`, once it is mined.
async function minedOnAnvil(chain, hash) {
  return within(30000, `${hash} mined`, (async () => {
    for (;;) {
      const receipt = await result(chain.anvil.url, "eth_getTransactionReceipt", [hash]);
      if (receipt) return receipt;
      await sleep(200);
    }
  })());
}

// ---- the pending nonce ----
// Raw transactions relayed through the proxy move its pending nonce as
// anvil's moves; once mined it is the verified nonce; a server cannot
// bring it below the verified nonce.
async function pending(chain, urls) {
  const key = devKey(5), wallet = new Wallet(key), from = wallet.address;
  const count = async (url, tag) => num(await result(url, "eth_getTransactionCount", [from, tag]));
  const sign = async (nonce) => wallet.signTransaction({ to: RECIPIENT, value: 1n, nonce, gasLimit: 21000n, chainId: 1n, type: 2,
    maxFeePerGas: 10n ** 11n, maxPriorityFeePerGas: 10n ** 9n });
  await check("pending nonce: relayed transactions count before they are mined", async () => {
    const latest = await count(urls.http, "latest");
    const hashes = [];
    for (let i = 0; i < 2; i++) {
      hashes.push(await result(urls.http, "eth_sendRawTransaction", [await sign(latest + i)]));
      assert.equal(await count(urls.http, "pending"), latest + i + 1, `after ${i + 1} relayed`);
      assert.equal(await count(chain.anvil.url, "pending"), latest + i + 1);
    }
    await minedOnAnvil(chain, hashes[0]);
    const mined = await minedOnAnvil(chain, hashes[1]);
    await waitVerified(urls.http, num(mined.blockNumber));
    assert.equal(await count(urls.http, "latest"), latest + 2);
    assert.equal(await count(urls.http, "pending"), latest + 2);
  });
  await gaps(chain, urls);
  await otherChains(chain);
  chain.liar.cases.set("pending", { tampers: [{ method: "eth_getTransactionCount", path: [], op: "set", value: "0x0" }], hits: 0 });
  await check("pending nonce: a server's lower count does not move it below the verified nonce", async () => {
    const sent = await result(chain.anvil.url, "eth_sendRawTransaction", [await sign(await count(chain.anvil.url, "pending"))]);
    const p = startProxy(binary, chain.proxyArgs(`${chain.liar.url}/case/pending`));
    try {
      const lurls = await p.ready;
      const mined = await minedOnAnvil(chain, sent);
      await waitSynced(lurls.http);
      await waitVerified(lurls.http, num(mined.blockNumber));
      const verified = await count(chain.anvil.url, "latest");
      assert.ok(await count(lurls.http, "pending") >= verified);
    } finally {
      await stopProxy(p);
    }
  });
}

// A gap in the nonces relayed: a node mines a sender's transactions in
// nonce order only, so "pending" counts the relayed nonces that follow the
// verified one without a gap, as anvil's own "pending" does. A wallet whose
// send follows n+5 takes n and is mined; n+1 then n read as anvil after each.
async function gaps(chain, urls) {
  const signer = (i) => {
    const wallet = new Wallet(devKey(i));
    return { wallet, sign: (nonce) => wallet.signTransaction({ to: RECIPIENT, value: 1n, nonce, gasLimit: 21000n, chainId: 1n,
      type: 2, maxFeePerGas: 10n ** 11n, maxPriorityFeePerGas: 10n ** 9n }) };
  };
  const count = async (url, from, tag) => num(await result(url, "eth_getTransactionCount", [from, tag]));
  const beside = async (from, what) => {
    const theirs = await count(chain.anvil.url, from, "pending");
    assert.equal(await count(urls.http, from, "pending"), theirs, `${what}: the proxy's pending beside anvil's`);
    return theirs;
  };
  await check("pending nonce: after n+5 the wallet's next send takes n and is mined", async () => {
    const { wallet, sign } = signer(6);
    const n = await count(urls.http, wallet.address, "latest");
    await result(urls.http, "eth_sendRawTransaction", [await sign(n + 5)]);
    assert.equal(await beside(wallet.address, "after n+5"), n);
    const provider = new JsonRpcProvider(urls.http, 1, { staticNetwork: true, pollingInterval: 250 });
    try {
      const sent = await wallet.connect(provider).sendTransaction({ to: RECIPIENT, value: 1n });
      assert.equal(sent.nonce, n);
      const receipt = await within(60000, "the wallet's send mined", sent.wait());
      assert.equal(receipt.status, 1);
      await waitVerified(urls.http, receipt.blockNumber);
      assert.equal(await count(urls.http, wallet.address, "latest"), n + 1);
      assert.equal(await beside(wallet.address, "once n is mined"), n + 1);
    } finally {
      provider.destroy();
    }
  });
  await check("pending nonce: n+1 then n reads as anvil's after each", async () => {
    const { wallet, sign } = signer(7);
    const n = await count(urls.http, wallet.address, "latest");
    await result(urls.http, "eth_sendRawTransaction", [await sign(n + 1)]);
    assert.equal(await beside(wallet.address, "after n+1"), n);
    const second = await result(urls.http, "eth_sendRawTransaction", [await sign(n)]);
    assert.equal(await beside(wallet.address, "after n"), n + 2);
    await minedOnAnvil(chain, second);
    for (const tag of ["latest", "pending"]) {
      await within(60000, `both mined and verified (${tag})`, (async () => {
        while (await count(urls.http, wallet.address, tag) !== n + 2) await sleep(200);
      })());
    }
    assert.equal(await beside(wallet.address, "both mined"), n + 2);
  });
}

// A transfer signed for chain 10 moves no one's pending nonce on chain 1:
// not when a server refuses it (anvil), nor behind a server that takes
// anything; a legacy transaction without a chain id counts on every chain.
async function otherChains(chain) {
  const wallet = new Wallet(devKey(8)), from = wallet.address;
  const count = async (url, tag) => num(await result(url, "eth_getTransactionCount", [from, tag]));
  const tx = { to: RECIPIENT, value: 1n, gasLimit: 21000n };
  const p = startProxy(binary, chain.proxyArgs(`${chain.liar.url}/acceptall`));
  try {
    const lurls = await p.ready;
    await waitSynced(lurls.http);
    await check("pending nonce: a transaction of chain 10 moves nothing, taken or refused", async () => {
      const n = await count(lurls.http, "latest");
      const foreign = await wallet.signTransaction({ ...tx, nonce: 500, chainId: 10n, type: 2, maxFeePerGas: 10n ** 11n,
        maxPriorityFeePerGas: 10n ** 9n });
      const foreignLegacy = await wallet.signTransaction({ ...tx, nonce: n, chainId: 10n, type: 0, gasPrice: 10n ** 11n });
      // A strict node refuses both ("invalid chain id for signer"); anvil
      // refuses the typed one only, so only that one is shown to it.
      assert.match((await rpc(chain.anvil.url, "eth_sendRawTransaction", [foreign])).error?.message ?? "", /chain id/);
      for (const raw of [foreign, foreignLegacy]) {
        assert.equal(await result(lurls.http, "eth_sendRawTransaction", [raw]), keccak256(raw));
        assert.equal(await count(lurls.http, "pending"), n);
      }
      assert.equal(await count(chain.anvil.url, "pending"), n);
      // Unprotected (no chain id in its signature): a node of any chain mines it.
      const unprotected = await wallet.signTransaction({ ...tx, nonce: n, chainId: 0n, type: 0, gasPrice: 10n ** 11n });
      await result(lurls.http, "eth_sendRawTransaction", [unprotected]);
      assert.equal(await count(lurls.http, "pending"), n + 1);
    });
  } finally {
    await stopProxy(p);
  }
}

// A relay, the proxy killed (SIGKILL) at once after answering it, and
// started again at once on the same data directory: from its first answer
// that is no "still syncing" refusal on, its "pending" nonce is anvil's,
// while the transaction waits in anvil's pool (blocks held) and once it is
// mined, until the verified head holds it.
async function pendingRestart(chain) {
  const wallet = new Wallet(devKey(9)), from = wallet.address;
  const args = chain.proxyArgs();
  const first = startProxy(binary, args);
  let release, restarted, n;
  try {
    await check("pending across a restart: a relay answered, then the proxy killed", async () => {
      const urls = await within(60000, "the first proxy serving", first.ready);
      await waitSynced(urls.http);
      n = num(await result(urls.http, "eth_getTransactionCount", [from, "latest"]));
      const raw = await wallet.signTransaction({ to: RECIPIENT, value: 1n, nonce: n, gasLimit: 21000n, chainId: 1n,
        type: 2, maxFeePerGas: 10n ** 11n, maxPriorityFeePerGas: 10n ** 9n });
      release = chain.holdBlocks();
      assert.equal(await result(urls.http, "eth_sendRawTransaction", [raw]), keccak256(raw));
      first.proc.kill("SIGKILL");
      assert.deepEqual(await within(10000, "the killed proxy's exit", first.exited), { code: null, signal: "SIGKILL" });
    });
    if (!first.proc.killed) return;
    restarted = startProxy(binary, args);
    await check("pending across a restart: anvil's pending nonce from the first answer on", async () => {
      const urls = await within(60000, "the restarted proxy serving", restarted.ready);
      const start = Date.now();
      // One answer of the proxy beside anvil's; null for a refusal while
      // the light client syncs, which only comes before the first answer.
      let answered = false;
      const sample = async () => {
        const j = await rpc(urls.http, "eth_getTransactionCount", [from, "pending"], 20000);
        if (j.error && !answered && /sync first/.test(j.error.message)) return null;
        assert.ok(!j.error, `refused: ${JSON.stringify(j.error)}`);
        answered = true;
        const theirs = num(await result(chain.anvil.url, "eth_getTransactionCount", [from, "pending"]));
        assert.equal(num(j.result), theirs, `the proxy's pending beside anvil's ${(Date.now() - start) / 1000} s after the restart`);
        return theirs;
      };
      await within(60000, "the first answer after the restart", (async () => {
        while ((await sample()) === null) await sleep(100);
      })());
      for (let i = 0; i < 5; i++) {
        await sleep(200);
        assert.equal(await sample(), n + 1, "with the transaction in anvil's pool");
      }
      release();
      await within(30000, "the transaction mined and verified", (async () => {
        for (;;) {
          assert.equal(await sample(), n + 1);
          if (num(await result(urls.http, "eth_getTransactionCount", [from, "latest"])) === n + 1) break;
          await sleep(200);
        }
      })());
      assert.equal(await sample(), n + 1, "once verified");
    });
    await check("pending across a restart: the restarted proxy stops cleanly", async () => {
      assert.deepEqual(await stopProxy(restarted), { code: 0, signal: null });
    });
  } finally {
    release?.();
    if (first.proc.exitCode === null && !first.proc.killed) first.proc.kill("SIGKILL");
    if (restarted?.proc.exitCode === null) restarted.proc.kill("SIGKILL");
  }
}

const scenarios = { follow, subs, fees, pending, "pending-restart": pendingRestart };
for (const name of Object.keys(LIBRARIES)) {
  scenarios[`${name}-sends`] = (chain, urls) => sends(name, chain, urls);
  scenarios[`${name}-reads`] = (chain, urls) => reads(name, chain, urls);
}
if (!scenarios[scenario]) {
  console.error(`unknown scenario ${scenario}; one of ${Object.keys(scenarios).join(", ")}`);
  process.exit(2);
}
const chain = await startLiveChain({ slotSeconds: 1 });
driverStep("the proxy on the live chain");
const proxy = startProxy(binary, chain.proxyArgs());
try {
  const urls = await proxy.ready;
  await waitSynced(urls.http);
  driverStep(`scenario ${scenario}`);
  // With --direct the clients talk to anvil itself: how the libraries behave
  // against a real execution server, beside which the proxy is judged.
  const direct = process.argv.includes("--direct");
  await scenarios[scenario](chain, direct ? { http: chain.anvil.url, ws: chain.anvil.url.replace(/^http/, "ws") } : urls);
  driverStep("stopping");
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  await chain.stop();
}
finish();
