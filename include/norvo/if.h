// Interface flags, operational states and the interface request records that user space passes
// through the device ioctls. The layouts here are the user interface: sizes are checked.
#pragma once
#include <norvo/types.h>
#include <norvo/socket.h>

#define IFNAMSIZ 16
#define IFALIASZ 256

// User-visible interface flags (net_device.flags).
enum net_device_flags : unsigned int {
	IFF_UP = 0x1,
	IFF_BROADCAST = 0x2,
	IFF_DEBUG = 0x4,
	IFF_LOOPBACK = 0x8,
	IFF_POINTOPOINT = 0x10,
	IFF_NOTRAILERS = 0x20,
	IFF_RUNNING = 0x40,
	IFF_NOARP = 0x80,
	IFF_PROMISC = 0x100,
	IFF_ALLMULTI = 0x200,
	IFF_MASTER = 0x400,
	IFF_SLAVE = 0x800,
	IFF_MULTICAST = 0x1000,
	IFF_PORTSEL = 0x2000,
	IFF_AUTOMEDIA = 0x4000,
	IFF_DYNAMIC = 0x8000,
	IFF_LOWER_UP = 0x10000,
	IFF_DORMANT = 0x20000,
	IFF_ECHO = 0x40000,
};

// Flags the kernel keeps itself and never takes from a request.
#define IFF_VOLATILE                                                                        \
	(IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | \
	 IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)

// Private flags (net_device.priv_flags), never shown to user space.
enum netdev_priv_flags : unsigned int {
	IFF_802_1Q_VLAN = 0x1,
	IFF_EBRIDGE = 0x2,
	IFF_SLAVE_INACTIVE = 0x4,
	IFF_MASTER_8023AD = 0x8,
	IFF_MASTER_ALB = 0x10,
	IFF_BONDING = 0x20,
	IFF_SLAVE_NEEDARP = 0x40,
	IFF_ISATAP = 0x80,
	IFF_MASTER_ARPMON = 0x100,
	IFF_WAN_HDLC = 0x200,
	IFF_XMIT_DST_RELEASE = 0x400,
	IFF_DONT_BRIDGE = 0x800,
	IFF_DISABLE_NETPOLL = 0x1000,
	IFF_MACVLAN_PORT = 0x2000,
	IFF_BRIDGE_PORT = 0x4000,
	IFF_OVS_DATAPATH = 0x8000,
	IFF_TX_SKB_SHARING = 0x10000,
	IFF_UNICAST_FLT = 0x20000,
	IFF_TEAM_PORT = 0x40000,
	IFF_SUPP_NOFCS = 0x80000,
	IFF_LIVE_ADDR_CHANGE = 0x100000,
	IFF_MACVLAN = 0x200000,
	IFF_XMIT_DST_RELEASE_PERM = 0x400000,
	IFF_IPVLAN_MASTER = 0x800000,
	IFF_IPVLAN_SLAVE = 0x1000000,
};

// Operational state (net_device.operstate).
enum {
	IF_OPER_UNKNOWN = 0,
	IF_OPER_NOTPRESENT = 1,
	IF_OPER_DOWN = 2,
	IF_OPER_LOWERLAYERDOWN = 3,
	IF_OPER_TESTING = 4,
	IF_OPER_DORMANT = 5,
	IF_OPER_UP = 6,
};

// Link-mode policy (net_device.link_mode).
enum {
	IF_LINK_MODE_DEFAULT = 0,
	IF_LINK_MODE_DORMANT = 1,
};

// Device resources of simple cards: the record of the get/set map requests.
struct ifmap {
	unsigned long mem_start;
	unsigned long mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};
static_assert(sizeof(struct ifmap) == 16);

// One interface request: a name and a 16-byte union of the answer or argument.
struct ifreq {
	union {
		char ifrn_name[IFNAMSIZ];
	} ifr_ifrn;
	union {
		struct sockaddr ifru_addr;
		struct sockaddr ifru_dstaddr;
		struct sockaddr ifru_broadaddr;
		struct sockaddr ifru_netmask;
		struct sockaddr ifru_hwaddr;
		short ifru_flags;
		int ifru_ivalue;
		int ifru_mtu;
		struct ifmap ifru_map;
		char ifru_slave[IFNAMSIZ];
		char ifru_newname[IFNAMSIZ];
		void __user *ifru_data;
	} ifr_ifru;
};
static_assert(sizeof(struct ifreq) == 32);

#define ifr_name ifr_ifrn.ifrn_name
#define ifr_hwaddr ifr_ifru.ifru_hwaddr
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_netmask ifr_ifru.ifru_netmask
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_metric ifr_ifru.ifru_ivalue
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_map ifr_ifru.ifru_map
#define ifr_slave ifr_ifru.ifru_slave
#define ifr_data ifr_ifru.ifru_data
#define ifr_ifindex ifr_ifru.ifru_ivalue
#define ifr_bandwidth ifr_ifru.ifru_ivalue
#define ifr_qlen ifr_ifru.ifru_ivalue
#define ifr_newname ifr_ifru.ifru_newname

// The interface list request: a buffer length and the user buffer.
struct ifconf {
	int ifc_len;
	union {
		char __user *ifcu_buf;
		struct ifreq __user *ifcu_req;
	} ifc_ifcu;
};
static_assert(sizeof(struct ifconf) == 8);
#define ifc_buf ifc_ifcu.ifcu_buf
#define ifc_req ifc_ifcu.ifcu_req
