// What the load scripts that drive the proxy binary share: a JSON-RPC call,
// a proxy started against a chain and ready to answer, the CPU its threads
// spent, wrk runs in a process of their own, and medians.

import { spawn, execFile } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { promisify } from "node:util";

export async function call(url, method, params) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
  const j = await r.json();
  if (j.error) throw new Error(`${method}: ${JSON.stringify(j.error)}`);
  return j.result;
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
export const spread = (xs) => `${Math.min(...xs).toFixed(0)}..${Math.max(...xs).toFixed(0)}`;

// The proxy `binary` against the local chain `chain` (its frozen clock),
// with `extra` arguments, once it answers eth_syncing with false. Its log
// lines are drained and dropped: a full pipe would stall it under load.
export async function startProxy(binary, chain, extra = [], env = process.env) {
  const p = spawn(binary, [`--execution-api-url=${chain.anvil.url}`, `--beacon-api-url=${chain.beacon.url}`,
    `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
    "--listen-url=http://127.0.0.1:0", ...extra], { stdio: ["ignore", "pipe", "inherit"], env });
  const exited = new Promise((resolve) => p.on("exit", resolve));
  let text = "";
  const url = await Promise.race([
    new Promise((resolve) => p.stdout.on("data", (d) => {
      if (text === null) return;
      text += d;
      const m = text.match(/JSON-RPC frontend serving\s.*address=(\S+)/);
      if (m) {
        text = null;
        resolve(`http://${m[1]}`);
      }
    })),
    exited.then((code) => { throw new Error(`${binary} exited ${code} before serving`); }),
  ]);
  for (let i = 0; ; i++) {
    try {
      if ((await call(url, "eth_syncing", [])) === false) break;
    } catch (e) {
      if (i > 2000) throw e;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  return { pid: p.pid, url, stop: () => { p.kill("SIGTERM"); return exited; } };
}

// Seconds the process `pid` has spent so far on a core (`loop`: its main
// thread, the event loop; `others`: the rest of its threads together), and
// seconds its other threads spent ready to run but waiting for a core
// (`othersQueued`: what a host short of cores costs them), from each
// thread's schedstat.
export function threadCpu(pid) {
  let loop = 0, others = 0, othersQueued = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8");
    } catch {
      continue;  // the thread ended meanwhile
    }
    const [onCpu, queued] = stat.trim().split(" ").map((x) => Number(x) / 1e9);
    if (tid === String(pid)) loop += onCpu;
    else {
      others += onCpu;
      othersQueued += queued;
    }
  }
  return { loop, others, othersQueued };
}

// One wrk run in a process of its own: requests per second, and the lines
// of its report beyond the latency table (errors, and what the script's
// done() prints).
export async function wrk(url, lua, { threads = 4, connections = 8, seconds = 5 } = {}) {
  const { stdout } = await promisify(execFile)("wrk", [`-t${threads}`, `-c${connections}`, `-d${seconds}s`,
    "-s", lua, url], { maxBuffer: 1 << 20 });
  const m = stdout.match(/Requests\/sec:\s+([\d.]+)/);
  if (!m) throw new Error(`wrk gave no rate:\n${stdout}`);
  const notes = stdout.split("\n").filter((l) => /Socket errors|Non-2xx|^bad answers/.test(l)).map((l) => l.trim());
  return { rps: Number(m[1]), notes };
}

// A wrk script POSTing JSON-RPC bodies: `body` is a Lua expression of the
// body, evaluated per request, in which `n` counts this thread's requests
// and `id` is the thread's number (1, 2, ...). Every answer without a
// "result" is counted and the total printed as "bad answers N" at the end.
export function wrkScript(body) {
  return `local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
function init(args)
  n = 0
  bad = 0
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
function request()
  n = n + 1
  return wrk.format(nil, nil, nil, ${body})
end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"result"', 1, true) then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("bad answers %d\\n", total))
end
`;
}
