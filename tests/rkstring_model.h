// A byte-exact model of rkstring (its whole buffer, length and capacity, following the
// storage rules literally) and a driver that applies one random operation to real strings
// and their models and reports the first difference. Shared by the randomized test and the
// fuzzer, which differ only in where the choices come from.
#ifndef TESTS_RKSTRING_MODEL_H
#define TESTS_RKSTRING_MODEL_H

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "strings/rkstrings.h"

namespace rkmodel {

// Outside a running method, cap is 0 with mem empty, or cap + 1 is a multiple of 8 and mem[len] is
// NUL. A request that is negative or past the limit leaves the string as it was. Bytes behind the
// terminator matter too, since same() compares the whole buffer.
struct stringmodel {
  std::string mem;  // cap + 1 bytes; empty when the string owns nothing
  int len = 0;
  int cap = 0;

  static stringmodel constructed(int n, int size) {
    stringmodel m;
    m.create(n, size);
    return m;
  }
  // Rounds m characters and their terminator up to a multiple of 8: m = 7 gives 15 & ~7 = 8 bytes,
  // m = 8 gives 16.
  static int buffersize(int m) { return (m + 8) & ~7; }

  // Room for m characters; false when past the limit.
  bool grow(int m) {
    if (m < 0 || m > kMaxStringLength) return false;
    // The cap != 0 test makes a string that owns nothing allocate even for m = 0: it gets 8 bytes
    // and cap 7.
    if (cap != 0 && cap >= m) return true;
    mem.resize(static_cast<std::size_t>(buffersize(m)), '\0');
    cap = buffersize(m) - 1;
    return true;
  }
  std::string text() const { return mem.substr(0, static_cast<std::size_t>(len)); }
  // Ends at the first NUL, so it is shorter than text() when a NUL has been pushed into the
  // string.
  std::string ctext() const { return cap != 0 ? std::string(mem.c_str()) : std::string(); }
  // Needs a buffer with room for t and its terminator; callers grow first. Old bytes behind the
  // new terminator stay.
  void settext(const std::string& t) {
    mem.replace(0, t.size(), t);
    len = static_cast<int>(t.size());
    mem[static_cast<std::size_t>(len)] = '\0';
  }
  // Unlike resize, starts over with a zeroed buffer even when the old one is large enough; the n
  // characters are all NUL.
  void create(int n, int size) {
    const int m = std::max(n, size);
    if (n < 0 || m > kMaxStringLength) return;
    mem.assign(static_cast<std::size_t>(buffersize(m)), '\0');
    cap = buffersize(m) - 1;
    len = n;
  }
  void resize(int n, int size) {
    // n is tested by itself because a positive size would hide a negative n in the max.
    if (n < 0 || !grow(std::max(n, size))) return;
    len = n;
    mem[static_cast<std::size_t>(n)] = '\0';
  }
  void copy(const std::string& t) {
    if (static_cast<int>(t.size()) >= cap && !grow(static_cast<int>(t.size()))) return;
    settext(t);
  }
  void copystring(const stringmodel& src) {
    if (cap <= src.len && !grow(src.len)) return;
    settext(src.text());
  }
  void push(const std::string& t) {  // a text: even an empty one grows a full string
    const int n = len + static_cast<int>(t.size());
    // A push that would just fill the buffer already grows it: cap 7, len 3 and 4 more characters
    // give n = 7, so grow(8) makes cap 15. A copy of 7 characters stays at cap 7.
    if (n >= cap && !grow(n + 1)) return;
    settext(text() + t);
  }
  void pushstring(const stringmodel& s) {
    if (s.len != 0) push(s.text());
  }
  void clear() {
    len = 0;
    if (cap != 0) mem[0] = '\0';
  }
  // Positions count from 1. A start below 1 becomes 1 without shortening count. From "hello",
  // start 4 and count 10 give n = min(10, 2), so "lo". A start past the end only clears and
  // allocates nothing.
  void substr(const std::string& src, int start, int count) {
    start = std::max(start, 1);
    count = std::max(count, 0);
    if (start > static_cast<int>(src.size())) return clear();
    const int n = std::min(count, static_cast<int>(src.size()) - start + 1);
    if (cap <= n && !grow(n)) return;
    settext(src.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n)));
  }
  // For "ab" and seed 0, h is 97, then 194 ^ 98 = 160; the upper 16 bits are folded in last. The
  // cast keeps bytes above 127 from being sign-extended.
  unsigned hash(unsigned seed) const {
    unsigned h = 0;
    for (int i = 0; i < len; ++i)
      h = (h << 1) ^ seed ^ static_cast<unsigned char>(mem[static_cast<std::size_t>(i)]);
    return h ^ (h >> 16);
  }
};

inline int sign(int v) { return (v > 0) - (v < 0); }

