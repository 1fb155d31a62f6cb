// The PC's battery-backed CMOS clock (an MC146818 register set) as an RTC-core clock: time and
// alarm, the chip's interrupt (alarm, update and periodic), its battery-backed memory as the
// sysfs file "nvram", and its status lines in /proc/driver/rtc. Only one such clock exists.
//
// Every access to the chip's registers happens under rtc_lock with interrupts off (a plain lock
// in the interrupt handler, where they are off already). The core's ops_lock serialises the
// operations against each other; the interrupt handler only reports to the core, whose work item
// does the rest. Time values are BCD, whatever register B says.
#include <norvo/pnp.h>
#include "rtc-core.h"
#include "rtc-cmos.h"
#include <norvo/platform_device.h>
#include <norvo/pm_wakeup.h>
#include <norvo/interrupt.h>
#include <norvo/ioport.h>
#include <norvo/seq_file.h>
#include <norvo/sysfs.h>
#include <norvo/delay.h>
#include <norvo/init.h>
#include <norvo/bcd.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/dmi.h>
#include <asm/mc146818rtc.h>
#include <asm/hpet.h>
#include <asm/io.h>

struct cmos_rtc_board_info {
	void (*wake_on)(struct device *dev);
	void (*wake_off)(struct device *dev);
	u32 flags;
#define CMOS_RTC_FLAGS_NOFREQ (1 << 0)
	int address_space;
	u8 rtc_day_alarm;
	u8 rtc_mon_alarm;
	u8 rtc_century;
};

struct cmos_rtc {
	struct rtc_device *rtc;
	struct device *dev;
	int irq;
	struct resource *iomem;
	void (*wake_on)(struct device *);
	void (*wake_off)(struct device *);
	u8 enabled_wake;
	u8 suspend_ctrl;
	u8 day_alrm;
	u8 mon_alrm;
	u8 century;
};

// Both bus glues report no interrupt as a value below 1.
#define is_valid_irq(n) ((n) > 0)

// An interrupt of an enabled kind.
static inline bool is_intr(u8 rtc_intr)
{
	return (rtc_intr & RTC_IRQF) && (rtc_intr & RTC_IRQMASK);
}

static struct cmos_rtc cmos_rtc;

// Set on machines whose firmware breaks when the alarm interrupt is switched (rtc_quirks).
static bool alarm_disable_quirk;

static const char driver_name[] = "rtc_cmos";

// The chip's address space: two bytes of ports give the first bank of 128, more the second too.
#define CMOS_BANK_SIZE 128

// ---- interrupt enables ----

// Reads (and so clears) register C; an interrupt that was pending for an enabled kind reaches the
// core before the enables change.
static void cmos_checkintr(struct cmos_rtc *cmos, unsigned char rtc_control)
{
	unsigned char rtc_intr = CMOS_READ(RTC_INTR_FLAGS);

	if (is_hpet_enabled())
		return;
	rtc_intr &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
	if (is_intr(rtc_intr))
		rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

static void cmos_irq_enable(struct cmos_rtc *cmos, unsigned char mask)
{
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	cmos_checkintr(cmos, rtc_control);
	rtc_control |= mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	hpet_set_rtc_irq_bit(mask);
	cmos_checkintr(cmos, rtc_control);
}

static void cmos_irq_disable(struct cmos_rtc *cmos, unsigned char mask)
{
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	rtc_control &= ~mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	hpet_mask_rtc_irq_bit(mask);
	cmos_checkintr(cmos, rtc_control);
}

// ---- operations ----

#define CMOS_UIP_WAIT_MS 20

static int cmos_read_time(struct device *, struct rtc_time *t)
{
	unsigned char sec, min, hour, mday, mon, year;
	unsigned long flags;

	// With update-in-progress clear the registers hold still for at least 244 us; one
	// wait covers an update that is under way.
	if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
		for (int i = 0; i < CMOS_UIP_WAIT_MS; i++)
			mdelay(1);

	spin_lock_irqsave(&rtc_lock, flags);
	sec = CMOS_READ(RTC_SECONDS);
	min = CMOS_READ(RTC_MINUTES);
	hour = CMOS_READ(RTC_HOURS);
	mday = CMOS_READ(RTC_DAY_OF_MONTH);
	mon = CMOS_READ(RTC_MONTH);
	year = CMOS_READ(RTC_YEAR);
	(void)CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);

	t->tm_sec = bcd2bin(sec);
	t->tm_min = bcd2bin(min);
	t->tm_hour = bcd2bin(hour);
	t->tm_mday = bcd2bin(mday);
	t->tm_mon = bcd2bin(mon) - 1;
	t->tm_year = bcd2bin(year);
	// Two year digits: 70 to 99 are 19xx, 00 to 69 are 20xx.
	if (t->tm_year <= 69)
		t->tm_year += 100;
	return 0;
}

