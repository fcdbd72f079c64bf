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

const std::string kLong(70000, 'p');  // a name far past what a path may be
const char kUsage[] = "usage: encode FILE [KEY]\nTry 'encode --help'.\n";

std::vector<failurecase> table() {
  return {
      {"success", {"x.txt", "42"}, "text\n", nullptr, "", "", false, 0},
      // What the key's reading left out is said on standard error; the run succeeds, key 0.
      {"key_not_a_number",
       {"x.txt", "b.txt", "c.txt"},
       "text\n",
       nullptr,
       "",
       "encode: KEY \"b.txt\" is not a number: read as 0\nencode: ignored: c.txt\n",
       false,
       0},
      {"largest", {"big.txt"}, std::string(kMaxPushLength, 'x'), nullptr, "", "", false, 0},
      {"streamed", {"big.txt"}, std::string(3000000, 'x'), nullptr, "", "", false, 0},
      // Without FILE (or with an empty one) standard error says the usage and where to read
      // more.
      {"no_file", {}, kAbsent, nullptr, "Can't Open \n", kUsage},
      {"empty_name", {""}, kAbsent, nullptr, "Can't Open \n", kUsage},
      {"empty_name_with_a_key", {"", "7"}, kAbsent, nullptr, "Can't Open \n", kUsage},
      {"missing_input",
       {"absent.txt"},
       kAbsent,
       nullptr,
       "Can't Open absent.txt\n",
       "encode: absent.txt: No such file or directory\n"},
      {"path_too_long",
       {kLong + ".txt"},
       kAbsent,
       nullptr,
       "Can't Open " + kLong + ".txt\n",
       "encode: " + kLong + ".txt: File name too long\n"},
      {"folder_as_input",
       {"folder"},
       kFolder,
       nullptr,
       "Can't Read folder\n",
       "encode: folder: Is a directory\n"},
      // Appended to before its one read (after the status that sized it), by the supervisor;
      // its times a day back, so that the change shows where the clock ticks coarsely.
      {"changed_while_read",
       {"x.txt"},
       "text\n",
       [](const std::string& folder, runtool::runoptions& o) {
         const struct timespec past[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
         o.hookpath = folder + "/x.txt";
         o.hooknth = 1;
         o.hook = [path = o.hookpath] { std::ofstream(path, std::ios::app) << "more\n"; };
         return utimensat(AT_FDCWD, o.hookpath.c_str(), past, 0) == 0;
       },
       "Can't Read x.txt\n",
       "encode: x.txt: changed while it was read\n",
       true,
       1,
       true,
       false},
      {"nul_byte",
       {"nul.txt"},
       std::string("line one\nline\0two\n", 18),
       nullptr,
       "Not Text nul.txt\n",
       "encode: nul.txt: a NUL byte at offset 13\n"},
      // Past the string's limit, found while streaming.
      {"nul_streamed",
       {"big.txt"},
       std::string(3 << 20, 'x') + '\0' + "after",
       nullptr,
       "Not Text big.txt\n",
       "encode: big.txt: a NUL byte at offset 3145728\n"},
      {"traced",
       {"t.txt"},
       "text\n",
       [](const std::string&, runtool::runoptions& o) {
         o.traced = true;
         return true;
       },
       "Can't Encode t.txt\n",
       "encode: t.txt: a tracer is attached\n",
       true,
       1,
       true,
       false},
      {"same_file",
       {"x.dnc"},
       "text\n",
       nullptr,
       "Same File x.dnc\n",
       "encode: x.dnc: is the input file\n"},
      {"output_a_folder",
       {"busy.txt"},
       "text\n",
       [](const std::string& folder, runtool::runoptions&) {
         return mkdir((folder + "/busy.dnc").c_str(), 0755) == 0;
       },
       "Can't Open busy.dnc\n",
       "encode: busy.dnc: open: Is a directory\n"},
      {"full_disk",
       {"full.txt"},
       "text\n",
       [](const std::string& folder, runtool::runoptions&) {
         return symlink("/dev/full", (folder + "/full.dnc").c_str()) == 0;
       },
       "Can't Write full.dnc\n",
       "encode: full.dnc: write: No space left on device\n"},
      // A file-size limit below the encoding's size: the write fails part way.
      {"size_limit",
       {"limit.txt"},
       std::string(3000, 'q'),
       [](const std::string&, runtool::runoptions& o) {
         o.fsize = 4096;
         return true;
       },
       "Can't Write limit.dnc\n",
       "encode: limit.dnc: write: File too large\n",
       true,
       1,
       true,
       false},
      // The second sync, of the folder after the rename, fails: the new output is in place.
      {"folder_sync_fails",
       {"x.txt"},
       "text\n",
       [](const std::string&, runtool::runoptions& o) {
         o.failnrs = {SYS_fsync, SYS_fdatasync};
         o.failnth = 2;
         return true;
       },
       "Can't Sync x.dnc\n",
       "encode: x.dnc: fsync: Input/output error\n",
       false,
       1,
       true,
       false},
      // On the named road, a NUL found while streaming, and the new file's removal refused.
      {"cannot_remove",
       {"x.txt"},
       std::string(300000, 'x') + '\0',
       [](const std::string&, runtool::runoptions& o) {
         o.notmpfile = true;
         o.failnrs = {SYS_unlinkat};
         return true;
       },
       "Not Text x.txt\n",
       "encode: cannot remove .x.dnc.encode-XXXXXX\nencode: x.txt: a NUL byte at offset 300000\n",
       true,
       1,
       true,
       false},
      {"unknown_kernel",
       {"x.txt"},
       kAbsent,
       [](const std::string&, runtool::runoptions& o) {
         o.env = {"ENCODE_KERNEL=avx3"};
         return true;
       },
       "",
       "encode: ENCODE_KERNEL: avx3: no such kernel; this CPU runs " + kernelshere() + "\n",
       true,
       1,
       false,
       false},
  };
}

}  // namespace

const std::vector<failurecase>& all() {
  static const std::vector<failurecase> kCases = table();
  return kCases;
}

const failurecase& find(const std::string& name) {
  for (const failurecase& c : all())
    if (name == c.name) return c;
  ADD_FAILURE() << "no failure case named " << name;
  return all().front();
}

bool make(const failurecase& c, const std::string& folder, runtool::runoptions& o) {
  if (c.input == kFolder) {
    if (mkdir((folder + "/" + c.args[0]).c_str(), 0755) != 0) return false;
  } else if (c.input != kAbsent && !runtool::writefile(folder + "/" + c.args[0], c.input)) {
    return false;
  }
  return !c.make || c.make(folder, o);
}

std::string output(const failurecase& c) {
  const std::string in = c.args.empty() ? "" : c.args[0];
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
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t from = at + mark.size();
    std::size_t n = 0;
    while (n < 6 && from + n < text.size() &&
           std::isalnum(static_cast<unsigned char>(text[from + n])))
      ++n;
    if (n == 6) text.replace(from, 6, "XXXXXX");
  }
  return text;
}

}  // namespace failurecases
