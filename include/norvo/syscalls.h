// The system calls: the one declaration of every handler, with its exact prototype, and
// SYSCALL_DEFINEn(name, type1, arg1, ...), which defines sys_name with C linkage and typed
// parameters. Every file that defines, calls or tabulates a handler includes this header, so that
// the compiler compares each definition and each call with the one prototype; a second
// declaration elsewhere (which C linkage would let through with any types) is refused by the
// build's prototype check.
//
// The entry code calls every handler through the table as if it took six unsigned longs on the
// stack; that is sound because each parameter fills exactly one stack slot (checked below), and
// the caller pushes all six slots whatever the handler reads. A 64-bit value arrives split over
// two parameters, as the i386 interface passes it.
#pragma once
#include <norvo/compiler.h>
#include <norvo/types.h>
#include <norvo/signal_types.h>
#include <norvo/time.h>
#include <norvo/uidgid.h>

// The comma-separated map over parameter pairs: the number in the name counts (type, name) pairs,
// not macro arguments. __SC_MAP(2, __SC_DECL, int, fd, size_t, count) becomes "int fd, size_t
// count". With no pairs the result is empty.
#define __SC_MAP0(m, ...)
// Ends the chain, so no comma follows the last pair. Its parameter list is fixed, which makes it
// the check on the count as well: one pair too many or too few in a SYSCALL_DEFINEn reaches this
// macro with the wrong number of arguments, and the preprocessor stops there.
#define __SC_MAP1(m, t, a) m(t, a)
// Each level applies m to the first pair and hands the rest one level down. The preprocessor does
// not expand a macro inside its own expansion, so the walk needs one macro for each count instead
// of a single recursive one.
#define __SC_MAP2(m, t, a, ...) m(t, a), __SC_MAP1(m, __VA_ARGS__)
#define __SC_MAP3(m, t, a, ...) m(t, a), __SC_MAP2(m, __VA_ARGS__)
#define __SC_MAP4(m, t, a, ...) m(t, a), __SC_MAP3(m, __VA_ARGS__)
#define __SC_MAP5(m, t, a, ...) m(t, a), __SC_MAP4(m, __VA_ARGS__)
#define __SC_MAP6(m, t, a, ...) m(t, a), __SC_MAP5(m, __VA_ARGS__)
// Picks the level by pasting n onto the name. An operand of ## is not expanded first, so n has to
// arrive as a bare digit from 0 to 6. The pairs are split at commas, so a type whose spelling
// holds a comma outside parentheses needs a typedef before it can be used here.
#define __SC_MAP(n, ...) __SC_MAP##n(__VA_ARGS__)

// Puts the name after the whole type. A function pointer or array type, whose name belongs in the
// middle, has to come in through a typedef, as __sighandler_t does for sys_signal.
#define __SC_DECL(t, a) t a

// Drops the type and keeps the name: the argument list with which the sys_ function calls its
// __do_sys_ body.
#define __SC_ARG(t, a) a
// An input operand that makes the asm statement read the parameter from memory. The leading comma
// is part of the text because __SC_AMAP adds no separators; the "i"(0) operand in the asm
// statement is there for the first comma to follow. For fd and buf the inputs become "i"(0) ,
// "m"(fd) , "m"(buf).
#define __SC_MEM(t, a) , "m"(a)

// The argument slots a handler receives are the saved user registers themselves, and whatever
// the handler leaves in them is what a signal frame, a tracer or a restarted call sees. A C
// function may store into its own stack arguments (a tail call passes its stack arguments
// there), so the body runs as a separate function and the slots are read once more after it:
// the compiler can neither reuse them nor tail-call out of the handler.
#define __SYSCALL_DEFINEx(n, name, ...)                                                        \
	static_assert(__SC_SLOTS_ALL(n, __VA_ARGS__), "a parameter of sys" #name               \
						      " needs more than one stack slot");      \
	extern "C" asmlinkage long sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__));             \
	static inline long __do_sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__));                \
	extern "C" asmlinkage long sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__))              \
	{                                                                                      \
		long ret = __do_sys##name(__SC_MAP(n, __SC_ARG, __VA_ARGS__));                 \
		asm volatile("" : "+r"(ret) : "i"(0) __SC_AMAP##n(__SC_MEM, __VA_ARGS__));     \
		return ret;                                                                    \
	}                                                                                      \
	static inline long __do_sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__))

// Folds the per-parameter checks into one constant: true && check1 && check2 ...
#define __SC_AND(t, a) && (sizeof(t) <= sizeof(long))
// The same walk over the pairs as __SC_MAP, but with nothing between the results, so that m brings
// its own separator: && from __SC_AND, a comma from __SC_MEM. Use __SC_MAP for parameter and
// argument lists, where a comma must stand between the pairs and not before the first.
#define __SC_AMAP0(m, ...)
#define __SC_AMAP1(m, t, a) m(t, a)
#define __SC_AMAP2(m, t, a, ...) m(t, a) __SC_AMAP1(m, __VA_ARGS__)
#define __SC_AMAP3(m, t, a, ...) m(t, a) __SC_AMAP2(m, __VA_ARGS__)
#define __SC_AMAP4(m, t, a, ...) m(t, a) __SC_AMAP3(m, __VA_ARGS__)
#define __SC_AMAP5(m, t, a, ...) m(t, a) __SC_AMAP4(m, __VA_ARGS__)
// Six pairs are the limit, as the entry code passes six slots. A larger n would paste together the
// name of a macro that does not exist, so raising the limit means extending both map families and
// the entry code together.
#define __SC_AMAP6(m, t, a, ...) m(t, a) __SC_AMAP5(m, __VA_ARGS__)
// The leading true gives the first && its left operand. With a 4-byte long, the pairs int, fd,
// loff_t, off give (true && (4 <= 4) && (8 <= 4)), which is false, and the static_assert in
// __SYSCALL_DEFINEx stops the build. Such an offset has to be declared as two unsigned long
// halves.
#define __SC_SLOTS_ALL(n, ...) (true __SC_AMAP##n(__SC_AND, __VA_ARGS__))

