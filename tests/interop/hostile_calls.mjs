// Heavy and storage-heavy calls against the real proxy on the local chain
// (local_chain.mjs), with a second client reading throughout:
//
//   heavy    100 concurrent MODEXP-loop calls against anvil alone: anvil
//            runs each once more for its access list, and must not be
//            taken out for everyone; the second client's eth_chainId and
//            cached and uncached eth_getBalance all answered
//   timeout  with --evm-timeout=1, a straight line of precompile calls
//            (no jump to check the clock at) of about 3.5 s a run ends
//            "execution timed out", every time; each call's time printed
//   chain    a call that follows a chain of 3,000 storage slots, each
//            holding the key of the next: at most 10 requests per account
//            at the server, and its time beside anvil's own
//
// usage: node hostile_calls.mjs <proxy binary>
// Exits 0 when every check passed; prints each case's figures.

import { createServer } from "node:http";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startAnvil, seed, buildLightClientData, startBeaconServer, FREEZE_SLOT } from "./local_chain.mjs";
import { startProxy, stopProxy, lcArgs, rpc as call, waitSynced } from "./proxy_process.mjs";
import { check, finish } from "./checks.mjs";
import { chainIdLoop } from "./chain_id_probe.mjs";
import { step } from "./driver.mjs";

const [binary] = process.argv.slice(2);

// Heavy calls may take long; none waits without end.
const rpc = (url, method, params = [], timeoutMs = 120000) => call(url, method, params, timeoutMs);

const hex = (n, bytes) => n.toString(16).padStart(2 * bytes, "0");

// ---- programs ----
// MODEXP of a base, an exponent (all ones) and an even modulus, of the
// sizes in bytes below: its input, copied from the code's tail to memory 0.
// An even modulus takes the multiplier's slow path, the one whose time
// per gas is highest.
const [B_LEN, E_LEN, M_LEN] = (process.env.HOSTILE_MODEXP ?? "128,32,128").split(",").map(Number);
const MODEXP_INPUT = hex(B_LEN, 32) + hex(E_LEN, 32) + hex(M_LEN, 32) +
  "7f".repeat(B_LEN) + "ff".repeat(E_LEN) + "c3".repeat(M_LEN - 1) + "02";
const INPUT_LEN = MODEXP_INPUT.length / 2;
// STATICCALL(gas, 0x05, 0, INPUT_LEN, 0, 0), its flag dropped.
const MODEXP_CALL = "6000" + "6000" + "61" + hex(INPUT_LEN, 2) + "6000" + "6005" + "5a" + "fa" + "50";
const copyInput = (offset) => "61" + hex(INPUT_LEN, 2) + "61" + hex(offset, 2) + "6000" + "39";

// Init code that calls MODEXP `n` times in a loop.
function modexpLoop(n) {
  const head = copyInput(0).length / 2;  // the loop starts after the copy and the counter
  const loopPc = head + 3;
  const body = "61" + hex(n, 2) + "5b" + MODEXP_CALL + "600190038060" + hex(loopPc, 1) + "57" + "5000";
  const code = copyInput(head + body.length / 2) + body;
  return "0x" + code + MODEXP_INPUT;
}

// Runtime code that calls precompile `address` with `input` `n` times in a
// straight line: no jump.
function precompileLine(address, input, n) {
  const len = input.length / 2;
  const call = "6000" + "6000" + "61" + hex(len, 2) + "6000" + "60" + hex(address, 1) + "5a" + "fa" + "50";
  const copy = (offset) => "61" + hex(len, 2) + "61" + hex(offset, 2) + "6000" + "39";
  const body = call.repeat(n) + "00";
  return "0x" + copy(copy(0).length / 2 + body.length / 2) + body + input;
}
// The line's precompile. MODEXP's price lets this EVM through the 50M gas
// of a call in well under a second; the BLS12-381 pairing check's line,
// sized at about 1.5 s, has measured 1.15 s, too near the 1 s bound to end
// past it every time. The KZG point evaluation, a pairing check of
// two pairs and two scalar multiplications for 50,000 gas, takes about 3.5 s
// for the 980 calls that fit: an official vector's input.
const PAIRING = JSON.parse(readFileSync(new URL("../../../shared/testdata/precompiles/eip-2537/pairing_check_bls.json",
  import.meta.url), "utf8")).find((c) => c.Name === "bls_pairing_e(G1,G2)*e(G1,-G2)=1");
