#!/usr/bin/env python3
"""Turns the JSON that bench/run collected into the markdown table and the SVG ratio chart."""

import argparse
import glob
import html
import json
import math
import os
import statistics
import sys

SYSTEMS = [
    ("mirtalune", "Mirtalune"),
    ("qjsengine", "QJSEngine"),
    ("qtscript", "QScriptEngine"),
    ("rawlua", "raw Lua"),
    ("directlua", "direct Lua"),
]
PEERS = ("qjsengine", "qtscript")

ROWS = [
    ("W1_call_slot", "W1 script calls slot add(int)", "ns/op"),
    ("W2_read_property", "W2 script reads int property", "ns/op"),
    ("W3_write_property", "W3 script writes int property", "ns/op"),
    ("W4_signal_to_script", "W4 host signal into script function", "ns/op"),
    ("W5_call_host_function", "W5 script calls host function", "ns/op"),
    ("W6_call_script_function", "W6 host calls script f(a, b)", "ns/op"),
    ("W7_table_to_variantmap", "W7 1000-key table to QVariantMap", "ns/op"),
    ("W8_engine_create_destroy", "W8 engine create + destroy", "ns/engine"),
    ("W8_memory_per_engine", "W8 resident memory per engine", "bytes"),
    ("W8_memory_per_wrapper", "W8 memory per wrapped QObject", "bytes"),
]

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

NOTES = """
What the rows measure:

- W1-W5 loop inside the script, 10^6 operations per run, with checksums compared in C++.
  W6 is 10^5 host calls of f(a, b) through the value API. W7 evaluates a chunk returning a
  prebuilt 1000-key table and converts it to a QVariantMap, so Lua's number formatting stays
  out of it.
- QJSEngine has no plain host functions; its W5 calls a Q_INVOKABLE of a published object.
- raw Lua is a minimal hand-written binding through the meta-object system (userdata holding
  a QObject *, names looked up on every access, a dynamic slot for signals): the floor any
  binding through the meta-object system stands on.
- direct Lua calls the host object's members directly (the same userdata, one lookup in a
  member table, a lambda connected to the signal; no meta-object, no QVariant): what Lua itself
  costs for each crossing. W5 and W6 have no meta-object layer to remove and run the raw
  binding's code; W7 converts straight into the map, which still holds QVariants.
- Memory is the growth of the resident set over 100 engines, or over 10^5 wrappers kept in a
  script table (its slots included), each measured in a fresh process; the wrapped QObjects
  exist before the baseline.
"""


def measurement(entry):
    """ns per operation for timed benchmarks, bytes for the memory ones."""
    # Google Benchmark writes user counters as plain fields of the entry.
    if "bytes" in entry:
        return float(entry["bytes"])
    ops = float(entry.get("ops", 1.0)) or 1.0
    return float(entry["real_time"]) * NS_PER_UNIT[entry.get("time_unit", "ns")] / ops


def collect(directory):
    samples = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        system = os.path.basename(path).split(".")[0]
        with open(path) as handle:
            data = json.load(handle)
        for entry in data.get("benchmarks", []):
            if entry.get("run_type") == "aggregate":
                continue
            if entry.get("error_occurred"):
                sys.exit("%s: %s failed: %s" % (path, entry["name"], entry.get("error_message")))
            name = entry.get("run_name", entry["name"]).split("/")[0]
            samples.setdefault((name, system), []).append(measurement(entry))
    return {key: statistics.median(values) for key, values in samples.items()}


def ratio(numerator, denominator):
    if numerator is None or denominator is None or numerator <= 0 or denominator <= 0:
        return None
    return numerator / denominator


def number(value, present=True):
    if not present:
        return "absent"
    if value is None:
        return "n/a"
    if abs(value) >= 100:
        return "{:,.0f}".format(value)
    return "{:.1f}".format(value)


def times(value):
    return "n/a" if value is None else "{:.2f}×".format(value)


def tabulate(medians):
    """The table and its ratios; a system the build has not got (QtScript under Qt 6) is absent."""
    present = {system for _, system in medians}
    header = ["Workload", "Unit"] + [label for _, label in SYSTEMS] + [
        "Mirtalune / best peer", "Mirtalune / raw Lua", "Mirtalune / direct Lua"]
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join(["---", "---"] + ["---:"] * (len(SYSTEMS) + 3)) + "|"]
    ratios = []
    for name, label, unit in ROWS:
        values = {system: medians.get((name, system)) for system, _ in SYSTEMS}
        peers = [values[p] for p in PEERS if values[p] is not None and values[p] > 0]
        best_peer = min(peers) if peers else None
        vs_peer = ratio(values["mirtalune"], best_peer)
        vs_raw = ratio(values["mirtalune"], values["rawlua"])
        vs_direct = ratio(values["mirtalune"], values["directlua"])
        ratios.append((label, vs_peer, vs_raw, vs_direct))
        cells = [label, unit] + [number(values[s], s in present) for s, _ in SYSTEMS] + [
            times(vs_peer), times(vs_raw), times(vs_direct)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines), ratios, [label for system, label in SYSTEMS
                                       if system in PEERS and system in present]


