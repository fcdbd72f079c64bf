#include "encoding/encode.h"
#include "encoding/encode_internal.h"

#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoding/ccrypt.h"
#include "encoding/ccrypt_internal.h"
#include "encoding/kernels/cpu.h"
#include "encoding/kernels/kernels.h"
#include "encoding/settings.h"
#include "tests/decoder.h"
#include "tests/sanitized.h"

namespace {

std::string encode(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  std::string s(out);
  EXPECT_EQ(svcfree(out), 0);
  return s;
}

std::size_t groupsfor(std::size_t length) { return length == 0 ? 0 : (length - 1 + 2) / 3; }

// Encodes text under key and checks everything the format promises: the byte-exact layout,
// the number count, the key group, the room it needed, and the text decoded back.
void checkroundtrip(const std::string& text, int key, const std::string& name) {
  SCOPED_TRACE(name + " key " + std::to_string(key));
  const std::string encoded = encode(text, key);
  std::vector<std::uint32_t> numbers;
  std::string why;
  ASSERT_TRUE(testdecoder::parse(encoded, &numbers, &why)) << why;
  const std::size_t count = 5 + groupsfor(text.size());
  EXPECT_EQ(numbers.size(), count);
  EXPECT_EQ(static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '\n')), count / 10);
  EXPECT_LT(encoded.size(), (33 * text.size() + 495) / 10);  // terminator within the bound
  EXPECT_EQ(numbers[0], ccryptplain(static_cast<unsigned>(key), ENCODE_EXPONENT, ENCODE_MODULUS));
  std::string plain;
  ASSERT_TRUE(testdecoder::decode(encoded, key, &plain, &why)) << why;
  EXPECT_EQ(plain, testdecoder::expectedplain(text));
}

TEST(Svcencode, WholeTextsRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one", "x"},
      {"two", "xy"},
      {"four", "abcd"},
      {"sixteen", "0123456789abcdef"},
      {"seventeen", "0123456789abcdefg"},
      {"high_bytes", "\xE9t\xE9 \xFF\x80\xC3\xA9"},
      {"high_first_of_group", "a\xE9\xE9\xE9"},
      {"crlf_tab", "line one\r\n\tline two\r\n"},
      {"spaces_only", "   "},
  };
  const int keys[] = {0, 1, ENCODE_DEFAULT_KEY, -1, 0x7FFFFFFF, INT32_MIN, 0x10000000};
  for (const Case& c : cases)
    for (int key : keys) checkroundtrip(c.text, key, c.name);
}

TEST(Svcencode, EveryLengthUpTo300RoundTrips) {
  std::string text;
  for (int length = 0; length <= 300; ++length) {
    checkroundtrip(text, 4242, "length " + std::to_string(length));
    text.push_back(static_cast<char>(1 + (length * 37) % 255));
  }
}

TEST(Svcencode, LayoutOfShortTexts) {
  // Empty: the key group and the four header groups, the fifth carrying "}  ", no line feed.
  const std::string empty = encode("", 0);
  std::vector<std::uint32_t> numbers;
  std::string why;
  ASSERT_TRUE(testdecoder::parse(empty, &numbers, &why)) << why;
  ASSERT_EQ(numbers.size(), 5u);
  EXPECT_EQ(empty.back(), ' ');
  EXPECT_EQ(numbers[4], testdecoder::powmod(0x7D2020, ENCODE_EXPONENT, ENCODE_MODULUS));
  // Sixteen characters: ten numbers and the text ends with the line feed.
  const std::string sixteen = encode("0123456789abcdef", 5);
  EXPECT_EQ(sixteen.back(), '\n');
  EXPECT_EQ(std::count(sixteen.begin(), sixteen.end(), '\n'), 1);
  // Seventeen: the eleventh number stands alone on a second line without a line feed.
  const std::string seventeen = encode("0123456789abcdefg", 5);
  const std::size_t lf = seventeen.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_EQ(seventeen.find(' ', lf + 1), seventeen.size() - 1);
  // A zero key leaves every number the bare cipher of its group: 0xE9 is packed unsigned.
  const std::string high = encode("a\xE9xy", 0);
  ASSERT_TRUE(testdecoder::parse(high, &numbers, &why)) << why;
  ASSERT_EQ(numbers.size(), 6u);
  EXPECT_EQ(numbers[5], testdecoder::powmod(0xE97879, ENCODE_EXPONENT, ENCODE_MODULUS));
}

TEST(Svcencode, NegativeKeysMaskWithEightDigits) {
  const std::string encoded = encode("hello", -2);
  std::vector<std::uint32_t> numbers;
  std::string why;
  ASSERT_TRUE(testdecoder::parse(encoded, &numbers, &why)) << why;
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GE(numbers[i], 0xF0000000u);
}

