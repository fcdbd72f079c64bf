// What the encoder's suites share, so that every interface of the encoder (svcencode, the
// stream, the library's C stream) is checked on the same cases: the texts, svcencode's result,
// a run under a tracer.
#ifndef TESTS_ENCODERCASES_H
#define TESTS_ENCODERCASES_H

#include <cstddef>
#include <string>
#include <vector>

struct suitetext {
  const char* name;
  std::string text;
};

// Empty, one, two, four, sixteen and seventeen bytes (the layout's edges), bytes above 0x7F
// (one leading a group), CR LF and tab, spaces alone.
const std::vector<suitetext>& suitetexts();

// length bytes from 1 to 255 (no NUL), the same for the same seed.
std::string sometext(std::size_t length, unsigned seed);

// svcencode's result for text under key, released; a failure of the test and "" when it
// gives none.
std::string wholeencoding(const std::string& text, int key);

// Runs body in a child process that a tracer (its parent) is attached to, and returns the
// child's exit status: body's result; 77 when this machine does not permit the tracing; -1
// (a failure of the test) when the child could not be had or did not exit.
int runtraced(int (*body)());

#endif