// Without arguments the slots are still the caller's: a tail call would store its own there.
#define SYSCALL_DEFINE0(name)                                                                  \
	extern "C" asmlinkage long sys_##name(void);                                           \
	static inline long __do_sys_##name(void);                                              \
	extern "C" asmlinkage long sys_##name(void)                                            \
	{                                                                                      \
		long ret = __do_sys_##name();                                                  \
		asm volatile("" : "+r"(ret));                                                  \
		return ret;                                                                    \
	}                                                                                      \
	static inline long __do_sys_##name(void)
// The underscore is pasted on here, before name could be expanded, so a system call whose name is
// also a macro keeps its own name. SYSCALL_DEFINE1(close, unsigned int, fd) passes _close down and
// defines sys_close. The expansion ends with the header of the static __do_sys_close, so the
// braces written after the macro are the body of that function and its return value passes through
// sys_close.
#define SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, _##name, __VA_ARGS__)
// The digit counts parameters, so this form takes the name and then four macro arguments: type,
// name, type, name.
#define SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, _##name, __VA_ARGS__)
// A 64-bit value counts as two parameters here. sys_pread64 has a descriptor, a buffer, a count
// and one position, but needs this form because the position takes two slots.
#define SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, _##name, __VA_ARGS__)
// The widest form. sys_fallocate needs it for four values: the descriptor, the mode, and an offset
// and a length of two slots each. A call that needs more has to pass a pointer to a block in user
// memory, as sys_pselect6 does with its last parameter.
#define SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, _##name, __VA_ARGS__)

// Owned by the AIO and POSIX-timer headers, which are too heavy to pull into every caller; the
// compiler refuses the pair if the two typedefs ever disagree.
typedef unsigned long aio_context_t;
// Its width is part of the user interface: sys_timer_create takes a user pointer to one, and the
// other timer calls take it by value in a slot.
typedef int timer_t;

// The prototypes below use these types through pointers alone, so incomplete declarations are
// enough and a caller need not pull in the headers that define them. A file that reads a field or
// takes sizeof has to include the defining header itself.
struct __old_kernel_stat; struct __sysctl_args; struct __user_cap_data_struct;
struct __user_cap_header_struct; struct epoll_event; struct file_handle; struct io_event;
struct iocb; struct iovec; struct kexec_segment; struct itimerspec; struct itimerval; struct mmap_arg_struct;
struct mq_attr; struct new_utsname; struct norvo_dirent; struct norvo_dirent64;
struct old_norvo_dirent; struct old_sigaction; struct old_utsname; struct oldold_utsname;
struct pollfd; struct rlimit; struct rlimit64; struct robust_list_head; struct rusage;
struct sched_attr; struct sched_param; struct sel_arg_struct; struct sigaction; struct sigevent;
struct siginfo; struct stat; struct stat64; struct statfs; struct statfs64; struct sysinfo;
struct timespec; struct timeval; struct timex; struct timezone; struct tms; struct user_desc;
struct ustat; struct utimbuf;

extern "C" {
// The filler of every unbuilt slot: it takes the table's full argument list, so that it fills
// slots without a cast.
asmlinkage long sys_ni_syscall(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long);

// In the order of the table.
asmlinkage long sys_restart_syscall(void);
asmlinkage long sys_exit(int error_code);
asmlinkage long sys_fork(void);
// Their one address-taken local is the position the file's method moves: no buffer to guard, and
// the canary's store and test were a tenth of each call.
asmlinkage __no_stack_protector long sys_read(unsigned int fd, char __user *buf, size_t count);
asmlinkage __no_stack_protector long sys_write(unsigned int fd, const char __user *buf,
					       size_t count);
// mode has a meaning only when flags ask for a file to be created. A user program may leave it out
// otherwise, and the slot then holds whatever the register held, so it must not be judged without
// looking at flags first.
asmlinkage long sys_open(const char __user *filename, int flags, umode_t mode);
asmlinkage long sys_close(unsigned int fd);
asmlinkage long sys_waitpid(pid_t pid, int __user *stat_addr, int options);
asmlinkage long sys_creat(const char __user *pathname, umode_t mode);
asmlinkage long sys_link(const char __user *oldname, const char __user *newname);
asmlinkage long sys_unlink(const char __user *pathname);
// argv and envp are arrays in user memory whose elements are user pointers too, as the two __user
// marks say. Both levels have to be fetched with the user-access functions: first the pointer,
// then the string it names.
asmlinkage long sys_execve(const char __user *filename, const char __user *const __user *argv,
			   const char __user *const __user *envp);
asmlinkage long sys_chdir(const char __user *filename);
asmlinkage long sys_time(time_t __user *tloc);
asmlinkage long sys_mknod(const char __user *filename, umode_t mode, unsigned dev);
asmlinkage long sys_chmod(const char __user *filename, umode_t mode);
// The ids are declared as whole slots here, while sys_setuid16 and its relatives take old_uid_t.
// The prototype therefore does no narrowing, and the definition has to convert the values itself.
asmlinkage long sys_lchown16(const char __user *filename, unsigned int user, unsigned int group);
asmlinkage long sys_stat(const char __user *filename, struct __old_kernel_stat __user *statbuf);
// offset is one signed 32-bit slot, so it reaches just under 2 GiB. Larger moves go through
// sys_llseek, which takes the offset in two halves.
asmlinkage long sys_lseek(unsigned int fd, long offset, unsigned int whence);
asmlinkage long sys_getpid(void);
asmlinkage long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
			  unsigned long flags, void __user *data);
