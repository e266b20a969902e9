// End-to-end tests: the built varnolt.plugin runs as a child process, with the
// stand-in site (tests/site) or the probe sh first on PATH, and its standard
// output, standard error and exit status are compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flood.hpp"

// POSIX leaves the declaration of environ to the program. It stands outside the unnamed namespace
// because a declaration inside would name a different variable with internal linkage, not the C
// library's.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string plugin = VARNOLT_PLUGIN;
const std::string site_dir = VARNOLT_SITE_DIR;
const std::string probe_bin = VARNOLT_PROBE_BIN;

// ---------------------------------------------------------------------------
// Running the plugin.

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 when the plugin could not be started. On Linux describe() turns that into "status
  // -1", which matches no expected "exit n".
  int status = -1;  // raw wait status
};

struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, added to the cleaned environment
  bool close_stdout_at_once = false;
  std::string cwd;               // the plugin's working directory; empty: this one's
  bool ignore_sigchld = false;   // started by a parent that ignores SIGCHLD
  bool nonblocking_stdout = false;  // standard output a pipe set O_NONBLOCK...
  bool slow_reader = false;         // ...and read a little at a time, with pauses
};

// This process's environment without PATH and the stand-ins' switches.
std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    // PATH is left out because each launch adds its own, and two entries of one name would leave
    // it open which one counts. Dropping everything that begins with VARNOLT_ keeps the caller's
    // settings from reaching the plugin.
    if (v.starts_with("PATH=") || v.starts_with("VARNOLT_")) continue;
    env.emplace_back(v);
  }
  return env;
}

// An empty PATH is treated like an unset one. Callers append the result after a colon, and an
// empty element there would mean the current folder.
std::string inherited_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr && *p != '\0' ? p : "/usr/bin:/bin";
}

