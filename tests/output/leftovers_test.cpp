// Nothing left on the named road: where the filesystem refuses unnamed files (a bindfs view;
// or a plain folder, its runs refused them by the supervisor), each run locks its hidden
// file for as long as the file exists, and a later run for the same output removes those
// whose lock it can take: what a killed run left goes with the next run, a live run's never.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/machine.h"
#include "tests/runtool.h"

namespace {

using runtool::encoding;
using runtool::runoptions;
using runtool::seencall;
using runtool::writefile;

using runtool::kOld;
using runtool::streamedtext;
const char kHidden[] = ".x.dnc.encode-";  // how the hidden names of x.dnc begin
const char kTag[] = ".encode-";           // between a hidden name's stem and its six letters

// Where the runs work: a bindfs view of the scratch folder, which refuses unnamed files
// itself, or the scratch folder, where the supervisor refuses them.
struct runplace {
  const char* name;
  bool view;
  bool unnamed = false;  // the runs make unnamed files (a plain folder, nothing refused)
};

const runplace kPlaces[] = {{"bindfs", true}, {"named", false}};

// The sweep runs on every road: where the runs make unnamed files too.
const runplace kSweepPlaces[] = {{"bindfs", true}, {"named", false}, {"unnamed", false, true}};

void PrintTo(const runplace& p, std::ostream* os) { *os << p.name; }

// A case's name: its row's, then its place's.
template <typename Row>
std::string casename(const ::testing::TestParamInfo<std::tuple<Row, runplace>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class leftoverstest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.make("encode-leftovers")); }
  void TearDown() override {
    mounts_.unmountall();
    EXPECT_TRUE(scratch_.remove());
  }

  // Makes p the folder of the runs (folder_) and sets o_ for it; false with why when it
  // cannot be made here.
  bool enter(const runplace& p, std::string& why) {
    folder_ = scratch_.dir;
    if (p.view) {
      const std::string view = scratch_.root + "/view";
      why = mounts_.bindfs(scratch_.dir, view);
      if (!why.empty()) return false;
      folder_ = view;
    }
    // The view refuses unnamed files itself; where one would not, the supervisor does.
    const int unnamed = open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    o_.notmpfile = !p.unnamed && (!p.view || unnamed >= 0);
    if (unnamed >= 0) close(unnamed);
    return true;
  }

  std::string at(const std::string& name) const { return folder_ + "/" + name; }

  // The hidden names of x.dnc in the folder.
  std::vector<std::string> hidden() const {
    std::vector<std::string> names;
    for (const std::string& name : runtool::entries(folder_))
      if (name.compare(0, sizeof kHidden - 1, kHidden) == 0) names.push_back(name);
    return names;
  }

  runtool::scratchfolder scratch_;
  std::string folder_;
  machine::mounts mounts_;
  runoptions o_;
};

// A write to the run's named new file: a hidden one of the tool's.
bool writesnamed(const seencall& c) {
  const std::size_t name = c.fd.rfind('/') + 1;
  return c.nr == SYS_write && c.fd.compare(name, 1, ".") == 0 &&
         c.fd.find(kTag, name) != std::string::npos;
}

// Whether name is a hidden name of output: "." and output's name (cut where the whole would
// not fit one name), the tag and six letters or digits.
bool ishiddenname(const std::string& name, const std::string& output) {
  const std::size_t tag = name.rfind(kTag);
  if (name.size() > NAME_MAX || name[0] != '.' || tag == std::string::npos ||
      name.size() != tag + sizeof kTag - 1 + 6)
    return false;
  const std::string stem = name.substr(1, tag - 1);
  const bool fits = 1 + output.size() + sizeof kTag - 1 + 6 <= NAME_MAX;
  for (std::size_t i = tag + sizeof kTag - 1; i < name.size(); ++i)
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  return fits ? stem == output : !stem.empty() && output.compare(0, stem.size(), stem) == 0;
}

// The ends that no handler can take: SIGKILL, and the two signals the C library keeps for
// itself; SIGKILL also of a run whose output's name is 254 bytes long, whose hidden names
// must be cut to fit one name.
struct killsignal {
  const char* name;
  int sig;
  std::size_t stem = 1;  // the length of the output's name before its ".dnc"
};

const killsignal kKills[] = {{"SIGKILL", SIGKILL},
                             {"signal_32", 32},
                             {"signal_33", 33},
                             {"SIGKILL_254_byte_name", SIGKILL, 250}};

void PrintTo(const killsignal& k, std::ostream* os) { *os << k.name; }