asmlinkage long sys_oldumount(char __user *name);
asmlinkage long sys_setuid16(old_uid_t uid);
asmlinkage long sys_getuid16(void);
asmlinkage long sys_stime(time_t __user *tptr);
// addr and data are plain numbers because request decides what they are: an address in the traced
// process, a value, or a pointer into the caller's memory. The missing __user mark does not mean
// that they can be dereferenced.
asmlinkage long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
asmlinkage long sys_alarm(unsigned int seconds);
asmlinkage long sys_fstat(unsigned int fd, struct __old_kernel_stat __user *statbuf);
asmlinkage long sys_pause(void);
asmlinkage long sys_utime(char __user *filename, struct utimbuf __user *times);
asmlinkage long sys_access(const char __user *filename, int mode);
asmlinkage long sys_nice(int increment);
asmlinkage long sys_sync(void);
asmlinkage long sys_kill(pid_t pid, int sig);
asmlinkage long sys_rename(const char __user *oldname, const char __user *newname);
asmlinkage long sys_mkdir(const char __user *pathname, umode_t mode);
asmlinkage long sys_rmdir(const char __user *pathname);
asmlinkage long sys_dup(unsigned int fildes);
// fildes points to two ints, not one: the read end is stored first, the write end second.
asmlinkage long sys_pipe(int __user *fildes);
asmlinkage long sys_times(struct tms __user *tbuf);
asmlinkage long sys_brk(unsigned long brk);
asmlinkage long sys_setgid16(old_gid_t gid);
asmlinkage long sys_getgid16(void);
// The typedef is needed by SYSCALL_DEFINE2 as well as for reading: __SC_DECL can only write a name
// after its type.
asmlinkage long sys_signal(int sig, __sighandler_t handler);
asmlinkage long sys_geteuid16(void);
asmlinkage long sys_getegid16(void);
asmlinkage long sys_acct(const char __user *name);
asmlinkage long sys_quotactl(unsigned int cmd, const char __user *special, u32 id,
			     void __user *addr);
asmlinkage long sys_umount(char __user *name, int flags);
// cmd decides whether arg is a number or a user pointer, so it is carried as a bare slot and
// converted where the command is known.
asmlinkage long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
asmlinkage long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
asmlinkage long sys_setpgid(pid_t pid, pid_t pgid);
asmlinkage long sys_olduname(struct oldold_utsname __user *name);
asmlinkage long sys_umask(int mask);
asmlinkage long sys_chroot(const char __user *filename);
asmlinkage long sys_ustat(unsigned dev, struct ustat __user *ubuf);
asmlinkage long sys_dup2(unsigned int oldfd, unsigned int newfd);
// Untraced: it is the measure of the bare system call.
notrace asmlinkage long sys_getppid(void);
asmlinkage long sys_getpgrp(void);
asmlinkage long sys_setsid(void);
asmlinkage long sys_sigaction(int sig, const struct old_sigaction __user *act,
			      struct old_sigaction __user *oact);
asmlinkage long sys_sgetmask(void);
asmlinkage long sys_ssetmask(int newmask);
asmlinkage long sys_setreuid16(old_uid_t ruid, old_uid_t euid);
asmlinkage long sys_setregid16(old_gid_t rgid, old_gid_t egid);
// The two unused parameters hold the first two slots, because user programs pass the mask in the
// third. Removing them would make the handler read the mask from the wrong slot. The old mask fits
// one slot and comes by value; sys_rt_sigsuspend takes a pointer and a size instead.
asmlinkage long sys_sigsuspend(int unused1, int unused2, old_sigset_t mask);
asmlinkage long sys_sigpending(old_sigset_t __user *set);
asmlinkage long sys_sethostname(char __user *name, int len);
asmlinkage long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim);
// It has the same prototype as sys_getrlimit, so the compiler cannot notice if one stands in the
// table where the other belongs. Take care over which of the two goes into which slot.
asmlinkage long sys_old_getrlimit(unsigned int resource, struct rlimit __user *rlim);
asmlinkage long sys_getrusage(int who, struct rusage __user *ru);
asmlinkage long sys_gettimeofday(struct timeval __user *tv, struct timezone __user *tz);
asmlinkage long sys_settimeofday(struct timeval __user *tv, struct timezone __user *tz);
// gidsetsize counts entries, not bytes, and the entries are old_gid_t here but gid_t in
// sys_getgroups. A size of 0 asks for the number of groups and leaves the list alone.
asmlinkage long sys_getgroups16(int gidsetsize, old_gid_t __user *grouplist);
asmlinkage long sys_setgroups16(int gidsetsize, old_gid_t __user *grouplist);
// The old form of select passes one pointer to a block that holds its arguments, where sys_select
// uses five slots. The block lies in user memory and can change between two reads, so it should be
// copied in once and the copy worked on.
asmlinkage long sys_old_select(struct sel_arg_struct __user *arg);
asmlinkage long sys_symlink(const char __user *oldname, const char __user *newname);
asmlinkage long sys_lstat(const char __user *filename, struct __old_kernel_stat __user *statbuf);
asmlinkage long sys_readlink(const char __user *path, char __user *buf, int bufsiz);
asmlinkage long sys_uselib(const char __user *library);
asmlinkage long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);
// swap_flags is the SWAP_FLAG_ word of norvo/swap.h. The low 15 bits are a priority, which goes
// with SWAP_FLAG_PREFER: 0x8005 is the preferred flag with priority 5, and 0x18005 adds
// SWAP_FLAG_DISCARD.
asmlinkage long sys_swapon(const char __user *specialfile, int swap_flags);
asmlinkage long sys_swapoff(const char __user *specialfile);
asmlinkage long sys_init_module(void __user *umod, unsigned long len, const char __user *uargs);
asmlinkage long sys_finit_module(int fd, const char __user *uargs, int flags);
asmlinkage long sys_delete_module(const char __user *name_user, unsigned int flags);
asmlinkage long sys_old_readdir(unsigned int fd, struct old_norvo_dirent __user *dirent,
				unsigned int count);
