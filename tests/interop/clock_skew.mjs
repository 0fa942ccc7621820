// A machine clock that is off, as on a machine without NTP: the proxy on a
// live chain of 1 s slots with its real-time clock moved by a preload
// (clock_shift.c; the monotonic clock untouched), the beacon server and
// anvil on the right time. One row each: 10 minutes and 30 s behind, a
// little behind (under a slot: the chain's normal edge), 10 minutes ahead.
// Every row: the proxy serves the chain's head on time, eth_syncing turns
// false, the honest beacon server is charged nothing (no "Backend served
// data that failed verification" line) and no line blames the beacon
// servers; the log names the clock, telling behind from ahead, but for the
// normal edge, and names it before the light client takes the update its
// clock refused first.
//
// usage: node clock_skew.mjs <proxy binary> [<libsvp_clock_shift.so>]
// (the library beside the program's build tree by default)
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import path from "node:path";
import { startLiveChain } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";

const binary = path.resolve(process.argv[2]);
const preload = path.resolve(process.argv[3] ?? path.join(path.dirname(binary), "tests", "interop",
  "libsvp_clock_shift.so"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const figure = (text) => console.log(`figure: ${text}`);

const CHARGED = "Backend served data that failed verification";
const BLAMES_SERVERS = /check the beacon servers|beacon servers failing/;
const OFF_LINE = /This machine's clock is off: set the time.*clock="this machine's clock is (\d+) s (behind|ahead of) the chain: updates signed at slot (\d+) arrive while the clock says slot (\d+); set the time"/;

const live = await startLiveChain({ slotSeconds: 1 });

// The proxy's head and the chain's newest verifiable block, sampled every
// half second for `ms`: the most blocks the proxy trailed by in the last
// half of the samples, and whether eth_syncing said false at the end.
async function follow(http, ms) {
  const lags = [];
  let syncing = null, refusal = null;
  for (const end = Date.now() + ms; Date.now() < end;) {
    const j = await rpc(http, "eth_blockNumber", [], 10000);
    if (!j.error) lags.push(live.attestedBlock() - Number(BigInt(j.result)));
    else refusal = j.error.message;
    await sleep(500);
  }
  const s = await rpc(http, "eth_syncing", [], 10000);
  syncing = s.error ? s.error.message : s.result;
  const late = lags.slice(Math.floor(lags.length / 2));
  return { trails: late.length ? Math.max(...late) : Infinity, samples: lags.length, syncing, refusal };
}

// One row: the proxy with its clock `shiftMs` off, serving within a minute
// and followed for 15 s; what its log said meanwhile.
async function skewed(shiftMs) {
  const p = startProxy(binary, live.proxyArgs(),
    { env: { ...process.env, LD_PRELOAD: preload, SVP_CLOCK_SHIFT_MS: String(shiftMs) } });
  const { http } = await p.ready;
  const began = Date.now();
  const served = await until("the proxy serving the chain's head", async () => {
    const j = await rpc(http, "eth_blockNumber", [], 10000);
    return !j.error && live.attestedBlock() - Number(BigInt(j.result)) <= 3 ? Date.now() : null;
  }, { ms: 60000 }).catch(() => null);
  // A proxy a clock keeps from the chain's head is followed too: what it
  // says then is the row's finding.
  const followed = await follow(http, 15000);
  const out = p.output();
  assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
  const lines = out.split("\n");
  const offLine = lines.find((l) => OFF_LINE.test(l));
  const off = offLine ? offLine.match(OFF_LINE) : null;
  const firstTaken = lines.findIndex((l, i) => i > lines.findIndex((b) => b.includes("LC bootstrap verified")) &&
    /New LC (optimistic|finalized) header/.test(l));
  return {
    out,
    servedInMs: served ? served - began : null,
    ...followed,
    charges: lines.filter((l) => l.includes(CHARGED)).length,
    blamesServers: lines.filter((l) => BLAMES_SERVERS.test(l)),
    off: off && { seconds: Number(off[1]), way: off[2], signed: Number(off[3]), clock: Number(off[4]) },
    namedBeforeTaken: offLine !== undefined && lines.indexOf(offLine) < firstTaken,
    stalls: lines.filter((l) => l.includes("No new verified header")),
  };
}

const said = (r) => r.off ? `"${r.off.seconds} s ${r.off.way} the chain" (signed at ${r.off.signed}, clock at ` +
  `${r.off.clock})` : "the clock not named";
const report = (name, r) => figure(`${name}: served the head after ${r.servedInMs === null ? "never (60 s)" :
  `${(r.servedInMs / 1000).toFixed(1)} s`}, trailing by ${r.trails} blocks at most (target 3), eth_syncing ` +
  `${JSON.stringify(r.syncing)}, ${r.charges} charges to the honest beacon server (target 0), ${said(r)}, ` +
  `${r.blamesServers.length} lines blaming the beacon servers${r.blamesServers.length ?
    ` (first: ${r.blamesServers[0].replace(/\s+/g, " ").slice(0, 300)})` : ""}` +
  (r.refusal ? `; the last refusal of eth_blockNumber: ${JSON.stringify(r.refusal.slice(0, 400))}` : ""));

// The findings every row shares: the head on time, eth_syncing false, the
// honest server charged nothing and not blamed.
function onTime(r) {
  assert.notEqual(r.servedInMs, null, `never served the head:\n${r.out.slice(-4000)}`);
  assert.ok(r.trails <= 3, `trails the chain by ${r.trails} blocks:\n${r.out.slice(-4000)}`);
  assert.equal(r.syncing, false, `eth_syncing ${JSON.stringify(r.syncing)}`);
  assert.equal(r.charges, 0, `${r.charges} charges:\n${r.out.slice(-4000)}`);
  assert.deepEqual(r.blamesServers, []);
}

// A clock `seconds` off is named with its way and about its size, and the
// update it names is signed at a slot that far at most past the clock's
// (1 s slots) when it is behind, before it when it is ahead.
function named(r, way, seconds) {
  assert.ok(r.off, `the clock not named:\n${r.out.slice(-4000)}`);
  assert.equal(r.off.way, way);
  assert.ok(Math.abs(r.off.seconds - seconds) <= 3, `${r.off.seconds} s named`);
  const apart = way === "behind" ? r.off.signed - r.off.clock : r.off.clock - r.off.signed;
  assert.ok(apart > 1 && apart <= seconds + 3, `slots ${r.off.signed} and ${r.off.clock}`);
}

try {
  step("a clock 10 minutes behind");
  await check("a clock 10 minutes behind: heads on time, the clock named before the refused update is taken, " +
    "the honest server charged nothing", async () => {
    const r = await skewed(-600000);
    report("10 minutes behind", r);
    onTime(r);
    named(r, "behind", 600);
    assert.ok(r.namedBeforeTaken, r.out.slice(-4000));
  });

  step("a clock 30 s behind");
  await check("a clock 30 s behind: heads on time, the clock named, the honest server charged nothing", async () => {
    const r = await skewed(-30000);
    report("30 s behind", r);
    onTime(r);
    named(r, "behind", 30);
  });

  step("a clock a little behind");
  await check("a clock 0.7 s behind (under a slot): heads on time, the clock not named, nothing charged", async () => {
    const r = await skewed(-700);
    report("0.7 s behind", r);
    onTime(r);
    assert.equal(r.off, null, r.out.slice(-4000));
  });

  step("a clock 10 minutes ahead");
  await check("a clock 10 minutes ahead: eth_syncing false, the clock named, no stall blamed on the servers",
    async () => {
      const r = await skewed(600000);
      report("10 minutes ahead", r);
      onTime(r);
      named(r, "ahead of", 600);
      assert.deepEqual(r.stalls, []);
    });
} finally {
  await live.stop();
}
finish();
