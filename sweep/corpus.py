#!/usr/bin/env python3
"""The sweep's corpus: judges each build from what sweep/run measured, writes the manifest,
and checks the manifest against the files it describes.

  corpus.py entry BUILD_DIR REGISTRY        judge one build from its sweep.facts and the
                                            checker's reports, outputs and --facts files
                                            they name; writes BUILD_DIR/entry.json, prints
                                            the build's line
  corpus.py manifest OUT RUN_FACTS ENTRY... the manifest of the builds' entries
  corpus.py verify MANIFEST REGISTRY        the manifest against its schema (its groups the
                                            registry's) and its files: sizes, hashes,
                                            symbols, stripped twins
  corpus.py compare MANIFEST OTHER          the executables both manifests list are the
                                            same bytes
Each fault is a line naming the build and what differs, and the exit status is 1. Facts that
do not fit their kinds (below) stop it with status 2: the sweep's two halves disagree.
"""

import hashlib
import json
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "manifest.schema.json")
sys.path.insert(0, os.path.join(HERE, "..", "cmake"))
import registry as suite_registry  # cmake/registry.py, beside what writes the registry

FORMAT = 3

# Whether the checker's shape reader handles each architecture (by Debian's name): where it
# does, a build's shape cases and the checks made from its --facts are held to what the build
# explains, as on the host; where it does not yet, they are recorded, not judged, and the
# behaviour cases alone are required. An architecture missing here is not judged.
SHAPE_READ = {
    "amd64": True,
    "arm64": True,
    "armhf": True,
    "i386": True,
    "riscv64": True,
    "ppc64el": True,
    "s390x": True,
    "mips64el": True,
}

# What a stripped twin keeps where it differs from x86-64's, recorded rather than judged:
# MIPS's dynamic symbols name every global function (its global GOT), the worker's too; ARM's
# builds, with no .eh_frame, give no function its extent once stripped.
TWIN_DIFFERS = {
    "mips64el": {"worker": "MIPS's dynamic symbols name every global function, the worker too"},
    "armhf": {fact: "stripped ARM code gives no function its extent (no .eh_frame)"
              for fact in ("main", "calls", "entries")},
}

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


# --- The facts sweep/run writes -------------------------------------------------------------
# One JSON object a line, {"kind": KIND, ...}: each kind's keys, every one required unless
# optional(), and what each holds.

def _count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


TEXT = ("a string", lambda v: isinstance(v, str))
COUNT = ("a count", _count)
COUNT_OR_NULL = ("a count or null", lambda v: v is None or _count(v))
FLAG = ("true or false", lambda v: isinstance(v, bool))
WORDS = ("a list of strings", lambda v: isinstance(v, list) and all(isinstance(w, str) for w in v))


def optional(kind):
    return kind + ("optional",)


# One run of tiny-suite-check: its status, its output, its JSON report and its --facts file.
CHECKED = {"status": COUNT, "log": TEXT, "report": TEXT, "facts": TEXT}

RECORDS = {
    # What the build is (sweep/run's build_config), its first line.
    "build": {"compiler": TEXT, "architecture": TEXT, "flag_set": TEXT, "axis": TEXT, "flags": TEXT, "link_flags": TEXT,
              "linker": TEXT, "link_mode": TEXT},
    "begin": {"stage": TEXT, "program": optional(TEXT)},
    # What the build is for; its C library's package and folder.
    "target": {"name": TEXT, "debian": TEXT, "triple": TEXT, "sysroot": TEXT, "sysroot_package": TEXT,
               "sysroot_version": TEXT},
    "compiler": {"command": TEXT, "version": TEXT, "version_string": TEXT, "package": TEXT, "package_version": TEXT,
                 "linker_version_string": TEXT},
    "built": {"built": FLAG, "warnings": COUNT},
    # The check stage: every case, the shape cases too, on the build's executables.
    "checked": CHECKED,
    # The launcher the checker picked for the programs (empty: they ran natively).
    "launched": {"launcher": TEXT, "version_string": TEXT},
    "absent": {"program": TEXT},
    "kept": {"program": TEXT, "path": TEXT, "size": COUNT, "sha256": TEXT, "stripped_path": TEXT,
             "stripped_size": COUNT, "stripped_sha256": TEXT},
    "counted": {"program": TEXT, "instructions": COUNT_OR_NULL, "note": optional(TEXT)},
    # The twins stage: the shape cases on the stripped twins.
    "twins_checked": CHECKED,
    "fault": {"fault": TEXT},  # the sweep gave up on the build
    "stopped": {"status": COUNT},  # the build's subshell ended with this status
    "finished": {},
    # The run as a whole (build/sweep/run.facts).
    "run": {"part": TEXT, "commit": TEXT, "tree_clean": FLAG, "date": TEXT, "machine": TEXT, "cores": COUNT,
            "jobs": COUNT, "wall_seconds": COUNT, "checker_options": WORDS, "common_flags": TEXT,
            "floor_instructions": COUNT, "record": FLAG},
}
# Records of which a build has one per program; of the others, one in all.
PER_PROGRAM = {"absent", "kept", "counted"}


