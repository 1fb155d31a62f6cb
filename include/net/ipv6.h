// The IPv6 family's shared kernel interface: next-header values, the address classification
// and its inline helpers, transmit extension headers (ipv6_txoptions), the statistics
// increments, and the functions of the receive path, the transmit path, the corked datagram
// path, the extension-header code and the family's socket layer.
//
// Addresses are compared word by word in network order; nothing here takes a lock. The
// statistics increments count twice, per namespace and per interface (when the interface has
// IPv6 data), as every IPv6 path does.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/ipv6.h>
#include <norvo/skbuff.h>
#include <norvo/byteorder.h>
#include <norvo/jhash.h>
#include <norvo/flow_dissector.h>
#include <net/net_namespace.h>
#include <norvo/notifier.h>
#include <norvo/rwlock.h>
#include <norvo/rcupdate.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/snmp.h>
#include <net/if_inet6.h>
#include <net/netns/mib.h>

struct dst_entry;
struct rt6_info;
struct net_device;
struct packet_type;
struct proto;
struct msghdr;
struct sockaddr;
struct socket;
struct ip6_flowlabel;

// ---- constants --------------------------------------------------------------------------------

// Next-header values.
enum : u8 {
	NEXTHDR_HOP = 0,
	NEXTHDR_TCP = 6,
	NEXTHDR_UDP = 17,
	NEXTHDR_IPV6 = 41,
	NEXTHDR_ROUTING = 43,
	NEXTHDR_FRAGMENT = 44,
	NEXTHDR_GRE = 47,
	NEXTHDR_ESP = 50,
	NEXTHDR_AUTH = 51,
	NEXTHDR_ICMP = 58,
	NEXTHDR_NONE = 59,
	NEXTHDR_DEST = 60,
	NEXTHDR_MOBILITY = 135,
};
#define NEXTHDR_MAX 255

#define IPV6_MIN_MTU 1280
#define IPV6_MAXPLEN 65535
#define IPV6_DEFAULT_HOPLIMIT 64
#define IPV6_DEFAULT_MCASTHOPS 1

// Bit of a route's features metric: every packet on it is fragmented.
#define RTAX_FEATURE_ALLFRAG (1 << 3)

// Option types of hop-by-hop and destination-options headers.
#define IPV6_TLV_PAD1 0
#define IPV6_TLV_PADN 1
#define IPV6_TLV_ROUTERALERT 5
#define IPV6_TLV_JUMBO 194
#define IPV6_TLV_HAO 201

// Router-alert values.
#define IPV6_OPT_ROUTERALERT_MLD 0x0000

// The address type word: flags in the low 16 bits, scope in bits 16-19.
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U

// Scope values (the multicast scope nibble).
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL 0x08
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e
#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

// Multicast scopes as ipv6_addr_mc_scope() returns them.
#define IPV6_ADDR_MC_SCOPE(a) ((a)->s6_addr[1] & 0x0f)

// ---- transmit extension headers ---------------------------------------------------------------

// One allocation: this record followed by the header copies its pointers point into. tot_len
// is the size of the whole allocation (it is charged to the owning socket with that size).
struct ipv6_txoptions {
	int tot_len;
	u16 opt_flen; // final destination options (inside the fragmentable part)
	u16 opt_nflen; // hop-by-hop, destination options before the routing header, routing
	struct ipv6_opt_hdr *hopopt;
	struct ipv6_opt_hdr *dst0opt;
	struct ipv6_rt_hdr *srcrt;
	struct ipv6_opt_hdr *dst1opt;
	// A socket's sticky set is read by senders without the socket lock: each holds a
	// reference (txopt_get), and the last put frees the set after an RCU grace period.
	atomic_t refcnt;
	struct rcu_head rcu;
	// header copies follow
};

// Option handler of a hop-by-hop or destination-options header; false: the packet was freed.
struct tlvtype_proc {
	int type;
	bool (*func)(struct sk_buff *skb, int offset);
};

// Raw sockets that asked for router-alert packets (ip6_ra_lock).
struct ip6_ra_chain {
	struct ip6_ra_chain *next;
	struct sock *sk;
	int sel;
	void (*destructor)(struct sock *);
};

// Flags of ipv6_find_hdr.
enum {
	IP6_FH_F_FRAG = 1 << 0, // stopped at a non-first fragment
	IP6_FH_F_AUTH = 1 << 1, // stopped at an authentication header
	IP6_FH_F_SKIP_RH = 1 << 2, // skip routing headers with segments left 0
};

// ---- address helpers --------------------------------------------------------------------------

