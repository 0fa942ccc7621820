// What each read of a new user costs a provider 50 ms away: the reads of
// tests/interop/round_trips.mjs, each on a fresh proxy behind a relay that
// holds every byte 25 ms each way (tests/interop/latency_relay.mjs), cold
// then again at the same head (warm). Prints per read the round trips,
// requests (calls) and new connections cold, the round trips warm, the
// cold and warm ms, and the same call sent straight to the server through
// the relay (1 round trip, about 52 ms), as a Markdown table.
//
// usage: node bench/round_trips.mjs <proxy binary> [--delay-ms=25] [--jobs=1] [--only=substring] [--ws]
//   [--methods]
// One read at a time by default, so that the times are not each other's;
// --ws has the proxy reach the server over WebSocket (the direct call stays
// HTTP); --methods prints what each read asked.

import { roundTripChain, roundTripReads, measureRead, inParallel } from "../tests/interop/round_trips_rig.mjs";

const args = process.argv.slice(2);
const binary = args.find((a) => !a.startsWith("--"));
const opt = (name, dflt) => args.find((a) => a.startsWith(`--${name}=`))?.split("=")[1] ?? dflt;
if (!binary) {
  console.error("usage: node bench/round_trips.mjs <proxy binary> [--delay-ms=25] [--jobs=1] [--only=substring] " +
    "[--ws] [--methods]");
  process.exit(2);
}
const delayMs = Number(opt("delay-ms", "25"));
const jobs = Number(opt("jobs", "1"));
const only = opt("only", "");
const ws = args.includes("--ws");

const chain = await roundTripChain();
try {
  const reads = roundTripReads().filter((r) => r.name.includes(only));
  const rows = await inParallel(reads, jobs, (row) => measureRead(binary, chain, row, { delayMs, ws }));
  console.log(`\nOne provider ${2 * delayMs} ms away (${delayMs} ms each way${ws ? ", over WebSocket" : ""}), a fresh ` +
    "proxy per read:\n");
  console.log("| read | round trips cold | warm | requests (calls) cold | new connections | ms cold | ms warm | " +
    "direct: round trips, ms | answer as the server's |");
  console.log("|---|---|---|---|---|---|---|---|---|");
  for (const m of rows) {
    const c = m.cold.counts;
    console.log(`| ${m.row.name} | ${c.roundTrips} | ${m.warm.counts.roundTrips} | ${c.requests} (${c.calls}) | ` +
      `${c.connections} | ${Math.round(m.cold.ms)} | ${Math.round(m.warm.ms)} | ` +
      `${m.direct.counts.roundTrips}, ${Math.round(m.direct.ms)} | ${m.same.cold && m.same.warm ? "yes" : "NO"} |`);
  }
  if (args.includes("--methods")) {
    for (const m of rows) console.log(`${m.row.name}: cold ${JSON.stringify(m.cold.counts.methods)} warm ` +
      `${JSON.stringify(m.warm.counts.methods)}`);
  }
} finally {
  chain.stop();
}
process.exit(0);
