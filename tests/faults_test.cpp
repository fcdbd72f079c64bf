// Faults made real: every run of the tool below is checked against one invariant. Either it
// succeeded (status 0, the two progress lines, the output holding exactly the encoding), or
// it failed (status 1 with one of its messages, or the standard-output line on stderr) and
// the output path is exactly as it was: absent, or the old bytes, a symlink still the same
// symlink with its target unchanged. Other hard links keep the old bytes. No temporary file
// is left behind, except after SIGKILL. No death by any signal but the one a test sends.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "encoding/encode.h"
#include "strings/rkstrings.h"
#include "tests/runtool.h"
#include "tests/sanitized.h"

namespace {

using runtool::Options;
using runtool::Result;
using runtool::Stdout;

const char kStdoutFailed[] = "encode: cannot write to standard output\n";

std::string encoding(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  std::string s = out != nullptr ? out : "";
  svcfree(out);
  return s;
}

const std::string& largest() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < kMaxPushLength; ++i) t += "line " + std::to_string(i) + " of text\n";
    t.resize(kMaxPushLength);
    return t;
  }();
  return text;
}

// A few hundred KB: past the string's limit, so that the run streams.
const std::string& streamedtext() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 300000; ++i) t += "streamed line " + std::to_string(i) + "\n";
    return t;
  }();
  return text;
}

const char kSmall[] = "a small letter\n";

// The inputs a scenario runs on: a small one, the largest held whole, and a streamed one.
const std::string& sample(int size) {
  static const std::string small = kSmall;
  return size == 0 ? small : size == 1 ? largest() : streamedtext();
}

// What a path holds, as far as a run may change it.
struct State {
  enum Kind { kAbsent, kFile, kLink, kOther } kind = kAbsent;
  std::string link;   // a symlink's text
  bool target = false;  // a symlink's target exists and is a regular file
  std::string bytes;  // the file's bytes, or the symlink target's
  mode_t mode = 0;    // the file's permission bits, or the symlink target's

  bool operator==(const State& o) const {
    return kind == o.kind && link == o.link && target == o.target && bytes == o.bytes &&
           mode == o.mode;
  }
};

