// Network devices: the device record, its transmit and receive queues, the driver's operation
// table, polling contexts, per-CPU receive state, protocol handlers and offloads, the hardware
// address lists, the notifier events, and the interfaces of the device layer (registration and
// lookup, state changes, links and features, the receive and transmit paths).
//
// Protection keys used on the fields below:
//   (r) RTNL            (b) dev_base_lock for writers, RCU for readers
//   (a) addr_list_lock  (x) the transmit queue's _xmit_lock
//   (c) atomic bit or counter operations      (d) the driver alone
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/list.h>
#include <norvo/rculist.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/atomic.h>
#include <norvo/atomic-long.h>
#include <norvo/bitops.h>
#include <norvo/notifier.h>
#include <norvo/device.h>
#include <norvo/timer_types.h>
#include <norvo/hrtimer.h>
#include <norvo/seqlock.h>
#include <norvo/smp.h>
#include <norvo/percpu.h>
#include <norvo/dynamic_queue_limits.h>
#include <norvo/skbuff.h>
#include <norvo/if.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/if_link.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <net/net_namespace.h>

// Models a network interface as one shared record with arrays of transmit and receive queues, and
// supplies the inline code that tests and changes their state. An outgoing packet enters through
// dev_queue_xmit, is matched to a transmit queue, and reaches the driver's ndo_start_xmit with
// that queue's lock held unless the device does its own locking. Incoming work starts when someone
// wins the scheduled bit of a polling context; its poll function then runs with a budget, and
// per-CPU data holds the lists and the backlog. State touched by several CPUs is kept in atomic
// bits, per-CPU counters or fields tied to one lock, so the order of taking a lock, recording its
// owner and setting a bit matters throughout. Features are 64-bit masks combined by plain bit
// arithmetic, and several enums and structures have layouts that other tables depend on.
struct net_device;
struct netdev_queue;
struct netdev_rx_queue;
struct napi_struct;
struct ethtool_ops;
struct rtnl_link_ops;
struct neighbour;
struct neigh_parms;
struct Qdisc;
struct kset;
struct attribute_group;
struct sock;
struct nlmsghdr;
struct nlattr;
struct ndmsg;
struct netlink_callback;
struct netpoll_info;
struct netpoll;
struct iw_handler_def;
struct iw_public_data;
struct ifla_vf_info;
struct dcbnl_rtnl_ops;
struct phy_device;
struct cpu_rmap;
struct netprio_map;
struct netdev_fcoe_hbainfo;
struct scatterlist;
struct in_device;
struct inet6_dev;
struct vlan_info;
struct mpls_dev;
struct garp_port;
struct mrp_port;
struct netdev_bonding_info_rec;

#define MAX_ADDR_LEN 32 // largest hardware address
#define NETDEV_ALIGN 32 // the record starts on this boundary
#define MAX_NEST_DEV 8
#define NAPI_POLL_WEIGHT 64
#define NETDEV_HASHBITS 8
// With 8 bits this gives 256 buckets. Deriving the size from the bit count keeps it a power of
// two, so a hash can be cut down to a bucket number with a mask.
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)
// Also fixes the room for a cached header: hh_cache sizes hh_data from this value, rounded up to a
// multiple of HH_DATA_MOD, so 32 gives exactly 32 bytes.
#define LL_MAX_HEADER 32

// ---- Features ----

typedef u64 netdev_features_t;

// These are bit positions, not masks; the NETIF_F_ macros below turn them into masks. Positions 16
// to 28 must stay contiguous and in the same order as the packet's segmentation types, because
// net_gso_ok converts one into the other with a single shift.
enum {
	NETIF_F_SG_BIT = 0,
	NETIF_F_IP_CSUM_BIT = 1,
	// Position 2 has no mask macro of its own, but it keeps its place so that later positions do
	// not move. NETIF_F_ETHTOOL_BITS still covers it, since that mask is built from the total
	// count.
	__UNUSED_NETIF_F_1 = 2,
	NETIF_F_HW_CSUM_BIT = 3,
	NETIF_F_IPV6_CSUM_BIT = 4,
	NETIF_F_HIGHDMA_BIT = 5,
	NETIF_F_FRAGLIST_BIT = 6,
	NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
	NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
	NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
	NETIF_F_VLAN_CHALLENGED_BIT = 10,
	NETIF_F_GSO_BIT = 11,
	NETIF_F_LLTX_BIT = 12,
	NETIF_F_NETNS_LOCAL_BIT = 13,
	NETIF_F_GRO_BIT = 14,
	NETIF_F_LRO_BIT = 15,
	NETIF_F_TSO_BIT = 16,
	// An alias for position 16, the first segmentation feature. It is both the shift used by
	// net_gso_ok and the lower edge of NETIF_F_GSO_MASK, so a new segmentation type must not be
	// placed before it.
	NETIF_F_GSO_SHIFT = NETIF_F_TSO_BIT,
	NETIF_F_UFO_BIT = 17,
	NETIF_F_GSO_ROBUST_BIT = 18,
	NETIF_F_TSO_ECN_BIT = 19,
	NETIF_F_TSO6_BIT = 20,
	NETIF_F_FSO_BIT = 21,
	NETIF_F_GSO_GRE_BIT = 22,
	NETIF_F_GSO_GRE_CSUM_BIT = 23,
	NETIF_F_GSO_IPIP_BIT = 24,
	NETIF_F_GSO_SIT_BIT = 25,
	NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
	NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
	NETIF_F_GSO_TUNNEL_REMCSUM_BIT = 28,
	// The upper edge of the segmentation range, position 28. NETIF_F_GSO_MASK subtracts bit 16
	// from bit 29, which leaves exactly bits 16 to 28 set. A type added at the end must move this
	// alias as well, or the mask will not include it.
	NETIF_F_GSO_LAST = NETIF_F_GSO_TUNNEL_REMCSUM_BIT,
	NETIF_F_FCOE_CRC_BIT = 29,
	NETIF_F_SCTP_CSUM_BIT = 30,
	NETIF_F_FCOE_MTU_BIT = 31,
	NETIF_F_NTUPLE_BIT = 32,
	NETIF_F_RXHASH_BIT = 33,
	NETIF_F_RXCSUM_BIT = 34,
	NETIF_F_NOCACHE_COPY_BIT = 35,
	NETIF_F_LOOPBACK_BIT = 36,
	NETIF_F_RXFCS_BIT = 37,
	NETIF_F_RXALL_BIT = 38,
	NETIF_F_HW_VLAN_STAG_TX_BIT = 39,
	NETIF_F_HW_VLAN_STAG_RX_BIT = 40,
	NETIF_F_HW_VLAN_STAG_FILTER_BIT = 41,
	NETIF_F_HW_L2FW_DOFFLOAD_BIT = 42,
	NETIF_F_BUSY_POLL_BIT = 43,
	NETIF_F_HW_SWITCH_OFFLOAD_BIT = 44,
	// One more than the highest position, so it serves as the length of netdev_features_strings
	// and as the source of the full mask. It has to grow with each new bit.
	NETDEV_FEATURE_COUNT = 45,
};

// The cast comes before the shift because positions reach 44: shifting a plain int that far is
// undefined, and bits from 32 upwards would be lost.
#define __NETIF_F_BIT(bit) ((netdev_features_t)1 << (bit))
// Pastes the short name between the prefix and the suffix, so __NETIF_F(SG) becomes
// __NETIF_F_BIT(NETIF_F_SG_BIT), which is 1. A name without a matching enumerator fails to
// compile.
#define __NETIF_F(name) __NETIF_F_BIT(NETIF_F_##name##_BIT)

