// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc".
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/encode.h"
#include "encoding/output/pendingoutput.h"
#include "encoding/progress.h"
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

// What became of the input and the encoder.
enum class Outcome {
  kDone,       // the input read to its end, unchanged, and encoded
  kStream,     // the text outgrew the string; the chunk that did not fit waits in fbuf
  kNotText,    // the input holds a NUL byte (at input.nul)
  kReadError,  // a read failed, or there was no memory to hold the text (input.error)
  kChanged,    // the input changed while it was read
  kTraced,     // the encoder refuses: a tracer is attached
  kNoMemory,   // no memory to encode into
};

// The input file as the run knows it.
struct Input {
  struct stat opened;     // its stat when it was opened
  std::uint64_t read = 0;  // bytes read so far
  std::uint64_t nul = 0;   // with kNotText: the offset of the first NUL byte
  int error = 0;           // with kReadError: why
};
Input input;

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

// One failure: its message on standard output, and why on standard error.
int report(const char* format, const char* path, const char* reason) {
  say(format, path);
  std::fprintf(stderr, "encode: %s: %s\n", path, reason);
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

// n bytes just read at data: kNotText when they hold a NUL (its offset kept), else counted.
bool textread(const char* data, std::size_t n) {
  if (const void* nul = std::memchr(data, '\0', n)) {
    input.nul = input.read + static_cast<std::uint64_t>(static_cast<const char*>(nul) - data);
    return false;
  }
  input.read += n;
  return true;
}

Outcome readerror(int error) {
  input.error = error;
  return Outcome::kReadError;
}

// Appends the whole of in to text, or as much as the string takes: kStream when the next
// chunk would pass 65,526 bytes, with that chunk's length in pending. Reads with fread, which
// says how much it read, so that a NUL byte is seen rather than silently ending a chunk.
Outcome readall(FILE* in, rkstring& text, std::size_t& pending) {
  std::size_t n;
  while ((n = std::fread(fbuf, 1, kChunk, in)) > 0) {
    if (!textread(fbuf, n)) return Outcome::kNotText;
    const std::size_t want = text.len + n;
    if (want > kMaxPushLength) {
      pending = n;
      return Outcome::kStream;
    }
    fbuf[n] = '\0';
    text.push(fbuf);
    if (text.len != want) return readerror(ENOMEM);  // the heap had no room
  }
  return std::ferror(in) ? readerror(errno) : Outcome::kDone;
}

// Filesystems whose files report a size that is not what reading them gives (0, or a page).
bool sizeunknown(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool sametime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the input is still what it was when it was opened: a regular file must have its
// size and times, and as many bytes read as its size, or the text read may be one that it
// never held whole (a file cut, rewritten or replaced mid-read, or one still growing).
// Pipes, FIFOs and devices are read as they come. kDone, kChanged, or kReadError.
Outcome unchanged() {
  const struct stat& then = input.opened;
  if (!S_ISREG(then.st_mode)) return Outcome::kDone;
  struct stat now;
  if (fstat(fileno(fp), &now) != 0) return readerror(errno);
  const bool same = now.st_size == then.st_size && sametime(now.st_mtim, then.st_mtim) &&
                    sametime(now.st_ctim, then.st_ctim);
  const bool whole = input.read == static_cast<std::uint64_t>(then.st_size) ||
                     then.st_size == 0 || sizeunknown(fileno(fp));
  return same && whole ? Outcome::kDone : Outcome::kChanged;
}

// The input read to its end: checked, then closed.
Outcome endofinput() {
  const Outcome checked = unchanged();
  FILE* const in = fp;
  fp = nullptr;
  if (std::fclose(in) != 0 && checked == Outcome::kDone) return readerror(errno);
  return checked;
}

// Feeds n bytes of text to the stream and writes the numbers they complete.
OutputResult feed(encodestream& s, const char* text, std::size_t n) {
  const std::size_t bytes = streamfeed(s, text, n, sout);
  return bytes != 0 ? gp.write(sout, bytes) : OutputResult::kWritten;
}

// Reads the next piece of the input into spiece: up to kPiece bytes, 0 at its end, -1 with
// errno on failure. A regular file is read in whole pieces; anything else (a pipe) as its
// data comes, with the progress line redrawn on the clock while the input keeps it waiting.
// Such an input is read unbuffered from its open, so no byte of it waits in the stream.
ssize_t readpiece(progressline& progress) {
  if (S_ISREG(input.opened.st_mode)) {
    const std::size_t n = std::fread(spiece, 1, kPiece, fp);
    return std::ferror(fp) ? -1 : static_cast<ssize_t>(n);
  }
  for (;;) {
    const int wait = progress.dueinms();
    pollfd waiting = {fileno(fp), POLLIN, 0};
    const int ready = wait < 0 ? 1 : poll(&waiting, 1, wait);
    if (ready == 0) progress.show(input.read);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) return -1;
      continue;
    }
    const ssize_t n = read(fileno(fp), spiece, kPiece);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Streams the rest of a text that outgrew the string into the open output: the text held so
// far, the pending bytes in fbuf, then the input a piece at a time, then the stream's end.
// kDone with every number written (written says whether the output took them), or what
// stopped the input.
Outcome stream(encodestream& s, std::size_t pending, OutputResult& written) {
  // A long run shows its messages first, and a standard output that fails stops it here.
  if (!stdoutready()) {
    written = OutputResult::kHeld;
    return Outcome::kDone;
  }
  written = feed(s, sfile.buf, sfile.len);
  if (written == OutputResult::kWritten) written = feed(s, fbuf, pending);
  progressline progress(input.opened);
  while (written == OutputResult::kWritten) {
    const ssize_t n = readpiece(progress);
    if (n < 0) return readerror(errno);
    if (n == 0) break;
    if (!textread(spiece, static_cast<std::size_t>(n))) return Outcome::kNotText;
    written = feed(s, spiece, static_cast<std::size_t>(n));
    progress.show(input.read);
  }
  if (written != OutputResult::kWritten) return Outcome::kDone;
  const Outcome end = endofinput();
  if (end != Outcome::kDone) return end;
  const std::size_t bytes = streamend(s, sout);
  if (bytes != 0) written = gp.write(sout, bytes);
  return Outcome::kDone;
}

// Encodes what has been read: the whole text into sout, or, for a text that outgrew the
// string, the start of a stream with its buffers. kDone, kStream, kTraced or kNoMemory.
Outcome encode(Outcome read, encodestream& s) {
  if (read == Outcome::kDone) {
    sout = svcencode(sfile.cap != 0 ? sfile.buf : "", key);
    if (sout == nullptr) return Outcome::kNoMemory;
    return sout[0] != '\0' ? Outcome::kDone : Outcome::kTraced;
  }
  if (!streamstart(s, key)) return Outcome::kTraced;
  spiece = static_cast<char*>(std::malloc(kPiece));
  sout = static_cast<char*>(std::malloc(streamroom(kPiece)));
  return spiece != nullptr && sout != nullptr ? Outcome::kStream : Outcome::kNoMemory;
}

// The output's one road, for the held text and the stream alike: open, write, commit. What
// stops the input on the way is in outcome; written is the output's result.
OutputResult deliver(const char* outpath, Outcome& outcome, encodestream& s,
                     std::size_t pending) {
  OutputResult written = gp.open(outpath, input.opened, stdoutready);
  if (written != OutputResult::kWritten) return written;
  if (outcome == Outcome::kStream) {
    outcome = stream(s, pending, written);
  } else {
    written = gp.write(sout, std::strlen(sout));
  }
  if (outcome == Outcome::kDone && written == OutputResult::kWritten) written = gp.commit();
  return written;
}

// Why the output failed, in the system's words and the call's name.
void outputreason(char* reason, std::size_t room) {
  const outputfailure& f = gp.failure();
  if (f.call == nullptr)
    std::snprintf(reason, room, "cannot be written");
  else if (f.error == 0)
    std::snprintf(reason, room, "%s failed", f.call);
  else
    std::snprintf(reason, room, "%s: %s", f.call, std::strerror(f.error));
}

// The run's last step: the output released (what it could not remove named), the input
// closed, the buffers freed, and the result reported.
int finish(const char* inpath, const char* outpath, Outcome outcome, OutputResult written) {
  gp.abandon();
  if (gp.leftover() != nullptr) std::fprintf(stderr, "encode: cannot remove %s\n", gp.leftover());
  if (fp != nullptr) std::fclose(fp);  // given up: nothing of it is used
  fp = nullptr;
  std::free(sout);
  std::free(spiece);
  sout = spiece = nullptr;
  char reason[128];
  switch (outcome) {
    case Outcome::kDone:
    case Outcome::kStream:
      break;
    case Outcome::kNotText:
      std::snprintf(reason, sizeof reason, "a NUL byte at offset %llu",
                    static_cast<unsigned long long>(input.nul));
      return report("Not Text %s\n", inpath, reason);
    case Outcome::kReadError:
      return report("Can't Read %s\n", inpath, std::strerror(input.error));
    case Outcome::kChanged:
      return report("Can't Read %s\n", inpath, "changed while it was read");
    case Outcome::kTraced:
      return report("Can't Encode %s\n", inpath, "a tracer is attached");
    case Outcome::kNoMemory:
      return report("Can't Encode %s\n", inpath, std::strerror(ENOMEM));
  }
  outputreason(reason, sizeof reason);
  switch (written) {
    case OutputResult::kWritten:
      return 0;
    case OutputResult::kSameFile:
      return report("Same File %s\n", outpath, "is the input file");
    case OutputResult::kCantOpen:
      return report("Can't Open %s\n", outpath, reason);
    case OutputResult::kCantWrite:
      return report("Can't Write %s\n", outpath, reason);
    case OutputResult::kCantSync:
      return report("Can't Sync %s\n", outpath, reason);
    case OutputResult::kHeld:
      break;  // standard output failed: main says so
  }
  return 1;
}

// True when path names a regular file, which opens at once; anything else (a FIFO) may wait
// in its open for a writer.
bool opensatonce(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int run(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  rkstring inpath(0, 0);
  rkstring outpath(0, 0);
  if (!holdpaths(arg, inpath, outpath)) {
    // Too long for the strings: name the paths as given, never cut.
    if (!say("Encrypting %s\n", arg)) return 1;
    if (!say("Output is %.*s.dnc\n", static_cast<int>(std::strcspn(arg, ".")), arg)) return 1;
    return report("Can't Open %s\n", arg, std::strerror(ENAMETOOLONG));
  }
  if (!say("Encrypting %s\n", inpath.buf)) return 1;
  key = argc > 2 ? static_cast<int>(static_cast<std::uint32_t>(readkey(argv[2])))
                 : ENCODE_DEFAULT_KEY;
  if (!say("Output is %s\n", outpath.buf)) return 1;

  // The messages are out before an open that may wait, so that a user who ends the wait
  // has seen them.
  if (!opensatonce(inpath.buf) && !stdoutready()) return 1;
  fp = std::fopen(inpath.buf, "r");
  if (fp == nullptr) {
    if (inpath.len == 0) {
      say("Can't Open %s\n", inpath.buf);
      std::fprintf(stderr, "usage: encode FILE [KEY]\n");
      return 1;
    }
    return report("Can't Open %s\n", inpath.buf, std::strerror(errno));
  }
  std::size_t pending = 0;
  Outcome outcome = fstat(fileno(fp), &input.opened) == 0 ? Outcome::kDone : readerror(errno);
  // A regular file is read in large reads (when that buffer is refused, the default one
  // stays: more reads, the same bytes); anything else unbuffered, so that the stream can read
  // it as its data comes.
  if (outcome == Outcome::kDone && S_ISREG(input.opened.st_mode))
    std::setvbuf(fp, readbuf, _IOFBF, kReadBuffer);
  else if (outcome == Outcome::kDone && std::setvbuf(fp, nullptr, _IONBF, 0) != 0)
    outcome = readerror(errno);
  if (outcome == Outcome::kDone) outcome = readall(fp, sfile, pending);
  if (outcome == Outcome::kDone) outcome = endofinput();
  encodestream s;
  if (outcome == Outcome::kDone || outcome == Outcome::kStream) outcome = encode(outcome, s);
  OutputResult written = OutputResult::kWritten;
  if (outcome == Outcome::kDone || outcome == Outcome::kStream)
    written = deliver(outpath.buf, outcome, s, pending);
  return finish(inpath.buf, outpath.buf, outcome, written);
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
