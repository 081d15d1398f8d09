#!/usr/bin/env python3
"""The sweep's corpus: judges each build from what sweep/run measured, writes the manifest,
and checks the manifest against the files it describes.

  corpus.py entry BUILD_DIR                 judge one build from its sweep.facts; writes
                                            BUILD_DIR/entry.json, prints the build's line
  corpus.py manifest OUT RUN_FACTS ENTRY... the manifest of the builds' entries
  corpus.py verify MANIFEST                 the manifest against its schema and its files:
                                            sizes, hashes, symbols, stripped twins
  corpus.py compare MANIFEST OTHER          the executables both manifests list are the
                                            same bytes
Each fault is a line naming the build and what differs, and the exit status is 1.
"""

import hashlib
import json
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "manifest.schema.json")
FORMAT = 1

# Spellings of the registry's calls that are the same routine: glibc's inline getchar calls
# getc, a static libc names some routines by their _IO_ aliases, fortification calls the
# checking variants.
SAME_ROUTINE = {"getc": "getchar", "_IO_getc": "getchar", "_IO_fgets": "fgets", "_IO_puts": "puts",
                "_IO_printf": "printf"}
FORTIFIED = re.compile(r"^__(\w+)_chk$")
SANITIZER_RUNTIME = re.compile(r"^__(asan|ubsan|msan|sanitizer|lsan)_")
# A sanitizer's runtime linked in statically is called through its interceptors, and its
# instrumentation may clear or copy memory through them.
INTERCEPTOR = re.compile(r"^__interceptor_(trampoline_)?(\w+)$")
SANITIZER_MEMORY = {"memset", "memcpy", "memmove"}
STACK_PROTECTOR = "__stack_chk_fail"


def fail(message):
    print(f"sweep: {message}", file=sys.stderr)
    sys.exit(2)


def read_facts(path):
    """Build-level facts (key -> last value, 'problem' -> list) and per-program facts."""
    build = {"problem": []}
    programs = {}
    with open(path, encoding="utf-8") as facts:
        for line in facts:
            fields = line.rstrip("\n").split("|")
            if fields[0] == "exe" and len(fields) >= 4:
                program = programs.setdefault(fields[1], {"symbol": []})
                value = "|".join(fields[3:])
                if fields[2] == "symbol":
                    program["symbol"].append(value)
                else:
                    program[fields[2]] = value
            elif fields[0] == "problem":
                build["problem"].append("|".join(fields[1:]))
            elif len(fields) >= 2:
                build[fields[0]] = "|".join(fields[1:])
    return build, programs


def checker_results(log_path, json_path):
    """The checker's totals and per-program results: from its JSON report where the checker
    writes one, else from its text (FAIL lines and the closing line; per program only the
    failures are known then)."""
    if json_path and os.path.exists(json_path):
        with open(json_path, encoding="utf-8") as report:
            data = json.load(report)
        records = data["cases"]
        per_program = {}
        failures = []
        for record in records:
            counts = per_program.setdefault(record["program"], {"passed": 0, "failed": 0})
            counts["passed" if record["passed"] else "failed"] += 1
            if not record["passed"]:
                failures.append(f"FAIL {record['program']}, case {record['case']}: {record.get('failure', '')}")
        passed = sum(c["passed"] for c in per_program.values())
        failed = sum(c["failed"] for c in per_program.values())
        return {"source": "json", "passed": passed, "failed": failed, "failures": failures[:20]}, per_program
    if not log_path or not os.path.exists(log_path):
        return None, {}
    with open(log_path, encoding="utf-8", errors="replace") as log:
        lines = log.read().splitlines()
    closing = re.match(r"^(\d+) passed, (\d+) failed", lines[-1]) if lines else None
    failures = [line for line in lines if line.startswith("FAIL ")]
    per_program = {}
    for line in failures:
        match = re.match(r"^FAIL ([a-z0-9-]+)", line)
        if match:
            per_program.setdefault(match.group(1), {"passed": None, "failed": 0})["failed"] += 1
    if not closing:
        return {"source": "text", "passed": None, "failed": None, "failures": failures[:20]}, per_program
    return ({"source": "text", "passed": int(closing.group(1)), "failed": int(closing.group(2)),
             "failures": failures[:20]}, per_program)


