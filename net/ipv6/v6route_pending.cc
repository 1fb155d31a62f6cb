// Temporary definitions of functions other IPv6 helpers implement, so that this branch links.
// Deleted at integration.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <norvo/icmpv6.h>
#include <norvo/errno.h>

// PENDING(v6fib)
struct fib6_table *fib6_new_table(struct net *, u32) { return nullptr; }
// PENDING(v6fib)
struct fib6_table *fib6_get_table(struct net *, u32) { return nullptr; }
// PENDING(v6fib)
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *, const struct in6_addr *) { return root; }
// PENDING(v6fib)
struct fib6_node *fib6_locate(struct fib6_node *, const struct in6_addr *, int, const struct in6_addr *, int) { return nullptr; }
// PENDING(v6fib)
int fib6_add(struct fib6_node *, struct rt6_info *, struct nl_info *, struct mx6_config *) { return -ENOMEM; }
// PENDING(v6fib)
int fib6_del(struct rt6_info *, struct nl_info *) { return -ENOENT; }
// PENDING(v6fib)
void fib6_clean_all(struct net *, int (*)(struct rt6_info *, void *), void *) {}
// PENDING(v6fib)
void fib6_run_gc(unsigned long, struct net *, bool) {}
// PENDING(v6fib)
void fib6_force_start_gc(struct net *) {}
// PENDING(v6fib)
int fib6_init(void) { return 0; }
// PENDING(v6fib)
void fib6_gc_cleanup(void) {}
// PENDING(v6fib)
int ipv6_route_open(struct inode *, struct file *) { return -ENOENT; }
// PENDING(v6fib)
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *, int, pol_lookup_t)
{
	// The hold comes before the pointer is handed out, giving the caller a reference of its own to
	// end with dst_release. If the count stands at 1, it goes to 2 here and back to 1 on release.
	// Without this step each release would eat into the reference that keeps the shared entry
	// alive. The namespace's ip6_null_entry must be set up before any lookup, since it is
	// dereferenced unchecked.
	dst_hold(&net->ipv6.ip6_null_entry->dst);
	// Each lookup ends at the namespace's null entry: the flow and flags are ignored and the
	// lookup callback is not called. A caller gets a real entry rather than a null pointer, which
	// suits code such as xfrm6_dst_lookup that reads dst->error straight away. The address is that
	// of the dst embedded in the route.
	return &net->ipv6.ip6_null_entry->dst;
}
// PENDING(v6fib)
int fib6_rules_init(void) { return 0; }
// PENDING(v6fib)
void fib6_rules_cleanup(void) {}

// PENDING(v6core)
int __ipv6_addr_type(const struct in6_addr *) { return 0; }
// PENDING(v6core)
int __ip6_local_out(struct sk_buff *) { return 0; }
// PENDING(v6core)
int ip6_input(struct sk_buff *) { return 0; }
// PENDING(v6core)
int ip6_mc_input(struct sk_buff *) { return 0; }
// PENDING(v6core)
int ip6_forward(struct sk_buff *) { return 0; }
// PENDING(v6core)
int ip6_output(struct sock *, struct sk_buff *) { return 0; }
// PENDING(v6core)
void icmpv6_send(struct sk_buff *, u8, u8, __u32) {}

// PENDING(v6addr)
void in6_dev_finish_destroy(struct inet6_dev *) {}
// PENDING(v6addr)
int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

// PENDING(v6cfg)
int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *, unsigned int, struct in6_addr *) { return -EADDRNOTAVAIL; }

// PENDING(v6nd)
struct neigh_table nd_tbl;
// PENDING(v6nd)
void ndisc_send_ns(struct net_device *, struct neighbour *, const struct in6_addr *, const struct in6_addr *, const struct in6_addr *) {}
