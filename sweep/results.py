#!/usr/bin/env python3
"""Writes the sweep's results table from the corpus manifest, in one pass over it.

  results.py MANIFEST OUT
"""

import json
import sys


def reach(branches, worker):
    """How main reaches the worker: "call ×1", "jmp ×1" (a tail jump), "none" (folded in)."""
    kinds = [f"{kind} ×{n}" for kind in ("call", "jmp")
             if (n := sum(1 for b in branches if b["kind"] == kind and b["target"] == worker))]
    return ", ".join(kinds) or "none"


def cell(branches):
    """A branch list for a table cell: "`a`, `b` (tail jump)"."""
    if branches is None:
        return "(no such function)"
    return ", ".join(f"`{b['target']}`" + (" (tail jump)" if b["kind"] == "jmp" else "") for b in branches) or "nothing"


def entries_cell(build):
    if build["sum_down_entries"] is None:
        return "–" if build["built"] else "not built"  # built: the checker could not read it
    return {"0": "0: main does not call it", "1": "1: the recursion is a loop"}.get(build["sum_down_entries"],
                                                                                  build["sum_down_entries"])


FACTS = ("libraries", "worker", "main", "calls", "entries")


def shape_cell(exes):
    """The checker's shape cases over a build's executables: "main 11, entries 11 failed"."""
    parts = []
    for verdict in ("failed", "not run"):
        counts = [(fact, sum(1 for e in exes if e.get("shape_cases", {}).get(fact, {}).get("verdict") == verdict))
                  for fact in FACTS]
        shown = ", ".join(f"{fact} {n}" for fact, n in counts if n)
        if shown:
            parts.append(f"{shown} {verdict}")
    if not any("shape_cases" in e for e in exes):
        return "–"
    return "; ".join(parts) or "all passed"


def failed_facts(exe):
    cases = exe.get("shape_cases")
    if cases is None:
        return "–"
    failed = [fact for fact in FACTS if cases[fact]["verdict"] == "failed"]
    skipped = [fact for fact in FACTS if cases[fact]["verdict"] == "not run"]
    return (", ".join(failed) or "none") + (f" (not run: {', '.join(skipped)})" if skipped else "")


def shown_flags(build):
    return f"`{build['flags']}`" + (f", link `{build['link_flags']}`" if build["link_flags"] else "")


def title(build):
    return f"{build['compiler']['command']} ({build['architecture']['debian']}) {build['flags']}" + (f" (link {build['link_flags']})"
                                                                 if build["link_flags"] else "")


def result(build):
    """A build's result: ok, what it does wrong, or, before that, why the sweep could not judge it."""
    parts = [f"unresolved: {'; '.join(build['sweep_faults'])}"] if build["sweep_faults"] else []
    return "; ".join(parts + build["problems"]) or "ok"


