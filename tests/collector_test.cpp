// The chart writer and the standard-output writer, on hand-built UsageMaps and
// the memory sink (one chunk per flush); the status command run through the
// stand-in site (tests/site).
#include "collector/chart_writer.hpp"
#include "collector/status_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnolt {
namespace {

namespace fs = std::filesystem;

// Zero in use makes the feature idle whatever was issued; other values, negative ones included,
// make it in_use.
FeatureUsage counted(std::int32_t issued, std::int32_t used) {
  FeatureUsage u;
  u.shape = used == 0 ? FeatureUsage::Shape::idle : FeatureUsage::Shape::in_use;
  u.issued = issued;
  u.used = used;
  return u;
}

// Carries a count although the chart shows none, so the tests can tell that this number does not
// leak into the SET lines.
FeatureUsage unsupported(std::int32_t count) {
  FeatureUsage u;
  u.shape = FeatureUsage::Shape::unsupported;
  u.unavailable = UnavailableInfo{count, unsupported_reason};
  return u;
}

// Unlike unsupported(), there is no count at all here, only the reason.
FeatureUsage node_locked() {
  FeatureUsage u;
  u.shape = FeatureUsage::Shape::node_locked;
  u.unavailable = UnavailableInfo{std::nullopt, node_locked_reason};
  return u;
}

// Features are merged in the order given, then the finished map is moved in under the server name.
// An empty list still leaves the server present, which is a different case from an unknown server.
UsageMap one_server(const std::string& server,
                    std::vector<std::pair<std::string, FeatureUsage>> features) {
  FeatureMap map;
  for (auto& [name, usage] : features) map.merge(name, usage);
  UsageMap usage;
  usage.merge(server, std::move(map));
  return usage;
}

// The chunks that one chart block reaches the output in; the last one is what
// the writer still held when it was destroyed.
std::vector<std::string> block_chunks(const UsageMap& usage, const std::string& server) {
  std::vector<std::string> chunks;
  {
    // The inner scope matters: the writer must be destroyed before chunks is returned, or the text
    // it still holds would be missing from the result.
    OutputWriter out(&chunks);
    write_chart_block(usage, server, out);
  }
  return chunks;
}

std::size_t total_size(const std::vector<std::string>& chunks) {
  return std::accumulate(chunks.begin(), chunks.end(), std::size_t{0},
                         [](std::size_t n, const std::string& c) { return n + c.size(); });
}

// Takes the server name as it is written, so a test with a non-ASCII name passes the encoded form,
// with '?' in it. The newline is included because the line is a chunk of its own.
std::string chart_line(const std::string& server) {
  return "CHART license." + server +
         " '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' 'license.flexlm' line 60004 "
         "60 '' '' 'flexlm'\n";
}

// The two lines of one feature without a final newline, which is how dimension_or_set() returns
// them. Tests of whole blocks add the "\n" that write_chart_block() puts after each entry.
std::string dimension_text(const std::string& f) {
  return "DIMENSION '" + f + "_issued' '" + f + "_issued' absolute 1 1\nDIMENSION '" + f +
         "_used' '" + f + "_used' absolute 1 1";
}

// The values are texts, not numbers, so that an absent count can be given as "". As in
// dimension_text(), the final newline is left to the caller.
std::string set_text(const std::string& f, const std::string& issued, const std::string& used) {
  return "SET '" + f + "_issued' = " + issued + "\nSET '" + f + "_used' = " + used;
}

// ---------------------------------------------------------------------------
// Chart blocks

// Server lic1 with alpha (4 issued, 2 in use) and the unsupported gamma: 13
// lines in seven writes, the gamma values empty, 438 bytes.
TEST(ChartBlock, Lic1ExampleWithUnavailableFeature) {
  UsageMap usage = one_server("lic1", {{"alpha", counted(4, 2)}, {"gamma", unsupported(2)}});
  // Spelled out in full instead of built with the helpers above, so that a mistake in a helper
  // cannot hide the same mistake in the writer.
  const std::vector<std::string> expected = {
      "CHART license.lic1 '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' "
      "'license.flexlm' line 60004 60 '' '' 'flexlm'\n",
      "DIMENSION 'alpha_issued' 'alpha_issued' absolute 1 1\n"
      "DIMENSION 'alpha_used' 'alpha_used' absolute 1 1\n",
      "DIMENSION 'gamma_issued' 'gamma_issued' absolute 1 1\n"
      "DIMENSION 'gamma_used' 'gamma_used' absolute 1 1\n",
      "\nBEGIN license.lic1 0\n",
      "SET 'alpha_issued' = 4\nSET 'alpha_used' = 2\n",
      "SET 'gamma_issued' = \nSET 'gamma_used' = \n",
      "END\n\n",  // held until the writer went
  };
  std::vector<std::string> chunks = block_chunks(usage, "lic1");
  EXPECT_EQ(chunks, expected);
  EXPECT_EQ(total_size(chunks), 438u);
}

// A known server with no features still gets its frame: 121 + 22 + 5 bytes in three chunks, with
// no empty chunk where the DIMENSION and SET lines would stand.
TEST(ChartBlock, ServerWithoutFeaturesIs148Bytes) {
  UsageMap usage = one_server("lic1", {});
  std::vector<std::string> chunks = block_chunks(usage, "lic1");
  EXPECT_EQ(chunks,
            (std::vector<std::string>{chart_line("lic1"), "\nBEGIN license.lic1 0\n", "END\n\n"}));
  EXPECT_EQ(total_size(chunks), 148u);
}

// The END text stays pending until the next block's CHART line is flushed.
TEST(ChartBlock, EndTextGoesOutWithTheNextFlush) {
  FeatureMap a, b;
  a.merge("x", counted(1, 0));
  b.merge("y", counted(2, 1));
  UsageMap usage;
  usage.merge("a", std::move(a));
  usage.merge("b", std::move(b));
  std::vector<std::string> chunks;
  {
    OutputWriter out(&chunks);
    write_chart_block(usage, "a", out);
    // Four flushes so far: CHART, DIMENSION, BEGIN and SET. END has been written but is not in the
    // sink yet.
    EXPECT_EQ(chunks.back(), set_text("x", "1", "0") + "\n");
    write_chart_block(usage, "b", out);
    EXPECT_EQ(chunks[4], "END\n\n" + chart_line("b"));
  }
  // Four flushes for each of the two blocks, and one chunk from the destructor.
  EXPECT_EQ(chunks.size(), 9u);
  EXPECT_EQ(chunks.back(), "END\n\n");
}

// Names are inserted as they are ('%' is no format) and encoded in US-ASCII
// with one '?' per code point, in every line that holds them.
TEST(ChartBlock, NamesInsertedUnchangedThenEncoded) {
  struct Name {
    std::string text, written;
  };
  // Some literals are split after an escape because a following letter such as 'a' is a hex digit
  // and would be read as part of it. The last name has a three-byte and a four-byte character, and
  // each gives one '?'.
  const Name features[] = {
      {"50%_off", "50%_off"},
      {"%s%n%d%%", "%s%n%d%%"},
      {"", ""},
      {"it's \"q\"", "it's \"q\""},
      {"f\xc3\xa9" "ature", "f?ature"},
      {"\xe2\x82\xac" "\xf0\x9d\x84\x9e" "x", "??x"},
  };
  for (const Name& f : features) {
    SCOPED_TRACE(f.text);
    // The map is filled and searched with the unencoded name; encoding happens only on output, so
    // the lookup must not be given "srv%s?".
    UsageMap usage = one_server("srv%s\xc3\xbc", {{f.text, counted(3, 1)}});
    std::vector<std::string> chunks = block_chunks(usage, "srv%s\xc3\xbc");
    const std::vector<std::string> expected = {
        chart_line("srv%s?"),
        dimension_text(f.written) + "\n",
        "\nBEGIN license.srv%s? 0\n",
        set_text(f.written, "3", "1") + "\n",
        "END\n\n",
    };
    EXPECT_EQ(chunks, expected);
  }
}

// Both ends of the 32-bit range and a negative count must come out unchanged. The 7 held by the
// unsupported feature must not appear, the same as for the node-locked one that has no count.
TEST(ChartBlock, CountsWrittenInDecimalAbsentOnesEmpty) {
  UsageMap usage = one_server("s", {{"a", counted(INT32_MIN, INT32_MAX)},
                                    {"b", counted(-1, 0)},
                                    {"c", unsupported(7)},
                                    {"d", node_locked()}});
  EXPECT_EQ(dimension_or_set("s", usage, "set"),
            (std::vector<std::string>{set_text("a", "-2147483648", "2147483647"),
                                      set_text("b", "-1", "0"), set_text("c", "", ""),
                                      set_text("d", "", "")}));
}

// Nine features iterate in hash order, the same in DIMENSION and SET lines.
TEST(ChartBlock, MoreThanEightFeaturesInHashOrder) {
  std::vector<std::pair<std::string, FeatureUsage>> features;
  // The issued count equals the number in the name, so a SET line that pairs a name with another
  // feature's value shows up.
  for (int i = 1; i <= 9; ++i) features.push_back({"f" + std::to_string(i), counted(i, 0)});
  UsageMap usage = one_server("s", features);
  // Fixed numbers, not an order read back from the map: a change in the hash or in the table's
  // growth has to fail here, since it would reorder the output.
  const int order[] = {2, 7, 6, 3, 4, 8, 9, 1, 5};
  std::vector<std::string> expected = {chart_line("s")};
  for (int i : order) expected.push_back(dimension_text("f" + std::to_string(i)) + "\n");
  expected.push_back("\nBEGIN license.s 0\n");
  for (int i : order)
    expected.push_back(set_text("f" + std::to_string(i), std::to_string(i), "0") + "\n");
  expected.push_back("END\n\n");
  EXPECT_EQ(block_chunks(usage, "s"), expected);
}

// ---------------------------------------------------------------------------
// dimension_or_set

TEST(DimensionOrSet, OnlyTheExactKindDimensionGivesDimensions) {
  UsageMap usage = one_server("s", {{"a", counted(4, 2)}, {"b", node_locked()}});
  const std::vector<std::string> dims = {dimension_text("a"), dimension_text("b")};
  const std::vector<std::string> sets = {set_text("a", "4", "2"), set_text("b", "", "")};
  EXPECT_EQ(dimension_or_set("s", usage, "dimension"), dims);
  // Near misses in case, trailing space and plural, then empty and absent: each falls through to
  // SET lines instead of being refused.
  const std::optional<std::string_view> others[] = {
      "set", "Dimension", "DIMENSION", "dimension ", "dimensions", "", std::nullopt};
  for (const auto& kind : others) {
    // The quotes make the trailing space of "dimension " and the empty kind visible in a failure
    // message; an absent kind must not be dereferenced.
    SCOPED_TRACE(kind ? "\"" + std::string(*kind) + "\"" : "absent");
    EXPECT_EQ(dimension_or_set("s", usage, kind), sets);
  }
}

// Three ways to have nothing to list: a server without features, a server not in the map and an
// empty map. Each gives an empty list and raises no failure.
TEST(DimensionOrSet, UnknownServerOrNoFeaturesGiveNothing) {
  UsageMap usage = one_server("s", {});
  for (const char* kind : {"dimension", "set"}) {
    EXPECT_TRUE(dimension_or_set("s", usage, kind).empty());
    EXPECT_TRUE(dimension_or_set("t", usage, kind).empty());
    EXPECT_TRUE(dimension_or_set("", UsageMap{}, kind).empty());
  }
}

// ---------------------------------------------------------------------------
// OutputWriter

TEST(OutputWriter, OneChunkPerFlushNoneWhenNothingPending) {
  std::vector<std::string> chunks;
  {
    OutputWriter out(&chunks);
    out.write("a");
    out.write("b\n");
    // write() alone delivers nothing; both texts wait and leave together as "ab\n".
    EXPECT_TRUE(chunks.empty());
    out.flush();
    // Nothing is pending at the second flush, so it must not add an empty chunk.
    out.flush();
    out.write("c");
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"ab\n", "c"}));
}

