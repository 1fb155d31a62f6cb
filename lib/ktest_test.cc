// Tests of the case runner itself: what it puts right after a case that left early, so that one
// failed case cannot fail the cases after it.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>

// The limit an inner case switches to before it fails, as a case's fixture section does.
static mm_segment_t inner_limit;

static void fails_inside_a_limit_section(struct ktest *t)
{
	set_fs(inner_limit);
	KTEST_ASSERT(t, false);
	set_fs(KERNEL_DS); // the clean-up the failed assertion skips
}

static void keeps_its_section_closed(struct ktest *t)
{
	const mm_segment_t old = get_fs();

	set_fs(inner_limit);
	KTEST_EXPECT(t, true);
	set_fs(old);
}

// A later case of the boot: kernel memory through the user accessors, under the kernel limit the
// runner gives every case.
static void copies_a_kernel_buffer(struct ktest *t)
{
	static const char src[] = "copied";
	char dst[sizeof(src)] = {};

	KTEST_EXPECT_EQ(t, copy_from_user(dst, ktest_user_ptr(src), sizeof(src)), 0ul);
	KTEST_EXPECT_MEMEQ(t, dst, src, sizeof(src));
}

static void case_leaving_its_limit_changed(struct ktest *t)
{
	static const struct {
		const char *name;
		mm_segment_t start, inner;
		void (*run)(struct ktest *t);
		int failed; // checks the inner case fails, the runner's report included
	} cases[] = {
		{ "user limit left behind", KERNEL_DS, USER_DS, fails_inside_a_limit_section, 2 },
		{ "kernel section left open", USER_DS, KERNEL_DS, fails_inside_a_limit_section, 2 },
		{ "section closed", KERNEL_DS, USER_DS, keeps_its_section_closed, 0 },
		{ "section closed, user limit", USER_DS, KERNEL_DS, keeps_its_section_closed, 0 },
	};
	const mm_segment_t own = get_fs();

	for (const auto &c : cases) {
		const struct ktest_case inner = { "inner", c.run };
		struct ktest it = { "ktest_runner", "inner", 0, 0 };

		inner_limit = c.inner;
		set_fs(c.start);
		ktest_run_case(&it, &inner);
		const mm_segment_t after = get_fs();

		set_fs(own);
		KTEST_EXPECT_MSG(t, segment_eq(after, c.start), "%s: limit %#lx after the case",
				 c.name, after.seg);
		KTEST_EXPECT_MSG(t, it.failed == c.failed, "%s: %d failed checks", c.name, it.failed);
	}

	// The following case of the boot copies as it would have without the failed one.
	const struct ktest_case failing = { "failing", fails_inside_a_limit_section };
	const struct ktest_case copying = { "copying", copies_a_kernel_buffer };
	struct ktest first = { "ktest_runner", "failing", 0, 0 };
	struct ktest second = { "ktest_runner", "copying", 0, 0 };

	inner_limit = USER_DS;
	ktest_run_case(&first, &failing);
	ktest_run_case(&second, &copying);
	set_fs(own);
	KTEST_EXPECT_GT(t, first.failed, 0);
	KTEST_EXPECT_EQ(t, second.failed, 0);
	KTEST_EXPECT_EQ(t, second.checks, 2);
}

KTEST_SUITE(ktest_runner, KTEST_CASE(case_leaving_its_limit_changed));
