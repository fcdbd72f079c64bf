#include "tests/failurecases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>

#include "encoding/kernels/kernels.h"
#include "strings/rkstrings.h"

namespace failurecases {

// The leading control byte keeps this marker apart from the text inputs, since make() tells them
// apart by content. It is written in octal because a hex escape would take the following "ab" as
// more digits.
const char kAbsent[] = "\001absent";
const char kFolder[] = "\001folder";

namespace {

// "generic, avx2": the kernels this CPU runs, as the refusal of ENCODE_KERNEL lists them.
std::string kernelshere() {
  std::string names;
  for (const encodekernel* k : allkernels())
    if (k->runshere()) names += (names.empty() ? "" : ", ") + std::string(k->name);
  return names;
}

// Past the 4096 bytes Linux allows a path, yet under the 131072 it allows one argument, so the
// command starts and meets the error itself. Built during static initialization, so all() must not
// be called before that is done.
const std::string kLong(70000, 'p');  // a name far past what a path may be
const char kUsage[] = "usage: encode FILE [KEY]\nTry 'encode --help'.\n";

std::vector<failurecase> table() {
  return {
      failurecase("success").arguments({"x.txt", "42"}).reads("text\n").succeeds(),
      // What the key's reading left out is said on standard error; the run succeeds, key 0.
      failurecase("key_not_a_number")
          .arguments({"x.txt", "b.txt", "c.txt"})
          .reads("text\n")
          .reason("encode: KEY \"b.txt\" is not a number: read as 0\nencode: ignored: c.txt\n")
          .succeeds(),
      failurecase("largest")
          .arguments({"big.txt"})
          .reads(std::string(kMaxPushLength, 'x'))
          .succeeds(),
      failurecase("streamed").arguments({"big.txt"}).reads(std::string(3000000, 'x')).succeeds(),
      // Without FILE (or with an empty one) standard error says the usage and where to read
      // more.
      failurecase("no_file").arguments({}).line("Can't Open \n").reason(kUsage),
      failurecase("empty_name").arguments({""}).line("Can't Open \n").reason(kUsage),
      failurecase("empty_name_with_a_key")
          .arguments({"", "7"})
          .line("Can't Open \n")
          .reason(kUsage),
      failurecase("missing_input")
          .arguments({"absent.txt"})
          .line("Can't Open absent.txt\n")
          .reason("encode: absent.txt: No such file or directory\n"),
      failurecase("path_too_long")
          .arguments({kLong + ".txt"})
          .line("Can't Open " + kLong + ".txt\n")
          .reason("encode: " + kLong + ".txt: File name too long\n"),
      failurecase("folder_as_input")
          .arguments({"folder"})
          .reads(kFolder)
          .line("Can't Read folder\n")
          .reason("encode: folder: Is a directory\n"),
      // Appended to before its one read (after the status that sized it), by the supervisor;
      // its times a day back, so that the change shows where the clock ticks coarsely.
      failurecase("changed_while_read")
          .arguments({"x.txt"})
          .reads("text\n")
          .setup([](const std::string& folder, runtool::runoptions& o) {
            const struct timespec past[2] = {{time(nullptr) - 86400, 0},
                                             {time(nullptr) - 86400, 0}};
            o.hookpath = folder + "/x.txt";
            o.hooknth = 1;
            o.hook = [path = o.hookpath] { std::ofstream(path, std::ios::app) << "more\n"; };
            return utimensat(AT_FDCWD, o.hookpath.c_str(), past, 0) == 0;
          })
          .line("Can't Read x.txt\n")
          .reason("encode: x.txt: changed while it was read\n")
          .needsrunner(),
      failurecase("nul_byte")
          .arguments({"nul.txt"})
          .reads(std::string("line one\nline\0two\n", 18))
          .line("Not Text nul.txt\n")
          .reason("encode: nul.txt: a NUL byte at offset 13\n"),
      // Past the string's limit, found while streaming.
      failurecase("nul_streamed")
          .arguments({"big.txt"})
          .reads(std::string(3 << 20, 'x') + '\0' + "after")
          .line("Not Text big.txt\n")
          .reason("encode: big.txt: a NUL byte at offset 3145728\n"),
      failurecase("traced")
          .arguments({"t.txt"})
          .reads("text\n")
          .setup([](const std::string&, runtool::runoptions& o) {
            o.traced = true;
            return true;
          })
          .line("Can't Encode t.txt\n")
          .reason("encode: t.txt: a tracer is attached\n")
          .needsrunner(),
      failurecase("same_file")
          .arguments({"x.dnc"})
          .reads("text\n")
          .line("Same File x.dnc\n")
          .reason("encode: x.dnc: is the input file\n"),
      failurecase("output_a_folder")
          .arguments({"busy.txt"})
          .reads("text\n")
          .setup([](const std::string& folder, runtool::runoptions&) {
            return mkdir((folder + "/busy.dnc").c_str(), 0755) == 0;
          })
          .line("Can't Open busy.dnc\n")
          .reason("encode: busy.dnc: open: Is a directory\n"),
      failurecase("full_disk")
          .arguments({"full.txt"})
          .reads("text\n")
          .setup([](const std::string& folder, runtool::runoptions&) {
            return symlink("/dev/full", (folder + "/full.dnc").c_str()) == 0;
          })
          .line("Can't Write full.dnc\n")
          .reason("encode: full.dnc: write: No space left on device\n"),
      // A file-size limit below the encoding's size: the write fails part way.
      failurecase("size_limit")
          .arguments({"limit.txt"})
          .reads(std::string(3000, 'q'))
          .setup([](const std::string&, runtool::runoptions& o) {
            o.fsize = 4096;
            return true;
          })
          .line("Can't Write limit.dnc\n")
          .reason("encode: limit.dnc: write: File too large\n")
          .needsrunner(),
      // The second sync, of the folder after the rename, fails: the new output is in place.
      failurecase("folder_sync_fails")
          .arguments({"x.txt"})
          .reads("text\n")
          .setup([](const std::string&, runtool::runoptions& o) {
            o.failnrs = {SYS_fsync, SYS_fdatasync};
            o.failnth = 2;
            return true;
          })
          .line("Can't Sync x.dnc\n")
          .reason("encode: x.dnc: fsync: Input/output error\n")
          .oldreplaced()
          .needsrunner(),
      // On the named road, a NUL found while streaming, and the new file's removal refused.
      failurecase("cannot_remove")
          .arguments({"x.txt"})
          .reads(std::string(300000, 'x') + '\0')
          .setup([](const std::string&, runtool::runoptions& o) {
            o.notmpfile = true;
            o.failnrs = {SYS_unlinkat};
            return true;
          })
          .line("Not Text x.txt\n")
          .reason("encode: cannot remove .x.dnc.encode-XXXXXX\nencode: x.txt: a NUL byte at offset "
                  "300000\n")
          .needsrunner(),
      failurecase("unknown_kernel")
          .arguments({"x.txt"})
          .setup([](const std::string&, runtool::runoptions& o) {
            o.env = {"ENCODE_KERNEL=avx3"};
            return true;
          })
          .reason("encode: ENCODE_KERNEL: avx3: no such kernel; this CPU runs " + kernelshere() +
                  "\n")
          .noprogress()
          .needsrunner(),
  };
}

}  // namespace

const std::vector<failurecase>& all() {
  // Built at the first call and kept to the end of the program, so references from all() and
  // find() stay valid.
  static const std::vector<failurecase> kCases = table();
  return kCases;
}

const failurecase& find(const std::string& name) {
  for (const failurecase& c : all())
    if (name == c.name) return c;
  // Not fatal, so a reference can still be returned: the caller goes on with the "success" row
  // while the test is already marked failed.
  ADD_FAILURE() << "no failure case named " << name;
  return all().front();
}

// The input comes first because a row's own step may work on it: changed_while_read sets the times
// of the x.txt written here. A row without arguments must use kAbsent, as the other inputs read
// args[0].
bool make(const failurecase& c, const std::string& folder, runtool::runoptions& o) {
  if (c.input == kFolder) {
    if (mkdir((folder + "/" + c.args[0]).c_str(), 0755) != 0) return false;
  } else if (c.input != kAbsent && !runtool::writefile(folder + "/" + c.args[0], c.input)) {
    return false;
  }
  // An empty function counts as success and leaves o as the caller passed it.
  return !c.make || c.make(folder, o);
}

std::string output(const failurecase& c) {
  const std::string in = c.args.empty() ? "" : c.args[0];
  // Without a dot, find() gives npos and the whole name is kept: "folder" gives "folder.dnc".
  // "x.dnc" gives itself, which is what same_file relies on.
  return in.substr(0, in.find('.')) + ".dnc";
}

std::string progress(const std::string& in, const std::string& out) {
  return "Encrypting " + in + "\nOutput is " + out + "\n";
}

std::string stdoutof(const failurecase& c) {
  if (!c.progress) return c.out;
  return progress(c.args.empty() ? "" : c.args[0], output(c)) + c.out;
}

std::string masked(std::string text) {
  const std::string mark = ".dnc.encode-";
  // The replacement is as long as what it replaces, so positions stay valid and the search can go
  // on from at + 1. In ".x.dnc.encode-a1B2c3" the mark is found at 2 and the letters start at 14.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t from = at + mark.size();
    std::size_t n = 0;
    while (n < 6 && from + n < text.size() &&
           std::isalnum(static_cast<unsigned char>(text[from + n])))
      ++n;
    // A shorter run of letters and digits is left as it is, so a malformed name still shows up as
    // a mismatch.
    if (n == 6) text.replace(from, 6, "XXXXXX");
  }
  return text;
}

}  // namespace failurecases
