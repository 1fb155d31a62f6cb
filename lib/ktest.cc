// Runner of the in-kernel test suites. Each case is announced before it runs, so that a case that
// crashes the kernel is named by the last "[RUN]" line the QEMU runner sees.
#define KTEST_RUNNER
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/workqueue.h>
#include <norvo/console.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <asm/io.h>
#include <asm/uaccess.h>

extern "C" const struct ktest_suite __ktest_suites_start[], __ktest_suites_end[];
extern "C" const struct ktest_suite __ktest_early_suites_start[], __ktest_early_suites_end[];
extern "C" const struct ktest_big_buf __ktest_big_start[], __ktest_big_end[];

// Results of the early suites, carried into the closing line of the run.
static int ktest_early_passed, ktest_early_failed;

char *ktest_selection;

static int __init ktest_setup(char *str)
{
	ktest_selection = str;
	return 0;
}
early_param("ktest", ktest_setup);

int ktest_strcmp(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return (unsigned char)*a - (unsigned char)*b;
}

int ktest_memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[256];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	t->failed++;
	printk(KERN_ERR "ktest:     %s:%d: %s\n", file, line, msg);
}

// A selection is a comma-separated list of "suite" or "suite.case" words, or "all". Suites whose
// name begins with "crash_" end the kernel on purpose (a BUG, an oops): they run only when named.
static bool ktest_selected(const char *sel, const char *suite, const char *name)
{
	if (!sel || !*sel || !ktest_strcmp(sel, "all"))
		return strncmp(suite, "crash_", 6) != 0;
	size_t sl = strlen(suite);
	while (*sel) {
		const char *end = strchrnul(sel, ',');
		size_t len = end - sel;
		if (len == sl && !strncmp(sel, suite, sl))
			return true;
		if (name && len > sl && sel[sl] == '.' && !strncmp(sel, suite, sl) &&
		    strlen(name) == len - sl - 1 && !strncmp(sel + sl + 1, name, len - sl - 1))
			return true;
		sel = *end ? end + 1 : end;
	}
	return false;
}

bool ktest_case_selected(const char *suite, const char *name)
{
	return ktest_selection && ktest_selected(ktest_selection, suite, name);
}

static void ktest_settle_work(struct work_struct *) {}

// A case that leaves through a failed assertion skips its own clean-up, and the address limit is
// the one piece of it that would fail every later case of the boot (their user copies refused,
// or allowed where they should not be): the limit the case started with is put back, and a case
// that left it changed fails, whichever way it left.
void ktest_run_case(struct ktest *t, const struct ktest_case *c)
{
	const mm_segment_t fs = get_fs();

	c->run(t);
	if (!segment_eq(get_fs(), fs)) {
		ktest_fail(t, __FILE__, __LINE__, "left the address limit at %#lx (started with %#lx)",
			   get_fs().seg, fs.seg);
		set_fs(fs);
	}
}

// Not 0: a place that no case has reached holds 0.
unsigned long ktest_case_generation = 1;

static void ktest_run_suites(const struct ktest_suite *start, const struct ktest_suite *end,
			     const char *selection, int *passed_p, int *failed_p)
{
	int passed = 0, failed = 0;

	for (const struct ktest_suite *s = start; s < end; s++) {
		for (size_t i = 0; i < s->ncases; i++) {
			const struct ktest_case *c = &s->cases[i];
			if (!ktest_selected(selection, s->name, c->name))
				continue;
			struct ktest t = { s->name, c->name, 0, 0 };
			printk(KERN_INFO "ktest: [RUN ] %s.%s\n", s->name, c->name);
			ktest_case_generation++;
			ktest_run_case(&t, c);
			if (t.failed) {
				failed++;
				printk(KERN_ERR "ktest: [FAIL] %s.%s\n", s->name, c->name);
			} else {
				passed++;
				printk(KERN_INFO "ktest: [ OK ] %s.%s (%d checks)\n", s->name, c->name, t.checks);
			}
		}
	}
	*passed_p += passed;
	*failed_p += failed;
}

