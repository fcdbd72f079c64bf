// The failure cases (failurecases.h) for a shell, as the memory checks read them:
//   failurecase list         the names of the cases made of files alone, one a line
//   failurecase make NAME D  makes case NAME in folder D, then prints the status its run must
//                            end with and its arguments, each ended by a NUL byte
// Status 0, or 2 with a line on standard error when the case is unknown or a step failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/failurecases.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 2) {
    for (const failurecases::failurecase& c : failurecases::all())
      if (c.plain) std::printf("%s\n", c.name);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (mode != "make" || argc != 4) {
    std::fprintf(stderr, "usage: failurecase list | failurecase make NAME FOLDER\n");
    return 2;
  }
  for (const failurecases::failurecase& c : failurecases::all()) {
    if (c.name != std::string(argv[2])) continue;
    runtool::runoptions o;
    if (!c.plain || !failurecases::make(c, argv[3], o)) {
      std::fprintf(stderr, "failurecase: %s cannot be made here: %s\n", c.name,
                   c.plain ? std::strerror(errno) : "it needs the test runner");
      return 2;
    }
    std::printf("%d%c", c.status, '\0');
    for (const std::string& a : c.args) std::printf("%s%c", a.c_str(), '\0');
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  std::fprintf(stderr, "failurecase: no case named %s\n", argv[2]);
  return 2;
}
