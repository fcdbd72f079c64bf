#include "tests/cli/cli.h"

#include <sys/stat.h>

#include "tests/decoder.h"

namespace cli {

bool exists(const std::string& path) {
  struct stat st;
  // lstat examines a link itself instead of following it.
  return lstat(path.c_str(), &st) == 0;
}

std::string progress(const std::string& in, const std::string& out) {
  return "Encrypting " + in + "\nOutput is " + out + "\n";
}

void Cli::SetUp() {
  scratchtest::SetUp();
  root_ = scratch_.root;
  dir_ = scratch_.dir;
}

runresult Cli::run(const std::vector<std::string>& args, const runoptions& options) {
  runresult r = runtool::run(dir_, root_, args, options);
  EXPECT_EQ(r.setup, "") << "the tool was never started";
  return r;
}

void Cli::expectencoded(const std::string& input, const std::string& output,
                        const std::string& text, const std::vector<std::string>& keyargs, int key,
                        const std::string& err) {
  SCOPED_TRACE(input + " -> " + output);
  std::vector<std::string> args = {input};
  args.insert(args.end(), keyargs.begin(), keyargs.end());
  const runresult r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress(input, output));
  EXPECT_EQ(r.err, err);
  const std::string encoded = readfile(at(output));
  EXPECT_EQ(encoded, runtool::encoding(text, key));
  std::string plain, why;
  // This check is fatal because plain is worth comparing only after decoding succeeds.
  ASSERT_TRUE(testdecoder::decode(encoded, key, &plain, &why)) << why;
  EXPECT_EQ(plain, testdecoder::expectedplain(text));
}

}  // namespace cli