#define NETIF_F_SG __NETIF_F(SG)
#define NETIF_F_IP_CSUM __NETIF_F(IP_CSUM)
#define NETIF_F_HW_CSUM __NETIF_F(HW_CSUM)
#define NETIF_F_IPV6_CSUM __NETIF_F(IPV6_CSUM)
#define NETIF_F_HIGHDMA __NETIF_F(HIGHDMA)
#define NETIF_F_FRAGLIST __NETIF_F(FRAGLIST)
#define NETIF_F_HW_VLAN_CTAG_TX __NETIF_F(HW_VLAN_CTAG_TX)
#define NETIF_F_HW_VLAN_CTAG_RX __NETIF_F(HW_VLAN_CTAG_RX)
#define NETIF_F_HW_VLAN_CTAG_FILTER __NETIF_F(HW_VLAN_CTAG_FILTER)
#define NETIF_F_VLAN_CHALLENGED __NETIF_F(VLAN_CHALLENGED)
#define NETIF_F_GSO __NETIF_F(GSO)
#define NETIF_F_LLTX __NETIF_F(LLTX)
#define NETIF_F_NETNS_LOCAL __NETIF_F(NETNS_LOCAL)
#define NETIF_F_GRO __NETIF_F(GRO)
#define NETIF_F_LRO __NETIF_F(LRO)
#define NETIF_F_TSO __NETIF_F(TSO)
#define NETIF_F_UFO __NETIF_F(UFO)
#define NETIF_F_GSO_ROBUST __NETIF_F(GSO_ROBUST)
#define NETIF_F_TSO_ECN __NETIF_F(TSO_ECN)
#define NETIF_F_TSO6 __NETIF_F(TSO6)
#define NETIF_F_FSO __NETIF_F(FSO)
#define NETIF_F_GSO_GRE __NETIF_F(GSO_GRE)
#define NETIF_F_GSO_GRE_CSUM __NETIF_F(GSO_GRE_CSUM)
#define NETIF_F_GSO_IPIP __NETIF_F(GSO_IPIP)
#define NETIF_F_GSO_SIT __NETIF_F(GSO_SIT)
#define NETIF_F_GSO_UDP_TUNNEL __NETIF_F(GSO_UDP_TUNNEL)
#define NETIF_F_GSO_UDP_TUNNEL_CSUM __NETIF_F(GSO_UDP_TUNNEL_CSUM)
#define NETIF_F_GSO_TUNNEL_REMCSUM __NETIF_F(GSO_TUNNEL_REMCSUM)
#define NETIF_F_FCOE_CRC __NETIF_F(FCOE_CRC)
#define NETIF_F_SCTP_CSUM __NETIF_F(SCTP_CSUM)
#define NETIF_F_FCOE_MTU __NETIF_F(FCOE_MTU)
#define NETIF_F_NTUPLE __NETIF_F(NTUPLE)
#define NETIF_F_RXHASH __NETIF_F(RXHASH)
#define NETIF_F_RXCSUM __NETIF_F(RXCSUM)
#define NETIF_F_NOCACHE_COPY __NETIF_F(NOCACHE_COPY)
#define NETIF_F_LOOPBACK __NETIF_F(LOOPBACK)
#define NETIF_F_RXFCS __NETIF_F(RXFCS)
#define NETIF_F_RXALL __NETIF_F(RXALL)
#define NETIF_F_HW_VLAN_STAG_TX __NETIF_F(HW_VLAN_STAG_TX)
#define NETIF_F_HW_VLAN_STAG_RX __NETIF_F(HW_VLAN_STAG_RX)
#define NETIF_F_HW_VLAN_STAG_FILTER __NETIF_F(HW_VLAN_STAG_FILTER)
#define NETIF_F_HW_L2FW_DOFFLOAD __NETIF_F(HW_L2FW_DOFFLOAD)
#define NETIF_F_BUSY_POLL __NETIF_F(BUSY_POLL)
#define NETIF_F_HW_SWITCH_OFFLOAD __NETIF_F(HW_SWITCH_OFFLOAD)

// Groups the core computes with.
#define NETIF_F_GSO_MASK \
	(__NETIF_F_BIT(NETIF_F_GSO_LAST + 1) - __NETIF_F_BIT(NETIF_F_GSO_SHIFT))
#define NETIF_F_CSUM_MASK (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
#define NETIF_F_ALL_CSUM (NETIF_F_CSUM_MASK | NETIF_F_SCTP_CSUM)
#define NETIF_F_ALL_TSO (NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN)
#define NETIF_F_ALL_FCOE (NETIF_F_FCOE_CRC | NETIF_F_FCOE_MTU | NETIF_F_FSO)
// A subset of the segmentation range: positions 16, 17, 19 and 20. The robust bit at 18 and the
// tunnel types are left out, so this must not be used in place of NETIF_F_GSO_MASK.
#define NETIF_F_GSO_SOFTWARE (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_UFO)
#define NETIF_F_NEVER_CHANGE \
	(NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL)
// Bit 45 minus one sets every position from 0 to 44, including the unused one.
#define NETIF_F_ETHTOOL_BITS (__NETIF_F_BIT(NETDEV_FEATURE_COUNT) - 1)
#define NETIF_F_SOFT_FEATURES (NETIF_F_GSO | NETIF_F_GRO)
// Features one lower device can give to everything stacked on it.
#define NETIF_F_ONE_FOR_ALL                                                               \
	(NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG | NETIF_F_HIGHDMA |       \
	 NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED | NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | \
	 NETIF_F_IPV6_CSUM | NETIF_F_HW_SWITCH_OFFLOAD)
// Features every lower device must have for the stacked device to keep them.
#define NETIF_F_ALL_FOR_ALL (NETIF_F_NOCACHE_COPY | NETIF_F_FSO)

// The packet's segmentation types (SKB_GSO_*, skbuff.h): bit i matches feature bit
// NETIF_F_GSO_SHIFT + i.

// ---- Results and states ----

// Transmit verdict of a driver.
enum netdev_tx {
	// The most negative 32-bit int, written as a subtraction because its positive counterpart does
	// not fit in an int. Its presence forces the enum to a signed type wide enough for negative
	// error codes, so such a code can travel through netdev_tx_t beside the verdicts.
	__NETDEV_TX_MIN = -0x7fffffff - 1,
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
	NETDEV_TX_LOCKED = 0x20,
};
typedef enum netdev_tx netdev_tx_t;

// Transmit results of the core.
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_POLICED 0x03
// Separates two number ranges that share one return value: core results lie below 0x0f, while the
// driver verdicts busy (0x10) and locked (0x20) lie above it. dev_xmit_complete depends on that
// gap.
#define NET_XMIT_MASK 0x0f
// Treats congestion notification as success: 2 becomes 0, while 1 and 3 pass through unchanged.
// The argument can be evaluated twice, so it should have no side effects.
#define net_xmit_eval(e) ((e) == NET_XMIT_CN ? 0 : (e))
// Gives 0 for congestion notification and -ENOBUFS for any other value. That includes
// NET_XMIT_SUCCESS, so it suits only a result already known to be nonzero.
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

// A result "completes" a transmission (the driver took the packet) below NET_XMIT_MASK,
// negative values included.
static inline bool dev_xmit_complete(int rc)
{
	// For example 0, NET_XMIT_CN (2) and -ENOMEM all count as complete, so the sender must not
	// touch the packet again. NETDEV_TX_BUSY (0x10) and NETDEV_TX_LOCKED (0x20) do not, and the
	// sender still has the packet to requeue or free.
	return likely(rc < NET_XMIT_MASK);
}

// Receive results.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// Freeing reasons kept in a released buffer's control block.
enum skb_free_reason {
	// The reason is chosen by the wrapper a caller uses: the dev_consume_skb_ forms pass this
	// value for a packet that did its job, and the dev_kfree_skb_ forms pass the dropped one.
	SKB_REASON_CONSUMED = 0,
	SKB_REASON_DROPPED = 1,
};

// net_device.state bits.
enum netdev_state_t {
	// Bit numbers for set_bit and test_bit, not masks. Two of them read in the negative sense or
	// merely hold something back: carrier is recorded by its absence, so a zeroed state word reads
	// as carrier present but as neither started nor present.
	__LINK_STATE_START = 0,
	__LINK_STATE_PRESENT = 1,
	__LINK_STATE_NOCARRIER = 2,
	__LINK_STATE_LINKWATCH_PENDING = 3,
	__LINK_STATE_DORMANT = 4,
};

// netdev_queue.state bits.
enum netdev_queue_state_t {
	// A driver stop and a stack stop are separate bits, so clearing one leaves the other in force.
	// A queue can send only when neither of them nor the frozen bit is set.
	__QUEUE_STATE_DRV_XOFF = 0,
	__QUEUE_STATE_STACK_XOFF = 1,
	__QUEUE_STATE_FROZEN = 2,
};
// The mask forms let one read of the state word answer a question about several bits at once,
// where testing the bits one by one could see them at different moments.
#define QUEUE_STATE_DRV_XOFF (1UL << __QUEUE_STATE_DRV_XOFF)
#define QUEUE_STATE_STACK_XOFF (1UL << __QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_FROZEN (1UL << __QUEUE_STATE_FROZEN)
#define QUEUE_STATE_ANY_XOFF (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_ANY_XOFF_OR_FROZEN (QUEUE_STATE_ANY_XOFF | QUEUE_STATE_FROZEN)
// Leaves out the stack's stop bit, for a caller that wants to know only whether the driver or a
// freeze is holding the queue.
#define QUEUE_STATE_DRV_XOFF_OR_FROZEN (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_FROZEN)

// net_device.reg_state.
enum {
	// Zero, so a record from cleared memory starts in this state without an explicit assignment.
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED = 1,
	NETREG_UNREGISTERING = 2,
	NETREG_UNREGISTERED = 3,
	NETREG_RELEASED = 4,
	NETREG_DUMMY = 5,
};

// net_device.rtnl_link_state.
enum {
	RTNL_LINK_INITIALIZED = 0,
	RTNL_LINK_INITIALIZING = 1,
};

// net_device.name_assign_type.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4

// net_device.addr_assign_type.
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

// napi_struct.state bits.
enum {
	// Acts as an ownership bit rather than a simple flag: whoever sets it through
	// napi_schedule_prep has the sole right to queue the context, and a context that is switched
	// off also keeps it set, which is what napi_enable checks.
	NAPI_STATE_SCHED = 0,
	// While this is set, napi_schedule_prep refuses new scheduling, so a context that is
	// constantly rescheduled can still come to rest and be disabled.
	NAPI_STATE_DISABLE = 1,
	NAPI_STATE_NPSVC = 2,
	NAPI_STATE_HASHED = 3,
};

enum gro_result {
	GRO_MERGED = 0,
	GRO_MERGED_FREE = 1,
	GRO_HELD = 2,
	GRO_NORMAL = 3,
	GRO_DROP = 4,
};
typedef enum gro_result gro_result_t;

