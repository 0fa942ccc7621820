// The proxy catching up on a live local chain (local_chain.mjs's
// startLiveChain), a client polling it from the moment it serves:
//   catchup  from a trusted root 16 sync-committee periods behind the head it
//            answers "syncing" and then only correct answers, never a correct
//            answer followed by a refusal; restarted on its checkpoint, its
//            "pending" nonce is the node's or a "syncing" refusal, never lower.
//   outage   the beacon server goes away long enough for the back-off to grow
//            and comes back: eth_syncing says how far the head trails (the
//            server's head as highest), and the proxy syncs again within a few
//            seconds of the server's return, not at the end of its back-off,
//            also when it returns right after a round found it away.
//
//   catchup-p2p  the same catch-up over the consensus peer-to-peer network.
//
// usage: node catchup.mjs <proxy binary> <catchup|catchup-p2p|outage>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { HDNodeWallet, JsonRpcProvider, Wallet } from "ethers";
import { startLiveChain } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { startLcNodes, p2pLiveArgs } from "./lc_nodes.mjs";
import { mined, step, until } from "./driver.mjs";

const MNEMONIC = "test test test test test test test test test test test junk";
export const devAccount = (i) => new Wallet(HDNodeWallet.fromPhrase(MNEMONIC, undefined, `m/44'/60'/0'/0/${i}`).privateKey);

const SYNCING = /sync first/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `method` with `params` back to back from now until `forMs` have
// passed; each answer is classed by `expected(result)` as correct or not.
// Returns the answers in order: { at (ms since `since`), kind: "correct" |
// "wrong" | "syncing" | "error", detail }.
export async function pollFromStart(url, method, params, expected, { since, forMs }) {
  const answers = [];
  for (const end = Date.now() + forMs; Date.now() < end;) {
    let j;
    try {
      j = await rpc(url, method, params);
    } catch (e) {
      answers.push({ at: Date.now() - since, kind: "error", detail: String(e) });
      continue;
    }
    const at = Date.now() - since;
    if (j.error) answers.push({ at, kind: SYNCING.test(j.error.data ?? "") ? "syncing" : "error", detail: j.error.data ?? j.error.message });
    else answers.push({ at, kind: (await expected(j.result)) ? "correct" : "wrong", detail: j.result });
  }
  return answers;
}

// The first correct answer after which every answer was correct, or null.
export function correctForGood(answers) {
  let from = null;
  for (const a of answers) {
    if (a.kind !== "correct") from = null;
    else if (from === null) from = a;
  }
  return from;
}

function summary(answers) {
  const counts = {};
  for (const a of answers) counts[a.kind] = (counts[a.kind] ?? 0) + 1;
  return JSON.stringify(counts);
}

// Starts a proxy and polls `account`'s balance from its start for `forMs`:
// the answers must be "syncing" refusals and then only `balance`. The
// proxy is being stopped when this returns (`stopped` is its exit).
async function syncingThenCorrect(binary, args, account, balance, forMs) {
  const since = Date.now();
  const p = startProxy(binary, args);
  const urls = await p.ready;
  let answers, stopped;
  try {
    answers = await pollFromStart(urls.http, "eth_getBalance", [account, "latest"], (r) => r === balance,
      { since, forMs });
  } finally {
    stopped = stopProxy(p);
  }
  const good = correctForGood(answers);
  assert.ok(good, `never correct for good: ${summary(answers)} ${JSON.stringify(answers.slice(-3))}`);
  const before = answers.slice(0, answers.indexOf(good));
  assert.ok(before.every((a) => a.kind === "syncing"), JSON.stringify(before.filter((a) => a.kind !== "syncing").slice(0, 3)));
  return { good, before, answers, stopped };
}

