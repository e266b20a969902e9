// Unit tests of the shared text rules, the report pattern scanners and the
// report date conversions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_text.hpp"
#include "utils/dates.hpp"
#include "utils/failure.hpp"
#include "utils/scanners.hpp"
#include "utils/text.hpp"

namespace {

using namespace varnolt;
using namespace varnolt::testing;
using namespace std::chrono;
using namespace std::string_literals;
using std::optional;
using std::string;
using std::string_view;
using std::vector;

// ---------------------------------------------------------------------------
// Helpers.

vector<string> strings(const vector<string_view>& views) {
  // Copies each view into a string that owns its characters, so the pieces can be compared
  // directly with the expected vector<string> of a case. The views themselves point into the
  // scanned text, which has to stay alive until this copy is made.
  return vector<string>(views.begin(), views.end());
}

// An impossible-date message names the field and its value: `names` is the
// two, separated by a space, and nothing is checked when it is empty.
void expect_names(const Outcome& o, const string& names) {
  if (names.empty()) return;
  // The cut is at the first space: "year -292275056" gives "year" and "-292275056". The two are
  // searched for separately, so the wording between them in the message is free. outcome_of has
  // lower-cased the message, so a name in a table must be lower case to be found. A name without a
  // space would be searched for whole, twice, because npos + 1 wraps to 0.
  const auto space = names.find(' ');
  EXPECT_NE(o.message.find(names.substr(0, space)), string::npos) << o.message;
  EXPECT_NE(o.message.find(names.substr(space + 1)), string::npos) << o.message;
}

// ---------------------------------------------------------------------------
// Failure type.

TEST(FailureTest, CarriesKindAndMessage) {
  Failure f(FailureKind::impossible_date, "day 29");
  EXPECT_EQ(f.kind(), FailureKind::impossible_date);
  EXPECT_EQ(f.message(), "day 29");
  EXPECT_STREQ(f.what(), "day 29");
  // kind_text puts these spellings after "FAIL:", so the expected results in the tables below
  // depend on them. Renaming a kind means changing those tables too.
  EXPECT_EQ(failure_kind_name(FailureKind::number_format), "number-format");
  EXPECT_EQ(failure_kind_name(FailureKind::impossible_date), "impossible-date");
  EXPECT_EQ(failure_kind_name(FailureKind::absent_value), "absent-value");
  EXPECT_EQ(failure_kind_name(FailureKind::piece_index_past_the_end), "piece-index-past-the-end");
}

// ---------------------------------------------------------------------------
// Split.

struct SplitCase {
  string text;
  string separator;
  // The full list of expected pieces, however many there are. The test derives from it what the
  // bounded forms of split must keep, so a case states its pieces only once.
  vector<string> pieces;
};
// GoogleTest finds this overload through the namespace of the case type and uses it to describe
// the parameter. Going through show keeps line feeds and control bytes visible on one line of the
// test output.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << show(c.text) << '"'; }

// Holds no state of its own. It exists to hand one case at a time to the TEST_P body, which runs
// once for each entry of the table.
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Pieces) {
  const auto& c = GetParam();
  // The callback form has no maximum, so this list is the complete result and is checked first.
  // Each piece is copied inside the callback, so nothing depends on a view after the callback has
  // returned.
  vector<string> each;
  for_each_piece(c.text, c.separator, [&](string_view piece) { each.emplace_back(piece); });
  EXPECT_EQ(each, c.pieces) << "text \"" << show(c.text) << "\" at \"" << c.separator << "\"";

  // What split<2> keeps of the same pieces, and split<2, 2> from both ends.
  const std::size_t n = c.pieces.size();
  // Keeps at most the first two pieces. "a  b" at single spaces has the three pieces "a", "" and
  // "b", so n is 3 while front holds just "a" and "".
  const Pieces<2> front = split<2>(c.text, c.separator);
  // empty() asks whether there is no piece at all, not whether the first piece has no characters.
  // The text "" yields one empty piece, so false is expected; the text " " yields none, so true is
  // expected.
  EXPECT_EQ(front.empty(), n == 0);
  // The minimum keeps the end iterator inside c.pieces when there are fewer than two pieces, and
  // cuts the expectation to what Pieces<2> can hold when there are more.
  EXPECT_EQ(strings(vector<string_view>(front.first().begin(), front.first().end())),
            vector<string>(c.pieces.begin(), c.pieces.begin() + std::min<std::size_t>(n, 2)));
  // The loop goes one index beyond the two kept pieces. Index 2 must give nullopt even when the
  // text has a third piece, because that piece was not kept.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(front[i], i < n && i < 2 ? optional<string_view>(c.pieces[i]) : std::nullopt) << "piece " << i;
  // With the separator "\n\n\n", the text "\n\n\n\n" read from the left gives "" and "\n", but a
  // search from the right would match the last three line feeds and give "\n" and "". The last
  // pieces are therefore compared only where both directions must agree.
  if (overlaps_itself(c.separator)) return;  // last pieces only where separators cannot overlap
  const Pieces<2, 2> ends = split<2, 2>(c.text, c.separator);
  EXPECT_EQ(ends.empty(), n == 0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i], i < n && i < 2 ? optional<string_view>(c.pieces[i]) : std::nullopt) << "piece " << i;
    // back(0) is the last piece and back(1) the one before it. The condition i < n is tested
    // first, so the unsigned n - 1 - i is computed only when it cannot wrap. With a single piece,
    // ends[0] and back(0) are both that piece.
    EXPECT_EQ(ends.back(i), i < n && i < 2 ? optional<string_view>(c.pieces[n - 1 - i]) : std::nullopt)
        << "piece " << i << " from the end";
  }
}

// The table fixes the rule that empty pieces at the end are dropped while leading and inner ones
// stay. ",  , " at ", " matches at offsets 0 and 3 and leaves "", " " and ""; the last is dropped,
// so two pieces are expected. Dropping leading pieces as well would shift the positions that
// callers read by index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"a b", " ", {"a", "b"}},
        SplitCase{"abc", " ", {"abc"}},
        SplitCase{"", " ", {""}},                  // the empty text is one empty piece
        SplitCase{" ", " ", {}},                   // separators only: no piece
        SplitCase{"   ", " ", {}},
        SplitCase{" a", " ", {"", "a"}},           // a leading empty piece stays
        SplitCase{"  a", " ", {"", "", "a"}},
        SplitCase{"a  b", " ", {"a", "", "b"}},    // inner empty piece stays
        SplitCase{"a b  ", " ", {"a", "b"}},       // trailing empty pieces go
        SplitCase{"a  b   ", " ", {"a", "", "b"}},
        SplitCase{"a\tb c", " ", {"a\tb", "c"}},   // a tab is no separator
        SplitCase{"a, b, c", ", ", {"a", "b", "c"}},
        SplitCase{"a, b, ", ", ", {"a", "b"}},
        SplitCase{", , x", ", ", {"", "", "x"}},
        SplitCase{", , ", ", ", {}},
        SplitCase{"a,, b", ", ", {"a,", "b"}},
        SplitCase{"a,b", ", ", {"a,b"}},
        SplitCase{"x, , y, , ", ", ", {"x", "", "y"}},
        SplitCase{",  , ", ", ", {"", " "}},
        SplitCase{"a: b: ", ": ", {"a", "b"}},
        SplitCase{": ", ": ", {}},
        SplitCase{"expiry: 31-dec-2020", ": ", {"expiry", "31-dec-2020"}},
        SplitCase{"3/4", "/", {"3", "4"}},
        SplitCase{"3//4", "/", {"3", "", "4"}},
        SplitCase{"/4", "/", {"", "4"}},
        SplitCase{"3/", "/", {"3"}},
        SplitCase{"/", "/", {}},
        SplitCase{"31-dec-2020-", "-", {"31", "dec", "2020"}},
        SplitCase{"1--2020", "-", {"1", "", "2020"}},
        SplitCase{"--", "-", {}},
        SplitCase{"a\n\n\nb", "\n\n\n", {"a", "b"}},
        SplitCase{"a\n\n\n\nb", "\n\n\n", {"a", "\nb"}},  // left to right, no overlap
        SplitCase{"\n\n\n", "\n\n\n", {}},
        SplitCase{"\n\n\n\n", "\n\n\n", {"", "\n"}}));

// ---------------------------------------------------------------------------
// Pieces at single spaces, as a Users line is read.

