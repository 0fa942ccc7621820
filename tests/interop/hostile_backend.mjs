// Hostile data sources and a bad day on disk, against the real proxy on the
// local chain (local_chain.mjs). Each case names its set-up, the clear error
// its victim must get and a bound on the proxy's resident memory while it
// runs; during the server attacks a second client asks eth_chainId over its
// own connection and must be answered throughout.
//
//   servers  an execution server that announces a 2 GiB answer and holds,
//            one that streams a chunked answer without end, and one whose
//            proof has 100,000 nodes (106 MB); after each, the proxy serves
//            a verified balance from the same server, honest again; batches
//            of 16 calls whose answers stream without end, within the
//            answer budget; a server whose proofs are of the block before
//            the one asked, refused after a second ask, paying for both
//            wrong answers; anvil beside a
//            server of another chain, in either order, every read answered
//            from anvil
//   storage  a database whose header page is damaged (with and without a
//            trusted block root), a stored checkpoint whose committee was
//            altered, and a data directory the proxy may not write
//   load     many clients at once: 200 concurrent heavy eth_call, 100
//            concurrent eth_getLogs twice, a stop with 500 requests held
//            by the server (over HTTP and WebSocket), a slow and a silent
//            server beside anvil; four clients beside a server that never
//            answers anything (20 s; --full: 40 s), none left without an
//            answer; a second proxy on a data directory in use; calls past
//            the process's bound on calls in flight; clients that never
//            read their answers
//
//   hedge    anvil beside a server that answers everything 10 s late, with
//            and without a flood of unknown transaction hashes: a second
//            client's reads never wait the slow server out, and the slow
//            server is still asked now and then
//
// usage: node hostile_backend.mjs <proxy binary> <servers|storage|load|hedge> [--full]
// Exits 0 when every check passed; prints each case's outcome and figures.

import { execFileSync } from "node:child_process";
import { connect as tcpConnect } from "node:net";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startAnvil, seed, buildLightClientData, startBeaconServer, comparable, FREEZE_SLOT } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { chainIdLoop, chainIdProbeProcess as startProbeProcess } from "./chain_id_probe.mjs";
import { stopProxy } from "./proxy_process.mjs";
import { spawnChild, step } from "./driver.mjs";
import WebSocket from "ws";

const [binary, group] = process.argv.slice(2);
const FULL = process.argv.includes("--full");
const MiB = 1024 * 1024;

// ---- the proxy process ----
function startProxy(args, { asNobody = false, ws = false } = {}) {
  const argv = ["--listen-url=http://127.0.0.1:0", ...(ws ? ["--listen-url=ws://127.0.0.1:0"] : []), ...args];
  const unprivileged = asNobody && process.getuid() === 0;
  const proc = unprivileged
    ? spawnChild("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", binary, ...argv], { stdio: ["ignore", "pipe", "pipe"] })
    : spawnChild(binary, argv, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/JSON-RPC frontend serving\s.*url=http:\/\/\S+ address=(\S+)/);
      if (m) resolve(`http://${m[1]}`);
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited (${JSON.stringify(e)}):\n${out}`)));
  });
  ready.catch(() => {});
  const wsUrl = () => `ws://${out.match(/JSON-RPC frontend serving\s.*url=ws:\/\/\S+ address=(\S+)/)[1]}`;
  return { proc, ready, exited, output: () => out, wsUrl };
}

// A WebSocket session that sends `messages` (each a call or a batch) once
// open and gathers every answer by id until the proxy closes it.
function wsSession(url, messages) {
  const answers = new Map();
  const socket = new WebSocket(url);
  const opened = new Promise((resolve, reject) => { socket.once("open", resolve); socket.once("error", reject); });
  socket.on("message", (data) => {
    const j = JSON.parse(String(data));
    for (const a of Array.isArray(j) ? j : [j]) answers.set(a.id, a);
  });
  const closed = new Promise((resolve) => socket.once("close", (code) => resolve(code)));
  opened.then(() => { for (const m of messages) socket.send(JSON.stringify(m)); }).catch(() => {});
  return { opened, closed, answers };
}

async function rpc(url, method, params = [], timeoutMs = 120000) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }), signal: AbortSignal.timeout(timeoutMs) });
  return r.json();
}

async function waitSynced(url, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error) return j.result;
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function waitFor(cond, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- memory of the proxy ----
const statusField = (pid, field) => {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"));
  return m ? Number(m[1]) * 1024 : 0;
};
// The peak resident size from now on: the kernel's high-water mark, reset
// where this process may do so, and samples taken meanwhile in any case.
function rssPeak(pid) {
  let resettable = true;
  try { writeFileSync(`/proc/${pid}/clear_refs`, "5"); } catch { resettable = false; }
  let sampled = statusField(pid, "VmRSS");
  const timer = setInterval(() => { try { sampled = Math.max(sampled, statusField(pid, "VmRSS")); } catch {} }, 20);
  return () => {
    clearInterval(timer);
    return Math.max(sampled, resettable ? statusField(pid, "VmHWM") : 0);
  };
}

// A second client that asks eth_chainId, one call after another on its own
// connection, until stopped; every call must be answered. It runs in this
// process, beside whatever load the case makes here.
function chainIdProbe(url) {
  const state = { running: true };
  const done = chainIdLoop(url, state);
  return async () => {
    state.running = false;
    await done;
    return probeOutcome(state);
  };
}

function probeOutcome(r) {
  if (r.failure) throw new Error(`the second client was not answered: ${r.failure}`);
  assert.ok(r.answered > 0, "the second client got no answer during the attack");
  return { answered: r.answered, slowestMs: r.slowestMs };
}

// The same client in a node process of its own, as a real second client
// would be; resolves once its first call is answered.
async function chainIdProbeProcess(url) {
  const stop = await startProbeProcess(url);
  return async () => probeOutcome(await stop());
}

// A second client's cached read: the same eth_getBalance again and again,
// each answered as anvil answers it; like chainIdProbe, every call must be
// answered.
function balanceProbe(url, address, want) {
  const state = { running: true, answered: 0, slowestMs: 0, failure: null };
  const done = (async () => {
    while (state.running) {
      const t = performance.now();
      try {
        const j = await rpc(url, "eth_getBalance", [address, "latest"], 20000);
        if (j.result !== want) throw new Error(JSON.stringify(j));
        if (state.answered++ > 0) state.slowestMs = Math.max(state.slowestMs, Math.round(performance.now() - t));
      } catch (e) {
        state.failure = String(e);
        return;
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  })();
  return async () => {
    state.running = false;
    await done;
    return probeOutcome(state);
  };
}

// One request's outcome as a client sees it: a result, a JSON-RPC error
// object, or nothing (the connection closed, an answer that is no JSON-RPC).
async function outcomeOf(url, method, params, timeoutMs) {
  let text;
  try {
    const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }), signal: AbortSignal.timeout(timeoutMs) });
    text = await r.text();
    const j = JSON.parse(text);
    if ("result" in j) return { result: j.result };
    if (j.error && typeof j.error.code === "number") return { error: j.error };
    return { closed: `no result nor error: ${text.slice(0, 200)}` };
  } catch (e) {
    return { closed: `${e}${text === undefined ? "" : `: ${text.slice(0, 200)}`}` };
  }
}

