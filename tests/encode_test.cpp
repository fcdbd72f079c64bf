#include "encoding/encode.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoding/cipher/ccrypt.h"
#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/encode_internal.h"
#include "encoding/kernels/kernels.h"
#include "encoding/settings.h"
#include "encoding/tracer.h"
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
  struct testcase {
    const char* name;
    std::string text;
  };
  const testcase cases[] = {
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
  for (const testcase& c : cases)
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

TEST(Push, BoundedAppend) {
  struct testcase {
    const char* name;
    const char* src;
    int cursor, bound;
    const char* want;  // the 8 bytes of the destination afterwards ('.' untouched)
    int cursorafter;
  };
  const testcase cases[] = {
      {"fits", "ab", 1, 5, ".ab\0....", 3},
      {"reaches_bound", "abcd", 1, 5, ".abcd\0..", 5},
      {"past_bound", "abcdef", 3, 5, "...ab\0..", 5},
      {"at_bound", "xyz", 5, 5, ".....\0..", 5},
      {"above_bound", "xyz", 6, 5, "......\0.", 6},
      {"empty_source", "", 2, 5, "..\0.....", 2},
  };
  for (const testcase& c : cases) {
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
  EXPECT_TRUE(streamstart(s, key, kernel));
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
  char* out = svcencode(kernel, text.c_str(), key);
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
  for (const encodekernel* kernel : allkernels()) {
    if (!kernel->runshere()) continue;
    for (std::size_t length = 65517; length <= 65556; ++length) {
      const std::string text = longest.substr(0, length);
      const int key = static_cast<int>(length % 3 == 0 ? 0x9E3779B9u : ENCODE_DEFAULT_KEY);
      const std::string want = encodeon(*kernel, text, key);
      for (std::size_t held = 65497; held <= 65526; ++held) {
        for (const std::vector<std::size_t>& rest :
             {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{1, 2, 4}}) {
          ASSERT_EQ(streamed(text, key, *kernel, held, rest), want)
              << kernel->name << ", length " << length << ", held " << held << ", pieces from "
              << rest[0];
        }
      }
    }
  }
}

// Lengths around the block sizes of the core (8 and 512 groups after the first byte), cut
// first at every residue of 3 and of 30 and then in pieces of odd sizes, empty ones among
// them, under keys whose numbers have from one to eight digits.
TEST(Stream, EqualsSvcencodeAroundBlockBoundaries) {
  struct feeding {
    const char* name;
    std::size_t first;
    std::vector<std::size_t> sizes;
  };
  std::vector<feeding> feedings = {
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
  for (const encodekernel* kernel : allkernels()) {
    if (!kernel->runshere()) continue;
    for (std::size_t length : lengths) {
      const std::string text = sometext(length, static_cast<unsigned>(length));
      for (int key : keys) {
        const std::string want = encodeon(*kernel, text, key);
        for (const feeding& f : feedings)
          ASSERT_EQ(streamed(text, key, *kernel, f.first, f.sizes), want)
              << kernel->name << ", length " << length << ", key " << key << ", feeding " << f.name
              << " " << f.first;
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
  for (const encodekernel* kernel : allkernels()) {
    if (!kernel->runshere()) continue;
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

// A real tracer: the child asks its parent to trace it, then encodes. The parent has
// checked first, so the child inherits the parent's kept status descriptor and must read
// its own status, not that one.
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

// A tracer attached between two calls of one process is seen by the second: the status is
// read again at every call, whatever the first kept.
TEST(Svcencode, TracerAttachedBetweenTwoCallsIsRefused) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* before = svcencode("secret", 3);
    const bool encoded = before != nullptr && before[0] != '\0';
    std::free(before);
    if (!encoded) _exit(2);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    char* after = svcencode("secret", 3);
    const int status = after != nullptr && after[0] == '\0' ? 0 : 3;
    std::free(after);
    encodestream s;
    _exit(status != 0 ? status : streamstart(s, 3) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The descriptors of this process that read its own status, as the tracer check keeps one.
std::vector<int> statusdescriptors() {
  std::vector<int> found;
  const std::string status = "/proc/" + std::to_string(getpid()) + "/status";
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (const dirent* e = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == status)
      found.push_back(std::atoi(e->d_name));
  }
  closedir(fds);
  return found;
}

// The tracer check in a fresh process (a child of this one) keeps one descriptor of its
// status, whatever the number of calls; one that a program closed, or whose number it gave
// to another file, is not read as an answer: the check opens another and still sees the
// tracer; and the descriptor it keeps goes at an exec. Each child ends with 0, 77 where
// ptrace is not permitted, else the number of the step that failed.
TEST(Svcencode, TracerCheckKeepsOneDescriptorOfItsOwn) {
  const struct {
    const char* name;
    int (*child)();
  } cases[] = {
      {"one descriptor for many calls",
       [] {
         IsDebuggerPresent();
         const std::vector<int> first = statusdescriptors();
         if (first.size() != 1) return 2;
         for (int i = 0; i < 100; ++i) IsDebuggerPresent();
         return statusdescriptors() == first ? 0 : 3;
       }},
      {"its descriptor closed by the program, the tracer still seen",
       [] {
         IsDebuggerPresent();
         const std::vector<int> kept = statusdescriptors();
         if (kept.size() != 1 || close(kept[0]) != 0) return 2;
         if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 77;
         return IsDebuggerPresent() == 1 ? 0 : 3;
       }},
      {"its number given to another file, the tracer still seen",
       [] {
         IsDebuggerPresent();
         const std::vector<int> kept = statusdescriptors();
         const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
         if (kept.size() != 1 || other < 0 || dup2(other, kept[0]) != kept[0]) return 2;
         if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 77;
         return IsDebuggerPresent() == 1 ? 0 : 3;
       }},
      {"gone at an exec",
       [] {
         IsDebuggerPresent();
         const std::vector<int> kept = statusdescriptors();
         if (kept.size() != 1) return 2;
         // The shell is this process after the exec: its descriptor kept[0] must be closed.
         const std::string test = "[ ! -e /proc/$$/fd/" + std::to_string(kept[0]) + " ]";
         execl("/bin/sh", "sh", "-c", test.c_str(), static_cast<char*>(nullptr));
         return 4;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(c.child());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
