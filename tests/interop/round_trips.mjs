// The round trips a new user's reads cost with a provider 50 ms away: each
// read of the table (round_trips_rig.mjs) on a fresh proxy behind a relay
// that holds every byte 25 ms each way and counts the requests, the new
// connections and the longest chain of requests each asked after the one
// before was answered (latency_relay.mjs), cold, then again at the same
// head (warm). Each answer is anvil's own. Every row is held to the limits
// the program met before the round-trip work (`today`: never worse), and
// the rows named in MET to their targets. Then two liars: a server that
// answers a wrong head header beside a good one (the read is answered
// with verified data, the liar pays), and a walk whose links break (a
// block by number answered with another block, or with its parent hash
// altered), a fee history whose block by number has its base fee or gas
// used altered or is another block, and a transaction whose block by number is answered with
// another block: verified data or a refusal, never the liar's, and the
// liar pays. A lone server one block behind is still answered at the
// head's parent. A call the memo holds asks nothing for a run once its
// header and proofs were pushed out of their caches, and the same call at
// the next head of a live chain is one round trip that asks for no code
// again; twenty holders of one token read together by ethers there take one
// round trip at each head after the first, and ask no access list. A
// transaction or receipt by hash whose server names its block
// number, index or block hash wrong, or answers its block by number with
// another: answered from the verified block, the liar paid; a lone server
// that names the block hash wrong is refused.
//
// usage: node round_trips.mjs <proxy binary> [--targets] [--jobs=N]
// --targets holds every row to its targets (what the work is to reach).
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import http from "node:http";
import { check, finish } from "./checks.mjs";
import { Contract, ContractFactory, JsonRpcProvider, Wallet } from "ethers";
import { mined, step, until, within } from "./driver.mjs";
import { startProxy, stopProxy, rpc, wsClient } from "./proxy_process.mjs";
import { comparable, startLiveChain, DEV_KEY } from "./local_chain.mjs";
import { startRelay } from "./latency_relay.mjs";
import { fakeServer } from "./fake_exec_server.mjs";
import { roundTripChain, roundTripReads, measureRead, freshProxy, timed, inParallel, deployNested, deployer, LEAF,
  settled } from "./round_trips_rig.mjs";
import { compileCallTargets } from "./contracts.mjs";

// The rows held to their targets: a row's name moves here once the engine
// meets them. A lone server's broken walk (`walk alone: <break>`, the breaks
// of BREAKS below) is refused today; named here, the read must answer it
// (from the blocks asked by hash once the link breaks).
const MET = ["eth_getBalance", "eth_getStorageAt", "eth_getCode", "eth_getTransactionCount", "eth_call ERC-20 balanceOf",
  "eth_estimateGas transfer", "eth_createAccessList transfer", "eth_call reading 24 accounts", "eth_getBlockByNumber latest",
  "eth_getBlockReceipts latest", "eth_getLogs latest block, no match", "eth_gasPrice", "eth_maxPriorityFeePerGas",
  "eth_blockNumber", "eth_getBlockByNumber 20 back", "eth_getBlockReceipts 20 back", "eth_feeHistory 10 blocks",
  "eth_feeHistory 10 blocks percentiles", "eth_feeHistory 20 blocks percentiles", "eth_call 5 nested contracts",
  "eth_getTransactionReceipt head", "eth_getTransactionByHash head", "eth_getTransactionReceipt 20 back",
  "eth_getTransactionByHash 20 back", "eth_getTransactionReceipt 133 back", "eth_getTransactionByHash 133 back",
  "eth_getLogs latest block", "eth_getLogs one block 21 back", "eth_getLogs 100 blocks, no match",
  "eth_getLogs 100 blocks"];

const args = process.argv.slice(2);
const [binary] = args;
const allTargets = args.includes("--targets");
const jobs = Number(args.find((a) => a.startsWith("--jobs="))?.split("=")[1] ?? 4);
const figure = (text) => console.log(`figure: ${text}`);
const hexOf = (n) => "0x" + BigInt(n).toString(16);
// What a liar row's judge returns of a lie the proxy never used (another
// server's answer came first): the row tries a fresh proxy.
const UNUSED = Symbol("unused");

