#!/usr/bin/env python3
"""Runs the benchmark suite: the program (counts mode, and -v into a fresh file, on every core
and on one; on one core also with the byte loops instead of the vector scan), the scan floor
(bench/scan_floor: the every-core path with the scan alone; on realistic input also on one
core), the flex-built peer, and cat and wc -w as floors, side by side on the same generated
inputs, interleaved run by run. Prints medians of wall and CPU time, MB/s and ratios; the
program on every core against the floor, and the floor's own CPU time on every core against
one core's; throughput and CPU time against the number of threads on 64 MiB and the largest
input; what the machine itself gives when every core works at once (one-core runs side by
side, and a copy of a listing into a fresh file); time per distinct identifier from 100,000 to
4 million; instructions per input byte under callgrind; peak memory on a large input and per
distinct lexeme; for each class of input, the vector scan against the byte loops and cat on
one core; and plots them (gnuplot).

usage: bench/run.py [BUILD_DIR] [--reps N] [--quick] [--classes-only]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default="build-bench")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--quick", action="store_true",
                   help="small inputs only, no 1 GiB memory run (a smoke test of the suite)")
    p.add_argument("--sizes", help="comma-separated sizes in MiB of the realistic inputs")
    p.add_argument("--realistic-only", action="store_true",
                   help="no adversarial inputs, no callgrind, no memory figures")
    p.add_argument("--plot-only", action="store_true",
                   help="redraw the plot from the figures of the last run")
    p.add_argument("--classes-only", action="store_true",
                   help="only the table of input classes on one core")
    p.add_argument("--class-reps", type=int, default=11,
                   help="interleaved rounds of the table of input classes")
    p.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    return p.parse_args()


TIMEOUT = 30.0


def run_timed(cmd, stdout_path, timeout=None):
    """Wall and CPU seconds of one run; the output goes to stdout_path, a fresh file each
    time (an existing one is removed first, so that no run writes over cached pages). A run
    that outlasts `timeout` seconds is killed, and its times are None."""
    if os.path.exists(stdout_path) and stdout_path != os.devnull:
        os.unlink(stdout_path)
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        # A blocking wait, with a timer to kill: Popen.wait(timeout) polls, which blurs
        # short runs into its polling steps.
        timer = threading.Timer(timeout, p.kill) if timeout else None
        if timer:
            timer.start()
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        if timer:
            timer.cancel()
    if p.returncode == -9 and timeout and elapsed >= timeout:
        return None
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_rss(cmd, stdout_path):
    """Peak RSS (KiB) of one run of cmd alone."""
    with open(stdout_path, "wb") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return usage.ru_maxrss


def generate(gen, args, path):
    with open(path, "wb") as f:
        subprocess.run([gen] + args, stdout=f, check=True)
    return path


def instructions(cmd, stdin_path, prefix=()):
    """Instructions executed by cmd, counted by callgrind; `prefix` (taskset) runs valgrind."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        with open(stdin_path, "rb") as inp:
            r = subprocess.run(list(prefix) + ["valgrind", "--tool=callgrind",
                                               f"--callgrind-out-file={out}"]
                               + cmd, stdin=inp, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, check=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip().replace(",", ""))
    raise RuntimeError(r.stderr)


def timed_series(commands, reps, sink=None):
    """Medians of interleaved runs of each command on one input: (wall, CPU seconds). The
    output goes to `sink`, by default a fresh file each run."""
    times = {c: [] for c, _ in commands}
    for _ in range(reps):
        for c, cmd in commands:
            if None in times[c]:
                continue
            times[c].append(run_timed(cmd, sink or SINK, TIMEOUT))
    return {c: (None if None in t else
                (statistics.median(w for w, _ in t), statistics.median(u for _, u in t)))
            for c, t in times.items()}


def walls(series):
    return {c: (None if m is None else m[0]) for c, m in series.items()}


SINK = None


def cpu_list(n):
    cpus = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in cpus[:n])


