# The set-up installs Debian's Node when a machine has none, so every npm package in the lock file
# must run on it. Our build machines carry a newer Node from elsewhere, where a package that asks
# for more would pass every other test and fail only on a fresh Debian; this test reads what each
# locked package declares and what Debian's archive offers, and fails here instead.

import json
import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_partial(text):
    """Numbers of a partial version ("18", "18.2", "18.2.x", "v18.2.1-rc.1"), up to the first
    wildcard; a missing or wildcard part is left off."""
    match = re.fullmatch(r"[v=]*((?:\d+|[xX*])(?:\.(?:\d+|[xX*])){0,2})(?:[-+][0-9A-Za-z.+-]*)?", text)
    if not match:
        raise ValueError("not a version: %r" % text)
    numbers = []
    for part in match.group(1).split("."):
        if part in ("x", "X", "*"):
            break
        numbers.append(int(part))
    return numbers


def padded(numbers):
    return tuple(numbers + [0] * (3 - len(numbers)))


def next_after(numbers):
    """The first version above every version that the partial one names: 18 -> 19.0.0,
    18.2 -> 18.3.0, 18.2.1 -> 18.2.2."""
    return padded(numbers[:-1] + [numbers[-1] + 1])


def comparators(simple):
    """One simple term of a range as (operator, version) pairs that must all hold."""
    match = re.fullmatch(r"(>=|<=|>|<|=|\^|~>?)?\s*(.+)", simple)
    operator, numbers = match.group(1) or "=", parse_partial(match.group(2))
    if not numbers:
        return [] if operator in ("=", ">=", "<=", "^", "~", "~>") else [("<", (0, 0, 0))]
    if operator == ">=":
        return [(">=", padded(numbers))]
    if operator == ">":
        return [(">=", next_after(numbers))] if len(numbers) < 3 else [(">", padded(numbers))]
    if operator == "<":
        return [("<", padded(numbers))]
    if operator == "<=":
        return [("<", next_after(numbers))] if len(numbers) < 3 else [("<=", padded(numbers))]
    if operator in ("~", "~>"):
        return [(">=", padded(numbers)), ("<", next_after(numbers[:2]))]
    if operator == "^":
        # The first part that is not zero may not change; a partial version widens at its end.
        first = next((i for i, n in enumerate(numbers) if n != 0), len(numbers) - 1)
        return [(">=", padded(numbers)), ("<", next_after(numbers[:first + 1]))]
    return [(">=", padded(numbers)), ("<", next_after(numbers))]


def satisfies(version, range_text):
    """Whether a release version (three numbers) lies in an npm semver range."""
    holds = {">=": lambda a, b: a >= b, ">": lambda a, b: a > b,
             "<": lambda a, b: a < b, "<=": lambda a, b: a <= b}
    # Every alternative is read before any is tried, so that one that cannot be read is an error
    # even when another one holds.
    alternatives = []
    for alternative in range_text.split("||"):
        alternative = alternative.strip()
        hyphen = re.fullmatch(r"(\S+)\s+-\s+(\S+)", alternative)
        if hyphen:
            low, high = parse_partial(hyphen.group(1)), parse_partial(hyphen.group(2))
            terms = [(">=", padded(low))] + comparators("<=" + hyphen.group(2) if high else "*")
        else:
            # An operator may stand apart from its version (">= 18").
            words = re.sub(r"(>=|<=|>|<|=|\^|~>?)\s+", r"\1", alternative).split()
            terms = [term for word in words for term in comparators(word)]
        alternatives.append(terms)
    return any(all(holds[operator](version, bound) for operator, bound in terms)
               for terms in alternatives)


def node_ranges(lock):
    """(package, range) for each locked package that names the Node it needs."""
    for path, package in sorted(lock.get("packages", {}).items()):
        engines = package.get("engines")
        if isinstance(engines, dict) and "node" in engines:
            yield path or "(the project)", engines["node"]
        elif isinstance(engines, list):  # the form of very old packages: ["node >= 0.8"]
            for entry in engines:
                if entry.startswith("node"):
                    yield path, entry[len("node"):].strip()


def oldest_archive_node(listing):
    """The oldest upstream version of the nodejs package in an `apt-cache madison nodejs` listing,
    or None. The listing holds the archives apt knows of, never what dpkg alone holds (such as a
    Node installed from elsewhere); a machine may take its Node from any of those archives."""
    versions = []
    for line in listing.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 3 and fields[0] == "nodejs":
            upstream = re.match(r"(?:\d+:)?(\d+)\.(\d+)\.(\d+)", fields[1])
            if upstream:
                versions.append(tuple(int(n) for n in upstream.groups()))
    return min(versions, default=None)


