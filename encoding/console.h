// The driver's lines to the user: the messages on standard output and the reasons on
// standard error, in the order they were made, with paths shown escaped; --help, --version.
#ifndef ENCODING_CONSOLE_H
#define ENCODING_CONSOLE_H

#include <cstddef>
#include <cstdio>

// One line for standard output or standard error, gathered so that it reaches its stream in
// one write when the line ends: at its destructor, which for a temporary is the end of the
// statement that made it. A line longer than the room goes out in pieces as the room fills.
// Paths in it are shown escaped (see escapepath), on both streams alike.
class textline {
 public:
  explicit textline(std::FILE* stream) : stream_(stream) {}
  textline(const textline&) = delete;
  textline& operator=(const textline&) = delete;
  ~textline() { spill(); }

  // Appends s (to its end, or its first n bytes) as it is.
  textline& text(const char* s);
  textline& text(const char* s, std::size_t n);
  // Appends p (to its end, or its first n bytes) as the messages show a path: escaped.
  textline& path(const char* p);
  textline& path(const char* p, std::size_t n);

 private:
  void spill();

  std::FILE* stream_;     // where the line goes
  char buf_[4096];        // the line gathered so far
  std::size_t used_ = 0;  // bytes of buf_ gathered and not yet written
};

// A line on standard error. Standard output's pending lines are written first, so that the
// two streams joined (2>&1, or one log) show the lines in the order they were made.
textline errline();

// Prints one message line, format's one %s being path[0, n) (or path to its end); false once
// standard output has failed.
bool say(const char* format, const char* path, std::size_t n);
bool say(const char* format, const char* path);

// Says on standard error when the first dot of inpath stands in a folder of it (dotfolder),
// so that outpath, cut there, does not land beside the input or is only .dnc:
// encode: the output's name ends at the first dot, in the folder part "FOLDER": OUTPUT.
// Nothing for any other path; the paths are used as they are.
void saydotfolder(const char* inpath, const char* outpath);

// One failure: its message on standard output, and why on standard error. Returns 1, the
// failure's status.
int report(const char* format, const char* path, const char* reason);

// Writes out every message so far: false when standard output has failed (a write, its
// flush, or closed at the start). The last check before the output is committed.
bool stdoutready();

// The error number of standard output's first failure, for the line that says it failed:
// EBADF when it was closed at the start, what the failed write or flush gave otherwise (a
// pipe without a reader gives EPIPE, as SIGPIPE is ignored); 0 while it has not failed.
int stdouterror();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the tool
// opens can take its number and receive the messages; a closed standard output counts as a
// failed one. False when one cannot be opened.
bool fillstandardfds();

// A first argument of exactly --help or --version is an option: it asks about the tool
// instead of naming a file, whatever follows it. Whether arg is one of them.
bool isoption(const char* arg);

// Prints the answer to the option arg (isoption): the usage for --help; the version and the
// settings that decide the output's numbers (never the key) for --version. A failed
// standard output is stdoutready's to find.
void answeroption(const char* arg);

#endif