def checker_of(program, totals, per_program):
    """A program's passed and failed cases (passed unknown from the text alone)."""
    if totals is None or totals["failed"] is None:
        return {"passed": None, "failed": None}
    return per_program.get(program, {"passed": 0 if totals["source"] == "json" else None, "failed": 0})


def branches(text):
    words = text.split()
    return [{"kind": kind, "target": target} for kind, target in zip(words[0::2], words[1::2])]


def number(text):
    return int(text, 16) if re.fullmatch(r"[0-9a-fA-F]{16}", text) else int(text, 0)


def executable_entry(name, facts, totals, per_program):
    entry = {
        "program": name,
        "group": facts.get("group", ""),
        "registry_calls": facts.get("registry_calls", "").split(),
        "worker": {"name": facts.get("worker_name", "")},
        "checker": checker_of(name, totals, per_program),
    }
    if "path" not in facts:
        return entry
    symbols = {}
    for line in facts["symbol"]:
        symbol, address, size = line.split()
        symbols.setdefault(symbol, []).append({"address": number(address), "size": number(size)})
    worker = symbols.get(entry["worker"]["name"], [{}])[0]
    main = symbols.get("main", [{}])[0]
    entry["worker"].update(worker)
    separate = bool(worker and main and worker["size"] > 0 and main["size"] > 0 and
                    (worker["address"] + worker["size"] <= main["address"] or
                     main["address"] + main["size"] <= worker["address"]))
    count = facts.get("instructions", "")
    entry.update({
        "path": facts["path"],
        "size": int(facts["size"]),
        "sha256": facts["sha256"],
        "stripped": {"path": facts["stripped_path"], "size": int(facts["stripped_size"]),
                     "sha256": facts["stripped_sha256"]},
        "main": main,
        "separate_routines": separate,
        "main_branches": branches(facts.get("main", "")),
        "worker_branches": branches(facts.get("worker", "")),
        "library_calls": facts.get("calls", "").split(),
        "needed": facts.get("needed", "").split(),
        "pie": facts.get("pie") == "yes",
        "relro": facts.get("relro", "none"),
        "instructions": int(count) if count.isdigit() else None,
    })
    if not count.isdigit():
        entry["instructions_note"] = count.removeprefix("none: ").removeprefix("FAIL: ")
    if "shape" in facts:
        entry["shape"] = facts["shape"]
    return entry


def calls_check(build, exes):
    """The registry's calls against the library calls measured, up to the spellings the build
    gives them; what a spelling or an added call owes to the build goes to the notes."""
    notes, faults = [], []
    renamed, guard, runtime, intercepted, added = {}, [], 0, 0, []
    for exe in exes:
        if "library_calls" not in exe:
            continue
        expected = {c for c in exe["registry_calls"] if c != exe["worker"]["name"]}
        measured = set()
        for call in exe["library_calls"]:
            interceptor = INTERCEPTOR.match(call) if build["axis"] == "sanitizer" else None
            if interceptor:
                intercepted += 1
                call = interceptor.group(2)
                if call in SANITIZER_MEMORY and call not in expected:
                    added.append(f"{call} in {exe['program']}")
                    continue
            fortified = FORTIFIED.match(call)
            if SANITIZER_RUNTIME.match(call):
                runtime += 1
            elif call == STACK_PROTECTOR and build["axis"] == "hardening":
                guard.append(exe["program"])
            elif fortified and build["axis"] == "hardening":
                renamed.setdefault(f"{fortified.group(1)} as {call}", []).append(exe["program"])
                measured.add(fortified.group(1))
            else:
                measured.add(SAME_ROUTINE.get(call, call))
        if measured != expected:
            faults.append(f"{exe['program']} calls [{' '.join(exe['library_calls'])}], "
                          f"not the registry's [{' '.join(sorted(expected))}]")
    for spelling, programs in sorted(renamed.items()):
        notes.append(f"registry's call names: fortification calls {spelling} in {', '.join(programs)}")
    if guard:
        notes.append(f"registry's call names: the stack protector adds {STACK_PROTECTOR} in {', '.join(guard)}")
    if runtime:
        notes.append(f"registry's call names: {runtime} routines of the sanitizer's runtime left out")
    if intercepted:
        notes.append(f"registry's call names: {intercepted} called through the sanitizer's interceptors "
                     "(__interceptor_trampoline_NAME taken as NAME)")
    if added:
        notes.append(f"registry's call names: the sanitizer's instrumentation adds {', '.join(added)}")
    return faults, notes


