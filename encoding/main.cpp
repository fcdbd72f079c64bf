// encode FILE [KEY]: encodes a text file into FILE's stem + ".dnc". encode --help and
// encode --version say what the tool is.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "encoding/console.h"
#include "encoding/output/pendingoutput.h"
#include "encoding/run.h"
#include "strings/rkstrings.h"

rkstring sfile(0, 0);  // the whole input text, or its start when the run streams
char fbuf[2560];       // one chunk of the input
FILE* fp;              // the input file
pendingoutput gp;      // the output file, until it is committed
char* sout;            // the encoded text, or one streamed piece of it
int key;               // the mask key

namespace {

// A size limit or a pipe without a reader becomes a failed write, reported, rather than a
// death by signal. (The output arms its own cleanup for the signals that end a run.)
bool setsignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  return sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The encoding's buffer (216 KB for the largest held text) and a stream's buffers come
  // from the heap rather than from mappings of their own, and what is freed stays in the
  // heap until the exit: a one-file run then spends no munmap (and no trim) on releasing
  // them. A refusal only costs that time, so the results are not looked at.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (!fillstandardfds() || !setsignals()) {
    errline().text("encode: cannot set up the standard streams and signals\n");
    return 1;
  }
  int status = 0;
  if (argc >= 2 && isoption(argv[1])) {
    answeroption(argv[1]);
  } else {
    if (!choosekernel()) return 1;
    status = run(argc, argv);
  }
  if (!stdoutready()) {
    textline line = errline();
    line.text("encode: cannot write to standard output");
    if (stdouterror() != 0) line.text(": ").text(std::strerror(stdouterror()));
    line.text("\n");
    return 1;
  }
  return status;
}
