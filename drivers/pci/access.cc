// Configuration access of the PCI core: the per-bus accessors every caller uses, the user-context
// accessors that honour a function's blocked access, the blocking itself, and the PCI Express
// capability accessors that hide registers a port type lacks.
//
// Locks: `pci_lock` (raw, interrupts off) around every call into a bus's operations and around
// `block_cfg_access`; the x86 layer's `pci_config_lock` nests inside it. The user accessors
// sleep on `pci_cfg_wait` while a function is blocked.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/bug.h>
#include <asm/io.h>
#include "pci.h"

DEFINE_RAW_SPINLOCK(pci_lock);
static DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

int pcibios_err_to_errno(int err)
{
	if (err <= PCIBIOS_SUCCESSFUL)
		return err;
	switch (err) {
	case PCIBIOS_FUNC_NOT_SUPPORTED:
		return -ENOENT;
	case PCIBIOS_BAD_VENDOR_ID:
		return -ENOTTY;
	case PCIBIOS_DEVICE_NOT_FOUND:
		return -ENODEV;
	case PCIBIOS_BAD_REGISTER_NUMBER:
		return -EFAULT;
	case PCIBIOS_SET_FAILED:
		return -EIO;
	case PCIBIOS_BUFFER_TOO_SMALL:
		return -ENOSPC;
	}
	return -ERANGE;
}

// ---- per-bus accessors ------------------------------------------------------------------------

template <typename T>
static int pci_bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	unsigned long flags;
	u32 data = 0;

	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	raw_spin_lock_irqsave(&pci_lock, flags);
	int res = bus->ops->read(bus, devfn, pos, (int)sizeof(T), &data);
	*value = (T)data;
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return res;
}

template <typename T>
static int pci_bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	unsigned long flags;

	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	raw_spin_lock_irqsave(&pci_lock, flags);
	int res = bus->ops->write(bus, devfn, pos, (int)sizeof(T), value);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return res;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
	return pci_bus_read(bus, devfn, pos, value);
}
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
	return pci_bus_read(bus, devfn, pos, value);
}
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
	return pci_bus_read(bus, devfn, pos, value);
}
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
	return pci_bus_write(bus, devfn, pos, value);
}
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
	return pci_bus_write(bus, devfn, pos, value);
}
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
	return pci_bus_write(bus, devfn, pos, value);
}

struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_lock, flags);
	struct pci_ops *old = bus->ops;
	bus->ops = ops;
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return old;
}

// ---- helpers for memory-mapped windows --------------------------------------------------------

int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);

	if (!addr) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (size == 1)
		*val = readb(addr);
	else if (size == 2)
		*val = readw(addr);
	else
		*val = readl(addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		writeb((u8)val, addr);
	else if (size == 2)
		writew((u16)val, addr);
	else
		writel(val, addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size,
			      u32 *val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);

	if (!addr) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = readl(addr);
	if (size <= 2)
		*val = (*val >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size,
			       u32 val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 4) {
		writel(val, addr);
		return PCIBIOS_SUCCESSFUL;
	}
	u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
	u32 tmp = readl(addr) & mask;
	tmp |= val << ((where & 0x3) * 8);
	writel(tmp, addr);
	return PCIBIOS_SUCCESSFUL;
}

// ---- user-context accessors and blocking ------------------------------------------------------

// Called with pci_lock held and interrupts off; returns with both again.
static void pci_wait_cfg(struct pci_dev *dev)
{
	DECLARE_WAITQUEUE(wait, current);

	__add_wait_queue(&pci_cfg_wait, &wait);
	do {
		set_current_state(TASK_UNINTERRUPTIBLE);
		raw_spin_unlock_irq(&pci_lock);
		schedule();
		raw_spin_lock_irq(&pci_lock);
	} while (dev->block_cfg_access);
	__remove_wait_queue(&pci_cfg_wait, &wait);
}