def judge(build, exes):
    """The build's checks: (name, applies, faults, detail) and its notes."""
    checks, notes = [], []
    mode, axis, compiler = build["link_mode"], build["axis"], build["compiler"]["command"]
    built = [e for e in exes if "path" in e]

    def check(name, faults, detail, applies=True):
        checks.append({"check": name, "applies": applies, "passed": not faults if applies else None,
                       "detail": detail, "faults": faults if applies else []})

    if build["checker"] is None or build["checker"]["failed"] is None:
        check("cases", ["the checker gave no 'N passed, M failed' line"], "tiny-suite-check")
    else:
        total = (build["checker"]["passed"] or 0) + build["checker"]["failed"]
        check("cases", [f"fails {build['checker']['failed']} of {total} cases"] if build["checker"]["failed"] else [],
              f"tiny-suite-check: {build['checker']['passed']} passed, {build['checker']['failed']} failed")

    check("workers", [f"{e['program']}: no function {e['worker']['name']} of its own" for e in built
                      if not e["worker"].get("size") or not e["separate_routines"]],
          "each worker a function under its own name, apart from main")

    needed = sorted({" ".join(e["needed"]) or "nothing" for e in built})
    if axis == "sanitizer":
        check("libraries", [], f"not checked (the sanitizer's runtime is linked in); measured: {'; '.join(needed)}",
              applies=False)
        notes.append(f"libc.so.6 alone: not checked, a sanitizer build; needs {'; '.join(needed)}")
    elif mode in ("static", "static-pie"):
        check("libraries", [f"{e['program']} needs [{' '.join(e['needed'])}], a static build nothing" for e in built
                            if e["needed"]], "a static build needs no library")
        notes.append(f"libc.so.6 alone: not checked, a static build; needs {'; '.join(needed)}")
    else:
        check("libraries", [f"{e['program']} needs [{' '.join(e['needed'])}], not libc.so.6 alone" for e in built
                            if e["needed"] != ["libc.so.6"]], "libc.so.6 alone")

    want = {"no-pie": ("pie", False), "static": ("pie", False), "static-pie": ("pie", True),
            "z-now": ("relro", "full"), "full-relro": ("relro", "full")}.get(mode)
    if want:
        key, value = want
        check("link mode", [f"{e['program']}: {key} is {e[key]}, not {value}" for e in built if e[key] != value],
              f"{mode}: {key} {value}")

    faults, call_notes = calls_check(build, built)
    check("calls", faults, "the routines main, the worker and its parts call: the registry's")
    notes += call_notes

    if build["flag_set"] == "O0":
        faults = [f"-O0 shape: {e['shape']}" for e in built if e.get("shape", "ok") != "ok"]
        if build.get("sum_down_entries") not in (None, "11"):
            faults.append(f"-O0 shape: one run of recursive-sum enters sum_down {build['sum_down_entries']} times, not 11")
        check("shape", faults, "main calls the worker once, the worker the registry's calls in order, sum_down 11 entries")

    uncounted = [e for e in built if e["instructions"] is None]
    if axis == "sanitizer":
        counted = [e["instructions"] for e in built if e["instructions"] is not None]
        measured = (f"callgrind counted {min(counted)}-{max(counted)} instructions for {len(counted)} of {len(built)}"
                    if counted else "callgrind counted none")
        reasons = [e["instructions_note"].removeprefix(f"{e['program']}: ") for e in uncounted]
        why = "; ".join(f"{reason} ({reasons.count(reason)} of {len(built)})" for reason in sorted(set(reasons)))
        notes.append(f"instructions: not comparable, the sanitizer's runtime starts up in each run; {measured}"
                     + (f"; the rest: {why}" if why else ""))
    elif uncounted:
        check("instructions", [f"{e['program']}: {e['instructions_note']}" for e in uncounted], "callgrind's count")
    return checks, notes