TEST(OutputWriter, EncodesUsAsciiOneQuestionMarkPerCodePoint) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"plain ASCII ~\x7f\t", "plain ASCII ~\x7f\t"},
      {"\xc3\xa9", "?"},                          // two bytes
      {"\xe2\x82\xac", "?"},                      // three bytes
      {"\xf0\x9d\x84\x9e", "?"},                  // outside the BMP
      {"\xef\xbf\xbd\xef\xbf\xbd", "??"},         // U+FFFD, as decoded bytes come
      {"a\xc3\xa9\xe2\x82\xac" "b", "a??b"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chunks;
    {
      OutputWriter out(&chunks);
      out.write(c.text);
    }
    EXPECT_EQ(chunks, std::vector<std::string>{c.written}) << c.text;
  }
}

// Through a pipe: a flush larger than the pipe arrives whole, and
// the destructor delivers what is pending.
TEST(OutputWriter, FileDescriptorGetsEveryByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader has to run in its own thread: the flush of 3 MiB blocks once the pipe is full and
  // goes on only while somebody empties it.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  });
  std::string big(3 << 20, 'x');
  {
    OutputWriter out(fds[1]);
    out.write(big);
    out.flush();
    out.write("tail\xc3\xa9\n");
  }
  // Must come after the writer's scope, whose end sends the tail, and before join(): read()
  // returns 0 only when the write end is closed, so the reader would otherwise wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // The tail arrives as "tail?\n", six bytes, because the two-byte character became one '?'.
  EXPECT_EQ(got.size(), big.size() + 6);
  // A plain comparison in EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(got == big + "tail?\n");
}

