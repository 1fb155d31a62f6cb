// Vital product data through the VPD capability: one dword at a time, each access finished when
// the device flips the flag bit of the address register. The hardware takes one access at a
// time, so a mutex per function serialises them, and an access abandoned half-way (a fatal
// signal) is remembered so that the next caller first waits for the device to finish it.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "pci.h"

#define PCI_VPD_ADDR 2
#define PCI_VPD_ADDR_MASK 0x7fff
#define PCI_VPD_ADDR_F 0x8000
#define PCI_VPD_DATA 4
#define PCI_VPD_PCI22_SIZE (PCI_VPD_ADDR_MASK + 1)

#define PCI_VPD_LRDT 0x80
#define PCI_VPD_SRDT_TAG_SIZE 1
#define PCI_VPD_LRDT_TAG_SIZE 3
#define PCI_VPD_INFO_FLD_HDR_SIZE 3
#define PCI_VPD_SRDT_END 0x78
#define PCI_VPD_SRDT_TIN_MASK 0x78
#define PCI_VPD_SRDT_LEN_MASK 0x07

struct pci_vpd_pci22 {
	struct pci_vpd base;
	struct mutex lock;
	u16 flag;  // the flag value the access in flight ends with
	bool busy;
	u8 cap;
};

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->write(dev, pos, count, buf);
}

// Waits for the access in flight, if any. Devices with broken firmware never flip the flag: the
// wait is bounded, and without a wake-up from anywhere it polls.
static int pci_vpd_pci22_wait(struct pci_dev *dev)
{
	struct pci_vpd_pci22 *vpd = container_of(dev->vpd, struct pci_vpd_pci22, base);
	unsigned long timeout = jiffies + HZ / 20 + 2;
	u16 status;
	int ret;

	if (!vpd->busy)
		return 0;
	for (;;) {
		ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
		if (ret < 0)
			return ret;
		if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
			vpd->busy = false;
			return 0;
		}
		if (time_after(jiffies, timeout)) {
			dev_dbg(&dev->dev, "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
			return -ETIMEDOUT;
		}
		if (fatal_signal_pending(current))
			return -EINTR;
		if (!_cond_resched())
			udelay(10);
	}
}

static ssize_t pci_vpd_pci22_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	struct pci_vpd_pci22 *vpd = container_of(dev->vpd, struct pci_vpd_pci22, base);
	int ret;
	loff_t end = pos + (loff_t)count;
	u8 *buf = (u8 *)arg;

	if (pos < 0 || pos > vpd->base.len || end > vpd->base.len)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;

	ret = pci_vpd_pci22_wait(dev);
	if (ret < 0)
		goto out;

	while (pos < end) {
		u32 val;
		unsigned int i, skip;

		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
		if (ret < 0)
			break;
		vpd->busy = true;
		vpd->flag = PCI_VPD_ADDR_F;
		ret = pci_vpd_pci22_wait(dev);
		if (ret < 0)
			break;
		ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
		if (ret < 0)
			break;
		skip = (unsigned int)(pos & 3);
		for (i = 0; i < sizeof(u32); i++) {
			if (i >= skip) {
				*buf++ = (u8)val;
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
out:
	mutex_unlock(&vpd->lock);
	return ret ? ret : (ssize_t)count;
}

static ssize_t pci_vpd_pci22_write(struct pci_dev *dev, loff_t pos, size_t count,
				   const void *arg)
{
	struct pci_vpd_pci22 *vpd = container_of(dev->vpd, struct pci_vpd_pci22, base);
	const u8 *buf = (const u8 *)arg;
	loff_t end = pos + (loff_t)count;
	int ret = 0;

	if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->base.len)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;

	ret = pci_vpd_pci22_wait(dev);
	if (ret < 0)
		goto out;

	while (pos < end) {
		u32 val = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;

		buf += 4;
		ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
		if (ret < 0)
			break;
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR,
						 (u16)(pos | PCI_VPD_ADDR_F));
		if (ret < 0)
			break;
		vpd->busy = true;
		vpd->flag = 0;
		ret = pci_vpd_pci22_wait(dev);
		if (ret < 0)
			break;
		pos += 4;
	}
out:
	mutex_unlock(&vpd->lock);
	return ret ? ret : (ssize_t)count;
}

static void pci_vpd_pci22_release(struct pci_dev *dev)
{
	kfree(container_of(dev->vpd, struct pci_vpd_pci22, base));
}

static const struct pci_vpd_ops pci_vpd_pci22_ops = {
	.read = pci_vpd_pci22_read,
	.write = pci_vpd_pci22_write,
	.release = pci_vpd_pci22_release,
};

// Functions that share function 0's store: every access goes there.
static ssize_t pci_vpd_f0_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	ssize_t ret;

	if (!tdev)
		return -ENODEV;
	ret = pci_read_vpd(tdev, pos, count, arg);
	pci_dev_put(tdev);
	return ret;
}

static ssize_t pci_vpd_f0_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
	struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	ssize_t ret;

	if (!tdev)
		return -ENODEV;
	ret = pci_write_vpd(tdev, pos, count, arg);
	pci_dev_put(tdev);
	return ret;
}

static const struct pci_vpd_ops pci_vpd_f0_ops = {
	.read = pci_vpd_f0_read,
	.write = pci_vpd_f0_write,
	.release = pci_vpd_pci22_release,
};

int pci_vpd_pci22_init(struct pci_dev *dev)
{
	struct pci_vpd_pci22 *vpd;
	u8 cap;

	cap = (u8)pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	vpd = (struct pci_vpd_pci22 *)kzalloc(sizeof(*vpd), GFP_ATOMIC);
	if (!vpd)
		return -ENOMEM;
	vpd->base.len = PCI_VPD_PCI22_SIZE;
	if (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0)
		vpd->base.ops = &pci_vpd_f0_ops;
	else
		vpd->base.ops = &pci_vpd_pci22_ops;
	mutex_init(&vpd->lock);
	vpd->cap = cap;
	vpd->busy = false;
	dev->vpd = &vpd->base;
	return 0;
}

void pci_vpd_release(struct pci_dev *dev)
{
	if (dev->vpd) {
		dev->vpd->ops->release(dev);
		dev->vpd = NULL;
	}
}

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
	unsigned int i;

	for (i = off; i < len;) {
		u8 val = buf[i];

		if (val & PCI_VPD_LRDT) {
			// A large tag's header may not run past the image.
			if (i + PCI_VPD_LRDT_TAG_SIZE > len)
				break;
			if (val == rdt)
				return (int)i;
			i += PCI_VPD_LRDT_TAG_SIZE + ((unsigned int)buf[i + 1] | buf[i + 2] << 8);
		} else {
			u8 tag = val & ~PCI_VPD_SRDT_LEN_MASK;

			if (tag == rdt)
				return (int)i;
			if (tag == PCI_VPD_SRDT_END)
				break;
			i += PCI_VPD_SRDT_TAG_SIZE + (val & PCI_VPD_SRDT_LEN_MASK);
		}
	}
	return -ENOENT;
}

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len,
			      const char *kw)
{
	unsigned int i;

	for (i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
		if (buf[i + 0] == (u8)kw[0] && buf[i + 1] == (u8)kw[1])
			return (int)i;
		i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2];
	}
	return -ENOENT;
}
