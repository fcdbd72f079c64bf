// Inputs that come as they come: FIFOs streamed past the limit, a stream interrupted, a
// pipe over an output written in place; and the progress line on a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/cli/cli.h"

namespace cli {
namespace {

// Starts a writer of text into the FIFO at path; it waits for the tool to open it. Its
// status is 0 when the whole text went through.
pid_t feedfifo(const std::string& path, const std::string& text) {
  const pid_t writer = fork();
  if (writer == 0) {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves early is a failed write
    const int fd = open(path.c_str(), O_WRONLY);
    std::size_t at = 0;
    while (fd >= 0 && at < text.size()) {
      const ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<std::size_t>(n);
    }
    _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
  }
  return writer;
}

std::string fifotext() {
  std::string text;
  while (text.size() < 300000) text += "a line of a text that comes through a FIFO\n";
  return text;
}

// A FIFO gives no size: the run streams on the bytes it reads, as it does for a file.
TEST_F(Cli, StreamsAFifoPastTheLimit) {
  const std::string text = fifotext();
  ASSERT_EQ(mkfifo(at("fifo.txt").c_str(), 0600), 0);
  const pid_t writer = feedfifo(at("fifo.txt"), text);
  ASSERT_GE(writer, 0);
  expectencoded("fifo.txt", "fifo.dnc", text, {"5"}, 5);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A streamed run shows its two messages before it streams: an interruption mid-stream
// leaves them said, the old output whole and no temporary file. The writer's write returns
// once the run has taken all but a pipe's buffer of its text, past the string's limit: the
// run is then streaming, and waits for the rest, which never comes.
TEST_F(Cli, ShowsItsMessagesBeforeItStreams) {
  writefile(at("slow.dnc"), "old output\n");
  ASSERT_EQ(mkfifo(at("slow.txt").c_str(), 0600), 0);
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {  // past the limit, then nothing more until it is killed
    close(told[0]);
    const int fd = open(at("slow.txt").c_str(), O_WRONLY);
    const int buffer = fd >= 0 ? fcntl(fd, F_GETPIPE_SZ) : -1;
    std::string start = fifotext();
    while (buffer > 0 && start.size() < static_cast<std::size_t>(buffer) + kMaxPushLength + 1)
      start += fifotext();
    if (buffer < 0 || write(fd, start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
        write(told[1], "w", 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  close(told[1]);
  runtool::startedrun c = runtool::start(dir_, root_, {"slow.txt", "5"});
  char byte = 0;
  const bool streaming = read(told[0], &byte, 1) == 1;
  close(told[0]);
  const std::string said = progress("slow.txt", "slow.dnc");
  EXPECT_TRUE(streaming) << "the writer failed";
  if (streaming) {
    EXPECT_EQ(readfile(root_ + "/stdout"), said) << "not said mid-stream";
  }
  kill(c.pid, SIGTERM);
  const runresult r = runtool::finish(c);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, said);
  EXPECT_EQ(readfile(at("slow.dnc")), "old output\n");
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* e = readdir(d))
      EXPECT_NE(std::string(e->d_name).rfind(".slow.dnc.", 0), 0u) << "left: " << e->d_name;
    closedir(d);
  }
}

// Over an output written in place the new text is made whole elsewhere first, so a pipe is
// streamed over it like any input.
TEST_F(Cli, StreamsAPipeOverAnOutputWrittenInPlace) {
  ASSERT_EQ(mkdir(at("ao").c_str(), 0755), 0);
  writefile(at("ao/fifo.dnc"), "old output\n");
  ASSERT_EQ(mkfifo(at("ao/fifo.txt").c_str(), 0600), 0);
  const int folder = open(at("ao").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int flags = 0;
  const bool appendonly = ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_APPEND_FL, ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0);
  const int error = errno;
  if (appendonly) {  // an append-only folder: the output can only be written in place
    const pid_t writer = feedfifo(at("ao/fifo.txt"), fifotext());
    ASSERT_GE(writer, 0);
    const runresult r = run({"ao/fifo.txt", "5"});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress("ao/fifo.txt", "ao/fifo.dnc"));
    EXPECT_TRUE(readfile(at("ao/fifo.dnc")) == runtool::encoding(fifotext(), 5));
    flags &= ~FS_APPEND_FL;
    EXPECT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
  }
  close(folder);
  if (!appendonly && error == EPERM && geteuid() != 0)
    GTEST_SKIP() << "needs root: only root may make a folder append-only";
  if (!appendonly)
    GTEST_SKIP() << "no append-only folders here (chattr +a: " << std::strerror(error) << ")";
}

// Runs the binary on args in the scratch folder with its standard error on fd, and returns
// everything read from reader until the tool has ended (the standard output is discarded).
// TERM is term and COLUMNS is columns (null: unset).
std::string runwitherror(const std::string& dir, const std::vector<std::string>& args, int fd,
                         int reader, const char* term, int& status, const char* columns = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "COLUMNS=", 8) != 0)
      env.emplace_back(*e);
  if (term != nullptr) env.push_back(std::string("TERM=") + term);
  if (columns != nullptr) env.push_back(std::string("COLUMNS=") + columns);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(ENCODE_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (chdir(dir.c_str()) != 0 || devnull < 0 || dup2(devnull, 1) < 0 || dup2(fd, 2) < 0)
      _exit(120);
    execve(ENCODE_BINARY, argv.data(), envp.data());
    _exit(121);
  }
  close(fd);
  std::string seen;
  char buf[4096];
  ssize_t n;
  // A terminal's reader gets EIO once the last writer is gone, a pipe's reader the end.
  while ((n = read(reader, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  close(reader);
  status = -1;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    status = WEXITSTATUS(status);
  return seen;
}

// The fields a progress line of a file may show: all, all but the speed, the share alone.
enum class drawnfields { kAll, kNoSpeed, kShare };

// Whether text is the progress line of a file drawn one or more times, then erased: each
// drawing a carriage return, the share, the megabytes done and in all (total), the speed and the
// time left once the run has taken half a second (a fast run may end before), of these what
// fields allows and in at most width columns, then the escape that clears the rest of the
// line (escapes) or spaces over what the drawing before left (otherwise). The erase is the
// escape, or spaces over the last drawing and a carriage return.
bool drawnanderased(const std::string& text, bool escapes, int total, int width,
                    drawnfields fields) {
  const std::string clear = "\x1b[K";
  std::size_t at = 0, drawnwidth = 0;
  for (int drawn = 0;; ++drawn) {
    if (text.compare(at, 1, "\r") != 0) return false;
    const std::size_t end = std::min(text.find('\r', at + 1), text.size());
    std::string body = text.substr(at + 1, end - at - 1);
    at = end;
    if (escapes) {
      if (body.size() < clear.size() ||
          body.compare(body.size() - clear.size(), clear.size(), clear) != 0)
        return false;
      body.resize(body.size() - clear.size());
    } else {
      const std::size_t padded = body.size();
      body.resize(body.find_last_not_of(' ') + 1);  // npos + 1: all spaces
      if (padded != std::max(body.size(), drawnwidth)) return false;
    }
    if (body.empty()) return drawn > 0 && text.substr(at) == (escapes ? "" : "\r");
    if (body.size() > static_cast<std::size_t>(width)) return false;
    drawnwidth = body.size();
    int percent = -1, mb = -1, all = -1, speed = -1, n = -1;
    char left[16];
    if (std::sscanf(body.c_str(), "%3d%%%n", &percent, &n) != 1 || n < 0 || percent < 0 ||
        percent > 100)
      return false;
    std::string rest = body.substr(static_cast<std::size_t>(n));
    if (fields != drawnfields::kShare) {  // the megabytes always fit beside the share here
      n = -1;
      if (std::sscanf(rest.c_str(), "  %d/%d MB%n", &mb, &all, &n) != 2 || n < 0 || all != total)
        return false;
      rest.erase(0, static_cast<std::size_t>(n));
    }
    if (fields == drawnfields::kAll && !rest.empty()) {
      n = -1;
      if (std::sscanf(rest.c_str(), "  %d MB/s%n", &speed, &n) != 1 || n < 0) return false;
      rest.erase(0, static_cast<std::size_t>(n));
    }
    if (fields != drawnfields::kShare && !rest.empty()) {
      n = -1;
      if (std::sscanf(rest.c_str(), "  %15[0-9:] left%n", left, &n) != 1 || n < 0) return false;
      rest.erase(0, static_cast<std::size_t>(n));
    }
    if (!rest.empty()) return false;
  }
}

// A long run (an input over 64 MB) shows one progress line on a terminal's standard
// error, and erases it at the end; on a pipe it shows nothing.
TEST_F(Cli, ShowsProgressOnATerminalOnly) {
  std::string text;
  const std::string line = "a long text, line after line, for the progress line\n";
  while (text.size() < (std::size_t{65} << 20)) text += line;
  writefile(at("long.txt"), text);
  const std::string want = runtool::encoding(text, 9);
  const int total = static_cast<int>(std::lround(static_cast<double>(text.size()) / 1e6));

  // The escape where TERM names a terminal that takes it; spaces where it is dumb or unset.
  // The line fits the terminal's width less one column, the terminal's own size first, then
  // COLUMNS, then 80 columns: at 30 columns the speed is dropped (the share, the megabytes
  // and the time left fit), at 12 all but the share, whenever the run draws.
  const struct {
    const char* term;
    bool escapes;
    unsigned short size;  // the terminal's columns; 0: unknown
    const char* columns;  // COLUMNS, null: unset
    int width;            // the most columns a line may take
    drawnfields fields;
  } terms[] = {
      {"xterm", true, 0, nullptr, 79, drawnfields::kAll},
      {"dumb", false, 0, nullptr, 79, drawnfields::kAll},
      {nullptr, false, 0, nullptr, 79, drawnfields::kAll},
      {"xterm", true, 30, nullptr, 29, drawnfields::kNoSpeed},
      {"dumb", false, 12, nullptr, 11, drawnfields::kShare},
      {"xterm", true, 0, "12", 11, drawnfields::kShare},
      {"xterm", true, 12, "200", 11, drawnfields::kShare},
  };
  int status;
  for (const auto& t : terms) {
    SCOPED_TRACE(std::string(t.term == nullptr ? "TERM unset" : t.term) + ", " +
                 std::to_string(t.size) + " columns, COLUMNS " +
                 (t.columns == nullptr ? "unset" : t.columns));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    struct winsize size {};
    size.ws_col = t.size;
    size.ws_row = 24;
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    const std::string shown =
        runwitherror(dir_, {"long.txt", "9"}, terminal, master, t.term, status, t.columns);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(drawnanderased(shown, t.escapes, total, t.width, t.fields)) << shown;
    EXPECT_TRUE(readfile(at("long.dnc")) == want);
    ASSERT_EQ(unlink(at("long.dnc").c_str()), 0);
  }

  int pipefds[2];
  ASSERT_EQ(pipe(pipefds), 0);
  EXPECT_EQ(runwitherror(dir_, {"long.txt", "9"}, pipefds[1], pipefds[0], "xterm", status), "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(readfile(at("long.dnc")) == want);
}

}  // namespace
}  // namespace cli