def main():
    global SINK
    a = parse()
    if a.plot_only:
        draw(a.out)
        return
    b = os.path.abspath(a.build)
    lexer = os.path.join(b, "lexer")
    ref = os.path.join(b, "tests", "reference", "lexer_ref")
    gen = os.path.join(b, "lexgen")
    floor = os.path.join(b, "bench", "scan_floor")
    for tool in (lexer, ref, gen) + (() if a.classes_only else (floor,)):
        if not os.path.exists(tool):
            sys.exit(f"missing {tool}: build with `cmake --preset bench && "
                     f"cmake --build --preset bench -j`")
    os.makedirs(a.out, exist_ok=True)
    cores = len(os.sched_getaffinity(0))
    one = ["taskset", "-c", cpu_list(1)]
    work = tempfile.mkdtemp(prefix="lexer-bench-")
    SINK = os.path.join(work, "out.txt")
    try:
        print(f"Cores the process may run on: {cores}\n")
        if a.classes_only:
            input_classes(gen, lexer, ref, one, work, a.class_reps)
            return
        sizes = [1, 4, 16] if a.quick else [1, 4, 16, 64, 256]
        if a.sizes:
            sizes = [int(x) for x in a.sizes.split(",")]
        inputs = [(f"realistic {s} MiB", generate(gen, ["realistic", str(s)],
                                                  os.path.join(work, f"r{s}.txt")))
                  for s in sizes]
        big = 16 if a.quick else 64
        lines = 1 if a.quick else 10
        adversarial = [
            ("distinct 1M identifiers", ["distinct", "1000000"]),
            (f"one {big} MiB identifier", ["identifier", str(big)]),
            (f"{lines}M comment lines", ["comments", str(lines)]),
            (f"{big} MiB cut string", ["cutstring", str(big)]),
        ]
        for name, g in [] if a.realistic_only else adversarial:
            inputs.append((name, generate(gen, g, os.path.join(work, g[0] + ".txt"))))

        commands = [
            ("lexer", lambda f: [lexer, f]),
            ("lexer 1 core", lambda f: one + [lexer, f]),
            ("lexer 1 core, byte loops", lambda f: ["env", "LEXER_TUNING=scalar=1"] + one
             + [lexer, f]),
            ("lexer -v > file", lambda f: [lexer, "-v", f]),
            ("lexer -v 1 core", lambda f: one + [lexer, "-v", f]),
            ("scan floor", lambda f: [floor, f]),
            ("flex peer", lambda f: [ref, f]),
            ("flex peer -v > file", lambda f: [ref, "-v", f]),
            ("cat", lambda f: ["cat", f]),
            ("wc -w", lambda f: ["wc", "-w", f]),
        ]
        rows = []
        cpu = {}
        print(f"{'input':26} {'command':22} {'median s':>9} {'cpu s':>8} {'MB/s':>9} "
              f"{'vs lexer':>9}")
        for name, path in inputs:
            size = os.path.getsize(path)
            timed = [(c, make(path)) for c, make in commands]
            listing = None
            if name.startswith("realistic"):
                # The floor on one core too: what every core costs the scan alone, and what the
                # tally costs on one core, side by side with the program's figures.
                timed.append(("scan floor 1 core", one + [floor, path]))
                # The -v listing copied into a fresh file: what writing it costs by itself.
                listing = path + ".listing"
                with open(listing, "wb") as f:
                    subprocess.run([lexer, "-v", path], stdout=f, check=True)
                timed.append(("listing copied > file", ["cat", listing]))
            series = timed_series(timed, a.reps)
            if listing:
                os.unlink(listing)
            med = walls(series)
            for c, _ in timed:
                m = med[c]
                if m is None:
                    print(f"{name:26} {c:22} {'> %.0f' % TIMEOUT:>9}", flush=True)
                    continue
                rows.append((name, size, c, m))
                cpu[(name, c)] = series[c][1]
                print(f"{name:26} {c:22} {m:9.3f} {series[c][1]:8.3f} {size / m / 1e6:9.1f} "
                      f"{m / med['lexer']:9.2f}", flush=True)
            print()

        names = [n for n, _ in inputs[:len(sizes)]]
        big = "realistic 64 MiB" if "realistic 64 MiB" in names else names[-1]
        med = {c: m for n, _, c, m in rows if n == big}
        target = 60 if cores >= 15 else 8
        print(f"Ratios on {big} ({cores} cores):")
        print(f"  flex peer / lexer            {med['flex peer'] / med['lexer']:6.2f}  "
              f"(target >= {target})")
        print(f"  lexer 1 core / lexer         {med['lexer 1 core'] / med['lexer']:6.2f}  "
              f"(target >= {min(9, 0.6 * cores):.1f})")
        print(f"  lexer CPU / 1 core's         "
              f"{cpu[(big, 'lexer')] / cpu[(big, 'lexer 1 core')]:6.2f}  (target <= 1.2)")
        print(f"  flex peer / lexer 1 core     {med['flex peer'] / med['lexer 1 core']:6.2f}  "
              f"(target >= 7)")
        print(f"  byte loops / vector, 1 core  "
              f"{med['lexer 1 core, byte loops'] / med['lexer 1 core']:6.2f}")
        print(f"  lexer -v / counts, 1 core    "
              f"{med['lexer -v 1 core'] / med['lexer 1 core']:6.2f}  (target <= 1.3)")
        print(f"  lexer / cat                  {med['lexer'] / med['cat']:6.2f}")
        largest = names[-1]
        if largest != big:
            m = {c: t for n, _, c, t in rows if n == largest}
            print(f"Ratios on {largest}:")
            print(f"  lexer 1 core / lexer         {m['lexer 1 core'] / m['lexer']:6.2f}  "
                  f"(target >= {12 if cores >= 15 else 0.6 * cores:.1f})")
            print(f"  lexer -v > file / counts     {m['lexer -v > file'] / m['lexer']:6.2f}  "
                  f"(target <= 1.5)")

        print_floor(rows, cpu, names, cores)

        # Throughput against the number of threads, which follows the CPUs allowed.
        counts = sorted({n for n in (1, 2, 4, 8, 12, cores) if n <= cores})
        for label in dict.fromkeys((big, largest)):
            path = dict(inputs).get(label)
            size = os.path.getsize(path)
            series = timed_series([(n, ["taskset", "-c", cpu_list(n), lexer, path])
                                   for n in counts], a.reps)
            print(f"\nThreads on {label} (counts mode):")
            dat = "threads.dat" if label == big else "threads-largest.dat"
            with open(os.path.join(a.out, dat), "w") as f:
                f.write("# threads MB/s cpu-s\n")
                one_wall, one_cpu = series[counts[0]]
                for n in counts:
                    w, u = series[n]
                    print(f"  {n:3} {w:8.3f} s {size / w / 1e6:8.1f} MB/s  "
                          f"{one_wall / w:5.2f} x one thread, CPU {u:6.3f} s = "
                          f"{u / one_cpu:4.2f} x one thread's")
                    f.write(f"{n} {size / w / 1e6:.1f} {u:.3f}\n")

        machine_limits(dict(inputs)[big], dict(inputs)[largest], lexer, one, cores, work)

        if not a.realistic_only:
            print("\nDistinct identifiers (all cores, one core, flex peer):")
            with open(os.path.join(a.out, "distinct.dat"), "w") as f:
                f.write("# distinct ns-per-lexeme: lexer lexer-1-core flex\n")
                for n in (100_000, 400_000, 1_000_000, 4_000_000):
                    d = generate(gen, ["distinct", str(n)], os.path.join(work, f"d{n}.txt"))
                    med = walls(timed_series([("all", [lexer, d]), ("one", one + [lexer, d]),
                                              ("flex", [ref, d])], a.reps))
                    print(f"  {n:9,}  {med['all']:7.3f} s  {med['one']:7.3f} s  "
                          f"{med['flex']:7.3f} s   flex / lexer {med['flex'] / med['all']:5.2f} "
                          f"(1 core {med['flex'] / med['one']:5.2f})")
                    f.write(f"{n} " + " ".join(f"{med[c] / n * 1e9:.1f}"
                                               for c in ("all", "one", "flex")) + "\n")
                v = generate(gen, ["numbered", "4000000"], os.path.join(work, "v4m.txt"))
                med = walls(timed_series([("all", [lexer, v]), ("one", one + [lexer, v]),
                                          ("flex", [ref, v])], a.reps))
                print(f"  4,000,000 of varying length (v1 ... v4000000)  {med['all']:7.3f} s  "
                      f"{med['one']:7.3f} s  {med['flex']:7.3f} s   flex / lexer "
                      f"{med['flex'] / med['all']:5.2f} (1 core {med['flex'] / med['one']:5.2f})")
            print("  targets on 4,000,000: flex / lexer >= 16, on one core >= 3")

        if a.realistic_only:
            write_data(rows, names, os.path.join(a.out, "throughput.dat"))
            draw(a.out)
            return
        input_classes(gen, lexer, ref, one, work, a.class_reps)
        r4 = generate(gen, ["realistic", "4"], os.path.join(work, "r4-cg.txt"))
        n4 = os.path.getsize(r4)
        print("\nInstructions per input byte (callgrind, realistic 4 MiB, one core):")
        for label, cmd in (("lexer", [lexer]), ("lexer -v", [lexer, "-v"]),
                           ("flex peer", [ref])):
            print(f"  {label:12} {instructions(cmd, r4, one) / n4:7.1f}"
                  + ("  (target <= 20)" if label == "lexer" else ""))

        print("\nPeak memory:")
        tiny = generate(gen, ["realistic", "0"], os.path.join(work, "tiny.txt"))
        base_rss = peak_rss([lexer, tiny], SINK)
        print(f"  an empty input               {base_rss / 1024:6.1f} MiB  (a floor: a run forked "
              f"from this benchmark counts the pages it shared with it)")
        if not a.quick:
            g1 = generate(gen, ["realistic", "1024"], os.path.join(work, "r1024.txt"))
            for label, cmd, limit in (("every core", [lexer, g1], 64),
                                      ("every core, -v", [lexer, "-v", g1], 64),
                                      ("one core", one + [lexer, g1], 32),
                                      ("one core, -v", one + [lexer, "-v", g1], 32)):
                rss = peak_rss(cmd, SINK)
                print(f"  realistic 1 GiB, {label:15} {rss / 1024:6.1f} MiB  (target <= {limit})")
            os.unlink(g1)
        n = 4_000_000
        d4 = generate(gen, ["distinct", str(n)], os.path.join(work, "d4m.txt"))
        own = len("v0000000")
        for label, cmd in (("every core", [lexer, d4]), ("one core", one + [lexer, d4])):
            rss = peak_rss(cmd, SINK)
            per = (rss - base_rss) * 1024 / n - own
            print(f"  4M distinct identifiers, {label}: {rss / 1024:.1f} MiB, {per:.1f} bytes per "
                  f"distinct lexeme beyond its own {own} bytes  (target <= 48)")
        v4 = generate(gen, ["numbered", str(n)], os.path.join(work, "v4m.txt"))
        for label, cmd in (("every core", [lexer, v4]), ("one core", one + [lexer, v4])):
            rss = peak_rss(cmd, SINK)
            print(f"  4M distinct identifiers of varying length, {label}: {rss / 1024:.1f} MiB, "
                  f"{rss * 1024 / n:.1f} bytes of the whole process per distinct lexeme"
                  + ("  (target <= 44)" if label == "every core" else ""))

        write_data(rows, names, os.path.join(a.out, "throughput.dat"))
        draw(a.out)
    finally:
        shutil.rmtree(work)


