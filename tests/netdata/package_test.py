#!/usr/bin/env python3
"""The Debian package that cpack makes, checked as a file and by lintian.

  package_test.py build    --build B --cpack C --out D
      cpack -G DEB in the build folder B, the one .deb into folder D (emptied first).
  package_test.py contents --deb-dir D --work W --site S --report R --version V
                           --maintainer M [--hardened]
      the control fields; the file list (the plugin in /usr/libexec/netdata/plugins.d,
      a relative link to it in /usr/lib/netdata/plugins.d, the copyright file, the
      Debian changelog, lintian's overrides, nothing else); unpacked with dpkg-deb -x
      into W: the link leads to the plugin, and the plugin runs through it, over the
      report R through the stand-in site S and without any sh. With --hardened, the
      plugin is stripped and carries the stack protector, RELRO and immediate binding.
  package_test.py lintian  --deb-dir D
      lintian, errors, warnings and informational tags shown: any tag fails.

Exit status: 0 passed, 1 failed, 77 skipped (no dpkg-deb, no lintian).
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys

SKIP = 77
PACKAGE = "netdata-plugin-varnolt"
PLUGIN = "/usr/libexec/netdata/plugins.d/varnolt.plugin"
LINK = "/usr/lib/netdata/plugins.d/varnolt.plugin"
LINK_TARGET = "../../../libexec/netdata/plugins.d/varnolt.plugin"
DOC = f"/usr/share/doc/{PACKAGE}"
FILES = {  # path in the package: the first letter of its mode in dpkg-deb -c
    PLUGIN: "-", LINK: "l",
    f"{DOC}/copyright": "-", f"{DOC}/changelog.Debian.gz": "-",
    f"/usr/share/lintian/overrides/{PACKAGE}": "-",
}


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace", **kwargs)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAIL: " + message, flush=True)
        return condition

    def status(self, what):
        print(f"{what}: " + ("passed" if not self.failures else
                             f"{len(self.failures)} check(s) failed"))
        return 1 if self.failures else 0


def the_deb(deb_dir):
    debs = glob.glob(os.path.join(deb_dir, "*.deb"))
    if len(debs) != 1:
        print(f"FAIL: {deb_dir} holds {debs}, want one .deb (the package.build test makes it)")
        return None
    return debs[0]


def build(args):
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    built = run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build, "CPackConfig.cmake"),
                 "-B", args.out], cwd=args.build)
    print(built.stdout, built.stderr, sep="", end="", flush=True)
    if built.returncode != 0:
        print(f"FAIL: cpack exited with status {built.returncode}")
        return 1
    # cpack leaves its staging folder next to the package.
    shutil.rmtree(os.path.join(args.out, "_CPack_Packages"), ignore_errors=True)
    return 0 if the_deb(args.out) else 1


def control_fields(deb):
    text = run(["dpkg-deb", "-f", deb]).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def check_fields(c, deb, args):
    fields = control_fields(deb)
    print("\n".join(f"{k}: {v}" for k, v in fields.items()))
    c.expect(fields.get("Package") == PACKAGE, f"Package {fields.get('Package')!r}")
    c.expect(fields.get("Version") == args.version,
             f"Version {fields.get('Version')!r}, want {args.version!r}")
    c.expect(fields.get("Maintainer") == args.maintainer,
             f"Maintainer {fields.get('Maintainer')!r}, want {args.maintainer!r}")
    depends = fields.get("Depends", "")
    c.expect("libc6" in depends and "libstdc++6" in depends,
             f"Depends {depends!r} does not name libc6 and libstdc++6")
    # Synopsis, then a long description whose every line is one space and text:
    # a paragraph that apt and dpkg may wrap (two spaces would mean verbatim).
    synopsis, _, long_part = fields.get("Description", "").partition("\n")
    c.expect(synopsis and len(synopsis) <= 80, f"Description synopsis {synopsis!r}")
    long_lines = long_part.splitlines()
    c.expect(len(long_lines) >= 2, "the Description has no long part")
    for line in long_lines:
        c.expect(re.fullmatch(r" \S.*", line) and len(line) <= 80,
                 f"Description line {line!r} is not one space and text within 80 columns")


def check_files(c, deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    found = {}
    for line in listing:
        if line.startswith("d"):
            continue
        path = line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
        found[path] = line
    c.expect(set(found) == set(FILES), f"package files {sorted(found)}, want {sorted(FILES)}")
    for path, kind in FILES.items():
        line = found.get(path, "")
        c.expect(line.startswith(kind), f"{path} is not of kind {kind!r}: {line!r}")
    c.expect(found.get(PLUGIN, "").startswith("-rwxr-xr-x"), f"{PLUGIN} mode: {found.get(PLUGIN)}")
    c.expect(found.get(LINK, "").endswith(f" -> {LINK_TARGET}"),
             f"{LINK} does not link to {LINK_TARGET}: {found.get(LINK)}")
    for path, line in found.items():
        c.expect(" root/root " in line, f"{path} is not owned by root/root: {line}")


def check_docs(c, root, version):
    with open(root + DOC + "/copyright") as f:
        copyright_text = f.read()
    c.expect(copyright_text.startswith(
                 "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
             "copyright is not in the machine-readable format")
    c.expect("/usr/share/common-licenses/GPL-3" in copyright_text,
             "copyright does not refer to /usr/share/common-licenses/GPL-3")
    with open(root + DOC + "/changelog.Debian.gz", "rb") as f:
        raw = f.read()
    # gzip -n: no file name (flag bit 3) and no time stamp (bytes 4 to 7).
    c.expect(raw[:2] == b"\x1f\x8b" and not raw[3] & 0x08 and raw[4:8] == b"\0\0\0\0",
             "changelog.Debian.gz carries a file name or a time stamp")
    first = gzip.decompress(raw).decode().splitlines()[0]
    c.expect(first.startswith(f"{PACKAGE} ({version}) "),
             f"the changelog's first entry is {first!r}, want {PACKAGE} ({version})")


def check_hardening(c, plugin):
    sections = run(["readelf", "-SW", plugin]).stdout
    c.expect(".symtab" not in sections and ".comment" not in sections,
             "the plugin is not stripped of its symbol table and .comment")
    c.expect("GNU_RELRO" in run(["readelf", "-lW", plugin]).stdout, "the plugin has no RELRO")
    dynamic = run(["readelf", "-dW", plugin]).stdout
    c.expect(re.search(r"\(BIND_NOW\)|\(FLAGS_1\).*\bNOW\b", dynamic),
             "the plugin does not bind immediately (-z now)")
    c.expect("__stack_chk_fail" in run(["readelf", "--dyn-syms", "-W", plugin]).stdout,
             "the plugin has no stack protector")


def check_runs(c, plugin, work, site, report):
    """The plugin runs at the path netdata starts it from."""
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOLT_")}
    env.update(PATH=os.path.join(os.path.abspath(site), "bin") + ":/usr/bin:/bin",
               VARNOLT_LMSTAT_REPORT=os.path.abspath(report))
    ran = run([plugin], env=env, cwd=empty, timeout=60)
    charts = [line for line in ran.stdout.splitlines() if line.startswith("CHART license.")]
    c.expect(ran.returncode == 0, f"over the report the plugin exited {ran.returncode}: {ran.stderr}")
    c.expect(len(charts) == 2 and ran.stdout.endswith("END\n\n"),
             f"over the two-server report the plugin wrote {len(charts)} charts")
    c.expect(ran.stderr == "", f"over the report the plugin wrote on stderr: {ran.stderr!r}")

    # With no sh to be found it fails with one diagnostic line.
    env["PATH"] = empty
    ran = run([plugin], env=env, cwd=empty, timeout=60)
    c.expect(ran.returncode == 1, f"without sh the plugin exited {ran.returncode}, want 1")
    c.expect(ran.stdout == "", f"without sh the plugin wrote on stdout: {ran.stdout!r}")
    c.expect(ran.stderr.count("\n") == 1 and ran.stderr.endswith("\n"),
             f"without sh the plugin wrote {ran.stderr!r} on stderr, want one line")


def contents(args):
    if shutil.which("dpkg-deb") is None:
        print("SKIPPED: dpkg-deb is missing")
        return SKIP
    deb = the_deb(args.deb_dir)
    if deb is None:
        return 1
    print(f"package {os.path.basename(deb)}")
    c = Checks()
    check_fields(c, deb, args)
    check_files(c, deb)

    shutil.rmtree(args.work, ignore_errors=True)
    root = os.path.join(args.work, "root")
    os.makedirs(root)
    extracted = run(["dpkg-deb", "-x", deb, root])
    if not c.expect(extracted.returncode == 0, f"dpkg-deb -x failed: {extracted.stderr}"):
        return c.status("contents")
    plugin, link = root + PLUGIN, root + LINK
    if not c.expect(os.path.isfile(plugin) and os.path.islink(link),
                    f"{PLUGIN} or {LINK} is not in the unpacked package"):
        return c.status("contents")
    c.expect(os.path.realpath(link) == os.path.realpath(plugin),
             f"{LINK} leads to {os.path.realpath(link)}, not to the plugin")
    mode = stat.S_IMODE(os.stat(plugin).st_mode)
    c.expect(mode == 0o755, f"{PLUGIN} has mode {mode:04o}, want 0755")
    check_docs(c, root, args.version)
    if args.hardened:
        check_hardening(c, plugin)
    check_runs(c, link, args.work, args.site, args.report)
    return c.status("contents")


def lintian(args):
    if shutil.which("lintian") is None:
        print("SKIPPED: lintian is missing (Debian: apt-get install lintian)")
        return SKIP
    deb = the_deb(args.deb_dir)
    if deb is None:
        return 1
    version = run(["lintian", "--version"]).stdout.strip()
    ran = run(["lintian", "--display-info", "--fail-on", "error,warning,info", deb], timeout=600)
    print(f"{version} on {os.path.basename(deb)}:")
    print(ran.stdout or "(no tags)", end="" if ran.stdout else "\n")
    # lintian warns on standard error when it runs as root; that is not about the package.
    stderr = [line for line in ran.stderr.splitlines()
              if line.strip() and "running with root privileges" not in line]
    print("\n".join(stderr))
    c = Checks()
    c.expect(ran.returncode == 0, f"lintian exited with status {ran.returncode}")
    c.expect(ran.stdout.strip() == "", "lintian reported tags")
    c.expect(not stderr, "lintian wrote on standard error")
    return c.status("lintian")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="step", required=True)
    p = sub.add_parser("build")
    p.add_argument("--build", required=True, help="the build folder")
    p.add_argument("--cpack", required=True, help="the cpack executable")
    p.add_argument("--out", required=True, help="folder for the package, emptied first")
    p = sub.add_parser("contents")
    p.add_argument("--deb-dir", required=True)
    p.add_argument("--work", required=True, help="scratch folder, emptied first")
    p.add_argument("--site", required=True, help="the stand-in site folder")
    p.add_argument("--report", required=True, help="a report that the stand-in lmstat prints")
    p.add_argument("--version", required=True, help="the package version")
    p.add_argument("--maintainer", required=True, help="the Maintainer field")
    p.add_argument("--hardened", action="store_true", help="a hardened release build")
    p = sub.add_parser("lintian")
    p.add_argument("--deb-dir", required=True)
    args = parser.parse_args()
    return {"build": build, "contents": contents, "lintian": lintian}[args.step](args)


if __name__ == "__main__":
    sys.exit(main())