enum rx_handler_result {
	RX_HANDLER_CONSUMED = 0,
	RX_HANDLER_ANOTHER = 1,
	RX_HANDLER_EXACT = 2,
	RX_HANDLER_PASS = 3,
};
typedef enum rx_handler_result rx_handler_result_t;
// A function type, not a pointer type, which is why users declare rx_handler_func_t with a star.
// The handler gets the address of the caller's packet pointer, so it can put another buffer in its
// place before returning a verdict.
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

// ---- Notifier events ----

enum {
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_REBOOT = 3,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	NETDEV_GOING_DOWN = 9,
	NETDEV_CHANGENAME = 10,
	NETDEV_FEAT_CHANGE = 11,
	NETDEV_BONDING_FAILOVER = 12,
	NETDEV_PRE_UP = 13,
	NETDEV_PRE_TYPE_CHANGE = 14,
	NETDEV_POST_TYPE_CHANGE = 15,
	NETDEV_POST_INIT = 16,
	NETDEV_UNREGISTER_FINAL = 17,
	NETDEV_RELEASE = 18,
	NETDEV_NOTIFY_PEERS = 19,
	NETDEV_JOIN = 20,
	NETDEV_CHANGEUPPER = 21,
	NETDEV_RESEND_IGMP = 22,
	NETDEV_PRECHANGEMTU = 23,
	NETDEV_CHANGEINFODATA = 24,
	NETDEV_BONDING_INFO = 25,
};

// The common head of what a notifier receives as its data pointer. Events with more to say embed
// it as their first member, so a listener that needs only the device can read the pointer without
// knowing which event structure it has.
struct netdev_notifier_info {
	struct net_device *dev;
};

struct netdev_notifier_change_info {
	// The position matters because netdev_notifier_info_to_dev casts the event pointer straight to
	// this type; a field placed ahead of it would be read as the device pointer.
	struct netdev_notifier_info info; // must be first
	unsigned int flags_changed;
};

// The bonding state a bonding driver reports: a slave and a master record, 40 bytes.
struct ifslave {
	s32 slave_id;
	char slave_name[IFNAMSIZ];
	s8 link;
	s8 state;
	u32 link_failure_count;
};
struct ifbond {
	s32 bond_mode;
	s32 num_slaves;
	s32 miimon;
};
struct netdev_bonding_info {
	struct ifslave slave;
	struct ifbond master;
};
// The slave record takes 4 bytes of id, 16 of name, two single bytes, 2 bytes of padding and 4 of
// failure count, 28 in all; the master adds three 4-byte fields, making 40. A changed field type
// or name length stops the build here instead of silently shifting the layout.
static_assert(sizeof(struct netdev_bonding_info) == 40);

struct netdev_notifier_bonding_info {
	struct netdev_notifier_info info; // must be first
	struct netdev_bonding_info bonding_info;
};

// Works for each of the event structures above because the address of a structure equals the
// address of its first member. It reads the pointer without a null check, so the event data must
// be present.
static inline struct net_device *netdev_notifier_info_to_dev(const void *ptr)
{
	return ((const struct netdev_notifier_info *)ptr)->dev;
}

// Net-event chain.
enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_REDIRECT = 2,
};

struct dst_entry;
struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *_new; // "new" is a C++ keyword
	struct neighbour *neigh;
	const void *daddr;
};

// ---- Hardware address lists ----

#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_SAN 2
#define NETDEV_HW_ADDR_T_SLAVE 3
#define NETDEV_HW_ADDR_T_UNICAST 4
#define NETDEV_HW_ADDR_T_MULTICAST 5

// One address on a device's list. The embedded rcu_head lets an entry be unlinked at once but
// freed after a grace period, so a reader walking the list under RCU does not step onto released
// memory. The reference count lets several users share one entry for the same address.
struct netdev_hw_addr {
	struct list_head list;
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
	bool global_use;
	int sync_cnt;
	int refcount;
	int synced;
	struct rcu_head rcu_head;
};

// The count is stored beside the list, and the count and empty macros below trust it without
// walking. Code that links or unlinks an entry has to adjust both under the same lock.
struct netdev_hw_addr_list {
	struct list_head list;
	int count;
};

#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
// Plain iteration with no removal support: the current entry must stay linked until the loop has
// moved on. The matching list lock has to be held, or the walk can meet an entry that is being
// changed.
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->uc)
#define netdev_uc_empty(dev) netdev_hw_addr_list_empty(&(dev)->uc)
#define netdev_for_each_uc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->uc)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->mc)
#define netdev_mc_empty(dev) netdev_hw_addr_list_empty(&(dev)->mc)
#define netdev_for_each_mc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->mc)

// ---- Link-layer headers ----

// A cached link-layer header: the header ends on the HH_DATA_MOD boundary of hh_data.
#define HH_DATA_MOD 16
// Gives the unused bytes in front of a header so that its end falls on a 16-byte boundary. An
// Ethernet header of 14 bytes gives 16 - (13 & 15) - 1 = 2, so it occupies bytes 2 to 15; a length
// of 16 gives 0. The subtraction of one before masking is what makes an exact multiple give 0 and
// not 16.
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len)-1) & (HH_DATA_MOD - 1)) - 1)
// Rounds a length up to whole 16-byte units: 14 becomes 16, 16 stays 16 and 17 becomes 32. The
// mask works because HH_DATA_MOD is a power of two.
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
struct hh_cache {
	u16 hh_len;
	u16 __pad;
	// Lets a sender copy the cached header without taking a lock: it reads the counter, copies,
	// and repeats the copy if an address update ran in between.
	seqcount_t hh_lock;
	// Declared in longs and not bytes so that the storage is word aligned and can be copied a word
	// at a time. Dividing by the size of a long keeps the total at 32 bytes whatever the width of
	// a long is.
	unsigned long hh_data[HH_DATA_ALIGN(LL_MAX_HEADER) / sizeof(long)];
};

// Lets a link type supply its own header code. The create and parse entries may be missing, since
// dev_hard_header and dev_parse_header test both the table pointer and the entry and then return
// 0.
struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		      const void *daddr, const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev,
			     const unsigned char *haddr);
};

// ---- Queues ----

struct netdev_queue {
	struct net_device *dev;
	struct Qdisc *qdisc; // (r) active discipline; readers RCU
	// Kept apart from the active pointer so that a device that is down can have its active
	// discipline replaced while the configured one is remembered here.
	struct Qdisc *qdisc_sleeping; // (r) restored when the device comes up
	struct kobject kobj;
	// Written on every transmit: a cache line of its own.
	spinlock_t _xmit_lock __attribute__((aligned(SMP_CACHE_BYTES)));
	// Written after the lock is taken and reset to -1 before it is released, so it names the true
	// holder. A CPU that finds its own number here knows that it already holds the lock and would
	// deadlock by taking it again.
	int xmit_lock_owner; // (x) CPU holding _xmit_lock, -1 when free
	unsigned long trans_start; // (x)
	unsigned long trans_timeout; // watchdog time-outs
	unsigned long state; // (c) __QUEUE_STATE_*
	// Starts a fresh cache line, so updates to the queue limits do not slow CPUs that are working
	// on the transmit lock and state above.
	struct dql dql __attribute__((aligned(SMP_CACHE_BYTES)));
	unsigned long tx_maxrate;
} __attribute__((aligned(SMP_CACHE_BYTES)));

// Receive steering (published with RCU).
struct rps_map {
	unsigned int len;
	struct rcu_head rcu;
	// A zero-length tail whose storage comes from allocating RPS_MAP_SIZE bytes. Valid indexes run
	// from 0 to len - 1, and sizeof on the structure does not include them.
	u16 cpus[0];
};
// Four CPUs need the fixed part plus 8 bytes, because each entry is a u16.
#define RPS_MAP_SIZE(_num) (sizeof(struct rps_map) + ((_num) * sizeof(u16)))

struct rps_dev_flow {
	u16 cpu;
	u16 filter; // hardware filter id, RPS_NO_FILTER when none
	unsigned int last_qtail;
};
// The largest u16 is set aside to mean that no filter exists, so real hardware filter ids have to
// stay below 65535. RPS_NO_CPU reserves the same value in the cpu field.
#define RPS_NO_FILTER 0xffff
#define RPS_NO_CPU 0xffff

struct rps_dev_flow_table {
	// One less than the number of flow entries, for cutting a hash down to an index. The entry
	// count must therefore be a power of two: 256 entries go with a mask of 255, and the size
	// macro takes the count and not the mask.
	unsigned int mask;
	struct rcu_head rcu;
	struct rps_dev_flow flows[0];
};
#define RPS_DEV_FLOW_TABLE_SIZE(_num) \
	(sizeof(struct rps_dev_flow_table) + ((_num) * sizeof(struct rps_dev_flow)))

struct rps_sock_flow_table {
	u32 mask;
	// The alignment moves the first entry to a cache line of its own. The mask is read for each
	// lookup but seldom changes, so frequent writes to entries must not keep pulling its line away
	// from other CPUs.
	u32 ents[0] __attribute__((aligned(SMP_CACHE_BYTES)));
};
// Measures up to the first entry, so the padding after the mask is counted. Adding the entry bytes
// to the 4-byte mask alone would make the allocation too short by that padding.
#define RPS_SOCK_FLOW_TABLE_SIZE(_num) \
	(__builtin_offsetof(struct rps_sock_flow_table, ents) + ((_num) * sizeof(u32)))