extern "C" int __ipv6_addr_type(const struct in6_addr *addr);

static inline int ipv6_addr_type(const struct in6_addr *addr)
{
	return __ipv6_addr_type(addr) & 0xffff;
}

static inline int ipv6_addr_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_type(addr) & IPV6_ADDR_SCOPE_MASK;
}

static inline int __ipv6_addr_src_scope(int type)
{
	return (type == IPV6_ADDR_ANY) ? -1 : (type >> 16);
}

static inline int ipv6_addr_src_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_src_scope(__ipv6_addr_type(addr));
}

// Link-local unicast, or multicast of interface-local or link-local scope.
static inline bool __ipv6_addr_needs_scope_id(int type)
{
	return (type & IPV6_ADDR_LINKLOCAL) ||
	       ((type & IPV6_ADDR_MULTICAST) && (type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)));
}

static inline u32 ipv6_iface_scope_id(const struct in6_addr *addr, int iface)
{
	return __ipv6_addr_needs_scope_id(__ipv6_addr_type(addr)) ? (u32)iface : 0;
}

static inline int ipv6_addr_cmp(const struct in6_addr *a1, const struct in6_addr *a2)
{
	return __builtin_memcmp(a1, a2, sizeof(struct in6_addr));
}

static inline bool ipv6_addr_equal(const struct in6_addr *a1, const struct in6_addr *a2)
{
	return ((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
		(a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3])) == 0;
}

static inline bool ipv6_masked_addr_cmp(const struct in6_addr *a1, const struct in6_addr *m,
					const struct in6_addr *a2)
{
	return !!(((a1->s6_addr32[0] ^ a2->s6_addr32[0]) & m->s6_addr32[0]) |
		  ((a1->s6_addr32[1] ^ a2->s6_addr32[1]) & m->s6_addr32[1]) |
		  ((a1->s6_addr32[2] ^ a2->s6_addr32[2]) & m->s6_addr32[2]) |
		  ((a1->s6_addr32[3] ^ a2->s6_addr32[3]) & m->s6_addr32[3]));
}

// pfx = the first plen bits of addr, the rest zero (plen clamped to 128).
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
	int o = plen >> 3, b = plen & 0x7;

	if (plen >= 128) {
		*pfx = *addr;
		return;
	}
	if (plen < 0)
		o = b = 0;
	__builtin_memset(pfx->s6_addr, 0, sizeof(pfx->s6_addr));
	__builtin_memcpy(pfx->s6_addr, addr, o);
	if (b != 0)
		pfx->s6_addr[o] = addr->s6_addr[o] & (0xff00 >> b);
}

static inline void ipv6_addr_set(struct in6_addr *addr, __be32 w1, __be32 w2, __be32 w3,
				 __be32 w4)
{
	addr->s6_addr32[0] = w1;
	addr->s6_addr32[1] = w2;
	addr->s6_addr32[2] = w3;
	addr->s6_addr32[3] = w4;
}

// True when the first plen bits agree (plen 0 always agrees; plen beyond 128 counts as 128).
static inline bool ipv6_prefix_equal(const struct in6_addr *a1, const struct in6_addr *a2,
				     unsigned int plen)
{
	unsigned int pdw, pbi;

	if (plen > 128)
		plen = 128;
	pdw = plen >> 5;
	if (pdw && __builtin_memcmp(a1->s6_addr32, a2->s6_addr32, pdw << 2))
		return false;
	pbi = plen & 0x1f;
	if (pbi && ((a1->s6_addr32[pdw] ^ a2->s6_addr32[pdw]) & htonl((0xffffffffu) << (32 - pbi))))
		return false;
	return true;
}

static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}

static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ htonl(1))) ==
	       0;
}

static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000ffff))) == 0;
}

static inline bool ipv6_addr_is_multicast(const struct in6_addr *addr)
{
	return (addr->s6_addr32[0] & htonl(0xFF000000)) == htonl(0xFF000000);
}

// Link-local unicast: fe80::/10.
static inline bool ipv6_addr_is_linklocal(const struct in6_addr *a)
{
	return (a->s6_addr32[0] & htonl(0xffc00000)) == htonl(0xfe800000);
}

static inline void ipv6_addr_set_v4mapped(const __be32 addr, struct in6_addr *v4mapped)
{
	ipv6_addr_set(v4mapped, 0, 0, htonl(0x0000FFFF), addr);
}

// ff02::1:ffXX:XXXX
static inline bool ipv6_addr_is_solict_mult(const struct in6_addr *addr)
{
	return ((addr->s6_addr32[0] ^ htonl(0xff020000)) | addr->s6_addr32[1] |
		(addr->s6_addr32[2] ^ htonl(0x00000001)) | (addr->s6_addr[12] ^ 0xff)) == 0;
}

