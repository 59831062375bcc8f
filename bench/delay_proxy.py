"""A TCP proxy on 127.0.0.1 that stands for a far-away player: every byte reaches the
other side half a round trip after it was sent, and a new connection costs one round
trip before its first bytes leave, as a TCP handshake does. Bandwidth is not limited.

    python3 delay_proxy.py TARGET_PORT RTT_MS

prints the port it listens on as its first line, then serves until it is terminated.
Started by bench/bench.py.
"""

import asyncio
import signal
import socket
import sys
import time


async def forward(reader, writer, one_way, not_before):
    """Copies `reader` to `writer`, each piece `one_way` seconds after it came in (and
    not before `not_before`), in order, then passes the end on."""
    queue = asyncio.Queue()

    async def receive():
        try:
            while True:
                data = await reader.read(256 * 1024)
                queue.put_nowait((time.monotonic(), data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((time.monotonic(), b""))

    async def send():
        try:
            while True:
                arrived, data = await queue.get()
                wait = max(arrived, not_before) + one_way - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), send())


async def serve(target_port, rtt):
    one_way = rtt / 2

    async def connection(client_reader, client_writer):
        accepted = time.monotonic()
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake: the client's first bytes leave one round trip after it connected.
        await asyncio.gather(forward(client_reader, server_writer, one_way, accepted + rtt),
                             forward(server_reader, client_writer, one_way, 0))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(connection, "127.0.0.1", 0, backlog=512)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


def main():
    target_port, rtt_ms = int(sys.argv[1]), float(sys.argv[2])
    asyncio.run(serve(target_port, rtt_ms / 1000))


if __name__ == "__main__":
    main()
