// The IPv4 layer's shared declarations: the packet control block, the address classes the
// routing code tests, and the handlers that route entries point their input and output at.
#pragma once
#include <norvo/types.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/skbuff.h>
#include <norvo/netfilter.h> // the IPv4 hook points
#include <norvo/byteorder.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <norvo/uio.h>
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <net/snmp.h>

struct sock;
struct net_device;

// Parsed IPv4 options (the receive path fills them; routing only carries them).
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1,
		ts_needtime : 1, ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
	unsigned char __data[0];
};

// Options a socket set, replaced as a whole and freed after a grace period.
struct ip_options_rcu {
	struct rcu_head rcu;
	struct ip_options opt;
};

// The IPv4 control block of a packet buffer (its cb area while IPv4 owns the buffer).
struct inet_skb_parm {
	struct ip_options opt;
	unsigned char flags;
	u16 frag_max_size;
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)0)->cb));

enum : unsigned char {
	IPSKB_FORWARDED = 0x01,
	IPSKB_XFRM_TUNNEL_SIZE = 0x02,
	IPSKB_XFRM_TRANSFORMED = 0x04,
	IPSKB_FRAG_COMPLETE = 0x08,
	IPSKB_REROUTED = 0x10,
	IPSKB_DOREDIRECT = 0x20,
};

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}

// The TTL drops by one; the checksum follows incrementally (RFC 1624).
static inline void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;

	check += (u32)htons(0x0100);
	iph->check = (__sum16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

// Output path and datagram building.
// Bits of the header's fragment field (host order).
#define IP_CE 0x8000 // congestion
#define IP_DF 0x4000 // don't fragment
#define IP_MF 0x2000 // more fragments
#define IP_OFFSET 0x1FFF // offset in 8-byte units

struct rtable;
struct flowi;
struct flowi4;
struct page;
struct msghdr;
struct ipcm_cookie;

// Socket options together with room for the longest option block.
struct ip_options_data {
	struct ip_options_rcu opt;
	char data[40];
};

// A send without options of its own in control messages uses the socket's: copied whole under
// RCU, since a concurrent setsockopt may replace and free them. Null when the socket has none.
static inline struct ip_options_rcu *ip_options_copy_rcu(struct ip_options_rcu *const *slot,
							 struct ip_options_data *copy)
{
	struct ip_options_rcu *opt, *ret = nullptr;

	rcu_read_lock();
	opt = rcu_dereference(*slot);
	if (opt) {
		memcpy(copy, opt, sizeof(*opt) + opt->opt.optlen);
		ret = &copy->opt;
	}
	rcu_read_unlock();
	return ret;
}

#define IP_REPLY_ARG_NOSRCCHECK 1

// A reply sent by a kernel control socket on behalf of a received packet (resets, ACKs).
struct ip_reply_arg {
	struct kvec iov[1]; // the reply's transport header and payload
	int flags; // IP_REPLY_ARG_NOSRCCHECK: send even from an address that is not local
	__wsum csum; // partial checksum of the pseudo header
	int csumoffset; // 16-bit word index of the checksum in the transport header; <0: none
	int bound_dev_if;
	u8 tos;
};

extern "C" {
// Input handlers of route entries.
int ip_local_deliver(struct sk_buff *skb);
int ip_forward(struct sk_buff *skb);
int ip_mr_input(struct sk_buff *skb);
// IP start-up, from AF_INET start-up.
void ip_init(void);
// Output handlers.
int ip_output(struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct sock *sk, struct sk_buff *skb);
int __ip_local_out(struct sk_buff *skb);

// Output path.
int ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
int __ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
int ip_finish_output(struct sock *sk, struct sk_buff *skb);
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt);
void ip_send_check(struct iphdr *iph);
// Fragmentation: output(sk, fragment) is called per fragment; the packet is always consumed.
int ip_fragment(struct sock *sk, struct sk_buff *skb, int (*output)(struct sock *, struct sk_buff *));
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);
// Datagram building and corking.
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_reply_glue_bits(void *dptr, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ip_append_data(struct sock *sk, struct flowi4 *fl4,
		   int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		   void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
		   struct rtable **rtp, unsigned int flags);
int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size,
		   int flags);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4,
			    int getfrag(void *from, char *to, int offset, int len, int odd,
					struct sk_buff *skb),
			    void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
			    struct rtable **rtp, unsigned int flags);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
int ip_send_skb(struct net *net, struct sk_buff *skb);
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt,
			   __be32 daddr, __be32 saddr, const struct ip_reply_arg *arg, unsigned int len);
// The identifier of a header (n: the number of segments it stands for).
void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs);
}

static inline int ip_local_out(struct sk_buff *skb)
{
	return ip_local_out_sk(skb->sk, skb);
}

static inline void ip_select_ident(struct net *net, struct sk_buff *skb, struct sock *sk)
{
	ip_select_ident_segs(net, skb, sk, 1);
}

// Receive, options and forwarding.
struct packet_type;
struct rtable;