State snapshot(const std::string& path) {
  State s;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return s;
  s.kind = S_ISREG(st.st_mode) ? State::kFile : S_ISLNK(st.st_mode) ? State::kLink : State::kOther;
  if (s.kind == State::kLink) {
    char text[4096];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    s.link.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    s.target = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (s.kind == State::kFile || s.target) {
    s.bytes = runtool::readfile(path);
    s.mode = st.st_mode & 07777;
  }
  return s;
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

void writefile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// One run to check: what the output looked like before, and what it may look like after.
struct Expectation {
  std::string input, output;         // as given on the command line, relative to the folder
  std::vector<std::string> folders;  // where a temporary file could appear
  std::vector<std::string> links;    // other hard links of the old output
  std::vector<std::string> encodings;  // what a successful run may leave (concurrent runs: several)
  mode_t newmode = 0644;             // the bits a new output gets
  std::string want = "ok";           // "ok", a message, or "" for anything the invariant allows
  bool large = false;                // the input is the largest text
};

// A set-up step that must work wherever its scenario can run: a failure is the test's.
bool did(bool ok, const char* step) {
  if (!ok) ADD_FAILURE() << "set-up step failed: " << step << ": " << std::strerror(errno);
  return ok;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.make("encode-faults"));  // open to all: a run may be another user's
    root_ = scratch_.root;
    dir_ = scratch_.dir;
  }
  void TearDown() override {
    umount2(at("mnt").c_str(), MNT_DETACH);  // a tmpfs of a scenario, when there was one
    EXPECT_TRUE(scratch_.remove());
  }

  // x.txt holding text, and what "encode x.txt KEY" should give for it.
  Expectation plain(const std::string& text, int key = 5) {
    writefile(at("x.txt"), text);
    Expectation e;
    e.input = "x.txt";
    e.output = "x.dnc";
    e.folders = {"."};
    e.encodings = {encoding(text, key)};
    e.large = text.size() > 100;
    return e;
  }

public:
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Says why a scenario cannot be made here; returns false, for its setup to return.
  bool impossible(const char* why) {
    impossible_ = why;
    return false;
  }

 protected:
  Result run(const std::vector<std::string>& args, const Options& o = {}) {
    return runtool::run(dir_, root_, args, o);
  }

  // Puts back the output a sweep starts each run from: none (0), an old file (1), or an old
  // file behind a symlink (2).
  void resetoutput(int old) {
    unlink(at("x.dnc").c_str());
    unlink(at("target.dnc").c_str());
    if (old == 1) writefile(at("x.dnc"), "old output\n");
    if (old == 2) {
      writefile(at("target.dnc"), "old output\n");
      ASSERT_EQ(symlink("target.dnc", at("x.dnc").c_str()), 0);
    }
  }

  // Takes the state before a run; check() compares the state after it.
  void before(const Expectation& e) {
    state_ = snapshot(at(e.output));
    old_.clear();
    for (const std::string& l : e.links) old_[l] = runtool::readfile(at(l));
    listed_.clear();
    for (const std::string& f : e.folders) listed_[f] = entries(at(f));
  }

  // The invariant. sent is the signal the test sent (0 for none). Returns the outcome
  // ("ok", the message, or "killed by N"), for the tallies.
  std::string check(const Expectation& e, const Result& r, int sent = 0) {
    if (!r.setup.empty()) {
      ADD_FAILURE() << "the tool was never started: " << r.setup;
      return "set-up failed";
    }
    const std::string progress = "Encrypting " + e.input + "\nOutput is " + e.output + "\n";
    const State after = snapshot(at(e.output));
    std::string outcome;
    bool committed = false;
    std::string leftover;
    if (r.signal != 0) {
      EXPECT_EQ(r.signal, sent) << "died of a signal the test did not send";
      outcome = "killed by " + std::to_string(r.signal);
      committed = !(after == state_);
    } else if (r.status == 0) {
      outcome = "ok";
      EXPECT_EQ(r.out, progress);
      EXPECT_EQ(r.err, "");
      committed = true;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string prefix = "encode: cannot remove ";
      std::string err = r.err;
      if (err.compare(0, prefix.size(), prefix) == 0) {  // named, so it may stay
        const std::size_t end = err.find('\n');
        leftover = err.substr(prefix.size(), end - prefix.size());
        err.erase(0, end + 1);
      }
      if (err == kStdoutFailed || err == "encode: cannot set up the standard streams and signals\n") {
        outcome = err;
        EXPECT_EQ(r.out, (progress + "\n").substr(0, r.out.size())) << "a prefix of the messages";
      } else {
        EXPECT_EQ(r.out.compare(0, progress.size(), progress), 0) << r.out;
        outcome = r.out.substr(std::min(progress.size(), r.out.size()));
        const std::string messages[] = {
            "Can't Open " + e.input,  "Can't Read " + e.input, "Can't Encode " + e.input,
            "Not Text " + e.input,
            "Can't Open " + e.output, "Can't Write " + e.output, "Can't Sync " + e.output};
        bool known = false;
        for (const std::string& m : messages) known = known || outcome == m + "\n";
        EXPECT_TRUE(known) << "not one of the tool's messages: " << outcome;
        // The folder did not confirm the rename: the new text is in place all the same.
        committed = outcome == "Can't Sync " + e.output + "\n";
        if (err.find("usage") == std::string::npos) {
          EXPECT_EQ(err, "");
        }
      }
    }
    if (committed) {
      // The whole encoding at the output's final target, the symlink still the symlink.
      EXPECT_EQ(after.kind, state_.kind == State::kAbsent ? State::kFile : state_.kind);
      EXPECT_EQ(after.link, state_.link);
      if (after.kind == State::kFile || after.target) {
        bool whole = false;
        for (const std::string& enc : e.encodings) whole = whole || after.bytes == enc;
        EXPECT_TRUE(whole) << "the output is not a whole encoding (" << after.bytes.size()
                           << " bytes)";
        const bool existed = state_.kind == State::kFile || state_.target;
        EXPECT_EQ(after.mode, existed ? state_.mode : e.newmode);
      }
    } else {
      EXPECT_TRUE(after == state_) << "the output changed although the run failed";
    }
    for (const auto& [link, bytes] : old_)
      EXPECT_EQ(runtool::readfile(at(link)), bytes) << "hard link " << link;
    for (const auto& [folder, names] : listed_) {
      for (const std::string& name : entries(at(folder))) {
        const std::string path = folder == "." ? name : folder + "/" + name;
        if (names.count(name) != 0 || path == e.output) continue;
        if (sent == SIGKILL && name[0] == '.') continue;  // its temporary file: nothing removes it
        if (committed && after.kind == State::kLink && path == after.link) continue;
        if (!leftover.empty() && leftover.find(name) != std::string::npos) continue;
        ADD_FAILURE() << "left behind: " << path;
      }
    }
    if (!e.want.empty()) {
      EXPECT_EQ(outcome, e.want);
    }
    if (::testing::Test::HasFailure()) std::cerr << "outcome: " << outcome << "\n";
    return outcome;
  }

  runtool::Scratch scratch_;
  std::string root_, dir_;
  std::string impossible_;  // why the scenario being set up cannot be made here
  State state_;
  std::map<std::string, std::string> old_;
  std::map<std::string, std::set<std::string>> listed_;
};

