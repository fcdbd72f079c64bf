// Faults made real: every run of the tool below is checked against one invariant. Either it
// succeeded (status 0, the two progress lines, the output holding exactly the encoding), or
// it failed (status 1 with one of its messages, or the standard-output line on stderr) and
// the output path is exactly as it was: absent, or the old bytes, a symlink still the same
// symlink with its target unchanged. Other hard links keep the old bytes. No temporary file
// is left behind; after SIGKILL, only one that holds the whole new encoding (the moment
// between the link of the finished unnamed file and its rename), or, on the named fallback,
// any. No death by any signal but the one a test sends. Each holds on both roads: the
// unnamed file, and the named one that a filesystem refusing unnamed files gets.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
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
#include "encoding/output/cleanup.h"
#include "strings/rkstrings.h"
#include "tests/runtool.h"
#include <sys/syscall.h>
#include <sys/wait.h>
#include "tests/sanitized.h"

namespace {

using runtool::Options;
using runtool::Result;
using runtool::Stdout;
using runtool::encoding;
using runtool::writefile;

const char kStdoutFailed[] = "encode: cannot write to standard output\n";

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

// What a path holds, as far as a run may change it: its kind, its bytes and its identity
// (owner, group, permission bits, POSIX ACL, user.* attributes), a symlink's of its target.
struct State {
  enum Kind { kAbsent, kFile, kLink, kOther } kind = kAbsent;
  std::string link;         // a symlink's text
  Kind target = kAbsent;    // what a symlink leads to: kAbsent, kFile or kOther
  std::string bytes;        // the file's bytes, or the symlink target's
  uid_t uid = 0;            // the file's (or target's) owner,
  gid_t gid = 0;            // group,
  mode_t mode = 0;          // permission bits (07777),
  std::string acl;          // system.posix_acl_access as stored ("" for none)
  std::map<std::string, std::string> xattrs;  // and user.* attributes

  bool regular() const { return kind == kFile || target == kFile; }
  bool sameidentity(const State& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && acl == o.acl && xattrs == o.xattrs;
  }
  bool operator==(const State& o) const {
    return kind == o.kind && link == o.link && target == o.target && bytes == o.bytes &&
           sameidentity(o);
  }
  std::string identity() const {
    char text[96];
    std::snprintf(text, sizeof text, "owner %u, group %u, mode %04o, ACL of %zu bytes",
                  static_cast<unsigned>(uid), static_cast<unsigned>(gid),
                  static_cast<unsigned>(mode), acl.size());
    std::string s = text;
    for (const auto& [name, value] : xattrs) s += ", " + name + "=" + value;
    return s;
  }
};

std::string xattr(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
}

State snapshot(const std::string& path) {
  State s;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return s;
  const auto kind = [](mode_t m) { return S_ISREG(m) ? State::kFile : State::kOther; };
  s.kind = S_ISLNK(st.st_mode) ? State::kLink : kind(st.st_mode);
  if (s.kind == State::kLink) {
    char text[4096];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    s.link.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    s.target = stat(path.c_str(), &st) == 0 ? kind(st.st_mode) : State::kAbsent;
  }
  if (!s.regular()) return s;
  s.bytes = runtool::readfile(path);
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mode = st.st_mode & 07777;
  s.acl = xattr(path, "system.posix_acl_access");
  char names[4096];
  const ssize_t n = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
    if (std::strncmp(names + i, "user.", 5) == 0) s.xattrs[names + i] = xattr(path, names + i);
  return s;
}

// A POSIX ACL as the kernel stores it in system.posix_acl_*: {tag, permissions, id} entries,
// in order of tag, then id.
std::string aclbytes(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string b;
  const auto put = [&b](unsigned v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);  // the format's version
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return b;
}
constexpr unsigned kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr unsigned kNoId = 0xffffffff;

// Both paths lead to the same existing file, links followed.
bool samepath(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// One run to check: what the output looked like before, and what it may look like after.
struct Expectation {
  std::string input, output;         // as given on the command line, relative to the folder
  std::vector<std::string> folders;  // where a temporary file could appear
  std::vector<std::string> links;    // other hard links of the old output
  std::vector<std::string> encodings;  // what a successful run may leave (concurrent runs: several)
  std::string want = "ok";           // "ok", a message, or "" for anything the invariant allows
  bool large = false;                // the input is the largest text
  bool held = false;                 // stopped before its commit: the output must be untouched
  bool named = false;                // the run takes the named fallback (Options::notmpfile)
  std::string err;                   // what a failed run says on standard error, "" for nothing
};

// A set-up step that must work wherever its scenario can run: a failure is the test's.
bool did(bool ok, const char* step) {
  if (!ok) ADD_FAILURE() << "set-up step failed: " << step << ": " << std::strerror(errno);
  return ok;
}

// The test works in the scratch folder, its current folder, so that paths near PATH_MAX
// (relative to it) can be made and checked.
class Faults : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(scratch_.make("encode-faults"));  // open to all: a run may be another user's
    root_ = scratch_.root;
    dir_ = scratch_.dir;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    umount2("mnt", MNT_DETACH);  // a scenario's tmpfs, image or bind mount, when there was one
    umount2("mnt2", MNT_DETACH);
    umount2("x.dnc", MNT_DETACH);
    umount2((root_ + "/view").c_str(), MNT_DETACH);
    int flags = 0;  // an append-only folder of a scenario
    const int fd = open("ao", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
      flags &= ~FS_APPEND_FL;
      EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "chattr -a ao";
    }
    if (fd >= 0) close(fd);
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_TRUE(scratch_.remove());
  }

  // x.txt holding text, and what "encode x.txt KEY" should give for it.
  Expectation plain(const std::string& text, int key = 5) {
    writefile("x.txt", text);
    Expectation e;
    e.input = "x.txt";
    e.output = "x.dnc";
    e.folders = {"."};
    e.encodings = {encoding(text, key)};
    e.large = text.size() > 100;
    return e;
  }

  // Says why a scenario cannot be made here; returns false, for its setup to return.
  bool impossible(const char* why) {
    impossible_ = why;
    return false;
  }

  Result run(const std::vector<std::string>& args, const Options& o = {}) {
    return runtool::run(dir_, root_, args, o);
  }

  // Starts a run of e held before its commit (standard output a full pipe); false when it
  // ended instead, or never started.
  bool hold(const Expectation& e, Options o, runtool::Child& c, const std::string& scratch = "") {
    o.out = Stdout::kFullPipe;
    c = runtool::start(dir_, scratch.empty() ? root_ : scratch, {e.input, "5"}, o);
    const bool held = runtool::held(c);
    EXPECT_TRUE(held) << "the run was not held before its commit: " << c.r.setup;
    return held;
  }

  // Puts back the output a sweep starts each run from: none (0), an old file (1), an old
  // file behind a symlink (2), or behind a symlink into the folder sub (3).
  void resetoutput(int old) {
    unlink("x.dnc");
    unlink("target.dnc");
    if (old == 1) writefile("x.dnc", "old output\n");
    if (old == 2) {
      writefile("target.dnc", "old output\n");
      ASSERT_EQ(symlink("target.dnc", "x.dnc"), 0);
    }
    if (old == 3) {
      ASSERT_TRUE(mkdir("sub", 0755) == 0 || errno == EEXIST);
      writefile("sub/target.dnc", "old output\n");
      ASSERT_EQ(symlink("sub/target.dnc", "x.dnc"), 0);
    }
  }

