// What the UDP table code (udp.cc and IPv6's) and the receive paths (udp_rcv.cc and IPv6's)
// share: chain walks, the secondary hash, the reuse-port pick, the test of a socket against a
// group or broadcast datagram, the log form of messages a remote party can cause, and the lookup,
// queueing, multicast delivery and reader's call that both families run, each through a small
// traits structure of what differs; and the calls the UDP files make of each other.
#pragma once
#include <net/udp.h>
#include <net/net_namespace.h>
#include <norvo/igmp.h>
#include <norvo/jhash.h>
#include <norvo/net.h>
#include <norvo/printk.h>
#include <norvo/filter.h>
#include <norvo/sched.h>
#include <norvo/skbuff.h>
#include <trace/events/udp.h>
#include <trace/events/skb.h>
#include <net/datagram.h>
#include <norvo/err.h>

struct inode;
struct pernet_operations;

// The calls the UDP files make of each other, and IPv6's UDP of them.
extern "C" {
extern struct udp_table udplite_table;
extern struct static_key udp_encap_needed;
extern struct pernet_operations udp4_net_ops;
extern struct pernet_operations udplite4_net_ops;

// ---- tables and port binding (udp.cc) ----
void udp_table_init(struct udp_table *table, const char *name);
int udp_lib_get_port(struct sock *sk, unsigned short snum,
		     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2),
		     unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2);
void udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif);
void udp_v4_early_demux(struct sk_buff *skb);
u32 udp_flow_hashrnd(void);
// The flow hash of the reuse-port pick.
u32 udp_ehashfn(const struct net *net, const __be32 laddr, const u16 lport, const __be32 faddr,
		const __be16 fport);

// ---- /proc/net/udp and /proc/net/udplite (udp.cc) ----
int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);
int udp_seq_open(struct inode *inode, struct file *file);
int udp4_seq_show(struct seq_file *seq, void *v);

// ---- receive path (udp_rcv.cc) ----
int udplite_rcv(struct sk_buff *skb);
void udplite_err(struct sk_buff *skb, u32 info);
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
// The destructor of a datagram whose memory its dequeue gave back: nothing is left to do.
void udp_skb_given_back(struct sk_buff *skb);

// ---- send path, options and teardown (udp_send.cc) ----
// Turns the encapsulation switch on for good (a socket set UDP_ENCAP).
void udp_encap_enable(void);
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen);
void udp_destroy_sock(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       unsigned int optlen, int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       int __user *optlen);
}

#define pr_fmt_udp "UDP: "
// Remote parties can trigger these: debug level and the network rate limit.
#define udp_dbg_ratelimited(fmt, ...)                                         \
	do {                                                                  \
		if (net_ratelimit())                                          \
			printk(KERN_DEBUG pr_fmt_udp fmt, ##__VA_ARGS__);      \
	} while (0)

#define sk_nulls_for_each(__sk, node, list) \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_nulls_node)
#define sk_nulls_for_each_rcu(__sk, node, list) \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_nulls_node)
#define udp_portaddr_for_each_entry(__sk, node, list) \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_portaddr_node)
#define udp_portaddr_for_each_entry_rcu(__sk, node, list) \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_portaddr_node)

static inline bool sk_nulls_hashed(const struct sock *sk)
{
	return !hlist_nulls_unhashed(&sk->sk_nulls_node);
}

// Equal best scores with port reuse: a flow hash picks one of them, the same one for every
// datagram of the flow.
static inline bool udp_reuseport_pick(u32 *hash, int *matches)
{
	bool pick;

	(*matches)++;
	pick = (((u64)*hash * (u32)*matches) >> 32) == 0;
	*hash = *hash * 1664525 + 1013904223;
	return pick;
}

// The secondary key: the bound address hashed with the namespace, XOR the port.
static inline unsigned int udp4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	return jhash_1word((__force u32)saddr, net_hash_mix(net)) ^ port;
}

