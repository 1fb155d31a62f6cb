// UDP and UDP-Lite for AF_INET6 sockets. The socket tables, the port allocator and the IPv4
// send and receive paths are IPv4 UDP's: an AF_INET6 socket sits in the same tables as the
// AF_INET ones, a dual-stack socket receives IPv4 datagrams through the IPv4 path and sends to
// v4-mapped destinations through it. What is here is the IPv6 side: lookup by IPv6 address,
// input and ICMPv6 errors, queueing, the send and receive calls and /proc/net/udp6.
//
// Receive runs in softirq context: lookups walk the nulls chains under RCU, take a reference
// and score the socket again (objects are reused under RCU); multicast collection holds the
// slot lock while it gathers. The corked state (pending, len, the write queue) changes only
// under the socket lock; the uncorked send takes none.
//
// Trust boundary: the header and the length field of every received datagram are checked
// before use; the sender's name and control data are the user's and checked before use.
#include <net/udp.h>
#include <net/xfrm_path.h>
#include <net/udplite.h>
#include <net/udp6.h>
#include <net/ip6_flowlabel.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_checksum.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/transp_v6.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/ipv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/icmpv6.h>
#include <norvo/in6.h>
#include <norvo/if_ether.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/jhash.h>
#include <norvo/rcupdate.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/filter.h>
#include "../ipv4/udp_impl.h"
#include "datagram_internal.h"

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if.
// net_ratelimit() is asked first: these messages are set off by received packets, and a flood of
// bad ones must not flood the log.
#define udp6_dbg_ratelimited(fmt, ...)                          \
	do {                                                    \
		if (net_ratelimit())                            \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);  \
	} while (0)

// In the checksum field 0 means that no checksum was sent, so a sum that works out to 0 has to go
// out as 0xffff. Both are zero in one's complement arithmetic, so the receiver's check still comes
// out right.
#define UDP6_CSUM_MANGLED_0 ((__sum16)0xffff)

static inline const struct in6_addr *udp6_rcv_saddr(const struct sock *sk)
{
	return (const struct in6_addr *)sk->sk_v6_rcv_saddr;
}

static inline const struct in6_addr *udp6_daddr(const struct sock *sk)
{
	return (const struct in6_addr *)sk->sk_v6_daddr;
}

// ---- address overlap (shared with the connection tables) -------------------------------------

int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2)
{
	// An AF_INET socket in the shared table has no IPv6 address to read. The null pointer marks
	// that case, and below it counts as v4-mapped.
	const struct in6_addr *sk2_rcv_saddr6 =
		sk2->sk_family == AF_INET6 ? udp6_rcv_saddr(sk2) : nullptr;
	int sk2_ipv6only = ipv6_only_sock(sk2);
	int addr_type = ipv6_addr_type(udp6_rcv_saddr(sk));
	int addr_type2 = sk2_rcv_saddr6 ? ipv6_addr_type(sk2_rcv_saddr6) : (int)IPV6_ADDR_MAPPED;

	// Both sides are IPv4 here, so the IPv4 copies of the addresses decide, with 0 as the
	// wildcard. Two different nonzero addresses do not overlap and may share a port; 0 overlaps
	// with either of them, unless sk2 is IPv6-only.
	if (addr_type == (int)IPV6_ADDR_MAPPED && addr_type2 == (int)IPV6_ADDR_MAPPED)
		return !sk2_ipv6only && (!sk->sk_rcv_saddr || !sk2->sk_rcv_saddr ||
					 sk->sk_rcv_saddr == sk2->sk_rcv_saddr);
	// A socket on :: overlaps with whatever the other one is bound to, except that an IPv6-only ::
	// leaves the IPv4 space free. So an IPv6-only :: and an AF_INET socket can hold the same port,
	// while a dual-stack :: and that AF_INET socket conflict. The next test is the same rule with
	// the two sockets exchanged.
	if (addr_type2 == IPV6_ADDR_ANY && !(sk2_ipv6only && addr_type == (int)IPV6_ADDR_MAPPED))
		return 1;
	if (addr_type == IPV6_ADDR_ANY && !(ipv6_only_sock(sk) && addr_type2 == (int)IPV6_ADDR_MAPPED))
		return 1;
	if (sk2_rcv_saddr6 && ipv6_addr_equal(udp6_rcv_saddr(sk), sk2_rcv_saddr6))
		return 1;
	return 0;
}
EXPORT_SYMBOL_GPL(ipv6_rcv_saddr_equal);

// ---- hashes ------------------------------------------------------------------------------------

static u32 udp6_ehash_secret;
// The seeds are drawn on first use rather than at boot. The flag records that the draw has been
// made, and the static key takes the test out of the hash path afterwards.
static bool udp6_ehash_secret_done;
static struct static_key udp6_ehash_secret_once = STATIC_KEY_INIT_TRUE;
static u32 udp_ipv6_hash_secret;
static bool udp_ipv6_hash_secret_done;
static struct static_key udp_ipv6_hash_secret_once = STATIC_KEY_INIT_TRUE;

// Hash of the full four-part flow, seeded with boot-time random values so that a remote sender
// cannot work out which flows collide.
static u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport,
			const struct in6_addr *faddr, __be16 fport)
{
	u32 lhash, fhash;

	if (static_key_true(&udp6_ehash_secret_once))
		__net_get_random_once(&udp6_ehash_secret, sizeof(udp6_ehash_secret),
				      &udp6_ehash_secret_done, &udp6_ehash_secret_once);
	if (static_key_true(&udp_ipv6_hash_secret_once))
		__net_get_random_once(&udp_ipv6_hash_secret, sizeof(udp_ipv6_hash_secret),
				      &udp_ipv6_hash_secret_done, &udp_ipv6_hash_secret_once);
	// Of the local address the low 32 bits alone go in, while the peer's address goes in whole:
	// the peer's is the part that varies between flows arriving at one socket address.
	lhash = (__force u32)laddr->s6_addr32[3];
	// jhash_3words takes three words and an address has four, so the first two are folded together
	// by XOR.
	fhash = jhash_3words((__force u32)faddr->s6_addr32[0] ^ (__force u32)faddr->s6_addr32[1],
			     (__force u32)faddr->s6_addr32[2], (__force u32)faddr->s6_addr32[3],
			     udp_ipv6_hash_secret);
	return jhash_3words(lhash, fhash, ((u32)lport << 16) | (__force u32)fport,
			    udp6_ehash_secret + net_hash_mix(net));
}

