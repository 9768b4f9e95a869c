#!/usr/bin/env python3
"""Peak memory of zelhost.exe under Wine upgrading the demo product from a 256 MiB distribution
against the same from a 1 MiB one, both served by the Linux `zelhost serve` on 127.0.0.1. The
figure is the peak resident size of the Wine process that runs zelhost.exe and vq.dll (wait4's
ru_maxrss), the median of a few runs each; the target is the same peak (ratio <= 1.1).

    zelhost_exe_memory.py --serve <linux zelhost> --exe <zelhost.exe> --library <vq.dll>
                          --wine <wine> --prefix <Wine prefix> [--runs N] [--large-mib M]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading


def peak_of_upgrade(args, asset_kib):
    folder = tempfile.mkdtemp(prefix="vq-bench-wine-", dir=args.dir)
    server = subprocess.Popen([args.serve, "serve", "--rate", "0", "--asset-kib", str(asset_kib),
                               "--write-host-config", os.path.join(folder, "host.json")],
                              cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in server.stdout:
            if line.startswith("serving "):
                threading.Thread(target=server.stdout.read, daemon=True).start()
                break
        else:
            raise RuntimeError("zelhost serve ended before it served")
        env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        with open(os.path.join(folder, "run.log"), "w") as log:
            host = subprocess.Popen([args.wine, args.exe, "run", "--config", "host.json", "--yes", "--library",
                                     args.library], cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(host.pid, 0)
            host.returncode = os.waitstatus_to_exitcode(status)
        if host.returncode != 0:
            with open(os.path.join(folder, "run.log")) as log:
                raise RuntimeError("zelhost.exe ended with %d:\n%s" % (host.returncode, log.read()))
        return usage.ru_maxrss / 1024.0  # KiB on Linux
    finally:
        server.send_signal(signal.SIGINT)
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ("serve", "exe", "library", "wine", "prefix"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    for name in ("serve", "exe", "library", "prefix"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    try:
        small = statistics.median(peak_of_upgrade(args, 1024) for _ in range(args.runs))
        large = statistics.median(peak_of_upgrade(args, args.large_mib * 1024) for _ in range(args.runs))
    except RuntimeError as failure:
        print("zelhost_exe_memory: %s" % failure, file=sys.stderr)
        return 1
    name = "peak RSS of zelhost.exe under Wine, %d MiB / 1 MiB distribution" % args.large_mib
    ratio = large / small
    verdict = "PASS" if ratio <= 1.1 else "MISS"
    print("%-58s %12.1f MiB    vs %12.1f MiB    ratio %7.3f  target <= 1.10 %s" %
          (name, large, small, ratio, verdict))
    print("    baseline: the same upgrade from a 1 MiB distribution")
    print("FIGURE|%s|%.3f|<= 1.10|%s" % (name, ratio, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
