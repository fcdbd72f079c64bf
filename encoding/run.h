// The run of encode FILE [KEY] from the arguments to the status: the paths and the key, the
// input, the encoder, the output's one road, and the report of the first failure.
#ifndef ENCODING_RUN_H
#define ENCODING_RUN_H

#include <cstdio>

#include "encoding/output/pendingoutput.h"
#include "strings/rkstrings.h"

// The system's globals, which main.cpp defines and the run works through.
extern rkstring sfile;    // the whole input text, or its start when the run streams
extern char fbuf[2560];   // one chunk of the input
extern std::FILE* fp;     // the input file
extern pendingoutput gp;  // the output file, until it is committed
extern char* sout;        // the encoded text, or one streamed piece of it
extern int key;           // the mask key

// A testing aid: ENCODE_KERNEL names the kernel of the whole run (unset or empty: the
// fastest). False when the name is refused, said on standard error: the run ends before
// anything is written.
bool choosekernel();

// Encodes the file argv[1] under the key argv[2] (else ENCODE_DEFAULT_KEY) into the file
// named by argv[1] up to its first dot plus ".dnc"; further arguments are said ignored.
// Returns the status: 0 when the output is committed, 1 on any failure, whose message and
// reason are said on standard output and standard error (a failed standard output is left
// for main to say). argc may be 1: the empty path, refused with the usage.
int run(int argc, char** argv);

#endif
