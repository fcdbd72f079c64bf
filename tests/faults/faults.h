// The fault suite's fixture and its invariant: every run of the tool in these tests is
// checked against one rule. Either it succeeded (status 0, the two progress lines, the
// output holding exactly the encoding), or it failed (status 1 with one of its messages, or
// the standard-output line on stderr) and the output path is exactly as it was: absent, or
// the old bytes, a symlink still the same symlink with its target unchanged. Other hard
// links keep the old bytes. No temporary file is left behind; after SIGKILL, only one that
// holds the whole new encoding (the moment between the link of the finished unnamed file
// and its rename), or, on the named fallback, any. No death by any signal but the one a test
// sends. Each holds on both temporary files: the unnamed one, and the named one that a
// filesystem refusing unnamed files gets.
#ifndef TESTS_FAULTS_FAULTS_H
#define TESTS_FAULTS_FAULTS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/machine.h"
#include "tests/runtool.h"

namespace faults {

using runtool::encoding;
using runtool::entries;
using runtool::runoptions;
using runtool::runresult;
using runtool::stdoutto;

// What a run says when standard output fails, with the system's words for why.
std::string stdoutfailed(const char* reason);
// Whether err is that line, for any reason.
bool saysstdoutfailed(const std::string& err);
extern const char kSmall[];  // a small letter

// The largest text held whole (65,526 bytes).
const std::string& largest();

// A few hundred KB: past the string's limit, so that the run streams.
const std::string& streamedtext();

// The inputs a scenario runs on: 0 a small one, 1 the largest held whole, 2 a streamed one.
const std::string& sample(int size);

// A text of size bytes, long enough to be streamed in many pieces.
const std::string& longtext(std::size_t size);

// What a path holds, as far as a run may change it: its kind, its bytes and its identity
// (owner, group, permission bits, POSIX ACL, user.* attributes), a symlink's of its target.
struct pathstate {
  enum entrykind { kAbsent, kFile, kLink, kOther } kind = kAbsent;
  std::string link;                           // a symlink's text
  entrykind target = kAbsent;                 // what a symlink leads to: kAbsent, kFile or kOther
  std::string bytes;                          // the file's bytes, or the symlink target's
  uid_t uid = 0;                              // the file's (or target's) owner,
  gid_t gid = 0;                              // group,
  mode_t mode = 0;                            // permission bits (07777),
  std::string acl;                            // system.posix_acl_access as stored ("" for none)
  std::map<std::string, std::string> xattrs;  // and user.* attributes