// Like sys_old_select, it takes its arguments in a block in user memory; sys_mmap_pgoff takes them
// in six slots.
asmlinkage long sys_old_mmap(struct mmap_arg_struct __user *arg);
asmlinkage long sys_munmap(unsigned long addr, size_t len);
asmlinkage long sys_truncate(const char __user *path, long length);
// length is unsigned here and signed in sys_truncate. A slot of 0xffffffff arrives as 4294967295
// in this call and as -1 in the other, so a test for a negative length has no effect on this
// parameter as it stands.
asmlinkage long sys_ftruncate(unsigned int fd, unsigned long length);
asmlinkage long sys_fchmod(unsigned int fd, umode_t mode);
asmlinkage long sys_fchown16(unsigned int fd, unsigned int user, unsigned int group);
asmlinkage long sys_getpriority(int which, int who);
asmlinkage long sys_setpriority(int which, int who, int niceval);
asmlinkage long sys_ioprio_set(int which, int who, int ioprio);
asmlinkage long sys_ioprio_get(int which, int who);
asmlinkage long sys_statfs(const char __user *pathname, struct statfs __user *buf);
asmlinkage long sys_fstatfs(unsigned int fd, struct statfs __user *buf);
asmlinkage long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
asmlinkage long sys_syslog(int type, char __user *buf, int len);
asmlinkage long sys_setitimer(int which, struct itimerval __user *value,
			      struct itimerval __user *ovalue);
asmlinkage long sys_getitimer(int which, struct itimerval __user *value);
// The three generations of stat are told apart by the structure they fill, not by the age their
// names suggest: sys_stat fills __old_kernel_stat, this one struct stat, sys_stat64 struct stat64.
// The layouts are fixed by the programs that use them, so a new field cannot go into an old one.
asmlinkage long sys_newstat(const char __user *filename, struct stat __user *statbuf);
asmlinkage long sys_newlstat(const char __user *filename, struct stat __user *statbuf);
asmlinkage long sys_newfstat(unsigned int fd, struct stat __user *statbuf);
// Despite its plain name this is the middle of three: sys_olduname fills oldold_utsname, this one
// old_utsname, and sys_newuname new_utsname. A mix-up would write a structure of another size into
// the caller's buffer.
asmlinkage long sys_uname(struct old_utsname __user *name);
asmlinkage long sys_iopl(unsigned int level);
asmlinkage long sys_vhangup(void);
asmlinkage long sys_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru);
asmlinkage long sys_sysinfo(struct sysinfo __user *info);
// One entry for many operations: call picks the operation, and it alone says what first, second,
// third, ptr and fifth mean. Nothing about them can be checked before call has been decoded.
asmlinkage long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
			void __user *ptr, long fifth);
asmlinkage long sys_fsync(unsigned int fd);
asmlinkage long sys_sigreturn(void);
// The order of the last three parameters is part of the i386 interface: tls comes before
// child_tidptr, which other architectures do differently. Swapped, the two would still build with
// matching definitions, but a thread library's values would land in the wrong places.
asmlinkage long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
			  unsigned long tls, int __user *child_tidptr);
asmlinkage long sys_setdomainname(char __user *name, int len);
asmlinkage long sys_newuname(struct new_utsname __user *name);
asmlinkage long sys_modify_ldt(int func, void __user *ptr, unsigned long bytecount);
asmlinkage long sys_adjtimex(struct timex __user *txc_p);
asmlinkage long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
asmlinkage long sys_sigprocmask(int how, old_sigset_t __user *nset, old_sigset_t __user *oset);
asmlinkage long sys_getpgid(pid_t pid);
asmlinkage long sys_fchdir(unsigned int fd);
asmlinkage long sys_bdflush(int func, long data);
asmlinkage long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
asmlinkage long sys_personality(unsigned int personality);
asmlinkage long sys_setfsuid16(old_uid_t uid);
asmlinkage long sys_setfsgid16(old_gid_t gid);
// The high half comes first here, while the calls with lo and hi parameters take the low half
// first. An offset of 5 GiB, 0x140000000, arrives as offset_high 1 and offset_low 0x40000000. The
// new position does not fit the long return value, so it goes out through result.
asmlinkage long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
			   loff_t __user *result, unsigned int whence);
asmlinkage long sys_getdents(unsigned int fd, struct norvo_dirent __user *dirent,
			     unsigned int count);
asmlinkage long sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
			   unsigned long __user *exp, struct timeval __user *tvp);
