// /dev/hpet: the HPET timers the platform left free, one per open file, each programmable to
// interrupt at a requested rate; reads, poll and SIGIO report the interrupts, and where allowed
// the block's registers can be mapped to read the counter directly.
//
// hpet_mutex serialises opens and ioctls (and so every interrupt request); hpet_lock, taken with
// interrupts off in process context and plainly in the interrupt handler, guards the timer
// registers that are read-modified-written, the comparator reprogramming and each device's
// hd_flags and hd_irqdata. Lock order: hpet_mutex, then hpet_lock.
//
// The trust boundary is the file interface: every ioctl argument is a user value or pointer.
// Blocks come from the architecture code or the firmware's description: a block whose counter
// period is outside the range the architecture accepts is refused, never divided by.
#include <norvo/capability.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/fs.h>
#include <norvo/hpet.h>
#include <norvo/init.h>
#include <norvo/interrupt.h>
#include <norvo/irqnr.h>
#include <norvo/irqflags.h>
#include <norvo/kernel.h>
#include <norvo/math64.h>
#include <norvo/miscdevice.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/uaccess.h>
#include <norvo/cmdline.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include "hpet_internal.h"

int hpet_max_freq = 64;
int hpet_mmap_enabled = 1;

struct hpets *hpets;
static unsigned int hpet_nhpet;

static DEFINE_MUTEX(hpet_mutex);
static DEFINE_SPINLOCK(hpet_lock);

static inline u32 hpet_reg(struct hpet_dev *devp, unsigned int off)
{
	return readl((u8 __iomem *)devp->hd_hpet + off);
}

static inline void hpet_set_reg(struct hpet_dev *devp, unsigned int off, u32 v)
{
	writel(v, (u8 __iomem *)devp->hd_hpet + off);
}

static inline unsigned int hpet_timer_index(struct hpet_dev *devp)
{
	return (unsigned int)(devp - devp->hd_hpets->hp_dev);
}

static inline u32 hpet_timer_cfg(struct hpet_dev *devp)
{
	return readl(devp->hd_timer);
}

static inline void hpet_set_timer_cfg(struct hpet_dev *devp, u32 v)
{
	writel(v, devp->hd_timer);
}

static inline void hpet_set_cmp(struct hpet_dev *devp, u32 v)
{
	writel(v, (u8 __iomem *)devp->hd_timer + 8);
}

static inline u32 hpet_counter(void __iomem *block)
{
	return readl((u8 __iomem *)block + HPET_COUNTER);
}

unsigned long hpet_time_div(struct hpets *hp, unsigned long dis)
{
	return (unsigned long)div64_u64(hp->hp_tick_freq + dis / 2, dis);
}