// ff02::1
static inline bool ipv6_addr_is_ll_all_nodes(const struct in6_addr *addr)
{
	return ((addr->s6_addr32[0] ^ htonl(0xff020000)) | addr->s6_addr32[1] | addr->s6_addr32[2] |
		(addr->s6_addr32[3] ^ htonl(0x00000001))) == 0;
}

// ff02::2
static inline bool ipv6_addr_is_ll_all_routers(const struct in6_addr *addr)
{
	return ((addr->s6_addr32[0] ^ htonl(0xff020000)) | addr->s6_addr32[1] | addr->s6_addr32[2] |
		(addr->s6_addr32[3] ^ htonl(0x00000002))) == 0;
}

static inline bool ipv6_addr_is_isatap(const struct in6_addr *addr)
{
	return (addr->s6_addr32[2] | htonl(0x02000000)) == htonl(0x02005EFE);
}

static inline bool ipv6_addr_orchid(const struct in6_addr *a)
{
	return (a->s6_addr32[0] & htonl(0xfffffff0)) == htonl(0x20010010);
}

// The solicited-node group of addr: ff02::1:ff00:0 | the last 24 bits.
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
	ipv6_addr_set(solicited, htonl(0xFF020000), 0, htonl(0x1), htonl(0xFF000000) | addr->s6_addr32[3]);
}

// Index of the first differing bit (0 = most significant), or 128 when equal.
static inline int ipv6_addr_diff(const struct in6_addr *a1, const struct in6_addr *a2)
{
	for (int i = 0; i < 4; i++) {
		u32 x = ntohl(a1->s6_addr32[i] ^ a2->s6_addr32[i]);
		if (x)
			return i * 32 + __builtin_clz(x);
	}
	return 128;
}

static inline u32 ipv6_addr_hash(const struct in6_addr *a)
{
	return (u32)(a->s6_addr32[0] ^ a->s6_addr32[1] ^ a->s6_addr32[2] ^ a->s6_addr32[3]);
}

static inline u32 __ipv6_addr_jhash(const struct in6_addr *a, const u32 initval)
{
	u32 v = (u32)a->s6_addr32[0] ^ (u32)a->s6_addr32[1];

	return jhash_3words(v, (u32)a->s6_addr32[2], (u32)a->s6_addr32[3], initval);
}

// ---- header helpers ---------------------------------------------------------------------------

static inline __be32 ip6_flowinfo(const struct ipv6hdr *hdr)
{
	return *(const __be32 *)hdr & htonl(IPV6_FLOWINFO_MASK);
}

static inline __be32 ip6_flowlabel(const struct ipv6hdr *hdr)
{
	return *(const __be32 *)hdr & htonl(IPV6_FLOWLABEL_MASK);
}

static inline u8 ip6_tclass(__be32 flowinfo)
{
	return (u8)(ntohl(flowinfo & htonl(IPV6_TCLASS_MASK)) >> IPV6_TCLASS_SHIFT);
}

static inline __be32 ip6_make_flowinfo(unsigned int tclass, __be32 flowlabel)
{
	return htonl(tclass << IPV6_TCLASS_SHIFT) | flowlabel;
}

static inline void ip6_flow_hdr(struct ipv6hdr *hdr, unsigned int tclass, __be32 flowlabel)
{
	*(__be32 *)hdr = htonl(0x60000000 | (tclass << IPV6_TCLASS_SHIFT)) | flowlabel;
}

static inline u8 ipv6_get_dsfield(const struct ipv6hdr *ipv6h)
{
	return (u8)(ntohs(*(const __be16 *)ipv6h) >> 4);
}

// The flow label to send: the caller's, else one made from the packet's flow hash when the
// socket or the namespace asks for automatic labels (only the 20 label bits of the hash word as
// stored are kept).
static inline __be32 ip6_make_flowlabel(struct net *net, struct sk_buff *skb, __be32 flowlabel,
					bool autolabel)
{
	if (!flowlabel && (autolabel || net->ipv6.sysctl.auto_flowlabels)) {
		u32 hash = skb_get_hash(skb);

		flowlabel = (__be32)(hash ^ (hash >> 12)) & htonl(IPV6_FLOWLABEL_MASK);
	}
	return flowlabel;
}

// ---- socket helpers ---------------------------------------------------------------------------

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
	return sk->sk_family == 10 ? inet_sk(sk)->pinet6 : nullptr;
}

