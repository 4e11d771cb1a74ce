#!/usr/bin/env python3
"""Runs the soak host under Wine and, when its watchdog finds it stuck, takes
every thread's stack from outside with winedbg before the process ends.

The host prints "stuck process PID" (hexadecimal) once it has said where each
thread is; it then waits CORVEL_SOAK_HOLD_SECONDS for this script, which
attaches winedbg, prints a backtrace of each of the host's threads with the
frames of the listed modules resolved to functions and lines (addr2line on
the module's DWARF), and lets winedbg end the process. The exit code is the
host's: 3 for a stuck run, whatever the stacks showed.

  soak_run.py --wine-run W --host soak_host.exe --addr2line A
              --symbols corvel=Corvel.dll --symbols soak_host=soak_host.exe
              [--stacks-file F] SECONDS THREADS
  (CORVEL_SOAK_ARGS, when set, replaces SECONDS THREADS: "--load 60 16 bare")
"""

import argparse
import os
import re
import struct
import subprocess
import sys

HOLD_SECONDS = 120
WINEDBG_LIMIT_SECONDS = 90

STUCK_LINE = re.compile(r"^stuck process ([0-9a-fA-F]+)\s*$")
THREAD_HEADER = re.compile(r"^Backtracing for thread ([0-9a-fA-F]+) in process ([0-9a-fA-F]+)")
# "  3 0x6eacf4db in corvel (+0xf4db) (0x018ffb60)": a frame winedbg could
# not name.
UNNAMED_FRAME = re.compile(r"^(\s*=?>?\s*\d+) (0x[0-9a-fA-F]+) in (\w+) \(\+(0x[0-9a-fA-F]+)\)")


def image_base(path):
    """The preferred load address in a PE file's optional header."""
    with open(path, "rb") as f:
        header = f.read(4096)
    (pe_offset,) = struct.unpack_from("<I", header, 0x3C)
    (magic,) = struct.unpack_from("<H", header, pe_offset + 24)
    if magic == 0x20B:  # PE32+
        (base,) = struct.unpack_from("<Q", header, pe_offset + 24 + 24)
    else:
        (base,) = struct.unpack_from("<I", header, pe_offset + 24 + 28)
    return base


def symbolize(addr2line, path, offsets):
    cxxfilt = re.sub(r"addr2line$", "c++filt", addr2line)
    """{offset: "function file:line; inlined ..."} for the offsets into one module."""
    base = image_base(path)
    ordered = sorted(offsets)
    addresses = ["0x%x" % (base + offset) for offset in ordered]
    # -a marks where each address's answer starts, since inlined frames make
    # answers of several lines.
    output = subprocess.run([addr2line, "-a", "-f", "-C", "-i", "-e", path] + addresses,
                            capture_output=True, text=True, check=False).stdout.splitlines()
    answers, current = {}, None
    lines = iter(output)
    for line in lines:
        if line.startswith("0x"):
            current = int(line, 16) - base
            answers[current] = []
            continue
        if current is None:
            continue
        location = re.sub(r"^(\.\./)+", "", next(lines, "?"))
        answers[current].append([line, location])
    # Mangled names lost their leading underscore on the way.
    mangled = sorted({name for parts in answers.values() for name, _ in parts
                      if name.startswith("Z")})
    if mangled:
        plain = subprocess.run([cxxfilt], input="\n".join("__" + name for name in mangled) + "\n",
                               capture_output=True, text=True, check=False).stdout.splitlines()
        if len(plain) == len(mangled):
            names = dict(zip(mangled, plain))
            for parts in answers.values():
                for part in parts:
                    part[0] = names.get(part[0], part[0])
    return {offset: " <- ".join("%s %s" % (name, location) for name, location in parts)
            for offset, parts in answers.items()}


