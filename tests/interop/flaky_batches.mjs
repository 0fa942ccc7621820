// Execution servers that limit batches as providers and their gateways do,
// in front of the round-trip chain's anvil (round_trips_rig.mjs,
// fake_exec_server.mjs), behind a relay that holds every byte 25 ms each
// way and counts requests and round trips (latency_relay.mjs): a
// compute-unit budget refused call by call or whole, passing errors on a
// small batch, answers cut off or dropped above a size, caps that their
// refusal does not name (413, 400, words without a number, the first calls
// answered only), part of a batch rate-limited, ids echoed as strings, and
// a lone server's absurd Retry-After. Each row runs a script of twelve cold
// reads on a fresh proxy, lone, and prints its requests, round trips,
// failed reads and time beside a plain server's ("figure: ..."), then
// asserts what the row allows: no read failed or answered other than
// anvil, requests and round trips within the row's bounds of the plain
// server's. Beside a good server no read is lost.
//
// usage: node flaky_batches.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { check, finish } from "./checks.mjs";
import { step } from "./driver.mjs";
import { stopProxy, rpc } from "./proxy_process.mjs";
import { comparable } from "./local_chain.mjs";
import { startRelay } from "./latency_relay.mjs";
import { fakeServer } from "./fake_exec_server.mjs";
import { roundTripChain, roundTripReads, freshProxy, timed, canonical } from "./round_trips_rig.mjs";
import { EVERY, escaped, figure } from "./flaky_rig.mjs";

const [binary] = process.argv.slice(2);

// The script: twelve reads of a new user, each cold (none reads what
// another has read but the head's header), of every level a batch carries:
// proofs, code, an execution's accounts, walks, blocks, receipts, logs.
const SCRIPT = ["eth_getBalance", "eth_getCode", "eth_call ERC-20 balanceOf", "eth_call 5 nested contracts",
  "eth_call reading 24 accounts", "eth_getTransactionReceipt 20 back", "eth_getTransactionByHash 133 back",
  "eth_getBlockByNumber 20 back", "eth_getBlockReceipts 20 back", "eth_getLogs 100 blocks",
  "eth_getLogs 100 blocks, no match", "eth_feeHistory 20 blocks percentiles"];
const LOGS = "eth_getLogs 100 blocks";

const chain = await roundTripChain();
const servers = [];
const relays = [];
const serverOf = async () => {
  const s = await fakeServer(chain.anvil.url);
  servers.push(s);
  return s;
};

const reads = roundTripReads();
const script = SCRIPT.map((name) => {
  const row = reads.find((r) => r.name === name);
  assert.ok(row, `no read named ${name}`);
  return row;
});
const truths = await Promise.all(script.map((row) => rpc(chain.anvil.url, row.method, row.params(chain.at))));

// The script on a fresh proxy in front of `s` (through a relay of its
// own), and `beside` next to it when given, then one cheap read (a fresh
// account's balance): { requests, roundTrips, connections, ms, failed (the
// texts of the reads that failed), wrong (the reads answered other than
// anvil), logs ({ roundTrips, ms } of LOGS), chainIds (eth_chainId asked of
// `s` after the start), cheap (the cheap read's error text, or null), p }.
async function runScript(s, { beside = null, more = [] } = {}) {
  const relay = await startRelay(s.url, { delayMs: 25 });
  relays.push(relay);
  const urls = beside ? [relay.url, beside.url] : [relay.url];
  const { p, http } = await freshProxy(binary, chain, urls, [relay], more);
  const out = { requests: 0, roundTrips: 0, connections: 0, ms: 0, failed: [], wrong: [], logs: null, p };
  const chainIdsBefore = s.asked.eth_chainId ?? 0;
  try {
    for (const [i, row] of script.entries()) {
      const r = await timed(http, relay, row.method, row.params(chain.at));
      const c = r.counts;
      out.requests += c.requests;
      out.roundTrips += c.roundTrips;
      out.connections += c.connections;
      out.ms += r.ms;
      if (row.name === LOGS) out.logs = { roundTrips: c.roundTrips, ms: Math.round(r.ms) };
      if (r.answer.error) {
        out.failed.push(`${row.name}: ${r.answer.error.data ?? r.answer.error.message}`);
        continue;
      }
      if (canonical(comparable(r.answer.result)) !== canonical(comparable(truths[i].result)))
        out.wrong.push(`${row.name}: ${JSON.stringify(r.answer.result).slice(0, 200)}`);
    }
    out.ms = Math.round(out.ms);
    const cheap = await rpc(http, "eth_getBalance", ["0x" + "5a".repeat(20), "latest"], 60000);
    out.cheap = cheap.error ? cheap.error.data ?? cheap.error.message : null;
    out.chainIds = (s.asked.eth_chainId ?? 0) - chainIdsBefore;
  } finally {
    await stopProxy(p);
    relay.close();
  }
  return out;
}