// An execution server that takes every request and never answers one.
function startSilent() {
  const held = [];
  const server = createServer((req, res) => held.push(res));
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, held,
    close: () => { for (const res of held) res.destroy(); server.close(); } })));
}

// ---- the hostile execution server ----
// Passes every request to anvil, except those of the attacked method
// (eth_getProof unless `state.method` says otherwise), which the current
// attack answers: a call of it, or a batch holding one (the proxy sends the
// reads of one moment as one batch).
const HUGE_PROOF_NODES = 100000;
let hugeProofCache = null;
function hugeProof(real) {
  // Nodes of 530 bytes: each one a size a trie node may have.
  if (!hugeProofCache) hugeProofCache = Array(HUGE_PROOF_NODES).fill("0x" + "ab".repeat(530));
  return { ...real, accountProof: hugeProofCache };
}

// The proofs asked of it are counted by address (`state.proofsOf`).
function startHostile(anvilUrl) {
  const state = { attack: "none", method: "eth_getProof", served: 0, held: [], proofsOf: new Map() };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const request = JSON.parse(body);
      const calls = Array.isArray(request) ? request : [request];
      for (const call of calls) {
        if (call?.method !== "eth_getProof") continue;
        const address = String(call.params?.[0]).toLowerCase();
        state.proofsOf.set(address, (state.proofsOf.get(address) ?? 0) + 1);
      }
      const hit = calls.find((c) => c?.method === state.method);
      const attacked = hit !== undefined && state.attack !== "none";
      // An answer that starts as the attacked call's, in a batch's array.
      const opening = `${Array.isArray(request) ? "[" : ""}{"jsonrpc":"2.0","id":${hit?.id},"result":{"accountProof":["0x`;
      // Counted by the attacked calls it holds, a batch's each.
      if (attacked) state.served += calls.filter((c) => c?.method === state.method).length;
      if (attacked && state.attack === "announce") {
        res.writeHead(200, { "content-type": "application/json", "content-length": String(2 * 1024 * MiB) });
        res.write(opening);
        return undefined;  // holds the connection until the proxy drops it
      }
      if (attacked && state.attack === "slow") await new Promise((r) => setTimeout(r, 10000));
      if (attacked && state.attack === "hold") {
        state.held.push(res);
        return undefined;  // answered never: the proxy's requests stay in flight
      }
      if (attacked && state.attack === "endless") {
        res.writeHead(200, { "content-type": "application/json" });
        res.write(opening);
        const piece = Buffer.alloc(MiB, "a");
        const pump = () => {
          while (!res.destroyed && res.write(piece));
          if (!res.destroyed) res.once("drain", pump);
        };
        res.on("close", () => res.removeAllListeners("drain"));
        return pump();
      }
      if (attacked && state.attack === "otherblock") {
        // The block before the one asked, whatever names it: the proof is
        // anvil's own, of a block the proxy did not ask for.
        for (const call of calls.filter((c) => c?.method === state.method)) {
          const asked = call.params[2];
          const hash = asked?.blockHash ?? (/^0x[0-9a-f]{64}$/i.test(asked) ? asked : null);
          const block = (await (hash ? rpc(anvilUrl, "eth_getBlockByHash", [hash, false])
            : rpc(anvilUrl, "eth_getBlockByNumber", [asked ?? "latest", false]))).result;
          call.params[2] = "0x" + (BigInt(block.number) - 1n).toString(16);
        }
        body = JSON.stringify(request);
      }
      const upstream = await fetch(anvilUrl, { method: "POST", headers: { "content-type": "application/json" }, body });
      let text = await upstream.text();
      if (attacked && state.attack === "proof") {
        const answers = [JSON.parse(text)].flat();
        const huge = answers.map((a) => (calls.find((c) => c?.id === a.id)?.method === state.method && a.result
          ? { ...a, result: hugeProof(a.result) } : a));
        text = JSON.stringify(Array.isArray(request) ? huge : huge[0]);
      }
      res.writeHead(upstream.status, { "content-type": "application/json" });
      res.end(text);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ server, state, url: `http://127.0.0.1:${server.address().port}` })));
}

// ---- the local chain, without the lying server of local_chain.mjs ----
async function startChain() {
  const anvil = await startAnvil();
  const facts = await seed(anvil.url);
  const lc = await buildLightClientData(anvil.url, facts);
  const beacon = await startBeaconServer(lc);
  return { anvil, facts, beacon, trustedRoot: lc.trustedRoot,
    stop: () => { beacon.server.close(); anvil.proc.kill("SIGTERM"); } };
}

const lcArgs = (chain, exec) => [`--execution-api-url=${exec}`, `--beacon-api-url=${chain.beacon.url}`,
  `--debug-freeze-at-slot=${FREEZE_SLOT}`];

// ---- servers ----
// Each attack: what the hostile server does, the error the client of the
// attacked call gets, and the bound on the proxy's resident memory.
// A proof answer is refused once it is longer than 128 nodes of 1024 bytes
// each and the account's fields can be: 271040 bytes without slots.
const PROOF_CAP = 271040;
const SERVER_ATTACKS = [
  // Refused from its head: nothing of it is read.
  { name: "an execution answer that announces 2 GiB", attack: "announce", rssMiB: 128,
    error: new RegExp(`^BackendDecodingError -> answer too large \\(over ${PROOF_CAP} bytes\\), 2147483648 announced$`) },
  // Refused at the byte after the longest valid proof.
  { name: "a chunked execution answer without end", attack: "endless", rssMiB: 128,
    error: new RegExp(`^BackendDecodingError -> answer too large \\(over ${PROOF_CAP} bytes\\)$`) },
  // Refused from its announced length, or as it arrives: never read whole.
  { name: "a proof of 100,000 nodes (106 MB)", attack: "proof", rssMiB: 128,
    error: new RegExp(`^BackendDecodingError -> answer too large \\(over ${PROOF_CAP} bytes\\)(, \\d+ announced)?$`) },
];

