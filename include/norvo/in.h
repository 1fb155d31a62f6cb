// The Internet address family as user space sees it: protocol numbers, the IPv4 socket address
// and the address classes every IPv4 layer tests.
//
// Addresses are kept in network byte order everywhere; the class tests take them as they are
// stored.
#pragma once
#include <norvo/types.h>
#include <norvo/socket.h>
#include <norvo/byteorder.h>

enum {
	IPPROTO_IP = 0,
	IPPROTO_ICMP = 1,
	IPPROTO_IGMP = 2,
	IPPROTO_IPIP = 4,
	IPPROTO_TCP = 6,
	IPPROTO_EGP = 8,
	IPPROTO_PUP = 12,
	IPPROTO_UDP = 17,
	IPPROTO_IDP = 22,
	IPPROTO_TP = 29,
	IPPROTO_DCCP = 33,
	IPPROTO_IPV6 = 41,
	IPPROTO_RSVP = 46,
	IPPROTO_GRE = 47,
	IPPROTO_ESP = 50,
	IPPROTO_AH = 51,
	IPPROTO_MTP = 92,
	IPPROTO_BEETPH = 94,
	IPPROTO_ENCAP = 98,
	IPPROTO_PIM = 103,
	IPPROTO_COMP = 108,
	IPPROTO_SCTP = 132,
	IPPROTO_UDPLITE = 136,
	IPPROTO_RAW = 255,
	IPPROTO_MAX
};

struct in_addr {
	__be32 s_addr;
};

// Padded to the size of the generic address; the padding is zero in every address handed out.
#define __SOCK_SIZE__ 16
struct sockaddr_in {
	sa_family_t sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[__SOCK_SIZE__ - sizeof(short int) - sizeof(unsigned short int) -
			    sizeof(struct in_addr)];
};
#define sin_zero __pad
static_assert(sizeof(struct sockaddr_in) == 16);

// Multicast membership and source-filter requests as user space passes them (the IP-level
// socket options); the sizes are part of the interface.
struct ip_mreq {
	struct in_addr imr_multiaddr;
	struct in_addr imr_interface;
};
static_assert(sizeof(struct ip_mreq) == 8);

struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address; // a local address of the device, or 0
	int imr_ifindex; // the device, or 0
};
static_assert(sizeof(struct ip_mreqn) == 12);

struct ip_mreq_source {
	__be32 imr_multiaddr;
	__be32 imr_interface;
	__be32 imr_sourceaddr;
};
static_assert(sizeof(struct ip_mreq_source) == 12);

struct ip_msfilter {
	__be32 imsf_multiaddr;
	__be32 imsf_interface;
	__u32 imsf_fmode;
	__u32 imsf_numsrc;
	__be32 imsf_slist[1];
};
static_assert(sizeof(struct ip_msfilter) == 20);
#define IP_MSFILTER_SIZE(numsrc) \
	(sizeof(struct ip_msfilter) - sizeof(__u32) + (numsrc) * sizeof(__u32))

struct group_req {
	__u32 gr_interface;
	struct __kernel_sockaddr_storage gr_group;
};
static_assert(sizeof(struct group_req) == 132);

struct group_source_req {
	__u32 gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct group_source_req) == 260);

struct group_filter {
	__u32 gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	__u32 gf_fmode;
	__u32 gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist[1];
};
static_assert(sizeof(struct group_filter) == 268);
#define GROUP_FILTER_SIZE(numsrc)                                                 \
	(sizeof(struct group_filter) - sizeof(struct __kernel_sockaddr_storage) + \
	 (numsrc) * sizeof(struct __kernel_sockaddr_storage))

// Source-filter modes.
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

#define INADDR_ANY ((unsigned long int)0x00000000)
#define INADDR_BROADCAST ((unsigned long int)0xffffffff)
#define INADDR_NONE ((unsigned long int)0xffffffff)
#define INADDR_LOOPBACK 0x7f000001
#define IN_LOOPBACKNET 127

