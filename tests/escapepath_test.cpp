// How the messages show a path: the escapes, every byte value, the room, and that no two
// paths show alike.
#include "encoding/escapepath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The whole text of path, in one call with room to spare.
std::string shown(const std::string& path) {
  std::string out(path.size() * kEscapedByte + 1, '#');
  std::size_t taken = 99;
  const std::size_t written = escapepath(&out[0], out.size(), path.data(), path.size(), &taken);
  EXPECT_EQ(taken, path.size());
  EXPECT_LE(written, path.size() * kEscapedByte);
  EXPECT_EQ(out[written], '#') << "written past what it says";
  out.resize(written);
  return out;
}

TEST(EscapePath, Table) {
  struct testcase {
    const char* name;
    std::string path, want;
  };
  const testcase cases[] = {
      {"empty", "", ""},
      {"plain", "dir.old/report.txt", "dir.old/report.txt"},
      {"line_feed", "a\nCan't Write b.txt", "a\\nCan't Write b.txt"},
      {"tab", "tab\there", "tab\\there"},
      {"carriage_return", "cr\r", "cr\\015"},
      {"escape", "\x1b[31mred", "\\033[31mred"},
      {"delete", "del\x7f", "del\\177"},
      {"nul_within_n", std::string("a\0b", 3), "a\\000b"},
      {"unit_separator", "\x1f", "\\037"},
      {"backslash", "back\\slash", "back\\\\slash"},
      {"backslash_before_n", "\\n", "\\\\n"},
      {"space_and_tilde", " ~", " ~"},
      {"utf8", "caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
      {"high_bytes_not_utf8", "\x80\xff", "\x80\xff"},
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.path), c.want);
  }
}

// Every byte alone: itself from 0x20 to 0x7E but the backslash, and from 0x80; else its
// escape, \n and \t by name, the rest as three octal digits.
TEST(EscapePath, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", b);
    const std::string want = b == '\n'                               ? "\\n"
                             : b == '\t'                             ? "\\t"
                             : b == '\\'                             ? "\\\\"
                             : (b >= 0x20 && b != 0x7f) || b >= 0x80 ? byte
                                                                     : octal;
    EXPECT_EQ(shown(byte), want);
  }
}

// No two paths of up to two bytes show alike: what a message shows names one path.
TEST(EscapePath, NoTwoPathsShowAlike) {
  std::set<std::string> seen;
  std::size_t paths = 0;
  for (int a = -1; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      std::string path(1, static_cast<char>(b));
      if (a >= 0) path.insert(path.begin(), static_cast<char>(a));
      seen.insert(shown(path));
      ++paths;
    }
  EXPECT_EQ(seen.size(), paths);
}

// With any room, whole escapes only and nothing past the room; the pieces a caller writes
// out, room after room, make the whole text; and with room for one escape, a byte is taken.
TEST(EscapePath, StopsAtTheRoom) {
  const std::string path = "a\n\\\x1b\xc3\xa9\tz";
  const std::string whole = shown(path);
  for (std::size_t room = 0; room <= whole.size() + 1; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    std::string joined;
    std::size_t at = 0;
    for (int calls = 0; at < path.size() && calls < 100; ++calls) {
      std::string out(room + 1, '#');
      std::size_t taken = 99;
      const std::size_t written =
          escapepath(&out[0], room, path.data() + at, path.size() - at, &taken);
      ASSERT_LE(written, room);
      EXPECT_EQ(out[written], '#');
      EXPECT_EQ(out.substr(0, written), shown(path.substr(at, taken))) << "a part of an escape";
      if (at + taken < path.size()) {
        EXPECT_GT(written + shown(path.substr(at + taken, 1)).size(), room) << "stopped early";
      }
      if (room < kEscapedByte && taken == 0) break;  // the next escape needs more room
      ASSERT_GT(taken, 0u);
      joined += out.substr(0, written);
      at += taken;
    }
    if (room >= kEscapedByte) {
      EXPECT_EQ(joined, whole);
    }
  }
}

}  // namespace
