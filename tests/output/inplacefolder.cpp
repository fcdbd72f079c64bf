#include "tests/output/inplacefolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void inplacefolder::SetUp() {
  ASSERT_TRUE(scratch_.make(tag_));
  tmp_ = scratch_.root + "/tmp";
  ASSERT_EQ(mkdir(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(at("box").c_str(), 0755), 0);
  o_.env = {"TMPDIR=" + tmp_};
  if (geteuid() == 0) o_.uid = 65534;
}

void inplacefolder::TearDown() {
  mounts_.unmountall();
  EXPECT_TRUE(scratch_.remove());
}

std::string inplacefolder::at(const std::string& name) const { return scratch_.dir + "/" + name; }

bool inplacefolder::mounttmpfs(const std::string& path, const char* options, std::string& why) {
  why = mounts_.tmpfs(path, options);
  return why.empty();
}

bool inplacefolder::lock() {
  const uid_t user = o_.uid != 0 ? o_.uid : geteuid();
  return chown(at("box/x.dnc").c_str(), user, user) == 0 &&
         chown(at("box").c_str(), user, user) == 0 && chmod(at("box").c_str(), 0555) == 0;
}

void inplacefolder::changebox(const std::function<void()>& change) {
  const bool own = o_.uid == 0;  // the run is the test's own user
  if (own) {
    EXPECT_EQ(chmod(at("box").c_str(), 0755), 0) << std::strerror(errno);
  }
  change();
  if (own) {
    EXPECT_EQ(chmod(at("box").c_str(), 0555), 0) << std::strerror(errno);
  }
}
