/*
 * Checks the string class `rkstring` and the free functions `hashfn`, `strlwr` and `strupr`
 * against expected bytes, lengths and capacities. Most tests loop over a table of cases, give each
 * one fresh strings and attach the case name to failures. Contents are compared through `bytesof`,
 * which includes the terminator, so a wrong length, a stray byte or an unterminated buffer shows
 * up as a mismatch. The last test instead draws thousands of operations from a seeded generator
 * and runs them on real strings beside a model, stopping at the first disagreement.
 */
#include "strings/rkstrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/rkstring_model.h"

namespace {

// The len + 1 bytes of a string, terminator included; "<none>" when it owns no buffer.
std::string bytesof(const rkstring& s) {
  // Zero capacity is legal only together with a null buffer and zero length. Any other mix yields
  // "<broken>", which no test expects, so a half-released string fails instead of being read
  // through a bad pointer.
  if (s.cap == 0) return s.buf == nullptr && s.len == 0 ? "<none>" : "<broken>";
  return std::string(s.buf, s.len + 1u);
}

// The count-and-character constructor is needed here: appending the literal "\0" as C text would
// add nothing, because it reads as empty.
std::string with0(const std::string& text) { return text + std::string(1, '\0'); }

struct storagecase {
  const char* name;
  // Every case therefore begins with an empty string of capacity 7, unless its steps release or
  // move that buffer away.
  std::function<void(rkstring&)> steps;  // applied to a string constructed from (0, 0)
  int len, cap;
  std::string bytes;
};

TEST(Rkstring, StorageRules) {
  const std::string seven = "abcdefg";
  // Nonzero capacities in this table are one below a multiple of eight: a request for 20 gives 23,
  // and one for 30 gives 31. Copying fills a buffer completely, 7 characters in capacity 7,
  // whereas pushing text or single characters grows as soon as the new length would equal the
  // capacity.
  const storagecase cases[] = {
      {"constructed_0_0", [](rkstring&) {}, 0, 7, with0("")},
      {"push_7_text_grows", [&](rkstring& s) { s.push(seven.c_str()); }, 7, 15, with0(seven)},
      {"push_6_text_fits", [](rkstring& s) { s.push("abcdef"); }, 6, 7, with0("abcdef")},
      {"push_6_chars_fit",
       [](rkstring& s) {
         for (char c : std::string("abcdef")) s.push(c);
       },
       6, 7, with0("abcdef")},
      {"push_7th_char_grows",
       [&](rkstring& s) {
         // The first six pushes stay within capacity 7. The seventh would make length and capacity
         // equal, so it moves to 15.
         for (char c : seven) s.push(c);
       },
       7, 15, with0(seven)},
      {"copy_7_text_fills", [&](rkstring& s) { s.copy(seven.c_str()); }, 7, 7, with0(seven)},
      {"full_then_push_char",
       [&](rkstring& s) {
         s.copy(seven.c_str());
         s.push('h');
       },
       8, 15, with0("abcdefgh")},
      {"full_then_push_empty_text_grows",
       [&](rkstring& s) {
         s.copy(seven.c_str());
         // Appending empty C text to a full string still asks for the spare place and grows it to
         // 15, though the contents do not change. The next case appends an empty `rkstring` and
         // stays at 7.
         s.push("");
       },
       7, 15, with0(seven)},
      {"full_then_push_empty_string",
       [&](rkstring& s) {
         s.copy(seven.c_str());
         s.push(rkstring(""));
       },
       7, 7, with0(seven)},
      {"copy_8_text_grows", [](rkstring& s) { s.copy("abcdefgh"); }, 8, 15, with0("abcdefgh")},
      {"copy_string_of_cap_length",
       [&](rkstring& s) {
         rkstring src(seven.c_str());
         s.copy(src);
       },
       7, 7, with0(seven)},
      {"push_self_doubles",
       [](rkstring& s) {
         s.copy("abc");
         s.push(s);
       },
       6, 7, with0("abcabc")},
      {"push_self_grows",
       [](rkstring& s) {
         s.copy("abcd");
         // 4 + 4 = 8 exceeds capacity 7, so the string has to grow while it is also the source.
         // The old characters must stay readable until they have been appended.
         s.push(s);
       },
       8, 15, with0("abcdabcd")},
      {"push_own_text_after_growth",
       [](rkstring& s) {
         s.copy("abcdef");
         // The argument points into the buffer before the call. Adding its 5 characters to the
         // existing 6 needs 11, which forces growth to 15, so the source text must survive the
         // change of buffer.
         s.push(s.buf + 1);
       },
       11, 15, with0("abcdefbcdef")},
      {"copy_own_tail", [](rkstring& s) { s.copy("abcdef").copy(s.buf + 2); }, 4, 7, with0("cdef")},
      {"copy_self", [](rkstring& s) { s.copy("abc").copy(s); }, 3, 7, with0("abc")},
      {"pop",
       [](rkstring& s) {
         s.copy("abc");
         EXPECT_EQ(s.pop(), 'c');
       },
       2, 7, with0("ab")},
      {"pop_empty", [](rkstring& s) { EXPECT_EQ(s.pop(), '\0'); }, 0, 7, with0("")},
      {"fill", [](rkstring& s) { s.copy("abc").fill('z'); }, 3, 7, with0("zzz")},
      {"resize_cuts", [](rkstring& s) { s.copy("abcdef").resize(2, 0); }, 2, 7, with0("ab")},
      {"resize_exposes_old_bytes",
       [](rkstring& s) {
         // Cutting to 2 writes a terminator over 'c' and leaves 'd' in place. Extending to 4 then
         // puts a terminator at index 4 without clearing what lies between, giving a, b, zero, d.
         s.copy("abcdef").resize(2, 0);
         s.resize(4, 0);
       },
       4, 7, with0(std::string("ab\0d", 4))},
      {"resize_grows_zeroed", [](rkstring& s) { s.copy("ab").resize(12, 20); }, 12, 23,
       with0(std::string("ab") + std::string(10, '\0'))},
      {"create_releases_and_replaces", [](rkstring& s) { s.copy("abc").create(3, 30); }, 3, 31,
       with0(std::string(3, '\0'))},
      {"release", [](rkstring& s) { s.release(); }, 0, 0, "<none>"},
      {"release_twice",
       [](rkstring& s) {
         s.release();
         s.release();
       },
       0, 0, "<none>"},
      {"moved_from_then_push_empty_string",
       [](rkstring& s) {
         // `other` takes the buffer and leaves `s` with none. Pushing an empty `rkstring` must not
         // allocate one, unlike pushing empty C text, which gives capacity 7.
         rkstring other(std::move(s));
         s.push(rkstring(""));
       },
       0, 0, "<none>"},
      {"moved_from_then_copy_null",
       [](rkstring& s) {
         rkstring other;
         other.move(s);
         // Null text leaves a bufferless string bufferless, whereas on a string that has a buffer
         // it empties the contents and keeps the capacity, as the last case shows.
         s.copy(static_cast<const char*>(nullptr));
       },
       0, 0, "<none>"},
      {"moved_from_then_push_empty_text",
       [](rkstring& s) {
         rkstring other;
         other.move(s);
         s.push("");
       },
       0, 7, with0("")},
      {"moved_from_then_push_char",
       [](rkstring& s) {
         rkstring other;
         other.move(s);
         s.push('q');
       },
       1, 7, with0("q")},
      {"moved_from_then_copy_string",
       [](rkstring& s) {
         rkstring other;
         other.move(s);
         s.copy(other);
       },
       0, 7, with0("")},
      {"moved_from_then_copy_itself",
       [](rkstring& s) {
         rkstring other(std::move(s));
         // Self-copy cannot simply return early for a bufferless string: the result must be an
         // empty, terminated text with capacity 7. Self-assignment follows the same rule in the
         // cases below.
         s.copy(s);
       },
       0, 7, with0("")},
      {"moved_from_then_assign_itself",
       [](rkstring& s) {
         rkstring other;
         other.move(s);
         rkstring& self = s;
         s = self;
       },
       0, 7, with0("")},
      {"released_then_copy_itself",
       [](rkstring& s) {
         s.release();
         s.copy(s);
       },
       0, 7, with0("")},
      {"released_then_assign_itself",
       [](rkstring& s) {
         s.release();
         rkstring& self = s;
         s = self;
       },
       0, 7, with0("")},
      {"full_then_copy_itself", [](rkstring& s) { s.copy("1234567").copy(s); }, 7, 7,
       with0("1234567")},
      {"move_into_self", [](rkstring& s) { s.copy("keep").move(s); }, 4, 7, with0("keep")},
      {"copy_null_text", [](rkstring& s) { s.copy("abc").copy(static_cast<const char*>(nullptr)); },
       0, 7, with0("")},
  };
  for (const storagecase& c : cases) {
    rkstring s(0, 0);
    c.steps(s);
    EXPECT_EQ(s.len, c.len) << c.name;
    EXPECT_EQ(s.cap, c.cap) << c.name;
    EXPECT_EQ(bytesof(s), c.bytes) << c.name;
  }
}

TEST(Rkstring, Constructors) {
  rkstring twenty(20, 0);
  EXPECT_EQ(twenty.len, 20);
  EXPECT_EQ(twenty.cap, 23);
  EXPECT_EQ(bytesof(twenty), std::string(21, '\0'));

  rkstring fromtext("abcdefg");
  EXPECT_EQ(fromtext.cap, 7);
  EXPECT_EQ(bytesof(fromtext), with0("abcdefg"));

  rkstring fromnull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromnull.cap, 7);
  EXPECT_EQ(bytesof(fromnull), with0(""));