  bool regular() const { return kind == kFile || target == kFile; }
  bool sameidentity(const pathstate& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && acl == o.acl && xattrs == o.xattrs;
  }
  bool operator==(const pathstate& o) const {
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

// The state of path now.
pathstate snapshot(const std::string& path);

// One run to check: what the output looked like before, and what it may look like after.
struct expectation {
  std::string input, output;           // as given on the command line, relative to the folder
  std::vector<std::string> folders;    // where a temporary file could appear
  std::vector<std::string> links;      // other hard links of the old output
  std::vector<std::string> encodings;  // what a successful run may leave (concurrent runs: several)
  std::string want = "ok";             // "ok", a message, or "" for anything the invariant allows
  bool large = false;                  // the input is the largest text
  bool held = false;                   // stopped before its commit: the output must be untouched
  bool named = false;                  // the run takes the named fallback (runoptions::notmpfile)
  std::string err;                     // what a failed run says on standard error, "" for nothing
};

// A set-up step that must work wherever its scenario can run: a failure is the test's.
bool did(bool ok, const char* step);

// The test works in the scratch folder, its current folder, so that paths near PATH_MAX
// (relative to it) can be made and checked.
class Faults : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // x.txt holding text, and what "encode x.txt KEY" should give for it.
  expectation plain(const std::string& text, int key = 5);

  // Says why a scenario cannot be made here; returns false, for its setup to return.
  bool impossible(const std::string& why) {
    impossible_ = why;
    return false;
  }

  runresult run(const std::vector<std::string>& args, const runoptions& o = {}) {
    return runtool::run(dir_, root_, args, o);
  }

  // Starts a run of e held before its commit (standard output a full pipe); false when it
  // ended instead, or never started.
  bool hold(const expectation& e, runoptions o, runtool::startedrun& c,
            const std::string& scratch = "");

  // Puts back the output a sweep starts each run from: none (0), an old file (1), an old
  // file behind a symlink (2), or behind a symlink into the folder sub (3).
  void resetoutput(int old);

  // Takes the state before a run of o; check() compares the state after it. Where the run
  // would make a new file, a file made there by fopen "w" as the run's user, under its
  // umask, is the reference for the new output's identity.
  void before(const expectation& e, const runoptions& o = {});

  // The invariant. sent is the signal the test sent (0 for none). Returns the outcome
  // ("ok", the message, or "killed by N"), for the tallies.
  std::string check(const expectation& e, const runresult& r, int sent = 0);

  // The fault sweeps' loop: for n = 1, 2, ... (up to 1,999) a run of e with options(n),
  // from the output resetoutput(old) makes, is checked and its outcome tallied, until
  // reached(r, n) says the run ended before its n-th fault: it must then have succeeded,
  // with n past least. Prints the tally under name.
  void sweep(const char* name, const expectation& e, int old, long least,
             const std::function<runoptions(long)>& options,
             const std::function<bool(const runresult&, long)>& reached);

  // Where a chain of symlinks starting at path ends: the name the last one gives.
  static std::string lastlink(std::string path);

  static std::string folderof(const std::string& path);

  runtool::scratchfolder scratch_;
  std::string root_, dir_;
  std::string impossible_;  // why the scenario being set up cannot be made here
  machine::mounts mounts_;  // what the scenario mounts, unmounted by the teardown
  pathstate state_;
  pathstate reference_;  // a file made by fopen "w" where the run makes a new output
  std::map<std::string, std::string> old_;
  std::map<std::string, std::set<std::string>> listed_;
};

// Prints the tally of outcomes under what.
void printtally(const char* what, const std::map<std::string, int>& tally);

// Whether the test runs as root (machine::root).
bool isroot();

// An old output at name.
void old(const std::string& name);

// Moves the input into nested folders so that the output path is length bytes long.
bool deep(expectation& e, std::size_t length);

// Moves the input into folder (made with mode), where the run then works.
bool within(expectation& e, const std::string& folder, mode_t mode);

// Makes the scenario's folder "ao" append-only (chattr +a); the teardown clears it again.
bool makeappendonly();

// Why makeappendonly failed, from its errno: root's right, or the filesystem's lack.
std::string noappendonly();

// Why a run with /proc hidden cannot be made here.
const char* noprocreason();

// The temporary file the new text is written to: an unnamed one, linked once whole and
// synced; or, where the filesystem refuses unnamed files (forced here through the
// supervisor), a named one.
enum class temporaryfile { kUnnamed, kNamed };

void usetemporary(temporaryfile t, expectation& e, runoptions& o);

// "" for the unnamed file, "_named" for the named one: the end of a test's name.
std::string temporaryname(temporaryfile t);

void PrintTo(temporaryfile t, std::ostream* os);

// The faults of the world, each as a scenario: a setup in the scratch folder, the run's
// conditions, and the outcome it must have. A setup returns false when the scenario cannot
// be made here (f.impossible says why: the test is skipped) or a step of it failed.
struct scenario {
  const char* id;    // short, for the test's name
  const char* name;  // what it is, for a failure's message
  std::function<bool(Faults&, expectation&, runoptions&)> setup;
  int signal = 0;  // sent while the run is held before its commit: it must die by it
  // Runs and checks, where one plain run is not the scenario (held runs, races).
  std::function<void(Faults&, expectation&, const runoptions&)> act = nullptr;
};

void PrintTo(const scenario& s, std::ostream* os);

// The scenario tables: of the output (limits, links, standard output, identity), and of
// its folder (folders, paths, /proc, Same File, syncs, races).
const std::vector<scenario>& outputscenarios();
const std::vector<scenario>& folderscenarios();

// An old output x.dnc: a setup.
bool oldoutput(Faults&, expectation&, runoptions&);

}  // namespace faults

#endif
