// Throughput of the report parser on generated `lmstat -a` reports of about
// 1 MB, 10 MB and 100 MB (benchmarks parse/1MB, parse/10MB, parse/100MB).
//
// The reports are shaped like real ones: many license servers (a few of them
// down), 10 to 200 features each, mostly idle, some in use with their feature
// line and one user line per license in use, a few unsupported and node-locked
// features. They are deterministic: the same bytes on every run and machine.
// Each report is built and checked once, before its first timed iteration;
// the time measured is that of the parse, not of freeing its result.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "license/license.hpp"

namespace {

// splitmix64: small, fast and the same everywhere (unlike the standard
// distributions).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state steps by a fixed constant and wraps modulo 2^64; the two multiply and shift rounds
    // below scramble only the copy in z, so the seed and the number of draws alone decide the next
    // value.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int between(int lo, int hi) {
    // Takes exactly one draw. hi must not be below lo: with hi = lo - 1 the divisor would be zero.
    // For between(10, 200) the remainder runs from 0 to 190, which gives 10 to 200.
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // True with the given percentage.
  bool percent(int p) { return between(0, 99) < p; }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 24> base_features = {
    "MATLAB",      "SIMULINK",    "Optimization_Toolbox", "Signal_Toolbox", "COMSOL",
    "ACDC",        "CFD",         "HEATTRANSFER",         "ansys",          "aa_r",
    "aa_t_a",      "cfd_base",    "VCSRuntime_Net",       "VCS_MX",         "Design_Compiler",
    "PrimeTime",   "solver_par",  "mesher",               "post_proc",      "cad_import",
    "abaqus_cae",  "standard",    "explicit",             "parallel"};

constexpr std::array<std::string_view, 12> month_names = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

constexpr std::array<std::string_view, 7> weekdays = {"Mon", "Tue", "Wed", "Thu",
                                                      "Fri", "Sat", "Sun"};

// The report text with the counts its parse must yield. append_server_block raises the counts as
// it writes the text, and check_report compares them with the parsed map. An emptied text marks a
// report that failed its check.
struct GeneratedReport {
  std::string text;
  std::size_t servers = 0;
  std::size_t idle = 0;
  std::size_t in_use = 0;
  std::size_t unsupported = 0;
  std::size_t node_locked = 0;
  std::size_t users = 0;
};

// Takes one draw for a permanent licence and four for a dated one. Each draw has its own
// statement, so moving one changes every byte generated after it.
void append_feature_line(std::string& out, Random& rng, std::string_view name,
                         std::string_view version, std::string_view vendor) {
  out += "  \"";
  out += name;
  out += "\" v";
  out += version;
  out += ", vendor: ";
  out += vendor;
  out += ", expiry: ";
  if (rng.percent(15)) {
    out += "permanent";
  } else {
    // Days 1 to 28 exist in every month of every year.
    out += std::to_string(rng.between(1, 28));
    out += '-';
    out += month_names[static_cast<std::size_t>(rng.between(0, 11))];
    out += '-';
    out += std::to_string(rng.between(2025, 2035));
  }
  out += '\n';
}

void append_user_line(std::string& out, Random& rng, std::string_view version,
                      std::string_view server_host, int port) {
  out += "    user";
  out += std::to_string(rng.between(1, 9999));
  out += " ws";
  out += std::to_string(rng.between(1, 999));
  out += ".cluster.example.org ";
  if (rng.percent(30)) {
    out += "/dev/tty";
  } else {
    out += "/dev/pts/";
    out += std::to_string(rng.between(0, 63));
  }
  out += " (v";
  out += version;
  out += ") (";
  out += server_host;
  out += '/';
  out += std::to_string(port);
  out += ' ';
  out += std::to_string(rng.between(100, 9999));
  out += "), start ";
  // The weekday is drawn apart from the date that follows, so the two need not agree.
  out += weekdays[static_cast<std::size_t>(rng.between(0, 6))];
  out += ' ';
  // Month/day valid in any year: never 2/29.
  out += std::to_string(rng.between(1, 12));
  out += '/';
  out += std::to_string(rng.between(1, 28));
  out += ' ';
  out += std::to_string(rng.between(0, 23));
  const int minute = rng.between(0, 59);
  // Pads the minute to two digits: 7 becomes ":07" and 42 becomes ":42". The hour stays unpadded.
  out += minute < 10 ? ":0" : ":";
  out += std::to_string(minute);
  out += '\n';
}

// Appends one server's block and counts what it holds. The index goes into the host name, so every
// block names a different server; check_report relies on this when it compares the map's size with
// the number of blocks.
void append_server_block(GeneratedReport& report, Random& rng, std::size_t index) {
  std::string& out = report.text;
  const std::string host = "lic" + std::to_string(index) + ".example.com";
  const int port = 27000 + static_cast<int>(index % 10);
  const std::string vendor = "vend" + std::to_string(index % 97);
  const std::string daemon_version =
      "v11." + std::to_string(rng.between(10, 19)) + "." + std::to_string(rng.between(0, 3));

  out += "License server status: ";
  out += std::to_string(port);
  out += '@';
  out += host;
  out += "\n    License file(s) on ";
  out += host;
  out += ": /opt/flexlm/licenses/";
  out += vendor;
  out += ".lic:\n\n";
  // Counted before the draw for a down server, because check_report expects down servers in the
  // map as well, just without features.
  ++report.servers;

  if (rng.percent(2)) {
    out += "lmgrd is not running: License server machine is down or not responding. (-96,7)\n";
    return;
  }

  out += host;
  out += ": license server UP (MASTER) ";
  out += daemon_version;
  out += "\n\nVendor daemon status (on ";
  out += host;
  out += "):\n\n  ";
  out += vendor;
  out += ": UP ";
  out += daemon_version;
  out += "\n\nFeature usage info:\n\n";

  const int features = rng.between(10, 200);
  for (int f = 0; f < features; ++f) {
    // Keeps feature names distinct within a server. The first 24 are the plain base names; after
    // that the round number is appended, so f = 24 gives MATLAB_1 and f = 50 gives
    // Optimization_Toolbox_2 (50 % 24 = 2, 50 / 24 = 2).
    std::string name(base_features[static_cast<std::size_t>(f) % base_features.size()]);
    if (f >= static_cast<int>(base_features.size())) {
      name += '_';
      name += std::to_string(f / static_cast<int>(base_features.size()));
    }
    // One version per feature, shared by its feature line and all its user lines so that they
    // agree.
    const std::string version =
        std::to_string(rng.between(1, 30)) + "." + std::to_string(rng.between(0, 9));

    out += "Users of ";
    out += name;
    out += ":  (";
    // One draw picks the kind: 0 to 2 unsupported, 3 to 5 node-locked, 6 to 75 idle and 76 to 99
    // in use, which is 3, 3, 70 and 24 percent.
    const int kind = rng.between(0, 99);
    if (kind < 3) {
      out += "Error: ";
      out += std::to_string(rng.between(1, 50));
      out += " licenses, unsupported by licensed server)\n\n";
      ++report.unsupported;
    } else if (kind < 6) {
      out += "Uncounted, node-locked)\n\n";
      append_feature_line(out, rng, name, version, vendor);
      out += "  uncounted nodelocked license locked to NOTHING (hostid=ANY)\n\n";
      ++report.node_locked;
    } else {
      const int issued = rng.between(1, 500);
      // Never more than the licences issued, and at most 6: with 4 issued the range is 1 to 4. An
      // idle feature takes no draw here.
      const int used = kind < 76 ? 0 : rng.between(1, issued < 6 ? issued : 6);
      out += "Total of ";
      out += std::to_string(issued);
      // The singular is used for exactly 1, so an idle feature with one licence reads "1 license
      // issued" but "0 licenses in use".
      out += issued == 1 ? " license issued;  Total of " : " licenses issued;  Total of ";
      out += std::to_string(used);
      out += used == 1 ? " license in use)\n\n" : " licenses in use)\n\n";
      if (used == 0) {
        ++report.idle;
      } else {
        ++report.in_use;
        append_feature_line(out, rng, name, version, vendor);
        out += "  floating license\n\n";
        // Writes exactly as many user lines as the count printed above; the users total added
        // below depends on that.
        for (int u = 0; u < used; ++u) append_user_line(out, rng, version, host, port);
        out += '\n';
        report.users += static_cast<std::size_t>(used);
      }
    }
  }
}

// A report of at least `target_bytes`: the header, then server blocks
// separated by two empty lines, the last ending with one line feed.
GeneratedReport generate_report(std::size_t target_bytes) {
  GeneratedReport report;
  // The last block may run past the target, so some slack is reserved; a longer overrun only costs
  // a reallocation.
  report.text.reserve(target_bytes + 64 * 1024);
  report.text +=
      "lmstat - Copyright (c) 1989-2023 Flexera. All Rights Reserved.\n"
      "Flexible License Manager status on Mon 3/4/2024 10:12\n\n";
  // The seed includes the size, so each report size gets its own sequence rather than a longer
  // copy of a smaller one.
  Random rng(0x5eed0000u + target_bytes);
  while (report.text.size() < target_bytes) {
    // Blocks end with one or two line feeds depending on their last entry, so they are trimmed
    // before the fixed separator is added. Adding three to an untrimmed end would make the run of
    // four that check_report rejects. The first block skips this and keeps the header's empty
    // line.
    if (report.servers != 0) {
      while (report.text.back() == '\n') report.text.pop_back();
      report.text += "\n\n\n";
    }
    append_server_block(report, rng, report.servers + 1);
  }
  while (report.text.back() == '\n') report.text.pop_back();
  report.text += '\n';
  return report;
}

// Parses the report once and compares the result with what was generated.
// Returns an empty text when it matches, else what went wrong.
std::string check_report(const GeneratedReport& report) {
  if (report.text.find("\n\n\n\n") != std::string::npos) return "a run of four line feeds";
  varnolt::UsageMap usage;
  try {
    usage = varnolt::lmstat_parsed_output(report.text);
  } catch (const std::exception& e) {
    return std::string("the parse failed: ") + e.what();
  }
  if (usage.size() != report.servers)
    return "servers: expected " + std::to_string(report.servers) + ", got " +
           std::to_string(usage.size());
  std::map<varnolt::FeatureUsage::Shape, std::size_t> shapes;
  std::size_t users = 0;
  for (const auto* server : usage.ordered()) {
    for (const auto* feature : server->value.ordered()) {
      // A shape is entered at zero when first looked up, so the comparisons below read 0 for a
      // shape that never occurred.
      ++shapes[feature->value.shape];
      users += feature->value.user_info.size();
    }
  }
  using Shape = varnolt::FeatureUsage::Shape;
  const auto expect = [&](std::string_view what, std::size_t expected, std::size_t got) {
    return expected == got ? std::string()
                           : std::string(what) + ": expected " + std::to_string(expected) +
                                 ", got " + std::to_string(got);
  };
  // All five comparisons are made first; the first mismatch in this order is the one reported.
  for (const auto& problem :
       {expect("idle features", report.idle, shapes[Shape::idle]),
        expect("features in use", report.in_use, shapes[Shape::in_use]),
        expect("unsupported features", report.unsupported, shapes[Shape::unsupported]),
        expect("node-locked features", report.node_locked, shapes[Shape::node_locked]),
        expect("users", report.users, users)})
    if (!problem.empty()) return problem;
  return {};
}

// Set by checked_report and read by main once all benchmarks have run, so that a bad report also
// shows in the exit status.
bool any_check_failed = false;

const GeneratedReport* checked_report(benchmark::State& state, std::size_t megabytes) {
  // Outlives the calls because the library may run a benchmark function several times while it
  // settles the iteration count. Map nodes do not move, so a pointer returned earlier stays valid
  // when another size is added.
  static std::map<std::size_t, GeneratedReport> reports;
  auto [it, added] = reports.try_emplace(megabytes);
  if (added) {
    // Shifting by 20 turns megabytes into bytes: 10 becomes 10485760.
    it->second = generate_report(megabytes << 20);
    const std::string problem = check_report(it->second);
    if (!problem.empty()) {
      std::fprintf(stderr, "generated %zu MB report: %s\n", megabytes, problem.c_str());
      any_check_failed = true;
      // Emptying the text records the failure: later calls find the entry present, build nothing
      // and go straight to the skip below.
      it->second.text.clear();
    }
  }
  if (it->second.text.empty()) {
    state.SkipWithError("the generated report does not parse as generated");
    return nullptr;
  }
  return &it->second;
}

void parse_report(benchmark::State& state, std::size_t megabytes) {
  const GeneratedReport* report = checked_report(state, megabytes);
  if (report == nullptr) return;
  for (auto _ : state) {
    // Held in an optional so that the map can be destroyed while the timer is paused. A plain
    // local would be freed at the end of the loop body, after timing has resumed.
    std::optional<varnolt::UsageMap> usage = varnolt::lmstat_parsed_output(report->text);
    benchmark::DoNotOptimize(*usage);
    // Freeing the result is not part of the parse (the plugin parses once and
    // exits), so it stays out of the measured time.
    state.PauseTiming();
    usage.reset();
    state.ResumeTiming();
  }
  // The library wants the total over all iterations and derives the bytes per second from it. Both
  // factors are widened to 64 bits before multiplying, since 100 MB times a modest count exceeds
  // 32 bits.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(report->text.size()));
  state.counters["servers"] = static_cast<double>(report->servers);
  state.counters["report_bytes"] = static_cast<double>(report->text.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t megabytes : {1, 10, 100}) {
    const std::string name = "parse/" + std::to_string(megabytes) + "MB";
    benchmark::RegisterBenchmark(name.c_str(), parse_report, megabytes)
        ->Unit(benchmark::kMillisecond);
  }
  // Initialize removes the flags it knows from argv, so it must come before the next check, which
  // ends with status 1 if anything is left over.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return any_check_failed ? 1 : 0;
}