TEST(SpacePiecesTest, SixteenPieceLine) {
  // The double spaces after "alpha:" and after "issued;" each produce an empty piece, at indexes 3
  // and 9. These have to be counted for the two numbers to land at indexes 6 and 12.
  const string line = "Users of alpha:  (Total of 4 licenses issued;  Total of 2 licenses in use)";
  // The maximum is one more than the 16 pieces of the line. A size of 16 then shows that the text
  // ran out, not that the limit was reached.
  const Pieces<17> p = split<17>(line, " ");
  EXPECT_EQ(p.first().size(), 16u);
  EXPECT_EQ(p[0], optional<string_view>("Users"));
  EXPECT_EQ(p[2], optional<string_view>("alpha:"));
  EXPECT_EQ(p[3], optional<string_view>(""));
  EXPECT_EQ(p[6], optional<string_view>("4"));
  EXPECT_EQ(p[9], optional<string_view>(""));
  EXPECT_EQ(p[12], optional<string_view>("2"));
  EXPECT_EQ(p[15], optional<string_view>("use)"));
  EXPECT_EQ(p[16], std::nullopt);
  // An index beyond the maximum of 17 is allowed too and gives nullopt, so reading a piece needs
  // no bounds check beforehand.
  EXPECT_EQ(p[100], std::nullopt);
  // Keeps nothing from the front and two pieces from the end. back(2) would be "licenses", which
  // the line does contain, but it lies outside the two kept places.
  const Pieces<0, 2> last = split<0, 2>(line, " ");
  EXPECT_EQ(last.back(0), optional<string_view>("use)"));
  EXPECT_EQ(last.back(1), optional<string_view>("in"));
  EXPECT_EQ(last.back(2), std::nullopt);  // not kept
}

struct SpaceCountCase {
  string text;
  // The number of pieces after trailing empty ones are dropped. It must stay at or below 32, the
  // largest number of pieces the test keeps.
  std::size_t count;
  vector<string> first;  // the pieces from piece 0 on, as far as given
};
void PrintTo(const SpaceCountCase& c, std::ostream* os) { *os << '"' << show(c.text) << '"'; }

class SpacePiecesCountTest : public ::testing::TestWithParam<SpaceCountCase> {};

TEST_P(SpacePiecesCountTest, CountAndPieces) {
  const auto& c = GetParam();
  // The longest case has 20 pieces, so a maximum of 32 cuts nothing off and the size is the true
  // count. A new case with more than 32 pieces would fail here until this number is raised.
  const Pieces<32> all = split<32>(c.text, " ");
  EXPECT_EQ(all.first().size(), c.count) << "\"" << show(c.text) << "\"";
  for (std::size_t i = 0; i < c.first.size(); ++i)
    EXPECT_EQ(all[i], optional<string_view>(c.first[i])) << "piece " << i;
  // The index just past the last piece must be absent. This also holds for a count of 0, where
  // even index 0 has nothing to give.
  EXPECT_EQ(all[c.count], std::nullopt);
  // Keeping fewer reads only as far as those: the count stops at the maximum.
  const Pieces<13> some = split<13>(c.text, " ");
  // For the case with 20 pieces the size stops at 13, while the case with 3 pieces still gives 3.
  // The maximum is a limit and not a fixed length, so no padding pieces may appear.
  EXPECT_EQ(some.first().size(), std::min<std::size_t>(c.count, 13));
  for (std::size_t i = 0; i < std::min<std::size_t>(c.first.size(), 13); ++i)
    EXPECT_EQ(some[i], optional<string_view>(c.first[i])) << "piece " << i;
}

// The counts include inner empty pieces. "a  b  c  d  e  f  g  h  i " has nine letters and eight
// empty pieces between them, which makes 17; the space at the end adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpacePiecesCountTest,
    ::testing::Values(
        SpaceCountCase{"", 1, {""}},
        SpaceCountCase{"   ", 0, {}},
        SpaceCountCase{"Users)", 1, {"Users)"}},
        SpaceCountCase{"Users of x:)", 3, {"Users", "of", "x:)"}},
        SpaceCountCase{"Users of  alpha: x", 5, {"Users", "of", "", "alpha:", "x"}},
        SpaceCountCase{" a b  ", 3, {"", "a", "b"}},
        SpaceCountCase{"Users of gamma:  (Error: 2 licenses, unsupported by licensed server)", 11,
                       {"Users", "of", "gamma:", "", "(Error:", "2"}},
        SpaceCountCase{"Users of delta:  (Uncounted, node-locked)", 6,
                       {"Users", "of", "delta:", "", "(Uncounted,", "node-locked)"}},
        // Longer than the kept pieces: the count still covers every piece, and
        // trailing spaces are not counted.
        SpaceCountCase{"0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19   ", 20,
                       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        SpaceCountCase{"a  b  c  d  e  f  g  h  i ", 17, {"a", "", "b", "", "c"}}));

// ---------------------------------------------------------------------------
// Decimal integer.

struct DecimalCase {
  // An absent text and an empty text are different inputs here, although both are expected to fail
  // in the same way. nullopt stands for the absent one.
  optional<string> text;
  optional<std::int32_t> value;  // nullopt: number-format failure
};
void PrintTo(const DecimalCase& c, std::ostream* os) {
  *os << (c.text ? '"' + show(*c.text) + '"' : string("absent"));
}

class DecimalIntegerTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalIntegerTest, ValueOrFailure) {
  const auto& c = GetParam();
  // arg stays nullopt for an absent text. Otherwise it views the string inside the test parameter,
  // which outlives the call, so no copy is needed.
  optional<string_view> arg;
  if (c.text) arg = *c.text;
  // The number is turned back into text so that a value and a failure fit the same result field.
  // Comparing that whole field also means that a Failure of another kind does not pass for a
  // number-format one.
  Outcome o = outcome_of([&] { return std::to_string(decimal_integer(arg, "count")); });
  string expected = c.value ? std::to_string(*c.value) : "FAIL:number-format";
  EXPECT_EQ(o.result, expected) << "text " << (c.text ? "\"" + show(*c.text) + "\"" : "absent");
}

// The two ends of the accepted range. The tables accept both ends and reject the values one step
// outside them, -2147483649 and 2147483648. kMax serves again below as a year that parses but
// cannot form a date.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Accepted, DecimalIntegerTest,
    ::testing::Values(
        DecimalCase{"0", 0}, DecimalCase{"+0", 0}, DecimalCase{"-0", 0}, DecimalCase{"00", 0},
        DecimalCase{"7", 7}, DecimalCase{"007", 7}, DecimalCase{"-12", -12}, DecimalCase{"+12", 12},
        DecimalCase{"2147483647", kMax}, DecimalCase{"+2147483647", kMax},
        DecimalCase{"-2147483648", kMin},
        DecimalCase{"00000000000000000000042", 42},  // leading zeros do not count against the range
        DecimalCase{"-0000000000002147483648", kMin},
        // Arabic-Indic digits U+0660..U+0669, each edge and a number.
        DecimalCase{"\u0660", 0}, DecimalCase{"\u0669", 9}, DecimalCase{"\u0661\u0662", 12},
        DecimalCase{"-\u0665", -5},
        // Extended Arabic-Indic U+06F0..U+06F9.
        DecimalCase{"\u06F4", 4},
        // Devanagari U+0966..U+096F.
        DecimalCase{"\u0966", 0}, DecimalCase{"\u096F", 9}, DecimalCase{"\u0967\u0966", 10},
        // Bengali, Thai, Lao, Tibetan, Myanmar, Khmer, Mongolian, N'Ko.
        DecimalCase{"\u09E7", 1}, DecimalCase{"\u0E55", 5}, DecimalCase{"\u0ED9", 9},
        DecimalCase{"\u0F23", 3}, DecimalCase{"\u1048", 8}, DecimalCase{"\u17E2", 2},
        DecimalCase{"\u1816", 6}, DecimalCase{"\u07C7", 7},
        // Fullwidth digits U+FF10..U+FF19.
        DecimalCase{"\uFF10", 0}, DecimalCase{"\uFF19", 9}, DecimalCase{"\uFF11\uFF12\uFF13", 123},
        // Digits of different scripts in one number.
        DecimalCase{"1\u0662\uFF13", 123},
        DecimalCase{"\u0662\u0661\u0664\u0667\u0664\u0668\u0663\u0666\u0664\u0667", kMax}));