  // A capacity request of 40 becomes 47. The copy must inherit that even though "xy" alone would
  // fit in 7.
  rkstring wide(2, 40);
  wide.copy("xy");
  rkstring copied(wide);
  EXPECT_EQ(copied.cap, 47);  // the source's capacity
  EXPECT_EQ(bytesof(copied), with0("xy"));
  EXPECT_NE(copied.buf, wide.buf);

  rkstring none;
  // Releasing explicitly guarantees the bufferless state. A copy of such a string is not
  // bufferless itself but an empty text with capacity 7.
  none.release();
  rkstring copyofnone(none);
  EXPECT_EQ(copyofnone.cap, 7);
  EXPECT_EQ(bytesof(copyofnone), with0(""));

  EXPECT_EQ(rkstring::org, 1);
  EXPECT_EQ(rkstring::offset, 0);
}

TEST(Rkstring, AssignmentAndMoveOwnTheirBuffers) {
  rkstring a("first");
  rkstring b("second, longer");
  a = b;
  EXPECT_EQ(bytesof(a), with0("second, longer"));
  EXPECT_NE(a.buf, b.buf);
  const rkstring& itself = a;
  a = itself;
  EXPECT_EQ(bytesof(a), with0("second, longer"));
  rkstring c(std::move(a));
  EXPECT_EQ(bytesof(c), with0("second, longer"));
  EXPECT_EQ(bytesof(a), "<none>");
  b = std::move(c);
  EXPECT_EQ(bytesof(b), with0("second, longer"));
  EXPECT_EQ(bytesof(c), "<none>");
}