// The alignment pads each element of a device's receive queue array to whole cache lines, so CPUs
// serving neighbouring queues do not contend for the same line.
struct netdev_rx_queue {
	struct rps_map *rps_map; // RCU
	struct rps_dev_flow_table *rps_flow_table; // RCU
	struct kobject kobj;
	struct net_device *dev;
} __attribute__((aligned(SMP_CACHE_BYTES)));

// Transmit-queue selection maps.
struct xps_map {
	unsigned int len;
	// The capacity of queues, while len is the part in use. Entries can be appended until the two
	// are equal, after which a larger map is needed.
	unsigned int alloc_len;
	struct rcu_head rcu;
	u16 queues[0];
};
// Takes the capacity, not the used length, when it sizes an allocation; ten queues need the fixed
// part plus 20 bytes.
#define XPS_MAP_SIZE(_num) (sizeof(struct xps_map) + ((_num) * sizeof(u16)))
// The number of u16 entries that fill the rest of one cache line after the fixed part. With
// 64-byte lines and a 16-byte fixed part it is (64 - 16) / 2 = 24, so a small map takes one line
// and has room to grow.
#define XPS_MIN_MAP_ALLOC ((SMP_CACHE_BYTES - sizeof(struct xps_map)) / sizeof(u16))

struct xps_dev_maps {
	struct rcu_head rcu;
	// Indexed by CPU number, so the tail must be allocated for the possible CPUs and not just for
	// those online. The maps it points to are separate allocations with their own grace periods.
	struct xps_map *cpu_map[0]; // one per possible CPU
};

// Transmit-queue range of one traffic class.
struct netdev_tc_txq {
	// Together with offset this describes a contiguous range: a count of 4 and an offset of 8 mean
	// queues 8, 9, 10 and 11.
	u16 count;
	u16 offset;
};
#define TC_MAX_QUEUE 16
// Has to remain one less than a power of two, since prio_tc_map is sized TC_BITMASK + 1. Masking a
// packet priority with 15 then lands inside its 16 entries whatever the priority is.
#define TC_BITMASK 15

// ---- Polling contexts and per-CPU receive state ----

struct napi_struct {
	struct list_head poll_list; // self-linked when on no list
	unsigned long state; // (c) NAPI_STATE_*
	int weight;
	unsigned int gro_count;
	// Called with the largest number of packets it may process in this round and returns how many
	// it did process. The budget stops one busy device from keeping the CPU from the others.
	int (*poll)(struct napi_struct *napi, int budget);
	spinlock_t poll_lock;
	int poll_owner;
	struct net_device *dev;
	struct sk_buff *gro_list;
	struct sk_buff *skb;
	// Embedded rather than pointed to, as are the list links, so the whole context can live inside
	// a driver's private area. It must not be freed while a timer or a list still refers to it.
	struct hrtimer timer;
	struct list_head dev_list;
	struct hlist_node napi_hash_node;
	unsigned int napi_id;
};

// Per-packet GRO state, kept in the buffer's control block.
struct napi_gro_cb {
	void *frag0;
	unsigned int frag0_len;
	int data_offset;
	u16 flush;
	u16 flush_id;
	u16 count;
	u16 gro_remcsum_start;
	unsigned long age;
	u16 proto;
	u8 same_flow : 1;
	u8 udp_mark : 1;
	u8 csum_valid : 1;
	// Three bits hold values up to 7. Together with the three single bits before it and the
	// two-bit free field after it, this fills exactly one byte, so is_ipv6 starts a new one.
	u8 csum_cnt : 3;
	// Holds 0 or one of the two values below. Both fit in the two bits; a third value of 4 or more
	// would be cut off without a warning.
	u8 free : 2;
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2
	u8 is_ipv6 : 1;
	__wsum csum;
	struct sk_buff *last;
};
#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)
// The control block is a fixed scratch array inside sk_buff and NAPI_GRO_CB is a bare cast, so a
// larger structure would write over the fields that follow the array. The check turns that into a
// build error.
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)0)->cb));

// Per-CPU flow limit of the backlog.
#define FLOW_LIMIT_HISTORY (1 << 7)
// Remembers 128 recent packets by bucket number. The size of the history is a power of two, so its
// head can wrap with a mask, and 128 also fits in the u8 used for a bucket's count.
struct sd_flow_limit {
	u64 count;
	unsigned int num_buckets;
	unsigned int history_head;
	// Entries are u16, so bucket numbers above 65535 cannot be recorded and num_buckets is limited
	// to 65536.
	u16 history[FLOW_LIMIT_HISTORY];
	u8 buckets[0];
};

// One instance exists per CPU. The fields before csd are mostly the owner's own business, while
// the later ones include the input queue, which other CPUs can fill when packets are steered here.
struct softnet_data {
	struct list_head poll_list;
	struct sk_buff_head process_queue;
	unsigned int processed;
	unsigned int time_squeeze;
	unsigned int cpu_collision;
	unsigned int received_rps;
	struct softnet_data *rps_ipi_list;
	struct sd_flow_limit *flow_limit;
	struct Qdisc *output_queue;
	// Points to the link where the next discipline is to be stored: output_queue itself while the
	// list is empty, otherwise the last element's next pointer. This makes appending possible
	// without a walk, but emptying the list must also point it back at output_queue.
	struct Qdisc **output_queue_tailp;
	struct sk_buff *completion_queue;
	// Opens a new cache line, so remote CPUs working on this part do not disturb the line with the
	// owner's private counters and lists.
	struct call_single_data csd __attribute__((aligned(SMP_CACHE_BYTES)));
	struct softnet_data *rps_ipi_next;
	unsigned int cpu;
	unsigned int input_queue_head;
	unsigned int input_queue_tail;
	unsigned int dropped;
	struct sk_buff_head input_pkt_queue;
	// A polling context embedded in the per-CPU data, which lets queued packets be handled by the
	// same poll loop and budget as a device's packets.
	struct napi_struct backlog;
};
DECLARE_PER_CPU(struct softnet_data, softnet_data);

// ---- Protocol handlers and offloads ----

struct packet_type {
	__be16 type; // ETH_P_ALL (network order) makes a tap
	struct net_device *dev; // only this device's packets, or any
	// Receives two devices: dev is the one the packet is now attributed to, and orig_dev is the
	// one it arrived on. They differ when a stacked device has taken the packet over.
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	bool (*id_match)(struct packet_type *ptype, struct sock *sk);
	void *af_packet_priv;
	struct list_head list;
};

// Three steps for one protocol: cut an oversized packet into sendable ones, try to join a received
// packet to those already held, and repair the headers of a joined packet. The last is given
// nhoff, the offset at which this protocol's header starts.
struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
	__be16 type;
	u16 priority;
	struct offload_callbacks callbacks;
	struct list_head list;
};

#define PTYPE_HASH_SIZE 16
// Depends on PTYPE_HASH_SIZE being a power of two; it keeps an index within the 16 lists of
// ptype_base.
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

// ---- Driver operations ----

struct netdev_phys_item_id {
	unsigned char id[MAX_ADDR_LEN];
	// The number of valid bytes in id. It can be at most MAX_ADDR_LEN, and the bytes after it
	// carry no meaning.
	unsigned char id_len;
};

// Has the same signature as __netdev_pick_tx. A driver's ndo_select_queue is handed such a
// function so that it can decide a few special packets itself and leave the rest to the usual
// choice.
typedef u16 (*select_queue_fallback_t)(struct net_device *dev, struct sk_buff *skb);

