// The peer-to-peer light client on a live chain (local_chain.mjs's
// startLiveChain): two consensus nodes serve the chain's light-client
// objects as they advance, and the proxy, started with --p2p and their
// records as its bootstrap file, follows the head and finality from them
// alone. The nodes keep the request quotas of a stock node of a widely
// used TypeScript client (p2p/rate_limit.mjs: two optimistic and two
// finality updates per peer in 12 s, whatever the slot length) and answer
// a request over them with code 2 and "REQUEST_ERROR_RATE_LIMITED", as
// that client does. Sampled every few seconds: the proxy's head close to
// anvil's (the median lag at most --max-median-lag blocks), its finalized
// block the chain's and equal to it at the end, its latest block and a
// balance that changes equal to anvil's, neither node lost (no goodbye
// either way, no disconnect, every request of theirs answered), no peer
// penalised for a rate limit, the proxy's descriptors steady; at the end
// it stops cleanly.
//
// usage: node p2p_live.mjs <proxy binary> [--era pre-fulu|fulu] [--seconds n | --minutes n] [--slot s]
//        [--rate-limit-multiplier m] [--max-median-lag n] [--sample-ms ms]
//   --era         pre-fulu (default): nodes as a client released before Fulu
//                 (status v1 and metadata v2 only, no custody in the record,
//                 ports below 256, a metadata request every 30 s, a ping
//                 every 15 s, goodbye "Peer score is too low" when one
//                 fails); fulu: nodes of the Fulu era (status v1 and v2,
//                 metadata v2 and v3, custody in the record) on a network
//                 with Fulu in force from genesis
//   --seconds     how long the proxy is followed (60); --minutes n is n*60
//   --slot        the slot length in seconds (1)
//   --rate-limit-multiplier  that client's option on the nodes (1, its
//                 default: the quotas unscaled; 12 at 1 s slots scales
//                 them to the slot as on mainnet)
//   --max-median-lag  the median head lag allowed (2 at slots of 12 s and
//                 more, 4 at shorter ones, where the quotas allow an
//                 update every few slots); a sample lags at most twice
//                 that
// The figures are printed on one line: "figures: {...}".
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";
import { JsonRpcProvider, Wallet } from "ethers";
import { startLiveChain, comparable, DEV_KEY } from "./local_chain.mjs";
import { check as checkOne, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";
import { startLcNodes, p2pLiveArgs, bootstrapFileOf } from "./lc_nodes.mjs";
import { step } from "./driver.mjs";

const args = process.argv.slice(2);
const binary = args[0];
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i < 0 ? dflt : args[i + 1];
};
const era = opt("--era", "pre-fulu");
const slotSeconds = Number(opt("--slot", 1));
const seconds = opt("--minutes") ? Number(opt("--minutes")) * 60 : Number(opt("--seconds", 60));
const multiplier = Number(opt("--rate-limit-multiplier", 1));
const maxMedianLag = Number(opt("--max-median-lag", slotSeconds >= 12 ? 2 : 4));
const maxLag = slotSeconds >= 12 ? maxMedianLag : 2 * maxMedianLag;
const finalitySlots = 4 + Math.ceil(13 / slotSeconds);
const sampleMs = Number(opt("--sample-ms", Math.max(2000, 250 * slotSeconds)));
if (!binary || !["pre-fulu", "fulu"].includes(era) || !(slotSeconds >= 1) || !(seconds > 0) || !(multiplier >= 0) ||
  !(maxMedianLag >= 0)) {
  console.error("usage: node p2p_live.mjs <proxy binary> [--era pre-fulu|fulu] [--seconds n | --minutes n] [--slot s] " +
    "[--rate-limit-multiplier m] [--max-median-lag n] [--sample-ms ms]");
  process.exit(2);
}
// A failed check also prints the proxy's last lines at the end.
let failedChecks = 0;
const check = (name, fn) => checkOne(name, async () => {
  try {
    await fn();
  } catch (e) {
    failedChecks++;
    throw e;
  }
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));
const qty = (n) => "0x" + BigInt(n).toString(16);
const SLOTS_PER_EPOCH = 32;
const RECIPIENT = "0x" + "7b".repeat(20);

async function waitSynced(url, timeoutMs, pollMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error) return num(j.result);
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await sleep(pollMs);
  }
}

// Time from start to the first verified header of a proxy with `proxyArgs`.
async function firstVerified(proxyArgs) {
  const t0 = performance.now();
  const p = startProxy(binary, proxyArgs);
  try {
    const urls = await p.ready;
    await waitSynced(urls.http, 60000, 5);
    return Math.round(performance.now() - t0);
  } finally {
    await stopProxy(p);
  }
}

