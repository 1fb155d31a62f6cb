// The device layer's one-time start-up: every CPU's receive state, the protocol and offload
// tables, the per-namespace operations (loopback first, so that it is the first device of every
// namespace and the last to go) and the two network softirqs.
#include <norvo/netdevice.h>
#include <norvo/interrupt.h>
#include <norvo/cpu.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include "dev_path_internal.h"

int __init net_dev_init(void)
{
	int cpu;

	BUG_ON(!dev_boot_phase);

	if (dev_proc_init())
		return -ENOMEM;
	if (netdev_kobject_init())
		return -ENOMEM;
	dev_rx_init();
	dev_offload_init();
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		softnet_init_cpu(cpu);
	dev_boot_phase = 0;
	dst_init();

	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;

	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	return 0;
}
subsys_initcall(net_dev_init);