// The table is reached through a pointer to const, so one instance can serve all devices of a
// driver. Per-device data therefore belongs in the private area and not here.
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	// The return value decides who owns the packet: after NETDEV_TX_OK the driver has it and must
	// free it, after NETDEV_TX_BUSY it stays with the caller. The queue's lock is held during the
	// call unless NETIF_F_LLTX is set, in which case the driver has to do its own serialising.
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
				select_queue_fallback_t fallback);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	void (*ndo_tx_timeout)(struct net_device *dev);
	// The driver fills the storage given by the caller, so the 64-bit totals need no permanent
	// place in the record. The older ndo_get_stats returns a pointer to the legacy counters
	// instead.
	struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev,
						     struct rtnl_link_stats64 *storage);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
	int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
	void (*ndo_poll_controller)(struct net_device *dev);
	int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info);
	void (*ndo_netpoll_cleanup)(struct net_device *dev);
	int (*ndo_busy_poll)(struct napi_struct *dev);
	int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
	int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos);
	int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
	int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
	int (*ndo_get_vf_config)(struct net_device *dev, int vf, struct ifla_vf_info *ivf);
	int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
	int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
	int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
	int (*ndo_set_vf_rss_query_en)(struct net_device *dev, int vf, bool setting);
	int (*ndo_setup_tc)(struct net_device *dev, u8 tc);
	int (*ndo_fcoe_enable)(struct net_device *dev);
	int (*ndo_fcoe_disable)(struct net_device *dev);
	int (*ndo_fcoe_ddp_setup)(struct net_device *dev, u16 xid, struct scatterlist *sgl,
				  unsigned int sgc);
	int (*ndo_fcoe_ddp_done)(struct net_device *dev, u16 xid);
	int (*ndo_fcoe_ddp_target)(struct net_device *dev, u16 xid, struct scatterlist *sgl,
				   unsigned int sgc);
	int (*ndo_fcoe_get_hbainfo)(struct net_device *dev, struct netdev_fcoe_hbainfo *hbainfo);
	int (*ndo_fcoe_get_wwn)(struct net_device *dev, u64 *wwn, int type);
	int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index,
				 u32 flow_id);
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	// Returns the set of features that can work together, starting from the requested one, and
	// changes no hardware. ndo_set_features is the step that applies a set, so dependencies
	// between features should be resolved here first.
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_neigh_construct)(struct neighbour *n);
	void (*ndo_neigh_destroy)(struct neighbour *n);
	int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
			   const unsigned char *addr, u16 vid, u16 flags);
	int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
			   const unsigned char *addr, u16 vid);
	int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			    struct net_device *filter_dev, int idx);
	int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
				  u32 filter_mask, int nlflags);
	int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
	void (*ndo_add_vxlan_port)(struct net_device *dev, sa_family_t sa_family, __be16 port);
	void (*ndo_del_vxlan_port)(struct net_device *dev, sa_family_t sa_family, __be16 port);
	// Returns an opaque handle for the station. The same handle is what ndo_dfwd_del_station and
	// ndo_dfwd_start_xmit take as priv, so the driver must keep it valid until the station is
	// deleted.
	void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
	void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
	netdev_tx_t (*ndo_dfwd_start_xmit)(struct sk_buff *skb, struct net_device *dev, void *priv);
	int (*ndo_get_lock_subclass)(struct net_device *dev);
	// Narrows the feature set for one packet, for hardware whose limits depend on its headers or
	// length. Features taken away here are then done in software for that packet.
	netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
						netdev_features_t features);
	int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
	int (*ndo_get_iflink)(const struct net_device *dev);
};

// ---- The device record ----

// Legacy counters, in the order user space reads them.
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
		tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
		rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};
// The groups hold 8, 2, 6, 5 and 2 counters, 23 in total. Since conversion and user space rely on
// a plain array of longs in this order, padding or an added counter must not pass unnoticed.
static_assert(sizeof(struct net_device_stats) == 23 * sizeof(unsigned long));

// Loopback's per-CPU counters; the sequence counter lets 32-bit readers see both halves of
// each 64-bit value consistently.
struct pcpu_lstats {
	u64 packets;
	u64 bytes;
	// Written around each update by u64_stats_update_begin and its end call. Updates must not
	// overlap on one CPU, because a sequence counter detects a clash for readers but does not keep
	// two writers apart.
	seqcount_t syncp;
};

// Per-CPU software counters of tunnels and virtual devices.
struct pcpu_sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
};

struct pcpu_dstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_dropped;
	u64 tx_packets;
	u64 tx_bytes;
	u64 tx_dropped;
	seqcount_t syncp;
};

// Declared without a body because the record holds just a pointer to it; the driver that uses it
// supplies the layout.
struct pcpu_vstats;

struct net_device {
	char name[IFNAMSIZ]; // (r) readers without RTNL use devnet_rename_seq
	struct hlist_node name_hlist; // (b)
	char *ifalias; // (r)
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	int irq;
	atomic_t carrier_changes;
	unsigned long state; // (c) __LINK_STATE_*
	struct list_head dev_list; // (b)
	struct list_head napi_list;
	struct list_head unreg_list; // (r)
	struct list_head close_list; // (r)
	struct list_head ptype_all; // ptype_lock; readers RCU
	struct list_head ptype_specific;
	// Holds the direct neighbours in a stack of devices. The structure after it has the same shape
	// but lists devices at any distance, so a change of one direct link can require several
	// changes there.
	struct {
		struct list_head upper;
		struct list_head lower;
	} adj_list; // (r); readers RCU
	struct {
		struct list_head upper;
		struct list_head lower;
	} all_adj_list; // (r); readers RCU
	// The set in force now. The sets beside it mean something different: hw_features can be
	// switched, wanted_features records what was asked for, and the VLAN, encapsulation and MPLS
	// sets apply to packets of those kinds.
	netdev_features_t features; // (r)
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	netdev_features_t vlan_features;
	netdev_features_t hw_enc_features;
	netdev_features_t mpls_features;
	int ifindex; // (r)
	int group;
	struct net_device_stats stats; // (d)
	// Kept apart from stats because the core can drop packets on several CPUs at once, while stats
	// is updated by the driver without atomic operations.
	atomic_long_t rx_dropped; // (c)
	atomic_long_t tx_dropped; // (c)
	const struct iw_handler_def *wireless_handlers;
	struct iw_public_data *wireless_data;
	const struct net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	const struct header_ops *header_ops;
	unsigned int flags; // (r)
	unsigned int priv_flags; // (r)
	unsigned short gflags; // (r)
	unsigned short padded;
	unsigned char operstate; // (r) and the link-watch lock
	unsigned char link_mode;
	unsigned char if_port;
	unsigned char dma;
	unsigned int mtu; // (r)
	unsigned short type;
	unsigned short hard_header_len;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_assign_type;
	unsigned char addr_len;
	unsigned short neigh_priv_len;
	unsigned short dev_id;
	unsigned short dev_port;
	spinlock_t addr_list_lock;
	unsigned char name_assign_type;
	bool uc_promisc; // (a)
	struct netdev_hw_addr_list uc; // (a)
	struct netdev_hw_addr_list mc; // (a)
	struct netdev_hw_addr_list dev_addrs; // (r)
	struct kset *queues_kset;
	// A use count and not a flag, changed by dev_set_promiscuity with a signed step. Two users who
	// each add 1 keep the mode on until both have taken their 1 back; allmulti works in the same
	// way.
	unsigned int promiscuity; // (r)
	unsigned int allmulti; // (r)
	struct vlan_info *vlan_info;
	void *tipc_ptr;
	void *atalk_ptr;
	struct in_device *ip_ptr;
	void *dn_ptr;
	struct inet6_dev *ip6_ptr;
	void *ax25_ptr;
	void *ieee80211_ptr;
	void *ieee802154_ptr;
	struct mpls_dev *mpls_ptr;
	unsigned long last_rx;
	unsigned char *dev_addr; // (r) first entry of dev_addrs
	struct netdev_rx_queue *_rx;
	// The number of elements allocated in _rx, whereas real_num_rx_queues is how many are in use.
	// The second can be changed up to the first without a new allocation.
	unsigned int num_rx_queues;
	unsigned int real_num_rx_queues;
	unsigned long gro_flush_timeout;
	rx_handler_func_t *rx_handler; // (r) readers RCU
	void *rx_handler_data;
	struct netdev_queue *ingress_queue;
	unsigned char broadcast[MAX_ADDR_LEN];
	struct cpu_rmap *rx_cpu_rmap;
	struct hlist_node index_hlist; // (b)
	// Begins the transmit part on a new cache line, away from the receive fields that other CPUs
	// read while packets arrive.
	struct netdev_queue *_tx __attribute__((aligned(SMP_CACHE_BYTES)));
	// Bounds the loops over _tx in the helpers below, which therefore also reach queues beyond
	// real_num_tx_queues. An idle queue is then in a known state if it is brought into use later.
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	// Set while a packet sent on the device can skip what the transmit entry would find
	// unused: no priority map, one queue and no discipline on it, the route kept, the device
	// up, loopback's own transmit, no driver check of features and all of
	// XMIT_PLAIN_FEATURES (dev_xmit_inline.h). Kept by
	// netdev_xmit_plain_update, which every writer of those inputs calls (under RTNL); a
	// transmitter reads it once, as it would read the discipline, under RCU.
	bool xmit_plain;
	struct Qdisc *qdisc;
	// A limit counted in packets, not bytes.
	unsigned long tx_queue_len;
	spinlock_t tx_global_lock;
	int watchdog_timeo;
	struct xps_dev_maps *xps_maps; // xps_map_mutex; readers RCU
	unsigned long trans_start;
	struct timer_list watchdog_timer;
	int __percpu *pcpu_refcnt; // (c) one counter per CPU; only the sum means anything
	struct list_head todo_list; // (r)
	struct list_head link_watch_list; // lweventlist_lock
	unsigned char reg_state; // (r) NETREG_*
	bool dismantle;
	unsigned short rtnl_link_state; // (r) RTNL_LINK_*
	void (*destructor)(struct net_device *dev);
	struct netpoll_info *npinfo;
	struct net *nd_net; // (r)
	// One pointer's worth of storage under five names. A driver must pick one use and keep to it:
	// storing a private pointer while the statistics code reads the same word as a per-CPU pointer
	// would make it follow a wrong address.
	union {
		void *ml_priv;
		struct pcpu_lstats __percpu *lstats;
		struct pcpu_sw_netstats __percpu *tstats;
		struct pcpu_dstats __percpu *dstats;
		struct pcpu_vstats __percpu *vstats;
	};
	struct garp_port *garp_port;
	struct mrp_port *mrp_port;
	struct device dev;
	const struct attribute_group *sysfs_groups[4];
	const struct attribute_group *sysfs_rx_queue_group;
	const struct rtnl_link_ops *rtnl_link_ops;
	// Frames of the greatest length the card holds for the host before it drops, unseen, what
	// arrives next; 0 when nothing short of host memory limits it. A receiver's TCP window
	// larger than this lets a sender's burst overrun the card whenever the host is late.
	unsigned int rx_ring_frames;
#define GSO_MAX_SIZE 65536
	// An unsigned int because the default of 65536 is one more than a u16 can hold, whereas
	// GSO_MAX_SEGS, at 65535, just fits the u16 of gso_max_segs.
	unsigned int gso_max_size;
#define GSO_MAX_SEGS 65535
	u16 gso_max_segs;
	u16 gso_min_segs;
	const struct dcbnl_rtnl_ops *dcbnl_ops;
	u8 num_tc;
	// The second step of choosing a queue by priority. If priority 5 has prio_tc_map[5] equal to
	// 2, and entry 2 here has count 4 and offset 8, the packet goes to one of queues 8 to 11.
	struct netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
	u8 prio_tc_map[TC_BITMASK + 1];
	unsigned int fcoe_ddp_xid;
	struct netprio_map *priomap;
	struct phy_device *phydev;
	void *qdisc_tx_busylock;
} __attribute__((aligned(NETDEV_ALIGN)));

