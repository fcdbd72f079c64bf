// The test library's runner: starts the encode binary in a folder with the standard
// streams, limits, environment and faults a test asks for (the supervisor, supervisor.h,
// fails, holds or records its system calls), and collects its status and messages; with the
// file helpers every suite shares.
#ifndef TESTS_RUNTOOL_H
#define TESTS_RUNTOOL_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace runtool {

// Where standard output goes (standard error goes to a file, but with kJoined).
//   kFile              a file in the scratch folder
//   kFull              /dev/full
//   kClosed            closed
//   kPipeWithoutReader a pipe whose reader is gone before the start
//   kFullPipe          a pipe filled before the start and not read until finish, so the run
//                      blocks in its first write to standard output (see held)
//   kJoined            one pipe for both streams, as `encode ... 2>&1 | cat` joins them, read
//                      while the run goes on: runresult::out holds both in the order written
enum class stdoutto { kFile, kFull, kClosed, kPipeWithoutReader, kFullPipe, kJoined };

// A file as the kernel identifies it; ino 0 for none.
struct fileid {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const fileid& o) const { return ino != 0 && dev == o.dev && ino == o.ino; }
};

// A system call of a supervised run, as the supervisor saw it when it was made.
struct seencall {
  long nr = 0;
  unsigned long long args[6] = {};
  std::string fd;       // what args[0] named as a descriptor of the run ("" when nothing)
  std::string path[2];  // the path arguments of the calls that take paths, else ""
  // The file args[0] named as a descriptor; for linkat, the open file it links (from its
  // descriptor, or from the /proc/self/fd/N it names). An unnamed file has no name to
  // match: its /proc name reads as "/folder/#12345 (deleted)".
  fileid file;
};

// Where a supervised run is held: the first call (from the exec on) that `at` picks waits
// there while `there` runs (given the run's pid), then goes on.
struct holdpoint {
  std::function<bool(const seencall&)> at;  // null: the run is not held
  std::function<void(pid_t)> there;
  std::vector<int> blocked;  // signals the run starts with blocked, as a caller may start it
};

struct runoptions {
  std::string binary = ENCODE_BINARY;
  rlim_t fsize = RLIM_INFINITY;         // file-size limit, SIGXFSZ left at its default
  rlim_t addressspace = RLIM_INFINITY;  // address-space limit
  bool traced = false;                  // run under a real tracer (the calling process)
  stdoutto out = stdoutto::kFile;
  std::vector<std::string> env;  // NAME=VALUE entries added to the environment
  std::vector<int> ignored;      // signals the run starts with ignored, as a caller may set them
  bool noproc = false;           // run in a mount namespace of its own with /proc hidden
  mode_t umask = 022;
  uid_t uid = 0;              // when started as root, run as this user instead (0 keeps root)
  std::vector<gid_t> groups;  // with uid: the run's supplementary groups (its group is uid)
  int signal = 0;             // sent delay microseconds after the start
  unsigned delay = 0;
  long failcall = 0;          // when not 0, the failcall-th system call from main's first fails
  std::vector<long> failnrs;  // when not empty, the failnth-th call with one of these numbers
  long failnth = 1;           // (from main's first) fails
  int failerrno = EIO;        // with this error (failcall and failnrs)
  bool record = false;        // record the calls from main's first in runresult::log
  // Every open that asks for an unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a
  // filesystem that cannot make one: the run takes its named fallback.
  bool notmpfile = false;
  // Run by the supervisor before a read of the descriptor that names hookpath (absolute) is
  // let through, while the run waits in that call: a change made there is made at a known
  // point of the reading. The read is the hooknth one, or the first after it that starts at
  // offset hookfrom of the file or later. runresult::hooked says it ran, runresult::hookedat where.
  std::function<void()> hook;
  std::string hookpath;
  long hooknth = 2;
  long long hookfrom = 0;
  // Where the run is held (a hold records every call from the exec on in runresult::log).
  holdpoint hold;
};

struct runresult {
  int status = -1;  // the exit status, or -1 when a signal ended the run
  int signal = 0;   // that signal, or 0
  std::string out, err;
  std::string setup;   // "" when the tool was started; else the step that failed and its error
  long calls = 0;      // with failcall: the system calls counted from main's first
  long failednr = -1;  // with failcall or failnrs: the number of the failed call, or -1
  std::vector<seencall> log;  // with record: every call from main's first, in order; with a
                              // hold alone, every call from the exec on
  bool unsupported = false;   // a supervised run: the kernel refused user notification
  bool hooked = false;        // with hook: it ran
  long long hookedat = -1;    // with hook: the file offset of the read it ran before
  bool held = false;          // with a hold: it came
};

