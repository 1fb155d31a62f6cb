// The Internet checksum for the whole kernel: the architecture's summing routines plus the
// arithmetic on partial sums that protocol code builds its checksums from.
//
// A partial sum (__wsum) is a 32-bit ones'-complement sum whose 16-bit halves are summed in the
// byte order of memory; any two partial sums combine by adding with end-around carry, and only
// the fold at the end (csum_fold) gives the 16-bit checksum. Addresses and ports are taken in
// network byte order, as they lie in the packet; lengths and protocol numbers in host order.
#pragma once
#include <norvo/types.h>
#include <asm/checksum.h>

struct in6_addr;

// Carries above bit 31 end around into the low end: 2^32 is 1 in ones'-complement arithmetic.
static inline __wsum __csum_from64(u64 s)
{
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return (__wsum)s;
}

// The two halves added with end-around carry, then complemented: ready to store in a header.
// The high half is added to the low one in 16 bits, the carry of that add brought back by a
// second: the two steps of masks and shifts that the same sum takes in 32 bits, at half the
// instructions. The second add cannot carry again: two halves sum to at most 0x1fffe.
static inline __sum16 csum_fold(__wsum csum)
{
	u32 s = csum;

	asm("addw %w1, %w0\n\t"
	    "adcw $0, %w0"
	    : "+r"(s)
	    : "r"(s >> 16)
	    : "cc");
	return (__sum16)~s;
}

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;

	return res + (res < addend);
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}

// A block's sum joined into a running sum at byte offset `offset` of the range. A block that
// begins at an odd offset was summed with its bytes in the other lanes of each 16-bit half, so
// they are swapped back first.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = ((csum2 & 0x00ff00ffu) << 8) + ((csum2 >> 8) & 0x00ff00ffu);
	return csum_add(csum, csum2);
}

// The checksum of an IPv4 header of ihl 32-bit words, its checksum field included: 0 for a
// header whose field is right.
// Every packet sent and received sums its header: the five words every header has go through
// one add-with-carry chain, the carry of each add taken into the next and the last one folded
// back in; the option words that rarely follow are added one at a time. A header is never
// shorter than five words (receive checks the length before the sum).
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const u32 *w = (const u32 *)iph;
	u32 s;

	asm("movl (%1), %0\n\t"
	    "addl 4(%1), %0\n\t"
	    "adcl 8(%1), %0\n\t"
	    "adcl 12(%1), %0\n\t"
	    "adcl 16(%1), %0\n\t"
	    "adcl $0, %0"
	    : "=&r"(s)
	    : "r"(w), "m"(*(const u32(*)[5])w)
	    : "cc");
	for (unsigned int i = 5; i < ihl; i++)
		s = csum_add(s, w[i]);
	return csum_fold(s);
}

// sum plus the TCP/UDP pseudo-header of IPv4: both addresses, the protocol and the length (the
// last two as big-endian 16-bit words, which on this little-endian machine sit 8 bits up).
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, unsigned short proto,
					__wsum sum)
{
	// 32-bit adds with end-around carry: a 64-bit sum costs this machine a register pair. The
	// length and protocol word is turned 8 bits, the bits shifted out of the top word coming
	// back in at the bottom as the carry would. One add-with-carry chain, each add taking the
	// carry of the one before and the last carry folded back in, gives the sum that an end-around
	// add at each step gives: no step's total exceeds 2^33 - 2, so no carry is ever lost.
	u32 lp = len + proto;
	u32 turned = (lp << 8) | (lp >> 24);
	u32 s;

	if (__builtin_constant_p(sum) && sum == 0) {
		s = saddr;
		asm("addl %1, %0\n\t"
		    "adcl %2, %0\n\t"
		    "adcl $0, %0"
		    : "+r"(s)
		    : "g"(daddr), "g"(turned)
		    : "cc");
	} else {
		s = sum;
		asm("addl %1, %0\n\t"
		    "adcl %2, %0\n\t"
		    "adcl %3, %0\n\t"
		    "adcl $0, %0"
		    : "+r"(s)
		    : "g"(saddr), "g"(daddr), "g"(turned)
		    : "cc");
	}
	return (__wsum)s;
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, unsigned short proto,
					__wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// sum plus the IPv6 pseudo-header (both 16-byte addresses, the upper-layer length and the next
// header as big-endian 32-bit words), folded and complemented.
static inline __sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr,
				      u32 len, unsigned short proto, __wsum sum)
{
	const u32 *s = (const u32 *)saddr, *d = (const u32 *)daddr;
	u64 acc = (u64)sum + __builtin_bswap32(len) + __builtin_bswap32(proto);

	for (int i = 0; i < 4; i++)
		acc += (u64)s[i] + d[i];
	return csum_fold(__csum_from64(acc));
}