// Whether a broadcast or group datagram is for this socket: port, peer, bound address and
// interface must not say otherwise, and the socket's source filter must admit the sender.
static inline bool __udp_is_mcast_sock(struct net *net, struct sock *sk, __be16 loc_port,
				__be32 loc_addr, __be16 rmt_port, __be32 rmt_addr, int dif,
				unsigned short hnum)
{
	struct inet_sock *inet = inet_sk(sk);

	(void)loc_port;
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
	    (inet->inet_daddr && inet->inet_daddr != rmt_addr) ||
	    (inet->inet_dport != rmt_port && inet->inet_dport) ||
	    (inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) || sk->sk_ipv6only ||
	    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
		return false;
	return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

// The operations that give every namespace a table's /proc/net file.
template <struct udp_seq_afinfo *afinfo>
static int udp_proc_init_net(struct net *net)
{
	return udp_proc_register(net, afinfo);
}

template <struct udp_seq_afinfo *afinfo>
static void udp_proc_exit_net(struct net *net)
{
	udp_proc_unregister(net, afinfo);
}

// ---- the lookup both families share --------------------------------------------------------
//
// A family's lookup traits F give: addr_t, its address as passed; any(), the wildcard address;
// portaddr_hash(net, addr, port), its secondary key; ehashfn(net, laddr, lport, faddr, fport),
// its flow hash for the reuse-port pick; base_badness, the score a socket must beat;
// exact_score, a secondary-chain score that nothing can beat (-1 for none). For the score:
// port_is<secondary>(sk, hnum), family_ok(sk), base_score(sk), field_score, and for the bound
// and the peer address rcv_set(sk), rcv_is(sk, addr), peer_set(sk), peer_is(sk, addr).

// -1 for no match, else the family's base score and more for each exact field the socket asks
// for; on a secondary chain the bound address must be the one searched. `dif`, the interface the
// datagram came in on, is an int or anything that converts to one, read only for a socket bound
// to a device.
template <class F, bool secondary, class D = int>
static inline int udp_lib_score(struct sock *sk, struct net *net, unsigned short hnum,
					 typename F::addr_t saddr, __be16 sport,
					 typename F::addr_t daddr, D dif)
{
	struct inet_sock *inet = inet_sk(sk);
	const int w = F::field_score;
	int score;

	if (!net_eq(sock_net(sk), net) || !F::template port_is<secondary>(sk, hnum) ||
	    !F::family_ok(sk))
		return -1;
	if (secondary && !F::rcv_is(sk, daddr))
		return -1;
	score = F::base_score(sk);
	if (!secondary && F::rcv_set(sk)) {
		if (!F::rcv_is(sk, daddr))
			return -1;
		score += w;
	}
	if (F::peer_set(sk)) {
		if (!F::peer_is(sk, saddr))
			return -1;
		score += w;
	}
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score += w;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score += w;
	}
	return score;
}

// The socket a chain node belongs to: the secondary chains link sockets by their second node.
template <bool secondary>
static __always_inline struct sock *udp_chain_sk(struct hlist_nulls_node *node)
{
	if constexpr (secondary)
		return hlist_nulls_entry(node, struct sock, __sk_common.skc_portaddr_node);
	else
		return hlist_nulls_entry(node, struct sock, __sk_common.skc_nulls_node);
}

// The best-scoring socket of one chain, with a reference, under RCU. Equal best scores with port
// reuse share the flow by its hash. noref: without the reference, for a caller that uses the
// socket inside its own read-side section only, which a hashed socket outlives (SOCK_RCU_FREE);
// its memory is not handed out again meanwhile, so the match needs no second look either.
template <class F, bool secondary, class D = int, bool noref = false>
static __always_inline struct sock *udp_lib_lookup_chain(struct net *net, typename F::addr_t saddr,
							 __be16 sport, typename F::addr_t daddr,
							 unsigned short hnum, D dif,
							 struct udp_hslot *hslot, unsigned int slot)
{
	struct sock *sk, *result;
	struct hlist_nulls_node *node;
	int score, badness, matches, reuseport;
	u32 hash;

