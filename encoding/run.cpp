// The run reads top to bottom: the paths and the key, the two messages, the input opened and
// read whole into sfile (or, past the string's room, streamed a piece at a time), the text
// encoded into sout, the output's one road through gp (open, write, commit), then the first
// failure, in the order input, encoder, output, turned into its line and reason through the
// table of messages. Nothing is written to the output before the whole text is encoded,
// except by a stream, which writes each piece's numbers as they come.
#include "encoding/run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/console.h"
#include "encoding/encode.h"
#include "encoding/input/inputfile.h"
#include "encoding/kernels/kernels.h"
#include "encoding/key.h"
#include "encoding/messages.h"
#include "encoding/output/pendingoutput.h"
#include "encoding/progress.h"
#include "encoding/settings.h"
#include "strings/rkstrings.h"

namespace {

// A streamed run reads its input a piece at a time; each piece's numbers are one write. At
// 256 KiB a piece's text and numbers stay in the second-level cache while they are encoded
// and written.
constexpr std::size_t kPiece = std::size_t{256} << 10;
static_assert(sizeof fbuf > kChunk, "fbuf holds one chunk of the input and its terminator");
char* spiece;  // one piece of a streamed input: kPiece bytes

// The input file, read through fp.
inputfile input(fp);

// The mask key that text gives; what its reading left out is said on standard error, as it
// is read, between the two messages.
int takekey(const char* text) {
  const keyvalue k = readkey(text);
  if (const char* words = keyremark(k.form)) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", k.key);
    errline()
        .text("encode: KEY \"")
        .path(text)
        .text("\" ")
        .text(words)
        .text(": read as ")
        .text(value)
        .text("\n");
  }
  return k.key;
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
struct runresults {
  inputresult input = inputresult::kOk;
  encoderesult encoder = encoderesult::kOk;
  outputresult output = outputresult::kOk;
};

// Feeds n bytes of text to the stream and writes the numbers they complete.
outputresult feed(encodestream& s, const char* text, std::size_t n) {
  const std::size_t bytes = streamfeed(s, text, n, sout);
  return bytes != 0 ? gp.write(sout, bytes) : outputresult::kOk;
}

// The progress line's clock, for a read that waits on its input (a pipe).
class progressclock final : public inputclock {
 public:
  explicit progressclock(progressline& line) : line_(line) {}
  int waitms() const override { return line_.waitms(); }
  void tick() override { line_.show(input.bytesread()); }