TEST(Svcencode, NullTextReadsAsEmpty) {
  char* out = svcencode(nullptr, 9);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), encode("", 9));
  svcfree(out);
}

// The kernels this CPU runs, for comparing each with the plain walk.
std::vector<const encodekernel*> runnablekernels() {
  std::vector<const encodekernel*> kernels;
  for (const encodekernel* k : allkernels())
    if (k->runshere()) kernels.push_back(k);
  return kernels;
}

// The table itself: the generic kernel first and running everywhere, every entry's slack
// within what the stream's room covers, and the chosen kernel the last one that runs here.
TEST(Kernels, TableAndChoice) {
  ASSERT_GE(allkernels().count, 1u);
  EXPECT_STREQ((*allkernels().begin())->name, "generic");
  EXPECT_TRUE((*allkernels().begin())->runshere());
  for (const encodekernel* k : allkernels()) {
    EXPECT_GE(k->slack, 0) << k->name;
    EXPECT_LE(k->slack, kMostSlack) << k->name;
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

#if defined(__x86_64__)
// Each feature as the C library's record of the CPU gives it, against the compiler's own
// checks of the same feature (which ask the CPU anew), and each kernel's "runs here" as the
// compiler's answers for its features make it.
TEST(Kernels, RunsHereAsTheCompilerSees) {
  unsigned a, b, c, d;
  const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
  struct Case {
    const char* name;
    unsigned feature;
    bool compiler;
  };
  const Case cases[] = {
      {"avx2", kAvx2, __builtin_cpu_supports("avx2") != 0},
      {"bmi2", kBmi2, __builtin_cpu_supports("bmi2") != 0},
      {"lzcnt", kLzcnt, lzcnt},
      {"avx512f", kAvx512f, __builtin_cpu_supports("avx512f") != 0},
      {"avx512bw", kAvx512bw, __builtin_cpu_supports("avx512bw") != 0},
      {"avx512vl", kAvx512vl, __builtin_cpu_supports("avx512vl") != 0},
      {"avx512cd", kAvx512cd, __builtin_cpu_supports("avx512cd") != 0},
      {"avx512vbmi", kAvx512vbmi, __builtin_cpu_supports("avx512vbmi") != 0},
      {"avx512vbmi2", kAvx512vbmi2, __builtin_cpu_supports("avx512vbmi2") != 0},
  };
  unsigned listed = 0, present = 0;
  for (const Case& f : cases) {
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
TEST(Svcencode, EveryKernelEqualsThePlainWalk) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 7, 30, 31, 32, 33, 34, 100, 383, 384, 385, 386, 387,
                             388, 1000, 2999, 65524, 65525, 65526}) {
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
        char* fast = svcencodeon(*kernel, text.c_str(), key);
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
        ASSERT_EQ(values[static_cast<std::size_t>(i)],
                  static_cast<unsigned>(bytes[3 * i] << 16 | bytes[3 * i + 1] << 8 | bytes[3 * i + 2]))
            << kernel->name << ", " << n << " groups, group " << i;
      EXPECT_EQ(values[static_cast<std::size_t>(n)], 0xDEADBEEF) << kernel->name << ": wrote past n";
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
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4},
                            std::size_t{5}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                            std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{31},
                            std::size_t{33}, all.size()}) {
        SCOPED_TRACE(std::string(kernel->name) + ", feed " +
                     std::to_string(feed) + ", " + std::to_string(n) + " numbers");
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

TEST(Push, BoundedAppend) {
  struct Case {
    const char* name;
    const char* src;
    int cursor, bound;
    const char* want;  // the 8 bytes of the destination afterwards ('.' untouched)
    int cursorafter;
  };
  const Case cases[] = {
      {"fits", "ab", 1, 5, ".ab\0....", 3},
      {"reaches_bound", "abcd", 1, 5, ".abcd\0..", 5},
      {"past_bound", "abcdef", 3, 5, "...ab\0..", 5},
      {"at_bound", "xyz", 5, 5, ".....\0..", 5},
      {"above_bound", "xyz", 6, 5, "......\0.", 6},
      {"empty_source", "", 2, 5, "..\0.....", 2},
  };
  for (const Case& c : cases) {
    char dst[8];
    std::memset(dst, '.', sizeof dst);
    int cursor = c.cursor;
    push(c.src, dst, cursor, c.bound);
    EXPECT_EQ(std::string(dst, 8), std::string(c.want, 8)) << c.name;
    EXPECT_EQ(cursor, c.cursorafter) << c.name;
  }
}

// The key can steer the masked number to any value: key = cipher(group) ^ target. Every digit
// count, both letter and digit boundaries, and the bytes around the append are checked.
TEST(Putgroup, FormatsEveryValueAsPrintfDoes) {
  const unsigned bare =
      static_cast<unsigned>(testdecoder::powmod(0x616263, ENCODE_EXPONENT, ENCODE_MODULUS));
  const unsigned targets[] = {0,          1,          9,          0xa,       0xf,       0x10,
                              0x9f,       0xa0,       0xfff,      0x1000,    0xabcde,   0x100000,
                              0x999999,   0xffffff,   0x1000000,  0x7abcdef, 0xfffffff, 0x10000000,
                              0x80000000, 0xfedcba98, 0x9a0f5e31, 0xffffffff};
  for (unsigned target : targets) {
    for (int cursor : {0, 3}) {
      char buf[40];
      std::memset(buf, '.', sizeof buf);
      int at = cursor;
      putgroup('a', 'b', 'c', bare ^ target, buf, at, 30);
      char want[40];
      std::memset(want, '.', sizeof want);
      const int n = std::snprintf(want + cursor, 12, "%x ", target);
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(want, sizeof want)) << std::hex << target;
      EXPECT_EQ(at, cursor + n);
    }
  }
}