// Hash of local address and port for the secondary chains. The port is XORed in last, so the hash
// for port 0 can be computed before a port is known and completed later: if an address gives
// 0x5a30 for port 0, then port 53 (0x35) gives 0x5a30 ^ 0x35 = 0x5a05.
unsigned int udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr6,
				unsigned int port)
{
	unsigned int hash, mix = net_hash_mix(net);

	// :: hashes as a zero word and a v4-mapped address as its last word, the same input the bare
	// IPv4 address would give. That keeps dual-stack and IPv4 sockets with the same address on the
	// same chain, where their conflicts can be found.
	if (ipv6_addr_any(addr6))
		hash = jhash_1word(0, mix);
	else if (ipv6_addr_v4mapped(addr6))
		hash = jhash_1word((__force u32)addr6->s6_addr32[3], mix);
	else
		hash = jhash2((const u32 *)addr6->s6_addr32, 4, mix);
	return hash ^ port;
}

// ---- port binding ------------------------------------------------------------------------------

int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
	// A socket bound to :: on the same port conflicts as well but sits on another secondary chain,
	// so the hash of that chain is handed to the allocator next to the socket's own.
	unsigned int hash2_nulladdr = udp6_portaddr_hash(sock_net(sk), &in6addr_any, snum);
	unsigned int hash2_partial = udp6_portaddr_hash(sock_net(sk), udp6_rcv_saddr(sk), 0);

	// The port is XORed in once it is chosen.
	udp_sk(sk)->udp_portaddr_hash = (u16)hash2_partial;
	return udp_lib_get_port(sk, snum, ipv6_rcv_saddr_equal, hash2_nulladdr);
}

// Moves the socket to the secondary chain of its present local address. The port stays as it is,
// so the primary chain, picked by port, does not change; without the move a lookup by the new
// address would search the wrong chain.
void udp_v6_rehash(struct sock *sk)
{
	u16 new_hash = (u16)udp6_portaddr_hash(sock_net(sk), udp6_rcv_saddr(sk),
					       inet_sk(sk)->inet_num);

	udp_lib_rehash(sk, new_hash);
}

// ---- lookup ------------------------------------------------------------------------------------

namespace {

// The IPv6 half of the lookup that udp_lib_lookup runs for both families: the template walks the
// chains and takes the reference, while the members here compare and hash addresses.
struct udp6_lookup {
	using addr_t = const struct in6_addr *;
	// Lower than the 0 that base_score gives a matching socket, so that an unconnected socket with
	// no device bound still beats having found nothing.
	static constexpr int base_badness = -1;
	// Peer port, peer address and device all asked for: on a secondary chain nothing is better.
	static constexpr int exact_score = 3;
	// One point for each field that is set and matches. On a secondary chain, where the local
	// address is already part of the key, peer port, peer address and device make 1 + 1 + 1 = 3,
	// which is exact_score, and the walk can stop there. A socket that asks for none of them
	// scores 0.
	static constexpr int field_score = 1;
	static constexpr auto portaddr_hash = udp6_portaddr_hash;
	static constexpr auto ehashfn = udp6_ehashfn;

	static addr_t any(void) { return &in6addr_any; }
	// The port is compared on both kinds of chain, since different ports can fall into one slot;
	// the secondary flag makes no difference for IPv6.
	template <bool secondary>
	static bool port_is(const struct sock *sk, unsigned short hnum)
	{
		return udp_sk(sk)->udp_port_hash == hnum;
	}
	// AF_INET sockets share these chains, and their IPv6 address fields mean nothing to an IPv6
	// lookup.
	static bool family_ok(const struct sock *sk) { return sk->sk_family == PF_INET6; }
	static int base_score(const struct sock *) { return 0; }
	static bool rcv_set(const struct sock *sk) { return !ipv6_addr_any(udp6_rcv_saddr(sk)); }
	static bool rcv_is(const struct sock *sk, addr_t a) { return ipv6_addr_equal(udp6_rcv_saddr(sk), a); }
	static bool peer_set(const struct sock *sk) { return !ipv6_addr_any(udp6_daddr(sk)); }
	static bool peer_is(const struct sock *sk, addr_t a) { return ipv6_addr_equal(udp6_daddr(sk), a); }
};

} // namespace

// Finds the best matching socket for a received datagram, with ports in network order. A socket
// that is returned carries a reference, which the caller drops with sock_put(), as both the input
// and the error path here do.
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif,
			       struct udp_table *udptable)
{
	return udp_lib_lookup<udp6_lookup>(net, saddr, sport, daddr, dport, dif, udptable);
}
EXPORT_SYMBOL_GPL(__udp6_lib_lookup);

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif)
{
	return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup);

// ---- queueing ----------------------------------------------------------------------------------

static struct static_key udpv6_encap_needed = STATIC_KEY_INIT_FALSE;

// Later calls find the key already on and leave its count alone. Nothing here turns it off again,
// so once a socket has asked for encapsulation the check stays in the receive and destroy paths.
void udpv6_encap_enable(void)
{
	if (!static_key_enabled(&udpv6_encap_needed))
		static_key_slow_inc(&udpv6_encap_needed);
}
EXPORT_SYMBOL(udpv6_encap_enable);