// Works backwards from the embedded dev member to the record around it. The argument has to be the
// address of that very member; a pointer to any other device structure gives an address that looks
// valid but is not a net_device.
#define to_net_dev(d) container_of(d, struct net_device, dev)
#define NETDEV_BOOT_SETUP_MAX 8
// Stores the parent pointer and does nothing else, so it has to run before registration for the
// device to appear under its parent.
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))
#define SET_NETDEV_DEVTYPE(net, devtype) ((net)->dev.type = (devtype))

// Per-device counters kept in its own (non-legacy) places use these.
#define NETDEV_ALIGN_CONST (NETDEV_ALIGN - 1)

// The driver's private area follows the record at the next 32-byte boundary.
static inline void *netdev_priv(const struct net_device *dev)
{
	// Rounds the size of the record up to a multiple of 32: 1500 would become (1500 + 31) & ~31 =
	// 1504. The driver's data must have been requested through sizeof_priv when the device was
	// allocated, since nothing here checks that it exists. The cast also drops const, so the area
	// can be written through a const device pointer.
	return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN_CONST) & ~NETDEV_ALIGN_CONST);
}

static inline struct net *dev_net(const struct net_device *dev)
{
	return read_pnet(&dev->nd_net);
}

static inline void dev_net_set(struct net_device *dev, struct net *net)
{
	write_pnet(&dev->nd_net, net);
}

// Constant false, so the compiler can remove branches that depend on it. The parameter is unused
// and can be null.
static inline bool netdev_uses_dsa(struct net_device *)
{
	return false;
}

// ---- Small state helpers ----

static inline void dev_put(struct net_device *dev)
{
	// Lowers the current CPU's counter and does not look for zero, so dropping the last reference
	// frees nothing by itself. One CPU's counter can go negative when the reference was taken on
	// another.
	this_cpu_dec(*dev->pcpu_refcnt);
}

// A reference taken on CPU 0 and dropped on CPU 1 leaves +1 and -1, and netdev_refcnt_read adds
// them to 0. Separate counters spare busy CPUs a shared cache line. The caller must already be
// sure that the device exists, through a lock, RCU or another reference.
static inline void dev_hold(struct net_device *dev)
{
	this_cpu_inc(*dev->pcpu_refcnt);
}

static inline bool netif_running(const struct net_device *dev)
{
	// Reports the started bit and not the IFF_UP flag. The two are changed at different moments
	// while a device opens or closes, so they can disagree for a short time.
	return test_bit(__LINK_STATE_START, &dev->state);
}

static inline bool netif_device_present(struct net_device *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}

static inline bool netif_carrier_ok(const struct net_device *dev)
{
	// The bit records lost carrier, hence the negation. A device that has never reported its link
	// state therefore counts as having carrier.
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

static inline bool netif_dormant(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_DORMANT, &dev->state);
}

static inline bool netif_oper_up(const struct net_device *dev)
{
	// An unknown state counts as up, so a device whose driver does not report an operational state
	// can still be used.
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

static inline bool netif_is_multiqueue(const struct net_device *dev)
{
	return dev->num_tx_queues > 1;
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev,
						       unsigned int index)
{
	// No range check: the index must be below num_tx_queues.
	return &dev->_tx[index];
}

static inline void netdev_for_each_tx_queue(struct net_device *dev,
					    void (*f)(struct net_device *, struct netdev_queue *,
						      void *),
					    void *arg)
{
	// Calls the function for each allocated queue in index order, without taking a lock; the
	// callback has to take whatever lock its work needs.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		f(dev, &dev->_tx[i], arg);
}

static inline void netif_tx_start_queue(struct netdev_queue *dev_queue)
{
	// Only clears the driver's stop bit. Packets already waiting are not sent on account of this,
	// so it suits opening a device, while netif_tx_wake_queue is the call for resuming a queue
	// that was stopped under load.
	clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
}

static inline void netif_start_queue(struct net_device *dev)
{
	// Touches queue 0 and no other, so it is complete only for a device with a single transmit
	// queue. A device with more uses netif_tx_start_all_queues.
	netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_tx_start_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}

static inline void netif_tx_stop_queue(struct netdev_queue *dev_queue)
{
	// An atomic bit operation, because other CPUs can change the stack and frozen bits in the same
	// word at the same time; a plain store could undo their change.
	set_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
}

static inline void netif_stop_queue(struct net_device *dev)
{
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_tx_stop_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

static inline bool netif_tx_queue_stopped(const struct netdev_queue *dev_queue)
{
	// Looks at the driver's bit alone. A queue halted by the stack reads as running here, so a
	// sender should ask netif_xmit_stopped instead.
	return test_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
}

static inline bool netif_queue_stopped(const struct net_device *dev)
{
	return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}

static inline bool netif_xmit_stopped(const struct netdev_queue *dev_queue)
{
	// Reads the word once and tests both stop bits, without a barrier. The answer can be out of
	// date as soon as it is returned unless the transmit lock is held.
	return dev_queue->state & QUEUE_STATE_ANY_XOFF;
}

static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *dev_queue)
{
	// Tests all three bits. Frozen means that someone holds the queues back for a moment, so the
	// packet should stay queued just as for a stop.
	return dev_queue->state & QUEUE_STATE_ANY_XOFF_OR_FROZEN;
}

static inline bool netif_xmit_frozen_or_drv_stopped(const struct netdev_queue *dev_queue)
{
	return dev_queue->state & QUEUE_STATE_DRV_XOFF_OR_FROZEN;
}

static inline void txq_trans_update(struct netdev_queue *txq)
{
	// With NETIF_F_LLTX the queue lock is not taken and the owner stays at -1, so the stamp is
	// skipped and CPUs sending in parallel do not fight over this cache line. Such a driver has to
	// keep the time itself.
	if (txq->xmit_lock_owner != -1)
		txq->trans_start = jiffies;
}

static inline void netif_trans_update(struct net_device *dev)
{
	// Stamps queue 0 whether or not its lock is held, which serves drivers that track their own
	// transmit time.
	netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
}

static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu)
{
	// The owner is stored only after the lock is gained; written earlier, it would overwrite the
	// number of the CPU that still holds it. The plain form leaves softirqs as they are, so the
	// caller must already have them disabled if a softirq can take the same lock.
	spin_lock(&txq->_xmit_lock);
	txq->xmit_lock_owner = cpu;
}

static inline void __netif_tx_lock_bh(struct netdev_queue *txq)
{
	spin_lock_bh(&txq->_xmit_lock);
	// Softirqs are off by now, so the task cannot move and the CPU number stays correct until the
	// unlock.
	txq->xmit_lock_owner = smp_processor_id();
}

static inline bool __netif_tx_trylock(struct netdev_queue *txq)
{
	bool ok = spin_trylock(&txq->_xmit_lock);

	// On failure the owner is left alone, since it belongs to the CPU that has the lock.
	if (likely(ok))
		txq->xmit_lock_owner = smp_processor_id();
	return ok;
}

static inline void __netif_tx_unlock(struct netdev_queue *txq)
{
	// Reset while the lock is still held. After the release another CPU could already have stored
	// its number, and this write would erase it. The _bh form below keeps the same order.
	txq->xmit_lock_owner = -1;
	spin_unlock(&txq->_xmit_lock);
}

static inline void __netif_tx_unlock_bh(struct netdev_queue *txq)
{
	txq->xmit_lock_owner = -1;
	spin_unlock_bh(&txq->_xmit_lock);
}

// Takes the queue lock unless the driver serialises its own transmits. The flag is read again at
// unlock, so it must not change in between; NETIF_F_LLTX is in NETIF_F_NEVER_CHANGE, which keeps
// the pair balanced.
#define HARD_TX_LOCK(dev, txq, cpu)                         \
	do {                                                \
		if (((dev)->features & NETIF_F_LLTX) == 0)  \
			__netif_tx_lock(txq, cpu);          \
	} while (0)
// Gives true without locking anything when the driver does its own locking. A true result must be
// followed by HARD_TX_UNLOCK with the same queue, a false one must not.
#define HARD_TX_TRYLOCK(dev, txq) \
	(((dev)->features & NETIF_F_LLTX) ? true : __netif_tx_trylock(txq))
