// The in-kernel test framework: suites of cases in the ".ktest.suites" section, run by the test
// image for the suites named by "ktest=" ("all" by default).
//
// A case gets a ktest context and reports through the KTEST_* checks; a failed check prints its
// place and values and marks the case failed. KTEST_ASSERT_* also leave the case.
#pragma once
#include <norvo/kernel.h>
#include <norvo/printk.h>

struct ktest {
	const char *suite;
	const char *name;
	int failed;
	int checks;
};

struct ktest_case {
	const char *name;
	void (*run)(struct ktest *t);
};

struct ktest_suite {
	const char *name;
	const struct ktest_case *cases;
	size_t ncases;
};

#define KTEST_CASE(fn) { #fn, fn }

// A case's large static buffer, kept out of the test image so that the image still leaves the
// smallest machine's normal zone room to allocate from. Before the first suite runs, the runner
// makes one zeroed allocation for all of them (the DMA zone's pages; linear addresses, as the
// image's own data has) and gives each buffer its own page-aligned part, once for the whole run:
// a single large block is taken, so the allocator's own cases still find the free blocks they
// count on. Declared inside the case, used
// as the array it names; not for early suites, which run before the allocator.
struct ktest_big_buf {
	void **area;
	unsigned long size;
};
#define KTEST_BIG(type, name, n)                                                                    \
	static type(*name##_area)[n];                                                               \
	static const struct ktest_big_buf __ktest_big_##name __used __section(".ktest.big")       \
		__aligned(4) = { (void **)&name##_area, sizeof(type[n]) };                           \
	type(&name)[n] = *name##_area
// The same for a buffer that a file's helpers and callbacks share: at file scope, `name` points
// to the first of n elements (an object's fields are reached through it with ->).
#define KTEST_BIG_STATIC(type, name, n)                                                             \
	static type *name;                                                                          \
	static const struct ktest_big_buf __ktest_big_##name __used __section(".ktest.big")       \
		__aligned(4) = { (void **)&name, sizeof(type[n]) }

// A suite that must run before memory set-up hands boot memory to the page allocator (tests of
// the boot allocator itself). Its cases are announced and counted like the others.
#define KTEST_EARLY_SUITE(sname, ...)                                                        \
	static const struct ktest_case __ktest_cases_##sname[] = { __VA_ARGS__ };              \
	static const struct ktest_suite __ktest_suite_##sname __used                           \
		__section(".ktest.early_suites") __aligned(4) = { #sname, __ktest_cases_##sname,  \
								  ARRAY_SIZE(__ktest_cases_##sname) }

#define KTEST_SUITE(sname, ...)                                                              \
	static const struct ktest_case __ktest_cases_##sname[] = { __VA_ARGS__ };              \
	static const struct ktest_suite __ktest_suite_##sname __used                           \
		__section(".ktest.suites") __aligned(4) = { #sname, __ktest_cases_##sname,        \
							    ARRAY_SIZE(__ktest_cases_##sname) }

extern "C" {
// Counts the cases the runner has started (nested runs of ktest_run_case not included): what a
// case keeps for itself alone is told apart by it.
extern unsigned long ktest_case_generation;
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
// Runs the suites selected by the "ktest=" parameter; returns the number of failed cases.
int ktest_run_selected(const char *selection);
// Runs one case as the runner does, with the checks the runner makes after every case; the
// result is in t. Prints no result line: for tests of the runner itself.
void ktest_run_case(struct ktest *t, const struct ktest_case *c);
// Ends the QEMU run with a status (isa-debug-exit); returns only if that device is absent.
void ktest_exit_qemu(int status);
extern char *ktest_selection;
// Whether this run will run the case: for a case that must set something up at start-up, while
// memory is as start-up leaves it, and only in the runs that need it.
bool ktest_case_selected(const char *suite, const char *name);
// Present only in the test image, so weak references outside the runner that defines them: the
// plain image links without them and its callers see a null address.
#ifdef KTEST_RUNNER
void ktest_main(void);
void ktest_run_early_suites(void);
#else
// Runs the selected suites and ends the QEMU run.
void ktest_main(void) __weak;
// Runs the selected early suites; called by memory set-up.
void ktest_run_early_suites(void) __weak;
#endif
}

#define KTEST_EXPECT(t, cond)                                                   \
	do {                                                                    \
		(t)->checks++;                                                  \
		if (!(cond))                                                    \
			ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond); \
	} while (0)

// A check that names its own failure: for table cases, where the line alone does not say which.
#define KTEST_EXPECT_MSG(t, cond, ...)                                         \
	do {                                                                    \
		(t)->checks++;                                                  \
		if (!(cond))                                                    \
			ktest_fail(t, __FILE__, __LINE__, __VA_ARGS__);         \
	} while (0)

#define KTEST_EXPECT_OP(t, a, op, b)                                                        \
	do {                                                                                \
		long long __a = (long long)(a), __b = (long long)(b);                       \
		(t)->checks++;                                                              \
		if (!(__a op __b))                                                          \
			ktest_fail(t, __FILE__, __LINE__, "expected %s " #op " %s (%lld vs %lld)", \
				   #a, #b, __a, __b);                                         \
	} while (0)

#define KTEST_EXPECT_EQ(t, a, b) KTEST_EXPECT_OP(t, a, ==, b)
#define KTEST_EXPECT_NE(t, a, b) KTEST_EXPECT_OP(t, a, !=, b)
#define KTEST_EXPECT_LT(t, a, b) KTEST_EXPECT_OP(t, a, <, b)
#define KTEST_EXPECT_LE(t, a, b) KTEST_EXPECT_OP(t, a, <=, b)
#define KTEST_EXPECT_GT(t, a, b) KTEST_EXPECT_OP(t, a, >, b)
#define KTEST_EXPECT_GE(t, a, b) KTEST_EXPECT_OP(t, a, >=, b)

#define KTEST_EXPECT_STREQ(t, a, b)                                                              \
	do {                                                                                     \
		const char *__a = (a), *__b = (b);                                               \
		(t)->checks++;                                                                   \
		if (!__a || !__b || ktest_strcmp(__a, __b))                                      \
			ktest_fail(t, __FILE__, __LINE__, "expected %s == %s (\"%s\" vs \"%s\")", \
				   #a, #b, __a ? __a : "(null)", __b ? __b : "(null)");            \
	} while (0)

#define KTEST_EXPECT_MEMEQ(t, a, b, n)                                                           \
	do {                                                                                     \
		(t)->checks++;                                                                   \
		if (ktest_memcmp((a), (b), (n)))                                                 \
			ktest_fail(t, __FILE__, __LINE__, "expected %zu bytes of %s == %s",      \
				   (size_t)(n), #a, #b);                                           \
	} while (0)

#define KTEST_ASSERT(t, cond)                                                   \
	do {                                                                    \
		(t)->checks++;                                                  \
		if (!(cond)) {                                                  \
			ktest_fail(t, __FILE__, __LINE__, "assertion %s", #cond); \
			return;                                                 \
		}                                                               \
	} while (0)

// Waits until cond holds, for what the host does when it reads a line of this machine's log (a
// monitor command: a card added, a button pressed). Under instruction counting an idle machine's
// clock runs ahead of the host's by any amount, so no bound counted in the guest's time fits a
// busy host: the run's own time-out ends a wait that never ends, and the missing line says why.
#define KTEST_WAIT_FOR_HOST(cond)                                               \
	do {                                                                    \
		while (!(cond))                                                 \
			msleep(100);                                            \
	} while (0)

// A case that provokes a fault report on purpose (a warning, a "BUG:" line) brackets it with these
// markers; the QEMU runner accepts fault reports only between them.
#define KTEST_FAULT_BEGIN(t) printk("ktest: <<< expected fault report\n")
#define KTEST_FAULT_END(t) printk("ktest: >>> end of expected fault report\n")

extern "C" {
// Private copies so that tests of the string primitives do not judge them with themselves.
int ktest_strcmp(const char *a, const char *b);
int ktest_memcmp(const void *a, const void *b, size_t n);
}

#ifndef KTEST_RUNNER
// Memory set-up's hook for the early suites: nothing in the plain image.
static inline void ktest_run_early(void)
{
	if (ktest_run_early_suites)
		ktest_run_early_suites();
}
#endif