	// A chain of one socket, as most are: its reference is taken first and it is scored once,
	// under the reference, where the walk below scores its best twice (before the reference and
	// after). The end marker behind it says whether it was still alone on this chain; anything
	// else is the walk's.
	if (READ_ONCE(hslot->count) == 1) {
		node = READ_ONCE(hslot->head.first);
		if (!is_a_nulls(node)) {
			sk = udp_chain_sk<secondary>(node);
			if constexpr (noref) {
				struct hlist_nulls_node *next;

				score = udp_lib_score<F, secondary>(sk, net, hnum, saddr, sport, daddr, dif);
				next = READ_ONCE(node->next);
				if (likely(is_a_nulls(next) && get_nulls_value(next) == slot))
					return score > F::base_badness ? sk : nullptr;
			} else if (likely(atomic_inc_not_zero(&sk->sk_refcnt))) {
				struct hlist_nulls_node *next;

				score = udp_lib_score<F, secondary>(sk, net, hnum, saddr, sport, daddr, dif);
				next = READ_ONCE(node->next);
				if (likely(is_a_nulls(next) && get_nulls_value(next) == slot)) {
					if (score > F::base_badness)
						return sk;
					sock_put(sk);
					return nullptr;
				}
				sock_put(sk);
			}
		}
	}
begin:
	result = nullptr;
	badness = F::base_badness;
	matches = 0;
	reuseport = 0;
	hash = 0;
	for (node = READ_ONCE(hslot->head.first); !is_a_nulls(node); node = READ_ONCE(node->next)) {
		sk = udp_chain_sk<secondary>(node);
		score = udp_lib_score<F, secondary>(sk, net, hnum, saddr, sport, daddr, dif);
		if (score > badness) {
			result = sk;
			badness = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				hash = F::ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			} else if (secondary && F::exact_score >= 0 && score == F::exact_score) {
				goto exact_match;
			}
		} else if (score == badness && reuseport) {
			if (udp_reuseport_pick(&hash, &matches))
				result = sk;
		}
	}
	// A socket moved to another chain under us: the walk may have missed sockets.
	if (get_nulls_value(node) != slot)
		goto begin;
	if (result) {
exact_match:
		if constexpr (noref)
			return result;
		if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt))) {
			result = nullptr;
		} else if (unlikely((udp_lib_score<F, secondary>(result, net, hnum, saddr, sport,
								  daddr, dif)) < badness)) {
			sock_put(result);
			goto begin;
		}
	}
	return result;
}

// The secondary chains are for ports with many sockets: their walk stays out of the common path.
template <class F, class D = int, bool noref = false>
static noinline struct sock *udp_lib_lookup2(struct net *net, typename F::addr_t saddr,
					     __be16 sport, typename F::addr_t daddr,
					     unsigned short hnum, D dif, struct udp_hslot *hslot2,
					     unsigned int slot2)
{
	return udp_lib_lookup_chain<F, true, D, noref>(net, saddr, sport, daddr, hnum, dif, hslot2,
						       slot2);
}

// The receive lookup: the primary chain of the port, or, where that chain is long and the
// secondary ones are shorter, the secondary chain of the address and then that of the wildcard.
// noref: as udp_lib_lookup_chain's, the caller's read-side section around the call and its use.
template <class F, class D = int, bool noref = false>
static __always_inline struct sock *__udp_lib_lookup(struct net *net, typename F::addr_t saddr,
						     __be16 sport, typename F::addr_t daddr,
						     __be16 dport, D dif, struct udp_table *udptable)
{
	unsigned short hnum = ntohs(dport);
	unsigned int slot2, slot = (hnum + net_hash_mix(net)) & udptable->mask;
	struct udp_hslot *hslot2, *hslot = &udptable->hash[slot];
	struct sock *result;

	if (!noref)
		rcu_read_lock();
	if (hslot->count > UDP_HSLOT_SCAN_MAX) {
		slot2 = F::portaddr_hash(net, daddr, hnum) & udptable->mask;
		hslot2 = &udptable->hash2[slot2];
		if (hslot->count < hslot2->count)
			goto primary;
		result = udp_lib_lookup2<F, D, noref>(net, saddr, sport, daddr, hnum, dif, hslot2,
						      slot2);
		if (!result) {
			slot2 = F::portaddr_hash(net, F::any(), hnum) & udptable->mask;
			hslot2 = &udptable->hash2[slot2];
			if (hslot->count < hslot2->count)
				goto primary;
			result = udp_lib_lookup2<F, D, noref>(net, saddr, sport, F::any(), hnum, dif,
							      hslot2, slot2);
		}
		if (!noref)
			rcu_read_unlock();
		return result;
	}
primary:
	result = udp_lib_lookup_chain<F, false, D, noref>(net, saddr, sport, daddr, hnum, dif, hslot,
							  slot);
	if (!noref)
		rcu_read_unlock();
	return result;
}

