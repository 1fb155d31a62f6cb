// Device control requests on flow classification and receive hashing: the classification
// commands, the indirection table and the hash configuration, each checked against the device's
// ring count before the driver sees it. Called from the dispatcher with RTNL held.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/ethtool.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "ethtool_internal.h"

extern "C" {


int ethtool_set_rxnfc(struct net_device *dev, void __user *useraddr, u32 cmd)
{
	struct ethtool_rxnfc info;
	size_t info_size = sizeof(info);
	int rc;

	if (!dev->ethtool_ops->set_rxnfc)
		return -EOPNOTSUPP;

	// The hash-field commands carry only the head of the record.
	if (cmd == ETHTOOL_SRXFH)
		info_size = offsetof(struct ethtool_rxnfc, fs);
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, useraddr, info_size))
		return -EFAULT;

	rc = dev->ethtool_ops->set_rxnfc(dev, &info);
	if (rc)
		return rc;
	if (cmd == ETHTOOL_SRXCLSRLINS && copy_to_user(useraddr, &info, info_size))
		return -EFAULT;
	return 0;
}

int ethtool_get_rxnfc(struct net_device *dev, void __user *useraddr, u32 cmd)
{
	struct ethtool_rxnfc info;
	size_t info_size = sizeof(info);
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int ret;
	void *rule_buf = nullptr;

	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;

	if (cmd == ETHTOOL_GRXFH)
		info_size = offsetof(struct ethtool_rxnfc, fs);
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, useraddr, info_size))
		return -EFAULT;

	if (info.cmd == ETHTOOL_GRXCLSRLALL) {
		if (info.rule_cnt > 0) {
			if (info.rule_cnt <= KMALLOC_MAX_SIZE / sizeof(u32) &&
			    info.rule_cnt <= ETHTOOL_RULE_CNT_MAX)
				rule_buf = kzalloc(info.rule_cnt * sizeof(u32), GFP_USER);
			if (!rule_buf)
				return -ENOMEM;
		}
	}

	ret = ops->get_rxnfc(dev, &info, (u32 *)rule_buf);
	if (ret < 0)
		goto err_out;

	ret = -EFAULT;
	if (copy_to_user(useraddr, &info, info_size))
		goto err_out;
	if (rule_buf) {
		useraddr = (char __user *)useraddr + offsetof(struct ethtool_rxnfc, rule_locs);
		if (copy_to_user(useraddr, rule_buf, info.rule_cnt * sizeof(u32)))
			goto err_out;
	}
	ret = 0;

err_out:
	kfree(rule_buf);
	return ret;
}

static int ethtool_copy_validate_indir(u32 *indir, void __user *useraddr,
				       struct ethtool_rxnfc *rx_rings, u32 size)
{
	u32 i;

	if (copy_from_user(indir, useraddr, size * sizeof(indir[0])))
		return -EFAULT;
	// A ring index the device lacks would steer packets nowhere.
	for (i = 0; i < size; i++)
		if (indir[i] >= rx_rings->data)
			return -EINVAL;
	return 0;
}

int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr, u32)
{
	u32 user_size, dev_size;
	u32 *indir;
	int ret;

	if (!dev->ethtool_ops->get_rxfh_indir_size || !dev->ethtool_ops->get_rxfh)
		return -EOPNOTSUPP;
	dev_size = dev->ethtool_ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;

	if (copy_from_user(&user_size, (char __user *)useraddr +
					       offsetof(struct ethtool_rxfh_indir, size),
			   sizeof(user_size)))
		return -EFAULT;

	if (copy_to_user((char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, size),
			 &dev_size, sizeof(dev_size)))
		return -EFAULT;

	// A size of 0 asks for the size only; any other must hold the whole table.
	if (user_size == 0)
		return 0;
	if (user_size < dev_size)
		return -EINVAL;

	indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;

	ret = dev->ethtool_ops->get_rxfh(dev, indir, nullptr, nullptr);
	if (ret)
		goto out;

	if (copy_to_user((char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, ring_index[0]),
			 indir, dev_size * sizeof(indir[0])))
		ret = -EFAULT;
out:
	kfree(indir);
	return ret;
}

int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr, u32)
{
	struct ethtool_rxnfc rx_rings;
	u32 user_size, dev_size, i;
	u32 *indir;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int ret;
	u32 ringidx_offset = offsetof(struct ethtool_rxfh_indir, ring_index[0]);

	if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
		return -EOPNOTSUPP;

	dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;

	if (copy_from_user(&user_size, (char __user *)useraddr +
					       offsetof(struct ethtool_rxfh_indir, size),
			   sizeof(user_size)))
		return -EFAULT;

	if (user_size != 0 && user_size != dev_size)
		return -EINVAL;

	indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;

	rx_rings.cmd = ETHTOOL_GRXRINGS;
	ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
	if (ret)
		goto out;

	if (user_size == 0) {
		for (i = 0; i < dev_size; i++)
			indir[i] = ethtool_rxfh_indir_default(i, rx_rings.data);
	} else {
		ret = ethtool_copy_validate_indir(indir, (char __user *)useraddr + ringidx_offset,
						  &rx_rings, dev_size);
		if (ret)
			goto out;
	}

	ret = ops->set_rxfh(dev, indir, nullptr, ETH_RSS_HASH_NO_CHANGE);
out:
	kfree(indir);
	return ret;
}

