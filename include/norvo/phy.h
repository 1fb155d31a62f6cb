// What the device layer asks of an attached PHY: a network driver that drives its transceiver
// through a PHY of its own points `net_device.phydev` at it, and the PHY's driver may answer the
// time-stamping and plug-in module requests before the device's ethtool operations do. No PHY
// driver is part of the image; a module that brings one fills these slots.
#pragma once
#include <norvo/types.h>

struct ethtool_ts_info;
struct ethtool_modinfo;
struct ethtool_eeprom;
struct phy_device;

struct phy_driver {
	int (*ts_info)(struct phy_device *phydev, struct ethtool_ts_info *info);
	int (*module_info)(struct phy_device *phydev, struct ethtool_modinfo *modinfo);
	int (*module_eeprom)(struct phy_device *phydev, struct ethtool_eeprom *ee, u8 *data);
};

struct phy_device {
	const struct phy_driver *drv;  // set by the PHY's driver while bound, else NULL
};