// Every chain but a port's lone socket, for the lookup without a reference: out of line, so that
// the common case keeps none of what the walk needs (the ports as the flow hash takes them, the
// slot's count read once more) across its one score.
template <class F, class D>
static noinline struct sock *udp_lib_lookup_noref_slow(struct net *net, typename F::addr_t saddr,
						       __be16 sport, typename F::addr_t daddr,
						       __be16 dport, D dif,
						       struct udp_table *udptable)
{
	return __udp_lib_lookup<F, D, true>(net, saddr, sport, daddr, dport, dif, udptable);
}

template <class F, class D = int, bool noref = false>
static __always_inline struct sock *udp_lib_lookup(struct net *net, typename F::addr_t saddr,
						   __be16 sport, typename F::addr_t daddr,
						   __be16 dport, D dif, struct udp_table *udptable)
{
	if constexpr (noref) {
		unsigned short hnum = ntohs(dport);
		unsigned int slot = (hnum + net_hash_mix(net)) & udptable->mask;
		struct udp_hslot *hslot = &udptable->hash[slot];

		// A port's lone socket, as udp_lib_lookup_chain takes it: scored once, the end
		// marker behind it saying it was still alone on this chain.
		if (likely(READ_ONCE(hslot->count) == 1)) {
			struct hlist_nulls_node *node = READ_ONCE(hslot->head.first);

			if (likely(!is_a_nulls(node))) {
				struct sock *sk = udp_chain_sk<false>(node);
				int score = udp_lib_score<F, false>(sk, net, hnum, saddr, sport, daddr,
								    dif);
				struct hlist_nulls_node *next = READ_ONCE(node->next);

				if (likely(is_a_nulls(next) && get_nulls_value(next) == slot))
					return score > F::base_badness ? sk : nullptr;
			}
		}
		return udp_lib_lookup_noref_slow<F, D>(net, saddr, sport, daddr, dport, dif,
						       udptable);
	} else {
		return __udp_lib_lookup<F, D, false>(net, saddr, sport, daddr, dport, dif, udptable);
	}
}

// IPv4's lookup traits: its receive path runs the lookup inline, udp.cc's __udp4_lib_lookup
// out of line for everyone else.
namespace {

struct udp4_lookup {
	using addr_t = __be32;
	static constexpr int base_badness = 0;
	static constexpr int exact_score = -1;
	static constexpr int field_score = 4;
	static constexpr auto portaddr_hash = udp4_portaddr_hash;
	static constexpr auto ehashfn = udp_ehashfn;

	static addr_t any(void) { return htonl(INADDR_ANY); }
	// Found on its secondary chain, a socket is matched by the port it is bound to.
	template <bool secondary>
	static bool port_is(const struct sock *sk, unsigned short hnum)
	{
		return secondary ? inet_sk(sk)->inet_num == hnum : udp_sk(sk)->udp_port_hash == hnum;
	}
	static bool family_ok(const struct sock *sk) { return !sk->sk_ipv6only; }
	// A socket of the family itself beats a dual-stack one.
	static int base_score(const struct sock *sk) { return sk->sk_family == PF_INET ? 2 : 1; }
	static bool rcv_set(const struct sock *sk) { return inet_sk(sk)->inet_rcv_saddr; }
	static bool rcv_is(const struct sock *sk, addr_t a) { return inet_sk(sk)->inet_rcv_saddr == a; }
	static bool peer_set(const struct sock *sk) { return inet_sk(sk)->inet_daddr; }
	static bool peer_is(const struct sock *sk, addr_t a) { return inet_sk(sk)->inet_daddr == a; }
};

} // namespace

// ---- the receive path both families share ----------------------------------------------------

// The sum over the bytes the checksum covers (all of them unless UDP-Lite said fewer), with the
// pseudo-header sum the receive path stored in skb->csum.
static inline __sum16 __udp_lib_checksum_complete(struct sk_buff *skb)
{
	if (UDP_SKB_CB(skb)->cscov == skb->len)
		return __skb_checksum_complete(skb);
	return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

static inline int udp_lib_checksum_complete(struct sk_buff *skb)
{
	return !skb_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb);
}

