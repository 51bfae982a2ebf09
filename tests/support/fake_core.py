#!/usr/bin/env python3
"""A stand-in proxy core for the client's unit tests.

Speaks the core's command line: `check -c FILE`, `run -c FILE` and `release-routes` (which
appends a line to the file VLM_FAKE_CORE_RELEASES names, when set). `run` serves SOCKS5
(no authentication, CONNECT) on every mixed inbound of the file and connects directly; names
under velmora.test resolve to 127.0.0.1, as the sandbox line does. The environment variable
VLM_FAKE_CORE chooses a misbehaviour: "check-fails", "never-listens", "exit-at-once",
"no-net-admin" (a TUN inbound without the right, as the real core words it).
"""
import asyncio
import json
import os
import signal
import sys

MODE = os.environ.get("VLM_FAKE_CORE", "")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def socks(reader, writer):
    try:
        head = await reader.readexactly(2)
        await reader.readexactly(head[1])
        writer.write(b"\x05\x00")
        req = await reader.readexactly(4)
        atyp = req[3]
        if atyp == 1:
            host = ".".join(str(b) for b in await reader.readexactly(4))
        elif atyp == 3:
            n = (await reader.readexactly(1))[0]
            host = (await reader.readexactly(n)).decode()
        else:
            raw = await reader.readexactly(16)
            host = ":".join(raw[i:i + 2].hex() for i in range(0, 16, 2))
        port = int.from_bytes(await reader.readexactly(2), "big")
        target = "127.0.0.1" if host == "velmora.test" or host.endswith(".velmora.test") else host
        print(f"INFO inbound connection to {host}:{port}", flush=True)
        try:
            up_r, up_w = await asyncio.open_connection(target, port)
        except OSError:
            writer.write(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            await writer.drain()
            writer.close()
            return
        writer.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
        await writer.drain()
        await asyncio.gather(relay(reader, up_w), relay(up_r, writer))
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def run(config):
    if MODE == "exit-at-once":
        sys.exit(3)
    if MODE == "no-net-admin" and any(i.get("type") == "tun" for i in config.get("inbounds", [])):
        print("FATAL[0000] start inbound/tun[tun-in]: creating interface VelmoraNewTun needs the CAP_NET_ADMIN capability, "
              "which this process lacks; grant it once with: setcap cap_net_admin+ep " + os.path.abspath(sys.argv[0]),
              file=sys.stderr, flush=True)
        sys.exit(1)
    if MODE == "never-listens":
        await asyncio.Event().wait()
    servers = []
    for inbound in config.get("inbounds", []):
        if inbound.get("type") == "mixed":
            server = await asyncio.start_server(socks, inbound.get("listen", "127.0.0.1"), inbound["listen_port"],
                                                reuse_address=True)
            servers.append(server)
            print(f"INFO inbound/mixed[{inbound.get('tag', '')}]: tcp server started", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()


def main():
    if sys.argv[1:] == ["release-routes"]:
        record = os.environ.get("VLM_FAKE_CORE_RELEASES")
        if record:
            with open(record, "a", encoding="utf-8") as f:
                f.write("release-routes\n")
        return 0
    if len(sys.argv) != 4 or sys.argv[2] != "-c":
        print("FATAL[0000] usage: check|run -c FILE", file=sys.stderr)
        return 1
    config = load(sys.argv[3])
    if sys.argv[1] == "check":
        if MODE == "check-fails":
            print("FATAL[0000] outbounds[0].type: refused by the fake core", file=sys.stderr)
            return 1
        return 0
    if sys.argv[1] == "run":
        # Tests that end the core from outside find it by this line, never by a name pattern.
        print(f"INFO fake core pid {os.getpid()}", flush=True)
        asyncio.run(run(config))
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
