// Compiles contracts/CallTargets.sol with the solc npm package (its own
// compiler build, nothing downloaded) and deploys the call targets on a
// local chain.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import solc from "solc";
import { ContractFactory } from "ethers";
import { mined } from "./driver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function compileCallTargets() {
  const input = {
    language: "Solidity",
    sources: { "CallTargets.sol": { content: readFileSync(path.join(here, "contracts/CallTargets.sol"), "utf8") } },
    settings: { evmVersion: "prague", optimizer: { enabled: true, runs: 200 },
      outputSelection: { "*": { "*": ["abi", "evm.bytecode.object"] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors ?? []).filter((e) => e.severity === "error");
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  const c = out.contracts["CallTargets.sol"];
  const pick = (name) => ({ abi: c[name].abi, bytecode: "0x" + c[name].evm.bytecode.object });
  return { Token: pick("Token"), Reader: pick("Reader"), Slots: pick("Slots"), Vault: pick("Vault"),
    BlockProbe: pick("BlockProbe") };
}

// Deploys Token (supply 10^24 to the wallet), Reader, Slots and Vault (100
// to the wallet) with `wallet`, each in a block of its own, the next nonce
// taken from `nonceRef.value`; with `blockProbe`, BlockProbe before them.
export async function deployCallTargets(wallet, nonceRef, { blockProbe = false } = {}) {
  const art = compileCallTargets();
  const deploy = async (name, args = [], overrides = {}) => {
    const f = new ContractFactory(art[name].abi, art[name].bytecode, wallet);
    const c = await f.deploy(...args, { ...overrides, nonce: nonceRef.value++ });
    // Its receipt polled: the node mines each as it takes it, and ethers'
    // own wait may then never look again (see `mined`).
    await mined(c.deploymentTransaction(), `deploying ${name}`);
    return (await c.getAddress()).toLowerCase();
  };
  const probe = blockProbe ? await deploy("BlockProbe") : undefined;
  const token = await deploy("Token", [10n ** 24n]);
  const reader = await deploy("Reader");
  const slots = await deploy("Slots", [], { gasLimit: 20_000_000n });
  const vault = await deploy("Vault");
  return { token, reader, slots, vault, probe,
    abi: { Token: art.Token.abi, Reader: art.Reader.abi, Slots: art.Slots.abi, Vault: art.Vault.abi,
      BlockProbe: art.BlockProbe.abi } };
}