TEST(Rkstring, SubstrAndStopstring) {
  struct testcase {
    const char* name;
    const char* source;
    int start, count;
    const char* want;
  };
  // Positions count from 1. A start below 1 is raised to 1 without shortening the count: start -5
  // with count 3 gives "abc", not an empty result. A count running past the end is cut, so start 5
  // with count 10 gives "ef".
  const testcase subs[] = {
      {"middle", "abcdef", 3, 2, "cd"},
      {"runs_off_end", "abcdef", 5, 10, "ef"},
      {"past_end", "abcdef", 7, 1, ""},
      {"last", "abcdef", 6, 1, "f"},
      {"start_0_is_1", "abcdef", 0, 2, "ab"},
      {"start_negative_is_1", "abcdef", -5, 3, "abc"},
      {"count_negative_is_0", "abcdef", 2, -1, ""},
      {"empty_source", "", 1, 3, ""},
  };
  for (const testcase& c : subs) {
    rkstring src(c.source);
    rkstring s(0, 0);
    s.substr(src, c.start, c.count);
    EXPECT_EQ(bytesof(s), with0(c.want)) << c.name;
  }
  rkstring self("abcdef");
  self.substr(self, 2, 3);
  EXPECT_EQ(bytesof(self), with0("bcd"));

  struct stopcase {
    const char* name;
    const char* source;
    int start;
    const char* stops;
    const char* want;
    // The return value of `stopstring`, which in each case equals the length of `want`.
    int span;
  };
  // The stops are a set of single characters, not a sequence: "./" ends "a/b.c" at the slash.
  // Start 9 in "archive.tar.gz" is the 't' after the first dot, so the result is "tar". Null stops
  // take everything to the end.
  const stopcase stopcases[] = {
      {"report", "report.txt", 1, ".", "report", 6},
      {"no_dot", "notes", 1, ".", "notes", 5},
      {"leading_dot", "./notes.txt", 1, ".", "", 0},
      {"dir_dot", "dir.old/notes", 1, ".", "dir", 3},
      {"empty", "", 1, ".", "", 0},
      {"from_3", "archive.tar.gz", 9, ".", "tar", 3},
      {"beyond", "abc", 4, ".", "", 0},
      {"several_stops", "a/b.c", 1, "./", "a", 1},
      {"start_below_1", "ab.c", -2, ".", "ab", 2},
      {"null_stops", "ab.c", 1, nullptr, "ab.c", 4},
  };
  for (const stopcase& c : stopcases) {
    rkstring src(c.source);
    rkstring s(0, 0);
    EXPECT_EQ(s.stopstring(src, c.start, c.stops), c.span) << c.name;
    EXPECT_EQ(bytesof(s), with0(c.want)) << c.name;
  }
  rkstring path("report.txt");
  // Source and destination are the same object, so the returned span and the kept text must both
  // come from the contents before the cut.
  EXPECT_EQ(path.stopstring(path, 1, "."), 6);
  EXPECT_EQ(bytesof(path), with0("report"));

  // A start beyond the source allocates nothing.
  rkstring none;
  none.release();
  rkstring src("abc");
  none.substr(src, 9, 1);
  EXPECT_EQ(bytesof(none), "<none>");
}

