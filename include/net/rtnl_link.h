// The bodies of routing netlink's link and forwarding-database messages, the virtual-function
// records carried in link attributes, and the handlers and defaults behind them. Every layout
// here is seen by user space: sizes are checked.
#pragma once
#include <norvo/types.h>
#include <norvo/if_link.h>
#include <net/rtnetlink.h>

// Link messages: RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK.
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type; // hardware type
	int ifi_index;
	unsigned int ifi_flags; // IFF_*
	unsigned int ifi_change; // mask of the flags to change
};
static_assert(sizeof(struct ifinfomsg) == 16);

// Forwarding-database messages: RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH of family PF_BRIDGE.
struct ndmsg {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags;
	u8 ndm_type;
};
static_assert(sizeof(struct ndmsg) == 12);

enum {
	NDA_UNSPEC = 0,
	NDA_DST = 1,
	NDA_LLADDR = 2,
	NDA_CACHEINFO = 3,
	NDA_PROBES = 4,
	NDA_VLAN = 5,
	NDA_PORT = 6,
	NDA_VNI = 7,
	NDA_IFINDEX = 8,
	NDA_MASTER = 9,
	NDA_LINK_NETNSID = 10,
};
#define NDA_MAX 10

#define NUD_PERMANENT 0x80
#define NTF_SELF 0x02
#define NTF_MASTER 0x04

// Bridge-port flags of the standard port record (the mask and flags words).
#define BR_HAIRPIN_MODE 0x1
#define BR_BPDU_GUARD 0x2
#define BR_ROOT_BLOCK 0x4
#define BR_MULTICAST_FAST_LEAVE 0x8
#define BR_LEARNING 0x20
#define BR_FLOOD 0x40
#define BR_PROXYARP 0x100
#define BR_LEARNING_SYNC 0x200

// Virtual-function records (IFLA_VF_*), all fields 32 bits.
struct ifla_vf_mac {
	u32 vf;
	u8 mac[32];
};
static_assert(sizeof(struct ifla_vf_mac) == 36);

struct ifla_vf_vlan {
	u32 vf;
	u32 vlan;
	u32 qos;
};
static_assert(sizeof(struct ifla_vf_vlan) == 12);

struct ifla_vf_tx_rate {
	u32 vf;
	u32 rate;
};
static_assert(sizeof(struct ifla_vf_tx_rate) == 8);

struct ifla_vf_rate {
	u32 vf;
	u32 min_tx_rate;
	u32 max_tx_rate;
};
static_assert(sizeof(struct ifla_vf_rate) == 12);

struct ifla_vf_spoofchk {
	u32 vf;
	u32 setting;
};
static_assert(sizeof(struct ifla_vf_spoofchk) == 8);

struct ifla_vf_link_state {
	u32 vf;
	u32 link_state;
};
static_assert(sizeof(struct ifla_vf_link_state) == 8);

struct ifla_vf_rss_query_en {
	u32 vf;
	u32 setting;
};
static_assert(sizeof(struct ifla_vf_rss_query_en) == 8);

// What a driver reports about one virtual function.
struct ifla_vf_info {
	u32 vf;
	u8 mac[32];
	u32 vlan;
	u32 qos;
	u32 spoofchk;
	u32 linkstate;
	u32 min_tx_rate;
	u32 max_tx_rate;
	u32 rss_query_en;
};

// The longest physical port or switch identifier a driver reports.
#define MAX_PHYS_ITEM_ID_LEN 32

#define PORT_PROFILE_MAX 40
#define PORT_UUID_MAX 16
#define PORT_SELF_VF -1

struct ifla_port_vsi {
	u8 vsi_mgr_id;
	u8 vsi_type_id[3];
	u8 vsi_type_version;
	u8 pad[3];
};
static_assert(sizeof(struct ifla_port_vsi) == 8);

struct net_device;
struct netlink_callback;

extern "C" {
extern const struct nla_policy ifla_policy[IFLA_MAX + 1];
extern struct notifier_block rtnetlink_dev_notifier;

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask);

// Link handlers (family 0).
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh);

// Forwarding-database and bridge-port handlers (family PF_BRIDGE) and the driver defaults.
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh);
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
		     const unsigned char *addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
		     const unsigned char *addr, u16 vid);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
			    u16 mode, u32 flags, u32 mask, int nlflags);
}