// One sign is allowed, at the front only, and nothing is trimmed, so " 1" and "1\n" fail. The
// characters next to a digit run, such as U+065F below U+0660 and U+066A above U+0669, catch a run
// bound that is off by one. The large values show that overflow has to be detected while reading,
// since some of them wrap to a plausible 1.
INSTANTIATE_TEST_SUITE_P(
    Rejected, DecimalIntegerTest,
    ::testing::Values(
        DecimalCase{std::nullopt, std::nullopt},  // absent
        DecimalCase{"", std::nullopt}, DecimalCase{"+", std::nullopt}, DecimalCase{"-", std::nullopt},
        DecimalCase{"+-1", std::nullopt}, DecimalCase{"--1", std::nullopt},
        DecimalCase{"++1", std::nullopt}, DecimalCase{"1-", std::nullopt},
        DecimalCase{"1+1", std::nullopt}, DecimalCase{" 1", std::nullopt},
        DecimalCase{"1 ", std::nullopt}, DecimalCase{"1 2", std::nullopt},
        DecimalCase{"- 1", std::nullopt}, DecimalCase{"1\n", std::nullopt},
        DecimalCase{"1.0", std::nullopt}, DecimalCase{"0x10", std::nullopt},
        DecimalCase{"a", std::nullopt}, DecimalCase{"12a", std::nullopt},
        DecimalCase{"2147483648", std::nullopt}, DecimalCase{"-2147483649", std::nullopt},
        DecimalCase{"+2147483648", std::nullopt}, DecimalCase{"4294967296", std::nullopt},
        DecimalCase{"4294967297", std::nullopt},  // wraps to 1 in 32 bits
        DecimalCase{"99999999999999999999", std::nullopt},
        DecimalCase{"18446744073709551617", std::nullopt},  // wraps to 1 in 64 bits
        // Characters around the digit runs and other numeric characters.
        DecimalCase{"\u065F", std::nullopt}, DecimalCase{"\u066A", std::nullopt},
        DecimalCase{"\uFF0F", std::nullopt}, DecimalCase{"\uFF1A", std::nullopt},
        DecimalCase{"\u00B2", std::nullopt},  // superscript two (No)
        DecimalCase{"\u00BD", std::nullopt},  // one half (No)
        DecimalCase{"\u2167", std::nullopt},  // Roman numeral eight (Nl)
        DecimalCase{"\u2212" "1", std::nullopt},  // minus sign
        DecimalCase{"\uFF0B" "1", std::nullopt},  // fullwidth plus sign
        DecimalCase{"\u00A0" "1", std::nullopt},  // no-break space
        // Supplementary-plane digits are not taken.
        DecimalCase{"\U0001D7CE", std::nullopt},   // mathematical bold digit zero
        DecimalCase{"1\U0001D7CF", std::nullopt},
        DecimalCase{"\U000104A0", std::nullopt},   // Osmanya digit zero
        DecimalCase{"\U0001D7D8", std::nullopt},   // mathematical double-struck zero
        DecimalCase{"\uFFFD", std::nullopt}));

TEST(DecimalDigitValueTest, DigitRunsAndTheirEdges) {
  struct Row {
    char32_t cp;
    // The digit's value from 0 to 9, or -1 when the code point is not taken as a digit.
    int value;
  };
  // Most runs are tested at both ends and just outside them. The supplementary-plane digits, such
  // as U+1D7CE, expect -1 even though Unicode counts them as decimal digits; this agrees with the
  // rejected texts of the table above, and the two have to change together.
  const Row rows[] = {
      {U'0', 0},       {U'9', 9},       {U'/', -1},      {U':', -1},      {U'a', -1},
      {0x0660, 0},     {0x0669, 9},     {0x065F, -1},    {0x066A, -1},    {0x06F0, 0},
      {0x06F9, 9},     {0x0966, 0},     {0x096F, 9},     {0x0965, -1},    {0x0970, -1},
      {0x0E50, 0},     {0x0E59, 9},     {0xFF10, 0},     {0xFF19, 9},     {0xFF0F, -1},
      {0xFF1A, -1},    {0x00B2, -1},    {0x2070, -1},    {0x2460, -1},    {0x1D7CE, -1},
      {0x1D7FF, -1},   {0x104A0, -1},   {0xFFFD, -1},    {0x10FFFF, -1},
  };
  // The code point is cast to an integer because C++20 deletes the stream output of char32_t to a
  // narrow stream. Hexadecimal output makes a failing row easy to find in the table.
  for (const Row& r : rows)
    EXPECT_EQ(decimal_digit_value(r.cp), r.value) << "U+" << std::hex << static_cast<std::uint32_t>(r.cp);
}

// ---------------------------------------------------------------------------
// Encoding.

struct DecodeCase {
  string bytes;
  // The expected decoding, itself valid UTF-8. For valid input it equals the bytes, and the test
  // relies on that equality to know which inputs are valid.
  string text;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << show(c.bytes) << '"'; }

class Utf8DecodedTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodedTest, MaximalSubpartsBecomeOneReplacementEach) {
  const auto& c = GetParam();
  // Both sides go through show, so a mismatch is reported as readable hex bytes instead of raw
  // ones.
  EXPECT_EQ(show(utf8_decoded(c.bytes)), show(c.text)) << "bytes " << show(c.bytes);
  EXPECT_TRUE(is_valid_utf8(utf8_decoded(c.bytes)));
  // Input is valid exactly when decoding leaves it unchanged. This holds for a U+FFFD that was
  // already in the input, too: it is valid text and passes through, so finding a replacement
  // character in the output does not prove that the input was broken.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
}

// One replacement character takes three bytes, so decoding can make a text longer: the single byte
// 0x80 becomes three. Having it as a std::string also lets the table join it to literals with +.
const string R = "\xEF\xBF\xBD";  // U+FFFD

