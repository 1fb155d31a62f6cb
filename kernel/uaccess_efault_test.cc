// Every entry point that takes a user pointer, given an address that faults and a kernel address
// under the user limit: each reports the bad address as it documents (-EFAULT; the count of bytes
// not copied for the block copies; 0 for the string-length readers), writes nothing to the kernel
// address, and never oopses. Add a row with every new entry point (system calls included).
//
// It lives here, with the printk readers' private headers in reach, because the log readers'
// copy paths are among the entry points.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/bitmap.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/kstrtox.h>
#include <norvo/seq_buf.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/prctl.h>
#include <norvo/reboot.h>
#include <norvo/resource.h>
#include <norvo/uidgid.h>
#include <norvo/capability.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/dirent.h>
#include <norvo/statfs.h>
#include <norvo/syscalls.h>
#include "printk/devkmsg.h"
#include "printk/syslog.h"

// Nothing is mapped in the first pages of the address space; this address is below the user
// limit, so only the fault stops an access.
#define UNMAPPED_ADDR 0x00001000UL
// Bytes asked for by the block and string rows, and by the log readers (enough for a record).
#define EFAULT_LEN 8
// It is also the most a log reader could write at the kernel address, so the buffer used there may
// not be smaller than this.
#define LOG_READ_LEN 1024


// The three ways an entry point reports a bad address. expected() turns each into the number a
// row's result is compared with.
enum efault_result {
	EFAULT_ERRNO,    // -EFAULT
	EFAULT_ALL_LEFT, // EFAULT_LEN: nothing copied
	EFAULT_ZERO,     // 0
};

// One row of a table: the call to make with a bad address and the answer it must give. A row that
// leaves out the last field gets false there, so it is run at both addresses.
struct efault_case {
	const char *name;
	// Makes a single call with u as the pointer under test and passes its return value on
	// unchanged. It is called twice for a checked row, so it must not rely on state that its first
	// run used up.
	long (*call)(void __user *u);
	enum efault_result result;
	bool unchecked; // a "__" form: range checking is the caller's, a kernel address is reached
};

// Where the reading rows store what they got: a wrong success shows here too.
static char kbuf[64];
// Destination of the two bitmap parser rows, 64 bits wide to match the size they pass.
static unsigned long bits[BITS_TO_LONGS(64)];

// ---- single values -----------------------------------------------------------------------------

// A failed load leaves 0 behind: anything else comes back as a result no row expects.
template <typename T> static long get_one(void __user *u)
{
	// The pattern is cut to the width of T (0x5a for u8) and is nonzero at each width. A get_user
	// that fails but leaves v alone therefore returns 1, not -EFAULT. One that wrongly reads the
	// kernel buffer finds '4' (0x34) and returns 1 as well.
	T v = (T)0x5a5a5a5a5a5a5a5aULL;
	long ret = get_user(v, (T __user *)u);
	return v ? 1 : ret;
}
// A store that wrongly succeeds shows twice: the result is 0 instead of -EFAULT, and at the kernel
// address the first byte turns from 0x34 into 0x5a, which victim_intact() notices.
template <typename T> static long put_one(void __user *u)
{
	return put_user((T)0x5a, (T __user *)u);
}
// As get_one, but with the form that leaves the range check to its caller, so its rows are marked
// unchecked and run only at the unmapped address.
template <typename T> static long get_unchecked(void __user *u)
{
	T v = (T)0x5a5a5a5a5a5a5a5aULL;
	long ret = __get_user(v, (T __user *)u);
	return v ? 1 : ret;
}

// ---- blocks --------------------------------------------------------------------------------

static long from_user(void __user *u)
{
	// The block copies return the number of bytes left over, not an error code. With nothing
	// copied that is all 8; a full copy would give 0, and both a partial count and -EFAULT would
	// fail the row.
	return copy_from_user(kbuf, u, EFAULT_LEN);
}
static long to_user(void __user *u)
{
	return copy_to_user(u, kbuf, EFAULT_LEN);
}
static long clear(void __user *u)
{
	// Counts like the copies: the result is the number of bytes not cleared. Zeroes that did land
	// in the kernel buffer would replace its number text and be noticed there.
	return clear_user(u, EFAULT_LEN);
}
// Unlike the "__" forms below, this row is not marked unchecked: it must refuse the kernel address
// by itself, again with a count of 8.
static long from_user_nmi(void __user *u)
{
	return copy_from_user_nmi(kbuf, u, EFAULT_LEN);
}
// From here to clear_unchecked the calls do no range check of their own. Only the page fault at
// the unmapped address can stop them, so what these rows prove is that the fault is caught and
// turned into the right count.
static long from_user_unchecked(void __user *u)
{
	return __copy_from_user(kbuf, u, EFAULT_LEN);
}
// Neither this row nor the loop that runs it disables page faults, so the call is made in ordinary
// task context and only its count after a fault is tested.
static long from_user_inatomic(void __user *u)
{
	return __copy_from_user_inatomic(kbuf, u, EFAULT_LEN);
}
static long from_user_nocache(void __user *u)
{
	return __copy_from_user_nocache(kbuf, u, EFAULT_LEN);
}
static long from_user_inatomic_nocache(void __user *u)
{
	return __copy_from_user_inatomic_nocache(kbuf, u, EFAULT_LEN);
}
static long to_user_unchecked(void __user *u)
{
	return __copy_to_user(u, kbuf, EFAULT_LEN);
}
static long to_user_inatomic(void __user *u)
{
	return __copy_to_user_inatomic(u, kbuf, EFAULT_LEN);
}
// The copy routine is called directly, with the user address as the destination, so it is the
// store that faults and not the load.
static long to_user_intel(void __user *u)
{
	return __copy_user_intel(u, kbuf, EFAULT_LEN);
}
static long clear_unchecked(void __user *u)
{
	return __clear_user(u, EFAULT_LEN);
}

// ---- strings and numbers -------------------------------------------------------------------

