#include "encoding/output/identity.h"

#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Whether the runner is in the group gid.
bool ingroup(gid_t gid) {
  if (getegid() == gid) return true;
  static gid_t groups[NGROUPS_MAX];
  const int n = std::max(getgroups(NGROUPS_MAX, groups), 0);
  return std::find(groups, groups + n, gid) != groups + n;
}

// Whether name begins with prefix.
bool startswith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Attributes every replacement carries: user.* ones and the access ACL.
bool carried(const char* name) {
  return startswith(name, "user.") || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Privileged attributes, carried where the run may set them: security labels (SELinux, Smack) and
// trusted.* ones (root only). Not file capabilities, which any write drops as it drops the
// set-user-ID bit; not the integrity records of the old bytes (IMA, EVM), which the new
// bytes would fail; not overlayfs's records of where an upper file came from, which would
// make a new file pass for a copy of another.
bool privileged(const char* name) {
  if (startswith(name, "security."))
    return std::strcmp(name, "security.capability") != 0 &&
           std::strcmp(name, "security.ima") != 0 && std::strcmp(name, "security.evm") != 0;
  return startswith(name, "trusted.") && !startswith(name, "trusted.overlay.");
}

// The refusals that leave an attribute uncarried: the runner's rights, the security module
// (EINVAL: a label it does not know), or a filesystem without the attribute's kind.
bool refused(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EINVAL;
}

// The inode flags (chattr) carried, one at a time, where the filesystem takes them: no dump,
// no atime, synchronous updates, data journalling, compression and its opposite, secure
// deletion, undeletion, no tail merging. Never immutable or append-only, with which the new
// file could not be renamed into place (an output that has them is refused at its open), and
// not no-copy-on-write, which a filesystem takes only on an empty file.
constexpr int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_JOURNAL_DATA_FL |
                              FS_COMPR_FL | FS_NOCOMP_FL | FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL;

void carryflags(int from, int to) {
  int old = 0;
  int now = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &old) != 0 || ioctl(to, FS_IOC_GETFLAGS, &now) != 0) return;
  for (int bit = 1; bit <= kCarriedFlags; bit <<= 1) {
    if ((kCarriedFlags & bit) == 0 || ((old ^ now) & bit) == 0) continue;
    int want = (now & ~bit) | (old & bit);
    if (ioctl(to, FS_IOC_SETFLAGS, &want) == 0) now = want;
  }
}

// The names of fd's extended attributes, in names; -1 with errno set on failure. A
// filesystem without attributes has none.
ssize_t listattributes(int fd, char* names, std::size_t room) {
  const ssize_t listed = flistxattr(fd, names, room);
  return listed < 0 && errno == ENOTSUP ? 0 : listed;
}

bool attributesreadable(int fd) {
  static char names[XATTR_LIST_MAX];
  const ssize_t listed = listattributes(fd, names, sizeof names);
  if (listed < 0) return false;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1)
    if (carried(name) && fgetxattr(fd, name, nullptr, 0) < 0) return false;
  return true;
}

// Copies the attribute name where the run may set it (privileged), unless the new
// file has it already. Null when copied or refused, else the failed call.
const char* copyprivileged(int from, int to, const char* name, char* value, std::size_t room) {
  static char present[XATTR_SIZE_MAX];
  const ssize_t n = fgetxattr(from, name, value, room);
  if (n < 0) return refused(errno) || errno == ENODATA ? nullptr : "getxattr";
  const ssize_t has = fgetxattr(to, name, present, sizeof present);
  if (has == n && std::memcmp(present, value, static_cast<std::size_t>(n)) == 0) return nullptr;
  if (fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) == 0 || refused(errno))
    return nullptr;
  return "setxattr";
}

// Null when every attribute is copied, else the refused call.
const char* copyattributes(int from, int to) {
  static char names[XATTR_LIST_MAX];
  static char value[XATTR_SIZE_MAX];
  const ssize_t listed = listattributes(from, names, sizeof names);
  if (listed < 0) return "listxattr";
  bool acl = false;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) {
    if (privileged(name)) {
      if (const char* failed = copyprivileged(from, to, name, value, sizeof value)) return failed;
      continue;
    }
    if (!carried(name)) continue;
    acl = acl || std::strcmp(name, "system.posix_acl_access") == 0;
    const ssize_t n = fgetxattr(from, name, value, sizeof value);
    if (n < 0) return "getxattr";
    if (fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) != 0) return "setxattr";
  }
  const bool inherited = !acl && fremovexattr(to, "system.posix_acl_access") != 0 &&
                         errno != ENODATA && errno != ENOTSUP;
  return inherited ? "removexattr" : nullptr;
}

}  // namespace

bool cancarryidentity(int oldfd, const struct stat& old) {
  const bool owned = geteuid() == 0 || (old.st_uid == geteuid() && ingroup(old.st_gid));
  return owned && attributesreadable(oldfd);
}

bool giveowner(int fd, const struct stat& old) {
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  return (made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
         fchown(fd, old.st_uid, old.st_gid) == 0;
}

const char* carryidentity(int oldfd, int fd) {
  struct stat old;
  if (fstat(oldfd, &old) != 0) return "stat";
  if (const char* failed = copyattributes(oldfd, fd)) return failed;
  carryflags(oldfd, fd);
  return fchmod(fd, old.st_mode & 0777) == 0 ? nullptr : "chmod";
}
