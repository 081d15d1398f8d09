#!/usr/bin/python3
"""Holds a facts document to its schema and to binutils' view of each file it describes:
main's, the worker's and their parts' addresses and sizes are nm's, and on x86-64 every
call site is a call or jump instruction in objdump's disassembly. Every NAME_base64 member
holds bytes that read as NAME with U+FFFD for what is not UTF-8.

usage: shape-facts.py SCHEMA DOCUMENT"""
import base64
import json
import subprocess
import sys

import jsonschema

PREFIXES = {"bnd", "notrack", "addr32", "data16", "cs", "ds", "rex", "rex.W"}


def symbols(path):
    """name -> set of (address, size) of every defined symbol, as nm -S reads them."""
    found = {}
    out = subprocess.run(["nm", "-S", "--defined-only", path], check=True, capture_output=True).stdout
    for line in out.decode(errors="surrogateescape").splitlines():
        words = line.split()
        if len(words) == 4:
            found.setdefault(words[3], set()).add((int(words[0], 16), int(words[1], 16)))
    return found


def functions(path):
    """address -> [(name, type, binding)] of every defined function symbol, as readelf reads them."""
    found = {}
    out = subprocess.run(["readelf", "-sW", path], check=True, capture_output=True).stdout
    for line in out.decode(errors="surrogateescape").splitlines():
        words = line.split()
        if len(words) == 8 and words[3] in ("FUNC", "IFUNC") and words[6] != "UND":
            name = words[7].split("@")[0]
            found.setdefault(int(words[1], 16), set()).add((name, words[3], words[4]))
    return found


def symbol_faults(name, function, at):
    """Where a function's names, type and binding are not what readelf has at its address."""
    faults = []
    if set(function["names"]) != {n for n, _, _ in at}:
        faults.append(f"{name}: {function['name']}'s names are {function['names']}, readelf has {sorted(at)}")
    if function["names"]:
        kind = "IFUNC" if any(t == "IFUNC" for _, t, _ in at) else "FUNC"
        binds = {b for n, _, b in at if n == function["name"]}
        bound = function["binding"] in binds and (function["binding"] != "LOCAL" or binds == {"LOCAL"})
        if function["type"] != kind or not bound:
            faults.append(f"{name}: {function['name']} is a {function['binding']} {function['type']}, "
                          f"readelf has {sorted(at)}")
    return faults


def instructions(path, start, size):
    """address -> mnemonic, its prefixes dropped, of objdump's disassembly of a range."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={start}",
                          f"--stop-address={start + size}", path], check=True, capture_output=True).stdout
    found = {}
    for line in out.decode(errors="surrogateescape").splitlines():
        address, _, rest = line.partition(":\t")
        words = [w for w in rest.split() if w not in PREFIXES]
        if words and address.strip().isalnum():
            found[int(address, 16)] = words[0]
    return found


def exact(value):
    """The bytes of a NAME_base64 member (a string or a list of them)."""
    if isinstance(value, list):
        return [base64.b64decode(v, validate=True) for v in value]
    return base64.b64decode(value, validate=True)


def shown(data):
    return [d.decode("utf-8", "replace") for d in data] if isinstance(data, list) else data.decode("utf-8", "replace")


def encodings(node, where="document"):
    """The faults of every NAME_base64 member under node."""
    faults = []
    if isinstance(node, list):
        for i, item in enumerate(node):
            faults += encodings(item, f"{where}/{i}")
    elif isinstance(node, dict):
        for key, value in node.items():
            if key.endswith("_base64"):
                text = node.get(key[:-len("_base64")])
                if shown(exact(value)) != text:
                    faults.append(f"{where}/{key}: {exact(value)!r} is not shown as {text!r}")
            else:
                faults += encodings(value, f"{where}/{key}")
    return faults


def check(entry):
    """The faults of one program's facts, as lines."""
    if entry["fault"] is not None or entry["stripped"]:
        return []
    faults = []
    path = exact(entry["path_base64"]) if "path_base64" in entry else entry["path"]
    name = entry["program"] + " (" + entry["path"] + ")"
    table = symbols(path)
    at = functions(path)
    worker = entry["worker"]
    if worker["found"]:
        namesakes = {a for a, syms in at.items() for n, _, _ in syms
                     if n == worker["expected"] and a != worker["address"]}
        if set(worker["namesakes"]) != namesakes:
            faults.append(f"{name}: the namesakes of {worker['expected']} are {worker['namesakes']}, "
                          f"readelf has {sorted(namesakes)}")
    for key in ("main", "worker"):
        function = entry[key]
        if not function["found"]:
            continue
        faults += symbol_faults(name, function, at.get(function["address"], set()))
        ranges = [function] + function["parts"]
        for r in ranges:
            if (r["address"], r["size"]) not in table.get(r["name"], set()):
                faults.append(f"{name}: {r['name']} at {r['address']:#x}, {r['size']} bytes, "
                              f"but nm says {sorted(table.get(r['name'], set()))}")
        if entry["machine"] != "x86-64":
            continue
        for r in ranges:
            code = instructions(path, r["address"], r["size"])
            for site in (s for s in function["calls"] if s["in"] == r["name"]):
                mnemonic = code.get(site["address"], "nothing")
                wanted = (mnemonic.startswith("call") if site["instruction"] == "call"
                          else mnemonic in ("syscall", "sysenter", "int") if site["instruction"] == "system call"
                          else mnemonic.startswith("j"))
                if not wanted:
                    faults.append(f"{name}: a {site['instruction']} at {site['address']:#x}, "
                                  f"where objdump has {mnemonic}")
    return faults


def main():
    schema_path, document_path = sys.argv[1:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(document_path, encoding="utf-8") as f:
        document = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=str)
    faults = [f"schema: {'/'.join(map(str, e.absolute_path))}: {e.message}" for e in errors]
    faults += encodings(document)
    for entry in document["programs"]:
        faults += check(entry)
    for fault in faults:
        print(fault)
    checked = sum(1 for e in document["programs"] if e["fault"] is None and not e["stripped"])
    print(f"{len(document['programs'])} programs' facts, {checked} held to nm and objdump: "
          f"{len(faults)} faults")
    sys.exit(1 if faults else 0)


main()
