// The HPET as start-up left it (clock source, tick device, the block's reservation for
// /dev/hpet), the comparator's minimum distance on a fixture block, and the RTC emulation's
// choice of interrupts per step.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/clockchips.h>
#include <norvo/clocksource.h>
#include <norvo/hpet.h>
#include <norvo/rtc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/mc146818rtc.h>
#include "hpet_internal.h"

// Every machine the suites boot has QEMU's HPET: three timers, legacy-replacement capable.
static void started_as_tick_and_clock(struct ktest *t)
{
	struct ktest_log log;

	KTEST_ASSERT(t, is_hpet_enabled());
	KTEST_ASSERT(t, hpet_virt_address);
	u32 period = readl((u8 __iomem *)hpet_virt_address + HPET_PERIOD);
	u32 cfg = readl((u8 __iomem *)hpet_virt_address + HPET_CFG);

	KTEST_EXPECT_EQ(t, hpet_freq, (unsigned long)(FSEC_PER_SEC / period));
	KTEST_EXPECT_EQ(t, cfg & (HPET_CFG_ENABLE | HPET_CFG_LEGACY),
			(u32)(HPET_CFG_ENABLE | HPET_CFG_LEGACY));
	KTEST_EXPECT_EQ(t, global_clock_event, &hpet_clockevent);
	KTEST_EXPECT_STREQ(t, hpet_clockevent.name, "hpet");
	KTEST_EXPECT_EQ(t, hpet_clockevent.rating, 50);
	KTEST_EXPECT_EQ(t, hpet_clockevent.min_delta_ticks, 192ul);
	KTEST_EXPECT_EQ(t, hpet_clockevent.max_delta_ticks, 0x7FFFFFFFul);
	KTEST_EXPECT_STREQ(t, clocksource_hpet.name, "hpet");
	KTEST_EXPECT_EQ(t, clocksource_hpet.rating, 250);

	// The counter counts: two reads a few hundred instructions apart differ.
	u32 a = readl((u8 __iomem *)hpet_virt_address + HPET_COUNTER), b = a;
	for (int i = 0; i < 100000 && b == a; i++)
		b = readl((u8 __iomem *)hpet_virt_address + HPET_COUNTER);
	KTEST_EXPECT_NE(t, a, b);

	ktest_log_rewind(&log);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ACPI: HPET id: 0x8086a201 base: 0xfed00000"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "hpet0: at MMIO 0xfed00000, IRQs 2, 8, 0"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "hpet0: 3 comparators, 64-bit 100.000000 MHz counter"),
			1);
}

// A comparator needs 128 ticks of lead over the counter; the written value wraps as the
// counter does.
static void comparator_minimum_distance(struct ktest *t)
{
	static u32 regs[HPET_MMAP_SIZE / 4];
	static const struct {
		u32 counter;
		unsigned long delta;
		int ret;
	} cases[] = {
		{ 1000, 127, -ETIME },
		{ 1000, 128, 0 },
		{ 1000, 0, -ETIME },
		{ 0xFFFFFFF0u, 0x100, 0 },  // past the wrap
		{ 0xFFFFFFF0u, 0x70, -ETIME },
		{ 5, 0x7FFFFFFF, 0 },
	};

	for (const auto &c : cases) {
		memset(regs, 0, sizeof(regs));
		regs[HPET_COUNTER / 4] = c.counter;
		KTEST_EXPECT_MSG(t, __hpet_next_event((void __iomem *)regs, c.delta, 1) == c.ret,
				 "counter %#x delta %#lx", c.counter, c.delta);
		KTEST_EXPECT_EQ(t, regs[HPET_Tn_CMP(1) / 4], (u32)(c.counter + c.delta));
		KTEST_EXPECT_EQ(t, regs[HPET_Tn_CMP(0) / 4], 0u);
	}
}

// The interrupts a run of 1/64 s steps raises, from the interrupts asked for.
static void rtc_emulation_steps(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags, pie_limit;
		struct hpet_rtc_time alarm;
		struct hpet_rtc_time now[6];
		unsigned long want[6];
	} cases[] = {
		{ "16 Hz periodic: every fourth step", RTC_PIE, 4, {},
		  {},
		  { 0, 0, 0, RTC_PF, 0, 0 } },
		{ "1024 Hz periodic: every step", RTC_PIE, 0, {},
		  {},
		  { RTC_PF, RTC_PF, RTC_PF, RTC_PF, RTC_PF, RTC_PF } },
		{ "update: none for the first step, then each new second", RTC_UIE, 0, {},
		  { { 10, 0, 0 }, { 10, 0, 0 }, { 11, 0, 0 }, { 11, 0, 0 }, { 12, 0, 0 }, { 12, 0, 0 } },
		  { 0, 0, RTC_UF, 0, RTC_UF, 0 } },
		{ "alarm: at the time of day only", RTC_AIE, 0, { 30, 15, 9 },
		  { { 29, 15, 9 }, { 30, 15, 9 }, { 30, 15, 8 }, { 30, 16, 9 }, { 30, 15, 9 }, { 31, 15, 9 } },
		  { 0, RTC_AF, 0, 0, RTC_AF, 0 } },
		{ "nothing asked: nothing raised", 0, 0, { 10, 0, 0 },
		  { { 10, 0, 0 }, { 11, 0, 0 } },
		  {} },
	};

	for (const auto &c : cases) {
		struct hpet_rtc_state st = {};

		st.flags = c.flags;
		st.pie_limit = c.pie_limit;
		st.prev_update_sec = -1;
		st.alarm = c.alarm;
		for (int i = 0; i < 6; i++)
			KTEST_EXPECT_MSG(t, hpet_rtc_step_flags(&st, &c.now[i]) == c.want[i],
					 "%s: step %d", c.what, i);
	}
}

KTEST_SUITE(x86_hpet,
	    KTEST_CASE(started_as_tick_and_clock),
	    KTEST_CASE(comparator_minimum_distance),
	    KTEST_CASE(rtc_emulation_steps));