  // Takes the state before a run; check() compares the state after it.
  // Takes the state before a run of o; check() compares the state after it. Where the run
  // would make a new file, a file made there by fopen "w" as the run's user, under its
  // umask, is the reference for the new output's identity.
  void before(const Expectation& e, const Options& o = {}) {
    state_ = snapshot(e.output);
    old_.clear();
    for (const std::string& l : e.links) old_[l] = runtool::readfile(l);
    std::string made;  // the new file's path, "" when the output exists
    if (state_.kind == State::kAbsent) made = e.output;
    if (state_.kind == State::kLink && state_.target == State::kAbsent) made = lastlink(e.output);
    reference_ = State{};
    const std::string ref = folderof(made) + "/ref";
    if (!made.empty() && runtool::fopenw(ref, o)) {
      reference_ = snapshot(ref);
      EXPECT_EQ(unlink(ref.c_str()), 0);
    }
    listed_.clear();
    for (const std::string& f : e.folders) listed_[f] = entries(f);
  }

  // Where a chain of symlinks starting at path ends: the name the last one gives.
  static std::string lastlink(std::string path) {
    char text[4096];
    ssize_t n;
    for (int hops = 0; hops < 40 && (n = readlink(path.c_str(), text, sizeof text)) > 0; ++hops) {
      const std::string link(text, static_cast<std::size_t>(n));
      path = link[0] == '/' ? link : folderof(path) + "/" + link;
    }
    return path;
  }

  static std::string folderof(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }

