#!/usr/bin/python3
"""Turns one run of the benchmarks into a results file, a table of goals and
plots: bench/run-all calls it.

    bench/report.py --wine RAW [--wine RAW] --native JSON [--native-memory JSON]
                    [--cache CMakeCache.txt] --out DIR [--quick]

Each RAW is what bench/run-wine-bench printed for one Windows tree (its
"@ " lines are the points, the first naming the tree and its architecture,
x86 or x64; at most one of each), JSON the native benchmarks' Google
Benchmark output (and --native-memory the peak-memory program's); --cache
is the tree's CMakeCache.txt for a RAW that names no tree. Writes
DIR/results.json, DIR/summary.md (the goals' table with a column per
architecture, and the machine, in Markdown) and DIR/plots/*.png (the 32-bit
DLL's under their plain names, the 64-bit one's with "-x64", and with both
arch_ratios.png, their ratios side by side), and prints each goal's value
with met or MISSED.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import sys

# The goals, as (key, what, test on the ratio, text of the goal).
GOALS = {
    "download_size": ("download time, library / (bare GET + CryptoAPI MD5 of the answer), from 64 KiB up",
                      lambda r: r <= 1.05, "<= 1.05"),
    "upload_size": ("upload time, library / (bare POST + CryptoAPI MD5)", lambda r: r <= 1.03,
                    "<= 1.03"),
    "threads": ("aggregate switch calls/s, library / bare GETs", lambda r: r >= 0.95, ">= 0.95"),
    "push_throughput": ("push frames/s, library / bare relay", lambda r: r >= 0.95, ">= 0.95"),
    "push_latency": ("push latency p99 at 1000 frames/s (ms)", lambda v: v < 2.0, "< 2 ms"),
    "user_key": ("user key retrieval, library / two bare form POSTs", lambda r: r <= 1.05,
                 "<= 1.05"),
}


def median(values):
    return statistics.median(values) if values else float("nan")


def read_points(path):
    points = []
    with open(path, encoding="utf-8", errors="replace") as raw:
        for line in raw:
            if line.startswith("@ "):
                points.append(json.loads(line[2:]))
    return points


def read_native(path):
    """Google Benchmark's runs, each reduced to its name, time and counters."""
    if not path or not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as native:
        data = json.load(native)
    skip = {"family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "cpu_time"}
    return [{k: v for k, v in bench.items() if k not in skip}
            for bench in data.get("benchmarks", [])]


def native_rates(runs):
    return {run["name"]: run["bytes_per_second"] / 1048576.0
            for run in runs if "bytes_per_second" in run}


# What the plots and tables call each architecture's build under Wine.
ARCH_NAMES = {"x86": "i686", "x64": "x86-64"}
ARCH_BITS = {"x86": "32-bit", "x64": "64-bit"}
ARCH_ORDER = ("x86", "x64")


def build_settings(cache_path):
    """The tree's build type and time limits, from its CMakeCache.txt."""
    settings = {}
    if cache_path and os.path.exists(cache_path):
        with open(cache_path, encoding="utf-8") as cache:
            for line in cache:
                name, _, rest = line.partition(":")
                if name.startswith("CORVEL_") or name == "CMAKE_BUILD_TYPE":
                    settings[name] = rest.partition("=")[2].strip()
    return {k: settings[k] for k in sorted(settings)
            if k in ("CMAKE_BUILD_TYPE", "CORVEL_CONNECT_TIMEOUT_MS",
                     "CORVEL_RECEIVE_TIMEOUT_MS", "CORVEL_EXCHANGE_DEADLINE_MS")}


def cores_held():
    """The run's CPU affinity as a taskset list ("10-14"); empty when all."""
    held = sorted(os.sched_getaffinity(0))
    if len(held) == os.cpu_count():
        return ""
    spans = []
    for core in held:
        if spans and spans[-1][1] == core - 1:
            spans[-1][1] = core
        else:
            spans.append([core, core])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory_gib = 0.0
    try:
        with open("/proc/meminfo", encoding="utf-8") as info:
            memory_gib = int(info.readline().split()[1]) / 1048576.0
    except (OSError, ValueError, IndexError):
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        # The cores the run was held to (taskset), when not all of them.
        "held_to": cores_held(),
        "memory_gib": round(memory_gib, 1),
        "kernel": platform.release(),
        # The machine may be shared: how busy it was when the run ended.
        "load_average": [round(v, 1) for v in os.getloadavg()],
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def size_label(n):
    n = int(n)
    if n >= 1048576 and n % 1048576 == 0:
        return "%d MiB" % (n // 1048576)
    if n >= 1024 and n % 1024 == 0:
        return "%d KiB" % (n // 1024)
    return "%d B" % n


def summarise(points, native):
    """The curves with medians and ratios, and every goal's verdict."""
    curves = {}
    goals = []

    def handed_over(row, p, lib):
        # The bare side with its sends on a pool thread, from bytes of its
        # own: the hand-over's cost apart from the library's own work.
        if "bare_handed_over_ms" in p:
            row["bare_handed_over_ms"] = median(p["bare_handed_over_ms"])
            row["library_over_handed_over"] = lib / row["bare_handed_over_ms"]

    def goal(key, label, value):
        what, test, text = GOALS[key]
        goals.append({"goal": what, "at": label, "value": round(value, 3), "target": text,
                      "met": bool(test(value))})

    # Every client checks an answer's digest, so a download is weighed
    # against the bare GET plus the system's MD5 of the same bytes, at the
    # rate measured in the same run.
    system_md5 = next((p["cryptoapi_mib_s"] for p in points if p["curve"] == "md5_wine"), None)
    for p in points:
        curve = p["curve"]
        if curve in ("download_size", "download_records", "upload_size"):
            lib, bare = median(p["library_ms"]), median(p["bare_ms"])
            row = {"x": p["x"], "library_ms": lib, "bare_ms": bare, "ratio": lib / bare,
                   "rounds": len(p["library_ms"])}
            if curve == "download_size" and system_md5:
                row["bare_md5_ms"] = bare + p["x"] / (system_md5 * 1048576.0) * 1000.0
                row["ratio"] = lib / row["bare_md5_ms"]
            if "memory" in p:
                mem = p["memory"]
                row["library_peak_working_set_mib"] = mem["library"]["peak_working_set_mib"]
                row["bare_peak_working_set_mib"] = mem["bare"]["peak_working_set_mib"]
                row["library_added_mib"] = mem["library"]["added_mib"]
                row["bare_added_mib"] = mem["bare"]["added_mib"]
            for key in ("floor_mib", "floor_ms", "body_bytes", "record_bytes", "data_bytes"):
                if key in p:
                    row[key] = p[key]
            handed_over(row, p, lib)
            curves.setdefault(curve, []).append(row)
            if curve == "download_size" and p["x"] >= 65536:
                goal(curve, size_label(p["x"]), row["ratio"])
            if curve == "upload_size":
                goal(curve, size_label(p["x"]), row["ratio"])
        elif curve == "threads":
            lib, bare = median(p["library_calls_s"]), median(p["bare_calls_s"])
            row = {"x": p["x"], "library_calls_s": lib, "bare_calls_s": bare, "ratio": lib / bare,
                   "failures": p["failures"], "seconds": p["seconds"]}
            if "bare_handed_over_calls_s" in p:
                # The bare GET with its send on a pool thread: the platform's
                # cost of the hand-over, apart from the library's own.
                handed = median(p["bare_handed_over_calls_s"])
                row["bare_handed_over_calls_s"] = handed
                row["handed_over_ratio"] = handed / bare
                row["library_over_handed_over"] = lib / handed
            curves.setdefault(curve, []).append(row)
            goal(curve, "%d thread%s" % (p["x"], "" if p["x"] == 1 else "s"), row["ratio"])
        elif curve == "push_throughput":
            lib, bare = median(p["library_frames_s"]), median(p["bare_frames_s"])
            curves[curve] = {"frames": p["frames"], "library_frames_s": lib,
                             "bare_frames_s": bare, "ratio": lib / bare if bare else 0.0}
            goal(curve, "%d frames" % p["frames"], curves[curve]["ratio"])
        elif curve == "push_latency":
            curves[curve] = {k: p[k] for k in ("frames", "interval_us", "p50_ms", "p99_ms",
                                                "max_ms")}
            goal(curve, "%d frames" % p["frames"], p["p99_ms"])
        elif curve == "user_key":
            lib, bare = median(p["library_ms"]), median(p["bare_ms"])
            curves[curve] = {"library_ms": lib, "bare_ms": bare, "ratio": lib / bare}
            handed_over(curves[curve], p, lib)
            goal(curve, "HTTPS", lib / bare)
        elif curve == "first_switch_call":
            curves[curve] = {"first_ms": median(p["first_ms"]), "later_ms": median(p["later_ms"]),
                             "processes": len(p["first_ms"])}
        elif curve == "md5_wine":
            curves.setdefault("md5_1mib", {}).update(
                {"library_wine_mib_s": p["library_mib_s"],
                 "cryptoapi_wine_mib_s": p["cryptoapi_mib_s"]})
    for name, key in (("BM_Md5_Corvel_1MiB", "library_native_mib_s"),
                      ("BM_Md5_OpenSsl_1MiB", "openssl_native_mib_s")):
        if name in native:
            curves.setdefault("md5_1mib", {})[key] = native[name]
    return curves, goals


def plot(curves, directory, arch):
    """One architecture's plots; the 64-bit DLL's file names end in -x64."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, ScalarFormatter

    os.makedirs(directory, exist_ok=True)
    written = []

    def size_ticks(axis, xs):
        axis.set_xticks(xs)
        axis.set_xticklabels([size_label(x) for x in xs], rotation=30, fontsize="small")
        axis.xaxis.set_minor_formatter(FuncFormatter(lambda v, _: ""))

    def label_bars(axis, bars, form):
        for bar in bars:
            axis.annotate(form % bar.get_height(), (bar.get_x() + bar.get_width() / 2,
                                                    bar.get_height()),
                          ha="center", va="bottom", fontsize="small")

    def save(fig, name):
        path = os.path.join(directory, name + ("" if arch == "x86" else "-" + arch) + ".png")
        fig.tight_layout()
        fig.text(0.995, 0.995, "%s DLL (%s) under Wine" % (arch, ARCH_NAMES[arch]), ha="right",
                 va="top", fontsize="x-small", color="dimgray")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)

    def time_and_ratio(curve, title, bare_label, goal_value, goal_from, name, xlabel):
        rows = curves.get(curve)
        if not rows:
            return
        xs = [r["x"] for r in rows]
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6.5), sharex=True,
                                          gridspec_kw={"height_ratios": [2, 1]})
        top.plot(xs, [r["library_ms"] for r in rows], "o-", label="library")
        top.plot(xs, [r["bare_ms"] for r in rows], "s--", label=bare_label)
        if all("bare_md5_ms" in r for r in rows):
            top.plot(xs, [r["bare_md5_ms"] for r in rows], "^:", label=bare_label + " + CryptoAPI MD5")
        top.set_xscale("log")
        top.set_yscale("log")
        top.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        top.yaxis.set_major_formatter(ScalarFormatter())
        top.yaxis.set_minor_formatter(FuncFormatter(lambda v, _: ""))
        top.set_ylabel("median time per call (ms)")
        top.set_title(title)
        top.legend()
        top.grid(True, which="both", alpha=0.3)
        bottom.plot(xs, [r["ratio"] for r in rows], "o-", color="tab:red",
                    label="library / bare" + (" + MD5" if all("bare_md5_ms" in r for r in rows) else ""))
        bottom.axhline(goal_value, color="gray", linestyle=":", label="goal %.2f" % goal_value)
        if goal_from:
            bottom.axvspan(goal_from, max(xs) * 1.2, color="tab:green", alpha=0.07,
                           label="goal applies")
        bottom.set_ylabel("ratio")
        bottom.set_xlabel(xlabel)
        bottom.legend(fontsize="small")
        bottom.grid(True, which="both", alpha=0.3)
        size_ticks(bottom, xs)
        save(fig, name)

    time_and_ratio("download_size", "Download: IncrementDataGetW vs bare WinINet GET",
                   "bare WinINet GET", 1.05, 65536, "download_size_time", "answer size")
    time_and_ratio("upload_size", "Upload: IncrementDataUploadW vs bare POST + CryptoAPI MD5",
                   "bare POST + CryptoAPI MD5", 1.03, None, "upload_size_time", "body size")

    rows = curves.get("download_size")
    if rows:
        fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        xs = [r["x"] for r in rows]
        left.plot(xs, [r["library_peak_working_set_mib"] for r in rows], "o-", label="library")
        left.plot(xs, [r["bare_peak_working_set_mib"] for r in rows], "s--",
                  label="bare WinINet GET")
        left.set_ylabel("peak working set of the process (MiB)")
        left.set_title("Download: peak working set, fresh process")
        right.plot(xs, [r["library_added_mib"] for r in rows], "o-", label="library")
        right.plot(xs, [r["bare_added_mib"] for r in rows], "s--", label="bare WinINet GET")
        right.plot(xs, [x / 1048576.0 for x in xs], "k:", label="the answer's size")
        right.set_yscale("log")
        right.set_ylabel("working set added by the call (MiB)")
        right.set_title("what the call added at its peak")
        for axis in (left, right):
            axis.set_xscale("log")
            size_ticks(axis, xs)
            axis.set_xlabel("answer size")
            axis.legend(fontsize="small")
            axis.grid(True, which="both", alpha=0.3)
        save(fig, "download_size_memory")

    rows = curves.get("download_records")
    if rows:
        xs = [r["x"] for r in rows]
        fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        left.plot(xs, [r["library_ms"] for r in rows], "o-", label="library")
        left.plot(xs, [r["bare_ms"] for r in rows], "s--", label="bare WinINet GET")
        if all("floor_ms" in r for r in rows):
            left.plot(xs, [r["bare_ms"] + r["floor_ms"] for r in rows], "k:",
                      label="bare GET + filling the host array")
        left.set_xscale("log")
        left.set_xlabel("records in a 1 MiB answer")
        left.set_ylabel("median time per call (ms)")
        left.set_title("Download of 1 MiB by record count: time")
        left.legend()
        left.grid(True, which="both", alpha=0.3)
        right.plot(xs, [r["library_added_mib"] for r in rows], "o-", label="library (added at peak)")
        right.plot(xs, [r["floor_mib"] for r in rows], "k:", label="floor: host array + data")
        right.plot(xs, [r["bare_added_mib"] for r in rows], "s--", label="bare WinINet GET")
        right.set_xscale("log")
        right.set_yscale("log")
        right.set_xlabel("records in a 1 MiB answer")
        right.set_ylabel("working set added by the call (MiB)")
        right.set_title("memory against the format's floor")
        right.legend(fontsize="small")
        right.grid(True, which="both", alpha=0.3)
        save(fig, "download_records")

    rows = curves.get("threads")
    if rows:
        xs = [r["x"] for r in rows]
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6.5), sharex=True,
                                          gridspec_kw={"height_ratios": [2, 1]})
        top.plot(xs, [r["library_calls_s"] for r in rows], "o-", label="library switch gets")
        top.plot(xs, [r["bare_calls_s"] for r in rows], "s--", label="bare WinINet GETs")
        handed = [r for r in rows if "bare_handed_over_calls_s" in r]
        if handed:
            top.plot([r["x"] for r in handed], [r["bare_handed_over_calls_s"] for r in handed],
                     "^", label="bare GETs, send handed to a pool thread")
        top.set_xscale("log", base=2)
        top.set_ylabel("calls per second, all threads")
        top.set_title("Host threads: aggregate throughput")
        top.legend()
        top.grid(True, which="both", alpha=0.3)
        bottom.plot(xs, [r["ratio"] for r in rows], "o-", color="tab:red",
                    label="library / bare" + (" + MD5" if all("bare_md5_ms" in r for r in rows) else ""))
        bottom.axhline(0.95, color="gray", linestyle=":", label="goal 0.95")
        bottom.set_xlabel("host threads")
        bottom.set_ylabel("ratio")
        bottom.set_xticks(xs)
        bottom.set_xticklabels([str(int(x)) for x in xs])
        bottom.legend(fontsize="small")
        bottom.grid(True, which="both", alpha=0.3)
        save(fig, "threads")

    push, latency = curves.get("push_throughput"), curves.get("push_latency")
    if push or latency:
        fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8))
        if push:
            label_bars(left, left.bar(["library", "bare relay"],
                                      [push["library_frames_s"], push["bare_frames_s"]],
                                      color=["tab:blue", "tab:orange"]), "%.0f")
            left.set_ylabel("frames per second")
            left.set_title("Push throughput, %d frames" % push["frames"])
        if latency:
            right.set_yscale("log")
            label_bars(right, right.bar(["p50", "p99", "max"],
                                        [latency["p50_ms"], latency["p99_ms"], latency["max_ms"]],
                                        color="tab:blue"), "%.2f")
            right.set_ylabel("ms, server write to host window")
            right.set_title("Push latency, %d frames %d us apart" % (latency["frames"],
                                                                     latency["interval_us"]))
        save(fig, "push")

    md5 = curves.get("md5_1mib")
    if md5:
        labels = {"library_wine_mib_s": "library\n(Wine, %s)" % ARCH_NAMES[arch],
                  "cryptoapi_wine_mib_s": "CryptoAPI\n(Wine, %s)" % ARCH_BITS[arch],
                  "library_native_mib_s": "library\n(native)",
                  "openssl_native_mib_s": "OpenSSL\n(native)"}
        keys = [k for k in labels if k in md5]
        fig, axis = plt.subplots(figsize=(7, 3.8))
        label_bars(axis, axis.bar([labels[k] for k in keys], [md5[k] for k in keys],
                                  color=["tab:blue", "tab:orange", "tab:blue",
                                         "tab:orange"][:len(keys)]), "%.0f")
        axis.set_ylabel("MiB/s")
        axis.set_title("MD5 of 1 MiB")
        save(fig, "md5")
    return written


def plot_architectures(runs, directory):
    """With both DLLs measured: each curve's library / bare ratio of the two
    side by side, from the same run."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    archs = [a for a in ARCH_ORDER if a in runs]
    if len(archs) < 2:
        return []
    styles = {"x86": ("o-", "tab:blue"), "x64": ("s--", "tab:orange")}
    fig, axes = plt.subplots(2, 2, figsize=(11, 7.5))
    panels = (("download_size", "Download: library / (bare GET + MD5)", "answer size", 1.05),
              ("upload_size", "Upload: library / (bare POST + MD5)", "body size", 1.03),
              ("threads", "Switch calls/s: library / bare", "host threads", 0.95))
    for axis, (curve, title, xlabel, goal_value) in zip(axes.flat, panels):
        for arch in archs:
            rows = runs[arch]["curves"].get(curve) or []
            if rows:
                style, color = styles[arch]
                axis.plot([r["x"] for r in rows], [r["ratio"] for r in rows], style, color=color,
                          label="%s DLL" % arch)
        axis.axhline(goal_value, color="gray", linestyle=":", label="goal %.2f" % goal_value)
        axis.set_xscale("log", base=2 if curve == "threads" else 10)
        xs = sorted({r["x"] for a in archs for r in runs[a]["curves"].get(curve) or []})
        if xs:
            axis.set_xticks(xs)
            axis.set_xticklabels([str(int(x)) if curve == "threads" else size_label(x) for x in xs],
                                 rotation=0 if curve == "threads" else 30, fontsize="small")
            axis.xaxis.set_minor_formatter(FuncFormatter(lambda v, _: ""))
        axis.set_title(title)
        axis.set_xlabel(xlabel)
        axis.set_ylabel("ratio")
        axis.legend(fontsize="small")
        axis.grid(True, which="major", alpha=0.3)
    # The single-figure goals: push throughput and the user key.
    axis = axes.flat[3]
    names, width = ["push frames/s", "user key"], 0.35
    for i, arch in enumerate(archs):
        curves = runs[arch]["curves"]
        values = [curves.get("push_throughput", {}).get("ratio", 0.0),
                  curves.get("user_key", {}).get("ratio", 0.0)]
        bars = axis.bar([j + (i - 0.5) * width for j in range(len(names))], values, width,
                        color=styles[arch][1], label="%s DLL" % arch)
        for bar in bars:
            axis.annotate("%.3f" % bar.get_height(), (bar.get_x() + bar.get_width() / 2,
                                                      bar.get_height()),
                          ha="center", va="bottom", fontsize="small")
    axis.set_xticks(range(len(names)))
    axis.set_xticklabels(names)
    axis.set_ylim(0, 1.3)
    axis.set_ylabel("library / bare")
    axis.set_title("Push (goal >= 0.95), user key (goal <= 1.05)")
    axis.legend(fontsize="small", loc="lower center")
    axis.grid(True, axis="y", alpha=0.3)
    fig.tight_layout()
    path = os.path.join(directory, "arch_ratios.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return [path]


def summary_markdown(results):
    """The goals' table, a column per architecture, and the machine, as
    docs/performance.md shows them."""
    m = results["machine"]
    runs = results["runs"]
    archs = [a for a in ARCH_ORDER if a in runs]
    rows, seen = [], {}
    for arch in archs:
        for g in runs[arch]["goals"]:
            key = (g["goal"], g["at"])
            if key not in seen:
                seen[key] = {"target": g["target"]}
                rows.append(key)
            seen[key][arch] = g
    lines = ["| Goal | At | %s | Target |" % " | ".join("%s DLL" % a for a in archs),
             "|---|---|%s---|" % ("---|" * len(archs))]
    for key in rows:
        cells = []
        for arch in archs:
            g = seen[key].get(arch)
            cells.append("" if g is None else "%.3f %s" % (g["value"],
                                                          "met" if g["met"] else "**missed**"))
        lines.append("| %s | %s | %s | %s |" % (key[0], key[1], " | ".join(cells),
                                                seen[key]["target"]))

    md5_rows = []
    for arch in archs:
        md5 = runs[arch]["curves"].get("md5_1mib", {})
        for k, name in (("library_wine_mib_s", "library (Wine, %s)"),
                        ("cryptoapi_wine_mib_s", "CryptoAPI (Wine, %s process)")):
            if k in md5:
                what = ARCH_NAMES[arch] if k.startswith("library") else ARCH_BITS[arch]
                md5_rows.append("| %s | %.0f |" % (name % what, md5[k]))
    native = native_rates(results["native"])
    for k, name in (("BM_Md5_Corvel_1MiB", "library (native, x86-64)"),
                    ("BM_Md5_OpenSsl_1MiB", "OpenSSL (native, x86-64)")):
        if k in native:
            md5_rows.append("| %s | %.0f |" % (name, native[k]))
    if md5_rows:
        lines += ["", "| MD5 of 1 MiB | MiB/s |", "|---|---|"] + md5_rows

    handed = [(a, r) for a in archs for r in runs[a]["curves"].get("threads", [])
              if "handed_over_ratio" in r]
    if handed:
        lines += ["", "| DLL | Small call, %d thread | calls/s | / bare |" % handed[0][1]["x"],
                  "|---|---|---|---|"]
        for arch, r in handed:
            lines += ["| %s | bare GET | %.0f | 1 |" % (arch, r["bare_calls_s"]),
                      "| %s | bare GET, its send handed to a pool thread | %.0f | %.3f |" % (
                          arch, r["bare_handed_over_calls_s"], r["handed_over_ratio"]),
                      "| %s | library (library / handed-over bare: %.3f) | %.0f | %.3f |" % (
                          arch, r["library_over_handed_over"], r["library_calls_s"], r["ratio"])]
    calls = []
    for arch in archs:
        curves = runs[arch]["curves"]
        calls += [(arch, "upload " + size_label(r["x"]), r)
                  for r in curves.get("upload_size", []) if "bare_handed_over_ms" in r]
        key = curves.get("user_key", {})
        if "bare_handed_over_ms" in key:
            calls.append((arch, "user key", key))
    if calls:
        lines += ["", "| DLL | Call | Library ms | Bare ms | Bare, sends handed over ms | "
                  "Library / bare | Library / handed-over bare |",
                  "|---|---|---|---|---|---|---|"]
        for arch, name, r in calls:
            lines.append("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
                arch, name, r["library_ms"], r["bare_ms"], r["bare_handed_over_ms"], r["ratio"],
                r["library_over_handed_over"]))
    records = [(a, r) for a in archs for r in runs[a]["curves"].get("download_records", [])]
    if records:
        lines += ["", "| DLL | Records in 1 MiB | Record bytes | Library ms | Bare GET ms | "
                  "Bare + array floor ms | Library MiB added | Floor MiB |",
                  "|---|---|---|---|---|---|---|---|"]
        for arch, r in records:
            lines.append("| %s | %d | %d | %.1f | %.1f | %s | %.1f | %.1f |" % (
                arch, r["x"], r["record_bytes"], r["library_ms"], r["bare_ms"],
                "%.1f" % (r["bare_ms"] + r["floor_ms"]) if "floor_ms" in r else "",
                r["library_added_mib"], r["floor_mib"]))
    trees = "; ".join("%s DLL: %s, %s, build %s" % (
        arch, runs[arch]["tree"] or "tree not named", runs[arch]["wine"] or "Wine of unknown version",
        ", ".join("%s=%s" % kv for kv in runs[arch]["build"].items())) for arch in archs)
    lines += ["", "Machine: %s, %s cores%s, %.0f GiB, Linux %s; load average %s at the end; "
              "%s; %s%s." % (
                  m["cpu"], m["cores"],
                  " (the run held to cores %s)" % m["held_to"] if m.get("held_to") else "",
                  m["memory_gib"], m["kernel"],
                  " ".join(str(v) for v in m["load_average"]), m["date"], trees,
                  "; quick run" if results["quick"] else "")]
    return "\n".join(lines) + "\n"


def read_run(path, cache):
    """One tree's points and what they were measured on; the tree and its
    architecture come from the first point, which bench/run-wine-bench
    writes (a file without it is an older 32-bit run)."""
    points = read_points(path)
    build = next((p for p in points if p.get("curve") == "build"), {})
    tree = build.get("tree", "")
    if tree and not cache:
        cache = os.path.join(tree, "CMakeCache.txt")
    return {"arch": build.get("arch", "x86"), "tree": os.path.relpath(tree) if tree else "",
            "wine": build.get("wine", ""), "build": build_settings(cache),
            "points": [p for p in points if p.get("curve") != "build"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine", required=True, action="append",
                        help="what bench/run-wine-bench printed for one tree (once per tree)")
    parser.add_argument("--native", help="Google Benchmark JSON of the native benchmarks")
    parser.add_argument("--native-memory", help="Google Benchmark JSON of corvel_memory_bench")
    parser.add_argument("--cache", help="CMakeCache.txt of a tree its output does not name")
    parser.add_argument("--quick", action="store_true", help="the run was a quick one")
    parser.add_argument("--out", required=True, help="directory for results.json and plots/")
    args = parser.parse_args()

    native = read_native(args.native)
    runs = {}
    for path in args.wine:
        run = read_run(path, args.cache)
        if not run["points"]:
            print("report: no points in %s" % path, file=sys.stderr)
            return 1
        if run["arch"] in runs:
            print("report: two runs of the %s DLL (%s)" % (run["arch"], path), file=sys.stderr)
            return 1
        run["curves"], run["goals"] = summarise(run["points"], native_rates(native))
        runs[run.pop("arch")] = run
    results = {"machine": machine(), "quick": args.quick,
               "architectures": [a for a in ARCH_ORDER if a in runs], "runs": runs,
               "native": native + read_native(args.native_memory)}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w", encoding="utf-8") as out:
        json.dump(results, out, indent=1)
    with open(os.path.join(args.out, "summary.md"), "w", encoding="utf-8") as out:
        out.write(summary_markdown(results))
    plots_dir = os.path.join(args.out, "plots")
    # Only this run's plots, so that publishing copies none of an earlier one.
    if os.path.isdir(plots_dir):
        for name in os.listdir(plots_dir):
            if name.endswith(".png"):
                os.remove(os.path.join(plots_dir, name))
    plots = []
    for arch in results["architectures"]:
        plots += plot(runs[arch]["curves"], plots_dir, arch)
    plots += plot_architectures(runs, plots_dir)

    archs = results["architectures"]
    print("\n%-56s %-12s %s  %-8s" % ("goal", "at", " ".join("%13s" % a for a in archs),
                                       "target"))
    by_key = {}
    for arch in archs:
        for g in runs[arch]["goals"]:
            by_key.setdefault((g["goal"], g["at"]), {"target": g["target"]})[arch] = g
    for (goal, at), found in by_key.items():
        cells = " ".join("%13s" % ("%.3f %s" % (found[a]["value"],
                                                "met" if found[a]["met"] else "MISSED")
                                   if a in found else "") for a in archs)
        print("%-56s %-12s %s  %-8s" % (goal, at, cells, found["target"]))
    for arch in archs:
        md5 = runs[arch]["curves"].get("md5_1mib", {})
        if md5:
            print("MD5 of 1 MiB, %s (MiB/s): " % arch +
                  ", ".join("%s %.0f" % (k.replace("_mib_s", ""), v) for k, v in md5.items()))
    print("\nresults: %s\nplots: %s" % (os.path.join(args.out, "results.json"),
                                        ", ".join(plots)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
