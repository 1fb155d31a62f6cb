// Device control requests (SIOCETHTOOL): the dispatcher with its per-command permission, the
// generic pieces every driver shares (EEPROM chunking, the identify loop), and the defaults for
// drivers that lack an operation. Features and string sets are in ethtool_features.cc, flow
// classification and receive hashing in ethtool_rxfh.cc.
//
// The whole dispatch runs under RTNL, taken by the ioctl layer; only the identify command drops
// it while it waits, holding a device reference. Every record comes from user memory through
// the pointer in the interface request and is checked here before a driver sees it.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/ethtool.h>
#include <norvo/if.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/panic.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/ethtool_cmds.h>
#include <norvo/phy.h>
#include <net/sock.h>
#include "ethtool_internal.h"

extern "C" {

// Devices whose set-up leaves the pointer empty get this table: every request is unsupported.
const struct ethtool_ops default_ethtool_ops = {};

// ---- helpers for drivers --------------------------------------------------------------------

u32 ethtool_op_get_link(struct net_device *dev)
{
	return netif_carrier_ok(dev) ? 1 : 0;
}

int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
				SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}

static DEFINE_SPINLOCK(netdev_rss_key_lock);
static bool netdev_rss_key_drawn;

void netdev_rss_key_fill(void *buffer, size_t len)
{
	BUG_ON(len > sizeof(netdev_rss_key));
	// Drawn once, on first use, so that every driver hashes with the same key.
	spin_lock(&netdev_rss_key_lock);
	if (!netdev_rss_key_drawn) {
		get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
		netdev_rss_key_drawn = true;
	}
	spin_unlock(&netdev_rss_key_lock);
	memcpy(buffer, netdev_rss_key, len);
}

// ---- settings and driver information --------------------------------------------------------

int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
	ASSERT_RTNL();

	if (!dev->ethtool_ops->get_settings)
		return -EOPNOTSUPP;
	memset(cmd, 0, sizeof(struct ethtool_cmd));
	cmd->cmd = ETHTOOL_GSET;
	return dev->ethtool_ops->get_settings(dev, cmd);
}

static int ethtool_get_settings(struct net_device *dev, void __user *useraddr, u32)
{
	int err;
	struct ethtool_cmd cmd;

	err = __ethtool_get_settings(dev, &cmd);
	if (err < 0)
		return err;
	if (copy_to_user(useraddr, &cmd, sizeof(cmd)))
		return -EFAULT;
	return 0;
}

