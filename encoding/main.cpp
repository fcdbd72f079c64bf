// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc".
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/encode.h"
#include "encoding/output.h"
#include "encoding/settings.h"
#include "strings/rkstrings.h"

rkstring sfile(0, 0);  // the whole input text, or its start when the run streams
char fbuf[2560];       // one chunk of the input
FILE* fp;              // the input file
pendingoutput gp;      // the output file, until it is committed
char* sout;            // the encoded text, or one streamed piece of it
char* spiece;          // one piece of a streamed input: kPiece bytes
int key;               // the mask key

namespace {

constexpr std::size_t kChunk = 2558;
// A streamed run reads its input a piece at a time; each piece's numbers are one write. At
// 256 KiB a piece's text and numbers stay in the second-level cache while they are encoded
// and written.
constexpr std::size_t kPiece = std::size_t{256} << 10;
// The input is read from the file in reads of this size; the text still grows a chunk at a
// time.
constexpr std::size_t kReadBuffer = std::size_t{1} << 16;
char readbuf[kReadBuffer];

// kStream: the text outgrew the string; the chunk that did not fit waits in fbuf.
enum class Outcome { kDone, kStream, kNotText, kReadError };

// Standard output was closed when the tool started, or a write to it failed. The messages
// are the tool's report, so either ends the run and nothing is committed.
bool stdoutlost;

// Prints one message line; false once standard output has failed.
__attribute__((format(printf, 1, 2))) bool say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (std::ferror(stdout)) stdoutlost = true;
  return !stdoutlost;
}

int report(const char* format, const char* path) {
  say(format, path);
  return 1;
}

// The last check before the output is committed: every message so far has been written.
bool stdoutready() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) stdoutlost = true;
  return !stdoutlost;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the tool
// opens can take its number and receive the messages.
bool fillstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    if (fd == 1) stdoutlost = true;
  }
  return true;
}

// A size limit or a pipe without a reader becomes a failed write, reported, rather than a
// death by signal. (The output arms its own cleanup for the signals that end a run.)
bool setsignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  return sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

// The key as strtol reads it in base 0, and as it read it before C libraries learned binary
// literals: a "0b" after the sign is the number 0 followed by other text.
long readkey(const char* arg) {
  const char* p = arg;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) return 0;
  return std::strtol(arg, nullptr, 0);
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

// Appends the whole of in to text, or as much as the string takes: kStream when the next
// chunk would pass 65,526 bytes, with that chunk's length in pending. Reads with fread, which
// says how much it read, so that a NUL byte is seen rather than silently ending a chunk.
Outcome readall(FILE* in, rkstring& text, std::size_t& pending) {
  std::size_t n;
  while ((n = std::fread(fbuf, 1, kChunk, in)) > 0) {
    if (std::memchr(fbuf, '\0', n) != nullptr) return Outcome::kNotText;
    const std::size_t want = text.len + n;
    if (want > kMaxPushLength) {
      pending = n;
      return Outcome::kStream;
    }
    fbuf[n] = '\0';
    text.push(fbuf);
    if (text.len != want) return Outcome::kReadError;  // the heap had no room
  }
  return std::ferror(in) ? Outcome::kReadError : Outcome::kDone;
}

// The progress line of a long streamed run, on standard error when it is a terminal: the
// share done when the input's size is known, the bytes done and the speed, redrawn at most
// ten times a second, erased at the end. Long: an input over 64 MiB, or a second gone.
class progressline {
 public:
  explicit progressline(const struct stat& input)
      : terminal_(isatty(STDERR_FILENO) == 1),
        size_(S_ISREG(input.st_mode) && input.st_size > 0
                  ? static_cast<std::uint64_t>(input.st_size)
                  : 0) {
    clock_gettime(CLOCK_MONOTONIC, &start_);
  }
  ~progressline() { erase(); }

  void show(std::uint64_t done) {
    if (!terminal_) return;
    const double now = elapsed();
    if (now < drawn_ + 0.1 || (size_ <= (std::uint64_t{64} << 20) && now < 1.0)) return;
    drawn_ = now;
    const double mb = static_cast<double>(done) / 1e6;
    int n;
    if (size_ != 0)
      n = std::fprintf(
          stderr, "\r%3d%%  %.0f MB  %.0f MB/s\x1b[K",
          std::min(100, static_cast<int>(static_cast<double>(done) * 100.0 /
                                         static_cast<double>(size_))),  // a file that grows
          mb,
          mb / now);
    else
      n = std::fprintf(stderr, "\r%.0f MB  %.0f MB/s\x1b[K", mb, mb / now);
    shown_ = true;
    if (n < 0 || std::fflush(stderr) != 0) terminal_ = false;  // it shows nothing more
  }

