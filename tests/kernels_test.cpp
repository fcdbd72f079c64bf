// The kernel table: its entries and their CPU checks, the choice by name, and every stage
// of every kernel that runs here against the plain walk and ccrypt.
#include "encoding/kernels/kernels.h"

#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoding/cipher/ccrypt.h"
#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/encode.h"
#include "encoding/encode_internal.h"
#include "encoding/kernels/cpu.h"
#include "encoding/settings.h"
#include "tests/runtool.h"

namespace {

// The kernels this CPU runs, for comparing each with the plain walk.
std::vector<const encodekernel*> runnablekernels() {
  std::vector<const encodekernel*> kernels;
  for (const encodekernel* k : allkernels())
    if (k->runshere()) kernels.push_back(k);
  return kernels;
}

// The table itself: the generic kernel first and running everywhere, every entry's slack
// within what the stream's room covers and its features among those checked, and the
// fastest kernel the last one that runs here.
TEST(Kernels, TableAndFastest) {
  ASSERT_GE(allkernels().count, 1u);
  EXPECT_STREQ((*allkernels().begin())->name, "generic");
  EXPECT_TRUE((*allkernels().begin())->runshere());
  for (const encodekernel* k : allkernels()) {
    EXPECT_GE(k->slack, 0) << k->name;
    EXPECT_LE(k->slack, kMostSlack) << k->name;
    EXPECT_EQ(k->features & ~kAllCpuFeatures, 0u) << k->name;
  }
  EXPECT_EQ(&fastestkernel(), runnablekernels().back());
  std::string names;
  for (const encodekernel* k : runnablekernels()) {
    char features[16];
    std::snprintf(features, sizeof features, " (%#x)", k->features);
    names += std::string(" ") + k->name + features;
  }
  std::printf("kernels that run here, with their CPU features:%s\n", names.c_str());
}

// The table lists the kernels the build compiles (CMakeLists.txt's list of kernels): a
// kernel whose source is built but that has no row would neither run nor be tested.
TEST(Kernels, TableListsTheBuildsKernels) {
  std::vector<std::string> listed, built;
  for (const encodekernel* k : allkernels()) listed.push_back(k->name);
  std::istringstream names(ENCODE_KERNEL_NAMES);
  for (std::string name; std::getline(names, name, ',');) built.push_back(name);
  std::sort(listed.begin(), listed.end());
  std::sort(built.begin(), built.end());
  EXPECT_EQ(listed, built);
}

// The words between from and to in text, the first such stretch; empty when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return "";
  const std::size_t end = text.find(to, start + from.size());
  return end == std::string::npos ? ""
                                  : text.substr(start + from.size(), end - start - from.size());
}

// The kernels the man page (ENVIRONMENT, ENCODE_KERNEL) and docs/HACKING.md ("The kernel of a
// run") name are the table's, in its order: a kernel added to the table and not to them, or
// one they keep after it left, fails here. The pages describe an x86-64 build, whose table
// holds every kernel.
TEST(Kernels, TheDocsNameTheTablesKernels) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the man page and HACKING list the kernels of an x86-64 build; this one's "
                  "table holds fewer";
#endif
  std::vector<std::string> table;
  for (const encodekernel* k : allkernels()) table.push_back(k->name);
  const std::string source(ENCODE_SOURCE_DIR);

  // The man page: one .B or .BR line a kernel, before "(those built into the binary".
  std::vector<std::string> page;
  std::istringstream manlines(
      between(runtool::readfile(source + "/docs/encode.1"), ".B ENCODE_KERNEL\n", "(those built"));
  for (std::string line; std::getline(manlines, line);) {
    std::istringstream words(line);
    std::string macro, name;
    if (words >> macro >> name && (macro == ".B" || macro == ".BR")) page.push_back(name);
  }
  EXPECT_EQ(page, table) << "docs/encode.1, ENVIRONMENT: ENCODE_KERNEL";

  // HACKING: the backquoted names of "A testing aid: `ENCODE_KERNEL=generic`, ... (unset".
  std::vector<std::string> guide;
  const std::string sentence = between(runtool::readfile(source + "/docs/HACKING.md"),
                                       "A testing aid: `ENCODE_KERNEL=", " (unset");
  std::istringstream quoted("`" + sentence);
  for (std::string skip, name; std::getline(quoted, skip, '`') && std::getline(quoted, name, '`');)
    guide.push_back(name);
  EXPECT_EQ(guide, table) << "docs/HACKING.md, The kernel of a run";
}

