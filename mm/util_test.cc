// The small memory services: duplicates of kernel memory and strings, duplicates of user memory
// and strings with their faults and the unterminated string, kernel reads and writes that meet
// an unmapped page, a process's command line (also when the program rewrote its arguments
// into the environment), the task a stack mapping belongs to, and a mapping's two files.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/vmalloc.h>
#include <norvo/shmem_fs.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/err.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include "user_mm_fixture.h"

static void kernel_duplicates(struct ktest *t)
{
	static const struct {
		const char *s;
		size_t max;
		const char *want;
	} cases[] = {
		{ "hello", 3, "hel" }, { "hello", 5, "hello" }, { "hello", 100, "hello" },
		{ "hello", 0, "" },   { "", 4, "" },
	};

	for (const auto &c : cases) {
		char *d = kstrndup(c.s, c.max, GFP_KERNEL);

		KTEST_ASSERT(t, d);
		KTEST_EXPECT_MSG(t, !strcmp(d, c.want), "kstrndup(\"%s\", %zu) = \"%s\"", c.s, c.max, d);
		kfree(d);
	}
	KTEST_EXPECT(t, !kstrndup(NULL, 4, GFP_KERNEL));

	static const u8 bytes[5] = { 1, 0, 2, 0, 3 };
	u8 *m = (u8 *)kmemdup(bytes, sizeof(bytes), GFP_KERNEL);
	KTEST_ASSERT(t, m);
	KTEST_EXPECT(t, m != bytes && !memcmp(m, bytes, sizeof(bytes)));
	kfree(m);
}

// User strings: measured with their terminating zero; one that has none within the limit is
// refused, and so is memory that is not there.
static void user_duplicates(struct ktest *t)
{
	const unsigned long a = 0x10000000;
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)a, "abc\0defgh", 9), 0ul);
	// The last bytes of the page, unterminated: the page after them is a hole.
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(a + PAGE_SIZE - 4), "wxyz", 4), 0ul);

	static const struct {
		const char *what;
		unsigned long addr;
		long n;
		const char *want; // null: the error
		long err;
	} cases[] = {
		{ "terminated", a, 10, "abc", 0 },
		{ "terminated at the limit", a, 4, "abc", 0 },
		{ "n bytes without a zero", a + 4, 5, nullptr, -EINVAL },
		{ "runs into a hole", a + PAGE_SIZE - 4, 100, nullptr, -EFAULT },
		{ "in a hole", a + PAGE_SIZE, 100, nullptr, -EFAULT },
	};
	for (const auto &c : cases) {
		char *s = strndup_user((const char __user *)c.addr, c.n);

		if (c.want) {
			KTEST_EXPECT_MSG(t, !IS_ERR(s) && !strcmp(s, c.want), "%s: %ld", c.what,
					 IS_ERR(s) ? PTR_ERR(s) : 0L);
		} else {
			KTEST_EXPECT_MSG(t, IS_ERR(s) && PTR_ERR(s) == c.err, "%s: %ld", c.what,
					 IS_ERR(s) ? PTR_ERR(s) : 0L);
		}
		if (!IS_ERR(s))
			kfree(s);
	}

	void *p = memdup_user((const void __user *)(a + 4), 5);
	KTEST_EXPECT(t, !IS_ERR(p) && !memcmp(p, "defgh", 5));
	if (!IS_ERR(p))
		kfree(p);
	p = memdup_user((const void __user *)(a + PAGE_SIZE - 2), 4);
	KTEST_EXPECT(t, IS_ERR(p) && PTR_ERR(p) == -EFAULT);
	user_mm_leave(mm);
}

// The page after a vmalloc area is its guard, never mapped: a probe stops there with -EFAULT
// and no oops.
static void probe_kernel_memory(struct ktest *t)
{
	u8 *area = (u8 *)vmalloc(PAGE_SIZE);
	u8 buf[8];

	KTEST_ASSERT(t, area);
	memset(area, 0x6b, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, __probe_kernel_read(buf, area + PAGE_SIZE - 8, 8), 0L);
	KTEST_EXPECT_EQ(t, buf[7], 0x6b);
	KTEST_EXPECT_EQ(t, __probe_kernel_read(buf, area + PAGE_SIZE, 8), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, __probe_kernel_read(buf, area + PAGE_SIZE - 4, 8), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, probe_kernel_write(area, "probe", 5), 0L);
	KTEST_EXPECT(t, !memcmp(area, "probe", 5));
	KTEST_EXPECT_EQ(t, probe_kernel_write(area + PAGE_SIZE, "probe", 5), (long)-EFAULT);
	// The address limit the caller had is back.
	KTEST_EXPECT_EQ(t, get_fs().seg, KERNEL_DS.seg);
	vfree(area);
}

