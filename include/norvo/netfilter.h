// The packet-filter hook points that the network paths pass packets through.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/errno.h>

struct sock;
struct sk_buff;
struct net_device;

// Protocol families of the hook points.
enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_DECNET = 12,
	NFPROTO_NUMPROTO,
};

// STAND-IN: the packet-filter hook core keeps per-point lists of registered hooks and runs them in priority
// order, each able to drop, steal or queue the packet; it is not built, so no point has a hook
// and every packet continues at once with the continuation, as it does when nothing is
// registered.
static inline int NF_HOOK(u8 pf, unsigned int hook, struct sock *sk, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out,
			  int (*okfn)(struct sock *, struct sk_buff *))
{
	(void)pf;
	(void)hook;
	(void)in;
	(void)out;
	return okfn(sk, skb);
}

// STAND-IN: the packet-filter modules register socket options of their own (tables, counters)
// that the IPv4 option code passes on when it does not know a number; with no module
// registered every number is unknown.
static inline int nf_setsockopt(struct sock *, u8, int, char __user *, unsigned int)
{
	return -ENOPROTOOPT;
}

static inline int nf_getsockopt(struct sock *, u8, int, char __user *, int *)
{
	return -ENOPROTOOPT;
}
