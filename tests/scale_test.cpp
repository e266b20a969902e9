// Large inputs: very long lines, many servers, many features. Every parse runs
// on a thread with a 256 KiB stack, so a step whose stack use grows with the
// input (recursion, a backtracking matcher) overflows it and fails the test.
// Time is compared between a small and a ten times larger input, so a
// quadratic step shows as a hundredfold slowdown; the bound is loose enough
// for sanitizer builds and busy machines.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "license/license.hpp"
#include "test_text.hpp"
#include "utils/dates.hpp"
#include "utils/failure.hpp"

namespace varnolt {
namespace {

constexpr std::size_t kSmallStack = 256 * 1024;
constexpr std::size_t kMB = 1000 * 1000;

// A linear step takes about 10 times as long on ten times the input, a
// quadratic one about 100 times.
constexpr double kMaxTimeRatio = 30.0;

// Runs `body` on a new thread with a small stack and rethrows what it throws.
void on_small_stack(const std::function<void()>& body) {
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr error;
  } call{&body, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
          (*c->body)();
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  if (call.error) std::rethrow_exception(call.error);
}

// Parses on a small stack; the best of `runs` wall times in seconds.
double timed_parse(const std::string& report, UsageMap& result, int runs = 3) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    on_small_stack([&] {
      const auto t0 = std::chrono::steady_clock::now();
      UsageMap usage = lmstat_parsed_output(report);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      result = std::move(usage);
    });
  }
  return best;
}

void expect_linear(double small_seconds, double large_seconds) {
  // Below a millisecond the small run is all noise; the larger one must still
  // be fast in absolute terms then.
  const double floor = std::max(small_seconds, 1e-3);
  EXPECT_LT(large_seconds / floor, kMaxTimeRatio)
      << "small input " << small_seconds << " s, ten times larger input " << large_seconds
      << " s";
}

class ScaleTest : public testing::FixedClock {
 protected:
  void SetUp() override { fix(testing::at(2024, 6, 15)); }
};

constexpr std::string_view kHeader =
    "lmstat - Copyright (c) 1989-2023 Flexera. All Rights Reserved.\n"
    "Flexible License Manager status on Sat 6/15/2024 12:00\n\n";

std::string server_block(const std::string& host) {
  return "License server status: 27000@" + host +
         "\n"
         "Users of f:  (Total of 4 licenses issued;  Total of 1 license in use)\n"
         "  \"f\" v1.0, vendor: v, expiry: 31-dec-2025\n"
         "    u h /dev/pts/1 (v1.0) (" +
         host + "/27000 101), start Mon 3/4 10:12";
}

std::string report_of_servers(std::size_t n) {
  std::string report(kHeader);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) report += "\n\n\n";
    report += server_block("host" + std::to_string(i));
  }
  report += '\n';
  return report;
}

