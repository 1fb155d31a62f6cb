// Temporary definitions of what other IPv6 files provide, so that this branch links and its
// suites run on their own; removed when the branches are merged.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <norvo/icmpv6.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/string.h>

// PENDING(v6core)
int __ipv6_addr_type(const struct in6_addr *addr)
{
	// This word stays in network byte order; the masks and constants compared with it are
	// converted instead.
	u32 st = addr->s6_addr32[0];

	if ((st & htonl(0xFF000000)) == htonl(0xFF000000)) {
		// The low four bits of the second byte are the scope and the high four are flags, which
		// are dropped: ff12::1 has 0x12 there and gives scope 2.
		int scope = addr->s6_addr[1] & 0x0f;
		int type = IPV6_ADDR_MULTICAST;

		// Two scopes also set the matching unicast-style flag, so a caller testing for link-local
		// catches ff02::1 too. A wider scope such as ff05::1 gets only the multicast and scope
		// bits.
		if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
			type |= IPV6_ADDR_LOOPBACK;
		else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
			type |= IPV6_ADDR_LINKLOCAL;
		return type | IPV6_ADDR_SCOPE_TYPE(scope);
	}
	// Only the top ten bits count: febf::1 matches, fec0::1 falls through to the global result.
	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST |
		       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
	// The OR is zero only if both words are, so the special forms below are tried just for
	// addresses whose upper 64 bits are clear.
	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return IPV6_ADDR_ANY;
			// ::1 is given link-local scope along with the loopback flag.
			if (addr->s6_addr32[3] == htonl(1))
				return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST |
				       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
		}
		if (addr->s6_addr32[2] == htonl(0x0000ffff))
			return IPV6_ADDR_MAPPED;
	}
	// Leftovers of the zero-prefix branch land here too: ::2 passes both inner tests unmatched and
	// counts as global unicast.
	return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
}
// PENDING(v6core)
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt,
				struct in6_addr *orig)
{
	(void)fl6, (void)opt, (void)orig;
	// Null tells the caller that no routing header replaced the destination; fl6 is unchanged and
	// orig is not filled in.
	return nullptr;
}
// PENDING(v6core)
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space,
					  struct ipv6_txoptions *opt)
{
	(void)opt_space;
	// The result is the caller's own pointer, not a copy in opt_space, so it lives only as long as
	// opt and is null when opt is.
	return opt;
}
// PENDING(v6core)
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt,
					  int newtype, struct ipv6_opt_hdr *newopt, int newoptlen)
{
	(void)sk, (void)opt, (void)newtype, (void)newopt, (void)newoptlen;
	// The error travels in the pointer, so check with IS_ERR; the options passed in are left as
	// they were.
	return (struct ipv6_txoptions *)ERR_PTR(-EOPNOTSUPP);
}
// PENDING(v6core)
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	(void)sock, (void)uaddr, (void)addr_len;
	return -EOPNOTSUPP;
}
// PENDING(v6core)
int inet6_release(struct socket *sock)
{
	(void)sock;
	return -EOPNOTSUPP;
}
// PENDING(v6core)
void inet6_destroy_sock(struct sock *sk)
{
	(void)sk;
}
// PENDING(v6core)
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	(void)sock, (void)uaddr, (void)uaddr_len, (void)peer;
	return -EOPNOTSUPP;
}
// PENDING(v6core)
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	(void)sock, (void)cmd, (void)arg;
	return -EOPNOTSUPP;
}
// PENDING(v6core)
const struct proto_ops inet6_dgram_ops = {};
// PENDING(v6core)
int inet6_register_protosw(struct inet_protosw *p)
{
	(void)p;
	// Nothing is linked on this failure, which leaves inet6_unregister_protosw nothing to undo.
	return -EOPNOTSUPP;
}
// PENDING(v6core)
void inet6_unregister_protosw(struct inet_protosw *p)
{
	(void)p;
}
// PENDING(v6core)
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length,
		    int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
		    struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags, int dontfrag)
{
	(void)sk, (void)getfrag, (void)from, (void)length, (void)transhdrlen, (void)hlimit;
	(void)tclass, (void)opt, (void)fl6, (void)rt, (void)flags, (void)dontfrag;
	// getfrag is not called and nothing is queued, so the flush can be empty.
	return -EOPNOTSUPP;
}
// PENDING(v6core)
int ip6_push_pending_frames(struct sock *sk)
{
	(void)sk;
	return -EOPNOTSUPP;
}
// PENDING(v6core)
void ip6_flush_pending_frames(struct sock *sk)
{
	(void)sk;
}
// PENDING(v6core)
int ip6_dst_hoplimit(struct dst_entry *dst)
{
	(void)dst;
	return 64;
}
// PENDING(v6core)
struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst)
{
	(void)sk, (void)fl6, (void)final_dst;
	// The result is an encoded error, not null, and holds no reference to release.
	return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
}
// PENDING(v6core)
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
					 const struct in6_addr *final_dst)
{
	(void)sk, (void)fl6, (void)final_dst;
	return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
}
// PENDING(v6addr)
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
		  int strict)
{
	(void)net, (void)dev, (void)strict;
	// Only ::1 counts as a local address, whatever the device or strict flag: fe80::1 and :: both
	// give 0.
	return ipv6_addr_loopback(addr);
}
// PENDING(v6nd)
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	(void)sk, (void)ifindex, (void)addr;
	return -EOPNOTSUPP;
}
// PENDING(v6nd)
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	(void)sk, (void)ifindex, (void)addr;
	// Joins are refused above, so no membership can exist to drop.
	return -EADDRNOTAVAIL;
}
// PENDING(v6nd)
void ipv6_sock_mc_close(struct sock *sk)
{
	(void)sk;
}
// PENDING(v6nd)
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr,
		    const struct in6_addr *rmt_addr)
{
	(void)sk, (void)mc_addr, (void)rmt_addr;
	// Membership and source filters are not consulted; each group and sender pair passes.
	return true;
}
// PENDING(v6nd)
int sysctl_mld_max_msf = 64;
// PENDING(v6nd)
int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	(void)code;
	*err = type == 4 ? EPROTO : EHOSTUNREACH;
	// The error is stored in both cases as a positive errno, so err must be valid. Type 4 gives
	// EPROTO and returns 1; type 1 gives EHOSTUNREACH and returns 0.
	return type == 4;
}
// PENDING(v6nd)
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr,
			       int len)
{
	(void)sk, (void)fl6, (void)thdr, (void)len;
	return -EOPNOTSUPP;
}