static long strncpy_user(void __user *u)
{
	// Success would return a length. The kernel buffer has no terminator within the first 8 bytes,
	// so a copy that wrongly reached it would return 8 rather than -EFAULT.
	return strncpy_from_user(kbuf, (const char __user *)u, EFAULT_LEN);
}
static long strnlen_user_row(void __user *u)
{
	// A length reader has no negative result: 0 means the string could not be read, and a readable
	// string gives at least 1 because the terminator is counted. Hence EFAULT_ZERO for this row
	// and the next.
	return strnlen_user((const char __user *)u, EFAULT_LEN);
}
static long strlen_user_row(void __user *u)
{
	return strlen_user((const char __user *)u);
}
// A count of 3 is far below the 64 bytes of kbuf, which leaves the address as the reason to
// refuse. The 3 is also the exact length of the number text kept at the kernel address.
static long kstrtox_fetch_row(void __user *u)
{
	return kstrtox_fetch(kbuf, sizeof(kbuf), (const char __user *)u, 3);
}

// Each parser of number text in user memory, storing into a variable of its own type.
#define KSTRTO_ROW(fn, T)                                           \
	static long fn##_row(void __user *u)                          \
	{                                                             \
		T v = 0;                                              \
		return fn((const char __user *)u, 3, 10, &v);         \
	}
// Each use defines a function named after the parser with _row added, which the table refers to.
// All read 3 characters in base 10, so "42\n" wrongly fetched from the kernel address would parse
// as 42 and return 0. 42 fits even s8, so no range error can take the place of that success.
KSTRTO_ROW(kstrtoull_from_user, unsigned long long)
KSTRTO_ROW(kstrtoll_from_user, long long)
KSTRTO_ROW(kstrtoul_from_user, unsigned long)
KSTRTO_ROW(kstrtol_from_user, long)
KSTRTO_ROW(kstrtouint_from_user, unsigned int)
KSTRTO_ROW(kstrtoint_from_user, int)
KSTRTO_ROW(kstrtou16_from_user, u16)
KSTRTO_ROW(kstrtos16_from_user, s16)
KSTRTO_ROW(kstrtou8_from_user, u8)
KSTRTO_ROW(kstrtos8_from_user, s8)

static long bitmap_parse_user_row(void __user *u)
{
	// The text "42\n" would be valid here too: read as hexadecimal it sets bits 1 and 6, both
	// inside the 64 allowed, so reaching it would end in success and not in some other error.
	return bitmap_parse_user((const char __user *)u, 3, bits, 64);
}
static long bitmap_parselist_user_row(void __user *u)
{
	// In list form "42" names the single bit 42, which is below the limit of 64, so a wrongly
	// reached buffer would again parse.
	return bitmap_parselist_user((const char __user *)u, 3, bits, 64);
}
static long cpumask_parse_user_row(void __user *u)
{
	// Static because the size of a cpumask follows NR_CPUS, which could take a good deal of stack.
	// What it holds afterwards is not looked at.
	static struct cpumask mask;
	return cpumask_parse_user((const char __user *)u, 3, &mask);
}
static long cpumask_parselist_user_row(void __user *u)
{
	static struct cpumask mask;
	return cpumask_parselist_user((const char __user *)u, 3, &mask);
}

// ---- readers that copy out -----------------------------------------------------------------

static long seq_buf_row(void __user *u)
{
	// Ten characters fit the 16-byte buffer and are more than the 8 asked for, so there is
	// something to copy and the copy is attempted. The seq_buf is set up again on every call, so
	// the second run does not start where the first one stopped.
	static char text[16];
	struct seq_buf s;

	seq_buf_init(&s, text, sizeof(text));
	seq_buf_puts(&s, "0123456789");
	return seq_buf_to_user(&s, (char __user *)u, EFAULT_LEN);
}

// The log readers take their destination with the copy that reaches it; their system calls and
// files hand in this one.
static unsigned long log_copy_user(void *to, const void *from, unsigned long n)
{
	// The cast only changes the pointer's annotation; the address stays the same, so copy_to_user
	// still checks it against the current limit. The number of bytes left over goes back to the
	// log reader, which has to turn it into the -EFAULT that the table expects.
	return copy_to_user((__force void __user *)to, from, n);
}

// The expected -EFAULT can only come from an attempted copy, so this row needs at least one record
// in the log that fits in LOG_READ_LEN.
static long syslog_read_all_row(void __user *u)
{
	// Room for the newest records: one that fits is copied (and faults).
	return syslog_action(SYSLOG_ACTION_READ_ALL, (__force char *)u, LOG_READ_LEN, false,
			     log_copy_user);
}
static long devkmsg_read_row(void __user *u)
{
	// The reader state is static but set up anew on each call, so the run at the kernel address
	// does not depend on what the run at the unmapped one left in it.
	static struct devkmsg_user user;

	devkmsg_user_init(&user);
	return devkmsg_read_record(&user, (__force char *)u, LOG_READ_LEN, log_copy_user);
}


// ---- process calls --------------------------------------------------------------------------

static long set_thread_area_row(void __user *u)
{
	// The call must read the descriptor before it can install anything, so the fault leaves the
	// thread's entries as they were.
	return sys_set_thread_area((struct user_desc __user *)u);
}
static long get_thread_area_row(void __user *u)
{
	// Although this call hands a descriptor back, the caller names the wanted entry inside the
	// same structure, so the address is read before it is written.
	return sys_get_thread_area((struct user_desc __user *)u);
}

// The group list readers copy only what there is: the caller gets one group for the call.
static long with_one_group(long (*call)(void __user *u), void __user *u)
{
	// A task without supplementary groups would get 0 from getgroups with nothing copied, and the
	// bad address would never be touched. One group makes the copy happen. The value 4242 also
	// fits the 16-bit form of the call.
	static gid_t one = 4242;
	mm_segment_t old = get_fs();
	long ret;

	// The group list itself lies in kernel memory, so the limit is raised for setgroups alone. It
	// must be back at its old value before call(u): under KERNEL_DS the kernel address would be
	// accepted and getgroups would write to it.
	set_fs(KERNEL_DS);
	sys_setgroups(1, ktest_user_ptr(&one));
	set_fs(old);
	ret = call(u);
	set_fs(KERNEL_DS);
	// Leaves the task with an empty group list, so that neither the next row nor a later run sees
	// the group added here.
	sys_setgroups(0, NULL);
	set_fs(old);
	return ret;
}
// The room given, 1, equals the number of groups with_one_group() has set; a smaller nonzero size
// than the list would be refused with -EINVAL before any copy.
static long getgroups_call(void __user *u) { return sys_getgroups(1, (gid_t __user *)u); }
static long getgroups16_call(void __user *u) { return sys_getgroups16(1, (old_gid_t __user *)u); }
static long getgroups_row(void __user *u) { return with_one_group(getgroups_call, u); }
static long getgroups16_row(void __user *u) { return with_one_group(getgroups16_call, u); }
// One gid is to be read from u. Expecting -EFAULT relies on the test thread being allowed to set
// groups, since a lack of privilege is reported with a different error.
static long setgroups_row(void __user *u) { return sys_setgroups(1, (gid_t __user *)u); }
static long setgroups16_row(void __user *u) { return sys_setgroups16(1, (old_gid_t __user *)u); }