// A family's receive traits R give: ipv4, whether the family is IPv4; count(net, by_ipv4,
// field, is_udplite), the counters of the family a datagram came in by; queue_rcv_skb(sk, skb),
// the queueing below; encap_key, on once any socket of the family has set an encapsulation
// hook; policy_check(sk, dir, skb), the input policy, checked before the hook when
// policy_first; connected(sk), whether the socket has a peer; prepare(sk, skb), what the buffer
// needs before it waits on the socket; lite_tag, the head of UDP-Lite's messages. For multicast: addr_t, any(), portaddr_hash(net, addr, port) and
// is_mcast_sock(net, sk, uh, loc_addr, rmt_addr, dif, hnum). For the reader: by_ipv4(skb),
// whether the datagram came in over IPv4, and name_and_cmsg(sk, msg, skb, by_ipv4, addr_len),
// the sender's name and the control data.

// Receive traits that say plain_udp: the socket is known to be UDP's, never UDP-Lite's, as every
// socket on UDP's own table is (UDP-Lite's sockets hash into theirs, and a UDP socket refuses the
// coverage options), so that its protocol flag need not be read.
template <class R>
inline constexpr bool udp_rcv_plain = requires { requires R::plain_udp; };

// Onto the receive queue, bottom-half lock held or from the backlog. A connected socket learns
// where its flow is served.
template <class R>
static __always_inline int udp_lib_queue_backlog(struct sock *sk, struct sk_buff *skb)
{
	int rc;

	if (R::connected(sk)) {
		if (sk->sk_rxhash != skb->hash)
			sk->sk_rxhash = skb->hash;
		sk->sk_napi_id = skb->napi_id;
		sk->sk_incoming_cpu = (u16)raw_smp_processor_id();
	}
	// Inline: every datagram a socket receives is queued here.
	rc = sock_queue_rcv_skb_inline<true>(sk, skb);
	if (rc < 0) {
		int is_udplite = IS_UDPLITE(sk);

		trace_udp_fail_queue_rcv_skb(rc, sk);
		// A full buffer counts in both counters.
		if (rc == -ENOMEM)
			R::count(sock_net(sk), R::ipv4, UDP_MIB_RCVBUFERRORS, is_udplite);
		R::count(sock_net(sk), R::ipv4, UDP_MIB_INERRORS, is_udplite);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

#define udp_lite_dbg_ratelimited(tag, fmt, ...)                                 \
	do {                                                                    \
		if (net_ratelimit())                                            \
			printk(KERN_DEBUG "%s: " fmt, tag, ##__VA_ARGS__);      \
	} while (0)

// The checks of one socket before its queue: the encapsulation hook, the policy, UDP-Lite's
// coverage, the filter and the buffer space. A positive result asks IP to resubmit.
template <class R>
static __always_inline int udp_lib_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	const int is_udplite = udp_rcv_plain<R> ? 0 : IS_UDPLITE(sk);
	int rc;

	if (R::policy_first && !R::policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;

	if (static_key_false(R::encap_key) && up->encap_type) {
		int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);

		if (skb->len > sizeof(struct udphdr) && encap_rcv) {
			int ret;

			if (udp_lib_checksum_complete(skb))
				goto csum_error;
			ret = encap_rcv(sk, skb);
			if (ret <= 0) {
				R::count(sock_net(sk), R::ipv4, UDP_MIB_INDATAGRAMS, is_udplite);
				return -ret;
			}
			// Not for the hook: plain UDP from here.
		}
	}

	if (!R::policy_first && !R::policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;

	if ((is_udplite & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0) {
			udp_lite_dbg_ratelimited(R::lite_tag,
						 "partial coverage %d while full coverage %d requested\n",
						 UDP_SKB_CB(skb)->cscov, skb->len);
			goto drop;
		}
		if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
			udp_lite_dbg_ratelimited(R::lite_tag, "coverage %d too small, need min %d\n",
						 UDP_SKB_CB(skb)->cscov, up->pcrlen);
			goto drop;
		}
	}

	// Without a filter only a buffer from the emergency reserves has anything to fail in the
	// filter's step: one test for both, the filter's own read behind it.
	if (unlikely(skb->pfmemalloc) || unlikely(READ_ONCE(sk->sk_filter))) {
		// A filter must never see a corrupted datagram.
		if (READ_ONCE(sk->sk_filter) && udp_lib_checksum_complete(skb))
			goto csum_error;
		// The filter may cut the payload, never the header the receive calls read.
		if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr)))
			goto drop;
	}

	if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf)) {
		R::count(sock_net(sk), R::ipv4, UDP_MIB_RCVBUFERRORS, is_udplite);
		goto drop;
	}

	rc = 0;
	R::prepare(sk, skb);
	spin_lock(&sk->sk_lock.slock);
	if (!sock_owned_by_user(sk)) {
		rc = udp_lib_queue_backlog<R>(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
		spin_unlock(&sk->sk_lock.slock);
		goto drop;
	}
	spin_unlock(&sk->sk_lock.slock);
	return rc;

csum_error:
	R::count(sock_net(sk), R::ipv4, UDP_MIB_CSUMERRORS, is_udplite);
drop:
	R::count(sock_net(sk), R::ipv4, UDP_MIB_INERRORS, is_udplite);
	atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
	return -1;
}