TEST(Rkstring, Limits) {
  rkstring s(0, 0);
  const std::string big(kMaxPushLength, 'p');
  s.push(big.c_str());
  EXPECT_EQ(s.len, kMaxPushLength);
  EXPECT_EQ(s.cap, 65527);
  // Remembering the pointer shows that the three refused pushes neither change the text nor
  // replace the buffer.
  const char* before = s.buf;
  s.push('x');
  s.push("y");
  s.push(rkstring("z"));
  EXPECT_EQ(s.len, kMaxPushLength);
  EXPECT_EQ(s.buf, before);
  EXPECT_EQ(bytesof(s), with0(big));

  rkstring grown(0, 0);
  // Reaching the limit one character at a time must stop at the same length as one large push,
  // with the three surplus characters dropped.
  for (int i = 0; i < kMaxPushLength + 3; ++i) grown.push('g');
  EXPECT_EQ(bytesof(grown), with0(std::string(kMaxPushLength, 'g')));

  const std::string most(kMaxStringLength, 'c');
  rkstring c(0, 0);
  c.copy(most.c_str());
  EXPECT_EQ(c.len, kMaxStringLength);
  EXPECT_EQ(c.cap, 65527);
  const std::string toomany(kMaxStringLength + 1, 'd');
  rkstring d("keep");
  // Oversized text is refused whole, not truncated, so the previous contents remain.
  d.copy(toomany.c_str());
  EXPECT_EQ(bytesof(d), with0("keep"));
  rkstring fromtoomany(toomany.c_str());
  EXPECT_EQ(fromtoomany.len, 0);
  // Here `create` gets too large a length and `resize` too large a capacity. Had the resize been
  // carried out, its length of 0 would have emptied "keep".
  d.create(kMaxStringLength + 1, 0).resize(0, kMaxStringLength + 1);
  EXPECT_EQ(bytesof(d), with0("keep"));
  EXPECT_EQ(d.cap, 7);
  d.create(0, kMaxStringLength);
  EXPECT_EQ(d.cap, 65527);
  rkstring e(0, 0);
  e.push(c);  // 65,527 characters cannot be appended
  EXPECT_EQ(bytesof(e), with0(""));
}

