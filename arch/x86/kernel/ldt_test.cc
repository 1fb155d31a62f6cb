// Local descriptor tables: entries written and read back with their checks, a segment that
// follows its address space across context switches, and the copy a fork makes, with every table
// given back.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <asm/ldt.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include "../../../mm/user_mm_fixture.h"

#define U(x) ktest_user_ptr(x)

// Selector of LDT entry `n` at privilege 3.
#define LDT_SELECTOR(n) ((u16)((n) * 8 + 4 + 3))

static struct user_desc segment(unsigned int entry, unsigned int base, unsigned int limit)
{
	struct user_desc d = {};

	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	d.useable = 1;
	return d;
}

// Enters a fresh address space, with kernel buffers usable as the calls' user memory.
static struct mm_struct *ldt_mm_enter(void)
{
	struct mm_struct *mm = user_mm_enter();

	if (mm)
		set_fs(KERNEL_DS);
	return mm;
}

static unsigned int ldt_size(void)
{
	struct ldt_struct *ldt = current->mm->context.ldt;

	return ldt ? ldt->size : 0;
}

// ---- Writing and reading ----

static const struct ldt_write_case {
	const char *what;
	int func;
	unsigned int entry, seg_32bit, contents, not_present;
	unsigned int base, limit;
	long ret;
} ldt_write_cases[] = {
	{ "16-bit data segment", 0x11, 1, 0, 0, 0, 0x1000, 0xff, 0 },
	{ "conforming code, present", 0x11, 1, 1, 3, 0, 0x1000, 0xff, -EINVAL },
	{ "conforming code, not present", 0x11, 1, 1, 3, 1, 0x1000, 0xff, 0 },
	{ "conforming code, old mode", 1, 1, 1, 3, 1, 0x1000, 0xff, -EINVAL },
	{ "entry 8192", 0x11, 8192, 1, 0, 0, 0x1000, 0xff, -EINVAL },
};

static void ldt_writes_and_reads(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static u8 buf[1200];
	struct user_desc d;
	struct mm_struct *mm;

	ktest_mem_take(&before, KTEST_MEM_VMALLOC_TABLES);
	mm = ldt_mm_enter();
	KTEST_ASSERT(t, mm);

	// No table yet: nothing to read.
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0, U(buf), sizeof(buf)), 0);
	for (const auto &c : ldt_write_cases) {
		d = segment(c.entry, c.base, c.limit);
		d.seg_32bit = c.seg_32bit & 1;
		d.contents = c.contents & 3;
		d.seg_not_present = c.not_present & 1;
		long ret = sys_modify_ldt(c.func, U(&d), sizeof(d));
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, ret, c.ret);
		t->checks++;
	}
	// Only a 16-byte request is a request.
	d = segment(0, 0x2000, 0x10);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d), sizeof(d) - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, NULL, sizeof(d)), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(3, U(&d), sizeof(d)), -ENOSYS);
	KTEST_EXPECT_EQ(t, ldt_size(), 2U);

	// Two entries read into 100 bytes: 16 bytes of descriptors, 84 zero bytes.
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d), sizeof(d)), 0);
	memset(buf, 0xa5, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0, U(buf), 100), 100);
	struct desc_struct *e = (struct desc_struct *)buf;
	KTEST_EXPECT_EQ(t, get_desc_base(&e[0]), 0x2000UL);
	KTEST_EXPECT_EQ(t, get_desc_limit(&e[0]), 0x10UL);
	// Present, privilege 3, writable data, the available bit as asked.
	KTEST_EXPECT_EQ(t, (e[0].b >> 8) & 0xff, 0xf2U);
	KTEST_EXPECT_EQ(t, (e[0].b >> 20) & 1, 1U);
	// Entry 1 holds the last accepted request: conforming code, not present.
	KTEST_EXPECT_EQ(t, (e[1].b >> 10) & 3, 3U);
	KTEST_EXPECT_EQ(t, (e[1].b >> 15) & 1, 0U);
	bool zeros = true;
	for (int i = 16; i < 100; i++)
		zeros &= buf[i] == 0;
	KTEST_EXPECT(t, zeros);
	KTEST_EXPECT_EQ(t, buf[100], 0xa5);

	// A 16-bit segment is a segment here.
	struct user_desc d16 = segment(2, 0x1000, 0xff);
	d16.seg_32bit = 0;
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d16), sizeof(d16)), 0);
	KTEST_EXPECT_EQ(t, (mm->context.ldt->entries[2].b >> 22) & 1, 0U);
	KTEST_EXPECT_EQ(t, (mm->context.ldt->entries[2].b >> 15) & 1, 1U);

	// The old mode clears the available bit, and a request with base and limit 0 clears the
	// entry whatever its flags.
	KTEST_EXPECT_EQ(t, sys_modify_ldt(1, U(&d), sizeof(d)), 0);
	KTEST_EXPECT_EQ(t, (mm->context.ldt->entries[0].b >> 20) & 1, 0U);
	d = segment(0, 0, 0);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(1, U(&d), sizeof(d)), 0);
	KTEST_EXPECT_EQ(t, mm->context.ldt->entries[0].a | mm->context.ldt->entries[0].b, 0U);

	// The default table: 40 zero bytes at most.
	memset(buf, 0xa5, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_modify_ldt(2, U(buf), 1000), 40);
	KTEST_EXPECT_EQ(t, buf[0] | buf[39], 0);
	KTEST_EXPECT_EQ(t, buf[40], 0xa5);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(2, U(buf), 8), 8);

	// The last entry makes a table of 8192 descriptors; a read is cut to its 64 KB.
	d = segment(8191, 0x3000, 0x20);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d), sizeof(d)), 0);
	KTEST_EXPECT_EQ(t, ldt_size(), 8192U);
	KTEST_EXPECT_EQ(t, get_desc_base(&mm->context.ldt->entries[8191]), 0x3000UL);
	KTEST_EXPECT_EQ(t, get_desc_base(&mm->context.ldt->entries[1]), 0x1000UL);

	// Under the user limit a kernel buffer is refused and nothing changes.
	set_fs(USER_DS);
	d = segment(4, 0x4000, 0x20);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d), sizeof(d)), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(2, U(buf), 8), -EFAULT);
	KTEST_EXPECT_EQ(t, mm->context.ldt->entries[4].a | mm->context.ldt->entries[4].b, 0U);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Fork ----

