#!/usr/bin/env python3
"""Checks the names ctest knows against the rules of a readable suite:

  * printable ASCII, no comment ('#'), at most MAX_LENGTH characters;
  * a gtest case's ctest name ends in exactly the case's gtest name, and
    its program still lists that name when asked again;
  * a table case (value-parametrized) is named, not numbered.

    check_test_names.py CTEST BUILD_DIR
"""
import json
import re
import subprocess
import sys

MAX_LENGTH = 120


def ctest_tests(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(listing)["tests"]


def gtest_filter(command):
    for argument in command[1:]:
        if argument.startswith("--gtest_filter="):
            return argument[len("--gtest_filter="):]
    return None


def listed_cases(program):
    """gtest name -> whether the case is value-parametrized."""
    output = subprocess.run([program, "--gtest_list_tests"], check=True,
                            capture_output=True, text=True, errors="replace").stdout
    cases, suite = {}, ""
    for line in output.splitlines():
        if not line.strip():
            continue
        name, _, comment = line.strip().partition("#")
        if line.startswith(" "):
            cases[suite + name.strip()] = "GetParam()" in comment
        else:
            suite = name.strip()
    return cases


def problems_of(tests):
    problems, listings = [], {}
    for test in tests:
        name = test["name"]
        if not re.fullmatch(r"[\x21-\x7e]+", name) or "#" in name:
            problems.append(f"{name!r}: not printable ASCII without spaces or '#'")
        if len(name) > MAX_LENGTH:
            problems.append(f"{name}: longer than {MAX_LENGTH} characters")
        command = test.get("command") or []
        case = gtest_filter(command)
        if case is None:
            continue
        program = command[0]
        if program not in listings:
            listings[program] = listed_cases(program)
        cases = listings[program]
        if not name.endswith(case):
            problems.append(f"{name}: does not end in its gtest name {case}")
        if case not in cases:
            problems.append(f"{name}: {program} no longer lists {case}")
        elif cases[case] and re.search(r"/[0-9]+$", case):
            problems.append(f"{name}: a table case numbered, not named")
    return problems


def main():
    ctest, build = sys.argv[1:3]
    problems = problems_of(ctest_tests(ctest, build))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
