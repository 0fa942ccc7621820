// Loopback ports that fail as a network does, for the rigs' servers out of
// reach: one held bound and not listening (a connection to it is refused,
// and no other program of a parallel run can take it meanwhile), and one
// whose host has gone dark (it drops the connection's packets, no reset:
// a connection to it hangs). Node cannot bind a socket without listening,
// nor listen without accepting, so a small Python process holds them.
//
// The dark port is a listening socket with a backlog of none whose one
// place is taken by a connection never accepted: the kernel drops every
// later SYN, as a firewall's DROP rule does.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import net from "node:net";

const HOLDER = String.raw`
import socket, sys
held = []
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(words[1]) if len(words) > 1 else 0))
        if words[0] == "dark":
            s.listen(0)
            filler = socket.create_connection(s.getsockname())
            held.append(filler)
    except OSError as e:
        print("error", e, flush=True)
        continue
    held.append(s)
    print("port", s.getsockname()[1], flush=True)
`;

let holder = null;
let lines = null;
// Why the holder could not run (python3 missing, say): every ask fails
// with it instead of the rig dying on an unhandled event.
let holderFailed = null;
function ask(command) {
  if (!holder) {
    holder = spawn("python3", ["-u", "-c", HOLDER], { stdio: ["pipe", "pipe", "inherit"] });
    holder.on("error", (e) => {
      holderFailed ??= `cannot run python3, which holds the rig's refusing and dark ports: ${e.message}`;
    });
    // A holder that never started or has ended takes no writes.
    holder.stdin.on("error", () => {});
    lines = createInterface({ input: holder.stdout })[Symbol.asyncIterator]();
  }
  if (holderFailed) return Promise.reject(new Error(`tcp_holes: ${command}: ${holderFailed}`));
  holder.stdin.write(command + "\n");
  return lines.next().then(({ value }) => {
    const [word, rest] = [value?.split(" ")[0], value?.slice(value.indexOf(" ") + 1)];
    if (word !== "port") throw new Error(`tcp_holes: ${command}: ${value ?? holderFailed ?? "the holder ended"}`);
    return Number(rest);
  });
}

// A loopback port held bound, not listening, until `closeHoles`.
export const refusingPort = () => ask("refuse");

// A loopback port whose host drops every packet of a new connection.
export const darkPort = () => ask("dark");

// A relay on loopback to `target` (host:port of a server of the rig) whose
// host goes dark or whose server goes away on cue: { url, port, dark(),
// gone(), close() }. `dark()` stops passing
// bytes on the connections it has (they stay open, silent) and puts a
// dark port in place of its listener, at the same port.
export async function relayThatGoesDark(target) {
  const [host, port] = [target.hostname, Number(target.port)];
  const conns = new Set();
  let silent = false;
  const server = net.createServer((inbound) => {
    const outbound = net.connect(port, host);
    conns.add(inbound);
    conns.add(outbound);
    inbound.on("data", (d) => silent || outbound.write(d));
    outbound.on("data", (d) => silent || inbound.write(d));
    const end = () => {
      if (silent) return;
      inbound.destroy();
      outbound.destroy();
    };
    inbound.on("close", end);
    outbound.on("close", end);
    inbound.on("error", () => {});
    outbound.on("error", () => {});
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const own = server.address().port;
  return {
    url: `http://127.0.0.1:${own}`,
    port: own,
    async dark() {
      silent = true;
      // The listener ends at once; its callback would wait for the
      // connections, which stay.
      server.close();
      await new Promise((r) => setTimeout(r, 50));
      await ask(`dark ${own}`);
    },
    // The server goes away: its connections end, and its port is held
    // bound, not listening, so that a new connection is refused.
    async gone() {
      silent = true;
      for (const c of conns) c.destroy();
      server.close();
      await new Promise((r) => setTimeout(r, 50));
      await ask(`refuse ${own}`);
    },
    close() {
      for (const c of conns) c.destroy();
      if (server.listening) server.close();
    },
  };
}

// Ends the process that holds the ports.
export function closeHoles() {
  holder?.kill();
  holder = null;
}
