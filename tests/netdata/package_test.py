#!/usr/bin/env python3
"""Builds the Debian package with cpack and checks the plugin it installs.

cpack -G DEB runs in the build folder; the package is unpacked with dpkg-deb -x
into a scratch root under the work folder. The plugin must stand there at the
path that the build's plugins directory gives (by default
/usr/libexec/netdata/plugins.d/varnolt.plugin), as the package's only file, with
mode 0755, and it must run: over a bundled report through the stand-in site it
writes its charts, and without any `sh` on its PATH it fails with status 1 and
one diagnostic line.

Exit status: 0 passed, 1 failed, 77 skipped (no dpkg-deb).
"""

import argparse
import glob
import os
import re
import shutil
import stat
import subprocess
import sys

SKIP = 77


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


def cpack_value(build, name):
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        m = re.search(rf'^set\({re.escape(name)} "([^"]*)"\)', f.read(), re.M)
    return m.group(1) if m else None


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace", **kwargs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--cpack", required=True, help="the cpack executable")
    parser.add_argument("--work", required=True, help="scratch folder, emptied first")
    parser.add_argument("--site", required=True, help="the stand-in site folder")
    parser.add_argument("--report", required=True, help="a report that the stand-in lmstat prints")
    args = parser.parse_args()

    if shutil.which("dpkg-deb") is None:
        print("SKIPPED: dpkg-deb is missing")
        return SKIP

    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)
            print("FAIL: " + message, flush=True)
        return condition

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    packages = os.path.join(args.work, "packages")
    built = run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build, "CPackConfig.cmake"),
                 "-B", packages], cwd=args.build)
    print(built.stdout, built.stderr, sep="", end="", flush=True)
    if not expect(built.returncode == 0, f"cpack exited with status {built.returncode}"):
        return 1
    debs = glob.glob(os.path.join(packages, "*.deb"))
    if not expect(len(debs) == 1, f"cpack made {debs}, want one .deb"):
        return 1
    deb = debs[0]

    plugins_dir = cache_value(args.build, "NETDATA_PLUGINS_DIR")
    prefix = cpack_value(args.build, "CPACK_PACKAGING_INSTALL_PREFIX")
    expected = os.path.join(prefix, plugins_dir, "varnolt.plugin")  # an absolute dir stays as it is
    print(f"package {os.path.basename(deb)}, plugin expected at {expected}")

    fields = run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"])
    print(fields.stdout, end="")
    expect(re.search(r"^Package: netdata-plugin-varnolt$", fields.stdout, re.M),
           "package name is not netdata-plugin-varnolt")
    depends = re.search(r"^Depends: (.*)$", fields.stdout, re.M)
    expect(depends and "libc6" in depends.group(1) and "libstdc++6" in depends.group(1),
           "Depends does not name libc6 and libstdc++6")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = [line.split()[-1] for line in listing if not line.startswith("d")]
    expect(files == ["." + expected], f"package files {files}, want only .{expected}")
    expect(any(line.startswith("-rwxr-xr-x") and line.endswith("." + expected) for line in listing),
           f"the package does not give {expected} the mode -rwxr-xr-x: {listing}")

    root = os.path.join(args.work, "root")
    extracted = run(["dpkg-deb", "-x", deb, root])
    if not expect(extracted.returncode == 0, f"dpkg-deb -x failed: {extracted.stderr}"):
        return 1
    plugin = root + expected
    if not expect(os.path.isfile(plugin), f"{expected} is not in the unpacked package"):
        return 1
    mode = stat.S_IMODE(os.stat(plugin).st_mode)
    expect(mode == 0o755, f"{expected} has mode {mode:04o}, want 0755")

    # The installed plugin runs: over the report through the stand-in site...
    empty = os.path.join(args.work, "empty")
    os.makedirs(empty)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOLT_")}
    env.update(PATH=os.path.join(os.path.abspath(args.site), "bin") + ":/usr/bin:/bin",
               VARNOLT_LMSTAT_REPORT=os.path.abspath(args.report))
    ran = run([plugin], env=env, cwd=empty, timeout=60)
    charts = [line for line in ran.stdout.splitlines() if line.startswith("CHART license.")]
    expect(ran.returncode == 0, f"over the report the plugin exited {ran.returncode}: {ran.stderr}")
    expect(len(charts) == 2 and ran.stdout.endswith("END\n\n"),
           f"over the two-server report the plugin wrote {len(charts)} charts")
    expect(ran.stderr == "", f"over the report the plugin wrote on stderr: {ran.stderr!r}")

    # ...and with no sh to be found it fails with one diagnostic line.
    env["PATH"] = empty
    ran = run([plugin], env=env, cwd=empty, timeout=60)
    expect(ran.returncode == 1, f"without sh the plugin exited {ran.returncode}, want 1")
    expect(ran.stdout == "", f"without sh the plugin wrote on stdout: {ran.stdout!r}")
    expect(ran.stderr.count("\n") == 1 and ran.stderr.endswith("\n"),
           f"without sh the plugin wrote {ran.stderr!r} on stderr, want one line")

    print("package: " + ("passed" if not failures else f"{len(failures)} check(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
