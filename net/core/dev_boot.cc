// The start of the device registry, loopback and the default device operations at the
// subsystem initialisation level.
#include <norvo/netdevice.h>
#include <norvo/init.h>
#include <net/net_namespace.h>

// STAND-IN: the network device layer's own start-up (its /proc files and sysfs class, the
// protocol tables, every CPU's receive state and the two softirqs) is not part of this tree
// yet. Until it is, the steps this tree has run here in their order: the registry's
// per-namespace tables, the end of the boot phase, then loopback's per-namespace operations
// first, so that loopback is the first device of every namespace and the last one removed,
// and the default device operations after them.
static int __init netdev_registry_start(void)
{
	BUG_ON(!dev_boot_phase);
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	dev_boot_phase = 0;
	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;
	return 0;
}
subsys_initcall(netdev_registry_start);