// Serve the collected sockets: clones for all, the packet itself for the one at `final`.
template <class R>
static void udp_lib_flush_stack(struct sock **stack, unsigned int count, struct sk_buff *skb,
				unsigned int final)
{
	struct sk_buff *skb1 = nullptr;
	unsigned int i;

	for (i = 0; i < count; i++) {
		struct sock *sk = stack[i];

		if (i == final) {
			// A copy left over from a resubmit is no use once the packet itself goes.
			kfree_skb(skb1);
			skb1 = skb;
		} else if (!skb1) {
			skb1 = skb_clone(skb, GFP_ATOMIC);
		}
		if (!skb1) {
			atomic_inc(&sk->sk_drops);
			R::count(sock_net(sk), R::ipv4, UDP_MIB_RCVBUFERRORS, IS_UDPLITE(sk));
			R::count(sock_net(sk), R::ipv4, UDP_MIB_INERRORS, IS_UDPLITE(sk));
		}
		if (skb1 && R::queue_rcv_skb(sk, skb1) <= 0)
			skb1 = nullptr;
		sock_put(sk);
	}
	kfree_skb(skb1);
}

#define UDP_MCAST_STACK (256 / sizeof(struct sock *))

// A broadcast or group datagram to every socket that takes it, collected under the chain lock
// (the port's chain, or the secondary chains of the address and of the wildcard when the port's
// is long) and served in batches of a stack's worth. Out of line: its socket stack would
// otherwise sit in the frame of every unicast receive.
template <class R>
static noinline int udp_lib_mcast_deliver(struct net *net, struct sk_buff *skb,
					  const struct udphdr *uh, typename R::addr_t saddr,
					  typename R::addr_t daddr, int dif, struct udp_table *udptable,
					  int proto)
{
	struct sock *sk, *stack[UDP_MCAST_STACK];
	struct hlist_nulls_node *node;
	unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	unsigned int count = 0, hash2 = 0, hash2_any = 0;
	bool use_hash2 = hslot->count > UDP_HSLOT_SCAN_MAX, inner_flushed = false;

	if (use_hash2) {
		hash2_any = R::portaddr_hash(net, R::any(), hnum) & udptable->mask;
		hash2 = R::portaddr_hash(net, daddr, hnum) & udptable->mask;
	}
start_lookup:
	if (use_hash2)
		hslot = &udptable->hash2[hash2];
	spin_lock(&hslot->lock);
	for (node = hslot->head.first; !is_a_nulls(node); node = node->next) {
		sk = use_hash2 ? udp_chain_sk<true>(node) : udp_chain_sk<false>(node);
		if (!R::is_mcast_sock(net, sk, uh, daddr, saddr, dif, hnum))
			continue;
		if (unlikely(count == UDP_MCAST_STACK)) {
			udp_lib_flush_stack<R>(stack, count, skb, ~0U);
			inner_flushed = true;
			count = 0;
		}
		stack[count++] = sk;
		sock_hold(sk);
	}
	spin_unlock(&hslot->lock);

	if (use_hash2 && hash2 != hash2_any) {
		hash2 = hash2_any;
		goto start_lookup;
	}

	if (count) {
		udp_lib_flush_stack<R>(stack, count, skb, count - 1);
	} else {
		if (!inner_flushed)
			R::count(net, R::ipv4, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE);
		consume_skb(skb);
	}
	return 0;
}