def print_floor(rows, cpu, names, cores):
    """The program on every core against the scan floor, the same ranges, pool, reads and scan
    with no lexeme tallied and nothing written, measured in the same rounds; its CPU time
    against one thread's; and beside them the floor's own: its CPU time on every core against
    one core's, which bounds what the program's can be, and the program's time on one core
    against the floor's there, which is what the tally costs before any thread is added."""
    med = {(n, c): m for n, _, c, m in rows}
    targets = {"realistic 64 MiB": 1.3, "realistic 256 MiB": 1.2}
    print(f"\nEvery core ({cores} cores) against the scan floor, counts mode; and -v into a "
          f"fresh file against the larger of counts mode and the listing copied into one:")
    print(f"  {'input':20} {'wall s':>7} {'floor s':>8} {'wall / floor':>13} {'CPU s':>7} "
          f"{'floor CPU':>10} {'CPU / floor':>12} {'CPU / 1 core':>13} {'-v / larger':>12}")
    own = []
    for name in names:
        if (name, "scan floor") not in med or (name, "lexer") not in med:
            continue
        w, fw = med[(name, "lexer")], med[(name, "scan floor")]
        u, fu = cpu[(name, "lexer")], cpu[(name, "scan floor")]
        one = cpu[(name, "lexer 1 core")]
        larger = max(w, med.get((name, "listing copied > file"), 0))
        listed = med.get((name, "lexer -v > file"))
        t = targets.get(name)
        goal = f"  (targets: wall / floor and CPU / 1 core <= {t})" if t else ""
        if name == "realistic 256 MiB":
            goal += ", -v / larger <= 1.25"
        print(f"  {name:20} {w:7.3f} {fw:8.3f} {w / fw:13.2f} {u:7.3f} {fu:10.3f} "
              f"{u / fu:12.2f} {u / one:13.2f} {listed / larger if listed else 0:12.2f}{goal}")
        if (name, "scan floor 1 core") in med:
            fone, f1 = cpu[(name, "scan floor 1 core")], med[(name, "scan floor 1 core")]
            w1 = med[(name, "lexer 1 core")]
            own.append(f"  {name:20} {fu:10.3f} {fone:13.3f} {fu / fone:13.2f} {w1:13.3f} "
                       f"{w1 / f1:15.2f}")
    if own:
        print(f"\nThe floor's own, in the same rounds: its CPU time on every core against one "
              f"core's, and the program's time on one core against the floor's there:")
        print(f"  {'input':20} {'floor CPU':>10} {'floor 1 core':>13} {'CPU / 1 core':>13} "
              f"{'lexer 1 core':>13} {'/ floor 1 core':>15}")
        print("\n".join(own))


