"""Private netdata agents for the tests, and the checks made on what they hold.

An Agent is a netdata agent in the foreground, a child of the test, with its own
scratch folder, netdata.conf and free port, and the stand-in site (tests/site)
first on the PATH that netdata gives its plugins. It runs either a copy of the
built plugin from a plugins folder of its own, or whatever netdata finds in the
plugins folders it is given, or in netdata's default ones when it is given none.
"""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
WAIT_BOUND = 90.0        # seconds from an agent's start until its data must be there
STOP_BOUND = 20.0        # seconds between SIGTERM and SIGKILL
PLUGIN_UPDATE_EVERY = 5  # how often netdata starts the plugin in the test agents
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
MARKER = "VARNOLT_NETDATA_TEST_AGENT"  # set in each agent's environment, inherited by all it starts
PLUGIN_TAG = "PLUGINSD[varnolt]"       # netdata's tag on its log lines about the plugin

CHART_TITLE = "FlexLM license metrics"
CHART_ATTRIBUTES = {
    "type": "license",
    "family": "FlexLM Licenses",
    "context": "license.flexlm",
    "units": "Metrics",
    "chart_type": "line",
    "priority": 60004,
    "update_every": 60,
    "module": "flexlm",
    "plugin": "varnolt.plugin",
}


class Skip(Exception):
    pass


class Terminated(Exception):
    pass


def log(message):
    print(message, flush=True)


def find_netdata():
    return shutil.which("netdata", path=os.environ.get("PATH", "") + ":" + SYSTEM_PATH)


