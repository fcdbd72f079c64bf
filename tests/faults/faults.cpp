/*
 * Sets up fault runs of the encode tool in a scratch folder and judges whether each one either
 * committed a whole encoding or left the output as it was. Control runs in a fixed order: plain()
 * writes the input and builds the expectation, a set-up step may then move files or make an old
 * output, before() records the state, the tool runs, and check() takes a second snapshot and
 * compares. The recorded state lives in the fixture, so before() must be repeated ahead of each
 * checked run, as sweep() does while it moves the fault on one step at a time. The remaining
 * functions are set-up steps and reports for scenarios.
 */
#include "tests/faults/faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "strings/rkstrings.h"

namespace faults {

using runtool::entries;
using runtool::writefile;

const char kStdoutFailed[] = "encode: cannot write to standard output: ";

std::string stdoutfailed(const char* reason) { return kStdoutFailed + std::string(reason) + "\n"; }

// True only for one complete line with a reason in it: the size must exceed the prefix by at least
// two, one character and the newline, and the first newline must be the last character. A second
// line after it makes this false.
bool saysstdoutfailed(const std::string& err) {
  const std::size_t prefix = sizeof kStdoutFailed - 1;
  return err.compare(0, prefix, kStdoutFailed) == 0 && err.size() > prefix + 1 &&
         err.find('\n') == err.size() - 1;
}
const char kSmall[] = "a small letter\n";

// Built once, on the first call. The loop overshoots by part of a line and resize cuts it to
// exactly kMaxPushLength, so the text may end mid-line.
const std::string& largest() {
  static const std::string kText = [] {
    std::string t;
    for (int i = 0; t.size() < kMaxPushLength; ++i) t += "line " + std::to_string(i) + " of text\n";
    t.resize(kMaxPushLength);
    return t;
  }();
  return kText;
}

const std::string& streamedtext() { return runtool::streamedtext(); }

const std::string& sample(int size) {
  static const std::string kSmallText = kSmall;
  return size == 0 ? kSmallText : size == 1 ? largest() : streamedtext();
}

// Each size is built once and kept. The returned reference stays good when other sizes are added
// later, since a std::map does not move its elements.
const std::string& longtext(std::size_t size) {
  static std::map<std::size_t, std::string> texts;
  std::string& t = texts[size];
  for (int i = 0; t.size() < size; ++i) t += "long streamed line " + std::to_string(i) + "\n";
  t.resize(size);
  return t;
}

// Follows symlinks, so for a link this is the target's attribute. A missing attribute and an empty
// one both give "".
std::string xattr(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
}

pathstate snapshot(const std::string& path) {
  pathstate s;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return s;
  const auto kind = [](mode_t m) { return S_ISREG(m) ? pathstate::kFile : pathstate::kOther; };
  s.kind = S_ISLNK(st.st_mode) ? pathstate::kLink : kind(st.st_mode);
  if (s.kind == pathstate::kLink) {
    char text[4096];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    s.link.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    // This stat overwrites what lstat filled in, so the owner, group and mode taken below are the
    // target's, not the link's. A dangling link fails here and counts as leading to nothing.
    s.target = stat(path.c_str(), &st) == 0 ? kind(st.st_mode) : pathstate::kAbsent;
  }
  // Whatever is not a regular file, or a link to one, stops here: reading a FIFO, say, could block
  // the test.
  if (!s.regular()) return s;
  s.bytes = runtool::readfile(path);
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mode = st.st_mode & 07777;
  s.acl = xattr(path, "system.posix_acl_access");
  char names[4096];
  const ssize_t n = listxattr(path.c_str(), names, sizeof names);
  // The names come back to back, each ended by a NUL: "user.a" and "user.b" fill 14 bytes and i
  // goes 0, 7, 14. An error gives n = -1 and no pass at all.
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
    if (std::strncmp(names + i, "user.", 5) == 0) s.xattrs[names + i] = xattr(path, names + i);
  return s;
}

// The message takes its reason from errno, so wrap the system call directly, with nothing in
// between that could change it.
bool did(bool ok, const char* step) {
  if (!ok) ADD_FAILURE() << "set-up step failed: " << step << ": " << std::strerror(errno);
  return ok;
}

void Faults::SetUp() {
  ASSERT_TRUE(scratch_.make("encode-faults"));  // open to all: a run may be another user's
  root_ = scratch_.root;
  dir_ = scratch_.dir;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

// The order matters: mounts go first, "ao" is opened by its relative name while the scratch folder
// is still the current one, and its append-only flag is cleared because entries of such a folder
// cannot be deleted. Only then does the process leave the folder and remove it.
void Faults::TearDown() {
  mounts_.unmountall();  // a scenario's tmpfs, image, view or bind mount
  int flags = 0;         // an append-only folder of a scenario
  const int fd = open("ao", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
    flags &= ~FS_APPEND_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "chattr -a ao";
  }
  if (fd >= 0) close(fd);
  EXPECT_EQ(chdir("/"), 0);
  EXPECT_TRUE(scratch_.remove());
}

expectation Faults::plain(const std::string& text, int key) {
  writefile("x.txt", text);
  expectation e;
  e.input = "x.txt";
  e.output = "x.dnc";
  e.folders = {"."};
  e.encodings = {encoding(text, key)};
  // kSmall is 15 bytes, so it is not large; the largest held text and the streamed ones are.
  e.large = text.size() > 100;
  return e;
}

// The options are a copy, so the caller's standard output setting is untouched. The key is fixed
// at 5, the default of plain(), so an expectation made with another key would not match.
bool Faults::hold(const expectation& e, runoptions o, runtool::startedrun& c,
                  const std::string& scratch) {
  o.out = stdoutto::kFullPipe;
  c = runtool::start(dir_, scratch.empty() ? root_ : scratch, {e.input, "5"}, o);
  const bool held = runtool::held(c);
  EXPECT_TRUE(held) << "the run was not held before its commit: " << c.r.setup;
  return held;
}

// Both names are removed first: unlinking x.dnc drops only the link, and writing to a link left
// from the last round would go through to its target. The folder sub may remain from an earlier
// round, hence EEXIST is accepted.
void Faults::resetoutput(int old) {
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

// Call it once the output, its links and the folders are in their final state, with the same
// options as the run, because the user and umask in them decide what the reference file looks
// like.
void Faults::before(const expectation& e, const runoptions& o) {
  state_ = snapshot(e.output);
  old_.clear();
  for (const std::string& l : e.links) old_[l] = runtool::readfile(l);
  std::string made;  // the new file's path, "" when the output exists
  if (state_.kind == pathstate::kAbsent) made = e.output;
  // Through a dangling link the new file appears where the chain ends, which may be another folder
  // with other inherited rights, so the reference is made there.
  if (state_.kind == pathstate::kLink && state_.target == pathstate::kAbsent)
    made = lastlink(e.output);
  reference_ = pathstate{};
  const std::string ref = folderof(made) + "/ref";
  if (!made.empty() && runtool::fopenw(ref, o)) {
    // The reference is removed before the folders are listed, so that it is not taken for
    // something that was there already.
    reference_ = snapshot(ref);
    EXPECT_EQ(unlink(ref.c_str()), 0);
  }
  listed_.clear();
  for (const std::string& f : e.folders) listed_[f] = entries(f);
}

// A relative link is resolved from the folder that holds it: x.dnc leading to sub/target.dnc gives
// ./sub/target.dnc. The walk ends when readlink fails, on a name that is no link or does not
// exist; the limit of 40 hops ends a cycle.
std::string Faults::lastlink(std::string path) {
  char text[4096];
  ssize_t n;
  for (int hops = 0; hops < 40 && (n = readlink(path.c_str(), text, sizeof text)) > 0; ++hops) {
    const std::string link(text, static_cast<std::size_t>(n));
    path = link[0] == '/' ? link : folderof(path) + "/" + link;
  }
  return path;
}

// "open/x.dnc" gives "open" and "x.dnc" gives ".". A file directly under the root gives "", which
// still works when "/" and a name are appended.
std::string Faults::folderof(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Uses EXPECT and ADD_FAILURE throughout, since a fatal assertion cannot return a value; later
// steps must therefore cope with values an earlier one has already rejected.
std::string Faults::check(const expectation& e, const runresult& r, int sent) {
  if (!r.setup.empty()) {
    ADD_FAILURE() << "the tool was never started: " << r.setup;
    return "set-up failed";
  }
  const std::string progress = "Encrypting " + e.input + "\nOutput is " + e.output + "\n";
  const pathstate after = snapshot(e.output);
  std::string outcome;
  bool committed = false;
  std::string leftover;
  if (r.signal != 0) {
    EXPECT_EQ(r.signal, sent) << "died of a signal the test did not send";
    outcome = "killed by " + std::to_string(r.signal);
    // A signal can land before or after the rename, so the output itself decides: if it differs
    // from the earlier state it is held to the rules of a commit.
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
      // This is the rest of the line, the path with whatever follows it, which is why the leftover
      // test below searches it for a name instead of comparing.
      leftover = err.substr(prefix.size(), end - prefix.size());
      err.erase(0, end + 1);
    }
    // A failure that standard output could not report still says why on standard error.
    const std::size_t why = err.find('\n');
    // With two lines, the tool's own reason and then the standard output line, the first is
    // dropped so that the second is recognised. A lone standard output line stays, because nothing
    // follows its newline.
    if (why != std::string::npos && err.compare(0, 8, "encode: ") == 0 &&
        saysstdoutfailed(err.substr(why + 1)))
      err.erase(0, why + 1);
    if (saysstdoutfailed(err) ||
        err == "encode: cannot set up the standard streams and signals\n") {
      outcome = err;
      // Cutting the full text to the length of what arrived makes the comparison hold only for a
      // prefix; longer output fails.
      EXPECT_EQ(r.out, (progress + "\n").substr(0, r.out.size())) << "a prefix of the messages";
    } else {
      EXPECT_EQ(r.out.compare(0, progress.size(), progress), 0) << r.out;
      // The min keeps substr from throwing when the output is shorter than the progress lines.
      outcome = r.out.substr(std::min(progress.size(), r.out.size()));
      const std::string messages[] = {"Can't Open " + e.input,   "Can't Read " + e.input,
                                      "Can't Encode " + e.input, "Not Text " + e.input,
                                      "Can't Open " + e.output,  "Can't Write " + e.output,
                                      "Same File " + e.output,   "Can't Sync " + e.output};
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
        // The path starts after the second space: in "Can't Open x.txt" the spaces are at 5 and
        // 10, so it starts at 11. Each message begins with two words, and a new one must too. The
        // final newline is cut in the next line.
        const std::string path = outcome.substr(outcome.find(' ', outcome.find(' ') + 1) + 1);
        const std::string head = "encode: " + path.substr(0, path.size() - 1) + ": ";
        EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
        EXPECT_GT(err.size(), head.size() + 1) << "no reason: " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
      }
    }
  }
  // A held run must not have touched the output, whatever its status says.
  if (e.held) committed = false;
  if (committed) {
    // The whole encoding at the output's final target, the symlink still the symlink; a
    // replaced file keeps its identity, a new one gets what fopen "w" gives.
    EXPECT_EQ(after.kind, state_.kind == pathstate::kAbsent ? pathstate::kFile : state_.kind);
    EXPECT_EQ(after.link, state_.link);
    // For an output that is neither a file nor a link to one, snapshot() read no bytes or
    // identity, so there is nothing to compare.
    if (state_.kind != pathstate::kOther && state_.target != pathstate::kOther) {
      EXPECT_TRUE(after.regular()) << "no output file after the commit";
      bool whole = false;
      for (const std::string& enc : e.encodings) whole = whole || after.bytes == enc;
      EXPECT_TRUE(whole) << "the output is not a whole encoding (" << after.bytes.size()
                         << " bytes)";
      const pathstate& heir = state_.regular() ? state_ : reference_;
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
      // The "." is left off so that the path can equal e.output, which is written without it.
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
      // A commit through a dangling link creates the link's target, a new name in the folder that
      // is the output itself.
      if (committed && after.kind == pathstate::kLink && runtool::samefile(path, e.output))
        continue;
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

// Since options(n) places the fault and reached(r, n) tells whether it came, the first run that
// misses its fault ends the sweep. It must have succeeded with n above least: with least 5, a
// sweep that ends at n = 5 fails and one that ends at 6 passes.
void Faults::sweep(const char* name, const expectation& e, int old, long least,
                   const std::function<runoptions(long)>& options,
                   const std::function<bool(const runresult&, long)>& reached) {
  std::map<std::string, int> tally;
  for (long n = 1; n < 2000; ++n) {
    resetoutput(old);
    before(e);
    const runresult r = run({e.input, "5"}, options(n));
    ASSERT_EQ(r.setup, "") << "the tool was never started";
    if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    SCOPED_TRACE("fault " + std::to_string(n) +
                 (r.failednr >= 0 ? ", in system call " + std::to_string(r.failednr) : ""));
    ++tally[check(e, r)];
    if (!reached(r, n)) {  // this run ended before its n-th fault: nothing was failed
      EXPECT_EQ(r.status, 0);
      EXPECT_GT(n, least) << "too few faults reached";
      break;
    }
    // Stops at the first fault that breaks the rules, so that later ones do not bury its report.
    if (HasFailure()) break;
  }
  printtally(name, tally);
}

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

bool isroot() { return machine::root(); }

void old(const std::string& name) { writefile(name, "old output\n"); }

bool oldoutput(Faults&, expectation&, runoptions&) {
  old("x.dnc");
  return true;
}

// Each level is made as the path grows, with names of up to 255 characters. For length 600, 594
// are left for folders: 255, then 256 with the slash, then 83, and "/x.dnc" adds the last 6. The
// length must be above 6, as the subtraction is unsigned.
bool deep(expectation& e, std::size_t length) {
  std::string folder;
  for (std::size_t left = length - 6, i = 0; left > 0; ++i) {         // 6: "/x.dnc"
    std::size_t n = std::min<std::size_t>(left, i == 0 ? 255 : 256);  // a name, its slash
    // A remainder of 1 would be a slash without a name. With 257 left, 255 are taken instead of
    // 256, leaving 2: a slash and one letter.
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

// mkdir's mode is reduced by the umask, so chmod sets it again in full: 0777 under umask 022 would
// otherwise become 0755. x.txt must exist already, so plain() comes first.
bool within(expectation& e, const std::string& folder, mode_t mode) {
  if (!did(mkdir(folder.c_str(), mode) == 0 && chmod(folder.c_str(), mode) == 0, "mkdir"))
    return false;
  e.input = folder + "/x.txt";
  e.output = folder + "/x.dnc";
  e.folders = {folder};
  return did(rename("x.txt", e.input.c_str()) == 0, "rename");
}

// The folder must exist. The present flags are read and kept, with only the append-only one added.
bool makeappendonly() {
  const int fd = open("ao", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool made = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) close(fd);
  return made;
}

// Reads errno, so call it straight after makeappendonly() fails.
std::string noappendonly() {
  if (errno == EPERM && !isroot()) return "needs root: only root may make a folder append-only";
  return std::string("no append-only folders on this filesystem (chattr +a: ") +
         std::strerror(errno) + ")";
}

const char* noprocreason() {
  return isroot() ? "no mount namespace here, or no tmpfs over /proc in one"
                  : "no user namespace here with a tmpfs over /proc in it";
}

// Sets both sides together: the option forces the named file, and the expectation lets check()
// accept a partial one after SIGKILL. Setting one alone would judge the run by the wrong rule.
void usetemporary(temporaryfile t, expectation& e, runoptions& o) {
  e.named = t == temporaryfile::kNamed;
  o.notmpfile = e.named;
}

std::string temporaryname(temporaryfile t) { return t == temporaryfile::kNamed ? "_named" : ""; }

// GoogleTest finds this by the argument's namespace and uses it to show the parameter in its
// messages.
void PrintTo(temporaryfile t, std::ostream* os) {
  *os << (t == temporaryfile::kNamed ? "named" : "unnamed");
}

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

}  // namespace faults