# The classes of input that the vector scan is measured on against the byte loops, each of 32
# to 64 MiB: the generator's arguments.
COMMENTED = "70% comment lines"
CLASSES = [
    ("realistic", ["realistic", "64"]),
    ("pure comment lines, 3-14 words", ["commented", "32", "100"]),
    ("short comment lines", ["comments", "2"]),
    (COMMENTED, ["commented", "32", "70"]),
    ("4M distinct identifiers v1..v4000000", ["numbered", "4000000"]),
    ("string-heavy, 1-12 words", ["strings", "32"]),
    ("one long identifier", ["identifier", "64"]),
    ("one cut string", ["cutstring", "64"]),
]


def without_comment_lines(path, out):
    """Writes to `out` the lines of `path` whose first token is not a comment; returns out."""
    with open(path, "rb") as f, open(out, "wb") as o:
        for line in f:
            if not line.lstrip().startswith(b"//"):
                o.write(line)
    return out


def same_output(lexer, path):
    """Exits unless the listing of `path` by the command `lexer` is byte for byte the same with
    the vector scan and with the byte loops."""
    digests = []
    for tuning in ("scalar=0", "scalar=1"):
        h = hashlib.sha256()
        env = dict(os.environ, LEXER_TUNING=tuning)
        with subprocess.Popen(lexer + ["-v", path], stdout=subprocess.PIPE, env=env) as p:
            for block in iter(lambda: p.stdout.read(1 << 20), b""):
                h.update(block)
        if p.returncode != 0:
            sys.exit(f"failed: {' '.join(lexer)} -v {path} with {tuning}")
        digests.append(h.digest())
    if digests[0] != digests[1]:
        sys.exit(f"the vector scan and the byte loops list {path} differently")


