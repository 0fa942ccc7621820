// Execution servers that lack the verified head, as providers' nodes do, in
// front of the local chain's anvil (local_chain.mjs, fake_exec_server.mjs):
// a node one block behind (a provider's node behind its load balancer: null
// for the head by number and by hash, "header not found" for state at it,
// "latest" as of the block before), a node still syncing (several blocks
// behind), and liars that answer an older block for the head or a forged
// parent; a node two blocks behind, one that falls behind once read at the
// head, and a round-robin balancer over nodes at different heights. Each is
// tried lone and beside a good server, with the reads a wallet makes of
// "latest"; each answer is compared with anvil's own at the head and the
// blocks below it. Then, on a live chain, a lone node 1, 2 and 3 blocks
// behind. Prints its figures beside the targets ("figure: ...") and
// asserts them.
//
// usage: node flaky_behind.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import nodeHttp from "node:http";
import { Wallet } from "ethers";
import { startLocalChain, startLiveChain, DEV_KEY } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { fakeServer } from "./fake_exec_server.mjs";

const [binary] = process.argv.slice(2);
const figure = (text) => console.log(`figure: ${text}`);
const escaped = (text) => text.replace(/[.()[\]?*+{}^$|\\/]/g, "\\$&");
const hexOf = (n) => "0x" + n.toString(16);

const chain = await startLocalChain();
const servers = [];
const proxies = [];
const serverOf = async (act, more = {}) => {
  const s = await fakeServer(chain.anvil.url);
  if (act) s.steady(act, more);
  servers.push(s);
  return s;
};

// A proxy on `urls`, once its light client follows the chain.
async function proxyOn(urls) {
  const p = startProxy(binary, [...urls.map((u) => `--execution-api-url=${u}`), `--beacon-api-url=${chain.beacon.url}`,
    `--debug-freeze-at-slot=${chain.freezeSlot}`, `--trusted-block-root=${chain.trustedRoot}`]);
  proxies.push(p);
  const { http } = await p.ready;
  await until("the light client following", async () => (await rpc(http, "eth_syncing")).result === false,
    { ms: 60000 });
  return { p, http };
}

// The head the light client follows (anvil's newest block) and its parent.
const head = BigInt((await rpc(chain.anvil.url, "eth_blockNumber")).result);
const { facts } = chain;
const payee = "0x" + "55".repeat(20);  // paid in the head block, by `sender`

// The reads a wallet makes of "latest", each with what of its answer is
// compared: [name, method, params, shape]. The head block holds a transfer
// from the sender to the payee, so that the sender's balance and nonce, the
// payee's balance, the head's hash and its receipts tell the head from its
// parent.
const same = (x) => x;
const READS = [
  ["eth_blockNumber", "eth_blockNumber", [], same],
  ["the sender's balance", "eth_getBalance", [facts.sender, "latest"], same],
  ["the payee's balance", "eth_getBalance", [payee, "latest"], same],
  ["the sender's nonce", "eth_getTransactionCount", [facts.sender, "latest"], same],
  ["the contract's code", "eth_getCode", [facts.contract, "latest"], same],
  ["the contract's slot 0", "eth_getStorageAt", [facts.contract, "0x0", "latest"], same],
  ["a call", "eth_call", [{ from: facts.sender, to: facts.contract, data: "0x01" }, "latest"], same],
  ["the sender's proof", "eth_getProof", [facts.sender, [], "latest"], (r) => [r.balance, r.nonce]],
  ["the latest block", "eth_getBlockByNumber", ["latest", false], (b) => b?.hash],
  ["the latest block in full", "eth_getBlockByNumber", ["latest", true],
    (b) => [b?.hash, (b?.transactions ?? []).map((t) => t.hash)]],
  ["the latest block's receipts", "eth_getBlockReceipts", ["latest"],
    (rs) => (rs ?? []).map((r) => [r.transactionHash, r.blockHash])],
  ["the latest block's logs", "eth_getLogs", [{ fromBlock: "latest", toBlock: "latest" }],
    (ls) => (ls ?? []).map((l) => [l.blockHash, l.logIndex])],
];