// usekernel: each kernel that runs here by its name, then svcencode's and the stream's;
// the fastest for a null or an empty name; a name that is no kernel (names are exact) or a
// kernel this CPU does not run leaves the choice as it was.
TEST(Kernels, ChoosesByName) {
  EXPECT_EQ(&currentkernel(), &fastestkernel());
  for (const encodekernel* k : allkernels()) {
    SCOPED_TRACE(k->name);
    if (!k->runshere()) {
      const encodekernel& before = currentkernel();
      EXPECT_EQ(usekernel(k->name), kernelchoice::kNotHere);
      EXPECT_EQ(&currentkernel(), &before);
      continue;
    }
    ASSERT_EQ(usekernel(k->name), kernelchoice::kChosen);
    EXPECT_EQ(&currentkernel(), k);
    encodestream s;
    ASSERT_TRUE(streamstart(s, 5));
    EXPECT_EQ(s.kernel, k);
    for (const char* unknown : {"avx3", "GENERIC", " generic", "generic ", "gen"}) {
      EXPECT_EQ(usekernel(unknown), kernelchoice::kUnknown) << unknown;
      EXPECT_EQ(&currentkernel(), k) << unknown;
    }
  }
  EXPECT_EQ(usekernel(""), kernelchoice::kChosen);
  EXPECT_EQ(&currentkernel(), &fastestkernel());
  ASSERT_EQ(usekernel("generic"), kernelchoice::kChosen);
  EXPECT_EQ(usekernel(nullptr), kernelchoice::kChosen);
  EXPECT_EQ(&currentkernel(), &fastestkernel());
}

#if defined(__x86_64__)
// Each feature as the C library's record of the CPU gives it, against the compiler's own
// checks of the same feature (which ask the CPU anew), and each kernel's "runs here" as the
// compiler's answers for its features make it.
TEST(Kernels, RunsHereAsTheCompilerSees) {
  unsigned a, b, c, d;
  const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
  struct testcase {
    const char* name;
    unsigned feature;
    bool compiler;
  };
  const testcase cases[] = {
      {"avx2", kAvx2, __builtin_cpu_supports("avx2") != 0},
      {"bmi2", kBmi2, __builtin_cpu_supports("bmi2") != 0},
      {"lzcnt", kLzcnt, lzcnt},
      {"avx512f", kAvx512f, __builtin_cpu_supports("avx512f") != 0},
      {"avx512bw", kAvx512bw, __builtin_cpu_supports("avx512bw") != 0},
      {"avx512vl", kAvx512vl, __builtin_cpu_supports("avx512vl") != 0},
      {"avx512cd", kAvx512cd, __builtin_cpu_supports("avx512cd") != 0},
      {"avx512vbmi", kAvx512vbmi, __builtin_cpu_supports("avx512vbmi") != 0},
      {"avx512vbmi2", kAvx512vbmi2, __builtin_cpu_supports("avx512vbmi2") != 0},
      {"bmi", kBmi1, __builtin_cpu_supports("bmi") != 0},
  };
  unsigned listed = 0, present = 0;
  for (const testcase& f : cases) {
    EXPECT_EQ(cpuhas(f.feature), f.compiler) << f.name;
    listed |= f.feature;
    if (f.compiler) present |= f.feature;
  }
  EXPECT_EQ(listed, kAllCpuFeatures) << "a feature without its case here";
  for (const encodekernel* k : allkernels())
    EXPECT_EQ(k->runshere(), (k->features & ~present) == 0) << k->name;
}
#endif

