// The end-to-end suite's fixture: the built encode binary run on real files in a scratch
// folder, and a successful run checked whole.
#ifndef TESTS_CLI_CLI_H
#define TESTS_CLI_CLI_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtool.h"
#include "tests/scratchtest.h"

namespace cli {

using runtool::readfile;
using runtool::runoptions;
using runtool::runresult;
using runtool::writefile;

// Whether anything, a dangling symlink too, is at path.
bool exists(const std::string& path);

// The two lines a run prints before its work: what it encodes and where to.
std::string progress(const std::string& in, const std::string& out);

class Cli : public scratchtest {
 protected:
  Cli() : scratchtest("encode-cli") {}
  void SetUp() override;

  // Runs the binary in the scratch folder with args (after argv[0]).
  runresult run(const std::vector<std::string>& args, const runoptions& options = {});

  // Runs encode on input (a path in the scratch folder holding text) and checks a
  // successful run: the messages, the status, standard error (err: what the key's reading
  // says, else nothing), and the whole output file, decoded with key.
  void expectencoded(const std::string& input, const std::string& output, const std::string& text,
                     const std::vector<std::string>& keyargs, int key, const std::string& err = "");

  std::string root_, dir_;
};

}  // namespace cli

#endif
