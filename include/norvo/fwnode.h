// Firmware nodes: the handle a device keeps to what the firmware says about it. A device has one
// primary node; a secondary one hangs off the primary's secondary pointer, and a node marks itself
// secondary by holding an error value there.
#pragma once

#include <norvo/err.h>

enum fwnode_type {
	FWNODE_INVALID = 0,
	FWNODE_OF = 1,
	FWNODE_ACPI = 2,
	FWNODE_PDATA = 3,
};

struct fwnode_handle {
	enum fwnode_type type;
	struct fwnode_handle *secondary;
};

static inline bool fwnode_is_primary(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}