// The whole buffer an encoding of a text of length bytes lives in: b rounded up to 4.
std::string wholebuffer(const char* out, std::size_t length) {
  const std::size_t b = (33 * length + 495) / 10;
  return std::string(out, (b + 3) / 4 * 4);
}

// Each kernel's block path against the group-by-group walk, buffer and all (the zeros after the
// terminator included): texts around the block size and the room check, the largest text,
// every byte value, and keys whose numbers have from one to eight digits.
TEST(Kernels, EveryKernelEqualsThePlainWalk) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (std::size_t length : {0,   1,   2,   3,   4,   5,   7,   30,   31,   32,    33,    34,
                             100, 383, 384, 385, 386, 387, 388, 1000, 2999, 65524, 65525, 65526}) {
    std::string t(length, ' ');
    for (char& c : t) c = static_cast<char>(1 + rng() % 255);
    texts.push_back(t);
  }
  for (std::size_t length = 0; length < 700; length += 1 + length / 40)
    texts.push_back(std::string(length, static_cast<char>('a' + length % 26)));
  const int keys[] = {0, 1, ENCODE_DEFAULT_KEY, -1, INT32_MIN, 0x10000000, 0x0FFFFFFF};
  for (const encodekernel* kernel : runnablekernels()) {
    for (const std::string& text : texts) {
      for (int key : keys) {
        char* fast = svcencode(*kernel, text.c_str(), key);
        char* plain = svcencodeplain(text.c_str(), key);
        ASSERT_NE(fast, nullptr);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(wholebuffer(fast, text.size()), wholebuffer(plain, text.size()))
            << kernel->name << ", length " << text.size() << ", key " << key;
        svcfree(fast);
        svcfree(plain);
      }
    }
  }
  char* plain = svcencodeplain("abc", 1);
  char* fast = svcencode("abc", 1);
  EXPECT_STREQ(fast, plain);  // svcencode itself takes one of the kernels
  svcfree(fast);
  svcfree(plain);
}

// Each kernel's pack stage against the bytes themselves, first highest, for every count of
// groups around the wide steps and every byte value, from text that ends exactly where the
// groups do (at the end of an allocation, where a read past it is caught by the sanitizers);
// nothing is written past the last value.
TEST(Kernels, EveryPackStagePacksHighestFirst) {
  std::mt19937 rng(8);
  for (const encodekernel* kernel : runnablekernels()) {
    for (int n = 0; n <= 70; ++n) {
      std::vector<unsigned char> bytes(3 * static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i < 256 ? 255 - i : rng());
      const std::unique_ptr<unsigned char[]> text(new unsigned char[bytes.size() + 1]);
      std::copy(bytes.begin(), bytes.end(), text.get());
      std::vector<unsigned> values(static_cast<std::size_t>(n) + 1, 0xDEADBEEF);
      kernel->pack(text.get(), n, values.data());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(
            values[static_cast<std::size_t>(i)],
            static_cast<unsigned>(bytes[3 * i] << 16 | bytes[3 * i + 1] << 8 | bytes[3 * i + 2]))
            << kernel->name << ", " << n << " groups, group " << i;
      EXPECT_EQ(values[static_cast<std::size_t>(n)], 0xDEADBEEF)
          << kernel->name << ": wrote past n";
    }
  }
}

// The cipher stage of every kernel that runs here against ccrypt, group by group, with its
// mask, for counts around the wide steps; nothing is written past the last group.
TEST(Kernels, EveryCipherStageEqualsCcrypt) {
  std::mt19937 rng(3);
  std::vector<unsigned> groups = {
      0, 1, 2, 0xFFFFFF, 0xFFFFFE, 0x7B2045, ENCODE_MODULUS % (1u << 24)};
  for (int i = 0; i < 5000; ++i) groups.push_back(static_cast<unsigned>(rng()) & 0xFFFFFF);
  for (const encodekernel* kernel : runnablekernels()) {
    for (unsigned mask : {0u, 7391u, 0xFFFFFFFFu}) {
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9},
                            std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{255},
                            std::size_t{257}, std::size_t{511}, groups.size()}) {
        std::vector<unsigned> out(n + 1, 0xDEADBEEF);
        kernel->cipher(groups.data(), out.data(), n, mask);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(out[i], ccrypt(groups[i], ENCODE_EXPONENT, ENCODE_MODULUS) ^ mask)
              << kernel->name << ", " << n << " groups, group " << groups[i];
        EXPECT_EQ(out[n], 0xDEADBEEF) << kernel->name << ": wrote past n";
      }
    }
  }
}