namespace {

// The IPv6 half of the shared receive code: queueing, multicast delivery and recvmsg are templates
// that call back into these members for whatever depends on the address family.
struct udp6_rcv {
	using addr_t = const struct in6_addr *;
	static constexpr bool ipv4 = false;
	static constexpr bool policy_first = true;
	static constexpr const char *lite_tag = "UDPLITE6";
	static constexpr struct static_key *encap_key = &udpv6_encap_needed;
	static constexpr auto policy_check = xfrm6_policy_check;
	static constexpr auto queue_rcv_skb = udpv6_queue_rcv_skb;
	static constexpr auto portaddr_hash = udp6_portaddr_hash;

	// The datagram's family picks the counters, not the socket's: an IPv4 datagram read through a
	// dual-stack socket is counted under IPv4 UDP.
	static void count(struct net *net, bool by_ipv4, int field, int is_udplite)
	{
		if (by_ipv4)
			UDP_INC_STATS(net, field, is_udplite);
		else
			UDP6_INC_STATS(net, field, is_udplite);
	}
	static bool connected(const struct sock *sk) { return !ipv6_addr_any(udp6_daddr(sk)); }
	static void prepare(struct sock *, struct sk_buff *skb) { skb_dst_drop(skb); }

	// Used in multicast delivery, where sockets bound to the group and sockets bound to :: lie on
	// different secondary chains.
	static addr_t any(void) { return &in6addr_any; }
	static bool is_mcast_sock(struct net *net, struct sock *sk, const struct udphdr *uh,
				  addr_t loc_addr, addr_t rmt_addr, int dif, unsigned short hnum);

	// A dual-stack socket also reads what came in over IPv4, named as v4-mapped.
	static bool by_ipv4(const struct sk_buff *skb) { return skb->protocol == htons(ETH_P_IP); }
	static void name_and_cmsg(struct sock *sk, struct msghdr *msg, struct sk_buff *skb,
				  bool by_ipv4, int *addr_len);
};

} // namespace

// The backlog_rcv handler of both protocols. It gets datagrams that came in while a user held the
// socket lock; these have already been through udpv6_queue_rcv_skb, so only the final queueing is
// left.
int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_backlog<udp6_rcv>(sk, skb);
}

int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_rcv_skb<udp6_rcv>(sk, skb);
}

// ---- input -------------------------------------------------------------------------------------

static bool __udp_v6_is_mcast_sock(struct net *net, struct sock *sk, __be16 loc_port,
				   const struct in6_addr *loc_addr, __be16 rmt_port,
				   const struct in6_addr *rmt_addr, int dif, unsigned short hnum)
{
	struct inet_sock *inet = inet_sk(sk);

	(void)loc_port;
	// An unset field is a wildcard and a set one must match: a socket connected to one peer does
	// not get the group's datagrams from another. The family test comes before the address tests
	// because AF_INET sockets are in the same slot.
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
	    sk->sk_family != PF_INET6 || (inet->inet_dport && inet->inet_dport != rmt_port) ||
	    (!ipv6_addr_any(udp6_daddr(sk)) && !ipv6_addr_equal(udp6_daddr(sk), rmt_addr)) ||
	    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) ||
	    (!ipv6_addr_any(udp6_rcv_saddr(sk)) && !ipv6_addr_equal(udp6_rcv_saddr(sk), loc_addr)))
		return false;
	// The addresses alone do not settle it: the socket's group memberships and source filters have
	// the last word.
	return inet6_mc_check(sk, loc_addr, rmt_addr);
}

// A datagram without a checksum only for those who take such.
bool udp6_rcv::is_mcast_sock(struct net *net, struct sock *sk, const struct udphdr *uh,
			     addr_t loc_addr, addr_t rmt_addr, int dif, unsigned short hnum)
{
	return __udp_v6_is_mcast_sock(net, sk, uh->dest, loc_addr, uh->source, rmt_addr, dif,
				      hnum) &&
	       (uh->check || udp_sk(sk)->no_check6_rx);
}

static void udp6_csum_zero_error(struct sk_buff *skb)
{
	udp6_dbg_ratelimited("IPv6: udp checksum is 0 for [%pI6c]:%u->[%pI6c]:%u\n",
			     &ipv6_hdr(skb)->saddr, ntohs(udp_hdr(skb)->source),
			     &ipv6_hdr(skb)->daddr, ntohs(udp_hdr(skb)->dest));
}