// Ports below this need CAP_NET_BIND_SERVICE to bind.
#define PROT_SOCK 1024

static inline bool ipv4_is_loopback(__be32 addr)
{
	return (addr & htonl(0xff000000)) == htonl(0x7f000000);
}

static inline bool ipv4_is_multicast(__be32 addr)
{
	return (addr & htonl(0xf0000000)) == htonl(0xe0000000);
}

static inline bool ipv4_is_local_multicast(__be32 addr)
{
	return (addr & htonl(0xffffff00)) == htonl(0xe0000000);
}

static inline bool ipv4_is_lbcast(__be32 addr)
{
	return addr == htonl(INADDR_BROADCAST);
}

static inline bool ipv4_is_zeronet(__be32 addr)
{
	return (addr & htonl(0xff000000)) == htonl(0x00000000);
}

static inline bool ipv4_is_private_10(__be32 addr)
{
	return (addr & htonl(0xff000000)) == htonl(0x0a000000);
}

static inline bool ipv4_is_private_172(__be32 addr)
{
	return (addr & htonl(0xfff00000)) == htonl(0xac100000);
}

static inline bool ipv4_is_private_192(__be32 addr)
{
	return (addr & htonl(0xffff0000)) == htonl(0xc0a80000);
}

static inline bool ipv4_is_linklocal_169(__be32 addr)
{
	return (addr & htonl(0xffff0000)) == htonl(0xa9fe0000);
}

static inline bool ipv4_is_anycast_6to4(__be32 addr)
{
	return (addr & htonl(0xffffff00)) == htonl(0xc0586300);
}

static inline bool ipv4_is_test_192(__be32 addr)
{
	return (addr & htonl(0xffffff00)) == htonl(0xc0000200);
}

static inline bool ipv4_is_test_198(__be32 addr)
{
	return (addr & htonl(0xfffe0000)) == htonl(0xc6120000);
}

// IP socket options (level SOL_IP) and the packet-info record of their control messages.
enum {
	IP_TOS = 1,
	IP_TTL = 2,
	IP_HDRINCL = 3,
	IP_OPTIONS = 4,
	IP_ROUTER_ALERT = 5,
	IP_RECVOPTS = 6,
	IP_RETOPTS = 7,
	IP_PKTINFO = 8,
	IP_PKTOPTIONS = 9,
	IP_MTU_DISCOVER = 10,
	IP_RECVERR = 11,
	IP_RECVTTL = 12,
	IP_RECVTOS = 13,
	IP_MTU = 14,
	IP_FREEBIND = 15,
	IP_IPSEC_POLICY = 16,
	IP_XFRM_POLICY = 17,
	IP_PASSSEC = 18,
	IP_TRANSPARENT = 19,
	IP_ORIGDSTADDR = 20,
	IP_MINTTL = 21,
	IP_NODEFRAG = 22,
	IP_CHECKSUM = 23,
	IP_MULTICAST_IF = 32,
	IP_MULTICAST_TTL = 33,
	IP_MULTICAST_LOOP = 34,
	IP_ADD_MEMBERSHIP = 35,
	IP_DROP_MEMBERSHIP = 36,
	IP_UNBLOCK_SOURCE = 37,
	IP_BLOCK_SOURCE = 38,
	IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40,
	IP_MSFILTER = 41,
	MCAST_JOIN_GROUP = 42,
	MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44,
	MCAST_LEAVE_GROUP = 45,
	MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47,
	MCAST_MSFILTER = 48,
	IP_MULTICAST_ALL = 49,
	IP_UNICAST_IF = 50,
};

// Control-message types of level SOL_IP that are not option numbers.
#define IP_RECVRETOPTS IP_RETOPTS
#define IP_RECVORIGDSTADDR IP_ORIGDSTADDR
#define SCM_SECURITY 0x03

struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12);
