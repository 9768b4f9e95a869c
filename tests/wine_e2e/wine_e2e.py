#!/usr/bin/env python3
"""End-to-end runs of the real zelhost.exe and vq.dll under Wine against the Linux `zelhost serve`
on the loopback interface (Wine programs share the machine's sockets).

    wine_e2e.py --case <name> --serve <linux zelhost> --exe <zelhost.exe> --library <vq.dll>
                --wine <wine> --prefix <Wine prefix> [--trials N] [--seed S]

Cases: upgrade, crash-download, crash-install, fail, kill-trials, demo, https, https-refused. Each works
in a folder of its own and exits non-zero with the reason on the first check that fails. The https
cases put an https front (Python's ssl, certificates made with the openssl command line) before
the server; --add-root is the Windows program that puts a CA into the prefix's "ROOT" store.
"""
import argparse
import hashlib
import http.client
import http.server
import ssl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)


class Server:
    """`zelhost serve` with a host configuration and the demo product's 1.0.0 in `folder`."""

    def __init__(self, serve, folder, attempts=3, public_url=None):
        self.config = os.path.join(folder, "host.json")
        command = [serve, "serve", "--rate", "0", "--write-host-config", self.config]
        if public_url:
            command += ["--public-url", public_url]
        self.process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        # The line that says it serves comes once the port is bound; with a public URL, the port
        # it listens on follows.
        self.port = None
        for line in self.process.stdout:
            if line.startswith("listening on 127.0.0.1:"):
                self.port = int(line.rsplit(":", 1)[1])
            if line.startswith("listening on " if public_url else "serving "):
                # Whatever it prints later must not fill the pipe and stop it.
                threading.Thread(target=self.process.stdout.read, daemon=True).start()
                break
        else:
            raise Failed("zelhost serve ended before it served: exit %s" % self.process.wait())
        # Retries a second apart, not ten: the runs wait for them.
        with open(self.config) as f:
            config = json.load(f)
        config["retry"]["periodSeconds"] = 1
        config["retry"]["maxAttempts"] = attempts
        with open(self.config, "w") as f:
            json.dump(config, f)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def make_ca_and_server(folder, name):
    """A CA of its own (a name no other run uses: the prefix's ROOT store keeps what it gets) and a
    server certificate for 127.0.0.1 signed by it."""
    ca, key = os.path.join(folder, name + "-ca.pem"), os.path.join(folder, name + "-ca.key")
    unique = "%s %d %d" % (name, os.getpid(), random.randrange(1 << 30))
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    # RSA keys: with some P-256 keys Wine 8's schannel fails every handshake with Python's ssl
    # (ERROR_WINHTTP_SECURE_CHANNEL_ERROR), about one run in forty.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-days", "30", "-subj", "/CN=vq zelhost.exe test CA " + unique,
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key, "-out", ca], **quiet)
    server_key, csr = os.path.join(folder, name + "-server.key"), os.path.join(folder, name + ".csr")
    server, ext = os.path.join(folder, name + "-server.pem"), os.path.join(folder, name + ".ext")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-keyout", server_key, "-out", csr], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial",
                    "-days", "30", "-extfile", ext, "-out", server], **quiet)
    return ca, server, server_key


