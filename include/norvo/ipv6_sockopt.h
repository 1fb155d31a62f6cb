// The IPv6-level socket options (level 41) and the control-message types of level 41, as user
// space passes them; the numbers are fixed by the system's user interface.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>

#define SOL_IPV6 41

// Plain macros: <norvo/in6.h> defines some of the same names with the same values.
#define IPV6_ADDRFORM 1
#define IPV6_2292_PKTINFO 2
#define IPV6_2292_HOPOPTS 3
#define IPV6_2292_DSTOPTS 4
#define IPV6_2292_RTHDR 5
#define IPV6_2292_PKTOPTIONS 6
#define IPV6_CHECKSUM 7 // handled by raw sockets before this level
#define IPV6_2292_HOPLIMIT 8
#define IPV6_SET_RXFLOW 11 // also the flow-information control message
#define IPV6_UNICAST_HOPS 16
#define IPV6_MULTICAST_IF 17
#define IPV6_MULTICAST_HOPS 18
#define IPV6_MULTICAST_LOOP 19
#define IPV6_ADD_MEMBERSHIP 20
#define IPV6_DROP_MEMBERSHIP 21
#define IPV6_RA_CONTROL 22
#define IPV6_SET_PMTUDISC 23
#define IPV6_SET_FRAG_SIZE 24
#define IPV6_SET_RECVERR 25 // also the error-queue record's control message
#define IPV6_V6ONLY 26
#define IPV6_ANYCAST_JOIN 27
#define IPV6_ANYCAST_DROP 28
#define IPV6_FLOWLABEL_OPT 32
#define IPV6_SET_SNDFLOW 33
#define IPV6_USER_POLICY 34
#define IPV6_USER_XFRM_POLICY 35
#define MCAST_SET_GROUP_FILTER 48
#define IPV6_RECVPKTINFO 49
#define IPV6_RECVHOPLIMIT 51
#define IPV6_HOPLIMIT 52
#define IPV6_RECVHOPOPTS 53
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RECVRTHDR 56
#define IPV6_RTHDR 57
#define IPV6_RECVDSTOPTS 58
#define IPV6_DSTOPTS 59
#define IPV6_RECVPATHMTU 60
#define IPV6_PATHMTU 61
#define IPV6_DONTFRAG 62
#define IPV6_RECVTCLASS 66
#define IPV6_TCLASS 67
#define IPV6_SET_AUTOFLOWLABEL 70
#define IPV6_ADDR_PREFERENCES 72
#define IPV6_SET_MIN_HOPCOUNT 73
#define IPV6_SET_RXORIGDSTADDR 74
#define IPV6_SET_TRANSPARENT 75
#define IPV6_SET_UCAST_OIF 76

// Path-MTU discovery modes (option 23), interpreted by the transmit path.
#define PMTUDISC_MODE_DONT 0
#define PMTUDISC_MODE_WANT 1
#define PMTUDISC_MODE_DO 2
#define PMTUDISC_MODE_PROBE 3
#define PMTUDISC_MODE_INTERFACE 4
#define PMTUDISC_MODE_OMIT 5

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