Outcome run_plugin(const Launch& launch) {
  std::vector<std::string> args = {plugin};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = base_environment();
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  // fork rather than posix_spawn: the child sets what spawn attributes cannot
  // (an ignored SIGCHLD, a non-blocking standard output). Only async-signal-safe
  // calls between fork and exec.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    if (launch.nonblocking_stdout && fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK) != 0)
      _exit(126);
    // SIGPIPE at its default, as netdata starts the plugin.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, launch.ignore_sigchld ? SIG_IGN : SIG_DFL);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
    execve(plugin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    close(err[0]);
    return run;
  }
  if (launch.close_stdout_at_once) {
    close(out[0]);
    out[0] = -1;
  }

  int fds[2] = {out[0], err[0]};
  std::string* texts[2] = {&run.out, &run.err};
  std::vector<char> buffer(launch.slow_reader ? 4096 : 1 << 16);
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        polled[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (poll(polled, n, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = read(fds[i], buffer.data(), buffer.size());
      if (got > 0) {
        texts[i]->append(buffer.data(), static_cast<std::size_t>(got));
        if (launch.slow_reader && i == 0) usleep(1000);
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// A fresh folder for one test's files, inside the build folder.
fs::path work_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Names of parameterised tests contain slashes, which would make nested folders:
  // "Cases/Pass.ExactOutput/two_servers" becomes "Cases.Pass.ExactOutput.two_servers".
  for (char& c : name)
    if (c == '/') c = '.';
  fs::path dir = fs::path(VARNOLT_E2E_WORK) / name;
  // Whatever an earlier run left is removed first. A test must therefore call this once only and
  // keep the path, since a second call would delete its own files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// plugin starts. The path is returned so that it can be appended directly to a NAME= string.
std::string write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Turning the raw status into text keeps an exit code apart from a signal: exit code 13 reads
// "exit 13", an end by SIGPIPE "signal 13" on Linux. A failed comparison then shows which of the
// two happened.
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string exited(int code) { return "exit " + std::to_string(code); }

// ---------------------------------------------------------------------------
// Expected output.

// Each line followed by one line feed.
std::string lines(std::initializer_list<std::string> each) {
  // An empty string gives a blank line. An element may hold several lines itself, as those from
  // dimensions() and sets() do; just its last line feed is added here.
  std::string text;
  for (const auto& line : each) text += line + "\n";
  return text;
}

std::string chart(const std::string& server) {
  return "CHART license." + server +
         " '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' 'license.flexlm' line 60004 "
         "60 '' '' 'flexlm'";
}

std::string dimensions(const std::string& feature) {
  return "DIMENSION '" + feature + "_issued' '" + feature + "_issued' absolute 1 1\n" +
         "DIMENSION '" + feature + "_used' '" + feature + "_used' absolute 1 1";
}

std::string sets(const std::string& feature, const std::string& issued, const std::string& used) {
  return "SET '" + feature + "_issued' = " + issued + "\nSET '" + feature + "_used' = " + used;
}

// The viewer and dongle_tool values are empty, and the space after "=" belongs to the expected
// bytes, so an editor that strips trailing blanks inside strings would break the comparison. Each
// server's block ends with END and a blank line, which also separates the two blocks.
const std::string two_servers_out = lines({
    chart("27000@lic-a.example.com"),
    "DIMENSION 'solver_issued' 'solver_issued' absolute 1 1",
    "DIMENSION 'solver_used' 'solver_used' absolute 1 1",
    "DIMENSION 'mesher_issued' 'mesher_issued' absolute 1 1",
    "DIMENSION 'mesher_used' 'mesher_used' absolute 1 1",
    "DIMENSION 'viewer_issued' 'viewer_issued' absolute 1 1",
    "DIMENSION 'viewer_used' 'viewer_used' absolute 1 1",
    "DIMENSION 'dongle_tool_issued' 'dongle_tool_issued' absolute 1 1",
    "DIMENSION 'dongle_tool_used' 'dongle_tool_used' absolute 1 1",
    "",
    "BEGIN license.27000@lic-a.example.com 0",
    "SET 'solver_issued' = 10",
    "SET 'solver_used' = 2",
    "SET 'mesher_issued' = 4",
    "SET 'mesher_used' = 0",
    "SET 'viewer_issued' = ",
    "SET 'viewer_used' = ",
    "SET 'dongle_tool_issued' = ",
    "SET 'dongle_tool_used' = ",
    "END",
    "",
    chart("27002@lic-b.example.com"),
    "DIMENSION 'sim_core_issued' 'sim_core_issued' absolute 1 1",
    "DIMENSION 'sim_core_used' 'sim_core_used' absolute 1 1",
    "DIMENSION 'sim_gpu_issued' 'sim_gpu_issued' absolute 1 1",
    "DIMENSION 'sim_gpu_used' 'sim_gpu_used' absolute 1 1",
    "",
    "BEGIN license.27002@lic-b.example.com 0",
    "SET 'sim_core_issued' = 1",
    "SET 'sim_core_used' = 1",
    "SET 'sim_gpu_issued' = 8",
    "SET 'sim_gpu_used' = 3",
    "END",
    "",
});

// Used only as expected text: the argument_vector row compares it with what the probe prints as
// the third argument. The && chain runs lmstat only after both set-up steps succeed, and their
// output is discarded.
const std::string status_command =
    "source /etc/profile.d/modules.sh >/dev/null 2>&1 && module load license >/dev/null 2>&1 "
    "&& lmstat -a";

// Gives a complete report line with its line feed; for "alpha" and 4 it reads "Users of alpha:
// (Total of 4 licenses issued;  Total of 0 licenses in use)". The double spaces are part of the
// format.
std::string idle_users_line(const std::string& feature, int issued) {
  return "Users of " + feature + ":  (Total of " + std::to_string(issued) +
         " licenses issued;  Total of 0 licenses in use)\n";
}

// Nine features: from the ninth on, the map iterates in hash order.
std::string nine_features_report() {
  std::string report = "License server status: 27000@lic9\n";
  for (int i = 1; i <= 9; ++i) report += "\n" + idle_users_line("f" + std::to_string(i), i);
  return report;
}

std::string nine_features_out() {
  // DIMENSION and SET lines use the same order. Each count equals the feature's number, so a value
  // that ended up under another name would be noticed. A change to the map's hashing or growth can
  // change this list.
  const int order[] = {2, 7, 6, 3, 4, 8, 9, 1, 5};
  std::string text = chart("27000@lic9") + "\n";
  for (int i : order) text += dimensions("f" + std::to_string(i)) + "\n";
  text += "\nBEGIN license.27000@lic9 0\n";
  for (int i : order) text += sets("f" + std::to_string(i), std::to_string(i), "0") + "\n";
  return text + "END\n\n";
}

// ---------------------------------------------------------------------------
// The table.

enum class Sh { site, probe, none };

// The rows use designated initializers, which C++ accepts only in the order of declaration. Moving
// a field here means reordering the rows that name it.
struct Case {
  const char* name = "";
  Sh sh = Sh::site;
  // Absent and empty differ: without a value the report variable is not set at all, while "" makes
  // launch_for() write an empty file and point to it.
  std::optional<std::string> report{};       // the stand-in lmstat's standard output
  // Give at most one of the two reports. launch_for() handles them independently, so both together
  // would put two entries of the same name into the environment.
  std::optional<std::string> report_file{};  // or a report of tests/site/reports
  std::string lmstat_err{};                  // its standard error
  int lmstat_status = 0;
  std::string sh_signal{};  // the stand-in sh ends by this signal
  std::string probe{};      // the probe sh's mode
  std::vector<std::string> args{};
  std::string out{};
  std::string err{};         // exact, unless err_prefix is given
  std::string err_prefix{};  // standard error is one line beginning so
  int exit = 0;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it shows a parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Launch launch_for(const Case& c, const fs::path& dir) {
  Launch launch;
  launch.args = c.args;
  switch (c.sh) {
    case Sh::site:
      launch.env.push_back("PATH=" + site_dir + "/bin:" + inherited_path());
      break;
    case Sh::probe:
      launch.env.push_back("PATH=" + probe_bin + ":" + inherited_path());
      launch.env.push_back("VARNOLT_PROBE=" + c.probe);
      break;
    case Sh::none:
      fs::create_directories(dir / "empty-bin");
      // Only the empty folder, without the inherited path behind it, or the system's own sh would
      // still be found.
      launch.env.push_back("PATH=" + (dir / "empty-bin").string());
      break;
  }
  if (c.report)
    launch.env.push_back("VARNOLT_LMSTAT_REPORT=" + write_file(dir / "report.txt", *c.report));
  if (c.report_file)
    launch.env.push_back("VARNOLT_LMSTAT_REPORT=" + site_dir + "/reports/" + *c.report_file);
  if (!c.lmstat_err.empty())
    launch.env.push_back("VARNOLT_LMSTAT_STDERR=" + write_file(dir / "stderr.txt", c.lmstat_err));
  // Set even when it is 0 and also for the probe, unlike the other switches, which are added only
  // when the case asks for them.
  launch.env.push_back("VARNOLT_LMSTAT_STATUS=" + std::to_string(c.lmstat_status));
  if (!c.sh_signal.empty()) launch.env.push_back("VARNOLT_SH_SIGNAL=" + c.sh_signal);
  return launch;
}

// The first server is well-formed and the second has the word "two" where a number belongs. The
// row expects empty standard output, so not even the good server's block may be written before the
// bad count is met.
const std::string bad_count_report =
    "License server status: 27000@good\n\n" + idle_users_line("alpha", 4) + "\n\n" +
    "License server status: 27000@bad\n\n"
    "Users of beta:  (Total of two licenses issued;  Total of 0 licenses in use)\n";

const Case cases[] = {
    {.name = "two_servers", .report_file = "two-servers.txt", .out = two_servers_out},
    {.name = "arguments_change_nothing",
     .report_file = "two-servers.txt",
     .args = {"--help", "-c", "", "x y", "\xc3\xbc" "ber", "1"},
     .out = two_servers_out},
    {.name = "error_text_ignored_on_status_0",
     .report_file = "two-servers.txt",
     .lmstat_err = "lmstat: warning: license expires in 10 days\n",
     .out = two_servers_out},
    {.name = "three_line_feeds_write_nothing", .report = "\n\n\n", .out = ""},
    {.name = "empty_report_fails",
     .report = "",
     .err_prefix = "varnolt.plugin: absent-value: ",
     .exit = 1},
    {.name = "report_parsed_whole_before_writing",
     .report = bad_count_report,
     .err_prefix = "varnolt.plugin: number-format: ",
     .exit = 1},
    {.name = "failure_without_error_text", .lmstat_status = 1, .out = "\n", .exit = 1},
    {.name = "failure_error_text_ending_in_line_feed",
     .report_file = "two-servers.txt",  // not parsed
     .lmstat_err = "lmstat: Cannot connect to license server system.\n",
     .lmstat_status = 2,
     .out = "lmstat: Cannot connect to license server system.\n\n",
     .exit = 1},
    {.name = "failure_error_bytes_above_7f",
     .lmstat_err = "caf\xc3\xa9 \xff\x80!",
     .lmstat_status = 1,
     .out = "caf?? ?\?!\n",
     .exit = 1},
    {.name = "sh_killed_by_signal_9",
     .report_file = "two-servers.txt",
     .lmstat_err = "lmstat: done\n",
     .sh_signal = "KILL",
     .out = "lmstat: done\n\n",
     .exit = 1},
    {.name = "non_ascii_names",
     .report = "License server status: 27000@l\xc3\xaf" "c\xe2\x82\xac\xf0\x9d\x84\x9e\n\n" +
               idle_users_line("f\xc3\xab" "ature\xe2\x82\xac\xf0\x9d\x84\x9e", 3) + "\n" +
               idle_users_line("bad\xff\xe2\x82name", 1),
     .out = lines({
         chart("27000@l?c??"),
         dimensions("f?ature??"),
         dimensions("bad??name"),
         "",
         "BEGIN license.27000@l?c?? 0",
         sets("f?ature??", "3", "0"),
         sets("bad??name", "1", "0"),
         "END",
         "",
     })},
    {.name = "nine_features_in_hash_order",
     .report = nine_features_report(),
     .out = nine_features_out()},
    {.name = "argument_vector",
     .sh = Sh::probe,
     .probe = "argv",
     .out = "[sh]\n[-c]\n[" + status_command + "]\n\n",
     .exit = 1},
    {.name = "stdin_at_end_of_file",
     .sh = Sh::probe,
     .probe = "stdin",
     .out = "stdin: end of file\n",
     .exit = 1},
    {.name = "no_sh_on_path",
     .sh = Sh::none,
     .err = "varnolt.plugin: command-start: cannot start sh: No such file or directory\n",
     .exit = 1},
};

class Pass : public testing::TestWithParam<Case> {};

TEST_P(Pass, ExactOutput) {
  const Case& c = GetParam();
  Outcome run = run_plugin(launch_for(c, work_dir()));
  EXPECT_EQ(describe(run.status), exited(c.exit));
  EXPECT_EQ(run.out, c.out);
  // An exact comparison is the default, so a row that names neither err nor err_prefix demands an
  // empty standard error.
  if (c.err_prefix.empty()) {
    EXPECT_EQ(run.err, c.err);
  } else {
    EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    // Together with the check for a final line feed, a count of one means that the message is a
    // single complete line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores. work_dir() uses it for the folder as well.
INSTANTIATE_TEST_SUITE_P(Cases, Pass, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Cases that need more than the table.

// A reader that closes standard output before anything is written: the writes
// fail, the plugin is not ended by SIGPIPE and exits with the pass's status.
TEST(ReaderGone, PassEndsWithItsOwnStatus) {
  // Called once for both rounds, since every call empties the folder. The rounds cover both kinds
  // of output: status 0 writes the charts, status 3 the error text.
  fs::path dir = work_dir();
  for (int lmstat_status : {0, 3}) {
    Case c{.name = "", .report_file = "two-servers.txt", .lmstat_err = "lmstat: down\n",
           .lmstat_status = lmstat_status};
    Launch launch = launch_for(c, dir);
    launch.close_stdout_at_once = true;
    Outcome run = run_plugin(launch);
    // Any nonzero lmstat status turns into exit code 1, so 3 is not passed through. Had SIGPIPE
    // ended the plugin, describe() would give a "signal" text instead.
    EXPECT_EQ(describe(run.status), exited(lmstat_status == 0 ? 0 : 1));
    EXPECT_EQ(run.err, "");
  }
}

// A descriptor the plugin inherited (not close-on-exec) does not reach sh.
TEST(Descriptors, OnlyThreePipesReachTheChild) {
  fs::path dir = work_dir();
  // Opened without O_CLOEXEC, so the spawned plugin really does inherit it. The check below rules
  // out a failed open and a number that the plugin's own standard streams would overwrite.
  int fd = open("/dev/null", O_RDONLY);  // inherited by the plugin
  ASSERT_GE(fd, 3);
  Case c{.name = "", .sh = Sh::probe, .probe = "fds"};
  Outcome run = run_plugin(launch_for(c, dir));
  close(fd);
  EXPECT_EQ(describe(run.status), exited(1));
  EXPECT_EQ(run.out, "open above 2: none\n");
  EXPECT_EQ(run.err, "");
}

// 64 MiB on each stream, written in 1 MiB turns: a reader that drained one
// stream before the other would stall the child; both texts arrive whole.
TEST(Flood, BothStreamsReadWhole) {
  fs::path dir = work_dir();
  std::string errors;
  // Rebuilds the whole error text from the chunk function in flood.hpp, in turn order, so that the
  // second run below can be compared byte for byte.
  for (int i = 0; i < flood::chunks; ++i) errors += flood::error_chunk(i);

  Case ok{.name = "", .sh = Sh::probe, .probe = "flood"};
  // With status 0 the flood on standard error is read but not passed on: the output is just the
  // one chart block, and the plugin's own standard error stays empty.
  Outcome run = run_plugin(launch_for(ok, dir));
  EXPECT_EQ(describe(run.status), exited(0));
  // Compared as a whole, not printed: on failure the text may be 64 MiB.
  EXPECT_TRUE(run.out == lines({chart("27000@flood"), dimensions("tail"), "",
                                "BEGIN license.27000@flood 0", sets("tail", "5", "0"), "END",
                                ""}))
      << run.out.size() << " bytes: " << run.out.substr(0, 200);
  EXPECT_EQ(run.err, "");

  Launch failing = launch_for(ok, dir);
  // The same flood again, now ending in a nonzero status. The plugin must then write the complete
  // error text and one more line feed, and exit with 1 instead of 4.
  failing.env.push_back("VARNOLT_PROBE_STATUS=4");
  run = run_plugin(failing);
  EXPECT_EQ(describe(run.status), exited(1));
  // Checked apart from the contents, so that a lost or doubled part shows as two sizes, while the
  // comparison below prints only a short message.
  EXPECT_EQ(run.out.size(), errors.size() + 1);
  EXPECT_TRUE(run.out == errors + "\n") << "the error text came out changed";
  EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------
// Finding sh on PATH.

// Files named sh that cannot be started, each in a folder of its own.
enum class BadSh { empty, garbage, symlink_loop, not_executable, directory };

fs::path bad_sh_dir(const fs::path& dir, BadSh kind) {
  fs::path bin = dir / ("bad-" + std::to_string(static_cast<int>(kind)));
  fs::create_directories(bin);
  fs::path sh = bin / "sh";
  switch (kind) {
    case BadSh::empty:
      write_file(sh, "");
      fs::permissions(sh, fs::perms(0755));
      break;
    case BadSh::garbage:
      write_file(sh, std::string("\0\1\2 not a program\n", 19));
      fs::permissions(sh, fs::perms(0755));
      break;
    case BadSh::symlink_loop:
      fs::create_symlink("sh", sh);
      break;
    case BadSh::not_executable:
      write_file(sh, "#!/bin/sh\necho NOT_EXECUTABLE_RAN >&2\nexit 1\n");
      fs::permissions(sh, fs::perms(0644));
      break;
    case BadSh::directory:
      fs::create_directories(sh);
      break;
  }
  return bin;
}

// The working directory of every PATH case holds an executable sh that must
// never run: it would write FROM_CWD as the command's error text.
fs::path cwd_with_trap_sh(const fs::path& dir) {
  fs::path cwd = dir / "cwd";
  fs::create_directories(cwd);
  write_file(cwd / "sh", "#!/bin/sh\necho FROM_CWD >&2\nexit 1\n");
  fs::permissions(cwd / "sh", fs::perms(0755));
  return cwd;
}

struct PathCase {
  const char* name;
  // PATH, with "{site}" for the stand-in site, "{sys}" for the system folders,
  // "{cwd}" for the working directory and "{bad<n>}" for a folder whose sh is
  // BadSh n.
  std::string path;
  std::string out;
  std::string err;
  int exit;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string expand_path(std::string path, const fs::path& dir) {
  auto replace_all = [&path](const std::string& token, const std::string& value) {
    for (std::size_t at; (at = path.find(token)) != std::string::npos;)
      path.replace(at, token.size(), value);
  };
  replace_all("{site}", site_dir + "/bin");
  replace_all("{sys}", inherited_path());
  replace_all("{cwd}", (dir / "cwd").string());
  for (BadSh kind : {BadSh::empty, BadSh::garbage, BadSh::symlink_loop, BadSh::not_executable,
                     BadSh::directory})
    replace_all("{bad" + std::to_string(static_cast<int>(kind)) + "}",
                bad_sh_dir(dir, kind).string());
  return path;
}

std::string start_failure(const std::string& reason) {
  return "varnolt.plugin: command-start: cannot start sh: " + reason + "\n";
}

const PathCase path_cases[] = {
    {"leading_empty_entry", ":{site}:{sys}", two_servers_out, "", 0},
    {"inner_empty_entry", "/nonexistent::{site}:{sys}", two_servers_out, "", 0},
    {"trailing_empty_entry", "/nonexistent:", "", start_failure("No such file or directory"), 1},
    {"empty_path", "", "", start_failure("PATH names no directory"), 1},
    {"only_separators", ":::", "", start_failure("PATH names no directory"), 1},
    // The working directory named explicitly is searched like any folder.
    {"working_directory_by_name", "{cwd}:{site}:{sys}", "FROM_CWD\n\n", "", 1},
    {"empty_file_passed_over", "{bad0}:{site}:{sys}", two_servers_out, "", 0},
    {"garbage_passed_over", "{bad1}:{site}:{sys}", two_servers_out, "", 0},
    {"symlink_loop_passed_over", "{bad2}:{site}:{sys}", two_servers_out, "", 0},
    {"not_executable_passed_over", "{bad3}:{site}:{sys}", two_servers_out, "", 0},
    {"directory_passed_over", "{bad4}:{site}:{sys}", two_servers_out, "", 0},
    {"all_bad_last_is_directory", "{bad0}:{bad1}:{bad2}:{bad3}:{bad4}:", "",
     start_failure("Permission denied"), 1},
    {"all_bad_last_is_garbage", "{bad4}:{bad1}", "", start_failure("Exec format error"), 1},
    {"all_bad_last_is_loop", "{bad0}::{bad2}", "",
     start_failure("Too many levels of symbolic links"), 1},
    {"all_bad_last_is_missing", "{bad0}:/nonexistent", "",
     start_failure("No such file or directory"), 1},
};

class ShOnPath : public testing::TestWithParam<PathCase> {};

TEST_P(ShOnPath, FirstStartableShOfNonEmptyEntries) {
  const PathCase& c = GetParam();
  fs::path dir = work_dir();
  Launch launch;
  launch.cwd = cwd_with_trap_sh(dir).string();
  launch.env = {"PATH=" + expand_path(c.path, dir),
                "VARNOLT_LMSTAT_REPORT=" + site_dir + "/reports/two-servers.txt"};
  Outcome run = run_plugin(launch);
  EXPECT_EQ(describe(run.status), exited(c.exit));
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShOnPath, testing::ValuesIn(path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without PATH the system's default path is searched (a real sh, which has no
// stand-in site), never the working directory.
TEST(ShOnPath, NoPathSearchesTheSystemPath) {
  fs::path dir = work_dir();
  Launch launch;
  launch.cwd = cwd_with_trap_sh(dir).string();
  Outcome run = run_plugin(launch);
  EXPECT_EQ(describe(run.status), exited(1));
  EXPECT_EQ(run.out.find("FROM_CWD"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "") << "a start failure means the default path was not searched";
}

// ---------------------------------------------------------------------------
// How the plugin is started.

// A parent that ignores SIGCHLD: the command's status is still collected, so a
// failure is never reported as success.
TEST(StartedWithSigchldIgnored, StatusStillCollected) {
  fs::path dir = work_dir();
  for (int lmstat_status : {3, 0}) {
    Case c{.name = "", .report_file = "two-servers.txt", .lmstat_err = "lmstat: down\n",
           .lmstat_status = lmstat_status};
    Launch launch = launch_for(c, dir);
    launch.ignore_sigchld = true;
    Outcome run = run_plugin(launch);
    EXPECT_EQ(describe(run.status), exited(lmstat_status == 0 ? 0 : 1)) << lmstat_status;
    EXPECT_EQ(run.out, lmstat_status == 0 ? two_servers_out : "lmstat: down\n\n");
    EXPECT_EQ(run.err, "");
  }
}

// Standard output a non-blocking pipe read slowly, the output many times the
// pipe's capacity: writes that would block wait, and every byte arrives.
TEST(NonBlockingStdout, EveryByteArrives) {
  fs::path dir = work_dir();
  std::string report = "License server status: 27000@wide\n";
  for (int i = 0; i < 3000; ++i) report += "\n" + idle_users_line("feature_" + std::to_string(i), i);
  Case c{.name = "", .report = report};
  Outcome blocking = run_plugin(launch_for(c, dir));
  ASSERT_EQ(describe(blocking.status), exited(0));
  ASSERT_GT(blocking.out.size(), std::size_t{8} << 16) << "not several pipe capacities";
  ASSERT_TRUE(blocking.out.ends_with("END\n\n"));

  Launch launch = launch_for(c, dir);
  launch.nonblocking_stdout = true;
  launch.slow_reader = true;
  Outcome run = run_plugin(launch);
  EXPECT_EQ(describe(run.status), exited(0));
  EXPECT_EQ(run.out.size(), blocking.out.size());
  EXPECT_TRUE(run.out == blocking.out) << "the output came out changed";
  EXPECT_EQ(run.err, "");
}

// A process that the command leaves running, holding both pipes: the pass ends
// when sh has ended, with everything sh wrote.
TEST(LeftRunning, PassEndsWithSh) {
  fs::path dir = work_dir();
  Case c{.name = "", .sh = Sh::probe, .probe = "linger"};
  Launch launch = launch_for(c, dir);
  launch.env.push_back("VARNOLT_PROBE_LINGER=5");
  const auto start = std::chrono::steady_clock::now();
  Outcome run = run_plugin(launch);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(describe(run.status), exited(0));
  EXPECT_EQ(run.out, lines({chart("27000@linger"), dimensions("tail"), "",
                            "BEGIN license.27000@linger 0", sets("tail", "5", "0"), "END", ""}));
  EXPECT_EQ(run.err, "");
  EXPECT_LT(took, std::chrono::milliseconds(1000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