async function rpcBatch(url, calls, timeoutMs = 120000) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify(calls.map(([method, params], i) => ({ jsonrpc: "2.0", id: i + 1, method, params }))),
    signal: AbortSignal.timeout(timeoutMs) });
  return r.json();
}

// Each attack meets a proxy of its own, so that the score the server lost in
// one attack does not keep it from being asked in the next.
async function servers(chain) {
  const hostile = await startHostile(chain.anvil.url);
  const proxyFor = async (extra = []) => {
    const p = startProxy([...lcArgs(chain, hostile.url), `--trusted-block-root=${chain.trustedRoot}`, ...extra]);
    const url = await p.ready;
    await waitSynced(url);
    return { p, url };
  };
  try {
    for (const a of SERVER_ATTACKS) {
      await check(a.name, async () => {
        hostile.state.attack = "none";
        const { p, url } = await proxyFor();
        try {
          hostile.state.attack = a.attack;
          const before = hostile.state.served;
          const idleMiB = statusField(p.proc.pid, "VmRSS") / MiB;
          const peak = rssPeak(p.proc.pid);
          const probe = chainIdProbe(url);
          const started = Date.now();
          const j = await rpc(url, "eth_getBalance", [chain.facts.sender, "latest"]);
          const tookMs = Date.now() - started;
          const second = await probe();
          const peakMiB = peak() / MiB;
          console.log(`     ${a.attack}: answered in ${tookMs} ms; RSS ${idleMiB.toFixed(0)} MiB before, peak ` +
            `${peakMiB.toFixed(0)} MiB (bound ${a.rssMiB}); the second client was answered ${second.answered} times, ` +
            `slowest in ${second.slowestMs} ms`);
          assert.ok(hostile.state.served > before, `the attack was never asked for: ${JSON.stringify(j)}`);
          assert.ok(j.error, `answered ${JSON.stringify(j.result)}`);
          assert.equal(j.error.code, -32000);
          assert.match(j.error.data, a.error);
          assert.ok(peakMiB < a.rssMiB, `peak RSS ${peakMiB.toFixed(0)} MiB`);

          // The same server, honest again, is asked again once its score
          // has healed, and its answer is verified and served.
          hostile.state.attack = "none";
          const want = (await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, "latest"])).result;
          let again;
          for (const end = Date.now() + 60000; ; await new Promise((r) => setTimeout(r, 250))) {
            again = await rpc(url, "eth_getBalance", [chain.facts.sender, "latest"]);
            if (!again.error || Date.now() > end) break;
          }
          assert.deepEqual(again, { jsonrpc: "2.0", id: 1, result: want });
        } finally {
          await stopProxy(p);
        }
      });
    }

    // Batches of 16 calls whose answers stream without end: the proofs
    // behind eth_getBalance end at the proof cap; eth_getCode, whose answer
    // has no bound of its own, at the answer budget. The proxy's memory
    // stays under the budget plus 64 MiB throughout.
    const budgetMiB = 64;
    const BATCHES = [
      { method: "eth_getBalance", attacked: "eth_getProof",
        params: (i) => ["0x" + (0x5000 + i).toString(16).padStart(40, "0"), "latest"],
        // Asked as one batch, the proofs end at their caps together.
        error: new RegExp(`^BackendDecodingError -> answer too large \\(over \\d+ bytes\\)$`) },
      { method: "eth_getCode", attacked: "eth_getCode", params: () => [chain.facts.contract, "latest"],
        error: new RegExp("^BackendDecodingError -> answer too large \\(over \\d+ bytes\\), answers in flight " +
          `hold the budget of ${budgetMiB * MiB} bytes$`) },
    ];
    for (const b of BATCHES) {
      await check(`a batch of 16 ${b.method} against a server whose answers never end: each refused, ` +
        `the proxy's memory under the answer budget plus 64 MiB`, async () => {
        hostile.state.attack = "none";
        hostile.state.method = b.attacked;
        const { p, url } = await proxyFor([`--max-answer-memory=${budgetMiB * MiB}`]);
        try {
          hostile.state.attack = "endless";
          const before = hostile.state.served;
          const peak = rssPeak(p.proc.pid);
          const probe = chainIdProbe(url);
          const answers = await rpcBatch(url, Array.from({ length: 16 }, (_, i) => [b.method, b.params(i)]));
          const second = await probe();
          const peakMiB = peak() / MiB;
          console.log(`     ${hostile.state.served - before} answers streamed; RSS peak ${peakMiB.toFixed(0)} MiB ` +
            `(bound ${budgetMiB + 64}); the second client was answered ${second.answered} times, slowest in ` +
            `${second.slowestMs} ms`);
          assert.equal(answers.length, 16);
          // Refused by the bound, or, once the server's failures have cost it
          // its score, without asking it.
          const unscored = /^BackendError -> every execution server is out of reach or set aside for now: /;
          // Sent as one batch, the calls' answer may wait out the deadline
          // once it holds the budget, its memory bounded all the same.
          const late = /^BackendFetchError -> no answer within \d+ s \(--backend-timeout\)$/;
          for (const j of answers) {
            assert.ok(j.error, `answered ${JSON.stringify(j.result)?.slice(0, 80)}`);
            assert.equal(j.error.code, -32000);
            assert.ok(b.error.test(j.error.data) || unscored.test(j.error.data) || late.test(j.error.data), j.error.data);
          }
          assert.ok(answers.some((j) => b.error.test(j.error.data) || late.test(j.error.data)),
            "no call reached the bound");
          assert.ok(peakMiB < budgetMiB + 64, `peak RSS ${peakMiB.toFixed(0)} MiB`);
        } finally {
          hostile.state.attack = "none";
          hostile.state.method = "eth_getProof";
          await stopProxy(p);
        }
      });
    }
    // A proof of another block than the one asked, which no root covers:
    // refused, after one more ask of the lone server, and each wrong answer
    // paid for, as any is: its second answer did not redeem its first.
    await check("a server that answers each eth_getProof with the proof of the block before the one asked: each " +
      "balance read refused after a second ask, the server paying for both wrong answers", async () => {
      const roots = await Promise.all([chain.facts.latest, chain.facts.latest - 1].map(async (n) =>
        (await rpc(chain.anvil.url, "eth_getBlockByNumber", ["0x" + n.toString(16), false])).result.stateRoot));
      assert.notEqual(roots[0], roots[1], "the block before the head has the head's state");
      hostile.state.attack = "none";
      const { p, url } = await proxyFor();
      const paid = () => p.output().split("\n")
        .filter((l) => /Backend served data that failed verification.*backendIdx=0/.test(l)).length;
      try {
        hostile.state.attack = "otherblock";
        const before = paid();
        const addresses = [1, 2, 3].map((i) => "0x" + "c7".repeat(19) + i.toString(16).padStart(2, "0"));
        for (const address of addresses) {
          // A read the lone server, set aside by its last lie, is not asked
          // for waits until it heals.
          let j;
          for (const end = Date.now() + 60000; ; await new Promise((r) => setTimeout(r, 250))) {
            j = await rpc(url, "eth_getBalance", [address, "latest"]);
            if (!(j.error && /out of reach or set aside for now/.test(j.error.data)) || Date.now() > end) break;
          }
          assert.ok(j.error, `a proof of another block passed: ${JSON.stringify(j.result)}`);
          assert.equal(j.error.code, -32000);
          assert.match(j.error.message, /^verification failed: /, j.error.data);
          assert.equal(hostile.state.proofsOf.get(address) ?? 0, 2, `the proofs of ${address} asked`);
        }
        assert.equal(paid() - before, 2 * addresses.length, p.output().slice(-3000));
        console.log(`     each read refused after 2 proofs asked: ${paid() - before} penalties for ${addresses.length} reads`);
      } finally {
        hostile.state.attack = "none";
        await stopProxy(p);
      }
    });
    await check("anvil beside a server of another chain, in either order: every read answered from anvil, " +
      "the other server named once", async () => {
      const other = await startAnvil({ chainId: 5 });
      try {
        const head = "0x" + chain.facts.latest.toString(16);
        const reads = [
          ["eth_getBalance", [chain.facts.sender, head]],
          ["eth_getTransactionCount", [chain.facts.sender, head]],
          ["eth_getCode", [chain.facts.contract, head]],
          ["eth_getStorageAt", [chain.facts.contract, "0x0", head]],
          ["eth_call", [blake2fCall(12), head]],
          ["eth_getBlockByNumber", [head, false]],
          ["eth_getTransactionReceipt", [chain.facts.transfer.tx]],
          ["eth_getLogs", [{ fromBlock: "0x" + chain.facts.transfer.block.toString(16), toBlock: head }]],
        ];
        const wants = [];
        for (const [method, params] of reads) wants.push(comparable((await rpc(chain.anvil.url, method, params)).result));
        for (const order of [[chain.anvil.url, other.url], [other.url, chain.anvil.url]]) {
          const px = startProxy([`--execution-api-url=${order[0]}`, ...lcArgs(chain, order[1]),
            `--trusted-block-root=${chain.trustedRoot}`]);
          try {
            const urlx = await px.ready;
            await waitSynced(urlx);
            // Twice over: a choice at random would meet the other server.
            for (let round = 0; round < 2; round++) {
              for (const [i, [method, params]] of reads.entries()) {
                const j = await rpc(urlx, method, params);
                assert.deepEqual(comparable(j.result ?? j), wants[i], `${method} with ${order.join(" first, then ")}`);
              }
            }
            const named = px.output().split("\n").filter((l) => new RegExp(
              `Execution server serves another chain, not used .*url=${other.url} chainId=5 expectedChainId=1`).test(l));
            assert.equal(named.length, 1, px.output().slice(-3000));
          } finally {
            await stopProxy(px);
          }
        }
      } finally {
        other.proc.kill("SIGTERM");
      }
    });
  } finally {
    hostile.server.close();
  }
}