asmlinkage long sys_flock(unsigned int fd, unsigned int cmd);
asmlinkage long sys_msync(unsigned long start, size_t len, int flags);
// vlen counts the iovec entries, not bytes. The entries lie in user memory and hold further user
// pointers, so the array and each buffer need their own access checks.
asmlinkage long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
asmlinkage long sys_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
asmlinkage long sys_getsid(pid_t pid);
asmlinkage long sys_fdatasync(unsigned int fd);
asmlinkage long sys_sysctl(struct __sysctl_args __user *args);
asmlinkage long sys_mlock(unsigned long start, size_t len);
asmlinkage long sys_munlock(unsigned long start, size_t len);
asmlinkage long sys_mlockall(int flags);
asmlinkage long sys_munlockall(void);
asmlinkage long sys_sched_setparam(pid_t pid, struct sched_param __user *param);
asmlinkage long sys_sched_getparam(pid_t pid, struct sched_param __user *param);
asmlinkage long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param);
asmlinkage long sys_sched_getscheduler(pid_t pid);
asmlinkage long sys_sched_yield(void);
asmlinkage long sys_sched_get_priority_max(int policy);
asmlinkage long sys_sched_get_priority_min(int policy);
asmlinkage long sys_sched_rr_get_interval(pid_t pid, struct timespec __user *interval);
// When a signal cuts the sleep short, the time left is stored through rmtp, which may be null if
// the caller does not want it.
asmlinkage long sys_nanosleep(struct timespec __user *rqtp, struct timespec __user *rmtp);
asmlinkage long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			   unsigned long flags, unsigned long new_addr);
asmlinkage long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
asmlinkage long sys_getresuid16(old_uid_t __user *ruidp, old_uid_t __user *euidp,
				old_uid_t __user *suidp);
asmlinkage long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs);
asmlinkage long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
asmlinkage long sys_getresgid16(old_gid_t __user *rgidp, old_gid_t __user *egidp,
				old_gid_t __user *sgidp);
asmlinkage long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			  unsigned long arg5);
asmlinkage long sys_rt_sigreturn(void);
// sigsetsize is the size of the caller's sigset_t, which lets the handler refuse a program built
// with another size instead of reading or writing too many bytes. The other rt_ calls that take a
// signal set carry it for the same reason.
asmlinkage long sys_rt_sigaction(int sig, const struct sigaction __user *act,
				 struct sigaction __user *oact, size_t sigsetsize);
asmlinkage long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset,
				   size_t sigsetsize);
asmlinkage long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
asmlinkage long sys_rt_sigtimedwait(const sigset_t __user *uthese, struct siginfo __user *uinfo,
				    const struct timespec __user *uts, size_t sigsetsize);
asmlinkage long sys_rt_sigqueueinfo(pid_t pid, int sig, struct siginfo __user *uinfo);
asmlinkage long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize);
// The position comes as two slots, low half first: 5 GiB is lo 0x40000000 and hi 1. The halves
// have to be widened before they are joined, as in ((u64)hi << 32) | lo, because shifting a 32-bit
// value by 32 is undefined.
asmlinkage long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long lo,
			    unsigned long hi);
asmlinkage long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count,
			     unsigned long lo, unsigned long hi);
asmlinkage long sys_chown16(const char __user *filename, unsigned int user, unsigned int group);
asmlinkage long sys_getcwd(char __user *buf, unsigned long size);
asmlinkage long sys_capget(struct __user_cap_header_struct __user *header,
			   struct __user_cap_data_struct __user *dataptr);
asmlinkage long sys_capset(struct __user_cap_header_struct __user *header,
			   const struct __user_cap_data_struct __user *data);
asmlinkage long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, int unused);
// offset points to a 32-bit long here and to a 64-bit loff_t in sys_sendfile64. Treating one as
// the other would touch four bytes too many or too few in user memory. Behind a pointer the 64-bit
// offset needs only one slot, so it is not split.
asmlinkage long sys_sendfile(int out_fd, int in_fd, long __user *offset, size_t count);
asmlinkage long sys_vfork(void);
asmlinkage long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim);
// pgoff counts pages of 4096 bytes, not bytes: 3 means byte 12288. This lets one 32-bit slot reach
// offsets up to 16 TiB, and it has to, as the call already uses all six slots.
asmlinkage long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags, unsigned long fd, unsigned long pgoff);
asmlinkage long sys_truncate64(const char __user *path, unsigned long lo, unsigned long hi);
asmlinkage long sys_ftruncate64(unsigned int fd, unsigned long lo, unsigned long hi);
asmlinkage long sys_stat64(const char __user *filename, struct stat64 __user *statbuf);
asmlinkage long sys_lstat64(const char __user *filename, struct stat64 __user *statbuf);
asmlinkage long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf);
asmlinkage long sys_lchown32(const char __user *filename, uid_t user, gid_t group);
asmlinkage long sys_getuid(void);
asmlinkage long sys_getgid(void);
asmlinkage long sys_geteuid(void);
asmlinkage long sys_getegid(void);
asmlinkage long sys_setreuid(uid_t ruid, uid_t euid);
asmlinkage long sys_setregid(gid_t rgid, gid_t egid);
asmlinkage long sys_getgroups(int gidsetsize, gid_t __user *grouplist);
asmlinkage long sys_setgroups(int gidsetsize, gid_t __user *grouplist);
asmlinkage long sys_fchown32(unsigned int fd, uid_t user, gid_t group);
asmlinkage long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
asmlinkage long sys_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp);
asmlinkage long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
asmlinkage long sys_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp);
asmlinkage long sys_chown32(const char __user *filename, uid_t user, gid_t group);
asmlinkage long sys_setuid(uid_t uid);
asmlinkage long sys_setgid(gid_t gid);
asmlinkage long sys_setfsuid(uid_t uid);
asmlinkage long sys_setfsgid(gid_t gid);
asmlinkage long sys_pivot_root(const char __user *new_root, const char __user *put_old);
// vec receives one byte for each page of the range, with a partial last page counted as a whole: a
// len of 10000 from a page boundary covers three 4096-byte pages and writes three bytes.
asmlinkage long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec);
asmlinkage long sys_madvise(unsigned long start, size_t len_in, int behavior);
asmlinkage long sys_getdents64(unsigned int fd, struct norvo_dirent64 __user *dirent,
			       unsigned int count);
