// Wallet libraries through the proxy on a live local chain (local_chain.mjs's
// startLiveChain): anvil mines a block every slot, the beacon server attests
// it in the next one, and the proxy, its clock running, verifies each block
// as it comes.
//
// usage: node wallets.mjs <proxy binary> <scenario>
// scenarios: follow (the proxy's head follows anvil's).
// Exits 0 when every check passed; each failed check is printed as
// "FAIL <library> <transport>: <step>: <error>".

import assert from "node:assert/strict";
import { startLiveChain, comparable } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, result } from "./proxy_process.mjs";

const [binary, scenario] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (q) => Number(BigInt(q));

// The proxy's first verified head, once its light client has synced.
async function waitSynced(url, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber");
    if (!j.error) return num(j.result);
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await sleep(200);
  }
}

// ---- scenarios ----
// For about 20 s the proxy's head stays within two blocks of anvil's (read
// just before it), never goes back, and moves on with anvil; the latest
// block it serves is anvil's block of that number.
async function follow(chain, urls) {
  await check("proxy follow: eth_blockNumber within two blocks of anvil's for 20 s", async () => {
    const first = await waitSynced(urls.http);
    const end = Date.now() + 20000;
    let last = first, samples = 0;
    while (Date.now() < end) {
      const ahead = num(await result(chain.anvil.url, "eth_blockNumber"));
      const head = num(await result(urls.http, "eth_blockNumber"));
      assert.ok(head >= last, `the head went back from ${last} to ${head}`);
      assert.ok(ahead - head <= 2, `the proxy's head ${head} is ${ahead - head} blocks behind anvil's ${ahead}`);
      last = head;
      samples++;
      await sleep(250);
    }
    // 20 s of one-second slots: a block each, a few missed at most.
    const slots = Math.floor(20 / chain.slotSeconds);
    assert.ok(last - first >= slots - 4, `the head moved ${last - first} blocks in ${slots} slots (${samples} samples)`);
  });
  await check("proxy follow: the latest block is anvil's block of that number", async () => {
    const block = await result(urls.http, "eth_getBlockByNumber", ["latest", false]);
    const own = await result(chain.anvil.url, "eth_getBlockByNumber", [block.number, false]);
    assert.deepEqual(comparable(block), comparable(own));
  });
}

const scenarios = { follow };
if (!scenarios[scenario]) {
  console.error(`unknown scenario ${scenario}; one of ${Object.keys(scenarios).join(", ")}`);
  process.exit(2);
}
const chain = await startLiveChain({ slotSeconds: 1 });
const proxy = startProxy(binary, chain.proxyArgs());
try {
  const urls = await proxy.ready;
  await scenarios[scenario](chain, urls);
  await check("the proxy stops cleanly", async () => {
    assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
  });
} finally {
  await chain.stop();
}
finish();