static long getresuid_row(void __user *u)
{
	// All three ids go to the same bad address, so whichever is stored first meets the fault.
	return sys_getresuid((uid_t __user *)u, (uid_t __user *)u, (uid_t __user *)u);
}
static long getresgid_row(void __user *u)
{
	return sys_getresgid((gid_t __user *)u, (gid_t __user *)u, (gid_t __user *)u);
}
static long getresuid16_row(void __user *u)
{
	return sys_getresuid16((old_uid_t __user *)u, (old_uid_t __user *)u, (old_uid_t __user *)u);
}
static long getresgid16_row(void __user *u)
{
	return sys_getresgid16((old_gid_t __user *)u, (old_gid_t __user *)u, (old_gid_t __user *)u);
}
static long newuname_row(void __user *u) { return sys_newuname((struct new_utsname __user *)u); }
static long uname_row(void __user *u) { return sys_uname((struct old_utsname __user *)u); }
static long olduname_row(void __user *u) { return sys_olduname((struct oldold_utsname __user *)u); }
// The length 3 is a valid one, which leaves the address to fail. Had the name been taken from the
// kernel address, the host name would become "42\n", and only the return value of 0 would show it,
// since the buffer is merely read.
static long sethostname_row(void __user *u) { return sys_sethostname((char __user *)u, 3); }
static long setdomainname_row(void __user *u) { return sys_setdomainname((char __user *)u, 3); }
static long gethostname_row(void __user *u) { return sys_gethostname((char __user *)u, 4); }
static long getrlimit_row(void __user *u)
{
	// RLIMIT_CORE is a valid resource for all of the limit rows, so -EINVAL cannot come in the way
	// of the address. The rows that set a limit must fail while reading it, with the thread's own
	// limit unchanged.
	return sys_getrlimit(RLIMIT_CORE, (struct rlimit __user *)u);
}
static long old_getrlimit_row(void __user *u)
{
	return sys_old_getrlimit(RLIMIT_CORE, (struct rlimit __user *)u);
}
static long setrlimit_row(void __user *u)
{
	return sys_setrlimit(RLIMIT_CORE, (struct rlimit __user *)u);
}
static long prlimit64_new_row(void __user *u)
{
	// Process 0 means the caller. The new and the old limit have a row each, with NULL for the
	// other pointer, so each row touches user memory in one direction only.
	return sys_prlimit64(0, RLIMIT_CORE, (const struct rlimit64 __user *)u, NULL);
}
static long prlimit64_old_row(void __user *u)
{
	return sys_prlimit64(0, RLIMIT_CORE, NULL, (struct rlimit64 __user *)u);
}
static long getrusage_row(void __user *u)
{
	// RUSAGE_SELF always has something to report, so the call gets as far as the store.
	return sys_getrusage(RUSAGE_SELF, (struct rusage __user *)u);
}
static long times_row(void __user *u) { return sys_times((struct tms __user *)u); }
// NULL tells getcpu that a value is not wanted. Giving just one pointer per row tests the store of
// the CPU and the store of the node separately.
static long getcpu_row(void __user *u) { return sys_getcpu((unsigned __user *)u, NULL, NULL); }
static long getcpu_node_row(void __user *u)
{
	return sys_getcpu(NULL, (unsigned __user *)u, NULL);
}
static long sysinfo_row(void __user *u) { return sys_sysinfo((struct sysinfo __user *)u); }
static long capget_row(void __user *u)
{
	// The header carries the version that decides how the data is laid out, so it has to be read
	// first; the call ends there and the NULL data pointer does not come into play.
	return sys_capget((struct __user_cap_header_struct __user *)u, NULL);
}
static long capset_row(void __user *u)
{
	return sys_capset((struct __user_cap_header_struct __user *)u, NULL);
}
static long prctl_get_pdeathsig_row(void __user *u)
{
	// prctl takes its pointers as plain integers, so the address is cast and the option alone
	// decides whether it is read or written. The unused arguments are 0, as some options insist
	// on.
	return sys_prctl(PR_GET_PDEATHSIG, (unsigned long)u, 0, 0, 0);
}
static long prctl_set_name_row(void __user *u)
{
	// This option reads the name. If the kernel address were accepted, the test thread would be
	// renamed, and the row would fail on the 0 returned.
	return sys_prctl(PR_SET_NAME, (unsigned long)u, 0, 0, 0);
}
static long prctl_get_name_row(void __user *u)
{
	return sys_prctl(PR_GET_NAME, (unsigned long)u, 0, 0, 0);
}
static long prctl_get_subreaper_row(void __user *u)
{
	return sys_prctl(PR_GET_CHILD_SUBREAPER, (unsigned long)u, 0, 0, 0);
}
static long prctl_get_tid_address_row(void __user *u)
{
	return sys_prctl(PR_GET_TID_ADDRESS, (unsigned long)u, 0, 0, 0);
}
static long prctl_mm_map_size_row(void __user *u)
{
	return sys_prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)u, 0, 0);
}
static long prctl_mm_map_row(void __user *u)
{
	// The size argument has to be that of the structure: a wrong one is refused with -EINVAL
	// before the map is read, and the address would go untested.
	return sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)u, sizeof(struct prctl_mm_map), 0);
}
static long reboot_restart2_row(void __user *u)
{
	// Both magic numbers must be right, or the call returns -EINVAL without looking at u. The
	// command string has to be fetched before anything is shut down: if this call got past the bad
	// address, the machine would restart instead of the row failing. The cast is there because the
	// first magic number does not fit a signed int.
	return sys_reboot((int)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
			  LINUX_REBOOT_CMD_RESTART2, u);
}