template <typename T>
static int pci_user_read(struct pci_dev *dev, int pos, T *val)
{
	u32 data = ~0u;

	if (pos & (int)(sizeof(T) - 1))
		return -EINVAL;
	raw_spin_lock_irq(&pci_lock);
	if (unlikely(dev->block_cfg_access))
		pci_wait_cfg(dev);
	int ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, (int)sizeof(T), &data);
	raw_spin_unlock_irq(&pci_lock);
	*val = (T)data;
	return pcibios_err_to_errno(ret);
}

template <typename T>
static int pci_user_write(struct pci_dev *dev, int pos, T val)
{
	if (pos & (int)(sizeof(T) - 1))
		return -EINVAL;
	raw_spin_lock_irq(&pci_lock);
	if (unlikely(dev->block_cfg_access))
		pci_wait_cfg(dev);
	int ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, (int)sizeof(T), val);
	raw_spin_unlock_irq(&pci_lock);
	return pcibios_err_to_errno(ret);
}

int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val)
{
	return pci_user_read(dev, pos, val);
}
int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val)
{
	return pci_user_read(dev, pos, val);
}
int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val)
{
	return pci_user_read(dev, pos, val);
}
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val)
{
	return pci_user_write(dev, pos, val);
}
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val)
{
	return pci_user_write(dev, pos, val);
}
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val)
{
	return pci_user_write(dev, pos, val);
}

int pci_user_read_config(struct pci_dev *dev, int pos, int width, u32 *val)
{
	u8 b = 0;
	u16 w = 0;
	int ret;

	switch (width) {
	case 1:
		ret = pci_user_read_config_byte(dev, pos, &b);
		*val = b;
		return ret;
	case 2:
		ret = pci_user_read_config_word(dev, pos, &w);
		*val = w;
		return ret;
	}
	return pci_user_read_config_dword(dev, pos, val);
}

int pci_user_write_config(struct pci_dev *dev, int pos, int width, u32 val)
{
	switch (width) {
	case 1:
		return pci_user_write_config_byte(dev, pos, (u8)val);
	case 2:
		return pci_user_write_config_word(dev, pos, (u16)val);
	}
	return pci_user_write_config_dword(dev, pos, val);
}

void pci_cfg_access_lock(struct pci_dev *dev)
{
	raw_spin_lock_irq(&pci_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	dev->block_cfg_access = 1;
	raw_spin_unlock_irq(&pci_lock);
}

bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	unsigned long flags;
	bool locked = true;

	raw_spin_lock_irqsave(&pci_lock, flags);
	if (dev->block_cfg_access)
		locked = false;
	else
		dev->block_cfg_access = 1;
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return locked;
}

void pci_cfg_access_unlock(struct pci_dev *dev)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_lock, flags);
	// An unlock without a lock is the caller's bug; the bit is cleared all the same.
	WARN_ON(!dev->block_cfg_access);
	dev->block_cfg_access = 0;
	wake_up_all(&pci_cfg_wait);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
}

// ---- PCI Express capability -------------------------------------------------------------------

static inline int pcie_cap_version(const struct pci_dev *dev)
{
	return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS;
}

bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
	       type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
	       type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
	       type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

static inline bool pcie_downstream_port(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

static bool pcie_capability_reg_implemented(struct pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return pcie_downstream_port(dev) && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT ||
		       pci_pcie_type(dev) == PCI_EXP_TYPE_RC_EC;
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return pcie_cap_version(dev) > 1;
	}
	return false;
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
	*val = 0;
	if (pos & 1)
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
		if (ret)
			*val = 0;
		return ret;
	}
	// A downstream switch port without a slot still has a device below it: present.
	if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM &&
	    pos == PCI_EXP_SLTSTA)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
	*val = 0;
	if (pos & 3)
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
		if (ret)
			*val = 0;
		return ret;
	}
	if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM &&
	    pos == PCI_EXP_SLTCTL)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
	if (pos & 1)
		return -EINVAL;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val)
{
	if (pos & 3)
		return -EINVAL;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 val;
	int ret = pcie_capability_read_word(dev, pos, &val);

	if (ret)
		return ret;
	return pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
}

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 val;
	int ret = pcie_capability_read_dword(dev, pos, &val);

	if (ret)
		return ret;
	return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}
