// Execution servers that fail one read at a time, as honest providers do,
// in front of the local chain's anvil (fake_exec_server.mjs): a server that
// holds the proof of one address past the deadline while it answers the
// others; error objects that are the server's state, not the client's (a
// rate limit, a method it does not serve, a plan's limit, its passing
// state, state it no longer keeps, an object whose id is null); a full node
// that has pruned the state of older blocks (lone, beside a good server,
// beside an archive server); a limit of
// one eth_getLogs request (a range, a size, a plan's bound); a fast server
// that stalls on one large proof; a fast server that answers the first ask
// of each read wrong; and a beacon server that hangs from the start beside
// a good one (the set-up the flaky rigs share: flaky_rig.mjs). Each row
// runs with a lone server and beside a good one where both mean something,
// prints its measured figures beside the targets ("figure: ...") and
// asserts the targets, with room for a loaded machine.
//
// usage: node flaky_reads.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import http from "node:http";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { flakyRig, EVERY, escaped, sleep, figure } from "./flaky_rig.mjs";

const [binary] = process.argv.slice(2);
const { chain, serverOf, proxyOn, read: freshRead, close } = await flakyRig(binary);
const proxies = [];

// A verified read of `address` (a fresh one: no cache answers it), and how
// long it took: { ms, error, result }.
async function read(url, address) {
  if (address === undefined) return freshRead(url);
  const began = Date.now();
  const j = await rpc(url, "eth_getBalance", [address, "latest"], 60000);
  return { ms: Date.now() - began, error: j.error, result: j.result };
}
// `n` storage keys no read has asked for.
let keySeed = 0;
const freshKeys = (n) => Array.from({ length: n }, () => "0x" + (++keySeed).toString(16).padStart(64, "0"));

const lines = (p, pattern) => p.output().split("\n").filter((l) => pattern.test(l));
// What the client is told after a full node's words for state it has pruned.
const ARCHIVE_HINT = " (a full node keeps recent state only: older state needs an archive server, given as " +
  "--archive-url)";