// ---- storage ----
const sql = (file, text) => execFileSync("sqlite3", [file, text], { encoding: "utf8" });

// Eight bytes of the header page: the page count and the freelist's first
// page, which SQLite checks before it uses the file.
function damageHeader(file) {
  const bytes = readFileSync(file);
  bytes.write("XXXXXXXX", 28, "latin1");
  writeFileSync(file, bytes);
  return bytes;
}

async function storage(chain) {
  const base = mkdtempSync(path.join(tmpdir(), "svp-hostile-"));
  chmodSync(base, 0o755);
  const dbName = "svp_mainnet.sqlite3";
  try {
    // A database written by the proxy itself, with a checkpoint.
    const good = path.join(base, "good");
    {
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${good}`]);
      await waitSynced(await p.ready);
      await waitFor(() => sql(path.join(good, dbName), "SELECT count(*) FROM lc_headers;").trim() === "1", "a checkpoint");
      assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
    }
    const copyOfGood = (name) => {
      const dir = path.join(base, name);
      mkdirSync(dir);
      writeFileSync(path.join(dir, dbName), readFileSync(path.join(good, dbName)));
      return dir;
    };

    await check("a damaged database without a trusted root: the start stops, names the file and says what to do", async () => {
      const dir = copyOfGood("damaged-no-root");
      const damaged = damageHeader(path.join(dir, dbName));
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--data-dir=${dir}`]);
      assert.equal((await p.exited).code, 1);
      assert.match(p.output(), new RegExp(`Light client database ${dir}/${dbName} is damaged \\(database disk image is malformed\\); ` +
        "start with --trusted-block-root to move it aside"));
      assert.deepEqual(readFileSync(path.join(dir, dbName)), damaged, "the damaged file changed");
    });

    await check("a damaged database with a trusted root: moved aside whole, the proxy syncs from the root", async () => {
      const dir = copyOfGood("damaged-root");
      const damaged = damageHeader(path.join(dir, dbName));
      const boots = chain.beacon.requests.bootstrap;
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${dir}`]);
      try {
        await waitSynced(await p.ready);
        assert.match(p.output(), /WRN .*Damaged light client database moved aside, starting from the trusted block root/);
        const aside = readdirSync(dir).filter((f) => /^svp_mainnet\.sqlite3\.damaged-\d{8}T\d{6}Z$/.test(f));
        assert.equal(aside.length, 1, readdirSync(dir).join(" "));
        assert.deepEqual(readFileSync(path.join(dir, aside[0])), damaged, "the moved file is not the damaged one");
        assert.ok(chain.beacon.requests.bootstrap > boots, "no bootstrap from the trusted root");
      } finally {
        await stopProxy(p);
      }
    });

    await check("a stored checkpoint whose committee was altered: dropped with a word, the proxy syncs from the root", async () => {
      const dir = copyOfGood("altered");
      const file = path.join(dir, dbName);
      const hex = sql(file, "SELECT hex(sync_committee) FROM altair_sync_committees;").trim();
      assert.equal(hex.length, 2 * 24624);
      // One bit of the 200th member's key.
      const at = 2 * (200 * 48 + 10);
      const flipped = hex.slice(0, at) + (parseInt(hex[at], 16) ^ 1).toString(16).toUpperCase() + hex.slice(at + 1);
      sql(file, `UPDATE altair_sync_committees SET sync_committee = x'${flipped}';`);
      const boots = chain.beacon.requests.bootstrap;
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${dir}`]);
      try {
        await waitSynced(await p.ready);
        assert.match(p.output(), /ERR .*LC store corrupted .*store=checkpoint .*exc="sync committee differs from its stored root"/);
        assert.doesNotMatch(p.output(), /LC restored from storage/);
        assert.ok(chain.beacon.requests.bootstrap > boots, "no bootstrap from the trusted root");
      } finally {
        await stopProxy(p);
      }
    });

    await check("a stored checkpoint of another network: neither restored nor overwritten until a bootstrap replaces it", async () => {
      // Network directories named alike share the file: here it holds another network's checkpoint.
      const dir = copyOfGood("other-network");
      const file = path.join(dir, dbName);
      const network = "SELECT hex(genesis_validators_root) FROM lc_checkpoint_networks;";
      const ours = sql(file, network).trim();
      assert.match(ours, /^[0-9A-F]{64}$/);
      const theirs = "AB".repeat(32);
      sql(file, `UPDATE lc_checkpoint_networks SET genesis_validators_root = x'${theirs}';`);
      const header = sql(file, "SELECT hex(header) FROM lc_headers;");
      const warning = new RegExp("WRN .*Stored LC checkpoint belongs to another network, ignoring it .*" +
        `storedGenesisValidatorsRoot=${theirs.slice(0, 8).toLowerCase()} .*genesisValidatorsRoot=${ours.slice(0, 8).toLowerCase()}`);
      {
        // Without a trusted root there is nothing to start from: the start
        // ends, saying so, and nothing is written.
        const p = startProxy([...lcArgs(chain, chain.anvil.url), `--data-dir=${dir}`]);
        p.ready.catch(() => {});
        assert.equal((await p.exited).code, 1, p.output());
        assert.match(p.output(), warning);
        assert.match(p.output(), /no stored checkpoint in .* and no --trusted-block-root: give a finalized beacon block root/);
        assert.doesNotMatch(p.output(), /LC restored from storage/);
        assert.equal(sql(file, "SELECT hex(header) FROM lc_headers;"), header);
        assert.equal(sql(file, network).trim(), theirs);
      }
      // The trusted root is used, and its verified bootstrap replaces the checkpoint.
      const boots = chain.beacon.requests.bootstrap;
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${dir}`]);
      try {
        await waitSynced(await p.ready);
        assert.match(p.output(), warning);
        assert.doesNotMatch(p.output(), /LC restored from storage/);
        assert.ok(chain.beacon.requests.bootstrap > boots, "no bootstrap from the trusted root");
        await waitFor(() => sql(file, network).trim() === ours, "this network's checkpoint");
      } finally {
        await stopProxy(p);
      }
    });

    await check("a data directory the proxy may not write: permission denied, named", async () => {
      const dir = copyOfGood("unwritable");
      chmodSync(dir, 0o555);
      const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${dir}`],
        { asNobody: true });
      assert.equal((await p.exited).code, 1);
      assert.match(p.output(), new RegExp(`Couldn't open light client database: data directory ${dir} is not writable \\(Permission denied\\)`));
    });
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
}

