// Instructions the proxy spends per cached ERC-20 balanceOf eth_call (or,
// with `balance`, per cached eth_getBalance of the sender), whatever else
// the machine is doing: the proxy runs under callgrind with
// its counting off while it syncs and makes the call once (so that the
// call's output is held), then counts `calls` requests sent one after
// another on one kept connection. With BASE, a second build is counted the
// same way and its figure printed beside. The server requests the proxy
// made meanwhile are printed (the figure to hold: none).
//
// usage: node bench/proxy_call_callgrind.mjs PROXY [calls=2000] [BASE|-] [call|balance]

import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalChain } from "../tests/interop/local_chain.mjs";
import { call, startProxy } from "./proxy_load_lib.mjs";

const [binary, callsArg = "2000", baseArg = "-", what = "call"] = process.argv.slice(2);
if (!binary || !["call", "balance"].includes(what)) {
  console.error("usage: node bench/proxy_call_callgrind.mjs PROXY [calls] [BASE|-] [call|balance]");
  process.exit(2);
}
const baseBinary = baseArg === "-" ? null : baseArg;
const calls = Number(callsArg);
const chain = await startLocalChain();
const { sender, calls: { token } } = chain.facts;
const tx = { to: token, data: "0x70a08231" + sender.slice(2).toLowerCase().padStart(64, "0") };
const [method, params, label] = what === "call"
  ? ["eth_call", [tx], "cached ERC-20 balanceOf eth_call"]
  : ["eth_getBalance", [sender], "cached eth_getBalance"];
const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method, params: [...params, "latest"] });
const work = mkdtempSync(path.join(tmpdir(), "svp-call-cg-"));

// One request on the kept connection of `agent`; its answer text.
const post = (url, agent) => new Promise((resolve, reject) => {
  const u = new URL(url);
  const req = http.request({ host: u.hostname, port: u.port, method: "POST", path: "/", agent,
    headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) } }, (res) => {
    let text = "";
    res.on("data", (d) => (text += d));
    res.on("end", () => resolve(text));
  });
  req.on("error", reject);
  req.end(body);
});

// Instructions per call of `bin`, and the server requests during the calls.
async function count(bin, tag) {
  const out = path.join(work, `${tag}.out`);
  const wrapper = path.join(work, `${tag}.sh`);
  writeFileSync(wrapper, `#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no ` +
    `--callgrind-out-file=${out} ${bin} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const proxy = await startProxy(wrapper, { ...chain, anvil: { url: `${chain.liar.url}/none` } });
  try {
    const want = await call(chain.anvil.url, method, [...params, "0x" + chain.facts.latest.toString(16)]);
    if ((await call(proxy.url, method, [...params, "latest"])) !== want) throw new Error(`${tag}: wrong ${method}`);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    await post(proxy.url, agent);
    const before = chain.liar.counts.posts;
    execFileSync("callgrind_control", ["-i", "on", String(proxy.pid)]);
    for (let i = 0; i < calls; i++) {
      const text = await post(proxy.url, agent);
      if (!text.includes(`"result":"${want}"`)) throw new Error(`${tag}: ${text}`);
    }
    execFileSync("callgrind_control", ["-i", "off", String(proxy.pid)]);
    const requests = chain.liar.counts.posts - before;
    execFileSync("callgrind_control", ["-d", String(proxy.pid)]);
    agent.destroy();
    const dump = readdirSync(work).filter((f) => f.startsWith(`${tag}.out.`)).sort().pop();
    const m = readFileSync(path.join(work, dump), "utf8").match(/^totals: (\d+)/m);
    if (!m) throw new Error(`${tag}: no totals in the dump`);
    return { perCall: Number(m[1]) / calls, requests };
  } finally {
    await proxy.stop();
  }
}

try {
  const a = await count(binary, "proxy");
  const b = baseBinary ? await count(baseBinary, "base") : null;
  console.log(`${label}, ${calls} calls on one connection under callgrind`);
  console.log(`proxy ${a.perCall.toFixed(0)} instructions per call, server requests ${a.requests} (target 0)` +
    (b ? `\nbase  ${b.perCall.toFixed(0)} instructions per call, server requests ${b.requests}; ` +
      `proxy/base ${(a.perCall / b.perCall).toFixed(2)}` : ""));
} finally {
  chain.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(0);