  // The invariant. sent is the signal the test sent (0 for none). Returns the outcome
  // ("ok", the message, or "killed by N"), for the tallies.
  std::string check(const Expectation& e, const Result& r, int sent = 0) {
    if (!r.setup.empty()) {
      ADD_FAILURE() << "the tool was never started: " << r.setup;
      return "set-up failed";
    }
    const std::string progress = "Encrypting " + e.input + "\nOutput is " + e.output + "\n";
    const State after = snapshot(e.output);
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
      // A failure that standard output could not report still says why on standard error.
      const std::size_t why = err.find('\n');
      if (why != std::string::npos && err.compare(0, 8, "encode: ") == 0 &&
          err.substr(why + 1) == kStdoutFailed)
        err.erase(0, why + 1);
      if (err == kStdoutFailed || err == "encode: cannot set up the standard streams and signals\n") {
        outcome = err;
        EXPECT_EQ(r.out, (progress + "\n").substr(0, r.out.size())) << "a prefix of the messages";
      } else {
        EXPECT_EQ(r.out.compare(0, progress.size(), progress), 0) << r.out;
        outcome = r.out.substr(std::min(progress.size(), r.out.size()));
        const std::string messages[] = {
            "Can't Open " + e.input,  "Can't Read " + e.input,  "Can't Encode " + e.input,
            "Not Text " + e.input,    "Can't Open " + e.output, "Can't Write " + e.output,
            "Same File " + e.output,  "Can't Sync " + e.output};
        bool known = false;
        for (const std::string& m : messages) known = known || outcome == m + "\n";
        EXPECT_TRUE(known) << "not one of the tool's messages: " << outcome;
        // Renamed into place, but the folder's sync failed: the new encoding is there.
        committed = outcome == "Can't Sync " + e.output + "\n";
        // Each failure says why, in one line on standard error that names the message's path
        // (the very line, where the scenario knows it).
        if (!e.err.empty()) {
          EXPECT_EQ(err, e.err);
        } else if (err.find("usage") == std::string::npos && known) {
          const std::string path = outcome.substr(outcome.find(' ', outcome.find(' ') + 1) + 1);
          const std::string head = "encode: " + path.substr(0, path.size() - 1) + ": ";
          EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
          EXPECT_GT(err.size(), head.size() + 1) << "no reason: " << err;
          EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
        }
      }
    }
    if (e.held) committed = false;
    if (committed) {
      // The whole encoding at the output's final target, the symlink still the symlink; a
      // replaced file keeps its identity, a new one gets what fopen "w" gives.
      EXPECT_EQ(after.kind, state_.kind == State::kAbsent ? State::kFile : state_.kind);
      EXPECT_EQ(after.link, state_.link);
      if (state_.kind != State::kOther && state_.target != State::kOther) {
        EXPECT_TRUE(after.regular()) << "no output file after the commit";
        bool whole = false;
        for (const std::string& enc : e.encodings) whole = whole || after.bytes == enc;
        EXPECT_TRUE(whole) << "the output is not a whole encoding (" << after.bytes.size()
                           << " bytes)";
        const State& heir = state_.regular() ? state_ : reference_;
        EXPECT_TRUE(after.sameidentity(heir))
            << (state_.regular() ? "the old output's identity: " : "fopen \"w\" gives: ")
            << heir.identity() << "\nthe output's: " << after.identity();
      }
    } else {
      EXPECT_TRUE(after == state_) << "the output changed although the run did not commit: "
                                   << state_.identity() << " became " << after.identity();
    }
    for (const auto& [link, bytes] : old_)
      EXPECT_EQ(runtool::readfile(link), bytes) << "hard link " << link;
    for (const auto& [folder, names] : listed_) {
      for (const std::string& name : entries(folder)) {
        const std::string path = folder == "." ? name : folder + "/" + name;
        if (names.count(name) != 0 || path == e.output) continue;
        if (sent == SIGKILL && name[0] == '.') {  // nothing removes what a SIGKILL leaves
          if (e.named) continue;
          const std::string bytes = runtool::readfile(path);
          bool whole = false;
          for (const std::string& enc : e.encodings) whole = whole || bytes == enc;
          if (whole) continue;
          ADD_FAILURE() << "left behind by SIGKILL, not a whole encoding (" << bytes.size()
                        << " bytes): " << path;
          continue;
        }
        if (committed && after.kind == State::kLink && samepath(path, e.output)) continue;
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
  State reference_;  // a file made by fopen "w" where the run makes a new output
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
  int signal = 0;  // sent while the run is held before its commit: it must die by it
  // Runs and checks, where one plain run is not the scenario (held runs, races).
  std::function<void(Faults&, Expectation&, const Options&)> act = nullptr;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

bool isroot() { return geteuid() == 0; }

void old(const std::string& name) { writefile(name, "old output\n"); }

bool oldoutput(Faults&, Expectation&, Options&) {
  old("x.dnc");
  return true;
}

// Moves the input into nested folders so that the output path is length bytes long.
bool deep(Expectation& e, std::size_t length) {
  std::string folder;
  for (std::size_t left = length - 6, i = 0; left > 0; ++i) {  // 6: "/x.dnc"
    std::size_t n = std::min<std::size_t>(left, i == 0 ? 255 : 256);  // a name, its slash
    if (left - n == 1) --n;
    folder += (i == 0 ? "" : "/") + std::string(n - (i == 0 ? 0 : 1), static_cast<char>('a' + i));
    left -= n;
    if (!did(mkdir(folder.c_str(), 0755) == 0, "mkdir")) return false;
  }
  e.input = folder + "/x.txt";
  e.output = folder + "/x.dnc";
  e.folders = {folder};
  return did(e.output.size() == length, "a path of that length") &&
         did(rename("x.txt", e.input.c_str()) == 0, "rename");
}

// Moves the input into folder (made with mode), where the run then works.
bool within(Expectation& e, const std::string& folder, mode_t mode) {
  if (!did(mkdir(folder.c_str(), mode) == 0 && chmod(folder.c_str(), mode) == 0,
           "mkdir"))
    return false;
  e.input = folder + "/x.txt";
  e.output = folder + "/x.dnc";
  e.folders = {folder};
  return did(rename("x.txt", e.input.c_str()) == 0, "rename");
}

bool setacl(Faults& f, const std::string& path, const char* name, const std::string& acl) {
  if (setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0) return true;
  return errno == ENOTSUP ? f.impossible("no POSIX ACLs on this file system")
                          : did(false, "setxattr of an ACL");
}

// Makes the scenario's folder "ao" append-only (chattr +a); the teardown clears it again.
bool makeappendonly() {
  const int fd = open("ao", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool made = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) close(fd);
  return made;
}

bool appendonly(Faults& f) {
  return makeappendonly() || f.impossible("no append-only folders here (chattr +a)");
}

// An old output in a folder that refuses new files: it can only be written in place.
bool lockedfolder(Faults&, Expectation& e, Options& o) {
  if (!within(e, "locked", 0755)) return false;
  old("locked/x.dnc");
  if (isroot()) {  // root may create files anywhere: the run is another user's
    o.uid = 65534;
    if (!did(chown("locked", 65534, 65534) == 0 &&
                 chown("locked/x.dnc", 65534, 65534) == 0,
             "chown"))
      return false;
  }
  return did(chmod("locked", 0555) == 0, "chmod");
}

// A read-only input given as its own output through a link, by a user who may not write it.
bool samefile(Expectation& e, Options& o, bool hard) {
  if (isroot()) o.uid = 65534;  // root may write any file
  e.want = "Same File x.dnc\n";
  const bool linked = hard ? link("x.txt", "x.dnc") == 0
                           : symlink("x.txt", "x.dnc") == 0;
  return did(linked && chmod("x.txt", 0444) == 0, "link");
}

// An old output, for a fault signal sent while the run is held.
bool faultsent(Faults& f, Expectation& e, Options& o) {
  if (ENCODE_TESTS_SANITIZED) return f.impossible("the sanitizers catch SIGSEGV, SIGBUS and SIGFPE");
  return oldoutput(f, e, o);
}

// The input as its own output through a FUSE view of its folder: the view shows the same
// inode number, size and times under another device number.
bool fuseview(Faults& f, Expectation& e, Options&) {
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return f.impossible("no bindfs here");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return f.impossible("no mount namespace here");
  const std::string view = f.root_ + "/view";
  if (!did(mkdir(view.c_str(), 0755) == 0, "mkdir")) return false;
  if (std::system(("bindfs '" + f.dir_ + "' '" + view + "' >/dev/null 2>&1").c_str()) != 0)
    return f.impossible("no FUSE mount here (bindfs failed)");
  struct stat real, seen;
  if (!did(stat("x.txt", &real) == 0 && stat((view + "/x.txt").c_str(), &seen) == 0, "stat"))
    return false;
  if (seen.st_ino != real.st_ino) return f.impossible("the FUSE view shows other inode numbers");
  e.want = "Same File x.dnc\n";
  return did(symlink((view + "/x.txt").c_str(), "x.dnc") == 0, "symlink");
}

const Scenario kScenarios[] = {
    {"new output, umask 027",
     [](Faults&, Expectation&, Options& o) {
       o.umask = 027;
       return true;
     }},
    {"old output keeps its bits",
     [](Faults&, Expectation&, Options&) {
       old("x.dnc");
       return did(chmod("x.dnc", 0604) == 0, "chmod");
     }},
    {"file-size limit, default SIGXFSZ",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
       o.fsize = 100 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return true;
     }},
    {"a NUL at the input's end, after all the rest",
     [](Faults&, Expectation& e, Options&) {
       old("x.dnc");
       writefile("x.txt", runtool::readfile("x.txt") + '\0');
       e.want = "Not Text x.txt\n";
       return true;
     }},
    {"another user's writable output written in place, a NUL at the input's end",
     [](Faults& f, Expectation& e, Options& o) {
       if (!isroot()) return f.impossible("only root can give a file to another user");
       if (!within(e, "open", 0777)) return false;
       old("open/x.dnc");
       writefile(e.input, runtool::readfile(e.input) + '\0');
       o.uid = 65534;
       e.want = "Not Text open/x.txt\n";
       return did(chown("open/x.dnc", 65533, 65533) == 0 &&
                      chmod("open/x.dnc", 0666) == 0,
                  "chown");
     }},
    {"hard links, success",
     [](Faults&, Expectation& e, Options&) {
       old("x.dnc");
       e.links = {"y.dnc"};
       return did(link("x.dnc", "y.dnc") == 0, "link");
     }},
    {"hard links, size limit",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
       e.links = {"y.dnc"};
       o.fsize = 64 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(link("x.dnc", "y.dnc") == 0, "link");
     }},
    {"symlink to an unrelated file, size limit",
     [](Faults&, Expectation& e, Options& o) {
       if (e.large) e.want = "Can't Write x.dnc\n";
       o.fsize = 64 * 1024;
       e.folders.push_back("sub");
       return did(mkdir("sub", 0755) == 0, "mkdir") &&
              (writefile("sub/other.txt", std::string(2700, 'u')), true) &&
              did(symlink("sub/other.txt", "x.dnc") == 0, "symlink");
     }},
    {"symlink, success",
     [](Faults&, Expectation&, Options&) {
       writefile("other.txt", "unrelated\n");
       return did(symlink("other.txt", "x.dnc") == 0, "symlink");
     }},
    {"dangling symlink, success",
     [](Faults&, Expectation&, Options&) {
       return did(symlink("made.txt", "x.dnc") == 0, "symlink");
     }},
    {"dangling symlink, size limit",
     [](Faults&, Expectation& e, Options& o) {
       o.fsize = 64 * 1024;
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(symlink("made.txt", "x.dnc") == 0, "symlink");
     }},
    {"symlink to a character device",
     [](Faults&, Expectation&, Options&) {
       return did(symlink("/dev/null", "x.dnc") == 0, "symlink");
     }},
    {"full disk behind a symlink (tmpfs)",
     [](Faults& f, Expectation& e, Options&) {
       if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
         return f.impossible("no mount namespace here");
       if (!did(mkdir("mnt", 0755) == 0, "mkdir")) return false;
       if (mount("none", "mnt", "tmpfs", 0, "size=64k") != 0)
         return f.impossible("no tmpfs mount here");
       writefile("mnt/target.txt", std::string(2700, 't'));
       e.folders.push_back("mnt");
       if (e.large) e.want = "Can't Write x.dnc\n";
       return did(symlink("mnt/target.txt", "x.dnc") == 0, "symlink");
     }},
    {"standard output full",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
       o.out = Stdout::kFull;
       e.want = kStdoutFailed;
       return true;
     }},
    {"standard output closed",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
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
     [](Faults&, Expectation& e, Options& o) {
       o.out = Stdout::kFull;
       e.want = kStdoutFailed;
       return deep(e, 3861);
     }},
    {"a name too long for a temporary name of the same length",
     [](Faults&, Expectation& e, Options&) {
       const std::string stem(250, 'n');
       e.input = stem + ".txt";
       e.output = stem + ".dnc";
       return did(rename("x.txt", e.input.c_str()) == 0, "rename");
     }},
    {"a folder that refuses new files: written in place", lockedfolder},
    {"a folder that refuses new files, held, then SIGTERM", lockedfolder, SIGTERM},
    {"a sticky folder, old output of another user: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       std::ifstream setting("/proc/sys/fs/protected_regular");
       int protectedregular = 1;
       if (!isroot()) return f.impossible("only root can give a file to another user");
       if (!(setting >> protectedregular)) return f.impossible("no /proc/sys/fs/protected_regular");
       const std::string text = runtool::readfile("x.txt");
       if (!did(mkdir("shared", 0777) == 0 && chmod("shared", 01777) == 0,
                "mkdir"))
         return false;
       writefile("shared/x.txt", text);
       writefile("shared/x.dnc", "old output\n");
       o.uid = 65534;
       e.input = "shared/x.txt";
       e.output = "shared/x.dnc";
       e.folders = {"shared"};
       // Where the kernel protects such files, mode "w" is refused too.
       e.want = protectedregular == 0 ? "ok" : "Can't Open shared/x.dnc\n";
       return did(chown("shared/x.dnc", 65533, 65533) == 0 &&
                      chmod("shared/x.dnc", 0666) == 0,
                  "chown");
     }},
    {"identity: root replaces another user's 0600 file",
     [](Faults& f, Expectation&, Options&) {
       if (!isroot()) return f.impossible("only root can give a file to another user");
       old("x.dnc");
       return did(chown("x.dnc", 65534, 65534) == 0 &&
                      chmod("x.dnc", 0600) == 0,
                  "chown");
     }},
    {"identity: a member of the old output's group replaces it",
     [](Faults& f, Expectation& e, Options& o) {
       if (!isroot()) return f.impossible("only root can run as a member of another group");
       if (!within(e, "proj", 0755)) return false;
       old("proj/x.dnc");
       o.uid = 65534;
       o.groups = {65533};
       return did(chown("proj", 65534, 65534) == 0 &&
                      chown("proj/x.dnc", 65534, 65533) == 0 &&
                      chmod("proj/x.dnc", 0664) == 0,
                  "chown");
     }},
    {"identity: an ACL with a named user and a mask",
     [](Faults& f, Expectation&, Options&) {
       old("x.dnc");
       return setacl(f, "x.dnc", "system.posix_acl_access",
                     aclbytes({{kUserObj, 6, kNoId}, {kUser, 6, 65533}, {kGroupObj, 4, kNoId},
                               {kMask, 6, kNoId}, {kOther, 4, kNoId}}));
     }},
    {"identity: a user attribute",
     [](Faults& f, Expectation&, Options&) {
       old("x.dnc");
       if (setxattr("x.dnc", "user.origin", "kept", 4, 0) == 0) return true;
       return errno == ENOTSUP ? f.impossible("no user attributes on this file system")
                               : did(false, "setxattr");
     }},
    {"identity: a folder with a default ACL, no old output",
     [](Faults& f, Expectation& e, Options&) {
       return within(e, "dacl", 0755) &&
              setacl(f, "dacl", "system.posix_acl_default",
                     aclbytes({{kUserObj, 7, kNoId}, {kUser, 7, 65533}, {kGroupObj, 5, kNoId},
                               {kMask, 7, kNoId}, {kOther, 5, kNoId}}));
     }},
    {"identity: an old output without an ACL, in a folder with a default ACL",
     [](Faults& f, Expectation& e, Options&) {
       if (!within(e, "dacl", 0755)) return false;
       old("dacl/x.dnc");  // made before the folder got its default ACL
       return did(chmod("dacl/x.dnc", 0664) == 0, "chmod") &&
              setacl(f, "dacl", "system.posix_acl_default",
                     aclbytes({{kUserObj, 7, kNoId}, {kUser, 7, 65533}, {kGroupObj, 5, kNoId},
                               {kMask, 7, kNoId}, {kOther, 5, kNoId}}));
     }},
    {"identity: a setgid folder, no old output",
     [](Faults&, Expectation& e, Options&) {
       if (!within(e, "sg", 0755)) return false;
       const gid_t group = isroot() ? 65533 : getegid();
       return did(chown("sg", geteuid(), group) == 0 &&
                      chmod("sg", 02775) == 0,
                  "chown");
     }},
    {"another user's writable output: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       if (!isroot()) return f.impossible("only root can give a file to another user");
       if (!within(e, "open", 0777)) return false;
       old("open/x.dnc");
       o.uid = 65534;
       return did(chown("open/x.dnc", 65533, 65533) == 0 &&
                      chmod("open/x.dnc", 0666) == 0,
                  "chown");
     }},
    {"two runs through one dangling link, the held one killed after the other commits",
     [](Faults& f, Expectation&, Options&) {
       return did(symlink("made.txt", "x.dnc") == 0, "symlink") &&
              did(mkdir((f.root_ + "/b").c_str(), 0755) == 0, "mkdir");
     },
     0,
     [](Faults& f, Expectation& e, const Options& o) {
       runtool::Child a;
       const bool held = f.hold(e, o, a);
       const Result b = runtool::run(f.dir_, f.root_ + "/b", {e.input, "5"}, o);
       if (held) kill(a.pid, SIGTERM);
       const Result r = runtool::finish(a);
       f.check(e, b);
       e.want = "killed by " + std::to_string(SIGTERM);
       f.check(e, r, SIGTERM);
     }},
    {"the folder moved while the run is held, another put in its place",
     [](Faults&, Expectation& e, Options&) {
       if (!within(e, "sub", 0755)) return false;
       old("sub/x.dnc");
       e.want = "";  // committed in the moved folder, or not at all
       return true;
     },
     0,
     [](Faults& f, Expectation& e, const Options& o) {
       runtool::Child c;
       const bool held = f.hold(e, o, c);
       const bool moved = did(rename("sub", "moved") == 0 &&
                                  mkdir("sub", 0755) == 0,
                              "rename");
       const Result r = runtool::finish(c);
       if (!held || !moved) return;
       for (const std::string& name : entries("sub"))
         if (name != "." && name != "..") ADD_FAILURE() << "in the folder put in its place: " << name;
       if (!did(std::system("rm -rf sub && mv moved sub") == 0, "put the folder back")) return;
       f.check(e, r);
     }},
    {"an append-only folder: written in place",
     [](Faults& f, Expectation& e, Options&) {
       if (!within(e, "ao", 0755)) return false;
       old("ao/x.dnc");
       return appendonly(f);
     }},
    {"an append-only folder that the runner may search but not read: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       if (!isroot()) return f.impossible("only root can run as another user");
       if (!within(e, "ao", 0733)) return false;
       old("ao/x.dnc");
       o.uid = 65534;
       return did(chown("ao/x.dnc", 65534, 65534) == 0, "chown") && appendonly(f);
     }},
    {"an own output with a user attribute its owner may not read: written in place",
     [](Faults& f, Expectation& e, Options& o) {
       // Root reads any attribute, so the run is another user's; and the check must read
       // what that user may not.
       if (!isroot()) return f.impossible("only root can check a file its owner may not read");
       if (!within(e, "wo", 0777)) return false;
       old("wo/x.dnc");
       o.uid = 65534;
       if (!did(chown("wo/x.dnc", 65534, 65534) == 0, "chown")) return false;
       if (setxattr("wo/x.dnc", "user.origin", "kept", 4, 0) != 0)
         return errno == ENOTSUP ? f.impossible("no user attributes on this file system")
                                 : did(false, "setxattr");
       return did(chmod("wo/x.dnc", 0220) == 0, "chmod");
     }},
    {"a bind-mounted output: written in place",
     [](Faults& f, Expectation&, Options&) {
       old("x.dnc");
       writefile(f.root_ + "/bound.dnc", "old bound output\n");
       if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount((f.root_ + "/bound.dnc").c_str(), "x.dnc", nullptr, MS_BIND, nullptr) != 0)
         return f.impossible("no mount namespace here");
       return true;
     }},
    {"a path of 4,090 bytes, no old output",
     [](Faults&, Expectation& e, Options&) { return deep(e, 4090); }},
    {"a path of 4,090 bytes, an old output",
     [](Faults&, Expectation& e, Options&) {
       return deep(e, 4090) && (writefile(e.output, "old output\n"), true);
     }},
    {"a dangling link of 4,093 bytes into nested folders",
     [](Faults&, Expectation& e, Options&) {
       if (!deep(e, 4090)) return false;
       const std::string folder = Faults::folderof(e.output);
       e.folders = {".", folder};
       e.input = "x.txt";
       e.output = "x.dnc";
       return did(rename((folder + "/x.txt").c_str(), "x.txt") == 0 &&
                      symlink((folder + "/made.txt").c_str(), "x.dnc") == 0,
                  "symlink");
     }},
    {"no /proc: a symlink to an existing file",
     [](Faults& f, Expectation&, Options& o) {
       if (ENCODE_TESTS_SANITIZED) return f.impossible("the sanitizers need /proc");
       if (!runtool::canhideproc()) return f.impossible("no mount namespace here");
       o.noproc = true;
       writefile("other.txt", "unrelated\n");
       return did(symlink("other.txt", "x.dnc") == 0, "symlink");
     }},
    {"no /proc: a dangling symlink",
     [](Faults& f, Expectation&, Options& o) {
       if (ENCODE_TESTS_SANITIZED) return f.impossible("the sanitizers need /proc");
       if (!runtool::canhideproc()) return f.impossible("no mount namespace here");
       o.noproc = true;
       return did(symlink("made.txt", "x.dnc") == 0, "symlink");
     }},
    {"Same File: a read-only input as its own output through a symlink",
     [](Faults&, Expectation& e, Options& o) { return samefile(e, o, false); }},
    {"Same File: a read-only input as its own output through a hard link",
     [](Faults&, Expectation& e, Options& o) { return samefile(e, o, true); }},
    {"Same File: the input as its own output through a FUSE view of its folder", fuseview},
    {"the file's sync fails (EIO)",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
       o.failnrs = {SYS_fsync, SYS_fdatasync};
       e.want = "Can't Write x.dnc\n";
       return true;
     }},
    {"the folder's sync is not supported (EINVAL)",
     [](Faults&, Expectation&, Options& o) {
       old("x.dnc");
       o.failnrs = {SYS_fsync, SYS_fdatasync};
       o.failnth = 2;
       o.failerrno = EINVAL;
       return true;
     }},
    {"the folder's sync fails (EIO)",
     [](Faults&, Expectation& e, Options& o) {
       old("x.dnc");
       o.failnrs = {SYS_fsync, SYS_fdatasync};
       o.failnth = 2;
       e.want = "Can't Sync x.dnc\n";
       return true;
     }},
    {"SIGTERM ignored by the caller, sent while the run is held",
     [](Faults&, Expectation&, Options& o) {
       old("x.dnc");
       o.ignored = {SIGTERM};
       return true;
     },
     0,
     [](Faults& f, Expectation& e, const Options& o) {
       runtool::Child c;
       if (f.hold(e, o, c)) kill(c.pid, SIGTERM);
       f.check(e, runtool::finish(c));
     }},
    {"a chain of dangling links into another folder",
     [](Faults&, Expectation& e, Options&) {
       e.folders = {".", "sub", "far"};
       return did(mkdir("sub", 0755) == 0 && mkdir("far", 0755) == 0 &&
                      symlink("sub/next", "x.dnc") == 0 &&
                      symlink("../far/made.txt", "sub/next") == 0,
                  "symlink");
     }},
    {"another user's dangling link in a sticky folder",
     [](Faults& f, Expectation& e, Options&) {
       std::ifstream setting("/proc/sys/fs/protected_symlinks");
       int protectedsymlinks = 1;
       if (!isroot()) return f.impossible("only root can give a link to another user");
       if (!(setting >> protectedsymlinks)) return f.impossible("no /proc/sys/fs/protected_symlinks");
       // Where the kernel protects such links, mode "w" does not follow them either.
       e.want = protectedsymlinks == 0 ? "ok" : "Can't Open shared/x.dnc\n";
       return within(e, "shared", 01777) &&
              did(symlink("made.txt", "shared/x.dnc") == 0 &&
                      lchown("shared/x.dnc", 65533, 65533) == 0,
                  "symlink");
     }},
    {"the folder made append-only while the run is held",
     [](Faults&, Expectation& e, Options&) {
       if (!within(e, "ao", 0755)) return false;
       old("ao/x.dnc");
       e.want = "";  // the rename is refused: a failure that names what it could not remove
       return true;
     },
     0,
     [](Faults& f, Expectation& e, const Options& o) {
       runtool::Child c;
       const bool held = f.hold(e, o, c);
       const bool made = makeappendonly();
       const Result r = runtool::finish(c);
       if (!made) GTEST_SKIP() << "no append-only folders here (chattr +a)";
       if (held) f.check(e, r);
     }},
};

