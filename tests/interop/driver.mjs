// What every end-to-end driver shares: the step it is in, a bound on the
// whole run, the processes it started, and waits that end.
//
//   step(name)    prints "-- <name>" and makes it the step that a stop of
//                 the run names; a check of checks.mjs is named beside it
//                 while it runs (inCheck).
//   the bound     with SVP_RUN_SECONDS=<s> in the environment (each test's
//                 registration sets it, below its ctest time-out) a run
//                 still going after <s> s prints the step it is in, kills
//                 the processes it started and exits with status 124;
//                 `bound(s)` sets one from the script itself (`boundSeconds`
//                 is the one set). The variable is taken out of the
//                 environment, so that the node processes a driver starts
//                 have no bound of their own.
//   spawnChild    node's spawn, for a process that must not outlive the
//                 driver: killed when the driver exits, is stopped by a
//                 signal or reaches its bound, and by the kernel (the
//                 parent-death signal, set by setpriv) when the driver is
//                 killed outright.
//   within, until, mined   waits with a deadline that fail naming what they
//                 waited for.
//
// Only node's own modules here: hostile.mjs lists its cases (at configure
// time) without the installed packages.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";

const script = path.basename(process.argv[1] ?? "node");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- steps ----
let current = "start-up";
const running = new Set();

export function step(name) {
  current = name;
  console.log(`-- ${name}`);
}

// Runs `fn` as the check `name`: a stop meanwhile names it.
export async function inCheck(name, fn) {
  const entry = { name };
  running.add(entry);
  try {
    return await fn();
  } finally {
    running.delete(entry);
  }
}

function where() {
  const checks = [...running].map((c) => `"${c.name}"`);
  return `step "${current}"${checks.length ? `, check ${checks.join(", ")}` : ""}`;
}

// ---- child processes ----
const children = new Map();
const SETPRIV = ["/usr/bin/setpriv", "/bin/setpriv"].find((p) => existsSync(p));

export function spawnChild(cmd, args = [], options = {}) {
  let proc;
  if (!SETPRIV) proc = spawn(cmd, args, options);
  // A setpriv that changes the user clears a death signal set before it:
  // it sets the signal itself, after the change.
  else if (path.basename(cmd) === "setpriv") proc = spawn(cmd, ["--pdeathsig", "KILL", ...args], options);
  else proc = spawn(SETPRIV, ["--pdeathsig", "KILL", "--", cmd, ...args], options);
  // Named by the program a wrapper (setpriv, prlimit) runs.
  const wrapper = ["setpriv", "prlimit"].includes(path.basename(cmd));
  children.set(proc, path.basename((wrapper && args.find((a) => !a.startsWith("-"))) || cmd));
  proc.once("exit", () => children.delete(proc));
  return proc;
}

function killChildren() {
  for (const proc of children.keys()) {
    try {
      proc.kill("SIGKILL");
    } catch {}
  }
}

// What is said here goes to stderr: the node processes a driver starts
// (consensus nodes) speak a line protocol on their stdout.
process.on("exit", (code) => {
  // Node's status when the loop ran out with a top-level wait unsettled.
  if (code === 13) console.error(`${script} ended in ${where()}: nothing left to wait on, a promise never settled`);
  killChildren();
});
for (const [signal, number] of [["SIGINT", 2], ["SIGTERM", 15], ["SIGHUP", 1]]) {
  process.on(signal, () => {
    // A script with a handler of its own stops itself.
    if (process.listenerCount(signal) > 1) return;
    console.error(`${script} stopped by ${signal} in ${where()}`);
    process.exit(128 + number);
  });
}

// ---- the bound ----
let timer;
export let boundSeconds = null;

export function bound(seconds) {
  clearTimeout(timer);
  boundSeconds = seconds;
  timer = setTimeout(() => {
    const alive = [...children].map(([proc, name]) => `${name} (pid ${proc.pid})`);
    console.log(`TIMEOUT: ${script} still in ${where()} after ${seconds} s, the bound of its run; ` +
      (alive.length ? `killing ${alive.join(", ")}` : "no process of its own running"));
    process.exit(124);
  }, seconds * 1000);
  // A run that ends by itself is not held up by its bound.
  timer.unref();
}

const fromEnvironment = Number(process.env.SVP_RUN_SECONDS);
delete process.env.SVP_RUN_SECONDS;
if (fromEnvironment > 0) bound(fromEnvironment);

// ---- waits ----
// `promise`, or a failure naming `what` once `ms` have passed.
export function within(ms, what, promise) {
  let late;
  const deadline = new Promise((_, reject) => {
    late = setTimeout(() => reject(new Error(`${what}: no answer in ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(late));
}

// The first value other than null, undefined or false that `probe` gives,
// asked every `everyMs`; a failure naming `what` once `ms` have passed.
export async function until(what, probe, { ms = 60000, everyMs = 100 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value != null && value !== false) return value;
    if (Date.now() >= end) throw new Error(`${what}: not within ${ms / 1000} s`);
    await sleep(everyMs);
  }
}

// The receipt of `sent`, an ethers transaction response, asked of its
// provider until it is there; a failed transaction fails as ethers' wait()
// fails it. That wait asks once and then again only when a new block comes:
// an auto-mining node that answered the send before its receipt was there
// and has nothing more to mine makes no new block, and the wait never ends.
export async function mined(sent, what = "a transaction", { ms = 60000 } = {}) {
  const receipt = await until(`${what}: the receipt of ${sent.hash}`, () => sent.provider.getTransactionReceipt(sent.hash), { ms });
  if (receipt.status !== 1) throw new Error(`${what}: ${sent.hash} failed (status ${receipt.status})`);
  return receipt;
}
