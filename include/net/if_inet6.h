// The IPv6 state of an interface (inet6_dev) and the records that hang off it: unicast
// addresses (inet6_ifaddr), multicast groups (ifmcaddr6) and anycast addresses (ifacaddr6), and
// the socket-side membership records (ipv6_mc_socklist, ipv6_ac_socklist).
//
// Locks: inet6_dev.lock guards addr_list, tempaddr_list, if_flags, rs_probes and timer arming,
// and mc_list is changed under it held for writing; each inet6_ifaddr's own spin lock guards
// its state, flags and lifetimes. The device's ip6_ptr is published for RCU readers.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/list.h>
#include <norvo/rwlock.h>
#include <norvo/spinlock.h>
#include <norvo/atomic.h>
#include <norvo/atomic-long.h>
#include <norvo/percpu.h>
#include <norvo/timer_types.h>
#include <norvo/workqueue_types.h>
#include <norvo/netdevice.h>
#include <norvo/ipv6.h>
#include <net/netns/mib.h>

struct rt6_info;
struct neigh_parms;
struct proc_dir_entry;

// ---- addresses --------------------------------------------------------------------------------

// Address flags (inet6_ifaddr.flags); the low 8 bits travel in ifa_flags.
enum : u32 {
	ADDRF_TEMPORARY = 0x01,
	ADDRF_NODAD = 0x02,
	ADDRF_OPTIMISTIC = 0x04,
	ADDRF_DADFAILED = 0x08,
	ADDRF_HOMEADDRESS = 0x10,
	ADDRF_DEPRECATED = 0x20,
	ADDRF_TENTATIVE = 0x40,
	ADDRF_PERMANENT = 0x80,
	ADDRF_MANAGETEMPADDR = 0x100,
	ADDRF_NOPREFIXROUTE = 0x200,
	ADDRF_STABLE_PRIVACY = 0x800,
};
#define ADDRF_SECONDARY ADDRF_TEMPORARY

// DAD states (inet6_ifaddr.state).
enum {
	INET6_IFADDR_STATE_PREDAD = 0,
	INET6_IFADDR_STATE_DAD = 1,
	INET6_IFADDR_STATE_POSTDAD = 2,
	INET6_IFADDR_STATE_ERRDAD = 3,
	INET6_IFADDR_STATE_DEAD = 4,
};

// Scope bits of inet6_ifaddr.scope (the address-type scope bits).
#define IFA_HOST 0x10
#define IFA_LINK 0x20
#define IFA_SITE 0x40
#define IFA_GLOBAL 0x00

#define INFINITY_LIFE_TIME 0xFFFFFFFFu

struct inet6_dev;

struct inet6_ifaddr {
	struct in6_addr addr;
	u32 prefix_len;
	u32 valid_lft; // seconds from tstamp; INFINITY_LIFE_TIME
	u32 prefered_lft;
	atomic_t refcnt;
	spinlock_t lock;
	int state; // (lock)
	u32 flags; // (lock)
	u8 dad_probes; // (lock)
	u8 stable_privacy_retry;
	u16 scope;
	unsigned long cstamp; // ticks
	unsigned long tstamp; // ticks, (lock)
	struct delayed_work dad_work; // on "ipv6_addrconf"
	struct inet6_dev *idev; // one reference held
	struct rt6_info *rt; // the host route of the address
	struct hlist_node addr_lst; // (addrconf_hash_lock), RCU readers
	struct list_head if_list; // (idev->lock)
	struct list_head tmp_list; // (idev->lock)
	struct inet6_ifaddr *ifpub; // (lock), one reference held
	int regen_count; // (lock)
	bool tokenized;
	struct callback_head rcu;
	struct in6_addr peer_addr;
};

// ---- multicast and anycast --------------------------------------------------------------------

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

// A socket's source filter for one membership: 8 + 16 * sl_max bytes.
struct ip6_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct in6_addr sl_addr[0];
};
#define IP6_SFLSIZE(count) (sizeof(struct ip6_sf_socklist) + (count) * sizeof(struct in6_addr))
#define IP6_SFBLOCK 10

// One group a socket joined (newest first from ipv6_pinfo.ipv6_mc_list).
struct ipv6_mc_socklist {
	struct in6_addr addr;
	int ifindex;
	struct ipv6_mc_socklist *next; // (r) RCU
	rwlock_t sflock;
	unsigned int sfmode; // MCAST_EXCLUDE / MCAST_INCLUDE
	struct ip6_sf_socklist *sflist; // (sflock)
	struct callback_head rcu;
};