static int cmos_set_time(struct device *, struct rtc_time *t)
{
	return set_rtc_time(t);
}

static int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char rtc_control;
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EIO;

	// Fields the chip cannot hold stay -1; the core completes them.
	t->time.tm_mday = -1;
	t->time.tm_mon = -1;

	spin_lock_irqsave(&rtc_lock, flags);
	t->time.tm_sec = CMOS_READ(RTC_SECONDS_ALARM);
	t->time.tm_min = CMOS_READ(RTC_MINUTES_ALARM);
	t->time.tm_hour = CMOS_READ(RTC_HOURS_ALARM);
	if (cmos->day_alrm) {
		// The upper two bits are the chip's own.
		t->time.tm_mday = CMOS_READ(cmos->day_alrm) & 0x3f;
		if (!t->time.tm_mday)
			t->time.tm_mday = -1;
		if (cmos->mon_alrm) {
			t->time.tm_mon = CMOS_READ(cmos->mon_alrm);
			if (!t->time.tm_mon)
				t->time.tm_mon = -1;
		}
	}
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);

	// A register value above its BCD maximum (0xff above all) matches any value.
	t->time.tm_sec = (unsigned int)t->time.tm_sec < 0x60 ? bcd2bin(t->time.tm_sec) : -1;
	t->time.tm_min = (unsigned int)t->time.tm_min < 0x60 ? bcd2bin(t->time.tm_min) : -1;
	t->time.tm_hour = (unsigned int)t->time.tm_hour < 0x24 ? bcd2bin(t->time.tm_hour) : -1;
	if (cmos->day_alrm) {
		if ((unsigned int)t->time.tm_mday <= 0x31)
			t->time.tm_mday = bcd2bin(t->time.tm_mday);
		else
			t->time.tm_mday = -1;
		if (cmos->mon_alrm) {
			if ((unsigned int)t->time.tm_mon <= 0x12)
				t->time.tm_mon = bcd2bin(t->time.tm_mon) - 1;
			else
				t->time.tm_mon = -1;
		}
	}
	t->time.tm_year = -1;

	t->enabled = !!(rtc_control & RTC_AIE);
	t->pending = 0;
	return 0;
}

static int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char mon, mday, hrs, min, sec;
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EIO;

	// 0xff ("any") for a field outside its range, compared as unsigned bytes.
	mon = (unsigned char)(t->time.tm_mon + 1);
	mon = mon <= 12 ? bin2bcd(mon) : 0xff;
	mday = (unsigned char)t->time.tm_mday;
	mday = mday >= 1 && mday <= 31 ? bin2bcd(mday) : 0xff;
	hrs = (unsigned char)t->time.tm_hour;
	hrs = hrs < 24 ? bin2bcd(hrs) : 0xff;
	min = (unsigned char)t->time.tm_min;
	min = min < 60 ? bin2bcd(min) : 0xff;
	sec = (unsigned char)t->time.tm_sec;
	sec = sec < 60 ? bin2bcd(sec) : 0xff;

	spin_lock_irqsave(&rtc_lock, flags);

	// The next interrupt must not come from the previous setting.
	cmos_irq_disable(cmos, RTC_AIE);

	CMOS_WRITE(hrs, RTC_HOURS_ALARM);
	CMOS_WRITE(min, RTC_MINUTES_ALARM);
	CMOS_WRITE(sec, RTC_SECONDS_ALARM);
	if (cmos->day_alrm) {
		CMOS_WRITE(mday, cmos->day_alrm);
		if (cmos->mon_alrm)
			CMOS_WRITE(mon, cmos->mon_alrm);
	}

	hpet_set_alarm_time(t->time.tm_hour, t->time.tm_min, t->time.tm_sec);

	if (t->enabled)
		cmos_irq_enable(cmos, RTC_AIE);

	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EINVAL;
	if (alarm_disable_quirk)
		return 0;

	spin_lock_irqsave(&rtc_lock, flags);
	if (enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	else
		cmos_irq_disable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static int cmos_procfs(struct device *dev, struct seq_file *seq)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char rtc_control, valid;

	spin_lock_irq(&rtc_lock);
	rtc_control = CMOS_READ(RTC_CONTROL);
	valid = CMOS_READ(RTC_VALID);
	spin_unlock_irq(&rtc_lock);

	seq_printf(seq,
		   "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\n"
		   "DST_enable\t: %s\nperiodic_freq\t: %d\nbatt_status\t: %s\n",
		   (rtc_control & RTC_PIE) ? "yes" : "no", (rtc_control & RTC_UIE) ? "yes" : "no",
		   is_hpet_enabled() ? "yes" : "no",
		   (rtc_control & RTC_DM_BINARY) ? "no" : "yes",
		   (rtc_control & RTC_DST_EN) ? "yes" : "no", cmos->rtc->irq_freq,
		   (valid & RTC_VRT) ? "okay" : "dead");
	return 0;
}