try {
  // ---- item 1: one slow read ----
  // Every server holds the proof of one address X past --backend-timeout=2
  // while it answers every other read. Client 1 reads X again each time it
  // fails; client 2 reads a fresh address every 250 ms.
  step("item 1: a server that holds one read past the deadline");
  const X = "0x" + "57".repeat(20);
  for (const n of [1, 2]) {
    await check(`${n === 1 ? "a lone server" : "two servers"} holding one address's proof past the deadline: ` +
      "every other read answered, the held one told of the deadline", async () => {
      const held = [];
      for (let i = 0; i < n; i++) {
        const s = await serverOf();
        s.rule({ act: "hang", method: "eth_getProof", match: X.slice(2) });
        held.push(s);
      }
      const { p, http } = await proxyOn(held.map((s) => s.url), ["--backend-timeout=2"]);
      let done = false;
      const texts = new Set();
      let heldReads = 0;
      const client1 = (async () => {
        while (!done) {
          const r = await read(http, X);
          heldReads++;
          if (r.error) texts.add(r.error.message);
        }
      })();
      const second = [];
      for (let i = 0; i < 48; i++) {
        second.push(await read(http));
        await sleep(250);
      }
      done = true;
      await client1;
      const lost = second.filter((r) => r.error);
      figure(`item 1, ${n} server${n > 1 ? "s" : ""}: client 2 lost ${lost.length} of 48 reads (target 0; before the ` +
        `fix ${n === 1 ? "24" : "16"}), the longest ${Math.max(...second.map((r) => r.ms))} ms; client 1 made ` +
        `${heldReads} reads, told ${[...texts].map((t) => `"${t}"`).join(", ")}`);
      for (const r of lost.slice(0, 3)) console.log(`  lost: ${r.error.message}`);
      assert.deepEqual(lost.map((r) => r.error.message), []);
      assert.ok([...texts].some((t) => t.includes("no answer within 2 s (--backend-timeout)")),
        `client 1 not told of the deadline: ${[...texts].join(" | ")}`);
      for (const s of held) {
        assert.ok(lines(p, new RegExp(`Execution server unreachable .*url=${escaped(s.url)} .*no answer within 2 s ` +
          "\\(--backend-timeout\\)")).length > 0, `${s.url} not logged passing the deadline`);
      }
      await stopProxy(p);
    });
  }

  // ---- item 3: error objects that are the server's state ----
  step("item 3: error objects that are the server's state");
  const STATES = [
    { name: "a rate limit (-32005) on three proofs", error: { code: -32005, message: "daily request count " +
      "exceeded, request rate limited" }, times: 3 },
    { name: "eth_getProof not served (-32601)", error: { code: -32601, message: "the method eth_getProof does " +
      "not exist/is not available" } },
    { name: "eth_getProof not on the key's plan", error: { code: -32000, message: "eth_getProof is not available on " +
      "the Free tier - upgrade to Growth, Scale, or Enterprise for access" } },
    // The server's state in words a plan's limit shares, or a code of its
    // own: a read asked elsewhere, never a method set aside.
    { name: "a rate limit naming the plan (-32007) on every proof", error: { code: -32007, message: "10/second " +
      "request limit reached - reduce calls per second or upgrade your account" }, steadyWords: true },
    // A rate limit that a wait ends: asked again after each refusal's
    // window, a lone server's read is answered once the refusals pass.
    { name: "a request limit (-32011) on three proofs", error: { code: -32011, message: "request limit reached" },
      times: 3, paced: true },
    { name: "an internal error (-32603) on three proofs", error: { code: -32603, message: "Internal error" },
      times: 3 },
    { name: "a request timed out (-32002) on three proofs", error: { code: -32002, message: "request timed out" },
      times: 3 },
    { name: "a rate limit whose object's id is null on three proofs", error: { code: -32005, message: "daily " +
      "request count exceeded, request rate limited" }, times: 3, nullId: true },
    { name: "a full node's missing trie node on three proofs", error: { code: -32000, message: "missing trie node " +
      "2e6e1c6a7d0a5d4c0b7e9f1e8c3d2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a (path ) state 0x2e6e1c6a is not " +
      "available" }, times: 3, told: ARCHIVE_HINT },
  ];
  for (const c of STATES) {
    await check(`${c.name}: beside a good server no read fails; alone, the client gets the server's own words`,
      async () => {
        const cue = (s) => {
          if (c.times) s.cue([{ act: "error", method: "eth_getProof", error: c.error, times: c.times, nullId: c.nullId }]);
          else s.rule({ act: "error", method: "eth_getProof", error: c.error });
        };
        const aside = !c.times && !c.steadyWords;
        // Beside a good server a little slower, so that the proofs go to
        // the other first.
        const state = await serverOf();
        const good = await serverOf();
        good.steady("forward", { delayMs: 30 });
        const beside = await proxyOn([state.url, good.url]);
        cue(state);
        const reads = [];
        for (let i = 0; i < 13; i++) reads.push(await read(beside.http));
        const failed = reads.filter((r) => r.error);
        const proofsAsked = state.asked.eth_getProof ?? 0;
        figure(`item 3, ${c.name}, beside a good server: ${failed.length} of 13 reads failed (target 0; before the ` +
          `fix 3 of 13 for the rate limit, every read sent to the server for the others); the server was asked ` +
          `${proofsAsked} proofs`);
        assert.deepEqual(failed.map((r) => r.error.message), []);
        assert.ok(proofsAsked >= 1, "the server with the error object was never asked");
        // A paced read asks its refused proof again after each window, on
        // after the other server's answer.
        if (c.paced) await until("the error objects asked", async () => state.cues.length === 0, { ms: 20000 });
        if (c.times) assert.equal(state.cues.length, 0, `error objects left unanswered: ${JSON.stringify(state.cues)}`);
        if (!aside) {
          assert.equal(lines(beside.p, /does not serve a method the proxy needs/).length, 0,
            "a method set aside for the server's state");
        } else {
          assert.ok(proofsAsked <= 2, `a server that does not serve eth_getProof asked ${proofsAsked} proofs`);
          assert.ok(lines(beside.p, new RegExp(`does not serve a method the proxy needs.*url=${escaped(state.url)}` +
            ".*method=eth_getProof")).length === 1, "the server not logged once for the method");
        }
        await stopProxy(beside.p);

        // Alone.
        const lone = await serverOf();
        const alone = await proxyOn([lone.url]);
        cue(lone);
        const first = await read(alone.http);
        const second = await read(alone.http);
        figure(`item 3, ${c.name}, a lone server: the first read answered ${JSON.stringify(first.error ?? first.result)}` +
          ` in ${first.ms} ms, the second ${JSON.stringify(second.error?.message ?? second.result)}`);
        if (c.paced) {
          assert.ok(!first.error && !second.error, `${JSON.stringify(first)} ${JSON.stringify(second)}`);
          assert.equal(lone.cues.length, 0);
          await stopProxy(alone.p);
          return;
        }
        assert.equal(first.error?.code, c.error.code, JSON.stringify(first));
        assert.equal(first.error?.message, c.error.message + (c.told ?? ""));
        if (!aside) {
          assert.equal(second.error?.message, c.error.message + (c.told ?? ""), "the server's own words again");
          assert.equal(lines(alone.p, /does not serve a method the proxy needs/).length, 0,
            "a method set aside for the server's state");
        } else {
          assert.equal(second.error?.message, `no execution server available: ${EVERY}${lone.url} does not serve ` +
            `eth_getProof: ${c.error.message}`);
        }
        await stopProxy(alone.p);
      });
  }

  // ---- a limit of one request ----
  // An eth_getLogs refused for its range, its answer's size or a plan's
  // bound on one request: another server, whose limit may be larger, is
  // asked; alone, the client gets the server's words, and the method is
  // never set aside for it.
  step("a limit of one eth_getLogs request");
  const LIMITS = [
    { name: "a block range", error: { code: -32000, message: "exceed maximum block range: 20" } },
    { name: "an answer's size", error: { code: -32602, message: "Log response size exceeded." } },
    { name: "a plan's bound on one request", error: { code: -32600, message: "Under the Free tier plan, you can " +
      "make eth_getLogs requests with up to a 10 block range" } },
  ];
  const head = Number((await rpc(chain.anvil.url, "eth_blockNumber")).result);
  const oneBlock = (i) => ({ fromBlock: "0x" + Math.max(head - i, 1).toString(16),
    toBlock: "0x" + Math.max(head - i, 1).toString(16) });
  const logsRead = async (url, i) => {
    const j = await rpc(url, "eth_getLogs", [oneBlock(i)], 60000);
    return { error: j.error, result: j.result };
  };
  for (const c of LIMITS) {
    await check(`${c.name} on three eth_getLogs: beside a good server none fails; alone, no method set aside`,
      async () => {
        const limited = await serverOf();
        const good = await serverOf();
        good.steady("forward", { delayMs: 30 });
        const beside = await proxyOn([limited.url, good.url]);
        limited.cue([{ act: "error", method: "eth_getLogs", error: c.error, times: 3 }]);
        const reads = [];
        for (let i = 0; i < 9; i++) reads.push(await logsRead(beside.http, i));
        const failed = reads.filter((r) => r.error);
        figure(`${c.name}, beside a good server: ${failed.length} of 9 eth_getLogs failed (target 0; before the ` +
          "fix 2-3 of 9)");
        assert.deepEqual(failed.map((r) => r.error.message), []);
        assert.equal(lines(beside.p, /does not serve a method the proxy needs/).length, 0, "eth_getLogs set aside");
        await stopProxy(beside.p);

        const lone = await serverOf();
        const alone = await proxyOn([lone.url]);
        lone.cue([{ act: "error", method: "eth_getLogs", error: c.error, times: 3 }]);
        const loneReads = [];
        for (let i = 0; i < 9; i++) loneReads.push(await logsRead(alone.http, i));
        const loneFailed = loneReads.filter((r) => r.error);
        figure(`${c.name}, a lone server: ${loneFailed.length} of 9 eth_getLogs failed (target 3, the limited ` +
          `ones, in the server's words; before the fix 6 more for the plan's words, the method set aside), told ` +
          `${[...new Set(loneFailed.map((r) => r.error.message))].map((t) => `"${t}"`).join(", ")}`);
        assert.ok(loneFailed.length <= 3, `${loneFailed.length} of 9 failed`);
        for (const r of loneFailed) assert.equal(r.error.message, c.error.message);
        assert.equal(lines(alone.p, /does not serve a method the proxy needs/).length, 0, "eth_getLogs set aside");
        await stopProxy(alone.p);
      });
  }

  // ---- no server can be asked: said once per change ----
  step("a lone server that stops answering, then answers again");
  await check("\"No execution server can be asked now\" is said once per change of the servers' states, with " +
    "the reads refused meanwhile counted", async () => {
    const lone = await serverOf();
    const { p, http } = await proxyOn([lone.url]);
    assert.ok(!(await read(http)).error, "the first read");
    lone.steady("drop");
    const reads = [];
    for (let i = 0; i < 40; i++) reads.push(await read(http));
    const warned = lines(p, /No execution server can be asked now/);
    lone.steady("forward");
    let back = null;
    for (let i = 0; i < 40 && !back; i++) {
      const r = await read(http);
      if (!r.error) back = r;
      else await sleep(250);
    }
    const again = lines(p, /Execution servers can be asked again/);
    const counted = again.map((l) => Number(/refusedMeanwhile=(\d+)/.exec(l)?.[1] ?? -1));
    figure(`no server can be asked: ${reads.filter((r) => r.error).length} of 40 reads refused, ` +
      `${warned.length} "No execution server can be asked now" lines (target a few, one per change; before the ` +
      `fix one a read), then ${again.length} "can be asked again" lines counting ${counted.join(", ")} refused`);
    assert.ok(warned.length <= 4, `${warned.length} lines for 40 refused reads`);
    assert.ok(back, "the server never answered again");
    assert.ok(again.length >= 1, "its return not logged");
    await stopProxy(p);
  });

  // ---- item 6: a fast server that stalls once ----
  step("item 6: the usually fastest server stalls on one 64-key proof");
  await check("a 64-key proof the fastest server stalls on is answered by the other within a second", async () => {
    const fast = await serverOf();
    const good = await serverOf();
    good.steady("forward", { delayMs: 30 });
    const { p, http } = await proxyOn([fast.url, good.url]);
    // Both servers timed, the fast one the faster.
    for (let i = 0; i < 24; i++) assert.ok(!(await read(http)).error, `warm-up read ${i}`);
    const times = [];
    for (let tries = 0; tries < 8 && times.length === 0; tries++) {
      const keys = freshKeys(64);
      const drop = fast.rule({ act: "hang", method: "eth_getProof", match: keys[0].slice(2) });
      const before = fast.log.length;
      const began = Date.now();
      const j = await rpc(http, "eth_getProof", [chain.facts.contract, keys, "latest"], 60000);
      const ms = Date.now() - began;
      drop();
      assert.ok(j.result, `the proof read failed: ${JSON.stringify(j.error)}`);
      // Only a read the fast server took counts: one picked at random to
      // time the other is not the stall.
      if (fast.log.slice(before).some((l) => l.endsWith(" hang"))) times.push(ms);
      await sleep(100);
    }
    figure(`item 6: the stalled 64-key proof answered after ${times.map((t) => `${t} ms`).join(", ")} ` +
      "(target 1 s; before the fix 10,008 ms, the whole deadline)");
    assert.ok(times.length > 0, "the fast server never took the stalled read");
    assert.ok(Math.max(...times) <= 1000, `a stalled read took ${Math.max(...times)} ms`);

    // Normal running: the servers' requests for reads that all answer.
    const since = [{ ...fast.asked }, { ...good.asked }];
    const n = 60;
    for (let i = 0; i < n; i++) {
      if (i % 3 === 0) assert.ok((await rpc(http, "eth_getProof", [chain.facts.contract, freshKeys(8), "latest"])).result);
      else assert.ok(!(await read(http)).error);
    }
    const sent = fast.sentSince(since[0]) + good.sentSince(since[1]);
    figure(`item 6: normal running, ${n} reads sent ${sent} requests to the servers (${(sent / n).toFixed(2)} a ` +
      "read; the hedges' share against the rule before it: bench/engine_bench.cpp BM_HedgedReads, target at most " +
      "5 % more)");
    await stopProxy(p);
  });

  // ---- item 9: a liar pays for what it answered ----
  step("item 9: a fast server that answers the first ask of each read wrong");
  const proofRead = async (url) => {
    const keys = freshKeys(1);
    const began = Date.now();
    const j = await rpc(url, "eth_getProof", [chain.facts.sender, keys, "latest"], 60000);
    return { ms: Date.now() - began, error: j.error, result: j.result };
  };
  const truth = (await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, "latest"])).result;
  await check("beside a slower honest server, the liar pays for each wrong answer and is not asked the same read " +
    "twice", async () => {
    const liar = await serverOf();
    const honest = await serverOf();
    liar.steady("lie");
    honest.steady("forward", { delayMs: 200 });
    const { p, http } = await proxyOn([liar.url, honest.url]);
    const paid = () => lines(p, /Backend served data that failed verification.*backendIdx=0/).length;
    const before = paid();
    const lies = liar.lies ?? 0;
    const since = [{ ...liar.asked }, { ...honest.asked }];
    const reads = [];
    for (let i = 0; i < 20; i++) reads.push(await proofRead(http));
    const sent = liar.sentSince(since[0]) + honest.sentSince(since[1]);
    const told = (liar.lies ?? 0) - lies;
    const twice = [...liar.bodies.entries()].filter(([k, c]) => k.startsWith("eth_getProof") && c > 1);
    figure(`item 9, beside an honest server: 20 reads, ${sent} requests (${(sent / 20).toFixed(2)} a read; before ` +
      `the fix 3 a read for ever), ${Math.round(reads.reduce((a, r) => a + r.ms, 0) / 20)} ms a read; the liar told ` +
      `${told} lies and paid ${paid() - before} times (target: each), was asked ${twice.length} reads twice ` +
      "(target 0)");
    for (const r of reads) {
      assert.ok(r.result, `a read failed: ${JSON.stringify(r.error)}`);
      assert.equal(BigInt(r.result.balance), BigInt(truth), "a lie passed");
    }
    assert.ok(told > 0, "the liar was never asked");
    assert.equal(paid() - before, told, "a lie not paid for");
    assert.deepEqual(twice, [], "the liar asked the same read twice (the hedge of a second ask)");
    assert.ok(sent <= 2 * 20, `${sent} requests for 20 reads`);
    await stopProxy(p);
  });
  await check("a lone server whose second answer verifies is forgiven its first", async () => {
    const liar = await serverOf();
    liar.steady("lie");
    const { p, http } = await proxyOn([liar.url]);
    const paid = () => lines(p, /Backend served data that failed verification/).length;
    const before = paid();
    const reads = [];
    for (let i = 0; i < 5; i++) reads.push(await proofRead(http));
    figure(`item 9, a lone server: ${reads.filter((r) => r.result).length} of 5 reads answered after its second ` +
      `answer, ${paid() - before} penalties (target 0)`);
    for (const r of reads) assert.equal(BigInt(r.result?.balance ?? -1), BigInt(truth), JSON.stringify(r.error));
    assert.equal(paid() - before, 0);
    await stopProxy(p);
  });

  // ---- a URL re-pointed to another chain ----
  // The server serves the chain, then its URL leads to a node of chain 5
  // (fake_exec_server.mjs, "other-chain"), which lacks every block the
  // proxy verified.
  step("a server whose URL comes to lead to a node of another chain");
  for (const n of [1, 2]) {
    await check(n === 1 ? "a lone server re-pointed to another chain is named as serving chain 5, not 1" :
      "beside a good server, reads go to the good one once the other is re-pointed to another chain", async () => {
      const moved = await serverOf();
      const urls = [moved.url];
      if (n === 2) {
        // The good server answers 40 ms later, so that the moved one is
        // the faster: it serves the reads before its move, and its fast
        // lacks after it bring it the reads that find it out. As the
        // slower it might serve none before the move, or be met once
        // after it, and never be found out (nor asked).
        const good = await serverOf();
        good.steady("forward", { delayMs: 40 });
        urls.push(good.url);
      }
      const { p, http } = await proxyOn(urls);
      for (let i = 0; i < 4; i++) {
        const r = await read(http);
        assert.ok(r.result, `a read before the move failed: ${JSON.stringify(r.error)}`);
      }
      moved.steady("other-chain");
      const reads = [];
      let late = null;
      for (let i = 0; i < 16; i++) {
        if (i === 8) late = { ...moved.asked };
        reads.push(await read(http));
      }
      // What the moved server was asked in the last 8 reads, but its chain.
      const askedLate = moved.sentSince(late) - ((moved.asked.eth_chainId ?? 0) - (late.eth_chainId ?? 0));
      const failed = reads.filter((r) => r.error);
      const text = `${moved.url} serves chain id 5, not 1`;
      const named = failed.filter((r) => r.error.message.includes(text));
      const logged = lines(p, /Execution server serves another chain, not used/).filter((l) => /chainId=5\b/.test(l));
      figure(`re-pointed, ${n === 1 ? "a lone server" : "beside a good one"}: ${failed.length} of 16 reads failed ` +
        `(target ${n === 1 ? "all, named" : "0"}), ${named.length} naming "serves chain id 5, not 1"` +
        `${n === 1 ? " (target at least 14)" : ""}; the moved server asked ${askedLate} reads' calls in the last 8 ` +
        `(target 0); logged ${logged.length} times; before the fix ${n === 1 ? "16 failed, none named" :
          "0 failed, the moved server asked every other read"}`);
      assert.ok(logged.length >= 1, "the log does not name the chain the server serves now");
      if (n === 1) {
        assert.ok(named.length >= 14, `reads told ${[...new Set(failed.map((r) => r.error.message))].join(" | ")}`);
        assert.ok(failed[failed.length - 1]?.error.message.includes(EVERY), failed[failed.length - 1]?.error.message);
      } else {
        assert.deepEqual(failed.map((r) => r.error.message), [], "a read failed beside a good server");
        assert.equal(askedLate, 0, "the server of another chain is still asked");
      }
      await stopProxy(p);
    });
  }

  // ---- state a full node has pruned ----
  // A full node keeps the state of its newest blocks only: state at an older
  // block is "missing trie node". Alone, each such read fails with the
  // server's words and where such state is found (--archive-url), costing
  // no more requests than a plain server's answer, and is no sign of
  // another chain (no chain asked again, no notice); beside a good server
  // or an archive server, every one is answered as a plain server answers.
  step("state a full node has pruned");
  {
    const { facts } = chain;
    const top = Number((await rpc(chain.anvil.url, "eth_blockNumber")).result);
    const old = "0x" + facts.call.block.toString(16);
    // State at the call's block and older is gone; the newer blocks' kept.
    const keep = top - facts.call.block;
    assert.ok(keep >= 2, `the call's block ${facts.call.block} is too near the head ${top}`);
    const OLD_READS = [
      { name: "a balance", method: "eth_getBalance", params: ["0x" + "22".repeat(20), old] },
      { name: "code", method: "eth_getCode", params: [facts.contract, old] },
      { name: "storage", method: "eth_getStorageAt", params: [facts.contract, "0x0", old] },
      { name: "a call", method: "eth_call", params: [{ to: facts.contract, data: "0x01" }, old] },
    ];
    // Each old read once on a proxy of `urls`: its answer, and what it cost
    // `counted` (its requests, chain checks apart).
    const oldReads = async (http, counted) => {
      const out = [];
      for (const r of OLD_READS) {
        const before = { ...counted.asked };
        const j = await rpc(http, r.method, r.params, 60000);
        const chainIds = (counted.asked.eth_chainId ?? 0) - (before.eth_chainId ?? 0);
        out.push({ ...r, error: j.error, result: j.result, requests: counted.sentSince(before) - chainIds, chainIds });
      }
      return out;
    };
    const costs = (reads) => reads.map((r) => `${r.name} ${r.requests}`).join(", ");
    const noticeOf = (p) => lines(p, /lacks blocks it served/).length;

    const plain = await serverOf();
    const onPlain = await proxyOn([plain.url]);
    const plainReads = await oldReads(onPlain.http, plain);
    await stopProxy(onPlain.p);
    for (const r of plainReads) assert.ok(!r.error, `${r.name} on a plain server: ${JSON.stringify(r.error)}`);

    await check("a lone full node's pruned state: each read told the server's words and --archive-url, at about " +
      "the requests of a plain server's answer, its chain not asked again", async () => {
      const pruned = await serverOf();
      pruned.steady("pruned", { keep });
      const { p, http } = await proxyOn([pruned.url]);
      assert.ok(!(await read(http)).error, "a read at the head failed");
      const reads = [...await oldReads(http, pruned), ...await oldReads(http, pruned)];
      const chainIds = reads.reduce((n, r) => n + r.chainIds, 0);
      figure(`pruned state, a lone full node: ${reads.filter((r) => r.error).length} of ${reads.length} old reads ` +
        `failed (target all), ${reads.filter((r) => r.error?.message.includes("--archive-url")).length} naming ` +
        `--archive-url (target all); requests ${costs(reads)} against a plain server's ${costs(plainReads)} ` +
        "(target: one more at most: a call whose server gives no access list asks its state as it runs); its " +
        `chain asked ${chainIds} times, "lacks blocks it served" logged ${noticeOf(p)} ` +
        "times (target 0; on the code before: the server's words alone, each state read asked again apart and of " +
        "the lone server once more, its chain asked again with the notice)");
      for (const r of reads) console.log(`  ${r.name}: ${JSON.stringify(r.error)}`);
      for (const [i, r] of reads.entries()) {
        assert.equal(r.error?.code, -32000, `${r.name}: ${JSON.stringify(r)}`);
        assert.match(r.error.message, /missing trie node [0-9a-f]{64} \(path \) <nil>/, r.name);
        assert.ok(r.error.message.endsWith(ARCHIVE_HINT), `${r.name}: ${r.error.message}`);
        assert.ok(r.requests <= plainReads[i % OLD_READS.length].requests + 1,
          `${r.name}: ${r.requests} requests against ${plainReads[i % OLD_READS.length].requests}`);
      }
      assert.equal(chainIds, 0, "pruned state had the server's chain asked again");
      assert.equal(noticeOf(p), 0, "pruned state logged as blocks the server lacks");
      assert.ok(!(await read(http)).error, "a read at the head failed after the old ones");
      await stopProxy(p);
    });

    for (const beside of ["a good server", "an archive server"]) {
      await check(`a full node's pruned state beside ${beside}: every old read answered as a plain server answers`,
        async () => {
          const pruned = await serverOf();
          pruned.steady("pruned", { keep });
          const good = await serverOf();
          const { p, http } = await proxyOn([pruned.url], beside === "a good server" ? [`--execution-api-url=${good.url}`] :
            [`--archive-url=${good.url}`]);
          const reads = await oldReads(http, pruned);
          const failed = reads.filter((r) => r.error);
          figure(`pruned state beside ${beside}: ${failed.length} of ${reads.length} old reads failed (target 0; on ` +
            `the code before: ${beside === "a good server" ? "0" : "code and the call"}), the full node asked ` +
            `${costs(reads)} (target: at most one request of each read's, a plain server's ${costs(plainReads)}), ` +
            `"lacks blocks it served" logged ${noticeOf(p)} times (target 0)`);
          for (const r of failed) console.log(`  ${r.name}: ${JSON.stringify(r.error)}`);
          assert.deepEqual(failed.map((r) => r.name), []);
          for (const [i, r] of reads.entries()) {
            assert.deepEqual(r.result, plainReads[i].result, r.name);
            assert.ok(r.requests <= plainReads[i].requests, `${r.name}: the full node asked ${r.requests} requests`);
          }
          assert.equal(noticeOf(p), 0, "pruned state logged as blocks the server lacks");
          await stopProxy(p);
        });
    }
  }

  // ---- issue 117 item 1: a beacon server that hangs from the start ----
  step("a beacon server that accepts and never answers, beside a good one");
  await check("the first read is answered within 3 s of the start beside a good beacon server", async () => {
    const heldSockets = new Set();
    const hung = http.createServer((req) => heldSockets.add(req.socket));
    await new Promise((r) => hung.listen(0, "127.0.0.1", r));
    const hungUrl = `http://127.0.0.1:${hung.address().port}`;
    const good = await serverOf();
    const firsts = [];
    try {
      for (let start = 0; start < 3; start++) {
        const began = Date.now();
        const p = startProxy(binary, [`--execution-api-url=${good.url}`, `--beacon-api-url=${hungUrl}`,
          `--beacon-api-url=${chain.beacon.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
          `--trusted-block-root=${chain.trustedRoot}`]);
        proxies.push(p);
        const { http: url } = await p.ready;
        let answered = null;
        while (!answered && Date.now() - began < 40000) {
          const r = await read(url, chain.facts.sender);
          if (!r.error) answered = Date.now() - began;
          else await sleep(50);
        }
        firsts.push(answered);
        await stopProxy(p);
      }
    } finally {
      for (const socket of heldSockets) socket.destroy();
      hung.close();
    }
    figure(`beacon: the first read answered ${firsts.map((ms) => (ms === null ? "never" : `${ms} ms`)).join(", ")} ` +
      "after each start (target 3 s; before the fix 30.1 s)");
    for (const ms of firsts) assert.ok(ms !== null && ms <= 3000, `first read after ${ms} ms`);
  });
} finally {
  for (const p of proxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
  close();
}
finish();