// The number of replacements depends on how far each sequence was still possible. In E1 80 E2 F0
// 91 92 F1 BF 41 the subparts are E1 80, E2, F0 91 92 and F1 BF, so four replacements precede "A".
// E0 80 BF gives three, because E0 cannot be followed by 80 and each byte then stands alone. The s
// suffix on "a\0b" keeps the zero byte, where a plain literal would end the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8DecodedTest,
    ::testing::Values(
        DecodeCase{"", ""},
        DecodeCase{"plain ascii\n", "plain ascii\n"},
        DecodeCase{"a\0b"s, "a\0b"s},
        DecodeCase{"\u00E9\u20AC\U0001F600\U0010FFFF\uFFFD", "\u00E9\u20AC\U0001F600\U0010FFFF\uFFFD"},
        // The worked example of the Unicode standard: truncated sequences and
        // lone continuation bytes.
        DecodeCase{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Non-shortest forms: every byte on its own.
        DecodeCase{"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
        // Encoded surrogates: every byte on its own.
        DecodeCase{"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R + R + R + R + R + R + R + R + "A"},
        // Above U+10FFFF and bytes that never occur.
        DecodeCase{"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R + R + R + R + R + "A" + R + R + "B"},
        // Truncated sequences: each truncated sequence is one subpart.
        DecodeCase{"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
        DecodeCase{"\xE2\x82", R},
        DecodeCase{"x\xF0\x9F\x98", "x" + R},
        DecodeCase{"\xF0\x9F\x98x", R + "x"},
        DecodeCase{"\xC3", R},
        DecodeCase{"\xC3\xC3\xA9", R + "\u00E9"},
        DecodeCase{"\xC1\xBF", R + R},
        DecodeCase{"\xF5\x80\x80\x80", R + R + R + R},
        DecodeCase{"\xF4\x90\x80\x80", R + R + R + R},
        DecodeCase{"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
        DecodeCase{"\xED\x9F\xBF", "\uD7FF"},
        DecodeCase{"\xEE\x80\x80", "\uE000"},
        DecodeCase{"\xE0\xA0\x80", "\u0800"},
        DecodeCase{"\xE0\x9F\xBF", R + R + R},
        DecodeCase{"\xF0\x90\x80\x80", "\U00010000"},
        DecodeCase{"\xF0\x8F\xBF\xBF", R + R + R + R},
        DecodeCase{"\x80", R},
        DecodeCase{"\xFE\xFF", R + R}));

TEST(AppendAsciiTest, EveryCodePointAboveAsciiIsOneQuestionMark) {
  struct Row {
    string text;
    // What append_ascii has to add, without the "[" that the test puts in front.
    string ascii;
  };
  const Row rows[] = {
      {"", ""},
      {"abc\n", "abc\n"},
      {"\x7F\x01", "\x7F\x01"},
      {"caf\u00E9", "caf?"},
      {"\u20AC5", "?5"},
      {"\U0001F600", "?"},
      {"a\U0001D7CEb", "a?b"},
      {"\uFFFD\uFFFD", "??"},
      {"\u0085\u2028", "??"},
      {"\xFF\xFE", "??"},
      {"\x80", "?"},
  };
  for (const Row& r : rows) {
    // The output starts out non-empty to check that the function appends. If it cleared or
    // overwrote the string, the "[" would be lost and every row would fail.
    string out = "[";
    append_ascii(out, r.text);
    EXPECT_EQ(out, "[" + r.ascii) << show(r.text);
  }
}

TEST(WithoutLastCodePointTest, DropsWholeCharacters) {
  struct Row {
    string text;
    string rest;
  };
  const Row rows[] = {
      {"", ""},
      {"a", ""},
      {"alpha:", "alpha"},
      {"x:)", "x:"},
      {"\u00E9", ""},
      {"caf\u00E9", "caf"},
      {"a\u20AC", "a"},
      {"a\U0001F600", "a"},
      {"\U0001F600", ""},
      {"\U0001F600\U0001F601", "\U0001F600"},
      {"\U0001D7CE:", "\U0001D7CE"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(string(without_last_code_point(r.text)), r.rest) << show(r.text);
}

// ---------------------------------------------------------------------------
// Trailing line-break trim, line terminators.

TEST(WithoutTrailingLineBreaksTest, RemovesEveryTrailingLfAndCr) {
  struct Row {
    string text;
    string trimmed;
  };
  // LF and CR are stripped in any mixture: "abc\n\r\n\r" loses all four. Anything else at the end
  // stops the trimming, including a space, a tab and the terminators U+0085 and U+2028, so this is
  // narrower than the set of characters that end a line in the next test.
  const Row rows[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"abc\n\r\n\r", "abc"},
      {"\n\n", ""},
      {"a\nb\n", "a\nb"},
      {"abc \n", "abc "},
      {"abc\t", "abc\t"},
      {"abc\u2028", "abc\u2028"},
      {"abc\u0085", "abc\u0085"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(string(without_trailing_line_breaks(string_view(r.text), "line")), r.trimmed) << show(r.text);
  // An absent text is a failure, unlike an empty one, which comes back empty. The result is copied
  // into a string inside the lambda because outcome_of builds its result from owned text.
  Outcome o = outcome_of([] { return string(without_trailing_line_breaks(std::nullopt, "line")); });
  EXPECT_EQ(o.result, "FAIL:absent-value");
}

TEST(LineTerminatorTest, LengthsAndLineEnds) {
  // Positions are byte offsets, so the multi-byte terminators shift what follows them: U+0085
  // occupies bytes 5 and 6 and puts d at 7, and U+2028 occupies bytes 8 to 10 and puts e at 11.
  // The whole text has 22 bytes. Changing a character here moves all later offsets in this test.
  const string t = "a\nb\rc\u0085d\u2028e\u2029f\u2027g\u00E9";
  // a \n b \r c [C2 85] d [E2 80 A8] e [E2 80 A9] f [E2 80 A7] g [C3 A9]
  EXPECT_EQ(line_terminator_length(t, 0), 0u);
  EXPECT_EQ(line_terminator_length(t, 1), 1u);
  EXPECT_EQ(line_terminator_length(t, 3), 1u);
  EXPECT_EQ(line_terminator_length(t, 5), 2u);
  EXPECT_EQ(line_terminator_length(t, 8), 3u);
  EXPECT_EQ(line_terminator_length(t, 12), 3u);
  EXPECT_EQ(line_terminator_length(t, 16), 0u);  // U+2027 is no terminator
  EXPECT_EQ(line_terminator_length(t, 20), 0u);  // e with acute
  // The offset equal to the size is a valid argument and yields 0, so a scanner can ask at the end
  // of the text without a separate test.
  EXPECT_EQ(line_terminator_length(t, t.size()), 0u);

  // line_end gives the offset of the terminator itself and not of the next line. To move on, a
  // scanner has to add the terminator's length: from 7 the line ends at 8, and 8 plus the length 3
  // is 11, where e begins.
  EXPECT_EQ(line_end(t, 0), 1u);
  EXPECT_EQ(line_end(t, 2), 3u);
  EXPECT_EQ(line_end(t, 4), 5u);
  EXPECT_EQ(line_end(t, 7), 8u);
  EXPECT_EQ(line_end(t, 11), 12u);
  // U+2027 does not end a line although it shares its first two bytes with U+2028, so the line
  // that starts at f runs through g and the last letter to the end of the text.
  EXPECT_EQ(line_end(t, 15), t.size());
  EXPECT_EQ(line_end("abc", 0), 3u);
  EXPECT_EQ(line_end("abc", 3), 3u);
}

// ---------------------------------------------------------------------------
// Pattern scanners. Every case gives the input and what the pattern leaves.

struct TextCase {
  string input;
  string output;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << show(c.input) << '"'; }

class WithoutReportHeadersTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WithoutReportHeadersTest, RemovesEveryHeader) {
  const auto& c = GetParam();
  // Each case gets a storage string of its own, declared before the call. It is therefore still
  // there when the result is copied into a string for the comparison.
  string storage;
  EXPECT_EQ(show(string(without_report_headers(c.input, storage))), show(c.output))
      << "input \"" << show(c.input) << "\"";
}

// A header is a line starting with "lmstat", the line feeds after it, one more line and all the
// line feeds after that. In "lmstat x\n\n\nLicense s\nrest" the License line counts as that second
// line, so only "rest" is left. In "lmstat x\n\n\nline2" nothing ends line2, so the header shrinks
// to the banner and its line feeds. With a single line feed, as in "lmstat x\nline2", it cannot
// shrink that way and the text stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutReportHeadersTest,
    ::testing::Values(
        TextCase{"", ""},
        TextCase{"License s\n", "License s\n"},
        // The usual header: banner, status line, empty line.
        TextCase{"lmstat - Copyright\nFlexible License Manager status\n\nLicense s\n", "License s\n"},
        TextCase{"lmstat\nx\n\n\n\nLicense s\n", "License s\n"},  // the whole run after line 2
        TextCase{"lmstat x\nline2\nLicense s\n", "License s\n"},  // no empty line needed
        // A one-line header takes the License line after it as its second line.
        TextCase{"lmstat x\nLicense s\nUsers\n", "Users\n"},
        TextCase{"lmstat x\n\n\nLicense s\nrest", "rest"},
        // A third line before the empty line stays.
        TextCase{"lmstat a\nb\nc\n\nLicense s\n", "c\n\nLicense s\n"},
        // The second line does not end with LF: the header ends after the
        // first run when that run holds two or more LFs.
        TextCase{"lmstat x\n\nline2", "line2"},
        TextCase{"lmstat x\n\n\nline2", "line2"},
        TextCase{"lmstat x\nline2", "lmstat x\nline2"},
        TextCase{"lmstat x\nb\rc\n\nLicense s\n", "lmstat x\nb\rc\n\nLicense s\n"},
        TextCase{"lmstat x\n\nb\rc\n", "b\rc\n"},
        TextCase{"lmstat x\nb\u2028\n", "lmstat x\nb\u2028\n"},
        // The banner line itself must end with LF.
        TextCase{"lmstat", "lmstat"},
        TextCase{"lmstat x", "lmstat x"},
        TextCase{"lmstat x\rb\n\nLicense s\n", "lmstat x\rb\n\nLicense s\n"},
        TextCase{"lmstat x\r\nFlex\r\n\r\nLicense s\r\n", "lmstat x\r\nFlex\r\n\r\nLicense s\r\n"},
        TextCase{"lmstat x\u2028b\n\nc", "lmstat x\u2028b\n\nc"},
        // Only lower-case "lmstat" at a line start.
        TextCase{"Lmstat x\nb\n\nc", "Lmstat x\nb\n\nc"},
        TextCase{"LMSTAT x\nb\n\nc", "LMSTAT x\nb\n\nc"},
        TextCase{"lmutil x\nb\n\nc", "lmutil x\nb\n\nc"},
        TextCase{" lmstat x\nb\n\nc", " lmstat x\nb\n\nc"},
        TextCase{"xlmstat x\nb\n\nc", "xlmstat x\nb\n\nc"},
        TextCase{"lmsta\nb\n\nc", "lmsta\nb\n\nc"},
        // Headers further down, after each kind of line terminator.
        TextCase{"foo\nlmstat x\nbar\n\nrest", "foo\nrest"},
        TextCase{"foo\rlmstat x\nbar\n\nrest", "foo\rrest"},
        TextCase{"foo\r\nlmstat x\nbar\n\nrest", "foo\r\nrest"},
        TextCase{"foo\u0085lmstat x\nbar\n\nrest", "foo\u0085rest"},
        TextCase{"foo\u2028lmstat x\nbar\n\nrest", "foo\u2028rest"},
        TextCase{"foo\u2029lmstat x\nbar\n\nrest", "foo\u2029rest"},
        TextCase{"foo\u2027lmstat x\nbar\n\nrest", "foo\u2027lmstat x\nbar\n\nrest"},
        // Every header is removed; the search resumes where one ended.
        TextCase{"lmstat 1\na\n\nLicense s\n  x\nlmstat 2\nb\n\nmore\n", "License s\n  x\nmore\n"},
        TextCase{"lmstat a\nb\n\nlmstat c\nd\n\nLicense s\n", "License s\n"},
        TextCase{"lmstat a\nlmstat b\n\nLicense s\n", "License s\n"},
        // A header that stood on a block separator joins the blocks around it.
        TextCase{"License a\nx\nlmstat y\nz\n\n\nLicense b\nw\n", "License a\nx\nLicense b\nw\n"}));

class WithoutDashLinesTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WithoutDashLinesTest, RemovesDashLinesWithTheLineFeedsBeforeThem) {
  const auto& c = GetParam();
  // As in the header test, the storage outlives the call and is new for each case, so nothing can
  // carry over from an earlier input.
  string storage;
  EXPECT_EQ(show(string(without_dash_lines(c.input, storage))), show(c.output))
      << "input \"" << show(c.input) << "\"";
}

// A match takes the line feeds on both sides, and the search goes on behind it. In
// "a\n---\n---\nb" the first match uses up the line feed that the second dash line would need
// before it, so "a---\nb" is left. With three dash lines the third has its own line feed again and
// goes, giving "a---b". Matching repeatedly until nothing changes would give other results.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutDashLinesTest,
    ::testing::Values(
        TextCase{"", ""},
        TextCase{"License a\nx", "License a\nx"},
        TextCase{"License a\n---\nfoo", "License afoo"},      // joins the lines around it
        TextCase{"License a\n-\nfoo", "License afoo"},
        TextCase{"License a\n\n---\nfoo", "License afoo"},    // with the empty line before it
        TextCase{"License a\n\n\n\n---\nfoo", "License afoo"},
        TextCase{"License a\n---\n\nfoo", "License a\nfoo"},  // the empty line after it stays
        TextCase{"License a\n---\n\n\nfoo", "License a\n\nfoo"},
        TextCase{"---\nfoo", "---\nfoo"},                     // at the block's start
        TextCase{"\n---\nLicense a\n", "License a\n"},
        TextCase{"\n\n---\nLicense a\n", "License a\n"},
        TextCase{"a\n---", "a\n---"},                         // no LF after it
        TextCase{"a\n---\n", "a"},
        TextCase{"a\n--- \nb", "a\n--- \nb"},
        TextCase{"a\n -\nb", "a\n -\nb"},
        TextCase{"a\n-x-\nb", "a\n-x-\nb"},
        TextCase{"a\n---\r\nb", "a\n---\r\nb"},
        TextCase{"a\n---\u2028b\n", "a\n---\u2028b\n"},
        TextCase{"a\r---\nb", "a\r---\nb"},
        TextCase{"a\n\u2010\nb", "a\n\u2010\nb"},             // a hyphen is no dash
        // Two dash lines in a row: the second joins the line above the first.
        TextCase{"a\n---\n---\nb", "a---\nb"},
        TextCase{"a\n---\n---\n---\nb", "a---b"},
        TextCase{"a\n--\nb\n---\nc\n", "abc\n"}));

struct OptionalCase {
  string input;
  // The first line together with its line feed, or nullopt when the text does not begin with a
  // License line.
  optional<string> output;
};
void PrintTo(const OptionalCase& c, std::ostream* os) { *os << '"' << show(c.input) << '"'; }

class LicenseLineTest : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(LicenseLineTest, FirstLineWhenItIsALicenseLine) {
  const auto& c = GetParam();
  optional<string_view> got = license_line(c.input);
  // The view is copied into an optional<string>, so the comparison is between two values of the
  // same type and absence stays distinct from an empty line.
  optional<string> got_text;
  if (got) got_text = string(*got);
  EXPECT_EQ(got_text, c.output) << "input \"" << show(c.input) << "\"";
}

// The text has to begin with "License" in exactly this case, and the line has to end in LF.
// "License x\r\n" gives nothing because the CR ends the line before the LF is reached. No word
// boundary is required after the prefix, so "Licenses x\n" counts. Later lines are not searched: a
// dash line or an empty line in front is enough to give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseLineTest,
    ::testing::Values(
        OptionalCase{"License server status: 27000@h\n    rest\n", "License server status: 27000@h\n"},
        OptionalCase{"License\n", "License\n"},
        OptionalCase{"Licenses x\n", "Licenses x\n"},
        OptionalCase{"License \t x\t \n", "License \t x\t \n"},
        OptionalCase{"License a\n\n", "License a\n"},
        OptionalCase{"License a\nLicense b\n", "License a\n"},
        OptionalCase{"", std::nullopt},
        OptionalCase{"License", std::nullopt},
        OptionalCase{"License x", std::nullopt},
        OptionalCase{"License x\r\n", std::nullopt},
        OptionalCase{"License x\rmore\n", std::nullopt},
        OptionalCase{"License x\u0085\n", std::nullopt},
        OptionalCase{"License x\u2028y\n", std::nullopt},
        OptionalCase{"License x\u2029\n", std::nullopt},
        OptionalCase{" License x\n", std::nullopt},
        OptionalCase{"\nLicense x\n", std::nullopt},
        OptionalCase{"license x\n", std::nullopt},
        OptionalCase{"LICENSE x\n", std::nullopt},
        OptionalCase{"Licens\n", std::nullopt},
        OptionalCase{"---\nLicense x\n", std::nullopt}));

struct PartsCase {
  string input;
  // The expected parts in the order of the text; a line contributes at most one. An empty list
  // means that no line matched.
  vector<string> parts;
};
void PrintTo(const PartsCase& c, std::ostream* os) { *os << '"' << show(c.input) << '"'; }

class UsersLinePartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(UsersLinePartsTest, FromFirstUsersToLastParenthesisOfTheLine) {
  const auto& c = GetParam();
  // The returned views are copied into strings first, so they are compared by content with the
  // parts of the case.
  EXPECT_EQ(strings(users_line_parts(c.input)), c.parts) << "input \"" << show(c.input) << "\"";
}

// A part runs from the first "Users" of a line to its last ")", so "x Users (a) y) z" gives "Users
// (a) y)". A parenthesis that comes only before the word does not count. CR, U+0085, U+2028 and
// U+2029 end a line just as LF does. The last case shows that an indented line with a start time
// can match too, so a match alone does not tell the two kinds of line apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsersLinePartsTest,
    ::testing::Values(
        PartsCase{"", {}},
        PartsCase{"Users of a:  (Total of 1 license issued;  Total of 0 licenses in use)\n",
                  {"Users of a:  (Total of 1 license issued;  Total of 0 licenses in use)"}},
        PartsCase{"x Users (a) y) z\n", {"Users (a) y)"}},
        PartsCase{"Users (a) Users (b)\n", {"Users (a) Users (b)"}},  // one per line
        PartsCase{"Users)", {"Users)"}},
        PartsCase{"UsersUsers)", {"UsersUsers)"}},
        PartsCase{"Users no parenthesis\n", {}},
        PartsCase{"(x) Users\n", {}},
        PartsCase{") Users (a\n", {}},
        PartsCase{"users (a)\n", {}},
        PartsCase{"User (a)\n", {}},
        PartsCase{"a\nUsers (1)\nb\nUsers (2) c\n", {"Users (1)", "Users (2)"}},
        PartsCase{"Users (a\n)\n", {}},
        PartsCase{"Users (a\r)\n", {}},
        PartsCase{"Users (a\u0085)\n", {}},
        PartsCase{"Users (a\u2028)\n", {}},
        PartsCase{"Users (a)\rUsers (b)", {"Users (a)", "Users (b)"}},
        PartsCase{"Users (a)\r\nUsers (b)\r\n", {"Users (a)", "Users (b)"}},
        PartsCase{"Users (a)\u2029Users (b) x", {"Users (a)", "Users (b)"}},
        PartsCase{"    Users ws1 (v1.5) start Mon 3/4 10:12\n", {"Users ws1 (v1.5)"}}));

class UserLinePartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(UserLinePartsTest, IndentedOrAfterAnEmptyLineWithATime) {
  const auto& c = GetParam();
  EXPECT_EQ(strings(user_line_parts(c.input)), c.parts) << "input \"" << show(c.input) << "\"";
}

// A part begins at the first visible character after a line feed and at least one whitespace
// character, and a second line feed counts as that whitespace. It ends after the digits of the
// last digit-colon-digit: in "a:1 b 2:3 c:d 4: 5 :6" that is 2:3, since the later colons lack a
// digit on one side. The literals "\x0b" and "bob" stay separate because a hex escape would
// otherwise take in the b.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserLinePartsTest,
    ::testing::Values(
        PartsCase{"License s\n", {}},
        PartsCase{"License s\n    jdoe ws1 /dev/pts/1 (1.5) (server1/27000 101), start Mon 3/4 10:12\n",
                  {"jdoe ws1 /dev/pts/1 (1.5) (server1/27000 101), start Mon 3/4 10:12"}},
        // Without indentation: a user line only after an empty or blank line.
        PartsCase{"License s\nbob h 3/4 10:12\n", {}},
        PartsCase{"License s\n\nbob h 3/4 10:12\n", {"bob h 3/4 10:12"}},
        PartsCase{"License s\n   \nbob h 3/4 10:12\n", {"bob h 3/4 10:12"}},
        PartsCase{"License s\n   \n  bob h 3/4 10:12", {"bob h 3/4 10:12"}},
        PartsCase{"License s\n \n\n\t\n   bob h 3/4 10:12", {"bob h 3/4 10:12"}},
        // The first line of a block never follows a line feed.
        PartsCase{"  a b 3/4 1:2\n", {}},
        PartsCase{"\n  a b 3/4 1:2\n", {"a b 3/4 1:2"}},
        // The match ends after the digits that follow the line's last
        // digit-colon-digit.
        PartsCase{"License s\n  bob h 3/4 10:12, 2 licenses\n", {"bob h 3/4 10:12"}},
        PartsCase{"License s\n  bob h 3/4 10:12 x 5:6 y\n", {"bob h 3/4 10:12 x 5:6"}},
        PartsCase{"License s\n  a:1 b 2:3 c:d 4: 5 :6\n", {"a:1 b 2:3"}},
        PartsCase{"License s\n  x 1:2:3\n", {"x 1:2:3"}},
        PartsCase{"License s\n  x 10:123456\n", {"x 10:123456"}},
        PartsCase{"License s\n  start 5/23 5:59  (linger: 885098 / 1340160)\n", {"start 5/23 5:59"}},
        PartsCase{"License s\n  u h host-01:0.0 x, start Thu 9/24 22:16, PID: 2593569 \n",
                  {"u h host-01:0.0 x, start Thu 9/24 22:16"}},
        // No digit-colon-digit, no user line.
        PartsCase{"License s\n  bob h 3/4 1012\n", {}},
        PartsCase{"License s\n  bob h 3/4 10: 12\n", {}},
        PartsCase{"License s\n  bob h 3/4 10 :12\n", {}},
        PartsCase{"License s\n  bob h 3/4 \u0661:\u0662\n", {}},  // ASCII digits only
        PartsCase{"License s\n  bob h 3/4 \uFF11:\uFF12\n", {}},
        // Several user lines, one match each.
        PartsCase{"License s\n  bob h 3/4 10:12\n  amy k 3/5 9:01\n", {"bob h 3/4 10:12", "amy k 3/5 9:01"}},
        PartsCase{"License s\n  a 1:2\nb 3:4\n  c 5:6\n", {"a 1:2", "c 5:6"}},
        PartsCase{"License s\n  12:30\n", {"12:30"}},
        PartsCase{"License s\n  jdoe  3/4 10:12\n", {"jdoe  3/4 10:12"}},
        // Whitespace is exactly space, tab, LF, VT, FF, CR.
        PartsCase{"License s\n\tbob\th 3/4 10:12\n", {"bob\th 3/4 10:12"}},
        PartsCase{"License s\n\x0b" "bob 3/4 1:2\n", {"bob 3/4 1:2"}},
        PartsCase{"License s\n\x0c" "bob 3/4 1:2\n", {"bob 3/4 1:2"}},
        PartsCase{"License s\n\r  bob 3/4 1:2\n", {"bob 3/4 1:2"}},
        PartsCase{"License s\n\u00A0bob 3/4 1:2\n", {}},
        PartsCase{"License s\n\u3000bob 3/4 1:2\n", {}},
        // '.' stops at every line terminator; \s does not cross U+2028.
        PartsCase{"License s\n  bob h 3/4 10:12\r\n", {"bob h 3/4 10:12"}},
        PartsCase{"License s\n  bob h 3/4 10\r:12\n", {}},
        PartsCase{"License s\n  bob h 3/4 10\u0085:12\n", {}},
        PartsCase{"License s\n  bob h 3/4 10\u2028:12\n", {}},
        PartsCase{"License s\n  bob h 3/4 10\u2029:12\n", {}},
        PartsCase{"License s\n  a 1:2 x\u2028  b 3:4\n", {"a 1:2"}},
        PartsCase{"License s\n\u2028  b 3:4\n", {}},
        PartsCase{"License s\n  a 1:2\r  b 3:4\n", {"a 1:2"}}));

class QuotedLinePartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(QuotedLinePartsTest, FromFirstDoubleQuoteToLineEnd) {
  const auto& c = GetParam();
  vector<string> got;
  // This scanner hands its parts to a callback instead of returning a list. Each is copied at
  // once, so the check does not depend on how long the view stays valid.
  for_each_quoted_line_part(c.input, [&](string_view part) { got.emplace_back(part); });
  EXPECT_EQ(got, c.parts) << "input \"" << show(c.input) << "\"";
}

// Only the first double quote of a line matters; later ones belong to the part. In "\"a\rb\"" the
// CR splits the text into two lines, so the first gives "\"a" and the second gives just its
// closing quote. The line terminator is never part of the result, not even the CR of a CRLF.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedLinePartsTest,
    ::testing::Values(
        PartsCase{"", {}},
        PartsCase{"License s\nno quote here\n", {}},
        PartsCase{"License s\n  \"alpha\" 1.5, vendor: v, expiry: 31-dec-2020\n",
                  {"\"alpha\" 1.5, vendor: v, expiry: 31-dec-2020"}},
        PartsCase{"x \"a\" \"b\" c\n", {"\"a\" \"b\" c"}},
        PartsCase{"\"a\" x\r\n", {"\"a\" x"}},
        PartsCase{"\"a\"\nfoo\n  \"b\" y", {"\"a\"", "\"b\" y"}},
        PartsCase{"\"", {"\""}},
        PartsCase{"a\"\n", {"\""}},
        PartsCase{"\"a\rb\"", {"\"a", "\""}},
        PartsCase{"\"a\u0085b\"c", {"\"a", "\"c"}},
        PartsCase{"\"a\u2028\"b", {"\"a", "\"b"}},
        PartsCase{"\"a\u2029x\n\"b", {"\"a", "\"b"}},
        PartsCase{"\u201Ca\u201D\n", {}}));  // typographic quotes are no double quotes

