// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz read from one I/O port,
// registered as the "acpi_pm" clock source once it has shown that it counts forward at the
// right rate.
//
// pmtmr_ioport comes from the firmware's FADT at start-up; "pmtmr=" overrides it. The timer is
// a single port read: no lock.
#include <norvo/clocksource.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/kstrtox.h>
#include <norvo/delay.h>
#include <norvo/acpi_pmtmr.h>
#include <asm/i8253.h>
#include <asm/io.h>

u32 pmtmr_ioport;
int acpi_pm_good;

static inline u32 read_pmtmr(void)
{
	return inl(pmtmr_ioport) & ACPI_PM_MASK;
}

// For chipsets whose counter is not latched: a read may catch the bits in transition. Three
// reads in order are believed only when the middle one lies between its neighbours.
u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while (unlikely((v1 > v2 && v1 < v3) || (v2 > v3 && v1 < v3) || (v1 > v2 && v2 > v3)));
	return v2;
}

static cycle_t acpi_pm_read(struct clocksource *)
{
	return (cycle_t)read_pmtmr();
}

static cycle_t acpi_pm_read_slow(struct clocksource *)
{
	return (cycle_t)acpi_pm_read_verified();
}

struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = (cycle_t)ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CS_CONTINUOUS,
};

// A chipset with the latch bug: the verified read, at a rating below the TSC's fallbacks.
void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

// The PCI fixups for the affected chipsets (PIIX4 before revision 3; ICH4 and the ServerWorks
// south bridge, which may have the bug) call acpi_pm_check_blacklist / acpi_pm_check_graylist
// once the PCI layer exists.
void acpi_pm_check_blacklist(unsigned int revision)
{
	if (acpi_pm_good)
		return;
	if (revision < 3) {
		printk(KERN_WARNING "* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
				    "* this clock source is slow. Consider trying other clock sources\n");
		acpi_pm_need_workaround();
	}
}

void acpi_pm_check_graylist(void)
{
	if (acpi_pm_good)
		return;
	printk(KERN_WARNING "* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
			    "* this clock source is slow. If you are sure your timer does not have\n"
			    "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	acpi_pm_need_workaround();
}

// PIT channel 2 in mode 0 counts 30 ms (35,795 input cycles) while the PM timer runs.
#define PMTMR_CALIBRATE_LATCH 35795
#define PMTMR_EXPECTED_RATE \
	((PMTMR_CALIBRATE_LATCH * (PMTMR_TICKS_PER_SEC >> 10)) / (PIT_TICK_RATE >> 10))

int verify_pmtmr_rate(void)
{
	cycle_t value1, value2;
	unsigned long delta;

	// Gate of channel 2 on, speaker off; channel 2 in mode 0 with the count.
	outb((inb(0x61) & ~0x03) | 0x01, 0x61);
	outb(0xb0, PIT_MODE);
	outb_p(PMTMR_CALIBRATE_LATCH & 0xff, PIT_CH2);
	outb_p(PMTMR_CALIBRATE_LATCH >> 8, PIT_CH2);

	value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
	while ((inb_p(0x61) & 0x20) == 0)
		continue;
	value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
	delta = (unsigned long)((value2 - value1) & ACPI_PM_MASK);

	// Within 5% of the expected count.
	if (delta < (PMTMR_EXPECTED_RATE * 19) / 20 || delta > (PMTMR_EXPECTED_RATE * 21) / 20) {
		printk(KERN_INFO "PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
		       100UL * delta / PMTMR_EXPECTED_RATE);
		return -1;
	}
	return 0;
}

#define ACPI_PM_MONOTONICITY_CHECKS 10
#define ACPI_PM_READ_CHECKS 10000

// The timer moves and never steps back, except across its wrap: ten rounds, each after a
// longer pause. 0, -ENODEV (it does not move) or -EINVAL (it went back).
int acpi_pm_check_monotonic(void)
{
	cycle_t value1, value2;
	unsigned int i, j;

	for (j = 0; j < ACPI_PM_MONOTONICITY_CHECKS; j++) {
		udelay(100 * j);
		value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		for (i = 0; i < ACPI_PM_READ_CHECKS; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < value1 && value2 < 0xFFF)
				break;
			printk(KERN_INFO "PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
			       value1, value2);
			return -EINVAL;
		}
		if (i == ACPI_PM_READ_CHECKS) {
			printk(KERN_INFO "PM-Timer failed consistency check  (%#llx) - aborting.\n",
			       value1);
			return -ENODEV;
		}
	}
	return 0;
}

// The checks before the timer may be trusted: monotonic, and at the right rate against the PIT.
// A timer that fails them is forgotten (no port).
int acpi_pm_verify(void)
{
	int ret = acpi_pm_check_monotonic();

	if (!ret && verify_pmtmr_rate())
		ret = -ENODEV;
	if (ret)
		pmtmr_ioport = 0;
	return ret;
}

// At the end of the fs level, after the clock-source selection was enabled.
static int __init init_acpi_pm_clocksource(void)
{
	int ret;

	if (!pmtmr_ioport)
		return -ENODEV;
	ret = acpi_pm_verify();
	if (ret)
		return ret;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
rootfs_initcall(init_acpi_pm_clocksource);

static int __init acpi_pm_good_setup(char *)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

// A port number in hexadecimal. The port space is 16 bits: anything else is no port, and the
// word is taken without effect.
static int __init parse_pmtmr(char *arg)
{
	unsigned int base;

	if (kstrtouint(arg, 16, &base) || base > 0xffff)
		return 1;
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);
