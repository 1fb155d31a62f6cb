// /proc/bus/pci: a directory per bus with a file per function holding its configuration
// space, and the one-line-per-function summary in "devices". Files come and go as the core adds
// and removes functions. Outside input from here: positions and counts of reads and writes are
// clipped to the readable size before a register is touched.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/mm.h>
#include <norvo/init.h>
#include "pci.h"

static struct proc_dir_entry *proc_bus_pci_dir;
bool pci_proc_initialized;

struct pci_filp_private {
	int mmap_state; // 0: I/O space, 1: memory space
	int write_combine;
};

static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
	struct pci_dev *dev = (struct pci_dev *)PDE_DATA(file_inode(file));

	return fixed_size_llseek(file, off, whence, dev->cfg_size);
}

// The readable or writable part of a function's file, for this caller.
static unsigned int proc_bus_pci_limit(struct pci_dev *dev, bool write)
{
	// Only the administrator reads past the standard header; writes are for the file's owner.
	if (write || capable(CAP_SYS_ADMIN))
		return (unsigned int)dev->cfg_size;
	return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

static ssize_t proc_bus_pci_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct pci_dev *dev = (struct pci_dev *)PDE_DATA(file_inode(file));
	unsigned int size = proc_bus_pci_limit(dev, false);
	loff_t pos = *ppos;

	if (pos < 0 || pos >= size)
		return 0;
	if (nbytes > size - (unsigned int)pos)
		nbytes = size - (unsigned int)pos;
	if (!access_ok(VERIFY_WRITE, buf, nbytes))
		return -EINVAL;
	for (size_t done = 0; done < nbytes;) {
		int width = pci_config_piece(pos, nbytes - done);
		u32 val;
		pci_user_read_config(dev, (int)pos, width, &val);
		for (int i = 0; i < width; i++)
			if (put_user((u8)(val >> (8 * i)), buf + done + i))
				return -EFAULT;
		done += (size_t)width;
		pos += width;
	}
	*ppos = pos;
	return (ssize_t)nbytes;
}

static ssize_t proc_bus_pci_write(struct file *file, const char __user *buf, size_t nbytes,
				  loff_t *ppos)
{
	struct inode *ino = file_inode(file);
	struct pci_dev *dev = (struct pci_dev *)PDE_DATA(ino);
	unsigned int size = proc_bus_pci_limit(dev, true);
	loff_t pos = *ppos;

	if (pos < 0 || pos >= size)
		return 0;
	if (nbytes > size - (unsigned int)pos)
		nbytes = size - (unsigned int)pos;
	if (!access_ok(VERIFY_READ, buf, nbytes))
		return -EINVAL;
	for (size_t done = 0; done < nbytes;) {
		int width = pci_config_piece(pos, nbytes - done);
		u32 val = 0;
		for (int i = 0; i < width; i++) {
			unsigned char b;
			if (get_user(b, buf + done + i))
				return -EFAULT;
			val |= (u32)b << (8 * i);
		}
		pci_user_write_config(dev, (int)pos, width, val);
		done += (size_t)width;
		pos += width;
	}
	*ppos = pos;
	i_size_write(ino, dev->cfg_size);
	return (ssize_t)nbytes;
}

#define PCIIOC_BASE ('P' << 24 | 'C' << 16 | 'I' << 8)
#define PCIIOC_CONTROLLER (PCIIOC_BASE | 0x00)
#define PCIIOC_MMAP_IS_IO (PCIIOC_BASE | 0x01)
#define PCIIOC_MMAP_IS_MEM (PCIIOC_BASE | 0x02)
#define PCIIOC_WRITE_COMBINE (PCIIOC_BASE | 0x03)

static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pci_dev *dev = (struct pci_dev *)PDE_DATA(file_inode(file));
	struct pci_filp_private *fpriv = (struct pci_filp_private *)file->private_data;

	switch (cmd) {
	case PCIIOC_CONTROLLER:
		return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_state = 0;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = 1;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		return 0;
	}
	return -EINVAL;
}