// The two roads of the new text: an unnamed file, linked once whole and synced; or, where
// the filesystem refuses unnamed files (forced here through the supervisor), a named one.
enum class Road { kUnnamed, kNamed };

void takeroad(Road road, Expectation& e, Options& o) {
  e.named = road == Road::kNamed;
  o.notmpfile = e.named;
}

std::string roadname(Road road) { return road == Road::kNamed ? "_named_fallback" : ""; }

void PrintTo(Road road, std::ostream* os) { *os << (road == Road::kNamed ? "named" : "unnamed"); }

class RealFaults : public Faults,
                   public ::testing::WithParamInterface<std::tuple<Scenario, Road>> {};

TEST_P(RealFaults, OutputWholeOrUntouched) {
  const Scenario& s = std::get<0>(GetParam());
  for (int size = 0; size < 3; ++size) {
    const std::string& text = sample(size);
    SCOPED_TRACE(size == 0 ? "small" : size == 1 ? "largest" : "streamed");
    TearDown();
    SetUp();
    Expectation e = plain(text);
    Options o;
    takeroad(std::get<1>(GetParam()), e, o);
    if (!s.setup(*this, e, o)) {
      if (HasFailure()) return;
      GTEST_SKIP() << impossible_;
    }
    before(e, o);
    if (s.act) {
      s.act(*this, e, o);
    } else if (s.signal != 0) {
      runtool::Child c;
      if (hold(e, o, c)) kill(c.pid, s.signal);
      e.held = true;
      e.want = "killed by " + std::to_string(s.signal);
      check(e, runtool::finish(c), s.signal);
    } else {
      const Result r = run({e.input, "5"}, o);
      if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
      check(e, r);
    }
    if (HasFailure()) return;
  }
}

