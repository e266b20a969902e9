#!/usr/bin/env python3
"""The build for installing: -DBUILD_TESTING=OFF, and what happens without GoogleTest.

Scratch builds of the source tree, in a work folder, with GoogleTest and Google
Benchmark hidden from CMake (CMAKE_DISABLE_FIND_PACKAGE_*):

  plugin-only  -DBUILD_TESTING=OFF -DNETDATA_PLUGINS_DIR=/etc/netdata/custom-plugins.d:
               configuring and building work, and build only varnolt.plugin;
               `cmake --install --strip` puts a stripped plugin into that folder and
               nothing else; cpack's package keeps its fixed layout all the same.
  no-gtest     tests on: configuring stops with one error that names the package
               to install and the switch that builds without tests.

Exit status: 0 passed, 1 failed, 77 skipped (no dpkg-deb for the package step).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

CUSTOM_DIR = "/etc/netdata/custom-plugins.d"
PACKAGED = {"/usr/libexec/netdata/plugins.d/varnolt.plugin",
            "/usr/lib/netdata/plugins.d/varnolt.plugin"}


def run(command, **kwargs):
    print("running: " + " ".join(command), flush=True)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", **kwargs)


def executables(folder):
    """The ELF executables built in folder, outside CMake's own CMakeFiles."""
    found = set()
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "CMakeFiles" and not d.startswith("_CPack")]
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.access(path, os.X_OK):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.add(os.path.relpath(path, folder))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True, help="scratch folder, emptied first")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--cxx", required=True, help="the C++ compiler")
    args = parser.parse_args()

    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)
            print("FAIL: " + message, flush=True)
        return condition

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    common = ["-S", args.source, "-G", args.generator, f"-DCMAKE_CXX_COMPILER={args.cxx}",
              "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
              "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]

    # plugin-only
    build = os.path.join(args.work, "plugin-only")
    configured = run([args.cmake, *common, "-B", build, "-DBUILD_TESTING=OFF",
                      f"-DNETDATA_PLUGINS_DIR={CUSTOM_DIR}"])
    if expect(configured.returncode == 0,
              f"configuring with -DBUILD_TESTING=OFF failed:\n{configured.stdout}"):
        built = run([args.cmake, "--build", build])
        if expect(built.returncode == 0, f"building failed:\n{built.stdout}"):
            made = executables(build)
            expect(made == {"varnolt.plugin"}, f"the build made {sorted(made)}, want varnolt.plugin alone")

            root = os.path.join(args.work, "root")
            env = dict(os.environ, DESTDIR=root)
            done = run([args.cmake, "--install", build, "--prefix", "/usr", "--strip"], env=env)
            expect(done.returncode == 0, f"cmake --install failed:\n{done.stdout}")
            files = {"/" + os.path.relpath(os.path.join(r, n), root)
                     for r, _, names in os.walk(root) for n in names}
            plugin = f"{CUSTOM_DIR}/varnolt.plugin"
            expect(files == {plugin}, f"cmake --install put {sorted(files)}, want {plugin} alone")
            if plugin in files:
                sections = subprocess.run(["readelf", "-SW", root + plugin], stdout=subprocess.PIPE,
                                          text=True).stdout
                expect(".symtab" not in sections, "cmake --install --strip left the symbol table")

            if shutil.which("dpkg-deb") is None:
                print("SKIPPED (package step): dpkg-deb is missing")
            else:
                out = os.path.join(args.work, "packages")
                packed = run([args.cpack, "-G", "DEB", "-B", out], cwd=build)
                if expect(packed.returncode == 0, f"cpack failed:\n{packed.stdout}"):
                    deb = [n for n in os.listdir(out) if n.endswith(".deb")]
                    listing = subprocess.run(["dpkg-deb", "-c", os.path.join(out, deb[0])],
                                             stdout=subprocess.PIPE, text=True).stdout
                    paths = {line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
                             for line in listing.splitlines() if not line.startswith("d")}
                    expect(PACKAGED <= paths and not any(p.startswith("/etc/") for p in paths),
                           f"with NETDATA_PLUGINS_DIR={CUSTOM_DIR} the package holds {sorted(paths)}")

    # no-gtest
    build = os.path.join(args.work, "no-gtest")
    configured = run([args.cmake, *common, "-B", build, "-DBUILD_TESTING=ON"])
    print(configured.stdout)
    errors = re.findall(r"^CMake Error.*?(?=^CMake |^-- Configuring incomplete|\Z)",
                        configured.stdout, re.M | re.S)
    expect(configured.returncode != 0, "configuring with tests on and without GoogleTest succeeded")
    expect(len(errors) == 1, f"{len(errors)} CMake errors, want one")
    text = " ".join(" ".join(errors).split())
    expect("libgtest-dev" in text and "-DBUILD_TESTING=OFF" in text,
           "the error does not name libgtest-dev and -DBUILD_TESTING=OFF")

    print("build: " + ("passed" if not failures else f"{len(failures)} check(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
