// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/encode.h"
#include "encoding/settings.h"
#include "strings/rkstrings.h"

rkstring sfile(0, 0);  // the whole input text
char fbuf[2560];       // one chunk of the input
FILE* fp;              // the input file
FILE* gp;              // the output file
char* sout;            // the encoded text
int key;               // the mask key

namespace {

constexpr std::size_t kChunk = 2558;

enum class Outcome { kDone, kTooLarge, kNotText, kReadError };

int report(const char* format, const char* path) {
  std::printf(format, path);
  return 1;
}

// Copies the input path and derives the output path from it: up to the first dot anywhere,
// plus ".dnc". False when either does not fit a string (or the heap is out of room).
bool holdpaths(const char* arg, rkstring& inpath, rkstring& outpath) {
  const std::size_t length = std::strlen(arg);
  const std::size_t stem = std::strcspn(arg, ".");
  if (length > kMaxStringLength || stem + 4 > kMaxPushLength) return false;
  inpath.copy(arg);
  outpath.stopstring(inpath, 1, ".");
  outpath.push(".dnc");
  return inpath.len == length && outpath.len == stem + 4;
}

// Appends the whole of in to text. Reads with fread, which says how much it read, so that a
// NUL byte is seen rather than silently ending a chunk.
Outcome readall(FILE* in, rkstring& text) {
  std::size_t n;
  while ((n = std::fread(fbuf, 1, kChunk, in)) > 0) {
    if (std::memchr(fbuf, '\0', n) != nullptr) return Outcome::kNotText;
    const std::size_t want = text.len + n;
    if (want > kMaxPushLength) return Outcome::kTooLarge;
    fbuf[n] = '\0';
    text.push(fbuf);
    if (text.len != want) return Outcome::kReadError;  // the heap had no room
  }
  return std::ferror(in) ? Outcome::kReadError : Outcome::kDone;
}

// Opens path for writing, as mode "w" would, unless it is the input file itself (same device
// and inode: the same name, a hard link or a symlink to it), which must not be truncated.
// Sets same in that case. A file this call created is removed again if it cannot be used.
FILE* openoutput(const char* path, const struct stat& input, bool& same) {
  bool created = true;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);  // a dangling symlink: its target
  }
  if (fd < 0) return nullptr;
  struct stat st;
  bool usable = fstat(fd, &st) == 0;
  if (usable && st.st_dev == input.st_dev && st.st_ino == input.st_ino) same = true;
  usable = usable && !same && !(S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0);
  FILE* out = usable ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    close(fd);
    if (created) unlink(path);
  }
  return out;
}

// Writes text and closes out; false when any write, the flush or the close failed.
bool writeall(FILE* out, const char* text) {
  const std::size_t n = std::strlen(text);
  bool ok = std::fwrite(text, 1, n, out) == n;
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

int run(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  rkstring inpath(0, 0);
  rkstring outpath(0, 0);
  if (!holdpaths(arg, inpath, outpath)) {
    // Too long for the strings: name the paths as given, never cut.
    std::printf("Encrypting %s\n", arg);
    std::printf("Output is %.*s.dnc\n", static_cast<int>(std::strcspn(arg, ".")), arg);
    return report("Can't Open %s\n", arg);
  }
  std::printf("Encrypting %s\n", inpath.buf);
  key = argc > 2 ? static_cast<int>(static_cast<std::uint32_t>(std::strtol(argv[2], nullptr, 0)))
                 : ENCODE_DEFAULT_KEY;
  std::printf("Output is %s\n", outpath.buf);

  fp = std::fopen(inpath.buf, "r");
  if (fp == nullptr) {
    if (inpath.len == 0) std::fprintf(stderr, "usage: encode FILE [KEY]\n");
    return report("Can't Open %s\n", inpath.buf);
  }
  struct stat input;
  const bool known = fstat(fileno(fp), &input) == 0;
  const Outcome outcome = known ? readall(fp, sfile) : Outcome::kReadError;
  const bool closed = std::fclose(fp) == 0;
  fp = nullptr;
  switch (outcome) {
    case Outcome::kTooLarge:
      return report("Too Large %s\n", inpath.buf);
    case Outcome::kNotText:
      return report("Not Text %s\n", inpath.buf);
    case Outcome::kReadError:
      return report("Can't Read %s\n", inpath.buf);
    case Outcome::kDone:
      break;
  }
  if (!closed) return report("Can't Read %s\n", inpath.buf);

  sout = svcencode(sfile.cap != 0 ? sfile.buf : "", key);
  if (sout == nullptr || sout[0] == '\0') {
    std::free(sout);
    sout = nullptr;
    return report("Can't Encode %s\n", inpath.buf);
  }

  bool same = false;
  gp = openoutput(outpath.buf, input, same);
  if (gp == nullptr) {
    std::free(sout);
    sout = nullptr;
    return report(same ? "Same File %s\n" : "Can't Open %s\n", outpath.buf);
  }
  const bool written = writeall(gp, sout);
  gp = nullptr;
  std::free(sout);
  sout = nullptr;
  if (!written) {
    unlink(outpath.buf);  // an incomplete encoding is worse than none
    return report("Can't Write %s\n", outpath.buf);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // The messages are the tool's report: if they could not be written, say so and fail.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "encode: cannot write to standard output\n");
    return 1;
  }
  return status;
}
