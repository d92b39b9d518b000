#!/usr/bin/env python3
"""Differential test: the program and the flex-built peer on thousands of generated inputs
that lean on the grammar's corners, and on files of random bytes, with and without -v.
Every output byte and the exit status must agree.

usage: diff_test.py LEXER PEER [COUNT]
"""

import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
import zlib

LEXER, PEER = sys.argv[1], sys.argv[2]
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 3000

FRAGMENTS = [
    b"print", b"int", b"string", b"printx", b"intt", b"strings", b"Print", b"INT", b"prin",
    b"x", b"y1", b"a_b", b"Zz9", b"x//c", b"x/y", b"a.b", b'a"b',
    b"0", b"42", b"007", b"12ab", b"3\"", b"4/", b"5_", b"99999999999999999999",
    b"/", b"//", b"/*", b"/ ", b"// comment\n", b"//\r\n", b"///x\n",
    b'"s"', b'""', b'"a b;c//d"', b'"cut\n', b'"\\"', b'"\x00\xff"',
    b";", b"(", b")", b"+", b"-", b"*", b"=",
    b" ", b"  ", b"\t", b"\n", b"\r\n", b"\v", b"\f", b"\r",
    b"\x00", b"\x80", b"\xff", b"#", b",", b"_", b"!", b"\\",
]
SAFE = [f for f in FRAGMENTS if f not in (b"/", b"/*", b"/ ", b"12ab", b"3\"", b"4/", b"5_",
                                          b'"cut\n', b"\x00", b"\x80", b"\xff", b"#", b",",
                                          b"_", b"!", b"\\")]


def corner_input(rng):
    """Mostly well-formed statements, so that the run gets far, with a corner or an error
    at a random place and sometimes a cut at the end."""
    parts = []
    for _ in range(rng.randrange(1, 60)):
        parts.append(rng.choice(SAFE if rng.random() < 0.9 else FRAGMENTS))
        if rng.random() < 0.5:
            parts.append(rng.choice([b" ", b"\n", b"", b"\r\n", b"\t"]))
    data = b"".join(parts)
    r = rng.random()
    if r < 0.1:
        data += b'"unterminated'
    elif r < 0.15:
        data += b"/"
    elif r < 0.2:
        data += b"// last comment without a line end"
    return data


def random_bytes(rng):
    alphabet = rng.choice([None, b"ab01 \n;\"/=+-*()\x00\xff\r"])
    n = rng.randrange(0, 3000)
    if alphabet is None:
        return bytes(rng.randrange(256) for _ in range(n))
    return bytes(rng.choice(alphabet) for _ in range(n))


def run(program, args, data, env=None):
    p = subprocess.run([program] + args, input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stdout, p.stderr


def compare(data):
    """Through a pipe, and as a named file cut into ranges of a few bytes that every core
    scans at once, so that errors fall in the first, a middle or the last range."""
    with tempfile.NamedTemporaryFile(prefix="lexer-diff-") as f:
        f.write(data)
        f.flush()
        crc = zlib.crc32(data)
        ranges = str(1 + crc % 40)
        # Half of them with the byte loops rather than the vector scan; the vector scan's
        # stretches of one to three chunks, so that runs and comments cross their ends.
        env = dict(os.environ,
                   LEXER_TUNING="from=0,threads=3,range=%s,listing=%d,piece=%d,scalar=%d,stretch=%d"
                   % (ranges, crc % 97, 1 + crc % 5, crc // 97 % 2, 1 + crc // 194 % 3))
        for args in ([], ["-v"]):
            want = run(PEER, args, data)
            got = run(LEXER, args, data)
            if got != want:
                return data, args, got, want
            got = run(LEXER, args + [f.name], b"", env)
            if got != want:
                return data, args + [f.name, f"ranges of {ranges}"], got, want
    return None


def main():
    rng = random.Random(20261222)
    inputs = [corner_input(rng) for _ in range(COUNT)]
    inputs += [random_bytes(rng) for _ in range(COUNT // 10)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        failures = [f for f in pool.map(compare, inputs) if f is not None]
    for data, args, got, want in failures[:5]:
        print(f"mismatch with args {args} on input {data!r}")
        print(f"  lexer: status {got[0]}, stdout {got[1][:300]!r}, stderr {got[2]!r}")
        print(f"  peer:  status {want[0]}, stdout {want[1][:300]!r}, stderr {want[2]!r}")
    passed = len(inputs) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
