// The proxy as a child process for the end-to-end scripts, and the plain
// JSON-RPC calls they make to it (and to anvil) over HTTP or WebSocket.

import { WebSocket } from "ws";
import { spawnChild, until, within } from "./driver.mjs";

// Starts `binary` listening on loopback HTTP and WebSocket ports of its own
// choosing; `ready` resolves to their URLs once it serves, and fails when
// it exits first or does not serve within `options.readyMs`. `options.env`
// replaces the environment; `options.unprivileged` runs it as nobody when
// the script runs as root, so that file permissions bind it;
// `options.listen` false leaves the listen URLs to the arguments, the
// environment or the file; `options.prefix` is a command that runs it
// (["prlimit", "--as=134217728"]). A script that ends ends its proxies too.
export function startProxy(binary, args, options = {}) {
  const listen = options.listen === false ? [] : ["--listen-url=http://127.0.0.1:0", "--listen-url=ws://127.0.0.1:0"];
  const argv = [...listen, ...args];
  const spawnOptions = { stdio: ["ignore", "pipe", "pipe"], ...(options.env ? { env: options.env } : {}),
    ...(options.cwd ? { cwd: options.cwd } : {}) };
  const proc = options.unprivileged && process.getuid() === 0
    ? spawnChild("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", binary, ...argv], spawnOptions)
    : options.prefix ? spawnChild(options.prefix[0], [...options.prefix.slice(1), binary, ...argv], spawnOptions)
    : spawnChild(binary, argv, spawnOptions);
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const readyMs = options.readyMs ?? 120000;
  const ready = new Promise((resolve, reject) => {
    const late = setTimeout(() => reject(new Error(`the proxy (pid ${proc.pid}) not serving after ${readyMs / 1000} s:\n${out}`)),
      readyMs);
    late.unref();
    exited.then(() => clearTimeout(late));
    const urls = [];
    proc.stdout.on("data", (d) => {
      out += d;
      for (const m of out.matchAll(/JSON-RPC frontend serving\s.*url=(\w+):\/\/\S+ address=(\S+)/g)) {
        const u = `${m[1]}://${m[2]}`;
        if (!urls.includes(u)) urls.push(u);
      }
      if (urls.length >= 2) {
        clearTimeout(late);
        resolve({ http: urls.find((u) => u.startsWith("http")), ws: urls.find((u) => u.startsWith("ws")) });
      }
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited early (${JSON.stringify(e)}):\n${out}`)));
  });
  // Scripts that never ask for the URLs of a proxy meant to fail are not
  // ended by its failure; those that ask get it.
  ready.catch(() => {});
  return { proc, ready, exited, output: () => out };
}

// SIGTERM, and the exit: { code, signal }. A proxy still running `ms`
// later is killed (its exit then says SIGKILL), the line before it saying so.
export async function stopProxy(p, ms = 60000) {
  p.proc.kill("SIGTERM");
  let late;
  const killed = new Promise((resolve) => {
    late = setTimeout(() => {
      console.log(`the proxy (pid ${p.proc.pid}) still runs ${ms / 1000} s after SIGTERM: killed; its last lines:\n` +
        p.output().slice(-3000));
      p.proc.kill("SIGKILL");
      resolve();
    }, ms);
  });
  await Promise.race([p.exited, killed]);
  clearTimeout(late);
  return p.exited;
}

// The light-client arguments of a proxy on the local chain.
export const lcArgs = (chain, exec) => [`--execution-api-url=${exec}`, `--beacon-api-url=${chain.beacon.url}`,
  `--debug-freeze-at-slot=${chain.freezeSlot}`];

let nextId = 1;

// One call; the whole answer ({result} or {error}). A call unanswered after
// `timeoutMs` fails, naming it.
export async function rpc(url, method, params = [], timeoutMs = 120000) {
  try {
    const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }), signal: AbortSignal.timeout(timeoutMs) });
    return await r.json();
  } catch (e) {
    if (e.name === "TimeoutError") throw new Error(`${method} at ${url}: no answer in ${timeoutMs / 1000} s`);
    throw e;
  }
}

// Resolves to the proxy's block number once it answers one, polling every
// 200 ms; fails after `timeoutMs`.
export async function waitSynced(url, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const j = await rpc(url, "eth_blockNumber", [], 20000);
    if (!j.error) return j.result;
    if (Date.now() > end) throw new Error(`not synced: ${JSON.stringify(j.error)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export async function result(url, method, params) {
  const j = await rpc(url, method, params);
  if (j.error) throw new Error(`${method}: ${JSON.stringify(j.error)}`);
  return j.result;
}

// The receipt of `hash` at `url` once the transaction is mined: on a loaded
// machine the mining can trail the send. Fails naming `what` after `ms`.
export const minedAt = (url, hash, what = "a transaction", ms = 60000) =>
  until(`${what}: the receipt of ${hash} at ${url}`, () => result(url, "eth_getTransactionReceipt", [hash]), { ms });

// A WebSocket connection that answers calls as `rpc` does, each within
// `timeoutMs`.
export async function wsClient(url, timeoutMs = 120000) {
  const ws = new WebSocket(url);
  const pending = new Map();
  ws.on("message", (data) => {
    const j = JSON.parse(data.toString());
    pending.get(j.id)?.(j);
    pending.delete(j.id);
  });
  await within(timeoutMs, `opening ${url}`, new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  }));
  return {
    rpc: (method, params = []) => within(timeoutMs, `${method} at ${url}`, new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, resolve);
      ws.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }), (e) => e && reject(e));
    })),
    close: () => ws.close(),
  };
}
