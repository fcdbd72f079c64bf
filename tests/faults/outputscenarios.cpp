// The scenarios of the output: size limits, links and symlinks, standard output, names,
// and the identity a replaced or new output gets.
#include <fcntl.h>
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

#include "tests/faults/faults.h"
#include "tests/runtool.h"
#include "tests/sanitized.h"

namespace faults {

using runtool::readfile;
using runtool::writefile;

namespace {

// A POSIX ACL as the kernel stores it in system.posix_acl_*: {tag, permissions, id} entries,
// in order of tag, then id.
std::string aclbytes(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string b;
  // Appends the lowest bytes of v, least significant first, whatever the machine's byte order:
  // put(0x10, 2) adds the bytes 10 00.
  const auto put = [&b](unsigned v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);  // the format's version
  // An entry takes 2 + 2 + 4 = 8 bytes, so a list of five makes 4 + 5 * 8 = 44 bytes. The entries
  // are written in the order given; the caller must have them sorted.
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return b;
}
// The values rise in the order the kernel wants the entries in. The permissions paired with them
// are the usual octal digits, 6 for read and write.
constexpr unsigned kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
// Fills the id field of entries that name no user or group: owner, owning group, mask and others.
constexpr unsigned kNoId = 0xffffffff;

bool setacl(Faults& f, const std::string& path, const char* name, const std::string& acl) {
  // The size is passed on its own because the bytes contain NULs. Flags of 0 let the call create
  // the attribute or replace one already there.
  if (setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0) return true;
  return errno == ENOTSUP ? f.impossible("no POSIX ACLs on this file system")
                          : did(false, "setxattr of an ACL");
}

}  // namespace

// No entry here has a signal or a driver of its own: a setup only arranges the files, the limits
// and the identity, then says what to expect. Where a setup does not touch e.want, the scenario
// keeps the expectation it was given.
const std::vector<scenario>& outputscenarios() {
  static const std::vector<scenario> kAll = {
      {"umask027", "new output, umask 027",
       [](Faults&, expectation&, runoptions& o) {
         // A file created with mode 0666 under this umask gets 0640.
         o.umask = 027;
         return true;
       }},
      {"oldbits", "old output keeps its bits",
       [](Faults&, expectation&, runoptions&) {
         old("x.dnc");
         // 0604 is not what a new file would get by chance: umask 022 would give 0644, so bits
         // that were not carried over show.
         return did(chmod("x.dnc", 0604) == 0, "chmod");
       }},
      {"fsize", "file-size limit, default SIGXFSZ",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         // A write past the limit of 102,400 bytes raises SIGXFSZ, whose default action ends the
         // process. The wanted message therefore also asks that the signal not kill the run. Only
         // the large input gets that far.
         o.fsize = 100 * 1024;
         if (e.large) e.want = "Can't Write x.dnc\n";
         return true;
       }},
      {"lastnul", "a NUL at the input's end, after all the rest",
       [](Faults&, expectation& e, runoptions&) {
         old("x.dnc");
         // The NUL is the last byte, so it is met only after everything before it has been read,
         // when a new output may be nearly complete.
         writefile("x.txt", runtool::readfile("x.txt") + '\0');
         e.want = "Not Text x.txt\n";
         return true;
       }},
      {"inplace_lastnul",
       "another user's writable output written in place, a NUL at the input's end",
       [](Faults& f, expectation& e, runoptions& o) {
         if (!isroot())
           return f.impossible("needs root: only root may give a file to another user");
         if (!within(e, "open", 0777)) return false;
         old("open/x.dnc");
         // This must follow within, as e.input is by then open/x.txt. A run that wrote over the
         // old output while still reading would have destroyed it before it met the NUL.
         writefile(e.input, runtool::readfile(e.input) + '\0');
         o.uid = 65534;
         e.want = "Not Text open/x.txt\n";
         return did(chown("open/x.dnc", 65533, 65533) == 0 && chmod("open/x.dnc", 0666) == 0,
                    "chown");
       }},
      {"hardlinks", "hard links, success",
       [](Faults&, expectation& e, runoptions&) {
         old("x.dnc");
         // y.dnc is a second name of the old output's inode. A rename over x.dnc alone would part
         // the two names, so the expectation has to know of it.
         e.links = {"y.dnc"};
         return did(link("x.dnc", "y.dnc") == 0, "link");
       }},
      {"hardlinks_fsize", "hard links, size limit",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         e.links = {"y.dnc"};
         o.fsize = 64 * 1024;
         if (e.large) e.want = "Can't Write x.dnc\n";
         return did(link("x.dnc", "y.dnc") == 0, "link");
       }},
      {"symlink_fsize", "symlink to an unrelated file, size limit",
       [](Faults&, expectation& e, runoptions& o) {
         if (e.large) e.want = "Can't Write x.dnc\n";
         o.fsize = 64 * 1024;
         // The link's target lies in sub, so that folder is listed as well as the one holding the
         // link.
         e.folders.push_back("sub");
         // && keeps the order: the folder, then the file in it, then the link. The comma makes the
         // write count as true.
         return did(mkdir("sub", 0755) == 0, "mkdir") &&
                (writefile("sub/other.txt", std::string(2700, 'u')), true) &&
                did(symlink("sub/other.txt", "x.dnc") == 0, "symlink");
       }},
      {"symlink", "symlink, success",
       [](Faults&, expectation&, runoptions&) {
         writefile("other.txt", "unrelated\n");
         return did(symlink("other.txt", "x.dnc") == 0, "symlink");
       }},
      {"dangling", "dangling symlink, success",
       [](Faults&, expectation&, runoptions&) {
         return did(symlink("made.txt", "x.dnc") == 0, "symlink");
       }},
      {"dangling_fsize", "dangling symlink, size limit",
       [](Faults&, expectation& e, runoptions& o) {
         o.fsize = 64 * 1024;
         if (e.large) e.want = "Can't Write x.dnc\n";
         return did(symlink("made.txt", "x.dnc") == 0, "symlink");
       }},
      {"chardevice", "symlink to a character device",
       [](Faults&, expectation&, runoptions&) {
         // The link leads to a device, not a regular file. Renaming a new file over the target
         // would put that file in the place of /dev/null.
         return did(symlink("/dev/null", "x.dnc") == 0, "symlink");
       }},
      {"fulltmpfs", "full disk behind a symlink (tmpfs)",
       [](Faults& f, expectation& e, runoptions&) {
         if (const std::string why = f.mounts_.tmpfs("mnt", "size=64k"); !why.empty())
           return f.impossible(why);
         // The filesystem holds 65,536 bytes. With 4 KiB pages the target already takes one of the
         // 16, so 61,440 bytes are left for anything new beside it, and only the large input is
         // expected to run out.
         writefile("mnt/target.txt", std::string(2700, 't'));
         e.folders.push_back("mnt");
         if (e.large) e.want = "Can't Write x.dnc\n";
         return did(symlink("mnt/target.txt", "x.dnc") == 0, "symlink");
       }},
      {"stdout_full", "standard output full",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         o.out = stdoutto::kFull;
         e.want = stdoutfailed("No space left on device");
         return true;
       }},
      {"stdout_closed", "standard output closed",
       [](Faults&, expectation& e, runoptions& o) {
         old("x.dnc");
         o.out = stdoutto::kClosed;
         // The reason in the message is the system's text for the errno of the failed write: EBADF
         // here, ENOSPC for a full output and EPIPE for a pipe without a reader.
         e.want = stdoutfailed("Bad file descriptor");
         return true;
       }},
      {"stdout_noreader", "standard output a pipe without a reader",
       [](Faults&, expectation& e, runoptions& o) {
         // Writing to such a pipe raises SIGPIPE, which by default ends the process, so the wanted
         // message can appear only if the signal does not.
         o.out = stdoutto::kPipeWithoutReader;
         e.want = stdoutfailed("Broken pipe");
         return true;
       }},
      {"stdout_full_deep", "standard output full, messages past its buffer",
       [](Faults&, expectation& e, runoptions& o) {
         o.out = stdoutto::kFull;
         e.want = stdoutfailed("No space left on device");
         // The long path is there to make the messages long. A write can then fail while they are
         // still being printed, not just at the last flush.
         return deep(e, 3861);
       }},
      {"longname", "a name too long for a temporary name of the same length",
       [](Faults&, expectation& e, runoptions&) {
         // 250 + 4 is 254 bytes, and the usual limit for one name is 255. A temporary name made by
         // adding more than one byte to the output's would be refused.
         const std::string stem(250, 'n');
         e.input = stem + ".txt";
         e.output = stem + ".dnc";
         return did(rename("x.txt", e.input.c_str()) == 0, "rename");
       }},
      {"root_replaces", "identity: root replaces another user's 0600 file",
       [](Faults& f, expectation&, runoptions&) {
         if (!isroot())
           return f.impossible("needs root: only root may give a file to another user");
         // The run stays root's, so a replacement would belong to root unless its owner is set
         // back to 65534 and its mode to 0600.
         old("x.dnc");
         return did(chown("x.dnc", 65534, 65534) == 0 && chmod("x.dnc", 0600) == 0, "chown");
       }},
      {"group_member", "identity: a member of the old output's group replaces it",
       [](Faults& f, expectation& e, runoptions& o) {
         if (!isroot())
           return f.impossible("needs root: only root may run as a member of another group");
         if (!within(e, "proj", 0755)) return false;
         old("proj/x.dnc");
         o.uid = 65534;
         // A file's owner may pass it only to a group he is in. The run needs 65533 among its
         // groups to give a replacement the old output's group.
         o.groups = {65533};
         return did(chown("proj", 65534, 65534) == 0 && chown("proj/x.dnc", 65534, 65533) == 0 &&
                        chmod("proj/x.dnc", 0664) == 0,
                    "chown");
       }},
      {"acl", "identity: an ACL with a named user and a mask",
       [](Faults& f, expectation&, runoptions&) {
         old("x.dnc");
         // With a mask, the group bits that stat shows are the mask's: this file reads as 0664,
         // though its owning group may only read. Copying the mode alone would lose the named user
         // and let the group write.
         return setacl(f, "x.dnc", "system.posix_acl_access",
                       aclbytes({{kUserObj, 6, kNoId},
                                 {kUser, 6, 65533},
                                 {kGroupObj, 4, kNoId},
                                 {kMask, 6, kNoId},
                                 {kOther, 4, kNoId}}));
       }},
      {"user_attr", "identity: a user attribute",
       [](Faults& f, expectation&, runoptions&) {
         old("x.dnc");
         if (setxattr("x.dnc", "user.origin", "kept", 4, 0) == 0) return true;
         return errno == ENOTSUP ? f.impossible("no user attributes on this file system")
                                 : did(false, "setxattr");
       }},
      {"default_acl", "identity: a folder with a default ACL, no old output",
       [](Faults& f, expectation& e, runoptions&) {
         // In such a folder the default ACL takes the place of the umask. A file created with 0666
         // gets 6 for its owner, a mask of 6 and 4 for others, and inherits the entry for user
         // 65533.
         return within(e, "dacl", 0755) && setacl(f, "dacl", "system.posix_acl_default",
                                                  aclbytes({{kUserObj, 7, kNoId},
                                                            {kUser, 7, 65533},
                                                            {kGroupObj, 5, kNoId},
                                                            {kMask, 7, kNoId},
                                                            {kOther, 5, kNoId}}));
       }},
      {"default_acl_old", "identity: an old output without an ACL, in a folder with a default ACL",
       [](Faults& f, expectation& e, runoptions&) {
         if (!within(e, "dacl", 0755)) return false;
         old("dacl/x.dnc");  // made before the folder got its default ACL
         // 0664 is also what stat shows for a file newly created there with 0666, so the mode
         // cannot tell the two apart. Only the inherited entry for user 65533, which the old
         // output lacks, can.
         return did(chmod("dacl/x.dnc", 0664) == 0, "chmod") &&
                setacl(f, "dacl", "system.posix_acl_default",
                       aclbytes({{kUserObj, 7, kNoId},
                                 {kUser, 7, 65533},
                                 {kGroupObj, 5, kNoId},
                                 {kMask, 7, kNoId},
                                 {kOther, 5, kNoId}}));
       }},
      {"setgid", "identity: a setgid folder, no old output",
       [](Faults&, expectation& e, runoptions&) {
         if (!within(e, "sg", 0755)) return false;
         // Root can pick a group other than its own, which makes an inherited group visible.
         // Another user may give a folder only to a group he is in.
         const gid_t group = isroot() ? 65533 : getegid();
         // A file created in a setgid folder takes the folder's group, not that of the process.
         return did(chown("sg", geteuid(), group) == 0 && chmod("sg", 02775) == 0, "chown");
       }},
  };
  return kAll;
}

}  // namespace faults