static int __init hpet_mmap_enable(char *str)
{
	// "hpet_mmap" alone keeps mapping allowed; "hpet_mmap=0" forbids it, any other value
	// allows it.
	if (*str == '=') {
		int v = 1;

		str++;
		if (get_option(&str, &v))
			hpet_mmap_enabled = v ? 1 : 0;
	}
	pr_info("HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("hpet_mmap", hpet_mmap_enable);

// ---- interrupts -------------------------------------------------------------------------------

irqreturn_t hpet_interrupt(int, void *data)
{
	struct hpet_dev *devp = (struct hpet_dev *)data;
	u32 isr = 1u << hpet_timer_index(devp);

	if ((devp->hd_flags & HPET_SHARED_IRQ) && !(hpet_reg(devp, HPET_STATUS) & isr))
		return IRQ_NONE;

	spin_lock(&hpet_lock);
	devp->hd_irqdata++;
	// One-shot: the next multiple of the period after counter + delta, so that a late
	// interrupt neither repeats an old expiry nor waits for the counter to wrap.
	if ((devp->hd_flags & (HPET_IE | HPET_PERIODIC)) == HPET_IE) {
		u32 t = (u32)devp->hd_ireqfreq;
		u32 mc = hpet_counter(devp->hd_hpet);
		u32 base = mc % t;
		u32 k = (mc - base + (u32)devp->hd_hpets->hp_delta) / t;

		hpet_set_cmp(devp, t * (k + 1) + base);
	}
	if (devp->hd_flags & HPET_SHARED_IRQ)
		hpet_set_reg(devp, HPET_STATUS, isr);
	spin_unlock(&hpet_lock);

	wake_up_interruptible(&devp->hd_waitqueue);
	kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

// Interrupt lines as the firmware's interrupt model numbers them: level-triggered, active low,
// as the HPET drives a routed line. With IO-APICs the line is mapped to an irq; in the PIC model
// it is the irq.
// STAND-IN: the architecture's ACPI layer registers global system interrupts; until it exists
// the IO-APIC mapping is used directly.
static int hpet_register_gsi(unsigned int gsi)
{
	if (!nr_ioapics || skip_ioapic_setup)
		return (int)gsi;
	if (mp_set_gsi_attr(gsi, 1, 1, -1))
		return -1;
	return mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC);
}

static bool hpet_pic_irq_model(void)
{
	return !nr_ioapics || skip_ioapic_setup;
}

// The first line the timer can be routed to that the interrupt model gives a line for; the ISA
// lines other devices own are never taken.
static void hpet_timer_set_irq(struct hpet_dev *devp)
{
	unsigned long flags, cap;
	unsigned int irq;
	int gsi = -1;
	u32 v;

	if (devp->hd_hdwirq)
		return;
	spin_lock_irqsave(&hpet_lock, flags);
	v = hpet_timer_cfg(devp);
	if (!(v & HPET_TN_LEVEL)) {
		v |= HPET_TN_LEVEL;
		hpet_set_timer_cfg(devp, v);
	}
	spin_unlock_irqrestore(&hpet_lock, flags);

	cap = readl((u8 __iomem *)devp->hd_timer + 4);
	if (hpet_pic_irq_model())
		cap &= ~0xf3dful;
	else
		cap &= ~0xfffful;
	for (irq = 0; irq < 32 && irq < (unsigned int)nr_irqs; irq++) {
		if (!(cap & (1ul << irq)))
			continue;
		gsi = hpet_register_gsi(irq);
		if (gsi > 0)
			break;
	}
	if (irq < 32 && irq < (unsigned int)nr_irqs) {
		spin_lock_irqsave(&hpet_lock, flags);
		v = hpet_timer_cfg(devp) & ~HPET_TN_ROUTE;
		v |= (irq << HPET_TN_ROUTE_SHIFT) & HPET_TN_ROUTE;
		hpet_set_timer_cfg(devp, v);
		devp->hd_hdwirq = (unsigned int)gsi;
		spin_unlock_irqrestore(&hpet_lock, flags);
	}
}

// ---- the file ---------------------------------------------------------------------------------

static int hpet_open(struct inode *, struct file *file)
{
	struct hpet_dev *devp = NULL;
	unsigned long flags;

	if (file->f_mode & FM_WRITE)
		return -EINVAL;

	mutex_lock(&hpet_mutex);
	spin_lock_irqsave(&hpet_lock, flags);
	for (struct hpets *hp = hpets; hp && !devp; hp = hp->hp_next)
		for (unsigned int i = 0; i < hp->hp_ntimer; i++) {
			if (hp->hp_dev[i].hd_flags & HPET_OPEN)
				continue;
			devp = &hp->hp_dev[i];
			break;
		}
	if (!devp) {
		spin_unlock_irqrestore(&hpet_lock, flags);
		mutex_unlock(&hpet_mutex);
		return -EBUSY;
	}
	file->private_data = devp;
	devp->hd_irqdata = 0;
	devp->hd_flags |= HPET_OPEN;
	spin_unlock_irqrestore(&hpet_lock, flags);
	mutex_unlock(&hpet_mutex);

	hpet_timer_set_irq(devp);
	return 0;
}

static int hpet_release(struct inode *, struct file *file)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;
	unsigned long flags;
	unsigned int irq;
	u32 v;

	spin_lock_irqsave(&hpet_lock, flags);
	v = hpet_timer_cfg(devp) & ~HPET_TN_ENABLE;
	if ((devp->hd_flags & HPET_PERIODIC) && (v & HPET_TN_PERIODIC))
		v &= ~HPET_TN_PERIODIC;
	hpet_set_timer_cfg(devp, v);
	irq = devp->hd_irq;
	devp->hd_irq = 0;
	devp->hd_ireqfreq = 0;
	devp->hd_flags &= ~(HPET_OPEN | HPET_IE | HPET_PERIODIC);
	spin_unlock_irqrestore(&hpet_lock, flags);

	if (irq)
		free_irq(irq, devp);
	file->private_data = NULL;
	return 0;
}

static ssize_t hpet_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data;
	ssize_t ret;

	if (!devp->hd_ireqfreq)
		return -EIO;
	if (count < sizeof(u32))
		return -EINVAL;

	add_wait_queue(&devp->hd_waitqueue, &wait);
	for (;;) {
		// Sleeping before the look, so that an interrupt in between wakes us.
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&hpet_lock);
		data = devp->hd_irqdata;
		devp->hd_irqdata = 0;
		spin_unlock_irq(&hpet_lock);
		if (data)
			break;
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		schedule();
	}
	ret = put_user((u32)data, (u32 __user *)buf) ? -EFAULT : (ssize_t)sizeof(u32);