class KilledRun : public leftoverstest,
                  public ::testing::WithParamInterface<std::tuple<killsignal, runplace>> {};

// Killed while held at a write of its named file, a run leaves that file, under a hidden
// name of its output; the next run for the same output removes it, and succeeds, leaving
// nothing in the folder but its input and its output.
TEST_P(KilledRun, LeavesNothingOnceTheNextRunIsDone) {
  const killsignal& k = std::get<0>(GetParam());
  std::string why;
  if (!enter(std::get<1>(GetParam()), why)) GTEST_SKIP() << why;
  const std::string stem(k.stem, 'x');
  const std::string input = stem + ".txt", output = stem + ".dnc";
  ASSERT_TRUE(writefile(at(input), streamedtext()));
  ASSERT_TRUE(writefile(at(output), kOld));
  const std::set<std::string> listed = runtool::entries(folder_);
  const auto added = [&] {
    std::vector<std::string> names;
    for (const std::string& name : runtool::entries(folder_))
      if (listed.count(name) == 0) names.push_back(name);
    return names;
  };
  runtool::holdpoint hold;
  hold.at = writesnamed;
  hold.there = [&k](pid_t pid) { kill(pid, k.sig); };
  const runtool::heldresult h = runtool::heldrun(folder_, scratch_.root, {input, "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never wrote a named file: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, k.sig);
  const std::vector<std::string> left = added();
  ASSERT_EQ(left.size(), 1u) << "the killed run left no file to remove";
  EXPECT_TRUE(ishiddenname(left[0], output)) << "not a hidden name of the output: " << left[0];
  EXPECT_TRUE(runtool::readfile(at(output)) == kOld) << "the old output changed";
  const runtool::runresult r = runtool::run(folder_, scratch_.root, {input, "5"}, o_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(runtool::readfile(at(output)) == encoding(streamedtext(), 5))
      << "not the new encoding";
  for (const std::string& name : added()) ADD_FAILURE() << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, KilledRun,
                         ::testing::Combine(::testing::ValuesIn(kKills),
                                            ::testing::ValuesIn(kPlaces)),
                         casename<killsignal>);

// The ending signals a handler takes: one sent while the run is held at a write of its named
// file ends the run by that signal, and the handler has removed the file: the folder holds
// what it held before, with no next run to sweep it. (The handler's unlink is the same call
// on a view: the named place alone.)
class SignalledRun : public leftoverstest,
                     public ::testing::WithParamInterface<std::tuple<int, runplace>> {};

TEST_P(SignalledRun, LeavesNothingBehind) {
  const int sig = std::get<0>(GetParam());
  std::string why;
  if (!enter(std::get<1>(GetParam()), why)) GTEST_SKIP() << why;
  ASSERT_TRUE(writefile(at("x.txt"), streamedtext()));
  ASSERT_TRUE(writefile(at("x.dnc"), kOld));
  const std::set<std::string> listed = runtool::entries(folder_);
  runtool::holdpoint hold;
  hold.at = writesnamed;
  hold.there = [sig](pid_t pid) { kill(pid, sig); };
  const runtool::heldresult h = runtool::heldrun(folder_, scratch_.root, {"x.txt", "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never wrote a named file: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, sig) << "status " << h.r.status << ": " << h.r.out << h.r.err;
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == kOld) << "the old output changed";
  EXPECT_EQ(runtool::entries(folder_), listed);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, SignalledRun,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGRTMIN,
                                                              SIGRTMAX),
                                            ::testing::Values(kPlaces[1])),
                         [](const ::testing::TestParamInfo<std::tuple<int, runplace>>& info) {
                           const int sig = std::get<0>(info.param);
                           const std::string name = sig == SIGRTMIN   ? "RTMIN"
                                                    : sig == SIGRTMAX ? "RTMAX"
                                                                      : sigabbrev_np(sig);
                           return "SIG" + name + "_" + std::get<1>(info.param).name;
                         });

// Where the first run is held while a second one for the same output runs to its end: at a
// write of its named file (locked: the second run must leave it), or at the lock itself (the
// file made but not locked yet: the second run takes it for a leftover and removes it, and
// the first must then take another name).
struct holdmoment {
  const char* name;
  bool locked;
};

const holdmoment kMoments[] = {{"held_at_a_write", true}, {"held_before_its_lock", false}};

void PrintTo(const holdmoment& m, std::ostream* os) { *os << m.name; }

class TwoRuns : public leftoverstest,
                public ::testing::WithParamInterface<std::tuple<holdmoment, runplace>> {};

TEST_P(TwoRuns, NeverRemoveEachOthersFile) {
  const holdmoment& m = std::get<0>(GetParam());
  std::string why;
  if (!enter(std::get<1>(GetParam()), why)) GTEST_SKIP() << why;
  ASSERT_TRUE(writefile(at("x.txt"), streamedtext()));
  ASSERT_TRUE(writefile(at("x.dnc"), kOld));
  const std::string second = scratch_.root + "/second";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  runtool::runresult r2;
  std::string file;     // the held run's named file, as the supervisor saw it
  bool stayed = false;  // it was still there when the second run had ended
  runtool::holdpoint hold;
  // The folder holds no leftover: the run's first lock is that of its own file.
  hold.at = [&](const seencall& c) {
    if (!(m.locked ? writesnamed(c) : c.nr == SYS_flock)) return false;
    file = c.fd;
    return true;
  };
  hold.there = [&](pid_t) {
    r2 = runtool::run(folder_, second, {"x.txt", "2"}, o_);
    stayed = access(file.c_str(), F_OK) == 0;
  };
  const runtool::heldresult h = runtool::heldrun(folder_, scratch_.root, {"x.txt", "1"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never got there: " << h.r.out << h.r.err;
  EXPECT_EQ(r2.status, 0) << "the second run: " << r2.out << r2.err;
  if (m.locked) {
    EXPECT_TRUE(stayed) << "the second run removed the held run's file " << file;
  }
  EXPECT_EQ(h.r.status, 0) << "the held run: " << h.r.out << h.r.err;
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == encoding(streamedtext(), 1))
      << "not the last commit's";
  for (const std::string& name : hidden()) ADD_FAILURE() << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TwoRuns,
                         ::testing::Combine(::testing::ValuesIn(kMoments),
                                            ::testing::ValuesIn(kPlaces)),
                         casename<holdmoment>);

// What a run on the named road takes for a leftover beside its output, and what it leaves:
// only a regular file of the output's hidden pattern, with one link, whose lock it can take,
// and the runner's own (for root, root's or the old output's owner's: whoever a root run
// gives its file).
struct candidate {
  const char* name;
  const char* file;  // its name in the folder
  // Makes it at path; holder receives a descriptor to keep open until the run has ended
  // (-1 for none). False when a step failed.
  std::function<bool(const std::string& path, int& holder)> make;
  bool removed;
  bool root = false;  // the row needs a run by root
};

bool plain(const std::string& path, int&) { return writefile(path, "a killed run's part\n"); }

constexpr uid_t kNobody = 65534;

// The file at path, made by another user (nobody); with output, the old output beside it
// (x.dnc) is made nobody's too.
bool nobodys(const std::string& path, bool output) {
  const std::string old = path.substr(0, path.rfind('/') + 1) + "x.dnc";
  int none = -1;
  return plain(path, none) && chown(path.c_str(), kNobody, kNobody) == 0 &&
         (!output || (writefile(old, kOld) && chown(old.c_str(), kNobody, kNobody) == 0));
}

const candidate kCandidates[] = {
    {"a_file_no_run_holds", ".x.dnc.encode-Ab12Cd", plain, true},
    {"a_file_a_live_run_holds", ".x.dnc.encode-Ab12Cd",
     [](const std::string& path, int& holder) {
       holder = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       return holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0;
     },
     false},
    {"a_file_with_a_second_link", ".x.dnc.encode-Ab12Cd",
     [](const std::string& path, int& h) {
       return plain(path, h) && link(path.c_str(), (path + ".link").c_str()) == 0;
     },
     false},
    {"a_file_named_like_a_backup", ".x.dnc.backup", plain, false},
    {"a_file_of_another_pattern", ".x.dnc.encode-backup1", plain, false},
    // Names one feature away from the pattern: each is a user's, never taken.
    {"a_letter_for_the_leading_dot", "xx.dnc.encode-Ab12Cd", plain, false},
    {"a_random_part_one_letter_short", ".x.dnc.encode-Ab12C", plain, false},
    {"a_random_part_one_letter_long", ".x.dnc.encode-Ab12Cde", plain, false},
    {"a_random_part_with_a_dash", ".x.dnc.encode-Ab1-Cd", plain, false},
    {"a_random_part_with_a_byte_past_ascii", ".x.dnc.encode-Ab12C\xe9", plain, false},
    {"another_tag", ".x.dnc.encodf-Ab12Cd", plain, false},
    {"a_file_of_another_output", ".y.dnc.encode-Ab12Cd", plain, false},
    {"a_folder_of_the_pattern", ".x.dnc.encode-Ab12Cd",
     [](const std::string& path, int&) { return mkdir(path.c_str(), 0700) == 0; }, false},
    {"another_users_file", ".x.dnc.encode-Ab12Cd",
     [](const std::string& path, int&) { return nobodys(path, false); }, false, true},
    {"the_old_outputs_owners_file", ".x.dnc.encode-Ab12Cd",
     [](const std::string& path, int&) { return nobodys(path, true); }, true, true},
};

void PrintTo(const candidate& c, std::ostream* os) { *os << c.name; }

class Sweep : public leftoverstest,
              public ::testing::WithParamInterface<std::tuple<candidate, runplace>> {};

TEST_P(Sweep, TakesOnlyWhatNoRunHolds) {
  const candidate& c = std::get<0>(GetParam());
  if (c.root && !machine::root()) GTEST_SKIP() << machine::needsroot("make files of another user");
  std::string why;
  if (!enter(std::get<1>(GetParam()), why)) GTEST_SKIP() << why;
  ASSERT_TRUE(writefile(at("x.txt"), streamedtext()));
  int holder = -1;
  ASSERT_TRUE(c.make(at(c.file), holder)) << std::strerror(errno);
  const runtool::runresult r = runtool::run(folder_, scratch_.root, {"x.txt", "5"}, o_);
  if (holder >= 0) close(holder);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == encoding(streamedtext(), 5))
      << "not the new encoding";
  EXPECT_EQ(access(at(c.file).c_str(), F_OK) != 0, c.removed)
      << (c.removed ? "not removed: " : "removed: ") << c.file;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, Sweep,
                         ::testing::Combine(::testing::ValuesIn(kCandidates),
                                            ::testing::ValuesIn(kSweepPlaces)),
                         casename<candidate>);

class Leftovers : public leftoverstest {};

// An unnamed new file killed between its link to a hidden name and the rename over the
// output leaves that name, holding the whole new encoding; the next run removes it, though it
// makes no named file itself.
TEST_F(Leftovers, KilledAtTheRenameLeavesNothingOnceTheNextRunIsDone) {
  std::string why;
  ASSERT_TRUE(enter(kSweepPlaces[2], why));
  ASSERT_TRUE(writefile(at("x.txt"), streamedtext()));
  ASSERT_TRUE(writefile(at("x.dnc"), kOld));
  runtool::holdpoint hold;
  hold.at = [](const seencall& c) {
    return c.nr == SYS_rename || c.nr == SYS_renameat || c.nr == SYS_renameat2;
  };
  hold.there = [](pid_t pid) {
    // The held call must never go on: the run is waited for (not reaped) until it has ended,
    // or found reaped already (ECHILD).
    siginfo_t info;
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  };
  const runtool::heldresult h = runtool::heldrun(folder_, scratch_.root, {"x.txt", "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never renamed: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, SIGKILL);
  const std::vector<std::string> left = hidden();
  ASSERT_EQ(left.size(), 1u) << "the killed run left no hidden name";
  EXPECT_TRUE(runtool::readfile(at(left[0])) == encoding(streamedtext(), 5))
      << "not the whole text";
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == kOld) << "the old output changed";
  const runtool::runresult r = runtool::run(folder_, scratch_.root, {"x.txt", "2"}, o_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == encoding(streamedtext(), 2))
      << "not the new encoding";
  for (const std::string& name : hidden()) ADD_FAILURE() << "left behind: " << name;
}

// The road in place sweeps the output's folder too: another user's output (root's, open to
// all), which a new file could not stand in for, in a folder of the run's user.
TEST_F(Leftovers, InPlaceRoadSweepsTheOutputsFolder) {
  if (!machine::root()) GTEST_SKIP() << machine::needsroot("make files of another user");
  folder_ = scratch_.dir + "/box";
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder_.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(writefile(at("x.txt"), streamedtext()));
  ASSERT_TRUE(writefile(at("x.dnc"), kOld));
  ASSERT_EQ(chmod(at("x.dnc").c_str(), 0666), 0);
  const std::string leftover = at(".x.dnc.encode-Ab12Cd");
  ASSERT_TRUE(nobodys(leftover, false));
  struct stat before, after;
  ASSERT_EQ(stat(at("x.dnc").c_str(), &before), 0);
  o_.uid = kNobody;
  const runtool::runresult r = runtool::run(folder_, scratch_.root, {"x.txt", "5"}, o_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(runtool::readfile(at("x.dnc")) == encoding(streamedtext(), 5))
      << "not the new encoding";
  ASSERT_EQ(stat(at("x.dnc").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
  EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "not removed: " << leftover;
}

}  // namespace
