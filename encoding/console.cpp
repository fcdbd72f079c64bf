// How the lines reach the user. Standard output is the C library's buffered stream; a line
// for it is gathered in a textline and handed over whole. A line for standard error first
// flushes standard output, so that the two streams joined show the lines in the order they
// were made. The first failure of standard output (closed at the start, a failed write or
// flush) is kept with its error number: from then on say answers false, and stdoutready,
// the last check before a commit, says no.
#include "encoding/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encoding/escapepath.h"
#include "encoding/firstdot.h"
#include "encoding/messages.h"
#include "encoding/settings.h"

// The version --version shows, which the build gives: the project's, with what other
// settings add.
#ifndef ENCODE_VERSION
#define ENCODE_VERSION "unknown"
#endif

namespace {

// Standard output was closed when the tool started, or a write to it failed. The messages
// are the tool's report, so either ends the run and nothing is committed.
bool stdoutlost;
int stdouterrno;  // the error number of the first of those, 0 when none was given

// Marks standard output lost, keeping the error number of its first failure.
void losestdout(int error) {
  if (!stdoutlost) stdouterrno = error;
  stdoutlost = true;
}

// What --help prints.
constexpr const char kHelp[] =
    "usage: encode FILE [KEY]\n"
    "       encode --help | --version\n"
    "Encodes the text of FILE with a keyed group cipher into lowercase hex numbers,\n"
    "written to FILE up to its first dot, wherever it stands, plus .dnc: report.txt\n"
    "gives report.dnc, and a.txt and a.md both give a.dnc. A first dot in a folder\n"
    "moves the output, which standard error then says: ./a.txt gives .dnc and\n"
    "dir.old/a gives dir.dnc. Many files, one run each, by names with no dot before\n"
    "their own:\n"
    "  for f in *.txt; do encode \"$f\"; done\n"
    "  find . -name '*.txt' -printf '%P\\0' | xargs -0 -n 1 encode\n"
    "KEY masks the numbers. It is a number: decimal, 0x hex, or octal after a\n"
    "leading 0, so 08 is read as 0 (said on standard error). Without it, the build's\n"
    "default key is used. Reports on standard output; exit status 0 on success, 1 on\n"
    "any failure, also when a message cannot be written (the old output is kept).\n"
    "A file named --help or --version is given by a path: \"$PWD/--help\".\n"
    "The manual: man encode\n";

}  // namespace

textline& textline::text(const char* s) { return text(s, std::strlen(s)); }

textline& textline::text(const char* s, std::size_t n) {
  while (n > 0) {
    // Emptying a full buffer first keeps part at 1 or more, so the loop ends: with 4,090 bytes
    // used, a 10-byte text is copied as 6 and then 4.
    if (used_ == sizeof buf_) spill();
    const std::size_t part = std::min(n, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, s, part);
    used_ += part;
    s += part;
    n -= part;
  }
  return *this;
}

textline& textline::path(const char* p) { return path(p, std::strlen(p)); }

textline& textline::path(const char* p, std::size_t n) {
  while (n > 0) {
    // Gives escapepath at least kEscapedByte bytes of room on each pass; taken then says how far p
    // advances.
    if (sizeof buf_ - used_ < kEscapedByte) spill();
    std::size_t taken = 0;
    used_ += escapepath(buf_ + used_, sizeof buf_ - used_, p, n, &taken);
    p += taken;
    n -= taken;
  }
  return *this;
}

void textline::spill() {
  if (used_ != 0) std::fwrite(buf_, 1, used_, stream_);
  used_ = 0;
}

textline errline() {
  if (std::fflush(stdout) != 0) losestdout(errno);
  return textline(stderr);
}

bool say(const char* format, const char* path, std::size_t n) {
  const char* at = std::strstr(format, "%s");
  // The temporary is destroyed at the end of this statement, which writes the line, so the ferror
  // below sees the outcome. format must contain a %s.
  textline(stdout).text(format, static_cast<std::size_t>(at - format)).path(path, n).text(at + 2);
  if (std::ferror(stdout)) losestdout(errno);
  return !stdoutlost;
}
bool say(const char* format, const char* path) { return say(format, path, std::strlen(path)); }

void saydotfolder(const char* inpath, const char* outpath) {
  const pathpart folder = dotfolder(inpath, std::strlen(inpath));
  if (folder.length == 0) return;
  errline()
      .text("encode: ")
      .text(kDotFolderWords)
      .text(" \"")
      .path(inpath + folder.start, folder.length)
      .text("\": ")
      .path(outpath)
      .text("\n");
}

int report(const char* format, const char* path, const char* reason) {
  say(format, path);
  errline().text("encode: ").path(path).text(": ").text(reason).text("\n");
  return 1;
}

bool stdoutready() {
  // A flush can succeed after an earlier write failed, so the stream's error flag is tested too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) losestdout(errno);
  return !stdoutlost;
}

int stdouterror() { return stdouterrno; }

bool fillstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number, which is fd because the loop goes upwards: with 0 and 1
    // closed, 0 is filled first, then 1.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    // Writes to /dev/null succeed, so the loss must be recorded here or later messages would seem
    // delivered.
    if (fd == 1) losestdout(EBADF);
  }
  return true;
}

bool isoption(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0;
}

void answeroption(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(kHelp, stdout);
    return;
  }
  std::printf("encode %s\nexponent %llu, modulus %llu\n", ENCODE_VERSION,
              static_cast<unsigned long long>(encodesettings::kExponent),
              static_cast<unsigned long long>(encodesettings::kModulus));
}
