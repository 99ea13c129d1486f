#!/usr/bin/env python3
"""Our CPU reference of Autolykos v2 against an independent one written from the algorithm's
public definition (standard library only).

Usage: autolykos_reference_test.py ORACLE FIXTURE [--seed S]

ORACLE answers one query per line on standard input from the C++ reference:
  n HEIGHT                       -> N(HEIGHT) in decimal
  element INDEX HEIGHT           -> the element, 64 hex digits
  hit MESSAGE NONCE HEIGHT [N]   -> the hit, 64 hex digits
FIXTURE is a stored case with a hit known from outside this project; the reference below
must reproduce it before it is trusted as an oracle.
"""

import argparse
import hashlib
import json
import random
import subprocess
import sys
import unittest

# ---- the independent reference ----------------------------------------------------------

N_BASE = 1 << 26
INCREASE_START = 614400
INCREASE_PERIOD = 51200
INCREASE_STOP = 4198400
K = 32

# M: the numbers 0..1023, each an 8-byte big-endian integer.
M = b"".join(i.to_bytes(8, "big") for i in range(1024))


def blake2b256(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def table_size(height):
    """N grows by 5 % (integer arithmetic, divide first) every period from the start height,
    and stops growing at the stop height."""
    h = min(height, INCREASE_STOP)
    if h < INCREASE_START:
        return N_BASE
    n = N_BASE
    for _ in range((h - INCREASE_START) // INCREASE_PERIOD + 1):
        n = n // 100 * 105
    return n


def element(index, height):
    """r(j) = Blake2b256(j || h || M) without its first byte, as an unsigned integer."""
    digest = blake2b256(index.to_bytes(4, "big") + height.to_bytes(4, "big") + M)
    return int.from_bytes(digest[1:], "big")


def indexes(seed, n):
    """k indices: 4-byte big-endian windows of the seed's digest, the digest extended by its
    own first 3 bytes, each taken modulo N."""
    digest = blake2b256(seed)
    extended = digest + digest[:3]
    return [int.from_bytes(extended[i : i + 4], "big") % n for i in range(K)]


def hit(message, nonce, height, n=None):
    if n is None:
        n = table_size(height)
    i = int.from_bytes(blake2b256(message + nonce)[24:], "big") % n
    e = element(i, height).to_bytes(31, "big")
    total = sum(element(j, height) for j in indexes(e + message + nonce, n))
    return blake2b256(total.to_bytes(32, "big"))


# ---- cases --------------------------------------------------------------------------------

UINT32_MAX = (1 << 32) - 1


def step_ranges():
    """Every height range with one table size: before the growth, each growth period, and
    everything from the stop height to the largest height."""
    ranges = [(0, INCREASE_START - 1)]
    first = INCREASE_START
    while first < INCREASE_STOP:
        ranges.append((first, first + INCREASE_PERIOD - 1))
        first += INCREASE_PERIOD
    ranges.append((INCREASE_STOP, UINT32_MAX))
    return ranges


def heights_of(rng, low, high):
    """The two ends of a range and two heights inside it."""
    return [low, high, rng.randint(low, high), rng.randint(low, high)]


def heights_past_the_stop(rng):
    """Where the table no longer grows, but elements still depend on the height."""
    fixed = [INCREASE_STOP + 1, INCREASE_STOP + INCREASE_PERIOD, (1 << 31) - 1, 1 << 31]
    return fixed + [rng.randint(INCREASE_STOP + 1, UINT32_MAX) for _ in range(16)]


class Oracle:
    """The C++ reference, asked every query in one run."""

    def __init__(self, path):
        self.path = path

    def ask(self, queries):
        text = "".join(" ".join(str(part) for part in q) + "\n" for q in queries)
        done = subprocess.run(
            [self.path], input=text, capture_output=True, text=True, timeout=600
        )
        if done.returncode != 0:
            raise AssertionError(f"oracle failed ({done.returncode}): {done.stderr}")
        answers = done.stdout.splitlines()
        if len(answers) != len(queries):
            raise AssertionError(f"{len(queries)} queries, {len(answers)} answers")
        return answers


ORACLE = None
FIXTURE = None
SEED = 19


class IndependentReferenceTest(unittest.TestCase):
    def test_reproduces_the_outside_vector(self):
        with open(FIXTURE) as f:
            case = json.load(f)
        n = case["tableSize"]
        got = hit(
            bytes.fromhex(case["messageHex"]), bytes.fromhex(case["nonceHex"]), case["height"], n
        )
        self.assertEqual(got.hex(), case["expectedHitHex"])

    def test_table_stops_growing(self):
        self.assertEqual(table_size(INCREASE_START - 1), N_BASE)
        self.assertGreater(table_size(INCREASE_START), N_BASE)
        self.assertGreater(table_size(INCREASE_STOP), table_size(INCREASE_STOP - 1))
        self.assertEqual(table_size(INCREASE_STOP), table_size(UINT32_MAX))
        sizes = [table_size(low) for low, _ in step_ranges()]
        self.assertEqual(len(set(sizes)), len(sizes))  # one size per range, all different


class AgreementTest(unittest.TestCase):
    """Random cases over every table size; the C++ answer must equal the reference's."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.rng = random.Random(SEED)
        cls.oracle = Oracle(ORACLE)

    def check(self, queries, expected):
        answers = self.oracle.ask(queries)
        wrong = [
            f"{' '.join(map(str, q))}: ours {a}, reference {e}"
            for q, a, e in zip(queries, answers, expected)
            if a != e
        ]
        self.assertEqual(wrong, [], f"seed {SEED}: {len(wrong)} of {len(queries)} differ")

    def test_table_sizes(self):
        queries = []
        for low, high in step_ranges():
            for h in {max(low - 1, 0), low, high, self.rng.randint(low, high)}:
                queries.append(("n", h))
        self.check(queries, [str(table_size(q[1])) for q in queries])

    def test_elements(self):
        queries = []
        for low, high in step_ranges():
            for h in heights_of(self.rng, low, high)[:3]:
                n = table_size(h)
                for j in {0, n - 1, self.rng.randrange(n)}:
                    queries.append(("element", j, h))
        for h in heights_past_the_stop(self.rng):
            queries.append(("element", self.rng.randrange(table_size(h)), h))
        # Indices past any table are still defined.
        queries.append(("element", UINT32_MAX, UINT32_MAX))
        self.assertGreater(len(queries), 200)
        self.check(queries, [f"{element(j, h):064x}" for _, j, h in queries])

    def test_hits(self):
        queries = []
        heights = [h for low, high in step_ranges() for h in heights_of(self.rng, low, high)]
        for h in heights + heights_past_the_stop(self.rng):
            message = self.rng.randbytes(32)
            nonce = self.rng.randbytes(8)
            queries.append(("hit", message.hex(), nonce.hex(), h))
        self.assertGreater(len(queries), 300)
        expected = [
            hit(bytes.fromhex(m), bytes.fromhex(x), h).hex() for _, m, x, h in queries
        ]
        self.check(queries, expected)

    def test_hits_with_a_supplied_table_size(self):
        queries = []
        for n in [1, 2, 3, 4096, 65536, 1 << 26, UINT32_MAX] + [
            self.rng.randint(1, UINT32_MAX) for _ in range(13)
        ]:
            h = self.rng.randint(0, UINT32_MAX)
            message = self.rng.randbytes(32)
            nonce = self.rng.randbytes(8)
            queries.append(("hit", message.hex(), nonce.hex(), h, n))
        expected = [
            hit(bytes.fromhex(m), bytes.fromhex(x), h, n).hex() for _, m, x, h, n in queries
        ]
        self.check(queries, expected)


def main():
    global ORACLE, FIXTURE, SEED
    parser = argparse.ArgumentParser()
    parser.add_argument("oracle")
    parser.add_argument("fixture")
    parser.add_argument("--seed", type=int, default=SEED)
    args, rest = parser.parse_known_args()
    ORACLE, FIXTURE, SEED = args.oracle, args.fixture, args.seed
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