def entry_command(build_dir):
    facts_path = os.path.join(build_dir, "sweep.facts")
    if not os.path.exists(facts_path):
        fail(f"no facts in {build_dir}")
    facts, programs = read_facts(facts_path)
    build_id = os.path.basename(os.path.normpath(build_dir))
    totals, per_program = checker_results(facts.get("checker_log"), facts.get("checker_json"))
    build = {
        "build": build_id,
        "compiler": {"command": facts.get("compiler", build_id.split("_")[0]),
                     "version": facts.get("compiler_version", ""),
                     "version_string": facts.get("compiler_version_string", ""),
                     "package": facts.get("compiler_package", ""),
                     "package_version": facts.get("compiler_package_version", "")},
        "flag_set": facts.get("flag_set", build_id.split("_", 1)[-1]),
        "axis": facts.get("axis", ""),
        "flags": facts.get("flags", ""),
        "link_flags": facts.get("link_flags", ""),
        "linker": {"name": facts.get("linker", ""), "version_string": facts.get("linker_version_string", "")},
        "link_mode": facts.get("link_mode", ""),
        "built": facts.get("built") == "yes",
        "warnings": int(facts.get("warnings", "0") or 0),
        "checker": totals,
        "sum_down_entries": facts.get("sum_down_entries"),
    }
    exes = [executable_entry(name, program, totals, per_program) for name, program in programs.items()]
    checks, notes = ([], []) if not build["built"] else judge(build, exes)
    problems = list(facts["problem"])
    for item in checks:
        problems += item["faults"]
    build.update({"checks": checks, "notes": notes, "problems": problems, "executables": exes})
    with open(os.path.join(build_dir, "entry.json"), "w", encoding="utf-8") as out:
        json.dump(build, out, indent=1)
    if totals is None or totals["failed"] is None:
        line = f"{build_id}: not checked"
    else:
        line = f"{build_id}: {totals['passed']} passed, {totals['failed']} failed"
    if problems:
        line += "; FAIL: " + "; ".join(problems)
    print(line)


def manifest_command(out_path, run_facts, entry_paths):
    run, _ = read_facts(run_facts)
    builds = []
    for path in entry_paths:
        with open(path, encoding="utf-8") as entry:
            builds.append(json.load(entry))
    manifest = {
        "format": FORMAT,
        "commit": run["commit"],
        "tree_clean": run["tree_clean"] == "yes",
        "part": run["part"],
        "record": run["record"] == "yes",
        "run": {"date": run["date"], "machine": run["machine"], "cores": int(run["cores"]),
                "jobs": int(run["jobs"]), "wall_seconds": int(run["wall_seconds"])},
        "checker_options": run["checker_options"].split(),
        "common_flags": run["common_flags"],
        "floor_instructions": int(run["floor_instructions"]),
        "builds": builds,
    }
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, indent=1)
        out.write("\n")


# --- Reading the executables themselves --------------------------------------------------

def elf_sections(data):
    """Section name -> (type, address, offset, size) of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]

    def name(offset):
        return data[names + offset:data.index(b"\0", names + offset)].decode()

    sections = {}
    for header in headers:
        sections[name(header[0])] = {"type": header[1], "address": header[3], "offset": header[4],
                                     "size": header[5], "link": header[6], "entsize": header[9]}
    return sections, headers


def elf_functions(data):
    """Defined function symbols of the symbol table: name -> [(address, size)]."""
    sections, headers = elf_sections(data)
    functions = {}
    for symtab in (s for s in sections.values() if s["type"] == 2):  # SHT_SYMTAB
        strtab = headers[symtab["link"]][4]
        for at in range(symtab["offset"], symtab["offset"] + symtab["size"], symtab["entsize"]):
            name_at, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", data, at)
            if info & 0xF == 2 and shndx != 0:  # STT_FUNC, defined
                name = data[strtab + name_at:data.index(b"\0", strtab + name_at)].decode()
                functions.setdefault(name, []).append((value, size))
    return functions


def text_of(data, sections):
    text = sections.get(".text")
    return None if text is None else (text["address"], data[text["offset"]:text["offset"] + text["size"]])


def verify_executable(corpus, build, exe):
    """What differs between an executable's manifest entry and its files."""
    faults = []
    where = f"{build['build']}: {exe['program']}"
    contents = {}
    for label, entry in (("", exe), ("stripped twin ", exe["stripped"])):
        path = os.path.join(corpus, entry["path"])
        try:
            with open(path, "rb") as file:
                data = file.read()
        except OSError as error:
            faults.append(f"{where}: {label}{entry['path']}: {error.strerror}")
            continue
        contents[label] = data
        if len(data) != entry["size"]:
            faults.append(f"{where}: {label}size {len(data)}, the manifest says {entry['size']}")
        digest = hashlib.sha256(data).hexdigest()
        if digest != entry["sha256"]:
            faults.append(f"{where}: {label}SHA-256 {digest}, the manifest says {entry['sha256']}")
    if len(contents) < 2:
        return faults
    original, stripped = contents[""], contents["stripped twin "]
    try:
        functions = elf_functions(original)
        sections, _ = elf_sections(original)
        stripped_sections, _ = elf_sections(stripped)
    except (ValueError, struct.error) as error:
        return faults + [f"{where}: cannot read it as ELF: {error}"]
    for label, name, recorded in (("worker", exe["worker"]["name"], exe["worker"]), ("main", "main", exe["main"])):
        found = functions.get(name, [])
        if not found:
            faults.append(f"{where}: the symbol table has no function {name}")
        elif (recorded.get("address"), recorded.get("size")) != found[0]:
            faults.append(f"{where}: {name} at {found[0][0]:#x}, {found[0][1]} bytes in the symbol table; "
                          f"the manifest says {recorded.get('address', 0):#x}, {recorded.get('size')} bytes")
    kept = [n for n, s in stripped_sections.items() if s["type"] == 2 or n.startswith(".debug")]
    if kept:
        faults.append(f"{where}: the stripped twin keeps {', '.join(sorted(kept))}")
    text, stripped_text = text_of(original, sections), text_of(stripped, stripped_sections)
    if text is None or text != stripped_text:
        faults.append(f"{where}: the stripped twin's .text is not the original's")
    elif exe["worker"].get("size"):
        start, size = exe["worker"]["address"] - text[0], exe["worker"]["size"]
        if start < 0 or start + size > len(text[1]):
            faults.append(f"{where}: {exe['worker']['name']} lies outside .text")
    return faults


