#include "tests/encodercases.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "encoding/encode.h"

const std::vector<suitetext>& suitetexts() {
  static const std::vector<suitetext> kTexts = {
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
  return kTexts;
}

std::string sometext(std::size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text(length, ' ');
  for (char& c : text) c = static_cast<char>(1 + rng() % 255);
  return text;
}

std::string wholeencoding(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  std::string s(out);
  EXPECT_EQ(svcfree(out), 0);
  return s;
}

int runtraced(int (*body)()) {
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child < 0) return -1;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
