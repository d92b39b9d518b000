#!/usr/bin/env python3
"""End-to-end checks of how the program meets the operating system: pipes, FIFOs, failing
reads and writes, and inputs too big or too deep for a careless scanner."""

import fcntl
import os
import re
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LEXER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/lexer"
MiB = 1 << 20
# Under the sanitizers, which take memory and start threads of their own.
SANITIZED = bool(os.environ.get("LEXER_SANITIZED"))
CHECK_MEMORY = not SANITIZED
# No run of the program in these tests takes this long unless it hangs.
TIMEOUT = 600 if SANITIZED else 240


class WatchedPopen(subprocess.Popen):
    """A process killed once it has run for TIMEOUT seconds, so that a hang fails the test that
    started it, by name, instead of the whole suite at its own limit."""

    def __init__(self, args, *rest, **kw):
        super().__init__(args, *rest, **kw)
        self._watch = threading.Timer(TIMEOUT, self._expire, (args,))
        self._watch.daemon = True
        self._watch.start()

    def _expire(self, args):
        if self.poll() is None:
            sys.stderr.write("killed after %d s: %r\n" % (TIMEOUT, args))
            self.kill()

    def wait(self, timeout=None):
        status = super().wait(timeout)
        self._watch.cancel()
        return status


# subprocess.run() makes its processes through this name too.
subprocess.Popen = WatchedPopen


def run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, input_bytes=None,
        stack_kib=None, **kw):
    """Runs the program; returns (status, stdout, stderr, max RSS in KiB)."""
    def limits():
        if stack_kib is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kib * 1024, stack_kib * 1024))
    if input_bytes is not None:
        stdin = subprocess.PIPE
    p = subprocess.Popen([LEXER] + args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                         preexec_fn=limits, **kw)
    out_chunks, err_chunks = [], []
    readers = []
    for stream, sink in ((p.stdout, out_chunks), (p.stderr, err_chunks)):
        if stream is not None:
            t = threading.Thread(target=lambda s=stream, k=sink: k.append(s.read()))
            t.start()
            readers.append(t)
    if input_bytes is not None:
        try:
            p.stdin.write(input_bytes)
        except BrokenPipeError:
            pass
        p.stdin.close()
    for t in readers:
        t.join()
    for stream in (p.stdout, p.stderr):
        if stream is not None:
            stream.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return (p.returncode, b"".join(out_chunks), b"".join(err_chunks), usage.ru_maxrss)


