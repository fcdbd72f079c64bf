// The estimate of an encoding's length, against real encodings: under 1% off for texts of
// tens of thousands of bytes and more, whatever the key's bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoding/encode.h"

namespace {

// Printable text of n bytes, the same for every run.
std::string text(std::size_t n) {
  std::string t(n, ' ');
  std::uint32_t x = 2463534242u;
  for (char& c : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(' ' + x % 95);
  }
  return t;
}

struct sizecase {
  const char* name;
  int key;
  std::size_t bytes;
};

const sizecase kCases[] = {
    {"default_key", 7391, 60000},     {"default_key_large", 7391, 900000},
    {"zero_key", 0, 60000},           {"all_bits", -1, 60000},
    {"bit_24", 1 << 24, 60000},       {"below_2_25", 0x01ffffff, 60000},
    {"past_2_25", 0x02000000, 60000}, {"largest", 0x7fffffff, 60000},
    {"mixed", 12345678, 60000},
};

void PrintTo(const sizecase& c, std::ostream* os) { *os << c.name; }

class ExpectedSize : public ::testing::TestWithParam<sizecase> {};

TEST_P(ExpectedSize, WithinOnePercentOfTheEncoding) {
  const sizecase& c = GetParam();
  const std::string t = text(c.bytes);
  char* encoded = svcencode(t.c_str(), c.key);
  ASSERT_NE(encoded, nullptr);
  const double real = static_cast<double>(std::strlen(encoded));
  svcfree(encoded);
  ASSERT_GT(real, 0) << "no encoding (a tracer?)";
  const double estimate = static_cast<double>(expectedsize(c.bytes, c.key));
  EXPECT_LT(std::abs(estimate - real) / real, 0.01) << "estimate " << estimate << ", real " << real;
}

// The largest sizes a file can have: the estimate grows with the text, up to what its
// result holds, for every key.
TEST(ExpectedSizeLimit, GrowsToTheLargestFile) {
  for (const sizecase& c : kCases) {
    const std::uint64_t largest = expectedsize(std::uint64_t{INT64_MAX}, c.key);
    EXPECT_GE(largest, expectedsize(std::uint64_t{1} << 62, c.key)) << c.name;
    EXPECT_GE(expectedsize(std::uint64_t{1} << 62, c.key),
              expectedsize(std::uint64_t{1} << 40, c.key))
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Encode, ExpectedSize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<sizecase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
