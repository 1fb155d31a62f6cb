// Network namespaces.
#include <norvo/proc_fs.h>

extern "C" {
struct net;

// STAND-IN: the network namespace code gives each namespace its proc directory "net" with the subdirectory "stat" (proc_net_ns_init, registered as per-namespace operations) and returns it here; no namespace exists before the network core, so no directory does either
struct proc_dir_entry *net_proc_dir(struct net *)
{
	return nullptr;
}
}
