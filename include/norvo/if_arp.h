// ARP hardware types (net_device.type), as user space reads them from the device views.
#pragma once
#include <norvo/types.h>
#include <norvo/socket.h>

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_EETHER 2
#define ARPHRD_AX25 3
#define ARPHRD_PRONET 4
#define ARPHRD_CHAOS 5
#define ARPHRD_IEEE802 6
#define ARPHRD_ARCNET 7
#define ARPHRD_DLCI 15
#define ARPHRD_ATM 19
#define ARPHRD_IEEE1394 24
#define ARPHRD_INFINIBAND 32
#define ARPHRD_SLIP 256
#define ARPHRD_PPP 512
#define ARPHRD_TUNNEL 768
#define ARPHRD_TUNNEL6 769
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_SIT 776
#define ARPHRD_IPGRE 778
#define ARPHRD_HIPPI 780
#define ARPHRD_NETLINK 824
#define ARPHRD_IP6GRE 823
#define ARPHRD_VOID 0xFFFF
#define ARPHRD_NONE 0xFFFE

// ---- The ARP packet and the ARP cache requests, as they appear on the wire and to user space ----

// Operations.
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// The fixed part of an ARP packet; the addresses follow it (network byte order throughout).
struct arphdr {
	__be16 ar_hrd; // hardware type
	__be16 ar_pro; // protocol type
	unsigned char ar_hln; // hardware address length
	unsigned char ar_pln; // protocol address length
	__be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

// Entry flags of the ARP cache requests and of /proc/net/arp.
#define ATF_COM 0x02 // complete: the hardware address is known
#define ATF_PERM 0x04 // permanent
#define ATF_PUBL 0x08 // publish: answer for the address (proxy)
#define ATF_NETMASK 0x20 // arp_netmask is given
#define ATF_DONTPUB 0x40 // do not answer for the address

// The ARP cache requests of the IPv4 sockets; the same numbers as the socket ioctls use.
#define SIOCDARP 0x8953 // delete an entry
#define SIOCGARP 0x8954 // read an entry
#define SIOCSARP 0x8955 // set an entry

// Their argument.
struct arpreq {
	struct sockaddr arp_pa; // protocol address
	struct sockaddr arp_ha; // hardware address
	int arp_flags; // ATF_*
	struct sockaddr arp_netmask; // with ATF_NETMASK and ATF_PUBL
	char arp_dev[16]; // device name, or empty
};
static_assert(sizeof(struct arpreq) == 68);
static_assert(__builtin_offsetof(struct arpreq, arp_flags) == 32);
static_assert(__builtin_offsetof(struct arpreq, arp_dev) == 52);
