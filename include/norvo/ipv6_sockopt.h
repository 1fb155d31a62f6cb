// The IPv6-level socket options (level 41) and the control-message types of level 41, as user
// space passes them; the numbers are fixed by the system's user interface.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>

#define SOL_IPV6 41

enum : int {
	IPV6_ADDRFORM = 1,
	IPV6_2292_PKTINFO = 2,
	IPV6_2292_HOPOPTS = 3,
	IPV6_2292_DSTOPTS = 4,
	IPV6_2292_RTHDR = 5,
	IPV6_2292_PKTOPTIONS = 6,
	IPV6_CHECKSUM = 7, // handled by raw sockets before this level
	IPV6_2292_HOPLIMIT = 8,
	IPV6_SET_RXFLOW = 11, // also the flow-information control message
	IPV6_UNICAST_HOPS = 16,
	IPV6_MULTICAST_IF = 17,
	IPV6_MULTICAST_HOPS = 18,
	IPV6_MULTICAST_LOOP = 19,
	IPV6_ADD_MEMBERSHIP = 20,
	IPV6_DROP_MEMBERSHIP = 21,
	IPV6_RA_CONTROL = 22,
	IPV6_SET_PMTUDISC = 23,
	IPV6_SET_FRAG_SIZE = 24,
	IPV6_SET_RECVERR = 25, // also the error-queue record's control message
	IPV6_V6ONLY = 26,
	IPV6_ANYCAST_JOIN = 27,
	IPV6_ANYCAST_DROP = 28,
	IPV6_FLOWLABEL_OPT = 32,
	IPV6_SET_SNDFLOW = 33,
	IPV6_USER_POLICY = 34,
	IPV6_USER_XFRM_POLICY = 35,
	MCAST_SET_GROUP_FILTER = 48,
	IPV6_RECVPKTINFO = 49,
	IPV6_RECVHOPLIMIT = 51,
	IPV6_HOPLIMIT = 52,
	IPV6_RECVHOPOPTS = 53,
	IPV6_HOPOPTS = 54,
	IPV6_RTHDRDSTOPTS = 55,
	IPV6_RECVRTHDR = 56,
	IPV6_RTHDR = 57,
	IPV6_RECVDSTOPTS = 58,
	IPV6_DSTOPTS = 59,
	IPV6_RECVPATHMTU = 60,
	IPV6_PATHMTU = 61,
	IPV6_DONTFRAG = 62,
	IPV6_RECVTCLASS = 66,
	IPV6_TCLASS = 67,
	IPV6_SET_AUTOFLOWLABEL = 70,
	IPV6_ADDR_PREFERENCES = 72,
	IPV6_SET_MIN_HOPCOUNT = 73,
	IPV6_SET_RXORIGDSTADDR = 74,
	IPV6_SET_TRANSPARENT = 75,
	IPV6_SET_UCAST_OIF = 76,
};

// Path-MTU discovery modes (option 23), interpreted by the transmit path.
enum : int {
	PMTUDISC_MODE_DONT = 0,
	PMTUDISC_MODE_WANT = 1,
	PMTUDISC_MODE_DO = 2,
	PMTUDISC_MODE_PROBE = 3,
	PMTUDISC_MODE_INTERFACE = 4,
	PMTUDISC_MODE_OMIT = 5,
};

// The argument of options 20, 21, 27 and 28.
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	int ipv6mr_ifindex;
};
static_assert(sizeof(struct ipv6_mreq) == 20);

// The original-destination control message (type 74) carries a sockaddr_in6.
#define IPV6_ORIGDSTADDR IPV6_SET_RXORIGDSTADDR
// The 28-byte address without the scope identifier (RFC 2133) that calls must accept.
#define SIN6_LEN_RFC2133 24
