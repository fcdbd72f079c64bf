// End-to-end: the identity that a replaced output keeps beyond its owner, bits, ACL and
// user.* attributes: its security.* and trusted.* attributes and its inode flags, where the
// run may set them, on ext4 (the scratch folder's, or a loop-mounted image).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "encoding/encode.h"
#include "tests/machine.h"
#include "tests/runtool.h"

namespace {

using runtool::readfile;
using runtool::runoptions;
using runtool::runresult;
using runtool::writefile;

constexpr uid_t kUser = 64023;  // a user with no name here, who owns the output

using runtool::encoding;

// The attribute's value, or "-" when the file has none.
std::string attribute(const std::string& path, const std::string& name) {
  char value[256];
  const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
  return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
}

// The file's inode flags (chattr), or -1.
int flags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int got = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &got) != 0) got = -1;
  if (fd >= 0) close(fd);
  return got;
}

bool setflags(const std::string& path, int add) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int now = 0;
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                   (now |= add, ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
  if (fd >= 0) close(fd);
  return set;
}

// File capabilities: the binding of port numbers below 1024, permitted.
std::string capability() {
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2;
  cap.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  return std::string(reinterpret_cast<const char*>(&cap), sizeof cap);
}

// One attribute of the old output, and whether the replaced output has it, as root and as
// the output's owner who is not root.
struct oldattribute {
  const char* name;
  std::string value;
  bool root, owner;
};

const oldattribute kAttributes[] = {
    {"user.note", "kept by anyone", true, true},
    {"security.label", "a label", true, false},  // needs CAP_SYS_ADMIN without a module
    {"trusted.mark", "root only", true, false},
    {"security.capability", capability(), false, false},         // any write drops it
    {"security.ima", std::string("\x04\x01", 2), false, false},  // the old bytes' hash
    {"security.evm", std::string("\x02\x01", 2), false, false},
    {"trusted.overlay.origin", std::string("\x00", 1), false, false},
};

// The old output's flags, and which the replaced output keeps.
constexpr int kOldFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;

class Identity : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!machine::root())
      GTEST_SKIP() << machine::needsroot("set trusted.* and security.* attributes");
    ASSERT_TRUE(scratch_.make("encode-identity"));
    ASSERT_EQ(chdir(scratch_.dir.c_str()), 0);
    struct statfs fs;
    ASSERT_EQ(statfs(".", &fs), 0);
    if (fs.f_type == EXT4_SUPER_MAGIC) return;
    // Elsewhere (tmpfs, overlayfs), an ext4 image of the test's own.
    const std::string why = mounts_.image("ext4", scratch_.root + "/ext4.img", "64m", "mnt");
    if (!why.empty()) GTEST_SKIP() << "no ext4 here, and no image of one: " << why;
    ASSERT_EQ(chdir("mnt"), 0);
  }
  void TearDown() override {
    if (scratch_.root.empty()) return;
    EXPECT_EQ(chdir("/"), 0);
    mounts_.unmountall();
    EXPECT_TRUE(scratch_.remove());
  }

  // Runs encode x.txt 5 here, as o says.
  runresult run(const runoptions& o) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return runresult{};
    return runtool::run(here, scratch_.root, {"x.txt", "5"}, o);
  }

  runtool::scratchfolder scratch_;
  machine::mounts mounts_;
};

TEST_P(Identity, CarriesTheAttributesAndFlagsTheRunMaySet) {
  const bool asroot = GetParam();
  ASSERT_TRUE(writefile("x.txt", "a text\n") && writefile("x.dnc", "the old output\n"));
  ASSERT_EQ(chmod(".", 0777), 0);  // the owner makes the new file here too
  ASSERT_EQ(chown("x.dnc", kUser, kUser), 0);
  for (const oldattribute& a : kAttributes)
    ASSERT_EQ(setxattr("x.dnc", a.name, a.value.data(), a.value.size(), 0), 0)
        << a.name << ": " << std::strerror(errno);
  if (!setflags("x.dnc", kOldFlags)) GTEST_SKIP() << "this ext4 takes no chattr +d +A +S";
  struct stat before;
  ASSERT_EQ(stat("x.dnc", &before), 0);

  runoptions o;
  if (!asroot) o.uid = kUser;
  const runresult r = run(o);
  ASSERT_EQ(r.setup, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat after;
  ASSERT_EQ(stat("x.dnc", &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_TRUE(readfile("x.dnc") == encoding("a text\n", 5));
  for (const oldattribute& a : kAttributes) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(attribute("x.dnc", a.name), (asroot ? a.root : a.owner) ? a.value : "-");
  }
  EXPECT_EQ(flags("x.dnc") & kOldFlags, kOldFlags) << "no dump, no atime, synchronous";
}

// A flag the folder gives every new file goes when the old output did not have it.
TEST_P(Identity, DropsAFlagTheOldOutputLacked) {
  ASSERT_TRUE(mkdir("d", 0777) == 0 && chmod("d", 0777) == 0 && writefile("d/x.txt", "a text\n") &&
              writefile("d/x.dnc", "the old output\n"));
  ASSERT_EQ(chown("d/x.dnc", kUser, kUser), 0);
  if (!setflags("d", FS_NODUMP_FL)) GTEST_SKIP() << "this ext4 takes no chattr +d";
  ASSERT_EQ(chdir("d"), 0);
  runoptions o;
  if (!GetParam()) o.uid = kUser;
  const runresult r = run(o);
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flags("d/x.dnc") & FS_NODUMP_FL, 0);
}

INSTANTIATE_TEST_SUITE_P(Output, Identity, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AsRoot" : "AsTheOwner");
                         });

}  // namespace

namespace {

// The set-user-ID and set-group-ID bits of an old output never reach the new one, which holds
// other bytes: the new output keeps only its permission bits. Each mode is the old output's.
TEST(Identity, SetIdBitsNeverReachTheNewOutput) {
  for (const mode_t mode : {04755, 02755, 06750, 04644}) {
    SCOPED_TRACE(std::to_string(mode));
    runtool::scratchfolder scratch;
    ASSERT_TRUE(scratch.make("encode-setid"));
    const std::string output = scratch.dir + "/x.dnc";
    ASSERT_TRUE(writefile(scratch.dir + "/x.txt", "a text\n") && writefile(output, "old\n"));
    ASSERT_EQ(chmod(output.c_str(), mode), 0) << std::strerror(errno);
    struct stat before, after;
    ASSERT_EQ(stat(output.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, mode) << "the old output does not keep its bits";
    const runresult r = runtool::run(scratch.dir, scratch.root, {"x.txt", "5"}, runoptions{});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mode & 07777, mode & 0777);
    EXPECT_EQ(readfile(output), encoding("a text\n", 5));
    EXPECT_TRUE(scratch.remove());
  }
}

}  // namespace
