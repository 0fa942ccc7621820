// The set-up the flaky-server rigs share: the local chain (local_chain.mjs),
// fake execution servers in front of its anvil (fake_exec_server.mjs),
// proxies on them, and the reads and transactions the rigs send.

import { Transaction, Wallet } from "ethers";
import { startLocalChain, DEV_KEY } from "./local_chain.mjs";
import { startProxy, rpc } from "./proxy_process.mjs";
import { until } from "./driver.mjs";
import { fakeServer } from "./fake_exec_server.mjs";

export const EVERY = "every execution server is out of reach or set aside for now: ";
export const escaped = (text) => text.replace(/[.()[\]?*+{}^$|\\/]/g, "\\$&");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const figure = (text) => console.log(`figure: ${text}`);

// The chain (`chainOptions` as startLocalChain takes them) and what runs
// on it: { chain, serverOf, proxyOn, read, send, close }. `close` ends
// every proxy and server it made, and the chain.
export async function flakyRig(binary, chainOptions = {}) {
  const chain = await startLocalChain(chainOptions);
  const servers = [];
  const proxies = [];
  const serverOf = async () => {
    const s = await fakeServer(chain.anvil.url);
    servers.push(s);
    return s;
  };

  // A proxy on `urls`, once its light client follows: its listen URLs, how
  // long it took to listen, and what it had said by then.
  async function proxyOn(urls, more = []) {
    const began = Date.now();
    const p = startProxy(binary, [...urls.map((u) => `--execution-api-url=${u}`),
      `--beacon-api-url=${chain.beacon.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
      `--trusted-block-root=${chain.trustedRoot}`, ...more]);
    proxies.push(p);
    const listen = await p.ready;
    const listening = Date.now() - began;
    const atListen = p.output();
    await until("the light client following", async () => (await rpc(listen.http, "eth_syncing")).result === false,
      { ms: 60000 });
    return { p, ...listen, listening, atListen };
  }

  // A verified read that no cache answers (the balance of a fresh address,
  // proved by eth_getProof at the head) and how long it took: { ms, error,
  // result }.
  let fresh = 0;
  async function read(http) {
    const address = "0x" + (++fresh).toString(16).padStart(8, "0") + "ab".repeat(16);
    const began = Date.now();
    const j = await rpc(http, "eth_getBalance", [address, "latest"], 60000);
    return { ms: Date.now() - began, error: j.error, result: j.result };
  }

  // A signed transfer with a nonce far ahead of the sender's, so that a
  // server that takes it holds it and never mines it, sent through the
  // proxy: { raw, hash (the keccak of its bytes), ms, error, result }.
  const wallet = new Wallet(DEV_KEY);
  let farNonce = 1000000;
  async function send(http) {
    const raw = await wallet.signTransaction({ to: "0x" + "42".repeat(20), value: 1n, nonce: farNonce++, chainId: 1,
      gasLimit: 21000n, maxFeePerGas: 10n ** 10n, maxPriorityFeePerGas: 1n, type: 2 });
    const began = Date.now();
    const j = await rpc(http, "eth_sendRawTransaction", [raw], 60000);
    return { raw, hash: Transaction.from(raw).hash, ms: Date.now() - began, error: j.error, result: j.result };
  }

  const close = () => {
    for (const p of proxies) if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
    for (const s of servers) s.close();
    chain.stop();
  };
  return { chain, serverOf, proxyOn, read, send, close };
}
