#!/usr/bin/env python3
"""Runs varnolt.plugin under a private netdata agent and checks what the agent holds.

Three agents run side by side (agent.py), each running a copy of the built plugin
from a plugins folder of its own:

  report   the status command prints the bundled two-server report; netdata must
           hold one chart per server with the plugin's attributes, its dimensions
           in the plugin's order, the issued and used counts, and gaps (null) for
           the counts that the report does not give.
  failure  the status command exits 1 with nothing on its standard error, so the
           plugin writes an empty line and exits 1; netdata must disable the
           plugin and hold no chart of it.
  failure-text
           the status command exits 1 with an error text, which the plugin copies
           to its standard output. netdata stops reading at the first line it does
           not know; it disabled the release build's plugin in every measured run.
           The sanitizer build, still exiting then, was ended with SIGTERM, which
           netdata takes for a success without data: it starts the plugin again
           only after ten times its update every. The check accepts both. Either
           way netdata must hold no chart of the plugin, must not start it again
           at once, and the error text must not reach netdata's error.log (it is
           on standard output).

netdata stores the first point of a 60-second chart only at the next minute
boundary, so the report agent needs up to a minute; the failure agents are done
within seconds while it waits.

Exit status: 0 passed, 1 failed, 77 skipped (netdata is not installed).
"""

import argparse
import re
import sys
import time

from agent import (Agent, Checks, PLUGIN_UPDATE_EVERY, SKIP, WAIT_BOUND, check_report_agent,
                   find_netdata, load_expected, log, netdata_version, run_agents, wait_until)


def check_failure_agent(agent, retry_allowed, error_text=None):
    """The plugin's failing run: disabled, or (retry_allowed) put off for a later retry."""
    checks = Checks(agent.name)
    verdict = r"disabling it|waiting a bit before starting it again" if retry_allowed else r"disabling it"

    def decided():
        return [line for line in agent.plugin_log_lines() if re.search(verdict, line, re.I)]

    lines = wait_until(agent, decided, "netdata's verdict on the plugin")
    if not checks.expect(lines, f"within {WAIT_BOUND:.0f} s netdata did not log that it disabled "
                                f"the plugin" + (" or put it off" if retry_allowed else "")):
        return checks
    log(f"[{agent.name}] netdata: {lines[0].split(' : ', 2)[-1]}")
    if re.search(r"disabling it", lines[0], re.I):
        checks.expect(any("exited with error code 1" in line for line in agent.plugin_log_lines()),
                      "netdata did not log the plugin's exit status 1")

    # Had netdata not disabled the plugin, it would start it again after its update every.
    time.sleep(PLUGIN_UPDATE_EVERY + 2)
    starts = agent.plugin_starts()
    checks.expect(len(starts) == 1, f"netdata started the plugin {len(starts)} times, want once")
    charts = agent.get("/api/v1/charts")
    checks.expect(charts is not None, "the agent does not answer /api/v1/charts")
    if charts is not None:
        held = [cid for cid, c in charts.get("charts", {}).items()
                if cid.startswith("license.") or c.get("plugin") == "varnolt.plugin"]
        checks.expect(not held, f"netdata holds charts of the disabled plugin: {held}")
    if error_text:
        checks.expect(error_text not in agent.error_log(),
                      f"the status command's error text {error_text!r} is in error.log")
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True, help="the built varnolt.plugin")
    parser.add_argument("--site", required=True, help="the stand-in site folder (bin/sh, bin/lmstat)")
    parser.add_argument("--expected", required=True, help="JSON file: report and charts it must give")
    parser.add_argument("--failure-report", required=True, help="what lmstat prints when it fails")
    parser.add_argument("--failure-stderr", required=True, help="what lmstat writes on stderr then")
    parser.add_argument("--logs", help="folder that keeps the agents' error.log files")
    args = parser.parse_args()

    netdata = find_netdata()
    if netdata is None:
        log("SKIPPED: netdata is not installed (Debian: apt-get install netdata)")
        return SKIP
    log(f"using {netdata} ({netdata_version(netdata)})")
    expected, report = load_expected(args.expected)
    with open(args.failure_stderr) as f:
        error_text = f.read().strip()

    agents = []
    try:
        report_agent = Agent("report", netdata, args.site, {"VARNOLT_LMSTAT_REPORT": report},
                             {"VARNOLT_LMSTAT_STATUS": "0"}, plugin=args.plugin)
        agents.append(report_agent)
        failure_agent = Agent("failure", netdata, args.site,
                              {"VARNOLT_LMSTAT_REPORT": args.failure_report},
                              {"VARNOLT_LMSTAT_STATUS": "1"}, plugin=args.plugin)
        agents.append(failure_agent)
        failure_text_agent = Agent("failure-text", netdata, args.site,
                                   {"VARNOLT_LMSTAT_REPORT": args.failure_report,
                                    "VARNOLT_LMSTAT_STDERR": args.failure_stderr},
                                   {"VARNOLT_LMSTAT_STATUS": "1"}, plugin=args.plugin)
        agents.append(failure_text_agent)
    except BaseException:
        for agent in agents:
            agent.remove()
        raise

    return run_agents(agents, lambda: [
        check_failure_agent(failure_agent, retry_allowed=False),
        check_failure_agent(failure_text_agent, retry_allowed=True, error_text=error_text),
        check_report_agent(report_agent, expected),
    ], args.logs)


if __name__ == "__main__":
    sys.exit(main())
