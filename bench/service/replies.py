#!/usr/bin/python3
# Asks a running service about COUNT numbers made from make-numbers.py's templates, the same ones the
# load runs' "distinct" mix asks first, and prints each request body and the reply, one per line.
# Two builds' outputs compared with cmp show whether a change kept every reply byte for byte.
#   replies.py PORT CA_FILE TEMPLATES COUNT
import http.client
import ssl
import sys

SPREAD = 7919  # as check-phone-number.lua


def main():
    port, ca, templates_path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    templates = []
    with open(templates_path) as f:
        for line in f:
            region, head, tail = line.split()
            templates.append((region, head, int(tail)))
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    out = sys.stdout
    for g in range(count):
        region, head, width = templates[g % len(templates)]
        tail = (g // len(templates) * SPREAD) % 10 ** width
        body = f"country_code={region}&phone_number={head}{tail:0{width}d}"
        connection.request("POST", "/api/check-phone-number", body,
                           {"Content-Type": "application/x-www-form-urlencoded"})
        reply = connection.getresponse()
        out.write(f"{body}\t{reply.status}\t{reply.read().decode()}\n")


if __name__ == "__main__":
    main()
