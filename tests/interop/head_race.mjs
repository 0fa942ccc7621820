// Reads of the verified head while anvil mines the next block, on a live
// chain whose anvil mines each transaction as it takes it and whose beacon
// headers follow it (local_chain.mjs's startLiveChain with `automine`).
//
// While anvil mines block N+1, a read of its head N, by number or by hash,
// gets N+1's state for a few milliseconds. An honest server thus answers a
// proof that is not of the verified header's state now and then; the proxy
// must ask again rather than refuse the client, and still pass nothing that
// is not of the header's state.
//
// First anvil alone, no proxy: the proofs of its head asked while a
// transfer is mined, and how many were of the next block's state (printed,
// the race this run meets). Then the proxy: each round waits until its
// verified head is anvil's head, then sends one transfer to anvil and, at
// once, 40 balance reads of fresh addresses at "latest" to the proxy; one of
// them is the transfer's recipient. None may be refused, and each answer
// must be the balance at the head it was read at.
//
// usage: node head_race.mjs <proxy binary> [--rounds=N]
// Exits 0 when every check passed; prints the counts.

import assert from "node:assert/strict";
import { Wallet, keccak256 } from "ethers";
import { startAnvil, startLiveChain, DEV_KEY } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result, waitSynced, minedAt } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";

const [binary] = process.argv.slice(2);
const ROUNDS = Number(process.argv.find((a) => a.startsWith("--rounds="))?.split("=")[1] ?? 12);
const READS = 40;
const VALUE = 1000n;
const num = (q) => Number(BigInt(q));
const qty = (n) => "0x" + BigInt(n).toString(16);

// A transfer of VALUE wei to `to`, signed here so that its send is one call.
const wallet = new Wallet(DEV_KEY);
const transfer = (to, nonce) => wallet.signTransaction({ type: 2, chainId: 1, nonce, to, value: VALUE, gasLimit: 21000,
  maxFeePerGas: 100n * 10n ** 9n, maxPriorityFeePerGas: 10n ** 9n });
// Addresses no transaction has touched, READS a round.
const fresh = (tag, round) => Array.from({ length: READS }, (_, i) =>
  "0x" + tag + round.toString(16).padStart(4, "0") + i.toString(16).padStart(4, "0") + "00".repeat(15));

// The race itself, for the record: a figure, not a check of the proxy.
step("anvil alone: proofs of its head while it mines the next block");
{
  const anvil = await startAnvil();
  try {
    await result(anvil.url, "evm_mine", []);  // its first block has the state root of an empty state
    let nonce = num(await result(anvil.url, "eth_getTransactionCount", [wallet.address, "latest"]));
    let wrong = 0, ofNext = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const head = await result(anvil.url, "eth_getBlockByNumber", ["latest", false]);
      const addresses = fresh("a1", round);
      const signed = await transfer(addresses[0], nonce++);
      const [, ...proofs] = await Promise.all([result(anvil.url, "eth_sendRawTransaction", [signed]),
        ...addresses.map((a) => result(anvil.url, "eth_getProof", [a, [], head.number]))]);
      const next = await result(anvil.url, "eth_getBlockByNumber", [qty(num(head.number) + 1), false]);
      for (const p of proofs) {
        const root = keccak256(p.accountProof[0]);
        if (root !== head.stateRoot) wrong++;
        if (next && root === next.stateRoot) ofNext++;
      }
    }
    console.log(`     anvil alone: ${wrong} of ${ROUNDS * READS} proofs of its head not of the head's state, ` +
      `${ofNext} of them of the next block's`);
  } finally {
    anvil.proc.kill("SIGTERM");
  }
}

const chain = await startLiveChain({ slotSeconds: 1, automine: true });
step("the proxy on the live chain");
const proxy = startProxy(binary, [...chain.proxyArgs(), "--log-level=INFO"]);
try {
  const urls = await proxy.ready;
  await waitSynced(urls.http);
  await check(`${ROUNDS} rounds of a transfer sent with ${READS} reads of the head: none refused, each answer ` +
    "the balance at the head it was read at", async () => {
    let nonce = num(await result(chain.anvil.url, "eth_getTransactionCount", [wallet.address, "latest"]));
    const refusals = [], wrong = [];
    for (let round = 0; round < ROUNDS; round++) {
      step(`round ${round + 1} of ${ROUNDS}`);
      const head = num(await result(chain.anvil.url, "eth_blockNumber"));
      await until(`the proxy's verified head at anvil's head ${head}`,
        async () => num(await result(urls.http, "eth_blockNumber")) === head, { ms: 30000, everyMs: 50 });
      const addresses = fresh("b2", round);
      const recipient = addresses[round % READS];
      const signed = await transfer(recipient, nonce++);
      const [hash, ...answers] = await Promise.all([result(chain.anvil.url, "eth_sendRawTransaction", [signed]),
        ...addresses.map((a) => rpc(urls.http, "eth_getBalance", [a, "latest"]))]);
      // The reads were of head N unless the proxy's head moved meanwhile;
      // then the recipient's may be of N+1, where it holds VALUE.
      const moved = num(await result(urls.http, "eth_blockNumber")) > head;
      for (const [i, j] of answers.entries()) {
        if (j.error) refusals.push({ round: round + 1, text: `${j.error.message} (${j.error.data})` });
        else if (!(j.result === "0x0" || (moved && addresses[i] === recipient && j.result === qty(VALUE))))
          wrong.push(`round ${round + 1}: ${addresses[i]}: ${j.result}`);
      }
      const receipt = await minedAt(chain.anvil.url, hash, `round ${round + 1}'s transfer`);
      assert.equal(receipt.status, "0x1");
      assert.equal(num(receipt.blockNumber), head + 1, "the transfer was not mined on the head the round read");
    }
    const texts = new Map();
    for (const r of refusals) texts.set(r.text, (texts.get(r.text) ?? 0) + 1);
    const perRound = Array.from({ length: ROUNDS }, (_, i) => refusals.filter((r) => r.round === i + 1).length);
    console.log(`     refused ${refusals.length} of ${ROUNDS * READS} reads (a round: ${perRound.join(", ")}); ` +
      `${wrong.length} wrong answers`);
    for (const [text, n] of texts) console.log(`     ${n} x ${text}`);
    assert.deepEqual(wrong, [], "answers that are not the balance at the head");
    assert.equal(refusals.length, 0, "reads refused");
  });
  step("stopping");
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  await chain.stop();
}
finish();