// Input for UDP and UDP-Lite, which differ in the table and in the meaning of the length field.
// The buffer belongs to this function: it is queued, handed to multicast delivery or freed on the
// way out. A unicast datagram without a socket is answered with port unreachable, and only after
// its policy and checksum have been checked.
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr, *daddr;
	struct sock *sk;
	struct udphdr *uh;
	u32 ulen = 0;

	// The header may lie outside the linear part of the buffer. The pull comes before the pointers
	// are taken because it can move the data.
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto discard;

	saddr = &ipv6_hdr(skb)->saddr;
	daddr = &ipv6_hdr(skb)->daddr;
	uh = udp_hdr(skb);

	// For UDP this is the length of the datagram, for UDP-Lite the number of bytes its checksum
	// covers. Neither may go beyond the bytes received; the finer checks on the UDP length follow
	// below.
	ulen = ntohs(uh->len);
	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		// 0 means a jumbo payload: the packet's own length.
		if (ulen == 0)
			ulen = skb->len;
		// A length of 1 to 7 cannot even hold the header. The jumbo case passes, since at least 8
		// bytes were pulled above.
		if (ulen < sizeof(*uh))
			goto short_packet;
		// Bytes after the stated length are padding. With 120 bytes in the buffer and a length of
		// 108, the last 12 are cut off, so that they reach neither the checksum nor the reader.
		if (ulen < skb->len) {
			// The device's sum included the bytes about to be cut and no longer fits the data, so
			// the checksum has to be computed afresh.
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			if (__pskb_trim(skb, ulen))
				goto short_packet;
			// Trimming may reallocate the header, which leaves the earlier pointers stale.
			saddr = &ipv6_hdr(skb)->saddr;
			daddr = &ipv6_hdr(skb)->daddr;
			uh = udp_hdr(skb);
		}
	}

	// Has to follow the trim, because the length goes into the pseudo header.
	if (udp6_csum_init(skb, uh, proto))
		goto csum_error;

	// A group address can have several receivers, so one lookup is not enough. Delivery takes the
	// buffer over, and the test for a zero checksum is made for each socket in is_mcast_sock.
	if (ipv6_addr_is_multicast(daddr))
		return udp_lib_mcast_deliver<udp6_rcv>(net, skb, uh, saddr, daddr, inet6_iif(skb),
						       udptable, proto);

	// A socket may already be attached to the buffer. Clearing both fields takes over the
	// reference it held without running the destructor, so either branch leaves one reference in
	// sk for the sock_put() calls below.
	sk = skb->sk;
	if (sk) {
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, inet6_iif(skb),
				       udptable);
	}
	if (sk) {
		int ret;

		// IPv6 has no header checksum to protect the addresses, so a zero UDP checksum is refused
		// unless the socket has opted in. The reference goes back first, as the error path knows
		// nothing of the socket.
		if (!uh->check && !udp_sk(sk)->no_check6_rx) {
			sock_put(sk);
			udp6_csum_zero_error(skb);
			goto csum_error;
		}
		// The datagram's own checksum has already been verified, so header, payload and pseudo
		// header are known to add up. The sum of the bytes is then the complement of the pseudo
		// header's, and storing it gives a tunnel socket a complete sum for the inner packet
		// without reading the data again.
		if (inet_sk(sk)->convert_csum && uh->check && !IS_UDPLITE(sk) &&
		    skb->ip_summed == CHECKSUM_NONE && skb->csum_valid && !skb->csum_bad) {
			skb->csum = ~ip6_compute_pseudo(skb, proto);
			skb->ip_summed = CHECKSUM_COMPLETE;
		}
		ret = udpv6_queue_rcv_skb(sk, skb);
		sock_put(sk);
		return ret > 0 ? -ret : 0;
	}

	// With no socket there is nobody to have opted in to zero checksums, so the datagram is
	// dropped as an error and no ICMPv6 answer is sent.
	if (!uh->check) {
		udp6_csum_zero_error(skb);
		goto csum_error;
	}
	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto discard;
	// The sum is verified before answering: with a damaged port number or address, the port
	// unreachable would report something that did not happen.
	if (udp_lib_checksum_complete(skb))
		goto csum_error;

	UDP6_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	udp6_dbg_ratelimited("UDP%sv6: short packet: From [%pI6c]:%u %d/%d to [%pI6c]:%u\n",
			     proto == IPPROTO_UDPLITE ? "-Lite" : "", &ipv6_hdr(skb)->saddr,
			     ntohs(udp_hdr(skb)->source), (int)ulen, (int)skb->len,
			     &ipv6_hdr(skb)->daddr, ntohs(udp_hdr(skb)->dest));
	goto discard;
// Falls through to discard, so a bad checksum is counted twice on purpose: under its own counter
// and under the general input errors.
csum_error:
	UDP6_INC_STATS_BH(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
discard:
	UDP6_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	kfree_skb(skb);
	return 0;
}

static int udpv6_rcv(struct sk_buff *skb)
{
	return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

static int udplitev6_rcv(struct sk_buff *skb)
{
	return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

// ---- ICMPv6 errors -----------------------------------------------------------------------------

void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
		    int offset, __be32 info, struct udp_table *udptable)
{
	struct ipv6_pinfo *np;
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct in6_addr *saddr = &hdr->saddr;
	const struct in6_addr *daddr = &hdr->daddr;
	struct udphdr *uh;
	struct sock *sk;
	int err;
	struct net *net = dev_net(skb->dev);

	(void)opt;
	// The quoted datagram must reach past its ports.
	if (offset < 0 || !pskb_may_pull(skb, offset + 4))
		return;
	// The pull may have moved the data, so the pointers taken at the top are read again.
	hdr = (const struct ipv6hdr *)skb->data;
	saddr = &hdr->saddr;
	daddr = &hdr->daddr;
	uh = (struct udphdr *)(skb->data + offset);

	// The quoted datagram is one this host sent, so its source is the local side and the arguments
	// are swapped. For a datagram sent from port 5000 to port 53, the lookup takes 53 as the
	// peer's port and 5000 as the local one.
	sk = __udp6_lib_lookup(net, daddr, uh->dest, saddr, uh->source, inet6_iif(skb), udptable);
	if (!sk) {
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return;
	}

	np = inet6_sk(sk);
	if (type == ICMPV6_PKT_TOOBIG) {
		// Sockets that go by the interface's MTU take no notice of the path's.
		if (np->pmtudisc == PMTUDISC_MODE_INTERFACE || np->pmtudisc == PMTUDISC_MODE_OMIT)
			goto out;
		// Unlike a redirect, which ends after the route has been changed, a too-big message goes
		// on to the reporting rules below.
		ip6_sk_update_pmtu(skb, sk, info);
	}
	if (type == NDISC_REDIRECT) {
		ip6_sk_redirect(skb, sk);
		goto out;
	}

	// Errors that are not fatal are reported only to sockets with recverr set.
	if (!icmpv6_err_convert(type, code, &err) && !np->recverr)
		goto out;
	// An unconnected socket sends to many peers, and a bare sk_err could not say which of them
	// failed. Such a socket has to set recverr, which queues the error together with the address
	// it concerns.
	if (sk->sk_state != TCP_ESTABLISHED && !np->recverr)
		goto out;
	if (np->recverr)
		ipv6_icmp_error(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

static void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
		      int offset, __be32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

static void udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
			  int offset, __be32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

// ---- receiving ---------------------------------------------------------------------------------

void udp6_rcv::name_and_cmsg(struct sock *sk, struct msghdr *msg, struct sk_buff *skb,
			     bool by_ipv4, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (msg->msg_name) {
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;

		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = udp_hdr(skb)->source;
		sin6->sin6_flowinfo = 0;
		// The IPv4 source goes into the mapped form, so a reader of an AF_INET6 socket gets a
		// sockaddr_in6 for both families and can pass it back to sendmsg, which recognises the
		// mapped address.
		if (by_ipv4) {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
			sin6->sin6_scope_id = 0;
		} else {
			sin6->sin6_addr = ipv6_hdr(skb)->saddr;
			// A link-local address is unique only on its link, so the receiving interface is given
			// with it; for other addresses the field is 0.
			sin6->sin6_scope_id =
				__ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr)) ?
					(u32)inet6_iif(skb) :
					0;
		}
		*addr_len = sizeof(*sin6);
	}

	// The common control data makes sense for both families. The IPv6-specific part below reads
	// the IPv6 header and is left out for an IPv4 datagram, which gets the IPv4 control data
	// instead.
	if (np->rxopt.all)
		ip6_datagram_recv_common_ctl(sk, msg, skb);
	if (by_ipv4) {
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv_offset(msg, skb, sizeof(struct udphdr));
	} else if (np->rxopt.all) {
		ip6_datagram_recv_specific_ctl(sk, msg, skb);
	}
}

// The error queue is read only on request. A waiting path MTU notice, if the socket asked for
// such, is handed out ahead of the datagrams, so a call can return without a datagram's data.
int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		  int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	if (np->rxpmtu && np->rxopt.bits.rxpmtu)
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);
	return udp_lib_recvmsg<udp6_rcv>(sk, msg, len, noblock, flags, addr_len);
}

