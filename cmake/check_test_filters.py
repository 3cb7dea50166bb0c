#!/usr/bin/env python3
"""Checks that the GoogleTest filters given select each test case of PROGRAM
exactly once. The filters are lists of positive patterns joined by ':', with
'*' and '?' as GoogleTest reads them.

usage: check_test_filters.py PROGRAM FILTER...
"""
import fnmatch
import subprocess
import sys


def cases(program):
    listing = subprocess.run([program, "--gtest_list_tests"], check=True,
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


def selects(test_filter, case):
    return any(fnmatch.fnmatchcase(case, pattern) for pattern in test_filter.split(":"))


program, filters = sys.argv[1], sys.argv[2:]
every = cases(program)
missed, twice = [], []
for case in every:
    count = sum(selects(f, case) for f in filters)
    if count == 0:
        missed.append(case)
    elif count > 1:
        twice.append(case)
for case in missed:
    print("no test runs", case)
for case in twice:
    print("more than one test runs", case)
print(f"{len(every)} cases, {len(missed)} left out, {len(twice)} run twice")
sys.exit(1 if missed or twice else 0)