// ---------------------------------------------------------------------------
// Calendar date building.

struct DateCase {
  // The order matches the arguments of calendar_date, and the table fills the three by position.
  // Each can be absent on its own.
  optional<std::int32_t> year, month, day;
  string result;  // "y-m-d" or FAIL:kind
  string names = "";  // what an impossible-date message names: field and value
};
void PrintTo(const DateCase& c, std::ostream* os) {
  auto v = [](const optional<std::int32_t>& x) { return x ? std::to_string(*x) : string("absent"); };
  *os << v(c.year) << "/" << v(c.month) << "/" << v(c.day);
}

class CalendarDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(CalendarDateTest, BuildsOrFails) {
  const auto& c = GetParam();
  // date_text writes no leading zeros, so the expected results read "2021-4-30" and not
  // "2021-04-30".
  Outcome o = outcome_of([&] { return date_text(calendar_date(c.year, c.month, c.day)); });
  EXPECT_EQ(o.result, c.result);
  expect_names(o, c.names);
}

// Several cases have more than one wrong value, and the failure they expect fixes the order of the
// checks: absence first, then year, month and day. 2147483647, 13 and 40 together must name the
// year. Leap years follow the Gregorian rule through year 0 and below: -4 and -400 have a 29
// February, while -100 and -1 do not. The two outermost accepted years are each paired with a
// rejected one a single step beyond.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalendarDateTest,
    ::testing::Values(
        DateCase{2020, 12, 31, "2020-12-31"},
        DateCase{2021, 4, 30, "2021-4-30"},
        DateCase{2024, 2, 29, "2024-2-29"},
        DateCase{2000, 2, 29, "2000-2-29"},
        DateCase{0, 2, 29, "0-2-29"},
        DateCase{-4, 2, 29, "-4-2-29"},
        DateCase{-400, 2, 29, "-400-2-29"},
        DateCase{-292275055, 1, 1, "-292275055-1-1"},
        DateCase{292278994, 12, 31, "292278994-12-31"},
        // Absent values fail before any range is tested.
        DateCase{std::nullopt, 13, 40, "FAIL:absent-value"},
        DateCase{292278995, std::nullopt, 40, "FAIL:absent-value"},
        DateCase{292278995, 13, std::nullopt, "FAIL:absent-value"},
        // Ranges in the order year, month, day.
        DateCase{292278995, 1, 1, "FAIL:impossible-date", "year 292278995"},
        DateCase{-292275056, 1, 1, "FAIL:impossible-date", "year -292275056"},
        DateCase{kMax, 13, 40, "FAIL:impossible-date", "year 2147483647"},
        DateCase{2020, 13, 40, "FAIL:impossible-date", "month 13"},
        DateCase{2020, 0, 1, "FAIL:impossible-date", "month 0"},
        DateCase{2020, -3, 4, "FAIL:impossible-date", "month -3"},
        DateCase{2020, 4, 31, "FAIL:impossible-date", "day 31"},
        DateCase{2020, 1, 32, "FAIL:impossible-date", "day 32"},
        DateCase{2020, 3, 0, "FAIL:impossible-date", "day 0"},
        DateCase{2020, 3, -1, "FAIL:impossible-date", "day -1"},
        DateCase{2021, 2, 29, "FAIL:impossible-date", "day 29"},
        DateCase{1900, 2, 29, "FAIL:impossible-date", "day 29"},
        DateCase{-100, 2, 29, "FAIL:impossible-date", "day 29"},
        DateCase{-1, 2, 29, "FAIL:impossible-date", "day 29"},
        DateCase{2020, 6, 31, "FAIL:impossible-date", "day 31"},
        DateCase{2020, 9, 31, "FAIL:impossible-date", "day 31"},
        DateCase{2020, 11, 31, "FAIL:impossible-date", "day 31"}));

