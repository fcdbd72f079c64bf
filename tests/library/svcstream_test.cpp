// libencode through its public C header alone, linked with the shared library as another
// program is: the stream against svcencode on whole texts, every split, texts past the
// tool's string limit, states dropped half way, the tracer refusal and the settings.
#include <encode/svcencode.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "encoding/settings.h"
#include "tests/encodercases.h"
#include "tests/sanitized.h"

namespace {

// Writes through a buffer of exactly the room svcstreamroom asks for, so that a store past
// it is a heap overflow the sanitizers see.
std::size_t writeinto(std::string& to, std::size_t room,
                      const std::function<std::size_t(char*)>& write) {
  std::unique_ptr<char[]> out(new char[room]);
  const std::size_t n = write(out.get());
  EXPECT_LE(n, room);
  to.append(out.get(), n);
  return n;
}

// The text fed to a new stream under key in pieces cut at cuts (ascending offsets), ended.
std::string streamed(const std::string& text, int key, const std::vector<std::size_t>& cuts) {
  svcstream* s = svcstreamstart(key);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {};
  std::string encoded;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (std::size_t to : ends) {
    const std::size_t n = to - from;
    writeinto(encoded, svcstreamroom(n),
              [&](char* out) { return svcstreamfeed(s, text.data() + from, n, out); });
    from = to;
  }
  writeinto(encoded, svcstreamroom(0), [&](char* out) { return svcstreamend(s, out); });
  return encoded;
}

// The texts the encoder's own suite encodes whole, and the example letter.
std::vector<suitetext> texts() {
  std::vector<suitetext> cases = suitetexts();
  std::ifstream letter(ENCODE_SOURCE_DIR "/examples/letter.txt", std::ios::binary);
  EXPECT_TRUE(letter.is_open());
  cases.push_back({"letter", std::string(std::istreambuf_iterator<char>(letter), {})});
  return cases;
}

const int kKeys[] = {0, 1, ENCODE_DEFAULT_KEY, -1, 0x7FFFFFFF, INT32_MIN, 0x10000000};

TEST(Svcstream, SuiteTextsEqualSvcencode) {
  for (const suitetext& c : texts()) {
    for (int key : kKeys) {
      const std::string want = wholeencoding(c.text, key);
      EXPECT_EQ(streamed(c.text, key, {}), want) << c.name << " key " << key;
      std::vector<std::size_t> bytes;
      for (std::size_t i = 1; i < c.text.size(); ++i) bytes.push_back(i);
      EXPECT_EQ(streamed(c.text, key, bytes), want) << c.name << " byte by byte, key " << key;
    }
  }
}

// Every way to cut a text into two pieces up to 80 bytes, and into three up to 24: each
// cut lands at every place in a group and in a line of ten numbers.
TEST(Svcstream, EverySplitEqualsSvcencode) {
  for (std::size_t length = 0; length <= 80; ++length) {
    const std::string text = sometext(length, static_cast<unsigned>(length));
    const int key = length % 2 == 0 ? ENCODE_DEFAULT_KEY : -559038737;
    const std::string want = wholeencoding(text, key);
    for (std::size_t i = 0; i <= length; ++i) {
      ASSERT_EQ(streamed(text, key, {i}), want) << "length " << length << ", cut at " << i;
      if (length > 24) continue;
      for (std::size_t j = i; j <= length; ++j)
        ASSERT_EQ(streamed(text, key, {i, j}), want)
            << "length " << length << ", cut at " << i << " and " << j;
    }
  }
}

// The tool holds at most 65,526 bytes in its string; the library has no such limit, and
// svcencode's own (650,752,604 bytes) lies far beyond these.
TEST(Svcstream, TextsPastTheStringLimitEqualSvcencode) {
  const std::string longest = sometext((std::size_t{3} << 20) + 2, 11);
  for (std::size_t length : {std::size_t{65526}, std::size_t{65527}, std::size_t{65528},
                             std::size_t{65530}, std::size_t{200001}, longest.size()}) {
    const std::string text = longest.substr(0, length);
    const std::string want = wholeencoding(text, ENCODE_DEFAULT_KEY);
    ASSERT_EQ(want.size() > 0, true);
    std::vector<std::size_t> pieces64k, oddpieces;
    for (std::size_t at = 65536; at < length; at += 65536) pieces64k.push_back(at);
    for (std::size_t at = 1, step = 1; at < length; step = step * 3 % 100003 + 1, at += step)
      oddpieces.push_back(at);
    EXPECT_EQ(streamed(text, ENCODE_DEFAULT_KEY, {}), want) << "length " << length;
    EXPECT_EQ(streamed(text, ENCODE_DEFAULT_KEY, pieces64k), want) << "length " << length;
    EXPECT_EQ(streamed(text, ENCODE_DEFAULT_KEY, oddpieces), want) << "length " << length;
  }
}

// A state dropped after any number of pieces leaves nothing allocated: the heap's count of
// bytes in use comes back where it was (here; under the sanitizers the leak check at exit
// says the same).
TEST(Svcstream, DroppedHalfWayLeavesNothing) {
  const std::string text = sometext(1000, 5);
  std::unique_ptr<char[]> out(new char[svcstreamroom(text.size())]);
  const auto inuse = [] { return mallinfo2().uordblks; };
  svcstreamdrop(nullptr);  // allowed, and nothing to release
  const std::size_t before = inuse();
  for (int round = 0; round < 1000; ++round) {
    svcstream* s = svcstreamstart(round);
    ASSERT_NE(s, nullptr);
    const std::size_t half = static_cast<std::size_t>(round) % text.size();
    svcstreamfeed(s, text.data(), half, out.get());
    svcstreamdrop(s);
  }
  for (int round = 0; round < 1000; ++round) {
    svcstream* s = svcstreamstart(round);
    ASSERT_NE(s, nullptr);
    svcstreamend(s, out.get());
  }
  if (!ENCODE_TESTS_SANITIZED) {
    EXPECT_EQ(inuse(), before);
  }
}

TEST(Svcstream, RoomCoversTheLargestPieceAndRefusesPastIt) {
  EXPECT_EQ(svcstreamroom(SIZE_MAX), SIZE_MAX);
  EXPECT_EQ(svcstreamroom(SIZE_MAX / 4 + 1), SIZE_MAX);
  EXPECT_LT(svcstreamroom(SIZE_MAX / 4), SIZE_MAX);
  EXPECT_GT(svcstreamroom(SIZE_MAX / 4), SIZE_MAX / 4 * 3);  // ten bytes for every three
  // An empty piece, null, writes nothing, before the first byte as after it.
  std::unique_ptr<char[]> out(new char[svcstreamroom(3)]);
  svcstream* s = svcstreamstart(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(svcstreamfeed(s, nullptr, 0, out.get()), 0u);
  EXPECT_GT(svcstreamfeed(s, "abc", 3, out.get()), 0u);
  EXPECT_EQ(svcstreamfeed(s, nullptr, 0, out.get()), 0u);
  svcstreamdrop(s);
}

// A traced process gets no stream (EPERM) and the empty text from svcencode; the parent,
// untraced, gets both.
TEST(Svcstream, TracedProcessIsRefused) {
  const int status = runtraced([] {
    errno = 0;
    svcstream* s = svcstreamstart(3);
    if (s != nullptr) return 2;
    if (errno != EPERM) return 3;
    char* out = svcencode("secret", 3);
    const bool empty = out != nullptr && out[0] == '\0';
    svcfree(out);
    return empty ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(status, 0);
  svcstream* s = svcstreamstart(3);
  EXPECT_NE(s, nullptr);
  svcstreamdrop(s);
}

// The settings the library reports are the ones it was built with.
TEST(Svcstream, ReportsItsBuildSettings) {
  EXPECT_EQ(svcexponent(), static_cast<unsigned>(ENCODE_EXPONENT));
  EXPECT_EQ(svcmodulus(), static_cast<unsigned>(ENCODE_MODULUS));
  EXPECT_EQ(svcdefaultkey(), ENCODE_DEFAULT_KEY);
}

}  // namespace
