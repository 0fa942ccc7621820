// Execution servers that answer what is no JSON-RPC answer, limit batches
// call by call, lose a transaction's answer, refuse its connection, go
// away or dark after the start, or redirect, as providers and their
// gateways do, in front of the local chain's anvil (local_chain.mjs,
// fake_exec_server.mjs): each with a lone server and
// again beside a good one. Each row prints its measured figures beside
// the targets ("figure: ...") and asserts what must hold: no read lost
// beside a good server, a transaction received once, the texts.
//
// usage: node flaky_sends.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.
//
// A port that must refuse is held bound, not listening, and a host gone
// dark drops the packets of new connections (tcp_holes.mjs).

import assert from "node:assert/strict";
import net from "node:net";
import { check, finish } from "./checks.mjs";
import { stopProxy, rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { flakyRig, EVERY, escaped, sleep, figure } from "./flaky_rig.mjs";
import { refusingPort, relayThatGoesDark, closeHoles } from "./tcp_holes.mjs";

const [binary] = process.argv.slice(2);
// Blocks enough for four 41-block eth_getLogs apart, a log in each.
const { chain, serverOf, proxyOn, read, send, close } = await flakyRig(binary, { logBlocks: 170 });
const said = (r) => r.error?.message ?? JSON.stringify(r.result);

try {
  step("answers that do not decode");
  // Beside a good server, a server answers three proofs with what is no
  // JSON-RPC answer: each read is asked of the good one.
  const shapes = [["html", "an HTML page with status 200"], ["cut", "JSON cut short with its own Content-Length"],
    ["short-length", "a Content-Length too short"]];
  for (const [act, what] of shapes) {
    await check(`beside a good server, ${what} costs no read`, async () => {
      const bad = await serverOf();
      const good = await serverOf();
      const { p, http } = await proxyOn([bad.url, good.url]);
      bad.cue([{ act, times: 3, method: "eth_getProof" }]);
      let reads = 0;
      const failed = [];
      // A server that failed a read is asked again once its score has
      // healed (its test, a chain id, brings it back in reach only): up to
      // some 10 s after each of its three failures.
      while (reads < 400 && bad.cues.length > 0) {
        const r = await read(http);
        reads++;
        if (r.error) failed.push(r.error.message);
        await sleep(100);
      }
      figure(`${act} beside a good server: ${failed.length} of ${reads} reads failed (target 0; on the code before ` +
        `${{ html: "3 of 10, \"msg(1, 1) unknown character\"", cut: "3 of 7, \"msg(1, 299) unexpected end of file\"",
          "short-length": "3 of 7, \"msg(1, 299) unexpected end of file\"" }[act]})`);
      for (const t of failed) console.log(`  text: ${t}`);
      assert.equal(bad.cues.length, 0, "the bad server's answers were not all asked for");
      assert.deepEqual(failed, []);
      await stopProxy(p);
    });
  }
  await check("a lone server's page or cut JSON: the read says which server answered what", async () => {
    const s = await serverOf();
    const { p, http } = await proxyOn([s.url]);
    assert.ok(!(await read(http)).error);
    const texts = {};
    for (const act of ["html", "cut"]) {
      s.cue([{ act, method: "eth_getProof" }]);
      const r = await read(http);
      texts[act] = r.error?.message ?? "";
      console.log(`  ${act}: ${said(r)}`);
      // Back to serving before the next one.
      await until("reads answered again", async () => !(await read(http)).error, { ms: 20000, everyMs: 200 });
    }
    assert.match(texts.html, new RegExp(`${escaped(EVERY)}${escaped(s.url)}: answered an HTML page "502 Bad Gateway"`));
    assert.match(texts.cut, new RegExp(`${escaped(s.url)}: answered JSON cut short at byte ${s.lastCut}`));
    for (const t of Object.values(texts)) assert.doesNotMatch(t, /unknown character|unexpected end/);
    await stopProxy(p);
  });
  await check("a lone server that has served, then answers its chain check a page, is asked again: few reads fail",
    async () => {
      const s = await serverOf();
      const { p, http } = await proxyOn([s.url]);
      assert.ok(!(await read(http)).error);
      // A 503 puts it out of reach; its check then gets a gateway's page.
      s.cue([{ act: "503", method: "eth_getProof" }, { act: "html", method: "eth_chainId" }]);
      let failed = 0;
      let reads = 0;
      let answered = false;
      while (reads < 20 && !answered) {
        const r = await read(http);
        reads++;
        if (r.error) failed++;
        else answered = s.cues.length === 0;
        await sleep(1000);
      }
      figure(`a lone server's page to its re-check: ${failed} reads failed at one a second (target at most 5; ` +
        "on the code before 20 of 20, set aside for a minute as no JSON-RPC server)");
      assert.ok(answered, `no read answered after the cues within ${reads} reads:\n${p.output().slice(-2000)}`);
      assert.ok(failed <= 5, `${failed} reads failed`);
      assert.doesNotMatch(p.output(), /is not a JSON-RPC server/);
      await stopProxy(p);
    });

  step("a redirect");
  // A server that answers a redirect (a provider that moved, http:// given
  // for https://): at the start a wrong URL, named with where it points;
  // later a server out of reach, its text naming the Location.
  const moved = "https://rpc.example.test/v2/";
  const redirects = (s) => s.steady("redirect", { location: moved });
  await check("a lone server that redirects at the start: the start ends, naming the Location", async () => {
    const s = await serverOf();
    redirects(s);
    const began = Date.now();
    const ended = await proxyOn([s.url]).then(() => null, (e) => String(e.message));
    figure(`a redirect at the start, lone: ${ended ? `the start ended after ${Date.now() - began} ms` : "it started"}, ` +
      `${s.requests} requests (target: the start ends naming the Location; on the code before it started, and ` +
      "\"HTTP 308 Permanent Redirect\" named no Location)");
    assert.ok(ended, "the proxy started");
    assert.match(ended, new RegExp(`${escaped(s.url)} is not a JSON-RPC server \\(it redirects with HTTP 308 ` +
      `Permanent Redirect to ${escaped(moved)}: give that URL\\)`));
    assert.match(ended, /Couldn't connect to any execution API backend: no server is a JSON-RPC server/);
  });
  await check("beside a good server, one that redirects at the start is set aside: no read fails", async () => {
    const s = await serverOf();
    const good = await serverOf();
    redirects(s);
    const { p, http } = await proxyOn([s.url, good.url]);
    let failed = 0;
    for (let i = 0; i < 10; i++) if ((await read(http)).error) failed++;
    figure(`a redirect at the start beside a good server: ${failed} of 10 reads failed, the redirecting server ` +
      `asked ${s.requests} times (target 0 failed)`);
    assert.equal(failed, 0);
    assert.match(p.output(), new RegExp(`is not a JSON-RPC server \\(it redirects with HTTP 308 Permanent Redirect to ` +
      `${escaped(moved)}`));
    await stopProxy(p);
  });
  for (const beside of [false, true]) {
    await check(`a server that redirects after the start${beside ? ", beside a good server" : ", lone"}: ` +
      "its Location named, tested as one out of reach", async () => {
      const s = await serverOf();
      const good = beside ? await serverOf() : null;
      // The good one a little slower, so that the redirecting one is met.
      good?.steady("forward", { delayMs: 40 });
      const { p, http } = await proxyOn(good ? [s.url, good.url] : [s.url]);
      assert.ok(!(await read(http)).error);
      redirects(s);
      const before = s.requests;
      let failed = 0;
      const texts = new Set();
      const reads = 20;
      for (let i = 0; i < reads; i++) {
        const r = await read(http);
        if (r.error) {
          failed++;
          texts.add(r.error.message);
        }
        await sleep(200);
      }
      const asked = s.requests - before;
      figure(`a redirect after the start${beside ? " beside a good server" : ", lone"}: ${failed} of ${reads} reads ` +
        `failed, the redirecting server asked ${asked} times (target: ${beside ? "0 failed" : "the Location named"}, ` +
        "asked no more than a server out of reach; on the code before \"HTTP 308 Permanent Redirect\" without " +
        "its Location)");
      for (const t of texts) console.log(`  text: ${t}`);
      assert.match(p.output(), new RegExp(`Execution server unreachable .*HTTP 308 Permanent Redirect to ` +
        escaped(moved)));
      if (beside) assert.equal(failed, 0);
      else for (const t of texts) assert.match(t, new RegExp(`HTTP 308 Permanent Redirect to ${escaped(moved)}`));
      assert.ok(asked > 0, "the redirecting server was never asked");
      assert.ok(asked <= reads + 2, `${asked} requests for ${reads} reads`);
      await stopProxy(p);
    });
  }

  step("a batch limit answered call by call");
  // Four eth_getLogs of 41 blocks each, one after another down from the
  // head: their blocks and receipts go in batches.
  async function fourLogs(s, beside = null) {
    const { p, http } = await proxyOn(beside ? [s.url, beside.url] : [s.url]);
    const head = Number((await rpc(http, "eth_blockNumber")).result);
    const count = () => ({ requests: s.requests + (beside?.requests ?? 0),
      connections: s.connections + (beside?.connections ?? 0) });
    const before = count();
    for (let k = 0; k < 4; k++) {
      const filter = { fromBlock: "0x" + (head - 40 - 41 * k).toString(16), toBlock: "0x" + (head - 41 * k).toString(16) };
      const [mine, node] = await Promise.all([rpc(http, "eth_getLogs", [filter], 60000),
        rpc(chain.anvil.url, "eth_getLogs", [filter])]);
      assert.ok(!mine.error, `eth_getLogs ${JSON.stringify(filter)}: ${mine.error?.message}`);
      assert.deepEqual(mine.result, node.result);
    }
    await stopProxy(p);
    const after = count();
    return { requests: after.requests - before.requests, connections: after.connections - before.connections };
  }
  await check("four 41-block eth_getLogs from a server that refuses batches above 10 calls call by call", async () => {
    const honest = await serverOf();
    const limited = await serverOf();
    limited.steady("batch-limit", { limit: 10 });
    const h = await fourLogs(honest);
    const l = await fourLogs(limited);
    figure(`batch limit: ${l.requests} requests on ${l.connections} connections for four 41-block eth_getLogs ` +
      `(target at most 64; on the code before 509 on 63); an honest server: ${h.requests} on ${h.connections}`);
    assert.ok(l.requests <= 64, `${l.requests} requests`);
  });
  await check("the same beside a good server: at most 64 requests to both", async () => {
    const good = await serverOf();
    const limited = await serverOf();
    limited.steady("batch-limit", { limit: 10 });
    const both = await fourLogs(limited, good);
    const refusedBatches = limited.log.filter((l) => /^batch\((\d+) /.test(l) && Number(/\((\d+)/.exec(l)[1]) > 10);
    figure(`batch limit beside a good server: ${both.requests} requests to both for four 41-block eth_getLogs, ` +
      `${refusedBatches.length} batches refused (target at most 64)`);
    assert.ok(both.requests <= 64, `${both.requests} requests`);
  });

  step("a transaction is sent once");
  const received = (...ss) => ss.reduce((n, s) => n + (s.asked.eth_sendRawTransaction ?? 0), 0);
  // A server that takes the transaction and drops the connection before
  // its answer, on a connection kept from the reads: not sent again, found
  // by its hash.
  for (const beside of [false, true]) {
    await check(`a server takes the transaction and drops its answer${beside ? ", beside a good server" : ""}: ` +
      "received once, answered with its hash", async () => {
      const s = await serverOf();
      const good = beside ? await serverOf() : null;
      // The good one a little slower, so that the dropping one is chosen.
      good?.steady("forward", { delayMs: 40 });
      const { p, http } = await proxyOn(good ? [s.url, good.url] : [s.url]);
      for (let i = 0; i < 3; i++) assert.ok(!(await read(http)).error);
      let answered = 0;
      let sent = 0;
      const texts = [];
      // Until the dropping one has met three (beside a good server, some go
      // to the good one).
      for (let i = 0; i < 20 && received(s) < 3; i++) {
        const before = received(s);
        s.cue([{ act: "forward-drop", method: "eth_sendRawTransaction" }]);
        const r = await send(http);
        sent++;
        if (r.result === r.hash) answered++;
        else texts.push(said(r));
        s.cues.length = 0;
        if (received(s) > before) assert.equal(received(s), before + 1, "the transaction was sent again");
      }
      figure(`forward-drop${beside ? " beside a good server" : ", lone"}: ${answered} of ${sent} transactions ` +
        `answered with their hash, the dropping server received ${received(s)} (target: all, each once; on the ` +
        "code before the first one was sent again)");
      for (const t of texts) console.log(`  text: ${t}`);
      assert.equal(answered, sent);
      assert.ok(received(s) > 0, "no transaction went to the dropping server");
      assert.ok(!texts.some((t) => /already known/.test(t)));
      await stopProxy(p);
    });
  }
  await check("a server reads the transaction whole and drops it: received once, the error names its hash", async () => {
    const s = await serverOf();
    const { p, http } = await proxyOn([s.url]);
    for (let i = 0; i < 3; i++) assert.ok(!(await read(http)).error);
    s.cue([{ act: "drop", method: "eth_sendRawTransaction" }]);
    const r = await send(http);
    console.log(`  text: ${said(r)}`);
    figure(`drop after reading the transaction whole: the server received it ${received(s)} time(s) (target 1; ` +
      "on the code before 2)");
    assert.equal(received(s), 1);
    assert.match(r.error?.message ?? "", new RegExp(`the answer to transaction ${r.hash} was lost and ${escaped(s.url)} ` +
      "does not know it: "));
    assert.match(r.error.message, new RegExp(`${escaped(EVERY)}${escaped(s.url)}: `));
    await stopProxy(p);
  });

  step("a refused connection sends nothing");
  await check("8 fresh proxies, a closed port listed first: each transaction answered with its hash", async () => {
    const good = await serverOf();
    const closed = `http://127.0.0.1:${await refusingPort()}`;
    let answered = 0;
    const texts = [];
    for (let i = 0; i < 8; i++) {
      const { p, http } = await proxyOn([closed, good.url]);
      const r = await send(http);
      if (r.result === r.hash) answered++;
      else texts.push(said(r));
      await stopProxy(p);
    }
    figure(`a closed port listed first: ${answered} of 8 fresh proxies answered the transaction with its hash, the ` +
      `good server received ${received(good)} (target 8 of 8; on the code before 3 of 8, the others "... Connection ` +
      "refused\")");
    for (const t of texts) console.log(`  text: ${t}`);
    assert.equal(answered, 8);
    assert.equal(received(good), 8);
  });
  await check("a lone closed port: the transaction's text names it, refused", async () => {
    const closed = `http://127.0.0.1:${await refusingPort()}`;
    const { p, http } = await proxyOn([closed]);
    const r = await send(http);
    console.log(`  text: ${said(r)}`);
    assert.match(r.error?.message ?? "", new RegExp(`${escaped(EVERY)}${escaped(closed)}: .*Connection refused`));
    await stopProxy(p);
  });

  await check("beside a good server, one that goes away after the start: each transaction answered with its hash",
    async () => {
      const good = await serverOf();
      good.steady("forward", { delayMs: 40 });
      const upstream = await serverOf();
      let answered = 0;
      const texts = [];
      for (let i = 0; i < 3; i++) {
        const relay = await relayThatGoesDark(new URL(upstream.url));
        const { p, http } = await proxyOn([relay.url, good.url]);
        for (let k = 0; k < 2; k++) assert.ok(!(await read(http)).error);
        await relay.gone();
        const r = await send(http);
        if (r.result === r.hash) answered++;
        else texts.push(said(r));
        await stopProxy(p);
        relay.close();
      }
      figure(`a server gone after the start, beside a good one: ${answered} of 3 transactions answered with their ` +
        `hash, the good server received ${received(good)}, the gone one ${received(upstream)} (target 3 of 3, each ` +
        "once)");
      for (const t of texts) console.log(`  text: ${t}`);
      assert.equal(answered, 3);
      assert.equal(received(good), 3);
      assert.equal(received(upstream), 0);
    });

  step("a host gone dark: its packets dropped, no reset");
  // The server answers the start and a few reads, then its host drops the
  // packets of every new connection (and its kept ones fall silent): a
  // transaction, which goes on a connection of its own, meets a connect
  // that never ends, cut by the deadline with nothing of it written.
  for (const timeout of [2, null]) {
    const opts = timeout ? [`--backend-timeout=${timeout}`] : [];
    const at = timeout ? `--backend-timeout=${timeout}` : "the default deadline";
    await check(`beside a good server, a host gone dark after the start, at ${at}: each transaction delivered once`,
      async () => {
        const good = await serverOf();
        good.steady("forward", { delayMs: 40 });
        const upstream = await serverOf();
        let answered = 0;
        let met = 0;
        const texts = [];
        for (let i = 0; i < 3; i++) {
          const relay = await relayThatGoesDark(new URL(upstream.url));
          const { p, http } = await proxyOn([relay.url, good.url], opts);
          for (let k = 0; k < 2; k++) assert.ok(!(await read(http)).error);
          await relay.dark();
          const r = await send(http);
          if (r.result === r.hash) answered++;
          else texts.push(said(r));
          // It went to the dark one first when it waited for its deadline.
          if (r.ms >= (timeout ?? 10) * 1000 - 500) met++;
          await stopProxy(p);
          relay.close();
        }
        figure(`a host gone dark beside a good server at ${at}: ${answered} of 3 transactions answered with their ` +
          `hash, the good server received ${received(good)}, the dark one ${received(upstream)}, ${met} of 3 met ` +
          "the dark one first (target 3 of 3, each once; on the code before 0 of 3, \"the answer to transaction " +
          "0x… was lost and http://… does not know it: no answer within …\")");
        for (const t of texts) console.log(`  text: ${t}`);
        assert.ok(met > 0, "no transaction went to the dark server first");
        assert.equal(answered, 3);
        assert.equal(received(good), 3);
        assert.equal(received(upstream), 0);
      });
  }
  await check("a lone host gone dark: the transaction's text names it out of reach, not its answer lost", async () => {
    const upstream = await serverOf();
    const relay = await relayThatGoesDark(new URL(upstream.url));
    const { p, http } = await proxyOn([relay.url], ["--backend-timeout=2"]);
    assert.ok(!(await read(http)).error);
    await relay.dark();
    const r = await send(http);
    console.log(`  text: ${said(r)}`);
    figure(`a lone host gone dark: "${said(r)}" (target: the server named out of reach, no lookup by hash; on the ` +
      "code before \"the answer to transaction 0x… was lost …\")");
    assert.match(r.error?.message ?? "", new RegExp(`${escaped(EVERY)}${escaped(relay.url)}: no answer within 2 s`));
    assert.doesNotMatch(r.error.message, /was lost/);
    assert.doesNotMatch(p.output(), /Transaction's answer lost/);
    await stopProxy(p);
    relay.close();
  });

  step("localhost for a server on ::1 only");
  await check("a server listening on ::1 alone, given as localhost: reads answered", async () => {
    const s = await serverOf();
    const { port: upstreamPort } = new URL(s.url);
    // A relay on ::1 to the fake server, as a node bound to the IPv6
    // loopback alone.
    const relay = net.createServer((inbound) => {
      const outbound = net.connect(Number(upstreamPort), "127.0.0.1");
      inbound.pipe(outbound).pipe(inbound);
      inbound.on("error", () => outbound.destroy());
      outbound.on("error", () => inbound.destroy());
    });
    const listened = await new Promise((r) => {
      relay.once("error", () => r(false));
      relay.listen(0, "::1", () => r(true));
    });
    if (!listened) {
      console.log("  skipped: no IPv6 loopback here");
      return;
    }
    const url = `http://localhost:${relay.address().port}`;
    try {
      const { p, http } = await proxyOn([url]);
      let failed = 0;
      const texts = new Set();
      for (let i = 0; i < 5; i++) {
        const r = await read(http);
        if (r.error) {
          failed++;
          texts.add(r.error.message);
        }
      }
      figure(`localhost for a server on ::1 only: ${failed} of 5 reads failed (target 0; on the code before 5 of 5, ` +
        "\"Connection refused\", no other address tried)");
      for (const t of texts) console.log(`  text: ${t}`);
      assert.equal(failed, 0);
      await stopProxy(p);
    } finally {
      relay.close();
    }
  });

  step("the words of a 429");
  await check("a 429's words reach the read's text and the log, escaped, without the URL's key", async () => {
    const s = await serverOf();
    const key = "Zk3Q9pLm27Xv";
    const url = `${s.url}/v3/${key}`;
    const { p, http } = await proxyOn([url]);
    assert.ok(!(await read(http)).error);
    s.steady("429", { words: `Your plan's limit of 5 requests/s is reached for key ${key}\u001b[0m; upgrade at ` +
      "https://example.test/pricing" });
    const r = await read(http);
    console.log(`  text: ${said(r)}`);
    const text = r.error?.message ?? "";
    assert.match(text, /HTTP 429 Too Many Requests: Your plan's limit of 5 requests\/s is reached for key …\\x1b\[0m; /);
    assert.ok(!text.includes(key), "the key shows");
    assert.ok(!/[\u0000-\u001f]/.test(text), "a control byte shows");
    // A rate limit is logged as one, the server left in reach.
    assert.match(p.output(), /Execution server rate-limits calls, asked again once its wait is over .*Your plan's limit of 5 requests\/s/);
    assert.doesNotMatch(p.output(), /Execution server unreachable/);
    assert.ok(!p.output().includes(key), "the log shows the key");
    figure("a 429's words: in the read's text and the log, the key masked (target: both; on the code before " +
      "\"HTTP 429 Too Many Requests\" alone)");
    await stopProxy(p);
  });
} finally {
  close();
  closeHoles();
}
finish();