// Near the bound a number is cut as push cuts it: the cursor parks on the bound.
TEST(Putgroup, StopsAtTheBound) {
  const unsigned bare =
      static_cast<unsigned>(testdecoder::powmod(0x616263, ENCODE_EXPONENT, ENCODE_MODULUS));
  char buf[16];
  std::memset(buf, '.', sizeof buf);
  int cursor = 2;
  putgroup('a', 'b', 'c', bare ^ 0x1234567u, buf, cursor, 6);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("..1234\0.........", 16));
  EXPECT_EQ(cursor, 6);
}

// The stream of text under key on path: a first piece of `first` bytes (the text the
// driver holds when it starts to stream), then pieces whose sizes cycle through `sizes`,
// and the end, every write joined. Each call is checked to stay within its room.
std::string streamed(const std::string& text, int key, const encodekernel& kernel,
                     std::size_t first, const std::vector<std::size_t>& sizes) {
  encodestream s;
  EXPECT_TRUE(streamstarton(s, key, kernel));
  std::size_t largest = first;
  for (std::size_t n : sizes) largest = std::max(largest, n);
  std::vector<char> room(streamroom(largest) + 16);
  std::string out;
  std::size_t at = 0;
  // n bytes from the text (none: the end), into a room of exactly what streamroom asks.
  auto write = [&](std::size_t n, bool end) {
    const std::size_t asked = streamroom(n);
    std::fill(room.begin() + static_cast<std::ptrdiff_t>(asked),
              room.begin() + static_cast<std::ptrdiff_t>(asked) + 16, '.');
    const std::size_t wrote =
        end ? streamend(s, room.data()) : streamfeed(s, text.data() + at, n, room.data());
    EXPECT_LE(wrote + 16, asked);
    EXPECT_EQ(std::string(room.data() + asked, 16), std::string(16, '.')) << "past the room";
    out.append(room.data(), wrote);
    at += n;
  };
  write(std::min(first, text.size()), false);
  for (std::size_t k = 0; at < text.size(); ++k)
    write(std::min(sizes[k % sizes.size()], text.size() - at), false);
  write(0, true);
  return out;
}

// Texts of length bytes, every byte but NUL, the same for each length.
std::string sometext(std::size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text(length, ' ');
  for (char& c : text) c = static_cast<char>(1 + rng() % 255);
  return text;
}

std::string encodeon(const encodekernel& kernel, const std::string& text, int key) {
  char* out = svcencodeon(kernel, text.c_str(), key);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  std::string s(out);
  svcfree(out);
  return s;
}

// The driver holds up to 65,526 bytes, feeds what it holds, then streams the rest: every
// length around that limit, the held part ending at every residue of 3 and of 30, the rest
// in one piece or in small odd ones.
TEST(Stream, EqualsSvcencodeAroundTheSwitch) {
  const std::string longest = sometext(65556, 3);
  for (const encodekernel* kernel : runnablekernels()) {
    for (std::size_t length = 65517; length <= 65556; ++length) {
      const std::string text = longest.substr(0, length);
      const int key = static_cast<int>(length % 3 == 0 ? 0x9E3779B9u : ENCODE_DEFAULT_KEY);
      const std::string want = encodeon(*kernel, text, key);
      for (std::size_t held = 65497; held <= 65526; ++held) {
        for (const std::vector<std::size_t>& rest :
             {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{1, 2, 4}}) {
          ASSERT_EQ(streamed(text, key, *kernel, held, rest), want)
              << kernel->name << ", length " << length << ", held " << held
              << ", pieces from " << rest[0];
        }
      }
    }
  }
}