def netdata_version(netdata):
    return subprocess.run([netdata, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout.strip()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_proc_file(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


class Agent:
    """A netdata agent in the foreground, in a scratch folder of its own.

    plugin        the plugin to copy into the agent's own plugins folder, which
                  is then the only one it scans; or None
    plugins_dirs  without a plugin: the folders for [directories] plugins, or
                  None to leave the setting out (netdata's default folders)
    rescan_every  [plugins] check for new plugins every, in seconds (netdata: 60)
    """

    def __init__(self, name, netdata, site, files, lmstat_env, plugin=None,
                 plugins_dirs=None, rescan_every=None):
        self.name = name
        self.netdata = netdata
        self.proc = None
        self.port = free_port()
        self.plugins_dirs = plugins_dirs
        self.rescan_every = rescan_every
        # The scratch folder lives under the system's temporary folder rather than
        # the build folder: netdata runs the plugin as user netdata, which must be
        # able to reach it, and a build folder under /root is closed to that user.
        self.dir = tempfile.mkdtemp(prefix=f"varnolt-netdata-{name}-")
        try:
            self.prepare(plugin, site, files, lmstat_env)
        except BaseException:
            self.remove()
            raise

    def prepare(self, plugin, site, files, lmstat_env):
        os.chmod(self.dir, 0o755)
        if os.geteuid() == 0:
            self.user = "netdata"
            account = pwd.getpwnam(self.user)
        else:
            account = pwd.getpwuid(os.geteuid())
            self.user = account.pw_name

        for sub in ("etc", "plugins", "data"):
            os.mkdir(os.path.join(self.dir, sub), 0o755)
        # The folders netdata and its plugins write to belong to the user it runs as.
        for sub in ("cache", "lib", "log", "lock", "runs"):
            path = os.path.join(self.dir, sub)
            os.mkdir(path, 0o755)
            os.chown(path, account.pw_uid, account.pw_gid)
        # No anonymous statistics from an agent that finds netdata's own scripts.
        open(os.path.join(self.dir, "etc", ".opt-out-from-anonymous-statistics"), "w").close()

        self.plugin = None
        if plugin is not None:
            self.plugin = os.path.join(self.dir, "plugins", "varnolt.plugin")
            shutil.copyfile(plugin, self.plugin)
            os.chmod(self.plugin, 0o755)
            self.plugins_dirs = [os.path.join(self.dir, "plugins")]

        self.site_bin = os.path.join(self.dir, "site", "bin")
        shutil.copytree(site, os.path.join(self.dir, "site"))
        for root, dirs, names in os.walk(os.path.join(self.dir, "site")):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
            for n in names:
                path = os.path.join(root, n)
                os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)

        # Bundled files that the stand-in lmstat reads, by the variable that names them.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOLT_LMSTAT_")}
        for variable, source in files.items():
            target = os.path.join(self.dir, "data", os.path.basename(source))
            shutil.copyfile(source, target)
            os.chmod(target, 0o644)
            self.env[variable] = target
        self.env.update(lmstat_env)
        self.runs_file = os.path.join(self.dir, "runs", "lmstat.runs")
        self.env["VARNOLT_LMSTAT_RUNS"] = self.runs_file
        self.env["DO_NOT_TRACK"] = "1"
        self.env[MARKER] = self.dir

        self.conf = os.path.join(self.dir, "etc", "netdata.conf")
        with open(self.conf, "w") as f:
            f.write(self.netdata_conf())
        os.chmod(self.conf, 0o644)

    def netdata_conf(self):
        d = self.dir
        plugins = ""
        if self.plugins_dirs is not None:
            plugins = "    plugins = " + " ".join(f'"{p}"' for p in self.plugins_dirs) + "\n"
        rescan = ""
        if self.rescan_every is not None:
            rescan = f"    check for new plugins every = {self.rescan_every}\n"
        return f"""\
[global]
    hostname = varnolt-{self.name}
    run as user = {self.user}

[directories]
    config = {d}/etc
    cache = {d}/cache
    lib = {d}/lib
    log = {d}/log
    lock = {d}/lock
{plugins}
[db]
    mode = ram

[web]
    bind to = 127.0.0.1:{self.port}

[health]
    enabled = no

[registry]
    enabled = no

[statsd]
    enabled = no

[plugins]
    proc = no
    diskspace = no
    cgroups = no
    tc = no
    idlejitter = no
    timex = no
    netdata monitoring = no
    enable running new plugins = no
    varnolt = yes
{rescan}
[plugin:varnolt]
    update every = {PLUGIN_UPDATE_EVERY}

[environment variables]
    PATH = {self.site_bin}:{SYSTEM_PATH}

[logs]
    errors to trigger flood protection = 1000000
"""

    def start(self):
        self.output = open(os.path.join(self.dir, "netdata.out"), "wb")
        self.proc = subprocess.Popen([self.netdata, "-D", "-c", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT, env=self.env, cwd=self.dir,
                                     start_new_session=True)
        self.started = time.monotonic()
        self.deadline = self.started + WAIT_BOUND
        log(f"[{self.name}] netdata pid {self.proc.pid}, port {self.port}, folder {self.dir}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def get(self, path):
        """The parsed JSON of an API answer, or None while the agent does not answer."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(f"http://127.0.0.1:{self.port}{path}", timeout=5) as answer:
                return json.loads(answer.read().decode("utf-8"))
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "log", "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def plugin_log_lines(self):
        return [line for line in self.error_log().splitlines() if PLUGIN_TAG in line]

    def plugin_starts(self):
        """The paths that netdata logged starting the plugin from, one per start."""
        return [m.group(1) for line in self.plugin_log_lines()
                for m in [re.search(r"connected to '([^']*)'", line)] if m]

    def lmstat_runs(self):
        """How often the stand-in lmstat ran."""
        try:
            with open(self.runs_file) as f:
                return len(f.read().splitlines())
        except OSError:
            return 0

    def descendants(self):
        """Processes that carry this agent's marker: netdata's helpers and plugins."""
        marker = f"{MARKER}={self.dir}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            environ = read_proc_file(entry, "environ")
            if environ is not None and marker in environ.split(b"\0"):
                found.append(int(entry))
        return found

    def stop(self):
        """SIGTERM to the agent's PID, SIGKILL after a bound; then ends whatever it left."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(STOP_BOUND)
                except subprocess.TimeoutExpired:
                    log(f"[{self.name}] netdata did not stop within {STOP_BOUND:.0f} s: SIGKILL")
                    self.proc.kill()
                    self.proc.wait()
            self.output.close()
        # netdata ends its plugins and helpers itself; what outlives it gets SIGKILL.
        bound = time.monotonic() + STOP_BOUND
        killed = False
        while True:
            left = self.descendants()
            if not left or (killed and time.monotonic() > bound):
                return
            if not killed and time.monotonic() > bound:
                log(f"[{self.name}] still running after the agent ended, killed: {left}")
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                killed = True
                bound = time.monotonic() + STOP_BOUND
            time.sleep(0.2)

    def keep_log(self, logs_dir):
        os.makedirs(logs_dir, exist_ok=True)
        for name in ("log/error.log", "netdata.out", "etc/netdata.conf"):
            source = os.path.join(self.dir, name)
            if os.path.exists(source):
                shutil.copyfile(source, os.path.join(
                    logs_dir, f"{self.name}-{os.path.basename(name)}"))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_agents(agents, checks, logs_dir=None):
    """Starts the agents, waits until each answers, runs checks(); always stops them.

    Returns the test's exit status: 0 when every check passed, 1 otherwise."""
    def terminate(signum, frame):
        raise Terminated(f"signal {signum}")
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)

    results = []
    try:
        for agent in agents:
            agent.start()
        for agent in agents:
            if not wait_until(agent, lambda: agent.get("/api/v1/info"), "agent answering"):
                raise AssertionError(f"[{agent.name}] the agent does not answer on port {agent.port}")
        results += checks()
    except (AssertionError, Terminated) as error:
        log(f"FAIL: {error}")
        results.append(Checks("run"))
        results[-1].failed.append(str(error))
    finally:
        for agent in agents:
            agent.stop()
            if logs_dir:
                try:
                    agent.keep_log(logs_dir)
                except OSError as error:
                    log(f"[{agent.name}] logs not kept: {error}")
            agent.remove()
        left = [pid for agent in agents for pid in agent.descendants()]
        if left:
            log(f"FAIL: processes left running: {left}")
            results.append(Checks("cleanup"))
            results[-1].failed.append("processes left running")

    failed = sum(len(r.failed) for r in results)
    for r in results:
        log(f"{r.name}: {'passed' if not r.failed else f'{len(r.failed)} check(s) failed'}")
    return 1 if failed else 0


# --- checks -----------------------------------------------------------------

class Checks:
    def __init__(self, name):
        self.name = name
        self.failed = []

    def expect(self, condition, message):
        if not condition:
            self.failed.append(message)
            log(f"[{self.name}] FAIL: {message}")
        return condition


def wait_until(agent, probe, what):
    """Calls probe() once a second until it returns a true value or the bound passes."""
    while True:
        value = probe()
        if value:
            log(f"[{agent.name}] {what} after {time.monotonic() - agent.started:.1f} s")
            return value
        if not agent.alive():
            raise AssertionError(f"netdata ended with status {agent.proc.returncode} "
                                 f"while waiting for {what}")
        if time.monotonic() > agent.deadline:
            return None
        time.sleep(1.0)


def data_url(chart_id):
    return ("/api/v1/data?chart=" + urllib.parse.quote(chart_id, safe="")
            + "&after=-120&format=json")


def newest_values(answer):
    """The labels and the newest row of a data API answer (rows come newest first)."""
    if not answer or not answer.get("data"):
        return None, None
    return answer.get("labels"), answer["data"][0][1:]


def load_expected(path):
    """The expected charts file and the report it belongs to (next to it)."""
    with open(path) as f:
        expected = json.load(f)
    return expected, os.path.join(os.path.dirname(os.path.abspath(path)), expected["report"])


def check_report_agent(agent, expected):
    """netdata holds one chart per server of the report, with the report's values."""
    checks = Checks(agent.name)
    wanted = {}
    for chart in expected["charts"]:
        dims, values = [], []
        for feature, issued, used in chart["features"]:
            dims += [feature + "_issued", feature + "_used"]
            values += [issued, used]
        wanted["license." + chart["server"]] = (dims, values)

    def stored():
        charts = agent.get("/api/v1/charts")
        if not charts or any(c not in charts.get("charts", {}) for c in wanted):
            return None
        data = {}
        for chart_id, (dims, values) in wanted.items():
            labels, row = newest_values(agent.get(data_url(chart_id)))
            if row != values:
                return None
            data[chart_id] = (labels, row)
        return charts, data

    found = wait_until(agent, stored, "all charts and values stored")
    if found is None:
        charts = agent.get("/api/v1/charts") or {}
        checks.expect(False, f"within {WAIT_BOUND:.0f} s netdata did not hold every chart with "
                             f"the report's values; charts: {sorted(charts.get('charts', {}))}")
        for chart_id in wanted:
            answer = agent.get(data_url(chart_id))
            log(f"[{agent.name}] {chart_id}: labels {answer and answer.get('labels')}, "
                f"rows {answer and answer.get('data')}")
        return checks

    charts, data = found
    ours = {cid for cid, c in charts["charts"].items() if c.get("plugin") == "varnolt.plugin"}
    checks.expect(ours == set(wanted), f"charts of the plugin {sorted(ours)}, want {sorted(wanted)}")

    for chart_id, (dims, values) in wanted.items():
        chart = charts["charts"][chart_id]
        checks.expect(chart.get("id") == chart_id, f"{chart_id}: id {chart.get('id')!r}")
        # netdata 1.37 shows the title followed by the chart's name in parentheses.
        title = chart.get("title")
        checks.expect(title in (CHART_TITLE, f"{CHART_TITLE} ({chart.get('name')})"),
                      f"{chart_id}: title {title!r}")
        for key, value in CHART_ATTRIBUTES.items():
            checks.expect(chart.get(key) == value,
                          f"{chart_id}: {key} {chart.get(key)!r}, want {value!r}")
        stored_dims = list(chart.get("dimensions", {}))
        checks.expect(stored_dims == dims, f"{chart_id}: dimensions {stored_dims}, want {dims}")
        for dim_id, dim in chart.get("dimensions", {}).items():
            checks.expect(dim.get("name") == dim_id, f"{chart_id}: dimension {dim_id} named {dim}")

        labels, row = data[chart_id]
        checks.expect(labels == ["time"] + dims, f"{chart_id}: data labels {labels}")
        checks.expect(row == values, f"{chart_id}: newest values {row}, want {values}")

    lines = agent.plugin_log_lines()
    checks.expect(not any("exited with error code" in line for line in lines),
                  "netdata logged an error exit of the plugin")
    collections = [int(m.group(1)) for line in lines
                   for m in [re.search(r"after (\d+) successful data collections", line)] if m]
    checks.expect(collections and all(n == len(wanted) for n in collections),
                  f"netdata counted {collections} data collections per plugin run, "
                  f"want {len(wanted)} (one END per server)")
    return checks