static const struct rtc_class_ops cmos_rtc_ops = {
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.proc = cmos_procfs,
	.alarm_irq_enable = cmos_alarm_irq_enable,
};

// ---- the battery-backed memory ----
//
// File offsets count from chip offset RTC_NVRAM_START. The trust boundary is here: offset and
// count come from the reader or writer.

static void cmos_nvram_select(unsigned int addr, bool write, unsigned char *val)
{
	if (addr < CMOS_BANK_SIZE) {
		if (write)
			CMOS_WRITE(*val, (unsigned char)addr);
		else
			*val = CMOS_READ((unsigned char)addr);
	} else {
		outb((unsigned char)(addr - CMOS_BANK_SIZE), RTC_PORT(2));
		if (write)
			outb(*val, RTC_PORT(3));
		else
			*val = inb(RTC_PORT(3));
	}
}

static ssize_t cmos_nvram_read(struct file *, struct kobject *, struct bin_attribute *attr,
			       char *buf, loff_t off, size_t count)
{
	size_t retval;

	if (off < 0)
		return -EINVAL;
	if ((u64)off >= attr->size)
		return 0;
	if (count > attr->size - (size_t)off)
		count = attr->size - (size_t)off;

	spin_lock_irq(&rtc_lock);
	for (retval = 0; retval < count; retval++) {
		unsigned char val;

		cmos_nvram_select((unsigned int)off + retval + RTC_NVRAM_START, false, &val);
		buf[retval] = (char)val;
	}
	spin_unlock_irq(&rtc_lock);
	return (ssize_t)retval;
}

static ssize_t cmos_nvram_write(struct file *, struct kobject *kobj, struct bin_attribute *attr,
				char *buf, loff_t off, size_t count)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(kobj_to_dev(kobj));
	size_t retval;

	if (off < 0)
		return -EINVAL;
	if ((u64)off >= attr->size)
		return -EFBIG;
	if (count > attr->size - (size_t)off)
		count = attr->size - (size_t)off;

	// The registers the clock itself uses are skipped, counted as written. No firmware
	// checksum is updated.
	spin_lock_irq(&rtc_lock);
	for (retval = 0; retval < count; retval++) {
		unsigned int addr = (unsigned int)off + retval + RTC_NVRAM_START;
		unsigned char val = (unsigned char)buf[retval];

		if (addr == cmos->day_alrm || addr == cmos->mon_alrm || addr == cmos->century)
			continue;
		cmos_nvram_select(addr, true, &val);
	}
	spin_unlock_irq(&rtc_lock);
	return (ssize_t)retval;
}

static struct bin_attribute nvram = {
	.attr = { .name = "nvram", .mode = 0644 },
	.size = 0,
	.private_ = NULL,
	.read = cmos_nvram_read,
	.write = cmos_nvram_write,
};

// ---- the interrupt ----