// A scenario's name as a test name: letters and digits, the rest as single underscores;
// then its road.
std::string testname(const ::testing::TestParamInfo<std::tuple<Scenario, Road>>& info) {
  std::string name;
  for (const char* p = std::get<0>(info.param).name; *p != '\0'; ++p) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(*p)) != 0;
    if (alnum) name += *p;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name + roadname(std::get<1>(info.param));
}

// The scenarios above, then one for each signal that the tool arms its cleanup for, taken
// from the tool's own lists: the run, held before its commit, is sent that signal and must
// die by it, with nothing of it left.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = [] {
    std::vector<Scenario> v(std::begin(kScenarios), std::end(kScenarios));
    static std::vector<std::string> names;
    names.reserve(kEndingSignalCount + kFaultSignalCount + 2);
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
      names.push_back(std::string("held, then SIG") + sigabbrev_np(kEndingSignals[i]));
      v.push_back({names.back().c_str(), oldoutput, kEndingSignals[i]});
    }
    v.push_back({"held, then the first real-time signal", oldoutput, SIGRTMIN});
    v.push_back({"held, then the last real-time signal", oldoutput, SIGRTMAX});
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
      const int sig = kFaultSignals[i];
      names.push_back(std::string("held, then SIG") + sigabbrev_np(sig) +
                      " sent by another process");
      const bool caught = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;  // by the sanitizers
      v.push_back({names.back().c_str(), caught ? faultsent : oldoutput, sig});
    }
    return v;
  }();
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFaults,
                         ::testing::Combine(::testing::ValuesIn(scenarios()),
                                            ::testing::Values(Road::kUnnamed, Road::kNamed)),
                         testname);