def svg_chart(ratios, title, peers):
    """A horizontal bar chart on a log scale around 1×, written by hand."""
    known = [r for _, *values in ratios for r in values if r is not None]
    low = min([1.0] + known)
    high = max([1.0] + known)
    low_exp = math.floor(math.log10(low)) if low < 1 else 0
    high_exp = max(1, math.ceil(math.log10(high)))
    left, plot_width, right = 290, 520, 90
    bar, gap, row_height, top = 11, 3, 46, 70
    height = top + row_height * len(ratios) + 50
    width = left + plot_width + right

    def x(value):
        return left + (math.log10(value) - low_exp) / (high_exp - low_exp) * plot_width

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="24" font-size="15" font-weight="bold">%s</text>' % (left - 270, html.escape(title)),
           '<rect x="%d" y="38" width="12" height="12" fill="#3b6fb6"/>' % (left - 270),
           '<text x="%d" y="48">Mirtalune / best peer (%s)</text>' % (left - 252, html.escape(", ".join(peers))),
           '<rect x="%d" y="38" width="12" height="12" fill="#e08a2c"/>' % (left + 150),
           '<text x="%d" y="48">Mirtalune / raw Lua binding</text>' % (left + 168),
           '<rect x="%d" y="38" width="12" height="12" fill="#4f9a58"/>' % (left + 360),
           '<text x="%d" y="48">Mirtalune / direct Lua calls</text>' % (left + 378)]
    bottom = top + row_height * len(ratios)
    for exponent in range(low_exp, high_exp + 1):
        for step in (1, 2, 5):
            value = step * 10 ** exponent
            if value > 10 ** high_exp or value < 10 ** low_exp:
                continue
            gx = x(value)
            strong = step == 1
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="%s"/>'
                       % (gx, top - 6, gx, bottom, "#999" if strong else "#ddd", "1" if strong else "0.7"))
            if strong or high_exp - low_exp <= 2:
                out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%g×</text>'
                           % (gx, bottom + 16, value))
    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black" stroke-width="1.5"/>'
               % (x(1), top - 8, x(1), bottom))
    out.append('<text x="%d" y="%d" text-anchor="middle" fill="#555">ratio, log scale; '
               'below 1× Mirtalune is faster or smaller</text>' % (left + plot_width / 2, bottom + 36))
    for row, (label, vs_peer, vs_raw, vs_direct) in enumerate(ratios):
        y = top + row * row_height + 4
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                   % (left - 10, y + (3 * bar + 2 * gap) // 2 + 4, html.escape(label)))
        for offset, value, colour in ((0, vs_peer, "#3b6fb6"), (bar + gap, vs_raw, "#e08a2c"),
                                      (2 * (bar + gap), vs_direct, "#4f9a58")):
            by = y + offset
            if value is None:
                out.append('<text x="%.1f" y="%d" fill="#888">n/a</text>' % (x(1) + 4, by + bar - 1))
                continue
            x0, x1 = sorted((x(1), x(value)))
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
                       % (x0, by, max(x1 - x0, 1), bar, colour))
            out.append('<text x="%.1f" y="%d" font-size="10">%s</text>'
                       % (max(x1, x(1)) + 4, by + bar - 1, times(value)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("directory", help="where bench/run left the JSON files")
    parser.add_argument("--markdown", help="also write the table with its context here")
    parser.add_argument("--svg", help="write the ratio chart here")
    parser.add_argument("--context", default="", help="lines put above the table in --markdown")
    args = parser.parse_args()

    table, ratios, peers = tabulate(collect(args.directory))
    print(table)
    if args.markdown:
        with open(args.markdown, "w") as handle:
            handle.write("# Mirtalune benchmark results\n\n" + args.context + "\n" + table + "\n" + NOTES)
    if args.svg:
        with open(args.svg, "w") as handle:
            handle.write(svg_chart(ratios, "Mirtalune relative to its peers (lower is better)", peers))


if __name__ == "__main__":
    main()