// ---------------------------------------------------------------------------
// Today's date and the clock.

using ClockTest = FixedClock;

TEST_F(ClockTest, TodayIsTheUtcDateOfTheClock) {
  // The last second of a leap day must still give that day, and the midnight tested next must give
  // the new one. Calling fix again simply replaces the clock set before.
  fix(at(2024, 2, 29, hours{23} + minutes{59} + seconds{59}));
  EXPECT_EQ(today_utc(), (CalendarDate{2024, 2, 29}));
  fix(at(2025, 1, 1, hours{0}));
  EXPECT_EQ(today_utc(), (CalendarDate{2025, 1, 1}));
  fix(at(1969, 12, 31, hours{23}));  // before the epoch: rounds down, not toward zero
  EXPECT_EQ(today_utc(), (CalendarDate{1969, 12, 31}));
  // One second before the epoch is -1 second, and rounding that down to days gives -1, which is 31
  // December 1969. Rounding toward zero would give day 0, 1 January 1970.
  fix(at(1970, 1, 1, hours{0}) - seconds{1});
  EXPECT_EQ(today_utc(), (CalendarDate{1969, 12, 31}));
}

TEST_F(ClockTest, NullRestoresTheSystemClock) {
  // A date far from the present is set first, so that the reset has something to undo. Without it
  // the test would pass even if set_clock(nullptr) did nothing.
  fix(at(2001, 5, 5));
  set_clock(nullptr);
  // Works out the expected date from the standard calendar types without using today_utc. The
  // month and day go through unsigned because their conversions are explicit, and then to int32_t
  // because braces do not allow narrowing.
  auto ymd_of = [](system_clock::time_point t) {
    year_month_day ymd{floor<days>(t)};
    return CalendarDate{static_cast<int>(ymd.year()), static_cast<std::int32_t>(static_cast<unsigned>(ymd.month())),
                        static_cast<std::int32_t>(static_cast<unsigned>(ymd.day()))};
  };
  // The system clock is read before and after the call because midnight UTC may pass in between.
  // today then equals one of the two dates, and the test does not fail on the rare run that
  // crosses midnight.
  CalendarDate before = ymd_of(system_clock::now());
  CalendarDate today = today_utc();
  CalendarDate after = ymd_of(system_clock::now());
  EXPECT_TRUE(today == before || today == after) << date_text(today);
}