static void ldt_copied_at_fork(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct mm_struct *parent, *child;
	struct user_desc d;

	ktest_mem_take(&before, KTEST_MEM_VMALLOC_TABLES);
	parent = ldt_mm_enter();
	KTEST_ASSERT(t, parent);
	d = segment(5, 0x5000, 0x50);
	KTEST_ASSERT(t, sys_modify_ldt(0x11, U(&d), sizeof(d)) == 0);

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_ASSERT(t, child->context.ldt);
	KTEST_EXPECT(t, child->context.ldt != parent->context.ldt);
	KTEST_EXPECT_EQ(t, child->context.ldt->size, 6U);
	KTEST_EXPECT_EQ(t, memcmp(child->context.ldt->entries, parent->context.ldt->entries, 48),
			0);

	// A later change in the parent stays the parent's.
	d = segment(5, 0x6000, 0x50);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x11, U(&d), sizeof(d)), 0);
	KTEST_EXPECT_EQ(t, get_desc_base(&child->context.ldt->entries[5]), 0x5000UL);
	mmput(child);

	// A fresh address space (as exec makes) starts without a table.
	child = mm_alloc();
	KTEST_ASSERT(t, child);
	KTEST_EXPECT(t, child->context.ldt == NULL);
	mmput(child);
	user_mm_leave(parent);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Switching ----

// Two threads in two address spaces, each with entry 0 over its own word, take turns on the
// CPU: after every switch the entry reaches the running thread's word.
static u32 ldt_word_of[2] = { 0x1d70001, 0x1d70002 };
static int ldt_wrong_reads[2];
static int ldt_reads[2];

static u32 read_through_ldt0(void)
{
	u32 v;
	u16 saved;

	preempt_disable();
	asm volatile("movw %%es, %0\n\t"
		     "movw %2, %%es\n\t"
		     "movl %%es:0, %1\n\t"
		     "movw %0, %%es"
		     : "=&r"(saved), "=&r"(v)
		     : "r"(LDT_SELECTOR(0))
		     : "memory");
	preempt_enable();
	return v;
}

static int ldt_user(void *arg)
{
	int me = (int)(long)arg;
	struct mm_struct *mm = ldt_mm_enter();
	struct user_desc d = segment(0, (unsigned int)(unsigned long)&ldt_word_of[me], 3);

	if (mm && sys_modify_ldt(0x11, U(&d), sizeof(d)) == 0) {
		for (int i = 0; i < 200; i++) {
			yield();
			if (read_through_ldt0() != ldt_word_of[me])
				ldt_wrong_reads[me]++;
			ldt_reads[me]++;
		}
	}
	if (mm)
		user_mm_leave(mm);
	do_exit(0);
}

static void ldt_follows_address_space(struct ktest *t)
{
	pid_t pids[2];

	for (int i = 0; i < 2; i++) {
		ldt_wrong_reads[i] = ldt_reads[i] = 0;
		pids[i] = kernel_thread(ldt_user, (void *)(long)i, SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
	}
	for (int i = 0; i < 2; i++) {
		int status = -1;

		KTEST_EXPECT_EQ(t, kernel_wait4(pids[i], U(&status), 0, NULL), pids[i]);
		KTEST_EXPECT_EQ(t, status, 0);
	}
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, ldt_reads[i], 200);
		KTEST_EXPECT_EQ(t, ldt_wrong_reads[i], 0);
	}
	// The test thread runs without a table.
	unsigned short ldtr;
	asm volatile("sldt %0" : "=r"(ldtr));
	KTEST_EXPECT_EQ(t, ldtr, 0);
}

KTEST_SUITE(local_descriptor_tables,
	KTEST_CASE(ldt_writes_and_reads),
	KTEST_CASE(ldt_copied_at_fork),
	KTEST_CASE(ldt_follows_address_space));
