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
#include "printk/devkmsg.h"
#include "printk/syslog.h"

// Nothing is mapped in the first pages of the address space; this address is below the user
// limit, so only the fault stops an access.
#define UNMAPPED_ADDR 0x00001000UL
// Bytes asked for by the block and string rows, and by the log readers (enough for a record).
#define EFAULT_LEN 8
#define LOG_READ_LEN 1024


enum efault_result {
	EFAULT_ERRNO,    // -EFAULT
	EFAULT_ALL_LEFT, // EFAULT_LEN: nothing copied
	EFAULT_ZERO,     // 0
};

struct efault_case {
	const char *name;
	long (*call)(void __user *u);
	enum efault_result result;
	bool unchecked; // a "__" form: range checking is the caller's, a kernel address is reached
};

// Where the reading rows store what they got: a wrong success shows here too.
static char kbuf[64];
static unsigned long bits[BITS_TO_LONGS(64)];

// ---- single values -----------------------------------------------------------------------------

// A failed load leaves 0 behind: anything else comes back as a result no row expects.
template <typename T> static long get_one(void __user *u)
{
	T v = (T)0x5a5a5a5a5a5a5a5aULL;
	long ret = get_user(v, (T __user *)u);
	return v ? 1 : ret;
}
template <typename T> static long put_one(void __user *u)
{
	return put_user((T)0x5a, (T __user *)u);
}
template <typename T> static long get_unchecked(void __user *u)
{
	T v = (T)0x5a5a5a5a5a5a5a5aULL;
	long ret = __get_user(v, (T __user *)u);
	return v ? 1 : ret;
}

// ---- blocks --------------------------------------------------------------------------------

static long from_user(void __user *u)
{
	return copy_from_user(kbuf, u, EFAULT_LEN);
}
static long to_user(void __user *u)
{
	return copy_to_user(u, kbuf, EFAULT_LEN);
}
static long clear(void __user *u)
{
	return clear_user(u, EFAULT_LEN);
}
static long from_user_nmi(void __user *u)
{
	return copy_from_user_nmi(kbuf, u, EFAULT_LEN);
}
static long from_user_unchecked(void __user *u)
{
	return __copy_from_user(kbuf, u, EFAULT_LEN);
}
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
	return strncpy_from_user(kbuf, (const char __user *)u, EFAULT_LEN);
}
static long strnlen_user_row(void __user *u)
{
	return strnlen_user((const char __user *)u, EFAULT_LEN);
}
static long strlen_user_row(void __user *u)
{
	return strlen_user((const char __user *)u);
}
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
	return bitmap_parse_user((const char __user *)u, 3, bits, 64);
}
static long bitmap_parselist_user_row(void __user *u)
{
	return bitmap_parselist_user((const char __user *)u, 3, bits, 64);
}
static long cpumask_parse_user_row(void __user *u)
{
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
	return copy_to_user((__force void __user *)to, from, n);
}

static long syslog_read_all_row(void __user *u)
{
	// Room for the newest records: one that fits is copied (and faults).
	return syslog_action(SYSLOG_ACTION_READ_ALL, (__force char *)u, LOG_READ_LEN, false,
			     log_copy_user);
}
static long devkmsg_read_row(void __user *u)
{
	static struct devkmsg_user user;

	devkmsg_user_init(&user);
	return devkmsg_read_record(&user, (__force char *)u, LOG_READ_LEN, log_copy_user);
}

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
};

// What a row's kernel address holds: number text, so that a parser that wrongly reached it would
// succeed, and a pattern that a wrongly reached write would change; room for the log readers.
static char victim[1024];
static_assert(sizeof(victim) >= LOG_READ_LEN);

static void fill_victim(void)
{
	memset(victim, 0xa5, sizeof(victim));
	memcpy(victim, "42\n", 3);
}

static bool victim_intact(void)
{
	static char want[sizeof(victim)];

	memset(want, 0xa5, sizeof(want));
	memcpy(want, "42\n", 3);
	return !ktest_memcmp(victim, want, sizeof(want));
}

static long expected(enum efault_result r)
{
	return r == EFAULT_ERRNO ? -EFAULT : r == EFAULT_ALL_LEFT ? EFAULT_LEN : 0;
}

static void run_efault_cases(struct ktest *t)
{
	for (const struct efault_case &c : efault_cases) {
		long want = expected(c.result);
		long got = c.call((void __user *)UNMAPPED_ADDR);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s at an unmapped address: %ld, want %ld",
				   c.name, got, want);
		t->checks++;
		if (c.unchecked)
			continue;
		fill_victim();
		got = c.call(ktest_user_ptr(victim));
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s at a kernel address: %ld, want %ld",
				   c.name, got, want);
		if (!victim_intact())
			ktest_fail(t, __FILE__, __LINE__, "%s wrote to the kernel address", c.name);
		t->checks += 2;
	}
}

// ---- sysctl handlers -----------------------------------------------------------------------

static int sysctl_ints[2] = { 1, 2 };
static unsigned long sysctl_ulongs[2] = { 1, 2 };
static char sysctl_string[16] = "text";
static unsigned long sysctl_bitmap_bits[BITS_TO_LONGS(64)];
static unsigned long *sysctl_bitmap = sysctl_bitmap_bits;

struct sysctl_efault_case {
	proc_handler *handler;
	const char *name;
	void *data;
	int maxlen;
	const void *value; // the value the handler reads and writes
	size_t value_size;
};

#define SYSCTL_VALUE(v) v, sizeof(v)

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
	static const unsigned long addrs[] = { UNMAPPED_ADDR, 0 };
	static char saved[16];

	for (const struct sysctl_efault_case &c : sysctl_cases) {
		struct ctl_table tbl = { .procname = c.name, .data = c.data, .maxlen = c.maxlen,
					 .mode = 0644, .proc_handler = c.handler };
		static_assert(sizeof(saved) >= sizeof(sysctl_string));
		for (unsigned long addr : addrs) {
			for (int write = 0; write <= 1; write++) {
				void __user *u = addr ? (void __user *)addr : ktest_user_ptr(victim);
				size_t len = EFAULT_LEN;
				loff_t pos = 0;

				fill_victim();
				memcpy(saved, c.value, c.value_size);
				int ret = c.handler(&tbl, write, u, &len,
						    &pos);
				if (ret != -EFAULT)
					ktest_fail(t, __FILE__, __LINE__, "%s %s at %s: %d, want -EFAULT",
						   c.name, write ? "write" : "read",
						   addr ? "an unmapped address" : "a kernel address", ret);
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

static void entry_points_refuse_bad_addresses(struct ktest *t)
{
	mm_segment_t old = get_fs();

	set_fs(USER_DS);
	run_efault_cases(t);
	run_sysctl_cases(t);
	set_fs(old);
}

KTEST_SUITE(uaccess_efault, KTEST_CASE(entry_points_refuse_bad_addresses));
