// The address-space copy of fork: the child's VMA cache starts with the mappings that hold the
// caller's user instruction and stack pointers, in the slots the two addresses hash to, exactly as
// a walk up the child's VMA list that stores each holder in turn would leave them.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/vmacache.h>
#include <asm/elf.h>
#include <asm/ptrace.h>
#include "../mm/user_mm_fixture.h"

// Three mappings with gaps between them (so that none merge): A of four pages, whose pages take
// each of the four slots, B of two pages above it and C of four pages far above.
static constexpr unsigned long SEED_A = 0x10000000, SEED_B = 0x10008000, SEED_C = 0x20000000;

struct seed_case {
	const char *what;
	unsigned long ip, sp;
	unsigned int seeded; // slots the walk fills
};

static const struct seed_case seed_cases[] = {
	{ "text low, stack high", SEED_A, SEED_C + 0x3ffc, 2 },
	{ "text high, stack low", SEED_C + 0x1000, SEED_A + 0x2000, 2 },
	{ "one slot, stack's mapping higher", SEED_A + 0x1000, SEED_B + 0x1000, 1 },
	{ "one slot, text's mapping higher", SEED_B + 0x1000, SEED_A + 0x1000, 1 },
	{ "one mapping, two slots", SEED_A + 0x2000, SEED_A + 0x3000, 2 },
	{ "one mapping, one slot", SEED_B + 0x10, SEED_B + 0xff0, 1 },
	{ "text in a gap", SEED_A + 0x4000, SEED_C + 0x2000, 1 },
	{ "both just past their mappings", SEED_B + 0x2000, SEED_C + 0x4000, 0 },
	{ "both at the first byte and the last", SEED_B, SEED_B + 0x1fff, 2 },
};

// What the walk up the list leaves: each mapping holding ip, then sp, stored in its slot.
static void seed_model(struct mm_struct *mm, unsigned long ip, unsigned long sp,
		       struct vm_area_struct *slots[VMACACHE_SIZE])
{
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++)
		slots[i] = NULL;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (ip >= vma->vm_start && ip < vma->vm_end)
			slots[VMACACHE_HASH(ip)] = vma;
		if (sp >= vma->vm_start && sp < vma->vm_end)
			slots[VMACACHE_HASH(sp)] = vma;
	}
}

static void fork_seeds_child_vma_cache(struct ktest *t)
{
	struct pt_regs *regs = current_user_regs();
	const unsigned long saved_ip = regs->ip, saved_sp = regs->sp;
	struct mm_struct *parent = user_mm_enter();

	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(SEED_A, 4 * PAGE_SIZE, RW, PRIV) == (long)SEED_A);
	KTEST_ASSERT(t, anon_mmap(SEED_B, 2 * PAGE_SIZE, PROT_READ, PRIV) == (long)SEED_B);
	KTEST_ASSERT(t, anon_mmap(SEED_C, 4 * PAGE_SIZE, RW, PRIV) == (long)SEED_C);

	for (const struct seed_case &c : seed_cases) {
		struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);
		struct vm_area_struct *want[VMACACHE_SIZE];
		unsigned int seeded = 0;

		KTEST_ASSERT(t, child);
		regs->ip = c.ip;
		regs->sp = c.sp;
		KTEST_EXPECT_EQ(t, copy_mm(0, child), 0);
		KTEST_ASSERT(t, child->mm && child->mm != parent);
		seed_model(child->mm, c.ip, c.sp, want);
		for (unsigned int i = 0; i < VMACACHE_SIZE; i++) {
			KTEST_EXPECT_MSG(t, child->vmacache[i] == want[i], "%s: slot %u holds %p, not %p",
					 c.what, i, child->vmacache[i], want[i]);
			seeded += want[i] != NULL;
		}
		KTEST_EXPECT_MSG(t, seeded == c.seeded, "%s: %u slots seeded, not %u", c.what, seeded,
				 c.seeded);
		mmput(child->mm);
		kfree(child);
	}
	regs->ip = saved_ip;
	regs->sp = saved_sp;
	user_mm_leave(parent);
}

KTEST_SUITE(fork_mm, KTEST_CASE(fork_seeds_child_vma_cache));
