// The input file: opened once, read whole into the string or a piece at a time, and checked
// at its end to be the file it was at its open. Never prints; every step returns a result.
#ifndef ENCODING_INPUT_INPUTFILE_H
#define ENCODING_INPUT_INPUTFILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "strings/rkstrings.h"

// What became of a step of the input.
enum class inputresult {
  kOk,        // the step succeeded
  kCantOpen,  // the input could not be opened (failure().error says why)
  kCantRead,  // a read, its fstat or its close failed, or there was no memory to hold the
              // text (failure().error says why)
  kNotText,   // the input holds a NUL byte, at failure().nul
  kChanged,   // the file changed while it was read: its size, its times, or the bytes read
};

// Why the last failed step failed.
struct inputfailure {
  int error = 0;          // kCantOpen, kCantRead: the errno of the call that failed
  std::uint64_t nul = 0;  // kNotText: the offset of the first NUL byte, counted from 0
};

// The text grows by chunks of at most this many bytes, each read into the caller's chunk
// buffer (the driver's fbuf) and pushed onto the string as a text: the buffer holds one
// chunk and its terminator.
constexpr std::size_t kChunk = 2558;

// The reads of an input that keeps the run waiting (a pipe, a FIFO): the caller's clock,
// which redraws its progress line while nothing comes.
class inputclock {
 public:
  // Milliseconds a read may wait for data before it calls tick (0: tick if nothing is there
  // now; -1: wait for data with no limit, never tick).
  virtual int waitms() const = 0;
  // Called each time such a wait ran out with nothing to read; the read then waits again.
  virtual void tick() = 0;

 protected:
  ~inputclock() = default;
};

// One input, from its open to its close. Steps: open; readwhole; while outgrown(), readpiece
// until it gives 0 bytes, or close at any point (safe to repeat; the destructor runs it).
// readpiece may also follow open directly, to read the input a piece at a time from its
// start. The input is read to its end only once: readwhole and readpiece check it at its end
// (unchanged); readpiece then closes it, and after readwhole the caller does (finish). After
// a failed step, only close is left. Messages are the caller's: failure() says why.
class inputfile {
 public:
  // file is the caller's stream of the input (the driver's fp): open sets it, close sets it
  // back to null. It must outlive this object.
  explicit inputfile(std::FILE*& file) : file_(file) {}
  inputfile(const inputfile&) = delete;
  inputfile& operator=(const inputfile&) = delete;
  ~inputfile() { close(); }

  // True unless path names a regular file, which opens at once: an open of anything else (a
  // FIFO that nobody writes) may wait for a writer, so the caller shows its messages first.
  // Also true when path cannot be looked up: its open says why.
  static bool maywait(const char* path);

  // Opens `path` for reading and takes its status. A regular file is read through a buffer
  // of 64 KiB (or the C library's, if it refuses that: more reads, the same bytes); anything
  // else unbuffered, so that readpiece takes its data as it comes.
  //
  // Returns: kOk. Errors: kCantOpen (nothing is held); kCantRead (the stream is open: close
  // it).
  inputresult open(const char* path);

  // Appends the input to `text` until its end, then checks it (unchanged) and leaves it open
  // until finish, so that the output's same-file check can read it again through fd(); or,
  // when the text would grow past 65,526 bytes, the bytes that did not fit wait in `chunk`
  // (pending() bytes), the input stays open, and outgrown() is true. A regular file that fits
  // is read in one read, straight into `text`'s buffer; anything else, or a file found to
  // have another size than its status says, a chunk at a time through `chunk` (kChunk + 1
  // bytes).
  //
  // Returns: kOk. Errors: kNotText (`text` holds what it held before and the chunks before
  // the one with the NUL), kCantRead, kChanged.
  inputresult readwhole(rkstring& text, char* chunk);

  // Closes an input that readwhole read to its end: kOk, or kCantRead when the close fails.
  // kOk also when it is already closed.
  inputresult finish();

  // True when readwhole stopped because the text outgrew the string: the rest is streamed.
  bool outgrown() const { return pending_ != 0; }

  // The bytes of the chunk that did not fit the text, waiting in readwhole's chunk; 0 when
  // the text holds the whole input.
  std::size_t pending() const { return pending_; }

  // Reads the next piece of up to `room` bytes into `piece` and sets `n` to its length. A
  // regular file is read in whole pieces; anything else as its data comes, asking `clock`
  // how long to wait and ticking it each time a wait runs out.
  //
  // Returns: kOk; with `n` == 0, the input is at its end, found unchanged, and closed.
  // Errors: kNotText, kCantRead, kChanged.
  inputresult readpiece(char* piece, std::size_t room, inputclock& clock, std::size_t& n);

  // Whether the open input is still what it was at its open. A regular file must keep its
  // size and its modification and change times (a rename over its path, a chmod or a new
  // hard link move the change time), and have given as many bytes as its size, or the text
  // read may be one it never held whole. A file whose size the kernel does not report (of
  // /proc or /sys), a pipe, a FIFO or a device is taken as it comes.
  //
  // Returns: kOk. Errors: kChanged; kCantRead (its fstat failed).
  inputresult unchanged();

  // Closes the input if it is open, ignoring the close's result: what was read is not used.
  void close();

  // The open input's descriptor; -1 when it is closed.
  int fd() const { return file_ != nullptr ? fileno(file_) : -1; }

  // The input's status at its open (all zero before it).
  const struct stat& status() const { return opened_; }

  // The bytes read so far and found free of NUL (readpiece's pieces included).
  std::uint64_t bytesread() const { return read_; }

  // Why the last failed step failed.
  const inputfailure& failure() const { return failure_; }

 private:
  static constexpr std::size_t kReadBuffer = std::size_t{1} << 16;

  std::FILE*& file_;          // the open input, or null; the caller's variable
  struct stat opened_ {};     // the input's status, taken at its open
  std::uint64_t read_ = 0;    // bytes read so far, all free of NUL
  std::size_t pending_ = 0;   // bytes of the chunk that outgrew the text, waiting in it; 0 when
                              // the text holds all that was read
  inputfailure failure_;      // why the last failed step failed
  char buffer_[kReadBuffer];  // the stream's buffer for a regular file, while it is open

  bool textread(const char* data, std::size_t n);
  inputresult readchunks(rkstring& text, char* chunk);
  inputresult readerror(int error);
  inputresult end();
  inputresult waitpiece(char* piece, std::size_t room, inputclock& clock, ssize_t& got);
};

#endif
