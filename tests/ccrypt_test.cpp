#include "encoding/cipher/ccrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/settings.h"
#include "tests/decoder.h"

namespace {

using testdecoder::powmod;

struct powmodcase {
  const char* name;
  unsigned base, exponent, modulus, want;
};

TEST(Ccrypt, Edges) {
  const unsigned n = 30107593;
  const powmodcase cases[] = {
      {"exponent0", 12345, 0, n, 1},
      {"exponent0_modulus1", 12345, 0, 1, 0},
      {"exponent0_base0", 0, 0, n, 1},
      {"exponent1", 12345, 1, n, 12345},
      {"exponent1_base_above_modulus", n + 7, 1, n, 7},
      {"exponent1_base_is_modulus", n, 1, n, 0},
      {"power_of_two_exponent", 3, 16, 1000003, static_cast<unsigned>(powmod(3, 16, 1000003))},
      {"exponent2", 0xFFFFFF, 2, n, static_cast<unsigned>(powmod(0xFFFFFF, 2, n))},
      {"base0", 0, 16777217, n, 0},
      {"base1", 1, 16777217, n, 1},
      {"base1_modulus1", 1, 16777217, 1, 0},
      {"modulus0", 5, 3, 0, 0},
      {"small", 4, 13, 497, 445},
      {"exponent_above_2_31", 3, 0x80000001u, 1000003,
       static_cast<unsigned>(powmod(3, 0x80000001u, 1000003))},
      {"exponent_all_ones", 5, 0xFFFFFFFFu, 65537,
       static_cast<unsigned>(powmod(5, 0xFFFFFFFFu, 65537))},
  };
  for (const powmodcase& c : cases) {
    EXPECT_EQ(ccrypt(c.base, c.exponent, c.modulus), c.want) << c.name;
    EXPECT_EQ(ccryptplain(c.base, c.exponent, c.modulus), c.want) << c.name;
  }
}

// Values computed outside this code base, by the double-precision algorithm in another
// language. Bases of 2^28 and above can round, and the rounded value is the format's.
TEST(Ccrypt, LargeBasesKeepTheirRoundedValues) {
  const powmodcase cases[] = {
      {"2^28", 0x10000000u, 16777217, 30107593, 19844945},
      {"2^31-1_rounds", 0x7FFFFFFFu, 16777217, 30107593, 937594},
      {"key_-1", 0xFFFFFFFFu, 16777217, 30107593, 8447579},
      {"key_INT_MIN", 0x80000000u, 16777217, 30107593, 11863872},
      {"0xdeadbeef_rounds", 0xDEADBEEFu, 16777217, 30107593, 13181819},
      {"0x80003039_rounds", 0x80003039u, 16777217, 30107593, 29154487},
      {"other_settings_rounds", 0xFFFFFFFFu, 20000003, 33554393, 16491674},
      {"other_settings_exact", 0x90000000u, 16777259, 25000009, 22806497},
      {"below_2^28_exact", 0x0FFFFFFFu, 16777217, 30107593, 6403948},
  };
  for (const powmodcase& c : cases) {
    EXPECT_EQ(ccrypt(c.base, c.exponent, c.modulus), c.want) << c.name;
    EXPECT_EQ(ccryptplain(c.base, c.exponent, c.modulus), c.want) << c.name;
  }
  // The rounding is real: the exact power differs.
  EXPECT_NE(powmod(0x7FFFFFFFu, 16777217, 30107593), 937594u);
}

// Below 2^28 every product is exact with a 25-bit modulus: the configured cipher is the
// modular power there, for group values and small keys alike.
TEST(Ccrypt, ExactBelow2To28ForTheConfiguredSettings) {
  std::mt19937 rng(20261220);
  std::uniform_int_distribution<unsigned> any(0, (1u << 28) - 1);
  for (int i = 0; i < 20000; ++i) {
    const unsigned base = i < 10000 ? any(rng) & 0xFFFFFF : any(rng);
    ASSERT_EQ(ccrypt(base, ENCODE_EXPONENT, ENCODE_MODULUS),
              powmod(base, ENCODE_EXPONENT, ENCODE_MODULUS))
        << "base " << base;
  }
}

// The fast exact paths against the plain double algorithm: the configured settings, other
// odd and even moduli, the largest modulus the exact path takes, and bases on both sides of
// the point where products stop being exact.
TEST(Ccrypt, FastPathEqualsThePlainAlgorithm) {
  std::mt19937 rng(7);
  auto any = [&] { return static_cast<unsigned>(rng()); };
  struct setting {
    unsigned exponent, modulus;
  };
  const setting settings[] = {
      {ENCODE_EXPONENT, ENCODE_MODULUS},
      {16777259, 29377307},
      {0, ENCODE_MODULUS},
      {1, ENCODE_MODULUS},
      {2, 30000001},
      {16777217, 16777258},
      {65537, 1u << 26},
      {65537, (1u << 26) - 1},
      {65537, (1u << 26) + 1},
      {0x80000001u, 1000003},
      {0xFFFFFFFFu, 9},
      {12345, 1},
      {12345, 2},
      {7, 3},
  };
  for (const setting& s : settings) {
    std::vector<unsigned> bases = {
        0,          1,           2,           0xFFFFFF,  0x1000000,     (1u << 28) - 1, 1u << 28,
        0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, s.modulus, s.modulus - 1, s.modulus + 1};
    if (s.modulus > 1) {
      const unsigned edge = static_cast<unsigned>(
          std::min<std::uint64_t>(((std::uint64_t{1} << 53) - 1) / (s.modulus - 1), 0xFFFFFFFFu));
      for (unsigned d = 0; d < 3; ++d) bases.push_back(edge - d), bases.push_back(edge + d);
    }
    for (int i = 0; i < 3000; ++i) bases.push_back(i % 2 ? any() & 0xFFFFFF : any());
    for (unsigned base : bases)
      ASSERT_EQ(ccrypt(base, s.exponent, s.modulus), ccryptplain(base, s.exponent, s.modulus))
          << "base " << base << " exponent " << s.exponent << " modulus " << s.modulus;
  }
  for (int i = 0; i < 3000; ++i) {
    const unsigned base = any(), exponent = any(), modulus = any() >> (any() % 32);
    ASSERT_EQ(ccrypt(base, exponent, modulus), ccryptplain(base, exponent, modulus))
        << "base " << base << " exponent " << exponent << " modulus " << modulus;
  }
}

// Every group value through the fast cipher and the plain double algorithm, for the
// configured settings. Long: ctest runs it only with -L long.
TEST(LongSweep, EveryGroupValueMatchesThePlainAlgorithm) {
  constexpr unsigned kGroups = 1u << 24;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<unsigned> mismatches{0}, first{kGroups};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (unsigned g = w; g < kGroups; g += workers) {
        if (ccrypt(g, ENCODE_EXPONENT, ENCODE_MODULUS) !=
            ccryptplain(g, ENCODE_EXPONENT, ENCODE_MODULUS)) {
          ++mismatches;
          unsigned seen = first.load();
          while (g < seen && !first.compare_exchange_weak(seen, g)) {
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0u) << "first mismatch at group " << first.load();
}

}  // namespace