def verify_command(manifest_path):
    try:
        import jsonschema  # Debian's python3-jsonschema
    except ImportError:
        fail("python3-jsonschema is missing (bash .ci/install test python3-jsonschema)")
    with open(manifest_path, encoding="utf-8") as file:
        manifest = json.load(file)
    with open(SCHEMA, encoding="utf-8") as file:
        schema = json.load(file)
    faults = []
    validator = jsonschema.Draft202012Validator(schema)
    for error in sorted(validator.iter_errors(manifest), key=lambda e: list(e.absolute_path)):
        path = list(error.absolute_path)
        build = manifest["builds"][path[1]]["build"] if len(path) > 1 and path[0] == "builds" else "manifest"
        faults.append(f"{build}: the manifest does not fit its schema at "
                      f"{'/'.join(str(p) for p in path)}: {error.message}")
    corpus = os.path.dirname(os.path.abspath(manifest_path))
    files = 0
    if not faults:
        for build in manifest["builds"]:
            for exe in build["executables"]:
                if "path" in exe:
                    faults += verify_executable(corpus, build, exe)
                    files += 2
    for fault in faults:
        print(f"sweep: {fault}")
    print(f"manifest: {len(manifest['builds'])} builds, {files} files checked against it, {len(faults)} faults")
    return 1 if faults else 0


def compare_command(first, second):
    hashes = []
    for path in (first, second):
        with open(path, encoding="utf-8") as file:
            manifest = json.load(file)
        hashes.append({(b["build"], e["program"]): (e.get("sha256"), e.get("stripped", {}).get("sha256"))
                       for b in manifest["builds"] for e in b["executables"]})
    common = sorted(set(hashes[0]) & set(hashes[1]))
    if not common:
        print(f"sweep: {first} and {second} share no executable")
        return 1
    faults = [f"sweep: {build}: {program} differs between the two folders"
              for build, program in common if hashes[0][(build, program)] != hashes[1][(build, program)]]
    for fault in faults:
        print(fault)
    builds = sorted({build for build, _ in common})
    shown = f" ({', '.join(builds)})" if len(builds) <= 6 else ""
    print(f"reproduce: {len(common)} executables of {len(builds)} builds{shown}, "
          f"{len(common) - len(faults)} byte-identical, stripped twins too; {len(faults)} differ")
    return 1 if faults else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "entry" and len(argv) == 2:
        entry_command(argv[1])
        return 0
    if len(argv) >= 4 and argv[0] == "manifest":
        manifest_command(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) == 2 and argv[0] == "verify":
        return verify_command(argv[1])
    if len(argv) == 3 and argv[0] == "compare":
        return compare_command(argv[1], argv[2])
    fail("usage: corpus.py entry BUILD_DIR | manifest OUT RUN_FACTS ENTRY... | verify MANIFEST | compare A B")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