// The wait calls store only for a child that has something to report: each row makes one, which
// is reaped whether or not the store succeeds.
static int exit_at_once(void *)
{
	// do_exit() does not return, so the function needs no return value.
	do_exit(0);
}
static long wait4_status_row(void __user *u)
{
	// SIGCHLD as the exit signal makes the thread an ordinary child, which a wait without special
	// options finds. Options 0 below let the wait block until that child has exited, so it does
	// not matter which of the two runs first.
	pid_t pid = kernel_thread(exit_at_once, NULL, SIGCHLD);
	return sys_wait4(pid, (int __user *)u, 0, NULL);
}
static long wait4_rusage_row(void __user *u)
{
	pid_t pid = kernel_thread(exit_at_once, NULL, SIGCHLD);
	// The status pointer is NULL here, so the usage record is the only thing stored and the only
	// thing that can fault.
	return sys_wait4(pid, NULL, 0, (struct rusage __user *)u);
}
static long waitid_row(void __user *u)
{
	pid_t pid = kernel_thread(exit_at_once, NULL, SIGCHLD);
	// Only the siginfo pointer is bad; the usage pointer is NULL and is skipped.
	return sys_waitid(1, pid, (struct siginfo __user *)u, 4, NULL);
}

// The rows whose last field is true are run at the unmapped address only; the rest are run at the
// kernel address too. A new entry point needs both its small wrapper above and a row here, for a
// wrapper without a row is never called.
static const struct efault_case efault_cases[] = {
	{ "get_user u8", get_one<u8>, EFAULT_ERRNO },
	{ "get_user u16", get_one<u16>, EFAULT_ERRNO },
	{ "get_user u32", get_one<u32>, EFAULT_ERRNO },
	{ "get_user u64", get_one<u64>, EFAULT_ERRNO },
	{ "put_user u8", put_one<u8>, EFAULT_ERRNO },
	{ "put_user u16", put_one<u16>, EFAULT_ERRNO },
	{ "put_user u32", put_one<u32>, EFAULT_ERRNO },
	{ "put_user u64", put_one<u64>, EFAULT_ERRNO },
	{ "__get_user u8", get_unchecked<u8>, EFAULT_ERRNO, true },
	{ "__get_user u32", get_unchecked<u32>, EFAULT_ERRNO, true },
	{ "copy_from_user", from_user, EFAULT_ALL_LEFT },
	{ "copy_to_user", to_user, EFAULT_ALL_LEFT },
	{ "clear_user", clear, EFAULT_ALL_LEFT },
	{ "copy_from_user_nmi", from_user_nmi, EFAULT_ALL_LEFT },
	{ "__copy_from_user", from_user_unchecked, EFAULT_ALL_LEFT, true },
	{ "__copy_from_user_inatomic", from_user_inatomic, EFAULT_ALL_LEFT, true },
	{ "__copy_from_user_nocache", from_user_nocache, EFAULT_ALL_LEFT, true },
	{ "__copy_from_user_inatomic_nocache", from_user_inatomic_nocache, EFAULT_ALL_LEFT, true },
	{ "__copy_to_user", to_user_unchecked, EFAULT_ALL_LEFT, true },
	{ "__copy_to_user_inatomic", to_user_inatomic, EFAULT_ALL_LEFT, true },
	{ "__copy_user_intel", to_user_intel, EFAULT_ALL_LEFT, true },
	{ "__clear_user", clear_unchecked, EFAULT_ALL_LEFT, true },
	{ "strncpy_from_user", strncpy_user, EFAULT_ERRNO },
	{ "strnlen_user", strnlen_user_row, EFAULT_ZERO },
	{ "strlen_user", strlen_user_row, EFAULT_ZERO },
	{ "kstrtox_fetch", kstrtox_fetch_row, EFAULT_ERRNO },
	{ "kstrtoull_from_user", kstrtoull_from_user_row, EFAULT_ERRNO },
	{ "kstrtoll_from_user", kstrtoll_from_user_row, EFAULT_ERRNO },
	{ "kstrtoul_from_user", kstrtoul_from_user_row, EFAULT_ERRNO },
	{ "kstrtol_from_user", kstrtol_from_user_row, EFAULT_ERRNO },
	{ "kstrtouint_from_user", kstrtouint_from_user_row, EFAULT_ERRNO },
	{ "kstrtoint_from_user", kstrtoint_from_user_row, EFAULT_ERRNO },
	{ "kstrtou16_from_user", kstrtou16_from_user_row, EFAULT_ERRNO },
	{ "kstrtos16_from_user", kstrtos16_from_user_row, EFAULT_ERRNO },
	{ "kstrtou8_from_user", kstrtou8_from_user_row, EFAULT_ERRNO },
	{ "kstrtos8_from_user", kstrtos8_from_user_row, EFAULT_ERRNO },
	{ "bitmap_parse_user", bitmap_parse_user_row, EFAULT_ERRNO },
	{ "bitmap_parselist_user", bitmap_parselist_user_row, EFAULT_ERRNO },
	{ "cpumask_parse_user", cpumask_parse_user_row, EFAULT_ERRNO },
	{ "cpumask_parselist_user", cpumask_parselist_user_row, EFAULT_ERRNO },
	{ "seq_buf_to_user", seq_buf_row, EFAULT_ERRNO },
	{ "syslog read-all", syslog_read_all_row, EFAULT_ERRNO },
	{ "devkmsg read", devkmsg_read_row, EFAULT_ERRNO },
	{ "getgroups", getgroups_row, EFAULT_ERRNO },
	{ "setgroups", setgroups_row, EFAULT_ERRNO },
	{ "getgroups16", getgroups16_row, EFAULT_ERRNO },
	{ "setgroups16", setgroups16_row, EFAULT_ERRNO },
	{ "getresuid", getresuid_row, EFAULT_ERRNO },
	{ "getresgid", getresgid_row, EFAULT_ERRNO },
	{ "getresuid16", getresuid16_row, EFAULT_ERRNO },
	{ "getresgid16", getresgid16_row, EFAULT_ERRNO },
	{ "newuname", newuname_row, EFAULT_ERRNO },
	{ "uname", uname_row, EFAULT_ERRNO },
	{ "olduname", olduname_row, EFAULT_ERRNO },
	{ "sethostname", sethostname_row, EFAULT_ERRNO },
	{ "setdomainname", setdomainname_row, EFAULT_ERRNO },
	{ "gethostname", gethostname_row, EFAULT_ERRNO },
	{ "getrlimit", getrlimit_row, EFAULT_ERRNO },
	{ "old getrlimit", old_getrlimit_row, EFAULT_ERRNO },
	{ "setrlimit", setrlimit_row, EFAULT_ERRNO },
	{ "prlimit64 new", prlimit64_new_row, EFAULT_ERRNO },
	{ "prlimit64 old", prlimit64_old_row, EFAULT_ERRNO },
	{ "getrusage", getrusage_row, EFAULT_ERRNO },
	{ "times", times_row, EFAULT_ERRNO },
	{ "getcpu cpu", getcpu_row, EFAULT_ERRNO },
	{ "getcpu node", getcpu_node_row, EFAULT_ERRNO },
	{ "sysinfo", sysinfo_row, EFAULT_ERRNO },
	{ "capget", capget_row, EFAULT_ERRNO },
	{ "capset", capset_row, EFAULT_ERRNO },
	{ "prctl get parent-death signal", prctl_get_pdeathsig_row, EFAULT_ERRNO },
	{ "prctl set name", prctl_set_name_row, EFAULT_ERRNO },
	{ "prctl get name", prctl_get_name_row, EFAULT_ERRNO },
	{ "prctl get child sub-reaper", prctl_get_subreaper_row, EFAULT_ERRNO },
	{ "prctl get tid address", prctl_get_tid_address_row, EFAULT_ERRNO },
	{ "prctl map size", prctl_mm_map_size_row, EFAULT_ERRNO },
	{ "prctl map", prctl_mm_map_row, EFAULT_ERRNO },
	{ "reboot with command", reboot_restart2_row, EFAULT_ERRNO },
	{ "wait4 status", wait4_status_row, EFAULT_ERRNO },
	{ "wait4 usage", wait4_rusage_row, EFAULT_ERRNO },
	{ "waitid", waitid_row, EFAULT_ERRNO },
	{ "set_thread_area", set_thread_area_row, EFAULT_ERRNO },
	{ "get_thread_area", get_thread_area_row, EFAULT_ERRNO },
};