def main(manifest_path, out_path):
    with open(manifest_path, encoding="utf-8") as file:
        manifest = json.load(file)
    floor = manifest["floor_instructions"]
    run = manifest["run"]
    builds = manifest["builds"]
    summary, axes, detail, failing = [], [], [], []
    largest, smallest = (0.0, ""), (99.0, "")
    for build in builds:
        compiler = build["compiler"]
        exes = [e for e in build["executables"] if "path" in e]
        ratios = []
        reaches = {}
        for exe in exes:
            if "main" not in exe:  # the checker could not read it: its facts are not there
                exe["row"] = (f"| `{exe['program']}` | – | – | – | – | – | {failed_facts(exe)} | "
                              f"{exe['instructions'] if exe['instructions'] is not None else '–'} | – |")
                continue
            worker = exe["worker"]["name"]
            how = reach(exe["main_branches"], worker)
            reaches[how] = reaches.get(how, 0) + 1
            ratio = exe["instructions"] / floor if exe["instructions"] is not None else None
            where = f"`{exe['program']}`, {compiler['command']} {build['flags']}"
            if ratio is not None:
                ratios.append(ratio)
            if ratio is not None and build["axis"] != "sanitizer":
                largest = max(largest, (ratio, where))
                smallest = min(smallest, (ratio, where))
            count = exe["instructions"] if exe["instructions"] is not None else "–"
            shown_ratio = f"{ratio:.3f}" if ratio is not None else "–"
            detail_row = (f"| `{exe['program']}` | {'yes' if exe['worker'].get('size') else 'no'} | {how} | "
                          f"{cell(exe['main_branches'])} | {cell(exe['worker_branches'])} | "
                          f"{exe['worker'].get('address', 0):#x}, {exe['worker'].get('size', 0)} | "
                          f"{failed_facts(exe)} | {count} | {shown_ratio} |")
            exe["row"] = detail_row
        read = [e for e in exes if "main" in e]
        defined = sum(1 for e in read if e["worker"].get("size") and e["separate_routines"])
        listed = sum(1 for e in read if [b["target"] for b in e["worker_branches"]] == e["registry_calls"])
        libraries = "; ".join(dict.fromkeys(" ".join(e["needed"]) or "nothing" for e in read)) or "?"
        pies = ", ".join(dict.fromkeys("yes" if e["pie"] else "no" for e in read)) or "?"
        relros = ", ".join(dict.fromkeys(e["relro"] for e in read)) or "?"
        how_all = "; ".join(f"{how}: {n}" for how, n in sorted(reaches.items())) or "?"
        span = f"{min(ratios):.3f}–{max(ratios):.3f}" if ratios else "–"
        if ratios and build["axis"] == "sanitizer":
            span = f"({span}: the sanitizer's runtime)"
        checker = build["checker"] or {"passed": None, "failed": None}
        passed = "–" if checker["passed"] is None else checker["passed"]
        failed = "–" if checker["failed"] is None else checker["failed"]
        linker = build["linker"]["name"] if build["linker"]["name"] != "default" else "default (bfd)"
        arch = build["architecture"]
        summary.append(f"| {compiler['command'].split('-')[-2]} "
                       f"{compiler['version']} (Debian {compiler['package_version']}) "
                       f"| {arch['debian']}{'' if arch['launcher'] is None else ' (' + arch['launcher'].split()[0] + ')'} "
                       f"| {shown_flags(build)} | {linker} | {build['link_mode']} | {passed} | {failed} | "
                       f"{build['warnings']} | {libraries} | {pies} | {relros} | {defined}/{len(exes)} | {how_all} | "
                       f"{listed}/{len(exes)} | {entries_cell(build)} | {shape_cell(exes)} | {span} | "
                       f"{result(build)} |")
        if build["axis"] != "optimisation" or build["notes"]:
            checks = "; ".join(f"{c['check']} {'ok' if c['passed'] else 'FAILS'}" for c in build["checks"] if c["applies"])
            axes.append(f"| {compiler['command']} | `{build['flag_set']}` | {build['axis']} | "
                        f"{build['linker']['version_string']} | {checks} | {'<br>'.join(build['notes']) or '–'} |")
        if checker["failed"]:
            failing += ["", f"### {title(build)}", "", "```"] + (build["checker"]["failures"] or []) + ["```"]
        detail += ["", f"### {title(build)}", "",
                   "| program | worker defined | main reaches the worker | main calls | the worker calls | "
                   "worker's address, size | shape cases failed | instructions | / `/bin/true` |",
                   "|---|---|---|---|---|---|---|---|---|"]
        detail += [e.pop("row") for e in exes]
        detail += [f"| `{e['program']}` | not built | | | | | | | |" for e in build["executables"] if "path" not in e]
    failures = sum(1 for b in builds if b["problems"])
    unresolved = sum(1 for b in builds if b["sweep_faults"])
    part = {"full": "full sweep", "ci": "CI's part", "architectures": "the other architectures' part",
            "part": "a part"}[manifest["part"]]
    clean = "" if manifest["tree_clean"] else " (with uncommitted changes)"
    options = " ".join(manifest["checker_options"])
    lines = [
        "# Compiler sweep",
        "",
        "The programs built alone in every way the sweep knows, warnings as errors, checked by",
        "`tiny-suite-check` and kept as a corpus; written by `bash sweep/run` from",
        "`build/sweep/corpus/manifest.json` (`sweep/results.py`).",
        "",
        f"- date: {run['date']}",
        f"- commit: {manifest['commit']}{clean}",
        f"- machine: {run['machine']}, {run['cores']} cores",
        f"- builds: {len(builds)} ({part}), {run['jobs']} at once, {run['wall_seconds']} s wall time",
        f"- checker: `tiny-suite-check --programs DIR{' ' + options if options else ''}`",
        "- every build: `cmake -G Ninja -DBUILD_TESTING=OFF -DSUITE_CHECKER=OFF -DCMAKE_BUILD_TYPE=None "
        "-DCMAKE_CXX_COMPILER=COMPILER -DCMAKE_CXX_FLAGS=\"FLAGS "
        f"{manifest['common_flags']}\" -DCMAKE_EXE_LINKER_FLAGS=LINK -DCMAKE_COMPILE_WARNING_AS_ERROR=ON`,",
        "  the suite's warnings from `suite_warnings`, `--as-needed` at the link, each source named",
        "  relative to the build folder; a build for another architecture takes its",
        "  `cmake/toolchains/ARCH.cmake` (`-DCMAKE_TOOLCHAIN_FILE`, the flags in `CMAKE_CXX_FLAGS_NONE`",
        "  so that the file's own stay) and is checked under the launcher the checker picks",
        f"- `/bin/true`: {floor} instructions (callgrind, start-up and exit included)",
        "",
        "## Builds",
        "",
        "Linker: `-fuse-ld=`, or the compiler's default (GNU ld). Link mode: what the link flags ask",
        "for. Warnings: diagnostics in the build's output. PIE: whether the executables are",
        "position-independent. RELRO: `full` where relocated data is read-only before `main` runs",
        "(GNU_RELRO and BIND_NOW). Workers kept: executables defining the worker as a function of",
        "its own under its own name, apart from `main`. Main reaches the worker: how many",
        "executables' `main` calls it (`call`), jumps to it as its last act (`jmp`) or has it folded",
        "in (`none`). Worker's calls as listed: executables whose worker calls exactly the routines",
        "the registry (`programs.cmake`) lists for it, in order. Shape cases: `tiny-suite-check",
        "--shape`'s cases that failed or were not run, by fact, over the executables (an optimised",
        "`main` takes the worker in: recorded, not judged). Instructions: the range over the",
        "executables of whole-process instructions against `/bin/true` (the readers read `42\\n` from",
        "a file, the others /dev/null). Result: `ok`, what the build does wrong, or first",
        "`unresolved:` and what kept the sweep from judging it (a fault of the sweep's, not the build's).",
        "Architecture: Debian's name, and the emulator the checker ran the programs under. On an",
        "architecture the checker's shape reader does not read yet (`SHAPE_READ` in `sweep/corpus.py`)",
        "the shape cases and the columns taken from `--facts` are recorded, not judged (`?` where it",
        "could not read the files), and callgrind counts nothing.",
        "",
        "| compiler | architecture | flags | linker | link mode | cases passed | cases failed | warnings | libraries needed "
        "| PIE | RELRO | workers kept | main reaches the worker | worker's calls as listed "
        "| `sum_down` entries in one run of `recursive-sum` | shape cases | instructions / `/bin/true` | result |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        *summary,
        "",
    ]
    if largest[1]:
        lines += [f"Instructions against `/bin/true` over all builds but the sanitizers': largest {largest[0]:.3f} ({largest[1]}), "
                  f"smallest {smallest[0]:.3f} ({smallest[1]}).", ""]
    if failures == 0 and unresolved == 0:
        lines += ["Every build passes every case; every build of an architecture whose shape the checker reads",
                  "keeps each worker as a function of its own, calls the",
                  "registry's routines and needs the libraries its link mode allows, and its `-O0` builds pass",
                  "every shape case (`main` calls the worker once, the worker calls the listed routines,",
                  "`sum_down` is entered 11 times) and its stripped twins every one the lost names leave.",
                  "Where a row shows a call folded away, a tail jump or a shape case failed, that is what the",
                  "optimiser, the link mode or the sanitizer made of that build."]
    else:
        counts = [f"{failures} of {len(builds)} builds fail"] if failures else []
        counts += [f"the sweep could not judge {unresolved} of {len(builds)} (unresolved)"] if unresolved else []
        lines += [f"**{'; '.join(counts)}**: see the result column."]
    if axes:
        lines += ["", "## Checks fitted to a build", "",
                  "The checks each build passed, and where a check does not fit a build (libraries of a",
                  "static or sanitizer build, call names under fortification or a sanitizer, instruction",
                  "counts of a sanitizer build, shape cases an optimised build fails), what was measured",
                  "instead.", "",
                  "| compiler | flag set | axis | linker | checks | notes |", "|---|---|---|---|---|---|", *axes]
    if failing:
        lines += ["", "## Failing cases", "", "The checker's report of each case a build fails (the first 20 a build)."]
        lines += failing
    lines += ["", "## Each build's executables", "",
              "Main calls, the worker calls: the routines each branches to (`call`, or `jmp` as a tail jump),",
              "in order, as `tiny-suite-check --facts` read them; the worker's routines are the platform's",
              "and, in `recursive-sum`, `sum_down` itself. Worker's address and size: as the checker found",
              "them, in the manifest. Shape cases failed: the facts of `tiny-suite-check --shape` that failed."]
    lines += detail
    with open(out_path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: results.py MANIFEST OUT", file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2])