  void erase() {
    if (!shown_) return;
    shown_ = false;
    if (terminal_) std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

 private:
  double elapsed() const {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start_.tv_sec) +
           static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
  }

  bool terminal_;
  bool shown_ = false;
  std::uint64_t size_;  // the input's size, 0 when unknown
  double drawn_ = -1.0;
  timespec start_;
};

// Feeds n bytes of text to the stream and writes the numbers they complete.
OutputResult feed(encodestream& s, const char* text, std::size_t n) {
  const std::size_t bytes = streamfeed(s, text, n, sout);
  return bytes != 0 ? gp.write(sout, bytes) : OutputResult::kWritten;
}

// Reads the rest of in for a NUL byte, then goes back to where it was: kDone, kNotText,
// kReadError, or kStream when in cannot go back (a pipe).
Outcome checkrest(FILE* in) {
  const off_t start = ftello(in);
  if (start < 0) return Outcome::kStream;
  std::size_t n;
  while ((n = std::fread(spiece, 1, kPiece, in)) > 0)
    if (std::memchr(spiece, '\0', n) != nullptr) return Outcome::kNotText;
  if (std::ferror(in)) return Outcome::kReadError;
  return fseeko(in, start, SEEK_SET) == 0 ? Outcome::kDone : Outcome::kReadError;
}

// The rest of a run whose text outgrew the string: the text held so far, the chunk of
// pending bytes in fbuf and the rest of the input go through the stream into the output, in
// pieces of kPiece bytes. Ends with the input closed and the output committed, or abandoned
// and a failure of the input or the encoder in outcome (kDone when the output failed).
OutputResult streamrest(const char* outpath, const struct stat& input, std::size_t pending,
                        Outcome& outcome, bool& encoded) {
  outcome = Outcome::kDone;
  encodestream s;
  encoded = streamstart(s, key);
  spiece = static_cast<char*>(std::malloc(kPiece));
  sout = static_cast<char*>(std::malloc(streamroom(kPiece)));
  encoded = encoded && spiece != nullptr && sout != nullptr;
  if (!encoded) return OutputResult::kWritten;
  OutputResult written = gp.open(outpath, input, stdoutready);
  // Written in place, the old output would be cut by the first write and lost to a NUL found
  // later: the rest of the input is checked first, and an input that cannot be read twice
  // (a pipe) is not streamed over it.
  if (written == OutputResult::kWritten && gp.cutsinplace()) {
    outcome = checkrest(fp);
    if (outcome == Outcome::kStream) {
      outcome = Outcome::kDone;
      return OutputResult::kCantOpen;
    }
    if (outcome != Outcome::kDone) return written;
  }
  // A long run shows its messages first, and a standard output that fails stops it here.
  if (written == OutputResult::kWritten && !stdoutready()) written = OutputResult::kHeld;
  if (written == OutputResult::kWritten) written = feed(s, sfile.buf, sfile.len);
  if (written == OutputResult::kWritten) written = feed(s, fbuf, pending);
  std::uint64_t done = sfile.len + pending;
  progressline progress(input);
  while (written == OutputResult::kWritten) {
    const std::size_t n = std::fread(spiece, 1, kPiece, fp);
    if (std::ferror(fp)) {
      outcome = Outcome::kReadError;
    } else if (std::memchr(spiece, '\0', n) != nullptr) {
      outcome = Outcome::kNotText;
    } else if (n != 0) {
      written = feed(s, spiece, n);
      progress.show(done += n);
      continue;
    }
    break;
  }
  progress.erase();
  const bool closed = std::fclose(fp) == 0;
  if (!closed && outcome == Outcome::kDone && written == OutputResult::kWritten)
    outcome = Outcome::kReadError;
  fp = nullptr;
  if (written == OutputResult::kWritten && outcome == Outcome::kDone) {
    const std::size_t bytes = streamend(s, sout);
    written = bytes != 0 ? gp.write(sout, bytes) : OutputResult::kWritten;
    if (written == OutputResult::kWritten) written = gp.commit();
  }
  return written;
}

