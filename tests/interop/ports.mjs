// Loopback ports for the test rigs that must name a port before a program
// binds it, or bind one again later: drawn below the kernel's ephemeral
// range, where no bind to port 0 and no outgoing connection of the
// parallel tests is handed one in between.

import { createServer } from "node:net";
import { createSocket } from "node:dgram";
import { readFileSync } from "node:fs";
import { randomInt } from "node:crypto";

// A loopback port free at the time of asking, for TCP or UDP, for a
// record or an argument that must name its port before the program binds
// it. It is drawn below the kernel's ephemeral range: a port from there
// (bind to 0, or any outgoing connection of the parallel tests) may be
// handed to another program in between, and the proxy then fails with
// "Address already in use". Ports of this process are not handed twice.
const handedPorts = new Set();
function ephemeralLow() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}
const portFloor = 20000;
const portCeiling = Math.max(portFloor + 1000, ephemeralLow());
const bindsOn = (kind, port) => new Promise((resolve) => {
  const s = kind === "udp" ? createSocket("udp4") : createServer();
  s.once("error", () => resolve(false));
  const close = () => s.close(() => resolve(true));
  if (kind === "udp") s.bind(port, "127.0.0.1", close);
  else s.listen(port, "127.0.0.1", close);
});
export async function freePort(kind) {
  const span = portCeiling - portFloor;
  const start = randomInt(span);
  for (let n = 0; n < span; n++) {
    const port = portFloor + ((start + n) % span);
    const key = `${kind}/${port}`;
    if (handedPorts.has(key) || !(await bindsOn(kind, port))) continue;
    handedPorts.add(key);
    return port;
  }
  throw new Error(`no free ${kind} port on loopback in ${portFloor}-${portCeiling - 1}`);
}

// `server` (a node:net or node:http server) listening on loopback at a port
// of freePort, which it may close and listen on again: a port from the
// ephemeral range may be another program's by then. Resolves to the port.
export async function listenBelowEphemeral(server) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort("tcp");
    const listened = await new Promise((resolve) => {
      const failed = (e) => resolve(e);
      server.once("error", failed);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", failed);
        resolve(null);
      });
    });
    if (listened === null) return port;
    // Another test's pick of the same port, in between: another port.
    if (listened.code !== "EADDRINUSE" || attempt >= 20) throw listened;
  }
}