// The common part stores both addresses as four words; these views give them their type.
static inline struct in6_addr *sk_v6_rcv_saddr_ptr(const struct sock *sk)
{
	return (struct in6_addr *)sk->__sk_common.skc_v6_rcv_saddr;
}

static inline struct in6_addr *sk_v6_daddr_ptr(const struct sock *sk)
{
	return (struct in6_addr *)sk->__sk_common.skc_v6_daddr;
}

static inline bool ipv6_only_sock(const struct sock *sk)
{
	return sk->sk_ipv6only;
}

// ---- statistics -------------------------------------------------------------------------------

// Both copies of a 64-bit counter: namespace, then interface when it has IPv6 data. The _BH
// forms are for callers with bottom halves off.
static inline void __ip6_stats_add(struct ipstats_mib __percpu *mib, int field, u64 val)
{
	struct ipstats_mib *m = this_cpu_ptr(mib);

	write_seqcount_begin(&m->syncp);
	m->mibs[field] += val;
	write_seqcount_end(&m->syncp);
}

static inline void IP6_ADD_STATS_BH(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
	if (idev)
		__ip6_stats_add(idev->stats.ipv6, field, val);
	__ip6_stats_add(net->mib.ipv6_statistics, field, val);
}

static inline void IP6_INC_STATS_BH(struct net *net, struct inet6_dev *idev, int field)
{
	IP6_ADD_STATS_BH(net, idev, field, 1);
}

static inline void IP6_ADD_STATS(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
	local_bh_disable();
	IP6_ADD_STATS_BH(net, idev, field, val);
	local_bh_enable();
}

static inline void IP6_INC_STATS(struct net *net, struct inet6_dev *idev, int field)
{
	IP6_ADD_STATS(net, idev, field, 1);
}

// The octet counter that goes with a packet counter.
static inline int ip6_octets_field(int field)
{
	switch (field) {
	case IPSTATS_MIB_INPKTS:
		return IPSTATS_MIB_INOCTETS;
	case IPSTATS_MIB_OUTPKTS:
		return IPSTATS_MIB_OUTOCTETS;
	case IPSTATS_MIB_INMCASTPKTS:
		return IPSTATS_MIB_INMCASTOCTETS;
	case IPSTATS_MIB_OUTMCASTPKTS:
		return IPSTATS_MIB_OUTMCASTOCTETS;
	case IPSTATS_MIB_INBCASTPKTS:
		return IPSTATS_MIB_INBCASTOCTETS;
	default:
		return IPSTATS_MIB_OUTBCASTOCTETS;
	}
}

// One packet and its octets (field is the packet counter: INPKTS, OUTPKTS, IN/OUTMCASTPKTS).
static inline void IP6_UPD_PO_STATS_BH(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
	IP6_ADD_STATS_BH(net, idev, field, 1);
	IP6_ADD_STATS_BH(net, idev, ip6_octets_field(field), val);
}

static inline void IP6_UPD_PO_STATS(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
	local_bh_disable();
	IP6_UPD_PO_STATS_BH(net, idev, field, val);
	local_bh_enable();
}

#define ICMP6_INC_STATS(net, idev, field)                                                    \
	do {                                                                                     \
		struct inet6_dev *_idev = (idev);                                                \
		if (_idev)                                                                       \
			atomic_long_inc(&_idev->stats.icmpv6dev->mibs[field]);                   \
		SNMP_INC_STATS((net)->mib.icmpv6_statistics, field);                              \
	} while (0)
#define ICMP6_INC_STATS_BH(net, idev, field) ICMP6_INC_STATS(net, idev, field)

#define ICMP6MSG_INC_STATS(net, idev, index)                                                 \
	do {                                                                                     \
		struct inet6_dev *_idev = (idev);                                                \
		if (_idev)                                                                       \
			atomic_long_inc(&_idev->stats.icmpv6msgdev->mibs[index]);                \
		atomic_long_inc(&(net)->mib.icmpv6msg_statistics->mibs[index]);                  \
	} while (0)
#define ICMP6MSGIN_INC_STATS(net, idev, type) ICMP6MSG_INC_STATS(net, idev, (type) & 0xff)
#define ICMP6MSGOUT_INC_STATS(net, idev, type) ICMP6MSG_INC_STATS(net, idev, 0x100 + ((type) & 0xff))

// ---- cross-file interface ---------------------------------------------------------------------

// What code outside the family reaches without linking to it (set by inet6_init).
struct ipv6_stub {
	int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_dst_lookup)(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
	void (*udpv6_encap_enable)(void);
	void (*ndisc_send_na)(struct net_device *dev, struct neighbour *neigh,
			      const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
			      bool router, bool solicited, bool override, bool inc_opt);
	struct neigh_table *nd_tbl;
};

