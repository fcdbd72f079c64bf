// The scene of the in-place suites: a scratch folder with a box/ that the run's user owns and
// that, once locked, refuses new files, so that its output can only be written in place.
#ifndef ENCODE_TESTS_OUTPUT_INPLACEFOLDER_H
#define ENCODE_TESTS_OUTPUT_INPLACEFOLDER_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/machine.h"
#include "tests/runtool.h"

// A text whose encoding is some tens of KB: larger than the old output below, smaller than
// the small disks of the suites.
std::string smalltext();

// Two pages of old output: its overwrite takes no new space.
inline const std::string kOldBytes(8192, 'o');

// The fixture the in-place suites derive from.
// - SetUp: a scratch folder (its name tagged `tag`) holding box/ and a TMPDIR of its own
//   (root/tmp, open to all) that the run is given; as root, the run is another user's
//   (nobody), since root may make files anywhere.
// - TearDown: the mounts a case made are taken down, then the scratch folder removed.
class inplacefolder : public ::testing::Test {
 public:
  explicit inplacefolder(const char* tag) : tag_(tag) {}
  void SetUp() override;
  void TearDown() override;

  // The path of `name` in the scratch folder.
  std::string at(const std::string& name) const;

  // Mounts a tmpfs with `options` on `path`. False with `why`.
  bool mounttmpfs(const std::string& path, const char* options, std::string& why);

  // Gives box and its old output box/x.dnc to the run's user, and makes box refuse new
  // files. False when a call failed.
  bool lock();

  // Runs fn with the folder at path (one that lock() locked) open to changes by the test's
  // user (its owner, or root), then locks it again: where the run's user is the test's own,
  // the lock refuses the test's changes too.
  void unlocked(const std::string& path, const std::function<void()>& fn);

  // Runs `encode box/x.txt 5` while another program holds the lock of the file at locked:
  // once the run waits for it in its flock, change runs, and the lock goes. blocked says
  // whether the run got to wait.
  runtool::runresult waitedforlock(const std::string& locked, const std::function<void()>& change,
                                   bool& blocked);

  const char* tag_;  // the scratch folder's tag
  runtool::scratchfolder scratch_;
  std::string tmp_;  // the run's TMPDIR
  machine::mounts mounts_;
  runtool::runoptions o_;  // the run's options: its TMPDIR, and its user as root
};

#endif  // ENCODE_TESTS_OUTPUT_INPLACEFOLDER_H
