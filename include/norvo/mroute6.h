// IPv6 multicast routing: the control messages a routing daemon exchanges with the kernel over
// its raw ICMPv6 socket (socket options, counter ioctls, upcalls) and the per-namespace tables
// they work on.
//
// Locking (net/ipv6/ip6mr_internal.h): mrt_lock (reader-writer, writers with bottom halves
// off) guards MIF slots and resolved entry lists; the packet path reads under it.
// mfc_unres_lock (bottom halves off) guards every table's unresolved queue. Configuration runs
// under the routing-netlink lock.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/timer.h>
#include <norvo/skbuff.h>
#include <norvo/atomic.h>
#include <norvo/in6.h>
#include <norvo/mroute.h> // pimreghdr and rta_mfc_stats are the same for both families

struct sock;
struct net;
struct net_device;
struct rtmsg;
struct netlink_callback;

// Socket options of level IPv6 that belong to multicast routing.
enum {
	MR6_BASE = 200,
	MR6_INIT = MR6_BASE, // claim the table
	MR6_DONE = MR6_BASE + 1,
	MR6_ADD_MIF = MR6_BASE + 2,
	MR6_DEL_MIF = MR6_BASE + 3,
	MR6_ADD_MFC = MR6_BASE + 4, // any parent
	MR6_DEL_MFC = MR6_BASE + 5,
	MR6_VERSION = MR6_BASE + 6, // read only
	MR6_ASSERT = MR6_BASE + 7,
	MR6_PIM = MR6_BASE + 8,
	MR6_TABLE = MR6_BASE + 9,
	MR6_ADD_MFC_PROXY = MR6_BASE + 10, // exact parent
	MR6_DEL_MFC_PROXY = MR6_BASE + 11,
	MR6_MAX = MR6_BASE + 11,
};

enum {
	SIOC_MR6_MIFCNT = 0x89E0,
	SIOC_MR6_SGCNT = 0x89E1,
};

#define MAXMIFS 32
typedef unsigned short mifi_t;

// MIF flags.
enum : u16 {
	MIF_F_REGISTER = 0x0001, // the PIM register interface
	MIF_F_STATIC = 0x8000, // not made by the control socket: survives the daemon
};

struct mif6ctl {
	mifi_t mif6c_mifi;
	unsigned char mif6c_flags;
	unsigned char vifc_threshold;
	__u16 mif6c_pifi; // interface index of the device
	unsigned int vifc_rate_limit;
};
static_assert(sizeof(struct mif6ctl) == 12);
static_assert(offsetof(struct mif6ctl, mif6c_pifi) == 4);
static_assert(offsetof(struct mif6ctl, vifc_rate_limit) == 8);

struct if_set {
	__u32 ifs_bits[256 / 32];
};

static inline bool if_isset(int n, const struct if_set *p)
{
	return (p->ifs_bits[n / 32] >> (n % 32)) & 1;
}

struct mf6cctl {
	struct sockaddr_in6 mf6cc_origin; // only the address is read
	struct sockaddr_in6 mf6cc_mcastgrp;
	mifi_t mf6cc_parent;
	struct if_set mf6cc_ifset; // MIFs 0..31 are read
};
static_assert(sizeof(struct mf6cctl) == 92);
static_assert(offsetof(struct mf6cctl, mf6cc_parent) == 56);
static_assert(offsetof(struct mf6cctl, mf6cc_ifset) == 60);

struct sioc_sg_req6 {
	struct sockaddr_in6 src;
	struct sockaddr_in6 grp;
	unsigned long pktcnt;
	unsigned long bytecnt;
	unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req6) == 68);

struct sioc_mif_req6 {
	mifi_t mifi;
	unsigned long icount;
	unsigned long ocount;
	unsigned long ibytes;
	unsigned long obytes;
};
static_assert(sizeof(struct sioc_mif_req6) == 20);

// An upcall as the daemon reads it, after a 40-byte IPv6 header. im6_mbz is 0 where an
// ICMPv6 message would carry its (never zero) type.
struct mrt6msg {
	__u8 im6_mbz;
	__u8 im6_msgtype;
	__u16 im6_mif;
	__u32 im6_pad;
	struct in6_addr im6_src, im6_dst;
};
static_assert(sizeof(struct mrt6msg) == 40);

enum : u8 {
	MR6MSG_NOCACHE = 1,
	MR6MSG_WRONGMIF = 2,
	MR6MSG_WHOLEPKT = 3,
};

// ---- the kernel's tables ----

#define MFC6_LINES 64

enum {
	MFC_F_STATIC = 0x1,
	MFC_F_NOTIFY = 0x2,
};

struct mif_device {
	struct net_device *dev; // (w) mrt_lock, counted; null: free slot
	unsigned long bytes_in, bytes_out; // bumped under mrt_lock read: counters race benignly
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit; // stored only
	unsigned char threshold; // stored only
	unsigned short flags;
	int link;
};

struct mfc6_cache {
	struct list_head list; // hash line (mrt_lock) or unresolved queue (mfc_unres_lock)
	struct in6_addr mf6c_mcastgrp;
	struct in6_addr mf6c_origin; // all zero for (*,G) and (*,*)
	mifi_t mf6c_parent; // 0xffff while unresolved
	int mfc_flags;
	union {
		struct {
			unsigned long expires;
			struct sk_buff_head unresolved; // held packets and pending netlink requests
		} unres;
		struct {
			unsigned long last_assert;
			int minvif;
			int maxvif;
			unsigned long bytes;
			unsigned long pkt;
			unsigned long wrong_if;
			unsigned char ttls[MAXMIFS]; // 255: never forward there
		} res;
	} mfc_un;
};

struct mr6_table {
	struct list_head list; // net->ipv6.mr6_tables
	struct net *net;
	u32 id;
	struct sock *mroute6_sk; // (w) routing-netlink lock and mrt_lock
	struct timer_list ipmr_expire_timer;
	struct list_head mfc6_unres_queue; // (w) mfc_unres_lock, newest first
	struct list_head mfc6_cache_array[MFC6_LINES]; // (w) mrt_lock
	struct mif_device vif6_table[MAXMIFS];
	int maxvif; // one more than the highest MIF in use
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num; // -1: none
};

#define MFC6_UNRES_MAX 10 // unresolved entries per table
#define MFC6_UNRES_QLEN 4 // packets held on one entry
#define MFC6_UNRES_TIMEOUT (10 * HZ)
#define MFC6_ASSERT_THRESH (3 * HZ)

static inline bool ip6_mroute_opt(int opt)
{
	return opt >= MR6_BASE && opt <= MR6_MAX;
}

extern "C" {
int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg);
int ip6mr_sk_done(struct sock *sk);

int ip6_mr_init(void);
void ip6_mr_cleanup(void);
int ip6_mr_input(struct sk_buff *skb);
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);
// The reply skb's netlink control block names the requester, for an answer given later.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
		    const struct in6_addr *daddr, struct rtmsg *rtm, int nowait);

struct mr6_table *ip6mr_get_table(struct net *net, u32 id);
struct mr6_table *ip6mr_new_table(struct net *net, u32 id);
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
				    const struct in6_addr *mcastgrp);
}