int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr, u32)
{
	int ret;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	u32 user_indir_size, user_key_size;
	u32 dev_indir_size = 0, dev_key_size = 0;
	struct ethtool_rxfh rxfh;
	u32 total_size;
	u32 indir_bytes;
	u32 *indir = nullptr;
	u8 dev_hfunc = 0;
	u8 *hkey = nullptr;
	u8 *rss_config;

	if (!ops->get_rxfh)
		return -EOPNOTSUPP;

	if (ops->get_rxfh_indir_size)
		dev_indir_size = ops->get_rxfh_indir_size(dev);
	if (ops->get_rxfh_key_size)
		dev_key_size = ops->get_rxfh_key_size(dev);

	if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;
	user_indir_size = rxfh.indir_size;
	user_key_size = rxfh.key_size;

	// Reserved fields must stay zero so that they can gain a meaning later.
	if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;

	rxfh.indir_size = dev_indir_size;
	rxfh.key_size = dev_key_size;
	if (copy_to_user(useraddr, &rxfh, sizeof(rxfh)))
		return -EFAULT;

	if ((user_indir_size && (user_indir_size != dev_indir_size)) ||
	    (user_key_size && (user_key_size != dev_key_size)))
		return -EINVAL;

	indir_bytes = user_indir_size * sizeof(indir[0]);
	total_size = indir_bytes + user_key_size;
	rss_config = (u8 *)kzalloc(total_size ? total_size : 1, GFP_USER);
	if (!rss_config)
		return -ENOMEM;

	if (user_indir_size)
		indir = (u32 *)rss_config;
	if (user_key_size)
		hkey = rss_config + indir_bytes;

	ret = dev->ethtool_ops->get_rxfh(dev, indir, hkey, &dev_hfunc);
	if (ret)
		goto out;

	if (copy_to_user((char __user *)useraddr + offsetof(struct ethtool_rxfh, hfunc), &dev_hfunc,
			 sizeof(rxfh.hfunc))) {
		ret = -EFAULT;
	} else if (copy_to_user((char __user *)useraddr +
					offsetof(struct ethtool_rxfh, rss_config[0]),
				rss_config, total_size)) {
		ret = -EFAULT;
	}
out:
	kfree(rss_config);
	return ret;
}

int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr, u32)
{
	int ret;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_rxnfc rx_rings;
	struct ethtool_rxfh rxfh;
	u32 dev_indir_size = 0, dev_key_size = 0, i;
	u32 *indir = nullptr, indir_bytes = 0;
	u8 *hkey = nullptr;
	u8 *rss_config;
	u32 rss_cfg_offset = offsetof(struct ethtool_rxfh, rss_config[0]);

	if (!ops->get_rxnfc || !ops->set_rxfh)
		return -EOPNOTSUPP;

	if (ops->get_rxfh_indir_size)
		dev_indir_size = ops->get_rxfh_indir_size(dev);
	if (ops->get_rxfh_key_size)
		dev_key_size = ops->get_rxfh_key_size(dev);

	if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;

	if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;

	// A table size that is neither "none", "unchanged" nor the device's own, a key of another
	// length, or a request that changes nothing at all is malformed.
	if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE &&
	     rxfh.indir_size != dev_indir_size) ||
	    (rxfh.key_size && (rxfh.key_size != dev_key_size)) ||
	    (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && rxfh.key_size == 0 &&
	     rxfh.hfunc == ETH_RSS_HASH_NO_CHANGE))
		return -EINVAL;

	if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE)
		indir_bytes = dev_indir_size * sizeof(indir[0]);

	rss_config = (u8 *)kzalloc(indir_bytes + rxfh.key_size + 1, GFP_USER);
	if (!rss_config)
		return -ENOMEM;

	rx_rings.cmd = ETHTOOL_GRXRINGS;
	ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
	if (ret)
		goto out;

	if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
		indir = (u32 *)rss_config;
		if (rxfh.indir_size) {
			ret = ethtool_copy_validate_indir(indir,
							  (char __user *)useraddr + rss_cfg_offset,
							  &rx_rings, rxfh.indir_size);
			if (ret)
				goto out;
		} else {
			for (i = 0; i < dev_indir_size; i++)
				indir[i] = ethtool_rxfh_indir_default(i, rx_rings.data);
		}
	}

	if (rxfh.key_size) {
		hkey = rss_config + indir_bytes;
		if (copy_from_user(hkey, (char __user *)useraddr + rss_cfg_offset + indir_bytes,
				   rxfh.key_size)) {
			ret = -EFAULT;
			goto out;
		}
	}

	ret = ops->set_rxfh(dev, indir, hkey, rxfh.hfunc);
out:
	kfree(rss_config);
	return ret;
}


} // extern "C"