// ---- sending -----------------------------------------------------------------------------------

// Without error reporting a full device queue is a lost datagram, not a failed call.
static int udp6_sent(struct sock *sk, int err, int is_udplite)
{
	if (err) {
		if (err == -ENOBUFS && !inet6_sk(sk)->recverr) {
			UDP6_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
			err = 0;
		}
	} else {
		UDP6_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
	}
	return err;
}

// Folds the data's sum and the pseudo header into the final field value. The len given here is the
// whole datagram's even when UDP-Lite sums only a part of it.
static __sum16 udp6_magic(const struct flowi6 *fl6, u32 len, int proto, __wsum csum)
{
	__sum16 check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, len, (unsigned short)proto, csum);

	return check ? check : UDP6_CSUM_MANGLED_0;
}

// A datagram built whole for the device to cut (UDP fragmentation offload) is summed where it
// is cut: by the device, or by the segmentation layer that stands in for one. Its sum is left
// partial, seeded with the pseudo header.
static void udp6_gso_csum(struct sk_buff *skb, const struct flowi6 *fl6, int len)
{
	struct udphdr *uh = udp_hdr(skb);

	// The final sum is stored csum_offset bytes after csum_start, that is, in the check field of
	// the UDP header. Summing starts at that header and takes in the seed already in the field.
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct udphdr, check);
	uh->check = (__sum16)~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, IPPROTO_UDP, 0);
}

// Fills in the UDP header of a finished, uncorked datagram and sends it. The buffer is consumed
// whether or not sending succeeds.
static int udp_v6_send_skb(struct sk_buff *skb, struct flowi6 *fl6)
{
	struct sock *sk = skb->sk;
	struct udp_sock *up = udp_sk(sk);
	int is_udplite = IS_UDPLITE(sk);
	int offset = skb_transport_offset(skb);
	int len = skb->len - offset;
	struct udphdr *uh = udp_hdr(skb);
	int err;

	uh->source = fl6->fl6_sport;
	uh->dest = fl6->fl6_dport;
	uh->len = htons((u16)len);
	uh->check = 0;

	if (is_udplite) {
		int cov = len;

		// Partial coverage: with len 108 and pcslen 20, the length field says 20 and the sum
		// covers the first 20 bytes. A pcslen of 0 writes 0 into the field, which stands for full
		// coverage, and cov stays at 108. A pcslen of len or more also means full coverage, with
		// the real length in the field.
		if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
			if (up->pcslen > 0)
				cov = up->pcslen;
			uh->len = htons(up->pcslen);
		}
		skb->ip_summed = CHECKSUM_NONE;
		uh->check = udp6_magic(fl6, (u32)len, fl6->flowi6_proto,
				       skb_checksum(skb, offset, cov, 0));
	} else if (skb_shinfo(skb)->gso_size) {
		udp6_gso_csum(skb, fl6, len);
	} else {
		// The sum runs over the whole datagram, fragment list included.
		if (skb->ip_summed == CHECKSUM_PARTIAL && skb_has_frag_list(skb))
			skb->ip_summed = CHECKSUM_NONE;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			skb->ip_summed = CHECKSUM_NONE;
		udp6_set_csum(up->no_check6_tx, skb, &fl6->saddr, &fl6->daddr, len);
	}

	err = ip6_send_skb(skb);
	return udp6_sent(sk, err, is_udplite);
}

