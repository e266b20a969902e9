// Unit tests of the report parser: key hash and map order, the user queue,
// expiry tables, feature records, server blocks and whole reports, the small
// ones written here and the real ones in fixtures/lmstat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "license/license.hpp"
#include "license/ordered_map.hpp"
#include "test_text.hpp"
#include "utils/dates.hpp"
#include "utils/failure.hpp"

namespace {

using namespace varnolt;
using namespace varnolt::testing;
using namespace std::chrono;
using std::optional;
using std::string;
using std::string_view;
using std::vector;

// ---------------------------------------------------------------------------
// Helpers.

string user_text(const UserInfo& u) { return u.name + "/" + u.host + "/" + date_text(u.start); }

// One record as a line that shows every field it holds.
string describe(const FeatureUsage& f) {
  // The text starts with the shape and then adds each field that is present, so one string
  // comparison checks the whole record. A field that is set on the wrong shape also appears in the
  // text and breaks the match.
  string s;
  switch (f.shape) {
    case FeatureUsage::Shape::idle: s = "idle"; break;
    case FeatureUsage::Shape::in_use: s = "in_use"; break;
    case FeatureUsage::Shape::unsupported: s = "unsupported"; break;
    case FeatureUsage::Shape::node_locked: s = "node_locked"; break;
  }
  // issued and used hold no value for unsupported and node-locked records, so testing the optional
  // first keeps an absent count apart from a count of 0. An idle line with one licence reads "idle
  // issued=1 used=0".
  if (f.issued) s += " issued=" + std::to_string(*f.issued);
  if (f.used) s += " used=" + std::to_string(*f.used);
  // An in-use record shows its expiry even when it has none, while other shapes show one only if
  // it is set. "expiry=none" stands both for a permanent licence and for a feature the expiry
  // table does not list, because both are an empty optional.
  if (f.shape == FeatureUsage::Shape::in_use || f.expiry)
    s += " expiry=" + (f.expiry ? date_text(*f.expiry) : string("none"));
  // "users=[]" is printed for an in-use record without users, which separates "in use, but the
  // queue had run out" from a shape that holds no users. An idle record that had wrongly taken
  // users would show them here.
  if (f.shape == FeatureUsage::Shape::in_use || !f.user_info.empty()) {
    s += " users=[";
    for (std::size_t i = 0; i < f.user_info.size(); ++i) s += (i ? " " : "") + user_text(f.user_info[i]);
    s += "]";
  }
  // The count inside unavailable is optional in its own right: an unsupported line gives
  // "count=2", a node-locked one "count=none". The reason is printed as the record holds it, so
  // its exact wording is part of the expected texts.
  if (f.unavailable) {
    s += " count=" + (f.unavailable->count ? std::to_string(*f.unavailable->count) : string("none"));
    s += " reason=" + string(f.unavailable->reason);
  }
  return s;
}

// Writes one line per feature, each beginning with indent, in the order given by ordered(). The
// map's order is therefore part of every text comparison made through this overload, not just its
// contents.
string describe(const FeatureMap& m, const string& indent = "") {
  string s;
  for (const FeatureMap::Entry* e : m.ordered()) s += indent + e->key + ": " + describe(e->value) + "\n";
  return s;
}

// A server is its key on a line of its own, followed by its features indented by two spaces. A
// server without features leaves only its name line, so a report with just "License s\n" is
// expected as "s\n", and an empty map as the empty string.
string describe(const UsageMap& m) {
  string s;
  for (const UsageMap::Entry* e : m.ordered()) s += e->key + "\n" + describe(e->value, "  ");
  return s;
}

// Parses and describes inside the callback given to outcome_of, so a thrown Failure becomes a
// "FAIL:kind" text. Successful and failing reports can then share one expected string in the case
// tables.
string parsed(string_view report) {
  return outcome_of([&] { return describe(lmstat_parsed_output(report)); }).result;
}

// Returns the names alone, in ordered() order, for tests that check where a feature stands and not
// what its record holds.
vector<string> keys_of(const FeatureMap& m) {
  vector<string> out;
  for (const auto* e : m.ordered()) out.push_back(e->key);
  return out;
}

// Tests that read start dates fix today's date: 15 June 2024 unless set again.
class ParserTest : public FixedClock {
 protected:
  // User lines give month and day but no year, so the expected start dates take their year from
  // this clock. 2024 is a leap year, which is why a start date of 2/29 converts under the default
  // date.
  void SetUp() override { fix(at(2024, 6, 15)); }
};

// The default year equals the one ParserTest fixes, so a record built here compares equal to one
// parsed from a user line with the same month and day. A test that sets another clock has to pass
// its own year.
UserInfo user(string name, string host, int month, int day, int y = 2024) {
  return UserInfo{std::move(name), std::move(host), CalendarDate{y, month, day}};
}

// Users lines as FlexLM writes them.
string users16(const string& name, const string& issued, const string& used) {
  // Split at single spaces this gives sixteen pieces, because each double space adds an empty one.
  // For users16("a", "4", "2") piece 2 is "a:", piece 6 is "4" and piece 12 is "2". Changing the
  // spacing changes the piece count, and with it the shape of the record.
  return "Users of " + name + ":  (Total of " + issued + " licenses issued;  Total of " + used +
         " licenses in use)";
}
string users11(const string& name, const string& count) {
  // Eleven pieces when split at single spaces, the count in piece 5: "Users", "of", "g:", an empty
  // piece, "(Error:", "2" and five more words. The piece count makes the record unsupported, not
  // the wording.
  return "Users of " + name + ":  (Error: " + count + " licenses, unsupported by licensed server)";
}
// Six pieces, neither sixteen nor eleven, so the line is read as node-locked. An empty name still
// leaves ":" as piece 2, which gives a feature with the empty name.
string users6(const string& name) { return "Users of " + name + ":  (Uncounted, node-locked)"; }
string feature_line(const string& name, const string& expiry) {
  // The quotes make this a feature line, and the text after the last ": " of its last segment is
  // the expiry. The version and vendor in between are there only to be passed over.
  return "  \"" + name + "\" v1.0, vendor: vend, expiry: " + expiry;
}
string user_line(const string& name, const string& host, const string& start) {
  // Name and host are the first two words, and the start date is the word just before the time.
  // The weekday stays "Mon" whatever date is passed, so the expected dates hold only if the
  // weekday is not read.
  return "    " + name + " " + host + " /dev/pts/1 (v1.0) (srv/27000 101), start Mon " + start + " 10:12";
}

string read_fixture(const string& name) {
  // Binary mode keeps the bytes as they are in the file. Line ends matter to the parser: a report
  // with CR LF line ends fails where the same text with line feeds parses.
  std::ifstream in(string(VARNOLT_FIXTURES_DIR) + "/lmstat/" + name, std::ios::binary);
  // EXPECT_TRUE and not ASSERT_TRUE, since a fatal assertion needs a function returning void. If
  // the file cannot be opened, the failure is recorded and the function goes on to return an empty
  // string.
  EXPECT_TRUE(in) << "fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Key hash.

TEST(KeyHashTest, Values) {
  struct Row {
    string text;
    std::uint32_t hash;
  };
  // "Aa" and "BB" are expected to have one and the same hash. The order tests below use this pair
  // to see how keys with equal hashes are placed, so a change of the hash function would take
  // their meaning away too.
  const Row rows[] = {
      {"abc", 0x0475E0F3u},
      {"", 0u},
      {string("\0", 1), 0u},  // s is 0
      {string("\0\0", 2), 0u},
      {"Aa", 0xE1D03314u},
      {"BB", 0xE1D03314u},
      {"\u00E9", 0xBDFDD7E2u},               // one code unit for a two-byte character
      {"\u20AC", 0x1F0ADEC6u},               // one code unit for a three-byte character
      {"\U0001F600", 0x8CB8634Au},           // two surrogate code units
      {"a\U0001D7CEb", 0xB80B13C7u},
  };
  // The text goes into the failure message through show, since several rows are empty or made of
  // control characters and the hash alone would not tell which row failed.
  for (const Row& r : rows) EXPECT_EQ(key_hash(r.text), r.hash) << show(r.text);
}

// ---------------------------------------------------------------------------
// KeyedMap merge and order.

vector<string> order_after(const vector<string>& keys) {
  // Merges the keys in the given order and returns them as ordered() lists them. The values are a
  // running count that nothing reads, so a repeated key is a real merge with a new value and yet
  // must not move.
  KeyedMap<int> m;
  int i = 0;
  for (const string& k : keys) m.merge(k, i++);
  vector<string> out;
  for (const auto* e : m.ordered()) out.push_back(e->key);
  return out;
}

TEST(KeyedMapTest, UpToEightKeysInFirstInsertionOrder) {
  EXPECT_EQ(order_after({"f3", "f1", "f2"}), (vector<string>{"f3", "f1", "f2"}));
  // Eight distinct keys is the largest map that keeps insertion order. They are given in reverse
  // alphabetical order so that sorting by name would show up as a failure.
  EXPECT_EQ(order_after({"h", "g", "f", "e", "d", "c", "b", "a"}),
            (vector<string>{"h", "g", "f", "e", "d", "c", "b", "a"}));
  // Repeats do not move a key and do not count as new keys.
  EXPECT_EQ(order_after({"h", "g", "h", "f", "e", "g", "d", "c", "b", "a", "h"}),
            (vector<string>{"h", "g", "f", "e", "d", "c", "b", "a"}));
  // Keys are compared exactly.
  EXPECT_EQ(order_after({"a", "A", "a "}), (vector<string>{"a", "A", "a "}));
}

// Three merges with two distinct keys leave a size of 2, with "x" holding 3 in its first place.
// Lookup compares keys exactly: neither "z" nor the capital "X" is found, and a missing key gives
// a null pointer.
TEST(KeyedMapTest, MergeReplacesTheValueInPlace) {
  KeyedMap<int> m;
  m.merge("x", 1);
  m.merge("y", 2);
  m.merge("x", 3);
  EXPECT_EQ(m.size(), 2u);
  // Fatal, because the next line reads through the pointer; with a non-fatal check a missing key
  // would end the test program in place of one test.
  ASSERT_NE(m.find("x"), nullptr);
  EXPECT_EQ(*m.find("x"), 3);
  EXPECT_EQ(*m.find("y"), 2);
  EXPECT_EQ(m.find("z"), nullptr);
  EXPECT_EQ(m.find("X"), nullptr);
  auto o = m.ordered();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0]->key, "x");
  EXPECT_EQ(o[0]->value, 3);
  EXPECT_TRUE(KeyedMap<int>().empty());
}

