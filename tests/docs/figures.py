#!/usr/bin/env python3
"""Checks that the benchmark figures of docs/performance.md's "## Today" are those of its results table, and that
the results table agrees with itself, so that the two cannot drift apart.

    figures.py [--performance FILE]

docs/performance.md's results table (under "## Results, before and after") has a row per bench/run row, its
figures in the columns run 1 to run N ("-" where a run gave none), then the range over them ("range, runs 1–N"),
the target and the runs that missed it. Checked:
- the range of each row is its runs' lowest and highest figure, rounded outward to two decimals (whole numbers
  as they are);
- the runs named as missing the target are exactly those whose figure is past it (a target "< X" is missed
  at X, one "≤ X" only above it), and each row that misses is named in the list of "### The targets missed,
  and why";
- every row of the table under "## Today" names a row of that table, and each of its columns that the
  results table has too (the last run, the range, the target, the runs that missed it) holds the same text;
- every other figure in the prose of "## Today" (a number of two digits or more, or with a decimal point; not
  a date, a commit or a link) appears in the results section.
It checks that the figures agree, not what they are.
"""

import argparse
import math
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = re.compile(r"run \d+")
FIGURE = re.compile(r"\d+(?:[.,]\d+)+|\d{2,}")


def section(text, heading, name):
    """The text from the heading (a line of its own) to the next heading of the same level or higher."""
    level = len(heading) - len(heading.lstrip("#"))
    match = re.search(rf"^{re.escape(heading)}\s*$", text, re.M)
    if not match:
        sys.exit(f"FAILED: {name} has no heading {heading!r}")
    rest = text[match.end():]
    end = re.search(rf"^#{{1,{level}}} ", rest, re.M)
    return rest[:end.start()] if end else rest


def table(text, name):
    """The first Markdown table of the text: its header cells and its rows, each a dict by header."""
    lines = [line.strip() for line in text.split("\n")]
    for index, line in enumerate(lines):
        if line.startswith("|") and index + 1 < len(lines) and re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[index + 1]):
            header = cells(line)
            rows = []
            for row_line in lines[index + 2:]:
                if not row_line.startswith("|"):
                    break
                row = cells(row_line)
                if len(row) != len(header):
                    sys.exit(f"FAILED: a row of {name}'s table has {len(row)} cells, its header {len(header)}: {row_line}")
                rows.append(dict(zip(header, row)))
            return header, rows
    sys.exit(f"FAILED: {name} has no table where one is expected")


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def number(text):
    return float(text.replace(",", ""))


def outward_range(figures):
    """The lowest and highest of the figures, two decimals rounded outward, or whole numbers as they are."""
    low, high = min(figures), max(figures)
    if all(figure == int(figure) for figure in figures):
        return f"{int(low)}–{int(high)}"
    # Rounded in hundredths, with a margin for the binary fractions of decimal figures.
    return f"{math.floor(low * 100 + 1e-9) / 100:.2f}–{math.ceil(high * 100 - 1e-9) / 100:.2f}"


def missed_runs(row, runs):
    """The runs whose figure is past the row's target, as the column names them."""
    target = row["target"]
    if target == "-":
        return "-"
    match = re.fullmatch(r"(<|≤) ([\d.]+)", target)
    if not match:
        return f"a target of the form '≤ X' or '< X', not {target!r}"
    limit = float(match.group(2))
    missed = [run for run in runs if row[run] != "-"
              and (number(row[run]) >= limit if match.group(1) == "<" else number(row[run]) > limit)]
    if not missed:
        return "none"
    return ("run " if len(missed) == 1 else "runs ") + ", ".join(run.split()[1] for run in missed)


def check_results(performance):
    """The results table agrees with itself and with its list of missed targets; its rows by name."""
    failures = []
    results = section(performance, "## Results, before and after", "docs/performance.md")
    header, rows = table(results, "docs/performance.md's results")
    runs = [name for name in header if RUN.fullmatch(name)]
    if runs != [f"run {number}" for number in range(1, len(runs) + 1)]:
        return [f"docs/performance.md's results table has the runs {runs}, not run 1 to run N in order"], {}, results
    spread = f"range, runs 1–{len(runs)}"
    wanted = ["row"] + runs + [spread, "target", "target missed in"]
    absent = [name for name in wanted if name not in header]
    if absent:
        return [f"docs/performance.md's results table has no column {', '.join(absent)}"], {}, results
    why = section(results, "### The targets missed, and why", "docs/performance.md")
    explained = set(re.findall(r"\*\*Rows? ([\w ,and]+)\*\*", why))
    explained = {name for names in explained for name in re.split(r",\s*|\s+and\s+", names)}
    by_name = {}
    for row in rows:
        name = row["row"]
        by_name[name] = row
        figures = [number(row[run]) for run in runs if row[run] != "-"]
        if not figures:
            failures.append(f"row {name} of the results has no figure in runs 1 to {len(runs)}")
            continue
        if row[spread] != outward_range(figures):
            failures.append(f"row {name}: the range is {row[spread]!r}, its runs give {outward_range(figures)!r}")
        if row["target missed in"] != missed_runs(row, runs):
            failures.append(f"row {name}: the target {row['target']} is said missed in {row['target missed in']!r}, "
                            f"its runs miss it in {missed_runs(row, runs)!r}")
        if row["target missed in"] not in ("none", "-") and name not in explained:
            failures.append(f"row {name} misses its target, but the list of targets missed does not name it")
    if not rows:
        failures.append("docs/performance.md's results table has no row")
    return failures, by_name, results


def check_today(performance, by_name, results):
    failures = []
    benchmarks = section(performance, "## Today", "docs/performance.md")
    header, rows = table(benchmarks, "docs/performance.md's Today")
    if "row" not in header:
        return ["the table of Today has no column 'row' naming the rows of the results"]
    shared = [name for name in header if name != "row" and name in next(iter(by_name.values()), {})
              and name not in ("workload", "against")]
    if not shared:
        failures.append("the table of Today quotes no column of the results")
    for row in rows:
        theirs = by_name.get(row["row"])
        if theirs is None:
            failures.append(f"Today quotes row {row['row']}, which the results have not")
            continue
        for column in shared:
            if row[column] != theirs[column]:
                failures.append(f"row {row['row']}, {column}: Today says {row[column]!r}, "
                                f"the results {theirs[column]!r}")
    if not rows:
        failures.append("the table of Today has no row")
    # The prose around the table.
    prose = "\n".join(line for line in benchmarks.split("\n") if not line.lstrip().startswith("|"))
    prose = re.sub(r"\]\([^()]*\)", "]", prose)  # link targets
    prose = re.sub(r"\b\d{4}-\d{2}-\d{2}\b|\b[0-9a-f]{7}\b", "", prose)  # dates and commits
    known = set(FIGURE.findall(results))
    for figure in FIGURE.findall(prose):
        if figure not in known:
            failures.append(f"Today says {figure}, which the results do not")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--performance", default=os.path.join(TOP, "docs", "performance.md"))
    arguments = parser.parse_args()
    performance = open(arguments.performance, encoding="utf-8").read()
    failures, by_name, results = check_results(performance)
    if by_name:
        failures += check_today(performance, by_name, results)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print(f"the figures of Today are those of the results, and its {len(by_name)} result rows agree with their "
          "runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