// ---------------------------------------------------------------------------
// Start dates.

struct StartCase {
  optional<string> text;
  string result;
  string names = "";
};
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << (c.text ? '"' + show(*c.text) + '"' : string("absent"));
}

// Combines the clock fixture with the parameter interface. TestWithParam would bring in
// ::testing::Test a second time next to the one in FixedClock. TearDown still runs after each
// case, so a fixed clock does not leak into the next test.
class ChangeStartToDateTest : public FixedClock, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ChangeStartToDateTest, InALeapYear) {
  // The year supplies what the start text leaves out. 2024 is a leap year, so "2/29" can succeed,
  // and mid-June puts "3/4" in the past and "12/31" in the future, which shows that both get the
  // current year.
  fix(at(2024, 6, 15));
  const auto& c = GetParam();
  optional<string_view> arg;
  if (c.text) arg = *c.text;
  Outcome o = outcome_of([&] { return date_text(change_start_to_date(arg)); });
  EXPECT_EQ(o.result, c.result) << "start " << (c.text ? "\"" + show(*c.text) + "\"" : "absent");
  expect_names(o, c.names);
}

// Both numbers are read before either range is tested, so "13/x" is a number-format failure while
// "13/40" names the month. An empty or missing piece fails as a number too: "3//4" has the pieces
// "3", "" and "4", and the second is read as the day. Only an absent text gives absent-value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeStartToDateTest,
    ::testing::Values(
        StartCase{"3/4", "2024-3-4"},  // month first
        StartCase{"03/04", "2024-3-4"},
        StartCase{"+3/4", "2024-3-4"},
        StartCase{"3/+4", "2024-3-4"},
        StartCase{"3/4/2019", "2024-3-4"},  // later pieces are ignored
        StartCase{"3/4/x/y", "2024-3-4"},
        StartCase{"3/4/", "2024-3-4"},
        StartCase{"1/1", "2024-1-1"},
        StartCase{"12/31", "2024-12-31"},  // ahead of today: still this year
        StartCase{"2/29", "2024-2-29"},
        StartCase{"\u0663/\u0664", "2024-3-4"},
        StartCase{"\uFF11\uFF12/\uFF13\uFF11", "2024-12-31"},
        StartCase{std::nullopt, "FAIL:absent-value"},
        StartCase{"", "FAIL:number-format"},
        StartCase{"/", "FAIL:number-format"},
        StartCase{"//", "FAIL:number-format"},
        StartCase{"/4", "FAIL:number-format"},
        StartCase{"3", "FAIL:number-format"},
        StartCase{"3/", "FAIL:number-format"},
        StartCase{"3//4", "FAIL:number-format"},
        StartCase{"a/4", "FAIL:number-format"},
        StartCase{"3/b", "FAIL:number-format"},
        StartCase{"3/4 ", "FAIL:number-format"},
        StartCase{" 3/4", "FAIL:number-format"},
        StartCase{"3-4", "FAIL:number-format"},
        StartCase{"Mon", "FAIL:number-format"},
        StartCase{"10:12", "FAIL:number-format"},
        StartCase{"13/x", "FAIL:number-format"},  // the day is read before any range test
        StartCase{"x/40", "FAIL:number-format"},
        StartCase{"3/2147483648", "FAIL:number-format"},
        StartCase{"13/1", "FAIL:impossible-date", "month 13"},
        StartCase{"0/5", "FAIL:impossible-date", "month 0"},
        StartCase{"-3/4", "FAIL:impossible-date", "month -3"},
        StartCase{"13/40", "FAIL:impossible-date", "month 13"},
        StartCase{"4/31", "FAIL:impossible-date", "day 31"},
        StartCase{"3/0", "FAIL:impossible-date", "day 0"},
        StartCase{"3/-1", "FAIL:impossible-date", "day -1"},
        StartCase{"2/30", "FAIL:impossible-date", "day 30"}));

using ChangeStartClockTest = FixedClock;

TEST_F(ChangeStartClockTest, FebruaryTwentyNinthOnlyInALeapYear) {
  // In a year without a leap day the same text that succeeds above has to fail, and the message
  // has to name the day and not the month.
  fix(at(2023, 6, 15));
  Outcome o = outcome_of([] { return date_text(change_start_to_date(string_view("2/29"))); });
  EXPECT_EQ(o.result, "FAIL:impossible-date");
  EXPECT_NE(o.message.find("day"), string::npos) << o.message;
  EXPECT_NE(o.message.find("29"), string::npos) << o.message;
  // 2100 is divisible by 4 but also by 100 and not by 400, so it has no 29 February. 2000, tested
  // next, is divisible by 400 and has one. A rule that looked only at the remainder by 4 would
  // pass everything here except 2100.
  fix(at(2100, 6, 15));
  EXPECT_EQ(outcome_of([] { return date_text(change_start_to_date(string_view("2/29"))); }).result,
            "FAIL:impossible-date");
  fix(at(2000, 6, 15));
  EXPECT_EQ(change_start_to_date(string_view("2/29")), (CalendarDate{2000, 2, 29}));
  fix(at(2028, 1, 1));
  EXPECT_EQ(change_start_to_date(string_view("2/29")), (CalendarDate{2028, 2, 29}));
}

TEST_F(ChangeStartClockTest, DecemberThirtyFirstOnNewYearsDay) {
  // Shortly after New Year, "12/31" still becomes the last day of the new year, nearly twelve
  // months ahead, and is not taken as yesterday. The year is the clock's UTC year with no
  // adjustment toward the nearest date.
  fix(at(2025, 1, 1, hours{0} + minutes{5}));
  EXPECT_EQ(change_start_to_date(string_view("12/31")), (CalendarDate{2025, 12, 31}));
  fix(at(2024, 12, 31, hours{23} + minutes{59}));
  EXPECT_EQ(change_start_to_date(string_view("12/31")), (CalendarDate{2024, 12, 31}));
}