class TlsFront:
    """https on 127.0.0.1 in front of the http server: every request goes on to it. The server
    publishes this front's address (serve --public-url), so the signed metadata names it."""

    def __init__(self, certificate, key):
        front = self
        self.upstream_port = None  # set once the server behind it listens

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                upstream = http.client.HTTPConnection("127.0.0.1", front.upstream_port, timeout=60)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() in ("range", "if-range", "accept", "user-agent")}
                upstream.request("GET", self.path, headers=headers)
                answer = upstream.getresponse()
                body = answer.read()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("content-length", "connection", "transfer-encoding", "keep-alive"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                upstream.close()

            def do_HEAD(self):
                upstream = http.client.HTTPConnection("127.0.0.1", front.upstream_port, timeout=60)
                upstream.request("HEAD", self.path)
                answer = upstream.getresponse()
                answer.read()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "keep-alive"):
                        self.send_header(name, value)
                self.end_headers()
                upstream.close()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Host:
    def __init__(self, args, folder, config):
        self.args = args
        self.folder = folder
        self.config = config
        self.env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def command(self, extra):
        return [self.args.wine, self.args.exe, "run", "--config", self.config, "--yes",
                "--library", self.args.library] + extra

    def run(self, extra=(), timeout=120):
        done = subprocess.run(self.command(list(extra)), cwd=self.folder, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout

    def start(self):
        return subprocess.Popen(self.command([]), cwd=self.folder, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def product_version(folder):
    try:
        with open(os.path.join(folder, "product", "VERSION")) as f:
            return f.readline().strip()
    except OSError:
        return ""


def tree_digest(root):
    """Every file's relative path and SHA-256: what the product folder holds."""
    digest = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                digest[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return digest


def leftovers(folder):
    return [name for name in ("product.new", "product.old", "product.trash")
            if os.path.exists(os.path.join(folder, name))]


def expect_upgraded(folder, code, out, reference=None, done_before=False):
    """`done_before`: the run may find the upgrade done already (a kill came after it finished)."""
    check(code == 0, "exit %d, not 0:\n%s" % (code, out))
    check("Result: Demo Product is now at 2.0.0" in out or
          (done_before and "the server offers the one fetched before" in out), "no success line:\n" + out)
    check(product_version(folder) == "2.0.0", "product at %r" % product_version(folder))
    check(not leftovers(folder), "left next to the product: %s" % leftovers(folder))
    check(os.path.exists(os.path.join(folder, "data", "settings.json")), "settings not migrated")
    if reference is not None:
        check(tree_digest(os.path.join(folder, "product")) == reference, "the product's files differ")


def case_upgrade(args, folder, host):
    code, out = host.run()
    expect_upgraded(folder, code, out)
    check(re.search(r"download +done", out), "no download step in the timeline:\n" + out)
    check(os.path.exists(os.path.join(folder, "work", "state.db")), "no store file")
    # Nothing left to do: a second run finds the product current.
    code, again = host.run()
    check(code == 0, "second run: exit %d\n%s" % (code, again))
    check(product_version(folder) == "2.0.0", "second run changed the product")


def crash_then_resume(args, folder, host, point, at_crash):
    code, out = host.run(["--crash-at", point])
    check("crashing here as asked" in out, "no crash at %s:\n%s" % (point, out))
    check(code == 137, "the crash at %s ended with %d, not TerminateProcess's 137:\n%s" % (point, code, out))
    check("Result:" not in out, "a result after the crash:\n" + out)
    at_crash(out)
    code, out = host.run()
    check("continuing" in out.lower() or "continues" in out.lower(),
          "the run after the crash did not continue the stored process:\n" + out)
    expect_upgraded(folder, code, out)


def case_crash_download(args, folder, host):
    def at_crash(out):
        check(product_version(folder) == "1.0.0", "product changed by a crash in the download")

    crash_then_resume(args, folder, host, "download", at_crash)


def case_crash_install(args, folder, host):
    def at_crash(out):
        # Cut off between the two renames: the next start finishes the switch.
        check(product_version(folder) in ("", "1.0.0", "2.0.0"), "a mixed product")

    crash_then_resume(args, folder, host, "install:switch", at_crash)


def case_fail(args, folder, host):
    before = tree_digest(os.path.join(folder, "product"))
    code, out = host.run(["--fail", "install"], timeout=600)
    check(code == 4, "exit %d, not the rolled-back 4:\n%s" % (code, out))
    attempts = sorted(set(re.findall(r"install +attempt (\d) of 3", out)))
    check(attempts == ["1", "2", "3"], "not three install attempts: %s\n%s" % (attempts, out))
    check("rolled back" in out, "no rollback:\n" + out)
    check(product_version(folder) == "1.0.0", "product at %r after the rollback" % product_version(folder))
    check(tree_digest(os.path.join(folder, "product")) == before, "the rollback did not restore 1.0.0")
    check(not leftovers(folder), "left next to the product: %s" % leftovers(folder))


def case_kill_trials(args, folder, host):
    """Runs killed at random moments, each followed by more runs that continue from what the store
    holds. Every run that ends by itself ends at 2.0.0 with exactly the files of a clean upgrade,
    or (when kills used up an activity's attempts) rolled back to exactly the 1.0.0 it started
    from; then the product goes back to 1.0.0 for the next series."""
    rng = random.Random(args.seed)
    pristine = os.path.join(folder, "pristine")
    original = tree_digest(os.path.join(folder, "product"))
    for name in ("product", "data"):
        shutil.copytree(os.path.join(folder, name), os.path.join(pristine, name))

    def reset():
        for name in ("product", "data", "work", "product.new", "product.old", "product.trash"):
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
        for name in ("product", "data"):
            shutil.copytree(os.path.join(pristine, name), os.path.join(folder, name))

    code, out = host.run()
    expect_upgraded(folder, code, out)
    reference = tree_digest(os.path.join(folder, "product"))
    # How long a whole run takes here, so that the kills fall inside runs.
    started = time.monotonic()
    reset()
    code, out = host.run()
    expect_upgraded(folder, code, out, reference)
    span = time.monotonic() - started
    reset()

    kills = completed = 0
    rolled_back = [0]

    def outcome(code, out):
        """A run that ended by itself: upgraded, or rolled back (kills used up an activity's
        attempts), or finding that a killed run had finished one of the two before it died."""
        whole = tree_digest(os.path.join(folder, "product"))
        if code == 4 or (code == 0 and "offers the one fetched before" in out and whole == original):
            check(code != 4 or "rolled back" in out, "exit 4 without a rollback:\n" + out)
            check(whole == original, "the rollback left another 1.0.0")
            check(not leftovers(folder), "left next to the product: %s" % leftovers(folder))
            rolled_back[0] += 1
        else:
            expect_upgraded(folder, code, out, reference, done_before=kills > 0)

    while kills < args.trials:
        process = host.start()
        try:
            process.wait(timeout=rng.uniform(0.05, 1.1) * span)
        except subprocess.TimeoutExpired:
            process.kill()  # the Wine process: the program ends with no clean-up, as terminated
            process.wait()
            process.stdout.close()
            kills += 1
            version = product_version(folder)
            check(version in ("", "1.0.0", "2.0.0"), "kill %d: product at %r" % (kills, version))
            continue
        out = process.stdout.read()
        process.stdout.close()
        try:
            outcome(process.returncode, out)
        except Failed as failure:
            raise Failed("after %d kills: %s" % (kills, failure))
        completed += 1
        reset()
    # The series ends with a run that completes whatever the last kill cut off.
    code, out = host.run()
    outcome(code, out)
    print("%d kills, %d runs ended by themselves between them (%d rolled back)" %
          (kills, completed, rolled_back[0]))


def case_demo(args, folder, host):
    """`zelhost.exe demo` with its own Winsock server: cut off at the install's switch, then the
    run that continues it."""
    demo = os.path.join(folder, "demo")
    os.makedirs(demo)
    command = [args.wine, args.exe, "demo", "--yes", "--retry-period", "1", "--library", args.library]
    crashed = subprocess.run(command + ["--crash-at", "install:switch"], cwd=demo, env=host.env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    check(crashed.returncode == 137 and "crashing here as asked" in crashed.stdout,
          "exit %d, not the crash:\n%s" % (crashed.returncode, crashed.stdout))
    resumed = subprocess.run(command, cwd=demo, env=host.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=240)
    check("continuing it from the stored state" in resumed.stdout, "not continued:\n" + resumed.stdout)
    expect_upgraded(demo, resumed.returncode, resumed.stdout)


def https_front(args, folder, trusted):
    """An https front whose certificate comes from a CA in the prefix's ROOT store (`trusted`) or
    from one that was never put there; the server behind it is started after it."""
    ca, certificate, key = make_ca_and_server(folder, "trusted" if trusted else "outside")
    if trusted:
        env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        added = subprocess.run([args.wine, args.add_root, ca], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        check(added.returncode == 0, "cannot put the CA into ROOT: " + added.stdout)
    return TlsFront(certificate, key)


def case_https(args, folder, host, front):
    try:
        code, out = host.run()
        expect_upgraded(folder, code, out)
        check("downloading " + front.url + "/dist/" in out, "the download did not go over https:\n" + out)
    finally:
        front.stop()


def case_https_refused(args, folder, host, front):
    try:
        before = tree_digest(os.path.join(folder, "product"))
        code, out = host.run()
        check(code == 12, "exit %d, not 12 (no upgrade configuration):\n%s" % (code, out))
        check("Result: Demo Product is now" not in out, "upgraded from an untrusted server:\n" + out)
        check(tree_digest(os.path.join(folder, "product")) == before, "the product changed")
        check(not os.path.exists(os.path.join(folder, "work", "downloads", "distribution.pkg")),
              "a download from an untrusted server")
    finally:
        front.stop()


CASES = {
    "upgrade": case_upgrade,
    "crash-download": case_crash_download,
    "crash-install": case_crash_install,
    "fail": case_fail,
    "kill-trials": case_kill_trials,
    "demo": case_demo,
    "https": case_https,
    "https-refused": case_https_refused,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    for name in ("serve", "exe", "library", "wine", "prefix"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--add-root", default="")
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    # The programs run in the case's folder.
    for name in ("serve", "exe", "library", "prefix", "add_root"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    # A wineserver that outlives each program by a minute (one may run already: exit code 2).
    # Debian's would end whenever no program runs, and a program that starts or ends while it
    # hands over to the next can hang; between two kills no program runs for a moment.
    subprocess.run([args.wine + "server", "-p60"], env=dict(os.environ, WINEPREFIX=args.prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folder = tempfile.mkdtemp(prefix="vq-wine-e2e-")
    server = None
    try:
        # Kills eat into an activity's attempts: more of them, so that most series end upgraded.
        front = https_front(args, folder, args.case == "https") if args.case.startswith("https") else None
        server = Server(args.serve, folder, attempts=10 if args.case == "kill-trials" else 3,
                        public_url=front.url if front else None)
        case = CASES[args.case]
        host = Host(args, folder, server.config)
        if front:
            front.upstream_port = server.port
            case(args, folder, host, front)
        else:
            case(args, folder, host)
        print("%s: passed" % args.case)
        return 0
    except Failed as failure:
        print("%s: FAILED (seed %d): %s" % (args.case, args.seed, failure))
        trace = os.path.join(folder, "work", "trace.log")
        if os.path.exists(trace):
            with open(trace, errors="replace") as f:
                print("the end of %s:\n%s" % (trace, "".join(f.readlines()[-40:])))
        return 1
    except subprocess.TimeoutExpired as failure:
        print("%s: FAILED (seed %d): %s; its output so far:\n%s" % (args.case, args.seed, failure, failure.output))
        return 1
    finally:
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
