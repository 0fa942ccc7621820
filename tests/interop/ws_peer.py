"""Interop peer for the WebSocket tests, over Debian's python3-websockets.

  python3 ws_peer.py server [deflate]
    An echo server on 127.0.0.1:0; prints "port N". A text message
    "close:CODE:REASON" makes it close with that code and reason.
  python3 ws_peer.py client URL [deflate] [server-closes] [cafile=PATH]
    Runs the scenario against an echo server at URL; prints "OK" with the
    close code and reason, or "FAIL ..." at the first mismatch.
"""
import asyncio
import os
import sys

import websockets

MiB = 1024 * 1024


def log(*a):
    print(*a, flush=True)


async def echo(ws, path=None):
    try:
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("close:"):
                _, code, reason = msg.split(":", 2)
                await ws.close(int(code), reason)
                break
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    log(f"closed {ws.close_code} {ws.close_reason} ext={[e.name for e in ws.extensions]}")


async def serve(deflate):
    async with websockets.serve(echo, "127.0.0.1", 0, compression="deflate" if deflate else None,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        log(f"port {port}")
        await asyncio.Future()


async def client(url, deflate, server_closes, cafile=None):
    ctx = None
    if cafile:
        import ssl
        ctx = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(url, compression="deflate" if deflate else None, max_size=None,
                                  ping_interval=None, ssl=ctx) as ws:
        names = [e.name for e in ws.extensions]
        if deflate and "permessage-deflate" not in names:
            return f"FAIL no deflate: {names}"
        for n in [0, 1, 125, 126, 65535, 65536, MiB, 8 * MiB]:
            for binary in (True, False):
                payload = os.urandom(n) if binary else "é" * (n // 2) + "x" * (n % 2)
                await ws.send(payload)
                got = await ws.recv()
                if type(got) is not type(payload) or got != payload:
                    return f"FAIL size {n} binary={binary}"
        await ws.send(["frag", "men", "ted"])
        got = await ws.recv()
        if got != "fragmented":
            return f"FAIL fragmented: {got!r}"
        pong = await ws.ping(b"hi there")
        await asyncio.wait_for(pong, 10)
        if server_closes:
            await ws.send("close:4002:server")
            await ws.wait_closed()
        else:
            await ws.close(4000, "client done")
        return f"OK {ws.close_code} {ws.close_reason} ext={names}"


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "server":
        asyncio.run(serve("deflate" in rest))
    else:
        url = rest[0]
        cafile = next((a[len("cafile="):] for a in rest if a.startswith("cafile=")), None)
        log(asyncio.run(client(url, "deflate" in rest, "server-closes" in rest, cafile)))


if __name__ == "__main__":
    main()
