// The peer-to-peer side of the local rig: consensus nodes of
// p2p_peer.mjs (scenario local-chain) that serve the rig's light-client
// objects, their records in one bootstrap file for the proxy's --p2p
// backend, and the proxy arguments that point it at them on loopback.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import readline from "node:readline";
import { SignableENR } from "@chainsafe/enr";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { spawnChild, within } from "./driver.mjs";
import { freePort } from "./ports.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// One node process: `info` is its first line ({peerId, addrs, enr,
// trustedRoot, digest}), `events` every later one, with the time it
// arrived (`at`, performance.now() of this process). A live chain's node
// serves what the chain's beacon server serves at each moment.
function startNode(chain, factsFile, enrFile, extra) {
  const source = chain.live ? ["--beacon", chain.beacon.url, "--network", chain.network.dir]
    : ["--anvil", chain.anvil.url, "--facts", factsFile];
  const proc = spawnChild(process.execPath, [path.join(here, "p2p_peer.mjs"), "local-chain", ...source,
    "--enr-file", enrFile, ...extra],
  { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, P2P_PEER_DEADLINE_MS: "1800000" } });
  const events = [];
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const info = within(120000, "a consensus node's first line", new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).on("line", (line) => {
      const j = JSON.parse(line);
      if (j.peerId && !j.event) resolve(j);
      else events.push({ ...j, at: performance.now() });
    });
    exited.then((e) => reject(new Error(`consensus node exited early (${JSON.stringify(e)})`)));
  }));
  return { proc, events, exited, info };
}

// `count` nodes, started one after the other so that the bootstrap file
// holds their records in start order; `extra`, more arguments of each
// (["--lie", how]). `chain` is the frozen chain of startLocalChain or the
// live one of startLiveChain.
export async function startLcNodes(chain, dir, count = 2, extra = []) {
  const factsFile = path.join(dir, "facts.json");
  const enrFile = path.join(dir, "bootstrap.enr");
  if (chain.facts) writeFileSync(factsFile, JSON.stringify(chain.facts));
  writeFileSync(enrFile, "# the local rig's consensus nodes\n\n");
  const nodes = [];
  // A node still running 30 s after SIGTERM is killed.
  const stop = async () => {
    for (const n of nodes) {
      n.proc.kill("SIGTERM");
      await within(30000, "a consensus node's exit", n.exited).catch(() => n.proc.kill("SIGKILL"));
      await n.exited;
    }
  };
  try {
    for (let i = 0; i < count; i++) {
      const n = startNode(chain, factsFile, enrFile, extra);
      nodes.push(n);
      n.info = await n.info;
    }
  } catch (e) {
    await stop();
    throw e;
  }
  return { nodes, enrFile, stop };
}

// A bootstrap file of one record of a fresh key on loopback ports where
// nothing listens: a proxy started with it never gets a peer.
export async function deadBootstrapFile(file) {
  const enr = SignableENR.createFromPrivateKey(await generateKeyPair("secp256k1"));
  enr.ip = "127.0.0.1";
  enr.tcp = await freePort("tcp");
  enr.udp = await freePort("udp");
  writeFileSync(file, enr.encodeTxt() + "\n");
  return file;
}

// A bootstrap file of the records of `nodes`, in that order.
export function bootstrapFileOf(file, nodes) {
  writeFileSync(file, nodes.map((n) => n.info.enr).join("\n") + "\n");
  return file;
}

// The light-client arguments of a proxy whose light client follows the
// nodes of `enrFile` over the peer-to-peer network, with the rig's clock;
// its node listens on loopback only.
export async function p2pArgs(chain, exec, enrFile) {
  return [`--execution-api-url=${exec}`, `--debug-freeze-at-slot=${chain.freezeSlot}`, "--p2p",
    `--p2p-bootstrap-nodes-file=${enrFile}`, "--p2p-nat=extip:127.0.0.1", "--p2p-listen-address=127.0.0.1",
    `--p2p-tcp-port=${await freePort("tcp")}`, `--p2p-udp-port=${await freePort("udp")}`];
}

// The same for a live chain (startLiveChain): its network directory, trusted
// root and data directory, the nodes of `enrFile` in place of its beacon
// server, the wall clock.
export async function p2pLiveArgs(chain, enrFile, exec = chain.anvil.url) {
  return [...chain.proxyArgs(exec).filter((a) => !a.startsWith("--beacon-api-url=")), "--p2p",
    `--p2p-bootstrap-nodes-file=${enrFile}`, "--p2p-nat=extip:127.0.0.1", "--p2p-listen-address=127.0.0.1",
    `--p2p-tcp-port=${await freePort("tcp")}`, `--p2p-udp-port=${await freePort("udp")}`];
}