const chain = await roundTripChain();
const servers = [];
const relays = [];
try {
  // ---- the relay's own counts ----
  step("the relay's counts of calls sent straight through it");
  await check("the relay counts a call as 1 round trip, calls side by side as 1, one after another as 2, a batch as " +
    "one request, a chunked answer whole, WebSocket messages as requests", async () => {
    const counted = ({ requests, calls, roundTrips }) => ({ requests, calls, roundTrips });
    const r = await startRelay(chain.anvil.url);
    relays.push(r);
    r.reset();
    await rpc(r.url, "eth_chainId");
    assert.deepEqual(counted(r.counts()), { requests: 1, calls: 1, roundTrips: 1 });
    r.reset();
    await Promise.all([rpc(r.url, "eth_chainId"), rpc(r.url, "eth_blockNumber")]);
    assert.deepEqual(counted(r.counts()), { requests: 2, calls: 2, roundTrips: 1 });
    r.reset();
    await rpc(r.url, "eth_chainId");
    await rpc(r.url, "eth_blockNumber");
    assert.deepEqual(counted(r.counts()), { requests: 2, calls: 2, roundTrips: 2 });
    r.reset();
    const batch = await within(30000, "a batch of 3 calls through the relay", (async () => {
      const res = await fetch(r.url, { method: "POST", headers: { "content-type": "application/json" },
        body: JSON.stringify(["eth_chainId", "eth_blockNumber", "eth_gasPrice"].map((method, id) => ({ jsonrpc: "2.0",
          id, method, params: [] }))) });
      return res.json();
    })());
    assert.equal(batch.length, 3);
    assert.deepEqual(counted(r.counts()), { requests: 1, calls: 3, roundTrips: 1 });
    // An answer in chunks, then another request on the same connection.
    const chunked = http.createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.writeHead(200, { "content-type": "application/json" });
        res.write('{"jsonrpc":"2.0",');
        setTimeout(() => res.end('"id":1,"result":"0x1"}'), 5);
      });
    });
    await new Promise((done) => chunked.listen(0, "127.0.0.1", done));
    try {
      const rc = await startRelay(`http://127.0.0.1:${chunked.address().port}`);
      relays.push(rc);
      rc.reset();
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const post = () => new Promise((done, failed) => {
        const req = http.request(rc.url, { method: "POST", agent, headers: { "content-type": "application/json" } },
          (res) => {
            const parts = [];
            res.on("data", (d) => parts.push(d));
            res.on("end", () => done(JSON.parse(Buffer.concat(parts).toString())));
          });
        req.on("error", failed);
        req.end(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }));
      });
      for (let i = 0; i < 2; i++)
        assert.equal((await within(30000, `a chunked answer through the relay (request ${i + 1} on one connection)`,
          post())).result, "0x1");
      agent.destroy();
      assert.deepEqual({ ...counted(rc.counts()), connections: rc.counts().connections },
        { requests: 2, calls: 2, roundTrips: 2, connections: 1 });
    } finally {
      chunked.closeAllConnections();
      chunked.close();
    }
    const ws = await wsClient(r.wsUrl, 30000);
    try {
      r.reset();
      await ws.rpc("eth_chainId");
      await ws.rpc("eth_blockNumber");
      assert.deepEqual(counted(r.counts()), { requests: 2, calls: 2, roundTrips: 2 });
    } finally {
      ws.close();
    }
  });

  // ---- the table ----
  step("the reads of the table, cold and warm, each on a fresh proxy");
  const reads = roundTripReads();
  for (const name of MET) {
    assert.ok(reads.some((r) => r.name === name) || name.startsWith("walk alone: "), `MET names no row: ${name}`);
  }
  const measured = await inParallel(reads, jobs, (row) => measureRead(binary, chain, row));
  const lines = [];
  for (const m of measured) {
    const { row, cold, warm } = m;
    const held = allTargets || MET.includes(row.name);
    const limit = held ? row.target : row.today;
    const c = cold.counts;
    lines.push(`| ${row.name} | ${c.roundTrips} (${limit.cold}) | ${warm.counts.roundTrips} (${limit.warm}) | ` +
      `${c.requests} (${limit.requests ?? "-"}) | ${c.calls} | ${c.connections} (${limit.connections ?? "-"}) | ` +
      `${held ? "target" : "today"} |`);
    figure(`${row.name}: cold ${c.roundTrips} round trips (today ${row.today.cold}, target ${row.target.cold}), ` +
      `${c.requests} requests of ${c.calls} calls, ${c.connections} new connections; warm ` +
      `${warm.counts.roundTrips} (today ${row.today.warm}, target ${row.target.warm})`);
    await check(`${row.name}: anvil's answer, within its ${held ? "targets" : "limits of today"}`, async () => {
      assert.ok(m.same.cold, `cold: ${JSON.stringify(cold.answer).slice(0, 300)} is not anvil's ` +
        `${JSON.stringify(comparable(m.truth)).slice(0, 300)}`);
      assert.ok(m.same.warm, `warm: ${JSON.stringify(warm.answer).slice(0, 300)}`);
      const over = [];
      if (c.roundTrips > limit.cold) over.push(`${c.roundTrips} round trips cold (at most ${limit.cold})`);
      if (warm.counts.roundTrips > limit.warm) over.push(`${warm.counts.roundTrips} warm (at most ${limit.warm})`);
      if (limit.requests !== undefined && c.requests > limit.requests) {
        over.push(`${c.requests} requests (at most ${limit.requests})`);
      }
      // New connections up to the target's are no fault: reads asked side
      // by side where they were asked one after another open some.
      const connections = held || limit.connections === undefined ? limit.connections
        : Math.max(limit.connections, row.target.connections ?? 0);
      if (connections !== undefined && c.connections > connections) {
        over.push(`${c.connections} new connections (at most ${connections})`);
      }
      assert.deepEqual(over, [], `${over.join(", ")}: cold asked ${JSON.stringify(c.methods)}, warm ` +
        `${JSON.stringify(warm.counts.methods)}`);
    });
  }
  console.log("\n| read | round trips cold (limit) | warm (limit) | requests (limit) | calls | new connections " +
    "(limit) | held to |");
  console.log("|---|---|---|---|---|---|---|");
  for (const l of lines) console.log(l);
  console.log("");

  // ---- a wrong header beside a right proof ----
  step("a server that answers a wrong head header, beside a good one");
  const truthOf = async (method, params) => (await rpc(chain.anvil.url, method, params)).result;
  const paidBy = (p, idx) => p.output().split("\n")
    .filter((l) => new RegExp(`Backend served data that failed verification.*backendIdx=${idx}`).test(l)).length;
  // The head block is the read that asks for the head's header (a state
  // read is proved against the light client's own state root, and asks for
  // no header); the liar's older block is refused by its hash.
  const head = await truthOf("eth_getBlockByNumber", ["latest", false]);
  await check("a wrong head header beside a good server: the head block answered as anvil's, the liar paid", async () => {
    await liarRow({
      beside: true,
      liar: async () => {
        const liar = await fakeServer(chain.anvil.url);
        liar.steady("older");
        return liar;
      },
      told: (liar) => liar.lies,
      ask: async ({ url, rs: [rl, rg] }) => {
        rg.reset();
        const r = await timed(url, rl, "eth_getBlockByNumber", ["latest", false]);
        return { r, g: rg.counts() };
      },
      judge: ({ r, g }, { p, told, attempt }) => {
        assert.equal(r.answer.result?.hash, head.hash, `answered ${JSON.stringify(r.answer).slice(0, 300)}`);
        if (told === 0) return;
        figure(`a wrong head header beside a good server: answered as anvil's in ${r.counts.roundTrips} round ` +
          `trips of the liar's relay, ${g.roundTrips} of the good one's; the liar told ${told} lies and paid ` +
          `${paidBy(p, 0)} times (attempt ${attempt + 1})`);
        assert.ok(paidBy(p, 0) >= 1, "the liar was not paid for its header");
        assert.equal(paidBy(p, 1), 0, "the good server paid");
      },
      never: "the liar was never asked for the head's header",
    });
  });
  await check("a wrong head header from a lone server: the read refused or answered as anvil's, never the liar's",
    () => onALoneServer("older", async ({ url, relay: rl, server: liar }) => {
      const r = await timed(url, rl, "eth_getBlockByNumber", ["latest", false]);
      figure(`a wrong head header from a lone server: ${r.answer.error ? `refused "${r.answer.error.message}"` :
        "answered"} in ${r.counts.roundTrips} round trips, ${r.counts.requests} requests; ${liar.lies} lies`);
      if (r.answer.result !== undefined) assert.equal(r.answer.result?.hash, head.hash);
      assert.ok(liar.lies > 0, "the liar was never asked for the head's header");
      // A state read needs no header of the liar's: proved against the
      // light client's state root, it is anvil's.
      const b = await rpc(url, "eth_getBalance", [chain.at.sender, "latest"]);
      assert.equal(b.result, await truthOf("eth_getBalance", [chain.at.sender, "latest"]), JSON.stringify(b));
    }));

  // ---- a log query's answers asked beside the walk, altered ----
  // A log query of one block asks its block and receipts by number and the
  // server's logs before the block's header is proved: what no root covers
  // (the logs' indexes and block hashes, a log left out, the receipts'
  // labels, the block a number names) altered by a server beside a good one
  // is answered as anvil's, the liar paying where the checks catch it;
  // alone, refused or anvil's, never the liar's: refused where the answer
  // itself lied, answered where only the speculative block did (it is asked
  // again by its verified hash).
  step("a log query's answers asked beside the walk, altered");
  const flip = (h) => "0x" + (BigInt(h) ^ 1n).toString(16).padStart(64, "0");
  const logsOf = (n) => [{ fromBlock: hexOf(n), toBlock: hexOf(n) }];
  const isCall = (method, pick = () => true) => (c) => c.method === method && pick(c);
  const LOG_LIES = [
    { read: "eth_getLogs latest block", params: [{ fromBlock: "latest", toBlock: "latest" }],
      lie: "one log left out", match: isCall("eth_getLogs"), shape: (c) => ({ call: c, alter: (l) => l.slice(0, -1) }),
      paid: true },
    { read: "eth_getLogs latest block", params: [{ fromBlock: "latest", toBlock: "latest" }],
      lie: "a log index altered", match: isCall("eth_getLogs"),
      shape: (c) => ({ call: c, alter: (l) => l.map((x, i) => (i === 0 ? { ...x, logIndex: hexOf(BigInt(x.logIndex) + 1n) }
        : x)) }), paid: true },
    { read: "eth_getLogs one block 21 back", params: logsOf(chain.at.head - 21), lie: "a log's block hash altered",
      match: isCall("eth_getLogs"), shape: (c) => ({ call: c, alter: (l) => l.map((x) => ({ ...x,
        blockHash: flip(x.blockHash) })) }), paid: true },
    // Asked by number beside the walk: the block before in its place.
    { read: "eth_getLogs one block 21 back", params: logsOf(chain.at.head - 21), lie: "another block for its number",
      match: isCall("eth_getBlockByNumber", (c) => c.params?.[1] === true &&
        BigInt(c.params[0]) === BigInt(chain.at.head - 21)),
      shape: (c) => ({ call: { ...c, params: [hexOf(chain.at.head - 22), true] } }), paid: true, answeredAlone: true },
    // Labels the receipts root does not cover: the block's own are answered.
    { read: "eth_getLogs one block 21 back", params: logsOf(chain.at.head - 21), lie: "the receipts' labels altered",
      match: isCall("eth_getBlockReceipts"), shape: (c) => ({ call: c, alter: (rxs) => rxs?.map((rx) => ({ ...rx,
        transactionHash: flip(rx.transactionHash), blockHash: flip(rx.blockHash), logs: rx.logs.map((x) => ({ ...x,
          logIndex: "0x4d", blockHash: flip(x.blockHash), transactionHash: flip(x.transactionHash) })) })) }),
      paid: false },
  ];
  for (const l of LOG_LIES) {
    for (const beside of [true, false]) {
      await check(`${l.read}, ${l.lie} by a ${beside ? "server beside a good one: answered as anvil's" +
        (l.paid ? ", the liar paid" : "") : "lone server: refused or answered as anvil's, never the liar's"}`,
      async () => {
        const truth = await truthOf("eth_getLogs", l.params);
        assert.ok(truth.length > 0, "the block holds no log");
        await liarRow({
          beside,
          liar: () => breakingServer(chain.anvil.url, l.match, l.shape),
          ask: ({ url, rs }) => timed(url, rs[0], "eth_getLogs", l.params),
          judge: (r, { p, told, attempt }) => {
            if (told === 0) return;
            figure(`${l.read}, ${l.lie}, ${beside ? "beside a good server" : "a lone server"}: ` +
              `${r.answer.error ? `refused "${r.answer.error.message}"` : "answered"}; ${r.counts.roundTrips} ` +
              `round trips of the liar's relay; the liar paid ${paidBy(p, 0)} times (attempt ${attempt + 1})`);
            if (beside || r.answer.result !== undefined) {
              assert.deepEqual(comparable(r.answer.result), comparable(truth), JSON.stringify(r.answer).slice(0, 300));
            }
            if (!beside && l.paid && !l.answeredAlone) {
              assert.ok(r.answer.error, "a lone liar's altered answer was not refused");
            }
            if (beside && l.paid) assert.ok(paidBy(p, 0) >= 1, "the liar was not paid");
            if (beside) assert.equal(paidBy(p, 1), 0, "the good server paid");
          },
          never: "the liar was never asked",
        });
      });
    }
  }

  // ---- a lone server one block behind ----
  step("a lone server one block behind the verified head");
  await check("a lone server one block behind: the balance answered at the head's parent, as anvil's there",
    () => onALoneServer("behind", async ({ url, relay: rb }) => {
      const atParent = await truthOf("eth_getBalance", [chain.at.sender, hexOf(chain.at.head - 1)]);
      const atHead = await truthOf("eth_getBalance", [chain.at.sender, hexOf(chain.at.head)]);
      assert.notEqual(atParent, atHead, "the head changed no balance of the sender");
      const r = await timed(url, rb, "eth_getBalance", [chain.at.sender, "latest"]);
      figure(`a lone server one block behind: ${r.answer.error ? `refused "${r.answer.error.message}"` :
        "answered"} in ${r.counts.roundTrips} round trips, ${r.counts.requests} requests (${JSON.stringify(
        r.counts.methods)})`);
      assert.equal(r.answer.result, atParent, JSON.stringify(r.answer));
    }));

  await check("a lone server one block behind: a call asked again is answered at the head's parent, with no more " +
    "requests than before (what the call read is not asked at the head the server lacks)",
  () => onALoneServer("behind", async ({ url, relay: rb }) => {
    const call = { to: chain.at.nested, data: "0x" };
    const atParent = await truthOf("eth_call", [call, hexOf(chain.at.head - 1)]);
    await timed(url, rb, "eth_call", [call, "latest"]);
    const r = await timed(url, rb, "eth_call", [call, "latest"]);
    figure(`a lone server one block behind, the 5 nested contracts again: ${r.counts.roundTrips} round trips, ` +
      `${r.counts.requests} requests of ${r.counts.calls} calls (${JSON.stringify(r.counts.methods)})`);
    assert.equal(r.answer.result, atParent, JSON.stringify(r.answer));
    // What the code before asked: the header, the access list, and the
    // callee's, the sender's and the access list's proofs at the head.
    assert.ok(r.counts.requests <= 5 && r.counts.calls <= 6, JSON.stringify(r.counts));
  }));

  // ---- a call the memo holds, its header and state pushed out ----
  step("a call the memo holds once its header and the callee's proof are no longer held");
  await check("a call held in the memo at the head, its header and accounts pushed out of their caches: answered " +
    "as anvil's with nothing asked for a run (only the head's header)", async () => {
    const relay = await startRelay(chain.anvil.url);
    relays.push(relay);
    // Room for one header and one account, and no block cache: the call's
    // own reads and the block read after it push out what the call was
    // proved over.
    const { p, http: url } = await freshProxy(binary, chain, [relay.url], [relay],
      ["--debug-header-store-len=1", "--debug-account-cache-len=1", "--block-cache-memory=0"]);
    try {
      const call = [{ to: chain.at.nested, data: "0x" }, "latest"];
      const truth = await truthOf("eth_call", call);
      const cold = await timed(url, relay, "eth_call", call);
      assert.equal(cold.answer.result, truth, JSON.stringify(cold.answer));
      const other = await rpc(url, "eth_getBlockByNumber", [hexOf(chain.at.head - 2), false]);
      assert.ok(other.result?.hash, JSON.stringify(other));
      const again = await timed(url, relay, "eth_call", call);
      figure(`a call held in the memo, its header pushed out: ${again.counts.roundTrips} round trips, ` +
        `${again.counts.requests} requests (${JSON.stringify(again.counts.methods)})`);
      assert.equal(again.answer.result, truth, JSON.stringify(again.answer));
      assert.deepEqual(Object.keys(again.counts.methods).filter((m) => m !== "eth_getBlockByHash"), [],
        `asked ${JSON.stringify(again.counts.methods)}`);
    } finally {
      await stopProxy(p);
    }
  });

  // ---- code asked beside its proof, wrong ----
  step("the 5 nested contracts, the innermost's code answered wrong (it returns 99, not 42)");
  const nestedCall = [{ to: chain.at.nested, data: "0x" }, "latest"];
  const nestedTruth = await truthOf("eth_call", nestedCall);
  for (const beside of [false, true]) {
    await check(`the innermost contract's code altered by a ${beside ? "server beside a good one: answered as " +
      "anvil's, the liar paid" : "lone server: refused or answered as anvil's, never the liar's"}`, async () => {
      await liarRow({
        beside,
        // Asked before its proof names the code hash, the code is checked
        // against it once both are in.
        liar: async () => {
          const wrong = { count: 0 };
          const liar = await breakingServer(chain.anvil.url, (c) => c.method === "eth_getCode", (c) => ({ call: c,
            alter: (code) => (code === "0x" + LEAF ? (wrong.count++, "0x6063" + LEAF.slice(4)) : code) }));
          return Object.assign(liar, { wrong });
        },
        told: (liar) => liar.wrong.count,
        ask: ({ url, rs }) => timed(url, rs[0], "eth_call", nestedCall),
        judge: (r, { p, told }) => {
          figure(`the innermost code altered, ${beside ? "beside a good server" : "a lone server"}: ` +
            `${r.answer.error ? `refused "${r.answer.error.message}"` : "answered"}; ${told} wrong codes, paid ` +
            `${paidBy(p, 0)} times; ${r.counts.roundTrips} round trips of the liar's relay`);
          if (beside || r.answer.result !== undefined) {
            assert.equal(r.answer.result, nestedTruth, JSON.stringify(r.answer).slice(0, 300));
          }
          if (told > 0) {
            assert.ok(paidBy(p, 0) >= 1, "the liar was not paid for its code");
            if (beside) assert.equal(paidBy(p, 1), 0, "the good server paid");
          }
        },
        never: "the liar was never asked for the innermost contract's code",
      });
    });
  }

  // ---- the same call at the next head ----
  step("the 5 nested contracts called at a head, then again at the next one (a live chain)");
  await check("a call made at the head before, at the next head: 1 round trip, no code asked again, anvil's answer",
    async () => {
      const live = await startLiveChain({ slotSeconds: 1, automine: true });
      const provider = new JsonRpcProvider(live.anvil.url, undefined, { staticNetwork: true, batchMaxCount: 1 });
      let p;
      try {
        const wallet = new Wallet(DEV_KEY, provider);
        let nonce = await provider.getTransactionCount(wallet.address);
        const nested = await deployNested(async (runtime) => (await mined(await wallet.sendTransaction({
          data: deployer(runtime), nonce: nonce++ }), "deploying a contract")).contractAddress.toLowerCase());
        const relay = await startRelay(live.anvil.url);
        relays.push(relay);
        p = startProxy(binary, live.proxyArgs(relay.url));
        const { http: url } = await p.ready;
        const quiet = () => settled([relay]);
        const deployed = Number(BigInt((await rpc(live.anvil.url, "eth_blockNumber")).result));
        await until(`the proxy's head at ${deployed}`, async () => {
          const j = await rpc(url, "eth_blockNumber");
          return j.result !== undefined && Number(BigInt(j.result)) >= deployed;
        }, { ms: 30000, everyMs: 50 });
        await quiet();
        const call = [{ to: nested, data: "0x" }, "latest"];
        const first = await timed(url, relay, "eth_call", call);
        assert.equal(first.answer.result, (await rpc(live.anvil.url, "eth_call", call)).result,
          JSON.stringify(first.answer));
        // A transfer makes the next head, seen by the payee's balance: a
        // state read, proved against the light client's state root, asks
        // for no header (eth_blockNumber would have the head's header
        // asked, and the call find it held).
        const payee = "0x" + "77".repeat(20);
        const before = BigInt((await rpc(url, "eth_getBalance", [payee, "latest"])).result);
        await mined(await wallet.sendTransaction({ to: payee, value: 1n, nonce: nonce++ }), "a transfer");
        await until("the proxy's head at the transfer's block", async () => {
          const j = await rpc(url, "eth_getBalance", [payee, "latest"]);
          return j.result !== undefined && BigInt(j.result) > before;
        }, { ms: 30000, everyMs: 50 });
        await quiet();
        const again = await timed(url, relay, "eth_call", call);
        const c = again.counts;
        figure(`the 5 nested contracts at the next head: ${c.roundTrips} round trips (target 1), ${c.requests} ` +
          `requests (${JSON.stringify(c.methods)}); at the head before ${first.counts.roundTrips}`);
        assert.equal(again.answer.result, (await rpc(live.anvil.url, "eth_call", call)).result,
          JSON.stringify(again.answer));
        assert.equal(c.methods.eth_getCode ?? 0, 0, `code asked again: ${JSON.stringify(c.methods)}`);
        assert.ok(c.roundTrips <= 1, `${c.roundTrips} round trips: ${JSON.stringify(c.methods)}`);
      } finally {
        if (p) await stopProxy(p);
        provider.destroy();
        await live.stop();
      }
    });

  // ---- twenty holders of one token, head after head ----
  step("twenty holders' balances of one token read together by ethers, head after head (a live chain)");
  await check("twenty holders of one token read together at each head: after the first, 1 round trip and no access " +
    "list, anvil's answers", async () => {
    const live = await startLiveChain({ slotSeconds: 1, automine: true });
    const provider = new JsonRpcProvider(live.anvil.url, undefined, { staticNetwork: true, batchMaxCount: 1 });
    let p;
    let reader;
    try {
      const wallet = new Wallet(DEV_KEY, provider);
      let nonce = await provider.getTransactionCount(wallet.address);
      const art = compileCallTargets();
      const deployed = await new ContractFactory(art.Token.abi, art.Token.bytecode, wallet).deploy(10n ** 24n,
        { nonce: nonce++ });
      await mined(deployed.deploymentTransaction(), "deploying the token");
      const token = new Contract(await deployed.getAddress(), art.Token.abi, wallet);
      const holders = Array.from({ length: 20 }, (_, i) => "0x" + (0xa000 + i).toString(16).padStart(40, "0"));
      for (const [i, h] of holders.entries()) {
        await mined(await token.transfer(h, 1000n + BigInt(i), { nonce: nonce++ }), "a transfer to a holder");
      }
      const relay = await startRelay(live.anvil.url);
      relays.push(relay);
      p = startProxy(binary, live.proxyArgs(relay.url));
      const { http: url } = await p.ready;
      // ethers batches calls made together: one request of twenty calls.
      reader = new JsonRpcProvider(url, undefined, { staticNetwork: true });
      const view = token.connect(reader);
      const payee = "0x" + "78".repeat(20);
      for (let head = 0; head < 4; head++) {
        // A transfer to one holder, then one that shows the proxy its
        // block: a state read, proved against the light client's state
        // root, asks for no header and runs no call.
        const before = BigInt((await rpc(url, "eth_getBalance", [payee, "latest"])).result ?? 0);
        if (head > 0) await mined(await token.transfer(holders[head], 1n, { nonce: nonce++ }), "a transfer");
        await mined(await wallet.sendTransaction({ to: payee, value: 1n, nonce: nonce++ }), "a transfer to the payee");
        await until(`the proxy's head at head ${head}`, async () => {
          const j = await rpc(url, "eth_getBalance", [payee, "latest"]);
          return j.result !== undefined && BigInt(j.result) > before;
        }, { ms: 30000, everyMs: 50 });
        await settled([relay]);
        relay.reset();
        const got = await within(60000, "twenty balances through the proxy",
          Promise.all(holders.map((h) => view.balanceOf(h))));
        for (let i = 0; i < 20 && relay.inFlight() > 0; i++) await new Promise((r) => setTimeout(r, 25));
        const c = relay.counts();
        const truth = await Promise.all(holders.map((h) => token.balanceOf(h)));
        figure(`twenty holders of one token at head ${head}: ${c.roundTrips} round trips (target 1 after the first), ` +
          `${c.requests} requests (${JSON.stringify(c.methods)})`);
        assert.deepEqual(got, truth);
        if (head === 0) continue;
        assert.ok(c.roundTrips <= 1, `${c.roundTrips} round trips at head ${head}: ${JSON.stringify(c.methods)}`);
        assert.equal(c.methods.eth_createAccessList ?? 0, 0, `access lists asked: ${JSON.stringify(c.methods)}`);
      }
    } finally {
      reader?.destroy();
      if (p) await stopProxy(p);
      provider.destroy();
      await live.stop();
    }
  });

  // ---- a walk whose links break ----
  step("a walk whose links break: a block by number answered with another block, or with its parent hash altered");
  const broken = chain.at.head - 10;
  const BREAKS = {
    // The block before in its place: a real block, at the wrong height.
    "another block in its place": (c) => ({ call: { ...c, params: [hexOf(broken - 1), ...c.params.slice(1)] } }),
    // Its own block, its parent hash altered: the link to it breaks.
    "its parent hash altered": (c) => ({ call: c, alter: (b) => (b ? { ...b, parentHash: "0x" +
      (BigInt(b.parentHash) ^ 1n).toString(16).padStart(64, "0") } : b) }),
  };
  const WALKS = [
    { name: "eth_getBlockByNumber 20 back", method: "eth_getBlockByNumber",
      params: [hexOf(chain.at.head - 20), false] },
    { name: "eth_getTransactionReceipt 20 back", method: "eth_getTransactionReceipt", params: [chain.at.tx20] },
    { name: "eth_getTransactionByHash 20 back", method: "eth_getTransactionByHash", params: [chain.at.tx20] },
  ];
  for (const [breakName, shape] of Object.entries(BREAKS)) {
    for (const read of WALKS) {
      for (const beside of [false, true]) {
        await check(`${read.name}, ${breakName} by a ${beside ? "server beside a good one" : "lone server"}: ` +
          `${beside ? "answered as anvil's" : "refused or answered as anvil's, never the liar's"}`, async () => {
          await liarRow({
            beside,
            liar: () => breakingServer(chain.anvil.url, byNumber(broken), shape),
            ask: async ({ url, rs }) => ({ truth: await truthOf(read.method, read.params),
              r: await timed(url, rs[0], read.method, read.params) }),
            judge: ({ truth, r }, { told }) => {
              figure(`${read.name}, ${breakName}, ${beside ? "beside a good server" : "a lone server"}: ` +
                `${r.answer.error ? `refused "${r.answer.error.message}"` : "answered"}, ${told} blocks ` +
                `broken; ${r.counts.roundTrips} round trips and ${r.counts.requests} requests of the liar's relay`);
              if (!beside && MET.includes(`walk alone: ${breakName}`)) {
                assert.ok(r.answer.result !== undefined, `refused: ${JSON.stringify(r.answer.error)}`);
              }
              if (beside || r.answer.result !== undefined) {
                assert.deepEqual(comparable(r.answer.result), comparable(truth),
                  JSON.stringify(r.answer).slice(0, 300));
              }
            },
            never: "the walk never asked the liar for the broken block",
          });
        });
      }
    }
  }

  // ---- fee history's blocks beside its walk ----
  step("fee history: a block by number whose base fee or gas used is altered, or another block in its place");
  // The walk's headers and the rewards' blocks go in one trip, by number:
  // a block a server altered (its hash left as it was) is refused by the
  // links or by its hash, one of another number by its number, and its
  // server pays.
  const altered = chain.at.head - 5;
  const alteredBy = (alter) => (c) => ({ call: c, alter: (b) => (b ? alter(b) : b) });
  const FEE_LIES = {
    "its base fee altered": alteredBy((b) => ({ ...b, baseFeePerGas: hexOf(BigInt(b.baseFeePerGas) + 1n) })),
    "its gas used altered": alteredBy((b) => ({ ...b, gasUsed: hexOf(BigInt(b.gasUsed) + 1n) })),
    // The block below in its place, where the rewards' full block is asked
    // (the walk's own is answered right): a real block, of another number.
    "the block below in its place": (c) => (c.params[1] === true ?
      { call: { ...c, params: [hexOf(altered - 1), ...c.params.slice(1)] } } : { call: c, honest: true }),
  };
  const feeParams = ["0xa", "latest", [25, 50, 75]];
  const feeTruth = await truthOf("eth_feeHistory", feeParams);
  for (const [lieName, shape] of Object.entries(FEE_LIES)) {
    for (const beside of [false, true]) {
      await check(`eth_feeHistory 10 blocks percentiles, a block by number with ${lieName} by a ` +
        `${beside ? "server beside a good one: answered as anvil's, the liar paid" : "lone server: refused or " +
        "answered as anvil's, never the liar's"}`, async () => {
        await liarRow({
          beside,
          liar: () => breakingServer(chain.anvil.url, byNumber(altered), shape),
          ask: ({ url, rs }) => timed(url, rs[0], "eth_feeHistory", feeParams),
          judge: (r, { p, told }) => {
            figure(`eth_feeHistory, ${lieName}, ${beside ? "beside a good server" : "a lone server"}: ` +
              `${r.answer.error ? `refused "${r.answer.error.message}"` : "answered"}, ${told} blocks ` +
              `altered, the liar paid ${paidBy(p, 0)} times; ${r.counts.roundTrips} round trips of its relay`);
            if (beside || r.answer.result !== undefined) {
              assert.deepEqual(comparable(r.answer.result), comparable(feeTruth),
                JSON.stringify(r.answer).slice(0, 300));
            }
            if (told > 0) {
              assert.ok(paidBy(p, 0) >= 1, "the liar was not paid for its block");
              if (beside) assert.equal(paidBy(p, 1), 0, "the good server paid");
            }
          },
          never: "the liar was never asked for the altered block",
        });
      });
    }
  }

  // ---- a transaction's block by number off the chain ----
  step("a transaction's block asked by number, answered with another block");
  // The block of a transaction is asked by the number its server names,
  // beside the proof of the block it names: a block of that number that is
  // not the proved one is off the verified chain, and its server pays.
  const txBlock = chain.at.head - 20;
  const txTruth = await truthOf("eth_getTransactionByHash", [chain.at.tx20]);
  for (const beside of [false, true]) {
    await check(`eth_getTransactionByHash 20 back, its block by number answered with the block below by a ` +
      `${beside ? "server beside a good one" : "lone server"}: answered as anvil's, the liar paid`, async () => {
      await liarRow({
        beside,
        liar: () => breakingServer(chain.anvil.url, byNumber(txBlock), (c) => ({ call: { ...c,
          params: [hexOf(txBlock - 1), ...c.params.slice(1)] } })),
        ask: ({ url, rs }) => timed(url, rs[0], "eth_getTransactionByHash", [chain.at.tx20]),
        judge: (r, { p, told }) => {
          figure(`eth_getTransactionByHash 20 back, its block by number another block, ${beside ? "beside a good " +
            "server" : "a lone server"}: ${r.answer.error ? `refused "${r.answer.error.message}"` : "answered"}, ` +
            `${told} blocks broken, the liar paid ${paidBy(p, 0)} times`);
          assert.deepEqual(comparable(r.answer.result), comparable(txTruth), JSON.stringify(r.answer).slice(0, 300));
          if (told > 0) {
            assert.ok(paidBy(p, 0) >= 1, "the liar was not paid for the block off the chain");
            if (beside) assert.equal(paidBy(p, 1), 0, "the good server paid");
          }
        },
        never: "the liar was never asked for the transaction's block by number",
      });
    });
  }
  // ---- a transaction named at a wrong place ----
  step("a receipt or transaction by hash whose server names its block number, index or block hash wrong");
  // Fields no root covers: the answer is the verified block's, never the
  // server's word, and the server that named them wrong pays.
  const MISNAMED = {
    "a wrong block number": (r) => ({ ...r, blockNumber: hexOf(BigInt(r.blockNumber) - 1n) }),
    "a wrong index": (r) => ({ ...r, transactionIndex: hexOf(BigInt(r.transactionIndex) + 1n) }),
    "a wrong block hash": (r) => ({ ...r, blockHash: "0x" + (BigInt(r.blockHash) ^ 1n).toString(16).padStart(64, "0") }),
  };
  // The block asked by number beside the walk, answered with the block
  // before it: paid for, and the block asked again by the hash proved.
  const tx20Block = BigInt((await truthOf("eth_getTransactionByHash", [chain.at.tx20])).blockNumber);
  const LIES = Object.entries(MISNAMED).map(([lieName, alter]) => ({ lieName,
    refusedAlone: lieName === "a wrong block hash", match: (method) => (c) => c.method === method &&
    c.params?.[0] === chain.at.tx20, shape: (c) => ({ call: c, alter: (r) => (r ? alter(r) : r) }) }));
  LIES.push({ lieName: "its block by number answered with the block before", match: () => byNumber(tx20Block),
    shape: (c) => ({ call: { ...c, params: [hexOf(tx20Block - 1n), ...c.params.slice(1)] } }) });
  // A lone server that names another block than the chain's holds the
  // transaction at (a hash the links do not lead to) is refused; a number
  // or an index is answered from the verified block all the same.
  for (const { lieName, refusedAlone, match, shape } of LIES) {
    for (const method of ["eth_getTransactionReceipt", "eth_getTransactionByHash"]) {
      for (const beside of [false, true]) {
        const outcome = beside ? "answered as anvil's" : refusedAlone ? "refused" : "answered as anvil's or refused";
        await check(`${method} 20 back, ${lieName} by a ${beside ? "server beside a good one" : "lone server"}: ` +
          `${outcome}, never the liar's, the liar paid`, async () => {
          await liarRow({
            beside,
            liar: () => breakingServer(chain.anvil.url, match(method), shape),
            relay: { delayMs: 1 },
            ask: async ({ url }) => ({ truth: await truthOf(method, [chain.at.tx20]),
              r: await rpc(url, method, [chain.at.tx20]) }),
            judge: ({ truth, r }, { p, told }) => {
              if (told === 0) return;
              figure(`${method} 20 back, ${lieName}, ${beside ? "beside a good server" : "a lone server"}: ` +
                `${r.error ? `refused "${r.error.message}"` : "answered"}; the liar paid ${paidBy(p, 0)} times`);
              if (!beside && refusedAlone) assert.ok(r.error, `answered: ${JSON.stringify(r).slice(0, 300)}`);
              if (beside || r.result !== undefined) {
                assert.deepEqual(comparable(r.result), comparable(truth), JSON.stringify(r).slice(0, 300));
              }
              if (beside) assert.equal(paidBy(p, 1), 0, "the good server paid");
              // Beside a good server the good one's answer may come first
              // (a loaded machine), the liar's then unused: a fresh try.
              if (beside && paidBy(p, 0) === 0) return UNUSED;
              assert.ok(paidBy(p, 0) >= 1, "the liar was not paid for its answer");
            },
            never: "the liar was never asked what it lies about, or its answer never used",
          });
        });
      }
    }
  }
} finally {
  for (const s of servers) s.close();
  for (const r of relays) r.close();
  chain.stop();
}
finish();

