// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc". encode --help and
// encode --version say what the tool is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/encode.h"
#include "encoding/escapepath.h"
#include "encoding/input/inputfile.h"
#include "encoding/kernels/kernels.h"
#include "encoding/messages.h"
#include "encoding/output/pendingoutput.h"
#include "encoding/progress.h"
#include "encoding/settings.h"
#include "strings/rkstrings.h"

// The version --version shows, which the build gives: the project's, with what other
// settings add.
#ifndef ENCODE_VERSION
#define ENCODE_VERSION "unknown"
#endif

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

  textline& text(const char* s) { return text(s, std::strlen(s)); }
  textline& text(const char* s, std::size_t n) {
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
  textline& path(const char* p) { return path(p, std::strlen(p)); }
  textline& path(const char* p, std::size_t n) {
    while (n > 0) {
      if (sizeof buf_ - used_ < kEscapedByte) spill();
      std::size_t taken = 0;
      used_ += escapepath(buf_ + used_, sizeof buf_ - used_, p, n, &taken);
      p += taken;
      n -= taken;
    }
    return *this;
  }

 private:
  void spill() {
    if (used_ != 0) std::fwrite(buf_, 1, used_, stream_);
    used_ = 0;
  }

  std::FILE* stream_;
  char buf_[4096];
  std::size_t used_ = 0;  // bytes of buf_ gathered and not yet written
};

// A line on standard error. Standard output's pending lines are written first, so that the
// two streams joined (2>&1, or one log) show the lines in the order they were made.
textline errline() {
  if (std::fflush(stdout) != 0) stdoutlost = true;
  return textline(stderr);
}

// Prints one message line, format's one %s being path[0, n); false once standard output has
// failed.
bool say(const char* format, const char* path, std::size_t n) {
  const char* at = std::strstr(format, "%s");
  textline(stdout).text(format, static_cast<std::size_t>(at - format)).path(path, n).text(at + 2);
  if (std::ferror(stdout)) stdoutlost = true;
  return !stdoutlost;
}
bool say(const char* format, const char* path) { return say(format, path, std::strlen(path)); }

