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
    "written to FILE up to its first dot plus .dnc (report.txt gives report.dnc).\n"
    "KEY masks the numbers (decimal, 0x hex or 0 octal); without it, the build's\n"
    "default key is used. Reports on standard output; exit status 0 on success, 1 on\n"
    "any failure. A file named --help or --version is given by a path: ./--help.\n"
    "The manual: man encode\n";

}  // namespace

textline& textline::text(const char* s) { return text(s, std::strlen(s)); }

textline& textline::text(const char* s, std::size_t n) {
  while (n > 0) {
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
  textline(stdout).text(format, static_cast<std::size_t>(at - format)).path(path, n).text(at + 2);
  if (std::ferror(stdout)) losestdout(errno);
  return !stdoutlost;
}
bool say(const char* format, const char* path) { return say(format, path, std::strlen(path)); }

int report(const char* format, const char* path, const char* reason) {
  say(format, path);
  errline().text("encode: ").path(path).text(": ").text(reason).text("\n");
  return 1;
}

bool stdoutready() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) losestdout(errno);
  return !stdoutlost;
}

int stdouterror() { return stdouterrno; }

bool fillstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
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
