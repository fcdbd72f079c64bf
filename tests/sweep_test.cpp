// Every group value through the fast cipher and the plain double algorithm, for the
// configured settings. Long: labelled so that only `ctest -L long` runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "encoding/ccrypt.h"
#include "encoding/ccrypt_internal.h"
#include "encoding/settings.h"

TEST(Sweep, EveryGroupValueMatchesThePlainAlgorithm) {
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