// The output done with: what it could not remove is named.
void releaseoutput() {
  gp.abandon();
  if (gp.leftover() != nullptr) std::fprintf(stderr, "encode: cannot remove %s\n", gp.leftover());
}

// The run's last step: the output released and its result reported.
int finish(OutputResult written, const char* outpath) {
  releaseoutput();
  switch (written) {
    case OutputResult::kWritten:
      return 0;
    case OutputResult::kSameFile:
      return report("Same File %s\n", outpath);
    case OutputResult::kCantOpen:
      return report("Can't Open %s\n", outpath);
    case OutputResult::kCantWrite:
      return report("Can't Write %s\n", outpath);
    case OutputResult::kCantSync:
      return report("Can't Sync %s\n", outpath);
    case OutputResult::kHeld:
      break;  // standard output failed: main says so
  }
  return 1;
}

// A run whose text outgrew the string, from the chunk that did not fit to the report. A bad
// input found mid-stream leaves the old output as it was.
int streamed(const char* inpath, const char* outpath, const struct stat& input,
             std::size_t pending) {
  Outcome outcome;
  bool encoded;
  const OutputResult written = streamrest(outpath, input, pending, outcome, encoded);
  std::free(sout);
  std::free(spiece);
  sout = spiece = nullptr;
  if (fp != nullptr) std::fclose(fp);  // left open only when nothing was read on
  fp = nullptr;
  if (!encoded) return report("Can't Encode %s\n", inpath);
  if (outcome == Outcome::kDone) return finish(written, outpath);
  releaseoutput();
  return report(outcome == Outcome::kNotText ? "Not Text %s\n" : "Can't Read %s\n", inpath);
}

int run(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  rkstring inpath(0, 0);
  rkstring outpath(0, 0);
  if (!holdpaths(arg, inpath, outpath)) {
    // Too long for the strings: name the paths as given, never cut.
    if (!say("Encrypting %s\n", arg)) return 1;
    if (!say("Output is %.*s.dnc\n", static_cast<int>(std::strcspn(arg, ".")), arg)) return 1;
    return report("Can't Open %s\n", arg);
  }
  if (!say("Encrypting %s\n", inpath.buf)) return 1;
  key = argc > 2 ? static_cast<int>(static_cast<std::uint32_t>(readkey(argv[2])))
                 : ENCODE_DEFAULT_KEY;
  if (!say("Output is %s\n", outpath.buf)) return 1;

  fp = std::fopen(inpath.buf, "r");
  if (fp == nullptr) {
    if (inpath.len == 0) std::fprintf(stderr, "usage: encode FILE [KEY]\n");
    return report("Can't Open %s\n", inpath.buf);
  }
  // When it fails the default buffer stays: more reads, the same bytes.
  std::setvbuf(fp, readbuf, _IOFBF, kReadBuffer);
  struct stat input;
  const bool known = fstat(fileno(fp), &input) == 0;
  std::size_t pending = 0;
  const Outcome outcome = known ? readall(fp, sfile, pending) : Outcome::kReadError;
  if (outcome == Outcome::kStream) return streamed(inpath.buf, outpath.buf, input, pending);
  const bool closed = std::fclose(fp) == 0;
  fp = nullptr;
  switch (outcome) {
    case Outcome::kNotText:
      return report("Not Text %s\n", inpath.buf);
    case Outcome::kReadError:
      return report("Can't Read %s\n", inpath.buf);
    case Outcome::kStream:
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

  OutputResult written = gp.open(outpath.buf, input, stdoutready);
  if (written == OutputResult::kWritten) written = gp.write(sout, std::strlen(sout));
  if (written == OutputResult::kWritten) written = gp.commit();
  std::free(sout);
  sout = nullptr;
  return finish(written, outpath.buf);
}

}  // namespace

int main(int argc, char** argv) {
  if (!fillstandardfds() || !setsignals()) {
    std::fprintf(stderr, "encode: cannot set up the standard streams and signals\n");
    return 1;
  }
  const int status = run(argc, argv);
  if (!stdoutready()) {
    std::fprintf(stderr, "encode: cannot write to standard output\n");
    return 1;
  }
  return status;
}