// ---- load ----
// Many clients at once against one proxy, beside the second client.

// A call of the BLAKE2F precompile with `rounds` rounds: as much CPU as a
// gas-heavy loop of `rounds` gas, in one frame.
function blake2fCall(rounds) {
  const r = rounds.toString(16).padStart(8, "0");
  return { to: "0x" + "00".repeat(19) + "09", data: "0x" + r + "00".repeat(64 + 128 + 16) + "01" };
}

async function load(chain) {
  // anvil runs each heavy call too (the access-list prefetch), 200 at once
  // on a host the suite shares: past the default 10 s one of them would
  // cost anvil, the only server, its eligibility, which is not what this
  // case is about.
  const p = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, "--evm-queue=64",
    "--backend-timeout=60"]);
  try {
    const url = await p.ready;
    await waitSynced(url);

    await check("200 concurrent heavy eth_call: each answered as anvil answers it or refused with -32005, " +
      "the second client answered throughout", async () => {
      const call = blake2fCall(4_000_000);
      const want = (await rpc(chain.anvil.url, "eth_call", [call, "latest"])).result;
      assert.match(want, /^0x[0-9a-f]{128}$/);
      // The second client twice: here, beside the 200 calls this process
      // makes, and in a process of its own.
      const apart = await chainIdProbeProcess(url);
      const probe = chainIdProbe(url);
      const started = Date.now();
      const answers = await Promise.all(Array.from({ length: 200 }, () => rpc(url, "eth_call", [call, "latest"])));
      const tookMs = Date.now() - started;
      const second = await probe();
      const own = await apart();
      const refused = answers.filter((j) => j.error?.code === -32005).length;
      console.log(`     ${answers.length - refused} answered, ${refused} refused in ${tookMs} ms; the second client ` +
        `was answered ${second.answered} times, slowest in ${second.slowestMs} ms (in a process of its own: ` +
        `${own.answered} times, slowest in ${own.slowestMs} ms)`);
      for (const j of answers) {
        if (j.error) assert.deepEqual(j.error, { code: -32005, message: "too many EVM executions in flight" });
        else assert.equal(j.result, want);
      }
      assert.ok(refused < answers.length, "every call was refused");
      // Run on the event loop, the calls held it for seconds.
      assert.ok(second.slowestMs < 1000, `the second client waited ${second.slowestMs} ms`);
      assert.ok(own.slowestMs < 1000, `the second client in a process of its own waited ${own.slowestMs} ms`);
    });

    await check("100 concurrent eth_getLogs over the whole chain, twice, through a small header store: all equal anvil's",
      async () => {
        const p2 = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
          "--debug-header-store-len=8"]);
        try {
          const url2 = await p2.ready;
          await waitSynced(url2);
          const filter = { fromBlock: "0x" + (22431000 + 1).toString(16), toBlock: "0x" + chain.facts.latest.toString(16) };
          const want = (await rpc(chain.anvil.url, "eth_getLogs", [filter])).result;
          assert.ok(want.length > 0, "the chain has no logs");
          for (let wave = 0; wave < 2; wave++) {
            const answers = await Promise.all(Array.from({ length: 100 }, () => rpc(url2, "eth_getLogs", [filter])));
            for (const j of answers) assert.deepEqual(comparable(j.result ?? j), comparable(want), `wave ${wave}`);
          }
        } finally {
          await stopProxy(p2);
        }
      });

    await check("a stop with 500 requests in flight: each answered or refused \"shutting down\", " +
      "the process ended within the grace period and a few seconds", async () => {
      const hostile = await startHostile(chain.anvil.url);
      const grace = 2;
      const p3 = startProxy([...lcArgs(chain, hostile.url), `--trusted-block-root=${chain.trustedRoot}`,
        `--stop-grace=${grace}`], { ws: true });
      try {
        const url3 = await p3.ready;
        await waitSynced(url3);
        hostile.state.attack = "hold";
        const calls = Array.from({ length: 500 }, (_, i) =>
          rpc(url3, "eth_getBalance", ["0x" + (i + 1).toString(16).padStart(40, "0"), "latest"], 30000)
            .catch((e) => ({ failed: String(e) })));
        // WebSocket sessions with a call, a batch of three, and a batch
        // with a notification in it, held by the server as well.
        const balance = (id, n) => ({ jsonrpc: "2.0", ...(id === null ? {} : { id }), method: "eth_getBalance",
          params: ["0x" + (0x9000 + n).toString(16).padStart(40, "0"), "latest"] });
        const sessions = Array.from({ length: 4 }, (_, s) => wsSession(p3.wsUrl(), [
          balance(`s${s}-single`, 10 * s),
          [balance(`s${s}-b1`, 10 * s + 1), balance(`s${s}-b2`, 10 * s + 2), balance(`s${s}-b3`, 10 * s + 3)],
          [balance(null, 10 * s + 4), balance(`s${s}-n1`, 10 * s + 5)],
        ]));
        await Promise.all(sessions.map((s) => s.opened));
        await waitFor(() => hostile.state.served >= 10, "requests held by the server", 30000);
        await new Promise((r) => setTimeout(r, 500));
        const stopped = Date.now();
        p3.proc.kill("SIGTERM");
        const answers = await Promise.all(calls);
        const exit = await p3.exited;
        const tookMs = Date.now() - stopped;
        const shutDown = answers.filter((j) => j.error?.message === "shutting down").length;
        console.log(`     ${shutDown} of ${answers.length} answered "shutting down"; the process ended in ${tookMs} ms`);
        for (const j of answers) {
          assert.ok(!j.failed, `a request got no answer: ${j.failed}`);
          if (j.error) assert.deepEqual(j.error, { code: -32000, message: "shutting down" });
        }
        assert.ok(shutDown > 0, "no request was still open at the stop");
        // Every call on a session was answered by its id before the close;
        // the notification by nothing.
        await Promise.all(sessions.map((s) => s.closed));
        for (const [s, session] of sessions.entries()) {
          const ids = [`s${s}-single`, `s${s}-b1`, `s${s}-b2`, `s${s}-b3`, `s${s}-n1`];
          assert.deepEqual([...session.answers.keys()].sort(), ids.sort(), `session ${s}`);
          for (const a of session.answers.values())
            assert.deepEqual(a, { jsonrpc: "2.0", id: a.id, error: { code: -32000, message: "shutting down" } });
        }
        assert.deepEqual(exit, { code: 0, signal: null });
        // Users get the grace period plus 1 s (the figure printed above); a
        // test host loaded by the rest of the suite gets two seconds more.
        assert.ok(tookMs < (grace + 3) * 1000, `the stop took ${tookMs} ms`);
      } finally {
        p3.proc.kill("SIGKILL");
        for (const res of hostile.state.held) res.destroy();
        hostile.server.close();
      }
    });

    await check("beside anvil, a server that answers after 10 s or never: the median balance stays near anvil's " +
      "alone, and no request fails", async () => {
      const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const balances = async (exec, extra, first) => {
        const px = startProxy([...lcArgs(chain, chain.anvil.url), ...extra.map((u) => `--execution-api-url=${u}`),
          `--trusted-block-root=${chain.trustedRoot}`, "--backend-timeout=2"]);
        try {
          const urlx = await px.ready;
          await waitSynced(urlx);
          const times = [];
          for (let i = 0; i < 20; i++) {
            const address = "0x" + (first + i).toString(16).padStart(40, "0");
            const want = await rpc(chain.anvil.url, "eth_getBalance", [address, "latest"]);
            const t = Date.now();
            const j = await rpc(urlx, "eth_getBalance", [address, "latest"], 30000);
            times.push(Date.now() - t);
            assert.deepEqual(j, want, `${address} through ${exec}`);
          }
          return times;
        } finally {
          await stopProxy(px);
        }
      };
      const hostile = await startHostile(chain.anvil.url);
      try {
        const alone = await balances("anvil alone", [], 0x1000);
        hostile.state.attack = "slow";
        const slow = await balances("anvil and a slow server", [hostile.url], 0x2000);
        hostile.state.attack = "hold";
        const silent = await balances("anvil and a silent server", [hostile.url], 0x3000);
        console.log(`     median eth_getBalance: ${median(alone)} ms alone, ${median(slow)} ms beside a slow server, ` +
          `${median(silent)} ms beside a silent one; slowest ${Math.max(...slow)} and ${Math.max(...silent)} ms`);
        // A few ms on loopback: the slack keeps the scheduler's noise out.
        assert.ok(median(slow) <= 2 * median(alone) + 50, `median ${median(slow)} ms beside a slow server`);
        assert.ok(median(silent) <= 2 * median(alone) + 50, `median ${median(silent)} ms beside a silent server`);
      } finally {
        for (const res of hostile.state.held) res.destroy();
        hostile.server.close();
      }
    });

    const deadSeconds = FULL ? 40 : 20;
    await check(`beside anvil, a server that never answers anything, four clients for ${deadSeconds} s: every ` +
      "request answered with a result or an error, none closed without one, at least 99 % results; a second " +
      "client's eth_chainId and cached eth_getBalance answered throughout", async () => {
      const silent = await startSilent();
      // The server that never answers comes first: at start and on every
      // call its chain is unchecked, so calls wait on its check, which
      // reaches the call deadline (10 s) while others wait on it too.
      const px = startProxy([`--execution-api-url=${silent.url}`, ...lcArgs(chain, chain.anvil.url),
        `--trusted-block-root=${chain.trustedRoot}`]);
      try {
        const urlx = await px.ready;
        await waitSynced(urlx, 120000);
        const cachedWant = (await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, "latest"])).result;
        const probe = chainIdProbe(urlx);
        const cached = balanceProbe(urlx, chain.facts.sender, cachedWant);
        const end = Date.now() + deadSeconds * 1000;
        const tally = { results: 0, errors: 0, closed: [], wrong: [], slowestMs: 0 };
        const wants = new Map();
        const client = async (c) => {
          for (let i = 0; Date.now() < end; i++) {
            const address = "0x" + (0x7000 + 1000 * c + i).toString(16).padStart(40, "0");
            const t = Date.now();
            const o = await outcomeOf(urlx, "eth_getBalance", [address, "latest"], 120000);
            tally.slowestMs = Math.max(tally.slowestMs, Date.now() - t);
            if (o.closed) tally.closed.push(o.closed);
            else if (o.error) tally.errors++;
            else {
              tally.results++;
              if (!wants.has(address))
                wants.set(address, (await rpc(chain.anvil.url, "eth_getBalance", [address, "latest"])).result);
              if (o.result !== wants.get(address)) tally.wrong.push(`${address}: ${o.result}`);
            }
          }
        };
        await Promise.all([0, 1, 2, 3].map(client));
        const second = await probe();
        const own = await cached();
        const total = tally.results + tally.errors + tally.closed.length;
        console.log(`     ${total} requests in ${deadSeconds} s: ${tally.results} results, ${tally.errors} errors, ` +
          `${tally.closed.length} closed without an answer; slowest ${tally.slowestMs} ms; the second client's ` +
          `eth_chainId answered ${second.answered} times (slowest ${second.slowestMs} ms), its cached eth_getBalance ` +
          `${own.answered} times (slowest ${own.slowestMs} ms)`);
        assert.deepEqual(tally.closed, [], "requests closed without an answer");
        assert.deepEqual(tally.wrong, []);
        assert.ok(total > 0 && tally.results >= 0.99 * total, `${tally.results} results of ${total}`);
        assert.equal(silent.held.length > 0, true, "the silent server was never asked");
      } finally {
        await stopProxy(px);
        silent.close();
      }
    });

    await check("calls past the bound on calls in flight: those beyond the queue refused with -32005 at once, " +
      "the others answered once the server lets go, and the bound freed", async () => {
      const hostile = await startHostile(chain.anvil.url);
      const bound = 8;
      const px = startProxy([...lcArgs(chain, hostile.url), `--trusted-block-root=${chain.trustedRoot}`,
        `--max-calls-in-flight=${bound}`, "--backend-timeout=0"]);
      try {
        const urlx = await px.ready;
        await waitSynced(urlx);
        hostile.state.attack = "hold";
        const refused = [];
        const calls = Array.from({ length: 5 * bound }, (_, i) =>
          rpc(urlx, "eth_getBalance", ["0x" + (0xa000 + i).toString(16).padStart(40, "0"), "latest"], 60000)
            .then((j) => { if (j.error?.code === -32005) refused.push(j); return j; })
            .catch((e) => ({ failed: String(e) })));
        // The server holds what runs; what waits beyond the queue is
        // refused while it still holds them.
        await waitFor(() => refused.length === 3 * bound, "the refusals", 30000);
        await waitFor(() => hostile.state.served >= bound, "the calls that run", 30000);
        await new Promise((r) => setTimeout(r, 500));
        assert.equal(hostile.state.served, bound, "more calls ran than the bound");
        for (const j of refused) assert.deepEqual(j.error, { code: -32005, message: "too many calls in flight" });
        hostile.state.attack = "none";
        for (const res of hostile.state.held) res.destroy();
        hostile.state.held = [];
        const answers = await Promise.all(calls);
        assert.equal(answers.filter((j) => j.error?.code === -32005).length, 3 * bound);
        for (const j of answers) assert.ok(!j.failed, `a call got no answer: ${j.failed}`);
        // Every slot came back: twice the bound at once, all answered.
        const again = await Promise.all(Array.from({ length: 2 * bound }, () => rpc(urlx, "eth_chainId")));
        for (const j of again) assert.deepEqual(j, { jsonrpc: "2.0", id: 1, result: "0x1" });
      } finally {
        await stopProxy(px);
        for (const res of hostile.state.held) res.destroy();
        hostile.server.close();
      }
    });

    await check("clients that never read their answers: closed after the write deadline, others served throughout",
      async () => {
        const px = startProxy([...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
          "--write-timeout=2"], { ws: true });
        try {
          const urlx = await px.ready;
          await waitSynced(urlx);
          const batch = JSON.stringify(Array.from({ length: 1000 }, (_, i) =>
            ({ jsonrpc: "2.0", id: i, method: "eth_getBalance", params: [chain.facts.sender, "latest"] })));
          // Over HTTP: many kept-connection requests sent at once, none read.
          const [host, port] = urlx.replace("http://", "").split(":");
          const sock = tcpConnect({ host, port: Number(port) });
          await new Promise((resolve, reject) => { sock.once("connect", resolve); sock.once("error", reject); });
          sock.pause();
          const request = `POST / HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
            `Content-Length: ${Buffer.byteLength(batch)}\r\n\r\n${batch}`;
          for (let i = 0; i < 400; i++) sock.write(request);
          const httpClosed = new Promise((resolve) => sock.once("close", resolve));
          // Over WebSocket: the same batches on a session whose socket is not read.
          const ws = new WebSocket(px.wsUrl());
          await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
          ws._socket.pause();
          let wsAnswers = 0;
          ws.on("message", () => wsAnswers++);
          for (let i = 0; i < 400; i++) ws.send(batch);
          const wsClosed = new Promise((resolve) => ws.once("close", resolve));
          // A second client is served while those wait, and after.
          const probe = chainIdProbe(urlx);
          await new Promise((r) => setTimeout(r, 6000));
          sock.resume();
          ws._socket.resume();
          let httpBytes = 0;
          sock.on("data", (d) => (httpBytes += d.length));
          await Promise.race([Promise.all([httpClosed, wsClosed]),
            new Promise((_, reject) => setTimeout(() => reject(new Error("a connection that does not read stayed open")), 60000))]);
          const second = await probe();
          console.log(`     closed after ${(httpBytes / MiB).toFixed(1)} MiB over HTTP and ${wsAnswers} of 400 answers ` +
            `over WebSocket; the second client was answered ${second.answered} times, slowest in ${second.slowestMs} ms`);
          assert.ok(wsAnswers < 400, "every WebSocket answer was written");
          const want = await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, "latest"]);
          assert.deepEqual(await rpc(urlx, "eth_getBalance", [chain.facts.sender, "latest"]), want);
        } finally {
          await stopProxy(px);
        }
      });

    await check("a second proxy on the same data directory: refused, naming the first, which is unharmed", async () => {
      const dir = mkdtempSync(path.join(tmpdir(), "svp-twice-"));
      const args = [...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`, `--data-dir=${dir}`];
      try {
        const first = startProxy(args);
        const firstUrl = await first.ready;
        await waitSynced(firstUrl);
        const second = startProxy(args);
        assert.equal((await second.exited).code, 1);
        assert.match(second.output(), new RegExp(`data directory in use by another process \\(pid ${first.proc.pid}\\)`));
        const want = await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, "latest"]);
        assert.deepEqual(await rpc(firstUrl, "eth_getBalance", [chain.facts.sender, "latest"]), want);
        await waitFor(() => sql(path.join(dir, "svp_mainnet.sqlite3"), "SELECT count(*) FROM lc_headers;").trim() === "1",
          "the first one's checkpoint");
        assert.deepEqual(await stopProxy(first), { code: 0, signal: null });
        assert.equal(sql(path.join(dir, "svp_mainnet.sqlite3"), "PRAGMA integrity_check;").trim(), "ok");
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  } finally {
    await stopProxy(p);
  }
}