// One liar's row: a fresh proxy in front of the liar (`liar()` makes it;
// backendIdx 0) and, `beside`, a good server that answers 30 ms later
// (backendIdx 1), each behind a relay (`relay`: its options). `ask({ p,
// url, rs })` reads through it; `judge(what ask returned, { p, liar, told,
// attempt })` holds that to the row's checks while the proxy's log is
// there, `told` being what `told(liar)` counts of the liar's lies once
// asked (UNUSED when the proxy used none of them). Beside a good server
// the proxy chooses whom to ask, so a fresh proxy each time, up to 6,
// until the liar told one; the row fails with `never` if it told none.
async function liarRow({ liar: makeLiar, told: count = (liar) => liar.broken, beside, relay, ask, judge, never }) {
  let told = 0;
  for (let attempt = 0; attempt < (beside ? 6 : 1) && told === 0; attempt++) {
    const liar = await makeLiar();
    servers.push(liar);
    const urls = [liar.url];
    if (beside) {
      const good = await fakeServer(chain.anvil.url);
      servers.push(good);
      good.steady("forward", { delayMs: 30 });
      urls.push(good.url);
    }
    const rs = [];
    for (const u of urls) rs.push(await startRelay(u, relay));
    relays.push(...rs);
    const { p, http: url } = await freshProxy(binary, chain, rs.map((r) => r.url), rs);
    try {
      const got = await ask({ p, url, rs });
      told = count(liar);
      if ((await judge(got, { p, liar, told, attempt })) === UNUSED) told = 0;
    } finally {
      await stopProxy(p);
    }
  }
  assert.ok(told > 0, never);
}