static int ethtool_get_drvinfo(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_drvinfo info;
	const struct ethtool_ops *ops = dev->ethtool_ops;

	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GDRVINFO;
	if (ops->get_drvinfo) {
		ops->get_drvinfo(dev, &info);
	} else if (dev->dev.parent && dev->dev.parent->driver) {
		strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
		strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
	} else {
		return -EOPNOTSUPP;
	}

	// These counts are the driver's to know; the ones it cannot tell are left alone.
	if (ops->get_sset_count) {
		int rc;

		rc = ops->get_sset_count(dev, ETH_SS_TEST);
		if (rc >= 0)
			info.testinfo_len = rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = rc;
	}
	if (ops->get_regs_len)
		info.regdump_len = ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = ops->get_eeprom_len(dev);

	if (copy_to_user(useraddr, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

static int ethtool_get_sset_info(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_sset_info info;
	u64 sset_mask;
	int i, idx = 0, n_bits = 0, ret, rc;
	u32 *info_buf = nullptr;

	if (copy_from_user(&info, useraddr, sizeof(info)))
		return -EFAULT;

	// A query for nothing is answered with nothing.
	sset_mask = info.sset_mask;
	if (!sset_mask)
		return 0;

	n_bits = hweight64(sset_mask);
	info_buf = (u32 *)kzalloc(n_bits * sizeof(u32), GFP_USER);
	if (!info_buf)
		return -ENOMEM;

	// The answer names the sets the device has, and only those.
	info.sset_mask = 0;
	for (i = 0; i < 64; i++) {
		if (!(sset_mask & (1ULL << i)))
			continue;
		rc = __ethtool_get_sset_count(dev, i);
		if (rc >= 0) {
			info.sset_mask |= (1ULL << i);
			info_buf[idx++] = rc;
		}
	}

	ret = -EFAULT;
	info.cmd = ETHTOOL_GSSET_INFO;
	if (copy_to_user(useraddr, &info, sizeof(info)))
		goto out;
	useraddr = (char __user *)useraddr + offsetof(struct ethtool_sset_info, data);
	if (copy_to_user(useraddr, info_buf, idx * sizeof(u32)))
		goto out;
	ret = 0;
out:
	kfree(info_buf);
	return ret;
}

// ---- registers, reset, link, EEPROM ---------------------------------------------------------

static int ethtool_get_regs(struct net_device *dev, void __user *uaddr, u32)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_regs regs;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	void *regbuf;
	int reglen, ret;

	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	if (copy_from_user(&regs, useraddr, sizeof(regs)))
		return -EFAULT;

	reglen = ops->get_regs_len(dev);
	if (regs.len > (u32)reglen)
		regs.len = reglen;

	regbuf = vzalloc(reglen);
	if (reglen && !regbuf)
		return -ENOMEM;

	ops->get_regs(dev, &regs, regbuf);

	ret = -EFAULT;
	if (copy_to_user(useraddr, &regs, sizeof(regs)))
		goto out;
	useraddr += offsetof(struct ethtool_regs, data);
	if (regbuf && copy_to_user(useraddr, regbuf, regs.len))
		goto out;
	ret = 0;
out:
	vfree(regbuf);
	return ret;
}

static int ethtool_reset(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_value reset;
	int ret;

	if (!dev->ethtool_ops->reset)
		return -EOPNOTSUPP;
	if (copy_from_user(&reset, useraddr, sizeof(reset)))
		return -EFAULT;
	ret = dev->ethtool_ops->reset(dev, &reset.data);
	if (ret)
		return ret;
	if (copy_to_user(useraddr, &reset, sizeof(reset)))
		return -EFAULT;
	return 0;
}

static int ethtool_nway_reset(struct net_device *dev, void __user *, u32)
{
	if (!dev->ethtool_ops->nway_reset)
		return -EOPNOTSUPP;
	return dev->ethtool_ops->nway_reset(dev);
}

static int ethtool_get_link(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_value edata = { .cmd = ETHTOOL_GLINK };

	if (!dev->ethtool_ops->get_link)
		return -EOPNOTSUPP;
	edata.data = netif_running(dev) && dev->ethtool_ops->get_link(dev);
	if (copy_to_user(useraddr, &edata, sizeof(edata)))
		return -EFAULT;
	return 0;
}

typedef int (*eeprom_getter)(struct net_device *, struct ethtool_eeprom *, u8 *);

// The range the user asked for, refused when it wraps, is empty or runs past total_len, and a
// page to move it through.
static int ethtool_eeprom_begin(const struct ethtool_eeprom *eeprom, u32 total_len, u8 **data)
{
	if (eeprom->offset + eeprom->len <= eeprom->offset)
		return -EINVAL;
	if (eeprom->offset + eeprom->len > total_len)
		return -EINVAL;
	*data = (u8 *)kmalloc(PAGE_SIZE, GFP_USER);
	return *data ? 0 : -ENOMEM;
}

// An EEPROM larger than a page is read through one page in chunks, so that a request cannot
// make the kernel allocate what the user asked for.
static int ethtool_get_any_eeprom(struct net_device *dev, void __user *useraddr,
				  eeprom_getter getter, unsigned int total_len)
{
	struct ethtool_eeprom eeprom;
	void __user *userbuf = (char __user *)useraddr + sizeof(eeprom);
	u32 bytes_remaining;
	u8 *data;
	int ret = 0;

	if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	ret = ethtool_eeprom_begin(&eeprom, total_len, &data);
	if (ret)
		return ret;

	bytes_remaining = eeprom.len;
	while (bytes_remaining > 0) {
		eeprom.len = min(bytes_remaining, (u32)PAGE_SIZE);

		ret = getter(dev, &eeprom, data);
		if (ret)
			break;
		if (copy_to_user(userbuf, data, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf = (char __user *)userbuf + eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}

	eeprom.len = (char __user *)userbuf - ((char __user *)useraddr + sizeof(eeprom));
	eeprom.offset -= eeprom.len;
	if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
		ret = -EFAULT;

	kfree(data);
	return ret;
}

static int ethtool_get_eeprom(struct net_device *dev, void __user *useraddr, u32)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	if (!ops->get_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;
	return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, ops->get_eeprom_len(dev));
}

static int ethtool_set_eeprom(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_eeprom eeprom;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	void __user *userbuf = (char __user *)useraddr + sizeof(eeprom);
	u32 bytes_remaining;
	u8 *data;
	int ret = 0;

	if (!ops->set_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;

	if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	ret = ethtool_eeprom_begin(&eeprom, (u32)ops->get_eeprom_len(dev), &data);
	if (ret)
		return ret;

	bytes_remaining = eeprom.len;
	while (bytes_remaining > 0) {
		eeprom.len = min(bytes_remaining, (u32)PAGE_SIZE);

		if (copy_from_user(data, userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		ret = ops->set_eeprom(dev, &eeprom, data);
		if (ret)
			break;
		userbuf = (char __user *)userbuf + eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}

	kfree(data);
	return ret;
}

// ---- strings, identify, permanent address, flashing -----------------------------------------

static int ethtool_get_strings(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_gstrings gstrings;
	u8 *data;
	int ret;

	if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
		return -EFAULT;

	ret = __ethtool_get_sset_count(dev, gstrings.string_set);
	if (ret < 0)
		return ret;

	gstrings.len = ret;

	data = (u8 *)kcalloc(gstrings.len ? gstrings.len : 1, ETH_GSTRING_LEN, GFP_USER);
	if (!data)
		return -ENOMEM;

	__ethtool_get_strings(dev, gstrings.string_set, data);

	ret = -EFAULT;
	if (copy_to_user(useraddr, &gstrings, sizeof(gstrings)))
		goto out;
	useraddr = (char __user *)useraddr + sizeof(gstrings);
	if (copy_to_user(useraddr, data, gstrings.len * ETH_GSTRING_LEN))
		goto out;
	ret = 0;
out:
	kfree(data);
	return ret;
}

// Only one identify runs at a time, system-wide: the flag is protected by RTNL.
static bool ethtool_phys_id_busy;

static int ethtool_phys_id(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_value id;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int rc;

	if (!ops->set_phys_id)
		return -EOPNOTSUPP;
	if (ethtool_phys_id_busy)
		return -EBUSY;
	if (copy_from_user(&id, useraddr, sizeof(id)))
		return -EFAULT;

	rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;

	// Drop the lock while blinking: the device reference keeps it alive, the busy flag keeps
	// other identifies out.
	ethtool_phys_id_busy = true;
	dev_hold(dev);
	rtnl_unlock();

	if (rc == 0) {
		// The driver blinks by itself.
		schedule_timeout_interruptible(id.data ? (long)(id.data * HZ) : MAX_SCHEDULE_TIMEOUT);
	} else {
		// The driver wants to be called rc times per second for each of on and off.
		u64 count = (u64)id.data * rc;
		u64 n = 0;
		unsigned long interval = HZ / rc / 2;

		if (id.data == 0)
			count = ~0ULL;
		do {
			rtnl_lock();
			rc = ops->set_phys_id(dev, (n & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
			rtnl_unlock();
			if (rc)
				break;
			schedule_timeout_interruptible(interval);
		} while (!signal_pending(current) && (++n / 2 < count || id.data == 0));
	}

	rtnl_lock();
	dev_put(dev);
	ethtool_phys_id_busy = false;

	(void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	return rc;
}

static int ethtool_get_perm_addr(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_perm_addr epaddr;

	if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;

	if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)))
		return -EFAULT;
	useraddr = (char __user *)useraddr + sizeof(epaddr);
	if (copy_to_user(useraddr, dev->perm_addr, epaddr.size))
		return -EFAULT;
	return 0;
}

static int ethtool_flash_device(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_flash efl;

	if (copy_from_user(&efl, useraddr, sizeof(efl)))
		return -EFAULT;
	efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
	if (!dev->ethtool_ops->flash_device)
		return -EOPNOTSUPP;
	return dev->ethtool_ops->flash_device(dev, &efl);
}

// ---- dumps, time stamps, modules, tunables --------------------------------------------------

static int ethtool_get_dump_data(struct net_device *dev, void __user *useraddr, u32)
{
	int ret;
	u32 len;
	struct ethtool_dump dump, tmp;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	void *data = nullptr;

	if (!ops->get_dump_data || !ops->get_dump_flag)
		return -EOPNOTSUPP;
	if (copy_from_user(&dump, useraddr, sizeof(dump)))
		return -EFAULT;

	memset(&tmp, 0, sizeof(tmp));
	tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
	ret = ops->get_dump_flag(dev, &tmp);
	if (ret)
		return ret;

	len = min(tmp.len, dump.len);
	if (!len)
		return -EFAULT;

	// Drivers may fill the whole dump even when the user asked for less.
	dump.len = len;
	data = vzalloc(tmp.len);
	if (!data)
		return -ENOMEM;
	ret = ops->get_dump_data(dev, &dump, data);
	if (ret)
		goto out;

	// A driver that changed the length to anything but the two known values is confused.
	if (WARN_ON(dump.len != len && dump.len != tmp.len)) {
		ret = -EINVAL;
		goto out;
	}
	dump.len = len;

	if (copy_to_user(useraddr, &dump, sizeof(dump))) {
		ret = -EFAULT;
		goto out;
	}
	useraddr = (char __user *)useraddr + offsetof(struct ethtool_dump, data);
	if (copy_to_user(useraddr, data, len))
		ret = -EFAULT;
out:
	vfree(data);
	return ret;
}

static int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr, u32)
{
	int err = 0;
	struct ethtool_ts_info info;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct phy_device *phydev = dev->phydev;

	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GET_TS_INFO;

	if (phydev && phydev->drv && phydev->drv->ts_info) {
		err = phydev->drv->ts_info(phydev, &info);
	} else if (ops->get_ts_info) {
		err = ops->get_ts_info(dev, &info);
	} else {
		info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
		info.phc_index = -1;
	}
	if (err)
		return err;
	if (copy_to_user(useraddr, &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

int __ethtool_get_module_info(struct net_device *dev, struct ethtool_modinfo *modinfo)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct phy_device *phydev = dev->phydev;

	if (phydev && phydev->drv && phydev->drv->module_info)
		return phydev->drv->module_info(phydev, modinfo);
	if (ops->get_module_info)
		return ops->get_module_info(dev, modinfo);
	return -EOPNOTSUPP;
}

static int ethtool_get_module_info(struct net_device *dev, void __user *useraddr, u32)
{
	int ret;
	struct ethtool_modinfo modinfo;

	if (copy_from_user(&modinfo, useraddr, sizeof(modinfo)))
		return -EFAULT;
	ret = __ethtool_get_module_info(dev, &modinfo);
	if (ret)
		return ret;
	if (copy_to_user(useraddr, &modinfo, sizeof(modinfo)))
		return -EFAULT;
	return 0;
}

int __ethtool_get_module_eeprom(struct net_device *dev, struct ethtool_eeprom *ee,
				       u8 *data)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct phy_device *phydev = dev->phydev;

	if (phydev && phydev->drv && phydev->drv->module_eeprom)
		return phydev->drv->module_eeprom(phydev, ee, data);
	if (ops->get_module_eeprom)
		return ops->get_module_eeprom(dev, ee, data);
	return -EOPNOTSUPP;
}

static int ethtool_get_module_eeprom(struct net_device *dev, void __user *useraddr, u32)
{
	int ret;
	struct ethtool_modinfo modinfo;

	ret = __ethtool_get_module_info(dev, &modinfo);
	if (ret)
		return ret;
	return ethtool_get_any_eeprom(dev, useraddr, __ethtool_get_module_eeprom,
				      modinfo.eeprom_len);
}

static int ethtool_tunable_valid(const struct ethtool_tunable *tuna)
{
	switch (tuna->id) {
	case ETHTOOL_RX_COPYBREAK:
	case ETHTOOL_TX_COPYBREAK:
		if (tuna->len != sizeof(u32) || tuna->type_id != ETHTOOL_TUNABLE_U32)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// A tunable's value: read from the driver and copied out, or copied in and handed to it.
static int ethtool_tunable(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	bool set = ethcmd == ETHTOOL_STUNABLE;
	struct ethtool_tunable tuna;
	void __user *value = (char __user *)useraddr + sizeof(tuna);
	void *data;
	int ret;

	if (set ? !ops->set_tunable : !ops->get_tunable)
		return -EOPNOTSUPP;
	if (copy_from_user(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	ret = ethtool_tunable_valid(&tuna);
	if (ret)
		return ret;
	data = kmalloc(tuna.len, GFP_USER);
	if (!data)
		return -ENOMEM;
	if (set) {
		ret = -EFAULT;
		if (!copy_from_user(data, value, tuna.len))
			ret = ops->set_tunable(dev, &tuna, data);
	} else {
		ret = ops->get_tunable(dev, &tuna, data);
		if (!ret && copy_to_user(value, data, tuna.len))
			ret = -EFAULT;
	}
	kfree(data);
	return ret;
}

// ---- the dispatcher -------------------------------------------------------------------------

} // extern "C"

// Commands that copy one fixed record between the user and one driver slot. The slot is named
// by its place in ethtool_ops, so that each command's record type and slot type are checked
// against each other where the table names them. Some slots answer with an error, some cannot
// fail.
template <typename T>
static inline int ethtool_call(void (*op)(struct net_device *, T *), struct net_device *dev,
			       T *rec)
{
	op(dev, rec);
	return 0;
}

template <typename T>
static inline int ethtool_call(int (*op)(struct net_device *, T *), struct net_device *dev,
			       T *rec)
{
	return op(dev, rec);
}

// A zeroed record with its command set, filled by the driver and copied out. Only some commands
// give up on the driver's error (`fails`); the others copy out what it filled in regardless.
template <typename T, auto slot, bool fails = false>
static int ethtool_get_record(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	T rec;
	int rc;

	if (!(ops->*slot))
		return -EOPNOTSUPP;
	memset(&rec, 0, sizeof(rec));
	rec.cmd = ethcmd;
	rc = ethtool_call(ops->*slot, dev, &rec);
	if (fails && rc)
		return rc;
	if (copy_to_user(useraddr, &rec, sizeof(rec)))
		return -EFAULT;
	return 0;
}

// The user's record, handed to the driver.
template <typename T, auto slot>
static int ethtool_set_record(struct net_device *dev, void __user *useraddr, u32)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	T rec;

	if (!(ops->*slot))
		return -EOPNOTSUPP;
	if (copy_from_user(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	return ethtool_call(ops->*slot, dev, &rec);
}

// The user's record, handed to the driver and copied back when it succeeds.
template <typename T, auto slot>
static int ethtool_update_record(struct net_device *dev, void __user *useraddr, u32)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	T rec;
	int rc;

	if (!(ops->*slot))
		return -EOPNOTSUPP;
	if (copy_from_user(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	rc = ethtool_call(ops->*slot, dev, &rec);
	if (rc)
		return rc;
	if (copy_to_user(useraddr, &rec, sizeof(rec)))
		return -EFAULT;
	return 0;
}

// One 32-bit value from or to the driver: a slot of ethtool_ops, or a core helper.
static int ethtool_get_value(struct net_device *dev, void __user *useraddr, u32 cmd,
			     u32 (*actor)(struct net_device *))
{
	struct ethtool_value edata = { .cmd = cmd };

	if (!actor)
		return -EOPNOTSUPP;
	edata.data = actor(dev);
	if (copy_to_user(useraddr, &edata, sizeof(edata)))
		return -EFAULT;
	return 0;
}

static inline int ethtool_value_call(void (*actor)(struct net_device *, u32),
				     struct net_device *dev, u32 value)
{
	actor(dev, value);
	return 0;
}

static inline int ethtool_value_call(int (*actor)(struct net_device *, u32),
				     struct net_device *dev, u32 value)
{
	return actor(dev, value);
}

template <typename A>
static int ethtool_set_value(struct net_device *dev, void __user *useraddr, A actor)
{
	struct ethtool_value edata;

	if (!actor)
		return -EOPNOTSUPP;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return ethtool_value_call(actor, dev, edata.data);
}

template <auto slot>
static int ethtool_get_value_op(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	return ethtool_get_value(dev, useraddr, ethcmd, dev->ethtool_ops->*slot);
}

template <auto slot>
static int ethtool_set_value_op(struct net_device *dev, void __user *useraddr, u32)
{
	return ethtool_set_value(dev, useraddr, dev->ethtool_ops->*slot);
}

// The self test's results and the statistics: the record, then one u64 for each string of the
// driver's set sset, counted before the record is read.
template <typename T, u32 T::*count, auto slot, int sset>
static int ethtool_get_u64_set(struct net_device *dev, void __user *useraddr, u32)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	T rec;
	u64 *data;
	int ret, n;

	if (!(ops->*slot) || !ops->get_sset_count)
		return -EOPNOTSUPP;

	n = ops->get_sset_count(dev, sset);
	if (n < 0)
		return n;
	WARN_ON(n == 0);

	if (copy_from_user(&rec, useraddr, sizeof(rec)))
		return -EFAULT;

	rec.*count = n;
	data = (u64 *)kmalloc(n * sizeof(u64) + 1, GFP_USER);
	if (!data)
		return -ENOMEM;

	(ops->*slot)(dev, &rec, data);

	ret = -EFAULT;
	if (copy_to_user(useraddr, &rec, sizeof(rec)))
		goto out;
	useraddr = (char __user *)useraddr + sizeof(rec);
	if (copy_to_user(useraddr, data, rec.*count * sizeof(u64)))
		goto out;
	ret = 0;
out:
	kfree(data);
	return ret;
}

static int ethtool_get_flags(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	return ethtool_get_value(dev, useraddr, ethcmd, __ethtool_get_flags);
}

static int ethtool_set_flags(struct net_device *dev, void __user *useraddr, u32)
{
	return ethtool_set_value(dev, useraddr, __ethtool_set_flags);
}

typedef int (*ethtool_handler)(struct net_device *dev, void __user *useraddr, u32 ethcmd);

// Commands that read and change nothing are open to everybody; the rest need the network
// administration capability.
enum ethtool_who : bool { ETHTOOL_ADMIN = false, ETHTOOL_ANY = true };

struct ethtool_cmd_row {
	u32 cmd;
	ethtool_handler run;
	ethtool_who who;
};

#define ETHTOOL_GET(cmd, rec, slot, who) \
	{ cmd, ethtool_get_record<struct rec, &ethtool_ops::slot>, who }
#define ETHTOOL_SET(cmd, rec, slot) \
	{ cmd, ethtool_set_record<struct rec, &ethtool_ops::slot>, ETHTOOL_ADMIN }

static constexpr ethtool_cmd_row ethtool_cmd_rows[] = {
	{ ETHTOOL_GSET, ethtool_get_settings, ETHTOOL_ANY },
	ETHTOOL_SET(ETHTOOL_SSET, ethtool_cmd, set_settings),
	{ ETHTOOL_GDRVINFO, ethtool_get_drvinfo, ETHTOOL_ANY },
	{ ETHTOOL_GREGS, ethtool_get_regs, ETHTOOL_ADMIN },
	ETHTOOL_GET(ETHTOOL_GWOL, ethtool_wolinfo, get_wol, ETHTOOL_ADMIN),
	ETHTOOL_SET(ETHTOOL_SWOL, ethtool_wolinfo, set_wol),
	{ ETHTOOL_GMSGLVL, ethtool_get_value_op<&ethtool_ops::get_msglevel>, ETHTOOL_ANY },
	{ ETHTOOL_SMSGLVL, ethtool_set_value_op<&ethtool_ops::set_msglevel>, ETHTOOL_ADMIN },
	{ ETHTOOL_NWAY_RST, ethtool_nway_reset, ETHTOOL_ADMIN },
	{ ETHTOOL_GLINK, ethtool_get_link, ETHTOOL_ANY },
	{ ETHTOOL_GEEPROM, ethtool_get_eeprom, ETHTOOL_ADMIN },
	{ ETHTOOL_SEEPROM, ethtool_set_eeprom, ETHTOOL_ADMIN },
	ETHTOOL_GET(ETHTOOL_GCOALESCE, ethtool_coalesce, get_coalesce, ETHTOOL_ANY),
	ETHTOOL_SET(ETHTOOL_SCOALESCE, ethtool_coalesce, set_coalesce),
	ETHTOOL_GET(ETHTOOL_GRINGPARAM, ethtool_ringparam, get_ringparam, ETHTOOL_ANY),
	ETHTOOL_SET(ETHTOOL_SRINGPARAM, ethtool_ringparam, set_ringparam),
	ETHTOOL_GET(ETHTOOL_GPAUSEPARAM, ethtool_pauseparam, get_pauseparam, ETHTOOL_ANY),
	ETHTOOL_SET(ETHTOOL_SPAUSEPARAM, ethtool_pauseparam, set_pauseparam),
	{ ETHTOOL_GRXCSUM, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_SRXCSUM, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GTXCSUM, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_STXCSUM, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GSG, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_SSG, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_TEST,
	  ethtool_get_u64_set<struct ethtool_test, &ethtool_test::len, &ethtool_ops::self_test,
			      ETH_SS_TEST>,
	  ETHTOOL_ADMIN },
	{ ETHTOOL_GSTRINGS, ethtool_get_strings, ETHTOOL_ANY },
	{ ETHTOOL_PHYS_ID, ethtool_phys_id, ETHTOOL_ADMIN },
	{ ETHTOOL_GSTATS,
	  ethtool_get_u64_set<struct ethtool_stats, &ethtool_stats::n_stats,
			      &ethtool_ops::get_ethtool_stats, ETH_SS_STATS>,
	  ETHTOOL_ANY },
	{ ETHTOOL_GTSO, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_STSO, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GPERMADDR, ethtool_get_perm_addr, ETHTOOL_ANY },
	{ ETHTOOL_GUFO, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_SUFO, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GGSO, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_SGSO, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GFLAGS, ethtool_get_flags, ETHTOOL_ANY },
	{ ETHTOOL_SFLAGS, ethtool_set_flags, ETHTOOL_ADMIN },
	{ ETHTOOL_GPFLAGS, ethtool_get_value_op<&ethtool_ops::get_priv_flags>, ETHTOOL_ANY },
	{ ETHTOOL_SPFLAGS, ethtool_set_value_op<&ethtool_ops::set_priv_flags>, ETHTOOL_ADMIN },
	{ ETHTOOL_GRXFH, ethtool_get_rxnfc, ETHTOOL_ANY },
	{ ETHTOOL_SRXFH, ethtool_set_rxnfc, ETHTOOL_ADMIN },
	{ ETHTOOL_GGRO, ethtool_get_one_feature, ETHTOOL_ANY },
	{ ETHTOOL_SGRO, ethtool_set_one_feature, ETHTOOL_ADMIN },
	{ ETHTOOL_GRXRINGS, ethtool_get_rxnfc, ETHTOOL_ANY },
	{ ETHTOOL_GRXCLSRLCNT, ethtool_get_rxnfc, ETHTOOL_ANY },
	{ ETHTOOL_GRXCLSRULE, ethtool_get_rxnfc, ETHTOOL_ANY },
	{ ETHTOOL_GRXCLSRLALL, ethtool_get_rxnfc, ETHTOOL_ANY },
	{ ETHTOOL_SRXCLSRLDEL, ethtool_set_rxnfc, ETHTOOL_ADMIN },
	{ ETHTOOL_SRXCLSRLINS, ethtool_set_rxnfc, ETHTOOL_ADMIN },
	{ ETHTOOL_FLASHDEV, ethtool_flash_device, ETHTOOL_ADMIN },
	{ ETHTOOL_RESET, ethtool_reset, ETHTOOL_ADMIN },
	{ ETHTOOL_GSSET_INFO, ethtool_get_sset_info, ETHTOOL_ANY },
	{ ETHTOOL_GRXFHINDIR, ethtool_get_rxfh_indir, ETHTOOL_ANY },
	{ ETHTOOL_SRXFHINDIR, ethtool_set_rxfh_indir, ETHTOOL_ADMIN },
	{ ETHTOOL_GFEATURES, ethtool_get_features, ETHTOOL_ANY },
	{ ETHTOOL_SFEATURES, ethtool_set_features, ETHTOOL_ADMIN },
	ETHTOOL_GET(ETHTOOL_GCHANNELS, ethtool_channels, get_channels, ETHTOOL_ANY),
	ETHTOOL_SET(ETHTOOL_SCHANNELS, ethtool_channels, set_channels),
	ETHTOOL_SET(ETHTOOL_SET_DUMP, ethtool_dump, set_dump),
	{ ETHTOOL_GET_DUMP_FLAG, ethtool_update_record<struct ethtool_dump, &ethtool_ops::get_dump_flag>,
	  ETHTOOL_ADMIN },
	{ ETHTOOL_GET_DUMP_DATA, ethtool_get_dump_data, ETHTOOL_ADMIN },
	{ ETHTOOL_GET_TS_INFO, ethtool_get_ts_info, ETHTOOL_ANY },
	{ ETHTOOL_GMODULEINFO, ethtool_get_module_info, ETHTOOL_ADMIN },
	{ ETHTOOL_GMODULEEEPROM, ethtool_get_module_eeprom, ETHTOOL_ADMIN },
	{ ETHTOOL_GEEE, ethtool_get_record<struct ethtool_eee, &ethtool_ops::get_eee, true>,
	  ETHTOOL_ANY },
	ETHTOOL_SET(ETHTOOL_SEEE, ethtool_eee, set_eee),
	{ ETHTOOL_GRSSH, ethtool_get_rxfh, ETHTOOL_ANY },
	{ ETHTOOL_SRSSH, ethtool_set_rxfh, ETHTOOL_ADMIN },
	{ ETHTOOL_GTUNABLE, ethtool_tunable, ETHTOOL_ANY },
	{ ETHTOOL_STUNABLE, ethtool_tunable, ETHTOOL_ADMIN },
};

#undef ETHTOOL_GET
#undef ETHTOOL_SET

// The rows indexed by command number; numbers without a row have no handler.
struct ethtool_cmd_table {
	ethtool_cmd_row row[ETHTOOL_STUNABLE + 1];
};

static constexpr struct ethtool_cmd_table build_ethtool_cmd_table()
{
	struct ethtool_cmd_table t = {};

	for (const ethtool_cmd_row &r : ethtool_cmd_rows)
		t.row[r.cmd] = r;
	return t;
}

static constexpr struct ethtool_cmd_table ethtool_cmds = build_ethtool_cmd_table();

static const ethtool_cmd_row *ethtool_cmd_lookup(u32 ethcmd)
{
	if (ethcmd >= ARRAY_SIZE(ethtool_cmds.row) || !ethtool_cmds.row[ethcmd].run)
		return nullptr;
	return &ethtool_cmds.row[ethcmd];
}

int dev_ethtool(struct net *net, struct ifreq *ifr)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	void __user *useraddr = ifr->ifr_data;
	const ethtool_cmd_row *row;
	u32 ethcmd;
	int rc;
	netdev_features_t old_features;

	ASSERT_RTNL();

	if (!dev || !netif_device_present(dev))
		return -ENODEV;

	if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;

	// Numbers without a row are refused as unsupported, but only to those who may change
	// settings: everybody else learns no more than EPERM.
	row = ethtool_cmd_lookup(ethcmd);
	if (!(row && row->who == ETHTOOL_ANY) &&
	    !ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	if (dev->ethtool_ops->begin) {
		rc = dev->ethtool_ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	old_features = dev->features;

	rc = row ? row->run(dev, useraddr, ethcmd) : -EOPNOTSUPP;

	if (dev->ethtool_ops->complete)
		dev->ethtool_ops->complete(dev);

	if (old_features != dev->features)
		netdev_features_change(dev);

	return rc;
}
