"""A new player far away: fresh installs through the delaying proxy, over plain http and
over https with HTTP/2 (nginx with a certificate made for the run), against the best a
peer does with the same files: one tar.zst stream through `curl | zstd -d | tar -x` for a
mod-like tree of real published files, `curl --parallel` (its defaults) for many small
files, `curl | zstd -d` for one large file. Used by bench/bench.py; see bench/README.md.
"""

import os
import subprocess
import tarfile

KIB = 1024
MIB = 1024 * KIB

# The mod-like tree: sprites (thousands of small images and a few sheets), text tables
# and code, JSON data and a native library, from published npm packages.
TREE_PACKAGES = (
    ("emoji-datasource-twitter", "15.1.2"),
    ("typescript", "5.4.5"),
    ("@mdn/browser-compat-data", "5.5.21"),
    ("@esbuild/linux-x64", "0.20.2"),
)
QUICK_TREE_PACKAGES = TREE_PACKAGES[1:]
# The one large file: a native program.
LARGE_FILE = ("@oven/bun-linux-x64", "1.1.21", "package/bin/bun")
QUICK_LARGE_FILE = ("@esbuild/linux-x64", "0.20.2", "package/bin/esbuild")
# The level both sides compress at: the tree's stream and the release's forms alike.
LEVEL = "9"


def unpack_package(cache, package, version, into, run_checked):
    """All regular files of the npm package, under `into`/<package name>."""
    os.makedirs(cache, exist_ok=True)
    name = package.lstrip("@").replace("/", "-") + f"-{version}.tgz"
    tgz = os.path.join(cache, name)
    if not os.path.exists(tgz):
        run_checked(["npm", "pack", "--silent", f"{package}@{version}"], "npm pack", cwd=cache)
    target = os.path.join(into, package.lstrip("@").replace("/", "-"))
    with tarfile.open(tgz) as t:
        for info in t.getmembers():
            # A package is data: only regular files, under their own names.
            if not info.isfile() or not info.name.startswith("package/") or ".." in info.name:
                continue
            out = os.path.join(target, info.name[len("package/"):])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with t.extractfile(info) as src, open(out, "wb") as dst:
                dst.write(src.read())


