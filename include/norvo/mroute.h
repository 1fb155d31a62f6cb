// IPv4 multicast routing: the control messages a routing daemon exchanges with the kernel (socket
// options, counter ioctls, upcalls read on its socket) and the per-namespace tables they work on.
//
// Locking: mrt_lock (reader-writer, writers with bottom halves off) guards the slot table and
// each entry's forwarding state; the packet path reads under it. mfc_unres_lock (bottom halves
// off) guards every table's unresolved queue. Slots and entries change under the
// routing-netlink lock; resolved lines are read under RCU.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/timer.h>
#include <norvo/skbuff.h>
#include <norvo/rcupdate.h>
#include <norvo/atomic.h>
#include <norvo/in.h>
#include <norvo/jiffies.h>
#include <norvo/spinlock.h>

struct sock;
struct net;
struct net_device;
struct rtmsg;
struct netlink_callback;

// Socket options of level SOL_IP that belong to multicast routing.
enum {
	MRT_BASE = 200,
	MRT_INIT = MRT_BASE, // become the daemon of the table
	MRT_DONE = MRT_BASE + 1, // stop being the daemon
	MRT_ADD_VIF = MRT_BASE + 2,
	MRT_DEL_VIF = MRT_BASE + 3,
	MRT_ADD_MFC = MRT_BASE + 4, // any parent
	MRT_DEL_MFC = MRT_BASE + 5,
	MRT_VERSION = MRT_BASE + 6, // read only
	MRT_ASSERT = MRT_BASE + 7,
	MRT_PIM = MRT_BASE + 8,
	MRT_TABLE = MRT_BASE + 9,
	MRT_ADD_MFC_PROXY = MRT_BASE + 10, // exact parent
	MRT_DEL_MFC_PROXY = MRT_BASE + 11,
	MRT_MAX = MRT_BASE + 11,
};

static inline bool ip_mroute_opt(int opt)
{
	return opt >= MRT_BASE && opt <= MRT_MAX;
}

// Counter ioctls of the daemon's socket (the protocol-private range).
enum {
	SIOCGETVIFCNT = 0x89E0,
	SIOCGETSGCNT = 0x89E1,
};

#define MAXVIFS 32
typedef unsigned long vifbitmap_t;
typedef unsigned short vifi_t;

// Slot flags.
enum {
	VIFF_TUNNEL = 0x1,
	VIFF_SRCRT = 0x2,
	VIFF_REGISTER = 0x4,
	VIFF_USE_IFINDEX = 0x8,
	VIFF_STATIC = 0x8000, // not added by the daemon's socket: survives its going
};

struct vifctl {
	vifi_t vifc_vifi;
	unsigned char vifc_flags;
	unsigned char vifc_threshold; // minimum TTL to forward
	unsigned int vifc_rate_limit;
	union {
		struct in_addr vifc_lcl_addr;
		int vifc_lcl_ifindex; // with VIFF_USE_IFINDEX
	};
	struct in_addr vifc_rmt_addr;
};
static_assert(sizeof(struct vifctl) == 16);

struct mfcctl {
	struct in_addr mfcc_origin;
	struct in_addr mfcc_mcastgrp;
	vifi_t mfcc_parent;
	unsigned char mfcc_ttls[MAXVIFS];
	unsigned int mfcc_pkt_cnt; // the rest is ignored on input
	unsigned int mfcc_byte_cnt;
	unsigned int mfcc_wrong_if;
	int mfcc_expire;
};
static_assert(sizeof(struct mfcctl) == 60);

struct sioc_sg_req {
	struct in_addr src;
	struct in_addr grp;
	unsigned long pktcnt;
	unsigned long bytecnt;
	unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req) == 20);

struct sioc_vif_req {
	vifi_t vifi;
	unsigned long icount;
	unsigned long ocount;
	unsigned long ibytes;
	unsigned long obytes;
};
static_assert(sizeof(struct sioc_vif_req) == 20);

// An upcall as the daemon reads it: laid over the IPv4 header of the message.
struct igmpmsg {
	__u32 unused1, unused2;
	unsigned char im_msgtype;
	unsigned char im_mbz;
	unsigned char im_vif;
	unsigned char unused3;
	struct in_addr im_src, im_dst;
};
static_assert(sizeof(struct igmpmsg) == 20);