def read_records(path):
    """The records of a facts file, in order: (line number, kind, fields), each checked."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeError) as error:
        fail(f"{path}: {getattr(error, 'strerror', None) or error}")
    records = []
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        try:
            fields = json.loads(line)
        except ValueError as error:
            fail(f"{where}: not a JSON line ({error})")
        if not isinstance(fields, dict) or not isinstance(fields.get("kind"), str):
            fail(f"{where}: a line of facts is an object with a 'kind'")
        kind = fields.pop("kind")
        if kind not in RECORDS:
            fail(f"{where}: no record kind '{kind}' (kinds: {', '.join(RECORDS)})")
        keys = RECORDS[kind]
        for key in fields:
            if key not in keys:
                fail(f"{where}: a '{kind}' record has no key '{key}' (its keys: {', '.join(keys) or 'none'})")
        for key, (what, fits, *flags) in keys.items():
            if key not in fields:
                if not flags:
                    fail(f"{where}: the '{kind}' record lacks its key '{key}'")
            elif not fits(fields[key]):
                fail(f"{where}: '{kind}' record: {key} is {json.dumps(fields[key])}, not {what}")
        records.append((number, kind, fields))
    return records


def facts_of(path):
    """A build's records, by kind (per program where a build has one per program)."""
    facts = {"begin": [], "fault": []}
    for number, kind, fields in read_records(path):
        if kind in ("begin", "fault"):
            facts[kind].append(fields)
        elif kind in PER_PROGRAM:
            programs = facts.setdefault(kind, {})
            if fields["program"] in programs:
                fail(f"{path}:{number}: a second '{kind}' record for {fields['program']}")
            programs[fields["program"]] = fields
        elif kind in facts:
            fail(f"{path}:{number}: a second '{kind}' record")
        elif kind == "run":
            fail(f"{path}:{number}: a 'run' record among a build's facts")
        else:
            facts[kind] = fields
    if "build" not in facts:
        fail(f"{path}: no 'build' record: what build is this?")
    return facts


def run_of(path):
    records = read_records(path)
    if [kind for _, kind, _ in records] != ["run"]:
        fail(f"{path}: not one 'run' record")
    return records[0][2]


# --- What tiny-suite-check found ------------------------------------------------------------
# Its JSON report gives each case's program, name, verdict and failure. A shape case that
# could not be judged ("not run") is no failure there: its SKIP line in the checker's output
# tells it, and the closing line counts those lines. --facts gives what the shape cases read
# in each executable, from which the manifest takes its functions, calls and libraries.

SHAPE_FACTS = ("libraries", "worker", "main", "calls", "start", "entries")  # the checker's shape.FACT cases
SKIP_LINE = re.compile(r"^SKIP (\S+), case (\S+): (.*)$")
# A case's state in the report, as the sweep names its verdict.
STATES = {"passed": "passed", "failed": "failed", "not_run": "not run"}
CLOSING_LINE = re.compile(r"^(\d+) passed, (\d+) failed(?:, (\d+) not run)?$")


class Unreadable(Exception):
    """What the checker wrote is not what the sweep reads: the build is unresolved."""


def read_json(path, what):
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except OSError as error:
        raise Unreadable(f"{what} {path} cannot be read: {error.strerror}") from error
    except (ValueError, UnicodeError) as error:
        raise Unreadable(f"{what} {path} is not JSON: {error}") from error


def read_cases(report):
    """The report's cases: (per-program counts and failure lines of the behaviour cases, the
    shape cases' verdicts per program and fact)."""
    per_program, failures, shape = {}, [], {}
    for record in read_json(report, "tiny-suite-check's report")["cases"]:
        program, name, state = record["program"], record["case"], record["state"]
        if not isinstance(program, str) or not isinstance(name, str) or state not in STATES:
            raise Unreadable(f"tiny-suite-check's report {report}: a case of program {program!r}, "
                             f"name {name!r}, state {state!r}")
        failure = record["failure"] if state == "failed" else ""
        if name.startswith("shape."):
            fact = name.removeprefix("shape.")
            if fact not in SHAPE_FACTS:
                raise Unreadable(f"tiny-suite-check's report {report} has a case {name}, a shape case "
                                 f"the sweep does not know ({', '.join(SHAPE_FACTS)})")
            shape.setdefault(program, {})[fact] = {
                "verdict": STATES[state],
                "message": record["reason"] if state == "not_run" else failure.removeprefix(f"{program}, case {name}: ")}
            continue
        if state == "not_run":
            raise Unreadable(f"tiny-suite-check's report {report}: {program}'s case {name} was not run")
        counts = per_program.setdefault(program, {"passed": 0, "failed": 0})
        counts[state] += 1
        if state == "failed":
            failures.append(f"FAIL {program}, case {name}: {failure}")
    return per_program, failures, shape