// A fresh proxy on a lone fake server answering as `mode` (its steady
// cue), behind a relay: `body({ p, url, relay, server })` reads through it.
async function onALoneServer(mode, body) {
  const server = await fakeServer(chain.anvil.url);
  servers.push(server);
  server.steady(mode);
  const relay = await startRelay(server.url);
  relays.push(relay);
  const { p, http: url } = await freshProxy(binary, chain, [relay.url], [relay]);
  try {
    return await body({ p, url, relay, server });
  } finally {
    await stopProxy(p);
  }
}

// A call for the block of number `n` by its number.
function byNumber(n) {
  return (c) => c.method === "eth_getBlockByNumber" && typeof c.params?.[0] === "string" &&
    c.params[0].startsWith("0x") && BigInt(c.params[0]) === BigInt(n);
}

// A server in front of `upstream` that answers the calls `match` picks as
// `shape` makes them ({ call } asked instead, { alter } applied to its
// result; { honest: true } forwarded as it is), counting the others in
// `broken`, and forwards the calls it does not pick; batches call by call.
async function breakingServer(upstream, match, shape) {
  const s = { broken: 0 };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", async () => {
      try {
        const body = JSON.parse(Buffer.concat(parts).toString());
        const calls = Array.isArray(body) ? body : [body];
        const shaped = calls.map((c) => {
          if (!match(c)) return { call: c };
          const x = shape(c);
          if (!x.honest) s.broken++;
          return x;
        });
        const r = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" },
          body: JSON.stringify(shaped.map((x) => x.call)) });
        const got = await r.json();
        const answers = got.map((a, i) => (shaped[i].alter && a.result !== undefined ?
          { ...a, result: shaped[i].alter(a.result) } : a));
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(Array.isArray(body) ? answers : answers[0]));
      } catch {
        req.socket.destroy();
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  s.url = `http://127.0.0.1:${server.address().port}`;
  s.close = () => {
    server.closeAllConnections();
    server.close();
  };
  return s;
}