TEST_F(ChangeStartClockTest, ReadsTheClockAtEveryCall) {
  // The clock moves past midnight UTC on 31 December 2023 between calls.
  int calls = 0;
  // The clock keeps a reference to the local variable calls, so it may run only while this test
  // body does. TearDown puts the system clock back afterwards.
  set_clock([&calls] {
    ++calls;
    return calls == 1 ? at(2023, 12, 31, hours{23} + minutes{59} + seconds{59}) : at(2024, 1, 1, hours{0});
  });
  EXPECT_EQ(change_start_to_date(string_view("12/31")), (CalendarDate{2023, 12, 31}));
  EXPECT_EQ(change_start_to_date(string_view("12/31")), (CalendarDate{2024, 12, 31}));
  // This date exists in 2024 but not in 2023, so the call can succeed only if the year was read
  // anew. A year cached by the first call would raise a Failure here.
  EXPECT_EQ(change_start_to_date(string_view("2/29")), (CalendarDate{2024, 2, 29}));
  // Three conversions need at least one reading each. The bound is a minimum, so reading the clock
  // more often in the later calls is allowed.
  EXPECT_GE(calls, 3);
}

TEST_F(ChangeStartClockTest, ExpiryReadsNoClock) {
  // Any reading of this clock throws and would fail the test. The return type is written out
  // because a body that only throws would be deduced as returning void, which does not fit a
  // clock.
  set_clock([]() -> system_clock::time_point { throw std::logic_error("clock read"); });
  EXPECT_EQ(expiry_string_to_date(string_view("31-dec-2020")), (CalendarDate{2020, 12, 31}));
}

// ---------------------------------------------------------------------------
// Expiry dates.

struct ExpiryCase {
  optional<string> text;
  string result;  // "y-m-d", "permanent" or FAIL:kind
  string names = "";
};
void PrintTo(const ExpiryCase& c, std::ostream* os) {
  *os << (c.text ? '"' + show(*c.text) + '"' : string("absent"));
}

class ExpiryStringToDateTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryStringToDateTest, DatePermanentOrFailure) {
  const auto& c = GetParam();
  optional<string_view> arg;
  if (c.text) arg = *c.text;
  Outcome o = outcome_of([&] {
    optional<CalendarDate> d = expiry_string_to_date(arg);
    // An empty optional is a success that means no end date, not a failure. It is mapped to the
    // word "permanent" so that dates, permanent entries and failures can share one result column.
    return d ? date_text(*d) : string("permanent");
  });
  EXPECT_EQ(o.result, c.result) << "expiry " << (c.text ? "\"" + show(*c.text) + "\"" : "absent");
  expect_names(o, c.names);
}

// Any text that begins with lower-case "perm" counts as permanent, even "permit-1-2", which would
// otherwise split into three pieces. Month names are three lower-case letters. Trailing separators
// leave only empty pieces, which are dropped, so "31-dec-2020--" still has exactly three. Signs
// and leading zeros follow the rules of decimal_integer.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ExpiryStringToDateTest,
    ::testing::Values(
        ExpiryCase{"31-dec-2020", "2020-12-31"},
        ExpiryCase{"1-jan-2021", "2021-1-1"},
        ExpiryCase{"15-feb-2022", "2022-2-15"}, ExpiryCase{"15-mar-2022", "2022-3-15"},
        ExpiryCase{"15-apr-2022", "2022-4-15"}, ExpiryCase{"15-may-2022", "2022-5-15"},
        ExpiryCase{"15-jun-2022", "2022-6-15"}, ExpiryCase{"15-jul-2022", "2022-7-15"},
        ExpiryCase{"15-aug-2022", "2022-8-15"}, ExpiryCase{"15-sep-2022", "2022-9-15"},
        ExpiryCase{"15-oct-2022", "2022-10-15"}, ExpiryCase{"15-nov-2022", "2022-11-15"},
        ExpiryCase{"31-dec-2020-x", "2020-12-31"},  // later pieces are ignored
        ExpiryCase{"31-dec-2020-", "2020-12-31"},   // a trailing '-' is dropped
        ExpiryCase{"31-dec-2020--", "2020-12-31"},
        ExpiryCase{"1-jan-0", "0-1-1"},
        ExpiryCase{"01-jan-0000", "0-1-1"},
        ExpiryCase{"29-feb-0", "0-2-29"},
        ExpiryCase{"29-feb-2000", "2000-2-29"},
        ExpiryCase{"01-jan-2099", "2099-1-1"},
        ExpiryCase{"+1-jan-+2020", "2020-1-1"},
        ExpiryCase{"001-jan-0002020", "2020-1-1"},
        ExpiryCase{"31-dec-292278994", "292278994-12-31"},
        ExpiryCase{"\u0663\u0661-dec-\u0662\u0660\u0662\u0660", "2020-12-31"},
        ExpiryCase{"permanent", "permanent"},
        ExpiryCase{"perm", "permanent"},
        ExpiryCase{"permit-1-2", "permanent"},
        ExpiryCase{"perm-x", "permanent"},
        ExpiryCase{"permanent(no expiration date)", "permanent"}));

// The order is year text, day text, month name, then ranges. "40-foo-2020" gets past both numbers
// and fails on the name, before day 40 is judged. "1--2020" has an empty month name and gives
// absent-value, but "--2020" has an empty day and fails as a number first. "2020" has one piece
// and no year at index 2, which is a number-format failure, while "-" has no piece at all and
// fails differently.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ExpiryStringToDateTest,
    ::testing::Values(
        ExpiryCase{std::nullopt, "FAIL:absent-value"},
        // Separators only: no piece to put the month value in.
        ExpiryCase{"-", "FAIL:piece-index-past-the-end"},
        ExpiryCase{"--", "FAIL:piece-index-past-the-end"},
        ExpiryCase{"---", "FAIL:piece-index-past-the-end"},
        // An absent or malformed year text, read first.
        ExpiryCase{"", "FAIL:number-format"},
        ExpiryCase{"2020", "FAIL:number-format"},
        ExpiryCase{"31-dec", "FAIL:number-format"},
        ExpiryCase{"31-dec-", "FAIL:number-format"},
        ExpiryCase{"-x", "FAIL:number-format"},
        ExpiryCase{"Permanent", "FAIL:number-format"},
        ExpiryCase{"PERMANENT", "FAIL:number-format"},
        ExpiryCase{"Perm", "FAIL:number-format"},
        ExpiryCase{"per", "FAIL:number-format"},
        ExpiryCase{" permanent", "FAIL:number-format"},
        ExpiryCase{"31-dec-2020 ", "FAIL:number-format"},
        ExpiryCase{"31-dec-x", "FAIL:number-format"},
        ExpiryCase{"31-foo-x", "FAIL:number-format"},  // the year before the month name
        ExpiryCase{"x-foo-x", "FAIL:number-format"},
        ExpiryCase{"31-dec-2147483648", "FAIL:number-format"},
        ExpiryCase{"VENDOR1", "FAIL:number-format"},
        // A malformed day text, read after the year.
        ExpiryCase{"x-dec-2020", "FAIL:number-format"},
        ExpiryCase{"-dec-2020", "FAIL:number-format"},
        ExpiryCase{"x-foo-2020", "FAIL:number-format"},  // the day before the month name
        ExpiryCase{"--2020", "FAIL:number-format"},
        ExpiryCase{" 31-dec-2020", "FAIL:number-format"},
        // A month name outside the table, judged after both numbers.
        ExpiryCase{"31-Dec-2020", "FAIL:absent-value"},
        ExpiryCase{"31-DEC-2020", "FAIL:absent-value"},
        ExpiryCase{"31-december-2020", "FAIL:absent-value"},
        ExpiryCase{"31-dec -2020", "FAIL:absent-value"},
        ExpiryCase{"1--2020", "FAIL:absent-value"},
        ExpiryCase{"31-13-2020", "FAIL:absent-value"},
        ExpiryCase{"40-foo-2020", "FAIL:absent-value"},         // before the day's range
        ExpiryCase{"1-foo-292278995", "FAIL:absent-value"},     // before the year's range
        // Ranges.
        ExpiryCase{"31-dec-292278995", "FAIL:impossible-date", "year 292278995"},
        ExpiryCase{"31-dec-2147483647", "FAIL:impossible-date", "year 2147483647"},
        ExpiryCase{"31-apr-2020", "FAIL:impossible-date", "day 31"},
        ExpiryCase{"29-feb-2021", "FAIL:impossible-date", "day 29"},
        ExpiryCase{"29-feb-1900", "FAIL:impossible-date", "day 29"},
        ExpiryCase{"0-jan-2020", "FAIL:impossible-date", "day 0"},
        ExpiryCase{"31-feb-2020", "FAIL:impossible-date", "day 31"},
        ExpiryCase{"32-jan-2020", "FAIL:impossible-date", "day 32"}));

}  // namespace