// ---- file system calls ----

// Opened before the rows run (under the kernel limit): a file and a directory of the root.
static long efault_file_fd = -1, efault_dir_fd = -1;
// Receives the position that llseek stores when the test rewinds the file. Nothing reads it; the
// call just needs somewhere valid to write.
static loff_t efault_probe_pos;
#define EFAULT_NAME(p) ((const char __user *)(p))

// In the rows that take a path, the name itself is at the bad address. It has to be fetched before
// any lookup, so these calls fail without creating, changing or removing anything.
static long open_row(void __user *u) { return sys_open(EFAULT_NAME(u), O_RDONLY, 0); }
static long openat_row(void __user *u) { return sys_openat(AT_FDCWD, EFAULT_NAME(u), O_RDONLY, 0); }
static long creat_row(void __user *u) { return sys_creat(EFAULT_NAME(u), 0644); }
// Depends on the setup: the file holds 8 bytes and is at position 0, so 4 bytes are there to be
// copied. At the end of the file the answer would be 0 and the address would stay untouched.
static long read_row(void __user *u) { return sys_read((unsigned)efault_file_fd, (char __user *)u, 4); }
// The same descriptor serves reading and writing, which is why the setup opens it O_RDWR;
// otherwise this row would get -EBADF.
static long write_row(void __user *u) { return sys_write((unsigned)efault_file_fd, (const char __user *)u, 4); }
static long pread64_row(void __user *u) { return sys_pread64((unsigned)efault_file_fd, (char __user *)u, 4, 0, 0); }
static long pwrite64_row(void __user *u) { return sys_pwrite64((unsigned)efault_file_fd, (const char __user *)u, 4, 0, 0); }
// Seeks to 0, where the file already is. Even if the position is set before storing the result
// fails, the rows that read the file still find its contents.
static long llseek_row(void __user *u) { return sys_llseek((unsigned)efault_file_fd, 0, 0, (loff_t __user *)u, SEEK_SET); }
static long mkdir_row(void __user *u) { return sys_mkdir(EFAULT_NAME(u), 0755); }
static long mkdirat_row(void __user *u) { return sys_mkdirat(AT_FDCWD, EFAULT_NAME(u), 0755); }
static long rmdir_row(void __user *u) { return sys_rmdir(EFAULT_NAME(u)); }
static long unlink_row(void __user *u) { return sys_unlink(EFAULT_NAME(u)); }
static long unlinkat_row(void __user *u) { return sys_unlinkat(AT_FDCWD, EFAULT_NAME(u), 0); }
// Calls with two names get the bad address for both, so it makes no difference which one is
// fetched first.
static long rename_old_row(void __user *u) { return sys_rename(EFAULT_NAME(u), EFAULT_NAME(u)); }
static long renameat2_row(void __user *u) { return sys_renameat2(AT_FDCWD, EFAULT_NAME(u), AT_FDCWD, EFAULT_NAME(u), 0); }
static long link_row(void __user *u) { return sys_link(EFAULT_NAME(u), EFAULT_NAME(u)); }
static long linkat_row(void __user *u) { return sys_linkat(AT_FDCWD, EFAULT_NAME(u), AT_FDCWD, EFAULT_NAME(u), 0); }
static long symlink_row(void __user *u) { return sys_symlink(EFAULT_NAME(u), EFAULT_NAME(u)); }
static long symlinkat_row(void __user *u) { return sys_symlinkat(EFAULT_NAME(u), AT_FDCWD, EFAULT_NAME(u)); }
static long mknod_row(void __user *u) { return sys_mknod(EFAULT_NAME(u), S_IFREG | 0644, 0); }
static long mknodat_row(void __user *u) { return sys_mknodat(AT_FDCWD, EFAULT_NAME(u), S_IFREG | 0644, 0); }
static long chdir_row(void __user *u) { return sys_chdir(EFAULT_NAME(u)); }
static long chroot_row(void __user *u) { return sys_chroot(EFAULT_NAME(u)); }
static long access_row(void __user *u) { return sys_access(EFAULT_NAME(u), R_OK); }
static long faccessat_row(void __user *u) { return sys_faccessat(AT_FDCWD, EFAULT_NAME(u), R_OK); }
static long truncate_row(void __user *u) { return sys_truncate(EFAULT_NAME(u), 0); }
static long truncate64_row(void __user *u) { return sys_truncate64(EFAULT_NAME(u), 0, 0); }
// The size of 8 is there because a size of 0 is refused with -EINVAL whatever the addresses are.
static long readlink_row(void __user *u) { return sys_readlink(EFAULT_NAME(u), (char __user *)u, 8); }
// The root has at least the probe file in it, and 64 bytes hold a short entry. This row and the
// next share one descriptor and are run twice each, so a failed call must not use up the entry it
// could not deliver.
static long getdents_row(void __user *u) { return sys_getdents((unsigned)efault_dir_fd, (struct norvo_dirent __user *)u, 64); }
static long getdents64_row(void __user *u) { return sys_getdents64((unsigned)efault_dir_fd, (struct norvo_dirent64 __user *)u, 64); }
static long newstat_row(void __user *u) { return sys_newstat(EFAULT_NAME(u), (struct stat __user *)u); }
static long newlstat_row(void __user *u) { return sys_newlstat(EFAULT_NAME(u), (struct stat __user *)u); }
// Going by descriptor leaves out the name, so here the bad address is met while storing the
// result; in the calls by path it is already met while reading the name.
static long newfstat_row(void __user *u) { return sys_newfstat((unsigned)efault_file_fd, (struct stat __user *)u); }
static long stat64_row(void __user *u) { return sys_stat64(EFAULT_NAME(u), (struct stat64 __user *)u); }
static long lstat64_row(void __user *u) { return sys_lstat64(EFAULT_NAME(u), (struct stat64 __user *)u); }
static long fstat64_row(void __user *u) { return sys_fstat64((unsigned)efault_file_fd, (struct stat64 __user *)u); }
static long fstatat64_row(void __user *u) { return sys_fstatat64(AT_FDCWD, EFAULT_NAME(u), (struct stat64 __user *)u, 0); }
static long fstatat64_buf_row(void __user *u) { return sys_fstatat64((int)efault_file_fd, (const char __user *)u, (struct stat64 __user *)u, AT_EMPTY_PATH); }
static long statfs_row(void __user *u) { return sys_statfs(EFAULT_NAME(u), (struct statfs __user *)u); }
// The caller passes the structure's size, and a size that does not match gives -EINVAL before
// memory is touched.
static long statfs64_row(void __user *u) { return sys_statfs64(EFAULT_NAME(u), sizeof(struct statfs64), (struct statfs64 __user *)u); }
static long fstatfs_row(void __user *u) { return sys_fstatfs((unsigned)efault_file_fd, (struct statfs __user *)u); }
static long fstatfs64_row(void __user *u) { return sys_fstatfs64((unsigned)efault_file_fd, sizeof(struct statfs64), (struct statfs64 __user *)u); }
static long mount_row(void __user *u) { return sys_mount((char __user *)u, (char __user *)u, (char __user *)u, 0, nullptr); }
static long umount_row(void __user *u) { return sys_umount((char __user *)u, 0); }