def read_skips(log, shape):
    """The shape cases the checker's output names not run, marked so in shape; the counts
    its closing line gives: (passed, failed, not run)."""
    try:
        with open(log, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
    except OSError as error:
        raise Unreadable(f"tiny-suite-check's output {log} cannot be read: {error.strerror}") from error
    skipped = 0
    for line in lines:
        skip = SKIP_LINE.match(line)
        if not skip:
            continue
        program, name, why = skip.groups()
        verdict = shape.get(program, {}).get(name.removeprefix("shape."))
        if not name.startswith("shape.") or verdict is None or verdict["verdict"] != "not run":
            raise Unreadable(f"{log}: '{line}' is no shape case the report gives as not run")
        verdict.update({"verdict": "not run", "message": why})
        skipped += 1
    closing = [match.groups() for match in map(CLOSING_LINE.match, lines) if match]
    if not closing:
        raise Unreadable(f"{log}: no closing line ('N passed, F failed[, K not run]')")
    passed, failed, not_run = (int(count or 0) for count in closing[-1])
    if not_run != skipped:
        raise Unreadable(f"{log}: the closing line counts {not_run} not run, the output has {skipped} SKIP lines")
    return passed, failed, not_run


def checker_run(checked):
    """One run of the checker: (the behaviour cases' totals or None, their counts per program,
    the shape cases' verdicts per program and fact, sweep faults)."""
    status, log, report = checked["status"], checked["log"], checked["report"]
    if not os.path.exists(report):
        return None, {}, {}, [f"tiny-suite-check wrote no report (status {status}, see {log})"]
    faults = [] if status in (0, 1) else [f"tiny-suite-check ended with status {status} (see {log})"]
    try:
        per_program, failures, shape = read_cases(report)
        passed, failed, not_run = read_skips(log, shape)
    except Unreadable as error:
        return None, {}, {}, faults + [str(error)]
    except (KeyError, TypeError, AttributeError) as error:
        return None, {}, {}, faults + [f"tiny-suite-check's report {report} cannot be read: {error!r}"]
    verdicts = [v["verdict"] for facts in shape.values() for v in facts.values()]
    totals = {"source": "json",
              "passed": sum(c["passed"] for c in per_program.values()),
              "failed": sum(c["failed"] for c in per_program.values()),
              "failures": failures[:20]}
    told = (passed + not_run, failed)
    counted = (totals["passed"] + verdicts.count("passed") + verdicts.count("not run"),
               totals["failed"] + verdicts.count("failed"))
    if told != counted:
        faults.append(f"tiny-suite-check's closing line ({passed} passed, {failed} failed, {not_run} not run) "
                      f"does not count the cases of its report {report}")
    return totals, per_program, shape, faults


def spelled(name):
    """The routine a name stands for, up to the spellings glibc, fortification and the
    sanitizers' interceptors give it."""
    interceptor = INTERCEPTOR.match(name)
    if interceptor:
        name = interceptor.group(2)
    fortified = FORTIFIED.match(name)
    if fortified and name != STACK_PROTECTOR:
        name = fortified.group(1)
    return SAME_ROUTINE.get(name, name)


def site_name(site, wanted):
    """The name of the routine a call site reaches: of its names, one that spells a routine of
    wanted where there is one, else the plainest; an unnamed one by its address."""
    names = site["names"]
    chosen = next((n for n in names if spelled(n) in wanted), names[0] if names else None)
    if chosen is not None:
        return chosen
    if site["via"] == "indirect":
        return f"*indirect at {site['address']:#x}"
    return f"{site['target']:#x}" if site["target"] is not None else f"*unknown at {site['address']:#x}"


def shape_fields(entry, program):
    """The manifest's fields of one executable from its element of the checker's --facts
    document; raises Unreadable where they are not there."""
    where = f"tiny-suite-check's facts of {program['program']}"
    if entry.get("fault"):
        raise Unreadable(f"{where}: it could not read the executable: {entry['fault']}")
    try:
        worker, main = entry["worker"], entry["main"]
        name = program["worker"]
        wanted = set(program["calls"]) | {name, "main"}
        sites = [s for f in (main, worker) for s in f["calls"]]

        def ranged(function):
            return {"address": function["address"], "size": function["size"]} if function["found"] else {}

        def branches(function, part):
            return [{"kind": "jmp" if s["instruction"] == "jump" else "call", "target": site_name(s, wanted),
                     "address": s["address"]} for s in function["calls"] if s["in"] == part]

        def own(site):
            return any(n in ("main", name) or n.startswith(name + ".") for n in site["names"])

        entries = entry.get("entries")
        fields = {
            "worker": ranged(worker),
            "main": ranged(main),
            "separate_routines": worker["apart"],
            "main_branches": branches(main, "main"),
            "worker_branches": branches(worker, name),
            "library_calls": sorted({site_name(s, wanted) for s in sites if s["via"] != "indirect" and not own(s)}),
            "needed": list(entry["needed"]),
            "pie": entry["pie"],
            "static": entry["static"],
            "relro": "none" if not entry["relro"] else "full" if entry["bind_now"] else "partial",
            "entries": None if entries is None else {"outcome": entries["outcome"], "count": entries["count"],
                                                     "message": entries["message"]},
        }
    except (KeyError, TypeError, AttributeError, IndexError) as error:
        raise Unreadable(f"{where} lack what the sweep reads: {error!r}") from error
    if not all(isinstance(v, bool) for v in (fields["pie"], fields["static"], fields["separate_routines"])):
        raise Unreadable(f"{where}: pie, static and apart are not true or false")
    return fields


def checker_facts(path, registry, programs):
    """The manifest's fields of each of programs from the checker's --facts document at path:
    (fields by program, sweep faults)."""
    try:
        document = read_json(path, "tiny-suite-check's facts")
        given = {entry["program"]: entry for entry in document["programs"]}
    except Unreadable as error:
        return {}, [str(error)]
    except (KeyError, TypeError) as error:
        return {}, [f"tiny-suite-check's facts {path} cannot be read: {error!r}"]
    found, faults = {}, []
    for program in registry["programs"]:
        name = program["program"]
        if name not in programs:
            continue
        if name not in given:
            faults.append(f"tiny-suite-check's facts {path} give nothing of {name}")
            continue
        try:
            found[name] = shape_fields(given[name], program)
        except Unreadable as error:
            faults.append(str(error))
    return found, faults


# --- One build ------------------------------------------------------------------------------

def executable_entry(program, facts, run):
    """One registered program's entry; its measured facts where every stage got to it."""
    name = program["program"]
    entry = {
        "program": name,
        "group": program["group"],
        "registry_calls": program["calls"],
        "worker": {"name": program["worker"]},
        "checker": ({"passed": None, "failed": None} if run["totals"] is None
                    else run["per_program"].get(name, {"passed": 0, "failed": 0})),
    }
    kept, counted = facts.get("kept", {}).get(name), facts.get("counted", {}).get(name)
    found = run["found"].get(name)
    if kept is None or counted is None:
        return entry
    entry.update({
        "path": kept["path"],
        "size": kept["size"],
        "sha256": kept["sha256"],
        "stripped": {"path": kept["stripped_path"], "size": kept["stripped_size"],
                     "sha256": kept["stripped_sha256"]},
        "instructions": counted["instructions"],
    })
    if found is not None:  # none where the checker could not read it: a sweep fault, or recorded
        found = dict(found)
        entry["worker"].update(found.pop("worker"))
        entry.update(found)
    if counted["instructions"] is None:
        entry["instructions_note"] = counted.get("note", "")
    if name in run["shape"]:
        entry["shape_cases"] = run["shape"][name]
    if name in run["twin_shape"]:
        entry["stripped"]["shape_cases"] = run["twin_shape"][name]
    return entry


def sweep_faults(facts, build_dir):
    """What kept the sweep from judging the build; a build that finished without a record it
    should have is the sweep's own fault, and stops it."""
    faults = [f["fault"] for f in facts["fault"]]
    if "stopped" in facts:
        stage = facts["begin"][-1] if facts["begin"] else {"stage": "setup"}
        during = stage["stage"] + (f" of {stage['program']}" if "program" in stage else "")
        faults.append(f"stopped during {during} (exit {facts['stopped']['status']}, see {build_dir}/sweep-*.log)")
    return faults


def missing_records(facts, registry):
    """The records a build that finished must have and does not."""
    missing = [kind for kind in ("target", "compiler", "built") if kind not in facts]
    if facts.get("built", {}).get("built"):
        missing += [] if "checked" in facts else ["checked"]
        missing += [] if "launched" in facts else ["launched"]
        missing += [] if "twins_checked" in facts or not facts.get("kept") else ["twins_checked"]
        for program in (p["program"] for p in registry["programs"]):
            if program in facts.get("absent", {}):
                continue
            for stage in ("kept", "counted"):
                if program not in facts.get(stage, {}):
                    missing.append(f"{stage} {program}")
    return missing


def checker_findings(facts, registry, read):
    """What the build's two checker runs found: the behaviour cases' totals, per program
    their counts, the shape cases' verdicts, the stripped twins' and the executables'
    fields from --facts; the sweep faults of reading them; and, where the checker's shape
    reader does not read the architecture (not read), what it could not read, as notes."""
    run = {"totals": None, "per_program": {}, "shape": {}, "twin_shape": {}, "found": {}}
    faults, notes = [], []
    kept = set(facts.get("kept", {}))
    if "checked" in facts:
        run["totals"], run["per_program"], run["shape"], run_faults = checker_run(facts["checked"])
        found, found_faults = checker_facts(facts["checked"]["facts"], registry, kept)
        run["found"] = found
        faults += run_faults
        if read:
            faults += found_faults
        else:
            notes += [f"recorded, not judged: {fault}" for fault in found_faults]
    if "twins_checked" in facts:
        _, _, run["twin_shape"], run_faults = checker_run(facts["twins_checked"])
        faults += run_faults
    for key, label in (("shape", ""), ("twin_shape", "the stripped twin of ")):
        if run["totals"] is None or (key == "twin_shape" and "twins_checked" not in facts):
            continue
        for program in sorted(kept):
            lacking = [f for f in SHAPE_FACTS if f not in run[key].get(program, {})]
            if lacking:
                faults.append(f"tiny-suite-check gave no shape.{', shape.'.join(lacking)} of {label}{program}")
    return run, faults, notes


ELF_MACHINES = {3: "EM_386", 8: "EM_MIPS", 21: "EM_PPC64", 22: "EM_S390", 40: "EM_ARM", 62: "EM_X86_64",
                183: "EM_AARCH64", 243: "EM_RISCV"}


def elf_header(data):
    """An ELF file's machine, class and byte order, as the manifest gives them."""
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise ValueError("not an ELF file of a known class and byte order")
    machine, = struct.unpack_from("<H" if data[5] == 1 else ">H", data, 18)
    return {"elf_machine": machine, "elf_machine_name": ELF_MACHINES.get(machine, f"EM {machine}"),
            "class": 32 if data[4] == 1 else 64, "byte_order": "little" if data[5] == 1 else "big"}


def architecture_of(facts, build_dir):
    """The manifest's architecture of a build: what the sweep built it for, the checker's
    launcher, and the machine its first executable's header names."""
    target, launched = facts.get("target", {}), facts.get("launched", {})
    header = {"elf_machine": None, "elf_machine_name": None, "class": None, "byte_order": None}
    for program in sorted(facts.get("kept", {})):
        try:
            with open(os.path.join(build_dir, "libexec", "tiny-suite", program), "rb") as file:
                header = elf_header(file.read(64))
        except (OSError, ValueError, struct.error):
            continue
        break
    return {"name": target.get("name", facts["build"]["architecture"]), "host": not facts["build"]["architecture"],
            "debian": target.get("debian", ""), "triple": target.get("triple", ""), **header,
            "sysroot": target.get("sysroot", ""), "sysroot_package": target.get("sysroot_package", ""),
            "sysroot_version": target.get("sysroot_version", ""),
            "launcher": launched.get("launcher") or None, "launcher_version": launched.get("version_string") or None}


def judged_build(facts, registry, build_dir):
    """The manifest's entry of one build."""
    build_id = os.path.basename(os.path.normpath(build_dir))
    described, compiler, built = facts["build"], facts.get("compiler", {}), facts.get("built", {})
    registered = {p["program"] for p in registry["programs"]}
    for kind in PER_PROGRAM:
        strangers = sorted(set(facts.get(kind, {})) - registered)
        if strangers:
            fail(f"{build_dir}/sweep.facts: '{kind}' records for {', '.join(strangers)}, which the registry does not hold")
    faults = sweep_faults(facts, build_dir)
    if not faults:
        if "finished" not in facts:
            fail(f"{build_dir}/sweep.facts: the facts end before the build finished, and nothing says why")
        missing = missing_records(facts, registry)
        if missing:
            fail(f"{build_dir}/sweep.facts: the build finished without its {', '.join(missing)} records")
    architecture = architecture_of(facts, build_dir)
    run, run_faults, read_notes = checker_findings(facts, registry, SHAPE_READ.get(architecture["debian"], False))
    faults += run_faults
    reached = set(facts.get("kept", {})) | set(facts.get("absent", {}))
    exes = [executable_entry(p, facts, run) for p in registry["programs"] if p["program"] in reached]
    entries = run["found"].get("recursive-sum", {}).get("entries")
    # Where the build stopped before a stage, its facts are empty: the sweep faults say so.
    build = {
        "build": build_id,
        "architecture": architecture,
        "compiler": {"command": compiler.get("command", described["compiler"]),
                     "version": compiler.get("version", ""),
                     "version_string": compiler.get("version_string", ""),
                     "package": compiler.get("package", ""),
                     "package_version": compiler.get("package_version", "")},
        "flag_set": described["flag_set"],
        "axis": described["axis"],
        "flags": described["flags"],
        "link_flags": described["link_flags"],
        "linker": {"name": described["linker"], "version_string": compiler.get("linker_version_string", "")},
        "link_mode": described["link_mode"],
        "built": built.get("built", False),
        "warnings": built.get("warnings", 0),
        "checker": run["totals"],
        "sum_down_entries": (None if entries is None else str(entries["count"]) if entries["outcome"] == "counted"
                             else f"{entries['outcome'].replace('_', ' ')}: {entries['message'] or ''}"),
    }
    build["shape_expected"] = {"executables": shape_expected(build), "stripped": shape_expected(build, twin=True)}
    checks, notes, unjudged = judge(build, exes) if build["built"] else ([], [], [])
    problems = []
    if "built" in facts and not build["built"]:
        problems.append(f"does not build (see {build_dir}/sweep-build.log)")
    problems += [f"{program} was not built" for program in facts.get("absent", {})]
    for item in checks:
        problems += item["faults"]
    build.update({"checks": checks, "notes": notes + read_notes, "problems": problems, "sweep_faults": faults + unjudged,
                  "executables": exes})
    return build


def calls_check(build, exes):
    """The registry's calls against the library calls measured, up to the spellings the build
    gives them; what a spelling or an added call owes to the build goes to the notes."""
    notes, faults = [], []
    renamed, guard, runtime, intercepted, added = {}, [], 0, 0, []
    for exe in exes:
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
            elif call in SANITIZER_MEMORY and build["axis"] == "sanitizer" and call not in expected:
                added.append(f"{call} in {exe['program']}")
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


# --- What the shape cases should say of a build ----------------------------------------------

def shape_expected(build, twin=False):
    """What the checker's shape cases should say of the build's executables (twin: of their
    stripped twins), fact by fact: {"expect": "pass", "fail", "not run" or "any", "why"}, and
    for "fail" the words its failure says, where they matter. "any" is the build's own
    choice: recorded, not judged."""
    axis, mode = build["axis"], build["link_mode"]
    optimised = build["flag_set"] != "O0"
    static = mode in ("static", "static-pie")

    def want(expect, why, saying=None):
        return {"expect": expect, "why": why, **({"saying": saying} if saying else {})}

    debian = build["architecture"]["debian"]
    if not SHAPE_READ.get(debian, False):
        return {fact: want("any", f"the checker's shape reader does not yet read {debian or 'this architecture'}")
                for fact in SHAPE_FACTS}
    inlined = "optimised: main may take the worker in, and the worker its calls"
    expected = {
        "libraries": (want("fail", "the sanitizer's runtime needs libraries of its own") if axis == "sanitizer"
                      else want("pass", "a static executable loads nothing") if static
                      else want("pass", "libc.so.6 alone")),
        "worker": (want("fail", "stripped: the worker's name is gone", "the name is gone") if twin
                   else want("pass", "each worker a function under its own name, apart from main")),
        "main": (want("any", "MemorySanitizer's checks are calls of main's own") if "-fsanitize=memory" in build["flags"]
                 else want("any", inlined) if optimised
                 else want("pass", "main calls the worker once" + (", found from the entry point" if twin else ""))),
        "calls": (want("not run", "static and stripped: the routines called have no names") if twin and static
                  else want("any", "the sanitizer's instrumentation calls its runtime") if axis == "sanitizer"
                  else want("any", "the stack protector and fortification add calls") if axis == "hardening"
                  else want("any", inlined) if optimised
                  else want("pass", "the worker calls the registry's routines and no other")),
        "start": (want("any", "the sanitizer's constructors run before main, the toolchain's own")
                  if axis == "sanitizer"
                  else want("any", "stripped: the start-up code told by its code alone") if twin
                  else want("pass", "nothing of the program's own runs outside main")),
        "entries": (want("any", inlined) if optimised
                    else want("pass", "one run enters the worker once, sum_down 11 times")),
    }
    if twin:
        expected.update({fact: want("any", why) for fact, why in TWIN_DIFFERS.get(debian, {}).items()})
    return expected


def shape_verdicts(exes, expected, twin):
    """The shape cases of each executable (twin: of its stripped twin) held to expected:
    (problems by fact, not run where a verdict was wanted, tallies of the verdicts by fact)."""
    problems, unjudged = {fact: [] for fact in SHAPE_FACTS}, []
    tallies = {fact: {} for fact in SHAPE_FACTS}
    for exe in exes:
        cases = (exe["stripped"] if twin else exe).get("shape_cases")
        if cases is None:
            continue  # a sweep fault already says why
        for fact in SHAPE_FACTS:
            want, verdict, message = expected[fact], cases[fact]["verdict"], cases[fact]["message"]
            tallies[fact][verdict] = tallies[fact].get(verdict, 0) + 1
            where = f"{exe['program']}{' (stripped twin)' if twin else ''}: shape.{fact}"
            found = problems[fact]
            if want["expect"] == "pass" and verdict == "failed":
                found.append(f"{where}: {message}")
            elif want["expect"] == "pass" and verdict == "not run":
                unjudged.append(f"{where} not run: {message}")
            elif want["expect"] == "fail" and verdict != "failed":
                found.append(f"{where} {verdict}, expected to fail ({want['why']})")
            elif want["expect"] == "fail" and want.get("saying", "") not in message:
                found.append(f"{where} fails with '{message}', not saying {want['saying']}")
            elif want["expect"] == "not run" and verdict != "not run":
                found.append(f"{where} {verdict}{': ' + message if message else ''}, expected not run ({want['why']})")
    return problems, unjudged, tallies


def tally_notes(label, tallies, expected, total):
    """The verdicts recorded, not judged, a note for each reason: "shape, recorded (optimised: ...): main failed 10, passed 1; entries ..."."""
    by_reason = {}
    for fact in SHAPE_FACTS:
        if expected[fact]["expect"] == "any" and tallies[fact]:
            counts = ", ".join(f"{verdict} {count}" + (f" of {total}" if len(tallies[fact]) == 1 else "")
                               for verdict, count in sorted(tallies[fact].items()))
            by_reason.setdefault(expected[fact]["why"], []).append(f"{fact} {counts}")
    return [f"{label} ({why}): {'; '.join(facts)}" for why, facts in by_reason.items()]


def judge(build, exes):
    """The build's checks, its notes and the facts left unjudged (sweep faults)."""
    checks, notes, unjudged = [], [], []
    mode, axis = build["link_mode"], build["axis"]
    # Those the checker's --facts describe: where it could not read one, a sweep fault or a
    # note already says so.
    built = [e for e in exes if "main" in e]
    expected, twins = build["shape_expected"]["executables"], build["shape_expected"]["stripped"]
    debian = build["architecture"]["debian"]

    def check(name, faults, detail, applies=True):
        checks.append({"check": name, "applies": applies, "passed": not faults if applies else None,
                       "detail": detail, "faults": faults if applies else []})

    if build["checker"] is None:
        check("cases", [], "tiny-suite-check wrote no report to judge", applies=False)
    else:
        total = build["checker"]["passed"] + build["checker"]["failed"]
        check("cases", [f"fails {build['checker']['failed']} of {total} cases"] if build["checker"]["failed"] else [],
              f"tiny-suite-check: {build['checker']['passed']} passed, {build['checker']['failed']} failed "
              "(the shape cases apart)")

    if not SHAPE_READ.get(debian, False):
        return judge_unread(build, exes, check, checks, notes)

    problems, left, tallies = shape_verdicts(built, expected, twin=False)
    unjudged += left

    def of(facts):
        return [p for fact in facts for p in problems[fact]]

    check("workers", of(["worker"]), f"tiny-suite-check's shape.worker: {expected['worker']['why']}")

    needed = sorted({" ".join(e["needed"]) or "nothing" for e in built})
    check("libraries", of(["libraries"]), f"tiny-suite-check's shape.libraries "
          f"{'fails' if expected['libraries']['expect'] == 'fail' else 'passes'}: {expected['libraries']['why']}")
    if axis == "sanitizer" or mode in ("static", "static-pie"):
        notes.append(f"libc.so.6 alone: not asked, {expected['libraries']['why']}; needs {'; '.join(needed)}")

    want = {"no-pie": [("pie", False)], "static": [("static", True), ("pie", False)],
            "static-pie": [("static", True), ("pie", True)],
            "z-now": [("relro", "full")], "full-relro": [("relro", "full")]}.get(mode)
    if want:
        check("link mode", [f"{e['program']}: {key} is {json.dumps(e[key])}, not {json.dumps(value)}"
                            for e in built for key, value in want if e[key] != value],
              f"{mode}: " + ", ".join(f"{key} {json.dumps(value)}" for key, value in want))

    faults, call_notes = calls_check(build, built)
    check("calls", faults, "the routines main, the worker and their parts call: the registry's")
    notes += call_notes

    judged = [f for f in ("main", "calls", "entries") if expected[f]["expect"] != "any"]
    recorded = [f for f in ("main", "calls", "entries") if expected[f]["expect"] == "any"]
    if judged:
        check("shape", of(judged), "tiny-suite-check's " + "; ".join(f"shape.{f}: {expected[f]['why']}" for f in judged))
    else:
        check("shape", [], "not judged: " + "; ".join(sorted({expected[f]["why"] for f in recorded})), applies=False)
    notes += tally_notes("shape", tallies, expected, len(built))

    problems, left, tallies = shape_verdicts(built, twins, twin=True)
    unjudged += left
    check("stripped twins", of(SHAPE_FACTS), "tiny-suite-check's shape cases on the stripped twins: " +
          "; ".join(f"shape.{f} {twins[f]['expect']}" for f in SHAPE_FACTS if twins[f]["expect"] != "any"))
    notes += tally_notes("stripped twins' shape", tallies, twins, len(built))

    uncounted = [e for e in built if e["instructions"] is None]
    if not build["architecture"]["host"]:
        notes.append(f"instructions: not counted, {counted_note(exes)}")
    elif axis == "sanitizer":
        counted = [e["instructions"] for e in built if e["instructions"] is not None]
        measured = (f"callgrind counted {min(counted)}-{max(counted)} instructions for {len(counted)} of {len(built)}"
                    if counted else "callgrind counted none")
        reasons = [e["instructions_note"].removeprefix(f"{e['program']}: ") for e in uncounted]
        why = "; ".join(f"{reason} ({reasons.count(reason)} of {len(built)})" for reason in sorted(set(reasons)))
        notes.append(f"instructions: not comparable, the sanitizer's runtime starts up in each run; {measured}"
                     + (f"; the rest: {why}" if why else ""))
    elif uncounted:
        check("instructions", [f"{e['program']}: {e['instructions_note']}" for e in uncounted], "callgrind's count")
    return checks, notes, unjudged


def counted_note(exes):
    return "; ".join(sorted({e.get("instructions_note", "") for e in exes if "path" in e})) or "none kept"


def judge_unread(build, exes, check, checks, notes):
    """judge() of a build whose architecture the checker's shape reader does not yet read:
    its behaviour cases judged, its shape cases and --facts recorded."""
    debian = build["architecture"]["debian"] or "this architecture"
    why = f"the checker's shape reader does not yet read {debian}: recorded, not judged"
    for name in ("workers", "libraries", "calls", "shape", "stripped twins"):
        check(name, [], why, applies=False)
    kept = [e for e in exes if "path" in e]
    for label, twin, key in (("shape", False, "executables"), ("stripped twins' shape", True, "stripped")):
        _, _, tallies = shape_verdicts(kept, build["shape_expected"][key], twin=twin)
        notes += tally_notes(label, tallies, build["shape_expected"][key], len(kept))
    if not build["architecture"]["host"]:
        notes.append(f"instructions: not counted, {counted_note(exes)}")
    return checks, notes, []


def load_registry(path):
    try:
        return suite_registry.load(path)
    except suite_registry.RegistryError as error:
        fail(str(error))


def entry_command(build_dir, registry_path):
    facts_path = os.path.join(build_dir, "sweep.facts")
    if not os.path.exists(facts_path):
        fail(f"no facts in {build_dir}")
    build = judged_build(facts_of(facts_path), load_registry(registry_path), build_dir)
    with open(os.path.join(build_dir, "entry.json"), "w", encoding="utf-8") as out:
        json.dump(build, out, indent=1)
    totals = build["checker"]
    if totals is None:
        line = f"{build['build']}: not checked"
    else:
        line = f"{build['build']}: {totals['passed']} passed, {totals['failed']} failed"
        verdicts = [v["verdict"] for e in build["executables"] for v in e.get("shape_cases", {}).values()]
        if verdicts:
            line += "; shape cases " + ", ".join(f"{verdicts.count(v)} {v}" for v in ("passed", "failed", "not run")
                                                 if verdicts.count(v))
    if build["sweep_faults"]:
        line += "; UNRESOLVED: " + "; ".join(build["sweep_faults"])
    if build["problems"]:
        line += "; FAIL: " + "; ".join(build["problems"])
    print(line)


def manifest_command(out_path, run_facts, entry_paths):
    run = run_of(run_facts)
    builds = []
    for path in entry_paths:
        with open(path, encoding="utf-8") as entry:
            builds.append(json.load(entry))
    manifest = {
        "format": FORMAT,
        "commit": run["commit"],
        "tree_clean": run["tree_clean"],
        "part": run["part"],
        "record": run["record"],
        "run": {"date": run["date"], "machine": run["machine"], "cores": run["cores"],
                "jobs": run["jobs"], "wall_seconds": run["wall_seconds"]},
        "checker_options": run["checker_options"],
        "common_flags": run["common_flags"],
        "floor_instructions": run["floor_instructions"],
        "builds": builds,
    }
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, indent=1)
        out.write("\n")


