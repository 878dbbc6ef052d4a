"""Prints form data encoded by Python's own encoder, with the pairs it came from.

Each line: the urlencoded text, a tab, then name:value pairs in hex joined by commas.
"""
import random
from urllib.parse import urlencode

CASES = [
    [("q", "hello world")],
    [("a", "1"), ("b", "2")],
    [("sum", "1+1=2"), ("amp", "a&b")],
    [("percent", "50% off"), ("path", "/x/y?z#w")],
    [("unicode", "caf\u00e9 \u20ac \u65e5\u672c"), ("emoji", "\U0001F600")],
    [("quote", "\"'<>"), ("ctrl", "tab\there\r\nnew")],
    [("", "empty name"), ("empty value", "")],
    [("all", "".join(chr(c) for c in range(1, 128)))],
]
rng = random.Random(20261213)
for _ in range(40):
    pairs = []
    for _ in range(rng.randint(1, 5)):
        name = "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(160, 0xD7FF)])) for _ in range(rng.randint(1, 8)))
        value = "".join(chr(rng.choice([rng.randint(1, 126), rng.choice([rng.randint(160, 0xD7FF), rng.randint(0xE000, 0x10FFFF)])])) for _ in range(rng.randint(0, 12)))
        pairs.append((name, value))
    CASES.append(pairs)

for pairs in CASES:
    encoded = urlencode(pairs)
    hexed = ",".join(n.encode().hex() + ":" + v.encode().hex() for n, v in pairs)
    print(encoded + "\t" + hexed)