const POINT = JSON.parse(readFileSync(new URL("../../../shared/testdata/precompiles/geth-format/pointEvaluation.json",
  import.meta.url), "utf8"))[0];
const POINT_LINE = { address: 0x0a, input: POINT.Input, gas: POINT.Gas };
const LINE = process.env.HOSTILE_LINE === "modexp"
  ? { address: 5, input: MODEXP_INPUT, gas: 0 }
  : process.env.HOSTILE_LINE === "pairing" ? { address: 0x0f, input: PAIRING.Input, gas: PAIRING.Gas }
  : POINT_LINE;

// Follows a chain of slots from slot 0, each holding the key of the next
// (0 ends it), and returns how many links it followed.
const CHAIN_WALKER = "0x6000600054" + "5b80156014575490600101906005565b50" + "60005260206000f3";
const CHAIN_LINKS = 3000;
const CHAIN_ADDRESS = "0x" + "c4a1".repeat(10);
const LINE_ADDRESS = "0x" + "11be".repeat(10);
// Keys spread over the trie, as a mapping's would be.
const linkKey = (i) => i === 0 ? 0n : BigInt("0x" + hex(i * 2654435761 % 4294967296, 4).repeat(8));

// ---- the chain ----
async function startChain(lineCalls) {
  const anvil = await startAnvil();
  await rpc(anvil.url, "anvil_setCode", [CHAIN_ADDRESS, CHAIN_WALKER]);
  for (let i = 0; i < CHAIN_LINKS; i++) {
    const next = i + 1 < CHAIN_LINKS ? linkKey(i + 1) : 0n;
    await rpc(anvil.url, "anvil_setStorageAt", [CHAIN_ADDRESS, "0x" + hex(linkKey(i), 32), "0x" + hex(next, 32)]);
  }
  await rpc(anvil.url, "anvil_setCode", [LINE_ADDRESS, precompileLine(LINE.address, LINE.input, lineCalls)]);
  const facts = await seed(anvil.url);
  const lc = await buildLightClientData(anvil.url, facts);
  const beacon = await startBeaconServer(lc);
  return { anvil, facts, beacon, trustedRoot: lc.trustedRoot, freezeSlot: FREEZE_SLOT,
    stop: () => { beacon.server.close(); anvil.proc.kill("SIGTERM"); } };
}

// A server in front of anvil that counts what it is asked: by method, and
// eth_getProof and eth_getCode by the address asked for. With `alter`, it
// lies: every eth_getProof answer proving more than one slot is passed to
// it before going out.
function startCounter(upstream) {
  const state = { methods: {}, byAddress: {}, counting: false, alter: null };
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    if (state.counting) {
      const j = JSON.parse(body);
      for (const call of Array.isArray(j) ? j : [j]) {
        state.methods[call.method] = (state.methods[call.method] ?? 0) + 1;
        if (call.method === "eth_getProof" || call.method === "eth_getCode") {
          const a = String(call.params[0]).toLowerCase();
          state.byAddress[a] = (state.byAddress[a] ?? 0) + 1;
        }
      }
    }
    const r = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" }, body });
    let text = await r.text();
    if (state.alter) {
      const j = JSON.parse(text);
      for (const answer of Array.isArray(j) ? j : [j])
        if ((answer.result?.storageProof?.length ?? 0) > 1) state.alter(answer.result);
      text = JSON.stringify(j);
    }
    res.writeHead(r.status, { "content-type": "application/json" });
    res.end(text);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ server, state, url: `http://127.0.0.1:${server.address().port}` })));
}