typedef int (*ip6_getfrag_t)(void *from, char *to, int offset, int len, int odd,
			     struct sk_buff *skb);

extern "C" {
extern const struct ipv6_stub *ipv6_stub;
extern struct ipv6_params ipv6_defaults; // "ipv6.disable_ipv6", "ipv6.autoconf"
extern int disable_ipv6_mod; // "ipv6.disable"
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;
extern struct ip6_ra_chain *ip6_ra_chain; // (ip6_ra_lock)
extern rwlock_t ip6_ra_lock;
extern struct packet_type ipv6_packet_type;

// Address types and notifiers.
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);
void in6_dev_finish_destroy(struct inet6_dev *idev);

// Family and sockets.
int inet6_init(void);
int inet6_create(struct net *net, struct socket *sock, int protocol, int kern);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_release(struct socket *sock);
void inet6_destroy_sock(struct sock *sk);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_sk_rebuild_header(struct sock *sk);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb,
		       const struct inet6_skb_parm *opt);
int inet6_net_init(struct net *net);
void inet6_net_exit(struct net *net);

// Receive path.
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	     struct net_device *orig_dev);
int ip6_rcv_finish(struct sock *sk, struct sk_buff *skb);
int ip6_input(struct sk_buff *skb);
int ip6_input_finish(struct sock *sk, struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);

// Extension headers.
int ipv6_parse_hopopts(struct sk_buff *skb);
int ipv6_destopt_rcv(struct sk_buff *skb);
int ipv6_rthdr_rcv(struct sk_buff *skb);
bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb);
void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto,
			  struct in6_addr **daddr);
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt,
					  int newtype, struct ipv6_opt_hdr __user *newopt, int newoptlen);
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space,
					  struct ipv6_txoptions *opt);
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt,
				struct in6_addr *orig);
bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
		  unsigned short *fragoff, int *flags);
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);

// Transmit path.
int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6,
	     struct ipv6_txoptions *opt, int tclass);
int ip6_output(struct sock *sk, struct sk_buff *skb);
int ip6_finish_output(struct sock *sk, struct sk_buff *skb);
int ip6_finish_output2(struct sock *sk, struct sk_buff *skb);
int ip6_forward(struct sk_buff *skb);
int ip6_forward_finish(struct sock *sk, struct sk_buff *skb);
int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
					 const struct in6_addr *final_dst);
int ip6_local_out(struct sk_buff *skb);
int ip6_local_out_sk(struct sock *sk, struct sk_buff *skb);
int __ip6_local_out(struct sk_buff *skb);
int __ip6_local_out_sk(struct sock *sk, struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
// Reassembly of received fragments.
int ipv6_frag_init(void);
void ipv6_frag_exit(void);
int ipv6_frag_rcv(struct sk_buff *skb);
struct frag_queue;
struct inet_frag_queue;
struct inet_frags;
extern struct inet_frags ip6_frags;
unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr);
bool ip6_frag_match(const struct inet_frag_queue *q, const void *arg);
void ip6_frag_init(struct inet_frag_queue *q, const void *arg);
void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags);
void ip6_frag_expire(unsigned long data);

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
__be32 ipv6_select_ident(struct net *net, struct frag_hdr *fhdr, struct rt6_info *rt);
void ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb);
int ip6_fragment(struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct sock *, struct sk_buff *));

// Corked datagram output.
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length,
		    int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
		    struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags, int dontfrag);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length,
			     int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
			     struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags,
			     int dontfrag);
int ip6_send_skb(struct sk_buff *skb);

// Packet-filter glue.
int ipv6_netfilter_init(void);
void ipv6_netfilter_fini(void);
int ip6_route_me_harder(struct sk_buff *skb);

// Statistics files.
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);

// net.ipv6 sysctl tables.
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);

// Socket options and the router-alert chain.
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		    unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		    int __user *optlen);
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
// The socket's sticky set with a reference held, or null; txopt_put drops it.
struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np);
void txopt_put(struct ipv6_txoptions *opt);
// Uncharges a set that left the socket (ipv6_update_options' return) and drops the socket's
// reference; the memory goes once no sender holds it.
void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt);
int ip6_ra_control(struct sock *sk, int sel);

// Datagram ancillary data, error queue.
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg,
			  struct flowi6 *fl6, struct ipv6_txoptions *opt, int *hlimit, int *tclass,
			  int *dontfrag);
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
		     u8 *payload);
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);
}
