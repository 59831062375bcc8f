"""Benchmarks of the update engine (through tqctl) against curl and OpenSSL.

Generates releases in a scratch folder, serves them from an nginx of its own on
127.0.0.1, times tqctl and the reference tools alternately (A B A B ...) and prints
one table of medians and ratios. Started by bench/run.sh; see bench/README.md.
"""

import argparse
import grp
import json
import math
import os
import pwd
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tarfile
import threading
import time

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
RETAIL_ARCHIVES = ("d2data.mpq", "d2exp.mpq", "patch_d2.mpq")
MOD_DIR = "TarnquillD2"


def parse_size(text):
    m = re.fullmatch(r"\s*(\d+)\s*([KMG]?)(i?B)?\s*", text, re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 16K, 16M, 1G)")
    return int(m.group(1)) * {"": 1, "K": KIB, "M": MIB, "G": GIB}[m.group(2).upper()]


def size_text(n):
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if n >= unit and n % unit == 0:
            return f"{n // unit} {name}"
    return f"{n} B"


def bytes_text(n):
    """A measured amount: MiB or KiB with two decimals, or bytes."""
    if n >= MIB:
        return f"{n / MIB:.2f} MiB"
    return f"{n / KIB:.2f} KiB" if n >= KIB else f"{n} B"


def fail(message):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