def input_classes(gen, lexer, ref, one, work, reps):
    """Each class of input on one core, counts mode: the vector scan, the byte loops and cat
    (the floor: reading the file alone), interleaved run by run, every output into /dev/null;
    on realistic input also the flex peer. Each listing is first checked to be the same on both
    paths."""
    print(f"Input classes, one core, counts mode, output into /dev/null; medians of {reps} "
          f"interleaved rounds:")
    print(f"  {'input':38} {'MiB':>4} {'vector s':>9} {'byte s':>8} {'cat s':>7} "
          f"{'vector/byte':>11} {'vector/cat':>10} {'byte/cat':>8}")
    for name, args in CLASSES:
        path = generate(gen, args, os.path.join(work, "class.txt"))
        size = os.path.getsize(path)
        same_output(one + [lexer], path)
        # All through env, so that none pays for one more program started.
        commands = [("vector", ["env", "LEXER_TUNING=scalar=0"] + one + [lexer, path]),
                    ("byte", ["env", "LEXER_TUNING=scalar=1"] + one + [lexer, path]),
                    ("cat", ["env"] + one + ["cat", path])]
        if name == "realistic":
            commands.append(("flex", one + [ref, path]))
        statements = None
        if name == COMMENTED:
            # The floor of the target on comments: the same file without its comment lines,
            # which no skipping of comments can make cheaper.
            statements = without_comment_lines(path, os.path.join(work, "statements.txt"))
            commands.append(("statements", ["env", "LEXER_TUNING=scalar=0"] + one +
                             [lexer, statements]))
        med = walls(timed_series(commands, reps, os.devnull))
        v, b, c = med["vector"], med["byte"], med["cat"]
        print(f"  {name:38} {size / MiB:4.0f} {v:9.4f} {b:8.4f} {c:7.4f} {v / b:11.2f} "
              f"{v / c:10.2f} {b / c:8.2f}", flush=True)
        if "flex" in med:
            print(f"  {'':38} flex peer {med['flex']:.3f} s: vector / flex peer "
                  f"{v / med['flex']:.3f}")
        if statements is not None:
            print(f"  {'':38} its statement lines alone, vector: {med['statements']:.4f} s, "
                  f"{med['statements'] / c:.2f} x cat of the whole file")
            os.unlink(statements)
        os.unlink(path)
    print("  targets: vector/byte <= 0.9 on realistic, comment, string-heavy and long-identifier "
          "input, <= 1 on every class; 70% comment lines <= 2.5 x cat, pure comment lines "
          "<= 1.5 x cat; realistic: vector / flex peer <= 0.1")