// One failure: its message on standard output, and why on standard error.
int report(const char* format, const char* path, const char* reason) {
  say(format, path);
  errline().text("encode: ").path(path).text(": ").text(reason).text("\n");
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

// What each side of a run came to. The first that failed, in this order, is reported.
struct Results {
  InputResult input = InputResult::kOk;
  EncodeResult encoder = EncodeResult::kOk;
  OutputResult output = OutputResult::kOk;
};

// Feeds n bytes of text to the stream and writes the numbers they complete.
OutputResult feed(encodestream& s, const char* text, std::size_t n) {
  const std::size_t bytes = streamfeed(s, text, n, sout);
  return bytes != 0 ? gp.write(sout, bytes) : OutputResult::kOk;
}

// The progress line's clock, for a read that waits on its input (a pipe).
class redraw final : public inputclock {
 public:
  explicit redraw(progressline& line) : line_(line) {}
  int dueinms() const override { return line_.dueinms(); }
  void tick() override { line_.show(input.bytesread()); }

 private:
  progressline& line_;
};

// Streams the rest of a text that outgrew the string into the open output: the text held so
// far, the pending bytes in fbuf, then the input a piece at a time, then the stream's end.
// Both results kOk: every number is written; else what stopped the input or the output.
Results stream(encodestream& s) {
  Results r;
  // A long run shows its messages first, and a standard output that fails stops it here.
  if (!stdoutready()) {
    r.output = OutputResult::kHeld;
    return r;
  }
  r.output = feed(s, sfile.buf, sfile.len);
  if (r.output == OutputResult::kOk) r.output = feed(s, fbuf, input.pending());
  progressline progress(input.status());
  redraw clock(progress);
  while (r.output == OutputResult::kOk) {
    std::size_t n;
    r.input = input.readpiece(spiece, kPiece, clock, n);
    if (r.input != InputResult::kOk) return r;
    if (n == 0) break;  // the input's end, checked and closed
    r.output = feed(s, spiece, n);
    progress.show(input.bytesread());
  }
  const std::size_t bytes = r.output == OutputResult::kOk ? streamend(s, sout) : 0;
  if (bytes != 0) r.output = gp.write(sout, bytes);
  return r;
}

// Encodes what has been read: the whole text into sout, or, for a text that outgrew the
// string, the start of a stream with its buffers.
EncodeResult encode(encodestream& s) {
  if (!input.outgrown()) {
    sout = svcencode(sfile.cap != 0 ? sfile.buf : "", key);
    if (sout == nullptr) return EncodeResult::kNoMemory;
    return sout[0] != '\0' ? EncodeResult::kOk : EncodeResult::kTraced;
  }
  if (!streamstart(s, key)) return EncodeResult::kTraced;
  spiece = static_cast<char*>(std::malloc(kPiece));
  sout = static_cast<char*>(std::malloc(streamroom(kPiece)));
  return spiece != nullptr && sout != nullptr ? EncodeResult::kOk : EncodeResult::kNoMemory;
}

// The output's one road, for the held text and the stream alike: open, write, commit.
// Returns the output's result, and the input's where a streamed input stopped on the way.
Results deliver(const char* outpath, encodestream& s) {
  Results r;
  // The output's same-file check may read a held input again, so it is closed only after.
  r.output = gp.open(outpath, input.status(), input.fd(), stdoutready);
  if (!input.outgrown()) r.input = input.finish();
  if (r.input != InputResult::kOk || r.output != OutputResult::kOk) return r;
  if (input.outgrown())
    r = stream(s);
  else
    r.output = gp.write(sout, std::strlen(sout));
  if (r.input == InputResult::kOk && r.output == OutputResult::kOk) r.output = gp.commit();
  return r;
}

// The reason m gives, for the line on standard error.
void reasonof(const message& m, char* reason, std::size_t room) {
  const outputfailure& f = gp.failure();
  if (m.reason == Reason::kWords)
    std::snprintf(reason, room, "%s", m.words);
  else if (m.reason == Reason::kOffset)
    std::snprintf(reason, room, m.words, static_cast<unsigned long long>(input.failure().nul));
  else if (m.result.side == Side::kInput)
    std::snprintf(reason, room, "%s", std::strerror(input.failure().error));
  else if (m.result.side == Side::kEncoder)
    std::snprintf(reason, room, "%s", std::strerror(ENOMEM));
  else if (f.call == nullptr)
    std::snprintf(reason, room, "cannot be written");
  else if (f.error == 0)
    std::snprintf(reason, room, "%s failed", f.call);
  else
    std::snprintf(reason, room, "%s: %s", f.call, std::strerror(f.error));
}

// The run's last step: the output released (what it could not remove named), the input
// closed, the buffers freed, and the first failure reported through the table.
int finish(const char* inpath, const char* outpath, const Results& r) {
  gp.abandon();
  if (gp.leftover() != nullptr)
    errline().text("encode: cannot remove ").path(gp.leftover()).text("\n");
  input.close();  // given up: nothing of it is used
  std::free(sout);
  std::free(spiece);
  sout = spiece = nullptr;
  if (r.input == InputResult::kOk && r.encoder == EncodeResult::kOk &&
      r.output == OutputResult::kOk)
    return 0;
  const message* m = r.input != InputResult::kOk      ? messagefor(r.input)
                     : r.encoder != EncodeResult::kOk ? messagefor(r.encoder)
                                                      : messagefor(r.output);
  // Every failure has a row; the one without a line is a failed standard output, which main
  // reports.
  if (m == nullptr || m->format == nullptr) return 1;
  char reason[128];
  reasonof(*m, reason, sizeof reason);
  return report(m->format, m->path == Path::kInput ? inpath : outpath, reason);
}

int run(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  rkstring inpath(0, 0);
  rkstring outpath(0, 0);
  const char* const cantopen = messagefor(InputResult::kCantOpen)->format;
  if (!holdpaths(arg, inpath, outpath)) {
    // Too long for the strings: name the paths as given, never cut.
    if (!say(kEncrypting, arg)) return 1;
    if (!say("Output is %s.dnc\n", arg, std::strcspn(arg, "."))) return 1;
    return report(cantopen, arg, std::strerror(ENAMETOOLONG));
  }
  if (!say(kEncrypting, inpath.buf)) return 1;
  key = argc > 2 ? static_cast<int>(static_cast<std::uint32_t>(readkey(argv[2])))
                 : ENCODE_DEFAULT_KEY;
  if (!say(kOutputIs, outpath.buf)) return 1;

  // The messages are out before an open that may wait, so that a user who ends the wait
  // has seen them.
  if (inputfile::maywait(inpath.buf) && !stdoutready()) return 1;
  Results r;
  r.input = input.open(inpath.buf);
  if (r.input == InputResult::kCantOpen && inpath.len == 0) {
    say(cantopen, inpath.buf);
    errline().text("usage: encode FILE [KEY]\n");
    return 1;
  }
  if (r.input == InputResult::kOk) r.input = input.readwhole(sfile, fbuf);
  encodestream s;
  if (r.input == InputResult::kOk) r.encoder = encode(s);
  if (r.input == InputResult::kOk && r.encoder == EncodeResult::kOk) r = deliver(outpath.buf, s);
  return finish(inpath.buf, outpath.buf, r);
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

// A first argument of exactly --help or --version asks about the tool instead of naming a
// file, whatever follows it. True when arg is one of them, once the answer is printed (a
// failed standard output is main's to report): the usage, or the version and the settings
// that decide the output's numbers (never the key).
bool answered(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(kHelp, stdout);
    return true;
  }
  if (std::strcmp(arg, "--version") != 0) return false;
  std::printf("encode %s\nexponent %llu, modulus %llu\n", ENCODE_VERSION,
              static_cast<unsigned long long>(encodesettings::kExponent),
              static_cast<unsigned long long>(encodesettings::kModulus));
  return true;
}

// A testing aid: ENCODE_KERNEL names the kernel of the whole run (unset or empty: the
// fastest). False when the name is refused, said on standard error: the run ends before
// anything is written.
bool kernelchosen() {
  const char* kernel = std::getenv("ENCODE_KERNEL");
  const kernelchoice choice = choosekernel(kernel);
  if (choice != kernelchoice::kChosen) {
    textline refusal = errline();
    refusal.text("encode: ENCODE_KERNEL: ").text(kernel).text(": ");
    refusal.text(choice == kernelchoice::kUnknown ? "no such kernel" : "not run by this CPU");
    refusal.text("; this CPU runs");
    const char* separator = " ";
    for (const encodekernel* k : allkernels()) {
      if (!k->runshere()) continue;
      refusal.text(separator).text(k->name);
      separator = ", ";
    }
    refusal.text("\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fillstandardfds() || !setsignals()) {
    errline().text("encode: cannot set up the standard streams and signals\n");
    return 1;
  }
  int status = 0;
  if (argc < 2 || !answered(argv[1])) {
    if (!kernelchosen()) return 1;
    status = run(argc, argv);
  }
  if (!stdoutready()) {
    errline().text("encode: cannot write to standard output\n");
    return 1;
  }
  return status;
}