// Lengths around the block sizes of the core (8 and 512 groups after the first byte), cut
// first at every residue of 3 and of 30 and then in pieces of odd sizes, empty ones among
// them, under keys whose numbers have from one to eight digits.
TEST(Stream, EqualsSvcencodeAroundBlockBoundaries) {
  struct Feeding {
    const char* name;
    std::size_t first;
    std::vector<std::size_t> sizes;
  };
  std::vector<Feeding> feedings = {
      {"whole", std::size_t{1} << 20, {1}},
      {"bytes", 1, {1}},
      {"pairs", 0, {2}},
      {"empty_pieces", 0, {0, 1, 0, 5}},
      {"odd", 7, {5, 11, 1000, 3}},
      {"blocks", 1536, {1537, 1535}},
  };
  for (std::size_t first = 0; first < 30; ++first)
    feedings.push_back({"split", first, {std::size_t{1} << 20}});
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (std::size_t groups : {511, 512, 513, 1023, 1024, 1025})
    for (std::size_t extra = 0; extra < 4; ++extra) lengths.push_back(1 + 3 * groups + extra);
  const int keys[] = {0, ENCODE_DEFAULT_KEY, -1, 0x10000000, 0x0FFFFFFF};
  for (const encodekernel* kernel : runnablekernels()) {
    for (std::size_t length : lengths) {
      const std::string text = sometext(length, static_cast<unsigned>(length));
      for (int key : keys) {
        const std::string want = encodeon(*kernel, text, key);
        for (const Feeding& f : feedings)
          ASSERT_EQ(streamed(text, key, *kernel, f.first, f.sizes), want)
              << kernel->name << ", length " << length << ", key " << key
              << ", feeding " << f.name << " " << f.first;
      }
    }
  }
}

// A NUL is fed as the byte 0, as any other byte: it comes back from the decoder.
TEST(Stream, TakesANulAsTheByteZero) {
  const std::string text("ab\0cd\0", 6);
  std::string plain, why;
  ASSERT_TRUE(testdecoder::decode(streamed(text, 77, fastestkernel(), 3, {1}), 77, &plain, &why))
      << why;
  EXPECT_EQ(plain, testdecoder::expectedplain(text));
}

// The tracer check is made at the start, before anything is written.
TEST(Stream, TracedProcessIsRefusedAtTheStart) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    encodestream s;
    _exit(streamstart(s, 3) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  encodestream s;
  EXPECT_TRUE(streamstart(s, 3));
}

// Texts of several MiB, fed in pieces of 256 KiB as the driver reads them, decoded back.
void checkstreamroundtrip(std::size_t length) {
  const std::string text = sometext(length, 9);
  for (const encodekernel* kernel : runnablekernels()) {
    SCOPED_TRACE(kernel->name);
    const int key = -559038737;
    const std::string encoded = streamed(text, key, *kernel, 65526, {std::size_t{256} << 10});
    std::string plain, why;
    ASSERT_TRUE(testdecoder::decode(encoded, key, &plain, &why)) << why;
    EXPECT_TRUE(plain == testdecoder::expectedplain(text));
    EXPECT_EQ(static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '\n')),
              (5 + groupsfor(length)) / 10);
  }
}

TEST(Stream, SeveralMiBRoundTrip) { checkstreamroundtrip((std::size_t{5} << 20) + 1); }

// Long: ctest runs it only with -L long.
TEST(LongStream, SixtyFourMiBRoundTrip) { checkstreamroundtrip((std::size_t{64} << 20) + 2); }

// A real shortage: under an address-space limit just above what the process already uses,
// the 3.3 MB buffer for a 1 MB text cannot be had.
TEST(Svcencode, NullWhenTheBufferCannotBeAllocated) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers need more address space";
  const std::string text(1 << 20, 'a');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
    std::fclose(statm);
    const rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    const struct rlimit as = {limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
    char* out = svcencode(text.c_str(), 1);
    _exit(out == nullptr ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A real tracer: the child asks its parent to trace it, then encodes.
TEST(Svcencode, TracedProcessGetsTheEmptyText) {
  EXPECT_EQ(IsDebuggerPresent(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    if (IsDebuggerPresent() == 0) _exit(2);
    char* out = svcencode("secret", 3);
    const int status = out != nullptr && out[0] == '\0' ? 0 : 3;
    std::free(out);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
