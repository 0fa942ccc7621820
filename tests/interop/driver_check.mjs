// The drivers' own safety net (driver.mjs) at work: a run that hangs ends at
// its bound naming its step and check, a run stopped by a signal says where
// it was, and neither leaves a process it started behind, not even when it
// is killed outright; `mined` gets a receipt that a node made without any
// new block to follow, and fails naming what it waited for.
//
// usage: node driver_check.mjs
// Exits 0 when every check passed; prints each failed check.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { check, finish } from "./checks.mjs";
import { mined, within } from "./driver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Running, and not a zombie waiting for its new parent to reap it.
const alive = (pid) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, "utf8"));
  } catch {
    return false;
  }
};

const isSleep = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "sleep";
  } catch {
    return false;
  }
};

// A driver that starts a child (sleep) and then hangs in a check; its
// output and exit once `act(proc, childPid)` has done its part.
const HANGING = `
  import { spawnChild, step } from ${JSON.stringify(new URL("./driver.mjs", import.meta.url).href)};
  import { check } from ${JSON.stringify(new URL("./checks.mjs", import.meta.url).href)};
  step("the step that hangs");
  const child = spawnChild("sleep", ["600"], { stdio: "ignore" });
  console.log("child " + child.pid);
  await check("the check that hangs", () => new Promise(() => setInterval(() => {}, 1000)));
`;
async function hangingDriver(env, act) {
  const proc = spawn(process.execPath, ["--input-type=module", "-e", HANGING], { stdio: ["ignore", "pipe", "pipe"], env });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const childPid = Number((await within(30000, "the driver's child", (async () => {
    for (;;) {
      const m = out.match(/child (\d+)/);
      if (m) return m[1];
      await sleep(20);
    }
  })())));
  // The child's death signal is set by setpriv before it becomes the
  // program it runs: a driver killed before that, on a loaded machine, would
  // leave a child that no signal was ever set for.
  await within(30000, "the driver's child running sleep", (async () => {
    while (!isSleep(childPid)) await sleep(20);
  })());
  await act(proc);
  const exit = await within(30000, "the driver's exit", exited);
  // The kernel's parent-death signal may take a moment to be delivered.
  for (let i = 0; i < 100 && alive(childPid); i++) await sleep(50);
  return { exit, out, childLeft: alive(childPid) };
}

const stops = [
  ["its bound", { SVP_RUN_SECONDS: "2" }, async () => {}, { code: 124, signal: null },
    /TIMEOUT: .* still in step "the step that hangs", check "the check that hangs" after 2 s.*killing sleep \(pid \d+\)/],
  ["SIGTERM", {}, async (p) => p.kill("SIGTERM"), { code: 143, signal: null },
    /stopped by SIGTERM in step "the step that hangs", check "the check that hangs"/],
  ["SIGINT", {}, async (p) => p.kill("SIGINT"), { code: 130, signal: null }, /stopped by SIGINT in step "the step that hangs"/],
  ["SIGKILL", {}, async (p) => p.kill("SIGKILL"), { code: null, signal: "SIGKILL" }, null],
];
for (const [how, env, act, exit, said] of stops) {
  await check(`a hanging driver stopped by ${how}: ${said ? "says where it was, " : ""}leaves no child behind`, async () => {
    const r = await hangingDriver({ ...process.env, SVP_RUN_SECONDS: "", ...env }, act);
    assert.deepEqual(r.exit, exit, r.out);
    if (said) assert.match(r.out, said);
    assert.equal(r.childLeft, false, "the child still runs");
  });
}

// A provider as ethers' is: a transaction response's provider answers its
// receipt; here the first answers are null (the node answered the send
// before its receipt was there) and no block ever follows.
const provider = (receipts) => ({ getTransactionReceipt: async () => receipts.shift() ?? null });
const sent = (receipts) => ({ hash: "0x" + "ab".repeat(32), provider: provider(receipts) });
await check("mined: the receipt that comes after a null, with no block to follow", async () => {
  const receipt = { status: 1, blockNumber: 7 };
  assert.equal(await mined(sent([null, null, receipt]), "a send", { ms: 5000 }), receipt);
});
await check("mined: a failed transaction and a receipt that never comes fail naming what was waited for", async () => {
  await assert.rejects(mined(sent([{ status: 0 }]), "a send", { ms: 5000 }), /^Error: a send: 0xabab.* failed \(status 0\)$/);
  await assert.rejects(mined(sent([]), "a send", { ms: 300 }), /^Error: a send: the receipt of 0xabab.*: not within 0.3 s$/);
});
finish();
