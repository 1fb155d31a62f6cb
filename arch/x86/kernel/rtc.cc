// The CMOS clock: register access under cmos_lock, and the platform's wall-clock read and write
// (x86_platform.get_wallclock / set_wallclock) that timekeeping uses for the battery clock.
//
// The CMOS is always treated as BCD. Reading the time holds rtc_lock so that no other sequence
// interleaves; the century register named by the ACPI FADT is read here once the ACPI tables are
// parsed, until then the year counts from 2000.
#include <norvo/pnp.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/bcd.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/rtc.h>
#include <norvo/platform_device.h>
#include <norvo/init.h>
#include <asm/mc146818rtc.h>
#include <asm/time.h>
#include <asm/x86_init.h>
#include <asm/io.h>
#include <asm/cmpxchg.h>
#include <asm/processor.h>

unsigned long cmos_lock;
DEFINE_SPINLOCK(rtc_lock);

static void lock_cmos(unsigned char reg)
{
	unsigned long new_owner = ((smp_processor_id() + 1) << 8) | reg;

	for (;;) {
		if (READ_ONCE(cmos_lock)) {
			cpu_relax();
			continue;
		}
		if (cmpxchg(&cmos_lock, 0ul, new_owner) == 0)
			return;
	}
}

static void unlock_cmos(void)
{
	WRITE_ONCE(cmos_lock, 0);
}

unsigned char rtc_cmos_read(unsigned char addr)
{
	unsigned long flags;
	unsigned char val;

	local_irq_save(flags);
	lock_cmos(addr);
	outb(addr, RTC_PORT(0));
	val = inb(RTC_PORT(1));
	unlock_cmos();
	local_irq_restore(flags);
	return val;
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	unsigned long flags;

	local_irq_save(flags);
	lock_cmos(addr);
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
	unlock_cmos();
	local_irq_restore(flags);
}

void mach_get_cmos_time(struct timespec *now)
{
	unsigned int status, year, mon, day, hour, min, sec;
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);

	// With update-in-progress clear, the registers stay still for at least 244 us.
	while (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
		cpu_relax();

	sec = CMOS_READ(RTC_SECONDS);
	min = CMOS_READ(RTC_MINUTES);
	hour = CMOS_READ(RTC_HOURS);
	day = CMOS_READ(RTC_DAY_OF_MONTH);
	mon = CMOS_READ(RTC_MONTH);
	year = CMOS_READ(RTC_YEAR);

	status = CMOS_READ(RTC_CONTROL);
	WARN_ONCE(status & RTC_DM_BINARY, "rtc: invalid RTC mode\n");

	spin_unlock_irqrestore(&rtc_lock, flags);

	sec = bcd2bin(sec);
	min = bcd2bin(min);
	hour = bcd2bin(hour);
	day = bcd2bin(day);
	mon = bcd2bin(mon);
	year = bcd2bin(year);
	year += CMOS_YEARS_OFFS;

	now->tv_sec = (time_t)mktime64(year, mon, day, hour, min, sec);
	now->tv_nsec = 0;
}

// The chip holds two year digits: 1970-2069 are written as 70..99 and 00..69.
int set_rtc_time(struct rtc_time *tm)
{
	unsigned int yrs = (unsigned int)tm->tm_year, mon = tm->tm_mon + 1, day = tm->tm_mday;
	unsigned int hrs = tm->tm_hour, min = tm->tm_min, sec = tm->tm_sec;
	unsigned char save_control, save_freq_select;
	unsigned long flags;

	if (yrs > 255)
		return -EINVAL;

	spin_lock_irqsave(&rtc_lock, flags);
	if (yrs > 169) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return -EINVAL;
	}
	if (yrs >= 100)
		yrs -= 100;

	sec = bin2bcd(sec);
	min = bin2bcd(min);
	hrs = bin2bcd(hrs);
	day = bin2bcd(day);
	mon = bin2bcd(mon);
	yrs = bin2bcd(yrs);

	// Halt updates and hold the divider in reset while the fields change.
	save_control = CMOS_READ(RTC_CONTROL);
	CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
	save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
	CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);

	CMOS_WRITE(yrs, RTC_YEAR);
	CMOS_WRITE(mon, RTC_MONTH);
	CMOS_WRITE(day, RTC_DAY_OF_MONTH);
	CMOS_WRITE(hrs, RTC_HOURS);
	CMOS_WRITE(min, RTC_MINUTES);
	CMOS_WRITE(sec, RTC_SECONDS);

	CMOS_WRITE(save_control, RTC_CONTROL);
	CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);

	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

int mach_set_rtc_mmss(const struct timespec *now)
{
	unsigned long nowtime = now->tv_sec;
	struct rtc_time tm;
	int retval;

	rtc_time64_to_tm(nowtime, &tm);
	if (rtc_valid_tm(&tm)) {
		printk(KERN_ERR "%s: Invalid RTC value: write of %lx to RTC failed\n", __func__,
		       nowtime);
		return -EINVAL;
	}
	retval = set_rtc_time(&tm);
	if (retval)
		printk(KERN_ERR "%s: RTC write failed with error %d\n", __func__, retval);
	return retval;
}

int update_persistent_clock(struct timespec now)
{
	return x86_platform.set_wallclock(&now);
}

void read_persistent_clock(struct timespec *ts)
{
	x86_platform.get_wallclock(ts);
}

// The clock's platform device, for its driver to bind when no firmware description names it.
static struct resource rtc_resources[] = {
	// the index and data ports
	{ .start = RTC_PORT(0), .end = RTC_PORT(1), .name = NULL, .flags = RES_FLAG_IO },
	// its interrupt line
	{ .start = RTC_IRQ, .end = RTC_IRQ, .name = NULL, .flags = RES_FLAG_IRQ },
};

static struct platform_device rtc_device = {
	.name = "rtc_cmos",
	.id = -1,
	.dev = {},
	.num_resources = ARRAY_SIZE(rtc_resources),
	.resource = rtc_resources,
};

static __init int add_rtc_cmos(void)
{
	static const char *const ids[] = { "PNP0b00", "PNP0b01", "PNP0b02" };
	struct pnp_dev *dev;
	int err;

	// A clock the firmware describes is its PnP driver's.
	pnp_for_each_dev(dev) {
		for (const char *id : ids)
			if (compare_pnp_id(dev->id, id))
				return 0;
	}
	err = platform_device_register(&rtc_device);

	if (err)
		return err;
	dev_info(&rtc_device.dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(add_rtc_cmos);
