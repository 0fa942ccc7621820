// The proxy end to end against the local chain (local_chain.mjs): it syncs
// its light client from the fake beacon node and serves ethers and viem
// over HTTP and WebSocket with answers equal to anvil's own; a lying
// execution server is refused field by field; start-up, stop and
// checkpoints behave. The p2p scenario takes the same light-client objects
// from JS consensus nodes over the peer-to-peer network instead.
//
// usage: node proxy_e2e.mjs <proxy binary> <serve|strict|lies|lifecycle|calls|network|p2p> [--long]
// (--long: the p2p scenario keeps the proxy with its older peers for five
// minutes, their metadata requests 30 s apart, instead of half a minute)
// Exits 0 when every check passed; prints each failed check.

import net from "node:net";
import { mkdtempSync, mkdirSync, rmSync, cpSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { Contract, ContractFactory, Interface, JsonRpcProvider, WebSocketProvider, Wallet, keccak256 } from "ethers";
import { createPublicClient, decodeErrorResult, http, webSocket, InvalidParamsRpcError, LimitExceededRpcError } from "viem";
import { mainnet } from "viem/chains";
import { startLocalChain, customNetwork, comparable, DEV_KEY, REFUSAL } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy as spawnProxy, stopProxy, lcArgs, rpc, result, wsClient, minedAt } from "./proxy_process.mjs";
import { startLcNodes, deadBootstrapFile, p2pArgs, bootstrapFileOf } from "./lc_nodes.mjs";
import { compileCallTargets } from "./contracts.mjs";
import { step, within } from "./driver.mjs";
import { ENR } from "@chainsafe/enr";
import { Trie } from "@ethereumjs/trie";
import { RLP } from "@ethereumjs/rlp";

const [binary, scenario, length] = process.argv.slice(2);
const long = length === "--long";

// ---- the proxy process ----
// Every proxy of the run, for checks of their logs at the end.
const proxies = [];
const startProxy = (args) => {
  const p = spawnProxy(binary, args);
  proxies.push(p);
  return p;
};

// The first whole "LC sync failed" line of `p` that `skip` (if given) does
// not match, once it is logged; undefined after `timeoutMs`.
async function syncFailure(p, skip = null, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const line = p.output().split("\n").slice(0, -1).find((l) => /LC sync failed/.test(l) && !skip?.test(l));
    if (line || Date.now() > end) return line;
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitSynced(url, timeoutMs = 60000, pollMs = 200) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error) return j.result;
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await new Promise((r) => setTimeout(r, pollMs));
  }
}

// ---- scenarios ----
// `exec` is the proxy's execution server: anvil, or the strict server in
// front of it; `lc` the arguments of its light client's data sources.
async function serve(chain, exec = chain.anvil.url, lc = lcArgs(chain, exec)) {
  const f = chain.facts, anvil = chain.anvil.url;
  step("serve: the proxy syncing");
  const p = startProxy([...lc, `--trusted-block-root=${chain.trustedRoot}`]);
  const urls = await p.ready;
  await waitSynced(urls.http);
  step("serve: its answers beside anvil's");
  const latest = "0x" + f.latest.toString(16), callBlock = "0x" + f.call.block.toString(16);
  // Verified methods answer exactly what anvil answers.
  const same = [
    ["eth_chainId", []],
    ["eth_blockNumber", []],
    ["eth_getBalance", [f.sender, "latest"]],
    ["eth_getBalance", ["0x" + "22".repeat(20), callBlock]],
    ["eth_getTransactionCount", [f.sender, "latest"]],
    ["eth_getCode", [f.contract, "latest"]],
    ["eth_getCode", [f.sender, "latest"]],
    ["eth_getStorageAt", [f.contract, "0x0", "latest"]],
    ["eth_getStorageAt", [f.contract, "0x1", "latest"]],
    ["eth_getBlockByNumber", ["latest", false]],
    ["eth_getBlockByNumber", [callBlock, true]],
    ["eth_getBlockByHash", [f.call.blockHash, true]],
    ["eth_getBlockTransactionCountByNumber", [callBlock]],
    ["eth_getBlockTransactionCountByHash", [f.call.blockHash]],
    ["eth_getUncleCountByBlockNumber", [callBlock]],
    ["eth_getTransactionByBlockNumberAndIndex", [callBlock, "0x0"]],
    ["eth_getTransactionByBlockHashAndIndex", [f.call.blockHash, "0x0"]],
    ["eth_getTransactionByHash", [f.call.tx]],
    ["eth_getTransactionReceipt", [f.call.tx]],
    ["eth_getBlockReceipts", [callBlock]],
    ["eth_getLogs", [{ fromBlock: callBlock, toBlock: latest, address: f.contract }]],
    ["eth_getLogs", [{ fromBlock: callBlock, toBlock: callBlock, topics: [f.topic] }]],
    ["eth_feeHistory", ["0x2", "latest", [50]]],
  ];
  for (const [method, params] of same) {
    await check(`${method} ${JSON.stringify(params)} equals anvil`, async () => {
      assert.deepEqual(comparable(await result(urls.http, method, params)), comparable(await result(anvil, method, params)));
    });
  }
  await feeHistories(chain, urls);
  await check("finalized is the light client's finalized block", async () => {
    assert.deepEqual(comparable(await result(urls.http, "eth_getBlockByNumber", ["finalized", true])),
      comparable(await result(anvil, "eth_getBlockByNumber", ["0x" + (f.latest - 1).toString(16), true])));
  });
  await check("unknown transaction answers null", async () => {
    assert.equal(await result(urls.http, "eth_getTransactionByHash", ["0x" + "ab".repeat(32)]), null);
  });
  await check("a client's batch of unknown block hashes answers null and changes no other answer", async () => {
    const batch = Array.from({ length: 40 }, (_, i) => ({ jsonrpc: "2.0", id: i, method: "eth_getBlockByHash",
      params: ["0x" + (0x1000 + i).toString(16).padStart(64, "0"), i % 2 === 0] }));
    const r = await fetch(urls.http, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(batch) });
    const answers = await r.json();
    assert.equal(answers.length, batch.length);
    for (const a of answers) assert.deepEqual(a.result, null, JSON.stringify(a));
    for (let i = 0; i < 20; i++) {
      const addr = "0x" + (0x2000 + i).toString(16).padStart(40, "0");
      assert.equal(await result(urls.http, "eth_getBalance", [addr, "latest"]), await result(anvil, "eth_getBalance", [addr, "latest"]));
    }
  });
  await check("index past the block's transactions is refused", async () => {
    const j = await rpc(urls.http, "eth_getTransactionByBlockNumberAndIndex", [callBlock, "0x5"]);
    assert.equal(j.error.code, -32602);
    assert.match(j.error.data, /provided transaction index is outside bounds/);
  });
  await servedProofs(chain, urls);
  await leftOutBlockTags(chain, urls);
  await nodeMethods(urls);
  await check("fee suggestions and blob base fee answer", async () => {
    assert.match(await result(urls.http, "eth_gasPrice"), /^0x[0-9a-f]+$/);
    assert.match(await result(urls.http, "eth_maxPriorityFeePerGas"), /^0x[0-9a-f]+$/);
    assert.equal(await result(urls.http, "eth_blobBaseFee"), await result(anvil, "eth_blobBaseFee"));
  });
  await check("filters: changes once, then none until a new block", async () => {
    const id = await result(urls.http, "eth_newFilter", [{ fromBlock: callBlock, address: f.contract }]);
    // A quantity, as execution servers give filter ids.
    assert.match(id, /^0x[1-9a-f][0-9a-f]{0,31}$/);
    const logs = await result(urls.http, "eth_getFilterChanges", [id]);
    assert.deepEqual(logs, await result(anvil, "eth_getLogs", [{ fromBlock: callBlock, toBlock: latest, address: f.contract }]));
    // Nothing new since: an empty list, as execution servers answer it.
    assert.deepEqual(await result(urls.http, "eth_getFilterChanges", [id]), []);
    assert.deepEqual(await result(urls.http, "eth_getFilterLogs", [id]), logs);
    assert.equal(await result(urls.http, "eth_uninstallFilter", [id]), true);
    assert.equal(await result(urls.http, "eth_uninstallFilter", [id]), false);
  });
  await check("syncing reports false", async () => {
    assert.equal(await result(urls.http, "eth_syncing"), false);
  });

  for (const [name, url] of [["HTTP", urls.http], ["WebSocket", urls.ws]]) {
    await check(`ethers over ${name}`, async () => {
      const provider = name === "HTTP" ? new JsonRpcProvider(url, 1, { staticNetwork: true }) : new WebSocketProvider(url, 1);
      try {
        assert.equal(await provider.getBlockNumber(), f.latest);
        assert.equal(await provider.getBalance("0x" + "22".repeat(20)), 12345n);
        assert.equal(await provider.getCode(f.contract), await result(anvil, "eth_getCode", [f.contract, "latest"]));
        const rx = await provider.getTransactionReceipt(f.call.tx);
        assert.equal(rx.blockHash, f.call.blockHash);
        assert.equal(rx.logs.length, 1);
        const blk = await provider.getBlock(f.call.block, true);
        assert.equal(blk.hash, f.call.blockHash);
        const logs = await provider.getLogs({ fromBlock: f.call.block, toBlock: f.call.block, address: f.contract });
        assert.equal(logs[0].topics[0], f.topic);
      } finally {
        await provider.destroy();
      }
    });
    await check(`viem over ${name}`, async () => {
      const client = createPublicClient({ chain: mainnet, transport: name === "HTTP" ? http(url) : webSocket(url) });
      assert.equal(await client.getBlockNumber(), BigInt(f.latest));
      assert.equal(await client.getBalance({ address: "0x" + "44".repeat(20) }), 777n);
      assert.equal(await client.getStorageAt({ address: f.contract, slot: "0x0" }), "0x" + "00".repeat(31) + "01");
      const tx = await client.getTransaction({ hash: f.call.tx });
      assert.equal(tx.blockHash, f.call.blockHash);
      const blk = await client.getBlock({ blockNumber: BigInt(f.call.block), includeTransactions: true });
      assert.equal(blk.transactions[0].hash, f.call.tx);
      if (name === "WebSocket") await (await client.transport.getRpcClient()).close();
    });
  }
  await check("a raw transaction is forwarded and its hash checked", async () => {
    const wallet = new Wallet(DEV_KEY);
    const nonce = Number(await result(anvil, "eth_getTransactionCount", [f.sender, "latest"]));
    const raw = await wallet.signTransaction({ to: "0x" + "66".repeat(20), value: 5n, nonce, gasLimit: 21000n,
      chainId: 1n, maxFeePerGas: 10n ** 10n, maxPriorityFeePerGas: 1n, type: 2 });
    assert.equal(await result(urls.http, "eth_sendRawTransaction", [raw]), keccak256(raw));
  });
  await check("filters by address and topics, with null wildcards and OR-lists, equal anvil's", async () => {
    const range = { fromBlock: "0x" + f.transfer.block.toString(16), toBlock: latest };
    for (const filter of [{ ...range, topics: [f.topic] }, { ...range, topics: [null] }, { ...range, topics: [[f.topic, "0x" + "ab".repeat(32)]] },
      { ...range, address: [f.contract, "0x" + "55".repeat(20)], topics: [] }, { blockHash: f.call.blockHash, topics: [[f.topic]] }]) {
      assert.deepEqual(await result(urls.http, "eth_getLogs", [filter]), await result(anvil, "eth_getLogs", [filter]),
        JSON.stringify(filter));
    }
  });
  await rangesAndUnknownReceipts(chain, urls);
  await blockTags(chain, urls);
  const e = await stopProxy(p);
  await check("SIGTERM stops in order and exits 0", async () => {
    assert.deepEqual(e, { code: 0, signal: null });
    const out = p.output();
    const at = (s) => out.indexOf(s);
    assert.ok(at('Triggering a shut down') >= 0 && /reason=SIGTERM/.test(out), out);
    // Both listeners stop (the HTTP one after the requests it is answering
    // had their grace) before the shutdown completes.
    for (const server of ["Stopped JSON-RPC HTTP server", "Stopped JSON-RPC WebSocket server"]) {
      assert.ok(at("Triggering a shut down") < at(server), out);
      assert.ok(at(server) < at("Shutdown complete"), out);
    }
  });
}

