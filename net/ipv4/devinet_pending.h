// NEEDS(inet, fibt, fibf, arp): until their headers are merged, the least the address code uses
// of them; every block falls away by itself once the owner's header is present.
#pragma once
#if __has_include(<norvo/in.h>)
#include <norvo/in.h>
#else
#include <norvo/socket.h>
#include <norvo/byteorder.h>
struct in_addr {
	__be32 s_addr;
};
struct sockaddr_in {
	sa_family_t sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char sin_zero[8];
};
#define INADDR_LOOPBACK 0x7f000001
static inline bool ipv4_is_loopback(__be32 a) { return (a & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_multicast(__be32 a) { return (a & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_zeronet(__be32 a) { return (a & htonl(0xff000000)) == 0; }
#endif

#if __has_include(<net/ip_fib.h>)
#include <net/ip_fib.h>
#define DEVINET_HAVE_FIB 1
#else
enum rt_scope_t {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255,
};
#define DEVINET_HAVE_FIB 0
#endif

#if __has_include(<net/arp.h>)
#include <net/arp.h>
#define DEVINET_HAVE_ARP 1
#else
#define DEVINET_HAVE_ARP 0
#endif
