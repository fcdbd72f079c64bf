// The order that makes a commit durable, in the system calls of successful runs.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>
#include <tuple>

#include "tests/faults/faults.h"
#include "tests/runtool.h"

namespace faults {
namespace {

using runtool::readfile;
using runtool::writefile;

// Durability, seen in the calls of a successful run as the supervisor records them. With
// the unnamed file: the last write to the unnamed file, its sync, its link under a name (a
// hidden one, renamed onto the output's final target; a new output may be linked straight
// to it), then the sync of that target's folder. With the named one: the last write to the
// temporary file, its sync, its rename onto the final target, then the folder's sync.
struct syncsetup {
  const char* name;
  int old;                // as resetoutput takes it
  bool locked;            // a new output in a folder the run may enter and write but not read
  bool inplace;           // an old output in a folder that refuses new files: written in place
  bool streamed = false;  // the input is past the string's limit: written in many writes
};

void PrintTo(const syncsetup& o, std::ostream* os) { *os << o.name; }

class SyncOrder : public Faults,
                  public ::testing::WithParamInterface<std::tuple<syncsetup, temporaryfile>> {};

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
  const syncsetup& p = std::get<0>(GetParam());
  expectation e = plain(p.streamed ? streamedtext() : largest());
  resetoutput(p.old);
  if (p.old == 3) e.folders.push_back("sub");
  runoptions o;
  o.record = true;
  usetemporary(std::get<1>(GetParam()), e, o);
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
  const runresult r = run({e.input, "5"}, o);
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
  std::function<bool(const runtool::seencall&)> thefile;
  long named = -1;
  if (e.named) {
    ASSERT_GE(renamed, 0) << "no rename in " << log.size() << " calls";
    const std::string temp = folder + "/" + basename(log[renamed].path[0]);
    thefile = [temp](const runtool::seencall& c) { return c.fd == temp; };
    named = renamed;
    EXPECT_EQ(basename(log[renamed].path[1]), target);
  } else {
    ASSERT_GE(linked, 0) << "no link of an unnamed file in " << log.size() << " calls";
    const runtool::fileid file = log[linked].file;
    EXPECT_NE(file.ino, 0u) << "the link names no file the run has open: " << log[linked].path[0];
    thefile = [file](const runtool::seencall& c) { return c.file == file; };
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
  const auto foldersync = [&](const runtool::seencall& c) {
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
    for (const runtool::seencall& c : log)
      std::cerr << "  call " << c.nr << " " << c.fd << " " << c.path[0] << " " << c.path[1] << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyncOrder,
    ::testing::Combine(::testing::Values(syncsetup{"new", 0, false, false},
                                         syncsetup{"old", 1, false, false},
                                         syncsetup{"symlinked", 3, false, false},
                                         syncsetup{"unreadable_folder", 0, true, false},
                                         syncsetup{"in_place", 0, false, true},
                                         syncsetup{"streamed_new", 0, false, false, true},
                                         syncsetup{"streamed_old", 1, false, false, true}),
                       ::testing::Values(temporaryfile::kUnnamed, temporaryfile::kNamed)),
    [](const ::testing::TestParamInfo<std::tuple<syncsetup, temporaryfile>>& info) {
      return std::string(std::get<0>(info.param).name) + temporaryname(std::get<1>(info.param));
    });

}  // namespace
}  // namespace faults