TEST_F(ScaleTest, HundredThousandServersParseInLinearTime) {
  UsageMap small, large;
  const double t_small = timed_parse(report_of_servers(10'000), small);
  const double t_large = timed_parse(report_of_servers(100'000), large);
  ASSERT_EQ(small.size(), 10'000u);
  ASSERT_EQ(large.size(), 100'000u);
  expect_linear(t_small, t_large);

  // Every server with its one feature in use, holding its one user.
  const CalendarDate expiry{2025, 12, 31};
  const UserInfo user{"u", "h", CalendarDate{2024, 3, 4}};
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{54'321}, std::size_t{99'999}}) {
    const FeatureMap* features = large.find("27000@host" + std::to_string(i));
    ASSERT_NE(features, nullptr) << i;
    ASSERT_EQ(features->size(), 1u);
    const FeatureUsage* f = features->find("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->shape, FeatureUsage::Shape::in_use);
    EXPECT_EQ(f->issued, 4);
    EXPECT_EQ(f->used, 1);
    EXPECT_EQ(f->expiry, expiry);
    EXPECT_EQ(f->user_info, std::vector<UserInfo>{user});
  }
  // The walk lists every server once.
  const auto ordered = large.ordered();
  ASSERT_EQ(ordered.size(), 100'000u);
  std::vector<std::string> names;
  names.reserve(ordered.size());
  for (const auto* e : ordered) names.push_back(e->key);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// One block with n features in use, each with its feature line and one user
// line: the block's expiry table serves all of them, so the work stays linear
// in the block's size.
std::string report_of_features(std::size_t n) {
  std::string report(kHeader);
  report += "License server status: 27000@one\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "feat" + std::to_string(i);
    report += "Users of " + name + ":  (Total of 2 licenses issued;  Total of 1 license in use)\n";
    report += "  \"" + name + "\" v1.0, vendor: v, expiry: 1-jan-2030\n";
    report += "    user" + std::to_string(i) + " h /dev/pts/1 (v1.0), start Fri 6/14 9:00\n";
  }
  return report;
}

TEST_F(ScaleTest, HundredThousandFeaturesInOneBlockParseInLinearTime) {
  UsageMap small, large;
  const double t_small = timed_parse(report_of_features(10'000), small);
  const double t_large = timed_parse(report_of_features(100'000), large);
  expect_linear(t_small, t_large);

  const FeatureMap* features = large.find("27000@one");
  ASSERT_NE(features, nullptr);
  ASSERT_EQ(features->size(), 100'000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{77'777}, std::size_t{99'999}}) {
    const FeatureUsage* f = features->find("feat" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->expiry, (CalendarDate{2030, 1, 1}));
    ASSERT_EQ(f->user_info.size(), 1u);
    // Users are handed out in report order, one per feature.
    EXPECT_EQ(f->user_info[0].name, "user" + std::to_string(i));
  }
}

// A report whose one long line is `size` bytes, and what its parse must give.
struct LongLineCase {
  const char* name;
  std::function<std::string(std::size_t size)> report;
  std::function<void(const UsageMap&, std::size_t size)> check;
};

const FeatureUsage& only_feature(const UsageMap& usage, std::string_view server) {
  const FeatureMap* features = usage.find(server);
  if (features == nullptr || features->size() != 1) {
    ADD_FAILURE() << "server " << server << " should have one feature";
    static const FeatureUsage none;
    return none;
  }
  return features->ordered().front()->value;
}

const LongLineCase kLongLines[] = {
    {"LongFeatureName",
     [](std::size_t size) {
       const std::string name(size, 'f');
       return std::string(kHeader) + "License server status: 1@a\nUsers of " + name +
              ":  (Total of 4 licenses issued;  Total of 2 licenses in use)\n"
              "  \"" + name + "\" v1, vendor: v, expiry: 31-dec-2025\n"
              "    jdoe ws1 /dev/pts/1 (v1) (a/1 2), start Mon 3/4 10:12\n";
     },
     [](const UsageMap& usage, std::size_t size) {
       const FeatureMap* features = usage.find("1@a");
       ASSERT_NE(features, nullptr);
       const FeatureUsage* f = features->find(std::string(size, 'f'));
       ASSERT_NE(f, nullptr);
       EXPECT_EQ(f->used, 2);
       EXPECT_EQ(f->expiry, (CalendarDate{2025, 12, 31}));
       EXPECT_EQ(f->user_info.size(), 1u);
     }},
    {"LongFeatureLine",
     [](std::size_t size) {
       return std::string(kHeader) +
              "License server status: 1@a\n"
              "Users of f:  (Total of 4 licenses issued;  Total of 1 license in use)\n"
              "  \"f\" v1, vendor: " + std::string(size, 'v') + ", expiry: 29-feb-2028\n";
     },
     [](const UsageMap& usage, std::size_t) {
       EXPECT_EQ(only_feature(usage, "1@a").expiry, (CalendarDate{2028, 2, 29}));
     }},
    {"FeatureLineOfQuotes",
     [](std::size_t size) {
       return std::string(kHeader) +
              "License server status: 1@a\n"
              "Users of f:  (Total of 4 licenses issued;  Total of 1 license in use)\n"
              "  \"f" + std::string(size, '"') + ", expiry: permanent\n";
     },
     [](const UsageMap& usage, std::size_t) {
       const FeatureUsage& f = only_feature(usage, "1@a");
       EXPECT_EQ(f.shape, FeatureUsage::Shape::in_use);
       EXPECT_FALSE(f.expiry.has_value());
     }},
    {"UsersLineOfManyPieces",
     [](std::size_t size) {
       std::string pieces;
       pieces.reserve(size);
       while (pieces.size() < size) pieces += "x ";
       return std::string(kHeader) + "License server status: 1@a\nUsers of f: " + pieces + ")\n";
     },
     [](const UsageMap& usage, std::size_t) {
       EXPECT_EQ(only_feature(usage, "1@a").shape, FeatureUsage::Shape::node_locked);
     }},
    {"UsersRepeatedOnOneLine",
     [](std::size_t size) {
       std::string line;
       line.reserve(size + 64);
       line += "Users of f:  (Total of 3 licenses issued;  Total of 0 licenses in use)";
       while (line.size() < size) line += " Users";
       return std::string(kHeader) + "License server status: 1@a\n" + line + "\n";
     },
     [](const UsageMap& usage, std::size_t) {
       // The Users line ends at the line's last ')': the repeated words after
       // it are not part of it.
       const FeatureUsage& f = only_feature(usage, "1@a");
       EXPECT_EQ(f.shape, FeatureUsage::Shape::idle);
       EXPECT_EQ(f.issued, 3);
     }},
    {"LongUserLine",
     [](std::size_t size) {
       // The only colon between two digits stands near the start, so the
       // search for the line's last one crosses the whole line and passes
       // every other colon.
       const std::string_view filler = " 1: :2";
       std::string colons;
       colons.reserve(size);
       while (colons.size() < size) colons += filler;
       return std::string(kHeader) +
              "License server status: 1@a\n"
              "Users of f:  (Total of 4 licenses issued;  Total of 1 license in use)\n"
              "    jdoe ws1 start Mon 3/4 10:12" + colons + "\n";
     },
     [](const UsageMap& usage, std::size_t) {
       const FeatureUsage& f = only_feature(usage, "1@a");
       ASSERT_EQ(f.user_info.size(), 1u);
       EXPECT_EQ(f.user_info[0], (UserInfo{"jdoe", "ws1", CalendarDate{2024, 3, 4}}));
     }},
    {"LongWhitespaceBeforeUserLine",
     [](std::size_t size) {
       std::string blank;
       blank.reserve(size);
       while (blank.size() < size) blank += " \t\n";
       return std::string(kHeader) +
              "License server status: 1@a\n"
              "Users of f:  (Total of 4 licenses issued;  Total of 1 license in use)\n" + blank +
              "bob h 6/15 1:2\n";
     },
     [](const UsageMap& usage, std::size_t) {
       const FeatureUsage& f = only_feature(usage, "1@a");
       ASSERT_EQ(f.user_info.size(), 1u);
       EXPECT_EQ(f.user_info[0].name, "bob");
     }},
    {"LongLicenseLine",
     [](std::size_t size) {
       std::string words;
       words.reserve(size);
       while (words.size() < size) words += " w";
       return std::string(kHeader) + "License" + words + " last\n";
     },
     [](const UsageMap& usage, std::size_t) {
       ASSERT_EQ(usage.size(), 1u);
       EXPECT_NE(usage.find("last"), nullptr);
     }},
    {"LongDashLine",
     [](std::size_t size) {
       return std::string(kHeader) + "License server status: 1@a\n" + std::string(size, '-') +
              "\nUsers of f:  (Total of 4 licenses issued;  Total of 0 licenses in use)\n";
     },
     [](const UsageMap& usage, std::size_t) {
       // The dash line goes with the line feed before it: its Users line joins
       // the License line, whose last piece is then "use)".
       ASSERT_EQ(usage.size(), 1u);
       const FeatureMap* features = usage.find("use)");
       ASSERT_NE(features, nullptr);
       EXPECT_EQ(features->find("f")->issued, 4);
     }},
    {"OnlyLineFeeds",
     [](std::size_t size) { return std::string(size - size % 3, '\n'); },
     [](const UsageMap& usage, std::size_t) { EXPECT_TRUE(usage.empty()); }},
};

class LongLineTest : public ScaleTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLineTest, TenMegabyteLineParsesInLinearTime) {
  const LongLineCase& c = GetParam();
  UsageMap small, large;
  const double t_small = timed_parse(c.report(kMB), small);
  const double t_large = timed_parse(c.report(10 * kMB), large);
  c.check(small, kMB);
  c.check(large, 10 * kMB);
  expect_linear(t_small, t_large);
}

INSTANTIATE_TEST_SUITE_P(Scale, LongLineTest, ::testing::ValuesIn(kLongLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure deep in a huge report is raised, not lost or crashed on.
TEST_F(ScaleTest, FailureInTheLastOfManyServersEndsTheParse) {
  std::string report = report_of_servers(100'000);
  report += "\n\nLicense server status: 1@z\n    u h 4/31 10:00\n";
  try {
    on_small_stack([&] { (void)lmstat_parsed_output(report); });
    FAIL() << "the impossible start date of the last block must end the parse";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::impossible_date);
  }
}

}  // namespace
}  // namespace varnolt