TEST(Rkstring, Compare) {
  struct testcase {
    const char* name;
    const char* a;
    const char* b;
    int compare, compareul;  // signs
  };
  // Between two strings length decides first: "Z" precedes "AA" although 'Z' is the greater byte.
  // Bytes compare as unsigned, so 0xE9 (233) comes after 'a' (97).
  const testcase cases[] = {
      {"equal", "abc", "abc", 0, 0},          {"empty", "", "", 0, 0},
      {"shorter_first", "Z", "AA", -1, -1},   {"longer_after", "AA", "Z", 1, 1},
      {"case_only", "Hello", "hELLO", -1, 0}, {"bytes_unsigned", "\xE9", "a", 1, 1},
      {"differs", "abd", "abc", 1, 1},
  };
  // Only the sign of a comparison is fixed, so results are reduced to -1, 0 or 1 before they are
  // checked.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const testcase& c : cases) {
    const rkstring a(c.a);
    const rkstring b(c.b);
    EXPECT_EQ(sign(a.compare(b)), c.compare) << c.name;
    EXPECT_EQ(sign(a.compareul(b)), c.compareul) << c.name;
    EXPECT_EQ(a.compare(c.b) == 0, std::strcmp(c.a, c.b) == 0) << c.name;
  }
  // Texts compare without a separate length rule.
  EXPECT_LT(rkstring("AA").compare("Z"), 0);
  EXPECT_EQ(rkstring("MiXeD").compareul("mixed"), 0);
  EXPECT_GT(rkstring("abc").compare(static_cast<const char*>(nullptr)), 0);
  // A string owning no buffer reads as the empty text.
  rkstring none;
  none.release();
  EXPECT_EQ(none.compare(""), 0);
  EXPECT_EQ(none.compareul(""), 0);
  EXPECT_LT(none.compare("a"), 0);
  EXPECT_EQ(none.compare(rkstring("")), 0);
  EXPECT_EQ(none.compareul(rkstring("")), 0);
}

