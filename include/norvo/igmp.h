// IPv4 multicast membership: the IGMP wire formats, each device's joined groups with their
// aggregated source filters, and each socket's memberships and source lists.
//
// Group lists change under RTNL and are read under RCU; a group's counts and source lists are
// guarded by its lock. Records are freed a grace period after they were unlinked.
#pragma once
#include <norvo/types.h>
#include <norvo/in.h>
#include <norvo/skbuff.h>
#include <norvo/timer.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <asm/atomic.h>

struct in_device;
struct in_ifaddr;
struct net;
struct sock;
struct notifier_block;

// ---- wire formats (network order) ----

struct igmphdr {
	__u8 type;
	__u8 code; // maximum response time, tenths of a second
	__sum16 csum;
	__be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

// A version-3 report's group record.
struct igmpv3_grec {
	__u8 grec_type;
	__u8 grec_auxwords;
	__be16 grec_nsrcs;
	__be32 grec_mca;
	__be32 grec_src[0];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
	__u8 type;
	__u8 resv1;
	__sum16 csum;
	__be16 resv2;
	__be16 ngrec;
	struct igmpv3_grec grec[0];
};
static_assert(sizeof(struct igmpv3_report) == 8);

struct igmpv3_query {
	__u8 type;
	__u8 code;
	__sum16 csum;
	__be32 group;
	__u8 qrv_s; // low 3 bits: robustness variable; bit 3: suppress router processing
	__u8 qqic;
	__be16 nsrcs;
	__be32 srcs[0];
};
static_assert(sizeof(struct igmpv3_query) == 12);

static inline __u8 igmpv3_query_qrv(const struct igmpv3_query *ih)
{
	return ih->qrv_s & 7;
}

enum : __u8 {
	IGMP_HOST_MEMBERSHIP_QUERY = 0x11,
	IGMP_HOST_MEMBERSHIP_REPORT = 0x12, // version 1
	IGMP_DVMRP = 0x13,
	IGMP_PIM = 0x14, // PIM version 1
	IGMP_TRACE = 0x15,
	IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16,
	IGMP_HOST_LEAVE_MESSAGE = 0x17,
	IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22,
};

// Group record types of a version-3 report.
enum : __u8 {
	IGMPV3_MODE_IS_INCLUDE = 1,
	IGMPV3_MODE_IS_EXCLUDE = 2,
	IGMPV3_CHANGE_TO_INCLUDE = 3,
	IGMPV3_CHANGE_TO_EXCLUDE = 4,
	IGMPV3_ALLOW_NEW_SOURCES = 5,
	IGMPV3_BLOCK_OLD_SOURCES = 6,
};

#define IGMP_ALL_HOSTS htonl(0xE0000001L)
#define IGMP_ALL_ROUTER htonl(0xE0000002L)
#define IGMPV3_ALL_MCR htonl(0xE0000016L)
#define IGMP_LOCAL_GROUP htonl(0xE0000000L)
#define IGMP_LOCAL_GROUP_MASK htonl(0xFFFFFF00L)

// ---- a socket's memberships ----

// A socket's source list for one membership; sl_addr has sl_max slots.
struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct rcu_head rcu;
	__be32 sl_addr[0];
};

#define IP_SFLSIZE(count) (sizeof(struct ip_sf_socklist) + (count) * sizeof(__be32))
// Source lists grow by this many slots at a time.
#define IP_SFBLOCK 10

// One membership of a socket (list headed at inet_sock.mc_list).
struct ip_mc_socklist {
	struct ip_mc_socklist __rcu *next_rcu;
	struct ip_mreqn multi; // group, interface address, resolved interface index
	unsigned int sfmode; // MCAST_EXCLUDE or MCAST_INCLUDE
	struct ip_sf_socklist __rcu *sflist;
	struct rcu_head rcu;
};

// ---- a device's groups ----

// A source of a device-level group filter.
struct ip_sf_list {
	struct ip_sf_list *sf_next;
	__be32 sf_inaddr;
	unsigned long sf_count[2]; // filters in exclude [0] / include [1] mode naming it
	unsigned char sf_gsresp; // named by the pending source-specific query
	unsigned char sf_oldin; // was included before the current change
	unsigned char sf_crcount; // change reports still to carry it
};

// A group joined on a device (also, partly filled, a group being reported as left).
struct ip_mc_list {
	struct in_device *interface; // holds a reference
	__be32 multiaddr;
	unsigned int sfmode; // MCAST_EXCLUDE or MCAST_INCLUDE
	struct ip_sf_list *sources;
	struct ip_sf_list *tomb; // sources being reported as removed
	unsigned long sfcount[2]; // filters in exclude [0] / include [1] mode
	union {
		struct ip_mc_list *next;
		struct ip_mc_list __rcu *next_rcu;
	};
	struct ip_mc_list __rcu *next_hash;
	struct timer_list timer; // the report timer
	int users; // joins (RTNL)
	atomic_t refcnt; // one for the list, one for a pending timer
	spinlock_t lock; // the fields below and the source lists
	char tm_running;
	char reporter; // this host sent the last report
	char unsolicit_count;
	char loaded; // the link-layer filter entry is installed
	unsigned char gsquery; // a group-and-source-specific query is pending
	unsigned char crcount; // filter-mode change reports still to send
	struct rcu_head rcu;
};

// A device's group hash: this many buckets, made when the fourth group is joined.
#define MC_HASH_SZ_LOG 9
#define IN_DEV_MC_HASH_SIZE (1U << MC_HASH_SZ_LOG)

// Querier-present time-out and the version-1 response time, in jiffies.
#define IGMP_V1_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_V2_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_QUERY_RESPONSE_INTERVAL (10 * HZ)
// One tenth of a second, the unit of response codes.
#define IGMP_TIMER_SCALE (HZ / 10)

extern "C" {
// Host-wide join and leave by count (RTNL held).
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
// The device-level source filter of a joined group (RTNL held). delta: the sources change
// within an existing filter, whose count stays.
int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
		  __be32 *psfsrc, int delta);
int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
		  __be32 *psfsrc, int delta);

// Device life (from the address code, RTNL held).
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
// An address marked for automatic joining joins (or leaves) its group through the
// namespace's control socket.
int ip_mc_autojoin_config(struct net *net, bool join, const struct in_ifaddr *ifa);

// Whether this host is a member of group mc_addr on the device for source src_addr and
// protocol proto; caller holds RCU.
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);

// The receive handler of protocol 2.
int igmp_rcv(struct sk_buff *skb);
// The resend event of the device notifier.
int igmp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
// Start-up: the per-namespace files and socket, then the device notifier.
int igmp_mc_init(void);

// Socket memberships and source filters (RTNL held, socket locked).
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval,
		 int __user *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		 int __user *optlen);
// 1: the socket takes a packet from rmt_addr to loc_addr that arrived on device dif.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
// Drops every membership of a closing socket (takes RTNL).
void ip_mc_drop_socket(struct sock *sk);
}
