#!/usr/bin/python3
"""Turns one run of the benchmarks into a results file, a table of goals and
plots: bench/run-all calls it.

    bench/report.py --wine RAW --native JSON [--native-memory JSON]
                    --cache CMakeCache.txt --out DIR

RAW is what bench/run-wine-bench printed (its "@ " lines are the points),
JSON the native benchmarks' Google Benchmark output (and --native-memory
the peak-memory program's). Writes DIR/results.json, DIR/summary.md (the
goals' table and the machine, in Markdown) and DIR/plots/*.png, and prints
each goal's ratio with met or MISSED.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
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


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine(cache_path):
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
    settings = {}
    if cache_path and os.path.exists(cache_path):
        with open(cache_path, encoding="utf-8") as cache:
            for line in cache:
                name, _, rest = line.partition(":")
                if name.startswith("CORVEL_") or name == "CMAKE_BUILD_TYPE":
                    settings[name] = rest.partition("=")[2].strip()
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": round(memory_gib, 1),
        "kernel": platform.release(),
        # The machine may be shared: how busy it was when the run ended.
        "load_average": [round(v, 1) for v in os.getloadavg()],
        "wine": command_output(["wine", "--version"]),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "build": {k: settings[k] for k in sorted(settings)
                  if k in ("CMAKE_BUILD_TYPE", "CORVEL_CONNECT_TIMEOUT_MS",
                           "CORVEL_RECEIVE_TIMEOUT_MS", "CORVEL_EXCHANGE_DEADLINE_MS")},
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


def plot(curves, directory):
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
        path = os.path.join(directory, name)
        fig.tight_layout()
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
                   "bare WinINet GET", 1.05, 65536, "download_size_time.png", "answer size")
    time_and_ratio("upload_size", "Upload: IncrementDataUploadW vs bare POST + CryptoAPI MD5",
                   "bare POST + CryptoAPI MD5", 1.03, None, "upload_size_time.png", "body size")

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
        save(fig, "download_size_memory.png")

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
        save(fig, "download_records.png")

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
        save(fig, "threads.png")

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
        save(fig, "push.png")

    md5 = curves.get("md5_1mib")
    if md5:
        labels = {"library_wine_mib_s": "library\n(Wine, i686)",
                  "cryptoapi_wine_mib_s": "CryptoAPI\n(Wine)",
                  "library_native_mib_s": "library\n(native)",
                  "openssl_native_mib_s": "OpenSSL\n(native)"}
        keys = [k for k in labels if k in md5]
        fig, axis = plt.subplots(figsize=(7, 3.8))
        label_bars(axis, axis.bar([labels[k] for k in keys], [md5[k] for k in keys],
                                  color=["tab:blue", "tab:orange", "tab:blue",
                                         "tab:orange"][:len(keys)]), "%.0f")
        axis.set_ylabel("MiB/s")
        axis.set_title("MD5 of 1 MiB")
        save(fig, "md5.png")
    return written


def summary_markdown(results):
    """The goals' table and the machine, as docs/performance.md shows them."""
    m = results["machine"]
    lines = ["| Goal | At | Measured | Target | |", "|---|---|---|---|---|"]
    for g in results["goals"]:
        lines.append("| %s | %s | %.3f | %s | %s |" % (g["goal"], g["at"], g["value"], g["target"],
                                                       "met" if g["met"] else "**missed**"))
    md5 = results["curves"].get("md5_1mib", {})
    if md5:
        names = {"library_wine_mib_s": "library (Wine, i686)",
                 "cryptoapi_wine_mib_s": "CryptoAPI (Wine)",
                 "library_native_mib_s": "library (native, x86-64)",
                 "openssl_native_mib_s": "OpenSSL (native, x86-64)"}
        lines += ["", "| MD5 of 1 MiB | MiB/s |", "|---|---|"]
        lines += ["| %s | %.0f |" % (names[k], md5[k]) for k in names if k in md5]
    handed = [r for r in results["curves"].get("threads", []) if "handed_over_ratio" in r]
    if handed:
        lines += ["", "| Small call, %d thread | calls/s | / bare |" % handed[0]["x"],
                  "|---|---|---|"]
        for r in handed:
            lines += ["| bare GET | %.0f | 1 |" % r["bare_calls_s"],
                      "| bare GET, its send handed to a pool thread | %.0f | %.3f |" % (
                          r["bare_handed_over_calls_s"], r["handed_over_ratio"]),
                      "| library (library / handed-over bare: %.3f) | %.0f | %.3f |" % (
                          r["library_over_handed_over"], r["library_calls_s"], r["ratio"])]
    uploads = [r for r in results["curves"].get("upload_size", []) if "bare_handed_over_ms" in r]
    key = results["curves"].get("user_key", {})
    if uploads or "bare_handed_over_ms" in key:
        lines += ["", "| Call | Library ms | Bare ms | Bare, sends handed over ms | "
                  "Library / bare | Library / handed-over bare |", "|---|---|---|---|---|---|"]
        rows = [("upload " + size_label(r["x"]), r) for r in uploads]
        if "bare_handed_over_ms" in key:
            rows.append(("user key", key))
        for name, r in rows:
            lines.append("| %s | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
                name, r["library_ms"], r["bare_ms"], r["bare_handed_over_ms"], r["ratio"],
                r["library_over_handed_over"]))
    records = results["curves"].get("download_records", [])
    if records:
        lines += ["", "| Records in 1 MiB | Record bytes | Library ms | Bare GET ms | "
                  "Bare + array floor ms | Library MiB added | Floor MiB |",
                  "|---|---|---|---|---|---|---|"]
        for r in records:
            lines.append("| %d | %d | %.1f | %.1f | %s | %.1f | %.1f |" % (
                r["x"], r["record_bytes"], r["library_ms"], r["bare_ms"],
                "%.1f" % (r["bare_ms"] + r["floor_ms"]) if "floor_ms" in r else "",
                r["library_added_mib"], r["floor_mib"]))
    build = ", ".join("%s=%s" % kv for kv in m["build"].items())
    lines += ["", "Machine: %s, %s cores, %.0f GiB, Linux %s, %s; load average %s at the end; "
              "%s; build %s%s." % (
                  m["cpu"], m["cores"], m["memory_gib"], m["kernel"], m["wine"],
                  " ".join(str(v) for v in m["load_average"]), m["date"], build,
                  "; quick run" if results["quick"] else "")]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine", required=True, help="what bench/run-wine-bench printed")
    parser.add_argument("--native", help="Google Benchmark JSON of the native benchmarks")
    parser.add_argument("--native-memory", help="Google Benchmark JSON of corvel_memory_bench")
    parser.add_argument("--cache", help="the Windows tree's CMakeCache.txt, for its settings")
    parser.add_argument("--quick", action="store_true", help="the run was a quick one")
    parser.add_argument("--out", required=True, help="directory for results.json and plots/")
    args = parser.parse_args()

    points = read_points(args.wine)
    if not points:
        print("report: no points in %s" % args.wine, file=sys.stderr)
        return 1
    native = read_native(args.native)
    curves, goals = summarise(points, native_rates(native))
    results = {"machine": machine(args.cache), "quick": args.quick, "goals": goals,
               "curves": curves, "points": points,
               "native": native + read_native(args.native_memory)}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w", encoding="utf-8") as out:
        json.dump(results, out, indent=1)
    with open(os.path.join(args.out, "summary.md"), "w", encoding="utf-8") as out:
        out.write(summary_markdown(results))
    plots = plot(curves, os.path.join(args.out, "plots"))

    print("\n%-56s %-12s %9s  %-8s" % ("goal", "at", "value", "target"))
    for g in goals:
        print("%-56s %-12s %9.3f  %-8s %s" % (g["goal"], g["at"], g["value"], g["target"],
                                              "met" if g["met"] else "MISSED"))
    md5 = curves.get("md5_1mib", {})
    if md5:
        print("MD5 of 1 MiB (MiB/s): " + ", ".join("%s %.0f" % (k.replace("_mib_s", ""), v)
                                                    for k, v in md5.items()))
    print("\nresults: %s\nplots: %s" % (os.path.join(args.out, "results.json"),
                                        ", ".join(plots)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