// eth_feeHistory from verified headers, blocks and receipts equals anvil's
// for the same blocks and percentiles. Below the head the last base fee is
// the next block's own, which the newest header gives (anvil answers its
// current next fee there).
const FEE_PERCENTILES = [[], [0, 50, 100], [10.5, 90], [25, 25, 75], [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100]];
async function feeHistories(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url, hexOf = (n) => "0x" + n.toString(16);
  // anvil's chain starts at its first block.
  const latest = f.latest, first = f.transfer.block - 1;
  // Chains seeded without the block of five transaction types (the p2p
  // scenario's) start their ranges at the first transfer.
  const sweepBlock = f.sweep?.block ?? f.transfer.block;
  await check("eth_feeHistory ending at the head equals anvil's, for counts 0 to the whole chain and several percentile sets", async () => {
    const sweep = latest - sweepBlock + 1;
    for (const count of [0, 1, 2, sweep, latest - first + 1]) {
      for (const ps of FEE_PERCENTILES) {
        for (const tag of ["latest", "pending", hexOf(latest)]) {
          const params = [hexOf(count), tag, ps];
          assert.deepEqual(await result(urls.http, "eth_feeHistory", params), await result(anvil, "eth_feeHistory", params),
            JSON.stringify(params));
        }
      }
    }
    const withSweep = await result(urls.http, "eth_feeHistory", [hexOf(sweep), "latest", [0, 50, 100]]);
    if (f.sweep) assert.ok(new Set(withSweep.reward[0]).size > 1, `the five-type block's tips all alike: ${JSON.stringify(withSweep.reward[0])}`);
  });
  await check("eth_feeHistory below the head: anvil's fields, and the next block's own base fee", async () => {
    for (const newest of [sweepBlock, f.call.block, latest - 1]) {
      for (const ps of FEE_PERCENTILES) {
        const params = [hexOf(Math.min(5, newest - first + 1)), hexOf(newest), ps];
        const ours = await result(urls.http, "eth_feeHistory", params), theirs = await result(anvil, "eth_feeHistory", params);
        const next = (await result(anvil, "eth_getBlockByNumber", [hexOf(newest + 1), false])).baseFeePerGas;
        assert.deepEqual(ours, { ...theirs, baseFeePerGas: [...theirs.baseFeePerGas.slice(0, -1), next] }, JSON.stringify(params));
      }
    }
  });
  // anvil has no block below its first (its --number): a range that runs
  // below starts there, in anvil's answer and the proxy's. anvil's
  // oldestBlock names the block the range would start at on a longer chain;
  // the proxy's is the first block it answers, as execution servers write it.
  await check("eth_feeHistory across anvil's first block: anvil's blocks, from its first block", async () => {
    const start = await result(anvil, "eth_getBlockByNumber", [hexOf(first), false]);
    assert.equal(start.parentHash, "0x" + "00".repeat(32), `block ${first} is not anvil's first`);
    const newest = first + 3;
    const next = (await result(anvil, "eth_getBlockByNumber", [hexOf(newest + 1), false])).baseFeePerGas;
    for (const count of [0, 4, 5, 8, 1000]) {
      for (const ps of [[], [0, 50, 100]]) {
        const params = [hexOf(count), hexOf(newest), ps];
        const theirs = await result(anvil, "eth_feeHistory", params);
        const blocks = Math.min(Math.max(count, 1), 4);
        assert.equal(theirs.gasUsedRatio.length, blocks, `anvil answered ${JSON.stringify(theirs)}`);
        assert.deepEqual(await result(urls.http, "eth_feeHistory", params), { ...theirs, oldestBlock: hexOf(newest + 1 - blocks),
          baseFeePerGas: [...theirs.baseFeePerGas.slice(0, -1), next] }, JSON.stringify(params));
      }
    }
    const params = [hexOf(latest - first + 3), "latest", [50]];
    assert.deepEqual(await result(urls.http, "eth_feeHistory", params),
      { ...await result(anvil, "eth_feeHistory", params), oldestBlock: hexOf(first) }, JSON.stringify(params));
    // Wholly below it there is no block to answer; anvil answers an empty history.
    const below = await rpc(urls.http, "eth_feeHistory", ["0x2", hexOf(first - 1), []]);
    assert.ok(below.error, `answered ${JSON.stringify(below.result)}`);
    assert.match(below.error.message + " " + (below.error.data ?? ""), /no such block/, JSON.stringify(below.error));
  });
  await check("eth_feeHistory refuses bad arguments and blocks it cannot verify", async () => {
    for (const [params, text] of [[["0x401", "latest", []], /blockCount 1025 is above the most blocks a fee history covers, 1024/],
      [["0x2", "latest", [50, 10]], /invalid reward percentile 10: below the one before it, 50/],
      [["0x2", "latest", [101]], /invalid reward percentile 101: outside 0 to 100/],
      [["0x2", "latest", [-1]], /invalid reward percentile -1: outside 0 to 100/],
      [["0x2", hexOf(latest + 1), []], /newer than the latest verified block/]]) {
      const j = await rpc(urls.http, "eth_feeHistory", params);
      assert.ok(j.error, `${JSON.stringify(params)} answered ${JSON.stringify(j.result)}`);
      assert.match(`${j.error.message} ${j.error.data ?? ""}`, text, JSON.stringify(j.error));
    }
  });
}

// Log ranges an execution server refuses are refused with its code and text
// (those of the API's conformance cases), before any server is asked, and
// the receipts of a block hash no server has are null. anvil answers some
// of these ranges instead: a reversed range within its chain and a range
// it cuts at its head get its logs, a range from past its head -32602 in
// its own words.
async function rangesAndUnknownReceipts(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url;
  const hexOf = (n) => "0x" + n.toString(16);
  const far = f.latest + 1000;
  const reversed = { code: -32602, message: "invalid block range params" };
  const pastHead = { code: -32602, message: "block range extends beyond current head block" };
  const both = { code: -32602,
    message: "invalid argument 0: cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other" };
  const ranges = [
    [{ fromBlock: hexOf(f.latest), toBlock: hexOf(f.latest - 1) }, reversed, "result"],
    [{ fromBlock: hexOf(far + 1), toBlock: hexOf(far) }, reversed, -32602],
    [{ fromBlock: hexOf(f.call.block), toBlock: hexOf(far) }, pastHead, "result"],
    [{ fromBlock: hexOf(far), toBlock: "latest" }, pastHead, -32602],
    [{ fromBlock: hexOf(far) }, pastHead, -32602],
    [{ blockHash: f.call.blockHash, fromBlock: hexOf(f.call.block) }, both, -32602],
  ];
  await check("eth_getLogs ranges are refused with the codes and texts of execution servers, beside anvil's answers", async () => {
    for (const [filter, expected, anvilAnswer] of ranges) {
      const [mine, node] = await Promise.all([rpc(urls.http, "eth_getLogs", [filter]), rpc(anvil, "eth_getLogs", [filter])]);
      assert.deepEqual({ code: mine.error?.code, message: mine.error?.message }, expected, JSON.stringify([filter, mine]));
      if (anvilAnswer === "result") assert.ok("result" in node, `anvil ${JSON.stringify([filter, node])}`);
      else assert.equal(node.error?.code, anvilAnswer, `anvil ${JSON.stringify([filter, node])}`);
    }
    // A filter of such a range is refused when installed.
    for (const [filter, expected] of [ranges[0], ranges[5]]) {
      const j = await rpc(urls.http, "eth_newFilter", [filter]);
      assert.deepEqual({ code: j.error?.code, message: j.error?.message }, expected, JSON.stringify([filter, j]));
    }
  });
  await check("eth_getBlockReceipts of a block hash no server has is null, as anvil answers", async () => {
    for (const hash of ["0x" + "00".repeat(32), "0x" + "00".repeat(28) + "deadbeef"]) {
      for (const param of [hash, { blockHash: hash }, { blockHash: hash, requireCanonical: true }]) {
        const [mine, node] = await Promise.all([rpc(urls.http, "eth_getBlockReceipts", [param]),
          rpc(anvil, "eth_getBlockReceipts", [param])]);
        assert.ok("result" in mine && mine.result === null, `${JSON.stringify(param)}: ${JSON.stringify(mine)}`);
        assert.ok("result" in node && node.result === null, `anvil ${JSON.stringify(node)}`);
      }
    }
    assert.deepEqual(comparable(await result(urls.http, "eth_getBlockReceipts", [f.call.blockHash])),
      comparable(await result(anvil, "eth_getBlockReceipts", [f.call.blockHash])));
  });
}

// The block tags wallets send: "pending" answers as the verified head
// (state, calls, blocks), the pending nonce counts the transactions this
// proxy relayed, "earliest" is block 0, and a block above the verified
// head is null where anvil answers null. The beacon server is frozen: what
// is sent here is mined by anvil but never verified by the proxy.
async function blockTags(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url, proxy = urls.http;
  const head = "0x" + f.latest.toString(16);
  const call = { from: f.sender, to: f.contract, data: "0x01" };
  const byTag = (tag) => [
    ["eth_getBalance", [f.sender, tag]],
    ["eth_getTransactionCount", [f.sender, tag]],
    ["eth_getCode", [f.contract, tag]],
    ["eth_getStorageAt", [f.contract, "0x0", tag]],
    ["eth_call", [call, tag]],
    ["eth_estimateGas", [call, tag]],
    ["eth_createAccessList", [call, tag]],
    ["eth_getBlockByNumber", [tag, true]],
    ["eth_getBlockTransactionCountByNumber", [tag]],
    ["eth_getUncleCountByBlockNumber", [tag]],
    ["eth_getTransactionByBlockNumberAndIndex", [tag, "0x0"]],
    ["eth_getBlockReceipts", [tag]],
    ["eth_getLogs", [{ fromBlock: tag, toBlock: tag }]],
  ];
  const answer = async (url, method, params) => {
    const j = await rpc(url, method, params);
    return "error" in j ? { error: j.error } : { result: j.result };
  };
  await check("every method at \"pending\" answers as at the verified head, as anvil does there", async () => {
    // The nonce at "pending" counts what was relayed: checked below.
    const stateAt = (tag) => byTag(tag).filter(([m]) => m !== "eth_getTransactionCount");
    const atHead = stateAt(head);
    for (const [i, [method, params]] of stateAt("pending").entries()) {
      const [pending, verified, node] = await Promise.all([answer(proxy, method, params),
        answer(proxy, ...atHead[i]), answer(anvil, ...atHead[i])]);
      assert.ok("result" in pending, `${method}: ${JSON.stringify(pending)}`);
      assert.deepEqual(comparable(pending.result), comparable(verified.result), method);
      assert.deepEqual(comparable(pending.result), comparable(node.result), method);
    }
  });
  await check("\"earliest\" answers exactly what block 0 answers, and never another block", async () => {
    const zero = byTag("0x0");
    for (const [i, [method, params]] of byTag("earliest").entries()) {
      const [earliest, blockZero] = await Promise.all([answer(proxy, method, params), answer(proxy, ...zero[i])]);
      assert.deepEqual(earliest, blockZero, method);
      // anvil's own first block is numbered as the chain it forked from,
      // so this chain has no block 0 to serve.
      if (earliest.result?.number) assert.equal(earliest.result.number, "0x0", method);
    }
  });
  await check("above the verified head: blocks and their counts null, state reads an error", async () => {
    const far = "0x" + (f.latest + 1000).toString(16);
    const methods = byTag(far).filter(([m]) => m !== "eth_getLogs");
    // What execution servers answer for a block they do not have yet:
    // null for the block methods and the counts. anvil errs for the two
    // counts where geth answers null; the proxy answers as geth.
    const nullAbove = new Set(["eth_getBlockByNumber", "eth_getBlockTransactionCountByNumber",
      "eth_getUncleCountByBlockNumber", "eth_getTransactionByBlockNumberAndIndex", "eth_getBlockReceipts"]);
    const anvilErrs = new Set(["eth_getBlockTransactionCountByNumber", "eth_getUncleCountByBlockNumber"]);
    for (const [method, params] of methods) {
      const [mine, node] = await Promise.all([answer(proxy, method, params), answer(anvil, method, params)]);
      if (nullAbove.has(method)) assert.deepEqual(mine, { result: null }, method);
      else assert.ok("error" in mine, `${method}: ${JSON.stringify(mine)}`);
      assert.equal("result" in node, nullAbove.has(method) && !anvilErrs.has(method), `anvil ${method}: ${JSON.stringify(node)}`);
    }
    // By hash, a block no server has counts nothing, as eth_getBlockByHash
    // answers it.
    const unknown = "0x" + "ab".repeat(32);
    for (const method of ["eth_getBlockByHash", "eth_getBlockTransactionCountByHash", "eth_getUncleCountByBlockHash"]) {
      const params = method === "eth_getBlockByHash" ? [unknown, false] : [unknown];
      assert.deepEqual(await answer(proxy, method, params), { result: null }, method);
    }
    const provider = new JsonRpcProvider(proxy, 1, { staticNetwork: true });
    try {
      assert.equal(await provider.getBlock(f.latest + 1000), null);
    } finally {
      provider.destroy();
    }
  });
  await check("the pending nonce counts the transactions relayed here, never less than the verified nonce", async () => {
    const wallet = new Wallet(DEV_KEY);
    const pendingNonce = async () => Number(await result(proxy, "eth_getTransactionCount", [f.sender, "pending"]));
    const verified = Number(await result(proxy, "eth_getTransactionCount", [f.sender, "latest"]));
    const sign = (nonce) => wallet.signTransaction({ to: "0x" + "67".repeat(20), value: 1n, nonce, gasLimit: 21000n,
      chainId: 1n, maxFeePerGas: 10n ** 10n, maxPriorityFeePerGas: 1n, type: 2 });
    // The first from anvil's own count (earlier sends of this run may have
    // gone elsewhere), the second from the proxy's pending nonce alone.
    const first = Number(await result(anvil, "eth_getTransactionCount", [f.sender, "latest"]));
    assert.ok(first >= verified);
    const raw1 = await sign(first);
    assert.equal(await result(proxy, "eth_sendRawTransaction", [raw1]), keccak256(raw1));
    assert.equal(await pendingNonce(), first + 1);
    const raw2 = await sign(await pendingNonce());
    assert.equal(await result(proxy, "eth_sendRawTransaction", [raw2]), keccak256(raw2));
    assert.equal(await pendingNonce(), first + 2);
    for (const raw of [raw1, raw2]) assert.equal((await minedAt(anvil, keccak256(raw), "a relayed transaction")).status, "0x1");
    // A transaction the server refuses (its nonce is used) is not counted;
    // bytes that are no transaction are refused before any server sees them.
    const refused = await rpc(proxy, "eth_sendRawTransaction", [await sign(verified)]);
    assert.ok(refused.error, JSON.stringify(refused));
    for (const junk of ["0x", "0x1234", "0x02c0", raw1.slice(0, -2)]) {
      const j = await rpc(proxy, "eth_sendRawTransaction", [junk]);
      assert.equal(j.error?.code, -32602, `${junk}: ${JSON.stringify(j)}`);
    }
    assert.equal(await pendingNonce(), first + 2);
    assert.equal(Number(await result(proxy, "eth_getTransactionCount", [f.sender, "latest"])), verified);
    // One table serves every listener.
    const ws = await wsClient(urls.ws);
    try {
      assert.equal(Number((await ws.rpc("eth_getTransactionCount", [f.sender, "pending"])).result), first + 2);
    } finally {
      ws.close();
    }
  });
  // ethers shares identical requests made within 250 ms unless told not to,
  // whatever server it asks: the second send would reuse the first nonce.
  await check("ethers sends twice in a row through the proxy: consecutive nonces, both mined", async () => {
    const provider = new JsonRpcProvider(proxy, 1, { staticNetwork: true, cacheTimeout: -1 });
    try {
      const wallet = new Wallet(DEV_KEY, provider);
      const expected = Number(await result(anvil, "eth_getTransactionCount", [f.sender, "latest"]));
      const a = await wallet.sendTransaction({ to: "0x" + "68".repeat(20), value: 2n });
      const b = await wallet.sendTransaction({ to: "0x" + "68".repeat(20), value: 3n });
      assert.deepEqual([a.nonce, b.nonce], [expected, expected + 1]);
      for (const tx of [a, b]) assert.equal((await minedAt(anvil, tx.hash, "an ethers send")).status, "0x1");
    } finally {
      provider.destroy();
    }
  });
}