class NodeRangeTest(unittest.TestCase):
    # Ranges as npm packages declare them, against bookworm's Node 18.20.4 and a Node 20.
    CASES = [
        # range                                  18.20.4  20.11.0
        (">=18", True, True),                    # playwright-core 1.61
        (">=20", False, True),                   # playwright-core 1.62
        (">= 18", True, True),
        (">=18.21", False, True),
        (">18", False, True),
        (">18.20.3", True, True),
        ("<=18", True, False),
        ("<=18.20.3", False, False),
        ("^14.17.0 || ^16.13.0 || >=18.0.0", True, True),  # npm 9
        ("^18.17.0 || >=20.5.0", True, True),    # npm 10
        ("^20.17.0 || >=22.9.0", False, False),  # npm 11
        ("~18.19.0", False, False),
        ("~18.20", True, False),
        ("~18", True, False),
        ("16 || 18 || >=20", True, True),
        ("18.x", True, False),
        ("14 - 18", True, False),
        ("14 - 18.19", False, False),
        (">=10 <18", False, False),
        ("*", True, True),
        ("", True, True),
        ("v18.20.4", True, False),
    ]

    def test_ranges_as_packages_write_them(self):
        for range_text, on_18, on_20 in self.CASES:
            with self.subTest(range=range_text):
                self.assertEqual(satisfies((18, 20, 4), range_text), on_18)
                self.assertEqual(satisfies((20, 11, 0), range_text), on_20)

    # A leading zero keeps the next part fixed under a caret.
    ZERO_CASES = [
        ("^0.18.1", (0, 18, 5), True),
        ("^0.18.1", (0, 19, 0), False),
        ("^0.0.3", (0, 0, 4), False),
        ("^0.0", (0, 0, 9), True),
        ("^0.0", (0, 1, 0), False),
    ]

    def test_a_caret_over_leading_zeros(self):
        for range_text, version, expected in self.ZERO_CASES:
            with self.subTest(range=range_text, version=version):
                self.assertEqual(satisfies(version, range_text), expected)

    def test_a_range_that_cannot_be_read_is_an_error_not_a_pass(self):
        for range_text in ("node 18", ">=eighteen", "18.2.1.0", ">=18 <", ">=18 || 20 or later"):
            with self.subTest(range=range_text):
                with self.assertRaises(ValueError):
                    satisfies((18, 20, 4), range_text)


class LockFileTest(unittest.TestCase):
    def test_the_archives_versions_are_read_from_apts_listing(self):
        # In apt-cache madison's form, on a bookworm machine that also knows Node's own archive and
        # still lists an older point release.
        listing = (
            "    nodejs | 20.20.2-1nodesource1 | https://deb.nodesource.com/node_20.x nodistro/main amd64 Packages\n"
            "    nodejs | 18.20.4+dfsg-1~deb12u3 | http://deb.debian.org/debian-security bookworm-security/main amd64 Packages\n"
            "    nodejs | 18.19.0+dfsg-6~deb12u2 | http://deb.debian.org/debian bookworm/main amd64 Packages\n"
            "    nodejs | 18.20.4+dfsg-1~deb12u3 | http://deb.debian.org/debian-security bookworm-security/main Sources\n")
        self.assertEqual(oldest_archive_node(listing), (18, 19, 0))
        self.assertEqual(oldest_archive_node(" nodejs | 1:18.2.0-1 | http://x y Packages\n"),
                         (18, 2, 0))
        self.assertEqual(oldest_archive_node(""), None)

    def test_every_locked_package_runs_on_the_node_of_debian(self):
        with open(os.path.join(ROOT, "package-lock.json"), encoding="utf-8") as f:
            lock = json.load(f)
        ranges = list(node_ranges(lock))
        self.assertIn("node_modules/playwright-core", [path for path, _ in ranges])
        listing = subprocess.run(["apt-cache", "madison", "nodejs"], capture_output=True,
                                 text=True, check=True).stdout
        oldest = oldest_archive_node(listing)
        self.assertIsNotNone(oldest, "apt knows of no nodejs package in Debian's archives "
                                     "(run apt-get update)")
        for path, range_text in ranges:
            with self.subTest(package=path):
                self.assertTrue(satisfies(oldest, range_text),
                                "%s needs Node %s; Debian's is %s" %
                                (path, range_text, ".".join(map(str, oldest))))


if __name__ == "__main__":
    unittest.main()
