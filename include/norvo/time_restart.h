// The restart block: how a system call interrupted by a signal resumes when it answers
// -ERESTART_RESTARTBLOCK and no handler ran. Each thread has one; the call fills it before
// returning and restart_syscall runs fn on it.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct timespec;

struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		// An interrupted relative sleep: the clock, where the time left goes, and the
		// absolute hard expiry.
		struct {
			int clockid;
			struct timespec __user *rmtp;
			u64 expires;
		} nanosleep;
	};
};