// eth_getProof as anvil answers it: an account with storage, its slots
// present and absent, accounts without storage and absent ones, at the head
// and at an older block; viem's getProof through the proxy as through
// anvil; requests that cannot be served refused with the code that says why.
const word = (n) => "0x" + n.toString(16).padStart(64, "0");
async function servedProofs(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url;
  const older = "0x" + f.call.block.toString(16), absent = "0x" + "7a".repeat(20);
  const cases = [
    [f.contract, [word(0), word(1), word(0x77)], "latest"],
    [f.contract, [], older],
    [f.contract, [word(0)], older],
    [f.sender, [], "latest"],
    [f.sender, [word(0), word(3)], "latest"],
    [absent, [], "latest"],
    [absent, [word(0), word(1)], "latest"],
    [f.contract, [word(0), word(0)], "latest"],
  ];
  for (const params of cases) {
    await check(`eth_getProof ${JSON.stringify(params)} equals anvil`, async () => {
      assert.deepEqual(await result(urls.http, "eth_getProof", params), await result(anvil, "eth_getProof", params));
    });
  }
  await check("eth_getProof with keys shorter than 32 bytes: anvil's proofs of their words, each key named as a quantity, " +
      "each proof checked", async () => {
    // The keys as execution servers take them (up to 32 bytes, left-padded)
    // beside 32-byte ones. This anvil refuses short keys, so its answer for
    // their words is the reference; a short key is named back as a quantity
    // ("0x00" -> "0x0"), as the execution-apis exchange shows.
    const given = ["0x0", "0x1", "0x00", "0x01", word(0), word(1), "0x77"];
    for (const block of ["latest", older]) {
      const ours = await result(urls.http, "eth_getProof", [f.contract, given, block]);
      const theirs = await result(anvil, "eth_getProof", [f.contract, given.map((k) => word(BigInt(k))), block]);
      assert.deepEqual(ours.storageProof.map((p) => p.key), ["0x0", "0x1", "0x0", "0x1", word(0), word(1), "0x77"]);
      assert.deepEqual({ ...ours, storageProof: ours.storageProof.map(({ key, ...rest }) => rest) },
        { ...theirs, storageProof: theirs.storageProof.map(({ key, ...rest }) => rest) });
      const trie = new Trie({ useKeyHashing: true });
      const bytes = (h) => Uint8Array.from(Buffer.from(h.slice(2), "hex"));
      for (const [i, p] of ours.storageProof.entries()) {
        const leaf = await trie.verifyProof(bytes(ours.storageHash), bytes(word(BigInt(given[i]))), p.proof.map(bytes));
        const value = leaf === null ? 0n : BigInt("0x" + (Buffer.from(RLP.decode(leaf)).toString("hex") || "0"));
        assert.equal(value, BigInt(p.value), `${given[i]} at ${block}`);
      }
      assert.ok(ours.storageProof.some((p) => BigInt(p.value) !== 0n), "no key holds a value");
    }
  });
  await check("viem's getProof through the proxy equals it through anvil", async () => {
    const ask = (url) => createPublicClient({ chain: mainnet, transport: http(url) })
      .getProof({ address: f.contract, storageKeys: [word(0), word(1)] });
    assert.deepEqual(await ask(urls.http), await ask(anvil));
  });
  await check("eth_getProof: keys that are no 32-byte words, too many keys, missing parameters are refused", async () => {
    const tooMany = Array.from({ length: 257 }, (_, i) => word(i));
    for (const [params, code, message] of [
      [[f.contract, ["0x" + "00".repeat(33)], "latest"], -32602, /^invalid params: /],
      [[f.contract, ["0xzz"], "latest"], -32602, /^invalid params: /],
      [[f.contract, "0x00", "latest"], -32602, /^invalid params: /],
      [[f.contract], -32602, /^invalid params: Expected at least 2 and maximum 3 Json parameter\(s\) but got 1$/],
      [[f.contract, tooMany, "latest"], -32005, /^limit exceeded: eth_getProof asks for 257 storage keys, more than the 256/],
    ]) {
      const j = await rpc(urls.http, "eth_getProof", params);
      assert.ok(j.error, JSON.stringify(params).slice(0, 100));
      assert.equal(j.error.code, code, j.error.message);
      assert.match(j.error.message, message);
    }
    // viem tells the two apart by their codes.
    const client = createPublicClient({ chain: mainnet, transport: http(urls.http, { retryCount: 0 }) });
    const over = await client.getProof({ address: f.contract, storageKeys: tooMany }).then(() => null, (e) => e);
    assert.ok(over?.walk((e) => e instanceof LimitExceededRpcError), over?.message);
    const odd = await client.request({ method: "web3_sha3", params: ["0x123"] }).then(() => null, (e) => e);
    assert.ok(odd?.walk((e) => e instanceof InvalidParamsRpcError), odd?.message);
  });
}

// The state reads with their block tag left out or null: "latest", as the
// API standard and execution servers take them. This anvil refuses the tag
// left out ("invalid length 1, expected tuple variant ... with 2 elements")
// and takes null for "latest", so its answers to null and to "latest" are
// the reference; were it to answer the tag left out, that answer must be
// the same.
async function leftOutBlockTags(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url;
  const reads = [
    ["eth_getBalance", [f.sender]],
    ["eth_getTransactionCount", [f.sender]],
    ["eth_getCode", [f.contract]],
    ["eth_getStorageAt", [f.contract, "0x0"]],
    ["eth_getProof", [f.contract, [word(0), word(1)]]],
  ];
  for (const [method, params] of reads) {
    await check(`${method} ${JSON.stringify(params)} with the block tag left out or null equals anvil's "latest"`, async () => {
      const reference = await result(anvil, method, [...params, null]);
      assert.deepEqual(await result(anvil, method, [...params, "latest"]), reference);
      const direct = await rpc(anvil, method, params);
      if (!direct.error) assert.deepEqual(direct.result, reference);
      assert.deepEqual(await result(urls.http, method, params), reference);
      assert.deepEqual(await result(urls.http, method, [...params, null]), reference);
    });
  }
  await check("a state read with too many parameters, none, or a null address is refused as anvil refuses it", async () => {
    for (const [method, params] of reads) {
      for (const bad of [[...params, "latest", "0x1"], [], [null, ...params.slice(1), "latest"]]) {
        const [ours, theirs] = [await rpc(urls.http, method, bad), await rpc(anvil, method, bad)];
        assert.equal(theirs.error?.code, -32602, `anvil: ${method} ${JSON.stringify(bad)}: ${JSON.stringify(theirs)}`);
        assert.equal(ours.error?.code, -32602, `${method} ${JSON.stringify(bad)}: ${JSON.stringify(ours)}`);
        assert.match(ours.error.message, /^invalid params: /);
      }
    }
  });
}

// The methods a node answers of itself.
async function nodeMethods(urls) {
  await check("net_version, net_listening, web3_clientVersion, web3_sha3, eth_accounts", async () => {
    assert.equal(await result(urls.http, "net_version"), "1");
    assert.equal(await result(urls.http, "net_listening"), true);
    assert.match(await result(urls.http, "web3_clientVersion"), /^Sorvel Verified Proxy v\d+\.\d+\.\d+-[0-9a-f]{8}$/);
    assert.equal(await result(urls.http, "web3_sha3", ["0x68656c6c6f"]), keccak256("0x68656c6c6f"));
    assert.equal(await result(urls.http, "web3_sha3", ["0x"]), keccak256("0x"));
    assert.deepEqual(await result(urls.http, "eth_accounts"), []);
    for (const params of [["0x123"], ["hello"], [], [5]]) {
      const j = await rpc(urls.http, "web3_sha3", params);
      assert.equal(j.error?.code, -32602, JSON.stringify(params));
    }
  });
}

// Each mode alters one field; the proxy must refuse every answer touched by
// it and never pass on an altered value.
// The modes that alter anvil's eth_getProof answers.
const PROOF_LIES = new Set(["balance", "storage", "proofnode", "nonce", "codehash", "storagehash"]);

// A served eth_getProof under a lying server: refused for the contract (its
// storage asked) and for an account of no storage, each key altered or not.
async function proofRefused(urls, chain, mode) {
  const f = chain.facts;
  await check(`lying ${mode}: eth_getProof is refused`, async () => {
    for (const params of [[f.contract, [word(0), word(1)], "latest"], [f.sender, [word(0)], "latest"]]) {
      if (mode === "storage" && params[0] === f.sender) continue;  // no storage to lie about
      let j;
      for (let i = 0; i < 100; i++) {
        j = await rpc(urls.http, "eth_getProof", params);
        if (!j.error || !/out of reach or set aside for now/.test(j.error.data)) break;
      }
      assert.ok(j.error, `an altered proof passed: ${String(JSON.stringify(j.result)).slice(0, 200)}`);
      assert.equal(j.error.code, -32000);
      assert.match(j.error.message, /^verification failed: /, j.error.message);
    }
  });
}