// The reads of state alone, proved against a state root with no block of
// the server's needed.
const STATE_READS = new Set(["eth_getBalance", "eth_getTransactionCount", "eth_getCode", "eth_getStorageAt",
  "eth_getProof"]);

// Anvil's own answer of each read at block `n`.
async function truthAt(n) {
  const at = hexOf(n);
  const out = [];
  for (const [, method, params, shape] of READS) {
    if (method === "eth_blockNumber") {
      out.push(at);
      continue;
    }
    const asked = JSON.parse(JSON.stringify(params).replaceAll('"latest"', JSON.stringify(at)));
    const j = await rpc(chain.anvil.url, method, asked);
    if (j.error) throw new Error(`anvil's ${method} at ${at}: ${JSON.stringify(j.error)}`);
    out.push(JSON.stringify(shape(j.result)));
  }
  return out;
}
const atHead = await truthAt(head);
const atParent = await truthAt(head - 1n);
const atGrandparent = await truthAt(head - 2n);
// The reads that tell the two blocks apart.
const telling = READS.filter((_, i) => atHead[i] !== atParent[i]).map(([name]) => name);

// Each read once at `http`: how many failed, how many answered with what
// anvil answers at none of the blocks `truths` holds the answers of (the
// head's and its parent's unless given: forged), how many at the head, its
// parent and the block before (`atGrandparent`), and the texts of the
// failures.
async function readsAt(http, truths = [atHead, atParent]) {
  const r = { failed: 0, forged: 0, atParent: 0, atHead: 0, atGrandparent: 0, texts: [], wrong: [], where: [] };
  for (const [i, [name, method, params, shape]] of READS.entries()) {
    const j = await rpc(http, method, params, 60000);
    if (j.error) {
      r.failed++;
      r.texts.push(`${name}: ${j.error.message}`);
      continue;
    }
    const got = method === "eth_blockNumber" ? j.result : JSON.stringify(shape(j.result));
    // A read the two blocks answer alike counts as at both.
    if (got === atHead[i]) r.atHead++;
    if (got === atParent[i]) r.atParent++;
    if (got === atGrandparent[i]) r.atGrandparent++;
    r.where.push(`${name}: ${[[atHead, "head"], [atParent, "parent"], [atGrandparent, "block before"]]
      .filter(([t]) => got === t[i]).map(([, w]) => w).join("/") || "?"}`);
    if (!truths.some((t) => got === t[i])) {
      r.forged++;
      r.wrong.push(`${name}: ${got}`);
    }
  }
  return r;
}
const sum = (rs, k) => rs.reduce((n, r) => n + r[k], 0);

