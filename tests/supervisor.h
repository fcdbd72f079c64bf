// The runner's seccomp supervisor: every system call of a run waits for it (user
// notification), so that it can fail a chosen call, hold the run at one, or record them all.
#ifndef TESTS_SUPERVISOR_H
#define TESTS_SUPERVISOR_H

#include <sys/types.h>

#include "tests/runtool.h"

namespace runtool {

// Whether o asks for anything only the supervisor gives: a failed call, a record, no unnamed
// files, a hook or a hold.
bool supervised(const runoptions& o);

// In the child, last before its exec: every system call from here on, but sendmsg, waits for
// the supervisor, whose listener is sent over sock.
// Returns false where the kernel refuses (no user notification, another architecture).
bool superviseme(int sock);

// In the parent: the listener the child sent over sock.
// Returns -1 where none came (the child's superviseme failed, or it ended first).
int receivelistener(int sock);

// Answers the calls of process pid on listener as o asks, until the run has ended.
//   r       gets calls, failednr, log, hooked, hookedat and held (see runresult).
//   errors  r.unsupported where the kernel cannot let a call go on
//           (SECCOMP_USER_NOTIF_FLAG_CONTINUE, from Linux 5.5).
void supervise(int listener, pid_t pid, const runoptions& o, runresult& r);

// Whether process pid, a child of this one, has ended, reaped or not.
bool ended(pid_t pid);

}  // namespace runtool

#endif
