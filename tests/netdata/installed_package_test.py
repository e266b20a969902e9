#!/usr/bin/env python3
"""Installs the Debian package with dpkg -i, runs it under netdata, removes it again.

The package goes onto this system (so the test needs root), and two private agents
(agent.py) run what netdata finds in the system's plugin folders:

  default-folders
           a netdata.conf without [directories] plugins, so netdata scans its
           default folders; Debian's netdata: /usr/lib/netdata/plugins.d and
           /etc/netdata/custom-plugins.d. netdata must start the plugin through
           the package's link in /usr/lib/netdata/plugins.d and hold the charts of
           the bundled two-server report, as in netdata_agent_test.py.
  both-folders
           /usr/lib/netdata/plugins.d, /usr/libexec/netdata/plugins.d and
           /etc/netdata/custom-plugins.d scanned, every second: netdata must start
           the plugin once per update every, always from the first of them, and
           the status command must run once per start.

Then dpkg -r removes the package, which must leave neither the plugin nor its link.
A netdata service that runs on this system while the package is installed sees the
plugin too.

Exit status: 0 passed, 1 failed, 77 skipped (not root, no dpkg, netdata is not
installed, or the package is installed already).
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

from agent import (Agent, Checks, PLUGIN_UPDATE_EVERY, SKIP, check_report_agent, find_netdata,
                   load_expected, log, netdata_version, run_agents, wait_until)

PACKAGE = "netdata-plugin-varnolt"
PLUGIN = "/usr/libexec/netdata/plugins.d/varnolt.plugin"
LINK = "/usr/lib/netdata/plugins.d/varnolt.plugin"
BOTH_FOLDERS = ["/usr/lib/netdata/plugins.d", "/usr/libexec/netdata/plugins.d",
                "/etc/netdata/custom-plugins.d"]
DPKG_LOCK_BOUND = 300.0  # seconds to wait while another dpkg or apt holds the lock
CYCLES = 3               # update-every periods that the both-folders agent is watched


def dpkg(*args):
    """dpkg with the arguments; waits while another package tool holds dpkg's lock."""
    deadline = time.monotonic() + DPKG_LOCK_BOUND
    while True:
        ran = subprocess.run(["dpkg", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
        if ran.returncode == 0 or "lock" not in ran.stdout or time.monotonic() > deadline:
            log(f"dpkg {' '.join(args)}: status {ran.returncode}\n{ran.stdout.rstrip()}")
            return ran.returncode
        time.sleep(2.0)


def installed():
    ran = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return ran.returncode == 0 and "installed" in ran.stdout.split()


def check_default_folders(agent, expected):
    checks = check_report_agent(agent, expected)
    starts = agent.plugin_starts()
    checks.expect(starts and all(path == LINK for path in starts),
                  f"netdata started the plugin from {sorted(set(starts))}, want {LINK}")
    return checks


def check_both_folders(agent):
    checks = Checks(agent.name)
    if not checks.expect(wait_until(agent, agent.plugin_starts, "the plugin's first start"),
                         "netdata did not start the plugin"):
        return checks
    watched = CYCLES * PLUGIN_UPDATE_EVERY + 2
    time.sleep(watched)
    starts, runs = agent.plugin_starts(), agent.lmstat_runs()
    log(f"[{agent.name}] {len(starts)} starts and {runs} lmstat runs in about {watched} s "
        f"after the first start, update every {PLUGIN_UPDATE_EVERY} s")
    checks.expect(set(starts) == {LINK}, f"netdata started the plugin from {sorted(set(starts))}, "
                                         f"want {LINK} alone, the first folder's")
    checks.expect(2 <= len(starts) <= 1 + watched // PLUGIN_UPDATE_EVERY,
                  f"{len(starts)} starts in {watched} s, want one per {PLUGIN_UPDATE_EVERY} s")
    checks.expect(runs == len(starts), f"{runs} lmstat runs for {len(starts)} starts")
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb-dir", required=True, help="the folder with the one .deb")
    parser.add_argument("--site", required=True, help="the stand-in site folder (bin/sh, bin/lmstat)")
    parser.add_argument("--expected", required=True, help="JSON file: report and charts it must give")
    parser.add_argument("--logs", help="folder that keeps the agents' error.log files")
    args = parser.parse_args()

    if os.geteuid() != 0:
        log("SKIPPED: installing the package with dpkg -i needs root")
        return SKIP
    if shutil.which("dpkg") is None:
        log("SKIPPED: dpkg is missing")
        return SKIP
    netdata = find_netdata()
    if netdata is None:
        log("SKIPPED: netdata is not installed (Debian: apt-get install netdata)")
        return SKIP
    if installed():
        log(f"SKIPPED: {PACKAGE} is installed already; this test installs and removes it itself")
        return SKIP
    debs = glob.glob(os.path.join(args.deb_dir, "*.deb"))
    if len(debs) != 1:
        log(f"FAIL: {args.deb_dir} holds {debs}, want one .deb (the package.build test makes it)")
        return 1
    log(f"using {netdata} ({netdata_version(netdata)}), package {os.path.basename(debs[0])}")
    expected, report = load_expected(args.expected)

    if dpkg("-i", debs[0]) != 0:
        log("FAIL: dpkg -i failed")
        dpkg("-r", PACKAGE)
        return 1
    status = 1
    try:
        setup = Checks("installed")
        setup.expect(os.path.isfile(PLUGIN) and os.access(PLUGIN, os.X_OK),
                     f"{PLUGIN} is not an executable file")
        setup.expect(os.path.islink(LINK) and os.path.realpath(LINK) == PLUGIN,
                     f"{LINK} is not a link to {PLUGIN}")
        files = {"VARNOLT_LMSTAT_REPORT": report}
        lmstat = {"VARNOLT_LMSTAT_STATUS": "0"}
        agents = []
        try:
            default_agent = Agent("default-folders", netdata, args.site, files, lmstat)
            agents.append(default_agent)
            both_agent = Agent("both-folders", netdata, args.site, files, lmstat,
                               plugins_dirs=BOTH_FOLDERS, rescan_every=1)
            agents.append(both_agent)
        except BaseException:
            for agent in agents:
                agent.remove()
            raise
        status = run_agents(agents, lambda: [
            setup, check_both_folders(both_agent), check_default_folders(default_agent, expected),
        ], args.logs)
    finally:
        if dpkg("-r", PACKAGE) != 0:
            log("FAIL: dpkg -r failed")
            status = 1
        left = [path for path in (PLUGIN, LINK) if os.path.lexists(path)]
        if left:
            log(f"FAIL: dpkg -r left {left}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
