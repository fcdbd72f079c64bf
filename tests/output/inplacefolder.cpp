/*
 * Builds the scene the in-place suites share and runs the tool in it. A case writes its input and
 * old output into the box after SetUp, and only then locks it, since locking needs x.dnc to exist.
 * The options set up here carry the user and TMPDIR into each run started below.
 */
#include "tests/output/inplacefolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string smalltext() {
  std::string t;
  // Whole lines only: it stops at 577 lines, 12007 bytes.
  for (int i = 0; t.size() < 12000; ++i) t += "line " + std::to_string(i) + " of the text\n";
  return t;
}

void inplacefolder::SetUp() {
  ASSERT_TRUE(scratch_.make(tag_));
  tmp_ = scratch_.root + "/tmp";
  ASSERT_EQ(mkdir(tmp_.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask; chmod's is not.
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(at("box").c_str(), 0755), 0);
  o_.env = {"TMPDIR=" + tmp_};
  if (geteuid() == 0) o_.uid = 65534;
}

void inplacefolder::TearDown() {
  mounts_.unmountall();
  EXPECT_TRUE(scratch_.remove());
}

std::string inplacefolder::at(const std::string& name) const { return scratch_.at(name); }

bool inplacefolder::mounttmpfs(const std::string& path, const char* options, std::string& why) {
  why = mounts_.tmpfs(path, options);
  return why.empty();
}

bool inplacefolder::lock() {
  // A uid of 0 in the options stands for the test's own user.
  const uid_t user = o_.uid != 0 ? o_.uid : geteuid();
  return chown(at("box/x.dnc").c_str(), user, user) == 0 &&
         chown(at("box").c_str(), user, user) == 0 && chmod(at("box").c_str(), 0555) == 0;
}

void inplacefolder::unlocked(const std::string& path, const std::function<void()>& fn) {
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << std::strerror(errno);
  fn();
  EXPECT_EQ(chmod(path.c_str(), 0555), 0) << std::strerror(errno);
}

runtool::runresult inplacefolder::waitedforlock(const std::string& locked,
                                                const std::function<void()>& change,
                                                bool& blocked) {
  blocked = false;
  // Close-on-exec keeps the started program from inheriting this descriptor, which would hold the
  // lock past the close below.
  const int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(holder, 0) << std::strerror(errno);
  EXPECT_EQ(flock(holder, LOCK_EX), 0);
  runtool::startedrun c = runtool::start(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_);
  EXPECT_EQ(c.r.setup, "");
  blocked = runtool::waitsin(
      c, [](long nr, unsigned long long, unsigned long long) { return nr == SYS_flock; });
  change();
  close(holder);  // the lock goes: the run takes it
  return runtool::finish(c);
}