asmlinkage long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
asmlinkage long sys_gettid(void);
asmlinkage long sys_readahead(int fd, unsigned long offset_lo, unsigned long offset_hi,
			      size_t count);
asmlinkage long sys_setxattr(const char __user *pathname, const char __user *name,
			     const void __user *value, size_t size, int flags);
asmlinkage long sys_lsetxattr(const char __user *pathname, const char __user *name,
			      const void __user *value, size_t size, int flags);
asmlinkage long sys_fsetxattr(int fd, const char __user *name, const void __user *value,
			      size_t size, int flags);
// A size of 0 asks how large the value is without storing it. The value may grow before the second
// call, so a caller has to be ready for its buffer to be too small. The calls that list names
// follow the same pattern.
asmlinkage long sys_getxattr(const char __user *pathname, const char __user *name,
			     void __user *value, size_t size);
asmlinkage long sys_lgetxattr(const char __user *pathname, const char __user *name,
			      void __user *value, size_t size);
asmlinkage long sys_fgetxattr(int fd, const char __user *name, void __user *value, size_t size);
asmlinkage long sys_listxattr(const char __user *pathname, char __user *list, size_t size);
asmlinkage long sys_llistxattr(const char __user *pathname, char __user *list, size_t size);
asmlinkage long sys_flistxattr(int fd, char __user *list, size_t size);
asmlinkage long sys_removexattr(const char __user *pathname, const char __user *name);
asmlinkage long sys_lremovexattr(const char __user *pathname, const char __user *name);
asmlinkage long sys_fremovexattr(int fd, const char __user *name);
asmlinkage long sys_tkill(pid_t pid, int sig);
asmlinkage long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count);
// op decides which parameters count. A program that only wakes waiters need not set utime, uaddr2
// or val3, and for the requeue operations the utime slot holds a number instead of a pointer. So
// utime must not be read from user memory before op has been looked at.
asmlinkage long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime,
			  u32 __user *uaddr2, u32 val3);
// len is the size of the user's mask in bytes, not a number of CPUs: 4 bytes describe 32 CPUs. It
// may differ from the size of the kernel's own mask.
asmlinkage long sys_sched_setaffinity(pid_t pid, unsigned int len,
				      unsigned long __user *user_mask_ptr);
asmlinkage long sys_sched_getaffinity(pid_t pid, unsigned int len,
				      unsigned long __user *user_mask_ptr);
asmlinkage long sys_set_thread_area(struct user_desc __user *u_info);
asmlinkage long sys_get_thread_area(struct user_desc __user *u_info);
asmlinkage long sys_io_setup(unsigned nr_events, aio_context_t __user *ctxp);
asmlinkage long sys_io_destroy(aio_context_t ctx);
asmlinkage long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr,
				 struct io_event __user *events, struct timespec __user *timeout);
asmlinkage long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb __user * __user *iocbpp);
asmlinkage long sys_io_cancel(aio_context_t ctx_id, struct iocb __user *iocb,
			      struct io_event __user *result);
// Only the offset is split here; len is one slot and stays below 4 GiB. sys_fadvise64_64 splits
// the length too, which moves advice from the fifth slot to the sixth.
asmlinkage long sys_fadvise64(int fd, unsigned long offset_lo, unsigned long offset_hi, size_t len,
			      int advice);
asmlinkage long sys_exit_group(int error_code);
asmlinkage long sys_lookup_dcookie(u32 cookie_lo, u32 cookie_hi, char __user *buf, size_t len);
asmlinkage long sys_epoll_create(int size);
asmlinkage long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event __user *event);
asmlinkage long sys_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents,
			       int timeout);
asmlinkage long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
				     unsigned long pgoff, unsigned long flags);
asmlinkage long sys_set_tid_address(int __user *tidptr);
// The const on which_clock says only that the body does not change its copy. It is no part of the
// function's type, so a definition with or without it matches this prototype.
asmlinkage long sys_timer_create(const clockid_t which_clock,
				 struct sigevent __user *timer_event_spec,
				 timer_t __user *created_timer_id);
asmlinkage long sys_timer_settime(timer_t timer_id, int flags,
				  const struct itimerspec __user *new_setting,
				  struct itimerspec __user *old_setting);
asmlinkage long sys_timer_gettime(timer_t timer_id, struct itimerspec __user *setting);
asmlinkage long sys_timer_getoverrun(timer_t timer_id);
asmlinkage long sys_timer_delete(timer_t timer_id);
asmlinkage long sys_clock_settime(const clockid_t which_clock, const struct timespec __user *tp);
asmlinkage long sys_clock_gettime(const clockid_t which_clock, struct timespec __user *tp);
asmlinkage long sys_clock_getres(const clockid_t which_clock, struct timespec __user *tp);
asmlinkage long sys_clock_nanosleep(const clockid_t which_clock, int flags,
				    const struct timespec __user *rqtp,
				    struct timespec __user *rmtp);
asmlinkage long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf);
asmlinkage long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf);
asmlinkage long sys_tgkill(pid_t tgid, pid_t pid, int sig);
asmlinkage long sys_utimes(char __user *filename, struct timeval __user *utimes);
asmlinkage long sys_fadvise64_64(int fd, unsigned long offset_lo, unsigned long offset_hi,
				 unsigned long len_lo, unsigned long len_hi, int advice);
asmlinkage long sys_mq_open(const char __user *u_name, int oflag, umode_t mode,
			    struct mq_attr __user *u_attr);