def machine_limits(path, largest, lexer, one, cores, work):
    """What the machine gives when every core works at once, the floors of the ratios that
    compare every core with one: as many one-core runs side by side as there are cores, each
    on a CPU of its own, against one alone (CPU time of each, and the wall time of them all),
    of the program and of a loop that only computes, which shows how many cores' work a
    machine shared with others gives at once; and the -v listing of the largest input copied
    into a fresh file, against the program writing it; and the CPU time of the input cut
    into as many pieces as there are cores, each read on one core."""
    print(f"\nThe machine with every core at work ({os.path.basename(path)}):")
    cpus = sorted(os.sched_getaffinity(0))

    # A loop that only computes: no memory, no input, nothing shared but the cores.
    spin = ["python3", "-c", "x = 0\nfor i in range(4_000_000):\n    x += i * i"]

    def side_by_side(n, cmd):
        """Median CPU seconds of n runs of cmd, each on a CPU of its own, and the wall
        seconds from the first start to the last exit."""
        start = time.perf_counter()
        procs = [subprocess.Popen(["taskset", "-c", str(c)] + cmd, stdout=subprocess.DEVNULL)
                 for c in cpus[:n]]
        used = []
        for p in procs:
            _, status, usage = os.wait4(p.pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit("failed: side-by-side run")
            used.append(usage.ru_utime + usage.ru_stime)
        return statistics.median(used), time.perf_counter() - start

    for label, cmd in (("one-core runs of lexer", [lexer, path]),
                       ("loops that only compute", spin)):
        alone = [side_by_side(1, cmd) for _ in range(5)]
        together = [side_by_side(cores, cmd) for _ in range(5)]
        cpu_alone = statistics.median(u for u, _ in alone)
        cpu_together = statistics.median(u for u, _ in together)
        wall_alone = statistics.median(w for _, w in alone)
        wall_together = statistics.median(w for _, w in together)
        print(f"  {cores} {label} side by side: CPU {cpu_together:.3f} s each, "
              f"{cpu_together / cpu_alone:.2f} x one alone ({cpu_alone:.3f} s); all done in "
              f"{wall_together / wall_alone:.2f} x one's wall: the work of "
              f"{cores * wall_alone / wall_together:.1f} cores")
    # The ranges that every core scans, as one-core runs one after another, each on a CPU of
    # its own as each thread is: what it costs only to cut the input and spread it over the
    # CPUs, with nothing shared and nothing merged. The pieces are copied by the kernel: the
    # runs timed later, forked from this process, would count the pages of a file read into
    # it in their peak memory.
    size = os.path.getsize(path)
    bounds = [0]
    with open(path, "rb") as f:
        for i in range(1, cores):
            f.seek(size * i // cores)
            at = f.tell()
            while True:
                block = f.read(1 << 16)
                lf = block.find(b"\n")
                if lf >= 0 or not block:
                    bounds.append(size if lf < 0 else at + lf + 1)
                    break
                at += len(block)
        bounds.append(size)
        pieces = []
        for i in range(cores):
            piece = os.path.join(work, f"piece{i}.txt")
            with open(piece, "wb") as out:
                at, left = bounds[i], max(bounds[i + 1] - bounds[i], 0)
                while left > 0:
                    n = os.copy_file_range(f.fileno(), out.fileno(), left, at)
                    if n == 0:
                        break
                    at += n
                    left -= n
            pieces.append(piece)
    empty = os.path.join(work, "empty.txt")
    open(empty, "wb").close()

    def on_each_cpu(files):
        return sum(run_timed(["taskset", "-c", str(cpus[i % len(cpus)]), lexer, f],
                             os.devnull)[1] for i, f in enumerate(files))

    whole, every, cut, starts = [], [], [], []
    for _ in range(5):
        whole.append(run_timed(["taskset", "-c", str(cpus[0]), lexer, path], os.devnull)[1])
        every.append(run_timed([lexer, path], os.devnull)[1])
        cut.append(on_each_cpu(pieces))
        starts.append(on_each_cpu([empty] * (cores - 1)))
    whole_cpu = statistics.median(whole)
    # The pieces' runs less the start and end of all but one process, which the threads of
    # one run do not pay.
    cut_cpu = statistics.median(cut) - statistics.median(starts)
    print(f"  the input cut into {cores} pieces at line starts, each read on a CPU of its "
          f"own, one after another, less {cores - 1} processes' start: CPU {cut_cpu:.3f} s "
          f"in all, {cut_cpu / whole_cpu:.2f} x the whole on one core ({whole_cpu:.3f} s); "
          f"every core: {statistics.median(every) / whole_cpu:.2f} x")
    for piece in pieces + [empty]:
        os.unlink(piece)
    listing = os.path.join(work, "listing.txt")
    with open(listing, "wb") as f:
        subprocess.run([lexer, "-v", largest], stdout=f, check=True)
    copy = os.path.join(work, "copy.txt")
    walls_copy = []
    for _ in range(5):
        if os.path.exists(copy):
            os.unlink(copy)
        start = time.perf_counter()
        subprocess.run(["dd", f"if={listing}", f"of={copy}", "bs=1M", "status=none"],
                       check=True)
        walls_copy.append(time.perf_counter() - start)
    size = os.path.getsize(listing)
    print(f"  the -v listing of {os.path.basename(largest)} ({size / MiB:.0f} MiB) copied "
          f"into a fresh file: {statistics.median(walls_copy):.3f} s")
    os.unlink(listing)
    if os.path.exists(copy):
        os.unlink(copy)


def write_data(rows, realistic, data):
    with open(data, "w") as f:
        f.write("# MiB lexer lexer-1-core lexer-v lexer-v-1-core flex flex-v\n")
        for name in realistic:
            size = next(s for n, s, _, _ in rows if n == name)
            m = {c: t for n, _, c, t in rows if n == name}
            f.write(f"{size / MiB:.0f} " + " ".join(
                f"{size / m[c] / 1e6:.1f}" for c in
                ("lexer", "lexer 1 core", "lexer -v > file", "lexer -v 1 core", "flex peer",
                 "flex peer -v > file")) + "\n")


def draw(out_dir):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no plot")
        return
    png = os.path.join(out_dir, "throughput.png")
    d = out_dir
    cores = len(os.sched_getaffinity(0))
    script = f"""
set terminal pngcairo size 1200,450 noenhanced
set output '{png}'
set multiplot layout 1,3
set grid
set key outside below
set title 'Realistic input, {cores} cores'
set xlabel 'input size (MiB)'
set ylabel 'MB/s'
set logscale x 2
set logscale y 10
plot '{d}/throughput.dat' using 1:2 with linespoints title 'lexer', \\
     '' using 1:3 with linespoints title 'lexer, 1 core', \\
     '' using 1:4 with linespoints title 'lexer -v, file', \\
     '' using 1:6 with linespoints title 'flex peer', \\
     '' using 1:7 with linespoints title 'flex peer -v'
set title 'Threads, realistic 64 MiB'
set xlabel 'threads (CPUs allowed)'
unset logscale y
set yrange [0:*]
plot '{d}/threads.dat' using 1:2 with linespoints title 'lexer'
set title 'Distinct identifiers'
set xlabel 'distinct identifiers'
set ylabel 'ns per identifier'
set logscale x 10
plot '{d}/distinct.dat' using 1:2 with linespoints title 'lexer', \\
     '' using 1:3 with linespoints title 'lexer, 1 core', \\
     '' using 1:4 with linespoints title 'flex peer'
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if r.returncode != 0:
        script = script.replace("pngcairo", "png")
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"\nplot: {png}")


if __name__ == "__main__":
    main()
