// STAND-IN: IPv4 multicast membership is not built. The real code creates and tears down each
// device's group list (joining the all-hosts group when the device comes up), runs the IGMP
// timers, sends reports, remaps groups when a device changes type, and joins an address marked
// for automatic joining through the namespace's automatic-join socket (ip_mc_join_group and
// ip_mc_leave_group under the socket lock). Here every call succeeds and changes nothing.
#include <norvo/igmp.h>
#include <norvo/export.h>

void ip_mc_init_dev(struct in_device *) {}
void ip_mc_destroy_dev(struct in_device *) {}
void ip_mc_up(struct in_device *) {}
void ip_mc_down(struct in_device *) {}
void ip_mc_unmap(struct in_device *) {}
void ip_mc_remap(struct in_device *) {}
EXPORT_SYMBOL(ip_mc_up);
EXPORT_SYMBOL(ip_mc_down);

int ip_mc_autojoin_config(struct net *, bool, const struct in_ifaddr *)
{
	return 0;
}


// STAND-IN: no group is joined while IGMP membership is not built, so nothing arrives as "ours"
// by multicast.
int ip_check_mc_rcu(struct in_device *, __be32, __be32, u8)
{
	return 0;
}