// ---- hedge ----
// An execution server that answers every request as anvil does, `delayMs`
// late: a real server, slow. It counts the requests it is sent.
function startLate(anvilUrl, delayMs) {
  const state = { asked: 0 };
  const sockets = new Set();
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      state.asked++;
      await new Promise((r) => setTimeout(r, delayMs));
      if (res.destroyed) return;  // the proxy gave up on it
      try {
        const upstream = await fetch(anvilUrl, { method: "POST", headers: { "content-type": "application/json" }, body });
        const text = await upstream.text();
        if (!res.destroyed) {
          res.writeHead(upstream.status, { "content-type": "application/json" });
          res.end(text);
        }
      } catch {
        res.destroy();
      }
    });
  });
  server.on("connection", (s) => { sockets.add(s); s.on("close", () => sockets.delete(s)); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, state,
    close: () => { for (const s of sockets) s.destroy(); server.close(); } })));
}

// A second client's reads, one after another for `seconds`: a new
// address's balance (which the proxy must prove) and a known one's (which
// it keeps), each compared with anvil's answer and timed.
async function readsFor(seconds, url, anvilUrl, known, first) {
  const end = Date.now() + seconds * 1000;
  const r = { reads: 0, slowestMs: 0, slowest: "" };
  const read = async (address) => {
    const want = (await rpc(anvilUrl, "eth_getBalance", [address, "latest"])).result;
    const t = performance.now();
    const j = await rpc(url, "eth_getBalance", [address, "latest"], 30000);
    const ms = Math.round(performance.now() - t);
    if (j.result !== want) throw new Error(`the second client's read of ${address}: ${JSON.stringify(j)}, anvil ${want}`);
    r.reads++;
    if (ms > r.slowestMs) Object.assign(r, { slowestMs: ms, slowest: address });
  };
  for (let i = 0; Date.now() < end; i++) {
    await read("0x" + (first + i).toString(16).padStart(40, "0"));
    await read(known);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return r;
}

// Clients asking eth_getTransactionByHash of hashes no one knows, as fast as
// they are answered, until stopped; each must be answered null.
function unknownHashFlood(url, clients) {
  const state = { running: true, answered: 0, failure: null };
  const one = async (c) => {
    for (let i = 0; state.running; i++) {
      const hash = "0x" + (c * 1e9 + i).toString(16).padStart(64, "f");
      const j = await rpc(url, "eth_getTransactionByHash", [hash], 30000);
      if (j.result !== null) throw new Error(`${hash}: ${JSON.stringify(j)}`);
      state.answered++;
    }
  };
  const done = Promise.all(Array.from({ length: clients }, (_, c) => one(c).catch((e) => { state.failure = String(e); })));
  return async () => {
    state.running = false;
    await done;
    if (state.failure) throw new Error(`the flood was not answered: ${state.failure}`);
    return state;
  };
}

// Beside anvil a server that answers everything 10 s late, the proxy's
// --backend-timeout left at its 10 s: a read whose server is slow to answer
// is asked of anvil too, so that no read waits the slow one out; the slow
// one is still asked now and then, so its figure stays current.
async function hedge(chain) {
  const late = await startLate(chain.anvil.url, 10000);
  const px = startProxy([...lcArgs(chain, chain.anvil.url), `--execution-api-url=${late.url}`,
    `--trusted-block-root=${chain.trustedRoot}`]);
  try {
    const url = await px.ready;
    await waitSynced(url, 120000);
    const known = chain.facts.sender;
    const readFor = async (seconds, flooded, first) => {
      const asked = late.state.asked;
      const flood = flooded ? unknownHashFlood(url, 16) : null;
      const r = await readsFor(seconds, url, chain.anvil.url, known, first).catch(async (e) => {
        if (flood) await flood().catch(() => {});
        throw e;
      });
      const lateAsked = late.state.asked - asked;
      return { ...r, lateAsked, flood: flood ? (await flood()).answered : 0 };
    };
    for (const flooded of [false, true]) {
      const seconds = 15;
      await check(`beside anvil, a server that answers everything 10 s late${flooded ? ", under a flood of " +
        "eth_getTransactionByHash of unknown hashes" : ""}: a second client's reads (new and known balances) all ` +
        `answered as anvil answers them, none waiting the slow server out; the slow server still asked`, async () => {
        const r = await readFor(seconds, flooded, flooded ? 0x5e0000 : 0x5d0000);
        console.log(`     ${r.reads} reads in ${seconds} s, slowest ${r.slowestMs} ms (${r.slowest}); the slow ` +
          `server was asked ${r.lateAsked} times` + (flooded ? `; ${r.flood} unknown hashes answered null` : ""));
        assert.ok(r.reads > 0, "no read was answered");
        // Users get at most 1 s (the figure printed above); a test host
        // loaded by the rest of the suite gets more, far short of the 10 s
        // a read waited before.
        assert.ok(r.slowestMs < 4000, `a read took ${r.slowestMs} ms`);
        assert.ok(r.lateAsked > 0, "the slow server was never asked");
      });
    }
  } finally {
    await stopProxy(px);
    late.close();
  }
}

step("the local chain");
const chain = await startChain();
step(`the group ${group}`);
try {
  if (group === "servers") await servers(chain);
  else if (group === "storage") await storage(chain);
  else if (group === "load") await load(chain);
  else if (group === "hedge") await hedge(chain);
  else throw new Error(`unknown group ${group}`);
} finally {
  step("stopping");
  chain.stop();
}
finish();