// Completes the corked datagram: the UDP header sits in the first buffer of the write queue and
// the other buffers carry more payload. The corked state is cleared on success and on failure
// alike, so the next send starts a new datagram.
int udp_v6_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi6 *fl6 = &inet->cork.fl.u.ip6;
	int is_udplite = IS_UDPLITE(sk);
	struct sk_buff *skb, *head;
	struct udphdr *uh;
	__wsum csum = 0;
	int err = 0;

	// A dual-stack socket may have corked an IPv4 datagram, which is kept in the IPv4 form and has
	// to be finished by the IPv4 code.
	if (up->pending == AF_INET)
		return udp_push_pending_frames(sk);

	// The corked state is the socket owner's.
	WARN_ON(!sock_owned_by_user(sk));
	head = skb_peek(&sk->sk_write_queue);
	if (!head)
		goto out;

	uh = udp_hdr(head);
	uh->source = fl6->fl6_sport;
	uh->dest = fl6->fl6_dport;
	uh->len = htons(up->len);
	uh->check = 0;

	if (is_udplite) {
		int cscov = up->len;

		if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < up->len) {
			if (up->pcslen > 0)
				cscov = up->pcslen;
			uh->len = htons(up->pcslen);
		}
		skb_queue_walk(&sk->sk_write_queue, skb) {
			const int o = skb_transport_offset(skb);
			const int l = skb->len - o;

			skb->ip_summed = CHECKSUM_NONE;
			// cscov counts the covered bytes still to be summed. With a coverage of 1500 over
			// buffers of 1448 and 600 bytes, the first is summed whole and 52 bytes of the second
			// follow; then the count reaches 0 and the walk ends.
			csum = skb_checksum(skb, o, cscov > l ? l : cscov, csum);
			cscov -= l;
			if (cscov <= 0)
				break;
		}
		uh->check = udp6_magic(fl6, up->len, fl6->flowi6_proto, csum);
	} else if (skb_shinfo(head)->gso_size) {
		// The whole datagram is this one buffer.
		udp6_gso_csum(head, fl6, up->len);
	} else if (up->no_check6_tx) {
		skb_queue_walk(&sk->sk_write_queue, skb)
			skb->ip_summed = CHECKSUM_NONE;
	} else {
		// Every buffer's data is summed here, in software: the datagram may be cut into
		// several once it is assembled.
		skb_queue_walk(&sk->sk_write_queue, skb) {
			const int o = skb_transport_offset(skb);

			csum = skb_checksum(skb, o, skb->len - o, csum);
			skb->ip_summed = CHECKSUM_NONE;
		}
		uh->check = udp6_magic(fl6, up->len, IPPROTO_UDP, csum);
	}

	err = ip6_push_pending_frames(sk);
	err = udp6_sent(sk, err, is_udplite);
out:
	// An empty queue comes here too, so that a cork without data is also undone.
	up->len = 0;
	up->pending = 0;
	return err;
}

// Throws the corked datagram away. It is called with the socket lock held, and does nothing when
// no datagram is pending.
void udp_v6_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending == AF_INET) {
		udp_flush_pending_frames(sk);
	} else if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip6_flush_pending_frames(sk);
	}
}

// Sends one datagram or adds to a corked one. IPv4 and v4-mapped destinations go to udp_sendmsg.
// Otherwise the flow is built from name, socket and control data, a route is looked up, and the
// data is either made into a buffer and sent without the socket lock or appended to the write
// queue under it. Returns len on success.
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ipv6_txoptions opt_space;
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct in6_addr *daddr, *final_p, final;
	struct ipv6_txoptions *opt = nullptr;
	struct ipv6_txoptions *opt_to_free = nullptr;
	struct ip6_flowlabel *flowlabel = nullptr;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int addr_len = msg->msg_namelen;
	int ulen = (int)len;
	int hlimit = -1;
	int tclass = -1;
	int dontfrag = -1;
	int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	int err;
	int connected = 0;
	int is_udplite = IS_UDPLITE(sk);
	ip6_getfrag_t getfrag;

	if (sin6) {
		if (addr_len < (int)offsetof(struct sockaddr, sa_data))
			return -EINVAL;
		switch (sin6->sin6_family) {
		case AF_INET6:
			// The older, shorter form of sockaddr_in6 without a scope id is accepted;
			// sin6_scope_id is therefore read further down only when the name is long enough to
			// hold it.
			if (addr_len < SIN6_LEN_RFC2133)
				return -EINVAL;
			daddr = &sin6->sin6_addr;
			break;
		case AF_INET:
			goto do_udp_sendmsg;
		// Counts as no name at all: with nothing corked, the datagram goes to the connected peer,
		// or fails with -EDESTADDRREQ if there is none.
		case AF_UNSPEC:
			msg->msg_name = sin6 = nullptr;
			msg->msg_namelen = addr_len = 0;
			daddr = nullptr;
			break;
		default:
			return -EINVAL;
		}
	} else if (!up->pending) {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = (struct in6_addr *)sk->sk_v6_daddr;
	} else {
		daddr = nullptr;
	}

	if (daddr && ipv6_addr_v4mapped(daddr)) {
		struct sockaddr_in sin;

		sin.sin_family = AF_INET;
		sin.sin_port = sin6 ? sin6->sin6_port : inet->inet_dport;
		sin.sin_addr.s_addr = daddr->s6_addr32[3];
		memset(sin.sin_zero, 0, sizeof(sin.sin_zero));
		if (ipv6_only_sock(sk))
			return -ENETUNREACH;
		// The IPv4 path takes a sockaddr_in, so the message is pointed at a local one for the
		// length of the call. The name is put back afterwards, because sin is gone once this
		// function returns.
		msg->msg_name = &sin;
		msg->msg_namelen = sizeof(sin);
		err = udp_sendmsg(sk, msg, len);
		msg->msg_name = sin6;
		msg->msg_namelen = addr_len;
		return err;
	}
	if (up->pending == AF_INET)
		goto do_udp_sendmsg;

	// The IPv6 payload length cannot say more, and int arithmetic must not overflow.
	if (len > INT_MAX - sizeof(struct udphdr))
		return -EMSGSIZE;
	getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

	if (up->pending) {
		// pending was read without the lock, so it is read again under it. Another thread may have
		// sent the corked datagram in the meantime, and then this call goes on to start one of its
		// own.
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET6)) {
				release_sock(sk);
				return -EAFNOSUPPORT;
			}
			// The first call of the corked datagram fixed its route, options and flow. A null dst
			// tells the append below to reserve no header and pass no flow, and ulen is left
			// without the 8 header bytes, which were counted once already.
			dst = nullptr;
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += sizeof(struct udphdr);

	memset(&fl6, 0, sizeof(fl6));

	if (sin6) {
		if (sin6->sin6_port == 0)
			return -EINVAL;
		fl6.fl6_dport = sin6->sin6_port;
		daddr = &sin6->sin6_addr;
		if (np->sndflow) {
			fl6.flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
			// A label named here must be one the socket holds.
			if (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) {
				flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
				if (!flowlabel)
					return -EINVAL;
			}
		}
		// The socket's own copy of a connected destination keeps the cached route valid.
		if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, udp6_daddr(sk)))
			daddr = (struct in6_addr *)sk->sk_v6_daddr;
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    __ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
			fl6.flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		fl6.fl6_dport = inet->inet_dport;
		daddr = (struct in6_addr *)sk->sk_v6_daddr;
		fl6.flowlabel = np->flow_label;
		// Only a send to the connected destination may leave its route in the socket's cache. The
		// flag is cleared below wherever this datagram's route could differ from what the socket
		// would use by default.
		connected = 1;
	}

	// The interface is chosen in order: the scope id in the name, the device the socket is bound
	// to, the sticky packet info. Control data may still change it, and the multicast or unicast
	// default fills in last.
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->sk_bound_dev_if;
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
	fl6.flowi6_mark = sk->sk_mark;

	err = ip6_datagram_send_opts(sk, msg, &fl6, &opt_space, &opt, &opt_to_free, &flowlabel,
				     &hlimit, &tclass, &dontfrag);
	if (err)
		return err;
	// Options of its own make the route one of this datagram's.
	if (msg->msg_controllen)
		connected = 0;

	fl6.flowi6_proto = (u8)sk->sk_protocol;
	if (!ipv6_addr_any(daddr))
		fl6.daddr = *daddr;
	else
		fl6.daddr.s6_addr[15] = 0x1; // :: means this host
	// A source address picked by the control data stands; the socket's own is only the fallback.
	if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
		fl6.saddr = np->saddr;
	fl6.fl6_sport = inet->inet_sport;

	// With a routing header the packet is first sent to an intermediate hop. The flow's address is
	// changed to that hop for the route lookup, and final_p keeps the real destination.
	final_p = fl6_update_dst(&fl6, opt, &final);
	if (final_p)
		connected = 0;

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
		fl6.flowi6_oif = np->mcast_oif;
		connected = 0;
	} else if (!fl6.flowi6_oif) {
		fl6.flowi6_oif = np->ucast_oif;
	}

	dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}

	// The default hop limit depends on the route and on whether the destination is multicast, so
	// it can be settled only now.
	if (hlimit < 0)
		hlimit = ip6_sk_dst_hoplimit(np, &fl6, dst);
	if (tclass < 0)
		tclass = np->tclass;

	if (msg->msg_flags & MSG_CONFIRM)
		dst->pending_confirm = 1;
	// An empty probe is done once the route has been found and, if asked, confirmed. No datagram
	// is sent.
	if ((msg->msg_flags & MSG_PROBE) && len == 0) {
		err = 0;
		goto release_dst;
	}

	if (!corkreq) {
		struct sk_buff *skb;

		if (dontfrag < 0)
			dontfrag = np->dontfrag;
		skb = ip6_make_skb(sk, getfrag, msg, ulen, sizeof(struct udphdr), hlimit, tclass,
				   opt, &fl6, (struct rt6_info *)dst,
				   msg->msg_flags, dontfrag);
		// The result may be an error, a null pointer or a buffer. Null gives err 0, so the call
		// reports success with nothing to send.
		err = (int)PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_v6_send_skb(skb, &fl6);
		goto release_dst;
	}

	lock_sock(sk);
	// The lock was not held during the route lookup, so another thread may have started a corked
	// datagram by now. Two flows cannot share one write queue, so this call gives up, and the
	// route is released at out.
	if (unlikely(up->pending)) {
		release_sock(sk);
		udp6_dbg_ratelimited("udp cork app bug 2\n");
		err = -EINVAL;
		goto out;
	}
	up->pending = AF_INET6;

