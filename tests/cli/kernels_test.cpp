// End-to-end: the built encode binary on each kernel, chosen by ENCODE_KERNEL, in a scratch
// folder; and the names it refuses.
#include "encoding/kernels/kernels.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encode_internal.h"
#include "encoding/kernels/cpu.h"
#include "encoding/settings.h"
#include "tests/runtool.h"
#include "tests/scratchtest.h"

namespace {

class CliKernels : public scratchtest {
 protected:
  CliKernels() : scratchtest("encode-kernels") {}

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
  }

  // The names in the scratch folder.
  std::set<std::string> names() const {
    std::set<std::string> found;
    DIR* d = opendir(scratch_.dir.c_str());
    if (d == nullptr) return {"(cannot read the folder)"};
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") found.insert(e->d_name);
    closedir(d);
    return found;
  }

  // Runs encode in.txt with the given environment entries.
  runtool::runresult run(const std::vector<std::string>& env) {
    runtool::runoptions o;
    o.env = env;
    runtool::runresult r = runtool::run(scratch_.dir, scratch_.root, {"in.txt"}, o);
    EXPECT_EQ(r.setup, "") << "the tool was never started";
    return r;
  }
};

// A CPU feature hidden from a run through the C library, whose record of the CPU the tool
// reads: a CPU that lacks it, made real. None where the tool asks the CPU through the
// compiler's checks, which the C library's tunables do not reach.
struct hiding {
  const char* name;
  std::string env;   // "" for none
  unsigned feature;  // 0 for none
};
std::vector<hiding> hidings() {
  std::vector<hiding> all = {{"nothing hidden", "", 0}};
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
  all.push_back({"AVX2 hidden", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2", kAvx2});
  all.push_back({"AVX-512 F hidden", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F", kAvx512f});
#endif
  return all;
}

// Whether kernel k runs here with h hidden.
bool runswith(const encodekernel& k, const hiding& h) {
  return k.runshere() && (k.features & h.feature) == 0;
}

// The kernels that run here with h hidden, as the tool's message lists them.
std::string runninglist(const hiding& h) {
  std::string list;
  for (const encodekernel* k : allkernels())
    if (runswith(*k, h)) list += (list.empty() ? "" : ", ") + std::string(k->name);
  return list;
}

// The environment of a run on kernel name with h hidden.
std::vector<std::string> environment(const std::string& name, const hiding& h) {
  std::vector<std::string> env = {"ENCODE_KERNEL=" + name};
  if (!h.env.empty()) env.push_back(h.env);
  return env;
}

// Texts of length bytes, every byte but NUL.
std::string sometext(std::size_t length) {
  std::string text(length, ' ');
  unsigned x = 7;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(1 + (x >> 16) % 255);
  }
  return text;
}

// Each kernel that runs here (and the empty name: the fastest), also with a feature hidden
// from the run, writes the plain walk's encoding, byte for byte, of a text held whole, of
// the largest held one and of one streamed, with the same messages.
TEST_F(CliKernels, EveryKernelThatRunsHereWritesTheSameBytes) {
  for (std::size_t length : {std::size_t{1000}, std::size_t{65526}, std::size_t{300000}}) {
    const std::string text = sometext(length);
    char* plain = svcencodeplain(text.c_str(), ENCODE_DEFAULT_KEY);
    ASSERT_NE(plain, nullptr);
    const std::string want = plain;
    svcfree(plain);
    write("in.txt", text);
    for (const hiding& h : hidings()) {
      std::vector<std::string> chosen = {""};
      for (const encodekernel* k : allkernels())
        if (runswith(*k, h)) chosen.push_back(k->name);
      for (const std::string& name : chosen) {
        SCOPED_TRACE("ENCODE_KERNEL=" + name + ", " + h.name + ", " + std::to_string(length) +
                     " bytes");
        ASSERT_TRUE(unlink(at("in.dnc").c_str()) == 0 || errno == ENOENT);
        const runtool::runresult r = run(environment(name, h));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Encrypting in.txt\nOutput is in.dnc\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(runtool::readfile(at("in.dnc")) == want);
      }
    }
  }
}

// A name that is no kernel of the binary, and a kernel whose instructions the CPU lacks
// (here, or with a feature hidden), are refused before anything is written: one line on
// standard error, status 1, nothing on standard output, no output made and an old one kept.
TEST_F(CliKernels, RefusedNamesWriteNothing) {
  struct testcase {
    std::string name;
    std::vector<std::string> env;
    std::string err;
  };
  const hiding none = hidings()[0];
  const std::string unknown = ": no such kernel; this CPU runs " + runninglist(none);
  std::vector<testcase> cases = {
      {"unknown", {"ENCODE_KERNEL=avx3"}, "avx3" + unknown},
      {"capitals", {"ENCODE_KERNEL=GENERIC"}, "GENERIC" + unknown},
      {"space", {"ENCODE_KERNEL=generic "}, "generic " + unknown},
  };
  bool lacking = false;
  for (const hiding& h : hidings()) {
    for (const encodekernel* k : allkernels()) {
      if (runswith(*k, h)) continue;
      cases.push_back(
          {std::string(k->name) + ", " + h.name, environment(k->name, h),
           std::string(k->name) + ": not run by this CPU; this CPU runs " + runninglist(h)});
      lacking = true;
    }
  }
  for (const testcase& c : cases) {
    for (bool old : {false, true}) {
      SCOPED_TRACE(c.name + (old ? ", over an old output" : ", no old output"));
      write("in.txt", "some text");
      if (old) {
        write("in.dnc", "the old output");
      } else {
        ASSERT_TRUE(unlink(at("in.dnc").c_str()) == 0 || errno == ENOENT);
      }
      const std::set<std::string> before = names();
      const runtool::runresult r = run(c.env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "encode: ENCODE_KERNEL: " + c.err + "\n");
      EXPECT_EQ(names(), before);
      EXPECT_EQ(runtool::readfile(at("in.dnc")), old ? "the old output" : "");
    }
  }
  if (!lacking)
    GTEST_SKIP() << "every kernel runs here and no feature can be hidden from a run (the CPU "
                    "checks are the compiler's, which the C library's tunables do not reach): "
                    "only the names that are no kernel were refused";
}

}  // namespace