async function catchup(binary) {
  const chain = await startLiveChain({ slotSeconds: 1, periodsBehind: 16 });
  const args = chain.proxyArgs();  // one data directory for both starts
  const untouched = devAccount(7).address;
  const balance = await result(chain.anvil.url, "eth_getBalance", [untouched, "latest"]);
  let stopped;  // the last proxy's exit, awaited before the next one starts
  try {
    step("catchup: the proxy from a root 16 periods behind");
    await check("from a root 16 periods behind: \"syncing\", then only correct answers", async () => {
      let good, before, answers;
      ({ good, before, answers, stopped } = await syncingThenCorrect(binary, args, untouched, balance, 4000));
      // What the client is told while the light client catches up.
      if (before.length) assert.match(before.at(-1).detail, /still syncing to the chain's head|sync committees/);
      console.log(`     correct for good from ${good.at} ms after start; ${summary(answers)}`);
      assert.deepEqual(await stopped, { code: 0, signal: null });
    });

    step("catchup: the proxy restarted on its checkpoint");
    await check("restarted on its checkpoint: \"pending\" is the node's count or a \"syncing\" refusal", async () => {
      // The node mines an account's transactions while the proxy is down.
      const sender = devAccount(3).connect(new JsonRpcProvider(chain.anvil.url, 1, { staticNetwork: true }));
      // Nonces given, not asked of the node: on a loaded machine a second
      // send could read the count before the first one's block is in it.
      let last;
      for (let i = 0; i < 4; i++)
        last = await mined(await sender.sendTransaction({ to: untouched, value: 1n, nonce: i }), "a send while the proxy is down");
      // The node's count is the verified one once the last send's block is
      // attested, a slot after it is mined: before, the chain a proxy can
      // verify holds three.
      await until("the last send's block attested", () => chain.attestedBlock() >= last.blockNumber, { ms: 30000 });
      await stopped;
      const pending = await result(chain.anvil.url, "eth_getTransactionCount", [sender.address, "pending"]);
      assert.equal(pending, "0x4");
      const since = Date.now();
      const p = startProxy(binary, args);
      const urls = await p.ready;
      let answers;
      try {
        answers = await pollFromStart(urls.http, "eth_getTransactionCount", [sender.address, "pending"],
          (r) => r === pending, { since, forMs: 3000 });
        // Caught up: the head is the chain's and eth_syncing says so.
        const head = Number(await result(chain.anvil.url, "eth_blockNumber"));
        assert.ok(head - Number(await result(urls.http, "eth_blockNumber")) <= 2);
        assert.equal(await result(urls.http, "eth_syncing"), false);
      } finally {
        stopped = stopProxy(p);
      }
      assert.ok(answers.every((a) => a.kind === "correct" || a.kind === "syncing"),
        JSON.stringify(answers.filter((a) => a.kind !== "correct" && a.kind !== "syncing").slice(0, 3)));
      assert.ok(correctForGood(answers), summary(answers));
      console.log(`     ${summary(answers)}`);
      assert.deepEqual(await stopped, { code: 0, signal: null });
    });
  } finally {
    await chain.stop();
  }
}

// The same catch-up over the consensus peer-to-peer network: two consensus
// nodes serve the chain's light-client objects in place of the REST server.
// Until the proxy has a peer its rounds fail and it names the committees;
// then "syncing", then only correct answers.
async function catchupP2p(binary) {
  const chain = await startLiveChain({ slotSeconds: 1, periodsBehind: 16 });
  const dir = mkdtempSync(path.join(tmpdir(), "svp-catchup-p2p-"));
  step("catchup-p2p: the consensus nodes");
  const nodes = await startLcNodes(chain, dir);
  const untouched = devAccount(7).address;
  const balance = await result(chain.anvil.url, "eth_getBalance", [untouched, "latest"]);
  try {
    step("catchup-p2p: the proxy from a root 16 periods behind");
    await check("over the peer-to-peer network from a root 16 periods behind: refusals, then only correct answers", async () => {
      const { good, answers, stopped } =
        await syncingThenCorrect(binary, await p2pLiveArgs(chain, nodes.enrFile), untouched, balance, 20000);
      // The range request went to the nodes, in one go.
      const ranges = nodes.nodes.flatMap((n) => n.events.filter((e) => e.event === "request" && e.protocol === "range"));
      assert.ok(ranges.length >= 1);
      console.log(`     correct for good from ${good.at} ms after start; ${summary(answers)}; ${ranges.length} range request(s)`);
      assert.deepEqual(await stopped, { code: 0, signal: null });
    });
  } finally {
    await nodes.stop();
    await chain.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

async function outage(binary) {
  const chain = await startLiveChain({ slotSeconds: 1 });
  step("outage: the proxy syncing");
  // At DEBUG: the proxy says when a wait for the next round begins.
  const p = startProxy(binary, [...chain.proxyArgs(), "--log-level=DEBUG"]);
  try {
    const urls = await p.ready;
    for (const end = Date.now() + 30000; (await rpc(urls.http, "eth_syncing")).result !== false;) {
      if (Date.now() > end) throw new Error("never synced");
      await sleep(100);
    }
    const startingBlock = Number(await result(urls.http, "eth_blockNumber"));
    step("outage: the beacon server away for 35 s");
    await chain.beacon.down();
    // Long enough for several failed rounds in a row: the pause between
    // them doubles past half a minute.
    await sleep(35000);
    await check("while the beacon server is away, eth_syncing says how far the head trails", async () => {
      const s = await result(urls.http, "eth_syncing");
      const head = Number(await result(chain.anvil.url, "eth_blockNumber"));
      assert.equal(typeof s, "object", JSON.stringify(s));
      const [starting, current, highest] = [s.startingBlock, s.currentBlock, s.highestBlock].map(Number);
      assert.ok(starting > 0 && starting <= startingBlock, JSON.stringify(s));
      assert.ok(current >= startingBlock && current < head - 20, JSON.stringify(s));
      // The highest block is the execution server's head.
      assert.ok(Math.abs(highest - head) <= 1, `${JSON.stringify(s)} vs ${head}`);
      // The stale head still answers; it was verified.
      assert.equal(Number(await result(urls.http, "eth_blockNumber")), current);
    });
    // The last lines of the light client's rounds, for a failure.
    const rounds = () => p.output().split("\n")
      .filter((l) => /LC sync failed|probing them|No eligible|answers again|LC optimistic|Sending REST/.test(l))
      .slice(-40).join("\n");
    // The server up again; the proxy must be synced within `ms`.
    const backWithin = async (ms) => {
      const answersAgain = (p.output().match(/A beacon server answers again, syncing now/g) ?? []).length;
      await chain.beacon.up();
      const back = Date.now();
      let s;
      for (const end = back + ms; (s = (await rpc(urls.http, "eth_syncing")).result) !== false;) {
        if (Date.now() > end) {
          throw new Error(`still syncing ${ms / 1000} s after the server came back: ${JSON.stringify(s)}; ` +
            `the proxy's rounds:\n${rounds()}`);
        }
        await sleep(100);
      }
      assert.ok((p.output().match(/A beacon server answers again, syncing now/g) ?? []).length > answersAgain);
      const head = Number(await result(chain.anvil.url, "eth_blockNumber"));
      assert.ok(head - Number(await result(urls.http, "eth_blockNumber")) <= 2);
      console.log(`     synced again ${Date.now() - back} ms after the server came back`);
    };
    await check("the beacon server back: the proxy syncs again within seconds, not at the end of its back-off", async () => {
      assert.match(p.output(), /LC sync failed/);
      step("outage: the beacon server back");
      await backWithin(15000);
    });
    // Back at once after a round found it away, its next round 16 s or more
    // ahead: the first probe of the wait found it away, the next one finds
    // it back.
    await check("the beacon server back right after a failed round: synced within seconds, not after the back-off", async () => {
      step("outage: the beacon server away again, until the back-off is 16 s");
      const probing = /Beacon servers out of reach, probing them until the next round.*nextRoundInMs=(\d+)/g;
      const seen = [...p.output().matchAll(probing)].length;
      await chain.beacon.down();
      const pause = await until("a back-off of 16 s or more", () => {
        const m = [...p.output().matchAll(probing)].slice(seen).find((x) => Number(x[1]) >= 16000);
        return m ? Number(m[1]) : null;
      }, { ms: 120000, everyMs: 20 }).catch((e) => {
        throw new Error(`${e.message}; the proxy's rounds:\n${rounds()}`);
      });
      step(`outage: the beacon server back right after a failed round, ${pause / 1000} s before the next`);
      await backWithin(8000);
    });
  } finally {
    step("outage: stopping");
    await stopProxy(p);
    await chain.stop();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [binary, scenario] = process.argv.slice(2);
  const scenarios = { catchup, "catchup-p2p": catchupP2p, outage };
  if (!binary || !scenarios[scenario]) {
    console.error("usage: node catchup.mjs <proxy binary> <catchup|catchup-p2p|outage>");
    process.exit(2);
  }
  await scenarios[scenario](binary);
  finish();
}
