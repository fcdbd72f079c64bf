// The scenarios of the output's folder: folders that refuse new files, sticky, append-only
// or moved mid-run; long paths; no /proc; Same File; the syncs failing; runs held and raced.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>

#include "tests/failurecases.h"
#include "tests/faults/faults.h"
#include "tests/runtool.h"
#include "tests/sanitized.h"

namespace faults {

using runtool::readfile;
using runtool::writefile;

namespace {

// The reason for a refusal is fetched only when makeappendonly() returns false, because || stops
// at the first true. Setups call this last, once the old output is in the folder and has its
// owner.
bool appendonly(Faults& f) { return makeappendonly() || f.impossible(noappendonly().c_str()); }

// An old output in a folder that refuses new files: it can only be written in place.
bool lockedfolder(Faults&, expectation& e, runoptions& o) {
  // The folder starts writable so that the old output can be put into it; the mode that refuses
  // new files comes last, since a test run by an ordinary user could not add a file after it.
  if (!within(e, "locked", 0755)) return false;
  old("locked/x.dnc");
  if (isroot()) {  // root may create files anywhere: the run is another user's
    o.uid = 65534;
    // The run's user owns both the folder and the file, so the folder's mode alone is in the way:
    // the old output can still be opened for writing, but no temporary file can be made beside it.
    if (!did(chown("locked", 65534, 65534) == 0 && chown("locked/x.dnc", 65534, 65534) == 0,
             "chown"))
      return false;
  }
  // 0555 leaves read and search but no write permission, even to the owner. Creating, renaming and
  // removing names in the folder all need that write permission.
  return did(chmod("locked", 0555) == 0, "chmod");
}

// A read-only input given as its own output through a link, by a user who may not write it.
bool samefile(expectation& e, runoptions& o, bool hard) {
  if (isroot()) o.uid = 65534;  // root may write any file
  e.want = "Same File x.dnc\n";
  // A hard link makes x.dnc and x.txt one inode, so 0444 holds for both names; through a symlink,
  // opening x.dnc meets the mode of x.txt. Either way opening the output for writing is refused,
  // so a run that did that before comparing the two files would report the wrong failure.
  const bool linked = hard ? link("x.txt", "x.dnc") == 0 : symlink("x.txt", "x.dnc") == 0;
  return did(linked && chmod("x.txt", 0444) == 0, "link");
}

// The input as its own output through a FUSE view of its folder: the view shows the same
// inode number, size and times under another device number.
bool fuseview(Faults& f, expectation& e, runoptions&) {
  // The view is mounted beside the working folder's tree under root_, not in the folder it shows.
  const std::string view = f.root_ + "/view";
  // bindfs returns an empty string once the view is mounted, else the reason, which becomes the
  // reason the scenario is impossible here.
  if (const std::string why = f.mounts_.bindfs(f.dir_, view); !why.empty())
    return f.impossible(why);
  struct stat real, seen;
  if (!did(stat("x.txt", &real) == 0 && stat((view + "/x.txt").c_str(), &seen) == 0, "stat"))
    return false;
  // The scenario rests on equal inode numbers: if the view makes up its own, nothing in stat ties
  // the two names together, and the wanted message could not be asked for.
  if (seen.st_ino != real.st_ino) return f.impossible("the FUSE view shows other inode numbers");
  e.want = "Same File x.dnc\n";
  // The link goes through the view, so x.dnc and x.txt reach the same file by way of two mounts.
  // Comparing device and inode numbers as a pair would call them different files.
  return did(symlink((view + "/x.txt").c_str(), "x.dnc") == 0, "symlink");
}

}  // namespace

// Each entry holds a name, a description and a setup, then optionally a signal and a function that
// drives the run itself. The setup prepares the files, writes what to expect into e and how to run
// into o, and returns false when it failed or is impossible here. An entry with its own driver
// gives 0 as the signal and sends any signal itself. The table is built on the first call and
// shared by later ones, so the lambdas capture nothing and keep no state between runs.
const std::vector<scenario>& folderscenarios() {
  static const std::vector<scenario> kAll = {
      {"locked", "a folder that refuses new files: written in place", lockedfolder},
      {"locked_sigterm", "a folder that refuses new files, held, then SIGTERM", lockedfolder,
       SIGTERM},
      {"sticky", "a sticky folder, old output of another user: written in place",
       [](Faults& f, expectation& e, runoptions& o) {
         std::ifstream setting("/proc/sys/fs/protected_regular");
         int protectedregular = 1;
         if (!isroot())
           return f.impossible("needs root: only root may give a file to another user");
         if (!(setting >> protectedregular))
           return f.impossible("no /proc/sys/fs/protected_regular");
         const std::string text = runtool::readfile("x.txt");
         // mkdir's mode is cut by the umask, so chmod sets the exact bits: writable by everyone,
         // and sticky.
         if (!did(mkdir("shared", 0777) == 0 && chmod("shared", 01777) == 0, "mkdir")) return false;
         writefile("shared/x.txt", text);
         writefile("shared/x.dnc", "old output\n");
         // Three users are needed: the test's own owns the folder, 65533 the old output, and 65534
         // runs. In a sticky folder only the owner of the file or of the folder, or a privileged
         // user, may rename over or remove it.
         o.uid = 65534;
         e.input = "shared/x.txt";
         e.output = "shared/x.dnc";
         e.folders = {"shared"};
         // Where the kernel protects such files, mode "w" is refused too.
         e.want = protectedregular == 0 ? "ok" : "Can't Open shared/x.dnc\n";
         return did(chown("shared/x.dnc", 65533, 65533) == 0 && chmod("shared/x.dnc", 0666) == 0,
                    "chown");
       }},
      {"others_writable", "another user's writable output: written in place",
       [](Faults& f, expectation& e, runoptions& o) {
         if (!isroot())
           return f.impossible("needs root: only root may give a file to another user");
         // The folder is open to all and not sticky, so here the run could rename a new file over
         // the old one. That file would belong to 65534, though, and an ordinary user cannot give
         // it back to 65533; writing in place keeps the owner.
         if (!within(e, "open", 0777)) return false;
         old("open/x.dnc");
         o.uid = 65534;
         return did(chown("open/x.dnc", 65533, 65533) == 0 && chmod("open/x.dnc", 0666) == 0,
                    "chown");
       }},
      {"two_runs_one_link",
       "two runs through one dangling link, the held one killed after the other commits",
       [](Faults& f, expectation&, runoptions&) {
         // The second run gets a scratch folder of its own, b, so that the two runs alive at the
         // same time do not share one.
         return did(symlink("made.txt", "x.dnc") == 0, "symlink") &&
                did(mkdir((f.root_ + "/b").c_str(), 0755) == 0, "mkdir");
       },
       0,
       [](Faults& f, expectation& e, const runoptions& o) {
         runtool::startedrun a;
         const bool held = f.hold(e, o, a);
         // This run starts and ends while the first is still held, so its commit falls in the
         // middle of the other's work.
         const runresult b = runtool::run(f.dir_, f.root_ + "/b", {e.input, "5"}, o);
         if (held) kill(a.pid, SIGTERM);
         const runresult r = runtool::finish(a);
         // The finished run is checked first, against the expectation as the setup left it. Only
         // then is e.want changed for the killed one, since both checks share e.
         f.check(e, b);
         e.want = "killed by " + std::to_string(SIGTERM);
         f.check(e, r, SIGTERM);
       }},
      {"folder_moved", "the folder moved while the run is held, another put in its place",
       [](Faults&, expectation& e, runoptions&) {
         if (!within(e, "sub", 0755)) return false;
         old("sub/x.dnc");
         e.want = "";  // committed in the moved folder, or not at all
         return true;
       },
       0,
       [](Faults& f, expectation& e, const runoptions& o) {
         runtool::startedrun c;
         const bool held = f.hold(e, o, c);
         // The held run began when sub was the old folder. A path looked up again from here on
         // leads to the new, empty sub, while a descriptor opened earlier still leads to the moved
         // one.
         const bool moved = did(rename("sub", "moved") == 0 && mkdir("sub", 0755) == 0, "rename");
         // The run is finished before the early return, so that it is not left held when the move
         // failed.
         const runresult r = runtool::finish(c);
         if (!held || !moved) return;
         for (const std::string& name : entries("sub"))
           if (name != "." && name != "..")
             ADD_FAILURE() << "in the folder put in its place: " << name;
         // The check looks under the names in e, which begin with sub/, so the moved folder gets
         // its old name back. The substitute must go first: mv would otherwise put moved inside
         // it.
         if (!did(std::system("rm -rf sub && mv moved sub") == 0, "put the folder back")) return;
         f.check(e, r);
       }},
      {"appendonly", "an append-only folder: written in place",
       [](Faults& f, expectation& e, runoptions&) {
         if (!within(e, "ao", 0755)) return false;
         old("ao/x.dnc");
         return appendonly(f);
       }},
      {"appendonly_search",
       "an append-only folder that the runner may search but not read: written in place",
       [](Faults& f, expectation& e, runoptions& o) {
         if (!isroot()) return f.impossible("needs root: only root may run as another user");
         // 0733 gives others write and search permission without read. The run can reach and
         // create names in the folder, but cannot open the folder itself for reading, as asking
         // for its flags or syncing it would need.
         if (!within(e, "ao", 0733)) return false;
         old("ao/x.dnc");
         o.uid = 65534;
         return did(chown("ao/x.dnc", 65534, 65534) == 0, "chown") && appendonly(f);
       }},
      {"unreadable_attr",
       "an own output with a user attribute its owner may not read: written in place",
       [](Faults& f, expectation& e, runoptions& o) {
         // Root reads any attribute, so the run is another user's; and the check must read
         // what that user may not.
         if (!isroot())
           return f.impossible("needs root: only root may check a file its owner may not read");
         if (!within(e, "wo", 0777)) return false;
         old("wo/x.dnc");
         o.uid = 65534;
         if (!did(chown("wo/x.dnc", 65534, 65534) == 0, "chown")) return false;
         // The value is stored as four bytes without a closing NUL. Only ENOTSUP makes the
         // scenario impossible; another error fails the test.
         if (setxattr("wo/x.dnc", "user.origin", "kept", 4, 0) != 0)
           return errno == ENOTSUP ? f.impossible("no user attributes on this file system")
                                   : did(false, "setxattr");
         // 0220 lets the owner write but not read, and reading a user attribute needs read
         // permission on the file. The run therefore cannot copy the attribute to a replacement.
         return did(chmod("wo/x.dnc", 0220) == 0, "chmod");
       }},
      {"bindmount", "a bind-mounted output: written in place",
       [](Faults& f, expectation&, runoptions&) {
         // A file can be bind-mounted only onto an existing file, so x.dnc is made first. Once
         // mounted, the name shows bound.dnc, and the kernel refuses a rename over a mount point
         // with EBUSY.
         old("x.dnc");
         writefile(f.root_ + "/bound.dnc", "old bound output\n");
         const std::string why = f.mounts_.bind(f.root_ + "/bound.dnc", "x.dnc");
         return why.empty() || f.impossible(why);
       }},
      {"path4090", "a path of 4,090 bytes, no old output",
       [](Faults&, expectation& e, runoptions&) { return deep(e, 4090); }},
      {"path4090_old", "a path of 4,090 bytes, an old output",
       [](Faults&, expectation& e, runoptions&) {
         return deep(e, 4090) && (writefile(e.output, "old output\n"), true);
       }},
      {"link4093", "a dangling link of 4,093 bytes into nested folders",
       [](Faults&, expectation& e, runoptions&) {
         if (!deep(e, 4090)) return false;
         // Taken before e.output is changed below, since the deep folder is known only from that
         // path.
         const std::string folder = Faults::folderof(e.output);
         e.folders = {".", folder};
         e.input = "x.txt";
         e.output = "x.dnc";
         // The input moves up to the working folder, so only the link's target is deep. made.txt
         // is 3 bytes longer than x.dnc, which turns the 4,090 bytes into 4,093.
         return did(rename((folder + "/x.txt").c_str(), "x.txt") == 0 &&
                        symlink((folder + "/made.txt").c_str(), "x.dnc") == 0,
                    "symlink");
       }},
      {"noproc_symlink", "no /proc: a symlink to an existing file",
       [](Faults& f, expectation&, runoptions& o) {
         if (ENCODE_TESTS_SANITIZED) return f.impossible("the sanitizers need /proc");
         if (!runtool::canhideproc()) return f.impossible(noprocreason());
         o.noproc = true;
         writefile("other.txt", "unrelated\n");
         return did(symlink("other.txt", "x.dnc") == 0, "symlink");
       }},
      {"noproc_dangling", "no /proc: a dangling symlink",
       [](Faults& f, expectation&, runoptions& o) {
         if (ENCODE_TESTS_SANITIZED) return f.impossible("the sanitizers need /proc");
         if (!runtool::canhideproc()) return f.impossible(noprocreason());
         o.noproc = true;
         return did(symlink("made.txt", "x.dnc") == 0, "symlink");
       }},
      {"same_symlink", "Same File: a read-only input as its own output through a symlink",
       [](Faults&, expectation& e, runoptions& o) { return samefile(e, o, false); }},
      {"same_hardlink", "Same File: a read-only input as its own output through a hard link",
       [](Faults&, expectation& e, runoptions& o) { return samefile(e, o, true); }},
      {"same_fuse", "Same File: the input as its own output through a FUSE view of its folder",
       fuseview},
      {"filesync_eio", "the file's sync fails (EIO)",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         // Both calls are made to fail, so the scenario holds whichever of them the run uses to
         // sync its file.
         o.failnrs = {SYS_fsync, SYS_fdatasync};
         e.want = "Can't Write x.dnc\n";
         return true;
       }},
      {"foldersync_einval", "the folder's sync is not supported (EINVAL)",
       [](Faults&, expectation&, runoptions& o) {
         old("x.dnc");
         o.failnrs = {SYS_fsync, SYS_fdatasync};
         // The first sync, the file's, goes through and the second, the folder's, fails. e.want is
         // left alone, because a folder that cannot be synced is not a failure to report.
         o.failnth = 2;
         o.failerrno = EINVAL;
         return true;
       }},
      // The command line's failure case, on each input.
      {"foldersync_eio", "the folder's sync fails (EIO)",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         // The messages and the injected failure both come from the shared case, so this scenario
         // and the command line's test cannot drift apart.
         const failurecases::failurecase& c = failurecases::find("folder_sync_fails");
         e.want = c.out;
         e.err = c.err;
         return did(c.make(".", o), "the failure case");
       }},
      {"sigterm_ignored", "SIGTERM ignored by the caller, sent while the run is held",
       [](Faults&, expectation&, runoptions& o) {
         old("x.dnc");
         // An ignored signal stays ignored across exec, so the run starts with SIGTERM ignored and
         // has to leave it so.
         o.ignored = {SIGTERM};
         return true;
       },
       0,
       [](Faults& f, expectation& e, const runoptions& o) {
         runtool::startedrun c;
         if (f.hold(e, o, c)) kill(c.pid, SIGTERM);
         // The check is given no signal, unlike that of a killed run: the run must carry on to its
         // normal end.
         f.check(e, runtool::finish(c));
       }},
      {"dangling_chain", "a chain of dangling links into another folder",
       [](Faults&, expectation& e, runoptions&) {
         // A relative link is resolved from the folder that holds it: x.dnc leads to sub/next, and
         // ../far/made.txt read from sub is far/made.txt. The output thus belongs in far, and all
         // three folders are listed.
         e.folders = {".", "sub", "far"};
         return did(mkdir("sub", 0755) == 0 && mkdir("far", 0755) == 0 &&
                        symlink("sub/next", "x.dnc") == 0 &&
                        symlink("../far/made.txt", "sub/next") == 0,
                    "symlink");
       }},
      {"sticky_link", "another user's dangling link in a sticky folder",
       [](Faults& f, expectation& e, runoptions&) {
         std::ifstream setting("/proc/sys/fs/protected_symlinks");
         int protectedsymlinks = 1;
         if (!isroot())
           return f.impossible("needs root: only root may give a link to another user");
         if (!(setting >> protectedsymlinks))
           return f.impossible("no /proc/sys/fs/protected_symlinks");
         // Where the kernel protects such links, mode "w" does not follow them either.
         e.want = protectedsymlinks == 0 ? "ok" : "Can't Open shared/x.dnc\n";
         // lchown changes the link itself, where chown would follow it and fail on the absent
         // target. The run stays root's: the kernel's rule compares the link's owner with the
         // follower and the folder's owner, and does not exempt root.
         return within(e, "shared", 01777) && did(symlink("made.txt", "shared/x.dnc") == 0 &&
                                                      lchown("shared/x.dnc", 65533, 65533) == 0,
                                                  "symlink");
       }},
      {"appendonly_held", "the folder made append-only while the run is held",
       [](Faults&, expectation& e, runoptions&) {
         if (!within(e, "ao", 0755)) return false;
         old("ao/x.dnc");
         e.want = "";  // the rename is refused: a failure that names what it could not remove
         return true;
       },
       0,
       [](Faults& f, expectation& e, const runoptions& o) {
         runtool::startedrun c;
         const bool held = f.hold(e, o, c);
         // The flag is set only once the run is held, so the run found an ordinary folder when it
         // started. An append-only folder still takes new files but lets none be renamed or
         // removed.
         const bool made = makeappendonly();
         const std::string why = made ? "" : noappendonly();
         const runresult r = runtool::finish(c);
         // GTEST_SKIP returns from the lambda, so the run is finished before it.
         if (!made) GTEST_SKIP() << why;
         if (held) f.check(e, r);
       }},
  };
  return kAll;
}

}  // namespace faults