# Starts a command from a fresh, small process and writes its exit status and peak memory
# (KiB) to a file: a child forked from this test process, which grows as the tests run,
# counts this process's pages in its own peak until it starts the program.
MEASURE = r"""
import os, sys
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


def run_measured(args):
    """Like run(), the peak memory measured apart from this process."""
    with tempfile.NamedTemporaryFile() as report:
        p = subprocess.run([sys.executable, "-S", "-c", MEASURE, report.name, LEXER] + args,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        status, rss = (int(x) for x in open(report.name).read().split())
    return status, p.stdout, p.stderr, rss


def run_measured_digest(args, stdin_path=None):
    """Like run_measured(), with the output hashed as it comes instead of kept: (status,
    digest, size, stderr, peak memory in KiB). Standard input from stdin_path, through a pipe
    from cat when given."""
    import hashlib
    with tempfile.NamedTemporaryFile() as report:
        cat = subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE) if stdin_path else None
        p = subprocess.Popen([sys.executable, "-S", "-c", MEASURE, report.name, LEXER] + args,
                             stdin=cat.stdout if cat else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if cat:
            cat.stdout.close()
        digest, size = hashlib.sha256(), 0
        for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
            digest.update(chunk)
            size += len(chunk)
        err = p.stderr.read()
        p.wait()
        p.stdout.close()
        p.stderr.close()
        if cat:
            cat.wait()
        status, rss = (int(x) for x in open(report.name).read().split())
    return status, digest.hexdigest(), size, err, rss


def first_difference(got, want):
    """Where two outputs part: the first differing line of each, with its number."""
    if not isinstance(got, (bytes, str)) or not isinstance(want, (bytes, str)):
        return "%r against %r" % (got, want)
    got_lines, want_lines = got.splitlines(True), want.splitlines(True)
    for n, (g, w) in enumerate(zip(got_lines, want_lines), 1):
        if g != w:
            return "line %d: %r against %r" % (n, g[:200], w[:200])
    n = min(len(got_lines), len(want_lines))
    return "the same %d lines, then %d lines against %d" % (n, len(got_lines) - n,
                                                          len(want_lines) - n)


class Case(unittest.TestCase):
    """Outputs of the program compared as they are, a failure showing where they part: the
    default message of a tuple diffs the whole of each, which on outputs of megabytes takes
    longer than the tests."""

    def setUp(self):
        super().setUp()
        self.addTypeEqualityFunc(tuple, self.assert_same_items)
        self.addTypeEqualityFunc(list, self.assert_same_items)
        self.addTypeEqualityFunc(bytes, self.assert_same_text)

    def assert_same_text(self, got, want, msg=None):
        if got != want:
            self.fail(msg or first_difference(got, want))

    def assert_same_items(self, got, want, msg=None):
        if got == want:
            return
        if len(got) != len(want):
            self.fail(msg or "%d items against %d" % (len(got), len(want)))
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                self.fail(msg or "item %d: %s" % (i, first_difference(g, w)))


class PipeFlushing(Case):
    def test_each_line_is_listed_before_the_next_is_sent(self):
        p = subprocess.Popen([LEXER, "-v"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = [(b"int a;\n", b"intkw\nvar(a)\nsc\n"),
                 (b"a = 1;\n", b"var(a)\neqop\niconst(1)\nsc\n"),
                 (b"print a;\n", b"printkw\nvar(a)\nsc\n")]
        try:
            for sent, listed in lines:
                p.stdin.write(sent)
                p.stdin.flush()
                got = b""
                while len(got) < len(listed):
                    ready, _, _ = select.select([p.stdout], [], [], 10)
                    self.assertTrue(ready, f"no output for {sent!r} within 10 s; got {got!r}")
                    chunk = os.read(p.stdout.fileno(), 4096)
                    self.assertTrue(chunk, "output ended early")
                    got += chunk
                self.assertEqual(got, listed)
            p.stdin.close()
            rest = p.stdout.read()
            self.assertTrue(rest.startswith(b"Token counts:\n"), rest)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()


    def test_the_output_pipe_is_grown_never_shrunk(self):
        # Linux's, named in fcntl from Python 3.10 on.
        get_size = getattr(fcntl, "F_GETPIPE_SZ", 1032)
        set_size = getattr(fcntl, "F_SETPIPE_SZ", 1031)
        want_out = b"Token counts:\nvar:2\neqop:1\nsc:1\nLexemes that appear more than once:\n" \
                   b"x (2 times)\n"
        for holds, tuning, want in ((65536, None, MiB), (65536, "pipe=262144", 262144),
                                    (65536, "pipe=0", 65536), (MiB, "pipe=262144", MiB)):
            with self.subTest(holds=holds, tuning=tuning):
                r, w = os.pipe()
                try:
                    fcntl.fcntl(w, set_size, holds)
                    env = dict(os.environ)
                    if tuning:
                        env["LEXER_TUNING"] = tuning
                    p = subprocess.run([LEXER], input=b"x = x;\n", stdout=w, env=env)
                    os.close(w)
                    w = None
                    self.assertEqual(p.returncode, 0)
                    self.assertEqual(fcntl.fcntl(r, get_size), want)
                    got = b""
                    while chunk := os.read(r, 65536):
                        got += chunk
                    self.assertEqual(got, want_out)
                finally:
                    os.close(r)
                    if w is not None:
                        os.close(w)


class Failures(Case):
    def test_standard_input_a_directory(self):
        root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        try:
            status, out, err, _ = run(["-v"], stdin=root)
        finally:
            os.close(root)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"lexer: cannot read standard input: Is a directory\n")

    def test_read_error_in_mid_input(self):
        # A Unix socket whose peer closes with data of its own unread fails the next read
        # with ECONNRESET. The program lists what it has read before it waits for more; once
        # that is seen, the read it waits in fails: the whole tokens before it are listed,
        # the word the failure cut is not, and neither are the summaries.
        import socket
        ours, theirs = socket.socketpair()
        theirs.sendall(b"left unread")
        p = subprocess.Popen([LEXER, "-v"], stdin=theirs.fileno(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        theirs.close()
        listed = b"intkw\nvar(x)\nsc\nvar(x)\neqop\niconst(1)\nsc\nprintkw\n"
        try:
            ours.sendall(b"int x;\nx = 1;\nprint abc")
            got = b""
            while len(got) < len(listed):
                ready, _, _ = select.select([p.stdout], [], [], 10)
                self.assertTrue(ready, f"no listing within 10 s; got {got!r}")
                chunk = os.read(p.stdout.fileno(), 4096)
                self.assertTrue(chunk, f"output ended early; got {got!r}")
                got += chunk
        finally:
            ours.close()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err, b"lexer: cannot read standard input: Connection reset by peer\n")
        self.assertEqual(got + out, listed)

    def test_output_to_dev_full(self):
        with open("/dev/full", "wb") as full:
            status, _, err, _ = run(["-v"], stdout=full, input_bytes=b"int x;\n" * 100000)
        self.assertEqual(status, 1)
        self.assertEqual(err, b"lexer: cannot write standard output: No space left on device\n")

    def test_summaries_to_dev_full(self):
        with open("/dev/full", "wb") as full:
            status, _, err, _ = run([], stdout=full, input_bytes=b"x x;\n")
        self.assertEqual(status, 1)
        self.assertIn(b"No space left on device", err)

    def test_output_closed(self):
        for data in (b"int x;\n", b"int x;\n" * 200000):
            p = subprocess.Popen([LEXER, "-v"], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                 pass_fds=(), close_fds=True,
                                 preexec_fn=lambda: os.close(1))
            _, err = p.communicate(data, timeout=60)
            p.stderr.close()
            self.assertEqual(p.returncode, 1)
            self.assertEqual(err, b"lexer: cannot write standard output: Bad file descriptor\n")

    def test_write_failure_stops_reading(self):
        # Output fails long before the input ends: the program must not read on to the end.
        r, w = os.pipe()
        with open("/dev/full", "wb") as full:
            p = subprocess.Popen([LEXER, "-v"], stdin=r, stdout=full, stderr=subprocess.PIPE)
        os.close(r)
        chunk = b"int x; x = 1;\n" * 10000
        written = 0
        try:
            while p.poll() is None and written < 1 << 30:
                ready = select.select([], [w], [], 5)[1]
                if not ready:
                    continue
                written += os.write(w, chunk)
        except BrokenPipeError:
            pass
        finally:
            os.close(w)
        p.wait(timeout=60)
        p.stderr.close()
        self.assertEqual(p.returncode, 1)
        self.assertLess(written, 64 * MiB)


STRACE = shutil.which("strace")
# LeakSanitizer cannot run under a tracer.
TRACED = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


class Faults(Case):
    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_memory_exhausted(self):
        # Under a 128 MiB address space: many distinct lexemes, or one huge token. What was
        # listed is whole lines, then one line on standard error and status 1: no abort.
        limit = 128 * MiB
        # The inputs are made in files a piece at a time: this process must stay small, as
        # its size at fork counts in the child's address space until it starts the program.
        distinct = tempfile.NamedTemporaryFile()
        self.addCleanup(distinct.close)
        for start in range(0, 6_000_000, 100_000):
            distinct.write(b"".join(b"v%d\n" % i for i in range(start, start + 100_000)))
        distinct.flush()
        huge = tempfile.NamedTemporaryFile()
        self.addCleanup(huge.close)
        huge.write(b"int x;\nx = ")
        for _ in range(300):
            huge.write(b"a" * MiB)
        huge.write(b";\n")
        huge.flush()
        for name, f in (("distinct", distinct), ("huge", huge)):
            # Through a pipe, and as a named file, which every core reads.
            for args, piped in (([], True), (["-v"], True), ([f.name], False),
                                (["-v", f.name], False)):
                with self.subTest(name, args=args):
                    cat = subprocess.Popen(["cat", f.name] if piped else ["true"],
                                           stdout=subprocess.PIPE)
                    p = subprocess.run(
                        [LEXER] + args, stdin=cat.stdout, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                    cat.stdout.close()
                    cat.wait()
                    stdin = piped
                    self.assertEqual((p.returncode, p.stderr), (1, b"lexer: memory exhausted\n"))
                    if "-v" not in args:
                        self.assertEqual(p.stdout, b"")
                        continue
                    self.assertTrue(p.stdout.endswith(b"\n") or p.stdout == b"")
                    # Compared as whole texts: millions of small objects would leave this
                    # process large for the tests after it.
                    n = p.stdout.count(b"\n")
                    if name == "distinct":
                        # Through a pipe each line is written before the next read.
                        if stdin:
                            self.assertGreater(n, 1000)
                        self.assertTrue(p.stdout == b"".join(b"var(v%d)\n" % i for i in range(n)))
                    else:
                        want = [b"intkw", b"var(x)", b"sc", b"var(x)", b"eqop"]
                        self.assertEqual(p.stdout.split(b"\n")[:-1],
                                         want if stdin else want[:n])

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_huge_pages_need_no_more_address_space(self):
        # Huge pages for the tally of a run on one thread, from its first chunks on, need no
        # more address space than small pages: a run that fits under a limit without them
        # fits with them (where the address space is limited, the tally takes none: aligned
        # memory apart from the heap reserved twice what it held).
        distinct = tempfile.NamedTemporaryFile()
        self.addCleanup(distinct.close)
        distinct.write(b"".join(b"v%d\n" % i for i in range(1_000_000)))
        distinct.flush()

        def fits(limit, huge_from):
            with open(distinct.name, "rb") as f:
                p = subprocess.run(
                    [LEXER], stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    timeout=60,
                    env=dict(os.environ, LEXER_TUNING=f"from={1 << 50},huge={huge_from}"),
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            return p.returncode == 0

        low, high = 8 * MiB, 512 * MiB
        self.assertTrue(fits(high, 1 << 62))
        while high - low > MiB:
            mid = (low + high) // 2
            if fits(mid, 1 << 62):
                high = mid
            else:
                low = mid
        self.assertTrue(fits(high + 4 * MiB, 0), f"without huge pages: {high // MiB} MiB")

    def test_end_of_input_on_a_terminal(self):
        # "int x", then end-of-file twice, as for cat: the first hands the partial line over,
        # the second is the end, after which the program must not wait for a third.
        import pty
        master, slave = pty.openpty()
        p = subprocess.Popen([LEXER], stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        os.close(slave)
        try:
            os.write(master, b"int x")
            time.sleep(0.2)
            os.write(master, b"\x04")
            time.sleep(0.2)
            os.write(master, b"\x04")
            out, err = p.communicate(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertEqual(out, b"Token counts:\nvar:1\nintkw:1\n")

    @unittest.skipUnless(STRACE, "strace not found")
    def test_end_of_input_is_read_once(self):
        for data in (b"x", b"12", b"x // c", b'x "abc', b"x \n", b"", b"x /"):
            with self.subTest(data=data):
                p = subprocess.run([STRACE, "-qq", "-e", "trace=read", "-o", "/dev/stderr",
                                    LEXER, "-v"], input=data, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=TRACED)
                ends = [l for l in p.stderr.decode().splitlines()
                        if l.startswith("read(0,") and l.endswith("= 0")]
                self.assertEqual(len(ends), 1, p.stderr.decode())

    @unittest.skipUnless(STRACE, "strace not found")
    def test_open_interrupted_by_a_signal_is_retried(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "prog.lang")
            with open(path, "wb") as f:
                f.write(b"int x;\n")
            p = subprocess.run([STRACE, "-qq", "-o", "/dev/null", "-P", path, "-e",
                                "trace=open,openat", "-e",
                                "inject=open,openat:error=EINTR:when=1", LEXER, path],
                               input=b"print y;\n", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=TRACED)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout, b"Token counts:\nvar:1\nintkw:1\nsc:1\n")

    @unittest.skipUnless(STRACE, "strace not found")
    def test_failure_reported_by_close(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            with open(out, "wb") as f:
                p = subprocess.run([STRACE, "-qq", "-o", "/dev/null", "-P", out, "-e",
                                    "trace=close", "-e", "inject=close:error=EIO", LEXER],
                                   input=b"int x;\n", stdout=f, stderr=subprocess.PIPE,
                                   env=TRACED)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"lexer: cannot write standard output: Input/output error\n")

    def test_closed_standard_output_with_nothing_to_write(self):
        p = subprocess.run([LEXER], input=b"// only a comment\n", stderr=subprocess.PIPE,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual((p.returncode, p.stderr), (0, b""))


def program(lines, error_at=None):
    """A program of `lines` statements, with a lexical error in line `error_at`."""
    out = []
    for i in range(lines):
        if i == error_at:
            out.append(b"x = 12ab;\n")
        elif i % 7 == 0:
            out.append(b"// comment %d\n" % i)
        else:
            out.append(b'v%d = %d + "s%d" * v%d;\n' % (i % 50, i % 300, i % 40, i % 9))
    return b"".join(out)


class EveryCore(Case):
    """Regular files are cut into ranges that every core scans at once; the output must be
    what the one-thread reading of a pipe gives."""

    def file_repeating(self, piece, times):
        """A file of `piece` written `times` times over."""
        path = self.file_of(b"")
        with open(path, "wb") as f:
            for _ in range(times):
                f.write(piece)
        return path

    def file_of(self, data):
        f = tempfile.NamedTemporaryFile()
        self.addCleanup(f.close)
        f.write(data)
        f.flush()
        return f.name

    def test_same_output_as_a_pipe(self):
        lines = 20000
        for error_at in (None, 0, lines // 2, lines - 1):
            data = program(lines, error_at)
            path = self.file_of(data)
            for tuning in ("from=0,range=97", "from=0,range=4096,block=1000,listing=5000", None):
                env = dict(os.environ)
                if tuning:
                    env["LEXER_TUNING"] = tuning
                for args in ([], ["-v"]):
                    with self.subTest(error_at=error_at, tuning=tuning, args=args):
                        want = run(args, input_bytes=data)
                        got = run(args + [path], env=env)
                        self.assertEqual(got[:3], want[:3])

    def test_threads_that_cannot_start(self):
        # Where the thread the run is made on (0) cannot start, the program reads the stream
        # on one thread; where the pool's first one cannot, the ranges on the run's thread
        # alone; at a later one, on fewer.
        data = program(5000, 4990)
        path = self.file_of(data)
        want = run(["-v"], input_bytes=data)
        for at in (0, 1, 2, 5):
            for why in ("memory", "system"):
                with self.subTest(at=at, why=why):
                    env = dict(os.environ, LEXER_TUNING="from=0,range=500,threads=5",
                               LEXER_FAULTS="thread=%d:%s" % (at, why))
                    self.assertEqual(run(["-v", path], env=env)[:3], want[:3])

    def test_standard_input_at_an_offset(self):
        # Read from where standard input stands, and left just past what the scan consumed, on
        # every core as on one: a shell script that reads a header first, then the program,
        # then what follows an error.
        data = program(3000, 2000)
        path = self.file_of(data)
        for tuning in ("from=0,range=300", "from=0,range=100000", "from=100000000"):
            env = dict(os.environ, LEXER_TUNING=tuning)
            for skip in (0, 1, 5000, len(data) // 2, len(data)):
                with self.subTest(tuning=tuning, skip=skip):
                    script = ('head -c %d >/dev/null; "$0" -v; echo after; cat' % skip
                              if skip else '"$0" -v; echo after; cat')
                    with open(path, "rb") as f:
                        p = subprocess.run(["sh", "-c", script, LEXER], stdin=f,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=env)
                    with open(self.file_of(data[skip:]), "rb") as rest:
                        want = run(["-v"], stdin=rest)
                    self.assertEqual((p.returncode, p.stderr), (0, b""))
                    # Left just past the last byte consumed: the end, or the error's lexeme.
                    rest = data[skip:]
                    last = want[1].split(b"\n")[-2] if want[1] else b""
                    lexeme = last[4:-1] if last.startswith(b"err(") else None
                    left = rest[rest.find(lexeme) + len(lexeme):] if lexeme else b""
                    self.assertEqual(p.stdout, want[1] + b"after\n" + left)

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_address_space_on_every_core(self):
        # Counts mode on every core within what the stream needs and the every-core bound.
        piece = program(20000)
        data_path = self.file_repeating(piece, 64 * MiB // len(piece))
        stream_limit = 24 * MiB
        cat = subprocess.Popen(["cat", data_path], stdout=subprocess.PIPE)
        streamed = subprocess.run(
            [LEXER], stdin=cat.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (stream_limit,) * 2))
        cat.stdout.close()
        cat.wait()
        self.assertEqual((streamed.returncode, streamed.stderr), (0, b""))
        limit = stream_limit + 64 * MiB
        got = subprocess.run(
            [LEXER, data_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        self.assertEqual((got.returncode, got.stderr, got.stdout),
                         (0, b"", streamed.stdout))

    def test_large_file_on_every_core(self):
        # Large enough for every core without LEXER_TUNING.
        data = program(400000, 399990)
        self.assertGreater(len(data), 8 * MiB)
        path = self.file_of(data)
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                self.assertEqual(run(args + [path])[:3], run(args, input_bytes=data)[:3])

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers' memory would swamp the figure")
    def test_long_lines_listed_within_the_bound(self):
        # Lines of 3.6 MB of minus signs: each is a range of its own whose listing is eight
        # times its size, so each is written in order as it is made, not held.
        path = self.file_repeating(b"-" * 3_600_000 + b"\n", 12)
        want = run_measured_digest(["-v"], stdin_path=path)
        got = run_measured_digest(["-v", path])
        self.assertEqual(got[:4], want[:4])
        self.assertEqual(want[2], 12 * 3_600_000 * len(b"minusop\n") + len(b"Token counts:\n")
                         + len(b"minusop:43200000\n"))
        self.assertLess(got[4] * 1024, 64 * MiB)

    def test_file_truncated_while_read(self):
        piece = program(10000)
        path = self.file_repeating(piece, 256 * MiB // len(piece))
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                p = subprocess.Popen([LEXER] + args + [path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                time.sleep(0.05)
                os.truncate(path, MiB)
                out, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, err), (0, b""))
                self.assertTrue(out.endswith(b"\n"))

    def test_write_failure_on_every_core(self):
        # The range whose listing the output fails in ends the run: the ranges after it are
        # neither waited for nor written, whether listings are held or written as made.
        path = self.file_of(program(20000))
        for tuning in ("from=0,range=4096", "from=0,range=100,output=1",
                       "from=0,range=4096,listing=0", "from=0,range=4096,threads=2"):
            for args in ([], ["-v"]):
                with self.subTest(tuning=tuning, args=args):
                    with open("/dev/full", "wb") as full:
                        p = subprocess.run([LEXER] + args + [path], stdout=full,
                                           stderr=subprocess.PIPE, timeout=30,
                                           env=dict(os.environ, LEXER_TUNING=tuning))
                    self.assertEqual((p.returncode, p.stderr), (1, b"lexer: cannot write "
                                     b"standard output: No space left on device\n"))

    @unittest.skipUnless(STRACE, "strace not found")
    def test_ranges_past_an_error_are_not_read(self):
        # A long first line, slow to scan, then an error at the start of the range after it:
        # the thread that finds it takes no further range, and once it is found no range is
        # taken at all. Of two threads, the other may have taken the next range meanwhile,
        # but none after that is read.
        range_size = 65536
        first = b"-" * MiB + b"\n"
        data = first + b"x = 12ab;\n" + b"int x;\n" * 40000
        error_range = len(first) // range_size
        third = data.index(b"\n", (error_range + 2) * range_size - 1) + 1
        path = self.file_of(data)
        with tempfile.NamedTemporaryFile() as trace:
            p = subprocess.run([STRACE, "-f", "-qq", "-s", "0", "-o", trace.name, "-P", path,
                                "-e", "trace=pread64", LEXER, path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               env=dict(TRACED, LEXER_TUNING="from=0,range=%d,block=4096,"
                                        "threads=2" % range_size))
            with open(trace.name, "rb") as t:
                offsets = [int(m.group(1)) for m in re.finditer(rb", \d+, (\d+)\)\s+= ", t.read())]
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"err(12a)\n", b""))
        self.assertGreater(len(offsets), 100)
        self.assertEqual([o for o in offsets if o >= third], [])

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_memory_exhausted_after_output(self):
        # Memory runs out on every core after the first ranges were written: the run is made
        # again on one thread, which writes on from there and runs out where a pipe of the
        # file does.
        limit = 128 * MiB
        path = self.file_of(b"")
        with open(path, "wb") as f:
            f.write(b"int x;\nx = ")
            for _ in range(200):
                f.write(b"a" * MiB)
            f.write(b";\nprint x;\n")
        for tuning in ("from=0,range=1,output=1", "from=0,range=3,output=1,threads=3"):
            for args, listed in ((["-v"], b"intkw\nvar(x)\nsc\nvar(x)\neqop\n"), ([], b"")):
                with self.subTest(tuning=tuning, args=args):
                    p = subprocess.run(
                        [LEXER] + args + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=dict(os.environ, LEXER_TUNING=tuning),
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                    self.assertEqual((p.returncode, p.stderr, p.stdout),
                                     (1, b"lexer: memory exhausted\n", listed))

    def test_memory_exhausted_in_the_merge_or_the_summaries(self):
        # The tallies cannot be merged, or the summaries cannot take their memory: the run is
        # made again on one thread, and the listing goes on from where it stopped, not again
        # from the start.
        data = program(20000)
        path = self.file_of(data)
        for fault in ("merge=memory", "summaries=memory"):
            for args in ([], ["-v"]):
                with self.subTest(fault=fault, args=args):
                    want = run(args, input_bytes=data)
                    env = dict(os.environ, LEXER_TUNING="from=0,range=4096,output=4096",
                               LEXER_FAULTS=fault)
                    self.assertEqual(run(args + [path], env=env)[:3], want[:3])

    @unittest.skipUnless(STRACE, "strace not found")
    @unittest.skipIf(SANITIZED, "the sanitizers' own reads are counted among those injected")
    def test_a_read_that_returns_0_early_ends_the_input(self):
        # A read in the first range or in a later one returns 0 before the file's end: the
        # output is that of the file up to there, never of later ranges spliced on.
        data = program(100000)
        path = self.file_of(data)
        env = dict(TRACED, LEXER_TUNING="from=0,range=65536,block=4096")
        for args in ([], ["-v"]):
            for when in (2, 6, 40):
                with self.subTest(args=args, when=when), tempfile.NamedTemporaryFile() as trace:
                    p = subprocess.run([STRACE, "-f", "-qq", "-o", trace.name, "-P", path, "-e",
                                        "trace=pread64", "-e",
                                        "inject=pread64:retval=0:when=%d" % when, LEXER] + args
                                       + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=env)
                    with open(trace.name, "rb") as t:
                        cut = [int(m.group(1)) for m in re.finditer(
                            rb", \d+, (\d+)\)\s+= 0 \(INJECTED\)", t.read())]
                    # Each thread's read of that number returns 0. The input ends at the first
                    # of those in file order (a range's reads past its end come after the next
                    # range's look for its start, in file order), or, when that one looked for
                    # a range's start, where the range before it ended: the output is that of
                    # the file up to one of those offsets.
                    self.assertTrue(cut)
                    ends = sorted(set(cut) | {data.index(b"\n", c) + 1 for c in cut})
                    got = (p.returncode, p.stdout, p.stderr)
                    self.assertTrue(any(run(args, input_bytes=data[:end])[:3] == got
                                        for end in ends), (cut, len(p.stdout)))

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_a_named_file_gets_by_wherever_a_pipe_does(self):
        # Under limits on the address space from below what one thread needs to more than two
        # or eight threads and their listings need: a named file is read on as many threads
        # as there is room for, or on one, and wherever a pipe of it succeeds, succeeds with
        # the same output: never short of memory after part of its listing was written. Also
        # started on every core without looking for room (check=0), so that the run runs out
        # and resumes on one thread. Inputs: many lexemes, so that the tallies grow while the
        # threads run; a million distinct names of every length; lines of 300 KB.
        realistic = b"".join(b"v%d = %d + x%d;\n" % (i % 60000, i * 7 % 60000, i % 300)
                             for i in range(8 * MiB // 22))
        distinct = b"".join(b"v%d\n" % i for i in range(1_000_000))
        long_lines = b"".join(b"x = " + b" ".join(b"w%d" % (i * 40000 + j) for j in range(40000))
                              + b";\n" for i in range(20))
        cases = [(name, data, t, limits)
                 for name, data, limits in (("realistic", realistic, range(8, 100, 4)),
                                            ("distinct", distinct, range(16, 160, 12)),
                                            ("long lines", long_lines, range(8, 80, 8)))
                 for t in ("threads=2", "threads=8", "threads=8,check=0")]
        for name, data, tuning, limits in cases:
            path = self.file_of(data)
            for args, limit in [(a, m * MiB) for a in (["-v"], []) for m in limits]:
                env = dict(os.environ, LEXER_TUNING=tuning)
                with self.subTest(name, tuning=tuning, args=args, limit=limit // MiB):
                    def limited(limit=limit):
                        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                    outcomes = []
                    for stdin_path, argv in ((path, args), (None, args + [path])):
                        cat = (subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE)
                               if stdin_path else None)
                        with tempfile.TemporaryFile() as out:
                            p = subprocess.run([LEXER] + argv,
                                               stdin=cat.stdout if cat else subprocess.DEVNULL,
                                               stdout=out, stderr=subprocess.PIPE, env=env,
                                               preexec_fn=limited)
                            out.seek(0)
                            outcomes.append((p.returncode, p.stderr, out.read()))
                        if cat:
                            cat.stdout.close()
                            cat.wait()
                    piped, named = outcomes
                    if piped[0] == 0:
                        self.assertEqual(named, piped)
                    else:
                        # Both short of memory, each having listed what it had flushed.
                        self.assertEqual(piped[:2], (1, b"lexer: memory exhausted\n"))
                        self.assertEqual(named[:2], piped[:2])
                        shorter = min(len(named[2]), len(piped[2]))
                        self.assertEqual(named[2][:shorter], piped[2][:shorter])

    @unittest.skipUnless(CHECK_MEMORY, "the sanitizers reserve more address space than the limit")
    def test_short_of_memory_for_every_core(self):
        # Started without looking for room (check=0), the run on every core runs out before
        # it has written anything, and the file is read again on one thread, which must get
        # by with what that needs: eight threads that each want a block of 8 MiB in an
        # address space of 48 MiB; two threads in 18 MiB, where the heap must no longer grow
        # by the every-core run's 16 MiB at a time; eight threads with stacks of 4 MiB in 36
        # to 44 MiB, where the stacks of the threads that ran must not stay mapped. Looking
        # first, each is read on one thread at once.
        data = program(20000)
        path = self.file_of(data)
        want = run([], input_bytes=data)
        stacks = "from=0,range=4096,threads=8,block=8388608,stack=4194304"
        cases = (("from=0,range=4096,threads=8,block=8388608", 48 * MiB),
                 ("from=0,range=4096,threads=2", 18 * MiB),
                 (stacks, 36 * MiB), (stacks, 40 * MiB), (stacks, 44 * MiB))
        for tuning, limit in [(t + check, m) for t, m in cases for check in (",check=0", "")]:
            with self.subTest(tuning=tuning, limit=limit):
                got = subprocess.run(
                    [LEXER, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, LEXER_TUNING=tuning),
                    preexec_fn=lambda limit=limit: resource.setrlimit(resource.RLIMIT_AS,
                                                                      (limit, limit)))
                self.assertEqual((got.returncode, got.stdout, got.stderr), want[:3])

    @unittest.skipUnless(STRACE, "strace not found")
    @unittest.skipIf(SANITIZED, "the sanitizers start threads of their own")
    def test_no_more_threads_than_ranges(self):
        # A file of one range is read on one thread; of two or three ranges, on as many, with
        # one more that runs the attempt apart: each thread started beyond them would only
        # take its memory.
        data = program(300)
        path = self.file_of(data)
        for range_size, started in ((len(data) + 1, 0), (len(data) // 2 + 1, 2),
                                    (len(data) // 3 + 1, 3)):
            with self.subTest(range_size=range_size), tempfile.NamedTemporaryFile() as trace:
                p = subprocess.run([STRACE, "-f", "-qq", "-o", trace.name, "-e",
                                    "trace=clone,clone3", LEXER, path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(TRACED, LEXER_TUNING="from=0,threads=8,range=%d"
                                            % range_size))
                with open(trace.name) as t:
                    clones = [c for c in t if re.match(r"\d+\s+clone3?\(", c)]
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(len(clones), started, clones)

    @unittest.skipUnless(STRACE, "strace not found")
    def test_read_failure(self):
        data = program(200000)
        path = self.file_of(data)
        full = run(["-v"], input_bytes=data)[1]
        # Ranges of 64 KiB read 4 KiB at a time: a thread's sixth read is in the middle of
        # its first range.
        env = dict(TRACED, LEXER_TUNING="from=0,range=65536,block=4096")
        p = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e",
                            "trace=pread64", "-e", "inject=pread64:error=EIO:when=6", LEXER,
                            "-v", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"lexer: cannot read %s: Input/output error\n" % path.encode())
        # Whole tokens in file order, up to the failure.
        self.assertTrue(full.startswith(p.stdout) and p.stdout.endswith(b"\n"))
        self.assertGreater(len(p.stdout), 0)
        self.assertLess(len(p.stdout), len(full))


class Inputs(Case):
    def test_fifo_as_input_file(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            def feed():
                with open(fifo, "wb") as f:
                    f.write(b"int x;\nx = x;\n")
            t = threading.Thread(target=feed)
            t.start()
            status, out, err, _ = run([fifo])
            t.join()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"Token counts:\nvar:3\neqop:1\nintkw:1\nsc:2\n"
                              b"Lexemes that appear more than once:\nx (3 times)\n")

    def test_crlf_line_ends(self):
        status, out, err, _ = run(["-v"], input_bytes=b"int x;\r\n// c\r\nx = \"a\";\r\n")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"intkw\nvar(x)\nsc\nvar(x)\neqop\nsconst(\"a\")\nsc\n"
                              b"Token counts:\nvar:2\nsconst:1\neqop:1\nintkw:1\nsc:2\n"
                              b"Lexemes that appear more than once:\nx (2 times)\n")

    def test_ten_million_comment_lines_under_a_small_stack(self):
        data = b"// a comment line\n" * 10_000_000 + b"x;"
        status, out, err, _ = run([], input_bytes=data, stack_kib=64)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"Token counts:\nvar:1\nsc:1\n")

    def big_file(self, head, fill, size, tail):
        """A temporary file of head, `size` copies of the byte `fill` and tail, written in
        pieces: the test process must stay small, as its size at fork counts in the child's
        peak memory."""
        f = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write(head)
        piece = fill * MiB
        for _ in range(size // MiB):
            f.write(piece)
        f.write(tail)
        f.close()
        return f.name

    def test_huge_identifier(self):
        # Held once: the tally takes the memory the token was read into. As a named file,
        # read on every core, and through a pipe, on one thread.
        size = 64 * MiB
        path = self.big_file(b"", b"a", size, b"; x")
        status, out, err, rss = run_measured([path])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"Token counts:\nvar:2\nsc:1\n")
        piped = run_measured_digest([], stdin_path=path)
        self.assertEqual(piped[0], 0)
        if CHECK_MEMORY:
            for peak in (rss, piped[4]):
                self.assertLess(peak * 1024, 1.25 * size + 24 * MiB)

    def test_huge_string_cut_by_the_end_of_input(self):
        size = 64 * MiB
        status, out, err, rss = run_measured([self.big_file(b"x \"", b"s", size, b"")])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(len(out), len(b"err(\")\n") + size)
        self.assertTrue(out.startswith(b"err(\"sss") and out.endswith(b"sss)\n"))
        del out
        if CHECK_MEMORY:
            self.assertLess(rss * 1024, 1.5 * size)

    def test_random_bytes(self):
        import random
        rng = random.Random(1)
        for _ in range(50):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2000)))
            status, out, err, _ = run(["-v"], input_bytes=data)
            self.assertEqual((status, err), (0, b""), data)
            self.assertTrue(out.endswith(b"\n") or out == b"", data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