#define HARD_TX_UNLOCK(dev, txq)                            \
	do {                                                \
		if (((dev)->features & NETIF_F_LLTX) == 0)  \
			__netif_tx_unlock(txq);             \
	} while (0)

static inline bool napi_disable_pending(struct napi_struct *n)
{
	return test_bit(NAPI_STATE_DISABLE, &n->state);
}

// Wins the right to schedule the context: refused while a disable is pending or it already is.
static inline bool napi_schedule_prep(struct napi_struct *n)
{
	// The order matters: a pending disable is seen before the scheduled bit is touched, so a
	// refused caller leaves no trace. The test-and-set is atomic, so when two CPUs race, one gets
	// true and the other false. The winner has to go on to __napi_schedule, or the context stays
	// claimed and is not polled.
	return !napi_disable_pending(n) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}

static inline void napi_enable(struct napi_struct *n)
{
	// Enabling hands back the scheduled bit that a switched-off context holds. If it is already
	// clear, the context was enabled before and may be running, so this stops at once instead of
	// letting two owners in.
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	// Makes the caller's earlier writes to the context visible before the bit is seen as clear;
	// otherwise another CPU could win the bit and poll with old data.
	smp_mb__before_atomic();
	clear_bit(NAPI_STATE_SCHED, &n->state);
}

// A 32-bit amount added to a 64-bit counter in memory by an add and an add of the carry into
// the high word, where the compiler's form zeroes a register for the carry's add.
static __always_inline void u64_add32(u64 *ctr, u32 val)
{
	// Views the counter as two words, with the low half at index 0 as on a little-endian machine.
	u32 *half = (u32 *)ctr;

	// The two instructions must stay in one asm statement, since the second uses the carry of the
	// first. Starting from 0x00000000ffffffff and adding 1, the low word becomes 0 with carry and
	// the high word becomes 1. The pair is not atomic: one writer at a time is required, and
	// readers need the sequence counter to avoid seeing the moment between them.
	asm("addl %2, %0\n\tadcl $0, %1" : "+m"(half[0]), "+m"(half[1]) : "r"(val) : "cc");
}

// Sequence-counter write sections around per-CPU 64-bit counters.
static inline void u64_stats_update_begin(seqcount_t *s)
{
	write_seqcount_begin(s);
}

static inline void u64_stats_update_end(seqcount_t *s)
{
	write_seqcount_end(s);
}

static inline unsigned int u64_stats_fetch_begin_irq(const seqcount_t *s)
{
	// Returns a snapshot number to be given to u64_stats_fetch_retry_irq after the counters have
	// been copied to local variables. Use the copies only once that call returns false.
	return read_seqcount_begin(s);
}

static inline bool u64_stats_fetch_retry_irq(const seqcount_t *s, unsigned int start)
{
	// True means that a writer was active during the copy, so the values may mix old and new
	// halves and the loop must run again.
	return read_seqcount_retry(s, start);
}

// Iteration over a namespace's devices: plain forms under RTNL or dev_base_lock, _rcu under
// the RCU read lock.
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_reverse(net, d) \
	list_for_each_entry_reverse(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)
// Keeps the successor in n, so the body may unlink d. Removing the device held in n would still
// break the loop.
#define for_each_netdev_safe(net, d, n) \
	list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
// Resumes with the device after d, so d must point to a linked device when the loop starts.
#define for_each_netdev_continue(net, d) \
	list_for_each_entry_continue(d, &(net)->dev_base_head, dev_list)

// The cursor starts at the list head itself and the function moves it before reading, so the loop
// ends when a null device comes back. The RCU read lock must be held for the whole loop, and a
// device needed afterwards needs its own reference.
#define netdev_for_each_upper_dev_rcu(dev, updev, iter)                   \
	for (iter = &(dev)->adj_list.upper,                               \
	    updev = netdev_upper_get_next_dev_rcu(dev, &(iter));          \
	     updev; updev = netdev_upper_get_next_dev_rcu(dev, &(iter)))
#define netdev_for_each_all_upper_dev_rcu(dev, updev, iter)               \
	for (iter = &(dev)->all_adj_list.upper,                           \
	    updev = netdev_all_upper_get_next_dev_rcu(dev, &(iter));      \
	     updev; updev = netdev_all_upper_get_next_dev_rcu(dev, &(iter)))
// Here the cursor starts at the first entry and not at the head, unlike in the upper-device loops.
// The two kinds of start value are therefore not interchangeable between the iteration functions.
#define netdev_for_each_lower_dev(dev, ldev, iter)                        \
	for (iter = (dev)->adj_list.lower.next,                           \
	    ldev = netdev_lower_get_next(dev, &(iter));                   \
	     ldev; ldev = netdev_lower_get_next(dev, &(iter)))
// Yields the private pointers stored with the lower links instead of the devices. A null pointer
// ends the loop, so a link stored without private data would end it early.
#define netdev_for_each_lower_private(dev, priv, iter)                    \
	for (iter = (dev)->adj_list.lower.next,                           \
	    priv = netdev_lower_get_next_private(dev, &(iter));           \
	     priv; priv = netdev_lower_get_next_private(dev, &(iter)))

// The boot table entry of "netdev=".
struct netdev_boot_setup {
	char name[IFNAMSIZ];
	struct ifmap map;
};

// ---- Interfaces ----

extern "C" {
extern rwlock_t dev_base_lock;
extern int dev_boot_phase;
extern seqcount_t devnet_rename_seq;
extern struct list_head net_todo_list;
extern wait_queue_head_t netdev_unregistering_wq;
extern struct pernet_operations netdev_net_ops;
extern struct pernet_operations default_device_ops;
extern struct pernet_operations loopback_net_ops;
extern struct list_head ptype_all;
extern struct list_head ptype_base[PTYPE_HASH_SIZE];
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int weight_p;
extern int netdev_budget;
extern int netdev_flow_limit_table_len;
extern struct rps_sock_flow_table *rps_sock_flow_table;
extern u32 rps_cpu_mask;
// Two-dimensional, so each name has 31 characters and a terminator at most. The index is the
// feature's bit position, which means that the names have to follow the order of the enum.
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][32];
extern const struct header_ops eth_header_ops;

// Allocation, registration and lookup.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs);
void free_netdev(struct net_device *dev);
void netdev_freemem(struct net_device *dev);
int init_dummy_netdev(struct net_device *dev);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
// A non-null head collects several devices so that they can be torn down together with
// unregister_netdevice_many, sharing the costly waits. The unregister_netdevice wrapper passes
// null for a single device.
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
void netdev_run_todo(void);
int netdev_refcnt_read(const struct net_device *dev);
void synchronize_net(void);
bool dev_valid_name(const char *name);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
// The three lookups by name differ in how long the result lasts: this one relies on RTNL or
// dev_base_lock being held, the _rcu form on the RCU read lock, and the plain form returns a
// reference that must be dropped with dev_put. The lookups by index follow the same pattern.
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *hwaddr);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask);
int dev_get_iflink(const struct net_device *dev);
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
				  struct netdev_notifier_info *info);
void netdev_notify_peers(struct net_device *dev);
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info);
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
const char *netdev_drivername(const struct net_device *dev);
const char *netdev_reg_state(const struct net_device *dev);
// The interface's name, or "(unnamed net_device)" while it still holds its "%d" pattern.
const char *netdev_name(const struct net_device *dev);
// The attribute tells the compiler that the format is argument 3 and its values start at 4, so
// mismatched arguments are reported at build time. The level-specific functions below have no
// level argument, hence 2 and 3.
__printf(3, 4) void netdev_printk(const char *level, const struct net_device *dev,
				  const char *format, ...);
__printf(2, 3) void netdev_emerg(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_alert(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_crit(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *format, ...);

// State changes.
int dev_open(struct net_device *dev);
int __dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_close_many(struct list_head *head, bool unlink);
int __dev_close(struct net_device *dev);
int __dev_close_many(struct list_head *head);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
// The step is signed: positive values add users of the mode and negative ones remove them, so each
// caller has to undo exactly what it added.
int dev_set_promiscuity(struct net_device *dev, int inc);
int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify);
int dev_set_allmulti(struct net_device *dev, int inc);
int __dev_set_allmulti(struct net_device *dev, int inc, bool notify);
void dev_set_rx_mode(struct net_device *dev);
void __dev_set_rx_mode(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
void netdev_state_change(struct net_device *dev);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev,
					struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64,
			     const struct net_device_stats *netdev_stats);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
void dev_set_group(struct net_device *dev, int new_group);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);

// Hardware address lists.
void __hw_addr_init(struct netdev_hw_addr_list *list);
void __hw_addr_flush(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
		   int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list,
		      struct netdev_hw_addr_list *from_list, int addr_len);
// Brings a device into line with the list through two callbacks, one for adding an address and one
// for taking it away. The callbacks receive the raw address bytes, whose length is the device's
// addr_len.
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *));
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_uc_flush(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_flush(struct net_device *dev);
void dev_mc_init(struct net_device *dev);

// Upper and lower links, features.
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev,
					 void *upper_priv);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev));
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev,
						 struct list_head **iter);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev,
						     struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
			      struct list_head *dev_list);