inline bool same(const rkstring& s, const stringmodel& m) {
  if (s.len != m.len || s.cap != m.cap) return false;
  // Equal capacities are established first, so the memcmp below stays inside both buffers.
  if (s.cap == 0) return s.buf == nullptr;
  return std::memcmp(s.buf, m.mem.data(), m.mem.size()) == 0;
}

constexpr int kStrings = 3;
constexpr int kOperations = 24;

// Applies operation op to strings s and models m with choices from source, which gives
// pick(n) (a number below n) and text() (any text without NUL). Returns a description of
// the first difference, or an empty string when strings and models agree.
template <typename Source>
std::string step(int op, Source& source, rkstring (&s)[kStrings], stringmodel (&m)[kStrings]) {
  // i and j may be equal, so operations also run with a string as its own source.
  const int i = source.pick(kStrings), j = source.pick(kStrings);
  rkstring& a = s[i];
  stringmodel& ma = m[i];
  std::string why;
  auto expect = [&](bool ok, const char* what) {
    if (!ok && why.empty()) why = what;
  };
  switch (op) {
    case 0: {
      const std::string t = source.text();
      a.copy(t.c_str());
      ma.copy(t);
      break;
    }
    case 1:
      a.copy(s[j]);
      if (i != j || ma.cap == 0) ma.copystring(m[j]);  // itself: only when owning nothing
      break;
    case 2: {
      const std::string t = source.text();
      a.push(t.c_str());
      ma.push(t);
      break;
    }
    case 3: {
      const stringmodel other = m[j];
      a.push(s[j]);
      ma.pushstring(other);
      break;
    }
    case 4: {
      // A pushed NUL counts in len, and from then on text() and ctext() can differ.
      const char c = static_cast<char>(source.pick(256));  // NUL included
      a.push(c);
      ma.push(std::string(1, c));
      break;
    }
    case 5: {
      const char c = a.pop();
      if (ma.len == 0) {
        expect(c == '\0', "pop of an empty string");
      } else {
        expect(c == ma.mem[static_cast<std::size_t>(ma.len - 1)], "pop returned another byte");
        ma.len -= 1;
        ma.mem[static_cast<std::size_t>(ma.len)] = '\0';
      }
      break;
    }
    case 6: {
      const int start = source.pick(40) - 5, count = source.pick(40) - 5;
      const std::string src = m[j].text();
      a.substr(s[j], start, count);
      ma.substr(src, start, count);
      break;
    }
    case 7: {
      const std::string stops = source.text().substr(0, 3);
      // Taken before the call, because a may be s[j] and stopstring overwrites a.
      const std::string src = m[j].text();
      const int start = source.pick(12) - 2;
      const int from = std::max(start, 1);
      int want = 0;
      // With "abcd", stop "c" and start 2, strcspn over "bcd" gives 1, so a becomes "b". A NUL
      // inside src ends the span too. A start past the end leaves want at 0.
      if (from <= static_cast<int>(src.size()))
        want = static_cast<int>(
            std::min(std::strcspn(src.c_str() + from - 1, stops.c_str()), src.size() - from + 1));
      expect(a.stopstring(s[j], start, stops.c_str()) == want, "stopstring span");
      ma.substr(src, start, want);
      break;
    }
    case 8:
      if (i != j) {
        a.move(s[j]);
        // The target takes buffer, length and capacity whole, and the source is left owning
        // nothing.
        ma = std::exchange(m[j], stringmodel());
      } else {
        a.move(a);
      }
      break;
    case 9:
      a.release();
      ma = stringmodel();
      break;
    case 10:
      a.fill('f');
      if (ma.cap != 0) ma.settext(std::string(static_cast<std::size_t>(ma.len), 'f'));
      break;
    case 11: {
      const int n = source.pick(3) == 0 ? source.pick(70000) : source.pick(40);
      const int size = source.pick(2) == 0 ? 0 : source.pick(70000);
      a.resize(n, size);
      ma.resize(n, size);
      break;
    }
    case 12: {
      const int n = source.pick(40) - 2, size = source.pick(4) == 0 ? source.pick(70000) : 0;
      a.create(n, size);
      ma.create(n, size);
      break;
    }
    case 13: {  // copy constructor, then the copy replaces the string by move assignment
      rkstring copied(a);
      // A capacity within the limit survives the rounding: 15 gives 16 bytes and cap 15 again. A
      // copy of a string that owns nothing still gets 8 bytes, and the bytes behind a copied text
      // are zero, not the original's.
      stringmodel mc = stringmodel::constructed(ma.len, ma.cap);
      mc.copystring(ma);
      expect(same(copied, mc), "copy constructor");
      a = std::move(copied);
      ma = mc;
      break;
    }
    case 14:
      a = s[j];
      if (i != j || ma.cap == 0) ma.copystring(m[j]);  // itself: only when owning nothing
      break;
    case 15: {  // a text inside the string's own buffer as source
      if (ma.cap == 0) break;
      // May point behind the terminator, at leftovers of an older text. t is copied out first,
      // since the call overwrites or may replace the buffer it came from.
      const int at = source.pick(ma.cap + 1);
      const std::string t(ma.mem.c_str() + at);
      if (source.pick(2) == 0) {
        a.copy(a.buf + at);
        ma.copy(t);
      } else {
        a.push(a.buf + at);
        ma.push(t);
      }
      break;
    }
    case 16: {
      const rkstring b(source.text().c_str());
      const std::string at = ma.ctext(), bt = std::string(b.buf);
      // Between two strings the length decides first: "b" sorts before "aa". Against a plain text
      // the characters decide, and "b" sorts after "aa".
      const int lengths = ma.len == b.len ? 0 : (ma.len < b.len ? -1 : 1);
      expect(sign(a.compare(b)) == (lengths != 0
                                        ? lengths
                                        : sign(std::strncmp(ma.mem.c_str(), bt.c_str(),
                                                            static_cast<std::size_t>(ma.len)))),
             "compare with a string");
      expect(sign(a.compareul(b)) ==
                 (lengths != 0 ? lengths : sign(strcasecmp(at.c_str(), bt.c_str()))),
             "compareul with a string");
      expect(sign(a.compare(bt.c_str())) == sign(std::strcmp(at.c_str(), bt.c_str())),
             "compare with a text");
      expect(sign(a.compareul(bt.c_str())) == sign(strcasecmp(at.c_str(), bt.c_str())),
             "compareul with a text");
      break;
    }
    case 17: {
      // The factor 3 reaches seeds with the top bit set; the largest product, 3 * (2^30 - 1),
      // still fits in 32 bits.
      const unsigned seed = static_cast<unsigned>(source.pick(1 << 30)) * 3u;
      expect(a.hashfn() == ma.hash(0), "hashfn");
      expect(a.hashfn(seed) == ma.hash(seed), "hashfn with a seed");
      const std::string t = ma.ctext();
      // A text hash stops at the first NUL, so it can only be compared when the string holds none.
      if (static_cast<int>(t.size()) == ma.len) {
        expect(hashfn(t.c_str()) == ma.hash(0), "hashfn of the text");
        expect(hashfn(t.c_str(), seed) == ma.hash(seed), "hashfn of the text with a seed");
      }
      break;
    }
    case 18:
    case 19: {
      const bool lower = op == 18;
      if (lower)
        a.lostring();
      else
        a.upstring();
      if (ma.len != 0)
        for (std::size_t k = 0; k < ma.mem.size() && ma.mem[k] != '\0'; ++k) {
          const unsigned char c = static_cast<unsigned char>(ma.mem[k]);
          ma.mem[k] = static_cast<char>(lower ? std::tolower(c) : std::toupper(c));
        }
      break;
    }
    case 20: {  // a long run of one byte, to reach the limits
      // Runs from 40 below kMaxPushLength to 39 above it, so accepted and refused lengths both
      // occur.
      const int n = kMaxPushLength - 40 + source.pick(80);
      const std::string t(static_cast<std::size_t>(n), static_cast<char>('A' + source.pick(26)));
      if (source.pick(2) == 0) {
        a.copy(t.c_str());
        ma.copy(t);
      } else {
        a.push(t.c_str());
        ma.push(t);
      }
      break;
    }
    case 21: {
      rkstring moved(std::move(a));
      stringmodel mm = std::exchange(ma, stringmodel());
      expect(same(moved, mm) && same(a, ma), "move constructor");
      // Moved back, so string i ends as it began.
      a = std::move(moved);
      ma = mm;
      break;
    }
    case 22: {
      const std::string t = source.text();
      const rkstring made(t.c_str());
      stringmodel mt = stringmodel::constructed(static_cast<int>(t.size()), 0);
      mt.copy(t);
      if (t.size() > static_cast<std::size_t>(kMaxStringLength)) mt = stringmodel();
      expect(same(made, mt), "constructor from a text");
      break;
    }
    // Operation 23. Copies all of s[j] through substr; an empty source only clears a, whereas
    // copystring would give a string without a buffer 8 bytes.
    default: {
      const std::string src = m[j].text();
      a.substr(s[j], 1, kMaxStringLength);
      ma.substr(src, 1, kMaxStringLength);
      break;
    }
  }
  // Checks all the strings, not just a, so a change to the source or to an uninvolved string shows
  // as well.
  for (int k = 0; k < kStrings && why.empty(); ++k)
    if (!same(s[k], m[k])) why = "string " + std::to_string(k) + " differs from its model";
  return why.empty() ? why : "operation " + std::to_string(op) + ": " + why;
}

}  // namespace rkmodel

#endif