// Two runs at once with different keys, on the same output: each commits a whole encoding.
TEST_F(Faults, ConcurrentRunsNeverMix) {
  Expectation e = plain(largest(), 1);
  e.encodings.push_back(encoding(largest(), 2));
  e.want = "ok";
  const std::string scratch[] = {root_ + "/a", root_ + "/b"};
  for (const std::string& s : scratch) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) {
    writefile("x.dnc", "old output\n");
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

// A text of size bytes, long enough to be streamed in many pieces: a run stopped by its
// read count still has most of it to read.
const std::string& longtext(std::size_t size) {
  static std::map<std::size_t, std::string> texts;
  std::string& t = texts[size];
  for (int i = 0; t.size() < size; ++i) t += "long streamed line " + std::to_string(i) + "\n";
  t.resize(size);
  return t;
}

bool put(const std::string& path, const std::string& bytes, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                      static_cast<ssize_t>(bytes.size());
  return fd >= 0 && close(fd) == 0 && written;
}

// Other text of the same size: a file changed in place, its size still what it was.
std::string othertext(std::string text) {
  for (char& c : text) c = c == 'l' ? 'L' : c;
  return text;
}

// A change made to the input x.txt (which held text) while a run reads it. refused: the run
// must fail with the reason; otherwise it encodes the text it opened, whole.
struct Change {
  const char* name;
  std::function<bool(const std::string& text)> make;
  bool refused;
};

const Change kChanges[] = {
    {"truncated", [](const std::string&) { return truncate("x.txt", 1000) == 0; }, true},
    {"truncated_and_rewritten_with_other_text_of_its_size",
     [](const std::string& text) { return put("x.txt", othertext(text), O_WRONLY | O_TRUNC); },
     true},
    // Refused rather than encoded to its new end: the file at the end is no longer the text
    // whose encoding would be committed, and a log still being written must be copied first.
    {"appended_to",
     [](const std::string&) { return put("x.txt", "appended\n", O_WRONLY | O_APPEND); }, true},
    // The open file is still the old text, but its name now holds another one: a caller's
    // `encode x.txt && rm x.txt` would remove a text that was never encoded. The kernel marks
    // the unlinked file as changed (its change time), so it is refused like the others.
    {"replaced_by_rename",
     [](const std::string& text) {
       return put("x.new", othertext(text), O_WRONLY | O_CREAT | O_TRUNC) &&
              rename("x.new", "x.txt") == 0;
     },
     true},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// The run is held by the supervisor in a read of its input while the change is made: held
// whole (the largest text), in its second read, the one that finds the end; streamed (4 MiB),
// in its first read past 1 MiB, well into the stream.
class ChangedInput : public Faults, public ::testing::WithParamInterface<std::tuple<Change, bool>> {};

TEST_P(ChangedInput, RefusedOrWhole) {
  const Change& change = std::get<0>(GetParam());
  const bool streamed = std::get<1>(GetParam());
  const std::string& text = streamed ? longtext(std::size_t{4} << 20) : largest();
  Expectation e = plain(text);
  old("x.dnc");
  // Its times a day back: a rewrite is seen even where the clock ticks coarsely.
  const struct timespec past[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "x.txt", past, 0), 0);
  if (change.refused) {
    e.want = "Can't Read x.txt\n";
    e.err = "encode: x.txt: changed while it was read\n";
  }
  before(e);
  bool made = false;
  char folder[PATH_MAX];
  ASSERT_NE(realpath(".", folder), nullptr);
  Options o;
  o.hookpath = std::string(folder) + "/x.txt";
  if (streamed) o.hookfrom = 1 << 20;
  o.hook = [&] { made = change.make(text); };
  const Result r = run({"x.txt", "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << (streamed ? "the run never read its input past 1 MiB"
                                     : "the run never read its input a second time");
  if (!streamed) {
    EXPECT_EQ(r.hookedat, static_cast<long long>(text.size())) << "not at the end";
  }
  ASSERT_TRUE(made) << "the change was not made: " << std::strerror(errno);
  check(e, r);
}

INSTANTIATE_TEST_SUITE_P(Faults, ChangedInput,
                         ::testing::Combine(::testing::ValuesIn(kChanges), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Change, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_streamed" : "_held_whole");
                         });

// Over an output written in place (another user's, which only its bytes may change), a
// streamed input is read through once before the output is cut: a change seen then is
// refused with the old output still whole. The run is held in its first read past 1 MiB,
// which comes in that first pass; the old output must be whole there.
TEST_F(Faults, ChangedInputOverAnOutputWrittenInPlaceKeepsIt) {
  if (!isroot()) GTEST_SKIP() << "only root can give a file to another user";
  Expectation e = plain(longtext(std::size_t{4} << 20));
  ASSERT_TRUE(within(e, "open", 0777));
  old("open/x.dnc");
  ASSERT_EQ(chown("open/x.dnc", 65533, 65533), 0);
  ASSERT_EQ(chmod("open/x.dnc", 0666), 0);
  e.want = "Can't Read open/x.txt\n";
  e.err = "encode: open/x.txt: changed while it was read\n";
  Options o;
  o.uid = 65534;
  char folder[PATH_MAX];
  ASSERT_NE(realpath("open", folder), nullptr);
  o.hookpath = std::string(folder) + "/x.txt";
  o.hooknth = 1;
  o.hookfrom = 1 << 20;
  std::string seen;  // the output at the hold
  bool made = false;
  o.hook = [&] {
    seen = runtool::readfile("open/x.dnc");
    made = truncate("open/x.txt", 1000) == 0;
  };
  before(e, o);
  const Result r = run({e.input, "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << "the run never read its input past 1 MiB";
  ASSERT_TRUE(made) << std::strerror(errno);
  EXPECT_EQ(seen, "old output\n") << "the output was cut before the input was read through";
  check(e, r);
}

// Files whose size the kernel does not report as the bytes they hold are read as they
// come: a /proc file (size 0) and a sysfs one (size 4096, a few bytes), through a symlink.
class KernelFile : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(KernelFile, EncodedAsItComes) {
  const std::string text = runtool::readfile(GetParam());
  if (text.empty()) GTEST_SKIP() << "nothing to read in " << GetParam();
  ASSERT_EQ(symlink(GetParam(), "k.txt"), 0);
  Expectation e;
  e.input = "k.txt";
  e.output = "k.dnc";
  e.folders = {"."};
  e.encodings = {encoding(text, 5)};
  before(e);
  check(e, run({"k.txt", "5"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, KernelFile,
                         ::testing::Values("/proc/version", "/sys/devices/system/cpu/possible"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[1] == 'p' ? "proc" : "sysfs");
                         });

// A FIFO that nobody writes yet: the run has said what it encodes and where before it waits
// in the open for a writer; the text then written is encoded, unchecked, as it comes.
TEST_F(Faults, FifoInputShowsItsMessagesBeforeItWaits) {
  ASSERT_EQ(mkfifo("f.txt", 0644), 0);
  Expectation e;
  e.input = "f.txt";
  e.output = "f.dnc";
  e.folders = {"."};
  e.encodings = {encoding(kSmall, 5)};
  before(e);
  runtool::Child c = runtool::start(dir_, root_, {"f.txt", "5"});
  const pid_t pid = c.pid;
  const bool waits = runtool::waitsin(c, [pid](long nr, unsigned long long, unsigned long long path) {
    return nr == SYS_openat && runtool::readstring(pid, path) == "f.txt";
  });
  EXPECT_TRUE(waits) << "the run never waited in the open of the FIFO";
  EXPECT_EQ(runtool::readfile(c.outpath), "Encrypting f.txt\nOutput is f.dnc\n")
      << "the messages, before the wait";
  const int fd = open("f.txt", O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(write(fd, kSmall, std::strlen(kSmall)), static_cast<ssize_t>(std::strlen(kSmall)));
    EXPECT_EQ(close(fd), 0);
  }
  check(e, runtool::finish(c));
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
      writefile("x.dnc", "old output\n");
      for (const std::string& name : entries(dir_))
        if (name.size() > 2 && name[0] == '.') unlink(name.c_str());  // a killed run's
      before(e);
      Options o;
      o.signal = sig;
      o.delay = static_cast<unsigned>(rng() % static_cast<unsigned long>(span + 1));
      const Result r = run({"x.txt", "5"}, o);
      std::string outcome = check(e, r, sig);
      if (r.signal != 0) outcome += snapshot("x.dnc") == state_ ? ", old output" : ", new output";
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

// Mounts a filesystem of kind fs ("tmpfs", or a loop-mounted image: "ext4", "xfs", "btrfs")
// on the folder mnt, in a mount namespace of the test's own; "scratch" mounts nothing and
// works in the scratch folder itself. Returns the folder the runs work in, or "" with the
// reason in f.impossible.
std::string mountfs(Faults& f, const std::string& fs, const char* size) {
  const auto cannot = [&f](const char* why) {
    f.impossible(why);
    return std::string();
  };
  if (fs == "scratch") return ".";
  if (!isroot()) return cannot("only root can mount a filesystem");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return cannot("no mount namespace here");
  if (!did(mkdir("mnt", 0755) == 0 || errno == EEXIST, "mkdir")) return "";
  if (fs == "tmpfs") {
    if (mount("none", "mnt", "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      return cannot("no tmpfs mount here");
    return "mnt";
  }
  const std::string image = f.root_ + "/" + fs + ".img";
  const std::string mkfs = "mkfs." + fs;
  if (std::system(("command -v " + mkfs + " >/dev/null 2>&1").c_str()) != 0)
    return cannot("no mkfs for this filesystem here");
  const std::string make = "truncate -s " + std::string(size) + " '" + image + "' && " + mkfs +
                           " -q " + (fs == "ext4" ? "-F " : "-f ") + "'" + image + "' >/dev/null 2>&1";
  if (!did(std::system(make.c_str()) == 0, "mkfs of an image")) return "";
  if (std::system(("mount -o loop '" + image + "' mnt >/dev/null 2>&1").c_str()) != 0)
    return cannot("no loop mount here (no loop devices, or the kernel lacks the filesystem)");
  return "mnt";
}

// SIGKILL at random instants across runs over an old output, on one filesystem: what is
// left beside the target is counted, and each leftover must hold the whole new encoding.
struct Kills {
  const char* fs;
  std::size_t size;  // the input's bytes
  int kills;
};

void PrintTo(const Kills& k, std::ostream* os) { *os << k.fs << " " << k.size; }

class KilledRuns : public Faults, public ::testing::WithParamInterface<Kills> {};

TEST_P(KilledRuns, LeaveNothingButAWholeEncoding) {
  const Kills& p = GetParam();
  // (An XFS image must be larger than 300 MB.)
  const std::string folder = mountfs(*this, p.fs, p.size > (std::size_t{1} << 20) ? "1g" : "512m");
  if (folder.empty()) {
    if (HasFailure()) return;
    GTEST_SKIP() << impossible_;
  }
  const std::string text = p.size < 100 ? std::string(kSmall) : longtext(p.size);
  Expectation e = plain(text);
  if (folder != ".") {
    e.input = folder + "/x.txt";
    e.output = folder + "/x.dnc";
    e.folders = {folder};
    writefile(e.input, text);
  }
  e.want = "";
  // What a run left beside the target, removed: "" for nothing.
  const auto removehidden = [&] {
    std::string left;
    for (const std::string& name : entries(folder)) {
      const std::string path = folder + "/" + name;
      if (name.size() <= 2 || name[0] != '.') continue;
      left += runtool::readfile(path) == e.encodings[0] ? ", a whole encoding left beside it"
                                                       : ", a part of one left beside it";
      EXPECT_EQ(unlink(path.c_str()), 0) << path;
    }
    return left;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) run({e.input, "5"});
  const long span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count() / 2;  // 1.5 runs
  std::mt19937 rng(20);
  std::map<std::string, int> tally;
  for (int i = 0; i < p.kills; ++i) {  // on to the end, for the whole tally
    writefile(e.output, "old output\n");
    before(e);
    Options o;
    o.signal = SIGKILL;
    o.delay = static_cast<unsigned>(rng() % static_cast<unsigned long>(span + 1));
    const Result r = run({e.input, "5"}, o);
    std::string outcome = check(e, r, SIGKILL);
    if (r.signal != 0) outcome += snapshot(e.output) == state_ ? ", old output" : ", new output";
    ++tally[outcome + removehidden()];
  }
  printtally((std::string(p.fs) + ", SIGKILL across runs of " + std::to_string(p.size) + " bytes").c_str(),
             tally);
}

std::string killsname(const ::testing::TestParamInfo<Kills>& info) {
  return std::string(info.param.fs) + "_" + std::to_string(info.param.size) + "_bytes";
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledRuns,
                         ::testing::Values(Kills{"scratch", 15, 50}, Kills{"scratch", 300000, 50},
                                           Kills{"tmpfs", 15, 50}, Kills{"tmpfs", 300000, 50},
                                           Kills{"xfs", 15, 50}, Kills{"xfs", 300000, 50},
                                           Kills{"btrfs", 15, 50}, Kills{"btrfs", 300000, 50}),
                         killsname);
// Long (ctest -C long). The window a SIGKILL can leave a whole encoding in, between the
// link and the rename, is a larger share of a small run: 500 kills of 15 bytes found it 3
// times on btrfs and once on XFS in 1 to 7 s, 500 kills of 64 MiB never, in 184 to 444 s
// (0.4 to 0.9 s a kill). So many small runs, and enough large ones to kill each stage of
// a stream.
INSTANTIATE_TEST_SUITE_P(Long, KilledRuns,
                         ::testing::Values(Kills{"scratch", 15, 2000}, Kills{"scratch", 64 << 20, 100},
                                           Kills{"tmpfs", 15, 2000}, Kills{"tmpfs", 64 << 20, 100},
                                           Kills{"xfs", 15, 2000}, Kills{"xfs", 64 << 20, 100},
                                           Kills{"btrfs", 15, 2000}, Kills{"btrfs", 64 << 20, 100}),
                         killsname);

// What a power loss mid-run leaves: a loop-mounted ext4 image frozen while a streamed run
// writes over an old output, and a copy of it taken then and mounted, shows the old output
// whole and nothing added to its folder.
TEST_F(Faults, FrozenImageShowsTheOldOutputWhole) {
  if (std::system("command -v fsfreeze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fsfreeze here";
  const std::string folder = mountfs(*this, "ext4", "256m");
  if (folder.empty()) {
    if (HasFailure()) return;
    GTEST_SKIP() << impossible_;
  }
  writefile("mnt/x.txt", longtext(std::size_t{32} << 20));
  writefile("mnt/x.dnc", "old output\n");
  const std::set<std::string> listed = entries("mnt");
  // Held by the supervisor in its first read past 8 MiB, the new text partly written: the
  // image is frozen, copied and thawed there.
  char mounted[PATH_MAX];
  ASSERT_NE(realpath("mnt", mounted), nullptr);
  Options o;
  o.hookpath = std::string(mounted) + "/x.txt";
  o.hooknth = 1;
  o.hookfrom = 8 << 20;
  const std::string copy = root_ + "/copy.img";
  bool frozen = false, copied = false, thawed = false;
  o.hook = [&] {
    frozen = std::system("fsfreeze -f mnt") == 0;
    copied = frozen &&
             std::system(("cp --sparse=always '" + root_ + "/ext4.img' '" + copy + "'").c_str()) == 0;
    thawed = !frozen || std::system("fsfreeze -u mnt") == 0;
  };
  const Result r = run({"mnt/x.txt", "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << "the run never read its input past 8 MiB";
  ASSERT_TRUE(frozen && copied && thawed) << "fsfreeze or the copy of the image failed";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(mkdir("mnt2", 0755), 0);
  ASSERT_EQ(std::system(("mount -o loop '" + copy + "' mnt2").c_str()), 0);
  EXPECT_EQ(runtool::readfile("mnt2/x.dnc"), "old output\n");
  for (const std::string& name : entries("mnt2"))
    if (listed.count(name) == 0) ADD_FAILURE() << "in the image of the frozen run: " << name;
}

// Durability, seen in the calls of a successful run as the supervisor records them. On the
// unnamed road: the last write to the unnamed file, its sync, its link under a name (a
// hidden one, renamed onto the output's final target; a new output may be linked straight
// to it), then the sync of that target's folder. On the named road: the last write to the
// temporary file, its sync, its rename onto the final target, then the folder's sync.
struct Order {
  const char* name;
  int old;       // as resetoutput takes it
  bool locked;   // a new output in a folder the run may enter and write but not read
  bool inplace;  // an old output in a folder that refuses new files: written in place
  bool streamed = false;  // the input is past the string's limit: written in many writes
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class SyncOrder : public Faults, public ::testing::WithParamInterface<std::tuple<Order, Road>> {};

bool among(long nr, std::initializer_list<long> numbers) {
  for (long n : numbers)
    if (n == nr) return true;
  return false;
}

bool renames(long nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return true;
#endif
  return among(nr, {SYS_renameat, SYS_renameat2});
}

bool links(long nr) {
#ifdef SYS_link
  if (nr == SYS_link) return true;
#endif
  return nr == SYS_linkat;
}

std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST_P(SyncOrder, WrittenSyncedRenamedThenFolderSynced) {
  const Order& p = std::get<0>(GetParam());
  Expectation e = plain(p.streamed ? streamedtext() : largest());
  resetoutput(p.old);
  if (p.old == 3) e.folders.push_back("sub");
  Options o;
  o.record = true;
  takeroad(std::get<1>(GetParam()), e, o);
  // Root reads and writes every folder: those runs are another user's, in root's folder.
  if ((p.locked || p.inplace) && isroot()) o.uid = 65534;
  if (p.locked) {
    ASSERT_TRUE(within(e, "box", isroot() ? 0733 : 0333));
  }
  if (p.inplace) {
    ASSERT_TRUE(within(e, "box", 0755));
    old("box/x.dnc");
    ASSERT_EQ(chown("box/x.dnc", isroot() ? 65534 : geteuid(), isroot() ? 65534 : getegid()), 0);
    ASSERT_EQ(chmod("box", 0555), 0);
  }
  before(e, o);
  const Result r = run({e.input, "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  check(e, r);
  char real[PATH_MAX];
  ASSERT_NE(realpath(p.locked || p.inplace ? "box" : p.old == 3 ? "sub" : ".", real), nullptr);
  const std::string folder = real;  // where the final target lives, as descriptors name it
  const auto& log = r.log;
  const auto sync = [](long nr) { return among(nr, {SYS_fsync, SYS_fdatasync}); };
  const auto write = [](long nr) { return among(nr, {SYS_write, SYS_writev, SYS_pwrite64}); };
  if (p.inplace) {  // the last write to the output itself, then its sync; no rename, no link
    const std::string output = folder + "/x.dnc";
    long written = -1, synced = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_FALSE(renames(log[i].nr)) << "a rename, in place";
      EXPECT_FALSE(links(log[i].nr)) << "a link, in place";
      if (write(log[i].nr) && log[i].fd == output) written = static_cast<long>(i);
      if (sync(log[i].nr) && log[i].fd == output && written >= 0) synced = static_cast<long>(i);
    }
    EXPECT_GE(written, 0) << "no write to " << output;
    EXPECT_GT(synced, written) << "no sync of " << output << " after its last write";
    return;
  }
  const std::string target = p.old == 0 || p.old == 1 ? "x.dnc" : "target.dnc";
  long linked = -1, renamed = -1, written = -1, synced = -1, folded = -1;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (links(log[i].nr)) linked = static_cast<long>(i);
    if (renames(log[i].nr)) renamed = static_cast<long>(i);
  }
  // The new text's file, and the call that first gives it a name in the folder.
  std::function<bool(const runtool::Call&)> thefile;
  long named = -1;
  if (e.named) {
    ASSERT_GE(renamed, 0) << "no rename in " << log.size() << " calls";
    const std::string temp = folder + "/" + basename(log[renamed].path[0]);
    thefile = [temp](const runtool::Call& c) { return c.fd == temp; };
    named = renamed;
    EXPECT_EQ(basename(log[renamed].path[1]), target);
  } else {
    ASSERT_GE(linked, 0) << "no link of an unnamed file in " << log.size() << " calls";
    const runtool::Identity file = log[linked].file;
    EXPECT_NE(file.ino, 0u) << "the link names no file the run has open: " << log[linked].path[0];
    thefile = [file](const runtool::Call& c) { return c.file == file; };
    named = linked;
    const std::string link = basename(log[linked].path[1]);
    if (link == target) {
      EXPECT_EQ(p.old, 0) << "linked straight to the name of an old output";
    } else {
      EXPECT_GT(renamed, linked) << "the hidden name " << link << " never renamed onto " << target;
      if (renamed > linked) {
        EXPECT_EQ(basename(log[renamed].path[0]), link);
        EXPECT_EQ(basename(log[renamed].path[1]), target);
      }
    }
  }
  for (long i = 0; i < named; ++i) {
    if (write(log[i].nr) && thefile(log[i])) written = i;
    if (sync(log[i].nr) && thefile(log[i]) && written >= 0 && i > written) synced = i;
  }
  const long last = std::max(linked, renamed);  // the step that puts the text at its name
  // A folder that may not be read cannot be synced itself: its filesystem is, through the
  // new output.
  const auto foldersync = [&](const runtool::Call& c) {
    return p.locked ? c.nr == SYS_syncfs && (c.fd == folder + "/x.dnc" || thefile(c))
                    : sync(c.nr) && c.fd == folder;
  };
  for (long i = static_cast<long>(log.size()) - 1; i > last; --i)
    if (foldersync(log[i])) folded = i;
  EXPECT_GE(written, 0) << "no write to the new text's file";
  EXPECT_GT(synced, written) << "no sync of the new text's file after its last write, before "
                             << (e.named ? "the rename" : "the link");
  EXPECT_GT(folded, last) << "no sync of the folder " << folder << " after the "
                          << (last == renamed ? "rename" : "link");
  if (HasFailure())
    for (const runtool::Call& c : log)
      std::cerr << "  call " << c.nr << " " << c.fd << " " << c.path[0] << " " << c.path[1] << "\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, SyncOrder,
                         ::testing::Combine(
                             ::testing::Values(Order{"new_output", 0, false, false},
                                               Order{"old_output", 1, false, false},
                                               Order{"symlinked_output", 3, false, false},
                                               Order{"new_output_in_an_unreadable_folder", 0, true, false},
                                               Order{"written_in_place", 0, false, true},
                                               Order{"streamed_new_output", 0, false, false, true},
                                               Order{"streamed_old_output", 1, false, false, true}),
                             ::testing::Values(Road::kUnnamed, Road::kNamed)),
                         [](const ::testing::TestParamInfo<std::tuple<Order, Road>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  roadname(std::get<1>(info.param));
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
