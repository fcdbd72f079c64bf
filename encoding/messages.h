// The driver's table of messages: for each failing result of each side (the input, the
// encoder, the output), its line on standard output, the path it names, and the reason on
// standard error. The README's table of messages and the man page's MESSAGES show the same.
#ifndef ENCODING_MESSAGES_H
#define ENCODING_MESSAGES_H

#include "encoding/encode.h"
#include "encoding/input/inputfile.h"
#include "encoding/key.h"
#include "encoding/output/failure.h"

// The two lines every run prints first, each with its path.
constexpr const char* kEncrypting = "Encrypting %s\n";
constexpr const char* kOutputIs = "Output is %s\n";

// What standard error says, before the second line, of an input path whose first dot stands
// in a folder of it: encode: WORDS "FOLDER": OUTPUT.
constexpr const char* kDotFolderWords =
    "the output's name ends at the first dot, in the folder part";

// What standard error says of a key read as form, in the line
// encode: KEY "TEXT" WORDS: read as KEY; null for a number, which says nothing.
constexpr const char* keyremark(keyform form) {
  switch (form) {
    case keyform::kNoNumber:
      return "is not a number";
    case keyform::kPartly:
      return "is not wholly a number";
    case keyform::kOutOfRange:
      return "is out of range";
    case keyform::kNumber:
      break;
  }
  return nullptr;
}

// The side a result comes from.
enum class side { kInput, kEncoder, kOutput };

// One side's result, as the table is keyed: made from any of the three result enums.
struct sideresult {
  side from;
  int value;  // the result's value in its side's enum
  constexpr sideresult(inputresult r) : from(side::kInput), value(static_cast<int>(r)) {}
  constexpr sideresult(encoderesult r) : from(side::kEncoder), value(static_cast<int>(r)) {}
  constexpr sideresult(outputresult r) : from(side::kOutput), value(static_cast<int>(r)) {}
  constexpr bool operator==(const sideresult& o) const {
    return from == o.from && value == o.value;
  }
};

// The path a message names: the input's as given, or the output's as derived.
enum class namedpath { kInput, kOutput };

// What the line on standard error says after "encode: PATH: ".
enum class reasonform {
  kWords,   // the row's words
  kOffset,  // the row's words, with the first NUL byte's offset (from 0) for their %llu
  kSystem,  // the system's words for the side's error: strerror of the input's errno; of
            // ENOMEM for the encoder; the output's call, then strerror of its errno
};

struct message {
  sideresult result;
  const char* format;  // the line on standard output, %s the path; null for none (standard
                       // output itself failed, which the driver says on standard error)
  namedpath path;
  reasonform reason;
  const char* words;  // kWords and kOffset: the reason; else null
};

// Every failing result of every side, once; a side's kOk has no row, as it is no failure.
// Every failure ends with status 1.
inline constexpr message kMessages[] = {
    {inputresult::kCantOpen, "Can't Open %s\n", namedpath::kInput, reasonform::kSystem, nullptr},
    {inputresult::kCantRead, "Can't Read %s\n", namedpath::kInput, reasonform::kSystem, nullptr},
    {inputresult::kChanged, "Can't Read %s\n", namedpath::kInput, reasonform::kWords,
     "changed while it was read"},
    {inputresult::kNotText, "Not Text %s\n", namedpath::kInput, reasonform::kOffset,
     "a NUL byte at offset %llu"},
    {encoderesult::kTraced, "Can't Encode %s\n", namedpath::kInput, reasonform::kWords,
     "a tracer is attached"},
    {encoderesult::kNoMemory, "Can't Encode %s\n", namedpath::kInput, reasonform::kSystem, nullptr},
    {outputresult::kSameFile, "Same File %s\n", namedpath::kOutput, reasonform::kWords,
     "is the input file"},
    {outputresult::kCantOpen, "Can't Open %s\n", namedpath::kOutput, reasonform::kSystem, nullptr},
    {outputresult::kCantWrite, "Can't Write %s\n", namedpath::kOutput, reasonform::kSystem,
     nullptr},
    {outputresult::kCantSync, "Can't Sync %s\n", namedpath::kOutput, reasonform::kSystem, nullptr},
    {outputresult::kHeld, nullptr, namedpath::kOutput, reasonform::kWords, nullptr},
};

// The row of r; null for a side's kOk.
constexpr const message* messagefor(sideresult r) {
  for (const message& m : kMessages)
    if (m.result == r) return &m;
  return nullptr;
}

#endif