// A reader that went away: the bytes are dropped and nothing is raised.
TEST(OutputWriter, RefusedWritesAreDropped) {
  struct sigaction ignore {}, previous{};
  // By default SIGPIPE would end the whole test program at the first write to the closed pipe.
  // Ignored, it lets write() fail with an error that the writer can drop.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  {
    OutputWriter out(fds[1]);
    out.write("CHART x\n");
    EXPECT_NO_THROW(out.flush());
    // Left pending on purpose, so that the destructor meets the refused write as well.
    out.write("END\n\n");
  }
  close(fds[1]);
  sigaction(SIGPIPE, &previous, nullptr);
}

// ---------------------------------------------------------------------------
// run_status_command through the stand-in site

class StatusCommand : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied before setenv() below, which may invalidate the pointer that getenv() gave.
    saved_path_ = path != nullptr ? path : "";
    const std::string site_bin = fs::path(VARNOLT_FIXTURES_DIR).parent_path() / "site" / "bin";
    setenv("PATH", (site_bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    for (const char* v : {"VARNOLT_LMSTAT_REPORT", "VARNOLT_LMSTAT_STDERR",
                          "VARNOLT_LMSTAT_STATUS", "VARNOLT_SH_SIGNAL"})
      unsetenv(v);
    // Files for the stand-in lmstat, inside the build folder.
    dir_ = fs::read_symlink("/proc/self/exe").parent_path() / "collector_test_work" /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  // The environment belongs to the whole process, so what a test set has to go before the next one
  // runs.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"VARNOLT_LMSTAT_REPORT", "VARNOLT_LMSTAT_STDERR",
                          "VARNOLT_LMSTAT_STATUS", "VARNOLT_SH_SIGNAL"})
      unsetenv(v);
  }
  // Sets what the next run_status_command() will find; call it first. The child inherits the
  // variables, and each temporary stream is closed at the end of its statement, so the files are
  // complete before the command starts.
  void lmstat_writes(const std::string& out, const std::string& err, int status) {
    std::ofstream(dir_ / "out", std::ios::binary) << out;
    std::ofstream(dir_ / "err", std::ios::binary) << err;
    setenv("VARNOLT_LMSTAT_REPORT", (dir_ / "out").c_str(), 1);
    setenv("VARNOLT_LMSTAT_STDERR", (dir_ / "err").c_str(), 1);
    setenv("VARNOLT_LMSTAT_STATUS", std::to_string(status).c_str(), 1);
  }

  std::string saved_path_;
  fs::path dir_;
};

