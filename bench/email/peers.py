#!/usr/bin/env python3
"""A DNS responder and an SMTP peer on 127.0.0.1 for the e-mail benchmark.

DNS: every MX question gets "10 mx.<name>", every A question 127.0.0.1. SMTP: accepts any sender
and the mailbox "ann", refuses the others with 550. Prints "DNS <port> SMTP <port>" once both
listen, then serves until killed.
"""
import asyncio
import struct


class Dns(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        if len(data) < 17:
            return
        at, labels = 12, []
        while at < len(data) and data[at]:
            labels.append(data[at + 1:at + 1 + data[at]])
            at += data[at] + 1
        qtype = struct.unpack(">H", data[at + 1:at + 3])[0]
        question = data[12:at + 5]
        records = []
        if qtype == 15:
            name = bytes([2]) + b"mx" + b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
            records.append(struct.pack(">H", 10) + name)
        elif qtype == 1:
            records.append(bytes([127, 0, 0, 1]))
        reply = data[:2] + struct.pack(">HHHHH", 0x8180, 1, len(records), 0, 0) + question
        for rdata in records:
            reply += struct.pack(">HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
        self.transport.sendto(reply, address)


async def smtp(reader, writer):
    writer.write(b"220 bench ESMTP\r\n")
    while line := await reader.readline():
        verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper().strip()
        if verb == b"EHLO":
            writer.write(b"250-bench\r\n250 8BITMIME\r\n")
        elif verb == b"RCPT":
            writer.write(b"250 ok\r\n" if b"<ann@" in line else b"550 5.1.1 no such user\r\n")
        elif verb == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()


async def main():
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(Dns, local_addr=("127.0.0.1", 0))
    server = await asyncio.start_server(smtp, "127.0.0.1", 0)
    print(f"DNS {transport.get_extra_info('sockname')[1]} SMTP {server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