TEST(Rkstring, Hashes) {
  // The value follows from shifting left by one and xoring in each byte: 0x61, then 0xC2 ^ 0x62 =
  // 0xA0, then 0x140 ^ 0x63 = 0x123. The longer text reaches 0x100AB, and xoring in its upper 16
  // bits gives 0x100AA.
  EXPECT_EQ(hashfn("abc"), 0x123u);
  EXPECT_EQ(hashfn("abcdefghijk"), 0x100AAu);
  EXPECT_EQ(rkstring("abc").hashfn(), 0x123u);
  EXPECT_EQ(rkstring("abcdefghijk").hashfn(), 0x100AAu);
  EXPECT_EQ(hashfn(""), 0u);
  EXPECT_EQ(hashfn("", 77), 0u);
  EXPECT_EQ(hashfn(static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(rkstring("").hashfn(), 0u);
  // A seed has no effect on an empty text, which hashes to 0 regardless.
  EXPECT_EQ(rkstring("").hashfn(0xDEADBEEF), 0u);
  const unsigned seed = 0x12345678;
  // Codes from 128 up may be negative as `char`, yet must hash by their unsigned value. With a
  // seed, the one-character result is the seed xored with the byte, then with its own upper half.
  for (int c = 1; c < 256; ++c) {
    const char text[2] = {static_cast<char>(c), '\0'};
    const unsigned x = seed ^ static_cast<unsigned>(c);
    EXPECT_EQ(hashfn(text), static_cast<unsigned>(c));
    EXPECT_EQ(hashfn(text, seed), x ^ (x >> 16));
    EXPECT_EQ(rkstring(text).hashfn(seed), x ^ (x >> 16));
  }
  // Only the last 32 characters count, the 32nd from the end through its lowest bit alone.
  const std::string window = "0123456789abcdefghijklmnopqrstuv";
  EXPECT_EQ(hashfn(("xyz" + window).c_str()), hashfn(window.c_str()));
  EXPECT_EQ(hashfn(("xyz" + window).c_str(), seed), hashfn(window.c_str(), seed));
  const std::string tail = window.substr(1);
  EXPECT_EQ(hashfn(("p" + tail).c_str()), hashfn(("0" + tail).c_str()));  // 0x70 vs 0x30
  // '1' and '0' differ in bit 0, which 31 later shifts carry to bit 31. Xoring in the upper half
  // copies it to bit 15, hence 0x80008000.
  EXPECT_EQ(hashfn(("1" + tail).c_str()), hashfn(("0" + tail).c_str()) ^ 0x80008000u);
  // Texts beyond 65,535 characters hash like any other.
  const std::string longtext = std::string(70000, 'q') + window;
  EXPECT_EQ(hashfn(longtext.c_str()), hashfn(window.c_str()));
  EXPECT_EQ(hashfn(longtext.c_str(), seed), hashfn(window.c_str(), seed));
}

TEST(Rkstring, CaseOverAllBytes) {
  std::string all;
  // Zero is left out because it would end the text early.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string lower = all, upper = all;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  std::vector<char> text(all.begin(), all.end());
  text.push_back('\0');
  EXPECT_EQ(std::string(strlwr(text.data())), lower);
  // This runs on the buffer already lowered above. Raising lowered letters gives the same result
  // as raising the originals, so `upper` still applies.
  EXPECT_EQ(std::string(strupr(text.data())), upper);
  rkstring s(all.c_str());
  s.lostring();
  EXPECT_EQ(bytesof(s), with0(lower));
  EXPECT_EQ(s.cap, 255);
  s.upstring();
  EXPECT_EQ(bytesof(s), with0(upper));
  EXPECT_EQ(strlwr(nullptr), nullptr);
  rkstring empty(0, 0);
  empty.lostring().upstring();
  EXPECT_EQ(bytesof(empty), with0(""));
}

// Choices for the model driver from a fixed-seed generator: short texts mostly, now and
// then one of tens of thousands of bytes.
struct randomsource {
  std::mt19937 rng{1234567};
  // Returns 0 to n - 1, and n must be positive. Each call consumes one number, so adding or
  // reordering draws changes every later choice of the run.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string text() {
    const int kind = pick(16);
    // Long texts have 30000 to 34999 characters, so joining two can pass the 65,527 limit, for
    // example 33000 + 33000. The others have 0 to 23.
    const int n = kind == 0 ? 30000 + pick(5000) : pick(24);
    std::string t;
    // No zero byte is ever produced, so the C text is as long as `t`. Drawing mostly from four
    // letters makes repeated and equal texts more likely.
    for (int i = 0; i < n; ++i)
      t.push_back(static_cast<char>(pick(8) == 0 ? 1 + pick(255) : 'a' + pick(4)));
    return t;
  }
};

TEST(Rkstring, RandomOperationsMatchAModel) {
  randomsource source;
  rkstring s[rkmodel::kStrings];
  rkmodel::stringmodel m[rkmodel::kStrings];
  // The models start in the (0, 0) state while the strings are default-constructed, so both forms
  // must mean the same thing.
  for (rkmodel::stringmodel& model : m) model = rkmodel::stringmodel::constructed(0, 0);
  int seen[rkmodel::kOperations] = {};
  for (int step = 0; step < 20000; ++step) {
    const int op = source.pick(rkmodel::kOperations);
    ++seen[op];
    const std::string why = rkmodel::step(op, source, s, m);
    // An empty reason means agreement. The run stops at the first mismatch, since later steps
    // would build on states that already differ.
    ASSERT_EQ(why, "") << "step " << step;
  }
  // Guards against a run that passes because some operation was hardly ever drawn.
  for (int op = 0; op < rkmodel::kOperations; ++op) EXPECT_GT(seen[op], 100) << "operation " << op;
}

}  // namespace
