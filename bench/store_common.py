"""What bench/upload, bench/tag and bench/history share: the build to measure,
one temporary directory removed at exit, children timed with their peak
memory, and the CPUs they run on.

Imported by those scripts, which run under Debian's /usr/bin/python3 (the one
with Pillow, python3-pil).
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"

_temp = []
_children = []


def die(name, message):
    print(f"{name}: {message}", file=sys.stderr)
    raise SystemExit(1)


def build_dir(name):
    """BUILD_DIR from the command line, else what scripts/build --release prints."""
    if len(sys.argv) > 1:
        build = os.path.abspath(sys.argv[1])
    else:
        out = subprocess.run([os.path.join(REPO, "scripts", "build"), "--release"], stdout=subprocess.PIPE, text=True)
        if out.returncode != 0:
            die(name, "scripts/build --release failed")
        build = out.stdout.strip().splitlines()[-1]
    driver = os.path.join(build, "bench", "store-bench")
    if not os.access(driver, os.X_OK):
        die(name, f"{driver} is missing: build the store-bench target")
    return build


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
            return m.group(1) if m else "?"
    except OSError:
        return "?"


def temp_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    _temp.append(d)
    return d


def cpus():
    """The CPUs the children run on: the first BENCH_CPUS of this process's
    affinity mask (all of them when BENCH_CPUS is 0 or unset)."""
    mine = sorted(os.sched_getaffinity(0))
    n = int(os.environ.get("BENCH_CPUS", "0"))
    return set(mine[:n]) if 0 < n < len(mine) else set(mine)


def run_child(args, cpu_set=None, stdout=subprocess.DEVNULL, env=None):
    """Runs `args` to its end: (wall seconds from just before the spawn to its
    reaping, peak resident memory in KB, standard output). A failure ends the
    benchmark.

    The peak comes from /usr/bin/time, which runs `args` for us: the kernel
    carries the peak of the process that calls exec into the new program's,
    so a child spawned straight from this interpreter would report at least
    the interpreter's own size."""
    mine = os.sched_getaffinity(0)
    errors = tempfile.TemporaryFile()  # files, so that a chatty stderr never blocks the child
    peak = tempfile.NamedTemporaryFile(mode="r")
    if cpu_set:
        os.sched_setaffinity(0, cpu_set)  # inherited by the child, no preexec_fn
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *args],
                             stdout=stdout, stderr=errors, env=env, start_new_session=True)
    finally:
        os.sched_setaffinity(0, mine)
    _children.append(p)
    try:
        out = p.stdout.read() if p.stdout else b""
        p.wait()
        wall = time.perf_counter() - t0
    finally:
        _children.remove(p)
        if p.returncode is None:
            _end(p)
    errors.seek(0)
    err = errors.read()
    errors.close()
    text = peak.read()
    peak.close()
    if p.returncode != 0:
        die(os.path.basename(args[0]), f"exit {p.returncode}: {' '.join(args)[:200]}\n{err.decode(errors='replace')}")
    return wall, int(text.split()[-1]), out.decode()


def _end(p):
    """Ends a child of run_child and what it started (its own process group)."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


def op_times(text):
    """The per-operation milliseconds a store-bench (or a script of ours)
    printed as "op N MS" lines."""
    return [float(m.group(1)) for m in re.finditer(r"^op \d+ ([0-9.]+)$", text, re.M)]


def median(values):
    return statistics.median(values)


def cleanup():
    for p in list(_children):
        _end(p)
    for d in _temp:
        shutil.rmtree(d, ignore_errors=True)
    _temp.clear()


def main_guard(main):
    """Runs main with every child and temporary directory gone at the end,
    SIGINT, SIGTERM and SIGHUP included."""
    def on_signal(signo, _frame):
        raise SystemExit(128 + signo)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        main()
    finally:
        cleanup()


def verdict(ok):
    return "met" if ok else "MISSED"
