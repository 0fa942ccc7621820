// The start beside execution servers that accept and never answer, as
// providers' nodes hang: fake servers (fake_exec_server.mjs) in front of the
// local chain's anvil (local_chain.mjs), given as http:// and ws:// URLs of
// every kind (execution, archive, private-tx). Each row measures what a
// user meets after a fresh start (how soon the proxy listens, how long its
// first read or transaction takes and what it says), prints the figures
// beside the targets ("figure: ..."), and asserts what must hold with room
// for a loaded machine.
//
// usage: node flaky_start.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { freePort } from "./ports.mjs";
import { flakyRig, EVERY, figure } from "./flaky_rig.mjs";

const [binary] = process.argv.slice(2);
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const namesAll = (message, urls) => (message ?? "").includes(EVERY) && urls.every((u) => message.includes(u));

const rig = await flakyRig(binary);
const { chain, read, send } = rig;
const serverOf = async (act = "forward") => {
  const s = await rig.serverOf();
  s.steady(act);
  return s;
};

// A proxy on `args` (its execution servers among them), from the moment it
// is spawned, not waiting for its light client (the rig's proxyOn asks
// eth_syncing, which may ask a server): { p, http, began, listening (ms
// after `began`) }. A start that does not listen within `readyMs` fails
// the row.
const proxies = [];
async function proxyOn(args, readyMs = 60000) {
  const began = Date.now();
  const p = startProxy(binary, [`--beacon-api-url=${chain.beacon.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
    `--trusted-block-root=${chain.trustedRoot}`, ...args], { readyMs });
  proxies.push(p);
  const listen = await p.ready;
  return { p, ...listen, began, listening: Date.now() - began };
}
// The light client's first head, as its log line says: nothing but the
// start has asked a server by then.
const firstHead = (p) => until("the light client's first head",
  async () => /New LC optimistic header/.test(p.output()), { ms: 60000, everyMs: 20 });

// Waits for the first head, then polls eth_syncing until it says the light
// client follows; how long each poll took, in ms. A poll while it syncs
// asks a server for the head it names: a read as any other.
async function following({ p, http }) {
  await firstHead(p);
  const took = [];
  await until("the light client following", async () => {
    const began = Date.now();
    const synced = (await rpc(http, "eth_syncing")).result === false;
    took.push(Date.now() - began);
    return synced;
  }, { ms: 60000, everyMs: 20 });
  return took;
}

// The rig's read (a balance no cache answers), with when it was asked.
async function readAt(http) {
  const at = Date.now();
  return { ...(await read(http)), at };
}

try {
  // Two servers that accept and never answer, listed first, and a good one
  // third, at the default timeout (10 s): the first read of a fresh proxy
  // is answered at once, whichever server it picks first.
  step("hung servers before a good one, fresh starts");
  await check("beside a good server, the first read of each of five fresh starts is answered within 1 s", async () => {
    const hung = [await serverOf("hang"), await serverOf("hang")];
    const good = await serverOf();
    const urls = [...hung.map((s) => s.url), good.url];
    const firsts = [];
    for (let i = 0; i < 5; i++) {
      const { p, http, began } = await proxyOn(urls.map((u) => `--execution-api-url=${u}`));
      const polls = await following({ p, http });
      const first = await readAt(http);
      firsts.push({ ...first, polls, sinceStart: first.at - began });
      await stopProxy(p);
    }
    figure(`first read (a balance) after each of 5 fresh starts: ${firsts.map((r) => `${r.ms} ms`).join(", ")}; ` +
      `the longest eth_syncing poll before it: ${firsts.map((r) => `${Math.max(...r.polls)} ms`).join(", ")} ` +
      "(target 1 s each; before the fix 62 ms, 9,930 ms, 19,859 ms)");
    figure(`  the balances asked ${firsts.map((r) => seconds(r.sinceStart)).join(", ")} after each start ` +
      "(the hung servers' checks end 10 s after it)");
    for (const [i, r] of firsts.entries()) {
      assert.ok(!r.error, `start ${i}: ${JSON.stringify(r)}`);
      assert.ok(r.ms < 1000, `start ${i}: the first read took ${r.ms} ms`);
      assert.ok(Math.max(...r.polls) < 1000, `start ${i}: eth_syncing polls took ${r.polls.join(", ")} ms`);
      // Asked while the hung servers' checks still ran, or the row shows
      // nothing.
      assert.ok(r.sinceStart < 9000, `start ${i}: asked ${seconds(r.sinceStart)} after the start`);
    }
  });

  // Three such servers alone, at the default timeout: the start waits one
  // deadline for them, the first read then fails at once naming all three,
  // and so do the later ones.
  step("three hung servers, default timeout");
  await check("three hung servers: the first read fails within one deadline of the start, the next ones at once", async () => {
    const hung = [await serverOf("hang"), await serverOf("hang"), await serverOf("hang")];
    const urls = hung.map((s) => s.url);
    const { p, http, began, listening } = await proxyOn(urls.map((u) => `--execution-api-url=${u}`));
    const polls = await following({ p, http });
    const first = await readAt(http);
    const failedAt = first.at + first.ms - began;
    const later = [];
    for (let i = 0; i < 10; i++) later.push(await read(http));
    figure(`three hung servers: listening after ${seconds(listening)}, the first read failed ${seconds(failedAt)} ` +
      `after the start, itself ${first.ms} ms, the eth_syncing polls before it ${polls.join(", ")} ms (target 11 s; ` +
      "before the fix 10 s and then 30.0 s)");
    figure(`  ten later reads failed after ${later.map((r) => `${r.ms} ms`).join(", ")} (target 500 ms each)`);
    assert.ok(namesAll(first.error?.message, urls), `first read: ${JSON.stringify(first)}`);
    for (const [i, r] of later.entries()) assert.ok(namesAll(r.error?.message, urls), `later read ${i}: ${JSON.stringify(r)}`);
    // Room for a loaded machine, well short of a second deadline.
    assert.ok(failedAt < 16000, `the first read failed ${seconds(failedAt)} after the start`);
    assert.ok(first.ms < 1500, `the first read took ${first.ms} ms`);
    assert.ok(Math.max(...later.map((r) => r.ms)) < 1500, `later reads: ${later.map((r) => r.ms).join(", ")} ms`);
    await stopProxy(p);
  });

  // Servers out of reach from the start (one that accepts and never
  // answers, a name that does not resolve, a port nobody listens on), at
  // --backend-timeout=2: a fresh proxy's first transaction is told as its
  // later ones are, each server named. The first head is logged before the
  // round that brings the light client to it has ended; until then a
  // transaction is refused as "still syncing" before any server is asked, so
  // the first one asked of the servers is the first one past that refusal.
  step("the first transaction of fresh proxies");
  await check("a fresh proxy's first transaction names every server, as its later ones do", async () => {
    const urls = [(await serverOf("hang")).url, "http://no-such-host-1.invalid:8545",
      `http://127.0.0.1:${await freePort("tcp")}`];
    const texts = [];
    let named = 0;
    for (let i = 0; i < 3; i++) {
      const { p, http } = await proxyOn([...urls.map((u) => `--execution-api-url=${u}`), "--backend-timeout=2"]);
      await firstHead(p);
      for (let k = 0; k < 2; k++) {
        const j = await until("a transaction past the light client's readiness", async () => {
          const sent = await send(http);
          return /still syncing to the chain's head|sync committees, sync first/.test(sent.error?.message ?? "")
            ? null : sent;
        }, { ms: 30000, everyMs: 20 });
        if (namesAll(j.error?.message, urls)) named++;
        else texts.push(`start ${i}, transaction ${k}: ${j.error?.message ?? JSON.stringify(j)}`);
      }
      await stopProxy(p);
    }
    figure(`${named} of 6 transactions (the first two of 3 fresh proxies) named every server (target 6; before the ` +
      'fix the first one or two of each got a bare "Could not resolve remote address")');
    for (const t of texts) console.log(`  text: ${t}`);
    assert.equal(named, 6, texts.join("\n"));
  });

  // WebSocket servers that accept and never answer the upgrade, at
  // --backend-timeout=2: each is connected within the deadline, side by
  // side, and the start goes on.
  step("ws:// servers that never answer the upgrade");
  await check("two hung ws:// servers: listening within 4 s, reads told of both at once", async () => {
    const hung = [await serverOf("hang"), await serverOf("hang")];
    const urls = hung.map((s) => s.wsUrl);
    const { p, http, listening } = await proxyOn([...urls.map((u) => `--execution-api-url=${u}`),
      "--backend-timeout=2"], 30000);
    await following({ p, http });
    const reads = [];
    for (let i = 0; i < 5; i++) reads.push(await read(http));
    figure(`two hung ws:// servers at --backend-timeout=2: listening after ${seconds(listening)} (target 4 s; before ` +
      `the fix 242 s); reads failed after ${reads.map((r) => `${r.ms} ms`).join(", ")}`);
    assert.ok(listening < 4000, `listening after ${seconds(listening)}`);
    for (const [i, r] of reads.entries()) assert.ok(namesAll(r.error?.message, urls), `read ${i}: ${JSON.stringify(r)}`);
    assert.ok(Math.max(...reads.map((r) => r.ms)) < 1900, `a read waited a deadline: ${reads.map((r) => r.ms)} ms`);
    assert.equal(hung.reduce((n, s) => n + (s.asked.upgrade ?? 0), 0) >= 2, true, "an upgrade not asked");
    await stopProxy(p);
  });

  // Hung servers given as execution, archive and private-tx URLs at once:
  // one wait for every group, each group's line naming it.
  step("hung servers of every group");
  await check("hung execution, archive and private-tx servers: one wait, listening within 4 s", async () => {
    const [exec, archive, privateTx] = [await serverOf("hang"), await serverOf("hang"), await serverOf("hang")];
    const { p, listening } = await proxyOn([`--execution-api-url=${exec.url}`, `--archive-url=${archive.url}`,
      `--private-tx-url=${privateTx.url}`, "--backend-timeout=2"], 30000);
    const out = p.output();
    figure(`hung servers of three groups at --backend-timeout=2: listening after ${seconds(listening)} (target 4 s; ` +
      "before the fix 6.05 s)");
    for (const line of out.split("\n").filter((l) => /Checking the chain of/.test(l))) console.log(`  ${line}`);
    assert.ok(listening < 4000, `listening after ${seconds(listening)}`);
    for (const group of ["execution", "archive", "private tx"])
      assert.match(out, new RegExp(`Checking the chain of the ${group} servers .*servers=1 .*timeout=2s`), group);
    await stopProxy(p);
  });
} finally {
  for (const p of proxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
  rig.close();
}
finish();