// The cases' large buffers, before any case takes a memory snapshot: a few blocks carved up in
// order, so that the run takes large blocks from the allocator rather than splitting one for
// every buffer. It comes from the DMA zone, below the image: on the smallest machine the normal
// zone holds little more than its watermarks once the image is loaded.
static unsigned long ktest_big_span(const struct ktest_big_buf *b)
{
	unsigned long size = b->size;

	return PAGE_ALIGN(size);
}

// Carved from blocks of at most half the largest order: an exact allocation of a size just past a
// power of two takes the next order's whole block first, which the smallest machine lacks.
#define KTEST_BIG_CHUNK (PAGE_SIZE << (MAX_ORDER - 2))

static bool ktest_big_buffers(void)
{
	const struct ktest_big_buf *b = __ktest_big_start;

	while (b < __ktest_big_end) {
		const struct ktest_big_buf *first = b;
		unsigned long total = ktest_big_span(b++);
		char *area;

		while (b < __ktest_big_end && total + ktest_big_span(b) <= KTEST_BIG_CHUNK)
			total += ktest_big_span(b++);
		area = (char *)alloc_pages_exact(total, GFP_KERNEL | __GFP_DMA | __GFP_ZERO);
		if (!area) {
			printk(KERN_ERR "ktest: no memory for the cases' buffers of %lu bytes\n", total);
			return false;
		}
		for (; first < b; first++) {
			*first->area = area;
			area += ktest_big_span(first);
		}
	}
	return true;
}

int ktest_run_selected(const char *selection)
{
	int passed = ktest_early_passed, failed = ktest_early_failed;
	int cpu;

	if (!ktest_big_buffers()) {
		printk(KERN_NOTICE "%d passed, %d failed\n", passed, failed + 1);
		return failed + 1;
	}

	// Cases use the boot CPU's run queue and per-CPU data across sleeps: the runner stays there,
	// where start-up began it and the other CPUs' ticks would otherwise balance it away from.
	set_cpus_allowed_ptr(current, cpumask_of(0));
	// Ports found at start-up (the i8042's) are probed from the long work queue, and a probe that
	// fails takes its devices away again: done before the first case, so that no memory snapshot
	// sees them go.
	flush_workqueue(system_long_wq);
	// The periodic work of the allocators starts once the tick runs, and the first item a CPU's
	// pool takes makes it create its spare worker (a thread, its stack and records): done here,
	// so that no case's memory snapshot sees that thread appear. Every CPU's pool: on the other
	// CPUs the first item is periodic work due about two seconds into the run, in the middle of
	// whichever case runs then.
	for_each_online_cpu(cpu) {
		struct work_struct settle;

		INIT_WORK_ONSTACK(&settle, ktest_settle_work);
		schedule_work_on(cpu, &settle);
		flush_work(&settle);
		destroy_work_on_stack(&settle);
	}

	ktest_run_suites(__ktest_suites_start, __ktest_suites_end, selection, &passed, &failed);
	printk(KERN_NOTICE "%d passed, %d failed\n", passed, failed);
	return failed;
}

void ktest_run_early_suites(void)
{
	if (!ktest_selection)
		return;
	ktest_run_suites(__ktest_early_suites_start, __ktest_early_suites_end, ktest_selection,
			 &ktest_early_passed, &ktest_early_failed);
}

// QEMU's isa-debug-exit device at port 0xf4 ends the emulator with status (value << 1) | 1.
void ktest_exit_qemu(int status)
{
	outl(status, 0xf4);
}

// Without "ktest=" the test image starts its first program as the plain image does.
void ktest_main(void)
{
	if (!ktest_selection)
		return;
	int failed = ktest_run_selected(ktest_selection);
	// A record whose printing fell to another CPU (which held the console lock when it was
	// stored) may still be on its way: the emulator's end would cut it off. Taking the lock
	// waits for that CPU, and releasing it prints whatever is left.
	console_lock();
	console_unlock();
	ktest_exit_qemu(failed ? 1 : 0);
}