// A non-zero exit code is a result, not a failure: the call returns normally, with both texts kept
// apart.
TEST_F(StatusCommand, ExitCodeAndBothTexts) {
  lmstat_writes("report\n", "warning\n", 3);
  CommandResult r = run_status_command();
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "report\n");
  EXPECT_EQ(r.err, "warning\n");
}

// Output is read as UTF-8 (one U+FFFD per maximal invalid subpart), the error
// text as US-ASCII (one U+FFFD per byte above 0x7F, valid UTF-8 included).
TEST_F(StatusCommand, TextsDecoded) {
  // In the output FF is one invalid subpart and E2 82, cut short by '!', is another, so two
  // U+FFFD. In the error text C3, A9 and FF count singly, so three.
  lmstat_writes("ok \xc3\xa9 \xff\xe2\x82!", "caf\xc3\xa9 \xff", 0);
  CommandResult r = run_status_command();
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "ok \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(r.err, "caf\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd");
}

TEST_F(StatusCommand, SignalGives128PlusItsNumber) {
  // The report's own status is 0, so the expected 137 (128 + 9) can only come from the signal.
  lmstat_writes("", "", 0);
  setenv("VARNOLT_SH_SIGNAL", "KILL", 1);
  EXPECT_EQ(run_status_command().exit, 128 + SIGKILL);
}

// With SIGCHLD ignored the system reaps the child itself: the status is 0.
TEST_F(StatusCommand, AlreadyReapedChildGivesZero) {
  // The status is 5 so that the 0 expected below cannot be mistaken for the child's real exit
  // code, which is lost when the system reaps it.
  lmstat_writes("", "", 5);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  CommandResult r = run_status_command();
  // Restored before the check, so that later tests can collect their children's exit codes again.
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(r.exit, 0);
}

TEST_F(StatusCommand, NoShellIsACommandStartFailure) {
  fs::create_directories(dir_ / "empty");
  // Replaces PATH instead of extending it: with any other folder left in, a real sh could be
  // found. TearDown() puts the old value back.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  try {
    run_status_command();
    // Reached only when the call returns; without it a run that raised nothing would pass
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::command_start);
    EXPECT_EQ(f.message(), "cannot start sh: No such file or directory");
  }
}

}  // namespace
}  // namespace varnolt