// The command line is the argument area; a program that overwrote it with one long string runs
// on into the environment, which is cut at its first zero.
static void command_line(struct ktest *t)
{
	const unsigned long a = 0x10000000;
	unsigned int saved_flags = current->flags;
	struct mm_struct *mm = user_mm_enter();
	static char buf[64];

	KTEST_ASSERT(t, mm);
	// Another task's address space is read as a process's: the test thread stands as one.
	current->flags &= ~PF_KTHREAD;
	KTEST_ASSERT(t, anon_mmap(a, PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 0);

	static const struct {
		const char *what;
		const char *args;
		unsigned int arglen;
		const char *env;
		unsigned int envlen;
		int buflen;
		int want;
		const char *bytes;
	} cases[] = {
		{ "arguments", "prog\0-x\0", 8, "A=1\0", 4, 64, 8, "prog\0-x\0" },
		{ "cut by the buffer", "prog\0-x\0", 8, "A=1\0", 4, 6, 6, "prog\0-" },
		{ "rewritten, a zero inside", "prog -x\0y", 9, "A=1\0", 4, 64, 7, "prog -x" },
		{ "rewritten into the environment", "prog --long", 11, "A=1\0B=2\0", 8, 64, 14,
		  "prog --longA=1" },
		{ "rewritten, environment cut by the buffer", "prog --long", 11, "A=1\0B=2\0", 8, 13,
		  13, "prog --longA=" },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, copy_to_user((void __user *)a, c.args, c.arglen), 0ul);
		KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(a + 256), c.env, c.envlen), 0ul);
		mm->arg_start = a;
		mm->arg_end = a + c.arglen;
		mm->env_start = a + 256;
		mm->env_end = a + 256 + c.envlen;
		memset(buf, 0x7e, sizeof(buf));
		int n = get_cmdline(current, buf, c.buflen);

		KTEST_EXPECT_MSG(t, n == c.want, "%s: %d bytes", c.what, n);
		KTEST_EXPECT_MSG(t, n == c.want && !memcmp(buf, c.bytes, (size_t)c.want), "%s: bytes",
				 c.what);
	}
	current->flags = saved_flags;
	user_mm_leave(mm);
}

// The thread whose saved user stack pointer lies in the mapping.
static void stack_owner(struct ktest *t)
{
	struct pt_regs *regs = (struct pt_regs *)((unsigned long)current->stack + THREAD_SIZE -
						  TOP_OF_KERNEL_STACK_PADDING) -
			       1;
	unsigned long saved_sp = regs->sp;
	struct vm_area_struct vma = {};

	vma.vm_start = 0xbf000000;
	vma.vm_end = 0xbf100000;
	static const struct {
		unsigned long sp;
		bool in_group;
		bool found;
	} cases[] = {
		{ 0xbf080000, false, true }, { 0xbf000000, false, true }, { 0xbf100000, true, true },
		{ 0xbefffffc, true, false }, { 0xbf100004, false, false },
	};
	for (const auto &c : cases) {
		regs->sp = c.sp;
		struct task_struct *owner = task_of_stack(current, &vma, c.in_group);
		KTEST_EXPECT_MSG(t, owner == (c.found ? current : nullptr), "sp %#lx: %s", c.sp,
				 owner ? "found" : "none");
	}
	regs->sp = saved_sp;
}

// A mapping holding a stacked file system's second file holds both: references go to both and
// users are shown the second.
static void stacked_files(struct ktest *t)
{
	struct file *f = shmem_file_setup("vmafile", PAGE_SIZE, 0);
	struct file *pr = shmem_file_setup("vmaprfile", PAGE_SIZE, 0);
	struct vm_area_struct vma = {};

	KTEST_ASSERT(t, !IS_ERR(f) && !IS_ERR(pr));
	vma.vm_file = f;
	KTEST_EXPECT(t, vma_do_pr_or_file(&vma) == f);
	vma_do_get_file(&vma);
	KTEST_EXPECT_EQ(t, atomic_read(&f->f_count), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&pr->f_count), 1);
	vma_do_fput(&vma);
	KTEST_EXPECT_EQ(t, atomic_read(&f->f_count), 1);

	vma.vm_prfile = pr;
	KTEST_EXPECT(t, vma_do_pr_or_file(&vma) == pr);
	vma_do_get_file(&vma);
	KTEST_EXPECT_EQ(t, atomic_read(&f->f_count), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&pr->f_count), 2);
	vma_do_fput(&vma);
	KTEST_EXPECT_EQ(t, atomic_read(&f->f_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&pr->f_count), 1);
	fput(f);
	fput(pr);
}

KTEST_SUITE(mm_util, KTEST_CASE(kernel_duplicates), KTEST_CASE(user_duplicates),
	    KTEST_CASE(probe_kernel_memory), KTEST_CASE(command_line), KTEST_CASE(stack_owner),
	    KTEST_CASE(stacked_files));
