// System-call numbers of the i386 interface that the runtime and the test programs use.
#pragma once

// Gives the system-call numbers that sys() in rt.h hands to __syscall as its first argument, typed
// long to match that parameter. The numbers are fixed by the kernel's i386 ABI, so a wrong value
// still compiles but makes a different call. The enumerators are unscoped and share one namespace
// with the further enums here and in rt.h, so a name may be defined only once among them.
enum : long {
	__NR_exit = 1, __NR_fork = 2, __NR_read = 3, __NR_write = 4, __NR_open = 5, __NR_close = 6,
	__NR_waitpid = 7, __NR_link = 9, __NR_unlink = 10, __NR_execve = 11, __NR_chdir = 12,
	__NR_time = 13, __NR_mknod = 14, __NR_chmod = 15, __NR_lseek = 19, __NR_getpid = 20,
	__NR_mount = 21, __NR_umount = 22, __NR_setuid = 23, __NR_getuid = 24, __NR_pause = 29,
	__NR_access = 33, __NR_sync = 36, __NR_kill = 37, __NR_rename = 38, __NR_mkdir = 39,
	__NR_rmdir = 40, __NR_dup = 41, __NR_pipe = 42, __NR_times = 43, __NR_brk = 45,
	__NR_setgid = 46, __NR_getgid = 47, __NR_geteuid = 49, __NR_getegid = 50, __NR_ioctl = 54,
	__NR_fcntl = 55, __NR_setpgid = 57, __NR_umask = 60, __NR_chroot = 61, __NR_dup2 = 63,
	__NR_getppid = 64, __NR_getpgrp = 65, __NR_setsid = 66, __NR_setreuid = 70,
	__NR_setregid = 71, __NR_sethostname = 74, __NR_setrlimit = 75, __NR_getrusage = 77,
	__NR_gettimeofday = 78, __NR_getgroups = 80, __NR_setgroups = 81, __NR_symlink = 83,
	__NR_readlink = 85, __NR_reboot = 88, __NR_munmap = 91, __NR_truncate = 92,
	__NR_ftruncate = 93, __NR_getpriority = 96, __NR_setpriority = 97, __NR_ioperm = 101,
	__NR_stat = 106, __NR_lstat = 107, __NR_fstat = 108, __NR_iopl = 110, __NR_wait4 = 114,
	__NR_sysinfo = 116, __NR_clone = 120, __NR_uname = 122, __NR_modify_ldt = 123,
	__NR_mprotect = 125, __NR_getpgid = 132, __NR_fchdir = 133, __NR_personality = 136,
	__NR__llseek = 140, __NR_getdents = 141, __NR_msync = 144, __NR_readv = 145,
	__NR_writev = 146, __NR_getsid = 147, __NR_mlock = 150, __NR_munlock = 151,
	__NR_sched_yield = 158, __NR_nanosleep = 162, __NR_mremap = 163, __NR_setresuid = 164,
	__NR_getresuid = 165, __NR_poll = 168, __NR_setresgid = 170, __NR_getresgid = 171,
	__NR_prctl = 172, __NR_rt_sigaction = 174, __NR_rt_sigprocmask = 175, __NR_getcwd = 183,
	// mmap2 takes its file offset in 4096-byte units, not bytes: offset 8192 is passed as 2.
	// stat64 and its two relatives fill the 96-byte struct stat64 of files.h; calls 106 to 108
	// write a different layout and must not be given that buffer.
	__NR_vfork = 190, __NR_ugetrlimit = 191, __NR_mmap2 = 192, __NR_stat64 = 195,
	__NR_lstat64 = 196, __NR_fstat64 = 197, __NR_getuid32 = 199, __NR_getgid32 = 200,
	__NR_geteuid32 = 201, __NR_getegid32 = 202, __NR_setreuid32 = 203, __NR_setregid32 = 204,
	__NR_getgroups32 = 205, __NR_setgroups32 = 206, __NR_setresuid32 = 208,
	__NR_getresuid32 = 209, __NR_setresgid32 = 210, __NR_getresgid32 = 211, __NR_setuid32 = 213,
	__NR_setgid32 = 214, __NR_madvise = 219, __NR_getdents64 = 220, __NR_fcntl64 = 221,
	__NR_gettid = 224, __NR_futex = 240, __NR_set_thread_area = 243,
	// exit_group ends every thread of the process, which is why _exit uses it; exit (1) ends just
	// the calling thread.
	__NR_get_thread_area = 244, __NR_exit_group = 252, __NR_set_tid_address = 258,
	__NR_clock_gettime = 265, __NR_clock_nanosleep = 267, __NR_waitid = 284,
	__NR_openat = 295, __NR_pipe2 = 331, __NR_prlimit64 = 340, __NR_getrandom = 355,
};

// ---- Signals and futexes (the signal and futex tests) ----
enum : long {
	__NR_restart_syscall = 0, __NR_signal = 48, __NR_sigaction = 67, __NR_sgetmask = 68,
	// The assembly in __sigreturn_stub spells 119 out, because assembler text cannot see
	// enumerators; the same goes for 173 in __rt_sigreturn_stub.
	__NR_ssetmask = 69, __NR_sigsuspend = 72, __NR_sigpending = 73, __NR_sigreturn = 119,
	__NR_sigprocmask = 126, __NR_rt_sigreturn = 173, __NR_rt_sigpending = 176,
	__NR_rt_sigtimedwait = 177, __NR_rt_sigqueueinfo = 178, __NR_rt_sigsuspend = 179,
	__NR_sigaltstack = 186, __NR_tkill = 238, __NR_tgkill = 270, __NR_rt_tgsigqueueinfo = 335,
};