async function lies(chain) {
  const f = chain.facts;
  const callBlock = "0x" + f.call.block.toString(16);
  const probes = {
    balance: ["eth_getBalance", [f.sender, "latest"]],
    storage: ["eth_getStorageAt", [f.contract, "0x0", "latest"]],
    code: ["eth_getCode", [f.contract, "latest"]],
    block: ["eth_getBlockByNumber", [callBlock, false]],
    transaction: ["eth_getBlockByNumber", [callBlock, true]],
    receipt: ["eth_getTransactionReceipt", [f.call.tx]],
    log: ["eth_getLogs", [{ fromBlock: callBlock, toBlock: callBlock, address: f.contract }]],
    proofnode: ["eth_getBalance", ["0x" + "22".repeat(20), "latest"]],
    // A call runs on the header's fields: a lying header refuses it. (A
    // state read needs only the state root, which the light client proved:
    // it is answered from that, below.)
    header: ["eth_call", [{ from: f.sender, to: f.contract, data: "0x01" }, "latest"]],
    nonce: ["eth_getTransactionCount", [f.sender, "latest"]],
    codehash: ["eth_getCode", [f.contract, "latest"]],
    storagehash: ["eth_getStorageAt", [f.contract, "0x0", "latest"]],
  };
  // At "pending" the same verified data answers, and the same lies are refused.
  const atPending = [["nonce", ["eth_getTransactionCount", [f.sender, "pending"]]],
    ["balance", ["eth_getBalance", [f.sender, "pending"]]], ["header", ["eth_getBlockByNumber", ["pending", false]]]];
  for (const [mode, [method, params]] of [...Object.entries(probes), ...atPending]) {
    const p = startProxy([...lcArgs(chain, `${chain.liar.url}/${mode}`), `--trusted-block-root=${chain.trustedRoot}`]);
    const urls = await p.ready;
    const tag = params.includes("pending") ? ' at "pending"' : params.at(-1) === "latest" ? " (and with the tag left out)" : "";
    await check(`lying ${mode}: ${method}${tag} is refused`, async () => {
      // Readiness itself needs no execution data, so the proxy syncs; the
      // "latest" header may already be refused in the header mode.
      const end = Date.now() + 60000;
      let j;
      for (;;) {
        j = await rpc(urls.http, method, params);
        if (!(j.error && /sync first/.test(j.error.data))) break;
        if (Date.now() > end) throw new Error("never synced");
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(j.error, `an altered answer passed: ${JSON.stringify(j.result)}`);
      assert.equal(j.error.code, -32000);
      assert.match(j.error.data, /^(VerificationError|InvalidDataError) -> /, j.error.data);
      assert.match(j.error.message, /^verification failed: /, j.error.message);
      console.log(`     ${mode}: ${j.error.data}`);
      // A state read with its tag left out is one at "latest": refused alike.
      if (params.at(-1) !== "latest") return;
      for (let i = 0; i < 100; i++) {
        j = await rpc(urls.http, method, params.slice(0, -1));
        if (!j.error || !/out of reach or set aside for now/.test(j.error.data)) break;
      }
      assert.ok(j.error, `an altered answer passed with the tag left out: ${JSON.stringify(j.result)}`);
      assert.match(j.error.message, /^verification failed: /, `tag left out: ${j.error.message}`);
    });
    if (PROOF_LIES.has(mode)) await proofRefused(urls, chain, mode);
    if (mode === "header" && !params.includes("pending")) {
      await check("lying header: eth_getBalance is the honest one, proved by the light client's state root", async () => {
        const honest = await result(chain.anvil.url, "eth_getBalance", [f.sender, "latest"]);
        let j;
        for (let i = 0; i < 100; i++) {
          j = await rpc(urls.http, "eth_getBalance", [f.sender, "latest"]);
          if (!j.error || !/out of reach or set aside for now/.test(j.error.data)) break;
        }
        // Refused is safe too (its server sidelined for a while); an answer
        // is only ever anvil's.
        if (!j.error) assert.equal(j.result, honest);
        else assert.match(j.error.message, /^verification failed: /, j.error.message);
      });
    }
    await stopProxy(p);
  }

  // A lie of covered fields is refused; one of labels alone (and of the
  // fee history the proxy never asks for) changes nothing.
  for (const [mode, refusable] of [["feehistory", true], ["feelabels", false]]) {
    const fp = startProxy([...lcArgs(chain, `${chain.liar.url}/${mode}`), `--trusted-block-root=${chain.trustedRoot}`]);
    const furls = await fp.ready;
    // Its blocks may be refused, eth_blockNumber with them: synced is the light client's word.
    for (const end = Date.now() + 60000; (await rpc(furls.http, "eth_syncing")).result !== false;) {
      if (Date.now() > end) throw new Error("never synced");
      await new Promise((r) => setTimeout(r, 100));
    }
    await check(`lying ${mode}: eth_feeHistory is ${refusable ? "refused or " : ""}the honest one`, async () => {
      const count = "0x" + (f.latest - f.transfer.block + 2).toString(16);
      let refused = 0;
      for (const params of [[count, "latest", [0, 50, 100]], ["0x3", "latest", []], ["0x2", "latest", [10.5, 90]]]) {
        const lie = await result(`${chain.liar.url}/${mode}`, "eth_feeHistory", params);
        const honest = await result(chain.anvil.url, "eth_feeHistory", params);
        assert.notDeepEqual(lie, honest);
        let j;
        // A refused answer sidelines the only backend for a few selections.
        for (let i = 0; i < 100; i++) {
          j = await rpc(furls.http, "eth_feeHistory", params);
          if (!j.error || !/out of reach or set aside for now/.test(j.error.data)) break;
        }
        if (j.error && refusable) {
          refused++;
          assert.match(j.error.data, /^(VerificationError|InvalidDataError) -> /, JSON.stringify(j.error));
        } else {
          assert.deepEqual(j.result, honest, `${JSON.stringify(params)}: ${JSON.stringify(j.error ?? j.result)}`);
        }
      }
      console.log(`     ${mode}: ${refused} of 3 refused, the others answered as anvil's honest history`);
    });
    await stopProxy(fp);
  }

  const op = startProxy([...lcArgs(chain, `${chain.liar.url}/outcome`), `--trusted-block-root=${chain.trustedRoot}`]);
  const ourls = await op.ready;
  await waitSynced(ourls.http);
  await check("a failed transaction's status told as 0x2, a state root added: receipts answer anvil's, ethers sees the failure", async () => {
    const block = "0x" + f.reverted.block.toString(16);
    const lie = await result(`${chain.liar.url}/outcome`, "eth_getTransactionReceipt", [f.reverted.tx]);
    assert.equal(lie.status, "0x2");
    for (const [method, params] of [["eth_getTransactionReceipt", [f.reverted.tx]], ["eth_getBlockReceipts", [block]]]) {
      assert.deepEqual(comparable(await result(ourls.http, method, params)),
        comparable(await result(chain.anvil.url, method, params)), method);
    }
    const provider = new JsonRpcProvider(ourls.http, 1, { staticNetwork: true });
    try {
      const rx = await provider.getTransactionReceipt(f.reverted.tx);
      assert.equal(rx.status, 0);
      assert.ok(rx.root == null, rx.root);
    } finally {
      provider.destroy();
    }
  });
  await stopProxy(op);

  // No verified blocks kept: the block's logs, proved while the refused
  // query waits for its answer, would answer the next query themselves.
  const rp = startProxy([...lcArgs(chain, `${chain.liar.url}/refuse`), `--trusted-block-root=${chain.trustedRoot}`,
    "--block-cache-memory=0"]);
  const rurls = await rp.ready;
  await waitSynced(rurls.http);
  await check("a server that refuses a query: its error object reaches the client, and it keeps serving", async () => {
    const anvil = chain.anvil.url;
    for (let i = 0; i < 8; i++) {
      const j = await rpc(rurls.http, "eth_getLogs", [{ fromBlock: callBlock, toBlock: callBlock, address: f.contract }]);
      assert.deepEqual(j.error, REFUSAL);
      assert.deepEqual(comparable(await result(rurls.http, "eth_getBlockByNumber", [callBlock, false])),
        comparable(await result(anvil, "eth_getBlockByNumber", [callBlock, false])));
      const addr = "0x" + (0x3000 + i).toString(16).padStart(40, "0");
      assert.equal(await result(rurls.http, "eth_getBalance", [addr, "latest"]), await result(anvil, "eth_getBalance", [addr, "latest"]));
    }
  });
  await stopProxy(rp);

  // A server that moves a real transaction into a block of its own making
  // (own hash, receipts root and status): at the real height refused, or
  // answered from the chain's own block once that block is proved to list
  // the transaction (never from the made-up one); not known yet above the
  // verified head.
  for (const [mode, refused] of [["fabricated", true], ["fabricated-ahead", false]]) {
    const lp = startProxy([...lcArgs(chain, `${chain.liar.url}/${mode}`), `--trusted-block-root=${chain.trustedRoot}`]);
    const lurls = await lp.ready;
    await waitSynced(lurls.http);
    for (const method of ["eth_getTransactionReceipt", "eth_getTransactionByHash"]) {
      await check(`${mode}: ${method} is ${refused ? "refused or the chain's own" : "null, not known yet"}`, async () => {
        // A refused answer sidelines the only backend for a few selections.
        let j;
        for (let i = 0; i < 100; i++) {
          j = await rpc(lurls.http, method, [f.call.tx]);
          if (!j.error || !/out of reach or set aside for now/.test(j.error.data)) break;
        }
        if (refused && j.result) {
          assert.deepEqual(comparable(j.result), comparable(await result(chain.anvil.url, method, [f.call.tx])),
            "a fabricated block passed");
        } else if (refused) {
          assert.match(j.error?.data, /^VerificationError -> the requested block is not part of the canonical chain/);
        } else {
          assert.deepEqual(j, { jsonrpc: "2.0", id: j.id, result: null });
        }
      });
    }
    await stopProxy(lp);
  }

  const p = startProxy([...lcArgs(chain, chain.anvil.url), `--execution-api-url=${chain.liar.url}/balance`,
    `--trusted-block-root=${chain.trustedRoot}`]);
  const urls = await p.ready;
  await waitSynced(urls.http);
  await check("one honest and one lying backend: no wrong balance, correct answers go on", async () => {
    const want = await result(chain.anvil.url, "eth_getBalance", [f.sender, "latest"]);
    let good = 0;
    for (let i = 0; i < 30; i++) {
      // A new address each time, so the proof cache does not answer.
      const addr = i === 0 ? f.sender : "0x" + (i + 0x1000).toString(16).padStart(40, "0");
      const j = await rpc(urls.http, "eth_getBalance", [addr, "latest"]);
      if (j.error) continue;
      const expect = i === 0 ? want : await result(chain.anvil.url, "eth_getBalance", [addr, "latest"]);
      assert.equal(j.result, expect);
      good++;
    }
    assert.ok(good >= 15, `only ${good} of 30 answered`);
  });
  await stopProxy(p);
}

async function lifecycle(chain) {
  await check("before sync: readiness error and no execution traffic", async () => {
    const p = startProxy([...lcArgs(chain, `${chain.liar.url}/none`), "--trusted-block-root=0x" + "12".repeat(32)]);
    const urls = await p.ready;
    const before = chain.liar.counts.posts;
    const j = await rpc(urls.http, "eth_getBalance", [chain.facts.sender, "latest"]);
    assert.equal(j.error.code, -32000);
    assert.match(j.error.data, /UnavailableDataError -> light client doesn't know the current and next sync committees, sync first/);
    assert.equal(await result(urls.http, "eth_chainId"), "0x1");
    assert.equal(chain.liar.counts.posts, before);
    // Nothing verified yet; the highest block is the execution server's word.
    const head = await result(chain.anvil.url, "eth_blockNumber");
    assert.deepEqual(await result(urls.http, "eth_syncing"), { startingBlock: "0x0", currentBlock: "0x0", highestBlock: head });
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
  });
  await check("SIGTERM and SIGINT stop an idle proxy at once, kept connections open", async () => {
    const times = [];
    for (const signal of ["SIGTERM", "SIGINT", "SIGTERM", "SIGINT"]) {
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`]);
      const urls = await p.ready;
      await waitSynced(urls.http);
      // Kept-alive HTTP and WebSocket clients, and a connection that never
      // sends a request.
      const httpClient = new JsonRpcProvider(urls.http, 1, { staticNetwork: true });
      const wsClient = new WebSocketProvider(urls.ws, 1);
      await httpClient.getBlockNumber();
      await wsClient.getBlockNumber();
      const { hostname, port } = new URL(urls.http);
      const silent = net.connect(Number(port), hostname).on("error", () => {});
      await within(30000, "a silent connection", new Promise((resolve) => silent.on("connect", resolve)));
      const start = performance.now();
      p.proc.kill(signal);
      const e = await p.exited;
      times.push(performance.now() - start);
      httpClient.destroy();
      wsClient.destroy().catch(() => {});
      silent.destroy();
      assert.deepEqual(e, { code: 0, signal: null }, p.output().slice(-4000));
      assert.match(p.output(), new RegExp(`Triggering a shut down\\s.*reason=${signal}`));
      assert.match(p.output(), /Shutdown complete/);
    }
    console.log(`     stop times: ${times.map((t) => `${t.toFixed(0)} ms`).join(", ")}`);
    // Milliseconds when idle; a container stop kills after a 10 s grace.
    assert.ok(times.every((t) => t < 2000), times.join(", "));
  });
  const dir = mkdtempSync(path.join(tmpdir(), "svp-e2e-"));
  try {
    await check("a stop while a light-client round waits: out at once, what it verified kept", async () => {
      // The round verifies the bootstrap and the update, then waits for the
      // finality update, which never comes.
      const waiting = chain.beacon.hold("finality");
      const first = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
        `--data-dir=${dir}/cut`]);
      await first.ready;
      await within(60000, "the round's finality request", waiting);
      const start = performance.now();
      first.proc.kill("SIGTERM");
      const e = await first.exited;
      const took = performance.now() - start;
      chain.beacon.release();
      console.log(`     stop during a round: ${took.toFixed(0)} ms`);
      assert.deepEqual(e, { code: 0, signal: null });
      assert.ok(took < 2000, `${took}`);
      // Without a trusted root the restart can only start from the checkpoint.
      const boots = chain.beacon.requests.bootstrap;
      const second = startProxy([...lcArgs(chain, chain.anvil.url), `--data-dir=${dir}/cut`]);
      const urls = await second.ready;
      assert.equal(await waitSynced(urls.http), "0x" + chain.facts.latest.toString(16));
      assert.equal(chain.beacon.requests.bootstrap, boots);
      assert.match(second.output(), /LC restored from storage/);
      assert.deepEqual(await stopProxy(second), { code: 0, signal: null });
    });
    await check("a data directory keeps the checkpoint: the restart needs no bootstrap", async () => {
      const first = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
        `--data-dir=${dir}/data`]);
      const urls = await first.ready;
      await waitSynced(urls.http);
      assert.deepEqual(await stopProxy(first), { code: 0, signal: null });
      const boots = chain.beacon.requests.bootstrap;
      const second = startProxy([...lcArgs(chain, chain.anvil.url), `--data-dir=${dir}/data`]);
      const urls2 = await second.ready;
      assert.equal(await waitSynced(urls2.http), "0x" + chain.facts.latest.toString(16));
      assert.equal(chain.beacon.requests.bootstrap, boots);
      assert.match(second.output(), /LC restored from storage/);
      assert.deepEqual(await stopProxy(second), { code: 0, signal: null });
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await check("logged URLs keep only scheme, host and port", async () => {
    const secretUrl = chain.anvil.url.replace("http://", "http://user:s3cret@") + "/v2/k3y?apikey=s3cret";
    const p = startProxy([...lcArgs(chain, secretUrl), `--trusted-block-root=${chain.trustedRoot}`]);
    await p.ready;
    await stopProxy(p);
    assert.doesNotMatch(p.output(), /s3cret|k3y/);
    assert.match(p.output(), new RegExp(`Using execution backend, connecting on first call\\s.*url=${chain.anvil.url}/…`));
  });
  await check("an unknown network name ends with status 1", async () => {
    const p = startProxy([...lcArgs(chain, chain.anvil.url), "--network=nosuchnet"]);
    p.ready.catch(() => {});
    assert.equal((await p.exited).code, 1);
  });
}

// eth_call, eth_estimateGas and eth_createAccessList run in the proxy's own
// EVM over proved state: their answers agree with anvil's, and a lying
// server's altered state never reaches a client.
const PRECOMPILES = new Set(Array.from({ length: 0x11 }, (_, i) => "0x" + (i + 1).toString(16).padStart(40, "0")));

// The access list without the entries only the proxy's list keeps: `to`,
// the coinbase and precompiles with no storage keys.
function comparableAccessList(list, keep) {
  return list.filter((p) => p.storageKeys.length > 0 || keep(p.address.toLowerCase()))
    .map((p) => ({ address: p.address.toLowerCase(), storageKeys: [...p.storageKeys].sort() }))
    .sort((a, b) => a.address.localeCompare(b.address));
}

// A sender short of the value: ethers reports INSUFFICIENT_FUNDS through the
// proxy, from a send it estimates itself (no gas price) as against anvil,
// and from an estimate at a gas price (the value at or above the balance),
// which geth refuses "insufficient funds for transfer" and anvil estimates
// without looking at the balance.
async function insufficientFunds(proxy, anvil) {
  const empty = Wallet.createRandom();
  const to = "0x" + "69".repeat(20);
  const attempts = {
    "sendTransaction": { anvil: true, run: (provider) => empty.connect(provider).sendTransaction({ to, value: 1n }) },
    "estimateGas at a gas price": { anvil: false,
      run: (provider) => provider.estimateGas({ from: empty.address, to, value: 1n, gasPrice: 10n ** 9n }) },
  };
  for (const [url, server] of [[proxy, "the proxy"], [anvil, "anvil"]]) {
    await check(`ethers reports INSUFFICIENT_FUNDS for a sender short of the value, through ${server}`, async () => {
      const provider = new JsonRpcProvider(url, 1, { staticNetwork: true, cacheTimeout: -1 });
      try {
        for (const [name, attempt] of Object.entries(attempts)) {
          if (url === anvil && !attempt.anvil) continue;
          await assert.rejects(attempt.run(provider),
            (e) => e.code === "INSUFFICIENT_FUNDS" || assert.fail(`${name}: ${e.code} ${e.message}`));
        }
      } finally {
        provider.destroy();
      }
    });
  }
}

async function calls(chain) {
  const f = chain.facts, c = f.calls, anvil = chain.anvil.url;
  const token = new Interface(c.abi.Token), reader = new Interface(c.abi.Reader), slots = new Interface(c.abi.Slots);
  const vault = new Interface(c.abi.Vault);
  const other = "0x" + "77".repeat(20), poor = "0x" + "99".repeat(20);
  const cases = {
    "balanceOf": { to: c.token, data: token.encodeFunctionData("balanceOf", [f.sender]) },
    "transfer simulation": { from: f.sender, to: c.token, data: token.encodeFunctionData("transfer", [other, 1000n]) },
    "a contract reading another's storage": { to: c.reader, data: reader.encodeFunctionData("balanceIn", [c.token, f.sender]) },
    "600 storage slots": { to: c.slots, data: slots.encodeFunctionData("sum", [600n]) },
  };
  const p = startProxy([...lcArgs(chain, `${chain.liar.url}/none`), `--trusted-block-root=${chain.trustedRoot}`]);
  const urls = await p.ready;
  await waitSynced(urls.http);

  await check("a cold eth_call of a token transfer: backend requests beside the state it touches", async () => {
    const before = { ...chain.liar.counts.methods };
    const tx = { from: f.sender, to: c.token, data: token.encodeFunctionData("transfer", [other, 5n]) };
    assert.equal(await result(urls.http, "eth_call", [tx, "latest"]), await result(anvil, "eth_call", [tx, "latest"]));
    const used = Object.fromEntries(Object.entries(chain.liar.counts.methods)
      .map(([m, n]) => [m, n - (before[m] ?? 0)]).filter(([, n]) => n > 0));
    const al = (await result(anvil, "eth_createAccessList", [tx, "latest"])).accessList;
    const accounts = new Set([f.sender, c.token, ...al.map((x) => x.address.toLowerCase())]);
    accounts.delete(undefined);
    const slotCount = al.reduce((n, x) => n + x.storageKeys.length, 0);
    const total = Object.values(used).reduce((a, b) => a + b, 0);
    console.log(`     cold token transfer: ${total} backend requests ${JSON.stringify(used)}; ` +
      `${accounts.size} accounts (${[...accounts].join(", ")}), ${slotCount} slots`);
    assert.ok(total > 0);
  });
  await check("a cached eth_call of balanceOf asks the server nothing, access list included", async () => {
    const tx = cases.balanceOf;
    const want = await result(anvil, "eth_call", [tx, "latest"]);
    assert.equal(await result(urls.http, "eth_call", [tx, "latest"]), want);
    const before = { ...chain.liar.counts.methods };
    for (let i = 0; i < 5; i++) assert.equal(await result(urls.http, "eth_call", [tx, "latest"]), want);
    assert.deepEqual(chain.liar.counts.methods, before);
  });
  for (const [name, tx] of Object.entries(cases)) {
    await check(`eth_call: ${name} equals anvil`, async () => {
      assert.deepEqual(await result(urls.http, "eth_call", [tx, "latest"]), await result(anvil, "eth_call", [tx, "latest"]));
    });
    await check(`eth_estimateGas: ${name} within anvil's search tolerance`, async () => {
      const ours = BigInt(await result(urls.http, "eth_estimateGas", [tx, "latest"]));
      const theirs = BigInt(await result(anvil, "eth_estimateGas", [tx, "latest"]));
      console.log(`     ${name}: proxy ${ours}, anvil ${theirs}`);
      // The proxy's bisection ends at the least gas that runs; a search that
      // stops within 1.5% of its bounds answers at most that much more.
      assert.ok(ours <= theirs && (theirs - ours) * 1000n <= theirs * 15n, `${ours} vs ${theirs}`);
    });
    await check(`eth_createAccessList: ${name} agrees with anvil`, async () => {
      const ours = await result(urls.http, "eth_createAccessList", [tx, "latest"]);
      const theirs = await result(anvil, "eth_createAccessList", [tx, "latest"]);
      const coinbase = (await result(anvil, "eth_getBlockByNumber", ["latest", false])).miner.toLowerCase();
      const onlyOurs = (a) => a === tx.to || a === coinbase || PRECOMPILES.has(a);
      const keepAll = () => true;
      assert.deepEqual(comparableAccessList(ours.accessList, (a) => !onlyOurs(a)),
        comparableAccessList(theirs.accessList, keepAll));
      const extra = ours.accessList.filter((x) => !theirs.accessList.some((y) => y.address.toLowerCase() === x.address.toLowerCase()));
      console.log(`     ${name}: gasUsed proxy ${BigInt(ours.gasUsed)}, anvil ${BigInt(theirs.gasUsed)}; ` +
        `only in the proxy's list: ${extra.map((x) => x.address).join(", ") || "nothing"}`);
      assert.equal(ours.error, undefined);
    });
  }
  await check("a call out of gas or below its intrinsic cost answers in the execution servers' words", async () => {
    // anvil words these its own way (-32603 "EVM error OutOfGas", -32000
    // "intrinsic gas too high -- CallGasCostMoreThanGasLimit"); the proxy
    // answers as the execution servers wallets mostly meet, code -32000.
    const sum = slots.encodeFunctionData("sum", [600n]);
    const rows = [
      { what: "out of gas", tx: { from: f.sender, to: c.slots, data: sum, gas: "0x7530" }, want: "out of gas" },
      { what: "below the intrinsic cost", tx: { from: f.sender, to: c.slots, data: sum, gas: "0x4e20" },
        want: /^intrinsic gas too low: have 20000, want \d+$/ },
    ];
    for (const { what, tx, want } of rows) {
      const theirs = await rpc(anvil, "eth_call", [tx, "latest"]);
      assert.ok(theirs.error, `${what}: anvil answered ${JSON.stringify(theirs)}`);
      for (const method of ["eth_call", "eth_createAccessList"]) {
        if (method === "eth_createAccessList" && what === "out of gas") continue;  // its `error` field, not an error
        const ours = await rpc(urls.http, method, [tx, "latest"]);
        assert.ok(ours.error, `${what}, ${method}: answered ${JSON.stringify(ours)}`);
        assert.equal(ours.error.code, -32000, `${what}, ${method}: ${JSON.stringify(ours.error)}`);
        if (typeof want === "string") assert.equal(ours.error.message, want);
        else assert.match(ours.error.message, want);
      }
      console.log(`     ${what}: anvil ${JSON.stringify(theirs.error)}`);
    }
  });
  await check("the zero address is an account like any other: a call reading its balance equals anvil", async () => {
    // Without a sender too: the zero address is then also the caller.
    for (const tx of [{ to: f.zeroReader }, { from: f.sender, to: f.zeroReader }]) {
      const ours = await result(urls.http, "eth_call", [tx, "latest"]);
      assert.equal(ours, await result(anvil, "eth_call", [tx, "latest"]));
      assert.ok(BigInt(ours) >= 10n ** 18n, ours);
    }
  });
  await check("the block context: calls at four block tags see anvil's block values and hashes", async () => {
    // The call runs in the named block itself: a contract sees that block's
    // number, time, coinbase, gas limit, fees and randomness, the hashes of
    // the blocks before it, and none of its own or later ones.
    const probe = new Interface(c.abi.BlockProbe);
    const blockOf = async (tag) => result(anvil, "eth_getBlockByNumber", [tag, false]);
    const hexOf = (n) => "0x" + n.toString(16);
    // [the proxy's tag, anvil's tag (its "finalized" is another block), the block's number]
    const tags = [["latest", "latest", f.latest], ["finalized", hexOf(f.latest - 1), f.latest - 1],
      [hexOf(f.latest - 2), hexOf(f.latest - 2), f.latest - 2]];
    const byHash = { blockHash: (await blockOf(hexOf(f.latest - 3))).hash };
    tags.push([byHash, byHash, f.latest - 3]);
    assert.notEqual(await result(anvil, "eth_getCode", [c.probe, hexOf(f.latest - 3)]), "0x");
    const firstBlock = f.transfer.block - 1;  // anvil's first block: no block before it has a real hash
    for (const [tag, anvilTag, n] of tags) {
      const call = (data) => ({ to: c.probe, data });
      const numbers = [n - 1, n - 2, firstBlock, n, n + 1, n + 2].map(BigInt);
      for (const data of [probe.encodeFunctionData("context"), probe.encodeFunctionData("hashes", [numbers]),
        probe.encodeFunctionData("work")]) {
        const ours = await result(urls.http, "eth_call", [call(data), tag]);
        assert.equal(ours, await result(anvil, "eth_call", [call(data), anvilTag]), `${JSON.stringify(tag)} ${data.slice(0, 10)}`);
      }
      const ctx = probe.decodeFunctionResult("context", await result(urls.http, "eth_call", [call(probe.encodeFunctionData("context")), tag]));
      assert.equal(ctx.number, BigInt(n));
      const work = call(probe.encodeFunctionData("work"));
      const ours = BigInt(await result(urls.http, "eth_estimateGas", [work, tag]));
      const theirs = BigInt(await result(anvil, "eth_estimateGas", [work, anvilTag]));
      assert.ok(ours <= theirs && (theirs - ours) * 1000n <= theirs * 15n, `${JSON.stringify(tag)}: ${ours} vs ${theirs}`);
      const read = call(probe.encodeFunctionData("slotOfBlock"));
      const list = (await result(urls.http, "eth_createAccessList", [read, tag])).accessList;
      assert.deepEqual(comparableAccessList(list, () => false),
        comparableAccessList((await result(anvil, "eth_createAccessList", [read, anvilTag])).accessList, () => true));
      console.log(`     ${JSON.stringify(tag)}: number ${ctx.number}, base fee ${ctx.baseFee}, work gas ${ours} (anvil ${theirs})`);
    }
  });
  const reverts = {
    "Error(string)": { from: poor, to: c.token, data: token.encodeFunctionData("transfer", [other, 1n]) },
    "custom error": { from: f.sender, to: c.vault, data: vault.encodeFunctionData("withdraw", [150n]) },
  };
  await check("a revert answers as anvil does: code 3, its reason and its data, for eth_call and eth_estimateGas", async () => {
    for (const [name, tx] of Object.entries(reverts)) {
      for (const method of ["eth_call", "eth_estimateGas"]) {
        const theirs = (await rpc(anvil, method, [tx, "latest"])).error;
        const ours = (await rpc(urls.http, method, [tx, "latest"])).error;
        assert.ok(theirs && ours, `${name} ${method}: ${JSON.stringify(ours)} / ${JSON.stringify(theirs)}`);
        assert.equal(ours.code, 3);
        assert.equal(ours.code, theirs.code);
        assert.equal(ours.data, theirs.data);
        // anvil spells a custom error's selector and arguments into its
        // message; execution servers at large answer "execution reverted".
        assert.equal(ours.message, name === "custom error" ? "execution reverted" : theirs.message);
      }
    }
    const decode = async (u) => decodeErrorResult({ abi: c.abi.Vault,
      data: (await rpc(u, "eth_call", [reverts["custom error"], "latest"])).error.data });
    const decoded = await decode(urls.http);
    assert.deepEqual(decoded, await decode(anvil));
    assert.equal(decoded.errorName, "InsufficientBalance");
    assert.deepEqual(decoded.args, [100n, 150n]);
    const al = await result(urls.http, "eth_createAccessList", [reverts["Error(string)"], "latest"]);
    assert.ok(al.error, "the access list carries the run's error");
  });
  await check("a sender that cannot pay gas times price plus value is refused", async () => {
    const tx = { from: poor, to: c.token, value: "0x1", gasPrice: "0x3b9aca00" };
    const j = await rpc(urls.http, "eth_call", [tx, "latest"]);
    assert.equal(j.error.code, -32000);
    assert.equal(j.error.message, "insufficient funds for gas * price + value");
    assert.equal(j.error.data, "FrontendError -> insufficient funds for gas * price + value");
  });
  await check("a sender who can pay for less than the default gas: estimates over the state the call reads equal anvil's", async () => {
    // The fetch run at 50,000,000 gas stops at the funds check; the
    // estimate's trials at what the sender can pay reach the token's and
    // the slots' storage all the same.
    const bal = BigInt(await result(anvil, "eth_getBalance", [f.sender, "latest"]));
    const hexOf = (n) => "0x" + n.toString(16);
    const xfer = { from: f.sender, to: c.token, data: token.encodeFunctionData("transfer", [other, 1000n]) };
    const sum = { from: f.sender, to: c.slots, data: slots.encodeFunctionData("sum", [600n]) };
    const fees = (price) => [{ gasPrice: hexOf(price) }, { maxFeePerGas: hexOf(price), maxPriorityFeePerGas: hexOf(price) }];
    for (const [name, tx, affordable] of [["transfer", xfer, 1000000n], ["sum(600)", sum, 4000000n]]) {
      for (const fee of fees(bal / affordable)) {
        const args = [{ ...tx, ...fee }, "latest"];
        const ours = BigInt(await result(urls.http, "eth_estimateGas", args));
        const theirs = BigInt(await result(anvil, "eth_estimateGas", args));
        console.log(`     ${name} with ${Object.keys(fee).join(", ")} at balance/${affordable}: proxy ${ours}, anvil ${theirs}`);
        assert.ok(ours <= theirs && (theirs - ours) * 1000n <= theirs * 15n, `${name}: ${ours} vs ${theirs}`);
      }
    }
    // sum(600) needs more than a million gas: both refuse.
    for (const fee of fees(bal / 1000000n)) {
      const args = [{ ...sum, ...fee }, "latest"];
      assert.ok((await rpc(anvil, "eth_estimateGas", args)).error);
      const ours = await rpc(urls.http, "eth_estimateGas", args);
      assert.ok(ours.error, JSON.stringify(ours));
    }
  });
  await check("a call from an account to itself sees its proved balance, in both fetch modes", async () => {
    const self = { from: f.sender, to: f.sender, value: "0x1" };
    const theirs = await result(anvil, "eth_call", [self, "latest"]);
    assert.equal(theirs, "0x");
    for (const optimistic of [true, false]) assert.equal(await result(urls.http, "eth_call", [self, "latest", null, null, optimistic]), theirs);
    assert.equal(await result(urls.http, "eth_estimateGas", [self, "latest"]), await result(anvil, "eth_estimateGas", [self, "latest"]));
  });
  await stateOverrides(chain, urls);
  for (const [name, url] of [["HTTP", urls.http], ["WebSocket", urls.ws]]) {
    await check(`ethers contract calls over ${name}`, async () => {
      const provider = name === "HTTP" ? new JsonRpcProvider(url, 1, { staticNetwork: true }) : new WebSocketProvider(url, 1);
      try {
        const t = new Contract(c.token, c.abi.Token, provider);
        assert.equal(await t.balanceOf(f.sender), 10n ** 24n);
        assert.equal(await t.transfer.staticCall(other, 7n, { from: f.sender }), true);
        await assert.rejects(t.transfer.staticCall(other, 7n, { from: poor }));
        const r = new Contract(c.reader, c.abi.Reader, provider);
        assert.deepEqual([...(await r.balanceIn(c.token, f.sender))], [10n ** 24n, 10n ** 24n]);
        // The proxy's eth_estimateGas takes the block tag as a required
        // parameter, which ethers' own estimateGas never sends.
        const tx = await t.transfer.populateTransaction(other, 7n, { from: f.sender });
        assert.ok(BigInt(await provider.send("eth_estimateGas", [{ from: tx.from, to: tx.to, data: tx.data }, "latest"])) > 21000n);
      } finally {
        await provider.destroy();
      }
    });
    await check(`a custom error decodes from the proxy's answer as from anvil's over ${name} (ethers, viem)`, async () => {
      const provider = name === "HTTP" ? new JsonRpcProvider(url, 1, { staticNetwork: true }) : new WebSocketProvider(url, 1);
      const theirsProvider = new JsonRpcProvider(anvil, 1, { staticNetwork: true });
      const client = createPublicClient({ chain: mainnet, transport: name === "HTTP" ? http(url) : webSocket(url) });
      const theirsClient = createPublicClient({ chain: mainnet, transport: http(anvil) });
      try {
        const refusal = async (p, how) => {
          const v = new Contract(c.vault, c.abi.Vault, p);
          try {
            await v.withdraw[how](150n, { from: f.sender });
          } catch (e) {
            // ethers decodes a call's revert itself; an estimate's data goes
            // through the contract's interface.
            const revert = how === "staticCall" ? e.revert : e.data && v.interface.parseError(e.data);
            return { name: revert?.name, args: revert?.args && [...revert.args], data: e.data };
          }
          throw new Error(`withdraw.${how} did not revert`);
        };
        for (const how of ["staticCall", "estimateGas"]) {
          const ours = await refusal(provider, how);
          assert.deepEqual(ours, { name: "InsufficientBalance", args: [100n, 150n], data: ours.data });
          assert.deepEqual(ours, await refusal(theirsProvider, how));
        }
        const viemRefusal = async (cl) => {
          try {
            await cl.simulateContract({ address: c.vault, abi: c.abi.Vault, functionName: "withdraw", args: [150n], account: f.sender });
          } catch (e) {
            const reverted = e.walk((x) => x.name === "ContractFunctionRevertedError");
            return { errorName: reverted?.data?.errorName, args: reverted?.data?.args };
          }
          throw new Error("simulateContract did not revert");
        };
        assert.deepEqual(await viemRefusal(client), { errorName: "InsufficientBalance", args: [100n, 150n] });
        assert.deepEqual(await viemRefusal(client), await viemRefusal(theirsClient));
      } finally {
        await provider.destroy();
        theirsProvider.destroy();
        if (name === "WebSocket") await (await client.transport.getRpcClient()).close();
      }
    });
    await check(`viem contract reads and access lists over ${name}`, async () => {
      const client = createPublicClient({ chain: mainnet, transport: name === "HTTP" ? http(url) : webSocket(url) });
      assert.equal(await client.readContract({ address: c.slots, abi: c.abi.Slots, functionName: "sum", args: [600n] }),
        600n * 601n / 2n);
      const al = await client.createAccessList({ account: f.sender, to: c.token,
        data: token.encodeFunctionData("transfer", [other, 1n]) });
      assert.ok(al.accessList.some((x) => x.address.toLowerCase() === c.token && x.storageKeys.length === 2));
      assert.ok(await client.estimateGas({ account: f.sender, to: c.token, blockTag: "latest",
        data: token.encodeFunctionData("transfer", [other, 1n]) }) > 21000n);
      if (name === "WebSocket") await (await client.transport.getRpcClient()).close();
    });
  }
  await creations(chain, urls);
  await insufficientFunds(urls.http, anvil);
  await stopProxy(p);

  // Altered storage or code, or an account told with another nonce, code
  // hash or storage root (with code and storage proofs to match): the proof
  // or code-hash check fails inside the EVM's fetch, and the call is refused.
  for (const mode of ["storage", "code", "proofnode", "nonce", "codehash", "storagehash"]) {
    const lp = startProxy([...lcArgs(chain, `${chain.liar.url}/${mode}`), `--trusted-block-root=${chain.trustedRoot}`]);
    const lurls = await lp.ready;
    await check(`lying ${mode}: no call answer passes`, async () => {
      const end = Date.now() + 60000;
      for (const [name, tx] of Object.entries(cases)) {
        let j;
        for (;;) {
          j = await rpc(lurls.http, "eth_call", [tx, "latest"]);
          if (!(j.error && /sync first/.test(j.error.data))) break;
          if (Date.now() > end) throw new Error("never synced");
          await new Promise((r) => setTimeout(r, 200));
        }
        assert.ok(j.error, `${name}: an answer over altered state passed: ${j.result}`);
        assert.match(j.error.data, /^VerificationError -> contract call failed -> Unable to get /, j.error.data);
        const est = await rpc(lurls.http, "eth_estimateGas", [tx, "latest"]);
        assert.ok(est.error, `${name}: an estimate over altered state passed: ${est.result}`);
        const al = await rpc(lurls.http, "eth_createAccessList", [tx, "latest"]);
        assert.ok(al.error, `${name}: an access list over altered state passed: ${JSON.stringify(al.result)}`);
      }
      if (mode === "nonce" || mode === "proofnode") {
        // A creation's address comes from its sender's nonce: a lie about
        // the sender's account is refused before any run.
        const j = await rpc(lurls.http, "eth_call", [{ from: f.sender, data: "0x3060005260206000f3" }, "latest"]);
        assert.ok(j.error, `a creation over an altered sender passed: ${j.result}`);
        assert.match(j.error.data, /^VerificationError -> contract call failed -> Unable to get account/, j.error.data);
      }
      console.log(`     ${mode}: ${(await rpc(lurls.http, "eth_call", [cases["balanceOf"], "latest"])).error.data}`);
    });
    await stopProxy(lp);
  }
}

// eth_call's third parameter, the state override set, as anvil applies it:
// code and storage slots of an address, balances, a token's whole storage
// replaced; viem's stateOverride; eth_estimateGas with one; the sets anvil
// refuses. The proxy's own flag comes fourth.
async function stateOverrides(chain, urls) {
  const f = chain.facts, c = f.calls, anvil = chain.anvil.url;
  const token = new Interface(c.abi.Token);
  const fresh = "0x" + "5c".repeat(20), payer = "0x" + "5d".repeat(20);
  const slot = (n) => "0x" + n.toString(16).padStart(64, "0");
  const SLOAD0 = "0x60005460005260206000f3";         // return SLOAD(0)
  const CALLER_BALANCE = "0x3331600052" + "60206000f3";  // return BALANCE(CALLER)
  const cases = {
    "code and a storage slot of one address (stateDiff)":
      [{ to: fresh }, { [fresh]: { code: SLOAD0, stateDiff: { [slot(0)]: slot(0xabcdef) } } }],
    "code and all storage of one address (state)":
      [{ to: fresh }, { [fresh]: { code: SLOAD0, state: { [slot(0)]: slot(7), [slot(1)]: slot(8) } } }],
    "a caller's balance and nonce":
      [{ from: payer, to: fresh }, { [fresh]: { code: CALLER_BALANCE }, [payer]: { balance: "0x1234", nonce: "0x5" } }],
    "a token's balance slots replaced by none (state)":
      [{ to: c.token, data: token.encodeFunctionData("balanceOf", [f.sender]) }, { [c.token]: { state: {} } }],
    "another slot of the token changed: balanceOf as on the chain":
      [{ to: c.token, data: token.encodeFunctionData("balanceOf", [f.sender]) },
        { [fresh]: { code: SLOAD0 }, [c.token]: { stateDiff: { [slot(99)]: slot(1) } } }],
    "an empty set": [{ to: c.token, data: token.encodeFunctionData("balanceOf", [f.sender]) }, {}],
  };
  for (const [name, [tx, set]] of Object.entries(cases)) {
    await check(`eth_call with a state override: ${name} equals anvil`, async () => {
      const theirs = await result(anvil, "eth_call", [tx, "latest", set]);
      assert.equal(await result(urls.http, "eth_call", [tx, "latest", set]), theirs);
      for (const optimistic of [false, true])
        assert.equal(await result(urls.http, "eth_call", [tx, "latest", set, null, optimistic]), theirs);
    });
  }
  await check("the override changes the answer: without it the proxy answers the chain, as anvil does", async () => {
    const [tx, set] = cases["code and a storage slot of one address (stateDiff)"];
    assert.equal(await result(urls.http, "eth_call", [tx, "latest", set]), slot(0xabcdef));
    assert.equal(await result(urls.http, "eth_call", [tx, "latest"]), await result(anvil, "eth_call", [tx, "latest"]));
  });
  await check("viem's call with stateOverride through the proxy equals it through anvil", async () => {
    const ask = (url) => createPublicClient({ chain: mainnet, transport: http(url) }).call({
      to: fresh, stateOverride: [{ address: fresh, code: SLOAD0, stateDiff: [{ slot: slot(0), value: slot(42) }] }] });
    const ours = await ask(urls.http);
    assert.deepEqual(ours, await ask(anvil));
    assert.equal(ours.data, slot(42));
  });
  await check("eth_estimateGas with a state override within anvil's search tolerance", async () => {
    const [tx, set] = cases["code and a storage slot of one address (stateDiff)"];
    const ours = BigInt(await result(urls.http, "eth_estimateGas", [tx, "latest", set]));
    const theirs = BigInt(await result(anvil, "eth_estimateGas", [tx, "latest", set]));
    assert.ok(ours <= theirs && (theirs - ours) * 1000n <= theirs * 15n, `${ours} vs ${theirs}`);
  });
  await check("eth_createAccessList with a state override reads the overridden slot", async () => {
    const [tx, set] = cases["code and a storage slot of one address (stateDiff)"];
    const al = await result(urls.http, "eth_createAccessList", [tx, "latest", set]);
    assert.equal(al.error, undefined);
    assert.ok(BigInt(al.gasUsed) > 21000n, al.gasUsed);
  });
  await check("override sets anvil refuses are refused (-32602), and a flag in the set's place too", async () => {
    for (const set of [{ [fresh]: { state: {}, stateDiff: {} } }, { [fresh]: { code: SLOAD0, balanse: "0x1" } }, true]) {
      assert.equal((await rpc(anvil, "eth_call", [{ to: fresh }, "latest", set])).error?.code, -32602, JSON.stringify(set));
      const ours = await rpc(urls.http, "eth_call", [{ to: fresh }, "latest", set]);
      assert.equal(ours.error?.code, -32602, JSON.stringify(ours));
      assert.match(ours.error.message, /stateOverrides/, ours.error.message);
    }
  });
}

// Calls without `to` run their init code at the address of the sender's
// proved nonce: the deployed code, the gas of a deployment and its access
// list agree with anvil's, for code in `data` or `input`, with or without a
// sender, and from ethers' and viem's own deploy data.
async function creations(chain, urls) {
  const f = chain.facts, anvil = chain.anvil.url;
  const art = compileCallTargets();
  const deployData = async (name, args = []) =>
    (await new ContractFactory(art[name].abi, art[name].bytecode).getDeployTransaction(...args)).data;
  const cases = {
    "Token(10^24), its constructor writing storage": { from: f.sender, data: await deployData("Token", [10n ** 24n]) },
    "Reader, init code in input": { from: f.sender, input: await deployData("Reader") },
    "Vault without a sender": { data: await deployData("Vault") },
    "init code answering its own address": { from: f.sender, data: "0x3060005260206000f3" },
    "no init code": { from: f.sender },
  };
  for (const [name, tx] of Object.entries(cases)) {
    await check(`a creation (${name}): eth_call, eth_estimateGas and eth_createAccessList as anvil answers`, async () => {
      const code = await result(urls.http, "eth_call", [tx, "latest"]);
      assert.equal(code, await result(anvil, "eth_call", [tx, "latest"]));
      const ours = BigInt(await result(urls.http, "eth_estimateGas", [tx, "latest"]));
      const theirs = BigInt(await result(anvil, "eth_estimateGas", [tx, "latest"]));
      assert.ok(ours <= theirs && (theirs - ours) * 1000n <= theirs * 15n, `${ours} vs ${theirs}`);
      const al = await result(urls.http, "eth_createAccessList", [tx, "latest"]);
      const anvilAl = await result(anvil, "eth_createAccessList", [tx, "latest"]);
      assert.deepEqual(comparableAccessList(al.accessList, () => true), comparableAccessList(anvilAl.accessList, () => true));
      console.log(`     ${name}: ${(code.length - 2) / 2} bytes of code, gas proxy ${ours}, anvil ${theirs}; ` +
        `${al.accessList.length} access list entries`);
    });
  }
  await check("a creation that reverts answers as anvil does, code 3 and its data", async () => {
    const tx = { from: f.sender, data: "0x60006000fd" };
    for (const method of ["eth_call", "eth_estimateGas"]) {
      const ours = (await rpc(urls.http, method, [tx, "latest"])).error, theirs = (await rpc(anvil, method, [tx, "latest"])).error;
      assert.deepEqual({ code: ours?.code, data: ours?.data }, { code: theirs.code, data: theirs.data }, method);
    }
  });
  await check("init code above the fork's limit is refused, as anvil refuses it", async () => {
    const tx = { from: f.sender, data: "0x" + "00".repeat(49153) };
    for (const method of ["eth_call", "eth_estimateGas", "eth_createAccessList"]) {
      assert.match((await rpc(anvil, method, [tx, "latest"])).error?.message ?? "", /max initcode size exceeded/, method);
      const ours = await rpc(urls.http, method, [tx, "latest"]);
      assert.match(ours.error?.data ?? JSON.stringify(ours), /max initcode size exceeded/, method);
    }
    assert.equal(await result(urls.http, "eth_call", [{ ...tx, data: "0x" + "00".repeat(49152) }, "latest"]), "0x");
  });
  await check("viem's call and estimateGas of a deployment equal anvil's", async () => {
    const data = await deployData("Token", [5n]);
    const [ours, theirs] = [urls.http, anvil].map((u) => createPublicClient({ chain: mainnet, transport: http(u) }));
    const args = { account: f.sender, data, blockTag: "latest" };
    assert.deepEqual(await ours.call(args), await theirs.call(args));
    const gas = await ours.estimateGas(args);
    const anvilGas = await theirs.estimateGas(args);
    assert.ok(gas <= anvilGas && (anvilGas - gas) * 1000n <= anvilGas * 15n, `${gas} vs ${anvilGas}`);
  });
}

// A network of our own, described by its network directory: the light
// client must take that network's genesis time (its clock runs, nothing is
// frozen, and mainnet's time would put it in another sync-committee period)
// and its genesis validators root (the sync committee signed under it).
async function network(chain) {
  const net = chain.network, f = chain.facts;
  const args = [`--execution-api-url=${chain.anvil.url}`, `--beacon-api-url=${chain.beacon.url}`,
    `--network=${net.dir}`, `--data-dir=${net.dir}/../data`];
  await check("a custom network directory: its own genesis, synced and verified answers", async () => {
    const p = startProxy([...args, `--trusted-block-root=${chain.trustedRoot}`]);
    const urls = await p.ready;
    assert.equal(await waitSynced(urls.http), "0x" + f.latest.toString(16));
    for (const [method, params] of [["eth_getBalance", [f.sender, "latest"]], ["eth_getCode", [f.contract, "latest"]]])
      assert.equal(await result(urls.http, method, params), await result(chain.anvil.url, method, params));
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
  });
  await check("a custom network's checkpoint is kept in the data directory", async () => {
    const boots = chain.beacon.requests.bootstrap;
    const p = startProxy(args);
    const urls = await p.ready;
    assert.equal(await waitSynced(urls.http), "0x" + f.latest.toString(16));
    assert.equal(chain.beacon.requests.bootstrap, boots);
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
  });
  await check("a network directory without its genesis state ends with status 1", async () => {
    const bare = `${net.dir}-bare`;
    mkdirSync(bare);
    cpSync(`${net.dir}/config.yaml`, `${bare}/config.yaml`);
    const p = startProxy([...lcArgs(chain, chain.anvil.url), `--network=${bare}`]);
    p.ready.catch(() => {});
    assert.equal((await p.exited).code, 1);
  });
}

// Every method against a strict server, which refuses explicit null and
// unknown members: the same answers as against anvil.
async function strict(chain) {
  await check("the strict server refuses an explicit null member", async () => {
    const j = await rpc(`${chain.liar.url}/strict`, "eth_getLogs", [{ fromBlock: "0x1", blockHash: null }]);
    assert.equal(j.error.code, -32602);
  });
  const before = chain.liar.counts.refused;
  await serve(chain, `${chain.liar.url}/strict`);
  await check("the proxy sent the strict server nothing it refused", async () => {
    assert.equal(chain.liar.counts.refused, before);
  });
}

// The light client over the consensus peer-to-peer network instead of the
// beacon REST server: JS consensus nodes serve the same objects, the proxy
// finds them from a bootstrap file of their records, and every named check
// of the REST rig holds.
async function p2p(chain) {
  const dir = mkdtempSync(path.join(tmpdir(), "svp-e2e-p2p-"));
  step("p2p: the consensus nodes");
  const lcNodes = await startLcNodes(chain, dir);
  // The peer ids of the proxies that sent the main nodes a status request.
  const peerIds = () => new Set(lcNodes.nodes.flatMap((n) => n.events.filter((e) => e.event === "status").map((e) => e.peer)));
  try {
    await check("the consensus nodes serve the REST rig's objects under the clock's fork digest", async () => {
      for (const n of lcNodes.nodes) {
        assert.equal(n.info.trustedRoot, chain.trustedRoot);
        assert.equal(n.info.digest, "ad532ceb");  // mainnet's electra digest
      }
      const lines = readFileSync(lcNodes.enrFile, "utf8").split("\n").filter((l) => l.startsWith("enr:"));
      assert.deepEqual(lines, lcNodes.nodes.map((n) => n.info.enr));
    });
    await check('a request before any peer has connected answers "Not enough peers in pool"', async () => {
      const lone = await deadBootstrapFile(path.join(dir, "lone.txt"));
      const p = startProxy([...(await p2pArgs(chain, chain.anvil.url, lone)), `--trusted-block-root=${chain.trustedRoot}`]);
      const urls = await p.ready;
      const failed = await syncFailure(p, null, 30000);
      const j = await rpc(urls.http, "eth_getBalance", [chain.facts.sender, "latest"]);
      assert.match(j.error?.data ?? "", /sync first/, JSON.stringify(j));
      const exit = await stopProxy(p);
      assert.match(failed ?? p.output(), /Not enough peers in pool/);
      assert.deepEqual(exit, { code: 0, signal: null }, p.output().slice(-3000));
    });
    // A lone consensus node that lies: what it altered never reaches the
    // header store. The execution block of its latest header (covered by
    // the header's execution branch) or the fork its objects come under (a
    // label that no root covers). The round that met the lie has failed
    // with the error of that lie before the proxy is asked anything; the
    // rounds before the node connected fail for want of a peer. Under the
    // deneb digest the electra objects are read as deneb's, which they do
    // not fit.
    const lieErrors = { header: /err="?invalid LC value/, context: /err="?\(kind: InvalidSszBytes\)/ };
    for (const how of ["header", "context"]) {
      await check(`a lone lying consensus node (${how}): nothing it altered is served`, async () => {
        const liarDir = path.join(dir, `liar-${how}`);
        mkdirSync(liarDir);
        const liar = await startLcNodes(chain, liarDir, 1, ["--lie", how]);
        try {
          const p = startProxy([...(await p2pArgs(chain, chain.anvil.url, liar.enrFile)),
            `--trusted-block-root=${chain.trustedRoot}`]);
          const urls = await p.ready;
          const asked = how === "header" ? "optimistic" : "bootstrap";
          const failed = await syncFailure(p, /Not enough peers in pool/);
          assert.match(failed ?? "(no failed round)", lieErrors[how], p.output().slice(-3000));
          const j = await rpc(urls.http, "eth_blockNumber");
          if (how === "header") {
            // The bootstrap and the period's update verify, the head never
            // does: the light client is still catching up and serves nothing
            // from the update's old header; eth_syncing says where it is.
            assert.match(j.error?.data ?? "", /still syncing to the chain's head/, JSON.stringify(j));
            const s = await result(urls.http, "eth_syncing");
            assert.equal(s.currentBlock, "0x" + (chain.facts.transfer.block + 2).toString(16), JSON.stringify(s));
          } else {
            assert.match(j.error?.data ?? "", /sync first/, JSON.stringify(j));
          }
          assert.deepEqual(await stopProxy(p), { code: 0, signal: null }, p.output().slice(-3000));
          assert.ok(liar.nodes[0].events.some((e) => e.event === "request" && e.protocol === asked),
            `the proxy never asked for the ${asked} object`);
          console.log(`     ${how}: ${failed.replace(/^.*LC sync failed\s*/, "")}`);
        } finally {
          await liar.stop();
        }
      });
    }
    step("p2p: older peers");
    await olderPeers(chain, dir);
    step("p2p: a lying peer among honest ones");
    await lyingPeer(chain, dir, lcNodes);
    const before = requestCounts(lcNodes), restBefore = { ...chain.beacon.requests };
    await serve(chain, chain.anvil.url, await p2pArgs(chain, chain.anvil.url, lcNodes.enrFile));
    await check("the light-client objects came from the consensus nodes, after a status exchange", async () => {
      const after = requestCounts(lcNodes);
      for (const name of ["bootstrap", "optimistic"]) assert.ok(after[name] > before[name], JSON.stringify(after));
      assert.deepEqual(chain.beacon.requests, restBefore);
      const statuses = lcNodes.nodes.flatMap((n) => n.events.filter((e) => e.event === "status"));
      assert.ok(statuses.length > 0);
      for (const s of statuses) assert.equal(s.status.fork_digest, "0xad532ceb", JSON.stringify(s));
    });
    // Time from start to the first verified answer (a verified header), the
    // REST rig beside the peer-to-peer rig on the same objects; for the
    // latter also the time to its first status exchange with a node.
    step("p2p: time to the first verified header");
    const times = { rest: [], p2p: [] };
    for (let i = 0; i < 2; i++) {
      times.rest.push((await firstVerified(lcArgs(chain, chain.anvil.url), chain)).ms);
      const { ms, t0 } = await firstVerified(await p2pArgs(chain, chain.anvil.url, lcNodes.enrFile), chain);
      const peerAt = Math.min(...lcNodes.nodes.flatMap((n) => n.events.filter((e) => e.event === "status" && e.at > t0)
        .map((e) => e.at)));
      times.p2p.push(`${ms} (first peer at ${Math.round(peerAt - t0)})`);
    }
    console.log(`     time to the first verified header: REST ${times.rest.join(", ")} ms; ` +
      `peer-to-peer ${times.p2p.join(", ")} ms`);
    await check("the proxy's node has a new peer id on every start", async () => {
      // The served run and the two timed ones.
      assert.equal(peerIds().size, 3);
    });
    // A file whose records are all refused would fall back silently to
    // mainnet's list.
    await check("every proxy took every record of its bootstrap file", async () => {
      assert.ok(proxies.length > 0);
      for (const p of proxies) {
        const ignored = p.output().split("\n").find((l) => /Ignoring invalid bootstrap address/.test(l));
        assert.equal(ignored, undefined);
      }
    });
  } finally {
    await lcNodes.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The proxy with two consensus nodes of a client released before Fulu, as
// strict as those are: status v1 and metadata v2 only, no custody in their
// records, ports below 256, a stock client's request quotas (two finality
// and two optimistic updates per peer in 12 s) and code 2 with
// "REQUEST_ERROR_RATE_LIMITED" beyond (one of them refuses every update, a
// rate limit that never lifts), their own status and metadata
// requests, and a goodbye for a low score when one fails. The proxy syncs
// from the other, serves verified answers, and keeps both.
async function olderPeers(chain, dir) {
  const olderDir = path.join(dir, "older");
  mkdirSync(olderDir);
  const every = long ? "30000" : "5000";
  const strict = ["--era", "pre-fulu", "--metadata-every-ms", every];
  const limiting = await startLcNodes(chain, olderDir, 1, [...strict, "--quota", "0"]);
  // The other answers its status late: the refusing one is asked first.
  const older = await startLcNodes(chain, olderDir, 1, [...strict, "--status-delay-ms", "1500"]);
  const nodes = [...limiting.nodes, ...older.nodes];
  try {
    await check("pre-Fulu nodes: no custody in their records, ports below 256 in two bytes", async () => {
      for (const n of nodes) {
        const enr = ENR.decodeTxt(n.info.enr);
        assert.equal(enr.kvs.get("cgc"), undefined);
        assert.ok(enr.tcp < 256 && enr.udp < 256, `${enr.tcp} ${enr.udp}`);
        assert.equal(enr.kvs.get("tcp").length, 2);
      }
    });
    const file = bootstrapFileOf(path.join(olderDir, "bootstrap.txt"), nodes);
    const p = startProxy([...(await p2pArgs(chain, chain.anvil.url, file)), `--trusted-block-root=${chain.trustedRoot}`]);
    const urls = await p.ready;
    await check("pre-Fulu nodes: the proxy syncs and serves verified answers equal to anvil's", async () => {
      await waitSynced(urls.http, 60000, 100);
      // The head may move on between two calls: the block is compared by
      // the number it carries.
      const block = await result(urls.http, "eth_getBlockByNumber", ["latest", false]);
      const latest = block.number;
      assert.deepEqual(comparable(block), comparable(await result(chain.anvil.url, "eth_getBlockByNumber", [latest, false])));
      assert.equal(await result(urls.http, "eth_getBalance", [chain.facts.sender, latest]),
        await result(chain.anvil.url, "eth_getBalance", [chain.facts.sender, latest]));
    });
    const holdMs = long ? 300000 : 30000;
    await new Promise((r) => setTimeout(r, holdMs));
    await check(`pre-Fulu nodes: both keep the proxy for ${holdMs / 1000} s, every request of theirs answered`, async () => {
      const proxyId = nodes[0].events.find((e) => e.event === "status")?.peer;
      assert.ok(proxyId, "the proxy never sent a status");
      for (const n of nodes) {
        const mine = n.events.filter((e) => e.peer === proxyId);
        const asked = mine.filter((e) => e.event === "asked");
        assert.ok(asked.some((e) => e.protocol === "status" && e.ok), JSON.stringify(asked));
        assert.ok(asked.filter((e) => e.protocol === "metadata").length >= Math.floor(holdMs / Number(every)) - 1,
          JSON.stringify(asked));
        assert.deepEqual(asked.filter((e) => !e.ok), []);
        assert.deepEqual(mine.filter((e) => e.event === "goodbye-sent" || e.event === "disconnected"), []);
        for (const s of mine.filter((e) => e.event === "status")) assert.equal(s.status.version, 1);
      }
      assert.doesNotMatch(p.output(), /disconnected due to low score|failed verification/);
      const limited = nodes[0].events.filter((e) => e.event === "rate-limited").length;
      assert.ok(limited > 0, "the refusing node was never asked for an update; what each node saw of the proxy: " +
        JSON.stringify(nodes.map((n) => n.events.filter((e) => e.peer === proxyId).map((e) => `${e.event} ${e.protocol ?? ""}`))));
      console.log(`     rate-limited answers of the refusing node: ${limited}; ` +
        `updates served by the other: ${nodes[1].events.filter((e) => e.event === "request").length}`);
    });
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null }, p.output().slice(-3000));
  } finally {
    await limiting.stop();
    await older.stop();
  }
}

// Two honest nodes and one whose every update carries a bad signature, the
// liar first to answer its status (the honest ones answer theirs late): the
// proxy follows the honest chain, the liar pays for what it sent, is
// told goodbye (its score too low), dropped below the dial threshold and
// asked nothing after its first failure.
async function lyingPeer(chain, dir, lcNodes) {
  const liarDir = path.join(dir, "liar-signature");
  mkdirSync(liarDir);
  const liar = await startLcNodes(chain, liarDir, 1, ["--lie", "signature"]);
  const slowDir = path.join(dir, "slow");
  mkdirSync(slowDir);
  const honest = await startLcNodes(chain, slowDir, 2, ["--status-delay-ms", "1500"]);
  try {
    const file = bootstrapFileOf(path.join(liarDir, "bootstrap.txt"), [...liar.nodes, ...honest.nodes]);
    const p = startProxy([...(await p2pArgs(chain, chain.anvil.url, file)), `--trusted-block-root=${chain.trustedRoot}`]);
    const urls = await p.ready;
    await check("two honest nodes and a liar: the proxy follows the honest chain, the liar is dropped", async () => {
      await waitSynced(urls.http, 90000, 100);
      const block = await result(urls.http, "eth_getBlockByNumber", ["latest", false]);
      assert.deepEqual(comparable(block), comparable(await result(chain.anvil.url, "eth_getBlockByNumber", [block.number, false])));
      const events = liar.nodes[0].events;
      const proxyId = events.find((e) => e.event === "status")?.peer;
      const served = events.filter((e) => e.event === "request" && e.peer === proxyId && e.protocol !== "bootstrap");
      assert.ok(served.length > 0, "the liar was never asked for an update");
      assert.match(p.output(), /Peer served light-client data that failed verification/);
      const gone = events.find((e) => e.event === "disconnected" && e.peer === proxyId);
      assert.ok(gone, "the proxy kept the liar");
      // The goodbye comes first, with the proxy's reason code for a low score.
      const goodbye = events.find((e) => e.event === "goodbye-received" && e.peer === proxyId);
      assert.ok(goodbye && goodbye.at <= gone.at, `no goodbye before the close: ${JSON.stringify(goodbye)}`);
      assert.equal(goodbye.reason, 237);
      assert.deepEqual(served.filter((e) => e.at > gone.at), []);
      assert.equal(served.length, 1, JSON.stringify(served));
      const honestServed = honest.nodes.flatMap((n) => n.events.filter((e) => e.event === "request"));
      assert.ok(honestServed.length > 0);
    });
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null }, p.output().slice(-3000));
    // The proxy of the run stays off the liar: it does not come back.
    await new Promise((r) => setTimeout(r, 1000));
  } finally {
    await liar.stop();
    await honest.stop();
  }
}

const requestCounts = (lcNodes) => {
  const counts = { bootstrap: 0, range: 0, finality: 0, optimistic: 0 };
  for (const n of lcNodes.nodes) for (const e of n.events) if (e.event === "request") counts[e.protocol]++;
  return counts;
};

async function firstVerified(args, chain) {
  const t0 = performance.now();
  const p = startProxy([...args, `--trusted-block-root=${chain.trustedRoot}`]);
  const urls = await p.ready;
  await waitSynced(urls.http, 60000, 5);
  const ms = Math.round(performance.now() - t0);
  await stopProxy(p);
  return { ms, t0 };
}

let work, options = {};
if (scenario === "calls") options = { blockProbe: true };
// A block of five transactions of every type: fee history rewards of more than one tip.
if (scenario === "serve" || scenario === "strict") options = { sweepBlock: true };
if (scenario === "network") {
  work = mkdtempSync(path.join(tmpdir(), "svp-e2e-net-"));
  options = { network: customNetwork(path.join(work, "net")) };
}
const chain = await startLocalChain(options);
try {
  step(`scenario ${scenario}`);
  await { serve, strict, lies, lifecycle, calls, network, p2p }[scenario](chain);
} finally {
  step("stopping");
  chain.stop();
  if (work) rmSync(work, { recursive: true, force: true });
}
finish();