const descriptors = (pid) => {
  try {
    return readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
};

const chain = await startLiveChain({ slotSeconds, finalityFromStart: true, fulu: era === "fulu" });
const dir = mkdtempSync(path.join(tmpdir(), "svp-p2p-live-"));
const nodeArgs = ["--era", era, "--rate-limit-multiplier", String(multiplier)];
step(`the ${era} consensus nodes`);
const nodes = await startLcNodes(chain, dir, 2, nodeArgs);
const figures = { era, slotSeconds, seconds, multiplier };
const sender = new Wallet(DEV_KEY, new JsonRpcProvider(chain.anvil.url, undefined, { cacheTimeout: -1 }));
let proxy;
try {
  await check(`${era} nodes: their records as such a client writes them`, async () => {
    for (const n of nodes.nodes) {
      const { ENR } = await import("@chainsafe/enr");
      const enr = ENR.decodeTxt(n.info.enr);
      assert.equal(enr.kvs.has("cgc"), era === "fulu");
      if (era === "pre-fulu") assert.ok(enr.tcp < 256 && enr.udp < 256, `${enr.tcp} ${enr.udp}`);
      assert.equal(n.info.trustedRoot, chain.trustedRoot);
    }
  });

  // The REST rig's first verified header, beside the peer-to-peer one's.
  step("the first verified header from the beacon server");
  figures.firstHeaderRestMs = await firstVerified(chain.proxyArgs());
  step("the proxy over peer-to-peer");
  const t0 = performance.now();
  proxy = startProxy(binary, await p2pLiveArgs(chain, nodes.enrFile));
  const urls = await proxy.ready;
  await check("the proxy's first verified header over peer-to-peer", async () => {
    await waitSynced(urls.http, 60000, 5);
    figures.firstHeaderP2pMs = Math.round(performance.now() - t0);
  });
  const proxyId = () => nodes.nodes[0].events.find((e) => e.event === "status" || e.event === "connected")?.peer;

  // The samples: head lag, finality lag, answers, descriptors.
  const lags = [], finLags = [], fds = [], wrong = [];
  let firstHead, lastHead = 0, lastFinalized = 0, firstFinalized, transfers = 0;
  const end = Date.now() + seconds * 1000;
  // A few slots to settle first: the sync of the period's update, the first
  // finality update.
  step(`following the chain for ${seconds} s`);
  await sleep(3 * slotSeconds * 1000);
  while (Date.now() < end) {
    const ahead = num(await result(chain.anvil.url, "eth_blockNumber"));
    const head = num(await result(urls.http, "eth_blockNumber"));
    firstHead ??= head;
    lags.push(ahead - head);
    if (ahead - head > maxLag) wrong.push(`head ${head} is ${ahead - head} blocks behind anvil's ${ahead}`);
    if (head < lastHead) wrong.push(`the head went back from ${lastHead} to ${head}`);
    lastHead = Math.max(lastHead, head);

    // The chain's finalized block, against the proxy's.
    const slot = chain.slotOf();
    const expected = chain.live.at(-1).finalized.header.execution.blockNumber;
    const fin = num((await result(urls.http, "eth_getBlockByNumber", ["finalized", false])).number);
    firstFinalized ??= fin;
    if (fin < lastFinalized) wrong.push(`the finalized block went back from ${lastFinalized} to ${fin}`);
    lastFinalized = Math.max(lastFinalized, fin);
    // A new epoch's finality is the proxy's within a few slots; at short
    // slots within the finality requests' quota window (12 s) as well: the
    // chain's new update may come after the first requests of the epoch.
    if (slot % SLOTS_PER_EPOCH >= finalitySlots) {
      finLags.push(expected - fin);
      if (expected - fin > 2) wrong.push(`finalized ${fin} is ${expected - fin} blocks behind the chain's ${expected}`);
    }

    // Verified answers equal anvil's at the proxy's head: the block and a
    // balance the transfers change.
    const block = await result(urls.http, "eth_getBlockByNumber", [qty(head), false]);
    const anvilBlock = await result(chain.anvil.url, "eth_getBlockByNumber", [qty(head), false]);
    if (!block || !isDeepStrictEqual(comparable(block), comparable(anvilBlock)))
      wrong.push(`block ${head} differs from anvil's: ${JSON.stringify(block)} ${JSON.stringify(anvilBlock)}`);
    const balance = await result(urls.http, "eth_getBalance", [RECIPIENT, qty(head)]);
    const own = await result(chain.anvil.url, "eth_getBalance", [RECIPIENT, qty(head)]);
    if (balance !== own) wrong.push(`balance at ${head}: ${balance} != anvil's ${own}`);
    fds.push(descriptors(proxy.proc.pid));
    if (lags.length % 3 === 1) {
      await sender.sendTransaction({ to: RECIPIENT, value: 1000n + BigInt(transfers) });
      transfers++;
    }
    await sleep(sampleMs);
  }
  // At the end the finalized block is the chain's: a finality the chain
  // reached lately is the proxy's within a few slots.
  let finalAtEnd;
  for (const until = Date.now() + 8 * slotSeconds * 1000; ;) {
    const expected = chain.live.at(-1).finalized.header.execution.blockNumber;
    const fin = num((await result(urls.http, "eth_getBlockByNumber", ["finalized", false])).number);
    finalAtEnd = { proxy: fin, chain: expected };
    if (fin === expected || Date.now() > until) break;
    await sleep(250);
  }
  const sorted = [...lags].sort((a, b) => a - b);
  Object.assign(figures, {
    samples: lags.length, headAdvanced: lastHead - firstHead, maxHeadLag: Math.max(...lags),
    medianHeadLag: sorted[Math.floor((sorted.length - 1) / 2)], meanHeadLag: +(lags.reduce((a, b) => a + b, 0) / lags.length).toFixed(2),
    finalAtEnd,
    maxFinalityLag: finLags.length ? Math.max(...finLags) : null, finalizedAdvanced: lastFinalized - firstFinalized,
    transfers, descriptors: { first: fds[0], min: Math.min(...fds), max: Math.max(...fds), last: fds.at(-1) },
  });

  await check(`for ${seconds} s: the head's median lag at most ${maxMedianLag} blocks, finality the chain's, answers anvil's`, async () => {
    assert.deepEqual(wrong.slice(0, 10), [], `${wrong.length} wrong samples of ${lags.length}`);
    assert.ok(figures.medianHeadLag <= maxMedianLag, `median head lag ${figures.medianHeadLag}`);
    assert.equal(finalAtEnd.proxy, finalAtEnd.chain, "the finalized block at the end");
    assert.ok(lags.length >= Math.floor((seconds * 1000) / (sampleMs + 1000)) - 1, `only ${lags.length} samples`);
    // A block a slot, a few missed at most.
    const slots = Math.floor(seconds / slotSeconds) - 3;
    assert.ok(lastHead - firstHead >= slots - 6, `the head moved ${lastHead - firstHead} blocks in about ${slots} slots`);
    // Finality moves once an epoch.
    if (seconds >= 1.5 * SLOTS_PER_EPOCH * slotSeconds) assert.ok(figures.finalizedAdvanced > 0, "finality never moved");
  });
  await check(`for ${seconds} s: neither node lost, every request of theirs answered`, async () => {
    const id = proxyId();
    assert.ok(id, "the proxy never connected");
    for (const n of nodes.nodes) {
      const mine = n.events.filter((e) => e.peer === id);
      assert.deepEqual(mine.filter((e) => ["goodbye-sent", "goodbye-received", "disconnected"].includes(e.event)), []);
      assert.deepEqual(mine.filter((e) => e.event === "asked" && !e.ok), []);
      if (era === "pre-fulu") {
        const asked = mine.filter((e) => e.event === "asked");
        assert.ok(asked.some((e) => e.protocol === "status"), "the node never asked the proxy's status");
        if (seconds >= 35) assert.ok(asked.some((e) => e.protocol === "metadata"), "the node never asked metadata");
      }
      // The status of the fork in force: Fulu's where it is.
      const statuses = mine.filter((e) => e.event === "status");
      assert.ok(statuses.length > 0, "the proxy never sent its status");
      for (const s of statuses) assert.equal(s.status.version, era === "fulu" ? 2 : 1, JSON.stringify(s));
      for (const s of statuses) assert.equal(s.status.fork_digest, "0x" + n.info.digest, JSON.stringify(s));
      // The requests go to both nodes.
      assert.ok(mine.some((e) => e.event === "request" && e.protocol === "optimistic"), "a node was never asked");
    }
    // A rate-limited answer is a back-off: no peer pays for one.
    assert.doesNotMatch(proxy.output(), /disconnected due to low score|failed verification|Letting go of a peer/);
    const events = nodes.nodes.flatMap((n) => n.events.filter((e) => e.peer === id));
    figures.peersHeld = nodes.nodes.length;
    figures.updatesServed = events.filter((e) => e.event === "request" && e.protocol !== "bootstrap").length;
    figures.rateLimited = events.filter((e) => e.event === "rate-limited").length;
    figures.theirRequests = events.filter((e) => e.event === "asked").length;
    figures.failedRounds = (proxy.output().match(/LC sync failed/g) ?? []).length;
  });
  await check("the proxy's descriptors stay steady", async () => {
    // A leak of one per round would add one a slot; the samples' own
    // connections come and go.
    assert.ok(figures.descriptors.last <= figures.descriptors.first + 6, JSON.stringify(figures.descriptors));
  });
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null }, proxy.output().slice(-3000));
  });
  // A figure, not a check: start to the first verified header with one
  // node in the bootstrap file, three starts (each a fresh identity).
  step("the first verified header from one peer, three starts");
  const one = bootstrapFileOf(path.join(dir, "one.enr"), [nodes.nodes[0]]);
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await firstVerified(await p2pLiveArgs(chain, one)));
  figures.firstHeaderOnePeerMs = { median: [...runs].sort((a, b) => a - b)[1], runs };
} catch (e) {
  await check("the run ends without an error", () => { throw e; });
} finally {
  step("stopping");
  if (proxy && failedChecks > 0) console.log(`the proxy's last lines:\n${proxy.output().slice(-4000)}`);
  if (proxy) await stopProxy(proxy);
  await nodes.stop();
  await chain.stop();
  rmSync(dir, { recursive: true, force: true });
  console.log(`figures: ${JSON.stringify(figures)}`);
}
finish();