const shown = (x) => `${x.requests} requests, ${x.roundTrips} round trips, ${x.failed.length} of ${script.length} ` +
  `reads failed, ${x.ms} ms (the 100-block eth_getLogs ${x.logs?.roundTrips} round trips, ${x.logs?.ms} ms)`;

// What a row allows of the script against the plain server's `plain`:
// `requests` and `roundTrips` as factors of the plain server's and an
// allowance over it ({ factor, plus }), the failed reads (`failing`, when
// set, the texts they may fail with), and eth_chainId asked after the
// start (none: not held).
function holds(x, plain, allow) {
  const over = [];
  if (x.wrong.length > 0) over.push(`answered other than anvil: ${x.wrong.join("; ")}`);
  if (x.failed.length > (allow.failed ?? 0)) over.push(`${x.failed.length} reads failed: ${x.failed.join("; ")}`);
  if (allow.failing) {
    for (const t of x.failed) if (!allow.failing.test(t)) over.push(`a read failed other than allowed: ${t}`);
  }
  const within = (name, got, base, { factor = 1, plus = 0 } = {}) => {
    const most = Math.ceil(base * factor + plus);
    if (got > most) over.push(`${got} ${name} (at most ${most})`);
  };
  within("requests", x.requests, plain.requests, allow.requests);
  within("round trips", x.roundTrips, plain.roundTrips, allow.roundTrips);
  if (allow.chainIds !== undefined && x.chainIds > allow.chainIds)
    over.push(`eth_chainId asked ${x.chainIds} times after the start (at most ${allow.chainIds})`);
  if (allow.cheap !== false && x.cheap !== null) over.push(`a cheap read after the script failed: ${x.cheap}`);
  assert.deepEqual(over, [], over.join("\n"));
}

// A row: `name`, the fake's acts (`setUp(s)`), what it allows of the
// script (holds), and the figure of the code before the change.
async function row(name, setUp, allow, before, { beside = true, more = [] } = {}) {
  await check(`${name}: lone, ${before ? `${before.split(";")[0]} before; ` : ""}beside a good server no read lost`,
    async () => {
      const s = await serverOf();
      setUp(s);
      const lone = await runScript(s, { more });
      figure(`${name}, lone: ${shown(lone)} (plain server: ${shown(plain)}; allowed: ${allowText(allow)}` +
        `${allow.queued ? `; a server that queues instead: ${allow.queued.ms} ms` : ""}` +
        `${before ? `; on the code before ${before}` : ""})`);
      if (lone.chainIds !== undefined && allow.chainIds !== undefined)
        console.log(`  eth_chainId asked ${lone.chainIds} times after the start`);
      for (const t of lone.failed) console.log(`  failed: ${t}`);
      let besideFailed = [];
      if (beside) {
        const again = await serverOf();
        setUp(again);
        const good = await serverOf();
        const both = await runScript(again, { beside: good, more });
        figure(`${name}, beside a good server: ${both.failed.length} of ${script.length} reads failed (target 0)`);
        besideFailed = [...both.failed, ...both.wrong];
      }
      holds(lone, plain, allow);
      assert.deepEqual(besideFailed, [], `beside a good server: ${besideFailed.join("; ")}`);
    });
}
const allowText = (a) => [`${a.failed ?? 0} failed`, a.requests ? `requests x${a.requests.factor ?? 1}` +
  `${a.requests.plus ? ` + ${a.requests.plus}` : ""}` : "requests as plain", a.roundTrips ? `round trips ` +
  `x${a.roundTrips.factor ?? 1}${a.roundTrips.plus ? ` + ${a.roundTrips.plus}` : ""}` : "round trips as plain",
a.chainIds !== undefined ? `eth_chainId ${a.chainIds}` : null].filter(Boolean).join(", ");