static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct pci_dev *dev = (struct pci_dev *)PDE_DATA(file_inode(file));
	struct pci_filp_private *fpriv = (struct pci_filp_private *)file->private_data;
	int i, ret;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	for (i = 0; i < PCI_ROM_RESOURCE; i++) {
		if (pci_mmap_fits(dev, i, vma, 0))
			break;
	}
	if (i >= PCI_ROM_RESOURCE)
		return -ENODEV;
	ret = pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
	return ret < 0 ? ret : 0;
}

static int proc_bus_pci_open(struct inode *, struct file *file)
{
	struct pci_filp_private *fpriv =
		(struct pci_filp_private *)kzalloc(sizeof(*fpriv), GFP_KERNEL);

	if (!fpriv)
		return -ENOMEM;
	file->private_data = fpriv;
	return 0;
}

static int proc_bus_pci_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = NULL;
	return 0;
}

static const struct file_operations proc_bus_pci_operations = {
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.unlocked_ioctl = proc_bus_pci_ioctl,
	.compat_ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

// ---- /proc/bus/pci/devices ------------------------------------------------------------------------

static void *pci_seq_start(struct seq_file *, loff_t *pos)
{
	struct pci_dev *dev = NULL;
	loff_t n = *pos;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != NULL) {
		if (!n--)
			break;
	}
	return dev;
}

static void *pci_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	struct pci_dev *dev = (struct pci_dev *)v;

	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
}

static void pci_seq_stop(struct seq_file *, void *v)
{
	if (v)
		pci_dev_put((struct pci_dev *)v);
}

static int show_device(struct seq_file *m, void *v)
{
	const struct pci_dev *dev = (const struct pci_dev *)v;
	const struct pci_driver *drv;
	int i;

	drv = pci_dev_driver(dev);
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor,
		   dev->device, dev->irq);
	for (i = 0; i < 7; i++) {
		const struct resource *r = &dev->resource[i];
		seq_printf(m, "\t%16llx", (unsigned long long)(r->start | (r->flags & 0xf)));
	}
	for (i = 0; i < 7; i++) {
		const struct resource *r = &dev->resource[i];
		seq_printf(m, "\t%16llx",
			   (unsigned long long)(r->start < r->end ? r->end - r->start + 1 : 0));
	}
	seq_putc(m, '\t');
	if (drv)
		seq_printf(m, "%s", drv->name);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_bus_pci_devices_op = {
	.start = pci_seq_start,
	.stop = pci_seq_stop,
	.next = pci_seq_next,
	.show = show_device,
};

static int proc_bus_pci_dev_open(struct inode *, struct file *file)
{
	return seq_open(file, &proc_bus_pci_devices_op);
}

static const struct file_operations proc_bus_pci_dev_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_bus_pci_dev_open,
	.release = seq_release,
};

// ---- attach and detach ----------------------------------------------------------------------------

int pci_proc_attach_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;
	struct proc_dir_entry *e;
	char name[16];

	if (!pci_proc_initialized)
		return -EACCES;
	if (!bus->procdir) {
		if (pci_domain_nr(bus) == 0)
			sprintf(name, "%02x", bus->number);
		else
			sprintf(name, "%04x:%02x", pci_domain_nr(bus), bus->number);
		bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->procdir)
			return -ENOMEM;
	}
	sprintf(name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	e = proc_create_data(name, S_IFREG | 0644, bus->procdir, &proc_bus_pci_operations, dev);
	if (!e)
		return -ENOMEM;
	proc_set_size(e, dev->cfg_size);
	dev->procent = e;
	return 0;
}

int pci_proc_detach_device(struct pci_dev *dev)
{
	proc_remove(dev->procent);
	dev->procent = NULL;
	return 0;
}

int pci_proc_detach_bus(struct pci_bus *bus)
{
	proc_remove(bus->procdir);
	bus->procdir = NULL;
	return 0;
}

static int __init pci_proc_init(void)
{
	struct pci_dev *dev = NULL;

	proc_bus_pci_dir = proc_mkdir("bus/pci", NULL);
	proc_create_data("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations, NULL);
	pci_proc_initialized = true;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != NULL)
		pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);