// A UDP socket's receive memory is charged under its receive queue's lock (with the socket lock
// too: sock_queue_rcv_skb_inline) and given back under the queue's lock alone, so that a reader
// needs no socket lock to free what it read. Whoever drops a buffer's last reference gives its
// memory back, under that lock.

// The queue's lock held: drops the caller's reference; when it was the last, gives the buffer's
// memory back and returns true, and the caller frees the buffer.
static inline bool __udp_skb_unref(struct sk_buff *skb)
{
	if (likely(atomic_read(&skb->users) == 1))
		smp_rmb();
	else if (!atomic_dec_and_test(&skb->users))
		return false;
	skb_orphan(skb);
	return true;
}

static __always_inline void udp_skb_release(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	unsigned long flags;

	if (likely(atomic_read(&skb->users) == 1))
		smp_rmb();
	else if (likely(!atomic_dec_and_test(&skb->users)))
		return;
	if (skb->destructor == udp_skb_given_back) {
		// Its dequeue gave the memory back: only the owner is left to detach.
		skb->destructor = NULL;
		skb->sk = NULL;
	} else {
		spin_lock_irqsave(&queue->lock, flags);
		skb_orphan(skb);
		sk_mem_reclaim_partial(sk);
		spin_unlock_irqrestore(&queue->lock, flags);
	}
	// A plain buffer is kept for the CPU's next datagram.
	if (!skb_spare_keep(skb))
		__kfree_skb(skb);
}

// A datagram that failed its checksum at the copy, dropped as skb_kill_datagram drops one: a
// peeked one leaves the queue unless another reader took it first (-ENOENT then).
static noinline int udp_skb_kill(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	bool last;
	int err = 0;

	spin_lock_bh(&queue->lock);
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		if (skb == skb_peek(queue)) {
			__skb_unlink(skb, queue);
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	last = __udp_skb_unref(skb);
	sk_mem_reclaim_partial(sk);
	spin_unlock_bh(&queue->lock);
	if (last) {
		trace_kfree_skb(skb, __builtin_return_address(0));
		__kfree_skb(skb);
	}
	atomic_inc(&sk->sk_drops);
	return err;
}

// The reader's general dequeue, out of line with the locals it hands over by address, so that
// the reader's call keeps none in memory and needs no stack guard: the buffer (or the error as a
// pointer) in the low word, whether it had been peeked at in the high one.
static noinline u64 udp_recv_datagram_slow(struct sock *sk, unsigned int flags, int off)
{
	int peeked = 0, err = 0;
	struct sk_buff *skb = __skb_recv_datagram(sk, flags, &peeked, &off, &err);

	if (!skb)
		skb = (struct sk_buff *)ERR_PTR(err);
	return (u64)(u32)peeked << 32 | (u32)(unsigned long)skb;
}

// The next datagram, inline when it is a plain read of a queue that holds one and no error
// waits: what __skb_recv_datagram does then (the first buffer unlinked under the queue lock),
// without its call. Everything else is udp_recv_datagram_slow's.
static __always_inline struct sk_buff *udp_recv_datagram(struct sock *sk, unsigned int flags,
							  int noblock, int *peeked, int off)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;

	if (likely(!(flags & MSG_PEEK) && !READ_ONCE(sk->sk_err) && !skb_queue_empty(queue))) {
		unsigned long cpu_flags;
		struct sk_buff *skb;

		spin_lock_irqsave(&queue->lock, cpu_flags);
		skb = skb_peek(queue);
		if (likely(skb)) {
			*peeked = skb->peeked;
			__skb_unlink(skb, queue);
			// No other reader holds it: its memory goes back now, under the lock it would be
			// given back under at its release. The owner stays, for the control messages.
			if (likely(atomic_read(&skb->users) == 1 && skb->destructor == sock_rfree)) {
				// sock_rfree's work, without its call. Its owner is this socket: a
				// buffer on a socket's receive queue with sock_rfree was charged to
				// that socket by its queueing, so the socket's fields are read once.
				// So is whether it keeps accounts, which the store of the destructor
				// would make the compiler read again: sk_mem_uncharge and
				// sk_mem_reclaim_partial on one test.
				unsigned int truesize = skb->truesize;
				bool account = sk_has_account(sk);

				atomic_sub((int)truesize, &sk->sk_rmem_alloc);
				if (account)
					sk->sk_forward_alloc += (int)truesize;
				skb->destructor = udp_skb_given_back;
				if (account && sk->sk_forward_alloc > SK_MEM_QUANTUM)
					__sk_mem_reclaim(sk);
			}
			spin_unlock_irqrestore(&queue->lock, cpu_flags);
			// A buffer on the queue, never an error: said so, the reader's test of the
			// result is left to the general dequeue's.
			if (IS_ERR_VALUE(skb))
				__builtin_unreachable();
			return skb;
		}
		spin_unlock_irqrestore(&queue->lock, cpu_flags);
	}
	// The wait's flag is worked out here, where only the general dequeue reads it.
	u64 res = udp_recv_datagram_slow(sk, flags | (noblock ? MSG_DONTWAIT : 0), off);

	*peeked = (int)(u32)(res >> 32);
	return (struct sk_buff *)(unsigned long)(u32)res;
}

