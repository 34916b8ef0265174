#include "json/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace Zelvo::Analytics::Json::internal {
namespace {

// The standard library's conversions are the reference: the library avoids linking them only
// to stay small.
std::string Expected(double d) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, d).ptr);
}

std::string Written(double d) {
  char text[kShortestDoubleMax];
  return std::string(text, WriteShortestDouble(d, text));
}

double FromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t Next(std::uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

// Doubles where shortest formatting and exact reading go wrong first: powers of two and
// ten (unequal gaps, exact ends), the ends of the subnormal and normal ranges, whole
// numbers around the switch between fixed and scientific notation.
std::vector<double> HardDoubles() {
  std::vector<double> out = {5e-324,
                             2.2250738585072009e-308,
                             2.2250738585072014e-308,
                             std::numeric_limits<double>::max(),
                             9007199254740992.0,
                             9007199254740993.0,
                             123456789012345680000.0,
                             1e21,
                             1e22,
                             1e23,
                             0.1,
                             0.3,
                             2.0 / 3.0,
                             1.0 - 1e-16};
  for (int e = -1074; e <= 1023; ++e) out.push_back(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e) out.push_back(std::pow(10.0, e));
  double whole = 1e14;
  for (int i = 0; i < 600; ++i, whole *= 1.1) {
    out.push_back(std::floor(whole));
    out.push_back(std::nextafter(std::floor(whole), 0.0));
  }
  return out;
}

TEST(NumberText, WritesAsTheStandardLibrary) {
  std::vector<double> values = HardDoubles();
  std::uint64_t state = 0x2545F4914F6CDD1Du;
  for (int i = 0; i < 60000; ++i) {
    double d = FromBits(Next(&state));
    if (i % 3 == 1) d = static_cast<double>(Next(&state) % 100000000) / 1e6;
    if (i % 3 == 2) d = static_cast<double>(Next(&state) >> (Next(&state) % 64));
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    SCOPED_TRACE(Expected(d));
    for (double v : {d, -d}) {
      ASSERT_EQ(Written(v), Expected(v));
    }
  }
  EXPECT_EQ(Written(0.0), "0");
  EXPECT_EQ(Written(-0.0), "-0");
}

// Reads text and checks the result against std::from_chars: the same double, TooLarge where
// it is out of range above, a signed zero where it is out of range below.
void ExpectReadAsStandard(const std::string& text) {
  SCOPED_TRACE(text);
  double expected = 0;
  std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), expected);
  ASSERT_EQ(r.ptr, text.data() + text.size());
  double got = 1;
  NumberRead read = ReadDouble(text.data(), text.size(), &got);
  if (r.ec == std::errc::result_out_of_range) {
    if (read == NumberRead::TooLarge) return;
    ASSERT_EQ(got, 0.0);
    ASSERT_EQ(std::signbit(got), text[0] == '-');
    return;
  }
  ASSERT_EQ(read, NumberRead::Ok);
  std::uint64_t a, b;
  std::memcpy(&a, &expected, sizeof a);
  std::memcpy(&b, &got, sizeof b);
  ASSERT_EQ(a, b);
}

TEST(NumberText, ReadsAsTheStandardLibrary) {
  for (double d : HardDoubles()) {
    ExpectReadAsStandard(Expected(d));
    // The midpoints to both neighbours, written exactly (a long double holds them), and
    // just above them: where rounding to nearest, ties to even, decides.
    for (double toward : {0.0, std::numeric_limits<double>::infinity()}) {
      const double neighbour = std::nextafter(d, toward);
      if (std::isinf(neighbour)) continue;
      const long double mid = (static_cast<long double>(d) + neighbour) / 2;
      char exact[1200];
      std::to_chars_result r =
          std::to_chars(exact, exact + sizeof exact, mid, std::chars_format::scientific, 800);
      std::string text(exact, r.ptr);
      ExpectReadAsStandard(text);
      text.insert(text.find('e'), "01");
      ExpectReadAsStandard(text);
    }
  }
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 40000; ++i) {
    double d = FromBits(Next(&state));
    if (!std::isfinite(d)) continue;
    char text[1200];
    std::to_chars_result r =
        std::to_chars(text, text + sizeof text, d, std::chars_format::scientific,
                      static_cast<int>(Next(&state) % 30));
    ExpectReadAsStandard(std::string(text, r.ptr));
  }
  // Random digit strings, short and long, with exponents near and past both ends.
  for (int i = 0; i < 20000; ++i) {
    std::string text = Next(&state) % 2 ? "-" : "";
    int digits = 1 + static_cast<int>(Next(&state) % (i % 10 == 0 ? 900 : 25));
    text += static_cast<char>('1' + Next(&state) % 9);
    int point = static_cast<int>(Next(&state) % (digits + 1));
    for (int k = 1; k < digits; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + (Next(&state) % 4 == 0 ? 0 : Next(&state) % 10));
    }
    if (Next(&state) % 2) {
      text += Next(&state) % 2 ? "e-" : "E+";
      text += std::to_string(Next(&state) % 1200);
    }
    ExpectReadAsStandard(text);
  }
  for (const char* text :
       {"0", "-0", "0.000", "0e999999999999", "1e400", "-1e400", "1e-400", "-1e-400",
        "2.4703282292062327e-324", "2.4703282292062328e-324", "4.9406564584124654e-324",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "9007199254740993", "9007199254740993.0000000000000000000000000000001",
        "0.00000000000000000000000000000000000000000000000000000000000001e62",
        "123456789012345678901234567890123456789012345678901234567890e-40"}) {
    ExpectReadAsStandard(text);
  }
  // Far more digits than are kept: a nonzero digit at the very end still decides.
  std::string halfway = "9007199254740993" + std::string(2000, '0');
  ExpectReadAsStandard(halfway + "e-2000");
  ExpectReadAsStandard(halfway + "1e-2000");
}

}  // namespace
}  // namespace Zelvo::Analytics::Json::internal
