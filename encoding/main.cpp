// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc".
#include <fcntl.h>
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
#include "encoding/input/inputfile.h"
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

// A streamed run reads its input a piece at a time; each piece's numbers are one write. At
// 256 KiB a piece's text and numbers stay in the second-level cache while they are encoded
// and written.
constexpr std::size_t kPiece = std::size_t{256} << 10;
static_assert(sizeof fbuf > kChunk, "fbuf holds one chunk of the input and its terminator");

// The input file, read through fp.
inputfile input(fp);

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

// What became of the encoder.
enum class Outcome {
  kDone,      // encoded: the whole text into sout, or the stream started with its buffers
  kTraced,    // the encoder refuses: a tracer is attached
  kNoMemory,  // no memory to encode into
};

// Feeds n bytes of text to the stream and writes the numbers they complete.
OutputResult feed(encodestream& s, const char* text, std::size_t n) {
  const std::size_t bytes = streamfeed(s, text, n, sout);
  return bytes != 0 ? gp.write(sout, bytes) : OutputResult::kOk;
}

// The progress line's clock, for a read that waits on its input (a pipe).
class redraw : public inputclock {
 public:
  explicit redraw(progressline& line) : line_(line) {}
  int dueinms() const override { return line_.dueinms(); }
  void tick() override { line_.show(input.bytesread()); }

 private:
  progressline& line_;
};

// Streams the rest of a text that outgrew the string into the open output: the text held so
// far, the pending bytes in fbuf, then the input a piece at a time, then the stream's end.
// kOk with every number written (written says whether the output took them), or what
// stopped the input.
InputResult stream(encodestream& s, OutputResult& written) {
  // Written in place, the old output would be cut by the first write and lost to a NUL found
  // later: the rest of the input is checked first (a change seen now still leaves the old
  // output whole), and an input that cannot be read twice (a pipe) is not streamed over it.
  if (gp.cutsinplace()) {
    const InputResult checked = input.checkrest(spiece, kPiece);
    if (checked != InputResult::kOk) return checked;
  }
  // A long run shows its messages first, and a standard output that fails stops it here.
  if (!stdoutready()) {
    written = OutputResult::kHeld;
    return InputResult::kOk;
  }
  written = feed(s, sfile.buf, sfile.len);
  if (written == OutputResult::kOk) written = feed(s, fbuf, input.pending());
  progressline progress(input.status());
  redraw clock(progress);
  std::size_t n = 1;
  while (written == OutputResult::kOk && n != 0) {
    const InputResult got = input.readpiece(spiece, kPiece, clock, n);
    if (got != InputResult::kOk) return got;
    if (n == 0) break;  // the input's end, checked and closed
    written = feed(s, spiece, n);
    progress.show(input.bytesread());
  }
  if (written != OutputResult::kOk) return InputResult::kOk;
  const std::size_t bytes = streamend(s, sout);
  if (bytes != 0) written = gp.write(sout, bytes);
  return InputResult::kOk;
}

// Encodes what has been read: the whole text into sout, or, for a text that outgrew the
// string, the start of a stream with its buffers.
Outcome encode(encodestream& s) {
  if (!input.outgrown()) {
    sout = svcencode(sfile.cap != 0 ? sfile.buf : "", key);
    if (sout == nullptr) return Outcome::kNoMemory;
    return sout[0] != '\0' ? Outcome::kDone : Outcome::kTraced;
  }
  if (!streamstart(s, key)) return Outcome::kTraced;
  spiece = static_cast<char*>(std::malloc(kPiece));
  sout = static_cast<char*>(std::malloc(streamroom(kPiece)));
  return spiece != nullptr && sout != nullptr ? Outcome::kDone : Outcome::kNoMemory;
}

// The output's one road, for the held text and the stream alike: open, write, commit. What
// stops the input on the way is in read; written is the output's result.
OutputResult deliver(const char* outpath, InputResult& read, encodestream& s) {
  OutputResult written = gp.open(outpath, input.status(), stdoutready);
  if (written != OutputResult::kOk) return written;
  if (input.outgrown()) {
    read = stream(s, written);
  } else {
    written = gp.write(sout, std::strlen(sout));
  }
  if (read == InputResult::kOk && written == OutputResult::kOk) written = gp.commit();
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
int finish(const char* inpath, const char* outpath, InputResult read, Outcome encoded,
           OutputResult written) {
  gp.abandon();
  if (gp.leftover() != nullptr) std::fprintf(stderr, "encode: cannot remove %s\n", gp.leftover());
  input.close();  // given up: nothing of it is used
  std::free(sout);
  std::free(spiece);
  sout = spiece = nullptr;
  char reason[128];
  switch (read) {
    case InputResult::kOk:
      break;
    case InputResult::kCantOpen:
      return report("Can't Open %s\n", inpath, std::strerror(input.failure().error));
    case InputResult::kNotText:
      std::snprintf(reason, sizeof reason, "a NUL byte at offset %llu",
                    static_cast<unsigned long long>(input.failure().nul));
      return report("Not Text %s\n", inpath, reason);
    case InputResult::kCantRead:
      return report("Can't Read %s\n", inpath, std::strerror(input.failure().error));
    case InputResult::kChanged:
      return report("Can't Read %s\n", inpath, "changed while it was read");
    case InputResult::kCantRewind:
      return report("Can't Open %s\n", outpath,
                    "written in place, and the input cannot be read twice to check it first");
  }
  switch (encoded) {
    case Outcome::kDone:
      break;
    case Outcome::kTraced:
      return report("Can't Encode %s\n", inpath, "a tracer is attached");
    case Outcome::kNoMemory:
      return report("Can't Encode %s\n", inpath, std::strerror(ENOMEM));
  }
  outputreason(reason, sizeof reason);
  switch (written) {
    case OutputResult::kOk:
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
  if (inputfile::maywait(inpath.buf) && !stdoutready()) return 1;
  InputResult read = input.open(inpath.buf);
  if (read == InputResult::kCantOpen && inpath.len == 0) {
    say("Can't Open %s\n", inpath.buf);
    std::fprintf(stderr, "usage: encode FILE [KEY]\n");
    return 1;
  }
  if (read == InputResult::kOk) read = input.readwhole(sfile, fbuf);
  encodestream s;
  Outcome encoded = Outcome::kDone;
  if (read == InputResult::kOk) encoded = encode(s);
  OutputResult written = OutputResult::kOk;
  if (read == InputResult::kOk && encoded == Outcome::kDone)
    written = deliver(outpath.buf, read, s);
  return finish(inpath.buf, outpath.buf, read, encoded, written);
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