static long getcwd_row(void __user *u) { return sys_getcwd((char __user *)u, 64); }
static long chmod_row(void __user *u) { return sys_chmod(EFAULT_NAME(u), 0644); }
static long chown_row(void __user *u) { return sys_chown32(EFAULT_NAME(u), 0, 0); }
static long utimensat_row(void __user *u) { return sys_utimensat(AT_FDCWD, nullptr, (struct timespec __user *)u, 0); }
static long fionread_row(void __user *u) { return sys_ioctl((unsigned)efault_file_fd, 0x541B, (unsigned long)u); }

// Here u is the array of segments, not a data buffer: the fault comes while reading the one iovec,
// before any data would move.
static long readv_row(void __user *u) { return sys_readv((unsigned long)efault_file_fd, (const struct iovec __user *)u, 1); }
static long writev_row(void __user *u) { return sys_writev((unsigned long)efault_file_fd, (const struct iovec __user *)u, 1); }

// No row here is marked unchecked, so all of them are run at both addresses. The descriptor rows
// need the two files to be open already: with the initial -1 they would answer -EBADF.
static const struct efault_case fs_efault_cases[] = {
	{ "readv", readv_row, EFAULT_ERRNO },
	{ "writev", writev_row, EFAULT_ERRNO },
	{ "getcwd", getcwd_row, EFAULT_ERRNO },
	{ "chmod", chmod_row, EFAULT_ERRNO },
	{ "chown", chown_row, EFAULT_ERRNO },
	{ "utimensat", utimensat_row, EFAULT_ERRNO },
	{ "ioctl FIONREAD", fionread_row, EFAULT_ERRNO },
	{ "open", open_row, EFAULT_ERRNO },
	{ "openat", openat_row, EFAULT_ERRNO },
	{ "creat", creat_row, EFAULT_ERRNO },
	{ "read", read_row, EFAULT_ERRNO },
	{ "write", write_row, EFAULT_ERRNO },
	{ "pread64", pread64_row, EFAULT_ERRNO },
	{ "pwrite64", pwrite64_row, EFAULT_ERRNO },
	{ "_llseek", llseek_row, EFAULT_ERRNO },
	{ "mkdir", mkdir_row, EFAULT_ERRNO },
	{ "mkdirat", mkdirat_row, EFAULT_ERRNO },
	{ "rmdir", rmdir_row, EFAULT_ERRNO },
	{ "unlink", unlink_row, EFAULT_ERRNO },
	{ "unlinkat", unlinkat_row, EFAULT_ERRNO },
	{ "rename", rename_old_row, EFAULT_ERRNO },
	{ "renameat2", renameat2_row, EFAULT_ERRNO },
	{ "link", link_row, EFAULT_ERRNO },
	{ "linkat", linkat_row, EFAULT_ERRNO },
	{ "symlink", symlink_row, EFAULT_ERRNO },
	{ "symlinkat", symlinkat_row, EFAULT_ERRNO },
	{ "mknod", mknod_row, EFAULT_ERRNO },
	{ "mknodat", mknodat_row, EFAULT_ERRNO },
	{ "chdir", chdir_row, EFAULT_ERRNO },
	{ "chroot", chroot_row, EFAULT_ERRNO },
	{ "access", access_row, EFAULT_ERRNO },
	{ "faccessat", faccessat_row, EFAULT_ERRNO },
	{ "truncate", truncate_row, EFAULT_ERRNO },
	{ "truncate64", truncate64_row, EFAULT_ERRNO },
	{ "readlink", readlink_row, EFAULT_ERRNO },
	{ "getdents", getdents_row, EFAULT_ERRNO },
	{ "getdents64", getdents64_row, EFAULT_ERRNO },
	{ "stat", newstat_row, EFAULT_ERRNO },
	{ "lstat", newlstat_row, EFAULT_ERRNO },
	{ "fstat", newfstat_row, EFAULT_ERRNO },
	{ "stat64", stat64_row, EFAULT_ERRNO },
	{ "lstat64", lstat64_row, EFAULT_ERRNO },
	{ "fstat64", fstat64_row, EFAULT_ERRNO },
	{ "fstatat64", fstatat64_row, EFAULT_ERRNO },
	{ "fstatat64 empty path", fstatat64_buf_row, EFAULT_ERRNO },
	{ "statfs", statfs_row, EFAULT_ERRNO },
	{ "statfs64", statfs64_row, EFAULT_ERRNO },
	{ "fstatfs", fstatfs_row, EFAULT_ERRNO },
	{ "fstatfs64", fstatfs64_row, EFAULT_ERRNO },
	{ "mount", mount_row, EFAULT_ERRNO },
	{ "umount", umount_row, EFAULT_ERRNO },
};

