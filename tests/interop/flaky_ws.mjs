// WebSocket execution servers that go silent or close, in front of the
// local chain's anvil (local_chain.mjs, fake_ws_server.mjs), lone and
// beside a good server: a connection that goes silent while a read waits
// on it, inside an answer's frame, or while idle (a flow a NAT or a
// balancer forgot; new connections are served), a server that sheds load by
// closing with 1013 Try Again Later, a transaction in flight at such a
// close, and a server that closes for what was sent (1009 message too big,
// 1007, 1008; the `ws` package's own limit on a message's size). One row a
// behaviour; each prints its figures ("figure: ...") and asserts what must
// hold with room for a loaded machine.
//
// usage: node flaky_ws.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { check, finish } from "./checks.mjs";
import { stopProxy } from "./proxy_process.mjs";
import { rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { flakyRig, escaped, sleep, figure } from "./flaky_rig.mjs";
import { fakeWsServer } from "./fake_ws_server.mjs";

const [binary] = process.argv.slice(2);
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const rig = await flakyRig(binary);
const { chain, serverOf, proxyOn, read, send } = rig;
const wsServers = [];
const wsServerOf = async (options) => {
  const s = await fakeWsServer(chain.anvil.url, options);
  wsServers.push(s);
  return s;
};
// The call deadline of every proxy here: a silent connection is found
// within it.
const DEADLINE_S = 2;
const opts = [`--backend-timeout=${DEADLINE_S}`];
const unreachableLines = (out, url) =>
  out.split("\n").filter((l) => l.includes("Execution server unreachable") && l.includes(`url=${url}`)).length;

// Reads until one is answered after the cue, at most `ms`: how many
// failed, how long the outage took, the texts.
async function readUntilAnswered(http, ms) {
  const began = Date.now();
  let failed = 0;
  let answeredAfter = null;
  const texts = new Set();
  while (Date.now() - began < ms) {
    const r = await read(http);
    if (!r.error) {
      answeredAfter = Date.now() - began;
      break;
    }
    failed++;
    texts.add(r.error.message);
    await sleep(100);
  }
  return { failed, answeredAfter, texts };
}

try {
  step("a connection that goes silent while a read waits on it");
  await check("a lone server's silent connection is left at the deadline and a read is answered on a new one", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    const before = s.connections;
    s.cue([{ act: "silent", method: "eth_getProof" }]);
    const r = await readUntilAnswered(http, 30000);
    figure(`silent connection, lone: ${r.failed} reads failed, answered again after ` +
      `${r.answeredAfter === null ? "never (30 s)" : seconds(r.answeredAfter)} on connection ${s.connections} ` +
      `(target: within one deadline (${DEADLINE_S} s) and a reconnect; on the code before: never, 240 reads ` +
      "failed in 30 s, every one sent on the dead connection)");
    for (const t of r.texts) console.log(`  text: ${t}`);
    assert.ok(r.answeredAfter !== null, `no read answered within 30 s:\n${p.output().slice(-3000)}`);
    assert.ok(r.answeredAfter < (2 * DEADLINE_S + 4) * 1000, `answered only after ${seconds(r.answeredAfter)}`);
    assert.ok(s.connections > before, "no new connection was made");
    await stopProxy(p);
  });

  await check("a lone server that stalls inside an answer's frame: the connection is left by the next read's deadline", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    const before = s.connections;
    s.cue([{ act: "stall", method: "eth_getProof" }]);
    const r = await readUntilAnswered(http, 30000);
    figure(`stalled inside a frame, lone: ${r.failed} reads failed, answered again after ` +
      `${r.answeredAfter === null ? "never (30 s)" : seconds(r.answeredAfter)} on connection ${s.connections} ` +
      `(target: the stalled read and the next lost, then answered: two deadlines (${2 * DEADLINE_S} s) and a ` +
      "reconnect; on the code before: never, 240 reads failed in 30 s)");
    for (const t of r.texts) console.log(`  text: ${t}`);
    assert.ok(r.answeredAfter !== null, `no read answered within 30 s:\n${p.output().slice(-3000)}`);
    assert.ok(r.answeredAfter < (3 * DEADLINE_S + 4) * 1000, `answered only after ${seconds(r.answeredAfter)}`);
    assert.ok(s.connections > before, "no new connection was made");
    await stopProxy(p);
  });

  await check("a lone server's idle connection that goes silent is pinged, left, and the next read answered at once", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    // Idle pings keep the connection known: one at least in twice the
    // ping interval (half the deadline).
    const pingsBefore = s.pings;
    await sleep(DEADLINE_S * 1000 + 500);
    const idlePings = s.pings - pingsBefore;
    s.silenceAll();
    // Long enough for the ping to go unanswered and the connection to end.
    await sleep(DEADLINE_S * 1500 + 1000);
    const first = await read(http);
    const r = first.error ? await readUntilAnswered(http, 20000) : { failed: 0, answeredAfter: 0, texts: new Set() };
    figure(`silent idle connection, lone: the first read after the silence ${first.error ? "failed" : "answered"} ` +
      `in ${first.ms} ms, ${r.failed} more failed; the server got ${idlePings} pings in ` +
      `${seconds(DEADLINE_S * 1000 + 500)} idle (target: answered at once, pings while idle; on the code ` +
      "before: no ping, the first read failed at the deadline and the 172 after it too)");
    if (first.error) console.log(`  text: ${first.error.message}`);
    assert.ok(idlePings >= 1, "no ping on an idle connection");
    assert.ok(!first.error, `the first read after an idle silence failed: ${first.error?.message}`);
    await stopProxy(p);
  });

  await check("a silent connection beside a good server: no read lost, and the silent server used again", async () => {
    const s = await wsServerOf();
    const good = await serverOf();
    // The good server slower, so that the silent one is asked: were the
    // good one the faster, the silent one would be asked only by a read
    // that explores (one in 16, half of those the other server), and in
    // some runs it was not asked at all, before or after the cue.
    good.steady("forward", { delayMs: 100 });
    const { p, http } = await proxyOn([s.url, good.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    s.cue([{ act: "silent" }]);
    let lost = 0;
    for (let i = 0; i < 10; i++) if ((await read(http)).error) lost++;
    const answeredBefore = s.answered;
    const began = Date.now();
    let back = null;
    while (back === null && Date.now() - began < 20000) {
      await read(http);
      if (s.answered > answeredBefore) back = Date.now() - began;
      else await sleep(200);
    }
    figure(`silent connection beside a good server: ${lost} of 10 reads lost; the silent server answered again ` +
      `${back === null ? "never (20 s)" : `after ${seconds(back)}`}, ${s.connections} connections (target: none ` +
      "lost, answered again on a new connection; on the code before: none lost, never answered again, one " +
      "connection)");
    assert.equal(lost, 0);
    assert.ok(back !== null, `the silent server never answered again:\n${p.output().slice(-2000)}`);
    await stopProxy(p);
  });

  step("a server that sheds load with close 1013");
  await check("a lone server that closes every third request with 1013: reads asked again on a new connection", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    s.steady("shed", { every: 3 });
    let lost = 0;
    const texts = new Set();
    const began = Date.now();
    for (let i = 0; i < 24; i++) {
      const r = await read(http);
      if (r.error) {
        lost++;
        texts.add(r.error.message);
      }
    }
    const took = Date.now() - began;
    const flips = unreachableLines(p.output(), s.url);
    figure(`close 1013 every third request, lone: ${lost} of 24 reads lost in ${seconds(took)}, the server closed ` +
      `${s.closes} connections, the log said unreachable ${flips} times (target: at most 2 lost, a close no ` +
      'failure to answer; on the code before: 23 of 24 lost, unreachable 23 times)');
    for (const t of texts) console.log(`  text: ${t}`);
    assert.ok(s.closes >= 6, `the server closed only ${s.closes} connections`);
    assert.ok(lost <= 2, `${lost} reads lost`);
    assert.equal(flips, 0, "a close 1013 put the server out of reach");
    // A server that closes every request: the read's text names the close.
    s.steady("shed", { every: 1 });
    const r = await read(http);
    console.log(`  text: ${r.error?.message}`);
    figure(`close 1013 on every request: the read's text names the close: ${/1013 try again later/.test(
      r.error?.message ?? "")} (target: true; on the code before "WebSocket is closed!")`);
    assert.match(r.error?.message ?? "", new RegExp(`${escaped(s.url)}: .*the server closed the connection: 1013 ` +
      "try again later"));
    await stopProxy(p);
  });

  await check("beside a good server, closes 1013 lose no read and never put the server out of reach", async () => {
    const s = await wsServerOf();
    const good = await serverOf();
    // The good server slower, so that the shedding one is asked.
    good.steady("forward", { delayMs: 100 });
    const { p, http } = await proxyOn([s.url, good.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    s.steady("shed", { every: 2 });
    let lost = 0;
    for (let i = 0; i < 24; i++) if ((await read(http)).error) lost++;
    const flips = unreachableLines(p.output(), s.url);
    figure(`close 1013 every second request beside a good server: ${lost} of 24 reads lost, the server closed ` +
      `${s.closes} connections, the log said unreachable ${flips} times (target: none lost, never unreachable; ` +
      "on the code before: none lost, unreachable at each of its 4 closes)");
    assert.equal(lost, 0);
    assert.ok(s.closes >= 1, "the shedding server was never asked");
    assert.equal(flips, 0, "a close 1013 put the server out of reach");
    await stopProxy(p);
  });

  await check("a read closed with 1013 is sent again only after a pause", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    s.cue([{ act: "shed", method: "eth_getProof" }]);
    const from = s.events.length;
    const r = await read(http);
    const proofs = s.events.slice(from).filter((e) => e.method === "eth_getProof");
    const gap = proofs.length >= 2 ? proofs[1].at - proofs[0].at : null;
    figure(`a read closed with 1013, lone: ${r.error ? `failed: ${r.error.message}` : "answered"}, sent ` +
      `${proofs.length} times, asked again ${gap} ms after the close (target: answered, asked again after the ` +
      `pause (500 ms); on the code before: at once, after ${"~"}10 ms)`);
    assert.ok(!r.error, JSON.stringify(r.error));
    assert.equal(proofs.length, 2, s.log.join(", "));
    assert.ok(gap >= 450, `asked again ${gap} ms after the close`);
    await stopProxy(p);
  });

  step("a server that closes for what was sent: 1009, 1007, 1008");
  const CLOSES = [
    { code: 1009, meaning: "message too big" },
    { code: 1007, meaning: "invalid payload data" },
    { code: 1008, meaning: "policy violation" },
  ];
  await check("a lone server's close for what was sent: the read is sent once, told the close's meaning, and the " +
    "next read answered", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    for (const c of CLOSES) {
      s.cue([{ act: "close", method: "eth_getProof", code: c.code }]);
      const asked = s.asked.eth_getProof;
      const connections = s.connections;
      const r = await read(http);
      const sent = s.asked.eth_getProof - asked;
      const made = s.connections - connections;
      const next = await read(http);
      figure(`close ${c.code}, lone: the read sent ${sent} time(s) on ${made} new connection(s), told ` +
        `"${r.error?.message}"; the next read ${next.error ? `failed: ${next.error.message}` : "answered"} ` +
        "(target: sent once, no new connection, the meaning named, the next answered; a plain server: one " +
        `request, answered; on the code before: sent 3 times on 2 new connections, "${c.code} closed by the fake")`);
      assert.equal(sent, 1, `close ${c.code}: ${s.log.slice(-6).join(", ")}`);
      assert.equal(made, 0, `close ${c.code}: new connections for the refused read`);
      assert.ok((r.error?.message ?? "").includes(`the server closed the connection: ${c.code} ${c.meaning} ` +
        '("closed by the fake")'), JSON.stringify(r.error));
      assert.ok(!next.error, JSON.stringify(next.error));
    }
    assert.equal(unreachableLines(p.output(), s.url), 0, "a close put the server out of reach");
    await stopProxy(p);
  });

  for (const c of [CLOSES[0], CLOSES[2]]) {
    await check(`beside a good server, a close ${c.code} on every proof loses no read and never puts the server ` +
      "out of reach", async () => {
      const s = await wsServerOf();
      const good = await serverOf();
      good.steady("forward", { delayMs: 100 });
      const { p, http } = await proxyOn([s.url, good.url], opts);
      assert.ok(!(await read(http)).error, "the read before the cue failed");
      s.rule({ act: "close", method: "eth_getProof", code: c.code });
      const asked = s.asked.eth_getProof ?? 0;
      let lost = 0;
      for (let i = 0; i < 12; i++) if ((await read(http)).error) lost++;
      const sent = s.asked.eth_getProof - asked;
      const flips = unreachableLines(p.output(), s.url);
      figure(`close ${c.code} on every proof beside a good server: ${lost} of 12 reads lost; the closing server ` +
        `was sent ${sent} proofs on ${s.connections} connections, the log said unreachable ${flips} times (target: ` +
        "none lost, at most one proof a read, never unreachable; a plain server: 12 proofs, one connection)");
      assert.equal(lost, 0);
      assert.ok(sent >= 1, "the closing server was never asked");
      assert.ok(sent <= 12, `the closing server was sent ${sent} proofs for 12 reads`);
      assert.equal(flips, 0, `a close ${c.code} put the server out of reach`);
      await stopProxy(p);
    });
  }

  // The `ws` package's own bound on a message (maxPayload), which closes
  // with 1009 before the message is read: a read whose request is over it
  // fails with the close's meaning, a batch over it is asked in smaller
  // ones, and the reads that fit are answered.
  const MAX_PAYLOAD = 512;
  const head = Number((await rpc(chain.anvil.url, "eth_blockNumber")).result);
  const earliest = Number((await rpc(chain.anvil.url, "eth_getBlockByNumber", ["earliest", false])).result.number);
  const first = Math.max(earliest + 1, head - 30);
  const logsOf = async (http) => {
    const j = await rpc(http, "eth_getLogs", [{ fromBlock: "0x" + first.toString(16), toBlock: "0x" +
      head.toString(16) }], 60000);
    return { error: j.error, result: j.result };
  };
  await check(`a lone server that refuses messages over ${MAX_PAYLOAD} bytes with 1009: a larger read fails once ` +
    "with the meaning, a batch over it is asked in smaller ones", async () => {
    // The same reads on a plain server first: what they cost there.
    const plain = await wsServerOf();
    const onPlain = await proxyOn([plain.url], opts);
    const plainBefore = plain.requests;
    const plainLogs = await logsOf(onPlain.http);
    const plainCost = plain.requests - plainBefore;
    await stopProxy(onPlain.p);
    assert.ok(!plainLogs.error, JSON.stringify(plainLogs.error));

    const s = await wsServerOf({ maxPayload: MAX_PAYLOAD });
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "a read that fits failed");
    const keys = Array.from({ length: 40 }, (_, i) => "0x" + (i + 1).toString(16).padStart(64, "0"));
    const before = { tooBig: s.tooBig, connections: s.connections };
    const big = await rpc(http, "eth_getProof", ["0x" + "ab".repeat(20), keys, "latest"], 60000);
    const bigSent = s.tooBig - before.tooBig;
    const bigConnections = s.connections - before.connections;
    const after = await read(http);
    const logsBefore = s.requests + s.tooBig;
    const logs = await logsOf(http);
    const logsCost = s.requests + s.tooBig - logsBefore;
    figure(`messages over ${MAX_PAYLOAD} bytes refused with 1009, lone: a proof of 40 keys sent ${bigSent} time(s) ` +
      `on ${bigConnections} new connection(s), told "${big.error?.message}"; the next read ` +
      `${after.error ? `failed: ${after.error.message}` : "answered"}; eth_getLogs over ${head - first + 1} ` +
      `blocks ${logs.error ? `failed: ${logs.error.message}` : `answered (${logs.result.length} logs)`} in ` +
      `${logsCost} requests, ${s.tooBig - before.tooBig - bigSent} refused (target: the proof sent once and told ` +
      `the meaning, the logs answered as on a plain server, which took ${plainCost} requests, within ` +
      `${plainCost + 12}; on the code before: the proof sent 3 times, the logs failed)`);
    assert.equal(bigSent, 1, s.log.slice(-6).join(", "));
    assert.ok((big.error?.message ?? "").includes("the server closed the connection: 1009 message too big"),
      JSON.stringify(big.error));
    assert.ok(!after.error, JSON.stringify(after.error));
    assert.ok(!logs.error, JSON.stringify(logs.error));
    assert.deepEqual(logs.result, plainLogs.result);
    assert.ok(logsCost <= plainCost + 12, `${logsCost} requests against ${plainCost} on a plain server`);
    assert.equal(unreachableLines(p.output(), s.url), 0, "a close 1009 put the server out of reach");
    await stopProxy(p);
  });

  step("a server that cannot read one call of several waiting");
  await check("a lone server's error answer with a null id while other reads wait: that read fails with its " +
    "words, the others are answered on the same connection", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    const connections = s.connections;
    // The proof of one account is refused unread once the others' reads
    // wait on the connection, their answers held until it is.
    const unread = "5e".repeat(20);
    const stop = s.rule({ act: "null-id", method: "eth_getProof", match: unread });
    const refused = rpc(http, "eth_getBalance", ["0x" + unread, "latest"], 60000);
    await until("the unread proof asked", async () => s.log.includes("eth_getProof null-id"), { ms: 30000 });
    const balances = await Promise.all([read(http), read(http)]);
    const r = await refused;
    stop();
    const said = r.error ? `failed "${r.error.data ?? r.error.message}"` : "answered";
    const others = balances.map((b) => b.error?.message ?? "answered");
    figure(`a null-id error among several waiting: the unread balance ${said}, the others ${others.join(", ")}, ` +
      `${s.connections - connections} connections more (target: the server's words, the others answered, none ` +
      "more; on the code before: another read failed with that parse error, 2 connections more)");
    assert.match(`${r.error?.message} ${r.error?.data ?? ""}`, /Parse error/, JSON.stringify(r));
    assert.deepEqual(others, ["answered", "answered"]);
    assert.equal(s.connections, connections, "a new connection was made");
    await stopProxy(p);
  });

  await check("a transaction in flight at a close 1013 is not sent again", async () => {
    const s = await wsServerOf();
    const { p, http } = await proxyOn([s.url], opts);
    assert.ok(!(await read(http)).error, "the read before the cue failed");
    s.cue([{ act: "forward-shed", method: "eth_sendRawTransaction" }]);
    const r = await send(http);
    const received = s.asked.eth_sendRawTransaction ?? 0;
    figure(`a transaction in flight at a close 1013: the server received it ${received} time(s), the client got ` +
      `${r.result === r.hash ? "its hash" : `"${r.error?.message}"`} (target: received once, as on the code before)`);
    assert.equal(received, 1, "the transaction was sent again");
    assert.ok(r.result === r.hash || (r.error?.message ?? "").includes(r.hash), JSON.stringify(r));
    await stopProxy(p);
  });
} finally {
  for (const s of wsServers) s.close();
  rig.close();
}
finish();
