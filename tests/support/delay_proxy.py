"""A TCP proxy that makes a server seem far away: listens on 127.0.0.1:PORT and forwards every connection to
HOST:TARGET_PORT, holding each piece DELAY_MS / 2 milliseconds in each direction (DELAY_MS is the round trip it
adds). Prints "listening" once it takes connections, and "connection N answered" when the server's first bytes on
the Nth connection reach it (the client's next flight is then a round trip away); runs until it is ended."""
import asyncio
import sys

port, host, target_port, delay = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]) / 2000


connections = 0


async def carry(reader, writer, number=0):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if number:
                print('connection %d answered' % number, flush=True)
                number = 0
            loop.call_later(delay, writer.write, data)
    except OSError:
        pass
    loop.call_later(delay, lambda: writer.can_write_eof() and not writer.is_closing() and writer.write_eof())


async def serve(client_reader, client_writer):
    global connections
    connections += 1
    number = connections
    try:
        server_reader, server_writer = await asyncio.open_connection(host, target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(carry(client_reader, server_writer), carry(server_reader, client_writer, number))
    await asyncio.sleep(delay * 2)
    client_writer.close()
    server_writer.close()


async def main():
    server = await asyncio.start_server(serve, '127.0.0.1', port)
    print('listening', flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