asmlinkage long sys_mq_unlink(const char __user *u_name);
// The timeout is a point in time, not a duration, as it is for sys_mq_timedreceive; a caller that
// repeats an interrupted call can pass the same value again.
asmlinkage long sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len,
				 unsigned int msg_prio,
				 const struct timespec __user *u_abs_timeout);
asmlinkage long sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len,
				    unsigned int __user *u_msg_prio,
				    const struct timespec __user *u_abs_timeout);
asmlinkage long sys_mq_notify(int mqdes, const struct sigevent __user *u_notification);
asmlinkage long sys_mq_getsetattr(int mqdes, const struct mq_attr __user *u_mqstat,
				  struct mq_attr __user *u_omqstat);
asmlinkage long sys_kexec_load(unsigned long entry, unsigned long nr_segments,
			       struct kexec_segment __user *segments, unsigned long flags);
asmlinkage long sys_waitid(int which, pid_t upid, struct siginfo __user *infop, int options,
			   struct rusage __user *ru);
// Signed, because negative values name special keyrings, such as the calling thread's own, while
// real serial numbers are positive.
typedef int32_t key_serial_t;
asmlinkage long sys_add_key(const char __user *_type, const char __user *_description,
			    const void __user *_payload, size_t plen, key_serial_t ringid);
asmlinkage long sys_request_key(const char __user *_type, const char __user *_description,
				const char __user *_callout_info, key_serial_t destringid);
asmlinkage long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			   unsigned long arg5);
asmlinkage long sys_inotify_init(void);
asmlinkage long sys_inotify_add_watch(int fd, const char __user *pathname, u32 mask);
asmlinkage long sys_inotify_rm_watch(int fd, s32 wd);
// In this and the other calls ending in "at", a relative path starts from the directory open at
// dfd, or from the current directory when dfd is AT_FDCWD; an absolute path ignores dfd.
// sys_renameat and sys_linkat have one such descriptor for each of their two names.
asmlinkage long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
asmlinkage long sys_mkdirat(int dfd, const char __user *pathname, umode_t mode);
asmlinkage long sys_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned dev);
asmlinkage long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group,
			     int flag);
asmlinkage long sys_futimesat(int dfd, const char __user *filename, struct timeval __user *utimes);
asmlinkage long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf,
			      int flag);
asmlinkage long sys_unlinkat(int dfd, const char __user *pathname, int flag);
asmlinkage long sys_renameat(int olddfd, const char __user *oldname, int newdfd,
			     const char __user *newname);
asmlinkage long sys_linkat(int olddfd, const char __user *oldname, int newdfd,
			   const char __user *newname, int flags);
asmlinkage long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
asmlinkage long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
// There is no flags parameter here, nor in sys_faccessat. A fourth argument from a user program
// would sit in its slot unread, so flags cannot be reported as unsupported by these handlers.
asmlinkage long sys_fchmodat(int dfd, const char __user *filename, umode_t mode);
asmlinkage long sys_faccessat(int dfd, const char __user *filename, int mode);
// The call has seven values to pass and six slots. So sig does not point to a signal mask but to a
// pair in user memory, the mask's address and its size, which must be fetched first. sys_ppoll has
// only five values and passes the mask and its size directly.
asmlinkage long sys_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp,
			     unsigned long __user *exp, struct timespec __user *tsp,
			     void __user *sig);
asmlinkage long sys_ppoll(struct pollfd __user *ufds, unsigned int nfds,
			  struct timespec __user *tsp, const sigset_t __user *sigmask_,
			  size_t sigsetsize);
asmlinkage long sys_unshare(unsigned long unshare_flags);
asmlinkage long sys_set_robust_list(struct robust_list_head __user *head, size_t len);
asmlinkage long sys_get_robust_list(int pid, struct robust_list_head __user * __user *head_ptr,
				    size_t __user *len_ptr);
// The offsets go by pointer, so each 64-bit value costs one slot and can be updated in place. A
// null pointer means that the file's own position is used, which is the way to name a pipe, as it
// has no offset.
asmlinkage long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out,
			   size_t len, unsigned int flags);
asmlinkage long sys_sync_file_range(int fd, unsigned long off_lo, unsigned long off_hi,
				    unsigned long nb_lo, unsigned long nb_hi, unsigned int flags);
asmlinkage long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
asmlinkage long sys_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs,
			     unsigned int flags);
asmlinkage long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *unused);
asmlinkage long sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents,
				int timeout, const sigset_t __user *sigmask_, size_t sigsetsize);
// utimes points to two entries, the access time first and the modification time second; null sets
// both to the current time.
asmlinkage long sys_utimensat(int dfd, const char __user *filename, struct timespec __user *utimes,
			      int flags);
asmlinkage long sys_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask);
asmlinkage long sys_timerfd_create(int clockid, int flags);
asmlinkage long sys_eventfd(unsigned int count);
asmlinkage long sys_fallocate(int fd, int mode, unsigned long offset_lo, unsigned long offset_hi,
			      unsigned long len_lo, unsigned long len_hi);
asmlinkage long sys_timerfd_settime(int ufd, int flags, const struct itimerspec __user *utmr,
				    struct itimerspec __user *otmr);
asmlinkage long sys_timerfd_gettime(int ufd, struct itimerspec __user *otmr);
// This differs from sys_signalfd only by flags. Programs built for the older call leave that slot
// undefined, so a parameter could not be added to it, and a new call was needed. sys_eventfd2,
// sys_dup3, sys_pipe2 and sys_inotify_init1 stand beside their older forms in the same way.
asmlinkage long sys_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags);
asmlinkage long sys_eventfd2(unsigned int count, int flags);
asmlinkage long sys_epoll_create1(int flags);
asmlinkage long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
asmlinkage long sys_pipe2(int __user *fildes, int flags);
asmlinkage long sys_inotify_init1(int flags);
asmlinkage long sys_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
			   unsigned long pos_l, unsigned long pos_h);
