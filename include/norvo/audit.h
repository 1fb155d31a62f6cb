// System-call classification for auditing, as far as the architecture's library provides it.
#pragma once

// Classes of system calls registered with the audit subsystem.
#define AUDIT_CLASS_DIR_WRITE 0
#define AUDIT_CLASS_CHATTR 2
#define AUDIT_CLASS_READ 4
#define AUDIT_CLASS_WRITE 6
#define AUDIT_CLASS_SIGNAL 8

extern "C" {
// 0: this architecture has no second system-call personality.
int audit_classify_arch(int arch);
// 2 open, 3 openat, 4 socketcall, 5 execve and execveat, 0 for any other number.
int audit_classify_syscall(int abi, unsigned syscall);
}

#include <norvo/uidgid.h>

extern "C" {
// Sets the caller's login user (INVALID_UID to unset it) and opens a new session; 0 or -EPERM.
int audit_set_loginuid(kuid_t loginuid);
}
