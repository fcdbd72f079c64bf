#include "encoding/output/identity.h"

#include <limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool ingroup(gid_t gid) {
  if (getegid() == gid) return true;
  static gid_t groups[NGROUPS_MAX];
  const int n = std::max(getgroups(NGROUPS_MAX, groups), 0);
  return std::find(groups, groups + n, gid) != groups + n;
}

bool carried(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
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

// Null when every attribute is copied, else the refused call.
const char* copyattributes(int from, int to) {
  static char names[XATTR_LIST_MAX];
  static char value[XATTR_SIZE_MAX];
  const ssize_t listed = listattributes(from, names, sizeof names);
  if (listed < 0) return "listxattr";
  bool acl = false;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) {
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
  if (const char* refused = copyattributes(oldfd, fd)) return refused;
  return fchmod(fd, old.st_mode & 0777) == 0 ? nullptr : "chmod";
}