// The spelling of the control-block flags the IPv4 paths use.
enum : unsigned char {
	IPCB_FORWARDED = IPSKB_FORWARDED,
	IPCB_XFRM_TRANSFORMED = IPSKB_XFRM_TRANSFORMED,
	IPCB_FRAG_COMPLETE = IPSKB_FRAG_COMPLETE,
	IPCB_REROUTED = IPSKB_REROUTED,
	IPCB_DO_REDIRECT = IPSKB_DOREDIRECT,
};


// Bits of the header's frag_off (host order; compare against htons()).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// Option types and layout (the first byte of an option; bit 7 = copied into every fragment).
#define IPOPT_COPY 0x80
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_LSRR 131
#define IPOPT_SSRR 137
#define IPOPT_SEC 130
#define IPOPT_SID 136
#define IPOPT_CIPSO 134
#define IPOPT_RA 148
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
#define IPOPT_MINOFF 4
#define MAX_IPOPTLEN 40
// Timestamp flags (low nibble of the option's fourth byte).
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

// A raw socket that asked for router-alert packets; readers walk the chain under RCU, writers
// hold ip_ra_lock.
struct ip_ra_chain {
	struct ip_ra_chain *next; // (r) RCU, (w) ip_ra_lock
	struct sock *sk;
	union {
		void (*destructor)(struct sock *);
		struct sock *saved_sk;
	};
	struct rcu_head rcu;
};

static inline bool ip_is_fragment(const struct iphdr *iph)
{
	return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0;
}

extern "C" {
extern struct ip_ra_chain *ip_ra_chain;
extern spinlock_t ip_ra_lock;
extern const __u8 ip_tos2prio[16];

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	   struct net_device *orig_dev);
int ip_rcv_finish(struct sock *sk, struct sk_buff *skb);
int ip_local_deliver_finish(struct sock *sk, struct sk_buff *skb);
bool ip_call_ra_chain(struct sk_buff *skb);

int ip_forward_finish(struct sock *sk, struct sk_buff *skb);

int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb);
void ip_forward_options(struct sk_buff *skb);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr,
		      struct rtable *rt, int is_frag);
int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb,
		      const struct ip_options *sopt);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp,
			  struct ip_options_rcu *opt, int optlen);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data,
		   int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp,
			     unsigned char __user *data, int optlen);
}

// Fragment reassembly.
// Owner tags of a reassembly: each user's fragments form queues of their own.
enum ip_defrag_users : u32 {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
	IP_DEFRAG_CONNTRACK_IN = 2,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535,
	IP_DEFRAG_CONNTRACK_OUT = 65538,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 65535,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN = 131074,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535,
	IP_DEFRAG_VS_IN = 196610,
	IP_DEFRAG_VS_OUT = 196611,
	IP_DEFRAG_VS_FWD = 196612,
	IP_DEFRAG_AF_PACKET = 196613,
	IP_DEFRAG_MACVLAN = 196614,
};

extern "C" {
// 0: skb now holds the whole datagram; -EINPROGRESS: queued; other errors: dropped. Except for
// 0 the packet is consumed.
int ip_defrag(struct sk_buff *skb, u32 user);
// The packet itself, the whole datagram, or NULL when it was queued or dropped.
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
// Exact bytes held by the namespace's IPv4 reassembly queues.
int ip_frag_mem(struct net *net);
void ipfrag_init(void);
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ipfrag_secret_interval;
}

// Multicast routing.
extern "C" {
// PIM version 1 messages, carried as IGMP type 0x14.
int pim_rcv_v1(struct sk_buff *skb);
}

// IP socket options, control messages and the error queue.
struct msghdr;
struct ipcm_cookie;

// Bits of inet_sock.cmsg_flags: the control messages a receiver asked for, in delivery order.
enum : u16 {
	IP_CMSG_PKTINFO = 0x01,
	IP_CMSG_TTL = 0x02,
	IP_CMSG_TOS = 0x04,
	IP_CMSG_RECVOPTS = 0x08,
	IP_CMSG_RETOPTS = 0x10,
	IP_CMSG_PASSSEC = 0x20,
	IP_CMSG_ORIGDSTADDR = 0x40,
	IP_CMSG_CHECKSUM = 0x80,
};

// The packet-info data a received packet carries from routing to the receiver, in cb after
// the IP control block (whose options the receiver may still ask for) and the 4 bytes a
// datagram transport keeps behind it (UDP's checksum coverage); ipv4_pktinfo_prepare fills it
// before the route is dropped.
#define PKTINFO_SKB_CB_OFFSET ((sizeof(struct inet_skb_parm) + 4 + 3) & ~3U)
#define PKTINFO_SKB_CB(skb) ((struct in_pktinfo *)((skb)->cb + PKTINFO_SKB_CB_OFFSET))

extern "C" {
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  int __user *optlen);
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int offset);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
		   u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
}

static inline void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	ip_cmsg_recv_offset(msg, skb, 0);
}

// Connecting datagram sockets (UDP, UDP-Lite, raw, ping).
#ifndef IPTOS_TOS_MASK
#define IPTOS_TOS_MASK 0x1E // the TOS bits a flow key carries
#endif
struct sockaddr;
extern "C" {
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
// SNMP and socket-statistics files of /proc/net, from AF_INET start-up.
int ip_misc_proc_init(void);
}