static irqreturn_t cmos_interrupt(int irq, void *p)
{
	u8 irqstat, rtc_control;

	spin_lock(&rtc_lock);

	// Under HPET emulation the HPET's handler passes the status in place of the number;
	// register C is read regardless, which clears it.
	irqstat = CMOS_READ(RTC_INTR_FLAGS);
	rtc_control = CMOS_READ(RTC_CONTROL);
	if (is_hpet_enabled())
		irqstat = (unsigned long)irq & 0xf0;

	// The firmware may have changed B during a suspend: the saved value is what we enabled.
	if (cmos_rtc.suspend_ctrl)
		irqstat &= (cmos_rtc.suspend_ctrl & RTC_IRQMASK) | RTC_IRQF;
	else
		irqstat &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;

	// An alarm is one-shot: the chip would match the same time every day.
	if (irqstat & RTC_AIE) {
		cmos_rtc.suspend_ctrl &= (u8)~RTC_AIE;
		rtc_control &= (u8)~RTC_AIE;
		CMOS_WRITE(rtc_control, RTC_CONTROL);
		hpet_mask_rtc_irq_bit(RTC_AIE);
		CMOS_READ(RTC_INTR_FLAGS);
	}
	spin_unlock(&rtc_lock);

	if (is_intr(irqstat)) {
		rtc_update_irq((struct rtc_device *)p, 1, irqstat);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

// ---- probe and removal ----

static int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
	struct cmos_rtc_board_info *info = (struct cmos_rtc_board_info *)dev->platform_data;
	int retval = 0;
	unsigned char rtc_control;
	unsigned int address_space;
	u32 flags = 0;

	if (cmos_rtc.dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;

	ports = request_region(ports->start, resource_size(ports), driver_name);
	if (!ports) {
		rtc_dbg(dev, "i/o registers already in use\n");
		return -EBUSY;
	}

	cmos_rtc.irq = rtc_irq;
	cmos_rtc.iomem = ports;

	address_space = resource_size(ports) > 2 ? 2 * CMOS_BANK_SIZE : CMOS_BANK_SIZE;

	if (info) {
		if (info->flags)
			flags = info->flags;
		if (info->address_space)
			address_space = (unsigned int)info->address_space;
		if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
			cmos_rtc.day_alrm = info->rtc_day_alarm;
		if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
			cmos_rtc.mon_alrm = info->rtc_mon_alarm;
		if (info->rtc_century && info->rtc_century < 128)
			cmos_rtc.century = info->rtc_century;
		if (info->wake_on && info->wake_off) {
			cmos_rtc.wake_on = info->wake_on;
			cmos_rtc.wake_off = info->wake_off;
		}
	}

	cmos_rtc.dev = dev;
	dev_set_drvdata(dev, &cmos_rtc);

	cmos_rtc.rtc = rtc_device_register(driver_name, dev, &cmos_rtc_ops, NULL);
	if (IS_ERR(cmos_rtc.rtc)) {
		retval = (int)PTR_ERR(cmos_rtc.rtc);
		goto cleanup0;
	}

	// The port region is named after the clock from now on.
	ports->name = dev_name(&cmos_rtc.rtc->dev);

	spin_lock_irq(&rtc_lock);
	if (!(flags & CMOS_RTC_FLAGS_NOFREQ)) {
		cmos_rtc.rtc->irq_freq = 1024;
		hpet_set_periodic_freq(cmos_rtc.rtc->irq_freq);
		CMOS_WRITE(RTC_REF_CLCK_32KHZ | RTC_RATE_1024HZ, RTC_FREQ_SELECT);
	}
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irq(&rtc_lock);

	if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
		dev_warn(dev, "only 24-hr supported\n");
		retval = -ENXIO;
		goto cleanup1;
	}

	if (is_valid_irq(rtc_irq)) {
		irq_handler_t rtc_cmos_int_handler;
		unsigned long irq_flags = 0;

		if (is_hpet_enabled()) {
			// The emulation's interrupt comes many times a second, whether or not an
			// alarm is due, so it cannot be a wake-up line: it stays live through system
			// sleep, and a due alarm wakes the system as a wake-up event of the clock.
			if (device_can_wakeup(dev))
				irq_flags = IRQF_NO_SUSPEND;
			rtc_cmos_int_handler = hpet_rtc_interrupt;
			retval = hpet_register_irq_handler(cmos_interrupt);
			if (retval) {
				dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
				goto cleanup1;
			}
		} else {
			rtc_cmos_int_handler = cmos_interrupt;
		}
		retval = request_irq((unsigned int)rtc_irq, rtc_cmos_int_handler, irq_flags,
				     dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc);
		if (retval < 0) {
			rtc_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
			goto cleanup1;
		}
	}
	hpet_rtc_timer_init();

	nvram.size = address_space - RTC_NVRAM_START;
	retval = device_create_bin_file(dev, &nvram);
	if (retval) {
		rtc_dbg(dev, "can't create nvram file? %d\n", retval);
		goto cleanup2;
	}

	dev_info(dev, "%s%s, %zd bytes nvram%s\n",
		 !is_valid_irq(rtc_irq) ? "no alarms"
		 : cmos_rtc.mon_alrm	? "alarms up to one year"
		 : cmos_rtc.day_alrm	? "alarms up to one month"
					: "alarms up to one day",
		 cmos_rtc.century ? ", y3k" : "", (int)nvram.size,
		 is_hpet_enabled() ? ", hpet irqs" : "");
	return 0;

cleanup2:
	if (is_valid_irq(rtc_irq))
		free_irq((unsigned int)rtc_irq, cmos_rtc.rtc);
cleanup1:
	rtc_device_unregister(cmos_rtc.rtc);
	cmos_rtc.rtc = NULL;
cleanup0:
	cmos_rtc.dev = NULL;
	dev_set_drvdata(dev, NULL);
	release_region(ports->start, resource_size(ports));
	return retval;
}

static void cmos_do_shutdown(int rtc_irq)
{
	spin_lock_irq(&rtc_lock);
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
	spin_unlock_irq(&rtc_lock);
}

static void cmos_do_remove(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct resource *ports;

	cmos_do_shutdown(cmos->irq);
	device_remove_bin_file(dev, &nvram);
	if (is_valid_irq(cmos->irq)) {
		free_irq((unsigned int)cmos->irq, cmos->rtc);
		hpet_unregister_irq_handler(cmos_interrupt);
	}
	rtc_device_unregister(cmos->rtc);
	cmos->rtc = NULL;

	ports = cmos->iomem;
	release_region(ports->start, resource_size(ports));
	cmos->iomem = NULL;
	cmos->dev = NULL;
}

// The firmware would also describe how the alarm wakes the machine (the ACPI real-time-clock
// event) and where the day, month and century registers are. Without an ACPI layer none of that
// is known; the clock is still the machine's alarm clock, so it is marked wake-up capable, and
// the alarm reaches one day ahead only.
static void cmos_wake_setup(struct device *dev)
{
	device_init_wakeup(dev, true);
}

static int cmos_platform_probe(struct platform_device *pdev)
{
	struct resource *resource;
	int irq;

	cmos_wake_setup(&pdev->dev);
	resource = platform_get_resource(pdev, RES_FLAG_IO, 0);
	irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		irq = -1;
	return cmos_do_probe(&pdev->dev, resource, irq);
}

static int cmos_platform_remove(struct platform_device *pdev)
{
	cmos_do_remove(&pdev->dev);
	return 0;
}

static void cmos_platform_shutdown(struct platform_device *pdev)
{
	// Without system power-off through the firmware there is no alarm to leave armed.
	cmos_do_shutdown(((struct cmos_rtc *)dev_get_drvdata(&pdev->dev))->irq);
}

// Across system sleep the alarm's line stays armed when the clock may wake the system: its
// interrupt then ends the sleep instead of waiting, masked, for the resume. (Through the HPET's
// emulation the line is never suspended at all; see the probe.)
static int cmos_suspend(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);

	if (cmos && is_valid_irq(cmos->irq) && device_may_wakeup(dev) && !is_hpet_enabled())
		cmos->enabled_wake = !enable_irq_wake((unsigned int)cmos->irq);
	return 0;
}

