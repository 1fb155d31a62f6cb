// The address-space copy of fork: the child's VMA cache starts with the mappings that hold the
// caller's user instruction and stack pointers, in the slots the two addresses hash to, exactly as
// a walk up the child's VMA list that stores each holder in turn would leave them.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/vmacache.h>
#include <norvo/percpu_counter.h>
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

extern struct percpu_counter vm_committed_as;

// What the guess of the commit check counts as room, in pages.
static long guess_room(void)
{
	long room = page_state_sum(NR_FREE_PAGES) + page_state_sum(NR_FILE_PAGES) -
		    page_state_sum(NR_SHMEM) + (long)total_swap_pages +
		    page_state_sum(NR_SLAB_RECLAIMABLE);

	return room - (long)totalreserve_pages;
}

// The child's copies of private writable mappings are charged to the commit counter as one
// check per mapping would charge them: all or, on refusal, none, with the guess comparing the
// room with each mapping alone (two that fit one by one fit together) and the strict limit with
// the whole charge. The child's exit gives the charge back.
static void fork_charges_commit_counter(struct ktest *t)
{
	static const struct {
		const char *what;
		int policy;
		unsigned long kbytes;
		unsigned int room_tenths[2]; // sizes of two mappings in tenths of the guess's room, 0: small
		int want;
	} cases[] = {
		{ "always", OVERCOMMIT_ALWAYS, 0, { 0, 0 }, 0 },
		{ "strict, room for all", OVERCOMMIT_NEVER, 1UL << 30, { 0, 0 }, 0 },
		{ "strict, no room", OVERCOMMIT_NEVER, 0, { 0, 0 }, -ENOMEM }, // ratio 0, no swap
		{ "guess, small", OVERCOMMIT_GUESS, 0, { 0, 0 }, 0 },
		{ "guess, each fits, not both", OVERCOMMIT_GUESS, 0, { 6, 6 }, 0 },
		{ "guess, one beyond the room", OVERCOMMIT_GUESS, 0, { 12, 0 }, -ENOMEM },
	};
	const int policy = sysctl_overcommit_memory;
	const unsigned long kbytes = sysctl_overcommit_kbytes;
	const int ratio = sysctl_overcommit_ratio;

	for (const auto &c : cases) {
		struct mm_struct *parent = user_mm_enter();
		struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);
		unsigned long addr = 0x10000000, accounted = 0;
		s64 before;
		int got;

		KTEST_ASSERT(t, parent && child);
		sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
		for (unsigned int tenths : c.room_tenths) {
			unsigned long len = tenths ? (unsigned long)guess_room() / 10 * tenths * PAGE_SIZE
						   : 4 * PAGE_SIZE;

			KTEST_ASSERT(t, anon_mmap(addr, len, RW, PRIV) == (long)addr);
			addr += len + 0x100000;
		}
		// Copied, not charged.
		KTEST_ASSERT(t, anon_mmap(addr, 2 * PAGE_SIZE, PROT_READ, PRIV) == (long)addr);
		for (struct vm_area_struct *vma = parent->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VMF_ACCOUNT)
				accounted += vma_pages(vma);
		KTEST_EXPECT_MSG(t, accounted >= 8, "%s: only %lu pages accountable", c.what, accounted);

		sysctl_overcommit_memory = c.policy;
		sysctl_overcommit_kbytes = c.kbytes;
		sysctl_overcommit_ratio = 0;
		// Exact sums: the approximate reading moves whenever a CPU folds its count in.
		before = percpu_counter_sum(&vm_committed_as);
		got = copy_mm(0, child);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: fork gives %d, not %d", c.what, got, c.want);
		KTEST_EXPECT_MSG(t, percpu_counter_sum(&vm_committed_as) ==
					    before + (got ? 0 : (s64)accounted),
				 "%s: %lld pages charged, not %lu", c.what,
				 percpu_counter_sum(&vm_committed_as) - before, got ? 0 : accounted);
		if (!got) {
			mmput(child->mm);
			KTEST_EXPECT_MSG(t, percpu_counter_sum(&vm_committed_as) == before,
					 "%s: the child's exit left %lld pages charged", c.what,
					 percpu_counter_sum(&vm_committed_as) - before);
		} else {
			KTEST_EXPECT(t, !child->mm);
		}
		sysctl_overcommit_memory = policy;
		sysctl_overcommit_kbytes = kbytes;
		sysctl_overcommit_ratio = ratio;
		kfree(child);
		user_mm_leave(parent);
	}
}

KTEST_SUITE(fork_mm, KTEST_CASE(fork_seeds_child_vma_cache), KTEST_CASE(fork_charges_commit_counter));
