// The fixture of a suite that runs in one scratch folder (runtool::scratchfolder): made
// before each test, its names reached with at(), removed whole after it.
#ifndef TESTS_SCRATCHTEST_H
#define TESTS_SCRATCHTEST_H

#include <gtest/gtest.h>

#include <string>

#include "tests/runtool.h"

class scratchtest : public ::testing::Test {
 public:
  // The path of `name` in the scratch folder's work folder.
  std::string at(const std::string& name) const { return scratch_.at(name); }

 protected:
  // prefix names the folder: /tmp/PREFIX-XXXXXX.
  explicit scratchtest(const char* prefix) : prefix_(prefix) {}
  void SetUp() override { ASSERT_TRUE(scratch_.make(prefix_)); }
  void TearDown() override { EXPECT_TRUE(scratch_.remove()); }

  runtool::scratchfolder scratch_;

 private:
  const char* prefix_;
};

#endif
