// Execution servers that answer, then do not, as providers do, in front of
// the local chain's anvil (local_chain.mjs): each fake server forwards every
// request to anvil and misbehaves on a cue the script sets (connections
// dropped, an error object answered to eth_chainId, requests accepted and
// never answered, HTTP 503), then behaves again. One row a behaviour; each
// prints its measured figures beside the targets ("figure: ..."), and
// asserts what must hold with room for a loaded machine: the texts, the
// counts, that no read waited a deadline it need not wait.
//
// usage: node flaky_servers.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { step } from "./driver.mjs";
import { flakyRig, EVERY, escaped, sleep, figure } from "./flaky_rig.mjs";

const [binary] = process.argv.slice(2);
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const { serverOf, proxyOn, read, send, close, chain } = await flakyRig(binary);

// Whether `message` is the every-server text naming each of `urls`.
const namesAll = (message, urls) => (message ?? "").includes(EVERY) && urls.every((u) => message.includes(u));

try {
  // A lone server drops three connections, then answers one eth_chainId
  // with the object rate-limited providers answer, then behaves: a failure
  // to answer for now, paid as one and asked again on the next call, never
  // "serves another chain".
  step("item 1: an error object answered to the chain check");
  await check("a rate-limited answer to the chain check is a failure to answer for now, not another chain", async () => {
    const s = await serverOf();
    const { p, http } = await proxyOn([s.url]);
    const first = await read(http);
    assert.ok(!first.error, `before the cue: ${JSON.stringify(first)}`);
    s.cue([{ act: "drop", times: 3 },
      { act: "error", method: "eth_chainId", error: { code: -32005, message: "rate limited" } }]);
    const began = Date.now();
    let failed = 0;
    let firstFailure = null;
    let lastFailure = null;
    let answered = null;
    const texts = new Set();
    // Capped well below the minute another chain is set aside for.
    while (Date.now() - began < 20000) {
      const r = await read(http);
      if (!r.error) {
        if (firstFailure !== null || s.cues.length === 0) {
          answered = r;
          break;
        }
      } else {
        failed++;
        firstFailure ??= Date.now();
        lastFailure = Date.now();
        texts.add(r.error.message);
      }
      await sleep(100);
    }
    const outage = firstFailure === null ? 0 : (answered ? Date.now() : lastFailure) - firstFailure;
    figure(`item 1: ${failed} reads failed, outage ${seconds(outage)} (before the fix: 122 reads, 61 s); ` +
      `the server asked eth_chainId ${s.asked.eth_chainId ?? 0} times`);
    for (const t of texts) console.log(`  text: ${t}`);
    const out = p.output();
    const said = out.split("\n").filter((l) => /Execution server/.test(l)).join("\n");
    assert.ok(answered, `reads still failing after 20 s, last: ${[...texts].pop()}\n${said}`);
    assert.equal(s.cues.length, 0, `cues left untaken: ${JSON.stringify(s.cues)}`);
    assert.doesNotMatch(out, /serves another chain/, "the log says the server serves another chain");
    assert.match(out, new RegExp(`Execution server unreachable .*url=${escaped(s.url)} .*-32005.*rate limited`),
      "no log line names the error object answered");
    // Every read failed while the server failed, none for a minute's
    // setting aside.
    for (const t of texts) assert.doesNotMatch(t, /does not say its chain id/, t);

    // A server that does not serve eth_chainId at all (-32601) is set
    // aside as before, the read told why, and the log says which method.
    // (A 503 first, which puts it out of reach, so that it is checked
    // again: a dropped connection that was kept is asked again by the
    // HTTP client, and may hide.)
    s.cue([{ act: "503" }, { act: "error", times: 1000, method: "eth_chainId",
      error: { code: -32601, message: "the method eth_chainId does not exist/is not available" } }]);
    let aside = null;
    for (let i = 0; i < 40 && !aside; i++) {
      const r = await read(http);
      if (r.error?.message.includes("does not say its chain id")) aside = r.error.message;
      else await sleep(100);
    }
    assert.ok(aside, `no read said the server does not say its chain id:\n${p.output().slice(-3000)}`);
    assert.match(aside, new RegExp(`${escaped(EVERY)}${escaped(s.url)} does not say its chain id: ` +
      '\\{"code":-32601,"message":"the method eth_chainId does not exist/is not available"\\}'));
    assert.doesNotMatch(p.output(), /serves another chain/, "the log says the server serves another chain");
    assert.match(p.output(), new RegExp(`does not serve eth_chainId.*url=${escaped(s.url)}`));
    await stopProxy(p);
  });

  // Three servers that accept and never answer, --backend-timeout=2.
  step("item 2: every server hangs");
  await check("while every server hangs, the start and the reads wait one deadline at most, then fail at once", async () => {
    const hung = [await serverOf(), await serverOf(), await serverOf()];
    for (const s of hung) s.steady("hang");
    const urls = hung.map((s) => s.url);
    const { p, http, listening, atListen } = await proxyOn(urls, ["--backend-timeout=2"]);
    figure(`item 2: listening after ${seconds(listening)} (target 4 s; before the fix 29.8 s)`);
    const first = await read(http);
    figure(`item 2: first read failed after ${seconds(first.ms)} (target 7 s; before the fix 6.0 s)`);
    const later = [];
    for (let i = 0; i < 10; i++) later.push(await read(http));
    figure(`item 2: ten later reads failed after ${later.map((r) => `${r.ms} ms`).join(", ")} ` +
      "(target 500 ms each; before the fix 6,008 ms)");
    for (const s of hung) s.steady("forward");
    const back = Date.now();
    let answered = null;
    let tries = 0;
    while (!answered && Date.now() - back < 30000) {
      const r = await read(http);
      tries++;
      if (!r.error) answered = r;
      else await sleep(50);
    }
    const recovery = Date.now() - back;
    figure(`item 2: servers answering again, a read answered after ${seconds(recovery)} (${tries} reads; target 7 s)`);
    // Listening within the promise's 4 s (one 2-s deadline, and room for a
    // loaded machine), saying what the start waits for; each later read
    // failing within 500 ms, told of all three servers; a read answered
    // within 7 s of their answering again.
    assert.ok(listening <= 4000, `listening after ${seconds(listening)}`);
    assert.match(p.output(), /Checking the chain of the execution servers .*servers=3 .*timeout=2s/);
    // Each server's own check and the start's wait end at the same
    // deadline, in either order: by the time the proxy listens, each
    // server is named unchecked by the start or logged out of reach by its
    // check.
    const lines = atListen.split("\n");
    const goingOn = lines.find((l) => /Execution servers not checked in time, going on/.test(l)) ?? "";
    const told = (u) => goingOn.includes(u) ||
      lines.some((l) => /Execution server unreachable/.test(l) && l.includes(`url=${u}`));
    assert.ok(urls.every(told), `servers neither unchecked nor out of reach at the start's end:\n` +
      lines.filter((l) => /Execution server|not checked in time/.test(l)).join("\n"));
    assert.ok(namesAll(first.error?.message, urls), `first read: ${JSON.stringify(first)}`);
    for (const [i, r] of later.entries()) assert.ok(namesAll(r.error?.message, urls), `later read ${i}: ${JSON.stringify(r)}`);
    const longest = Math.max(...later.map((r) => r.ms));
    assert.ok(longest <= 500, `a later read took over 500 ms: ${later.map((r) => r.ms).join(", ")} ms`);
    assert.ok(answered, `no read answered within 30 s of the servers answering again:\n${p.output().slice(-3000)}`);
    assert.ok(recovery <= 7000, `the first read answered ${seconds(recovery)} after the servers answered again`);
    await stopProxy(p);
  });
  await check("beside a good server a hung one costs no read", async () => {
    const good = await serverOf();
    const hung = await serverOf();
    hung.steady("hang");
    const began = Date.now();
    const { p, http, listening } = await proxyOn([hung.url, good.url], ["--backend-timeout=2"]);
    // Spread over seconds, so that a lowered score heals between reads.
    const reads = [];
    for (let i = 0; i < 20; i++) {
      reads.push(await read(http));
      await sleep(300);
    }
    const times = reads.map((r) => r.ms);
    const waited = times.filter((ms) => ms >= 2000).length;
    const failed = reads.filter((r) => r.error);
    const sent = Object.values(hung.asked).reduce((a, b) => a + b, 0);
    // The start's chain check, at most one read before it is known out of
    // reach (hedged at once), then at most one test a second.
    const bound = 2 + Math.ceil((Date.now() - began) / 1000);
    figure(`item 2: beside a good server, listening after ${seconds(listening)}; ${20 - failed.length} of 20 reads ` +
      `answered, ${waited} waited the deadline, the longest ${Math.max(...times)} ms (target: all answered, none ` +
      `waits); the hung server was sent ${sent} requests (at most ${bound}: one test a second)`);
    assert.deepEqual(failed, []);
    assert.equal(waited, 0, `reads that waited the 2-s deadline: ${times.join(", ")} ms`);
    assert.ok(sent <= bound, `the hung server was sent ${sent} requests: ${JSON.stringify(hung.asked)}`);
    await stopProxy(p);
  });

  // A server with a good record that then fails: a transaction is told as
  // a read is, the every-server text naming it.
  step("item 4: a transaction gets the read's text");
  await check("one server with a good record then failing: a read and a transaction get the same text", async () => {
    const s = await serverOf();
    const { p, http } = await proxyOn([s.url]);
    for (let i = 0; i < 6; i++) {
      const r = await read(http);
      assert.ok(!r.error, `good record, read ${i}: ${JSON.stringify(r)}`);
    }
    s.steady("503");
    const tx = await send(http);
    const r = await read(http);
    const tx2 = await send(http);
    console.log(`  transaction: ${tx.error?.message}\n  read: ${r.error?.message}\n  transaction: ${tx2.error?.message}`);
    const tail = (m) => (m ?? "").slice((m ?? "").indexOf(EVERY));
    figure(`item 4: after a good record, the transaction ${namesAll(tx.error?.message, [s.url]) ? "names" : "does not name"} ` +
      `the server in the every-server text, the read ${namesAll(r.error?.message, [s.url]) ? "does" : "does not"} ` +
      "(target: both)");
    assert.ok(namesAll(r.error?.message, [s.url]), `read: ${JSON.stringify(r)}`);
    assert.ok(namesAll(tx.error?.message, [s.url]), `transaction: ${JSON.stringify(tx)}`);
    assert.ok(namesAll(tx2.error?.message, [s.url]), `second transaction: ${JSON.stringify(tx2)}`);
    assert.equal(tail(tx2.error.message), tail(r.error.message));
    assert.match(tail(r.error.message), new RegExp(`${escaped(s.url)}: HTTP 503 Service Unavailable`));
    await stopProxy(p);
  });
  await check("three servers out of reach: each of 12 sends names all three", async () => {
    const three = [await serverOf(), await serverOf(), await serverOf()];
    const urls = three.map((s) => s.url);
    const { p, http } = await proxyOn(urls);
    for (let i = 0; i < 6; i++) assert.ok(!(await read(http)).error, `good record, read ${i}`);
    for (const s of three) s.steady("drop");
    // A read finds them out of reach, asking each in turn.
    const found = await read(http);
    assert.ok(namesAll(found.error?.message, urls), `the read: ${JSON.stringify(found)}`);
    const received = () => three.reduce((n, s) => n + (s.asked.eth_sendRawTransaction ?? 0), 0);
    let named = 0;
    const texts = [];
    for (let i = 0; i < 12; i++) {
      const tx = await send(http);
      if (namesAll(tx.error?.message, urls)) named++;
      else texts.push(tx.error?.message ?? JSON.stringify(tx));
    }
    figure(`item 4: three servers out of reach, ${named} of 12 sends named all three (target 12; before the fix 4); ` +
      `the servers received ${received()} eth_sendRawTransaction requests for them (target: none, as none answers ` +
      "the test a transaction waits for; never more than one a send)");
    for (const t of texts) console.log(`  text: ${t}`);
    assert.equal(named, 12);
    assert.equal(received(), 0, "a transaction sent to a server that answers nothing");
    await stopProxy(p);
  });

  // A server that compresses every answer with gzip, unasked: the start
  // used to end with "no server is a JSON-RPC server (... it answers a
  // text)". Its answers are read inflated, the chain's logs among them; a
  // server on this machine is asked for no coding.
  step("compressed answers: a server that compresses unasked");
  await check("a lone server that compresses every answer with gzip serves verified reads", async () => {
    const s = await serverOf();
    s.steady("gzip");
    const { p, http, listening } = await proxyOn([s.url]);
    const reads = [];
    for (let i = 0; i < 5; i++) reads.push(await read(http));
    const head = BigInt((await rpc(http, "eth_blockNumber", [])).result);
    const logs = await rpc(http, "eth_getLogs", [{ fromBlock: `0x${(head - 10n).toString(16)}`, toBlock: "latest" }],
      60000);
    const answered = reads.filter((r) => !r.error).length;
    figure(`compressed answers: a gzip-only server, listening after ${seconds(listening)}; ${answered} of 5 reads answered ` +
      `(target 5; before the fix the start ended: no server is a JSON-RPC server); eth_getLogs ` +
      `${logs.error ? `failed: ${logs.error.message}` : `over 11 blocks answered ${logs.result.length} logs`}; ` +
      `the server was asked with Accept-Encoding ${JSON.stringify(s.acceptEncodings)}`);
    assert.equal(answered, 5, `reads: ${JSON.stringify(reads)}`);
    assert.ok(!logs.error, `eth_getLogs: ${JSON.stringify(logs)}`);
    assert.ok(s.log.some((l) => l.endsWith(" gzip")), "the server answered nothing compressed");
    assert.doesNotMatch(p.output(), /answers a text|not a JSON-RPC server/);
    assert.deepEqual(Object.keys(s.acceptEncodings), [""], "a loopback server was asked for a coding");
    await stopProxy(p);
  });
  // Answers a strict reader refused, each from a lone server that sends
  // every answer so: a deflate coding without its zlib header, a byte
  // order mark before the JSON, our ids echoed as strings. Each used to
  // end the start (every read failed); they serve now. An id that is not
  // ours ends it, naming the id's type and no other chain.
  step("answers a strict reader refused");
  await check("a lone server sending raw deflate, a byte order mark or string ids serves verified reads", async () => {
    const serves = async (act) => {
      const s = await serverOf();
      s.steady(act);
      try {
        const { p, http } = await proxyOn([s.url]);
        let answered = 0;
        for (let i = 0; i < 5; i++) answered += (await read(http)).error ? 0 : 1;
        await stopProxy(p);
        return { act, answered };
      } catch (e) {
        return { act, answered: 0, why: String(e.message ?? e).slice(0, 300) };
      }
    };
    const rows = await Promise.all(["raw-deflate", "bom", "string-ids"].map(serves));
    figure(`strict reader: of 5 reads from a lone server, ${rows.map((r) => `${r.act} ${r.answered}`).join(", ")} ` +
      "answered (target 5 each; before the fix the start ended, 0)");
    for (const r of rows) assert.equal(r.answered, 5, `${r.act}: ${r.why ?? ""}`);
  });
  await check("a lone server answering with ids not its requests' ends the start naming the id's type", async () => {
    const s = await serverOf();
    s.steady("other-ids");
    const p = startProxy(binary, [`--execution-api-url=${s.url}`, `--beacon-api-url=${chain.beacon.url}`,
      `--debug-freeze-at-slot=${chain.freezeSlot}`, `--trusted-block-root=${chain.trustedRoot}`]);
    const code = await new Promise((resolve) => p.proc.on("exit", resolve));
    const out = p.output();
    const line = out.split("\n").find((l) => l.includes("Couldn't connect to any execution API backend")) ?? "";
    figure(`strict reader: ids not ours, the start ended with ${code}: ${line.slice(0, 300)}`);
    assert.equal(code, 1);
    assert.match(out, /Expected `id` \d+, got \\?"\d+\\?", a string/);
    assert.doesNotMatch(out, /serves another chain/);
  });
} finally {
  close();
}
finish();
