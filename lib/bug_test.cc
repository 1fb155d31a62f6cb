// A fatal check on purpose: BUG() traps, the invalid-opcode handler finds its bug-table entry,
// and the report names the file and line before the oops. Run only when named (see ktest.cc).
#include <norvo/ktest.h>
#include <norvo/bug.h>

static noinline void bug_fires(struct ktest *t)
{
	KTEST_EXPECT(t, find_bug(0) == NULL);
	printk("ktest: BUG() at %s:%d follows\n", __FILE__, __LINE__ + 1);
	BUG();
}

KTEST_SUITE(crash_bug, KTEST_CASE(bug_fires));