asmlinkage long sys_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
			    unsigned long pos_l, unsigned long pos_h);
asmlinkage long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct siginfo __user *uinfo);
asmlinkage long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags);
// The 64-bit event mask comes in two halves, low half first, which brings the call to six slots. A
// mask with only bit 32 set arrives as mask_lo 0 and mask_hi 1.
asmlinkage long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u32 mask_lo, u32 mask_hi,
				  int dfd, const char __user *pathname);
asmlinkage long sys_prlimit64(pid_t pid, unsigned int resource,
			      const struct rlimit64 __user *new_rlim,
			      struct rlimit64 __user *old_rlim);
asmlinkage long sys_name_to_handle_at(int dfd, const char __user *name,
				      struct file_handle __user *handle, int __user *mnt_id,
				      int flag);
asmlinkage long sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags);
asmlinkage long sys_clock_adjtime(const clockid_t which_clock, struct timex __user *utx);
asmlinkage long sys_syncfs(int fd);
asmlinkage long sys_setns(int fd, int nstype);
// The two vectors are both read from the caller's memory, but they describe different address
// spaces: the addresses in lvec belong to the caller, those in rvec to the process pid. The data
// moves from rvec to lvec here and the other way in sys_process_vm_writev.
asmlinkage long sys_process_vm_readv(pid_t pid, const struct iovec __user *lvec,
				     unsigned long liovcnt, const struct iovec __user *rvec,
				     unsigned long riovcnt, unsigned long flags);
asmlinkage long sys_process_vm_writev(pid_t pid, const struct iovec __user *lvec,
				      unsigned long liovcnt, const struct iovec __user *rvec,
				      unsigned long riovcnt, unsigned long flags);
asmlinkage long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2);
asmlinkage long sys_sched_setattr(pid_t pid, struct sched_attr __user *uattr, unsigned int flags);
// size is the size of the caller's structure, so that the structure can grow: the handler must not
// write more than that. sys_sched_setattr has no such parameter, as the structure it reads carries
// its own size.
asmlinkage long sys_sched_getattr(pid_t pid, struct sched_attr __user *uattr, unsigned int size,
				  unsigned int flags);
asmlinkage long sys_renameat2(int olddfd, const char __user *oldname, int newdfd,
			      const char __user *newname, unsigned int flags);
// op decides what uargs points to, if anything; the char type does not mean that it is a string.
asmlinkage long sys_seccomp(unsigned int op, unsigned int flags, const char __user *uargs);
asmlinkage long sys_getrandom(char __user *buf, size_t count, unsigned int flags);
asmlinkage long sys_memfd_create(const char __user *uname, unsigned int flags);
asmlinkage long sys_execveat(int fd, const char __user *filename,
			     const char __user *const __user *argv,
			     const char __user *const __user *envp, int flags);
// Built, but not in the i386 table.
asmlinkage long sys_gethostname(char __user *name, int len);
// Sockets.
struct sockaddr;
// Like the structures declared further up, these are used through pointers alone, so no definition
// is needed here.
struct user_msghdr;
struct mmsghdr;
asmlinkage long sys_socket(int family, int type, int protocol);
asmlinkage long sys_socketpair(int family, int type, int protocol, int __user *usockvec);
asmlinkage long sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
asmlinkage long sys_listen(int fd, int backlog);
// upeer_addrlen is read and written: it holds the size of the address buffer on entry and the
// length of the peer's address on return, which can be larger than what fitted. sys_bind and
// sys_connect only read an address, so they take addrlen by value.
asmlinkage long sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr,
			    int __user *upeer_addrlen, int flags);
asmlinkage long sys_accept(int fd, struct sockaddr __user *upeer_sockaddr,
			   int __user *upeer_addrlen);
asmlinkage long sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
asmlinkage long sys_getsockname(int fd, struct sockaddr __user *usockaddr,
				int __user *usockaddr_len);
asmlinkage long sys_getpeername(int fd, struct sockaddr __user *usockaddr,
				int __user *usockaddr_len);
asmlinkage long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags,
			   struct sockaddr __user *addr, int addr_len);
asmlinkage long sys_send(int fd, void __user *buff, size_t len, unsigned int flags);
// addr_len is a pointer here because the length goes both ways, while sys_sendto takes it by
// value. addr may be null when the sender's address is not wanted.
asmlinkage long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags,
			     struct sockaddr __user *addr, int __user *addr_len);
asmlinkage long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags);
asmlinkage long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
asmlinkage long sys_getsockopt(int fd, int level, int optname, char __user *optval,
			       int __user *optlen);
asmlinkage long sys_shutdown(int fd, int how);
asmlinkage long sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
// vlen counts messages, not bytes. The call can stop after some of them, and its result is then
// the number sent, so a caller has to go on from there instead of repeating the whole array.
asmlinkage long sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen,
			     unsigned int flags);
asmlinkage long sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
asmlinkage long sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen,
			     unsigned int flags, struct timespec __user *timeout);
// No stack guard: its buffers are the argument words, loaded by a fixed count, and the send and
// receive calls' address record, which a user's address fills only up to its checked size and a
// family only with its fixed-size name. The guard's store and test were paid by every socket call.
asmlinkage __no_stack_protector long sys_socketcall(int call, unsigned long __user *args);
}