// What a row's kernel address holds: number text, so that a parser that wrongly reached it would
// succeed, and a pattern that a wrongly reached write would change; room for the log readers.
static char victim[1024];
// The log readers are told they may write LOG_READ_LEN bytes at this buffer. A write that got
// through must stay inside it, where the comparison finds it, and not spill over into other data.
static_assert(sizeof(victim) >= LOG_READ_LEN);

// Done before each call at the kernel address, so that damage done by one row is not reported
// against the next.
static void fill_victim(void)
{
	memset(victim, 0xa5, sizeof(victim));
	// Exactly 3 bytes, without the terminator: the count the parser rows pass. From index 3 to the
	// end the buffer holds 0xa5.
	memcpy(victim, "42\n", 3);
}

// Builds the same contents a second time and compares all 1024 bytes. It must be kept in step with
// fill_victim(), or every checked row would report a write. The copy is static to keep a kilobyte
// off the stack.
static bool victim_intact(void)
{
	static char want[sizeof(victim)];

	memset(want, 0xa5, sizeof(want));
	memcpy(want, "42\n", 3);
	return !ktest_memcmp(victim, want, sizeof(want));
}

// Gives -EFAULT, 8 or 0 for the three kinds of result.
static long expected(enum efault_result r)
{
	return r == EFAULT_ERRNO ? -EFAULT : r == EFAULT_ALL_LEFT ? EFAULT_LEN : 0;
}

// Runs each row at the unmapped address first, where the page fault has to be handled, then at a
// mapped kernel buffer, where nothing faults and only the range check can refuse. The second half
// means something only while the limit is USER_DS, which the caller must have set.
static void run_efault_table(struct ktest *t, const struct efault_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const struct efault_case &c = cases[i];
		long want = expected(c.result);
		long got = c.call((void __user *)UNMAPPED_ADDR);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s at an unmapped address: %ld, want %ld",
				   c.name, got, want);
		t->checks++;
		// An unchecked form would simply reach the mapped buffer: __copy_from_user would return 0
		// where 8 is wanted, and __copy_to_user would overwrite it.
		if (c.unchecked)
			continue;
		fill_victim();
		got = c.call(ktest_user_ptr(victim));
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s at a kernel address: %ld, want %ld",
				   c.name, got, want);
		// Looked at apart from the result, since a call can report the right error and still have
		// written something first.
		if (!victim_intact())
			ktest_fail(t, __FILE__, __LINE__, "%s wrote to the kernel address", c.name);
		// Counted by hand because the failures are reported directly and not through the KTEST
		// macros: one for the result and one for the buffer. With the check above, a row run at
		// both addresses counts 3 and an unchecked one counts 1.
		t->checks += 2;
	}
}

static void run_efault_cases(struct ktest *t)
{
	run_efault_table(t, efault_cases, ARRAY_SIZE(efault_cases));
	run_efault_table(t, fs_efault_cases, ARRAY_SIZE(fs_efault_cases));
}

// ---- sysctl handlers -----------------------------------------------------------------------

static int sysctl_ints[2] = { 1, 2 };
static unsigned long sysctl_ulongs[2] = { 1, 2 };
static char sysctl_string[16] = "text";
static unsigned long sysctl_bitmap_bits[BITS_TO_LONGS(64)];
// proc_do_large_bitmap expects its data field to point to a pointer to the bits, so the table
// passes the address of this variable and not the array.
static unsigned long *sysctl_bitmap = sysctl_bitmap_bits;

// data and maxlen are what the handler is given; value and value_size are what the test compares.
// They differ for the bitmap, whose data is the address of a pointer and whose maxlen of 64 counts
// bits, while its value is 8 bytes.
struct sysctl_efault_case {
	proc_handler *handler;
	const char *name;
	void *data;
	int maxlen;
	const void *value; // the value the handler reads and writes
	size_t value_size;
};

// Fills the last two fields of a row at once. It must be given an array: for a pointer, sizeof
// would yield the pointer's own size.
#define SYSCTL_VALUE(v) v, sizeof(v)