let plain;
try {
  step("the script on a plain server");
  await check("the script on a plain server: every read answered as anvil answers", async () => {
    plain = await runScript(await serverOf());
    figure(`plain server: ${shown(plain)}`);
    assert.deepEqual([...plain.failed, ...plain.wrong], []);
  });

  step("compute-unit budgets");
  // A provider's budget of units a second: a batch costs its calls. The
  // reads are paced to it, bounded by what a server that queues instead
  // of refusing costs.
  const queued = {};
  for (const perSecond of [100, 25]) {
    await check(`a budget of ${perSecond} a second that queues: the bound of the rows below`, async () => {
      const s = await serverOf();
      s.steady("budget", { perSecond, queue: true });
      queued[perSecond] = await runScript(s);
      figure(`budget ${perSecond}/s, queued: ${shown(queued[perSecond])}`);
      assert.deepEqual(queued[perSecond].failed, []);
    });
  }
  for (const [perSecond, whole, before] of [[100, false, "3 to 4 of 12 reads failed; 100 to 126 requests, a cheap read failed after"],
    [25, false, "7 to 8 of 12 reads failed; a cheap read failed after"],
    [100, true, "3 of 12 reads failed; a cheap read failed after"],
    [25, true, "5 to 8 of 12 reads failed; a cheap read failed after"]]) {
    await row(`a budget of ${perSecond} a second, refused ${whole ? "whole (HTTP 429)" : "call by call"}`,
      (s) => s.steady("budget", { perSecond, whole }),
      // Refused requests cost the provider nothing; the time is the
      // queuing server's and a window or two. A server that refuses whole
      // requests is felt for its pace by tries above it, each a request of
      // its own after the calls within the pace (40 to 53 round trips at
      // 25 a second on a loaded host).
      { requests: { factor: 3, plus: 20 }, roundTrips: { factor: whole ? 3 : 2, plus: 20 }, queued: queued[perSecond] },
      before);
  }

  step("passing errors on a small batch");
  // One error, met once on a batch of two calls: the reads it touched are
  // asked again or fail once; batching stays on.
  const smallBatch = (s, act, more) => s.cue([{ act, method: "batch", ...more }]);
  const passing = [
    ["a rate limit answered as one error object", "batch-error", { error: { code: -32005, message: "rate limited" } }],
    ["an internal error answered as one error object", "batch-error",
      { error: { code: -32603, message: "internal error" } }],
    ["one call answered with an error whose id is null", "batch-item",
      { item: "null-id", error: { code: -32005, message: "rate limited" } }],
    ["a gateway that rewrites one id", "batch-item", { item: "other-id" }],
  ];
  for (const [what, act, more] of passing) {
    await row(`${what}, once`, (s) => smallBatch(s, act, more),
      { failed: 1, requests: { factor: 1, plus: 4 }, roundTrips: { factor: 1, plus: 3 } },
      "398 requests, 19 round trips; the batch size 1 for good", { beside: false });
  }

  step("answers cut off or dropped above a size");
  for (const act of ["batch-cut", "batch-drop"]) {
    for (const limit of [10, 20, 50]) {
      await row(`${act === "batch-cut" ? "an answer cut off" : "the connection dropped"} above ${limit} calls`,
        (s) => s.steady(act, { limit }),
        { requests: { factor: 3, plus: 10 }, roundTrips: { factor: 1.5, plus: 10 }, chainIds: 0 },
        `${{ 10: 8, 20: 5, 50: 4 }[limit]} of 12 reads failed; up to 24 chain checks, "Stream boundary is not ` +
        "reached yet\"");
    }
  }
  await check("a lone server that cuts every answer: the read's text says the answer was cut", async () => {
    const s = await serverOf();
    const relay = await startRelay(s.url, { delayMs: 0 });
    relays.push(relay);
    const { p, http } = await freshProxy(binary, chain, [relay.url], [relay]);
    try {
      s.steady("batch-cut", { every: true });
      const r = await rpc(http, "eth_getBalance", ["0x" + "5b".repeat(20), "latest"], 60000);
      const text = r.error?.data ?? r.error?.message ?? "";
      console.log(`  text: ${text}`);
      figure("a cut answer's text: says the answer was cut (on the code before \"Stream boundary is not reached yet\")");
      assert.match(text, /cut off/);
      assert.doesNotMatch(text, /Stream boundary/);
    } finally {
      await stopProxy(p);
      relay.close();
    }
  });

  step("caps the refusal does not name");
  // The size found is the cap or within one try of it: the requests of a
  // size halved below the cap are more.
  const caps = [
    ["HTTP 413 above 10 calls", (s) => s.steady("batch-status", { limit: 10, status: 413 }),
      "87 requests; 2 chain checks"],
    ["HTTP 400 above 20 calls", (s) => s.steady("batch-status", { limit: 20, status: 400 }),
      "54 requests; a chain check"],
    ["each call refused \"batch too large\" above 10 calls", (s) => s.steady("batch-limit",
      { limit: 10, words: "batch too large" }), "85 requests, the size halved to 6"],
    ["the first 10 calls answered, the rest refused", (s) => s.steady("batch-first", { limit: 10 }),
      "327 requests, the others asked one by one"],
    ["the first 10 calls answered, the rest left out", (s) => s.steady("batch-first", { limit: 10, leftOut: true }),
      "327 requests, the others asked one by one"],
  ];
  for (const [what, setUp, before] of caps) {
    await row(what, setUp, { requests: { factor: 2.5, plus: 5 }, roundTrips: { factor: 1.5, plus: 10 }, chainIds: 0 },
      before);
  }

  step("a call a strict gateway cannot read");
  // One account of the 24 an eth_call reads is a call the gateway refuses
  // with HTTP 400, in any batch and alone: that read fails with the
  // server's words, the others are answered, and the size is kept (the
  // requests of the reads after it are a plain server's).
  const POISON = (0x9000 + 7).toString(16).padStart(40, "0");
  await row("HTTP 400 to every batch holding one call the server cannot read, and to that call alone",
    (s) => s.steady("batch-poison", { match: POISON }),
    { failed: 1, failing: /^eth_call reading 24 accounts: .*HTTP 400 Bad Request: invalid argument 0/,
      requests: { factor: 1, plus: 12 }, roundTrips: { factor: 1, plus: 8 } },
    "386 requests; the batch size 1 until the size was tried again");

  step("part of a batch rate-limited");
  await row("every other call of a batch refused for its rate once", (s) => s.steady("batch-some"),
    { requests: { factor: 2, plus: 10 }, roundTrips: { factor: 2, plus: 12 } },
    "205 requests, each refused call asked alone at once");

  step("ids echoed as strings");
  await row("every id of a batch's answers echoed as a string", (s) => s.steady("string-ids"),
    { requests: { factor: 1, plus: 2 }, roundTrips: { factor: 1, plus: 2 } }, "399 requests, the batch size 1 for good");

  step("two rules at once");
  await row("a cap of 10 calls (HTTP 413) and a budget of 25 a second refused call by call",
    (s) => s.steady("budget", { perSecond: 25, cap: 10 }),
    // Quiet, 16 s and 34 round trips; on a loaded host its windows and
    // batches fall apart further (once 46 s and 64 round trips).
    { requests: { factor: 4, plus: 20 }, roundTrips: { factor: 4, plus: 20 }, chainIds: 0 }, "8 of 12 reads failed");

  step("a lone server's absurd Retry-After");
  await check("a lone server answering 429 with Retry-After: 1000000000: the client reads the wait asked and kept",
    async () => {
      const s = await serverOf();
      const relay = await startRelay(s.url, { delayMs: 0 });
      relays.push(relay);
      const { p, http } = await freshProxy(binary, chain, [relay.url], [relay]);
      try {
        s.steady("429", { words: "slow down", retryAfter: "1000000000" });
        const texts = [];
        for (let i = 0; i < 2; i++) {
          const r = await rpc(http, "eth_getBalance", ["0x" + (0x5c + i).toString(16).repeat(20), "latest"], 60000);
          texts.push(r.error?.data ?? r.error?.message ?? "");
        }
        for (const t of texts) console.log(`  text: ${t}`);
        figure("an absurd Retry-After in the client's text: the wait asked and kept (on the code before " +
          "\"(Retry-After: 1653w3d1h46m40s)\")");
        assert.match(texts[1], new RegExp(escaped(EVERY)));
        assert.ok(texts[1].includes("(Retry-After: 1000000000s asked, 5m kept)"), texts[1]);
        assert.ok(!texts.some((t) => t.includes("1653w")), texts.join("\n"));
      } finally {
        await stopProxy(p);
        relay.close();
      }
    });
} finally {
  for (const s of servers) s.close();
  for (const r of relays) r.close();
  chain.stop();
}
finish();
