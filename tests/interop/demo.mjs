// A short tour of the proxy on a local chain of its own: anvil, a fake
// beacon node whose signed light-client data carries anvil's block hashes,
// and the proxy syncing from it. Prints a few verified answers through
// ethers (one of them an eth_call run in the proxy's own EVM), then one
// forged answer from a lying execution server that the proxy refuses, and
// stops everything.
//
// usage: node demo.mjs <proxy binary>

import { Contract, JsonRpcProvider, formatEther } from "ethers";
import { startLocalChain } from "./local_chain.mjs";
import { bound, boundSeconds, spawnChild, step, within } from "./driver.mjs";

const [binary] = process.argv.slice(2);
// A tour that stops of itself, naming where it was, if something hangs.
if (!boundSeconds) bound(300);

function startProxy(chain, executionUrl) {
  const args = [`--execution-api-url=${executionUrl}`, `--beacon-api-url=${chain.beacon.url}`,
    `--trusted-block-root=${chain.trustedRoot}`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
    "--listen-url=http://127.0.0.1:0", "--log-level=WARN"];
  console.log(`$ sorvel_verified_proxy ${args.join(" ")}`);
  const proc = spawnChild(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  // At WARN the serving line is not logged: ask the kernel for the port.
  const port = within(60000, "the proxy's listening port", new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => (out += d));
    proc.on("exit", (c) => reject(new Error(`proxy exited ${c}:\n${out}`)));
    const look = async () => {
      const { execFileSync } = await import("node:child_process");
      try {
        const ss = execFileSync("ss", ["-ltnpH"], { encoding: "utf8" });
        const line = ss.split("\n").find((l) => l.includes(`pid=${proc.pid},`));
        if (line) return resolve(Number(line.split(/\s+/)[3].split(":").pop()));
      } catch {}
      if (proc.exitCode === null) setTimeout(look, 100);
    };
    look();
  }));
  return { proc, port };
}

async function synced(provider) {
  for (let i = 0; i < 300; i++) {
    try {
      return await provider.getBlockNumber();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error("the proxy did not sync");
}

const chain = await startLocalChain();
console.log(`local chain: anvil ${chain.anvil.url}, beacon node ${chain.beacon.url}`);
step("the proxy in front of anvil");
const honest = startProxy(chain, chain.anvil.url);
try {
  const provider = new JsonRpcProvider(`http://127.0.0.1:${await honest.port}`, 1, { staticNetwork: true });
  const f = chain.facts;
  console.log(`\nverified answers:`);
  console.log(`  block number (latest light-client header): ${await synced(provider)}`);
  console.log(`  balance of ${f.sender}: ${formatEther(await provider.getBalance(f.sender))} ETH`);
  console.log(`  storage slot 0 of ${f.contract}: ${await provider.getStorage(f.contract, 0)}`);
  const rx = await provider.getTransactionReceipt(f.call.tx);
  console.log(`  receipt of ${f.call.tx}: status ${rx.status}, ${rx.logs.length} log(s) in block ${rx.blockNumber}`);
  const logs = await provider.getLogs({ fromBlock: f.call.block, toBlock: f.latest, address: f.contract });
  console.log(`  logs of the contract: ${logs.length}, first topic ${logs[0].topics[0]}`);
  const token = new Contract(f.calls.token, f.calls.abi.Token, provider);
  console.log(`  eth_call balanceOf(${f.sender}) on the token ${f.calls.token} ` +
    `(run in the proxy's EVM over proved state): ${formatEther(await token.balanceOf(f.sender))} tokens`);
  provider.destroy();
} finally {
  honest.proc.kill("SIGTERM");
}

step("the proxy in front of a lying server");
console.log(`\na lying execution server (balances raised by one wei):`);
const liar = startProxy(chain, `${chain.liar.url}/balance`);
try {
  const provider = new JsonRpcProvider(`http://127.0.0.1:${await liar.port}`, 1, { staticNetwork: true });
  await synced(provider).catch(() => {});
  try {
    const b = await provider.getBalance(chain.facts.sender);
    console.log(`  UNEXPECTED: a forged balance passed: ${b}`);
    process.exitCode = 1;
  } catch (e) {
    console.log(`  refused: ${e.error?.message ?? e.message} (${e.error?.data ?? ""})`);
  }
  provider.destroy();
} finally {
  liar.proc.kill("SIGTERM");
  if (liar.proc.exitCode === null) await within(60000, "the proxy's exit", new Promise((r) => liar.proc.on("exit", r)));
  chain.stop();
}
console.log("\nstopped the proxy, the beacon node and anvil.");
