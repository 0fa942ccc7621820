// The proxy as a child process for the end-to-end scripts, and the plain
// JSON-RPC calls they make to it (and to anvil) over HTTP or WebSocket.

import { spawn } from "node:child_process";
import { WebSocket } from "ws";

// The proxies still running: a script that ends on an error ends them too.
const running = new Set();
process.on("exit", () => {
  for (const proc of running) proc.kill("SIGKILL");
});

// Starts `binary` listening on loopback HTTP and WebSocket ports of its own
// choosing; `ready` resolves to their URLs once it serves. `options.env`
// replaces the environment.
export function startProxy(binary, args, options = {}) {
  const proc = spawn(binary, ["--listen-url=http://127.0.0.1:0", "--listen-url=ws://127.0.0.1:0", ...args],
    { stdio: ["ignore", "pipe", "pipe"], ...(options.env ? { env: options.env } : {}) });
  running.add(proc);
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => {
    running.delete(proc);
    resolve({ code, signal });
  }));
  const ready = new Promise((resolve, reject) => {
    const urls = [];
    proc.stdout.on("data", (d) => {
      out += d;
      for (const m of out.matchAll(/JSON-RPC frontend serving\s.*url=(\w+):\/\/\S+ address=(\S+)/g)) {
        const u = `${m[1]}://${m[2]}`;
        if (!urls.includes(u)) urls.push(u);
      }
      if (urls.length === 2) resolve({ http: urls.find((u) => u.startsWith("http")), ws: urls.find((u) => u.startsWith("ws")) });
    });
    proc.stderr.on("data", (d) => (out += d));
    exited.then((e) => reject(new Error(`proxy exited early (${JSON.stringify(e)}):\n${out}`)));
  });
  return { proc, ready, exited, output: () => out };
}

export async function stopProxy(p) {
  p.proc.kill("SIGTERM");
  return p.exited;
}

// The light-client arguments of a proxy on the local chain.
export const lcArgs = (chain, exec) => [`--execution-api-url=${exec}`, `--beacon-api-url=${chain.beacon.url}`,
  `--debug-freeze-at-slot=${chain.freezeSlot}`];

let nextId = 1;

// One call; the whole answer ({result} or {error}). With `timeoutMs`, a
// call unanswered by then fails.
export async function rpc(url, method, params = [], timeoutMs = undefined) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }),
    ...(timeoutMs === undefined ? {} : { signal: AbortSignal.timeout(timeoutMs) }) });
  return r.json();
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

// A WebSocket connection that answers calls as `rpc` does.
export async function wsClient(url) {
  const ws = new WebSocket(url);
  const pending = new Map();
  ws.on("message", (data) => {
    const j = JSON.parse(data.toString());
    pending.get(j.id)?.(j);
    pending.delete(j.id);
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return {
    rpc: (method, params = []) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, resolve);
      ws.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }), (e) => e && reject(e));
    }),
    close: () => ws.close(),
  };
}
