// What a run writes and where: the output's name, the key, the sizes around the chunk and
// the string's limit, an old output and a symlink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/cli/cli.h"

namespace cli {
namespace {

TEST_F(Cli, NamesTheOutputAfterTheFirstDot) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"report.txt", "report.dnc"}, {"archive.tar.gz", "archive.dnc"},
      {"notes", "notes.dnc"},       {"./notes.txt", ".dnc"},
      {"dir.old/notes", "dir.dnc"}, {"sub/letter.txt", "sub/letter.dnc"},
  };
  ASSERT_EQ(mkdir(at("dir.old").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
  for (const Case& c : cases) {
    const std::string text = std::string("Dear ") + c.input + ",\nhello.\n";
    writefile(at(c.input), text);
    expectencoded(c.input, c.output, text, {}, ENCODE_DEFAULT_KEY);
  }
}

TEST_F(Cli, ReadsTheKeyAsStrtolInBase0) {
  struct Case {
    const char* arg;
    int key;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"0x1F", 31},
      {"0XfF", 255},
      {"017", 15},
      {"-5", -5},
      {"+7", 7},
      {"  42", 42},
      {"letters", 0},
      {"12abc", 12},
      {"0b101", 0},  // no binary literals, whichever C library: the number 0, then text
      {" -0B11", 0},
      {"0x0b", 11},
      {"", 0},
      {"4294967297", 1},                // cut to its low 32 bits
      {"0x80000000", INT32_MIN},        // likewise
      {"99999999999999999999999", -1},  // clamped to LONG_MAX, then cut: all ones
      {"-99999999999999999999999", 0},  // clamped to LONG_MIN, then cut: zero
  };
  writefile(at("k.txt"), "key test text\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    expectencoded("k.txt", "k.dnc", "key test text\n", {c.arg}, c.key);
  }
  expectencoded("k.txt", "k.dnc", "key test text\n", {"0x10", "ignored", "too"}, 16);
}

// Within the string's limit the text is encoded whole; past it, streamed: the same bytes.
TEST_F(Cli, SizesAroundTheChunkAndTheLimit) {
  std::string crlf;
  for (int i = 0; i < 300; ++i) crlf += "line\t" + std::to_string(i) + " caf\xC3\xA9 \xFF\r\n";
  const std::string sizes[] = {
      "",
      "x",
      std::string(2557, 'a') + "\n",
      std::string(2558, 'b'),
      std::string(2559, 'c') + "\n",
      std::string(6000, 'd') + "\nshort\n" + std::string(5200, 'e'),
      crlf,
      std::string(kMaxPushLength - 1, 'f') + "\n",
      std::string(kMaxPushLength, 'g'),
      std::string(kMaxPushLength, 'h') + "\n",
      std::string(kMaxPushLength + 2557, 'i'),
      std::string(kMaxPushLength + 2558, 'j'),
      std::string(3 << 20, 'k') + "\n" + crlf,
  };
  for (const std::string& text : sizes) {
    writefile(at("s.txt"), text);
    expectencoded("s.txt", "s.dnc", text, {"77"}, 77);
  }
}

TEST_F(Cli, OverwritesAnExistingOutputAndFollowsSymlinks) {
  writefile(at("o.txt"), "new");
  writefile(at("o.dnc"), std::string(5000, 'z'));
  expectencoded("o.txt", "o.dnc", "new", {}, ENCODE_DEFAULT_KEY);

  // As a file opened for writing would: the target of a dangling symlink is created.
  writefile(at("d.txt"), "through a link");
  ASSERT_EQ(symlink("target.out", at("d.dnc").c_str()), 0);
  expectencoded("d.txt", "d.dnc", "through a link", {}, ENCODE_DEFAULT_KEY);
  EXPECT_EQ(readfile(at("target.out")), runtool::encoding("through a link", ENCODE_DEFAULT_KEY));
}

}  // namespace
}  // namespace cli