static int cmos_resume(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);

	if (cmos && cmos->enabled_wake) {
		disable_irq_wake((unsigned int)cmos->irq);
		cmos->enabled_wake = 0;
	}
	return 0;
}

static const struct dev_pm_ops cmos_pm_ops = {
	.suspend = cmos_suspend,
	.resume = cmos_resume,
	.freeze = cmos_suspend,
	.thaw = cmos_resume,
	.poweroff = cmos_suspend,
	.restore = cmos_resume,
};

static int cmos_pnp_probe(struct pnp_dev *pnp, const struct pnp_device_id *)
{
	struct resource *ports = pnp_get_resource(pnp, RES_FLAG_IO, 0);
	struct resource *irq = pnp_get_resource(pnp, RES_FLAG_IRQ, 0);
	int rtc_irq = -1;

	cmos_wake_setup(&pnp->dev);
	// Some firmware lists the ports but not the clock's interrupt, which is then the PC's 8.
	if (ports && ports->start == 0x70 && !irq)
		rtc_irq = 8;
	else if (irq)
		rtc_irq = (int)irq->start;
	return cmos_do_probe(&pnp->dev, ports, rtc_irq);
}

static void cmos_pnp_remove(struct pnp_dev *pnp)
{
	cmos_do_remove(&pnp->dev);
}