do_append_data:
	if (dontfrag < 0)
		dontfrag = np->dontfrag;
	// up->len grows to the length of the whole datagram. A first piece of 100 bytes adds 108 with
	// the header, a second of 50 adds 50, and the header sent at the end says 158.
	up->len = (u16)(up->len + ulen);
	err = ip6_append_data(sk, getfrag, msg, ulen,
			      dst ? (int)sizeof(struct udphdr) : 0, hlimit, tclass, opt,
			      dst ? &fl6 : nullptr, (struct rt6_info *)dst,
			      corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags, dontfrag);
	// A failed append drops the whole corked datagram, earlier pieces included, since a datagram
	// with a gap cannot be sent.
	if (err)
		udp_v6_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_v6_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		up->pending = 0;

	if (err > 0)
		err = np->recverr ? net_xmit_errno(err) : 0;
	release_sock(sk);

release_dst:
	if (dst) {
		// Storing the route hands its reference over to the socket, otherwise it is released; dst
		// is then cleared so that the release at out does not drop it again. The addresses passed
		// along are those the route was found for, and null where the flow's differs from the
		// socket's own.
		if (connected) {
			ip6_dst_store(sk, dst,
				      ipv6_addr_equal(&fl6.daddr, udp6_daddr(sk)) ?
					      udp6_daddr(sk) : nullptr,
				      ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr :
										  nullptr);
		} else {
			dst_release(dst);
		}
		dst = nullptr;
	}
out:
	dst_release(dst);
	fl6_sock_release(flowlabel);
	txopt_put(opt_to_free);
	if (!err)
		return (int)len;
	// Lack of buffers is counted; the caller hears of it only with error reporting on.
	if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		UDP6_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
	return err;

do_udp_sendmsg:
	if (ipv6_only_sock(sk))
		return -ENETUNREACH;
	return udp_sendmsg(sk, msg, len);
}

// ---- options and teardown ----------------------------------------------------------------------

static int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    unsigned int optlen)
{
	// The push function goes along because turning the cork option off has to send what is
	// pending, and that differs by family.
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen,
					  udp_v6_push_pending_frames);
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

static int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

