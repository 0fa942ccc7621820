// Start to correct-for-good of the proxy on a live local chain of 1 s
// slots (tests/interop/local_chain.mjs), its trusted root 0, 1 and 16
// sync-committee periods behind the head, over loopback: a client polls
// eth_getBalance back to back from the proxy's spawn; the figure is the time
// of the first correct answer after which every answer was correct. Prints
// one line per root beside its target.
//
// usage: node bench/proxy_catchup.mjs <proxy binary> [--slot-seconds=N] [periods behind ...]
// (12 s slots, as mainnet's, show what a round a slot apart costs.)

import { startLiveChain } from "../tests/interop/local_chain.mjs";
import { pollFromStart, correctForGood, devAccount } from "../tests/interop/catchup.mjs";
import { startProxy, stopProxy, result } from "../tests/interop/proxy_process.mjs";

const [binary, ...args] = process.argv.slice(2);
const slotSeconds = Number(args.find((a) => a.startsWith("--slot-seconds="))?.split("=")[1] ?? 1);
const rest = args.filter((a) => !a.startsWith("--"));
if (!binary) {
  console.error("usage: node bench/proxy_catchup.mjs <proxy binary> [--slot-seconds=N] [periods behind ...]");
  process.exit(2);
}
const roots = rest.length ? rest.map(Number) : [0, 1, 16];
const TARGET_MS = 500;

for (const periodsBehind of roots) {
  const chain = await startLiveChain({ slotSeconds, periodsBehind });
  try {
    const address = devAccount(7).address;
    const balance = await result(chain.anvil.url, "eth_getBalance", [address, "latest"]);
    const since = Date.now();
    const p = startProxy(binary, chain.proxyArgs());
    const urls = await p.ready;
    const answers = await pollFromStart(urls.http, "eth_getBalance", [address, "latest"], (r) => r === balance,
      { since, forMs: Math.max(3000, 2500 * slotSeconds) });
    await stopProxy(p);
    const good = correctForGood(answers);
    const first = answers.find((a) => a.kind === "correct");
    const refusedAfterCorrect = first ? answers.slice(answers.indexOf(first)).filter((a) => a.kind !== "correct").length : 0;
    console.log(`start to correct-for-good, root ${String(periodsBehind).padStart(2)} periods behind: ` +
      `${good ? good.at + " ms" : "never"} (target <= ${TARGET_MS} ms); first correct ` +
      `${first ? first.at + " ms" : "none"}; refused after the first correct: ${refusedAfterCorrect}; ` +
      `${answers.length} answers, ${slotSeconds} s slots`);
  } finally {
    await chain.stop();
  }
}