static void cmos_pnp_shutdown(struct pnp_dev *pnp)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(&pnp->dev);

	if (cmos)
		cmos_do_shutdown(cmos->irq);
}

static const struct pnp_device_id rtc_ids[] = {
	{ "PNP0b00", 0 },
	{ "PNP0b01", 0 },
	{ "PNP0b02", 0 },
	{ "", 0 },
};

static struct pnp_driver cmos_pnp_driver = {
	.name = driver_name,
	.id_table = rtc_ids,
	.flags = 0,
	.probe = cmos_pnp_probe,
	.remove = cmos_pnp_remove,
	.shutdown = cmos_pnp_shutdown,
	.suspend = NULL,
	.resume = NULL,
	.driver = {
		.name = NULL,
		.bus = NULL,
		.owner = NULL,
		.mod_name = NULL,
		.suppress_bind_attrs = false,
		.of_match_table = NULL,
		.acpi_match_table = NULL,
		.probe = NULL,
		.remove = NULL,
		.shutdown = NULL,
		.suspend = NULL,
		.resume = NULL,
		.groups = NULL,
		.pm = &cmos_pm_ops,
	},
};

static struct platform_driver cmos_platform_driver = {
	.probe = NULL,
	.remove = cmos_platform_remove,
	.shutdown = cmos_platform_shutdown,
	.driver = {
		.name = driver_name,
		.pm = &cmos_pm_ops,
	},
};

static int __init set_alarm_disable_quirk(const struct dmi_system_id *)
{
	alarm_disable_quirk = true;
	pr_info("rtc_cmos: BIOS has alarm-disable quirk - RTC alarms disabled\n");
	return 0;
}

static const struct dmi_system_id rtc_quirks[] __initconst = {
	{
		.callback = set_alarm_disable_quirk,
		.ident = "IBM Truman",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_NAME, "4852570"),
		},
	},
	{
		.callback = set_alarm_disable_quirk,
		.ident = "Gigabyte GA-990XA-UD3",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "Gigabyte Technology Co., Ltd."),
			DMI_MATCH(DMI_PRODUCT_NAME, "GA-990XA-UD3"),
		},
	},
	{
		.callback = set_alarm_disable_quirk,
		.ident = "Toshiba Satellite L300",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_NAME, "Satellite L300"),
		},
	},
	{}
};

static int __init cmos_init(void)
{
	int retval = 0;

	bool pnp_driver_registered = false;

	retval = pnp_register_driver(&cmos_pnp_driver);
	if (retval == 0)
		pnp_driver_registered = true;
	if (!cmos_rtc.dev)
		retval = platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
	dmi_check_system(rtc_quirks);
	if (retval && pnp_driver_registered)
		pnp_unregister_driver(&cmos_pnp_driver);
	return retval;
}
device_initcall(cmos_init);

void cmos_rtc_test_view(struct cmos_rtc_test_view *v)
{
	v->rtc = cmos_rtc.rtc;
	v->irq = cmos_rtc.irq;
	v->alarm_disable_quirk = &alarm_disable_quirk;
	v->nvram = &nvram;
	v->dev = cmos_rtc.dev;
	v->century = &cmos_rtc.century;
}