enum {
	IGMPMSG_NOCACHE = 1,
	IGMPMSG_WRONGVIF = 2,
	IGMPMSG_WHOLEPKT = 3,
};

// The PIM register message header.
struct pimreghdr {
	__u8 type;
	__u8 reserved;
	__be16 csum;
	__be32 flags;
};
static_assert(sizeof(struct pimreghdr) == 8);

enum : u8 { PIM_VERSION = 2, PIM_REGISTER = 1 };
#define PIM_NULL_REGISTER cpu_to_be32(0x40000000)

// Routing-netlink statistics of one entry (RTA_MFC_STATS).
struct rta_mfc_stats {
	__u64 mfcs_packets;
	__u64 mfcs_bytes;
	__u64 mfcs_wrong_if;
};
static_assert(sizeof(struct rta_mfc_stats) == 24);

// ---- the kernel's tables ----

#define MFC_LINES 64
#define MFC_HASH(a, b) ((((__force u32)(__be32)(a)) ^ (((__force u32)(__be32)(b)) >> 2)) % MFC_LINES)

enum {
	MFC_STATIC = 0x1, // not added by the daemon's socket
	MFC_NOTIFY = 0x2, // a netlink request asked to hear of it
};

struct vif_device {
	struct net_device *dev; // (w) mrt_lock; null: free slot
	unsigned long bytes_in, bytes_out; // (w) mrt_lock read side: counters race benignly
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit;
	unsigned char threshold;
	unsigned short flags;
	__be32 local, remote;
	int link;
};

struct mfc_cache {
	struct list_head list; // hash line (RCU) or unresolved queue (mfc_unres_lock)
	__be32 mfc_mcastgrp;
	__be32 mfc_origin;
	vifi_t mfc_parent; // 0xFFFF while unresolved
	int mfc_flags;
	union {
		struct {
			unsigned long expires;
			struct sk_buff_head unresolved; // waiting packets and netlink requests
		} unres;
		struct {
			unsigned long last_assert;
			int minvif;
			int maxvif;
			unsigned long bytes;
			unsigned long pkt;
			unsigned long wrong_if;
			unsigned char ttls[MAXVIFS]; // 255: never forward on that slot
		} res;
	} mfc_un;
	struct rcu_head rcu;
};

struct mr_table {
	struct list_head list; // net->ipv4.mr_tables (RCU; written under the routing-netlink lock)
	struct net *net;
	u32 id;
	struct sock __rcu *mroute_sk; // the daemon's socket
	struct timer_list ipmr_expire_timer;
	struct list_head mfc_unres_queue; // (w) mfc_unres_lock, newest first
	struct list_head mfc_cache_array[MFC_LINES];
	struct vif_device vif_table[MAXVIFS];
	int maxvif; // one more than the highest slot in use
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num; // -1: none
};

#define MFC_UNRES_MAX 10 // unresolved entries per table
#define MFC_UNRES_QLEN 4 // packets waiting on one entry
#define MFC_UNRES_TIMEOUT (10 * HZ)
#define MFC_ASSERT_THRESH (3 * HZ)

#define MRT_DEFAULT_TABLE 253 // RT_TABLE_DEFAULT

extern "C" {
int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg);

int ip_mr_init(void);
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
		   struct rtmsg *rtm, int nowait);
int pim_rcv(struct sk_buff *skb);

// The pieces the control interface (ipmr_ctl.cc) shares with the tables (ipmr.cc).
struct mr_table *ipmr_get_table(struct net *net, u32 id);
struct mr_table *ipmr_new_table(struct net *net, u32 id);
int vif_add(struct net *net, struct mr_table *mrt, struct vifctl *vifc, int mrtsock);
int vif_delete(struct mr_table *mrt, int vifi, int notify, struct list_head *head);
void mroute_clean_tables(struct mr_table *mrt, bool all);
struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp);
void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd);
int ipmr_mfc_add(struct net *net, struct mr_table *mrt, struct mfcctl *mfc, int mrtsock,
		 int parent);
int ipmr_mfc_delete(struct mr_table *mrt, struct mfcctl *mfc, int parent);
int ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		     struct mfc_cache *c, int cmd, int flags);
extern rwlock_t mrt_lock;
extern spinlock_t mfc_unres_lock;
int ipmr_proc_init(struct net *net);
void ipmr_proc_exit(struct net *net);
int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb);
}
