// The user address-space layout: legacy bottom-up from a third of the space, or top-down below
// the stack gap, with the base randomised when the task asks for it.
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/resource.h>
#include <norvo/random.h>
#include <norvo/kernel.h>
#include <asm/elf.h>

// The task randomises its address space (set at program start).
#define PF_RANDOMIZE 0x00400000
#define PER_ADDR_COMPAT_LAYOUT 0x0200000
#define PER_ADDR_NO_RANDOMIZE 0x0040000
#define MIN_GAP (128UL * 1024 * 1024 + stack_maxrandom_size())
#define MAX_GAP (TASK_SIZE / 6 * 5)

int sysctl_legacy_va_layout;

struct va_alignment va_align = { -1, 0, 0 };

static unsigned long stack_maxrandom_size(void)
{
	if ((current->flags & PF_RANDOMIZE) && !(current->personality & PER_ADDR_NO_RANDOMIZE))
		return 0x7ffUL << PAGE_SHIFT;
	return 0;
}

unsigned long arch_mmap_rnd(void)
{
	return (prandom_u32() % 256) << PAGE_SHIFT;
}

static bool mmap_is_legacy(void)
{
	if (current->personality & PER_ADDR_COMPAT_LAYOUT)
		return true;
	if (rlimit(RLIMIT_STACK) == RLIM_INFINITY)
		return true;
	return sysctl_legacy_va_layout != 0;
}

static unsigned long mmap_base(unsigned long rnd)
{
	unsigned long gap = rlimit(RLIMIT_STACK);

	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > MAX_GAP)
		gap = MAX_GAP;
	return PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

void arch_pick_mmap_layout(struct mm_struct *mm)
{
	unsigned long random_factor = 0;

	if (current->flags & PF_RANDOMIZE)
		random_factor = arch_mmap_rnd();
	mm->mmap_legacy_base = TASK_UNMAPPED_BASE;
	if (mmap_is_legacy()) {
		mm->mmap_base = mm->mmap_legacy_base;
		mm->get_unmapped_area = arch_get_unmapped_area;
	} else {
		mm->mmap_base = mmap_base(random_factor);
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	}
}