def stacks(winedbg_output, pid, addr2line, modules):
    """The backtraces of process `pid`'s threads, unnamed frames resolved."""
    blocks, keep = [], False
    for line in winedbg_output.splitlines():
        header = THREAD_HEADER.match(line)
        if header:
            keep = int(header.group(2), 16) == pid
            if keep:
                blocks.append([line])
            continue
        if keep and (line.startswith(" ") or line.startswith("=>") or line.startswith("Backtrace")):
            blocks[-1].append(line)
        elif keep:
            keep = False
    wanted = {}
    for block in blocks:
        for line in block:
            frame = UNNAMED_FRAME.match(line)
            if frame and frame.group(3) in modules:
                wanted.setdefault(frame.group(3), set()).add(int(frame.group(4), 16))
    names = {module: symbolize(addr2line, modules[module], offsets)
             for module, offsets in wanted.items()}
    out = []
    for block in blocks:
        for line in block:
            frame = UNNAMED_FRAME.match(line)
            if frame and frame.group(3) in names:
                name = names[frame.group(3)].get(int(frame.group(4), 16))
                if name:
                    line = "%s %s in %s: %s" % (frame.group(1), frame.group(2), frame.group(3), name)
            out.append(line)
        out.append("")
    return "\n".join(out)


def take_stacks(args, pid):
    script = "attach 0x%x\nbt all\nkill\nquit\n" % pid
    try:
        result = subprocess.run([args.wine_run, "winedbg"], input=script, capture_output=True,
                                text=True, errors="replace", timeout=WINEDBG_LIMIT_SECONDS,
                                check=False)
        raw = result.stdout + result.stderr
    except subprocess.TimeoutExpired as expired:
        raw = (expired.stdout or b"").decode(errors="replace") if isinstance(expired.stdout, bytes) \
            else (expired.stdout or "")
        raw += "\n(winedbg did not finish within %d s)\n" % WINEDBG_LIMIT_SECONDS
    if args.stacks_file:
        with open(args.stacks_file, "w") as f:
            f.write(raw)
    modules = dict(item.split("=", 1) for item in args.symbols)
    text = stacks(raw, pid, args.addr2line, modules)
    if not text.strip():
        text = "winedbg gave no stack of process %x; what it said:\n%s" % (pid, raw[-4000:])
    return text


# The host's exit code when Wine's TLS broke for the whole process, the bare
# WinINet loop's handshakes failing as much as the library's: the run shows
# nothing about the library, and is run once more.
TLS_BROKE = 4


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--addr2line", required=True)
    parser.add_argument("--symbols", action="append", default=[], metavar="MODULE=FILE")
    parser.add_argument("--stacks-file", help="winedbg's whole answer goes here")
    parser.add_argument("host_args", nargs="+", metavar="ARGUMENT",
                        help="the host's: SECONDS THREADS, or --load SECONDS THREADS library|bare")
    args = parser.parse_args()

    code = run_host(args)
    if code == TLS_BROKE:
        print("Wine's TLS broke in that process, the bare loop's requests failing too; once more:")
        sys.stdout.flush()
        code = run_host(args)
    return code


def run_host(args):
    env = dict(os.environ, CORVEL_SOAK_HOLD_SECONDS=str(HOLD_SECONDS))
    # The load comparison (docs/reliability.md) runs the same host through
    # ctest's fixtures with arguments of its own, or another host.
    host_args = os.environ.get("CORVEL_SOAK_ARGS", "").split() or args.host_args
    host_path = os.environ.get("CORVEL_SOAK_HOST") or args.host
    host = subprocess.Popen([args.wine_run, host_path] + host_args,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", env=env)
    said = []
    stuck_seen = False
    for line in host.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        said.append(line.rstrip("\n"))
        stuck = STUCK_LINE.match(line)
        if stuck:
            stuck_seen = True
            pid = int(stuck.group(1), 16)
            # The host's own walk of its threads, which needs no debugger.
            modules = dict(item.split("=", 1) for item in args.symbols)
            walk = stacks("\n".join(said), pid, args.addr2line, modules)
            if walk.strip():
                print("the host's walk of every thread, resolved:")
                print(walk)
            print("stacks of every thread of process %x (winedbg):" % pid)
            print(take_stacks(args, pid))
            sys.stdout.flush()
    code = host.wait()
    # winedbg's kill may end the host before it gives its own exit code.
    return 3 if stuck_seen else code


if __name__ == "__main__":
    sys.exit(main())