// A second client: eth_chainId (chain_id_probe.mjs), and eth_getBalance of
// one address again and again (cached) and of a new one each time
// (uncached, so each asks the server), until stopped. Every answer counts.
function secondClient(url) {
  const ids = { running: true };
  const chainIds = chainIdLoop(url, ids);
  const balances = { running: true, cached: 0, uncached: 0, failures: [], slowestMs: 0 };
  const loop = (async () => {
    for (let i = 1; balances.running; i++) {
      for (const [kind, address] of [["cached", "0x" + "00".repeat(19) + "42"], ["uncached", "0x" + hex(0xbeef0000 + i, 20)]]) {
        const t = performance.now();
        try {
          const j = await rpc(url, "eth_getBalance", [address, "latest"], 30000);
          if (j.error) balances.failures.push(`${kind}: ${JSON.stringify(j.error)}`);
          else balances[kind]++;
        } catch (e) {
          balances.failures.push(`${kind}: ${e}`);
        }
        balances.slowestMs = Math.max(balances.slowestMs, Math.round(performance.now() - t));
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  return async () => {
    ids.running = false;
    balances.running = false;
    await Promise.all([chainIds, loop]);
    return { ids, balances };
  };
}

function checkSecond({ ids, balances }) {
  console.log(`     second client: eth_chainId ${ids.answered} answered (slowest ${ids.slowestMs} ms), eth_getBalance ` +
    `${balances.cached} cached and ${balances.uncached} uncached answered, ${balances.failures.length} failed ` +
    `(slowest ${balances.slowestMs} ms)`);
  assert.equal(ids.failure, null, `eth_chainId failed: ${ids.failure}`);
  assert.deepEqual(balances.failures, []);
  assert.ok(balances.uncached > 0 && balances.cached > 0, "the second client read nothing");
}

// ---- the cases ----
async function heavy(chain) {
  const p = startProxy(binary, [...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`]);
  try {
    const url = (await p.ready).http;
    await waitSynced(url);
    await check("100 concurrent MODEXP-loop calls against anvil alone: the second client's reads all answered",
      async () => {
        const call = { data: modexpLoop(HEAVY_ROUNDS) };
        const t = performance.now();
        const want = await rpc(chain.anvil.url, "eth_call", [call, "latest"]);
        const anvilMs = Math.round(performance.now() - t);
        assert.equal(want.result, "0x", JSON.stringify(want));
        const second = secondClient(url);
        await new Promise((r) => setTimeout(r, 300));
        const started = performance.now();
        const answers = await Promise.all(Array.from({ length: 100 }, () => rpc(url, "eth_call", [call, "latest"])));
        const tookMs = Math.round(performance.now() - started);
        const outcome = await second();
        const kinds = {};
        for (const j of answers) {
          const k = j.error ? j.error.message : "answered";
          kinds[k] = (kinds[k] ?? 0) + 1;
        }
        console.log(`     one call: ${anvilMs} ms on anvil; 100 at once through the proxy in ${tookMs} ms: ` +
          JSON.stringify(kinds));
        for (const j of answers) {
          if (j.error) assert.deepEqual(j.error, { code: -32005, message: "too many EVM executions in flight" });
          else assert.equal(j.result, "0x");
        }
        checkSecond(outcome);
      });
  } finally {
    await stopProxy(p);
  }
}

async function timeout(chain) {
  // No bound at all on the free one: on a loaded machine the call can take
  // longer than the default bound (10 s).
  const free = startProxy(binary, [...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
    "--evm-timeout=0"]);
  const p = startProxy(binary, [...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
    "--evm-timeout=1"]);
  try {
    const [freeUrl, url] = [(await free.ready).http, (await p.ready).http];
    await Promise.all([waitSynced(freeUrl), waitSynced(url)]);
    await check("--evm-timeout=1: every straight-line precompile call of about 3.5 s a run ends \"execution timed out\"",
      async () => {
        const call = { to: LINE_ADDRESS };
        const t = performance.now();
        const whole = await rpc(freeUrl, "eth_call", [call, "latest"]);
        const wholeMs = Math.round(performance.now() - t);
        assert.equal(whole.result, "0x", JSON.stringify(whole));
        // The fixture: without the bound the call runs well past it.
        assert.ok(wholeMs > 1200, `the call ran only ${wholeMs} ms`);
        const second = secondClient(url);
        const times = [];
        for (let run = 0; run < 8; run++) {
          const s = performance.now();
          const j = await rpc(url, "eth_call", [call, "latest"]);
          times.push(Math.round(performance.now() - s));
          assert.deepEqual(j.error, { code: -32000, message: "execution timed out" },
            `run ${run} (${times.at(-1)} ms, unbounded ${wholeMs} ms): ${JSON.stringify(j)}`);
        }
        console.log(`     unbounded: ${wholeMs} ms; with --evm-timeout=1 each run ended in ${times.join(", ")} ms ` +
          `(worst ${Math.max(...times)} ms)`);
        checkSecond(await second());
      });
  } finally {
    await Promise.all([stopProxy(free), stopProxy(p)]);
  }
}

async function storageChain(chain) {
  const counter = await startCounter(chain.anvil.url);
  const p = startProxy(binary, [...lcArgs(chain, counter.url), `--trusted-block-root=${chain.trustedRoot}`]);
  try {
    const url = (await p.ready).http;
    await waitSynced(url);
    await check(`a call along a chain of ${CHAIN_LINKS} storage slots: at most 10 server requests per account, ` +
      "the answer anvil's", async () => {
      const call = { to: CHAIN_ADDRESS };
      let t = performance.now();
      const want = await rpc(chain.anvil.url, "eth_call", [call, "latest"]);
      const anvilMs = performance.now() - t;
      assert.equal(BigInt(want.result), BigInt(CHAIN_LINKS - 1));
      const second = secondClient(url);
      counter.state.counting = true;
      t = performance.now();
      const got = await rpc(url, "eth_call", [call, "latest"]);
      const ourMs = performance.now() - t;
      counter.state.counting = false;
      const outcome = await second();
      assert.equal(got.result, want.result, JSON.stringify(got));
      // A second baseline beside anvil's eth_call: what the proxy has to ask
      // of any server to prove the same answer (the access list and the
      // proofs of every slot the call reads, in requests of 1024 keys).
      t = performance.now();
      const listed = await rpc(chain.anvil.url, "eth_createAccessList", [call, "latest"]);
      const keys = (listed.result?.accessList ?? [])
        .filter((e) => e.address.toLowerCase() === CHAIN_ADDRESS.toLowerCase())
        .flatMap((e) => e.storageKeys);
      const proving = [];
      for (let i = 0; i < keys.length; i += 1024)
        proving.push(rpc(chain.anvil.url, "eth_getProof", [CHAIN_ADDRESS, keys.slice(i, i + 1024), "latest"]));
      await Promise.all(proving);
      const provedMs = performance.now() - t;
      // The second client's reads are counted too: each asks for an address of its own.
      const chainRequests = counter.state.byAddress[CHAIN_ADDRESS] ?? 0;
      console.log(`     ${chainRequests} eth_getProof/eth_getCode for the chain's account, by method ` +
        `${JSON.stringify(counter.state.methods)}; ${ourMs.toFixed(0)} ms through the proxy, ${anvilMs.toFixed(1)} ms ` +
        `on anvil (${(ourMs / anvilMs).toFixed(1)}x); anvil's own access list and proofs of the ${keys.length} ` +
        `slots: ${provedMs.toFixed(0)} ms (${(ourMs / provedMs).toFixed(1)}x)`);
      for (const [address, n] of Object.entries(counter.state.byAddress))
        assert.ok(n <= 10, `${n} requests for ${address}`);
      assert.ok(chainRequests > 0, "the chain's account was never asked for");
      // Again: the same answer, over what of the first call's proofs the
      // caches still hold (3,000 slots are more than they keep by default).
      const asked = { ...counter.state.methods };
      counter.state.counting = true;
      t = performance.now();
      const again = await rpc(url, "eth_call", [call, "latest"]);
      const againMs = performance.now() - t;
      counter.state.counting = false;
      assert.equal(again.result, want.result, JSON.stringify(again));
      const more = Object.entries(counter.state.methods).map(([m, n]) => `${m} ${n - (asked[m] ?? 0)}`).join(", ");
      console.log(`     repeated: ${againMs.toFixed(1)} ms through the proxy, asking ${more}`);
      checkSecond(outcome);
    });
  } finally {
    await stopProxy(p);
  }
  // One proof of a batch altered: its copy of the node all the batch's
  // proofs share (the storage root's), or its value; or what no root
  // covers: the order of the proofs, each valid for its own key, a key's
  // label, or an account proof, true in itself, of another address. The
  // proxy that meets it answers no value but the true one.
  const flipByte = (hex, at) => hex.slice(0, at) + (hex[at] === "0" ? "1" : "0") + hex.slice(at + 1);
  const other = (await rpc(chain.anvil.url, "eth_getProof", [LINE_ADDRESS, [], "latest"])).result;
  const lies = {
    "one proof's copy of the shared root node altered": (r) => {
      const sp = r.storageProof[Math.floor(r.storageProof.length / 2)];
      sp.proof[0] = flipByte(sp.proof[0], 40);
    },
    "one proof's value altered": (r) => {
      const sp = r.storageProof[r.storageProof.length - 2];
      sp.value = "0x" + (BigInt(sp.value) + 1n).toString(16);
    },
    "two proofs swapped, each valid for its own key": (r) => {
      const [a, b] = [1, r.storageProof.length - 1];
      [r.storageProof[a], r.storageProof[b]] = [r.storageProof[b], r.storageProof[a]];
    },
    "one proof labelled with a key not asked for": (r) => {
      r.storageProof[r.storageProof.length - 1].key = "0x" + "ab".repeat(32);
    },
    "the account proof of another address": (r) => {
      for (const f of ["accountProof", "balance", "nonce", "codeHash", "storageHash"]) r[f] = other[f];
    },
  };
  try {
    for (const [name, alter] of Object.entries(lies)) {
      await check(`the chain call with ${name} in a batch of storage proofs: refused`, async () => {
        counter.state.alter = alter;
        const liar = startProxy(binary, [...lcArgs(chain, counter.url), `--trusted-block-root=${chain.trustedRoot}`]);
        try {
          const url = (await liar.ready).http;
          await waitSynced(url);
          const got = await rpc(url, "eth_call", [{ to: CHAIN_ADDRESS }, "latest"]);
          // Refused: an error, or the true answer from proofs asked for again.
          if (got.error) console.log(`     refused: ${got.error.message}`);
          else assert.equal(BigInt(got.result), BigInt(CHAIN_LINKS - 1), JSON.stringify(got));
        } finally {
          await stopProxy(liar);
        }
      });
    }
  } finally {
    counter.state.alter = null;
    counter.server.close();
  }
}

// Sized on this host: a loop of about 0.4 s on anvil, and a straight line
// of about 3.5 s through the proxy (within the 50M gas of a call).
const HEAVY_ROUNDS = Number(process.env.HOSTILE_HEAVY_ROUNDS ?? 900);
const LINE_CALLS = Number(process.env.HOSTILE_LINE_CALLS ?? (LINE === POINT_LINE ? 980 : 440));

step("the local chain");
const chain = await startChain(LINE_CALLS);
const only = process.argv[3];
try {
  for (const [name, run] of [["heavy", heavy], ["timeout", timeout], ["chain", storageChain]]) {
    if (only && only !== name) continue;
    step(`the case ${name}`);
    await run(chain);
  }
} finally {
  step("stopping");
  chain.stop();
}
finish();
