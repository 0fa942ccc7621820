// A second client that asks eth_chainId, one call after another on its own
// connection, until stopped: its slowest answer is what a client beside a
// busy proxy waits at worst. In the caller's process, `chainIdLoop`; as a
// process of its own (`node chain_id_probe.mjs <url>`), so that the
// caller's own load does not delay it, it prints "ready" once its first
// call is answered (a fresh process's first call also compiles the HTTP
// client: it is not counted), runs until its stdin closes and then prints
// {answered, slowestMs, failure} as one JSON line.

import { fileURLToPath } from "node:url";
import { spawnChild, within } from "./driver.mjs";

// Runs until `state.running` turns false or a call fails; fills `state`.
// `onFirst`, when given, is called once the first call is answered, which
// then counts in `answered` but not in `slowestMs`.
export async function chainIdLoop(url, state, onFirst = null) {
  state.answered = 0;
  state.slowestMs = 0;
  state.failure = null;
  while (state.running) {
    const t = performance.now();
    try {
      const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }),
        signal: AbortSignal.timeout(20000) });
      const j = await r.json();
      if (j.result !== "0x1") throw new Error(JSON.stringify(j));
      if (state.answered++ === 0 && onFirst) onFirst();
      else state.slowestMs = Math.max(state.slowestMs, Math.round(performance.now() - t));
    } catch (e) {
      state.failure = String(e);
      return;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The same client in a node process of its own, as a real second client
// would be; resolves once its first call is answered, to a function that
// stops it and resolves to {answered, slowestMs, failure}. Either step
// fails when the process does not get there within 30 s.
export async function chainIdProbeProcess(url) {
  const child = spawnChild(process.execPath, [fileURLToPath(import.meta.url), url], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const ready = new Promise((resolve) => child.stdout.on("data", (d) => {
    out += d;
    if (out.startsWith("ready\n")) resolve();
  }));
  try {
    await within(30000, "the second client's process: its first answer", Promise.race([ready, exited]));
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(`${e.message}: ${out}`);
  }
  return async () => {
    child.stdin.end();
    let code;
    try {
      code = await within(30000, "the second client's process: its end", exited);
    } catch (e) {
      child.kill("SIGKILL");
      throw new Error(`${e.message}: ${out}`);
    }
    if (code !== 0) throw new Error(`the second client's process ended ${code}: ${out}`);
    return JSON.parse(out.slice("ready\n".length));
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const state = { running: true };
  process.stdin.on("data", () => {});
  process.stdin.on("end", () => { state.running = false; });
  await chainIdLoop(process.argv[2], state, () => process.stdout.write("ready\n"));
  process.stdout.write((state.answered === 0 ? "ready\n" : "") + JSON.stringify({ answered: state.answered, slowestMs: state.slowestMs, failure: state.failure }) + "\n");
}