def run_checked(argv, what, **kwargs):
    """Runs a command; a failure ends the benchmark with its output."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        fail(f"{what} failed (exit {done.returncode}): {' '.join(argv)}\n"
             f"{done.stdout.decode(errors='replace')[-2000:]}{done.stderr.decode(errors='replace')[-2000:]}")
    return done


# Where timed commands write their standard error (progress, in tqctl's case): a file
# costs the command no more than /dev/null, and a failure can still show it.
STDERR_LOG = os.devnull


def timed(argv_list, what, env=None):
    """Wall time of running the commands one after another; stdout of the last."""
    out = b""
    with open(STDERR_LOG, "wb") as err:
        start = time.perf_counter()
        for argv in argv_list:
            err.seek(0)
            err.truncate()
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, env=env)
            if done.returncode != 0:
                break
            out = done.stdout
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        with open(STDERR_LOG, "rb") as f:
            log = f.read()[-2000:].decode(errors="replace")
        fail(f"{what} failed (exit {done.returncode}): {' '.join(argv)}\n{log}")
    return elapsed, out


def peak_memory(argv, what, scratch):
    """(peak resident set, peak own memory) of running a command, in KiB.

    The resident set is the kernel's own peak, as /usr/bin/time -v reports it: it counts
    the pages of mapped files, which are the system's file cache, as much as the
    process's own. The own memory is the anonymous part of it (RssAnon in
    /proc/PID/status: heap, stacks, buffers), sampled every half millisecond while the
    command runs."""
    report = os.path.join(scratch, "time-v.txt")
    with open(STDERR_LOG, "wb") as err:
        proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report] + argv,
                                stdout=subprocess.DEVNULL, stderr=err)
        children = f"/proc/{proc.pid}/task/{proc.pid}/children"
        status, anon = None, 0
        while proc.poll() is None:
            try:
                if status is None:
                    with open(children) as f:
                        pids = f.read().split()
                    status = f"/proc/{pids[0]}/status" if pids else None
                if status:
                    with open(status) as f:
                        m = re.search(r"^RssAnon:\s+(\d+) kB", f.read(), re.M)
                    if m:
                        anon = max(anon, int(m.group(1)))
            except OSError:
                pass  # It ended between the two.
            time.sleep(0.0005)
    if proc.returncode != 0:
        with open(STDERR_LOG, "rb") as f:
            log = f.read()[-2000:].decode(errors="replace")
        fail(f"{what} failed (exit {proc.returncode}): {' '.join(argv)}\n{log}")
    with open(report) as f:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    if not m:
        fail("/usr/bin/time gave no peak resident size")
    if not anon:
        fail(f"{what} ended before its memory could be read")
    return int(m.group(1)), anon


# --- Releases --------------------------------------------------------------------------

def write_random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_big_release(folder, size):
    write_random_file(os.path.join(folder, "data", "tarnquill.mpq"), size)


def make_small_release(folder, count, size):
    # A hundred files to a folder, as a mod's loose data files would be.
    for i in range(count):
        write_random_file(os.path.join(folder, "data", f"set{i // 100:03d}", f"file{i:05d}.bin"), size)


def make_limited_release(folder, count, size):
    """`count` files of `size` bytes, fetched at once by a speed-limited run."""
    for i in range(count):
        write_random_file(os.path.join(folder, "data", f"limited{i}.bin"), size)


def make_text_release(folder, count, size):
    """`count` files of `size` bytes of words, which compress: each gets a frames file
    and a whole stream. The same ones every run."""
    rng = random.Random(31)
    words = [b"Cap ", b"1\t", b"Sword ", b"of the ", b"Realm\n", b"42 ", b"Tarnquill "]
    for i in range(count):
        path = os.path.join(folder, "data", f"set{i // 100:03d}", f"text{i:05d}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"".join(rng.choice(words) for _ in range(size // 3))[:size])


def make_mixed_release(folder, count):
    """`count` files from 1 KiB to 4 MiB, evenly spread over the powers of two (about
    half a MiB each on average), in folders of fifty, the same ones every run."""
    rng = random.Random(26)
    total = 0
    for i in range(count):
        size = int(KIB * math.exp(rng.uniform(0, math.log(4 * KIB))))
        write_random_file(os.path.join(folder, "data", f"set{i // 50:02d}", f"file{i:04d}.bin"), size)
        total += size
    return total


def write_changed_copy(old, new, size):
    """`new`: `old` with 4 KiB inserted near the start and up to 1 MiB (a 64th of the
    file when that is less) overwritten in three places."""
    with open(old, "rb") as f:
        data = bytearray(f.read())
    place = min(MIB, size // 64) // 3
    for at in (size // 4, size // 2, 3 * size // 4):
        data[at:at + place] = os.urandom(place)
    data[64 * KIB:64 * KIB] = os.urandom(4 * KIB)
    os.makedirs(os.path.dirname(new), exist_ok=True)
    with open(new, "wb") as f:
        f.write(data)
    return 3 * place + 4 * KIB


def same_content(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def release_files(folder):
    out = []
    for root, _, names in os.walk(folder):
        for name in names:
            out.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(out)


def machine(folder):
    """One line on the machine: cores, CPU model, memory, and the scratch folder's disk."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    disk = "unknown disk"
    source = subprocess.run(["df", "--output=source", folder], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.split()[-1:]
    if source and source[0].startswith("/dev/"):
        dev = os.path.basename(os.path.realpath(source[0]))
        block = f"/sys/class/block/{dev}"
        if os.path.exists(f"{block}/partition"):
            block = os.path.dirname(os.path.realpath(block))
        name = os.path.basename(block)
        try:
            with open(f"{block}/queue/rotational") as f:
                kind = "reported rotational" if f.read().strip() == "1" else "reported non-rotational"
        except OSError:
            kind = "kind unknown"
        bus = "virtio" if name.startswith("vd") else ("NVMe" if name.startswith("nvme") else "")
        disk = " ".join(x for x in (bus, name, kind) if x)
    elif source:
        disk = source[0]
    return f"{os.cpu_count()} cores, {model}, {mem_kib / MIB:.1f} GiB memory, disk: {disk}"


def tool_versions():
    def first_line(argv):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.stdout.splitlines()[0] if done.stdout else "?"
    curl = " ".join(first_line(["curl", "--version"]).split()[:2])
    nginx = first_line(["nginx", "-v"]).replace("nginx version: ", "")
    openssl = " ".join(first_line(["openssl", "version"]).split()[:2])
    return f"{curl}, {openssl}, {nginx}"


# --- nginx -----------------------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """An nginx of the benchmark's own, in the foreground, serving `root`."""

    def __init__(self, scratch, root, tls=None):
        self.folder = os.path.join(scratch, "nginx")
        self.root = root
        # (certificate, key): https with HTTP/2 offered beside HTTP/1.1.
        self.tls = tls
        self.proc = None
        self.port = None
        # A host that answers every request with 503, for the mirror cases.
        self.unavailable_port = None
        os.makedirs(os.path.join(self.folder, "temp"), exist_ok=True)

    def config(self, port):
        user = ""
        if os.geteuid() == 0:
            # Workers would otherwise drop to "nobody"; keep them as the current user.
            user = f"user {pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name};"
        f = self.folder
        return f"""# Written by bench/run.sh for one run.
{user}
daemon off;
master_process on;
worker_processes 1;
pid {f}/nginx.pid;
error_log {f}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  types {{ application/json json; }}
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 300s;
  client_body_temp_path {f}/temp/body;
  proxy_temp_path {f}/temp/proxy;
  fastcgi_temp_path {f}/temp/fastcgi;
  uwsgi_temp_path {f}/temp/uwsgi;
  scgi_temp_path {f}/temp/scgi;
  server {{
    listen 127.0.0.1:{port}{" ssl http2" if self.tls else ""};
    {f"ssl_certificate {self.tls[0]}; ssl_certificate_key {self.tls[1]};" if self.tls else ""}
    root {self.root};
    gzip_static on;
  }}
  server {{
    listen 127.0.0.1:{self.unavailable_port};
    return 503;
  }}
}}
"""

    def start(self):
        conf = os.path.join(self.folder, "nginx.conf")
        for _ in range(5):
            port = free_port()
            self.unavailable_port = free_port()
            with open(conf, "w") as f:
                f.write(self.config(port))
            log = open(os.path.join(self.folder, "stderr.log"), "ab")
            self.proc = subprocess.Popen(
                ["nginx", "-p", self.folder, "-c", conf, "-e", os.path.join(self.folder, "error.log")],
                stdout=log, stderr=log, start_new_session=True)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                        self.port = port
                        return
                except OSError:
                    time.sleep(0.05)
            self.stop()  # The port was taken meanwhile, or nginx refused the configuration.
        with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
            fail("nginx did not start:\n" + f.read()[-2000:])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # Graceful: the master ends its workers.
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/{path}"


class RateLimitedNginx(Nginx):
    """The same nginx with a per-connection rate standing for a player's link, logging
    the body bytes of every answer so that a run's traffic can be counted."""

    def __init__(self, scratch, root, rate):
        super().__init__(os.path.join(scratch, "delta"), root)
        self.rate = rate
        self.log = os.path.join(self.folder, "access.log")

    def config(self, port):
        conf = super().config(port)
        conf = conf.replace("  access_log off;\n",
                            "  log_format counted '$status $body_bytes_sent $request_uri';\n"
                            f"  access_log {self.log} counted;\n")
        return conf.replace(f"    root {self.root};\n",
                            f"    root {self.root};\n    limit_rate {self.rate};\n")

    def start_counting(self):
        open(self.log, "w").close()

    def counted(self):
        """(body bytes, request paths) served since start_counting."""
        time.sleep(0.1)  # nginx logs an answer once it has sent it; let it.
        total, paths = 0, []
        with open(self.log) as f:
            for line in f:
                status, sent, uri = line.split(" ", 2)
                total += int(sent)
                paths.append(uri.strip())
        return total, paths


class DelayProxy:
    """bench/delay_proxy.py in front of a port: `rtt_ms` of round trip on loopback."""

    def __init__(self, target_port, rtt_ms):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_proxy.py")
        self.proc = subprocess.Popen([sys.executable, script, str(target_port), str(rtt_ms)],
                                     stdout=subprocess.PIPE, start_new_session=True)
        line = self.proc.stdout.readline()
        if not line:
            fail("the delaying proxy did not start")
        self.port = int(line)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class StallingHost:
    """A host on 127.0.0.1 that takes every connection and its request, and answers
    nothing."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)  # Never read from, never answered, never closed.

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


# --- Measurement -----------------------------------------------------------------------

class Samples:
    def __init__(self):
        self.values = []

    def add(self, v):
        self.values.append(v)

    @property
    def median(self):
        return statistics.median(self.values)

    def text(self, unit="s"):
        if unit == "s":
            fmt = lambda v: f"{v:.3f}"
        else:
            fmt = lambda v: f"{v / KIB:.2f}"
            unit = "MiB"
        lo, hi = min(self.values), max(self.values)
        return f"{fmt(self.median)} {unit} ({fmt(lo)}–{fmt(hi)})"


def clear_path(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def settle():
    """Writes back what earlier runs left dirty, so that no run pays for another's."""
    os.sync()
    time.sleep(0.2)


class Bench:
    def __init__(self, args, tqctl, scratch):
        self.args = args
        self.tqctl = tqctl
        self.scratch = scratch
        self.www = os.path.join(scratch, "www")
        self.rows = []
        self.delta_rows = []
        self.host_rows = []
        self.large_rows = []
        self.failures = []

    # Releases, their manifests and the game folders.

    def release(self, name, make):
        folder = os.path.join(self.www, name)
        make(folder)
        return folder

    def write_manifest(self, name):
        folder = os.path.join(self.www, name)
        done = run_checked([self.tqctl, "manifest", folder, "--base-url", self.nginx.url(name),
                            "--version", "bench-1", "--published-at", "today"], "tqctl manifest")
        manifest = json.loads(done.stdout)
        os.makedirs(os.path.join(self.www, "manifests"), exist_ok=True)
        with open(os.path.join(self.www, "manifests", name + ".json"), "wb") as f:
            f.write(done.stdout)
        return manifest

    def game_dir(self, name):
        game = os.path.join(self.scratch, "games", name)
        clear_path(game)
        os.makedirs(game)
        for archive in RETAIL_ARCHIVES:
            open(os.path.join(game, archive), "wb").close()
        return game

    def update_cmd(self, game, name, parallel=None):
        argv = [self.tqctl, "update", game, "--manifest-url", self.nginx.url(f"manifests/{name}.json")]
        return argv + (["--parallel", str(parallel)] if parallel else [])

    def check_update(self, game, name, expect_updated):
        """One untimed run whose answer is checked, so that timing measures working runs."""
        done = run_checked(self.update_cmd(game, name), "tqctl update")
        result = json.loads(done.stdout)
        if not result.get("ok"):
            fail(f"tqctl update answered {done.stdout.decode(errors='replace')}")
        message = result.get("message", "")
        if expect_updated != (not message.startswith("Up to date")):
            fail(f"tqctl update: unexpected answer {message!r}")

    # Helpers for the cases of other modules (far_fresh.py).

    def run_checked_cmd(self, argv, what, **kwargs):
        return run_checked(argv, what, **kwargs)

    def make_small(self, folder):
        make_small_release(folder, self.args.small_count, self.args.small_size)

    def small_files(self):
        return release_files(os.path.join(self.scratch, "far-www", "small"))

    def clear(self, path):
        clear_path(path)

    def check_update_argv(self, argv, game):
        """One untimed fresh install whose answer is checked."""
        clear_path(os.path.join(game, MOD_DIR))
        done = run_checked(argv, "tqctl update")
        result = json.loads(done.stdout)
        if not result.get("ok") or result.get("message", "").startswith("Up to date"):
            fail(f"tqctl update answered {done.stdout.decode(errors='replace')}")

    def compare_env(self, cases, runs):
        """Times each of `cases` (name: (argv, output folder to clear, environment))
        `runs` times, alternating; a dict of Samples."""
        samples = {name: Samples() for name in cases}
        for _ in range(runs):
            for name, (argv, out, env) in cases.items():
                clear_path(out)
                os.makedirs(out, exist_ok=True)
                settle()
                samples[name].add(timed([argv], name, env)[0])
        return samples

    # Cases.

    def fresh_install_big(self, name, manifest):
        files = manifest["files"]
        size = sum(f["size"] for f in files)
        game = self.game_dir("big")
        out = os.path.join(self.scratch, "curl-out")
        outputs = [os.path.join(out, f["path"]) for f in files]
        curl = ["curl", "-sS", "--fail", "--create-dirs"]
        for f, o in zip(files, outputs):
            curl += ["-o", o, f["url"]]
        openssl = ["openssl", "dgst", "-sha256"] + outputs

        # The two-pass way must itself get the right digests.
        clear_path(out)
        _, digest_out = timed([curl, openssl], "curl + openssl")
        got = re.findall(rb"= ([0-9a-f]{64})", digest_out)
        if [g.decode() for g in got] != [f["sha256"].lower() for f in files]:
            fail("openssl's digests of the curl downloads differ from the manifest")
        self.check_update(game, name, True)

        tq, two, one = Samples(), Samples(), Samples()
        mod = os.path.join(game, MOD_DIR)
        for _ in range(self.args.runs):
            clear_path(mod); settle()
            tq.add(timed([self.update_cmd(game, name)], "tqctl update")[0])
            clear_path(out); settle()
            two.add(timed([curl, openssl], "curl + openssl")[0])
            clear_path(out); settle()
            one.add(timed([curl], "curl")[0])
        clear_path(out)
        label = f"fresh install, {size_text(size)}"
        self.row(label, tq, two, "curl + openssl dgst", 1.0)
        self.row(label, tq, one, "curl alone", 1.02)

        # Up to date: every file current, against hashing them with openssl.
        self.check_update(game, name, False)
        installed = [os.path.join(mod, f["path"]) for f in files]
        openssl_installed = ["openssl", "dgst", "-sha256"] + installed
        tq, ref = Samples(), Samples()
        settle()
        for _ in range(self.args.runs):
            tq.add(timed([self.update_cmd(game, name)], "tqctl update")[0])
            ref.add(timed([openssl_installed], "openssl dgst")[0])
        self.row(f"up-to-date check, {size_text(size)}", tq, ref, "openssl dgst -sha256", 1.05)
        clear_path(game)

    def fresh_install_small(self, name, manifest):
        files = manifest["files"]
        game = self.game_dir("small")
        out = os.path.join(self.scratch, "curl-out")
        config = os.path.join(self.scratch, "curl-small.conf")
        with open(config, "w") as f:
            for file in files:
                f.write(f'url = "{file["url"]}"\noutput = "{os.path.join(out, file["path"])}"\n')
        curl = ["curl", "-sS", "--fail", "--create-dirs", "-K", config]
        clear_path(out)
        timed([curl], "curl")
        if sorted(release_files(out)) != sorted(f["path"] for f in files):
            fail("curl did not fetch every small file")
        self.check_update(game, name, True)

        tq, ref = Samples(), Samples()
        mod = os.path.join(game, MOD_DIR)
        for _ in range(self.args.runs):
            clear_path(mod); settle()
            tq.add(timed([self.update_cmd(game, name)], "tqctl update")[0])
            clear_path(out); settle()
            ref.add(timed([curl], "curl")[0])
        clear_path(out)
        clear_path(game)
        label = f"{len(files):,} files of {size_text(files[0]['size'])}, fresh install"
        self.row(label, tq, ref, "one curl for all", 1.2)

    def memory(self, names):
        """Peak resident memory of a fresh install, per release in `names`."""
        samples = {name: Samples() for name, _ in names}
        for _ in range(self.args.runs):
            for name, _ in names:
                game = self.game_dir("memory")
                settle()
                samples[name].add(peak_memory(self.update_cmd(game, name), "tqctl update", self.scratch)[0])
                clear_path(game)
        (small, small_size), (large, large_size) = names
        a, b = samples[small], samples[large]
        diff = b.median - a.median
        ok = None if self.args.quick else abs(diff) <= KIB
        self.rows.append((f"peak memory, {size_text(large_size)} vs {size_text(small_size)}",
                          b.text("kib"), a.text("kib"), f"tqctl, {size_text(small_size)}",
                          f"{diff / KIB:+.2f} MiB", "within 1 MiB", ok))
        if ok is False:
            self.failures.append(self.rows[-1][0])

    # Releases of many files: the check of 100,000, what the manifest weighs on the way,
    # the launcher's own memory, and what flushing each install costs a fresh one.

    def large_releases(self):
        a = self.args
        rows = self.large_rows
        print(f"bench: a release of {a.huge_count:,} files of {size_text(a.huge_size)}", file=sys.stderr)
        self.release("huge", lambda d: make_small_release(d, a.huge_count, a.huge_size))
        manifest = self.write_manifest("huge")
        files = manifest["files"]
        plain = os.path.join(self.www, "manifests", "huge.json")
        run_checked(["gzip", "-9", "-k", "-f", plain], "gzip")
        served = self.served_bytes(self.nginx.url("manifests/huge.json"))
        self.large_rows.append((f"manifest of {len(files):,} files, as launchers ask for it (gzip_static)",
                                bytes_text(served), bytes_text(os.path.getsize(plain)), "plain",
                                f"{served / len(files):.0f} B a file", "—", None))

        # Up to date: the release's files in place, against sha256sum of the same files
        # on every core.
        game = self.game_dir("huge")
        mod = os.path.join(game, MOD_DIR)
        shutil.copytree(os.path.join(self.www, "huge"), mod)
        listing = os.path.join(self.scratch, "huge.list")
        with open(listing, "wb") as f:
            for file in files:
                f.write(os.path.join(mod, file["path"]).encode() + b"\0")
        sha256sum = ["xargs", "-0", "-a", listing, "-P", str(os.cpu_count()), "-n", "500",
                     "sha256sum"]
        self.check_update(game, "huge", False)
        tq, ref = Samples(), Samples()
        settle()
        for _ in range(a.runs):
            tq.add(timed([self.update_cmd(game, "huge")], "tqctl update")[0])
            ref.add(timed([sha256sum], "sha256sum")[0])
        self.row(f"up-to-date check, {len(files):,} files of {size_text(a.huge_size)}", tq, ref,
                 f"sha256sum on {os.cpu_count()} cores", 1.3, rows)
        rss, anon = Samples(), Samples()
        for _ in range(a.runs):
            peak = peak_memory(self.update_cmd(game, "huge"), "tqctl update", self.scratch)
            rss.add(peak[0])
            anon.add(peak[1])
        rows.append((f"own memory, up-to-date check of {len(files):,} files", anon.text("kib"),
                     rss.text("kib"), "peak resident set",
                     f"{anon.median * KIB / len(files):.0f} B a file", "—", None))
        clear_path(game)

    def durable_installs(self, name, manifest):
        """A fresh install of many small files, against the same with the tqctl of
        --before-tqctl (one whose installs were not flushed)."""
        files = manifest["files"]
        game = self.game_dir("durable")
        mod = os.path.join(game, MOD_DIR)
        self.check_update(game, name, True)
        cases = {"tqctl": ([self.tqctl] + self.update_cmd(game, name)[1:], mod),
                 "before": ([self.args.before_tqctl] + self.update_cmd(game, name)[1:], mod)}
        s = self.compare(game, cases, self.args.runs)
        clear_path(game)
        self.row(f"{len(files):,} files of {size_text(files[0]['size'])}, fresh install, each "
                 "file on the disk before its name", s["tqctl"], s["before"],
                 "tqctl without the flushes", None, self.large_rows)

    def served_bytes(self, url):
        """The body bytes that `url` takes, asked for as a launcher asks (compressed)."""
        done = run_checked(["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{size_download}",
                            "-H", "Accept-Encoding: gzip", url], "curl")
        return int(done.stdout)

    def row(self, case, tq, ref, ref_name, target, rows=None):
        ratio = tq.median / ref.median
        # A quick run's sizes are too small for its ratios to say anything.
        ok = None if target is None or self.args.quick else ratio <= target
        (self.rows if rows is None else rows).append(
            (case, tq.text(), ref.text(), ref_name, f"{ratio:.2f}×",
             "—" if target is None else f"≤ {target:.2f}×", ok))
        if ok is False:
            self.failures.append(f"{case} against {ref_name}")

    # Far-away players, many files at once, and more than one host.

    def curl_config(self, name, files, base_from, base_to, out):
        """A curl config fetching `files` (their addresses with `base_from` replaced by
        `base_to`) into `out`."""
        config = os.path.join(self.scratch, f"curl-{name}.conf")
        with open(config, "w") as f:
            for file in files:
                url = base_to + file["url"][len(base_from):]
                f.write(f'url = "{url}"\noutput = "{os.path.join(out, file["path"])}"\n')
        return ["curl", "-sS", "--fail", "--create-dirs", "-K", config]

    def hosted_manifest(self, name, release, base, mirrors=(), chunks=None):
        """The manifest `name` of the release folder `release` with its files under
        `base` and the given mirrors; with `chunks` (a folder and its address), the chunk
        indexes and compressed forms written there."""
        argv = [self.tqctl, "manifest", os.path.join(self.www, release), "--base-url", base,
                "--version", "bench-1"]
        for mirror in mirrors:
            argv += ["--mirror", mirror]
        if chunks:
            argv += ["--chunks", chunks[0], "--chunks-base-url", chunks[1],
                     "--compression-level", "3"]
        done = run_checked(argv, "tqctl manifest")
        with open(os.path.join(self.www, "manifests", name + ".json"), "wb") as f:
            f.write(done.stdout)
        return json.loads(done.stdout)

    def compare(self, game, cases, runs):
        """Times each of `cases` (name: (argv, output folder to clear)) `runs` times,
        alternating; a dict of Samples."""
        samples = {name: Samples() for name in cases}
        for _ in range(runs):
            for name, (argv, out) in cases.items():
                clear_path(out)
                settle()
                samples[name].add(timed([argv], name)[0])
        return samples

    def far_away(self, small):
        """The small set through a proxy that adds a round trip of --rtt ms."""
        a = self.args
        proxy = DelayProxy(self.nginx.port, a.rtt)
        try:
            far = self.hosted_manifest("small-far", "small", proxy.url("small"))
            files = far["files"][:a.latency_count]
            if len(files) < len(far["files"]):
                far["files"] = files
                with open(os.path.join(self.www, "manifests", "small-far.json"), "w") as f:
                    json.dump(far, f)
            game = self.game_dir("far")
            mod = os.path.join(game, MOD_DIR)
            out = os.path.join(self.scratch, "curl-out")
            one = self.curl_config("far", files, "", "", out)
            many = one[:4] + ["--parallel", "--parallel-max", "8"] + one[4:]
            self.check_update(game, "small-far", True)
            cases = {
                "tqctl, 8 at once": (self.update_cmd(game, "small-far", 8), mod),
                "tqctl, defaults": (self.update_cmd(game, "small-far"), mod),
                "curl --parallel": (many, out),
            }
            s = self.compare(game, cases, min(a.runs, 3))
            # Each file waits for the one before it: a minute and more, so once.
            slow = self.compare(game, {"tqctl, one at a time": (self.update_cmd(game, "small-far", 1), mod),
                                       "curl, one after another": (one, out)}, 1)
            clear_path(out)
            clear_path(game)
        finally:
            proxy.stop()
        label = f"{len(files):,} × {size_text(files[0]['size'])}, {a.rtt:g} ms round trip"
        rows = self.host_rows
        self.row(f"{label}, 8 at once", s["tqctl, 8 at once"], s["curl --parallel"],
                 "curl --parallel --parallel-max 8", 1.3, rows)
        self.row(f"{label}, defaults (16 at once)", s["tqctl, defaults"], s["curl --parallel"],
                 "curl --parallel --parallel-max 8", None, rows)
        self.row(f"{label}, one at a time", slow["tqctl, one at a time"],
                 slow["curl, one after another"], "curl, one after another", None, rows)

    def mixed(self, name, manifest):
        """Files of mixed sizes on loopback against curl fetching them one after another."""
        files = manifest["files"]
        game = self.game_dir("mixed")
        out = os.path.join(self.scratch, "curl-out")
        curl = self.curl_config("mixed", files, "", "", out)
        self.check_update(game, name, True)
        s = self.compare(game, {"tqctl": (self.update_cmd(game, name), os.path.join(game, MOD_DIR)),
                                "curl": (curl, out)}, self.args.runs)
        clear_path(out)
        clear_path(game)
        total = sum(f["size"] for f in files)
        self.row(f"{len(files)} files of 1 KiB to 4 MiB ({bytes_text(total)}), loopback", s["tqctl"],
                 s["curl"], "curl, one after another", 1.1, self.host_rows)

    def speed_limit(self, name, manifest):
        """A fresh install held to --limit-rate, all its transfers together: the bytes of
        the release over the time the whole run took, against the limit."""
        a = self.args
        files = manifest["files"]
        total = sum(f["size"] for f in files)
        game = self.game_dir("limited")
        mod = os.path.join(game, MOD_DIR)
        argv = self.update_cmd(game, name) + ["--limit-rate", str(a.limit_rate)]
        run_checked(argv, "tqctl update --limit-rate")
        unlimited, speeds = Samples(), Samples()
        for _ in range(a.runs):
            clear_path(mod); settle()
            speeds.add(total / timed([argv], "tqctl update --limit-rate")[0])
            clear_path(mod); settle()
            unlimited.add(total / timed([self.update_cmd(game, name)], "tqctl update")[0])
        clear_path(game)
        limit = a.limit_rate * 1000
        ratio = speeds.median / limit
        ok = None if a.quick else 0.9 <= ratio <= 1.1
        rate = lambda s: (f"{s.median / 1e6:.3f} MB/s "
                          f"({min(s.values) / 1e6:.3f}–{max(s.values) / 1e6:.3f})")
        case = (f"{len(files)} files of {bytes_text(files[0]['size'])} at once, "
                f"--limit-rate {a.limit_rate} (unlimited: {unlimited.median / 1e6:.0f} MB/s)")
        self.host_rows.append((case, rate(speeds), f"{limit / 1e6:.3f} MB/s", "the limit",
                               f"{ratio:.3f}×", "0.90–1.10×", ok))
        if ok is False:
            self.failures.append(case)

    def mirrors(self, release):
        """The small set with its primary host refusing, answering 503 or stalling, and
        a mirror that serves it, against the same update from a healthy host."""
        stalling = StallingHost()
        try:
            mirror = [self.nginx.url(release)]
            self.hosted_manifest("hosts-healthy", release, self.nginx.url(release))
            refused = f"http://127.0.0.1:{free_port()}/{release}"
            self.hosted_manifest("hosts-refused", release, refused, mirror)
            self.hosted_manifest("hosts-503", release,
                                 f"http://127.0.0.1:{self.nginx.unavailable_port}/{release}", mirror)
            self.hosted_manifest("hosts-stalling", release,
                                 f"http://127.0.0.1:{stalling.port}/{release}", mirror)
            game = self.game_dir("hosts")
            mod = os.path.join(game, MOD_DIR)
            for name in ("hosts-healthy", "hosts-refused", "hosts-503"):
                self.check_update(game, name, True)
                clear_path(mod)
            s = self.compare(game, {name: (self.update_cmd(game, name), mod)
                                    for name in ("hosts-healthy", "hosts-refused", "hosts-503")},
                             self.args.runs)
            # A stalled host is left after the stall limit (30 s): once.
            stalled = self.compare(game, {"hosts-stalling": (self.update_cmd(game, "hosts-stalling"), mod)}, 1)
            installed = len(release_files(os.path.join(mod, "data")))
            clear_path(game)
        finally:
            stalling.stop()
        if installed != self.args.small_count:
            fail(f"the update past a stalling host installed {installed} files")
        label = f"{self.args.small_count:,} files, primary host"
        rows = self.host_rows
        healthy = s["hosts-healthy"]
        self.row(f"{label} refusing connections, mirror takes over", s["hosts-refused"], healthy,
                 "tqctl, healthy host", 1.5, rows)
        self.row(f"{label} answering 503, mirror takes over", s["hosts-503"], healthy,
                 "tqctl, healthy host", 1.5, rows)
        # Left within the stall limit: no later than the limit (and the 100 ms slices in
        # which it is checked) plus a healthy run and a half.
        limit = 30.5 + 1.5 * healthy.median
        t = stalled["hosts-stalling"]
        ok = None if self.args.quick else t.median <= limit
        rows.append((f"{label} stalling, mirror takes over", t.text(), healthy.text(),
                     "tqctl, healthy host", f"{t.median / healthy.median:.2f}×",
                     f"≤ 30.5 s + 1.5× healthy ({limit:.1f} s)", ok))
        if ok is False:
            self.failures.append(rows[-1][0])

    def forms_past_a_stalling_host(self):
        """A release whose chunk indexes and compressed forms lie beside its base address
        (so the mirror holds none of them), its base host stalling, against the same
        release from a healthy host: every kind of request leaves the stalled host."""
        count = min(self.args.small_count, 500)
        self.release("forms", lambda d: make_text_release(d, count, 64 * KIB))
        stalling = StallingHost()
        try:
            beside = os.path.join(self.www, "forms-chunks")
            self.hosted_manifest("forms-healthy", "forms", self.nginx.url("forms"),
                                 chunks=(beside, self.nginx.url("forms-chunks")))
            stalled = f"http://127.0.0.1:{stalling.port}"
            self.hosted_manifest("forms-stalling", "forms", f"{stalled}/forms",
                                 [self.nginx.url("forms")],
                                 (os.path.join(self.scratch, "forms-unserved-chunks"),
                                  f"{stalled}/forms-chunks"))
            game = self.game_dir("forms")
            mod = os.path.join(game, MOD_DIR)
            self.check_update(game, "forms-healthy", True)
            clear_path(mod)
            healthy = self.compare(game, {"forms-healthy": (self.update_cmd(game, "forms-healthy"), mod)},
                                   self.args.runs)["forms-healthy"]
            t = self.compare(game, {"forms-stalling": (self.update_cmd(game, "forms-stalling"), mod)},
                             1)["forms-stalling"]
            installed = len(release_files(os.path.join(mod, "data")))
            asked = len(stalling.held)
            clear_path(game)
        finally:
            stalling.stop()
        if installed != count:
            fail(f"the update past a stalling host with its forms installed {installed} files")
        limit = 30.5 + 1.5 * healthy.median
        ok = None if self.args.quick else t.median <= limit and asked <= 8
        self.host_rows.append(
            (f"{count} compressible files, chunks and forms beside a stalling primary host "
             f"(asked {asked} time{'' if asked == 1 else 's'}), mirror takes over", t.text(), healthy.text(),
             "tqctl, healthy host with the forms", f"{t.median / healthy.median:.2f}×",
             f"≤ 30.5 s + 1.5× healthy ({limit:.1f} s), ≤ 8 requests", ok))
        if ok is False:
            self.failures.append(self.host_rows[-1][0])

    # Delta updates and resumed downloads, over a link of limited speed.

    def delta(self):
        a = self.args
        root = os.path.join(self.scratch, "delta-www")
        old = os.path.join(self.scratch, "delta-old.mpq")
        new = os.path.join(root, "release", "data", "tarnquill.mpq")
        write_random_file(old, a.delta_size)
        changed = write_changed_copy(old, new, a.delta_size)
        nginx = RateLimitedNginx(self.scratch, root, a.rate)
        nginx.start()
        try:
            self.delta_cases(nginx, root, old, new, changed)
            print(f"bench: the delta for a far-away player, {a.rtt:g} ms round trip", file=sys.stderr)
            self.far_delta(nginx, root, old, new)
        finally:
            nginx.stop()

    def far_delta(self, nginx, root, old, new):
        """What a round trip adds to the chunked update, through a proxy that delays, and
        what it adds to curl fetching the same bytes with the ranges as one: the manifest,
        the index and one range of the rest, one after another over one connection. Both
        from an nginx without a rate limit, each also run without the proxy; the difference
        is the round trips' cost (the update's own work, hashing and chunking the old copy,
        is the same near and far)."""
        a = self.args
        plain = Nginx(os.path.join(self.scratch, "delta-far"), root)
        plain.start()
        proxy = DelayProxy(plain.port, a.rtt)
        try:
            with open(os.path.join(root, "manifests", "delta.json")) as f:
                text = f.read()
            index = next(p for p in self.delta_paths if p.endswith(".chunks")).lstrip("/")
            rest = self.delta_fetched - len(text) - os.path.getsize(os.path.join(root, index))
            game = self.game_dir("delta-far")
            installed = os.path.join(game, MOD_DIR, "data", "tarnquill.mpq")
            out = os.path.join(self.scratch, "delta-far-out")
            tools = {}
            for where, host in (("near", plain), ("far", proxy)):
                name = f"delta-{where}.json"
                with open(os.path.join(root, "manifests", name), "w") as f:
                    f.write(text.replace(nginx.url(""), host.url("")))
                tools[f"tqctl, chunks, {where}"] = [self.tqctl, "update", game, "--manifest-url",
                                                    host.url("manifests/" + name)]
                tools[f"curl, one range, {where}"] = [
                    "curl", "-s", "-f", "-o", out, host.url("manifests/" + name),
                    "--next", "-s", "-f", "-o", out, host.url(index),
                    "--next", "-s", "-f", "-r", f"0-{rest - 1}", "-o", out,
                    host.url("release/data/tarnquill.mpq")]
            samples = {name: Samples() for name in tools}
            for run in range(a.runs + 1):
                for name, argv in tools.items():
                    os.makedirs(os.path.dirname(installed), exist_ok=True)
                    shutil.copyfile(old, installed)
                    clear_path(out)
                    settle()
                    elapsed, _ = timed([argv], name)
                    if run == 0:  # The checked run.
                        if name.startswith("tqctl") and not same_content(installed, new):
                            fail("the far-away delta did not rebuild the changed file")
                        if name.startswith("curl") and os.path.getsize(out) != rest:
                            fail("curl fetched another number of bytes than the range")
                    else:
                        samples[name].add(elapsed)
            clear_path(out)
            clear_path(game)
        finally:
            proxy.stop()
            plain.stop()
        label = f"{size_text(a.delta_size)} archive, {a.rtt:g} ms round trip"
        ranges = sum(p.endswith("tarnquill.mpq") for p in self.delta_paths)
        added = {tool: samples[f"{tool}, far"].median - samples[f"{tool}, near"].median
                 for tool in ("tqctl, chunks", "curl, one range")}
        for tool in ("tqctl, chunks", "curl, one range"):
            target, ok = "—", None
            if tool == "tqctl, chunks":
                target = (f"{ranges} range request{'s' if ranges != 1 else ''}; the round trip adds {added[tool]:.3f} s against "
                          f"{added['curl, one range']:.3f} s: ≤ 1.2×")
                ok = added[tool] <= 1.2 * added["curl, one range"]
            self.delta_row(f"{label}", f"{tool}, far (near: {samples[tool + ', near'].text()})",
                           self.delta_fetched, samples[f"{tool}, far"], target, ok)

    def delta_manifest(self, nginx, root, name, chunks):
        argv = [self.tqctl, "manifest", os.path.join(root, "release"), "--base-url",
                nginx.url("release"), "--version", "bench-2"]
        if chunks:
            argv += ["--chunks", os.path.join(root, "chunks"), "--chunks-base-url", nginx.url("chunks")]
        done = run_checked(argv, "tqctl manifest")
        os.makedirs(os.path.join(root, "manifests"), exist_ok=True)
        with open(os.path.join(root, "manifests", name + ".json"), "wb") as f:
            f.write(done.stdout)
        return json.loads(done.stdout)

    def delta_cases(self, nginx, root, old, new, changed):
        a = self.args
        size = os.path.getsize(new)
        manifest = self.delta_manifest(nginx, root, "delta", True)
        self.delta_manifest(nginx, root, "whole", False)
        # The two tools' own files, outside the release folder the manifests list.
        os.makedirs(os.path.join(root, "zsync"))
        zsync_file = os.path.join(root, "zsync", "tarnquill.mpq.zsync")
        run_checked(["zsyncmake", "-u", nginx.url("release/data/tarnquill.mpq"), "-o", zsync_file, new],
                    "zsyncmake")
        os.makedirs(os.path.join(root, "casync"))
        run_checked(["casync", "make", "--store=" + os.path.join(root, "store"),
                     os.path.join(root, "casync", "tarnquill.caibx"), new], "casync make")

        game = self.game_dir("delta")
        installed = os.path.join(game, MOD_DIR, "data", "tarnquill.mpq")
        out = os.path.join(self.scratch, "delta-out.mpq")
        seed = os.path.join(self.scratch, "delta-seed.mpq")
        tools = {
            "tqctl, chunks": [self.tqctl, "update", game, "--manifest-url", nginx.url("manifests/delta.json")],
            "tqctl, whole file": [self.tqctl, "update", game, "--manifest-url", nginx.url("manifests/whole.json")],
            "zsync": ["zsync", "-q", "-i", seed, "-o", out, nginx.url("zsync/tarnquill.mpq.zsync")],
            "casync": ["casync", "extract", "--store=" + nginx.url("store"), "--seed=" + seed,
                       nginx.url("casync/tarnquill.caibx"), out],
        }
        result = {"tqctl, chunks": installed, "tqctl, whole file": installed, "zsync": out, "casync": out}

        def prepare():
            os.makedirs(os.path.dirname(installed), exist_ok=True)
            shutil.copyfile(old, installed)
            shutil.copyfile(old, seed)
            for leftover in (out, out + ".part", out + ".zs-old"):
                clear_path(leftover)
            settle()

        bytes_of, paths_of, time_of = {}, {}, {name: Samples() for name in tools}
        for run in range(a.runs + 1):
            for name, argv in tools.items():
                prepare()
                nginx.start_counting()
                elapsed, _ = timed([argv], name)
                served, paths = nginx.counted()
                if run == 0:  # The checked run: the right bytes, and what they cost.
                    if not same_content(result[name], new):
                        fail(f"{name} did not rebuild the changed file")
                    bytes_of[name] = served
                    paths_of[name] = paths
                else:
                    time_of[name].add(elapsed)
        whole = time_of["tqctl, whole file"].median
        best = min(bytes_of["zsync"], bytes_of["casync"])
        self.delta_fetched = bytes_of["tqctl, chunks"]
        self.delta_paths = paths_of["tqctl, chunks"]
        label = f"{size_text(a.delta_size)} archive, {bytes_text(changed)} changed"
        for name in tools:
            target, ok = "—", None
            if name == "tqctl, chunks":
                target = f"bytes ≤ {bytes_text(best)}, time ≤ 0.15× whole"
                ok = bytes_of[name] <= best and time_of[name].median <= 0.15 * whole
            self.delta_row(label, name, bytes_of[name], time_of[name], target, ok)

        # Resumed: a whole download killed half-way, then run again.
        clear_path(game)
        game = self.game_dir("delta")
        temp = os.path.join(game, MOD_DIR, "data",
                            ".tq-" + manifest["files"][0]["sha256"][:16] + ".download.tmp")
        argv = tools["tqctl, whole file"][:2] + [game] + tools["tqctl, whole file"][3:]
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None and (not os.path.exists(temp) or os.path.getsize(temp) < size // 2):
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        if not os.path.exists(temp):
            fail("the cut-off download kept no temporary file")
        kept = os.path.getsize(temp)
        nginx.start_counting()
        elapsed, _ = timed([argv], "tqctl update, resumed")
        served, _ = nginx.counted()
        if not same_content(installed, new):
            fail("the resumed download did not install the file")
        rest = size - kept
        samples = Samples()
        samples.add(elapsed)
        self.delta_row(f"{bytes_text(size)} cut after {bytes_text(kept)}, second run", "tqctl, whole file",
                       served, samples, f"bytes ≤ {bytes_text(rest + size // 50)} (rest + 2 %)",
                       served <= rest + size // 50)

        # Unchanged: nothing but the manifest is fetched, no chunk index.
        nginx.start_counting()
        elapsed, _ = timed([tools["tqctl, chunks"][:2] + [game] + tools["tqctl, chunks"][3:]], "tqctl update")
        served, paths = nginx.counted()
        indexes = sum(p.endswith(".chunks") for p in paths)
        samples = Samples()
        samples.add(elapsed)
        self.delta_row("unchanged release", "tqctl, chunks", served, samples,
                       "no chunk index fetched", indexes == 0)
        clear_path(game)

    def delta_row(self, case, tool, served, samples, target, ok):
        ok = None if self.args.quick else ok
        self.delta_rows.append((case, tool, bytes_text(served),
                                samples.text(), target, "—" if ok is None else ("yes" if ok else "NO")))
        if ok is False:
            self.failures.append(f"{case}, {tool}")

    def delta_table(self):
        head = ("Case", "Tool", "Bytes fetched", "Time", "Target", "Met")
        lines = [head, ("---",) * len(head)] + self.delta_rows
        return "\n".join("| " + " | ".join(cells) + " |" for cells in lines)

    def table(self, rows=None):
        head = ("Case", "tqctl update", "Reference", "Reference tool", "Ratio", "Target", "Met")
        lines = [head, ("---",) * len(head)]
        for case, tq, ref, name, ratio, target, ok in (self.rows if rows is None else rows):
            lines.append((case, tq, ref, name, ratio, target, "—" if ok is None else ("yes" if ok else "NO")))
        return "\n".join("| " + " | ".join(cells) + " |" for cells in lines)

    def limited(self):
        """The speed limit alone (--only speed-limit)."""
        a = self.args
        count = 4
        size = a.limit_rate * 1000 * a.limit_seconds // count
        self.release("limited", lambda d: make_limited_release(d, count, size))
        self.nginx.start()
        try:
            manifest = self.write_manifest("limited")
            print(f"bench: {count} files at once held to {a.limit_rate} kB/s, about "
                  f"{a.limit_seconds} s each run", file=sys.stderr)
            self.speed_limit("limited", manifest)
        finally:
            self.nginx.stop()

    def run(self):
        if self.args.only == "large":
            return self.run_large()
        return self.run_all()

    def run_large(self):
        """Only the cases of releases of many files."""
        a = self.args
        self.nginx = Nginx(self.scratch, self.www)
        self.release("nine", lambda d: make_small_release(d, a.durable_count, a.small_size))
        self.nginx.start()
        try:
            self.large_releases()
            if a.before_tqctl:
                print(f"bench: a fresh install of {a.durable_count:,} files, flushed and not",
                      file=sys.stderr)
                self.durable_installs("nine", self.write_manifest("nine"))
        finally:
            self.nginx.stop()
        print(f"Machine: {machine(self.scratch)}")
        print(f"Tools: {tool_versions()}")
        print("Releases of many files:")
        print(self.table(self.large_rows))
        return self.failures

    def run_all(self):
        a = self.args
        if a.only == "far-fresh":
            from far_fresh import FarFresh
            far_rows = FarFresh(self, Nginx, DelayProxy).run()
            print(f"Machine: {machine(self.scratch)}")
            print(f"Tools: {tool_versions()}")
            print("A new player far away, fresh installs with the launcher's defaults:")
            print(self.table(far_rows))
            return self.failures
        if a.only == "pairs":
            pairs = RealPairs(self)
            pairs.run()
            print(f"Machine: {machine(self.scratch)}")
            print(f"Tools: {tool_versions()}")
            print(pairs.tables())
            return self.failures
        self.nginx = Nginx(self.scratch, self.www)
        if a.only == "speed-limit":
            self.limited()
            print(f"Machine: {machine(self.scratch)}")
            print(self.table(self.host_rows))
            return self.failures
        print(f"bench: generating releases in {self.scratch}", file=sys.stderr)
        self.release("big", lambda d: make_big_release(d, a.big_size))
        self.release("small", lambda d: make_small_release(d, a.small_count, a.small_size))
        self.release("mixed", lambda d: make_mixed_release(d, a.mixed_count))
        mem_names = []
        for size in a.memory_sizes:
            if size == a.big_size:
                mem_names.append(("big", size))
            else:
                name = f"mem{size}"
                self.release(name, lambda d, s=size: make_big_release(d, s))
                mem_names.append((name, size))
        self.nginx.start()
        try:
            manifests = {name: self.write_manifest(name)
                         for name in sorted(set(["big", "small", "mixed"] + [n for n, _ in mem_names]))}
            print(f"bench: nginx on port {self.nginx.port}; {a.runs} runs per case", file=sys.stderr)
            print("bench: fresh install and up-to-date check, one large file", file=sys.stderr)
            self.fresh_install_big("big", manifests["big"])
            print("bench: many small files", file=sys.stderr)
            self.fresh_install_small("small", manifests["small"])
            print("bench: peak memory", file=sys.stderr)
            self.memory(mem_names)
            print("bench: files of mixed sizes", file=sys.stderr)
            self.mixed("mixed", manifests["mixed"])
            print(f"bench: far-away player, {a.rtt:g} ms round trip", file=sys.stderr)
            self.far_away(manifests["small"])
            print("bench: a failing primary host and a mirror", file=sys.stderr)
            self.mirrors("small")
            self.forms_past_a_stalling_host()
            self.large_releases()
            if a.before_tqctl:
                self.durable_installs("small", manifests["small"])
        finally:
            self.nginx.stop()
        self.limited()
        print(f"bench: a new player far away, {a.rtt:g} ms round trip, http and https", file=sys.stderr)
        from far_fresh import FarFresh
        far_rows = FarFresh(self, Nginx, DelayProxy).run()
        print(f"bench: delta updates and resumed downloads at {a.rate}B/s", file=sys.stderr)
        self.delta()
        print("bench: real releases: patches, compressed chunks, compressed whole", file=sys.stderr)
        pairs = RealPairs(self)
        pairs.run()
        print(f"bench: publishing {size_text(a.publish_size)}", file=sys.stderr)
        newer = [fetch_pair_file(a.pairs_cache, p[1], p[3], p[4])
                 for p in (PAIRS[:QUICK_PAIRS] if a.quick else PAIRS)]
        publishing(self, newer)
        print(f"bench: publishing a release of {a.release_files} files", file=sys.stderr)
        publishing_release(self, newer)
        print(f"Machine: {machine(self.scratch)}")
        print(f"Tools: {tool_versions()}")
        print(self.table())
        print()
        print(f"Delta updates and resumed downloads, nginx limit_rate {a.rate} per connection:")
        print(self.delta_table())
        print()
        print(pairs.tables())
        print("Many files at once, far-away players and more than one host:")
        print(self.table(self.host_rows))
        print()
        print("A new player far away, fresh installs with the launcher's defaults:")
        print(self.table(far_rows))
        print()
        print("Releases of many files:")
        print(self.table(self.large_rows))
        return self.failures



# --- Real releases ---------------------------------------------------------------------

# Where the edited copies of a pair's older file have 4 KiB overwritten (one edit each),
# as parts of its length, and the seeds of the bytes written there.
EDITS = ((0.25, 1), (0.5, 2), (0.75, 3))


def write_edited_copy(old, out, i):
    """The older file with EDITS[i] applied, written to `out`."""
    import random
    where, seed = EDITS[i]
    with open(old, "rb") as f:
        data = bytearray(f.read())
    at = int(len(data) * where)
    data[at:at + 4 * KIB] = random.Random(seed).randbytes(4 * KIB)
    with open(out, "wb") as f:
        f.write(data)


# Consecutive versions of published programs and data, fetched with `npm pack`: the file
# of each pair that changed, its older version being the player's copy.
PAIRS = (
    ("native executable (Go)", "@esbuild/linux-x64", "0.20.1", "0.20.2", "package/bin/esbuild"),
    ("JavaScript bundle", "typescript", "5.4.4", "5.4.5", "package/lib/typescript.js"),
    ("JSON data", "@mdn/browser-compat-data", "5.5.20", "5.5.21", "package/data.json"),
    ("native executable (Zig/C++)", "@oven/bun-linux-x64", "1.1.20", "1.1.21", "package/bin/bun"),
)
QUICK_PAIRS = 2  # The first ones: a quick run checks that every path works.


def fetch_pair_file(cache, package, version, member):
    """The file `member` of the npm package, from `npm pack` into the cache folder."""
    os.makedirs(cache, exist_ok=True)
    name = package.lstrip("@").replace("/", "-") + f"-{version}.tgz"
    tgz = os.path.join(cache, name)
    if not os.path.exists(tgz):
        print(f"bench: npm pack {package}@{version}", file=sys.stderr)
        run_checked(["npm", "pack", "--silent", f"{package}@{version}"], "npm pack", cwd=cache)
        if not os.path.exists(tgz):
            fail(f"npm pack {package}@{version} made no {name}")
    out = os.path.join(cache, name[:-4], member)
    if not os.path.exists(out):
        with tarfile.open(tgz) as t:
            info = t.getmember(member)
            # A package is data: only a regular file, under its own name.
            if not info.isfile():
                fail(f"{name}: {member} is no regular file")
            t.extract(info, os.path.join(cache, name[:-4]))
    return out


def compressed_size(argv):
    """The size of what a zstd command writes to standard output."""
    return len(run_checked(argv, " ".join(argv[:3])).stdout)


class RealPairs:
    """Each pair published with its compressed forms and a patch from the older
    version, served by a counting nginx; the bytes each way fetches against zsync, casync
    and zstd's own patches, side by side."""

    def __init__(self, bench):
        self.b = bench
        self.a = bench.args
        self.root = os.path.join(bench.scratch, "pairs-www")
        self.rows = []
        self.target_rows = []
        self.memory_rows = []

    def run(self):
        pairs = PAIRS[:QUICK_PAIRS] if self.a.quick else PAIRS
        cache = self.a.pairs_cache
        files = [(label, package, old, new, member,
                  fetch_pair_file(cache, package, old, member),
                  fetch_pair_file(cache, package, new, member))
                 for label, package, old, new, member in pairs]
        nginx = RateLimitedNginx(self.b.scratch, self.root, "0")
        os.makedirs(self.root, exist_ok=True)
        nginx.start()
        try:
            for i, pair in enumerate(files):
                self.pair(nginx, f"p{i}", *pair)
        finally:
            nginx.stop()

    def update(self, nginx, game, manifest, memory=False):
        argv = [self.b.tqctl, "update", game, "--manifest-url", nginx.url(manifest)]
        nginx.start_counting()
        kib = peak_memory(argv, "tqctl update", self.b.scratch) if memory else None
        if not memory:
            run_checked(argv, "tqctl update")
        served, paths = nginx.counted()
        return served, paths, kib

    def pair(self, nginx, name, label, package, old_version, new_version, member, old, new):
        a, b = self.a, self.b
        base = os.path.join(self.root, name)
        path = os.path.basename(member)
        for version, src in (("old", old), ("new", new)):
            os.makedirs(os.path.join(base, version), exist_ok=True)
            shutil.copyfile(src, os.path.join(base, version, path))
        size = os.path.getsize(new)
        # The release, its compressed forms and the patch from the older version.
        publish = [b.tqctl, "manifest", os.path.join(base, "new"), "--base-url", nginx.url(f"{name}/new"),
                   "--version", new_version, "--chunks", os.path.join(base, "chunks"),
                   "--chunks-base-url", nginx.url(f"{name}/chunks"),
                   "--patch-from", os.path.join(base, "old"), "--output", os.path.join(base, "manifest.json")]
        publish_time, _ = timed([publish], "tqctl manifest")
        with open(os.path.join(base, "manifest.json")) as f:
            manifest = json.load(f)
        entry = dict(manifest["files"][0])
        # What a manifest of the launcher before the compressed forms had: the plain file
        # and its chunk index.
        for key in ("frames", "zstd", "patches"):
            manifest["files"][0].pop(key, None)
        with open(os.path.join(base, "before.json"), "w") as f:
            json.dump(manifest, f)
        # The other tools' own files, outside the release folder.
        new_url = nginx.url(f"{name}/new/{path}")
        run_checked(["zsyncmake", "-u", new_url, "-o", os.path.join(base, "new.zsync"), new], "zsyncmake")
        run_checked(["casync", "make", "--store=" + os.path.join(base, "store"),
                     os.path.join(base, "new.caibx"), new], "casync make")
        z19 = compressed_size(["zstd", "-q", "-19", "--long", "-T0", "-c", new])
        p19 = compressed_size(["zstd", "-q", "-19", "--long", f"--patch-from={old}", "-c", new])
        p3 = compressed_size(["zstd", "-q", "-3", f"--patch-from={old}", "-c", new])

        def game_with(copy):
            game = b.game_dir("pair")
            if copy:
                target = os.path.join(game, MOD_DIR, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(copy, target)
            return game, os.path.join(game, MOD_DIR, path)

        def ours(copy, manifest="manifest.json", memory=False):
            game, installed = game_with(copy)
            served, paths, kib = self.update(nginx, game, f"{name}/{manifest}", memory)
            if not same_content(installed, new):
                fail(f"{label}: tqctl did not install the new version")
            return served, paths, kib

        patch_bytes, patch_paths, _ = ours(old)
        if not any(p.endswith(".patch") for p in patch_paths):
            fail(f"{label}: the previous release's update fetched no patch: {patch_paths}")
        fresh_bytes, fresh_paths, _ = ours(None)

        # Copies no patch applies to: the previous release with 4 KiB overwritten, once at
        # each of EDITS, the same bytes for every tool.
        edited_file = os.path.join(b.scratch, "edited.bin")
        out = os.path.join(b.scratch, "pair-out")
        seed = os.path.join(b.scratch, "pair-seed")
        edits = []  # (ours, without compressed forms, zsync, casync) per copy.
        for i in range(len(EDITS)):
            write_edited_copy(old, edited_file, i)
            edited_bytes = ours(edited_file)[0]
            before = ours(edited_file, "before.json")[0]
            clear_path(out)
            shutil.copyfile(edited_file, seed)
            nginx.start_counting()
            run_checked(["zsync", "-q", "-i", seed, "-o", out, nginx.url(f"{name}/new.zsync")], "zsync")
            zsync_bytes, _ = nginx.counted()
            if not same_content(out, new):
                fail(f"{label}: zsync did not rebuild the file")
            clear_path(out)
            nginx.start_counting()
            run_checked(["casync", "extract", "--store=" + nginx.url(f"{name}/store"), "--seed=" + seed,
                         nginx.url(f"{name}/new.caibx"), out], "casync extract")
            casync_bytes, _ = nginx.counted()
            if not same_content(out, new):
                fail(f"{label}: casync did not rebuild the file")
            for leftover in (out, seed, edited_file, out + ".zs-old"):
                clear_path(leftover)
            edits.append((edited_bytes, before, zsync_bytes, casync_bytes))
        edited_bytes, before, zsync_bytes, casync_bytes = (statistics.mean(e[k] for e in edits) for k in range(4))

        # The fresh install against curl piping the same compressed form into zstd -d.
        form = entry.get("zstd") if entry.get("zstd") and entry["zstd"]["size"] < entry["frames"]["size"] \
            else entry.get("frames")
        tq_time, pipe_time = Samples(), Samples()
        pipe = ["sh", "-c", f'curl -s "$1" | zstd -q -d -o "$2"', "sh", form["url"], out]
        for _ in range(a.runs):
            game, installed = game_with(None)
            settle()
            tq_time.add(timed([[b.tqctl, "update", game, "--manifest-url",
                                nginx.url(f"{name}/manifest.json")]], "tqctl update")[0])
            clear_path(out)
            settle()
            pipe_time.add(timed([pipe], "curl | zstd -d")[0])
            if not same_content(out, new):
                fail(f"{label}: curl | zstd -d did not make the file")
            clear_path(out)

        # The previous release's update against curl piping the same patch into
        # zstd -d --patch-from of the old copy, near the host and through the delaying proxy
        # (the patch's request a round trip after the manifest's).
        patch_url = entry["patches"][0]["url"]
        patch_times = {}
        proxy = DelayProxy(nginx.port, a.rtt)
        try:
            with open(os.path.join(base, "manifest.json")) as f:
                far_text = f.read().replace(nginx.url(""), f"http://127.0.0.1:{proxy.port}/")
            with open(os.path.join(base, "far.json"), "w") as f:
                f.write(far_text)
            for where, manifest_url, url in (
                    ("near", nginx.url(f"{name}/manifest.json"), patch_url),
                    ("far", f"http://127.0.0.1:{proxy.port}/{name}/far.json",
                     patch_url.replace(nginx.url(""), f"http://127.0.0.1:{proxy.port}/"))):
                tq_patch, pipe_patch = Samples(), Samples()
                pipe = ["sh", "-c", 'curl -s "$1" | zstd -q -d --long=31 --patch-from="$2" -o "$3"', "sh",
                        url, old, out]
                for _ in range(a.runs):
                    game, installed = game_with(old)
                    settle()
                    tq_patch.add(timed([[b.tqctl, "update", game, "--manifest-url", manifest_url]],
                                       "tqctl update")[0])
                    if not same_content(installed, new):
                        fail(f"{label}: tqctl did not install the new version from the previous one")
                    clear_path(out)
                    settle()
                    pipe_patch.add(timed([pipe], "curl | zstd -d --patch-from")[0])
                    if not same_content(out, new):
                        fail(f"{label}: curl | zstd -d --patch-from did not make the file")
                    clear_path(out)
                patch_times[where] = (tq_patch, pipe_patch)
        finally:
            proxy.stop()

        meta = f"{label}: {package} {old_version} → {new_version}, {os.path.basename(member)}"
        self.rows.append((meta, bytes_text(size), bytes_text(patch_bytes), bytes_text(edited_bytes),
                          bytes_text(fresh_bytes), bytes_text(before), bytes_text(zsync_bytes),
                          bytes_text(casync_bytes), bytes_text(p3), bytes_text(p19), bytes_text(z19),
                          f"{publish_time:.1f} s"))
        short = f"{label} ({bytes_text(size)})"
        self.target(short, "previous release", patch_bytes, p19 * 1.1,
                    f"≤ 1.1 × zstd -19 --long --patch-from ({bytes_text(p19)})")
        best = statistics.mean(min(z, c) for _, _, z, c in edits)
        worst = max(o / min(z, c) for o, _, z, c in edits)
        ok = None if a.quick else all(o <= min(z, c) for o, _, z, c in edits)
        self.target_rows.append((short, "edited copy", bytes_text(edited_bytes),
                                 f"≤ the better of zsync and casync on each copy (mean {bytes_text(best)})",
                                 f"at most {worst:.2f}× on one copy", "—" if ok is None else ("yes" if ok else "NO")))
        if ok is False:
            b.failures.append(f"{short}, edited copy")
        self.target(short, "fresh install, bytes", fresh_bytes, z19 * 1.15,
                    f"≤ 1.15 × zstd -19 --long ({bytes_text(z19)})")
        ratio = tq_time.median / pipe_time.median
        ok = None if a.quick else ratio <= 1.1
        self.target_rows.append((short, "fresh install, time", f"{tq_time.text()} vs {pipe_time.text()}",
                                 f"{ratio:.2f}× curl | zstd -d", "≤ 1.10×", "—" if ok is None else ("yes" if ok else "NO")))
        if ok is False:
            b.failures.append(f"{short}, fresh install time")
        for where, (tq_patch, pipe_patch) in patch_times.items():
            ratio = tq_patch.median / pipe_patch.median
            if where == "near":
                limit, text = 1.1 * pipe_patch.median, "≤ 1.10×"
            else:
                limit = a.rtt / 1000 + 1.1 * pipe_patch.median
                text = f"≤ one round trip + 1.10× ({limit:.3f} s)"
            ok = None if a.quick else tq_patch.median <= limit
            way = "previous release, time" + ("" if where == "near" else f", {a.rtt:g} ms away")
            self.target_rows.append((short, way, f"{tq_patch.text()} vs {pipe_patch.text()}",
                                     f"{ratio:.2f}× curl | zstd -d --patch-from", text,
                                     "—" if ok is None else ("yes" if ok else "NO")))
            if ok is False:
                b.failures.append(f"{short}, {way}")

        # Peak memory of each way, against today's whole download of the plain file.
        if label == PAIRS[-1][0] or (a.quick and name == "p0"):
            today_rss, today_own = ours(None, "before.json", memory=True)[2]
            old_kib = os.path.getsize(old) // KIB
            for way, copy in (("compressed whole", None), ("chunks", None), ("patch", old)):
                if way == "chunks":
                    copy = os.path.join(b.scratch, "edited.bin")
                    write_edited_copy(old, copy, 0)
                rss, own = ours(copy, memory=True)[2]
                # The own memory is what a way may not add to; the mapped files are the
                # system's file cache (the old copy's pages and the new file's).
                extra = 4 * KIB if way == "patch" else KIB
                limit = today_own + extra
                target = f"own ≤ today's + {extra // KIB} MiB ({limit / KIB:.1f} MiB)"
                ok = None if a.quick else own <= limit
                self.memory_rows.append((short, way, f"{rss / KIB:.2f} MiB", f"{own / KIB:.2f} MiB",
                                         f"{today_rss / KIB:.2f} MiB", f"{today_own / KIB:.2f} MiB",
                                         f"{old_kib / KIB:.2f} MiB" if way == "patch" else "—",
                                         target, "—" if ok is None else ("yes" if ok else "NO")))
                if ok is False:
                    b.failures.append(f"{short}, memory of the {way} way")
                if way == "chunks":
                    clear_path(copy)

    def target(self, case, way, got, limit, text):
        ok = None if self.a.quick else got <= limit
        self.target_rows.append((case, way, bytes_text(got), text, "", "—" if ok is None else ("yes" if ok else "NO")))
        if ok is False:
            self.b.failures.append(f"{case}, {way}")

    def tables(self):
        head = ("Pair (file)", "New size", "tqctl: previous release (patch)", "tqctl: edited copy (chunks), mean of 3",
                "tqctl: fresh install", "tqctl without compressed forms: edited copy", "zsync: edited copy", "casync: edited copy", "zstd -3 --patch-from",
                "zstd -19 --long --patch-from", "zstd -19 --long", "publishing")
        out = ["Bytes fetched per update (manifest, index and patch included), nginx access log:",
               markdown([head] + self.rows), "", "Targets:",
               markdown([("Pair", "Way", "tqctl", "Reference", "", "Met")] + self.target_rows)]
        if self.memory_rows:
            out += ["", "Peak memory of tqctl update (resident set, and the process's own: its anonymous "
                        "pages), against today's plain whole download:",
                    markdown([("Pair", "Way", "Peak RSS", "Own", "Today's RSS", "Today's own", "Old file (mapped)",
                               "Target", "Met")] + self.memory_rows)]
        return "\n".join(out)


def markdown(rows):
    rows = [rows[0], ("---",) * len(rows[0])] + list(rows[1:])
    return "\n".join("| " + " | ".join(cells) + " |" for cells in rows)


def publishing(bench, sources):
    """Publishing a 1 GiB file of real content (the pairs' new files, repeated) against
    zstd -19 -T0 of the same file."""
    a = bench.args
    size = a.publish_size
    folder = os.path.join(bench.scratch, "publish", "release")
    os.makedirs(folder, exist_ok=True)
    big = os.path.join(folder, "data.bin")
    with open(big, "wb") as out:
        left, i = size, 0
        while left > 0:
            with open(sources[i % len(sources)], "rb") as f:
                piece = f.read(left)
            # Each round differs a little, as the files of a real release do.
            out.write(piece[:-8] + i.to_bytes(8, "little") if len(piece) > 8 else piece)
            left -= len(piece)
            i += 1
    chunks = os.path.join(bench.scratch, "publish", "chunks")
    ours, ref = Samples(), Samples()
    # One run each: a run of either takes the better part of a minute for 1 GiB.
    for _ in range(1):
        clear_path(chunks)
        settle()
        ours.add(timed([[bench.tqctl, "manifest", folder, "--base-url", "http://127.0.0.1/r", "--version", "1",
                         "--chunks", chunks, "--chunks-base-url", "http://127.0.0.1/c"]], "tqctl manifest")[0])
        settle()
        ref.add(timed([["zstd", "-q", "-f", "-19", "-T0", big, "-o", big + ".zst"]], "zstd -19 -T0")[0])
        clear_path(big + ".zst")
    bench.row(f"publishing {size_text(size)} of real content", ours, ref, "zstd -19 -T0", 1.5)
    clear_path(os.path.join(bench.scratch, "publish"))

def write_release_shape(folder, sources, count, size, seed):
    """A release of `count` files and about `size` bytes in all, cut from the real files
    `sources` as a mod's data is: thousands of small files (512 B to 256 KiB, spread evenly
    over the powers of two) and, for every 2,000 of them, one large one taking the rest.
    The files follow each other through the sources, again and again; each round through
    them has every byte mapped by a table of its own (the first round's is the identity),
    so the content compresses as the real files do but repeats nothing of an earlier round,
    as the files of a release do not. The same files every run; a `seed` other than 0
    changes 8 bytes in the middle of each file, as a new release of the same files does."""
    pool = b"".join(open(f, "rb").read() for f in sources)
    rnd = random.Random(17)
    large = max(1, count // 2000)
    sizes = [int(2 ** rnd.uniform(9, 18)) for _ in range(count - large)]
    rest = max(size - sum(sizes), large * MIB)
    sizes += [rest // large] * large
    rnd.shuffle(sizes)
    tables = {}

    def stream(at, n):
        out = bytearray()
        while n > 0:
            turn, offset = divmod(at, len(pool))
            if turn not in tables:
                mapping = list(range(256))
                random.Random(turn).shuffle(mapping)
                tables[turn] = bytes(range(256)) if turn == 0 else bytes(mapping)
            piece = pool[offset:offset + n].translate(tables[turn])
            out += piece
            at += len(piece)
            n -= len(piece)
        return out

    at = 0
    for i, n in enumerate(sizes):
        d = os.path.join(folder, "data", f"d{i % 300:03d}")
        os.makedirs(d, exist_ok=True)
        piece = stream(at, n)
        at += n
        if seed and n > 16:
            piece[n // 2:n // 2 + 8] = seed.to_bytes(8, "little")
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(piece)


def publishing_release(bench, sources):
    """tqctl publish of a release of many files against zstd -19 -T0 --long=27 of the same
    bytes as one tar: the first release into an empty site (every file's forms), the next
    with every file changed a little (its forms and a patch from the first), and that one
    again as a new version (every file's forms reused)."""
    a = bench.args
    base = os.path.join(bench.scratch, "publish-release")
    site = os.path.join(base, "site")
    key = os.path.join(base, "release.key")
    os.makedirs(base, exist_ok=True)
    run_checked([bench.tqctl, "keygen", key], "tqctl keygen")
    releases = []
    for name, seed in (("first", 0), ("next", 1)):
        folder = os.path.join(base, name)
        write_release_shape(folder, sources, a.release_files, a.release_size, seed)
        tar = folder + ".tar"
        with tarfile.open(tar, "w") as t:
            t.add(folder, arcname=name)
        releases.append((folder, tar))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(releases[0][0]) for f in fs)
    shape = f"{a.release_files:,} files, {size_text(total)}"

    def publish(folder, version, more=()):
        return [bench.tqctl, "publish", site, "--release", folder, "--version", version, "--key", key,
                *more]

    def zstd(tar):
        return [["zstd", "-q", "-f", "-19", "-T0", "--long=27", tar, "-o", tar + ".zst"]]

    def run(argv, what, refusal=None):
        """Wall time and processor time (user and system, all threads) of one run, and
        whether it ended refused with `refusal` on its standard error."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        refused = done.returncode != 0 and refusal is not None and refusal in done.stderr
        if done.returncode != 0 and not refused:
            fail(f"{what} failed (exit {done.returncode}): {' '.join(argv)}\n{done.stderr[-2000:]}")
        return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), refused

    # One run each: a run of either takes the better part of a minute. The processor
    # time beside the wall time tells what the run cost on a machine others share.
    cases = (
        (f"publishing a release of {shape}, the first", publish(releases[0][0], "1", ("--base-url", "http://127.0.0.1/s")), releases[0][1]),
        (f"publishing the next, every file changed (forms and a patch each)", publish(releases[1][0], "2"), releases[1][1]),
    )
    # The same files again: what is left is the manifest, its signature and the history.
    cases += (("publishing the next again as a new version (forms reused)",
               publish(releases[1][0], "2-again"), releases[1][1]),)
    for i, (case, argv, tar) in enumerate(cases):
        ours, ref = Samples(), Samples()
        settle()
        # A release whose manifest launchers would not read is refused once its forms are
        # made, before anything is switched: timed to there, and the rest left out.
        wall, cpu, refused = run(argv, "tqctl publish", "a launcher reads of one")
        ours.add(wall)
        settle()
        zwall, zcpu, _ = run(zstd(tar)[0], "zstd -19 -T0 --long=27")
        ref.add(zwall)
        clear_path(tar + ".zst")
        note = ", refused at the end: its manifest is over the launchers' limit" if refused else ""
        bench.row(f"{case} (processor {cpu:.0f} s against {zcpu:.0f} s{note})", ours, ref,
                  "zstd -19 -T0 --long=27", 1.5 if i < 2 else None)
        if refused:
            break
    clear_path(base)


def main():
    p = argparse.ArgumentParser(prog="bench/run.sh", description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="small sizes and two runs (16 MiB, 200 files, memory at 1 and 16 MiB); "
                        "checks that everything works, says nothing about speed")
    p.add_argument("--build-dir", default="build", help="the CMake build folder (default: build)")
    p.add_argument("--tqctl", help="the tqctl binary (default: BUILD_DIR/tools/tqctl)")
    p.add_argument("--scratch", help="scratch folder (default: BUILD_DIR/bench-scratch); removed at the end")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    p.add_argument("--big-size", type=parse_size, help="size of the large file (default 1G)")
    p.add_argument("--small-count", type=int, help="number of small files (default 2000)")
    p.add_argument("--small-size", type=parse_size, help="size of each small file (default 16K)")
    p.add_argument("--memory-sizes", help="the two file sizes of the memory case (default 16M,1G)")
    p.add_argument("--runs", type=int, help="runs of each tool per case (default 5)")
    p.add_argument("--delta-size", type=parse_size,
                   help="size of the archive of the delta and resume cases (default 256M)")
    p.add_argument("--rate", help="nginx limit_rate of the delta and resume cases (default 32m)")
    p.add_argument("--pairs-cache", help="where the real releases' packages are kept between runs "
                                         "(default: BUILD_DIR/bench-cache)")
    p.add_argument("--publish-size", type=parse_size,
                   help="size of the file of the publishing case (default 1G)")
    p.add_argument("--release-files", type=int,
                   help="files of the release of the publishing case (default 16874)")
    p.add_argument("--release-size", type=parse_size,
                   help="size of that release (default 935M)")
    p.add_argument("--mixed-count", type=int,
                   help="number of files of mixed sizes, 1 KiB to 4 MiB (default 300)")
    p.add_argument("--rtt", type=float, help="round trip of the far-away cases in ms (default 40)")
    p.add_argument("--latency-count", type=int,
                   help="small files fetched in the far-away cases (default: all of --small-count)")
    p.add_argument("--huge-count", type=int,
                   help="files of the release of many files (default 100000)")
    p.add_argument("--huge-size", type=parse_size,
                   help="size of each of them (default 16K)")
    p.add_argument("--durable-count", type=int,
                   help="files of the fresh install timed against --before-tqctl (default 9500; "
                        "with --only large, else the small set)")
    p.add_argument("--before-tqctl",
                   help="a tqctl to time a fresh install of many small files against (one built "
                        "before installs were flushed), to show what flushing costs")
    p.add_argument("--limit-rate", type=int,
                   help="the speed limit of the speed-limit case in kB/s (default 2000)")
    p.add_argument("--limit-seconds", type=int,
                   help="how long a run of the speed-limit case takes at its limit (default 20)")
    p.add_argument("--only", choices=("far-fresh", "pairs", "speed-limit", "large"),
                   help="run one case alone: far-fresh, the fresh installs of a new player far "
                        "away; pairs, the real releases; speed-limit, a fresh install held to "
                        "--limit-rate; large, the releases of many files")
    p.add_argument("--fail-on-miss", action="store_true", help="exit 2 when a target is missed")
    a = p.parse_args()

    quick = a.quick
    a.big_size = a.big_size or (16 * MIB if quick else GIB)
    a.small_count = a.small_count or (200 if quick else 2000)
    a.small_size = a.small_size or 16 * KIB
    a.huge_count = a.huge_count or (5000 if quick else 100_000)
    a.huge_size = a.huge_size or 16 * KIB
    a.durable_count = a.durable_count or (500 if quick else 9500)
    if a.before_tqctl and not os.access(a.before_tqctl, os.X_OK):
        p.error(f"--before-tqctl {a.before_tqctl} is not an executable")
    a.mixed_count = a.mixed_count or (40 if quick else 300)
    a.rtt = a.rtt or 40.0
    a.latency_count = min(a.latency_count or a.small_count, a.small_count)
    a.runs = a.runs or (2 if quick else 5)
    a.limit_rate = a.limit_rate or 2000
    a.limit_seconds = a.limit_seconds or (2 if quick else 20)
    a.delta_size = a.delta_size or (4 * MIB if quick else 256 * MIB)
    a.rate = a.rate or ("8m" if quick else "32m")
    a.publish_size = a.publish_size or (64 * MIB if quick else GIB)
    a.release_files = a.release_files or (500 if quick else 16874)
    a.release_size = a.release_size or (32 * MIB if quick else 935 * MIB)
    a.memory_sizes = [parse_size(s) for s in (a.memory_sizes or ("1M,16M" if quick else "16M,1G")).split(",")]
    if len(a.memory_sizes) != 2 or a.memory_sizes[0] == a.memory_sizes[1]:
        p.error("--memory-sizes takes two different sizes")
    if a.runs < 1 or a.small_count < 1:
        p.error("--runs and --small-count must be at least 1")

    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = a.build_dir if os.path.isabs(a.build_dir) else os.path.join(os.getcwd(), a.build_dir)
    tqctl = os.path.abspath(a.tqctl) if a.tqctl else os.path.join(build, "tools", "tqctl")
    if not os.access(tqctl, os.X_OK):
        if a.tqctl:
            fail(f"{tqctl} is not an executable")
        if not os.path.isdir(build):
            fail(f"no build folder {build} (configure one with: cmake -S {repo} -B {build} -G Ninja)")
        print("bench: building tqctl", file=sys.stderr)
        subprocess.run(["cmake", "--build", build, "--target", "tqctl"], check=True)

    for tool in ("nginx", "curl", "openssl", "zsync", "zsyncmake", "casync", "zstd", "npm", "tar",
                 "unshare", "gzip", "sha256sum", "xargs"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (Debian packages: nginx-light curl openssl time zsync casync zstd npm)")
    if not os.access("/usr/bin/time", os.X_OK):
        fail("/usr/bin/time is missing (Debian package: time)")

    # A terminated run still stops its nginx and removes its scratch folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    scratch = os.path.abspath(a.scratch or os.path.join(build, "bench-scratch"))
    a.pairs_cache = os.path.abspath(a.pairs_cache or os.path.join(build, "bench-cache"))
    limited = 2 * a.limit_rate * 1000 * a.limit_seconds
    need = (3 * a.big_size + 8 * a.delta_size + a.small_count * a.small_size * 3 + sum(a.memory_sizes) * 2
            + 3 * a.publish_size + 8 * a.release_size + a.mixed_count * 2 * MIB + 2 * GIB + limited
            + a.huge_count * max(a.huge_size, 4 * KIB) * 2 + a.durable_count * a.small_size * 2)
    if a.only == "speed-limit":
        need = limited + 64 * MIB
    if a.only == "large":
        need = a.huge_count * max(a.huge_size, 4 * KIB) * 2 + a.durable_count * a.small_size * 2 + GIB
    # Only a folder this benchmark made is ever emptied.
    marker = os.path.join(scratch, ".tq-bench-scratch")
    if os.path.isdir(scratch) and os.listdir(scratch) and not os.path.exists(marker):
        fail(f"{scratch} exists and was not made by this benchmark; give another --scratch")
    clear_path(scratch)
    os.makedirs(scratch)
    open(marker, "w").close()
    free = shutil.disk_usage(scratch).free
    if free < need:
        shutil.rmtree(scratch)
        fail(f"{scratch} has {free // MIB} MiB free; this run needs about {need // MIB} MiB")

    global STDERR_LOG
    STDERR_LOG = os.path.join(scratch, "stderr.log")
    try:
        failures = Bench(a, tqctl, scratch).run()
    finally:
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    if quick:
        print("bench: quick run; sizes too small for the timings to mean anything", file=sys.stderr)
    elif failures:
        print("bench: targets missed: " + "; ".join(failures), file=sys.stderr)
        if a.fail_on_miss:
            sys.exit(2)


if __name__ == "__main__":
    main()
