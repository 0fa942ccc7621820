// Beacon servers that answer, then do not, in front of the local chain's
// honest one (local_chain.mjs): each fake beacon server
// (fake_beacon_server.mjs) forwards every request to it and misbehaves on a
// cue the script sets (requests accepted and never answered, 429 with a
// Retry-After, 503 with the server's words), lone and beside a good one.
// One row a behaviour; each prints its measured figures beside the targets
// ("figure: ..."), and asserts what must hold with room for a loaded
// machine: the texts a user and an operator read, the request counts, that
// the light client serves from its verified head while its servers fail.
//
// usage: node flaky_beacons.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { startLiveChain } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { fakeBeaconServer } from "./fake_beacon_server.mjs";
import { flakyRig, escaped, sleep, figure } from "./flaky_rig.mjs";

const [binary] = process.argv.slice(2);
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const NOT_SYNCED = "light client doesn't know the current and next sync committees, sync first";
const FAILING = "; beacon servers failing: ";
const DEADLINE = "no answer within 10 s (--backend-timeout)";

// The local chain and its reads; the beacon servers and the proxies on
// them are this rig's own.
const rig = await flakyRig(binary);
const { chain, read } = rig;
const fakes = [];
const proxies = [];
const beaconOf = async () => {
  const s = await fakeBeaconServer(chain.beacon.url);
  fakes.push(s);
  return s;
};
const asked = (s) => Object.values(s.asked).reduce((a, b) => a + b, 0);

// A proxy on the beacon servers `beacons`, listening. `ahead` slots past
// the frozen chain's clock make every round ask the optimistic update, so
// that the servers are asked while the light client serves.
async function proxyOn(beacons, { ahead = 0, more = [] } = {}) {
  const p = startProxy(binary, [`--execution-api-url=${chain.anvil.url}`,
    ...beacons.map((b) => `--beacon-api-url=${b.url}`), `--debug-freeze-at-slot=${chain.freezeSlot + ahead}`,
    `--trusted-block-root=${chain.trustedRoot}`, ...more]);
  proxies.push(p);
  const listen = await p.ready;
  return { p, ...listen, listenedAt: Date.now() };
}

const serving = (http) => until("the proxy serving a read", async () => !(await read(http)).error, { ms: 60000 });

// The text of the proxy's refusal once it names `named` (or the last one
// after 30 s), printed.
async function refusalNaming(http, named) {
  let text = null;
  await until("the refusal naming the server", async () => {
    const r = await read(http);
    text = r.error?.data ?? r.error?.message ?? JSON.stringify(r);
    return text.includes(named);
  }, { ms: 30000 }).catch(() => {});
  console.log(`  text: ${text}`);
  return text;
}

// `n` reads `gapMs` apart: how many failed, the time from `from` to the first
// answered, and the texts of those that failed.
async function reads(http, n, gapMs, from = Date.now()) {
  let failed = 0;
  let first = null;
  const texts = new Set();
  for (let i = 0; i < n; i++) {
    const r = await read(http);
    if (r.error) {
      failed++;
      texts.add(r.error.data ?? r.error.message);
    } else {
      first ??= Date.now() - from;
    }
    await sleep(gapMs);
  }
  return { failed, first, texts };
}

// The log lines of the proxy `p` that say `server` began to fail with `err`.
const failingLines = (p, server, err) => p.output().split("\n").filter((l) =>
  new RegExp(`Beacon server failing .*url=${escaped(server.url)} request=\\S+ err="?${escaped(err)}`).test(l));

