// Signal descriptors: pending signals read as records instead of run as handlers.
#pragma once

#include <norvo/types.h>
#include <norvo/fcntl.h>
#include <norvo/sched/signal.h>

#define SFD_CLOEXEC O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK

// The user record: host byte order, every field not named for the signal's class zero.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u8 __pad[46];
} __attribute__((packed));
static_assert(sizeof(struct signalfd_siginfo) == 128, "signalfd_siginfo is the user record");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48, "signalfd_siginfo");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80, "signalfd_siginfo");

extern "C" {
// Wakes the pollers of a handler table that is about to be freed, so that they unhook.
void signalfd_cleanup(struct sighand_struct *sighand);
}