static void udpv6_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	lock_sock(sk);
	udp_v6_flush_pending_frames(sk);
	release_sock(sk);
	// The socket lock is released before the encapsulation owner's hook runs. The hook is read
	// once, so the pointer tested is the one called, and it runs before the IPv6 state is torn
	// down.
	if (static_key_false(&udpv6_encap_needed) && up->encap_type) {
		void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);

		if (encap_destroy)
			encap_destroy(sk);
	}
	inet6_destroy_sock(sk);
}

// A reused object keeps its chain links (lookups may still be walking them) and its pointer to
// its own IPv6 part.
static void udp_v6_clear_sk(struct sock *sk, int size)
{
	// Clearing the object would wipe this pointer, so it is saved and put back afterwards.
	struct ipv6_pinfo *pinet6 = inet_sk(sk)->pinet6;

	sk_prot_clear_portaddr_nulls(sk, size);
	inet_sk(sk)->pinet6 = pinet6;
}

extern atomic_long_t udp_memory_allocated;

struct proto udpv6_prot = {
	.close = udp_lib_close,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.destroy = udpv6_destroy_sock,
	.setsockopt = udpv6_setsockopt,
	.getsockopt = udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udpv6_recvmsg,
	.backlog_rcv = __udpv6_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v6_rehash,
	.get_port = udp_v6_get_port,
	.clear_sk = udp_v6_clear_sk,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(struct udp6_sock),
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.h = { .udp_table = &udp_table },
	.owner = nullptr,
	.name = "UDPv6",
};
EXPORT_SYMBOL(udpv6_prot);

// Runs the same send, receive and teardown code as udpv6_prot. That code tells the two apart by
// IS_UDPLITE, and the table named in .h keeps the UDP-Lite ports apart from the UDP ones.
struct proto udplitev6_prot = {
	.close = udp_lib_close,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udpv6_destroy_sock,
	.setsockopt = udpv6_setsockopt,
	.getsockopt = udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udpv6_recvmsg,
	.backlog_rcv = __udpv6_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v6_get_port,
	.clear_sk = udp_v6_clear_sk,
	.obj_size = sizeof(struct udp6_sock),
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.h = { .udp_table = &udplite_table },
	.owner = nullptr,
	.name = "UDPLITEv6",
};
EXPORT_SYMBOL(udplitev6_prot);

// ---- /proc/net/udp6 and /proc/net/udplite6 -----------------------------------------------------

static int udp6_seq_show(struct seq_file *seq, void *v)
{
	// The start token stands for the position before the first socket and prints the column
	// titles. Other calls get a socket, and the bucket kept by the iterator becomes its slot
	// number.
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		struct sock *sk = (struct sock *)v;
		struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

		ip6_dgram_sock_seq_show(seq, sk, ntohs(inet_sk(sk)->inet_sport),
					ntohs(inet_sk(sk)->inet_dport), state->bucket);
	}
	return 0;
}

static const struct file_operations udp6_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = seq_release_net,
};

static struct udp_seq_afinfo udp6_seq_afinfo = {
	.name = "udp6",
	.family = AF_INET6,
	.udp_table = &udp_table,
	.seq_fops = &udp6_afinfo_seq_fops,
	.seq_ops = { .show = udp6_seq_show },
};

static struct udp_seq_afinfo udplite6_seq_afinfo = {
	.name = "udplite6",
	.family = AF_INET6,
	.udp_table = &udplite_table,
	.seq_fops = &udp6_afinfo_seq_fops,
	.seq_ops = { .show = udp6_seq_show },
};

// The caller runs this for each network namespace. The UDP-Lite file below registers its own
// per-namespace hooks instead, so its init function takes no namespace.
int udp6_proc_init(struct net *net)
{
	return udp_proc_register(net, &udp6_seq_afinfo);
}

void udp6_proc_exit(struct net *net)
{
	udp_proc_unregister(net, &udp6_seq_afinfo);
}

static struct pernet_operations udplite6_net_ops = {
	.init = udp_proc_init_net<&udplite6_seq_afinfo>,
	.exit = udp_proc_exit_net<&udplite6_seq_afinfo>,
};

int __init udplite6_proc_init(void)
{
	return register_pernet_subsys(&udplite6_net_ops);
}

void udplite6_proc_exit(void)
{
	unregister_pernet_subsys(&udplite6_net_ops);
}

// ---- registration ------------------------------------------------------------------------------

static const struct inet6_protocol udpv6_protocol = {
	.early_demux = nullptr,
	.handler = udpv6_rcv,
	.err_handler = udpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// With the no-policy flag the IPv6 layer leaves the IPsec policy check to the handler.
// __udp6_lib_rcv makes it itself when no socket is found, and otherwise it is left to the queueing
// code, which knows the socket and its own policy.
static const struct inet6_protocol udplitev6_protocol = {
	.early_demux = nullptr,
	.handler = udplitev6_rcv,
	.err_handler = udplitev6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

static struct inet_protosw udpv6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udpv6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

static struct inet_protosw udplite6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplitev6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

// The handler goes in before the socket type, so that no socket of the type exists without its
// datagrams reaching it.
static int __init udp6_register(const struct inet6_protocol *prot, unsigned char num,
				struct inet_protosw *protosw)
{
	int ret = inet6_add_protocol(prot, num);

	if (ret)
		return ret;
	ret = inet6_register_protosw(protosw);
	// If the socket type cannot be registered, the handler is taken out again, so a failure leaves
	// nothing behind.
	if (ret)
		inet6_del_protocol(prot, num);
	return ret;
}

static void udp6_unregister(const struct inet6_protocol *prot, unsigned char num,
			    struct inet_protosw *protosw)
{
	// The reverse of the order in udp6_register: the socket type goes first, while its handler is
	// still in place.
	inet6_unregister_protosw(protosw);
	inet6_del_protocol(prot, num);
}

int __init udpv6_init(void)
{
	return udp6_register(&udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
}

void udpv6_exit(void)
{
	udp6_unregister(&udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
}

int __init udplitev6_init(void)
{
	return udp6_register(&udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw);
}

void udplitev6_exit(void)
{
	udp6_unregister(&udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw);
}