try {
  step("item 1: a beacon server that accepts and never answers");
  // The first server is picked at random: six proxies side by side, so
  // that one at least meets the hung server first (63 times in 64).
  await check("beside a good server, a hung first beacon server holds the first read less than its deadline", async () => {
    const run = async () => {
      const hung = await beaconOf();
      hung.steady("hang");
      const good = await beaconOf();
      const { p, http, listenedAt } = await proxyOn([hung, good]);
      const r = await reads(http, 80, 250, listenedAt);
      return { hung, good, p, listenedAt, ran: Date.now() - listenedAt, ...r };
    };
    const runs = await Promise.all([run(), run(), run(), run(), run(), run()]);
    const firsts = runs.map((r) => r.first);
    const slowest = firsts.some((f) => f === null) ? null : Math.max(...firsts);
    // Its first request hangs until the deadline, and so would any other:
    // meanwhile it is asked nothing more.
    const whileHung = runs.map((r) => r.hung.at.length === 0 ? 0 :
      r.hung.requestsBetween(r.hung.at[0], r.hung.at[0] + 10000));
    figure(`item 1: beside a good server, the first read answered ${firsts.map((f) => f === null ? "never" :
      seconds(f)).join(", ")} after listening, the slowest of six ${slowest === null ? "never" : seconds(slowest)} ` +
      `(target 3 s; before the fix 30.1 s); ${runs.map((r) => r.failed).join(", ")} of 80 reads failed (before the ` +
      `fix 30); the hung servers were asked ${runs.map((r) => asked(r.hung)).join(", ")} times, ` +
      `${whileHung.join(", ")} while their first request hung (target at most 1; before the change 2 now and then)`);
    for (const t of new Set(runs.flatMap((r) => [...r.texts]))) console.log(`  text: ${t}`);
    // What is held is that no hung request held the first read for its
    // deadline (10 s): the one it is asked costs a hedge of a second, about
    // 1 s here and more on a loaded machine; the 3 s target is the figure's.
    assert.ok(slowest !== null && slowest < 10000, `first reads answered after ${firsts.join(", ")} ms`);
    assert.ok(whileHung.every((n) => n <= 1), `hung servers asked ${whileHung.join(", ")} times while hung`);
    // Each deadline that passed within a run is said once, with the request.
    for (const { p, hung, listenedAt, ran } of runs) {
      if (asked(hung) === 0 || hung.at[0] + 12000 > listenedAt + ran) continue;
      const said = failingLines(p, hung, DEADLINE);
      assert.equal(said.length, 1, `lines saying the hung server failed:\n${p.output().slice(-4000)}`);
      console.log(`  log: ${said[0].slice(said[0].indexOf("Beacon server failing"))}`);
    }
    await Promise.all(runs.map((r) => stopProxy(r.p)));
  });
  await check("a lone hung beacon server: the refusal names it with its deadline", async () => {
    const hung = await beaconOf();
    hung.steady("hang");
    const { p, http, listenedAt } = await proxyOn([hung]);
    const named = NOT_SYNCED + FAILING + `${hung.url}: ${DEADLINE}`;
    let text = null;
    while (Date.now() - listenedAt < 30000) {
      const r = await read(http);
      text = r.error?.data ?? r.error?.message ?? JSON.stringify(r);
      if (text.includes(named)) break;
      await sleep(250);
    }
    const after = Date.now() - listenedAt;
    figure(`item 1: a lone hung server is named in the refusal ${seconds(after)} after listening ` +
      "(target: at the 10 s deadline)");
    console.log(`  text: ${text}`);
    assert.ok(text.includes(named), text);
    assert.equal(failingLines(p, hung, DEADLINE).length, 1, p.output().slice(-4000));
    assert.match(p.output(), new RegExp(`Beacon server failing .*url=${escaped(hung.url)} ` +
      "request=/eth/v1/beacon/genesis "));
    await stopProxy(p);
  });

  step("item 2: a beacon server that answers 429 with a Retry-After");
  const limitedText = (s, wait) =>
    `${s.url}: Unsuccessful response received, http code [429]: rate limited, slow down (Retry-After: ${wait}s)`;
  await check("a lone server answering 429 is asked no sooner than its Retry-After says", async () => {
    // Two proxies side by side, each on a server of its own: Retry-After 5
    // for 20 s, then the server answers; Retry-After 30 for 48 s.
    const run = async (wait, windowMs) => {
      const limited = await beaconOf();
      limited.steady("status", { status: 429, body: "rate limited, slow down\n", headers: { "retry-after": String(wait) } });
      const { p, http } = await proxyOn([limited]);
      await until("the server asked", async () => limited.at.length > 0, { ms: 30000 });
      const since = limited.at[0];
      await sleep(since + windowMs - Date.now());
      const count = limited.requestsBetween(since, since + windowMs);
      const r = await read(http);
      return { limited, p, http, count, text: r.error?.data ?? r.error?.message ?? JSON.stringify(r) };
    };
    const [five, thirty] = await Promise.all([run(5, 20000), run(30, 48000)]);
    figure(`item 2: Retry-After: 5, ${five.count} requests in 20 s (target at most 8; before the fix 12); ` +
      `Retry-After: 30, ${thirty.count} requests in 48 s (before the fix 28)`);
    console.log(`  text: ${five.text}\n  text: ${thirty.text}`);
    assert.ok(five.count <= 8, `${five.count} requests in 20 s`);
    assert.ok(thirty.count <= 4, `${thirty.count} requests in 48 s`);
    assert.ok(five.text.includes(NOT_SYNCED + FAILING + limitedText(five.limited, 5)), five.text);
    assert.ok(thirty.text.includes(NOT_SYNCED + FAILING + limitedText(thirty.limited, 30)), thirty.text);
    for (const { p, limited } of [five, thirty]) {
      assert.equal(failingLines(p, limited, "Unsuccessful response received, http code [429]: rate limited").length, 1,
        p.output().slice(-4000));
      assert.doesNotMatch(p.output(), /does not name its genesis/);
    }
    // Once it answers, the light client syncs within the wait and a probe.
    five.limited.steady("forward");
    const back = Date.now();
    await serving(five.http);
    figure(`item 2: the server answering again, a read answered ${seconds(Date.now() - back)} later (target 5 s ` +
      "and a 2-s probe)");
    assert.match(five.p.output(), new RegExp(`Beacon server answers again .*url=${escaped(five.limited.url)}`));
    await Promise.all([stopProxy(five.p), stopProxy(thirty.p)]);
  });
  // On a live chain of 1-s slots every round asks the servers; the good
  // server answers a little slower, so that the rate-limited one, whose
  // failures are quick, is the one chosen whenever it may be.
  await check("beside a good server on a live chain, a server answering 429 costs no read and is left alone as told",
    async () => {
      const live = await startLiveChain({ slotSeconds: 1 });
      try {
        const up = async () => {
          const s = await fakeBeaconServer(live.beacon.url);
          fakes.push(s);
          return s;
        };
        const limited = await up();
        limited.steady("status", { status: 429, body: "rate limited", headers: { "retry-after": "30" } });
        const good = await up();
        good.steady("forward", { delayMs: 100 });
        const args = live.proxyArgs().filter((a) => !a.startsWith("--beacon-api-url="));
        const p = startProxy(binary, [...args, `--beacon-api-url=${limited.url}`, `--beacon-api-url=${good.url}`]);
        proxies.push(p);
        const { http } = await p.ready;
        await serving(http);
        await until("the 429 server asked", async () => limited.at.length > 0, { ms: 60000 });
        const since = limited.at[0];
        const r = await reads(http, 80, 250);
        await sleep(since + 25000 - Date.now());
        const count = limited.requestsBetween(since, since + 25000);
        figure(`item 2: beside a good server, ${r.failed} of 80 reads failed (target 0); answering 429 with ` +
          `Retry-After: 30, that server got ${count} requests in the 25 s after its first 429 (target 1; before ` +
          `the fix 12), the good one ${good.requestsBetween(since, since + 25000)}`);
        assert.equal(r.failed, 0, [...r.texts].join("\n"));
        assert.equal(count, 1, `${count} requests in 25 s`);
        await stopProxy(p);
      } finally {
        await live.stop();
      }
    });

  step("item 3: a beacon server answering 503 with its own words");
  await check("a lone server answering 503: the refusal and the log give its status and words", async () => {
    const busy = await beaconOf();
    busy.steady("status", { status: 503, body: "upstream overloaded \u001b[2J" });
    const { p, http } = await proxyOn([busy]);
    const words = "Error response (503) [upstream overloaded \\x1b[2J]";
    const named = NOT_SYNCED + FAILING + `${busy.url}: ${words}`;
    const text = await refusalNaming(http, named);
    assert.ok(text.includes(named), text);
    assert.ok(!text.includes("\u001b"), "a raw control byte in the client's text");
    assert.equal(failingLines(p, busy, words.replaceAll("\\", "\\\\")).length, 1, p.output().slice(-4000));
    assert.match(p.output(), new RegExp(`LC sync failed .*err="${escaped(words.replaceAll("\\", "\\\\"))}"`));
    await stopProxy(p);
  });
  await check("beside a good server, a server answering 503 costs no read and is logged with its words", async () => {
    const busy = await beaconOf();
    busy.steady("status", { status: 503, body: "upstream overloaded" });
    // A little slower than the busy server's quick failures, so that the
    // busy one is chosen whenever it may be.
    const good = await beaconOf();
    good.steady("forward", { delayMs: 100 });
    const { p, http } = await proxyOn([busy, good], { ahead: 3 });
    await serving(http);
    const r = await reads(http, 40, 250);
    await until("the 503 server asked", async () => asked(busy) > 0, { ms: 30000 });
    figure(`item 3: beside a good server answering, ${r.failed} of 40 reads failed (target 0); the 503 server was ` +
      `asked ${asked(busy)} times`);
    assert.equal(r.failed, 0, [...r.texts].join("\n"));
    assert.equal(failingLines(p, busy, "Error response (503) [upstream overloaded]").length, 1, p.output().slice(-4000));
    await stopProxy(p);
  });

  step("one beacon server's long Retry-After, beside another that failed once; a lone absurd one");
  await check("a server answering 429 Retry-After: 300 keeps only itself unasked; a lone absurd Retry-After is " +
    "tested now and then", async () => {
    // Six proxies side by side, each on A (429, Retry-After: 300) and B
    // (one failure, then answering): in those whose first round asks B
    // first, the round's failure is A's (63 times in 64, one at least).
    const pair = async () => {
      const a = await beaconOf();
      a.steady("status", { status: 429, body: "rate limited", headers: { "retry-after": "300" } });
      const b = await beaconOf();
      b.cue([{ act: "status", status: 503, body: "warming up" }]);
      const { p, http, listenedAt } = await proxyOn([a, b]);
      const served = await until("the proxy serving a read", async () => !(await read(http)).error, { ms: 40000 })
        .then(() => Date.now() - listenedAt).catch(() => null);
      const r = await reads(http, 10, 200);
      return { a, b, p, served, ...r };
    };
    // A lone server whose Retry-After is a billion seconds, answering 5 s
    // after its first 429.
    const lone = async () => {
      const s = await beaconOf();
      s.steady("status", { status: 429, body: "rate limited", headers: { "retry-after": "1000000000" } });
      const { p, http } = await proxyOn([s]);
      await until("the server asked", async () => s.at.length > 0, { ms: 30000 });
      await sleep(5000);
      const r = await read(http);
      const text = r.error?.data ?? r.error?.message ?? JSON.stringify(r);
      s.steady("forward");
      const back = Date.now();
      const served = await until("the proxy serving a read", async () => !(await read(http)).error, { ms: 100000 })
        .then(() => Date.now() - back).catch(() => null);
      return { s, p, text, served };
    };
    const [pairs, alone] = await Promise.all([Promise.all([pair(), pair(), pair(), pair(), pair(), pair()]),
      lone()]);
    const serveds = pairs.map((x) => x.served);
    const slowest = serveds.some((t) => t === null) ? null : Math.max(...serveds);
    figure(`one Retry-After beside another server: A 429 Retry-After: 300 beside B failing once: the first read answered ${serveds.map((t) =>
      t === null ? "never within 40 s" : seconds(t)).join(", ")} after listening, the slowest ${slowest === null ?
      "never" : seconds(slowest)} (target within B's own back-off, a slot or two of 12 s; before the fix 300 s ` +
      `where the round's failure was A's); then ${pairs.map((x) => x.failed).join(", ")} of 10 reads failed ` +
      `(target 0); A asked ${pairs.map((x) => x.a.at.length).join(", ")} times (target 1)`);
    figure(`a lone absurd Retry-After: a lone server's Retry-After: 1000000000, answering 5 s after its first 429: a read answered ` +
      `${alone.served === null ? "never within 100 s" : seconds(alone.served)} after (target within a minute and ` +
      `a round; before the fix 300 s); it was asked ${alone.s.at.length} times`);
    console.log(`  text: ${alone.text}`);
    assert.ok(slowest !== null && slowest <= 30000, `first reads answered after ${serveds.join(", ")} ms`);
    for (const x of pairs) {
      assert.equal(x.failed, 0, [...x.texts].join("\n"));
      assert.equal(x.a.at.length, 1, `A asked ${x.a.at.length} times`);
    }
    assert.ok(alone.text.includes("(Retry-After: 1000000000s asked, 5m kept)"), alone.text);
    assert.ok(alone.served !== null && alone.served <= 80000, `served after ${alone.served} ms`);
    assert.match(alone.p.output(), new RegExp("Every beacon server asked to be left alone: asking the one whose wait " +
      `ends first before it ends .*url=${escaped(alone.s.url)}`));
    await Promise.all([...pairs.map((x) => stopProxy(x.p)), stopProxy(alone.p)]);
  });

  step("beacon servers behind gateways");
  // A node whose light-client server is off answers 404 with its words on
  // every light-client path, and serves its genesis.
  const LC_OFF = "Light client server is not enabled on this node";
  const lcOff = (s) => {
    for (const method of ["bootstrap", "updates", "finality", "optimistic"])
      s.rule({ method, act: "status", status: 404, type: "application/json",
        body: JSON.stringify({ code: 404, message: LC_OFF }) });
  };
  // 25 reads once the proxy serves (or 15 s after it listens): lone, and
  // beside a good server.
  const gatewayRuns = async (setUp) => {
    const run = async (withGood) => {
      const odd = await beaconOf();
      setUp(odd);
      const servers = withGood ? [odd, await beaconOf()] : [odd];
      const { p, http } = await proxyOn(servers);
      await until("the proxy serving a read", async () => !(await read(http)).error, { ms: 15000 }).catch(() => {});
      return { odd, p, ...(await reads(http, 25, 200)) };
    };
    return Promise.all([run(false), run(true)]);
  };
  await check("a lone beacon server without its light-client server: named with its words in the log and the " +
    "client's text", async () => {
    const [lone, beside] = await gatewayRuns(lcOff);
    const text = [...lone.texts][0] ?? "";
    figure(`gateways: light-client server off (404 on every path), lone ${lone.failed} of 25 reads failed, beside a ` +
      `good server ${beside.failed} of 25 (target 0); the client's text names the server and its words: ` +
      `${text.includes(lone.odd.url) && text.includes(LC_OFF)} (target true; before the fix false)`);
    console.log(`  text: ${text}`);
    assert.ok(text.includes(lone.odd.url) && text.includes(LC_OFF), text);
    assert.match(lone.p.output(), new RegExp(`LC sync failed .*${escaped(LC_OFF)}`));
    assert.equal(beside.failed, 0, [...beside.texts].join("\n"));
    await Promise.all([stopProxy(lone.p), stopProxy(beside.p)]);
  });
  await check("a proxy in front of a beacon server drops Eth-Consensus-Version: the body's version is read",
    async () => {
      const [lone, beside] = await gatewayRuns((s) => s.steady("forward", { dropFork: true }));
      figure(`gateways: Eth-Consensus-Version dropped, lone ${lone.failed} of 25 reads failed (target 0; before the ` +
        `fix 25), beside a good server ${beside.failed} of 25 (target 0)`);
      for (const t of lone.texts) console.log(`  text: ${t}`);
      assert.equal(lone.failed, 0, [...lone.texts].join("\n"));
      assert.equal(beside.failed, 0, [...beside.texts].join("\n"));
      await Promise.all([stopProxy(lone.p), stopProxy(beside.p)]);
    });
  await check("a gateway that refuses SSZ with 406 or 415: asked for JSON", async () => {
    const [[lone, beside], [lone415]] = await Promise.all([gatewayRuns((s) => s.steady("gateway")),
      gatewayRuns((s) => s.steady("gateway", { status: 415 }))]);
    figure(`gateways: a gateway refusing SSZ with 406, lone ${lone.failed} of 25 reads failed (target 0; before the ` +
      `fix 25), beside a good server ${beside.failed} of 25 (target 0); with 415, lone ${lone415.failed} of 25`);
    for (const t of lone.texts) console.log(`  text: ${t}`);
    assert.equal(lone.failed, 0, [...lone.texts].join("\n"));
    assert.equal(lone415.failed, 0, [...lone415.texts].join("\n"));
    assert.equal(beside.failed, 0, [...beside.texts].join("\n"));
    assert.match(lone.p.output(), new RegExp("Beacon server gives no SSZ answer that can be read, asking it for JSON " +
      `.*url=${escaped(lone.odd.url)}`));
    await Promise.all([stopProxy(lone.p), stopProxy(beside.p), stopProxy(lone415.p)]);
  });

  step("a beacon server whose answers fail the light client's checks");
  // Its updates, finality and optimistic updates carry an attested header
  // its committee did not sign (the proposer index moved on); the bootstrap
  // is the honest one's.
  const lies = (s) => {
    for (const method of ["updates", "finality", "optimistic"]) s.rule({ method, act: "lie" });
  };
  const lcAsked = (s) => (s.asked.updates ?? 0) + (s.asked.finality ?? 0) + (s.asked.optimistic ?? 0);
  const SIGNATURE = "unviable fork: the ";
  const syncFailures = (p) => p.output().split("\n").filter((l) => l.includes("LC sync failed"));
  await check("beside a good server, a server whose updates fail their checks: the first round follows the head, " +
    "the liar pays", async () => {
    const run = async () => {
      const liar = await beaconOf();
      lies(liar);
      // A little slower than the liar, so that the liar is chosen whenever
      // it may be; well within the hedge's second.
      const good = await beaconOf();
      good.steady("forward", { delayMs: 100 });
      const { p, http, listenedAt } = await proxyOn([liar, good], { ahead: 3 });
      const served = await until("the proxy serving a read", async () => !(await read(http)).error, { ms: 40000 })
        .then(() => Date.now() - listenedAt).catch(() => null);
      return { liar, good, p, served, failedRounds: syncFailures(p) };
    };
    const runs = await Promise.all([run(), run(), run(), run(), run(), run()]);
    const met = runs.filter((r) => lcAsked(r.liar) > 0);
    const serveds = runs.map((r) => r.served);
    figure(`lies: beside a good server, a server whose updates fail their checks was asked in ${met.length} of 6 ` +
      `proxies; rounds failed before serving: ${runs.map((r) => r.failedRounds.length).join(", ")} (target 0; ` +
      `before the change 1 in each of six); the first read answered ` +
      `${serveds.map((t) => t === null ? "never within 40 s" : seconds(t)).join(", ")} after listening (before the change never within 40 s)`);
    for (const l of new Set(runs.flatMap((r) => r.failedRounds))) console.log(`  log: ${l.slice(l.indexOf("LC sync"))}`);
    assert.ok(met.length > 0, "no proxy asked the lying server");
    for (const r of runs) {
      assert.ok(r.served !== null, r.p.output().slice(-4000));
      assert.deepEqual(r.failedRounds, []);
    }
    // The liar paid for each answer the light client refused: it is the
    // registry's first server (backendIdx 0).
    for (const r of met)
      assert.match(r.p.output(), new RegExp("Backend served data that failed verification .*backendIdx=0 " +
        `err="?${escaped(SIGNATURE)}`));
    await Promise.all(runs.map((r) => stopProxy(r.p)));
  });
  await check("a lone server whose updates fail their checks: the refusal names it and the check", async () => {
    const liar = await beaconOf();
    lies(liar);
    const { p, http } = await proxyOn([liar], { ahead: 3 });
    const named = NOT_SYNCED + FAILING + `${liar.url} served data that failed verification: ${SIGNATURE}`;
    const text = await refusalNaming(http, named);
    assert.ok(text.includes(named) && text.includes(": its signature, signature slot or next committee is not the chain's"), text);
    assert.match(p.output(), new RegExp(`LC sync failed .*err="${escaped(SIGNATURE)}.*url=${escaped(liar.url)}`));
    await stopProxy(p);
  });
  await check("a JSON answer whose version names another fork than its slot's, the fork header dropped: refused",
    async () => {
      const [lone, beside] = await gatewayRuns((s) => {
        for (const method of ["bootstrap", "finality", "optimistic"])
          s.rule({ method, act: "relabel", version: "fulu", dropFork: true });
      });
      const said = "Inconsistent forks (version: fulu, data: electra)";
      const text = [...lone.texts][0] ?? "";
      figure(`relabelled: a lone server naming electra's objects fulu without the fork header, ${lone.failed} of 25 ` +
        `reads failed (target 25; before the change 0), the text names it and the forks: ${text.includes(said)}; ` +
        `beside a good server ${beside.failed} of 25 (target 0)`);
      console.log(`  text: ${text}`);
      assert.equal(lone.failed, 25);
      assert.ok(text.includes(lone.odd.url) && text.includes(said), text);
      assert.equal(beside.failed, 0, [...beside.texts].join("\n"));
      await Promise.all([stopProxy(lone.p), stopProxy(beside.p)]);
    });

  step("keep: the light client serves from its verified head while its servers fail");
  await check("synced, then every beacon server hangs or answers 503: 0 of 90 reads fail", async () => {
    const a = await beaconOf();
    const b = await beaconOf();
    const { p, http } = await proxyOn([a, b], { ahead: 3 });
    await serving(http);
    a.steady("hang");
    b.steady("status", { status: 503, body: "upstream overloaded" });
    const before = asked(a) + asked(b);
    const r = await reads(http, 90, 200);
    const during = asked(a) + asked(b) - before;
    figure(`keep: every beacon server failing after sync, ${r.failed} of 90 reads failed (target 0); the servers ` +
      `were asked ${during} times meanwhile`);
    assert.equal(r.failed, 0, [...r.texts].join("\n"));
    assert.ok(during > 0, "no round asked the servers while the reads ran");
    await stopProxy(p);
  });
} finally {
  for (const p of proxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
  for (const s of fakes) s.close();
  rig.close();
}
finish();