out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&devp->hd_waitqueue, &wait);
	return ret;
}

static unsigned int hpet_poll(struct file *file, poll_table *wait)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;
	unsigned long flags, v;

	if (!devp->hd_ireqfreq)
		return 0;
	poll_wait(file, &devp->hd_waitqueue, wait);
	spin_lock_irqsave(&hpet_lock, flags);
	v = devp->hd_irqdata;
	spin_unlock_irqrestore(&hpet_lock, flags);
	return v ? POLLIN | POLLRDNORM : 0;
}

static int hpet_fasync(int fd, struct file *file, int on)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;

	return fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0 ? 0 : -EIO;
}

static int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;
	unsigned long addr;

	if (!hpet_mmap_enabled)
		return -EACCES;
	addr = devp->hd_hpets->hp_hpet_phys;
	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;
	vma->vm_page_prot =
		__pgprot((pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK) |
			 cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

// ---- ioctls -----------------------------------------------------------------------------------

static int hpet_ioctl_ieon(struct hpet_dev *devp)
{
	unsigned int irq = 0, t;
	unsigned long flags, m;
	u32 v, g, isr;
	struct hpets *hp = devp->hd_hpets;

	t = (unsigned int)devp->hd_ireqfreq;
	if (!t)
		return -EIO;
	v = hpet_timer_cfg(devp);

	spin_lock_irq(&hpet_lock);
	if (devp->hd_flags & HPET_IE) {
		spin_unlock_irq(&hpet_lock);
		return -EBUSY;
	}
	devp->hd_flags |= HPET_IE;
	if (v & HPET_TN_LEVEL)
		devp->hd_flags |= HPET_SHARED_IRQ;
	spin_unlock_irq(&hpet_lock);

	isr = 1u << hpet_timer_index(devp);
	if (devp->hd_hdwirq) {
		irq = devp->hd_hdwirq;
		if (devp->hd_flags & HPET_SHARED_IRQ) {
			// A stale status bit or an old comparator would raise the shared line at
			// once, with no handler ready to clear it.
			v &= ~HPET_TN_PERIODIC;
			hpet_set_timer_cfg(devp, v);
			hpet_set_cmp(devp, hpet_counter(devp->hd_hpet));
			hpet_set_reg(devp, HPET_STATUS, isr);
		}
		snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%d", hpet_timer_index(devp));
		if (request_irq(irq, hpet_interrupt,
				(devp->hd_flags & HPET_SHARED_IRQ) ? IRQF_SHARED : 0, devp->hd_name,
				devp)) {
			pr_err("hpet: IRQ %d is not free\n", irq);
			irq = 0;
		}
	}
	if (!irq) {
		spin_lock_irq(&hpet_lock);
		devp->hd_flags &= ~HPET_IE;
		spin_unlock_irq(&hpet_lock);
		return -EIO;
	}

	devp->hd_irq = irq;
	g = v | HPET_TN_32BIT | HPET_TN_ENABLE;
	if (devp->hd_flags & HPET_PERIODIC) {
		g |= HPET_TN_PERIODIC;
		hpet_set_timer_cfg(devp, v | HPET_TN_PERIODIC | HPET_TN_SETVAL);
		local_irq_save(flags);
		// The first write is the first expiry, the second (the accumulator) the period.
		m = hpet_counter(devp->hd_hpet);
		hpet_set_cmp(devp, (u32)(t + m + hp->hp_delta));
		hpet_set_cmp(devp, t);
	} else {
		local_irq_save(flags);
		m = hpet_counter(devp->hd_hpet);
		hpet_set_cmp(devp, (u32)(t + m + hp->hp_delta));
	}
	if (devp->hd_flags & HPET_SHARED_IRQ)
		hpet_set_reg(devp, HPET_STATUS, isr);
	hpet_set_timer_cfg(devp, g);
	local_irq_restore(flags);
	return 0;
}

static long hpet_ioctl_common(struct hpet_dev *devp, unsigned int cmd, unsigned long arg)
{
	struct hpet_info info;
	u32 v;

	switch (cmd) {
	case HPET_IE_ON:
		return hpet_ioctl_ieon(devp);
	case HPET_IE_OFF:
		if (!(devp->hd_flags & HPET_IE))
			return 0;
		hpet_set_timer_cfg(devp, hpet_timer_cfg(devp) & ~HPET_TN_ENABLE);
		if (devp->hd_irq) {
			free_irq(devp->hd_irq, devp);
			devp->hd_irq = 0;
		}
		spin_lock_irq(&hpet_lock);
		devp->hd_flags &= ~HPET_IE;
		spin_unlock_irq(&hpet_lock);
		return 0;
	case HPET_INFO:
		memset(&info, 0, sizeof(info));
		if (devp->hd_ireqfreq)
			info.hi_ireqfreq = hpet_time_div(devp->hd_hpets, devp->hd_ireqfreq);
		info.hi_flags = hpet_timer_cfg(devp) & HPET_TN_PERIODIC_CAP;
		info.hi_hpet = (unsigned short)devp->hd_hpets->hp_which;
		info.hi_timer = (unsigned short)hpet_timer_index(devp);
		return copy_to_user((void __user *)arg, &info, sizeof(info)) ? -EFAULT : 0;
	case HPET_EPI:
		if (!(hpet_timer_cfg(devp) & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		spin_lock_irq(&hpet_lock);
		devp->hd_flags |= HPET_PERIODIC;
		spin_unlock_irq(&hpet_lock);
		return 0;
	case HPET_DPI:
		v = hpet_timer_cfg(devp);
		if (!(v & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		spin_lock_irq(&hpet_lock);
		if ((devp->hd_flags & HPET_PERIODIC) && (v & HPET_TN_PERIODIC))
			hpet_set_timer_cfg(devp, v & ~HPET_TN_PERIODIC);
		devp->hd_flags &= ~HPET_PERIODIC;
		spin_unlock_irq(&hpet_lock);
		return 0;
	case HPET_IRQFREQ:
		if (arg > (unsigned long)hpet_max_freq && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		devp->hd_ireqfreq = hpet_time_div(devp->hd_hpets, arg);
		return 0;
	}
	return -EINVAL;
}

static long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_dev *devp = (struct hpet_dev *)file->private_data;
	long ret;

	mutex_lock(&hpet_mutex);
	ret = hpet_ioctl_common(devp, cmd, arg);
	mutex_unlock(&hpet_mutex);
	return ret;
}

static const struct file_operations hpet_fops = {
	.llseek = no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.unlocked_ioctl = hpet_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

// ---- blocks -----------------------------------------------------------------------------------

static bool hpet_is_known(unsigned long phys)
{
	for (struct hpets *hp = hpets; hp; hp = hp->hp_next)
		if (hp->hp_hpet_phys == phys)
			return true;
	return false;
}

// How many counter ticks a comparator write costs, from the cheapest of a run of one-millisecond
// measurements: what interrupt enabling adds so that a first expiry is not already behind.
static unsigned long hpet_calibrate(struct hpets *hp)
{
	struct hpet_dev *devp = NULL;
	unsigned long t, m, count, flags, start, result = ~0UL;
	unsigned long prev;
	u32 c;

	for (unsigned int n = 0; n < hp->hp_ntimer; n++)
		if (!(hp->hp_dev[n].hd_flags & HPET_OPEN)) {
			devp = &hp->hp_dev[n];
			break;
		}
	if (!devp)
		return 0;

	c = readl((u8 __iomem *)devp->hd_timer + 8);
	t = hpet_time_div(hp, 1000);
	do {
		prev = result;
		local_irq_save(flags);
		start = hpet_counter(hp->hp_hpet);
		count = 0;
		do {
			m = hpet_counter(hp->hp_hpet);
			hpet_set_cmp(devp, (u32)(c + m + hp->hp_delta));
			count++;
		} while (m - start < t);
		local_irq_restore(flags);
		result = (m - start) / count;
	} while (result < prev);
	return prev;
}

int hpet_alloc(struct hpet_data *hdp)
{
	struct hpets *hp;
	u32 cap, period;
	unsigned int ntimer;
	size_t size;

	if (hpet_is_known(hdp->hd_phys_address)) {
		pr_debug("%s: duplicate HPET ignored\n", "hpet_alloc");
		return 0;
	}
	if (hdp->hd_nirqs > HPET_MAX_TIMERS)
		return -EINVAL;

	size = sizeof(struct hpets) + hdp->hd_nirqs * sizeof(struct hpet_dev);
	hp = (struct hpets *)kzalloc(size, GFP_KERNEL);
	if (!hp)
		return -ENOMEM;
	hp->hp_which = hpet_nhpet++;
	hp->hp_hpet = hdp->hd_address;
	hp->hp_hpet_phys = hdp->hd_phys_address;
	hp->hp_ntimer = hdp->hd_nirqs;
	for (unsigned int i = 0; i < hdp->hd_nirqs; i++)
		hp->hp_dev[i].hd_hdwirq = hdp->hd_irq[i];

	cap = readl((u8 __iomem *)hp->hp_hpet + HPET_ID);
	ntimer = ((cap & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	if (hp->hp_ntimer != ntimer) {
		pr_warn("hpet: number irqs doesn't agree with number of timers\n");
		kfree(hp);
		return -ENODEV;
	}
	// A period the architecture would not count with is no clock to hand out either.
	period = readl((u8 __iomem *)hp->hp_hpet + HPET_PERIOD);
	if (period < HPET_MIN_PERIOD || period > HPET_MAX_PERIOD) {
		pr_warn("hpet%u: counter period %u fs refused\n", hp->hp_which, period);
		kfree(hp);
		return -ENODEV;
	}

	hp->hp_next = NULL;
	struct hpets **tail = &hpets;
	while (*tail)
		tail = &(*tail)->hp_next;
	*tail = hp;
	hp->hp_tick_freq = (FSEC_PER_SEC + period / 2) / period;

	printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s", hp->hp_which, hdp->hd_phys_address,
	       hp->hp_ntimer > 1 ? "s" : "");
	for (unsigned int i = 0; i < hp->hp_ntimer; i++)
		pr_cont("%s %d", i > 0 ? "," : "", hdp->hd_irq[i]);
	pr_cont("\n");
	{
		unsigned long long mhz = hp->hp_tick_freq;
		u32 remainder = (u32)do_div(mhz, 1000000);

		printk(KERN_INFO "hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n",
		       hp->hp_which, hp->hp_ntimer, cap & HPET_ID_64BIT ? 64 : 32, (u32)mhz,
		       remainder);
	}

	if (!(readl((u8 __iomem *)hp->hp_hpet + HPET_CFG) & HPET_CFG_ENABLE)) {
		writel(0, (u8 __iomem *)hp->hp_hpet + HPET_COUNTER);
		writel(0, (u8 __iomem *)hp->hp_hpet + HPET_COUNTER + 4);
		writel(readl((u8 __iomem *)hp->hp_hpet + HPET_CFG) | HPET_CFG_ENABLE,
		       (u8 __iomem *)hp->hp_hpet + HPET_CFG);
	}

	for (unsigned int i = 0; i < hp->hp_ntimer; i++) {
		struct hpet_dev *devp = &hp->hp_dev[i];

		devp->hd_hpets = hp;
		devp->hd_hpet = hp->hp_hpet;
		devp->hd_timer = (u8 __iomem *)hp->hp_hpet + HPET_Tn_CFG(i);
		if (hdp->hd_state & (1u << i))
			devp->hd_flags = HPET_OPEN;
		else
			init_waitqueue_head(&devp->hd_waitqueue);
	}
	hp->hp_delta = hpet_calibrate(hp);
	return 0;
}

// ---- the firmware's device --------------------------------------------------------------------

// The kinds of current-resource entries a block's description has.
enum hpet_acpi_resource_type {
	HPET_ACPI_ADDRESS = 1,	  // an address descriptor (16, 32 or 64 bits)
	HPET_ACPI_FIXED_MEM32 = 2,
	HPET_ACPI_EXTENDED_IRQ = 3,
};

struct hpet_acpi_resource {
	enum hpet_acpi_resource_type type;
	unsigned long address;
	unsigned int nirqs;
	unsigned int irqs[HPET_MAX_TIMERS];
	int triggering, polarity;
};

struct acpi_device;

struct hpet_acpi_driver_ops {
	int (*add)(struct acpi_device *device);
	int (*remove)(struct acpi_device *device);
};

struct hpet_acpi_driver_desc {
	const char *name;
	const char *id;
	struct hpet_acpi_driver_ops ops;
};

static int hpet_resources(const struct hpet_acpi_resource *res, struct hpet_data *hdp)
{
	switch (res->type) {
	case HPET_ACPI_ADDRESS:
	case HPET_ACPI_FIXED_MEM32:
		hdp->hd_phys_address = res->address;
		hdp->hd_address = ioremap_nocache(res->address, HPET_MMAP_SIZE);
		if (!hdp->hd_address)
			return -ENOMEM;
		if (hpet_is_known(hdp->hd_phys_address)) {
			iounmap(hdp->hd_address);
			hdp->hd_address = NULL;
			return -EBUSY;
		}
		return 0;
	case HPET_ACPI_EXTENDED_IRQ:
		for (unsigned int i = 0; i < res->nirqs && hdp->hd_nirqs < HPET_MAX_TIMERS; i++) {
			int irq = hpet_register_gsi(res->irqs[i]);

			if (irq < 0)
				return -EINVAL;
			hdp->hd_irq[hdp->hd_nirqs++] = (unsigned int)irq;
		}
		return 0;
	}
	return 0;
}

typedef int (*hpet_resource_fn)(const struct hpet_acpi_resource *res, struct hpet_data *hdp);

// STAND-IN: the ACPI namespace walks a device's "_CRS" entries through fn; until it exists no
// device has any.
static int hpet_walk_crs(struct acpi_device *, hpet_resource_fn, struct hpet_data *)
{
	return -ENODEV;
}

static int hpet_acpi_add(struct acpi_device *device)
{
	struct hpet_data data;

	memset(&data, 0, sizeof(data));
	if (hpet_walk_crs(device, hpet_resources, &data))
		return -ENODEV;
	if (!data.hd_address || !data.hd_nirqs) {
		if (data.hd_address)
			iounmap(data.hd_address);
		pr_err("%s: no address or irqs in _CRS\n", "hpet_acpi_add");
		return -ENODEV;
	}
	return hpet_alloc(&data);
}

static int hpet_acpi_remove(struct acpi_device *)
{
	return -EINVAL;
}

static const struct hpet_acpi_driver_desc hpet_acpi_driver = {
	.name = "hpet",
	.id = "PNP0103",
	.ops = { .add = hpet_acpi_add, .remove = hpet_acpi_remove },
};

// STAND-IN: ACPI drivers register with the ACPI bus, which binds them to the namespace's devices;
// until it exists registration succeeds and binds nothing.
static int hpet_acpi_register(const struct hpet_acpi_driver_desc *drv)
{
	return drv->ops.add ? 0 : -EINVAL;
}

static void hpet_acpi_unregister(const struct hpet_acpi_driver_desc *) {}

// ---- start-up ---------------------------------------------------------------------------------

static struct miscdevice hpet_misc = { HPET_MINOR, "hpet", &hpet_fops };

static struct ctl_table hpet_table[] = {
	{
		.procname = "max-user-freq",
		.data = &hpet_max_freq,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

static struct ctl_table hpet_root[] = {
	{ .procname = "hpet", .maxlen = 0, .mode = 0555, .child = hpet_table },
	{},
};

static struct ctl_table dev_root[] = {
	{ .procname = "dev", .maxlen = 0, .mode = 0555, .child = hpet_root },
	{},
};

static struct ctl_table_header *sysctl_header;

static int __init hpet_init(void)
{
	int result;

	result = misc_register(&hpet_misc);
	if (result < 0)
		return -ENODEV;
	sysctl_header = register_sysctl_table(dev_root);
	result = hpet_acpi_register(&hpet_acpi_driver);
	if (result < 0) {
		if (sysctl_header)
			unregister_sysctl_table(sysctl_header);
		misc_deregister(&hpet_misc);
		return result;
	}
	return 0;
}
device_initcall(hpet_init);

static void __maybe_unused hpet_exit(void)
{
	hpet_acpi_unregister(&hpet_acpi_driver);
	if (sysctl_header)
		unregister_sysctl_table(sysctl_header);
	misc_deregister(&hpet_misc);
}
