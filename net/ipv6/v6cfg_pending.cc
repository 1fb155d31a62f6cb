// Temporary definitions of what other parts of IPv6 provide, so that this branch links and its
// suites run before they are merged. Removed at integration.
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <norvo/init.h>
#include <norvo/errno.h>

// PENDING(v6nd)
int ipv6_sock_mc_join(struct sock *, int, const struct in6_addr *)
{
	return -ENODEV;
}
// PENDING(v6nd)
int ipv6_sock_mc_drop(struct sock *, int, const struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}

// PENDING(v6core): the family's start-up registers the file.
static int __init v6cfg_pending_init(void)
{
	return if6_proc_init();
}
late_initcall(v6cfg_pending_init);