// Each kernel's format stage against "%x " and a line feed every ten, over every digit count
// and its edges, for every count of numbers left over after the wide steps; nothing but
// zeros is written past the returned end, and nothing beyond the kernel's slack.
TEST(Kernels, EveryFormatStageFormatsAsPrintfDoes) {
  std::mt19937 rng(5);
  std::vector<unsigned> all = {
      0,         1,          9,           0xa,         0xf,        0x10,     0xff,     0x100,
      0xfff,     0x1000,     0xffff,      0x10000,     0xfffff,    0x100000, 0xffffff, 0x1000000,
      0xfffffff, 0x10000000, 0x80000000u, 0xffffffffu, 0x9a0f5e31, 0x1cb6a48};
  for (int i = 0; i < 300; ++i) all.push_back(static_cast<unsigned>(rng()) >> (rng() % 32));
  for (const encodekernel* kernel : runnablekernels()) {
    for (int feed : {1, 2, 5, 6, 7, 8, 9, 10}) {
      for (std::size_t n :
           {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
            std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{15}, std::size_t{16},
            std::size_t{17}, std::size_t{31}, std::size_t{33}, all.size()}) {
        SCOPED_TRACE(std::string(kernel->name) + ", feed " + std::to_string(feed) + ", " +
                     std::to_string(n) + " numbers");
        std::string want;
        int count = 10 - feed;
        for (std::size_t i = 0; i < n; ++i) {
          char number[12];
          want += std::string(number, static_cast<std::size_t>(
                                          std::snprintf(number, sizeof number, "%x ", all[i])));
          if (++count % 10 == 0) want += '\n';
        }
        const std::size_t slack = static_cast<std::size_t>(kernel->slack);
        std::vector<char> out(n * 10 + slack + 16, '.');
        int untilfeed = feed;
        const char* end = kernel->format(all.data(), static_cast<int>(n), out.data(), untilfeed);
        ASSERT_EQ(static_cast<std::size_t>(end - out.data()), want.size());
        EXPECT_EQ(std::string(out.data(), want.size()), want);
        EXPECT_EQ(untilfeed, 10 - count % 10);
        // Up to slack bytes past the end may be touched, and are left zero; none beyond.
        const std::string near(end, end + slack);
        EXPECT_EQ(near.find_first_not_of(std::string(".\0", 2)), std::string::npos);
        const std::string beyond(end + slack, static_cast<const char*>(out.data() + out.size()));
        EXPECT_EQ(beyond, std::string(beyond.size(), '.'));
      }
    }
  }
}

// Every group value through the cipher stage of each kernel this CPU runs, against the
// plain algorithm. Long: ctest runs it only with -L long.
TEST(LongSweep, EveryGroupValueThroughEveryKernel) {
  constexpr unsigned kGroups = 1u << 24;
  constexpr unsigned kBlock = 1u << 16;
  for (const encodekernel* kernel : runnablekernels()) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<unsigned> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        std::vector<unsigned> groups(kBlock), out(kBlock);
        for (unsigned start = w * kBlock; start < kGroups; start += workers * kBlock) {
          for (unsigned i = 0; i < kBlock; ++i) groups[i] = start + i;
          kernel->cipher(groups.data(), out.data(), kBlock, 0x5A5A5A5Au);
          for (unsigned i = 0; i < kBlock; ++i)
            if (out[i] != (ccryptplain(start + i, ENCODE_EXPONENT, ENCODE_MODULUS) ^ 0x5A5A5A5Au))
              ++mismatches;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0u) << kernel->name;
  }
}

}  // namespace
