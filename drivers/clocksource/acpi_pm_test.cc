// The ACPI PM timer's checks with fake counters: the monotonicity rounds (a wrap passes, a step
// back or a stuck counter fails), the rate against the PIT (a timer 10% fast fails), and the
// slow-read workaround for chipsets with the latch bug.
#include <norvo/ktest.h>
#include <norvo/clocksource.h>
#include <norvo/acpi_pmtmr.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>
#include <norvo/kstrtox.h>
#include <asm/io.h>

// The PM timer of QEMU's PIIX4 (base 0x600 set by the firmware).
#define QEMU_PMTMR_PORT 0x608

static struct {
	const u32 *seq;
	int n, i;
} fake_seq;

static cycle_t fake_seq_read(struct clocksource *)
{
	u32 v = fake_seq.seq[fake_seq.i];

	if (fake_seq.i < fake_seq.n - 1)
		fake_seq.i++;
	return v;
}

// A counter that advances by 0x100 a read from just before its wrap.
static u32 wrapping_value;

static cycle_t fake_wrapping_read(struct clocksource *)
{
	wrapping_value = (wrapping_value + 0x100) & ACPI_PM_MASK;
	return wrapping_value;
}

// The real timer, counting 10% fast from where the test started it.
static u32 fast_base;

static cycle_t fake_fast_read(struct clocksource *)
{
	u32 real = inl(QEMU_PMTMR_PORT) & ACPI_PM_MASK;

	return (fast_base + ((real - fast_base) & ACPI_PM_MASK) * 11 / 10) & ACPI_PM_MASK;
}

struct pm_fixture {
	cycle_t (*read)(struct clocksource *);
	int rating;
	u32 port;
	struct ktest_log log;
};

static void pm_enter(struct pm_fixture *f, cycle_t (*read)(struct clocksource *))
{
	f->read = clocksource_acpi_pm.read;
	f->rating = clocksource_acpi_pm.rating;
	f->port = pmtmr_ioport;
	clocksource_acpi_pm.read = read;
	ktest_log_start(&f->log);
}

static void pm_leave(struct pm_fixture *f)
{
	clocksource_acpi_pm.read = f->read;
	clocksource_acpi_pm.rating = f->rating;
	pmtmr_ioport = f->port;
}

// The first record since entering that contains text, copied to out.
static bool pm_logged(struct pm_fixture *f, const char *text, char *out, size_t size)
{
	struct ktest_log r = f->log;

	while (ktest_log_next(&r, out, size))
		if (strstr(out, text))
			return true;
	return false;
}

static void monotonicity_rounds(struct ktest *t)
{
	struct pm_fixture f;
	char line[128];

	pm_enter(&f, fake_wrapping_read);
	wrapping_value = 0xfff000;
	KTEST_EXPECT_EQ(t, acpi_pm_check_monotonic(), 0);
	// It went through the wrap: 10 rounds of at least two reads.
	KTEST_EXPECT_LT(t, wrapping_value, 0xfff000);

	static const u32 back[] = { 0x800000, 0x800000, 0x7ffff0 };
	fake_seq = { back, 3, 0 };
	clocksource_acpi_pm.read = fake_seq_read;
	pmtmr_ioport = QEMU_PMTMR_PORT;
	KTEST_EXPECT_EQ(t, acpi_pm_verify(), -EINVAL);
	KTEST_EXPECT_EQ(t, pmtmr_ioport, 0);
	KTEST_EXPECT(t, pm_logged(&f, "PM-Timer had inconsistent results: 0x800000, 0x7ffff0 - aborting.", line, sizeof(line)));

	static const u32 stuck[] = { 0x123 };
	fake_seq = { stuck, 1, 0 };
	pmtmr_ioport = QEMU_PMTMR_PORT;
	KTEST_EXPECT_EQ(t, acpi_pm_verify(), -ENODEV);
	KTEST_EXPECT_EQ(t, pmtmr_ioport, 0);
	KTEST_EXPECT(t, pm_logged(&f, "PM-Timer failed consistency check  (0x123) - aborting.", line, sizeof(line)));
	pm_leave(&f);
}

// 10% fast is outside the 5% window whatever the moment of the reads.
static void rate_against_the_pit(struct ktest *t)
{
	struct pm_fixture f;
	char line[128];
	unsigned long flags;
	unsigned int percent;

	pm_enter(&f, fake_fast_read);
	fast_base = inl(QEMU_PMTMR_PORT) & ACPI_PM_MASK;
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, verify_pmtmr_rate(), -1);
	local_irq_restore(flags);
	KTEST_ASSERT(t, pm_logged(&f, "PM-Timer running at invalid rate: ", line, sizeof(line)));
	char *p = strstr(line, "rate: ") + 6, *end = strstr(p, "% of normal - aborting.");
	KTEST_ASSERT(t, end != NULL);
	*end = 0;
	KTEST_ASSERT(t, kstrtouint(p, 10, &percent) == 0);
	// About 110: the reads against the PIT can come a little early or late on a loaded host
	// (107 seen), never into the 5% window.
	KTEST_EXPECT_GE(t, percent, 106);
	pm_leave(&f);
}

static void slow_read_workaround(struct ktest *t)
{
	struct pm_fixture f;
	char line[256];
	int good = acpi_pm_good;

	pm_enter(&f, clocksource_acpi_pm.read);
	cycle_t (*fast)(struct clocksource *) = clocksource_acpi_pm.read;
	acpi_pm_good = 1;
	acpi_pm_check_blacklist(2);
	acpi_pm_check_graylist();
	KTEST_EXPECT_EQ(t, clocksource_acpi_pm.rating, 200);
	KTEST_EXPECT(t, clocksource_acpi_pm.read == fast);

	acpi_pm_good = 0;
	acpi_pm_check_blacklist(3);
	KTEST_EXPECT_EQ(t, clocksource_acpi_pm.rating, 200);
	acpi_pm_check_blacklist(2);
	KTEST_EXPECT_EQ(t, clocksource_acpi_pm.rating, 120);
	KTEST_EXPECT(t, clocksource_acpi_pm.read != fast);
	KTEST_EXPECT(t, pm_logged(&f, "* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,", line, sizeof(line)));
	clocksource_acpi_pm.rating = 200;
	acpi_pm_check_graylist();
	KTEST_EXPECT_EQ(t, clocksource_acpi_pm.rating, 120);
	KTEST_EXPECT(t, pm_logged(&f, "please use \"acpi_pm_good\" to disable the workaround", line, sizeof(line)));

	// The verified read agrees with the counter.
	pmtmr_ioport = QEMU_PMTMR_PORT;
	u32 a = acpi_pm_read_verified(), b = inl(QEMU_PMTMR_PORT) & ACPI_PM_MASK;
	KTEST_EXPECT_LT(t, (b - a) & ACPI_PM_MASK, 0x100000);
	acpi_pm_good = good;
	pm_leave(&f);
}

KTEST_SUITE(acpi_pm, KTEST_CASE(monotonicity_rounds), KTEST_CASE(rate_against_the_pit),
	    KTEST_CASE(slow_read_workaround));