// A scratch folder: root holds the run's stdout and stderr files, dir (root/work) is where
// the tool runs. Removed whole, whatever modes a test left inside it.
struct scratchfolder {
  std::string root, dir;
  // Makes /tmp/PREFIX-XXXXXX (mode 0755, open to a run as another user) and its work
  // folder; false when either fails.
  bool make(const char* prefix);
  // Removes root whole; false when that fails.
  bool remove() const;
  // The path of name in dir.
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

// The file helpers.
//   readfile   the bytes of the file at path; "" when it cannot be read.
//   writefile  makes or cuts the file at path (mode 0644 less the umask) and writes bytes;
//              false when a step fails, which is also the test's failure.
//   entries    the names in folder, "." and ".." included; none when it cannot be read.
//   samefile   whether both paths lead to the same existing file, links followed.
std::string readfile(const std::string& path);
bool writefile(const std::string& path, const std::string& bytes);
std::set<std::string> entries(const std::string& folder);
bool samefile(const std::string& a, const std::string& b);

// What the tests put at an output before a run.
constexpr char kOld[] = "old output\n";

// What a successful run writes for text under key: svcencode's output ("" when it fails).
std::string encoding(const std::string& text, int key);

// A text of 300,000 bytes of numbered lines, past the string's limit: a run streams it.
const std::string& streamedtext();

// The NUL-terminated string at address in process pid, read with process_vm_readv (no
// tracer: the run's tracer check stays quiet). At most 4096 bytes.
std::string readstring(pid_t pid, unsigned long long address);

// Whether a run with runoptions::noproc can be made here: a mount namespace and a tmpfs over
// /proc are permitted (tried in a child).
bool canhideproc();

struct supervisorthread;  // the supervisor thread of a supervised run
struct joinedreader;      // the reader of stdoutto::kJoined

// A started run: what finish needs to collect it.
struct startedrun {
  pid_t pid = -1;
  int report = -1;                                // read end of the set-up report pipe
  std::unique_ptr<supervisorthread> supervision;  // of a supervised run, or null
  std::unique_ptr<joinedreader> joining;          // stdoutto::kJoined, or null
  int held = -1;           // stdoutto::kFullPipe: the pipe's read end, not read before finish
  std::size_t filler = 0;  // the bytes that filled that pipe before the start
  runoptions o;
  std::string outpath, errpath;
  runresult r;  // what is known before the end: a set-up failure, an unsupported kernel
  startedrun();
  startedrun(startedrun&&);
  startedrun& operator=(startedrun&&);
  ~startedrun();  // a run never finished is killed: it must not outlive the test
};

// Starts the binary in dir with args (after argv[0]); its standard output and error go to
// files in scratch (unless o.out says otherwise). A run that failed to start has pid -1 and
// r.setup set.
startedrun start(const std::string& dir, const std::string& scratch,
                 const std::vector<std::string>& args, const runoptions& o = {});

// True once the run is blocked in a system call that blocked accepts (given the call's
// number and its first two arguments); false when it ended first. Only for a call that,
// once made, blocks until the test lets it go (a write to a full pipe, the open of a FIFO
// that nobody writes): the run is looked at until it gets there, however slowly it runs.
bool waitsin(const startedrun& c,
             const std::function<bool(long, unsigned long long, unsigned long long)>& blocked);

// True once the run is blocked writing to its standard output (stdoutto::kFullPipe: its
// messages wait behind the filler, in the flush before the commit, or before a stream);
// false when it ended first.
bool held(const startedrun& c);

// Sends o.signal after o.delay, reads a held run's standard output past the filler, waits
// for the end (and for its supervisor) and collects status and messages. The delay only
// picks a random instant for the sweeps that kill runs: whatever instant it gives, the run
// must keep the invariant, so no result depends on how fast the machine is.
runresult finish(startedrun& c);

// Runs the binary to its end: start, then finish.
runresult run(const std::string& dir, const std::string& scratch,
              const std::vector<std::string>& args, const runoptions& o = {});

// What a held run did: its result, whether the hold came, and every call it made from its
// exec on, in order.
struct heldresult {
  runresult r;
  bool held = false;
  std::vector<seencall> log;
};

// Runs the binary in dir with args as run does, with o and hold (o.hold is replaced, and
// the log starts at the exec). r.unsupported when the kernel refuses user notification;
// r.setup names a set-up step that failed.
heldresult heldrun(const std::string& dir, const std::string& scratch,
                   const std::vector<std::string>& args, const runoptions& o,
                   const holdpoint& hold);

// Makes path with fopen(path, "w") as the run o would (its user, groups and umask): the
// reference for what a new output gets. False when that open fails.
bool fopenw(const std::string& path, const runoptions& o);

}  // namespace runtool

#endif
