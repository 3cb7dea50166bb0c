#!/usr/bin/env python3
"""Checks that the GoogleTest filters given select each test case of PROGRAM
exactly once.

usage: check_test_filters.py PROGRAM FILTER...
"""
import collections
import subprocess
import sys


def cases(program, *arguments):
    listing = subprocess.run([program, "--gtest_list_tests", *arguments], check=True,
                             capture_output=True, text=True).stdout
    suite, found = None, []
    for line in listing.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            found.append(suite + line.split("#")[0].strip())
    return found


program, filters = sys.argv[1], sys.argv[2:]
chosen = collections.Counter()
for f in filters:
    chosen.update(cases(program, "--gtest_filter=" + f))
every = cases(program)
missed = [c for c in every if chosen[c] == 0]
twice = [c for c in every if chosen[c] > 1]
for c in missed:
    print("no test runs", c)
for c in twice:
    print("more than one test runs", c)
print(f"{len(every)} cases, {len(missed)} left out, {len(twice)} run twice")
sys.exit(1 if missed or twice else 0)