def make_certificate(folder, run_checked):
    """A certificate for 127.0.0.1, its own issuer, which the clients are told to trust."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
                "openssl req")
    return key, cert


def trusting(cert, argv):
    """`argv` run where the system's certificate bundle is `cert` alone: a mount namespace
    of its own, so that nothing outside the command sees it."""
    return ["unshare", "-m", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', cert] + argv


class FarFresh:
    def __init__(self, bench, nginx_class, proxy_class):
        self.b = bench
        self.a = bench.args
        self.Nginx = nginx_class
        self.Proxy = proxy_class
        self.root = os.path.join(bench.scratch, "far-www")
        self.rows = []

    def publish(self, name, placeholder):
        """The release folder `name` published with its chunks, compressed forms and packs
        under `placeholder`, which each host's manifest replaces with its address."""
        folder = os.path.join(self.root, name)
        out = os.path.join(self.root, "manifests", name + ".json")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        self.b.run_checked_cmd([self.b.tqctl, "manifest", folder, "--base-url", f"{placeholder}/{name}",
                                "--chunks", os.path.join(self.root, name + "-chunks"),
                                "--chunks-base-url", f"{placeholder}/{name}-chunks",
                                "--compression-level", LEVEL, "--version", "bench-1", "--output", out],
                               "tqctl manifest")
        with open(out) as f:
            return f.read()

    def run(self):
        a, b = self.a, self.b
        placeholder = "http://127.0.0.1:9"
        os.makedirs(self.root, exist_ok=True)
        tree = os.path.join(self.root, "tree")
        for package, version in (QUICK_TREE_PACKAGES if a.quick else TREE_PACKAGES):
            unpack_package(a.pairs_cache, package, version, tree, b.run_checked_cmd)
        files = [os.path.join(r, n) for r, _, names in os.walk(tree) for n in names]
        tree_size = sum(os.path.getsize(f) for f in files)
        b.run_checked_cmd(["sh", "-c", f'tar -C "$0" -cf - . | zstd -q -{LEVEL} --long -T0 -o "$1"',
                           tree, os.path.join(self.root, "tree.tar.zst")], "tar | zstd")
        small = os.path.join(self.root, "small")
        b.make_small(small)
        package, version, member = QUICK_LARGE_FILE if a.quick else LARGE_FILE
        large_dir = os.path.join(self.root, "large")
        unpack_package(a.pairs_cache, package, version, os.path.join(self.root, "large-pkg"), b.run_checked_cmd)
        os.makedirs(large_dir, exist_ok=True)
        large_src = os.path.join(self.root, "large-pkg", package.lstrip("@").replace("/", "-"),
                                 member[len("package/"):])
        os.replace(large_src, os.path.join(large_dir, os.path.basename(member)))
        texts = {name: self.publish(name, placeholder) for name in ("tree", "small", "large")}

        key, cert = make_certificate(self.root, b.run_checked_cmd)
        plain = self.Nginx(os.path.join(b.scratch, "far-plain"), self.root)
        tls = self.Nginx(os.path.join(b.scratch, "far-tls"), self.root, tls=(cert, key))
        plain.start()
        tls.start()
        proxies = []
        try:
            for label, server in (("http", plain), ("https, HTTP/2", tls)):
                proxy = self.Proxy(server.port, a.rtt)
                proxies.append(proxy)
                base = f"{'https' if server.tls else 'http'}://127.0.0.1:{proxy.port}"
                self.cases(label, base, cert if server.tls else None, texts, placeholder, tree_size, len(files))
        finally:
            for p in proxies:
                p.stop()
            plain.stop()
            tls.stop()
        return self.rows

    def cases(self, label, base, cert, texts, placeholder, tree_size, tree_files):
        a, b = self.a, self.b
        tag = "tls" if cert else "plain"
        urls = {}
        for name, text in texts.items():
            path = os.path.join(self.root, "manifests", f"{name}-{tag}.json")
            with open(path, "w") as f:
                f.write(text.replace(placeholder, base))
            urls[name] = f"{base}/manifests/{name}-{tag}.json"
        tq = (lambda argv: trusting(cert, argv)) if cert else (lambda argv: argv)
        curl = ["curl", "-sS", "--fail"] + (["--cacert", cert] if cert else [])
        out = os.path.join(b.scratch, "far-out")
        game = b.game_dir("far-fresh")
        mod = os.path.join(game, "TarnquillD2")

        def update(name):
            return tq([b.tqctl, "update", game, "--manifest-url", urls[name]])

        # The tree against one tar.zst stream of the same files.
        tar = ["sh", "-c", '"$@" "$0" | zstd -q -d | tar -x -C "$OUT"', f"{base}/tree.tar.zst"] + curl
        os.makedirs(out, exist_ok=True)
        env_out = dict(os.environ, OUT=out)
        b.check_update_argv(update("tree"), game)
        s = b.compare_env({"tqctl": (update("tree"), mod, None),
                           "tar": (tar, out, env_out)}, min(a.runs, 3))
        self.row(f"mod-like tree, {tree_files:,} files, {tree_size / MIB:.0f} MiB, {a.rtt:g} ms, {label}",
                 s["tqctl"], s["tar"], "curl \\| zstd -d \\| tar -x, one tar.zst", 1.3)

        # Many small files against curl --parallel, its defaults.
        manifest_files = b.small_files()
        config = os.path.join(b.scratch, f"far-small-{tag}.conf")
        with open(config, "w") as f:
            for path in manifest_files:
                f.write(f'url = "{base}/small/{path}"\noutput = "{os.path.join(out, path)}"\n')
        parallel = curl + ["--create-dirs", "--parallel", "-K", config]
        b.check_update_argv(update("small"), game)
        s = b.compare_env({"tqctl": (update("small"), mod, None),
                           "curl": (parallel, out, None)}, min(a.runs, 3))
        self.row(f"{len(manifest_files):,} × {a.small_size // KIB} KiB, {a.rtt:g} ms, {label}",
                 s["tqctl"], s["curl"], "curl --parallel", 1.3)

        # One large file against curl | zstd -d of its smallest compressed form.
        import json
        entry = json.loads(texts["large"])["files"][0]
        form = min((f for f in (entry.get("zstd"), entry.get("frames")) if f), key=lambda f: f["size"])
        form_url = form["url"].replace(placeholder, base)
        one = os.path.join(out, "large.bin")
        pipe = ["sh", "-c", '"$@" "$0" | zstd -q -d -o "$OUT1"', form_url] + curl
        b.check_update_argv(update("large"), game)
        s = b.compare_env({"tqctl": (update("large"), mod, None),
                           "pipe": (pipe, out, dict(os.environ, OUT1=one))}, a.runs)
        limit = a.rtt / 1000 + 1.1 * s["pipe"].median
        ratio = s["tqctl"].median / s["pipe"].median
        ok = None if a.quick else s["tqctl"].median <= limit
        self.rows.append((f"one file of {entry['size'] / MIB:.1f} MiB, {a.rtt:g} ms, {label}",
                          s["tqctl"].text(), s["pipe"].text(), "curl \\| zstd -d", f"{ratio:.2f}×",
                          f"≤ one round trip + 1.10× ({limit:.3f} s)", ok))
        if ok is False:
            b.failures.append(self.rows[-1][0])
        b.clear(game)
        b.clear(out)

    def row(self, case, tq, ref, ref_name, target):
        self.b.row(case, tq, ref, ref_name, target, self.rows)
