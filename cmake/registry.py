#!/usr/bin/env python3
"""Reads registry.json, the registry cmake/registry.cmake writes, and checks its keys.

  registry.py programs REGISTRY   one line a program, in order: GROUP PROGRAM WORKER [CALL...]
  registry.py groups REGISTRY     one line a group, in order

Imported: load(PATH) gives {"groups": [GROUP...], "programs": [{"group", "program", "worker",
"calls"}...]}, or raises RegistryError saying what is wrong. A fault is one line and status 2.
"""

import json
import re
import sys

PROGRAM_KEYS = {"group": str, "program": str, "worker": str, "calls": list}
NAME = re.compile(r"^[A-Za-z0-9_.-]+$")  # what cmake/registry.cmake lets through


class RegistryError(Exception):
    pass


def _name(value, where):
    if not isinstance(value, str) or not NAME.match(value):
        raise RegistryError(f"{where} is {json.dumps(value)}, not a plain name")
    return value


def load(path):
    try:
        with open(path, encoding="utf-8") as file:
            registry = json.load(file)
    except OSError as error:
        raise RegistryError(f"{path}: {error.strerror} (a configure or "
                            "`cmake -DREGISTRY_OUT=FILE -P cmake/registry.cmake` writes it)") from error
    except ValueError as error:
        raise RegistryError(f"{path}: not JSON: {error}") from error
    if not isinstance(registry, dict) or set(registry) != {"groups", "programs"}:
        raise RegistryError(f"{path}: not an object of groups and programs alone")
    groups = registry["groups"]
    if not isinstance(groups, list) or not groups:
        raise RegistryError(f"{path}: groups is not a list of groups")
    for index, group in enumerate(groups):
        _name(group, f"{path}: groups[{index}]")
    programs = registry["programs"]
    if not isinstance(programs, list) or not programs:
        raise RegistryError(f"{path}: programs is not a list of programs")
    seen = set()
    for index, program in enumerate(programs):
        where = f"{path}: programs[{index}]"
        if not isinstance(program, dict) or set(program) != set(PROGRAM_KEYS):
            keys = sorted(program) if isinstance(program, dict) else program
            raise RegistryError(f"{where} has {keys}, not the keys {sorted(PROGRAM_KEYS)}")
        for key in ("group", "program", "worker"):
            _name(program[key], f"{where}.{key}")
        if not isinstance(program["calls"], list):
            raise RegistryError(f"{where}.calls is not a list")
        for number, call in enumerate(program["calls"]):
            _name(call, f"{where}.calls[{number}]")
        if program["group"] not in groups:
            raise RegistryError(f"{where}: {program['program']}'s group {program['group']} is not among the groups")
        if program["program"] in seen:
            raise RegistryError(f"{where}: {program['program']} is registered twice")
        seen.add(program["program"])
    unused = [g for g in groups if all(p["group"] != g for p in programs)]
    if unused:
        raise RegistryError(f"{path}: the groups {', '.join(unused)} have no program")
    return registry


def main(argv):
    if len(argv) != 2 or argv[0] not in ("programs", "groups"):
        print("usage: registry.py programs|groups REGISTRY", file=sys.stderr)
        return 2
    try:
        registry = load(argv[1])
    except RegistryError as error:
        print(f"registry: {error}", file=sys.stderr)
        return 2
    if argv[0] == "groups":
        lines = registry["groups"]
    else:
        lines = [" ".join([p["group"], p["program"], p["worker"], *p["calls"]]) for p in registry["programs"]]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