// A load balancer in front of `urls`: each request goes to the next of
// them in turn, its answer passed back as it came, as a provider's
// balancer over nodes that are not all at the same height.
async function balancerOver(urls) {
  let next = 0;
  const server = nodeHttp.createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", async () => {
      const to = urls[next++ % urls.length];
      try {
        const r = await fetch(to, { method: "POST", headers: { "content-type": "application/json" },
          body: Buffer.concat(parts) });
        const body = Buffer.from(await r.arrayBuffer());
        res.writeHead(r.status, { "content-type": r.headers.get("content-type") ?? "application/json" });
        res.end(body);
      } catch {
        req.socket.destroy();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

try {
  step("item 5: a server one block behind");
  assert.ok(telling.length >= 6, `too few reads tell the head from its parent: ${telling.join(", ")}`);
  await check("beside a good server, a server one block behind costs no read: each is answered at the head", async () => {
    // Fresh proxies, so that no cache answers a read and the servers are
    // chosen anew: the behind one listed first.
    const rounds = [];
    for (let i = 0; i < 5; i++) {
      const behind = await serverOf("behind");
      const good = await serverOf();
      const { p, http } = await proxyOn([behind.url, good.url]);
      rounds.push({ ...(await readsAt(http)), behindAsked: Object.values(behind.asked).reduce((a, b) => a + b, 0) });
      await stopProxy(p);
    }
    const n = READS.length * rounds.length;
    figure(`item 5: beside a good server, ${sum(rounds, "failed")} of ${n} reads failed (target 0; before this change 22), ` +
      `${sum(rounds, "forged")} forged (target 0), ${sum(rounds, "atHead")} answered at the head; the server ` +
      `behind was sent ${sum(rounds, "behindAsked")} requests`);
    for (const r of rounds) for (const t of [...r.texts, ...r.wrong]) console.log(`  ${t}`);
    assert.equal(sum(rounds, "failed"), 0);
    assert.equal(sum(rounds, "forged"), 0);
    assert.ok(sum(rounds, "behindAsked") > 0, "the server behind was never asked");
    // Beside a server that has it, every read is of the head.
    assert.equal(sum(rounds, "atHead"), n);
  });

  await check("a lone server one block behind is answered as such a node answers: at the head's parent", async () => {
    const behind = await serverOf("behind");
    const { p, http } = await proxyOn([behind.url]);
    const r = await readsAt(http);
    const number = (await rpc(http, "eth_blockNumber")).result;
    figure(`item 5: lone, ${r.failed} of ${READS.length} reads failed (target 0; before this change 12), ${r.forged} forged ` +
      `(target 0); eth_blockNumber says ${number} (the head's parent ${hexOf(head - 1n)}, the head ${hexOf(head)})`);
    for (const t of [...r.texts, ...r.wrong]) console.log(`  ${t}`);
    assert.equal(r.failed, 0);
    assert.equal(r.forged, 0);
    assert.equal(number, hexOf(head - 1n));
    assert.equal(r.atParent, READS.length, "a read answered at the head, which the server lacks");
    const out = p.output();
    const told = out.split("\n").filter((l) => /Execution server is behind the verified head/.test(l));
    assert.equal(told.length, 1, `the server behind logged ${told.length} times:\n${told.join("\n")}`);
    assert.match(told[0], new RegExp(`url=${escaped(behind.url)}`));
    assert.doesNotMatch(out, /no such block/, "a read of the head said no such block");
    await stopProxy(p);
  });

  step("servers a few blocks behind, and a balancer over nodes at different heights");
  await check("a lone server two blocks behind is answered at its newest block, which the light client's " +
    "anchors link to the head by hash, eth_blockNumber included", async () => {
    const behind = await serverOf("behind", { blocks: 2 });
    const { p, http } = await proxyOn([behind.url]);
    // The light client's head and the finalized block (the head's parent
    // here) are the anchors whose proved fields name the block two back.
    const r = await readsAt(http, [atGrandparent]);
    const again = await readsAt(http, [atGrandparent]);
    const number = (await rpc(http, "eth_blockNumber")).result;
    const told = p.output().split("\n").filter((l) => /Execution server is behind the verified head/.test(l));
    figure(`lone, two blocks behind: ${r.failed + again.failed} of ${2 * READS.length} reads failed (target 0), ` +
      `${r.forged + again.forged} answered at another block than the server's newest (target 0); ` +
      `eth_blockNumber says ${number} (its newest ${hexOf(head - 2n)})`);
    for (const t of [...r.texts, ...r.wrong, ...again.texts, ...again.wrong]) console.log(`  ${t}`);
    assert.equal(r.failed + again.failed, 0);
    assert.equal(r.forged + again.forged, 0);
    assert.equal(number, hexOf(head - 2n));
    assert.equal(told.length, 1, told.join("\n"));
    assert.match(told[0], /blocksBehind=2\b/);
    assert.match(told[0], new RegExp(`url=${escaped(behind.url)}`));
    await stopProxy(p);
  });

  await check("a server read at the head that then falls behind keeps being answered, and once it is found " +
    "behind every read names the same block", async () => {
    // As a wallet starts: the head's number, its header fetched; then the
    // server falls a block behind.
    const s = await serverOf();
    const { p, http } = await proxyOn([s.url]);
    const first = (await rpc(http, "eth_blockNumber")).result;
    s.steady("behind");
    const fell = await readsAt(http);
    const after = await readsAt(http);
    if (after.atParent !== READS.length) console.log(`  ${after.where.join("\n  ")}`);
    figure(`read at the head, then one block behind: ${fell.failed + after.failed} of ${2 * READS.length} reads ` +
      `failed after it fell behind (target 0), ${fell.forged + after.forged} forged (target 0); then ` +
      `${after.atParent} of ${READS.length} at the parent, ${after.atHead} at the head (target: all at one)`);
    for (const t of [...fell.texts, ...fell.wrong, ...after.texts, ...after.wrong]) console.log(`  ${t}`);
    assert.equal(first, hexOf(head));
    assert.equal(fell.failed + after.failed, 0);
    assert.equal(fell.forged + after.forged, 0);
    // Once found behind, every read names one block, eth_blockNumber
    // included: the one a read of the server's was answered at.
    assert.ok(after.atParent === READS.length || after.atHead === READS.length,
      `reads at the head and at its parent: ${JSON.stringify(after)}`);
    await stopProxy(p);
  });

  // The reads a wallet makes first of "latest" once its server fell
  // behind, before any read of state alone could find it behind: a call,
  // the block, its receipts, its logs; each compared by READS' shape.
  const FIRST_READS = ["a call", "the latest block", "the latest block in full", "the latest block's receipts",
    "the latest block's logs"].map((name) => READS.findIndex(([n]) => n === name));
  await check("a server that falls behind after the head was served is read at \"latest\" whole at the block " +
    "that stands in (a call, the block, its receipts, its logs), and the head's number eth_blockNumber gave " +
    "is refused as the server being behind; beside a good server every read is of the head", async () => {
    const rows = [];
    for (const lone of [true, false]) {
      const s = await serverOf();
      const urls = lone ? [s.url] : [s.url, (await serverOf()).url];
      const { p, http } = await proxyOn(urls);
      // As a wallet starts: the head's number, a balance and the block at
      // "latest", served at the head: its header and block are held.
      const first = (await rpc(http, "eth_blockNumber")).result;
      await rpc(http, "eth_getBalance", [facts.sender, "latest"]);
      await rpc(http, "eth_getBlockByNumber", ["latest", false]);
      s.steady("behind");
      const truth = lone ? atParent : atHead;
      const texts = [], wrong = [];
      for (const i of FIRST_READS) {
        const [name, method, params, shape] = READS[i];
        const j = await rpc(http, method, params, 60000);
        if (j.error) texts.push(`${name}: ${j.error.message}`);
        else if (JSON.stringify(shape(j.result)) !== truth[i]) wrong.push(`${name}: ${JSON.stringify(shape(j.result))}`);
      }
      // The block of the number eth_blockNumber named before the fall.
      const byNumber = await rpc(http, "eth_getBlockByNumber", [first, false], 60000);
      const r = await readsAt(http, [truth]);
      const told = byNumber.error?.message ?? `block ${byNumber.result?.hash}`;
      rows.push({ lone, texts, wrong, told, r });
      console.log(`  ${lone ? "lone" : "beside a good server"}: first reads ${texts.length} failed, ` +
        `${wrong.length} not at the ${lone ? "parent" : "head"}; block ${first}: ${told}`);
      for (const t of [...texts, ...wrong, ...r.texts, ...r.wrong]) console.log(`    ${t}`);
      assert.equal(first, hexOf(head));
      assert.deepEqual(texts, []);
      assert.deepEqual(wrong, []);
      assert.equal(r.failed + r.forged, 0);
      if (lone) {
        assert.equal(r.atParent, READS.length, r.where.join("\n"));
        assert.ok(byNumber.error, `block ${first} answered: ${JSON.stringify(byNumber.result)}`);
        assert.match(told, /is behind the verified head/);
        assert.match(told, /ask again/);
        assert.doesNotMatch(told, /no such block|header not found|\{"code"/);
      } else {
        assert.equal(r.atHead, READS.length, r.where.join("\n"));
        assert.equal(byNumber.result?.hash, JSON.parse(atHead[READS.findIndex(([n]) => n === "the latest block")]));
      }
      await stopProxy(p);
    }
    figure(`fallen behind after the head was served: lone, ${rows[0].texts.length} of ${FIRST_READS.length} first ` +
      `reads of "latest" failed (target 0; before this change 2), ${rows[0].wrong.length} not at the parent ` +
      `(target 0); the head's number by eth_getBlockByNumber: "${rows[0].told}"; beside a good server ` +
      `${rows[1].texts.length + rows[1].wrong.length} failed or not at the head (target 0)`);
  });

  await check("a lone server two blocks behind that catches up to one behind moves \"latest\" on to the block " +
    "it has now, eth_blockNumber first", async () => {
    const s = await serverOf("behind", { blocks: 2 });
    const { p, http } = await proxyOn([s.url]);
    const before = await readsAt(http, [atGrandparent]);
    s.steady("behind", { blocks: 1 });
    const number = (await rpc(http, "eth_blockNumber")).result;
    const after = await readsAt(http, [atParent]);
    figure(`two behind, then one: eth_blockNumber ${number} (target the parent ${hexOf(head - 1n)}; before this ` +
      `change ${hexOf(head - 2n)}); ${after.atParent} of ${READS.length} reads at the parent (target all), ` +
      `${before.failed + after.failed} failed (target 0)`);
    for (const t of [...before.texts, ...before.wrong, ...after.texts, ...after.wrong]) console.log(`  ${t}`);
    assert.equal(before.failed + before.forged, 0);
    assert.equal(number, hexOf(head - 1n));
    assert.equal(after.failed + after.forged, 0);
    assert.equal(after.atParent, READS.length, after.where.join("\n"));
    await stopProxy(p);
  });

  await check("a round-robin balancer over nodes at the head and one and two blocks behind costs no read, and " +
    "no answer is of a block the proxy did not verify", async () => {
    const nodes = [await serverOf(), await serverOf("behind"), await serverOf("behind", { blocks: 2 })];
    const lb = await balancerOver(nodes.map((n) => n.url));
    const rounds = [];
    let logged = 0;
    for (let i = 0; i < 2; i++) {
      const { p, http } = await proxyOn([lb.url]);
      const truths = [atHead, atParent, atGrandparent];
      rounds.push(await readsAt(http, truths), await readsAt(http, truths));
      logged += p.output().split("\n").filter((l) => /Execution server is (behind|still syncing)/.test(l)).length;
      await stopProxy(p);
    }
    const n = READS.length * rounds.length;
    figure(`a balancer over nodes at the head, 1 and 2 behind: ${sum(rounds, "failed")} of ${n} reads failed ` +
      `(target 0), ${sum(rounds, "forged")} forged (target 0); ${sum(rounds, "atHead")} at the head, ` +
      `${sum(rounds, "atParent")} at its parent, ${sum(rounds, "atGrandparent")} at the block before ` +
      `(reads the blocks answer alike count at each); the nodes were sent ${nodes.map((x) => x.requests).join(", ")} ` +
      `requests; ${logged} lines logged the balancer behind or syncing`);
    for (const r of rounds) for (const t of [...r.texts, ...r.wrong]) console.log(`  ${t}`);
    lb.close();
    assert.equal(sum(rounds, "failed"), 0);
    assert.equal(sum(rounds, "forged"), 0);
    for (const node of nodes) assert.ok(node.requests > 0, "a node the balancer never asked");
  });

  step("item 5: liars about the head");
  for (const [what, act, more] of [["answers the block before the head for the head", "older", {}],
    ["lacks the head and forges its parent", "behind", { forgeParent: true }]]) {
    await check(`a server that ${what} has no answer passed as verified, lone or beside a good server`, async () => {
      const all = [];
      for (const lone of [true, false]) {
        const liar = await serverOf(act, more);
        const urls = lone ? [liar.url] : [liar.url, (await serverOf()).url];
        const { p, http } = await proxyOn(urls);
        const r = await readsAt(http);
        all.push(r);
        console.log(`  ${lone ? "lone" : "beside a good server"}: ${r.failed} refused, ${r.forged} forged, ` +
          `${r.atParent} at the parent`);
        for (const t of [...(lone ? r.texts.slice(0, 1) : r.texts), ...r.wrong]) console.log(`    ${t}`);
        if (lone) {
          // Nothing the liar sends for the head, or for its parent, is
          // verified: every read that needs its header or its block is
          // refused. A state read needs neither: its proof is checked
          // against the state root the light client proved, so it is
          // answered when the proof holds (at the head, or at a parent
          // whose proved fields are held) and refused when it does not;
          // what it answers is anvil's (no read forged, below).
          const refused = new Set(r.texts.map((t) => t.slice(0, t.indexOf(":"))));
          const needHeader = READS.filter(([, method]) => !STATE_READS.has(method)).map(([name]) => name);
          for (const name of needHeader) assert.ok(refused.has(name), `${name} answered: ${r.texts.join("\n")}`);
        }
        await stopProxy(p);
      }
      figure(`item 5: a server that ${what}: ${sum(all, "forged")} reads forged (target 0), lone ${all[0].failed} of ` +
        `${READS.length} refused`);
      assert.equal(sum(all, "forged"), 0);
    });
  }

  step("a liar about the head beside a good server");
  // The head's receipts as anvil answers them, each field a wallet reads:
  // what the receipts root covers and what the proxy sets from the
  // verified block (places, block hash, gas used, sender).
  const receiptShape = (rs) => (rs ?? []).map((r) => [r.transactionHash, r.transactionIndex, r.blockHash,
    r.blockNumber, r.from, r.to, r.contractAddress ?? null, r.gasUsed, r.cumulativeGasUsed, r.effectiveGasPrice,
    r.status, r.type, r.logs.map((l) => [l.address, l.topics, l.data, l.logIndex, l.transactionIndex, l.blockHash])]);
  const headReceipts = JSON.stringify(receiptShape((await rpc(chain.anvil.url, "eth_getBlockReceipts",
    [hexOf(head)])).result));
  await check("beside a good server, a liar that answers the block before the head for the head, or the block " +
    "before's receipts for the head's, costs no read of eth_getBlockReceipts(\"latest\"), nor does one that " +
    "relabels the head's own receipts; the liar pays", async () => {
    const rounds = [];
    const LIARS = [["the block before", { receipts: undefined }], ["the block before and its receipts",
      { receipts: "parent" }], ["the block before's receipts", { receipts: "parent", block: false }],
    ["the head's own receipts relabelled", { receipts: "own", block: false }]];
    for (const [what, more] of LIARS) {
      for (let i = 0; i < 3; i++) {
        // Fresh proxies, the liar listed first, so that no cache answers
        // and either server may be asked first; in two of three the good
        // server is the slower, so that the liar is asked first.
        const liar = await serverOf("older", more);
        const receipts = what;
        const good = await serverOf("forward", i < 2 ? { delayMs: 40 } : {});
        const { p, http } = await proxyOn([liar.url, good.url]);
        // As a wallet asks: the head's number first (its header is then
        // held), then its receipts.
        await rpc(http, "eth_blockNumber", [], 60000);
        const j = await rpc(http, "eth_getBlockReceipts", ["latest"], 60000);
        const got = j.error ? null : JSON.stringify(receiptShape(j.result));
        const reads = await readsAt(http);
        const paid = p.output().split("\n").filter((l) => /Backend served data that failed verification/.test(l) &&
          /backendIdx=0\b/.test(l)).length;
        rounds.push({ receipts, error: j.error?.message, right: got === headReceipts, got, lies: liar.lies,
          relabelled: liar.relabelled, paid, ...reads });
        await stopProxy(p);
      }
    }
    const failed = rounds.filter((r) => r.error).length;
    const wrong = rounds.filter((r) => !r.error && !r.right).length;
    const lied = rounds.filter((r) => r.lies > 0);
    figure(`beside a good server, a liar about the head: eth_getBlockReceipts("latest") failed ${failed} of ` +
      `${rounds.length} (target 0; before this change 2 of 12), ${wrong} answered otherwise than anvil at ` +
      `the head (target 0); the other reads: ${sum(rounds, "failed")} of ${READS.length * rounds.length} failed ` +
      `(target 0; before this change 4 or 5), ${sum(rounds, "forged")} forged (target 0); the liar told ${sum(rounds, "lies")} lies in ` +
      `${lied.length} of ${rounds.length} proxies and paid in ${lied.filter((r) => r.paid > 0).length} of them; it ` +
      `relabelled the head's own receipts ${sum(rounds, "relabelled")} times`);
    for (const r of rounds) {
      if (r.error) console.log(`  ${r.receipts}: ${r.error}`);
      else if (!r.right) console.log(`  ${r.receipts}: ${r.got}`);
      for (const t of [...r.texts, ...r.wrong]) console.log(`  ${r.receipts}: ${t}`);
    }
    assert.equal(failed, 0);
    assert.equal(wrong, 0);
    assert.equal(sum(rounds, "failed"), 0);
    assert.equal(sum(rounds, "forged"), 0);
    assert.ok(lied.length > 0, "the liar was never asked for the head");
    for (const r of lied) assert.ok(r.paid > 0, `the liar lied ${r.lies} times (${r.receipts}) and never paid`);
  });

  step("item 10: a node still syncing");
  await check("a lone node still syncing is logged once with its URL, and the client's text names it", async () => {
    const syncing = await serverOf("behind", { blocks: 3 });
    const { p, http } = await proxyOn([syncing.url]);
    const r = await readsAt(http);
    const again = await readsAt(http);
    const out = p.output();
    const told = out.split("\n").filter((l) => /Execution server is still syncing/.test(l));
    figure(`item 10: a node still syncing: ${r.failed + again.failed} of ${2 * READS.length} reads refused, ` +
      `${r.forged + again.forged} forged (target 0), logged ${told.length} time(s) (target 1)`);
    for (const t of r.texts.slice(0, 3)) console.log(`  ${t}`);
    assert.equal(told.length, 1, told.join("\n"));
    assert.match(told[0], new RegExp(`url=${escaped(syncing.url)}`));
    assert.equal(r.forged + again.forged, 0);
    for (const t of [...r.texts, ...again.texts]) {
      assert.match(t, new RegExp(`${escaped(syncing.url)} is still syncing`), t);
      assert.doesNotMatch(t, /no such block/, t);
    }
    await stopProxy(p);
  });
} finally {
  for (const p of proxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
  for (const s of servers) s.close();
  chain.stop();
}

// ---- a live chain: its light client verifies each slot's head ----
// A lone server 1, 2 or 3 blocks behind the verified head of a chain that
// mines on (anvil mines a block each slot, the beacon server attests it
// in the next, so the verified head is anvil's newest block but one, or
// but two for a moment at each slot's start: the server is then a block
// further behind, `lag` + 1, which is still answered): each
// of the last heads was verified as it came, and their proved fields link
// the block the server has to the head by hash. Its blocks are empty, so
// that every state read answers alike at each of them; a block read must
// be anvil's block of the number it names, and no answer may name a block
// above the verified head.
step("a live chain: a lone server 1, 2 and 3 blocks behind its verified head");
// Slots of two seconds, so that a light client on a loaded machine still
// takes every slot's head.
const live = await startLiveChain({ slotSeconds: 2 });
const liveServers = [];
const liveProxies = [];
try {
  const dev = new Wallet(DEV_KEY).address;
  const other = "0x" + "66".repeat(20);
  const LIVE_READS = [
    ["eth_blockNumber", "eth_blockNumber", []],
    ["the dev account's balance", "eth_getBalance", [dev, "latest"]],
    ["another account's balance", "eth_getBalance", [other, "latest"]],
    ["the dev account's nonce", "eth_getTransactionCount", [dev, "latest"]],
    ["the dev account's code", "eth_getCode", [dev, "latest"]],
    ["a slot of the dev account", "eth_getStorageAt", [dev, "0x0", "latest"]],
    ["a call", "eth_call", [{ from: dev, to: other, data: "0x" }, "latest"]],
    ["the dev account's proof", "eth_getProof", [dev, [], "latest"]],
    ["the latest block", "eth_getBlockByNumber", ["latest", false]],
    ["the latest block in full", "eth_getBlockByNumber", ["latest", true]],
    ["the latest block's receipts", "eth_getBlockReceipts", ["latest"]],
    ["the latest block's logs", "eth_getLogs", [{ fromBlock: "latest", toBlock: "latest" }]],
  ];
  const stateOf = (method, r) => (method === "eth_getProof" ? JSON.stringify([r.balance, r.nonce]) :
    JSON.stringify(r));
  for (const lag of [1, 2, 3]) {
    await check(`a lone server ${lag} block(s) behind a live chain's verified head costs no read`, async () => {
      const behind = await fakeServer(live.anvil.url);
      // `lag` behind the verified head is `lag` + 1 behind anvil's newest
      // block, + 2 while the light client has yet to take the slot's head.
      behind.steady("behind", { blocks: lag + 2, follow: true });
      liveServers.push(behind);
      const p = startProxy(binary, live.proxyArgs(behind.url));
      liveProxies.push(p);
      const { http } = await p.ready;
      await until("the light client following", async () => (await rpc(http, "eth_syncing")).result === false,
        { ms: 60000 });
      // A few slots, so that the light client has verified the last heads.
      await new Promise((r) => setTimeout(r, 6 * live.slotSeconds * 1000));
      const failed = [], wrong = [];
      for (const [name, method, params] of LIVE_READS) {
        const j = await rpc(http, method, params, 60000);
        const top = live.attestedBlock();
        if (j.error) {
          failed.push(`${name}: ${j.error.message}`);
          continue;
        }
        let number = null;
        if (method === "eth_blockNumber") number = Number(BigInt(j.result));
        if (method === "eth_getBlockByNumber") {
          number = Number(BigInt(j.result.number));
          const truth = (await rpc(live.anvil.url, method, [j.result.number, false])).result;
          if (truth?.hash !== j.result.hash) wrong.push(`${name}: ${j.result.hash} is not anvil's block ${number}`);
        } else if (method === "eth_getBlockReceipts" || method === "eth_getLogs") {
          if (!Array.isArray(j.result)) wrong.push(`${name}: ${JSON.stringify(j.result)}`);
        } else if (method !== "eth_blockNumber") {
          const truth = (await rpc(live.anvil.url, method, params)).result;
          if (stateOf(method, truth) !== stateOf(method, j.result)) wrong.push(`${name}: ${JSON.stringify(j.result)}`);
        }
        if (number !== null && number > top) wrong.push(`${name}: block ${number} above the verified head ${top}`);
      }
      const told = p.output().split("\n").filter((l) => /Execution server is behind the verified head/.test(l));
      figure(`a live chain, lone ${lag} behind: ${failed.length} of ${LIVE_READS.length} reads failed (target 0), ` +
        `${wrong.length} wrong (target 0); logged behind ${told.length} time(s), ` +
        `${told.map((l) => l.match(/blocksBehind=(\d+)/)?.[1] ?? "?").join(", ")} blocks`);
      for (const t of [...failed, ...wrong]) console.log(`  ${t}`);
      assert.equal(failed.length, 0);
      assert.equal(wrong.length, 0);
      assert.ok(told.length > 0, "the server behind was never logged");
      await stopProxy(p);
    });
  }
} finally {
  for (const p of liveProxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
  for (const s of liveServers) s.close();
  await live.stop();
}
finish();
