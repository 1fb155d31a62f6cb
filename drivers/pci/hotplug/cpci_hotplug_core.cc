// CompactPCI hot-plug framework.
#include <norvo/pci_hotplug.h>

static int cpci_debug;

int cpci_hotplug_init(int debug)
{
	cpci_debug = debug;
	return 0;
}