# --- Reading the executables themselves --------------------------------------------------

def elf_layout(data):
    """The struct formats of an ELF file's class and byte order: (order, word, section
    header, symbol, symbol's fields in the order name, info, shndx, value, size)."""
    elf_header(data)  # raises where it is none
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        return order, "Q", "IIQQQQIIQQ", "IBBHQQ", (0, 1, 3, 4, 5)
    return order, "I", "IIIIIIIIII", "IIIBBH", (0, 3, 5, 1, 2)


def elf_sections(data):
    """Section name -> (type, address, offset, size, link, entsize) of an ELF file of either
    class and byte order."""
    order, word, section, _, _ = elf_layout(data)
    shoff, = struct.unpack_from(order + word, data, 0x28 if data[4] == 2 else 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A if data[4] == 2 else 0x2E)
    headers = [struct.unpack_from(order + section, data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]

    def name(offset):
        return data[names + offset:data.index(b"\0", names + offset)].decode()

    sections = {}
    for header in headers:
        sections[name(header[0])] = {"type": header[1], "address": header[3], "offset": header[4],
                                     "size": header[5], "link": header[6], "entsize": header[9]}
    return sections, headers


def elf_functions(data):
    """Defined function symbols of the symbol table: name -> [(address, size)], ARM's Thumb
    bit taken off the address."""
    sections, headers = elf_sections(data)
    order, _, _, symbol, fields = elf_layout(data)
    thumb = elf_header(data)["elf_machine"] == 40  # EM_ARM
    functions = {}
    for symtab in (s for s in sections.values() if s["type"] == 2):  # SHT_SYMTAB
        strtab = headers[symtab["link"]][4]
        for at in range(symtab["offset"], symtab["offset"] + symtab["size"], symtab["entsize"]):
            raw = struct.unpack_from(order + symbol, data, at)
            name_at, info, shndx, value, size = (raw[i] for i in fields)
            if info & 0xF == 2 and shndx != 0:  # STT_FUNC, defined
                name = data[strtab + name_at:data.index(b"\0", strtab + name_at)].decode()
                functions.setdefault(name, []).append((value & ~1 if thumb else value, size))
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
        header = elf_header(original)
    except (ValueError, struct.error) as error:
        return faults + [f"{where}: cannot read it as ELF: {error}"]
    recorded_header = {key: build["architecture"][key] for key in header}
    if header != recorded_header:
        faults.append(f"{where}: its ELF header says {header}, the manifest's architecture {recorded_header}")
    # Every executable keeps main and the worker in its symbol table; the checker's reading
    # of them is held to it where its shape reader reads the architecture (elsewhere it is
    # recorded, and may be missing).
    read = "main" in exe and SHAPE_READ.get(build["architecture"]["debian"], False)
    for name, recorded in ((exe["worker"]["name"], exe["worker"]), ("main", exe.get("main", {}))):
        found = functions.get(name, [])
        if not found:
            faults.append(f"{where}: the symbol table has no function {name}")
        elif read and (recorded.get("address"), recorded.get("size")) != found[0]:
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


def schema_of(registry):
    """The manifest's schema, its groups the registry's."""
    with open(SCHEMA, encoding="utf-8") as file:
        schema = json.load(file)
    try:
        group = schema["$defs"]["executable"]["properties"]["group"]
    except KeyError:
        fail(f"{SCHEMA} has no $defs/executable/properties/group to take the registry's groups")
    group["enum"] = registry["groups"]
    return schema


def verify_command(manifest_path, registry_path):
    try:
        import jsonschema  # Debian's python3-jsonschema
    except ImportError:
        fail("python3-jsonschema is missing (bash .ci/install test python3-jsonschema)")
    with open(manifest_path, encoding="utf-8") as file:
        manifest = json.load(file)
    schema = schema_of(load_registry(registry_path))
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
    if len(argv) == 3 and argv[0] == "entry":
        entry_command(argv[1], argv[2])
        return 0
    if len(argv) >= 4 and argv[0] == "manifest":
        manifest_command(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) == 3 and argv[0] == "verify":
        return verify_command(argv[1], argv[2])
    if len(argv) == 3 and argv[0] == "compare":
        return compare_command(argv[1], argv[2])
    fail("usage: corpus.py entry BUILD_DIR REGISTRY | manifest OUT RUN_FACTS ENTRY... "
         "| verify MANIFEST REGISTRY | compare A B")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
