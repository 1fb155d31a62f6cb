// Direct port access for user programs: a per-thread permission bitmap the processor checks on
// each IN or OUT (ioperm), or the I/O privilege level that opens every port (iopl).
#include <norvo/sched.h>
#include <norvo/capability.h>
#include <norvo/syscalls.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/percpu.h>
#include <norvo/kernel.h>

#define X86_EFLAGS_IOPL 0x00003000UL

// The frame the calling thread entered the kernel with, at the top of its stack.
static inline struct pt_regs *current_user_regs(void)
{
	return (struct pt_regs *)((unsigned long)task_stack_page(current) + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}

// Ranges of bits in the bitmap, set (port denied) or cleared (port allowed).
static void set_io_bits(unsigned long *map, unsigned int from, unsigned int num, bool deny)
{
	for (unsigned int i = from; i < from + num; i++) {
		if (deny)
			__set_bit(i, map);
		else
			__clear_bit(i, map);
	}
}

static long do_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	struct thread_struct *t = &current->thread;
	struct tss_struct *tss;
	unsigned int i, max_long, bytes, bytes_updated;

	if ((from + num <= from) || (from + num > IO_BITMAP_BITS))
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;

	if (!t->io_bitmap_ptr) {
		unsigned long *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);

		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_tsk_thread_flag(current, THREAD_IO_BITMAP);
	}

	preempt_disable();
	tss = this_cpu_ptr(&cpu_tss);
	set_io_bits(t->io_bitmap_ptr, (unsigned int)from, (unsigned int)num, !turn_on);

	// The bytes that can hold a granted port: up to the last word that is not all ones.
	max_long = 0;
	for (i = 0; i < IO_BITMAP_LONGS; i++)
		if (t->io_bitmap_ptr[i] != ~0UL)
			max_long = i;
	bytes = (max_long + 1) * sizeof(unsigned long);
	bytes_updated = max(bytes, t->io_bitmap_max);
	t->io_bitmap_max = bytes;
	memcpy(tss->io_bitmap, t->io_bitmap_ptr, bytes_updated);
	preempt_enable();
	return 0;
}

SYSCALL_DEFINE3(ioperm, unsigned long, from, unsigned long, num, int, turn_on)
{
	return do_ioperm(from, num, turn_on);
}

static long do_iopl(unsigned int level, struct pt_regs *regs)
{
	unsigned int old = (unsigned int)((regs->flags >> 12) & 3);

	if (level > 3)
		return -EINVAL;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->flags = (regs->flags & ~X86_EFLAGS_IOPL) | ((unsigned long)level << 12);
	current->thread.iopl = (unsigned long)level << 12;
	// Native hardware takes the level from the restored flags; a paravirtual guest is told here.
	return 0;
}

SYSCALL_DEFINE1(iopl, unsigned int, level)
{
	return do_iopl(level, current_user_regs());
}
