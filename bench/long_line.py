"""Times the server's answer to request lines of 40 MB against Python's C JSON
parser reading the same line, side by side in one run, the two alternately.

  python3 bench/long_line.py --server build/MorvaneMcp --root <data root> [--runs N] [--mb N]

The server is one process for the whole run; each sample is the time from the
first byte of the line written to its stdin to the whole reply read from its
stdout. Python's side is json.loads on the same text (C accelerator).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def cases(mb):
    pad = 'x' * (mb * 1024 * 1024)
    ping = lambda **members: json.dumps({'jsonrpc': '2.0', 'method': 'ping', **members}, separators=(',', ':'))
    return [
        (f'ping, {mb} MB string in params', ping(id=1, params={'pad': pad}), '{"id":1,"jsonrpc":"2.0","result":{}}'),
        (f'ping, {mb} MB string id (echoed)', ping(id=pad), '{"id":"' + pad + '","jsonrpc":"2.0","result":{}}'),
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--server', required=True)
    p.add_argument('--root', required=True)
    p.add_argument('--runs', type=int, default=7)
    p.add_argument('--mb', type=int, default=40)
    o = p.parse_args()
    if not json.decoder.c_scanstring:
        sys.exit('long_line.py: this Python has no C JSON accelerator')
    server = subprocess.Popen(
        [o.server, '--config', os.path.join(o.root, 'config.json'), '--data-root', o.root],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    while b'\xe5\xb0\xb1\xe7\xbb\xaa' not in server.stderr.readline():  # the ready line
        if server.poll() is not None:
            sys.exit('long_line.py: the server ended before its ready line')

    # The reply is read into one buffer, so that the time is the server's, not
    # that of gathering its pieces.
    buffer = bytearray((o.mb + 1) << 20)
    view = memoryview(buffer)

    def ask(line, expect):
        data = (line + '\n').encode()
        want = (expect + '\n').encode()
        t0 = time.perf_counter()
        sent = memoryview(data)
        while sent:
            sent = sent[os.write(server.stdin.fileno(), sent):]
        got = 0
        while got < len(want) and (got == 0 or buffer[got - 1] != 10):
            n = os.readv(server.stdout.fileno(), [view[got:]])
            if n == 0:
                break
            got += n
        elapsed = time.perf_counter() - t0
        return elapsed, view[:got] == want, bytes(view[:min(got, 100)])

    print(f'load average {os.getloadavg()[0]:.2f}; {o.runs} runs after one warm-up each; medians')
    print('| case | server | json.loads | server / json.loads |')
    print('|---|---|---|---|')
    for name, line, expect in cases(o.mb):
        served, parsed = [], []
        for i in range(o.runs + 1):
            ms, same, head = ask(line, expect)
            if not same:
                sys.exit(f'long_line.py: {name}: unexpected reply {head!r}')
            t0 = time.perf_counter()
            json.loads(line)
            ps = time.perf_counter() - t0
            if i > 0:
                served.append(ms)
                parsed.append(ps)
        s, j = statistics.median(served), statistics.median(parsed)
        print(f'| {name} | {s * 1000:.0f} ms | {j * 1000:.0f} ms | {s / j:.2f} × |', flush=True)
    server.stdin.close()
    server.wait()


if __name__ == '__main__':
    main()
