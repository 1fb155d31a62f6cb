// The CMOS address space of AML: refusals that touch no byte, accesses as wide as asked and
// wrapping within the 256-byte index, and writes that reach the clock's RAM.
#include <norvo/ktest.h>
#include <acpi/acpixf.h>
#include <asm/mc146818rtc.h>
#include "internal.h"

// A byte of CMOS RAM no firmware of this machine keeps anything in.
#define SCRATCH 0x7e

static void refusals_touch_nothing(struct ktest *t)
{
	static const struct {
		u32 function;
		u64 address;
		bool null_value;
	} cases[] = {
		{ ACPI_WRITE, SCRATCH, true },
		{ ACPI_WRITE, 0x100, false },
		{ ACPI_WRITE, 0x1000000007eULL, false },
		{ 2, SCRATCH, false },
	};
	unsigned char old = rtc_cmos_read(SCRATCH);

	for (const auto &c : cases) {
		u64 v = (u8)~old;

		KTEST_EXPECT_EQ(t, acpi_cmos_rtc_space_handler(c.function, c.address, 8,
							       c.null_value ? NULL : &v, NULL, NULL),
				AE_BAD_PARAMETER);
		KTEST_EXPECT_EQ(t, rtc_cmos_read(SCRATCH), old);
	}
}

static void accesses_are_whole_bytes(struct ktest *t)
{
	unsigned char old = rtc_cmos_read(SCRATCH), next = rtc_cmos_read(SCRATCH + 1);
	u64 v = 0x5a;

	// One bit still moves the whole byte, and only it.
	KTEST_EXPECT_EQ(t, acpi_cmos_rtc_space_handler(ACPI_WRITE, SCRATCH, 1, &v, NULL, NULL), AE_OK);
	KTEST_EXPECT_EQ(t, rtc_cmos_read(SCRATCH), 0x5a);
	KTEST_EXPECT_EQ(t, rtc_cmos_read(SCRATCH + 1), next);
	v = ~0ULL;
	KTEST_EXPECT_EQ(t, acpi_cmos_rtc_space_handler(ACPI_READ, SCRATCH, 1, &v, NULL, NULL), AE_OK);
	KTEST_EXPECT_EQ(t, v, 0xffffffffffffff5aULL);
	// Sixteen bits at the last index: that byte, then index 0 (the clock's seconds, in BCD).
	v = 0;
	KTEST_EXPECT_EQ(t, acpi_cmos_rtc_space_handler(ACPI_READ, 0xff, 16, &v, NULL, NULL), AE_OK);
	KTEST_EXPECT_EQ(t, (unsigned)(v & 0xff), (unsigned)rtc_cmos_read(0xff));
	KTEST_EXPECT_LE(t, (unsigned)(v >> 8), 0x59u);
	KTEST_EXPECT_EQ(t, v >> 16, 0ULL);
	v = old;
	acpi_cmos_rtc_space_handler(ACPI_WRITE, SCRATCH, 8, &v, NULL, NULL);
	KTEST_EXPECT_EQ(t, rtc_cmos_read(SCRATCH), old);
}

KTEST_SUITE(acpi_cmos_rtc, KTEST_CASE(refusals_touch_nothing), KTEST_CASE(accesses_are_whole_bytes));
