// Tests of the delay arithmetic: how many loops a wait becomes, observed through a recording
// delay routine put in place of the real one (no timing is measured), and the switch to TSC
// delays.
#include <norvo/ktest.h>
#include <norvo/delay.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/timex.h>

static struct {
	unsigned long calls;
	unsigned long long total;
} recorded;

static void record_delay(unsigned long loops)
{
	recorded.calls++;
	recorded.total += loops;
}

// Runs the delay code with the recorder and a given loops_per_jiffy, then restores both.
struct delay_fixture {
	void (*saved_fn)(unsigned long);
	unsigned long saved_lpj;
};

static void fixture_begin(struct delay_fixture *f, unsigned long lpj)
{
	f->saved_fn = delay_fn;
	f->saved_lpj = boot_cpu_data.loops_per_jiffy;
	delay_fn = record_delay;
	boot_cpu_data.loops_per_jiffy = lpj;
	recorded.calls = 0;
	recorded.total = 0;
}

static void fixture_end(struct delay_fixture *f)
{
	delay_fn = f->saved_fn;
	boot_cpu_data.loops_per_jiffy = f->saved_lpj;
}

enum delay_kind { D_UDELAY, D_NDELAY, D_CONST };

static void run_delay(enum delay_kind kind, unsigned long arg)
{
	switch (kind) {
	case D_UDELAY:
		__udelay(arg);
		break;
	case D_NDELAY:
		__ndelay(arg);
		break;
	case D_CONST:
		__const_udelay(arg);
		break;
	}
}

// Loops = high word of (xloops * 4) * (lpj * 62), plus one: 62/62.5 of the nominal count.
static void loop_counts(struct ktest *t)
{
	static const struct {
		enum delay_kind kind;
		unsigned long lpj, arg, loops;
	} cases[] = {
		{ D_UDELAY, 4000000, 1, 993 },
		{ D_UDELAY, 4000000, 10, 9921 },
		{ D_UDELAY, 4000000, 1000, 992008 },
		{ D_UDELAY, 4000000, 20000, 19840152 },
		{ D_UDELAY, 12000000, 1, 2977 },
		{ D_UDELAY, 12000000, 1000, 2976023 },
		{ D_UDELAY, 4096, 1000, 1016 },
		{ D_UDELAY, 4000000, 0, 1 },
		{ D_UDELAY, 0, 1000, 1 },
		{ D_NDELAY, 4000000, 1, 2 },
		{ D_NDELAY, 4000000, 1000, 1155 },
		{ D_NDELAY, 4000000, 20000, 23097 },
		{ D_NDELAY, 12000000, 100, 347 },
		{ D_CONST, 4000000, 1000 * 0x10C7, 992008 },
		{ D_CONST, 4000000, 0, 1 },
	};
	struct delay_fixture f;

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		fixture_begin(&f, cases[i].lpj);
		run_delay(cases[i].kind, cases[i].arg);
		fixture_end(&f);
		KTEST_EXPECT_EQ(t, recorded.calls, 1);
		KTEST_EXPECT_EQ(t, recorded.total, cases[i].loops);
	}
}

// The macros fold constants at compile time but must come to the same count as the functions.
static void macros_match_functions(struct ktest *t)
{
	volatile unsigned long runtime_us = 750, runtime_ns = 750;
	unsigned long long want_u, want_n;
	struct delay_fixture f;

	fixture_begin(&f, 4000000);
	__udelay(750);
	want_u = recorded.total;
	recorded.total = 0;
	udelay(750);
	KTEST_EXPECT_EQ(t, recorded.total, want_u);
	recorded.total = 0;
	udelay(runtime_us);
	KTEST_EXPECT_EQ(t, recorded.total, want_u);

	recorded.total = 0;
	__ndelay(750);
	want_n = recorded.total;
	recorded.total = 0;
	ndelay(750);
	KTEST_EXPECT_EQ(t, recorded.total, want_n);
	recorded.total = 0;
	ndelay(runtime_ns);
	KTEST_EXPECT_EQ(t, recorded.total, want_n);

	recorded.total = 0;
	recorded.calls = 0;
	mdelay(7);
	KTEST_EXPECT_EQ(t, recorded.calls, 7);
	KTEST_EXPECT_EQ(t, recorded.total, 7ULL * 992008);
	fixture_end(&f);
}

// A long wait must come out at least as long as asked (62/62.5 of nominal, the scaling every
// delay has) and no longer than its multiplier's rounding makes it; 32-bit products of the
// argument would make it a fraction.
static void long_waits_stay_long(struct ktest *t)
{
	static const struct {
		enum delay_kind kind;
		unsigned long arg;
		unsigned long long units_per_s;	// of arg
		unsigned long long mult;	// xloops per unit of arg
	} cases[] = {
		{ D_UDELAY, 250000, 1000000, UDELAY_MULT },
		{ D_UDELAY, 300000, 1000000, UDELAY_MULT },
		{ D_UDELAY, 1000000, 1000000, UDELAY_MULT },
		{ D_UDELAY, 2000000, 1000000, UDELAY_MULT },
		{ D_NDELAY, 215000000, 1000000000, NDELAY_MULT },
		{ D_NDELAY, 3000000000UL, 1000000000, NDELAY_MULT },
		{ D_CONST, 0x40000000, 1ULL << 32, 1 },
		{ D_CONST, 0xFFFFFFFF, 1ULL << 32, 1 },
	};
	const unsigned long lpj = 4000000;
	// Loops per second: HZ 250 as 62 * 4.
	const unsigned long long per_s = lpj * 248ULL;
	struct delay_fixture f;

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned long long nominal = cases[i].arg * per_s / cases[i].units_per_s;
		unsigned long long rounded = (cases[i].arg * cases[i].mult * per_s) >> 32;

		fixture_begin(&f, lpj);
		run_delay(cases[i].kind, cases[i].arg);
		fixture_end(&f);
		KTEST_EXPECT_GE(t, recorded.total, nominal);
		// Each piece adds one loop.
		KTEST_EXPECT_LE(t, recorded.total, rounded + recorded.calls);
	}
}

static void tsc_delay_switch(struct ktest *t)
{
	void (*saved)(unsigned long) = delay_fn;
	unsigned long v1 = 0, v2 = 0;

	delay_fn = delay_loop;
	KTEST_EXPECT_EQ(t, read_current_timer(&v1), -1);

	use_tsc_delay();
	KTEST_EXPECT(t, delay_fn == delay_tsc);
	KTEST_EXPECT_EQ(t, read_current_timer(&v1), 0);
	// The TSC delay counts TSC cycles: it may not return before that many have passed.
	u32 start = (u32)rdtsc();
	__delay(200000);
	u32 waited = (u32)rdtsc() - start;
	KTEST_EXPECT_EQ(t, read_current_timer(&v2), 0);
	KTEST_EXPECT_GE(t, waited, 200000);
	KTEST_EXPECT_GE(t, (u32)(v2 - v1), 200000);

	delay_fn = saved;
}

KTEST_SUITE(delay,
	    KTEST_CASE(loop_counts),
	    KTEST_CASE(macros_match_functions),
	    KTEST_CASE(long_waits_stay_long),
	    KTEST_CASE(tsc_delay_switch));