// Every handler here is called for reading and writing at both addresses: 9 handlers make 36
// calls, with 3 checks each.
static const struct sysctl_efault_case sysctl_cases[] = {
	{ proc_dostring, "proc_dostring", sysctl_string, sizeof(sysctl_string),
	  SYSCTL_VALUE(sysctl_string) },
	{ proc_dointvec, "proc_dointvec", sysctl_ints, sizeof(sysctl_ints),
	  SYSCTL_VALUE(sysctl_ints) },
	{ proc_dointvec_minmax, "proc_dointvec_minmax", sysctl_ints, sizeof(sysctl_ints),
	  SYSCTL_VALUE(sysctl_ints) },
	{ proc_dointvec_jiffies, "proc_dointvec_jiffies", sysctl_ints, sizeof(sysctl_ints),
	  SYSCTL_VALUE(sysctl_ints) },
	{ proc_dointvec_userhz_jiffies, "proc_dointvec_userhz_jiffies", sysctl_ints,
	  sizeof(sysctl_ints), SYSCTL_VALUE(sysctl_ints) },
	{ proc_dointvec_ms_jiffies, "proc_dointvec_ms_jiffies", sysctl_ints, sizeof(sysctl_ints),
	  SYSCTL_VALUE(sysctl_ints) },
	{ proc_doulongvec_minmax, "proc_doulongvec_minmax", sysctl_ulongs, sizeof(sysctl_ulongs),
	  SYSCTL_VALUE(sysctl_ulongs) },
	{ proc_doulongvec_ms_jiffies_minmax, "proc_doulongvec_ms_jiffies_minmax", sysctl_ulongs,
	  sizeof(sysctl_ulongs), SYSCTL_VALUE(sysctl_ulongs) },
	{ proc_do_large_bitmap, "proc_do_large_bitmap", &sysctl_bitmap, 64,
	  SYSCTL_VALUE(sysctl_bitmap_bits) },
};

// Reads and writes through each handler: -EFAULT, and the value stays as it was.
static void run_sysctl_cases(struct ktest *t)
{
	// The 0 is not an address to test but a mark, replaced below by the address of the kernel
	// buffer.
	static const unsigned long addrs[] = { UNMAPPED_ADDR, 0 };
	static char saved[16];

	for (const struct sysctl_efault_case &c : sysctl_cases) {
		// The fields not named are zero, so the minmax handlers run without any bounds and no
		// range error can take the place of -EFAULT.
		struct ctl_table tbl = { .procname = c.name, .data = c.data, .maxlen = c.maxlen,
					 .mode = 0644, .proc_handler = c.handler };
		// saved must hold the largest value in the table, or the copy into it below would overrun.
		// The string has 16 bytes; two ints or 64 bits take 8, and two unsigned longs at most 16.
		// A longer value added to the table needs a larger buffer.
		static_assert(sizeof(saved) >= sizeof(sysctl_string));
		for (unsigned long addr : addrs) {
			// For a handler, 0 means that the value is copied out to the user address and 1 that
			// new text is read from it.
			for (int write = 0; write <= 1; write++) {
				void __user *u = addr ? (void __user *)addr : ktest_user_ptr(victim);
				// The handler updates both through pointers, so each call gets new ones. The
				// position has to be 0: a read from further on counts as the end of the file and
				// returns 0 without touching the address.
				size_t len = EFAULT_LEN;
				loff_t pos = 0;

				fill_victim();
				// Taken before each call, so a change is reported against the call that made it
				// and not again for the ones after it.
				memcpy(saved, c.value, c.value_size);
				int ret = c.handler(&tbl, write, u, &len,
						    &pos);
				if (ret != -EFAULT)
					ktest_fail(t, __FILE__, __LINE__, "%s %s at %s: %d, want -EFAULT",
						   c.name, write ? "write" : "read",
						   addr ? "an unmapped address" : "a kernel address", ret);
				// Matters most for writes: "42\n" taken from the kernel address would turn the
				// first int from 1 into 42. A write that fails must not have stored part of its
				// input either.
				if (ktest_memcmp(saved, c.value, c.value_size))
					ktest_fail(t, __FILE__, __LINE__, "%s changed its value", c.name);
				if (!victim_intact())
					ktest_fail(t, __FILE__, __LINE__, "%s wrote to the kernel address",
						   c.name);
				t->checks += 3;
			}
		}
	}
}

// Sets up the files under the limit the test starts with, runs all tables under USER_DS, then
// restores the limit and cleans up. The order matters, as the setup and the final unlink pass
// kernel strings as names, which USER_DS would refuse.
static void entry_points_refuse_bad_addresses(struct ktest *t)
{
	mm_segment_t old = get_fs();

	// The descriptor rows need open files, opened while kernel names are still acceptable.
	efault_file_fd = sys_open((const char __user *)"/efault_probe", O_CREAT | O_RDWR, 0644);
	// Opened as a directory for the getdents rows, which the ordinary file could not serve.
	efault_dir_fd = sys_open((const char __user *)"/", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, efault_file_fd >= 0 && efault_dir_fd >= 0);
	// Something to read: an empty file would answer the reads with 0 before touching memory.
	KTEST_ASSERT(t, sys_write((unsigned)efault_file_fd, (const char __user *)"contents", 8) == 8);
	// The write left the position at 8, the end of the file. Without going back to 0 the read row
	// would return 0 instead of -EFAULT.
	sys_llseek((unsigned)efault_file_fd, 0, 0, (loff_t __user *)&efault_probe_pos, SEEK_SET);
	// From here on, kernel addresses are above what a checked entry point may accept. With the
	// kernel limit still in place, the calls would succeed on the kernel buffer.
	set_fs(USER_DS);
	run_efault_cases(t);
	run_sysctl_cases(t);
	// Put back before the cleanup, because sys_unlink() is given a kernel string again.
	set_fs(old);
	sys_close((unsigned)efault_file_fd);
	sys_close((unsigned)efault_dir_fd);
	sys_unlink((const char __user *)"/efault_probe");
	// When a kernel thread closes a file, the last release is put off to a work item. Flushing it
	// here finishes the release of both files before the test returns.
	flush_delayed_fput();
}

KTEST_SUITE(uaccess_efault, KTEST_CASE(entry_points_refuse_bad_addresses));