void printtally(const char* what, const std::map<std::string, int>& tally) {
  int total = 0;
  for (const auto& [outcome, n] : tally) total += n;
  std::cout << what << ": " << total << " runs\n";
  for (const auto& [outcome, n] : tally) {
    std::string line = outcome;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::cout << "  " << n << "  " << line << "\n";
  }
}

// The faults of the world, each as a scenario: a setup in the scratch folder, the run's
// conditions, and the outcome it must have. A setup returns false when the scenario cannot
// be made here (f.impossible says why: the test is skipped) or a step of it failed.
struct Scenario {
  const char* name;
  std::function<bool(Faults&, Expectation&, Options&)> setup;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

bool isroot() { return geteuid() == 0; }

void old(Faults& f, const char* name) { writefile(f.at(name), "old output\n"); }

const Scenario kScenarios[] = {
    {"new output, umask 027",
     [](Faults&, Expectation& e, Options& o) {
       o.umask = 027;
       e.newmode = 0640;
       return true;
     }},
    {"old output keeps its bits",
     [](Faults& f, Expectation&, Options&) {
       old(f, "x.dnc");
       return did(chmod(f.at("x.dnc").c_str(), 0604) == 0, "chmod");
     }},
    {"file-size limit, default SIGXFSZ",
     [](Faults& f, Expectation& e, Options& o) {
       old(f, "x.dnc");
       o.fsize = 100 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return true;
     }},
    {"a NUL at the input's end, after all the rest",
     [](Faults& f, Expectation& e, Options&) {
       old(f, "x.dnc");
       writefile(f.at("x.txt"), runtool::readfile(f.at("x.txt")) + '\0');
       e.want = "Not Text x.txt\n";
       return true;
     }},
    {"hard links, success",
     [](Faults& f, Expectation& e, Options&) {
       old(f, "x.dnc");
       e.links = {"y.dnc"};
       return did(link(f.at("x.dnc").c_str(), f.at("y.dnc").c_str()) == 0, "link");
     }},
    {"hard links, size limit",
     [](Faults& f, Expectation& e, Options& o) {
       old(f, "x.dnc");
       e.links = {"y.dnc"};
       o.fsize = 64 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(link(f.at("x.dnc").c_str(), f.at("y.dnc").c_str()) == 0, "link");
     }},
    {"symlink to an unrelated file, size limit",
     [](Faults& f, Expectation& e, Options& o) {
       if (e.large) e.want = "Can't Write x.dnc\n";
       o.fsize = 64 * 1024;
       e.folders.push_back("sub");
       return did(mkdir(f.at("sub").c_str(), 0755) == 0, "mkdir") &&
              (writefile(f.at("sub/other.txt"), std::string(2700, 'u')), true) &&
              did(symlink("sub/other.txt", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"symlink, success",
     [](Faults& f, Expectation&, Options&) {
       writefile(f.at("other.txt"), "unrelated\n");
       return did(symlink("other.txt", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"dangling symlink, success",
     [](Faults& f, Expectation&, Options&) {
       return did(symlink("made.txt", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"dangling symlink, size limit",
     [](Faults& f, Expectation& e, Options& o) {
       o.fsize = 64 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(symlink("made.txt", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"symlink to a character device",
     [](Faults& f, Expectation&, Options&) {
       return did(symlink("/dev/null", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"full disk behind a symlink (tmpfs)",
     [](Faults& f, Expectation& e, Options&) {
       if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
         return f.impossible("no mount namespace here");
       if (!did(mkdir(f.at("mnt").c_str(), 0755) == 0, "mkdir")) return false;
       if (mount("none", f.at("mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
         return f.impossible("no tmpfs mount here");
       writefile(f.at("mnt/target.txt"), std::string(2700, 't'));
       e.folders.push_back("mnt");
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(symlink("mnt/target.txt", f.at("x.dnc").c_str()) == 0, "symlink");
     }},
    {"standard output full",
     [](Faults& f, Expectation& e, Options& o) {
       old(f, "x.dnc");
       o.out = Stdout::kFull;
       e.want = kStdoutFailed;
       return true;
     }},
    {"standard output closed",
     [](Faults& f, Expectation& e, Options& o) {
       old(f, "x.dnc");
       o.out = Stdout::kClosed;
       e.want = kStdoutFailed;
       return true;
     }},
    {"standard output a pipe without a reader",
     [](Faults&, Expectation& e, Options& o) {
       o.out = Stdout::kPipeWithoutReader;
       e.want = kStdoutFailed;
       return true;
     }},
    {"standard output full, messages past its buffer",
     [](Faults& f, Expectation& e, Options& o) {
       std::string folder;
       for (int i = 0; i < 16; ++i) {
         folder += (i == 0 ? "" : "/") + std::string(240, static_cast<char>('a' + i));
         if (!did(mkdir(f.at(folder).c_str(), 0755) == 0, "mkdir")) return false;
       }
       e.input = folder + "/x.txt";
       e.output = folder + "/x.dnc";
       e.folders = {folder};
       o.out = Stdout::kFull;
       e.want = kStdoutFailed;
       return did(rename(f.at("x.txt").c_str(), f.at(e.input).c_str()) == 0, "rename");
     }},
    {"a name too long for a temporary name of the same length",
     [](Faults& f, Expectation& e, Options&) {
       const std::string stem(250, 'n');
       e.input = stem + ".txt";
       e.output = stem + ".dnc";
       return did(rename(f.at("x.txt").c_str(), f.at(e.input).c_str()) == 0, "rename");
     }},
    {"a folder that refuses new files: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       const std::string text = runtool::readfile(f.at("x.txt"));
       if (!did(mkdir(f.at("locked").c_str(), 0755) == 0, "mkdir")) return false;
       writefile(f.at("locked/x.txt"), text);
       writefile(f.at("locked/x.dnc"), "old output\n");
       if (isroot()) {  // root may create files anywhere: the run is another user's
         o.uid = 65534;
         if (!did(chown(f.at("locked").c_str(), 65534, 65534) == 0 &&
                      chown(f.at("locked/x.dnc").c_str(), 65534, 65534) == 0,
                  "chown"))
           return false;
       }
       e.input = "locked/x.txt";
       e.output = "locked/x.dnc";
       e.folders = {"locked"};
       return did(chmod(f.at("locked").c_str(), 0555) == 0, "chmod");
     }},
    {"a sticky folder, old output of another user: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       std::ifstream setting("/proc/sys/fs/protected_regular");
       int protectedregular = 1;
       if (!isroot()) return f.impossible("only root can give a file to another user");
       if (!(setting >> protectedregular)) return f.impossible("no /proc/sys/fs/protected_regular");
       const std::string text = runtool::readfile(f.at("x.txt"));
       if (!did(mkdir(f.at("shared").c_str(), 0777) == 0 && chmod(f.at("shared").c_str(), 01777) == 0,
                "mkdir"))
         return false;
       writefile(f.at("shared/x.txt"), text);
       writefile(f.at("shared/x.dnc"), "old output\n");
       o.uid = 65534;
       e.input = "shared/x.txt";
       e.output = "shared/x.dnc";
       e.folders = {"shared"};
       // Where the kernel protects such files, mode "w" is refused too.
       e.want = protectedregular == 0 ? "ok" : "Can't Open shared/x.dnc\n";
       return did(chown(f.at("shared/x.dnc").c_str(), 65533, 65533) == 0 &&
                      chmod(f.at("shared/x.dnc").c_str(), 0666) == 0,
                  "chown");
     }},
};

class RealFaults : public Faults, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RealFaults, OutputWholeOrUntouched) {
  const Scenario& s = GetParam();
  for (int size = 0; size < 3; ++size) {
    const std::string& text = sample(size);
    SCOPED_TRACE(size == 0 ? "small" : size == 1 ? "largest" : "streamed");
    TearDown();
    SetUp();
    Expectation e = plain(text);
    Options o;
    if (!s.setup(*this, e, o)) {
      if (HasFailure()) return;
      GTEST_SKIP() << impossible_;
    }
    before(e);
    check(e, run({e.input, "5"}, o));
  }
}

// A scenario's name as a test name: letters and digits, the rest as single underscores.
std::string testname(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(*p)) != 0;
    if (alnum) name += *p;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFaults, ::testing::ValuesIn(kScenarios), testname);

// Two runs at once with different keys, on the same output: each commits a whole encoding.
TEST_F(Faults, ConcurrentRunsNeverMix) {
  Expectation e = plain(largest(), 1);
  e.encodings.push_back(encoding(largest(), 2));
  e.want = "ok";
  const std::string scratch[] = {root_ + "/a", root_ + "/b"};
  for (const std::string& s : scratch) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) {
    writefile(at("x.dnc"), "old output\n");
    before(e);
    Result r[2];
    pid_t helper = fork();
    if (helper == 0) {
      const Result mine = runtool::run(dir_, scratch[1], {"x.txt", "2"});
      std::ofstream(scratch[1] + "/setup") << mine.setup;
      _exit(mine.status == 0 ? 0 : 1);
    }
    r[0] = runtool::run(dir_, scratch[0], {"x.txt", "1"});
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    r[1].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r[1].out = runtool::readfile(scratch[1] + "/stdout");
    r[1].err = runtool::readfile(scratch[1] + "/stderr");
    r[1].setup = runtool::readfile(scratch[1] + "/setup");
    for (const Result& one : r) check(e, one);
    if (HasFailure()) break;
  }
}

// SIGKILL, SIGINT and SIGTERM at random instants across a run on the largest file held
// whole, and across a streamed one.
class InterruptedRuns : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedRuns, OutputWholeOrUntouched) {
  Expectation e = plain(sample(GetParam()));
  e.want = "";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) run({"x.txt", "5"});
  const long span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count() * 3 / 10;  // 1.5 runs
  std::mt19937 rng(12345);
  for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
    std::map<std::string, int> tally;
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
      writefile(at("x.dnc"), "old output\n");
      for (const std::string& name : entries(dir_))
        if (name.size() > 2 && name[0] == '.') unlink(at(name).c_str());  // a killed run's
      before(e);
      Options o;
      o.signal = sig;
      o.delay = static_cast<unsigned>(rng() % static_cast<unsigned long>(span + 1));
      const Result r = run({"x.txt", "5"}, o);
      std::string outcome = check(e, r, sig);
      if (r.signal != 0) outcome += snapshot(at("x.dnc")) == state_ ? ", old output" : ", new output";
      for (const std::string& name : entries(dir_))
        if (name.size() > 2 && name[0] == '.') outcome += ", temporary file left";
      ++tally[outcome];
    }
    printtally(strsignal(sig), tally);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedRuns, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "largest" : "streamed");
                         });

// The system-call sweep: the N-th call of a run fails, for every N until a run no longer
// gets that far.
struct Sweep {
  const char* name;
  int size;  // the input: 0 small, 1 the largest held whole, 2 streamed
  int old;  // 0 no old output, 1 an old file, 2 an old file behind a symlink
  int error;
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.name; }

class SyscallSweep : public Faults, public ::testing::WithParamInterface<Sweep> {};

TEST_P(SyscallSweep, EveryCallFailsInTurn) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers' own calls would be failed too";
  const Sweep& p = GetParam();
  const std::string& text = sample(p.size);
  Expectation e = plain(text);
  e.want = "";
  std::map<std::string, int> tally;
  for (long n = 1; n < 2000; ++n) {
    resetoutput(p.old);
    before(e);
    Options o;
    o.failcall = n;
    o.failerrno = p.error;
    const Result r = run({"x.txt", "5"}, o);
    ASSERT_EQ(r.setup, "") << "the tool was never started";
    if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    SCOPED_TRACE("call " + std::to_string(n) + " failed: system call " + std::to_string(r.failednr));
    ++tally[check(e, r)];
    if (r.calls < n) {  // this run ended before its n-th call: nothing was failed
      EXPECT_EQ(r.status, 0);
      EXPECT_GT(n, 20) << "too few calls counted: is main's first call still fcntl(0, F_GETFD)?";
      break;
    }
    if (HasFailure()) break;
  }
  printtally(p.name, tally);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyscallSweep,
    ::testing::Values(Sweep{"small_new_EIO", 0, 0, EIO}, Sweep{"small_new_ENOSPC", 0, 0, ENOSPC},
                      Sweep{"small_old_EIO", 0, 1, EIO}, Sweep{"small_old_ENOSPC", 0, 1, ENOSPC},
                      Sweep{"small_link_EIO", 0, 2, EIO}, Sweep{"largest_new_EIO", 1, 0, EIO},
                      Sweep{"largest_new_ENOSPC", 1, 0, ENOSPC}, Sweep{"largest_old_EIO", 1, 1, EIO},
                      Sweep{"largest_old_ENOSPC", 1, 1, ENOSPC}, Sweep{"largest_link_ENOSPC", 1, 2, ENOSPC},
                      Sweep{"streamed_new_EIO", 2, 0, EIO}, Sweep{"streamed_old_ENOSPC", 2, 1, ENOSPC},
                      Sweep{"streamed_link_EIO", 2, 2, EIO}),
    [](const ::testing::TestParamInfo<Sweep>& info) { return std::string(info.param.name); });

// The allocation sweep: in the dynamically linked tool with the shim preloaded, the N-th
// allocation fails, or every one from the N-th on.
struct AllocSweep {
  const char* name;
  bool large;
  bool old;
  bool onward;
};

void PrintTo(const AllocSweep& s, std::ostream* os) { *os << s.name; }

class AllocationSweep : public Faults, public ::testing::WithParamInterface<AllocSweep> {};

TEST_P(AllocationSweep, EveryAllocationFailsInTurn) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers replace the heap themselves";
  const AllocSweep& p = GetParam();
  const std::string text = p.large ? largest() : kSmall;
  Expectation e = plain(text);
  e.want = "";
  const std::string report = root_ + "/reached";
  std::map<std::string, int> tally;
  for (long n = 1; n < 2000; ++n) {
    resetoutput(p.old ? 1 : 0);
    unlink(report.c_str());
    before(e);
    Options o;
    o.binary = ENCODE_DYNAMIC_BINARY;
    o.env = {std::string("LD_PRELOAD=") + ALLOCFAIL_LIBRARY,
             std::string(p.onward ? "ENCODE_ALLOC_FROM=" : "ENCODE_ALLOC_FAIL=") + std::to_string(n),
             "ENCODE_ALLOC_REPORT=" + report};
    const Result r = run({"x.txt", "5"}, o);
    SCOPED_TRACE("allocation " + std::to_string(n));
    ++tally[check(e, r)];
    if (access(report.c_str(), F_OK) != 0) {  // never got to the n-th allocation
      EXPECT_EQ(r.status, 0);
      EXPECT_GT(n, 2);
      break;
    }
    if (HasFailure()) break;
  }
  printtally(p.name, tally);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AllocationSweep,
    ::testing::Values(AllocSweep{"small_new_once", false, false, false},
                      AllocSweep{"small_old_onward", false, true, true},
                      AllocSweep{"largest_new_onward", true, false, true},
                      AllocSweep{"largest_old_once", true, true, false},
                      AllocSweep{"largest_old_onward", true, true, true}),
    [](const ::testing::TestParamInfo<AllocSweep>& info) { return std::string(info.param.name); });

}  // namespace