// The reader's call: the next datagram's payload, checked on the way or, where the copy cannot
// (a part of it, or partial coverage), first; a bad one is dropped and the next one taken.
// plain_udp: the caller knows the socket is UDP's, not UDP-Lite's, so its counters are UDP's
// and no datagram it holds has partial coverage (only UDP-Lite's receive marks one).
template <class R, bool plain_udp = false>
static __always_inline int udp_lib_recvmsg(struct sock *sk, struct msghdr *msg, size_t len,
					   int noblock, int flags, int *addr_len)
{
	const int is_udplite = plain_udp ? 0 : IS_UDPLITE(sk);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, off, err;
	bool by_ipv4;

try_again:
	off = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	skb = udp_recv_datagram(sk, (unsigned int)flags, noblock, &peeked, off);
	if (IS_ERR_OR_NULL(skb))
		return (int)PTR_ERR(skb);

	ulen = skb->len - sizeof(struct udphdr);
	copied = (unsigned int)min_t(size_t, len, ulen);
	if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;
	// Known before the buffer may go: a bad one is freed before it is counted.
	by_ipv4 = R::by_ipv4(skb);

	if (copied < ulen || (!plain_udp && UDP_SKB_CB(skb)->partial_cov)) {
		if (udp_lib_checksum_complete(skb))
			goto csum_copy_err;
	}

	// The mark first: the IPv4 receive sets it on every datagram it knows good, and the full
	// test decides the rest alike.
	if (skb->csum_valid || skb_csum_unnecessary(skb)) {
		err = skb_copy_datagram_iter_inline(skb, sizeof(struct udphdr), &msg->msg_iter,
						    (int)copied);
	} else {
		err = skb_copy_and_csum_datagram_msg(skb, sizeof(struct udphdr), msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (unlikely(err)) {
		if (!peeked) {
			atomic_inc(&sk->sk_drops);
			R::count(sock_net(sk), by_ipv4, UDP_MIB_INERRORS, is_udplite);
		}
		goto out_free;
	}

	if (!peeked)
		R::count(sock_net(sk), by_ipv4, UDP_MIB_INDATAGRAMS, is_udplite);

	sock_recv_ts_and_drops(msg, sk, skb);
	R::name_and_cmsg(sk, msg, skb, by_ipv4, addr_len);

	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
out_free:
	udp_skb_release(sk, skb);
	return err;

csum_copy_err:
	if (!udp_skb_kill(sk, skb, (unsigned int)flags)) {
		R::count(sock_net(sk), by_ipv4, UDP_MIB_CSUMERRORS, is_udplite);
		R::count(sock_net(sk), by_ipv4, UDP_MIB_INERRORS, is_udplite);
	}
	cond_resched();
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}