 private:
  progressline& line_;
};

// Streams the rest of a text that outgrew the string into the open output: the text held so
// far, the pending bytes in fbuf, then the input a piece at a time, then the stream's end.
// Both results kOk: every number is written; else what stopped the input or the output.
runresults stream(encodestream& s) {
  runresults r;
  // A long run shows its messages first, and a standard output that fails stops it here.
  if (!stdoutready()) {
    r.output = outputresult::kHeld;
    return r;
  }
  r.output = feed(s, sfile.buf, sfile.len);
  if (r.output == outputresult::kOk) r.output = feed(s, fbuf, input.pending());
  progressline progress(input.status());
  progressclock clock(progress);
  while (r.output == outputresult::kOk) {
    std::size_t n;
    r.input = input.readpiece(spiece, kPiece, clock, n);
    if (r.input != inputresult::kOk) return r;
    if (n == 0) break;  // the input's end, checked and closed
    r.output = feed(s, spiece, n);
    progress.show(input.bytesread());
  }
  const std::size_t bytes = r.output == outputresult::kOk ? streamend(s, sout) : 0;
  if (bytes != 0) r.output = gp.write(sout, bytes);
  return r;
}

// Encodes what has been read: the whole text into sout, or, for a text that outgrew the
// string, the start of a stream with its buffers.
encoderesult encode(encodestream& s) {
  if (!input.outgrown()) {
    sout = svcencode(sfile.cap != 0 ? sfile.buf : "", key);
    if (sout == nullptr) return encoderesult::kNoMemory;
    return sout[0] != '\0' ? encoderesult::kOk : encoderesult::kTraced;
  }
  if (!streamstart(s, key)) return encoderesult::kTraced;
  spiece = static_cast<char*>(std::malloc(kPiece));
  sout = static_cast<char*>(std::malloc(streamroom(kPiece)));
  return spiece != nullptr && sout != nullptr ? encoderesult::kOk : encoderesult::kNoMemory;
}

// The output's one road, for the held text and the stream alike: open, write, commit.
// Returns the output's result, and the input's where a streamed input stopped on the way.
runresults deliver(const char* outpath, encodestream& s) {
  runresults r;
  // The output's same-file check may read a held input again, so it is closed only after.
  // A streamed text's output has its expected size reserved up front (a held one is small;
  // a pipe's size is not known).
  const auto size = static_cast<std::uint64_t>(input.status().st_size);
  const std::uint64_t expected = input.outgrown() && size > 0 ? expectedsize(size, key) : 0;
  r.output = gp.open(outpath, input.status(), input.fd(), stdoutready, expected);
  if (!input.outgrown()) r.input = input.finish();
  if (r.input != inputresult::kOk || r.output != outputresult::kOk) return r;
  if (input.outgrown())
    r = stream(s);
  else
    r.output = gp.write(sout, std::strlen(sout));
  if (r.input == inputresult::kOk && r.output == outputresult::kOk) r.output = gp.commit();
  return r;
}

// The reason m gives, for the line on standard error.
void writereason(const message& m, char* reason, std::size_t room) {
  if (m.reason == reasonform::kWords)
    std::snprintf(reason, room, "%s", m.words);
  else if (m.reason == reasonform::kOffset)
    std::snprintf(reason, room, m.words, static_cast<unsigned long long>(input.failure().nul));
  else if (m.result.from == side::kInput)
    std::snprintf(reason, room, "%s", std::strerror(input.failure().error));
  else if (m.result.from == side::kEncoder)
    std::snprintf(reason, room, "%s", std::strerror(ENOMEM));
  else
    gp.failure().reason(reason, room);
}

// The run's last step: the output released (what it could not remove named), the input
// closed, the buffers freed, and the first failure reported through the table.
int finish(const char* inpath, const char* outpath, const runresults& r) {
  gp.abandon();
  if (gp.leftover() != nullptr)
    errline().text("encode: cannot remove ").path(gp.leftover()).text("\n");
  input.close();  // given up: nothing of it is used
  std::free(sout);
  std::free(spiece);
  sout = spiece = nullptr;
  if (r.input == inputresult::kOk && r.encoder == encoderesult::kOk &&
      r.output == outputresult::kOk)
    return 0;
  const message* m = r.input != inputresult::kOk      ? messagefor(r.input)
                     : r.encoder != encoderesult::kOk ? messagefor(r.encoder)
                                                      : messagefor(r.output);
  // Every failure has a row; the one without a line is a failed standard output, which main
  // reports.
  if (m == nullptr || m->format == nullptr) return 1;
  // Static, not on the stack: the run's every call would otherwise start 16 KB further down,
  // on stack pages that each cost a fault.
  static char reason[outputfailure::kReasonRoom];
  writereason(*m, reason, sizeof reason);
  return report(m->format, m->path == namedpath::kInput ? inpath : outpath, reason);
}

}  // namespace

bool choosekernel() {
  const char* kernel = std::getenv("ENCODE_KERNEL");
  const kernelchoice choice = usekernel(kernel);
  if (choice != kernelchoice::kChosen) {
    textline refusal = errline();
    refusal.text("encode: ENCODE_KERNEL: ").path(kernel).text(": ");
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

int run(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  rkstring inpath(0, 0);
  rkstring outpath(0, 0);
  const char* const cantopen = messagefor(inputresult::kCantOpen)->format;
  if (!holdpaths(arg, inpath, outpath)) {
    // Too long for the strings: name the paths as given, never cut.
    if (!say(kEncrypting, arg)) return 1;
    if (!say("Output is %s.dnc\n", arg, std::strcspn(arg, "."))) return 1;
    return report(cantopen, arg, std::strerror(ENAMETOOLONG));
  }
  if (!say(kEncrypting, inpath.buf)) return 1;
  key = argc > 2 ? takekey(argv[2]) : ENCODE_DEFAULT_KEY;
  for (int i = 3; i < argc; ++i) errline().text("encode: ignored: ").path(argv[i]).text("\n");
  saydotfolder(inpath.buf, outpath.buf);
  if (!say(kOutputIs, outpath.buf)) return 1;

  // The messages are out before an open that may wait, so that a user who ends the wait
  // has seen them.
  if (inputfile::maywait(inpath.buf) && !stdoutready()) return 1;
  runresults r;
  r.input = input.open(inpath.buf);
  if (r.input == inputresult::kCantOpen && inpath.len == 0) {
    say(cantopen, inpath.buf);
    errline().text("usage: encode FILE [KEY]\nTry 'encode --help'.\n");
    return 1;
  }
  if (r.input == inputresult::kOk) r.input = input.readwhole(sfile, fbuf);
  encodestream s;
  if (r.input == inputresult::kOk) r.encoder = encode(s);
  if (r.input == inputresult::kOk && r.encoder == encoderesult::kOk) r = deliver(outpath.buf, s);
  return finish(inpath.buf, outpath.buf, r);
}
