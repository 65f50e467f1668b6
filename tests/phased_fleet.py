"""The phase decision written out again from its documented definition, so
that the end-to-end tests can tell which hosts must take a phased step
without asking the programs under test: SHA-256 over the host id, a zero
byte, the step's end revision, a zero byte and the archive key (its digest
in hex, or its name); the first 8 bytes big-endian, modulo 10000, in
hundredths of a percent. And the binomial interval a share of hosts must
fall in. Standard library only."""

import hashlib
import math


def position(host_id, to, archive_key):
    digest = hashlib.sha256(host_id.encode() + b"\0" + to.encode() + b"\0" +
                            archive_key.encode()).digest()
    return int.from_bytes(digest[:8], "big") % 10000


def takes(host_id, to, archive_key, percent):
    return position(host_id, to, archive_key) < percent * 100


def binomial_interval(hosts, percent, confidence=0.999):
    """The smallest and largest number of takers outside of which lies at
    most (1 - confidence) of the binomial distribution, half on each side."""
    p = percent / 100
    tail = (1 - confidence) / 2
    cumulative, low = 0.0, 0
    probabilities = [math.comb(hosts, k) * p ** k * (1 - p) ** (hosts - k)
                     for k in range(hosts + 1)]
    for k, probability in enumerate(probabilities):
        if cumulative + probability > tail:
            low = k
            break
        cumulative += probability
    cumulative, high = 0.0, hosts
    for k in range(hosts, -1, -1):
        if cumulative + probabilities[k] > tail:
            high = k
            break
        cumulative += probabilities[k]
    return low, high
