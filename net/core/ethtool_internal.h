// The device control commands that live beside the dispatcher (ethtool.cc) in their own files.
// Private to net/core; all run under RTNL.
#ifndef NET_CORE_ETHTOOL_INTERNAL_H
#define NET_CORE_ETHTOOL_INTERNAL_H

#include <norvo/netdevice.h>
#include <norvo/ethtool.h>
#include <norvo/ethtool_cmds.h>

extern "C" {

void __ethtool_get_strings(struct net_device *dev, u32 stringset, u8 *data);

// Command handlers, as the dispatcher's table calls them: the device, the user's record and
// the command number.
int ethtool_get_features(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_set_features(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd);

int ethtool_set_rxnfc(struct net_device *dev, void __user *useraddr, u32 cmd);
int ethtool_get_rxnfc(struct net_device *dev, void __user *useraddr, u32 cmd);
int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr, u32 ethcmd);

} // extern "C"

#endif
