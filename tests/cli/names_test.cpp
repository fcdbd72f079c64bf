// What a run writes and where: the output's name, the key, the sizes around the chunk and
// the string's limit, an old output, a symlink and a chain of dangling links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/cli/cli.h"

namespace cli {
namespace {

// The output's name ends at the first dot, wherever it stands. Where that dot stands in a
// folder of FILE, so that the output does not land beside the input or is only .dnc, one
// line on standard error says so, before the second message, naming that folder and the
// output as the messages show paths; the messages, the bytes and the status are those of
// any run.
TEST_F(Cli, NamesTheOutputAfterTheFirstDot) {
  struct testcase {
    std::string input, output;  // FILE, and the output's path as the run shows it
    const char* folder;         // the folder the line on standard error names; null: none
  };
  // An absolute path with a dotted folder, as /home/jane.doe/x.txt is.
  const std::string home = dir_ + "/home";
  const testcase cases[] = {
      {"report.txt", "report.dnc", nullptr},
      {"archive.tar.gz", "archive.dnc", nullptr},
      {"notes", "notes.dnc", nullptr},
      {"a.txt", "a.dnc", nullptr},
      {"a.md", "a.dnc", nullptr},  // the same output: the later run's text
      {"sub/letter.txt", "sub/letter.dnc", nullptr},
      {"sub/.hidden", "sub/.dnc", nullptr},
      {"./notes.txt", ".dnc", "./"},
      {"./a.txt", ".dnc", "./"},
      {"../x/a.txt", ".dnc", "../"},
      {"dir.old/notes", "dir.dnc", "dir.old/"},
      {"dir.old/a", "dir.dnc", "dir.old/"},
      {"sub/./b.txt", "sub/.dnc", "./"},
      {home + "/jane.doe/x.txt", home + "/jane.dnc", "jane.doe/"},
      {"t\tab.d/x", "t\tab.dnc", "t\tab.d/"},  // shown escaped, used as it is
  };
  for (const char* folder : {"dir.old", "sub", "home", "home/jane.doe", "t\tab.d"})
    ASSERT_EQ(mkdir(at(folder).c_str(), 0700), 0) << folder;
  ASSERT_EQ(mkdir((root_ + "/x").c_str(), 0700), 0);
  const auto where = [this](const std::string& path) { return path[0] == '/' ? path : at(path); };
  // As the messages show a path: the only control character here is the tab.
  const auto shown = [](std::string path) {
    for (std::size_t i = 0; (i = path.find('\t', i)) != std::string::npos; i += 2)
      path.replace(i, 1, "\\t");
    return path;
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string text = "Dear " + c.input + ",\nhello.\n";
    ASSERT_TRUE(writefile(where(c.input), text));
    const runresult r = run({c.input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress(shown(c.input), shown(c.output)));
    const std::string said = c.folder == nullptr
                                 ? ""
                                 : std::string(
                                       "encode: the output's name ends at the first dot, "
                                       "in the folder part \"") +
                                       shown(c.folder) + "\": " + shown(c.output) + "\n";
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(readfile(where(c.output)), runtool::encoding(text, ENCODE_DEFAULT_KEY));
    EXPECT_EQ(readfile(where(c.input)), text) << "the input changed";
  }
}

// The key is read as strtol reads it in base 0, its low 32 bits kept, whatever its text: the
// bytes are those of the number read, decoded with it and the same as a run given that
// number plainly, which says nothing. What the reading left out is said on standard error,
// one line naming the key's text and the number it was read as.
TEST_F(Cli, ReadsTheKeyAsStrtolInBase0) {
  struct testcase {
    const char* arg;
    int key;
    const char* words;  // what standard error says of arg; null: nothing
  };
  const char* const nonumber = "is not a number";
  const char* const partly = "is not wholly a number";
  const char* const outofrange = "is out of range";
  const testcase cases[] = {
      {"1234", 1234, nullptr},
      {"0x1F", 31, nullptr},
      {"0XfF", 255, nullptr},
      {"017", 15, nullptr},
      {"-5", -5, nullptr},
      {"+7", 7, nullptr},
      {"  42", 42, nullptr},
      {"\t42 \n", 42, nullptr},  // white space around a number leaves nothing out
      {"0", 0, nullptr},
      {"-0x10", -16, nullptr},
      {"letters", 0, nonumber},
      {"", 0, nonumber},
      {"   ", 0, nonumber},
      {"-", 0, nonumber},
      {"b.txt", 0, nonumber},  // a second file, meant to be encoded too
      {"12abc", 12, partly},
      {"1 2", 1, partly},
      {"0x", 0, partly},     // the number 0, then "x"
      {"0x1g", 1, partly},   // hexadecimal up to the g
      {"08", 0, partly},     // octal: 8 is no octal digit
      {"0b101", 0, partly},  // no binary literals, whichever C library: the number 0, then text
      {" -0B11", 0, partly},
      {"0x0b", 11, nullptr},
      {"2147483647", INT32_MAX, nullptr},  // the limits of 32 bits, signed and unsigned
      {"-2147483648", INT32_MIN, nullptr},
      {"4294967295", -1, nullptr},
      {"0xffffffff", -1, nullptr},
      {"0x80000000", INT32_MIN, nullptr},
      {"4294967296", 0, outofrange},  // one past them: cut to the low 32 bits
      {"4294967297", 1, outofrange},
      {"-2147483649", INT32_MAX, outofrange},
      {"9223372036854775807", -1, outofrange},  // the limits of 64 bits: cut
      {"-9223372036854775808", 0, outofrange},
      {"9223372036854775808", -1, outofrange},  // past them: clamped, then cut
      {"-9223372036854775809", 0, outofrange},
      {"99999999999999999999999", -1, outofrange},  // clamped to LONG_MAX, then cut: all ones
      {"-99999999999999999999999", 0, outofrange},  // clamped to LONG_MIN, then cut: zero
      {"99999999999999999999999x", -1, partly},
  };
  const std::string text = "key test text\n";
  writefile(at("k.txt"), text);
  for (const testcase& c : cases) {
    SCOPED_TRACE(std::string("key \"") + c.arg + "\"");
    const std::string said = c.words == nullptr
                                 ? ""
                                 : std::string("encode: KEY \"") + c.arg + "\" " + c.words +
                                       ": read as " + std::to_string(c.key) + "\n";
    expectencoded("k.txt", "k.dnc", text, {c.arg}, c.key, said);
    const std::string bytes = readfile(at("k.dnc"));
    expectencoded("k.txt", "k.dnc", text, {std::to_string(c.key)}, c.key);
    EXPECT_TRUE(readfile(at("k.dnc")) == bytes) << "not the bytes of the number it was read as";
  }
}

// A key's text is shown as paths are, its control characters escaped; every argument past
// the key is said to be ignored, one line each, in order.
TEST_F(Cli, SaysWhatItIgnores) {
  writefile(at("k.txt"), "key test text\n");
  expectencoded("k.txt", "k.dnc", "key test text\n", {"0x10", "ignored", "too"}, 16,
                "encode: ignored: ignored\nencode: ignored: too\n");
  expectencoded("k.txt", "k.dnc", "key test text\n", {"a\nb\\", "c\td.txt", ""}, 0,
                "encode: KEY \"a\\nb\\\\\" is not a number: read as 0\n"
                "encode: ignored: c\\td.txt\nencode: ignored: \n");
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

// A chain of dangling links is followed as a plain open for writing follows it, to the
// kernel's own limit: 40 links lead to the name that the run makes; 41 are a loop (ELOOP),
// and nothing is made. The kernel's open of a twin chain says the same.
TEST_F(Cli, FollowsDanglingLinksToTheKernelsLimit) {
  // The chain PREFIX.dnc -> PREFIX-1 -> ... -> PREFIX-made.out, of links links.
  const auto chain = [this](const std::string& prefix, int links) {
    std::string from = prefix + ".dnc";
    for (int i = 1; i < links; ++i) {
      const std::string next = prefix + "-" + std::to_string(i);
      ASSERT_EQ(symlink(next.c_str(), at(from).c_str()), 0);
      from = next;
    }
    ASSERT_EQ(symlink((prefix + "-made.out").c_str(), at(from).c_str()), 0);
  };
  for (const int links : {40, 41}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    const bool made = links <= 40;
    const std::string kernel = "k" + std::to_string(links), ours = "c" + std::to_string(links);
    chain(kernel, links);
    chain(ours, links);
    if (HasFatalFailure()) return;
    const int fd = open(at(kernel + ".dnc").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    ASSERT_EQ(error, made ? 0 : ELOOP) << "the kernel's limit is another: " << std::strerror(error);
    writefile(at(ours + ".txt"), "at the end of a chain\n");
    if (made) {
      expectencoded(ours + ".txt", ours + ".dnc", "at the end of a chain\n", {},
                    ENCODE_DEFAULT_KEY);
      EXPECT_EQ(readfile(at(ours + "-made.out")),
                runtool::encoding("at the end of a chain\n", ENCODE_DEFAULT_KEY));
      continue;
    }
    const runresult r = run({ours + ".txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress(ours + ".txt", ours + ".dnc") + "Can't Open " + ours + ".dnc\n");
    const std::string head = "encode: " + ours + ".dnc: ";
    const std::string tail = std::string(": ") + std::strerror(ELOOP) + "\n";
    EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    EXPECT_TRUE(r.err.size() > tail.size() &&
                r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << r.err;
    EXPECT_FALSE(exists(at(ours + "-made.out"))) << "made past the limit";
  }
}

}  // namespace
}  // namespace cli