// Both insertion orders must give the same sequence, which shows that from nine keys on the place
// depends on the hash. The same sequence of f1 to f9 returns in the whole-report test for features
// and for servers.
TEST(KeyedMapTest, NineKeysInHashOrder) {
  EXPECT_EQ(order_after({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
  // Whatever the insertion order.
  EXPECT_EQ(order_after({"f9", "f8", "f7", "f6", "f5", "f4", "f3", "f2", "f1"}),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
}

// With nine keys the hash decides, but "Aa" and "BB" have equal hashes and need a second rule: the
// one merged first stands first. The sort therefore has to be stable with respect to insertion;
// swapping the two in the input swaps just those two in the result.
TEST(KeyedMapTest, EqualHashesKeepFirstInsertionOrder) {
  EXPECT_EQ(order_after({"BB", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "Aa"}),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "BB", "Aa", "f1", "f5"}));
  EXPECT_EQ(order_after({"Aa", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "BB"}),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "Aa", "BB", "f1", "f5"}));
  // A repeat of an equal-hash key keeps its first place.
  EXPECT_EQ(order_after({"Aa", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "BB", "Aa"}),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "Aa", "BB", "f1", "f5"}));
}

// The empty key hashes to 0 and moves from last inserted to first listed. It is the ninth key
// here, so the map has just left insertion order; with eight keys it would have stayed where it
// was inserted.
TEST(KeyedMapTest, HashZeroComesFirst) {
  EXPECT_EQ(order_after({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", ""}),
            (vector<string>{"", "f2", "f7", "f6", "f3", "f4", "f8", "f1", "f5"}));
}

TEST(KeyedMapTest, OrderFollowsEveryMerge) {
  // One map is used throughout and ordered() is asked for again after each change. An order kept
  // from an earlier call and not refreshed would pass the single-shot tests above but fail here.
  KeyedMap<int> m;
  const vector<string> keys = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"};
  for (const string& k : keys) m.merge(k, 0);
  auto names = [&] {
    vector<string> out;
    for (const auto* e : m.ordered()) out.push_back(e->key);
    return out;
  };
  // Checked before the ninth key goes in, so the switch from insertion order to hash order is seen
  // on the same map and not just on two separately built ones.
  EXPECT_EQ(names(), keys);
  m.merge("f9", 0);  // the ninth key reorders all keys
  EXPECT_EQ(names(), (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
  m.merge("f1", 7);  // a new value moves nothing
  EXPECT_EQ(names(), (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
  EXPECT_EQ(*m.find("f1"), 7);
  m.merge("", 0);  // a tenth key takes its hash place
  EXPECT_EQ(names(), (vector<string>{"", "f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
  EXPECT_EQ(m.size(), 10u);
}

// ---------------------------------------------------------------------------
// UserQueue.

TEST(UserQueueTest, TakesFromTheFront) {
  const vector<UserInfo> three = {user("a", "h", 3, 1), user("b", "h", 3, 2), user("c", "h", 3, 3)};
  UserQueue q;
  EXPECT_TRUE(q.take(1).empty());  // a new queue is empty
  q.replace(three);
  // The taken records leave the queue: after a and b are taken, c is the one remaining, and the
  // next request for two gets c alone. Running short is not an error.
  EXPECT_EQ(q.take(2), (vector<UserInfo>{three[0], three[1]}));
  EXPECT_EQ(q.remaining().size(), 1u);
  EXPECT_EQ(q.take(2), (vector<UserInfo>{three[2]}));  // fewer when it runs short
  EXPECT_TRUE(q.remaining().empty());
  EXPECT_TRUE(q.take(1).empty());

  q.replace(three);
  EXPECT_TRUE(q.take(-1).empty());  // a negative count takes none
  // The smallest 32-bit integer has no positive counterpart, so this row would catch code that
  // negates the count. Like -1, it takes nothing, and the size of 3 below covers both calls.
  EXPECT_TRUE(q.take(std::numeric_limits<std::int32_t>::min()).empty());
  EXPECT_EQ(q.remaining().size(), 3u);
  EXPECT_TRUE(q.take(0).empty());
  // The count is limited to what the queue holds before anything is taken. Adding the largest
  // 32-bit integer to an iterator or index unchecked would run past the end.
  EXPECT_EQ(q.take(std::numeric_limits<std::int32_t>::max()), three);
  EXPECT_TRUE(q.remaining().empty());

  q.replace(three);
  // The result is dropped on purpose: this call just leaves the queue partly used, with b and c in
  // it, before it is replaced.
  q.take(1);
  q.replace({user("z", "h", 1, 1)});  // replacing drops what was left
  ASSERT_EQ(q.remaining().size(), 1u);
  EXPECT_EQ(q.remaining()[0].name, "z");
  q.replace({});
  EXPECT_TRUE(q.remaining().empty());
}

// ---------------------------------------------------------------------------
// Expiry tables.

string table_text(string_view block) {
  // The whole table is built inside the callback, so a line that cannot be converted gives
  // "FAIL:kind" and no partial table text.
  return outcome_of([&] {
    ExpiryTable t = used_license_info(block);
    // Copying into a std::map sorts the entries by name, so the expected texts do not depend on
    // the table's own order. That order has its tests above.
    std::map<string, optional<CalendarDate>> sorted;
    for (const ExpiryTable::Entry* e : t.ordered()) sorted[e->key] = e->value;
    string s;
    // An entry without a date means a permanent licence and is written out as such, while a name
    // that is not in the table leaves no text at all. Each entry ends in a space, so the expected
    // strings do too.
    for (const auto& [name, value] : sorted) s += "[" + name + "]=" + (value ? date_text(*value) : "permanent") + " ";
    return s;
  }).result;
}

// One block of report text and the expiry table it should give. The cases run without a fixed
// clock, because expiry dates carry their own year.
struct TableCase {
  string block;
  string table;  // "[name]=date " per entry by name, or FAIL:kind
};
// GoogleTest finds this overload through the type's namespace and uses it when it prints a
// parameter. The block goes through show because many cases differ only in line ends or other
// characters that are hard to see.
void PrintTo(const TableCase& c, std::ostream* os) { *os << '"' << show(c.block) << '"'; }

class UsedLicenseInfoTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(UsedLicenseInfoTest, Table) {
  EXPECT_EQ(table_text(GetParam().block), GetParam().table);
}

// For the row with "alpha" and 31-dec-2020, removing the quotes leaves the segments "alpha 1.5",
// "vendor: vend" and "expiry: 31-dec-2020". The first gives the name up to its space, the last
// gives the date after its last ": ". Empty segments at the end are dropped, so a trailing comma
// does not hide the date, whereas a trailing space becomes part of the year and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsedLicenseInfoTest,
    ::testing::Values(
        TableCase{"License s\nUsers of a:  (Uncounted, node-locked)\n", ""},
        TableCase{"License s\n  \"alpha\" 1.5, vendor: vend, expiry: 31-dec-2020\n", "[alpha]=2020-12-31 "},
        TableCase{"License s\n  \"alpha\" 1.5, vendor: vend, expiry: permanent\n", "[alpha]=permanent "},
        TableCase{"License s\n\"a\" 1, expiry: 1-jan-2020\n\"b\" 1, expiry: 2-jan-2020\n",
                  "[a]=2020-1-1 [b]=2020-1-2 "},
        // The later line with a name decides; the earlier is converted all the same.
        TableCase{"\"a\" 1, expiry: 1-jan-2020\n\"a\" 1, expiry: 2-jan-2020", "[a]=2020-1-2 "},
        TableCase{"\"a\" 1, expiry: 2-jan-2020\n\"a\" 1, expiry: permanent", "[a]=permanent "},
        TableCase{"\"a\" 1, expiry: 31-feb-2020\n\"a\" 1, expiry: 2-jan-2020", "FAIL:impossible-date"},
        // All double quotes are removed.
        TableCase{"  \"alpha\" \"1.5\", vendor: \"vend\", expiry: \"31-dec-2020\"\n", "[alpha]=2020-12-31 "},
        // One segment: the whole text is the expiry text.
        TableCase{"  \"alpha\" 1.5\n", "FAIL:number-format"},
        TableCase{"\"31-dec-2020\n", "[31-dec-2020]=2020-12-31 "},
        TableCase{"  \"alpha\" 1.5, 31-dec-2020\n", "[alpha]=2020-12-31 "},
        TableCase{"  \"alpha\" 1.5, expiry: 31-dec-2020, \n", "[alpha]=2020-12-31 "},
        TableCase{"  \"alpha\" 1.5, expiry: 31-dec-2020, , \n", "[alpha]=2020-12-31 "},
        TableCase{"  \"alpha\" 1.5, expiry: \n", "FAIL:number-format"},       // expiry text "expiry"
        TableCase{"  \"alpha\" 1.5, expiry: 31-dec-2020 \n", "FAIL:number-format"},
        TableCase{"  \"alpha\" 1.5, expiry: 31-dec-2020\r\n", "[alpha]=2020-12-31 "},
        TableCase{"  \"alpha\" 1, x: expiry: 1-jan-2020\n", "[alpha]=2020-1-1 "},  // after the last ": "
        TableCase{"  \"alpha\" 1, expiry: permanent(no expiration date)\n", "[alpha]=permanent "},
        TableCase{"  \"alpha\" 1, expiry: 1-jan-0\n", "[alpha]=0-1-1 "},
        TableCase{"  \"a\" 1, : \n", "FAIL:absent-value"},                   // no expiry text
        TableCase{"  \"a\" 1, expiry: 31-Dec-2020\n", "FAIL:absent-value"},  // month name
        TableCase{"  \"a\" 1, expiry: -\n", "FAIL:piece-index-past-the-end"},
        // Name: the first segment's text before its first space.
        TableCase{"\"\" 1.5, expiry: 1-jan-2021\n", "[]=2021-1-1 "},
        TableCase{"\"alpha 1.5 x, expiry: 1-jan-2020\n", "[alpha]=2020-1-1 "},
        TableCase{"\"al\tpha\" 1, expiry: 1-jan-2020\n", "[al\tpha]=2020-1-1 "},
        TableCase{"\"   , expiry: 1-jan-2021\n", ""},                       // spaces only: no name
        TableCase{"\"   , expiry: x\n", "FAIL:number-format"},             // but converted
        TableCase{"\", \n", "FAIL:absent-value"},                          // no segment at all
        TableCase{"\", , \n", "FAIL:absent-value"},
        // Every name is read before any expiry text is converted.
        TableCase{"\"a\" 1, expiry: bad\n\", \n", "FAIL:absent-value"},
        TableCase{"\"a\" 1, expiry: 31-feb-2020\n\"b\" 1, expiry: x-dec-2020\n", "FAIL:impossible-date"},
        TableCase{"\"a\" 1, expiry: x-dec-2020\n\"b\" 1, expiry: 31-feb-2020\n", "FAIL:number-format"},
        // Any line with a double quote is a feature line.
        TableCase{"host3: Cannot connect (-15,570:115 \"Operation now in progress\")\n", "FAIL:number-format"},
        TableCase{"x \"perm\" y\n", "[perm]=permanent "},
        // Lines end at every line terminator.
        TableCase{"\"a\" 1, expiry: 1-jan-2020\r\"b\" 1, expiry: 2-jan-2020", "[a]=2020-1-1 [b]=2020-1-2 "},
        TableCase{"\"a\" 1, expiry: 1-jan-2020\u2028\"b\" 1, expiry: permanent", "[a]=2020-1-1 [b]=permanent "}));

TEST_F(ParserTest, BlockExpiryBuildsOnFirstLookup) {
  BlockExpiry bad("License s\n\"a\" 1, expiry: 31-feb-2020\n");  // constructing reads nothing
  try {
    // The first lookup builds the table for the whole block, so the bad date surfaces here and not
    // in the constructor. A block whose features are all idle can therefore hold a bad expiry and
    // still parse.
    bad.lookup("a");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    // Catching Failure alone lets any other exception reach GoogleTest and fail the test. The kind
    // is checked because a line such as this one could also fail as a number.
    EXPECT_EQ(e.kind(), FailureKind::impossible_date);
  }
  BlockExpiry good("License s\n\"alpha\" 1, expiry: 31-dec-2020\n\"beta\" 1, expiry: permanent\n");
  // Looked up twice on purpose: the first call builds the table and the second reads it again, and
  // both must give the same date.
  EXPECT_EQ(good.lookup("alpha"), (CalendarDate{2020, 12, 31}));
  EXPECT_EQ(good.lookup("alpha"), (CalendarDate{2020, 12, 31}));
  // A permanent feature and an unknown name both answer nullopt, so a caller cannot tell them
  // apart from the result. The records show both as "expiry=none".
  EXPECT_EQ(good.lookup("beta"), std::nullopt);
  EXPECT_EQ(good.lookup("Alpha"), std::nullopt);  // exact names only
  EXPECT_EQ(good.lookup("alph"), std::nullopt);
  EXPECT_EQ(good.lookup(""), std::nullopt);
}

// ---------------------------------------------------------------------------
// Feature records.

const string kAlphaBlock = "License s\n" + feature_line("alpha", "31-dec-2020") + "\n";
// 31 February cannot be converted, so building this block's table always fails. Rows that use this
// block and still expect a record show that the table was never asked for.
const string kBadBlock = "License s\n" + feature_line("alpha", "31-feb-2020") + "\n";

// One Users line with the block and the queue it is read against. The number left in the queue is
// checked for failing lines too, which shows how far the work had gone when it stopped.
struct InfoCase {
  string line;
  string block;
  int queued;       // how many of the records a, b, c the queue holds
  string expected;  // "name: record" or FAIL:kind
  int left;         // records left in the queue afterwards
};
void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << '"' << show(c.line) << "\" queue " << c.queued << (c.block == kBadBlock ? " bad expiry" : "");
}

// The base fixture already derives from GoogleTest's Test class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in that class a second time.
class LicenseInfoTest : public ParserTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(LicenseInfoTest, Record) {
  const auto& c = GetParam();
  const vector<UserInfo> all = {user("a", "h1", 3, 1), user("b", "h2", 3, 2), user("c", "h3", 3, 3)};
  UserQueue q;
  // Fills the queue with the first queued records of the three, so that number must lie between 0
  // and 3. Each row starts from a fresh queue and a table that is not built yet.
  q.replace(vector<UserInfo>(all.begin(), all.begin() + c.queued));
  BlockExpiry expiry(c.block);
  // The queue and the table live outside the callback, so their state can still be examined after
  // a failure has been turned into text.
  string got = outcome_of([&] {
    FeatureMap::Entry e = license_info(c.line, expiry, q);
    return e.key + ": " + describe(e.value);
  }).result;
  EXPECT_EQ(got, c.expected);
  // This also runs for failing rows. A bad count leaves all 3 records, while two licences in use
  // with a bad expiry leave 3 - 2 = 1, which fixes the order: counts first, then the queue, then
  // the table.
  EXPECT_EQ(static_cast<int>(q.remaining().size()), c.left);
}

// The number of pieces picks the shape: sixteen is counted, eleven unsupported, any other number
// from three up node-locked. The name is piece 2 without its last character, whatever that is, so
// "x:)" gives "x:" and a name ending in an emoji loses the emoji. Fewer than three pieces leave no
// name and fail. Idle means that the used count is 0 as a number, so "+0", "-0" and "00" are idle
// as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseInfoTest,
    ::testing::Values(
        InfoCase{"Users of alpha:  (Total of 4 licenses issued;  Total of 2 licenses in use)", kAlphaBlock, 2,
                 "alpha: in_use issued=4 used=2 expiry=2020-12-31 users=[a/h1/2024-3-1 b/h2/2024-3-2]", 0},
        // The idle record touches neither the queue nor the expiry table.
        InfoCase{"Users of beta:  (Total of 1 license issued;  Total of 0 licenses in use)", kBadBlock, 2,
                 "beta: idle issued=1 used=0", 2},
        InfoCase{users16("b", "3", "+0"), kBadBlock, 3, "b: idle issued=3 used=0", 3},
        InfoCase{users16("b", "3", "-0"), kBadBlock, 3, "b: idle issued=3 used=0", 3},
        InfoCase{users16("b", "3", "00"), kBadBlock, 3, "b: idle issued=3 used=0", 3},
        InfoCase{users16("b", "-5", "0"), kBadBlock, 3, "b: idle issued=-5 used=0", 3},
        InfoCase{users16("b", "\u0663", "\uFF10"), kBadBlock, 3, "b: idle issued=3 used=0", 3},
        // Unsupported and node-locked records.
        InfoCase{"Users of gamma:  (Error: 2 licenses, unsupported by licensed server)", kBadBlock, 3,
                 "gamma: unsupported count=2 reason=Unsupported by licensed server", 3},
        InfoCase{"Users of g: w w 7 w w w w w", kBadBlock, 3,
                 "g: unsupported count=7 reason=Unsupported by licensed server", 3},
        InfoCase{"Users of delta:  (Uncounted, node-locked)", kBadBlock, 3,
                 "delta: node_locked count=none reason=Node locked", 3},
        InfoCase{"Users of x:)", kBadBlock, 3, "x:: node_locked count=none reason=Node locked", 3},
        InfoCase{"Users of  alpha:  (Total of 4 licenses issued;  Total of 2 licenses in use)", kBadBlock, 3,
                 ": node_locked count=none reason=Node locked", 3},
        InfoCase{"Users of alpha: (Total of 4 licenses issued;  Total of 2 licenses in use)", kBadBlock, 3,
                 "alpha: node_locked count=none reason=Node locked", 3},  // fifteen pieces
        InfoCase{"Users of a\U0001F600 (Uncounted, node-locked)", kBadBlock, 3,
                 "a: node_locked count=none reason=Node locked", 3},
        InfoCase{"Users of caf\u00E9 (Uncounted, node-locked)", kBadBlock, 3,
                 "caf: node_locked count=none reason=Node locked", 3},
        InfoCase{"Users of : (Uncounted)", kBadBlock, 3, ": node_locked count=none reason=Node locked", 3},
        // The words play no part: sixteen pieces, counts in pieces 6 and 12.
        InfoCase{"Users of z: a b c 9 d e f g h 3 j k l", kAlphaBlock, 3,
                 "z: in_use issued=9 used=3 expiry=none users=[a/h1/2024-3-1 b/h2/2024-3-2 c/h3/2024-3-3]", 0},
        // Takes by count from the front; fewer when the queue runs short.
        InfoCase{users16("alpha", "5", "1"), kAlphaBlock, 3,
                 "alpha: in_use issued=5 used=1 expiry=2020-12-31 users=[a/h1/2024-3-1]", 2},
        InfoCase{users16("alpha", "5", "5"), kAlphaBlock, 3,
                 "alpha: in_use issued=5 used=5 expiry=2020-12-31 users=[a/h1/2024-3-1 b/h2/2024-3-2 "
                 "c/h3/2024-3-3]",
                 0},
        InfoCase{users16("alpha", "5", "2"), kAlphaBlock, 0, "alpha: in_use issued=5 used=2 expiry=2020-12-31 users=[]",
                 0},
        InfoCase{users16("alpha", "5", "-1"), kAlphaBlock, 3,
                 "alpha: in_use issued=5 used=-1 expiry=2020-12-31 users=[]", 3},
        InfoCase{users16("beta", "5", "1"), kAlphaBlock, 1, "beta: in_use issued=5 used=1 expiry=none users=[a/h1/2024-3-1]",
                 0},
        // A negative count still builds the table.
        InfoCase{users16("alpha", "5", "-1"), kBadBlock, 3, "FAIL:impossible-date", 3},
        // The queue is shortened before the table is built.
        InfoCase{users16("alpha", "5", "2"), kBadBlock, 3, "FAIL:impossible-date", 1},
        // Failures of the counts and of the piece count.
        InfoCase{users16("a", "2147483648", "0"), kBadBlock, 3, "FAIL:number-format", 3},
        InfoCase{users16("a", "x", "1"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{users16("a", "", "1"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{users16("a", "4", "2147483648"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{users16("a", "4", "two"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{users11("a", "two"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{users11("a", "2147483648"), kAlphaBlock, 3, "FAIL:number-format", 3},
        InfoCase{"Users)", kAlphaBlock, 3, "FAIL:piece-index-past-the-end", 3},
        InfoCase{"Users of)", kAlphaBlock, 3, "FAIL:piece-index-past-the-end", 3}));

TEST_F(ParserTest, RecordKeys) {
  UserQueue q;
  q.replace({user("a", "h", 1, 1)});
  // The block lists only alpha. The line for beta then shows that an in-use record has the
  // "expiry" key even when no expiry was found, where an idle record has no such key.
  BlockExpiry expiry(kAlphaBlock);
  auto keys = [&](const string& line) {
    FeatureUsage f = license_info(line, expiry, q).value;
    // The names are copied into strings because the record f ends with the lambda. Their order is
    // compared as well, not just which names are there.
    return vector<string>(f.keys().begin(), f.keys().end());
  };
  EXPECT_EQ(keys(users16("alpha", "4", "0")), (vector<string>{"issued", "used", "user-info"}));
  EXPECT_EQ(keys(users16("alpha", "4", "1")), (vector<string>{"issued", "used", "expiry", "user-info"}));
  EXPECT_EQ(keys(users16("beta", "4", "1")), (vector<string>{"issued", "used", "expiry", "user-info"}));
  EXPECT_EQ(keys(users11("gamma", "2")), (vector<string>{"unavailable"}));
  EXPECT_EQ(keys(users6("delta")), (vector<string>{"unavailable"}));
}

// The queue a, b, c runs through five lines. A used count of -1 takes none, 2 takes a and b, the
// node-locked line takes none, the next 2 gets c alone, and the last 1 gets nothing. No expiry
// appears because the block lists none of these names.
TEST_F(ParserTest, InUseFeaturesShareTheQueueInLineOrder) {
  UserQueue q;
  q.replace({user("a", "h", 3, 1), user("b", "h", 3, 2), user("c", "h", 3, 3)});
  BlockExpiry expiry(kAlphaBlock);
  EXPECT_EQ(describe(license_info(users16("x", "5", "-1"), expiry, q).value),
            "in_use issued=5 used=-1 expiry=none users=[]");
  EXPECT_EQ(describe(license_info(users16("x", "5", "2"), expiry, q).value),
            "in_use issued=5 used=2 expiry=none users=[a/h/2024-3-1 b/h/2024-3-2]");
  EXPECT_EQ(describe(license_info(users6("n"), expiry, q).value), "node_locked count=none reason=Node locked");
  EXPECT_EQ(describe(license_info(users16("y", "5", "2"), expiry, q).value),
            "in_use issued=5 used=2 expiry=none users=[c/h/2024-3-3]");
  EXPECT_EQ(describe(license_info(users16("z", "5", "1"), expiry, q).value),
            "in_use issued=5 used=1 expiry=none users=[]");
}

// ---------------------------------------------------------------------------
// Users lines of a block.

TEST(LicensesListTest, OneUsersLinePerLine) {
  // The block mixes lines that match with near misses. A match runs from the first "Users" of a
  // line to its last ")", so "Users (1) Users (2)" is one entry, and "Users (3" finds no end
  // because its bracket stands on the next line. A person with the login name Users also gives an
  // entry.
  const string block =
      "License s\n" + users16("a", "1", "0") + "\n  \"a\" (x)\nfoo Users (1) Users (2) bar\nUsers (3\n)\n" +
      "    Users ws1 (v1.5) start Mon 3/4 10:12\nnone)\r\nUsers (4)";
  vector<string> got;
  // The entries are views, copied here into strings for the comparison. The block is a named
  // variable and so outlives them.
  for (string_view v : licenses_list(block)) got.emplace_back(v);
  EXPECT_EQ(got, (vector<string>{users16("a", "1", "0"), "Users (1) Users (2)", "Users ws1 (v1.5)", "Users (4)"}));
  EXPECT_TRUE(licenses_list("License s\nno users here\n").empty());
}

// ---------------------------------------------------------------------------
// User lines of a block.

string users_text(std::span<const UserInfo> users) {
  // Each record ends in a space, so the expected texts do too, and a block without user lines
  // gives the empty string.
  string s;
  for (const UserInfo& u : users) s += user_text(u) + " ";
  return s;
}

struct UserInfoCase {
  string block;
  string users;  // "name/host/date " per record, or FAIL:kind
};
void PrintTo(const UserInfoCase& c, std::ostream* os) { *os << '"' << show(c.block) << '"'; }

class LicenseUserInfoTest : public ParserTest, public ::testing::WithParamInterface<UserInfoCase> {};

TEST_P(LicenseUserInfoTest, Records) {
  UserQueue q;
  // The queue starts with a record from an earlier block. If it were extended and not replaced,
  // that record would turn up in the comparison at the end of this test.
  q.replace({user("old", "h", 1, 1)});
  vector<UserInfo> returned;
  string got = outcome_of([&] {
    std::span<const UserInfo> r = license_user_info(GetParam().block, q);
    // Copied while the callback runs, because the span does not own its records. The copy is
    // compared with the queue afterwards.
    returned.assign(r.begin(), r.end());
    return users_text(r);
  }).result;
  EXPECT_EQ(got, GetParam().users);
  // rfind with position 0 tests whether the text starts with "FAIL:". After a failure nothing was
  // returned to compare the queue with, so that part is passed over.
  if (got.rfind("FAIL:", 0) != 0) {
    vector<UserInfo> queued(q.remaining().begin(), q.remaining().end());
    EXPECT_EQ(queued, returned);  // the queue holds exactly the block's records
  }
}

// A user line needs white space or an empty line before it, and a time in it; "bob h 3/4 10:12"
// directly below the License line gives no record. Words are cut at single spaces, so two spaces
// after the name give an empty host, and two before the time an empty date. With two times in a
// line the last one counts: in "3/4 10:12 x 5:6" the date would be "x", which fails as a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseUserInfoTest,
    ::testing::Values(
        UserInfoCase{"License s\n", ""},
        UserInfoCase{"License s\n    jdoe ws1 /dev/pts/1 (1.5) (server1/27000 101), start Mon 3/4 10:12\n",
                     "jdoe/ws1/2024-3-4 "},
        UserInfoCase{"License s\n" + user_line("a", "h1", "3/4") + "\n" + user_line("b", "h2", "12/31") + "\n",
                     "a/h1/2024-3-4 b/h2/2024-12-31 "},
        UserInfoCase{"License s\n    asmith  /dev/tty (v1) (s/1 2), start Tue 3/5 9:01\n", "asmith//2024-3-5 "},
        UserInfoCase{"License s\n  3/4 10:12\n", "3/4/10:12/2024-3-4 "},
        UserInfoCase{"License s\n  bob h 3/4 10:12, 2 licenses\n", "bob/h/2024-3-4 "},
        UserInfoCase{"License s\n\nbob h 3/4 10:12\n", "bob/h/2024-3-4 "},
        UserInfoCase{"License s\nbob h 3/4 10:12\n", ""},
        UserInfoCase{"License s\n   \n  bob h 3/4 10:12\n", "bob/h/2024-3-4 "},
        UserInfoCase{"License s\n  bob\tx h 3/4 10:12\n", "bob\tx/h/2024-3-4 "},
        UserInfoCase{"License s\n  start 5/23 5:59  (linger: 885098 / 1340160)\n", "start/5/23/2024-5-23 "},
        UserInfoCase{"License s\n  bob h 2/29 1:2\n", "bob/h/2024-2-29 "},
        UserInfoCase{"License s\n  12:30\n", "FAIL:absent-value"},
        UserInfoCase{"License s\n  jdoe 10:12\n", "FAIL:number-format"},
        UserInfoCase{"License s\n  bob h 3/4  10:12\n", "FAIL:number-format"},
        UserInfoCase{"License s\n  bob h 3/4 10:12 x 5:6\n", "FAIL:number-format"},
        UserInfoCase{"License s\n  bob h 4/31 1:2\n", "FAIL:impossible-date"},
        UserInfoCase{"License s\n  bob h 13/1 1:2\n", "FAIL:impossible-date"},
        // The first failing line in report order ends it.
        UserInfoCase{"License s\n  a h x/1 1:2\n  b h 4/31 1:2\n", "FAIL:number-format"},
        UserInfoCase{"License s\n  b h 4/31 1:2\n  a h x/1 1:2\n", "FAIL:impossible-date"},
        UserInfoCase{"License s\n  b h 3/4 1:2\n  12:30\n  a h x/1 1:2\n", "FAIL:absent-value"}));

TEST_F(ParserTest, StartDatesFollowTheClock) {
  // One block with the start date 2/29 is read under three clocks. The text never changes, so each
  // difference in the outcome comes from the year alone.
  const string block = "License s\n" + user_line("a", "h", "2/29") + "\n";
  UserQueue q;
  // 2023 is a common year. 2100 is divisible by 4 and by 100 but not by 400, so it has no 29
  // February either. 2000 is divisible by 400 and does, which checks all parts of the leap year
  // rule.
  fix(at(2023, 6, 15));
  EXPECT_EQ(outcome_of([&] { return users_text(license_user_info(block, q)); }).result, "FAIL:impossible-date");
  fix(at(2100, 6, 15));
  EXPECT_EQ(outcome_of([&] { return users_text(license_user_info(block, q)); }).result, "FAIL:impossible-date");
  fix(at(2000, 6, 15));
  EXPECT_EQ(outcome_of([&] { return users_text(license_user_info(block, q)); }).result, "a/h/2000-2-29 ");

  // 12/31 read on 1 January is the 31 December that has just begun.
  fix(at(2025, 1, 1, minutes{1}));
  // The year is taken from the clock as it stands, even where that puts the start almost a year
  // ahead of today.
  EXPECT_EQ(users_text(license_user_info("License s\n" + user_line("a", "h", "12/31") + "\n", q)),
            "a/h/2025-12-31 ");

  // The clock is read for every user line: lines converted after midnight get the new year.
  int calls = 0;
  // The first reading falls one second before midnight at the end of 2023, and later readings one
  // second after it. Two user lines with the same 12/31 must then get 2023 and 2024; a clock read
  // once for the block would give 2023 twice.
  set_clock([&calls] {
    return ++calls == 1 ? at(2023, 12, 31, hours{23} + minutes{59} + seconds{59}) : at(2024, 1, 1, seconds{1});
  });
  EXPECT_EQ(users_text(license_user_info(
                "License s\n" + user_line("a", "h", "12/31") + "\n" + user_line("b", "h", "12/31") + "\n", q)),
            "a/h/2023-12-31 b/h/2024-12-31 ");
}

// ---------------------------------------------------------------------------
// Server names.

struct ServerCase {
  // One block with the server name it should give. The name and the block's user records are
  // produced by the same call, so a row can also fail because of a user line.
  string block;
  string name;  // or FAIL:kind
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << '"' << show(c.block) << '"'; }

class LicenseServerTest : public ParserTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(LicenseServerTest, NameFromTheLicenseLine) {
  UserQueue q;
  // The old record tells an untouched queue from a replaced one. An empty queue at the start could
  // not show the difference.
  q.replace({user("old", "h", 1, 1)});
  string got = outcome_of([&] { return license_server(GetParam().block, q); }).result;
  EXPECT_EQ(got, GetParam().name);
  // The row whose user line is just "12:30" ends in this kind as well, from the user line and
  // after the name was found. The check holds there too: the queue is not replaced until every
  // user line has been converted.
  if (got == "FAIL:absent-value") {  // no License line: the queue is left as it was
    ASSERT_EQ(q.remaining().size(), 1u);
    EXPECT_EQ(q.remaining()[0].name, "old");
  }
}

// The block must begin with "License" at its very first character, and that line must end in a
// line feed alone; CR LF, a lone CR, U+2028 or no line end give no name. The name is the last word
// of the line cut at spaces, so "License  a  b" gives "b" and "License" by itself gives "License".
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseServerTest,
    ::testing::Values(
        ServerCase{"License server status: 27000@host1,27000@host2\n    License file(s) on host1: x:\n",
                   "27000@host1,27000@host2"},
        ServerCase{"License\n", "License"},
        ServerCase{"Licenses\n", "Licenses"},
        ServerCase{"License server status: s \n", "s"},   // trailing spaces are ignored
        ServerCase{"License server status: s   \n", "s"},
        ServerCase{"License server status: s\t\n", "s\t"},  // a tab is part of the name
        ServerCase{"License  a  b\n", "b"},
        ServerCase{"License a\n\n", "a"},
        ServerCase{"Licensexyz\nmore", "Licensexyz"},
        ServerCase{"", "FAIL:absent-value"},
        ServerCase{"\n", "FAIL:absent-value"},
        ServerCase{"\nLicense s\n", "FAIL:absent-value"},
        ServerCase{"\n\nLicense s\n", "FAIL:absent-value"},
        ServerCase{"License s", "FAIL:absent-value"},
        ServerCase{"License s\r\n", "FAIL:absent-value"},
        ServerCase{"License s\rx\n", "FAIL:absent-value"},
        ServerCase{"License s\u2028\n", "FAIL:absent-value"},
        ServerCase{"---\nLicense s\n", "FAIL:absent-value"},
        ServerCase{"[Detecting lmgrd processes...]\nLicense server status: s\n", "FAIL:absent-value"},
        ServerCase{"license s\n", "FAIL:absent-value"},
        // The name comes first, the users' dates after it.
        ServerCase{"x License s\n  bob h 2/30 1:2\n", "FAIL:absent-value"},
        ServerCase{"License s\n  bob h 2/30 1:2\n", "FAIL:impossible-date"},
        ServerCase{"License s\n  12:30\n", "FAIL:absent-value"}));

TEST_F(ParserTest, ServerNameReplacesTheQueue) {
  UserQueue q;
  q.replace({user("old", "h", 1, 1)});
  // The second user line has no line feed at its end and is read all the same. The name is
  // returned and, as a side effect, the queue holds exactly this block's two records in line
  // order.
  EXPECT_EQ(license_server("License s\n" + user_line("a", "h", "3/4") + "\n" + user_line("b", "k", "3/5"), q), "s");
  ASSERT_EQ(q.remaining().size(), 2u);
  EXPECT_EQ(user_text(q.remaining()[0]), "a/h/2024-3-4");
  EXPECT_EQ(user_text(q.remaining()[1]), "b/k/2024-3-5");
  // A block without user lines still replaces the queue, with nothing. Users that one server's
  // features left over can therefore never pass to the next server.
  EXPECT_EQ(license_server("License t\nno users\n", q), "t");
  EXPECT_TRUE(q.remaining().empty());
}

// ---------------------------------------------------------------------------
// Server blocks.

struct BlocksCase {
  // A report and the block texts it should be cut into. An empty list and a list with one empty
  // block are different results: the first parses to an empty map, the second fails for want of a
  // License line.
  string report;
  vector<string> blocks;
};
void PrintTo(const BlocksCase& c, std::ostream* os) { *os << '"' << show(c.report) << '"'; }

class LicenseServerInfoTest : public ::testing::TestWithParam<BlocksCase> {};

TEST(LicenseServerInfoManyTest, BlocksWithDashLinesKeepTheirText) {
  // Many short blocks that each lose a dash line, and a header cut from the
  // middle: every block's text must stay valid in the returned list.
  string report, storage;
  vector<string> expected;
  for (int i = 0; i < 40; ++i) {
    // Every block has a line holding one dash. Removing it takes the line feeds on both sides
    // along, so "License s0\n-\nu0" becomes "License s0u0". The blocks are joined by exactly three
    // line feeds.
    report += (i ? "\n\n\n" : "") + ("License s" + std::to_string(i) + "\n-\nu" + std::to_string(i));
    expected.push_back("License s" + std::to_string(i) + "u" + std::to_string(i));
  }
  // The cut starts at "lmstat" and goes through the empty line after "y", while the line feed in
  // front of "lmstat" stays. The last block therefore goes on with "\nz\n".
  report += "\nlmstat x\ny\n\nz\n";
  expected.back() += "\nz\n";
  // The caller supplies storage and has to keep both it and the report alive while the block texts
  // are read. Text changed by a removal cannot point into the report, and moving it while later
  // blocks are added would spoil the earlier ones.
  vector<ServerBlock> blocks = license_server_info(report, storage);
  vector<string> got;
  for (const ServerBlock& b : blocks) got.emplace_back(b.text);
  EXPECT_EQ(got, expected);
}

TEST_P(LicenseServerInfoTest, Blocks) {
  string storage;
  vector<string> got;
  // Both sides of the comparison go through show, so a mismatch prints line feeds and carriage
  // returns in a readable form. storage is declared outside the loop for the sake of the block
  // texts.
  for (const ServerBlock& b : license_server_info(GetParam().report, storage)) got.push_back(show(string(b.text)));
  vector<string> expected;
  for (const string& b : GetParam().blocks) expected.push_back(show(b));
  EXPECT_EQ(got, expected);
}

// Makes a run of n line feeds, so that the length of a run can be read directly in the tables.
string lfs(int n) { return string(static_cast<std::size_t>(n), '\n'); }

// Three line feeds separate blocks, counted from the left, and what is left of a run opens the
// next block: 11 = 3 + 3 + 3 + 2 gives two empty blocks and then "\n\nB". Empty blocks at the end
// are dropped, so 3, 6 or 9 line feeds alone give none. Dash lines go after the split, because
// removing one takes the whole run of line feeds before it and would otherwise swallow the
// separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseServerInfoTest,
    ::testing::Values(
        BlocksCase{"", {""}},
        BlocksCase{"\n", {"\n"}},
        BlocksCase{"\n\n", {"\n\n"}},
        BlocksCase{lfs(3), {}},
        BlocksCase{lfs(4), {"", "\n"}},
        BlocksCase{lfs(6), {}},
        BlocksCase{lfs(7), {"", "", "\n"}},
        BlocksCase{lfs(9), {}},
        // Runs of k line feeds between two sections.
        BlocksCase{"A\nB", {"A\nB"}},
        BlocksCase{"A\n\nB", {"A\n\nB"}},
        BlocksCase{"A" + lfs(3) + "B", {"A", "B"}},
        BlocksCase{"A" + lfs(4) + "B", {"A", "\nB"}},
        BlocksCase{"A" + lfs(5) + "B", {"A", "\n\nB"}},
        BlocksCase{"A" + lfs(6) + "B", {"A", "", "B"}},
        BlocksCase{"A" + lfs(7) + "B", {"A", "", "\nB"}},
        BlocksCase{"A" + lfs(9) + "B", {"A", "", "", "B"}},
        BlocksCase{"A" + lfs(11) + "B", {"A", "", "", "\n\nB"}},
        // At the start of the text.
        BlocksCase{lfs(3) + "A", {"", "A"}},
        BlocksCase{lfs(4) + "A", {"", "\nA"}},
        BlocksCase{lfs(6) + "A", {"", "", "A"}},
        BlocksCase{"\nA", {"\nA"}},
        // At the end of the text.
        BlocksCase{"A\n", {"A\n"}},
        BlocksCase{"A\n\n", {"A\n\n"}},
        BlocksCase{"A" + lfs(3), {"A"}},
        BlocksCase{"A" + lfs(4), {"A", "\n"}},
        BlocksCase{"A" + lfs(5), {"A", "\n\n"}},
        BlocksCase{"A" + lfs(6), {"A"}},
        BlocksCase{"A" + lfs(7), {"A", "", "\n"}},
        BlocksCase{"A" + lfs(8), {"A", "", "\n\n"}},
        BlocksCase{"A" + lfs(9), {"A"}},
        // Headers go first, dash lines last.
        BlocksCase{"lmstat x\nFlex\n\nLicense a\nu\n\n\nLicense b\nv\n", {"License a\nu", "License b\nv\n"}},
        BlocksCase{"lmstat x\nFlex\n\n", {""}},
        BlocksCase{"lmstat x\nFlex\n", {""}},
        BlocksCase{"License a\nx\n\n\n\n-----\nLicense b\ny\n", {"License a\nx", "License b\ny\n"}},
        BlocksCase{"License a\nx\n\n\n\n\n-----\nLicense b\ny\n", {"License a\nx", "License b\ny\n"}},
        BlocksCase{"License a\n---" + lfs(3) + "License b\n", {"License a\n---", "License b\n"}},
        BlocksCase{"License a\n----\nLicense b c\n", {"License aLicense b c\n"}},
        BlocksCase{"License a\nx\nlmstat y\nz\n\n\nLicense b\nw\n", {"License a\nx\nLicense b\nw\n"}},
        BlocksCase{"License a\nx\n\nlmstat y\n\nz", {"License a\nx\n\nz"}},
        // Carriage-return line ends: nothing is removed or cut.
        BlocksCase{"lmstat x\r\nF\r\n\r\nLicense a\r\n---\r\n\r\n\r\nLicense b\r\n",
                   {"lmstat x\r\nF\r\n\r\nLicense a\r\n---\r\n\r\n\r\nLicense b\r\n"}}));

// ---------------------------------------------------------------------------
// Whole reports.

const string kHeader =
    "lmstat - Copyright (c) 1989-2020 Flexera. All Rights Reserved.\n"
    "Flexible License Manager status on Mon 3/4/2024 10:30\n\n";

// The three line feeds after the delta line are the one place where this report is cut. Empty
// lines inside a server section are single, and a second one in a row would split the section
// there.
const string kTwoServers = kHeader +
    "License server status: 27000@s1\n"
    "    License file(s) on s1: /opt/license.dat:\n\n"
    "  s1: license server UP (MASTER) v11.16.2\n\n"
    "Vendor daemon status (on s1):\n\n"
    "  vend: UP v11.16.2\n"
    "Feature usage info:\n\n"
    "Users of alpha:  (Total of 4 licenses issued;  Total of 2 licenses in use)\n\n"
    "  \"alpha\" 1.5, vendor: vend, expiry: 31-dec-2020\n"
    "  floating license\n\n"
    "    jdoe ws1 /dev/pts/1 (1.5) (s1/27000 101), start Mon 3/4 10:12\n"
    "    asmith ws2 /dev/pts/2 (1.5) (s1/27000 102), start Tue 3/5 9:01\n\n"
    "Users of beta:  (Total of 1 license issued;  Total of 0 licenses in use)\n\n"
    "Users of gamma:  (Error: 2 licenses, unsupported by licensed server)\n\n"
    "Users of delta:  (Uncounted, node-locked)\n\n\n"
    "License server status: 27001@s2\n"
    "    License file(s) on s2: /opt/license.dat:\n\n"
    "Users of omega:  (Total of 10 licenses issued;  Total of 1 license in use)\n\n"
    "  \"omega\" 2.0, vendor: vend, expiry: permanent\n"
    "  floating license\n\n"
    "    zed h9 /dev/pts/3 (2.0) (s2/27001 5), start Wed 6/12 8:00\n";

// The start dates get 2024 from the fixed clock; the header line that names a year is removed
// before anything is read. The permanent licence of omega appears as "expiry=none".
const string kTwoServersParsed =
    "27000@s1\n"
    "  alpha: in_use issued=4 used=2 expiry=2020-12-31 users=[jdoe/ws1/2024-3-4 asmith/ws2/2024-3-5]\n"
    "  beta: idle issued=1 used=0\n"
    "  gamma: unsupported count=2 reason=Unsupported by licensed server\n"
    "  delta: node_locked count=none reason=Node locked\n"
    "27001@s2\n"
    "  omega: in_use issued=10 used=1 expiry=none users=[zed/h9/2024-6-12]\n";

// One report in three forms. The header makes no difference to the result, but CR LF line ends do.
TEST_F(ParserTest, TwoServerReport) {
  EXPECT_EQ(parsed(kTwoServers), kTwoServersParsed);
  // The same without its header, and with CR LF line ends.
  EXPECT_EQ(parsed(kTwoServers.substr(kHeader.size())), kTwoServersParsed);
  string crlf;
  // Every line feed becomes CR LF. The parser then finds neither the header nor a run of three
  // line feeds, so the whole text is a single block that does not begin with "License".
  for (char c : kTwoServers) crlf += c == '\n' ? string("\r\n") : string(1, c);
  EXPECT_EQ(parsed(crlf), "FAIL:absent-value");
}

struct ReportCase {
  // GoogleTest uses this as the last part of the test's name, by way of the printed parameter, and
  // the reports themselves are too long to serve as labels.
  string name;
  string report;
  string expected;  // the parsed map or FAIL:kind
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public ParserTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTest, Parse) { EXPECT_EQ(parsed(GetParam().report), GetParam().expected) << show(GetParam().report); }

// An idle line takes no users and never needs the expiry table, which makes it the neutral filler
// for rows that test something else.
const string kIdle = users16("f", "1", "0");

// An empty report is one empty block and fails, while three line feeds are no block at all and
// give an empty map without a failure. In the same way "License s\nx" with six line feeds parses,
// but with four or seven a last block of one line feed remains and has no License line.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReportTest,
    ::testing::Values(
        ReportCase{"ThreeLineFeeds", lfs(3), ""},
        ReportCase{"SixLineFeeds", lfs(6), ""},
        ReportCase{"NineLineFeeds", lfs(9), ""},
        ReportCase{"Empty", "", "FAIL:absent-value"},
        ReportCase{"OneLineFeed", "\n", "FAIL:absent-value"},
        ReportCase{"TwoLineFeeds", "\n\n", "FAIL:absent-value"},
        ReportCase{"FourLineFeeds", lfs(4), "FAIL:absent-value"},
        ReportCase{"HeaderOnly", kHeader, "FAIL:absent-value"},
        ReportCase{"HeaderWithoutEmptyLine", "lmstat x\nFlex\n", "FAIL:absent-value"},
        ReportCase{"LicenseLineOnly", "License s\n", "s\n"},
        ReportCase{"LicenseLineAndTwoLineFeeds", "License s\n\n", "s\n"},
        ReportCase{"LicenseLineWithoutLineFeed", "License s", "FAIL:absent-value"},
        ReportCase{"LicenseLineBeforeSeparator", "License s" + lfs(3), "FAIL:absent-value"},
        ReportCase{"LicenseLineOnlyBeforeNextBlock", "License s" + lfs(3) + "License t\n", "FAIL:absent-value"},
        ReportCase{"NoUsersLines", "License s\nx\n\n\nLicense t\ny\n", "s\nt\n"},
        ReportCase{"FourLineFeedsAtEnd", "License s\nx" + lfs(4), "FAIL:absent-value"},
        ReportCase{"SixLineFeedsAtEnd", "License s\nx" + lfs(6), "s\n"},
        ReportCase{"SevenLineFeedsAtEnd", "License s\nx" + lfs(7), "FAIL:absent-value"},
        ReportCase{"FourLineFeedsBetween", "License s\nx" + lfs(4) + "License t\ny\n", "FAIL:absent-value"},
        ReportCase{"SixLineFeedsBetween", "License s\nx" + lfs(6) + "License t\ny\n", "FAIL:absent-value"},
        ReportCase{"DashLineSeparator", "License s\nx" + lfs(4) + string(76, '-') + "\nLicense t\ny\n", "s\nt\n"},
        ReportCase{"DashLineFirst", "License s\nx" + lfs(3) + "---\nLicense t\ny\n", "FAIL:absent-value"},
        ReportCase{"TextBeforeHeader", "\n" + kHeader + "License s\n", "FAIL:absent-value"},
        ReportCase{"WindowsLineBeforeLicense", kHeader + "[Detecting lmgrd processes...]\nLicense s\n",
                   "FAIL:absent-value"},
        ReportCase{"OneLineHeaderTakesLicenseLine", "lmstat x\nLicense s\n" + kIdle + "\n", "FAIL:absent-value"},
        ReportCase{"OneLineHeaderBeforeTwoLicenseLines", "lmstat x\nLicense s\nLicense t\n" + kIdle + "\n",
                   "t\n  f: idle issued=1 used=0\n"},
        ReportCase{"ThirdHeaderLine", "lmstat x\nFlex\nthird\n\nLicense s\n", "FAIL:absent-value"},
        ReportCase{"LmutilBanner", "lmutil x\nFlex\n\nLicense s\n", "FAIL:absent-value"},
        ReportCase{"DashLineUnderLicenseLine", "License a\n----\nLicense b c\n" + users6("f") + "\n",
                   "c\n  f: node_locked count=none reason=Node locked\n"},
        ReportCase{"HeaderJoinsBlocks",
                   "License a\n" + users6("f") + "\nlmstat y\nz\n\n\nLicense b\n" + users6("g") + "\n",
                   "a\n  f: node_locked count=none reason=Node locked\n"
                   "  g: node_locked count=none reason=Node locked\n"},
        // A header whose second line is not ended by a line feed ends after the
        // whole run of line feeds of its first line.
        ReportCase{"HeaderBeforeUnterminatedLine", "License a\n" + kIdle + "\nlmstat y\n\nbob h 2/30 1:2",
                   "a\n  f: idle issued=1 used=0\n"},
        ReportCase{"UserNamedUsers",
                   "License s\n    Users ws1 (v1.5) start Mon 3/4 10:12\n" + users16("f", "2", "1") + "\n",
                   "s\n  (v1.5: node_locked count=none reason=Node locked\n"
                   "  f: in_use issued=2 used=1 expiry=none users=[Users/ws1/2024-3-4]\n"}));

// In RepeatedFeature the first f takes u1 and the second f takes u2; the merge then replaces the
// record, so u1 appears nowhere. In QueueRunsShort f takes three users, among them u3 who is
// listed below g, and g is left with none.
INSTANTIATE_TEST_SUITE_P(
    Merges, ReportTest,
    ::testing::Values(
        // A repeated feature keeps its place and the later record; the users
        // that the earlier line took are lost.
        ReportCase{"RepeatedFeature",
                   "License s\n" + users16("f", "3", "1") + "\n" + users16("g", "1", "0") + "\n" +
                       users16("f", "5", "1") + "\n\n  u1 h1 3/4 1:2\n  u2 h2 3/5 1:2\n",
                   "s\n  f: in_use issued=5 used=1 expiry=none users=[u2/h2/2024-3-5]\n"
                   "  g: idle issued=1 used=0\n"},
        // A repeated server keeps its place and the later block's features only.
        ReportCase{"RepeatedServer",
                   "License a\n" + users16("f", "1", "0") + "\n\n\nLicense b\nx\n\n\nLicense a\n" +
                       users16("g", "2", "0") + "\n",
                   "a\n  g: idle issued=2 used=0\nb\n"},
        // Users go by count alone, in Users line order, and stay in their block.
        ReportCase{"UsersByCount",
                   "License s\n" + users16("f", "5", "3") + "\n  u1 h 3/1 1:2\n  u2 h 3/2 1:2\n" + users6("n") +
                       "\n  u3 h 3/3 1:2\n" + users16("g", "5", "1") + "\n  u4 h 3/4 1:2\n" +
                       users16("k", "5", "1") + "\n  u5 h 3/5 1:2\n" + users16("j", "5", "0") + "\n  u6 h 3/6 1:2\n\n\n" +
                       "License t\n" + users16("m", "5", "2") + "\n",
                   "s\n  f: in_use issued=5 used=3 expiry=none users=[u1/h/2024-3-1 u2/h/2024-3-2 u3/h/2024-3-3]\n"
                   "  n: node_locked count=none reason=Node locked\n"
                   "  g: in_use issued=5 used=1 expiry=none users=[u4/h/2024-3-4]\n"
                   "  k: in_use issued=5 used=1 expiry=none users=[u5/h/2024-3-5]\n"
                   "  j: idle issued=5 used=0\n"
                   "t\n  m: in_use issued=5 used=2 expiry=none users=[]\n"},
        ReportCase{"QueueRunsShort",
                   "License s\n" + users16("f", "5", "3") + "\n  u1 h 3/1 1:2\n  u2 h 3/2 1:2\n" +
                       users16("g", "5", "1") + "\n  u3 h 3/3 1:2\n",
                   "s\n  f: in_use issued=5 used=3 expiry=none users=[u1/h/2024-3-1 u2/h/2024-3-2 u3/h/2024-3-3]\n"
                   "  g: in_use issued=5 used=1 expiry=none users=[]\n"},
        // The expiry table is the block's own.
        ReportCase{"ExpiryPerBlock",
                   "License a\n" + users16("f", "2", "1") + "\n" + feature_line("f", "1-jan-2030") + "\n\n\n" +
                       "License b\n" + users16("f", "2", "1") + "\n" + feature_line("g", "1-jan-2031") + "\n",
                   "a\n  f: in_use issued=2 used=1 expiry=2030-1-1 users=[]\n"
                   "b\n  f: in_use issued=2 used=1 expiry=none users=[]\n"},
        // A feature line anywhere in the block gives the expiry of its name.
        ReportCase{"ExpiryAnywhereInBlock",
                   "License a\n" + feature_line("g", "2-feb-2032") + "\n" + users16("f", "2", "1") + "\n" +
                       feature_line("f", "1-jan-2030") + "\n" + users16("g", "2", "1") + "\n",
                   "a\n  f: in_use issued=2 used=1 expiry=2030-1-1 users=[]\n"
                   "  g: in_use issued=2 used=1 expiry=2032-2-2 users=[]\n"}));

string nine_features(const vector<string>& names) {
  // Takes any number of names, repeats included, and writes one node-locked line for each. Such
  // lines need neither counts nor users, so the order of the names is the one thing that varies.
  string r = "License s\n";
  for (const string& n : names) r += users6(n) + "\n";
  return r;
}

TEST_F(ParserTest, FeatureAndServerOrder) {
  auto feature_order = [](const string& report) {
    UsageMap m = lmstat_parsed_output(report);
    // Not fatal, since the lambda returns a value. The check for an empty list on the next line
    // keeps a report without servers from being indexed at 0.
    EXPECT_EQ(m.size(), 1u);
    return m.ordered().empty() ? vector<string>{} : keys_of(m.ordered()[0]->value);
  };
  const vector<string> f1_f9 = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"};
  EXPECT_EQ(feature_order(nine_features(f1_f9)),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
  EXPECT_EQ(feature_order(nine_features({"BB", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "Aa"})),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "BB", "Aa", "f1", "f5"}));
  EXPECT_EQ(feature_order(nine_features({"Aa", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "BB"})),
            (vector<string>{"f2", "f7", "f6", "f3", "f4", "Aa", "BB", "f1", "f5"}));
  // Eight distinct names stay in report order, repeats included.
  EXPECT_EQ(feature_order(nine_features({"f9", "f1", "f8", "f1", "f2", "f7", "f3", "f9", "f6", "f4"})),
            (vector<string>{"f9", "f1", "f8", "f2", "f7", "f3", "f6", "f4"}));
  // The empty name (piece 2 is ":") has hash 0 and comes first.
  EXPECT_EQ(feature_order(nine_features({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", ""})),
            (vector<string>{"", "f2", "f7", "f6", "f3", "f4", "f8", "f1", "f5"}));

  string servers;
  // The Users line has no line feed of its own here, so servers are exactly three line feeds
  // apart. A fourth would open the next block with a line feed, and that block would fail for want
  // of a License line.
  for (const string& n : f1_f9) servers += (servers.empty() ? "" : "\n\n\n") + ("License " + n + "\n" + users6("x"));
  UsageMap m = lmstat_parsed_output(servers + "\n");
  vector<string> names;
  for (const auto* e : m.ordered()) names.push_back(e->key);
  // Nine servers come out in the same order as nine features with the same names: the map of
  // servers follows the same rule of eight keys.
  EXPECT_EQ(names, (vector<string>{"f2", "f7", "f6", "f3", "f4", "f8", "f9", "f1", "f5"}));
}

// Which failure ends the pass, and whether a report fails at all.
INSTANTIATE_TEST_SUITE_P(
    FailureOrder, ReportTest,
    ::testing::Values(
        // Blocks in report order.
        ReportCase{"EarlierBlockUsersLineFirst",
                   "License a\n" + users16("f", "x", "0") + "\n\n\nno License line\n", "FAIL:number-format"},
        ReportCase{"EarlierBlockUsersLineBeforeLaterUsers",
                   "License a\n" + users16("f", "x", "0") + "\n\n\nLicense b\n  bob h 2/30 1:2\n",
                   "FAIL:number-format"},
        ReportCase{"LaterBlockWithoutLicenseLine", "License a\n" + kIdle + "\n\n\nno License line\n",
                   "FAIL:absent-value"},
        ReportCase{"EarlierBlockOfRepeatedServer", "License s\n" + users16("f", "x", "0") + "\n\n\nLicense s\nx\n",
                   "FAIL:number-format"},
        // Within a block: server name, then user lines, then Users lines.
        ReportCase{"ServerNameBeforeUserDates", "x License s\n" + kIdle + "\n  bob h 2/30 1:2\n",
                   "FAIL:absent-value"},
        ReportCase{"UserDatesBeforeUsersLines",
                   "License s\n" + users16("f", "x", "0") + "\n  bob h 2/30 1:2\n", "FAIL:impossible-date"},
        ReportCase{"UserDatesBeforePieceIndex", "License s\nUsers of)\n  bob h x/3 1:2\n", "FAIL:number-format"},
        ReportCase{"UntakenUserStillConverted", "License s\n" + kIdle + "\n\n    bob h 2/30 1:2\n",
                   "FAIL:impossible-date"},
        ReportCase{"UserLineWithoutUsersLines", "License s\n  bob h 4/31 1:2\n", "FAIL:impossible-date"},
        // Users lines in report order.
        ReportCase{"FirstUsersLineFails",
                   "License s\nUsers)\n" + users16("f", "x", "0") + "\n", "FAIL:piece-index-past-the-end"},
        ReportCase{"SecondUsersLineFails", "License s\n" + users16("f", "1", "0") + "\nUsers)\n" +
                                               users16("g", "x", "0") + "\n",
                   "FAIL:piece-index-past-the-end"},
        // The expiry table only for a feature in use.
        ReportCase{"BadExpiryNoFeatureInUse",
                   "License s\n" + users16("f", "1", "0") + "\n" + feature_line("f", "31-feb-2020") + "\n" +
                       users11("g", "2") + "\n" + users6("h") + "\n",
                   "s\n  f: idle issued=1 used=0\n"
                   "  g: unsupported count=2 reason=Unsupported by licensed server\n"
                   "  h: node_locked count=none reason=Node locked\n"},
        ReportCase{"BadExpiryFeatureInUse",
                   "License s\n" + users16("f", "1", "1") + "\n" + feature_line("f", "31-feb-2020") + "\n",
                   "FAIL:impossible-date"},
        ReportCase{"BadExpiryOfAnotherFeature",
                   "License s\n" + users16("f", "1", "1") + "\n" + feature_line("f", "1-jan-2030") + "\n" +
                       feature_line("z", "31-feb-2020") + "\n",
                   "FAIL:impossible-date"},
        ReportCase{"BadExpiryNegativeInUse",
                   "License s\n" + users16("f", "1", "-1") + "\n" + feature_line("f", "31-feb-2020") + "\n",
                   "FAIL:impossible-date"},
        ReportCase{"BadExpiryInOtherBlock",
                   "License a\n" + users16("f", "1", "1") + "\n\n\nLicense b\n" + kIdle + "\n" +
                       feature_line("f", "31-feb-2020") + "\n",
                   "a\n  f: in_use issued=1 used=1 expiry=none users=[]\nb\n  f: idle issued=1 used=0\n"},
        ReportCase{"QuotedWordInBlockInUse",
                   "License s\nhost3: Cannot connect (-15,570:115 \"Operation now in progress\")\n" +
                       users16("f", "1", "1") + "\n",
                   "FAIL:number-format"},
        ReportCase{"QuotedWordInIdleBlock",
                   "License s\nhost3: Cannot connect (-15,570:115 \"Operation now in progress\")\n" + kIdle + "\n",
                   "s\n  f: idle issued=1 used=0\n"},
        // The table is built when the first feature in use is reached, not before.
        ReportCase{"EarlierCountBeforeTable",
                   "License s\n" + kIdle + "\n" + users11("g", "two") + "\n" + users16("h", "1", "1") + "\n" +
                       feature_line("h", "31-feb-2020") + "\n",
                   "FAIL:number-format"},
        ReportCase{"TableBeforeLaterCount",
                   "License s\n" + users16("h", "1", "1") + "\n" + feature_line("h", "31-feb-2020") + "\n" +
                       users11("g", "two") + "\n",
                   "FAIL:impossible-date"},
        // All names are read before any expiry is converted.
        ReportCase{"NamesBeforeExpiries",
                   "License s\n" + users16("f", "1", "1") + "\n" + feature_line("f", "x-dec-2020") + "\n\", \n",
                   "FAIL:absent-value"},
        ReportCase{"FirstBadExpiryInBlockOrder",
                   "License s\n" + users16("f", "1", "1") + "\n" + feature_line("f", "x-dec-2020") + "\n" +
                       feature_line("g", "31-feb-2020") + "\n",
                   "FAIL:number-format"}));

TEST_F(ParserTest, LeapDayUserLineDependsOnTheYear) {
  // The one feature is idle, so nobody takes bob from the queue. His start date is converted all
  // the same, and so the outcome depends on the year.
  const string report = "License s\n" + kIdle + "\n" + user_line("bob", "h", "2/29") + "\n";
  EXPECT_EQ(parsed(report), "s\n  f: idle issued=1 used=0\n");
  // The same text that parsed under the 2024 clock now fails, because 2023 has no 29 February. A
  // stored report can change its outcome with the date on which it is read.
  fix(at(2023, 2, 28));
  EXPECT_EQ(parsed(report), "FAIL:impossible-date");
}

// ---------------------------------------------------------------------------
// Real reports.

struct FixtureCase {
  // One fixture can appear twice, as stored and with its banner changed. The changed form lets the
  // parser cut the header and reach the rest of the report.
  string file;
  bool lmstat_banner;  // the first "lmutil" changed to "lmstat"
  string expected;     // the parsed map or FAIL:kind
};
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file << (c.lmstat_banner ? " (lmstat)" : ""); }

string fixture_report(const FixtureCase& c) {
  string r = read_fixture(c.file);
  if (c.lmstat_banner) {
    auto pos = r.find("lmutil");
    // Only the first occurrence is replaced, and a file without the word stays as it is. The
    // header cut looks for a line with "lmstat", so a banner that says "lmutil" would otherwise
    // remain at the front of the first block.
    if (pos != string::npos) r.replace(pos, 6, "lmstat");
  }
  return r;
}

class FixtureTest : public ParserTest, public ::testing::WithParamInterface<FixtureCase> {
 protected:
  // Replaces the date set by ParserTest. The user lines of the fixtures have no year, so every
  // start date expected from them lies in 2026, while expiry dates keep the year written in the
  // file.
  void SetUp() override { fix(at(2026, 9, 25)); }
};

TEST_P(FixtureTest, Parse) { EXPECT_EQ(parsed(fixture_report(GetParam())), GetParam().expected); }

// Each row of the AsPublished group expects this outcome, and the same text serves the rows of the
// other group in which the first block still does not begin with a License line.
const char* const kAbsent = "FAIL:absent-value";

INSTANTIATE_TEST_SUITE_P(
    AsPublished, FixtureTest,
    ::testing::Values(
        // The lmutil banner is no header: the first block begins with it.
        FixtureCase{"flexlm_exporter_app1.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app2.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app3.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app4.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app5.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app6.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app7_snpslmd.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_app8_saltd.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_server_down.txt", false, kAbsent},
        FixtureCase{"flexlm_exporter_server_up_win.txt", false, kAbsent},
        FixtureCase{"flexlm_stat_json_adskflex_two_servers.txt", false, kAbsent},
        FixtureCase{"flexlmtools_app_features.txt", false, kAbsent},
        FixtureCase{"icsw_ansys_mock_s1.txt", false, kAbsent},
        FixtureCase{"pitt_crc_comsol_v11.18.txt", false, kAbsent},
        // lmstat banners: the header goes, and what follows is no License line.
        FixtureCase{"license_manager_error_getting_status.txt", false, kAbsent},
        // CR LF line ends: one block that begins with a dash line.
        FixtureCase{"mstat_matlab_lmstat2008.txt", false, kAbsent},
        FixtureCase{"mstat_matlab_lmstat2013.txt", false, kAbsent}));

// With the header gone, each row shows what the parser meets next. Where a report parses, the used
// counts decide the users: a count of 4 takes four records, and features in use in a report
// without matching user lines get "users=[]". A server section without Users lines leaves just the
// server's name.
INSTANTIATE_TEST_SUITE_P(
    WithLmstatBanner, FixtureTest,
    ::testing::Values(
        // Feature lines without "expiry:" fail once a feature in use builds the table.
        FixtureCase{"flexlm_exporter_app1.txt", true, "FAIL:number-format"},
        FixtureCase{"flexlm_exporter_app2.txt", true, "FAIL:number-format"},
        FixtureCase{"flexlm_exporter_app3.txt", true, "FAIL:number-format"},
        // The quoted error text of a server line is a feature line too.
        FixtureCase{"flexlm_exporter_server_down.txt", true, "FAIL:number-format"},
        // A Windows line before the first License line.
        FixtureCase{"flexlm_exporter_app4.txt", true, kAbsent},
        FixtureCase{"flexlm_exporter_app6.txt", true, kAbsent},
        FixtureCase{"flexlm_stat_json_adskflex_two_servers.txt", true, kAbsent},
        // Two empty lines after an in-use Users line cut the block there.
        FixtureCase{"flexlm_exporter_app5.txt", true, kAbsent},
        // The text starts with a line feed, in front of the header.
        FixtureCase{"icsw_ansys_mock_s1.txt", true, kAbsent},
        FixtureCase{"flexlm_exporter_server_up_win.txt", true, "7788@BVS15004\n"},
        FixtureCase{"flexlmtools_app_features.txt", true,
                    "1234@lic-server\n"
                    "  feat1: idle issued=2 used=0\n"
                    "  feat2: in_use issued=5 used=1 expiry=none users=[]\n"
                    "  feat6: in_use issued=3 used=3 expiry=none users=[]\n"
                    "  feat-add: idle issued=2 used=0\n"
                    "  feat_opt: in_use issued=1 used=1 expiry=none users=[]\n"},
        FixtureCase{"flexlm_exporter_app7_snpslmd.txt", true,
                    "27020@SERVER1\n"
                    "  DC-Expert: in_use issued=5 used=1 expiry=2028-11-24 users=[user1/host-01/2026-9-24]\n"
                    "  TCM-1-Apex-Pkg: in_use issued=4 used=2 expiry=2028-6-30 "
                    "users=[user2/host-01/2026-9-25 user2/host-01/2026-9-25]\n"
                    "  refocus: in_use issued=4 used=2 expiry=2028-6-30 "
                    "users=[user2/host-01/2026-9-25 user2/host-01/2026-9-25]\n"},
        FixtureCase{"flexlm_exporter_app8_saltd.txt", true,
                    "1717@SERVER1\n"
                    "  msimhdlsim: in_use issued=125 used=4 expiry=2026-9-29 users=[user1/host-01/2026-9-25 "
                    "user1/host-01/2026-9-25 user1/host-02/2026-9-25 user2/host-03/2026-9-25]\n"}));

TEST_F(ParserTest, FixtureWithoutItsLeadingLineFeed) {
  fix(at(2026, 9, 25));
  // The expected text is left empty because fixture_report reads just the file name and the banner
  // flag.
  string r = fixture_report({"icsw_ansys_mock_s1.txt", true, ""});
  // Makes sure that the character cut off below really is the line feed in front of the banner,
  // and that the banner was changed. If the fixture changed, the test would stop here and not
  // report a puzzling parse result.
  ASSERT_EQ(r.substr(0, 7), "\nlmstat");
  // The start dates lie after the fixed day of 25 September and still get its year, 2026. An
  // expiry of 0-1-1 is a real date in the year 0, as in the table case with 1-jan-0, and not the
  // sign for a permanent licence.
  EXPECT_EQ(parsed(r.substr(1)),
            "1055@MCRSVTBLIC\n"
            "  struct: in_use issued=3 used=1 expiry=0-1-1 users=[lwnsca7/LWNWS71530.lwn.liebherr.i/2026-12-20]\n"
            "  preppost: in_use issued=8 used=4 expiry=0-1-1 users=[mcrbah2/MCRWS25340.lwn.liebherr.i/2026-12-20 "
            "mcrmas0/MCRWS25370.lwn.liebherr.i/2026-12-20 mcrwic0/MCRWS20200.lwn.liebherr.i/2026-12-20 "
            "mcrwic0/MCRWS20200.lwn.liebherr.i/2026-12-20]\n"
            "  stba: in_use issued=8 used=2 expiry=0-1-1 users=[mcrmas0/MCRWS25370.lwn.liebherr.i/2026-12-20 "
            "mcrwic0/MCRWS20200.lwn.liebherr.i/2026-12-20]\n"
            "  piproe: idle issued=3 used=0\n"
            "  agppi: idle issued=3 used=0\n");
}

TEST_F(ParserTest, FixtureWithManyFeatures) {
  fix(at(2026, 9, 25));
  UsageMap m = lmstat_parsed_output(fixture_report({"pitt_crc_comsol_v11.18.txt", true, ""}));
  // Fatal, because the next line takes the first server without a further check.
  ASSERT_EQ(m.size(), 1u);
  const auto* server = m.ordered()[0];
  EXPECT_EQ(server->key, "4800@ssoe-vlic-07.engr.pitt.edu");
  // A reference into m, which stays alive and unchanged to the end of the test, so the lookups
  // below need no copy of the map.
  const FeatureMap& f = server->value;
  // 58 features: hash order.
  EXPECT_EQ(keys_of(f),
            (vector<string>{
                "BATTERIESANDFUELCELLSBATCH", "MODELMANAGERSERVER", "CADIMPORTBATCH", "ACDCBATCH", "CADIMPORTUSER",
                "ELECTRODEPOSITIONBATCH", "CFD", "COMSOLUSER", "SEMICONDUCTOR", "ACOUSTICSBATCH", "COMSOL",
                "CORROSION", "LLMATLABBATCH", "CFDBATCH", "BATTERYDESIGN", "BATTERYDESIGNBATCH", "ACDC",
                "PARTICLETRACINGBATCH", "ELECTROCHEMISTRYBATCH", "COMSOLBATCH", "POROUSMEDIAFLOWBATCH", "ACO", "SME",
                "FUELCELLANDELECTROLYZER", "DESIGNBATCH", "PERMANENT", "ELECTRODEPOSITION", "SEMICONDUCTORBATCH",
                "MODELMANAGERSERVERBATCH", "CORROSIONBATCH", "CLIENTSERVER", "HEATTRANSFER", "MEMS", "RF", "HT",
                "MODELMANAGERBATCH", "ELECTROCHEMISTRY", "CADIMPORT", "LLMATLAB", "BATTERIESANDFUELCELLS",
                "HEATTRANSFERBATCH", "MEMSBATCH", "CADREADER", "PARTICLETRACING", "MODELMANAGER", "CHEMBATCH",
                "SERIAL", "CLUSTERNODE", "RFBATCH", "STRUCTURALMECHANICSBATCH", "DESIGN", "CHEM", "CADREADERBATCH",
                "STRUCTURALMECHANICS", "POROUSMEDIAFLOW", "ACOUSTICS", "FUELCELLANDELECTROLYZERBATCH", "COMSOLGUI"}));
  auto record = [&](const string& name) {
    // find gives a null pointer for an unknown name. Returning "missing" turns that into an
    // ordinary mismatch in the comparison and keeps the other records checked.
    const FeatureUsage* u = f.find(name);
    return u ? describe(*u) : string("missing");
  };
  EXPECT_EQ(record("PERMANENT"), "node_locked count=none reason=Node locked");
  EXPECT_EQ(record("SERIAL"), "node_locked count=none reason=Node locked");
  EXPECT_EQ(record("ACDC"), "idle issued=5 used=0");
  // The users of the node-locked SERIAL are taken by COMSOL, the first feature
  // in use, and each later feature takes the next ones by count.
  const string bam7 = "bam184/viz-n1.crc.pitt.edu/2026-2-7", bam9 = "bam184/viz-n1.crc.pitt.edu/2026-2-9",
               jre = "jre31/smp-n162.crc.pitt.edu/2026-2-10";
  EXPECT_EQ(record("COMSOL"), "in_use issued=5 used=2 expiry=2022-10-1 users=[" + bam7 + " " + jre + "]");
  EXPECT_EQ(record("SEMICONDUCTOR"), "in_use issued=2 used=2 expiry=2022-10-1 users=[" + bam7 + " " + jre + "]");
  EXPECT_EQ(record("COMSOLGUI"), "in_use issued=5 used=1 expiry=2022-10-1 users=[" + bam9 + "]");
  EXPECT_EQ(record("CLUSTERNODE"), "in_use issued=5 used=1 expiry=2022-10-1 users=[" + jre + "]");
  EXPECT_EQ(record("COMSOLUSER"), "in_use issued=5 used=2 expiry=2022-10-1 users=[" + bam7 + " " + jre + "]");
}

// The failure at a block without a License line says when the report's lines
// end in CR LF: a report from a Windows license server always fails there.
TEST_F(ParserTest, NoLicenseLineNamesCrLfLineEnds) {
  // Each report holds a block that does not begin with a License line. In the second it is the
  // second block, after one that parses, so the quoted beginning shows that the message is about
  // the block that failed and not about the start of the report.
  const struct {
    string report;
    string message;
  } cases[] = {
      {"lmstat - Copyright\r\nFlexible License Manager status\r\n\r\n"
       "License server status: 27000@win\r\n",
       "server block without a License line; its lines end in CR LF, not in a line feed alone; "
       "it begins \"lmstat - Copyright\""},
      {"License a\n" + users16("f", "1", "0") + "\n\n\nno License line\n",
       "server block without a License line; it begins \"no License line\""},
  };
  for (const auto& c : cases) {
    try {
      // The result is not needed: both reports have to throw. If one does not, the line below
      // records a failure and the loop goes on to the next report.
      lmstat_parsed_output(c.report);
      ADD_FAILURE() << "no failure for " << show(c.report);
    } catch (const Failure& e) {
      EXPECT_EQ(kind_text(e.kind()), "absent-value");
      // Compared in full. The quoted beginning stops at the first line end, without the carriage
      // return, and the part about CR LF appears for the first report but not for the second,
      // whose lines end in line feeds alone.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