void netdev_adjacent_sysfs_del(struct net_device *dev, char *name, struct list_head *dev_list);
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
// Folds the features of one lower device into the running result for a stacked device.
// NETIF_F_ONE_FOR_ALL and NETIF_F_ALL_FOR_ALL describe the two rules involved: a bit that one
// device suffices for, and a bit that must be common to them all.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
					    netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);
void netdev_features_change(struct net_device *dev);

// Renaming, namespace moves, start-up.
int dev_change_name(struct net_device *dev, const char *newname);
int netdev_get_name(struct net *net, char *name, int ifindex);
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);

// Receive path (backlog, steering, protocol delivery).
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
// The loopback device's transmit, netif_rx for the packet it sends, counted in the device's
// statistics once accepted: delivers at once when that is what the backlog would do next.
netdev_tx_t netif_rx_loopback(struct sk_buff *skb, struct net_device *dev);
int netif_receive_skb_sk(struct sock *sk, struct sk_buff *skb);
int __netif_receive_skb(struct sk_buff *skb);
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
			       void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb);
int dev_loopback_xmit(struct sock *sk, struct sk_buff *skb);
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp);
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
// An ingress discipline attached or detached; they patch the receive path, so may sleep.
void net_inc_ingress_queue(void);
void net_dec_ingress_queue(void);
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_get_num_default_rss_queues(void);
void netdev_rx_csum_fault(struct net_device *dev);
void flush_backlog(void *arg);
int dev_cpu_callback(struct notifier_block *nfb, unsigned long action, void *ocpu);
void rps_trigger_softirq(void *data);
int net_dev_init(void);

// NAPI, GRO and the receive softirq.
void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
		    int (*poll)(struct napi_struct *, int), int weight);
void netif_napi_del(struct napi_struct *napi);
void napi_disable(struct napi_struct *n);
void __napi_schedule(struct napi_struct *n);
// For callers that already run with interrupts disabled, such as a hard interrupt handler; it
// saves the work of disabling and restoring them.
void __napi_schedule_irqoff(struct napi_struct *n);
void __napi_complete(struct napi_struct *n);
void napi_complete_done(struct napi_struct *n, int work_done);
void napi_hash_add(struct napi_struct *napi);
void napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
gro_result_t napi_gro_frags(struct napi_struct *napi);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
__sum16 __skb_gro_checksum_complete(struct sk_buff *skb);
void net_rx_action(struct softirq_action *h);

// Transmit path.
int dev_queue_xmit_sk(struct sock *sk, struct sk_buff *skb);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb,
				    void *accel_priv);
u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues);
// The result of the attempt is stored through ret, and dev_xmit_complete tells whether it means
// that the packet was taken.
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev,
				    struct netdev_queue *txq, int *ret);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev);
netdev_features_t netif_skb_features(struct sk_buff *skb);
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features,
				  bool tx_path);
int skb_checksum_help(struct sk_buff *skb);
// Matches the signature of ndo_features_check, so it can be placed directly in a driver's table.
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev,
					  netdev_features_t features);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
void netdev_xmit_plain_update(struct net_device *dev);
void __netif_schedule(struct Qdisc *q);
void netif_schedule_queue(struct netdev_queue *txq);
void netif_tx_wake_queue(struct netdev_queue *dev_queue);
void netif_wake_subqueue(struct net_device *dev, u16 queue_index);
void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason);
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
void net_tx_action(struct softirq_action *h);

// Default queueing discipline, activation, carrier and link watch.
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);
void netif_dormant_on(struct net_device *dev);
void netif_dormant_off(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);

// Device views (sysfs, /proc) and ioctls.
int netdev_kobject_init(void);
int netdev_register_kobject(struct net_device *ndev);
void netdev_unregister_kobject(struct net_device *ndev);
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int dev_proc_init(void);
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int dev_ethtool(struct net *net, struct ifreq *ifr);
int register_gifconf(unsigned int family,
		     int (*gifconf)(struct net_device *dev, char __user *bufptr, int len));

// Ethernet link layer.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	       const void *daddr, const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev,
			     const unsigned char *haddr);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_change_mtu(struct net_device *dev, int new_mtu);
int eth_validate_addr(struct net_device *dev);
u32 eth_get_headlen(void *data, unsigned int len);
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);

// Loopback.
void loopback_setup(struct net_device *dev);
int loopback_dev_init(struct net_device *dev);
struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev,
					       struct rtnl_link_stats64 *stats);
void loopback_dev_free(struct net_device *dev);
u32 always_on(struct net_device *dev);
}

// ---- Wrappers over the interfaces ----

#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
	alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1)

static inline void unregister_netdevice(struct net_device *dev)
{
	// The null list means no batching: the device is dealt with by itself and not gathered with
	// others.
	unregister_netdevice_queue(dev, nullptr);
}

// Passes its arguments on and returns the chain's result unchanged. The caller has to look at that
// result, because a listener can refuse an event through it.
static inline int call_netdevice_notifiers_info_checked(unsigned long val, struct net_device *dev)
{
	return call_netdevice_notifiers(val, dev);
}

static inline int netif_receive_skb(struct sk_buff *skb)
{
	// Takes the socket from the packet, so the packet must be valid on entry. It belongs to the
	// receive path after the call and must not be used again.
	return netif_receive_skb_sk(skb->sk, skb);
}

static inline int dev_queue_xmit(struct sk_buff *skb)
{
	// The socket is read before ownership passes on. The packet is given up even when an error is
	// returned, so callers keep no pointer to it.
	return dev_queue_xmit_sk(skb->sk, skb);
}

static inline void napi_complete(struct napi_struct *n)
{
	// Reports zero packets of work. A driver that knows its count can call napi_complete_done
	// directly and give the core more to decide with.
	napi_complete_done(n, 0);
}

static inline void napi_schedule(struct napi_struct *n)
{
	// Several interrupts in a row are harmless: the first wins the bit and queues the context, and
	// the later ones do nothing until the bit is released.
	if (napi_schedule_prep(n))
		__napi_schedule(n);
}

static inline void napi_schedule_irqoff(struct napi_struct *n)
{
	// The same claim as in napi_schedule, followed by the variant that expects interrupts to be
	// off already.
	if (napi_schedule_prep(n))
		__napi_schedule_irqoff(n);
}

static inline void netif_wake_queue(struct net_device *dev)
{
	// Wakes queue 0 only, so a device with several queues has to wake the right one through
	// netif_tx_wake_queue or netif_wake_subqueue.
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

static inline void dev_kfree_skb_irq(struct sk_buff *skb)
{
	// Counts the packet as lost. A driver freeing a buffer after successful transmission should
	// use dev_consume_skb_irq, or drop monitoring shows losses that did not happen.
	__dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
}

static inline void dev_consume_skb_irq(struct sk_buff *skb)
{
	__dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
}

static inline void dev_kfree_skb_any(struct sk_buff *skb)
{
	__dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
}

static inline void dev_consume_skb_any(struct sk_buff *skb)
{
	// The _any forms are for code that can run both in and out of interrupt context, where the
	// caller cannot pick the right release function beforehand.
	__dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
}

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev,
				  unsigned short type, const void *daddr, const void *saddr,
				  unsigned int len)
{
	// The table is tested before its entry, since a device without link-layer headers can lack
	// either. The result 0 then says that no header bytes were added.
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

static inline int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
	// The device comes from the packet and is used unchecked, so skb->dev must be set before this
	// call.
	const struct net_device *dev = skb->dev;

	// Returns 0 and leaves haddr unwritten when the device cannot parse headers, so the caller
	// must look at the returned length before using the buffer.
	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

static inline bool netif_is_bridge_port(const struct net_device *dev)
{
	// Converting to bool makes the result 1 whichever bit the flag is; returned in a narrower
	// integer type, a high bit could be lost.
	return dev->priv_flags & IFF_BRIDGE_PORT;
}

static inline bool netif_supports_nofcs(struct net_device *dev)
{
	return dev->priv_flags & IFF_SUPP_NOFCS;
}

// Room kept in front of a network header for the device's link-layer header and its extra
// headroom: rounded down to whole cache units of the header cache, plus one unit, so that a
// cached header can be copied in aligned.
static inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	// With a 14-byte header and no extra headroom, 14 & ~15 is 0, and adding 16 gives 16. With 4
	// bytes of extra headroom the sum is 18, which gives 16 + 16 = 32. The result exceeds the sum
	// by 1 to 16 bytes, so the header fits in each case.
	return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

static inline void netif_keep_dst(struct net_device *dev)
{
	dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
}

// Segmentation features a device needs for a packet's gso_type.
static inline bool net_gso_ok(netdev_features_t features, int gso_type)
{
	// The cast has to come before the shift: a type bit at position 16 or above would otherwise be
	// shifted out of a 32-bit int. Type bit 0 becomes feature bit 16, which is TSO, and type bit 3
	// becomes bit 19, TSO_ECN.
	netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;

	// Comparing with the full mask, and not with zero, demands each needed feature: a packet of
	// type 0x9 needs both TSO and TSO_ECN. A type of 0 asks for nothing and passes for any device.
	return (features & feature) == feature;
}

// The call sits in a branch that is not taken, so nothing is printed and the arguments are not
// evaluated, yet the compiler still checks them against the format. Side effects in the arguments
// therefore do not happen.
#define netdev_dbg(dev, fmt, ...)                                   \
	do {                                                        \
		if (0)                                              \
			netdev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__); \
	} while (0)