// One source of an interface group's merged filter.
struct ip6_sf_list {
	struct ip6_sf_list *sf_next;
	struct in6_addr sf_addr;
	unsigned long sf_count[2]; // exclude users, include users
	unsigned char sf_gsresp;
	unsigned char sf_oldin;
	unsigned char sf_crcount;
};

// Bits of ifmcaddr6.mca_flags.
#define MAF_TIMER_RUNNING 0x01
#define MAF_LAST_REPORTER 0x02
#define MAF_LOADED 0x04
#define MAF_NOREPORT 0x08
#define MAF_GSQUERY 0x10

// One group of an interface (singly linked from inet6_dev.mc_list).
struct ifmcaddr6 {
	struct in6_addr mca_addr;
	struct inet6_dev *idev; // one reference held
	struct ifmcaddr6 *next; // (idev->lock)
	struct ip6_sf_list *mca_sources; // (mca_lock)
	struct ip6_sf_list *mca_tomb; // (mca_lock)
	unsigned int mca_sfmode;
	unsigned char mca_crcount;
	unsigned long mca_sfcount[2];
	struct timer_list mca_timer;
	unsigned int mca_flags;
	int mca_users;
	atomic_t mca_refcnt;
	spinlock_t mca_lock;
	unsigned long mca_cstamp;
	unsigned long mca_tstamp;
};

// One anycast address a socket joined.
struct ipv6_ac_socklist {
	struct in6_addr acl_addr;
	int acl_ifindex;
	struct ipv6_ac_socklist *acl_next;
};

// One anycast address of an interface (singly linked from inet6_dev.ac_list).
struct ifacaddr6 {
	struct in6_addr aca_addr;
	struct inet6_dev *aca_idev; // one reference held
	struct rt6_info *aca_rt;
	struct ifacaddr6 *aca_next;
	int aca_users;
	atomic_t aca_refcnt;
	unsigned long aca_cstamp;
	unsigned long aca_tstamp;
};

// ---- the interface record ---------------------------------------------------------------------

// Bits of inet6_dev.if_flags.
enum : u32 {
	IDEVF_RS_SENT = 0x10,
	IDEVF_RA_RCVD = 0x20,
	IDEVF_RA_MANAGED = 0x40,
	IDEVF_RA_OTHERCONF = 0x80,
	IDEVF_READY = 0x80000000,
};
// Names of the same bits as link messages report them.
#define IF_RS_SENT IDEVF_RS_SENT
#define IF_RA_RCVD IDEVF_RA_RCVD
#define IF_RA_MANAGED IDEVF_RA_MANAGED
#define IF_RA_OTHERCONF IDEVF_RA_OTHERCONF
#define IF_READY IDEVF_READY

// inet6_dev.addr_gen_mode.
enum {
	IN6_ADDR_GEN_MODE_EUI64 = 0,
	IN6_ADDR_GEN_MODE_NONE = 1,
	IN6_ADDR_GEN_MODE_STABLE_PRIVACY = 2,
};

// Per-interface statistics.
struct ipv6_devstat {
	struct proc_dir_entry *proc_dir_entry; // the interface's "dev_snmp6" file
	struct ipstats_mib __percpu *ipv6;
	struct icmpv6_mib_device *icmpv6dev;
	struct icmpv6msg_mib_device *icmpv6msgdev;
};

struct inet6_dev {
	struct net_device *dev; // one device reference held
	struct list_head addr_list; // (lock), widest scope first
	struct ifmcaddr6 *mc_list; // (lock)
	struct ifmcaddr6 *mc_tomb; // (mc_lock)
	spinlock_t mc_lock;
	unsigned char mc_qrv;
	unsigned char mc_gq_running;
	unsigned char mc_ifc_count;
	unsigned char mc_dad_count;
	unsigned long mc_v1_seen;
	unsigned long mc_qi;
	unsigned long mc_qri;
	unsigned long mc_maxdelay;
	struct timer_list mc_gq_timer;
	struct timer_list mc_ifc_timer;
	struct timer_list mc_dad_timer;
	struct ifacaddr6 *ac_list; // (lock)
	rwlock_t lock;
	atomic_t refcnt;
	u32 if_flags; // (lock)
	int dead;
	u8 rndid[8];
	struct timer_list regen_timer;
	struct list_head tempaddr_list; // (lock)
	struct in6_addr token;
	struct neigh_parms *nd_parms;
	struct ipv6_devconf cnf;
	struct ipv6_devstat stats;
	struct timer_list rs_timer;
	u8 rs_probes; // (lock)
	u8 addr_gen_mode;
	unsigned long tstamp; // ticks
	struct callback_head rcu;
};
