// Keyed hashes of connection addresses and ports: one MD5 block transform with a boot-time
// random secret as the message block. Sequence numbers add real time at a 64 ns tick so that
// numbers for one four-tuple keep growing across incarnations of the connection.
//
// The secret is written once, on first use, under the once-only fill of __net_get_random_once;
// afterwards it is read-only and every function here is lock-free.
#include <net/secure_seq.h>
#include <norvo/net.h>
#include <norvo/jump_label.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/bitops.h>
#include <norvo/spinlock.h>
#include <norvo/bottom_half.h>
#include <asm/cache.h>
#include <norvo/export.h>
#include "secure_seq_internal.h"

u32 net_secret[MD5_MESSAGE_BYTES / 4] ____cacheline_aligned;

static bool net_secret_done;
static struct static_key net_secret_once = STATIC_KEY_INIT_TRUE;

static void net_secret_init(void)
{
	// The key goes off after the first fill, so later calls skip the locked check.
	if (static_key_true(&net_secret_once))
		__net_get_random_once(net_secret, sizeof(net_secret), &net_secret_done,
				      &net_secret_once);
}

static u32 seq_scale(u32 seq)
{
	return seq + (u32)(ktime_get_real_ns() >> 6);
}

// The IPv6 block: the secret with the destination and the ports folded into its first words.
static void ipv6_block(u32 *block, const __be32 *daddr, u32 ports)
{
	for (int i = 0; i < 4; i++)
		block[i] = net_secret[i] + (__force u32)daddr[i];
	block[4] = net_secret[4] + ports;
	for (unsigned int i = 5; i < MD5_MESSAGE_BYTES / 4; i++)
		block[i] = net_secret[i];
}

static void ipv6_hash(u32 *hash, const __be32 *saddr, const __be32 *daddr, u32 ports)
{
	u32 block[MD5_MESSAGE_BYTES / 4];

	net_secret_init();
	memcpy(hash, saddr, 16);
	ipv6_block(block, daddr, ports);
	md5_transform(hash, block);
}

// The IPv4 hashes run the transform over the one fixed block, the secret, and vary only the
// starting state. Each step's message word plus round constant is therefore summed once, when
// the secret is drawn: a step is one addition shorter and the state stays in registers (the
// general transform keeps reloading and spilling the message words). Same digest as
// md5_transform(hash, net_secret).
// Message word and round constant of each of the 64 steps, in step order.
static const u8 md5_step_word[64] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	1, 6, 11, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12,
	5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2,
	0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9,
};
static const u32 md5_step_const[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
	0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
	0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
	0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
	0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
	0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
	0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
	0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
	0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

static u32 ipv4_step_sums[64];
static bool ipv4_step_sums_ready;
static DEFINE_SPINLOCK(ipv4_step_sums_lock);

static noinline void ipv4_step_sums_init(void)
{
	net_secret_init();
	spin_lock_bh(&ipv4_step_sums_lock);
	if (!ipv4_step_sums_ready) {
		for (int i = 0; i < 64; i++)
			ipv4_step_sums[i] = net_secret[md5_step_word[i]] + md5_step_const[i];
		// Pairs with the acquire in ipv4_hash: the sums are written before the flag.
		smp_store_release(&ipv4_step_sums_ready, true);
	}
	spin_unlock_bh(&ipv4_step_sums_lock);
}

#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) ((x) ^ (y) ^ (z))
#define F4(x, y, z) ((y) ^ ((x) | ~(z)))
#define IPV4_STEP(f, w, x, y, z, i, s) \
	(w += f(x, y, z) + ipv4_step_sums[i], w = rol32(w, s) + (x))

// The first digest word, and with `second` the second one too. The first word is final after
// step 60, so callers that want only it skip the last three steps.
template <bool second>
static u32 ipv4_hash(__be32 saddr, __be32 daddr, u32 word2, u32 *word1 = nullptr)
{
	u32 a = (__force u32)saddr, b = (__force u32)daddr, c = word2, d;
	const u32 a0 = a, b0 = b;

	if (unlikely(!smp_load_acquire(&ipv4_step_sums_ready)))
		ipv4_step_sums_init();
	d = net_secret[15];

	IPV4_STEP(F1, a, b, c, d, 0, 7);
	IPV4_STEP(F1, d, a, b, c, 1, 12);
	IPV4_STEP(F1, c, d, a, b, 2, 17);
	IPV4_STEP(F1, b, c, d, a, 3, 22);
	IPV4_STEP(F1, a, b, c, d, 4, 7);
	IPV4_STEP(F1, d, a, b, c, 5, 12);
	IPV4_STEP(F1, c, d, a, b, 6, 17);
	IPV4_STEP(F1, b, c, d, a, 7, 22);
	IPV4_STEP(F1, a, b, c, d, 8, 7);
	IPV4_STEP(F1, d, a, b, c, 9, 12);
	IPV4_STEP(F1, c, d, a, b, 10, 17);
	IPV4_STEP(F1, b, c, d, a, 11, 22);
	IPV4_STEP(F1, a, b, c, d, 12, 7);
	IPV4_STEP(F1, d, a, b, c, 13, 12);
	IPV4_STEP(F1, c, d, a, b, 14, 17);
	IPV4_STEP(F1, b, c, d, a, 15, 22);

	IPV4_STEP(F2, a, b, c, d, 16, 5);
	IPV4_STEP(F2, d, a, b, c, 17, 9);
	IPV4_STEP(F2, c, d, a, b, 18, 14);
	IPV4_STEP(F2, b, c, d, a, 19, 20);
	IPV4_STEP(F2, a, b, c, d, 20, 5);
	IPV4_STEP(F2, d, a, b, c, 21, 9);
	IPV4_STEP(F2, c, d, a, b, 22, 14);
	IPV4_STEP(F2, b, c, d, a, 23, 20);
	IPV4_STEP(F2, a, b, c, d, 24, 5);
	IPV4_STEP(F2, d, a, b, c, 25, 9);
	IPV4_STEP(F2, c, d, a, b, 26, 14);
	IPV4_STEP(F2, b, c, d, a, 27, 20);
	IPV4_STEP(F2, a, b, c, d, 28, 5);
	IPV4_STEP(F2, d, a, b, c, 29, 9);
	IPV4_STEP(F2, c, d, a, b, 30, 14);
	IPV4_STEP(F2, b, c, d, a, 31, 20);

	IPV4_STEP(F3, a, b, c, d, 32, 4);
	IPV4_STEP(F3, d, a, b, c, 33, 11);
	IPV4_STEP(F3, c, d, a, b, 34, 16);
	IPV4_STEP(F3, b, c, d, a, 35, 23);
	IPV4_STEP(F3, a, b, c, d, 36, 4);
	IPV4_STEP(F3, d, a, b, c, 37, 11);
	IPV4_STEP(F3, c, d, a, b, 38, 16);
	IPV4_STEP(F3, b, c, d, a, 39, 23);
	IPV4_STEP(F3, a, b, c, d, 40, 4);
	IPV4_STEP(F3, d, a, b, c, 41, 11);
	IPV4_STEP(F3, c, d, a, b, 42, 16);
	IPV4_STEP(F3, b, c, d, a, 43, 23);
	IPV4_STEP(F3, a, b, c, d, 44, 4);
	IPV4_STEP(F3, d, a, b, c, 45, 11);
	IPV4_STEP(F3, c, d, a, b, 46, 16);
	IPV4_STEP(F3, b, c, d, a, 47, 23);

	IPV4_STEP(F4, a, b, c, d, 48, 6);
	IPV4_STEP(F4, d, a, b, c, 49, 10);
	IPV4_STEP(F4, c, d, a, b, 50, 15);
	IPV4_STEP(F4, b, c, d, a, 51, 21);
	IPV4_STEP(F4, a, b, c, d, 52, 6);
	IPV4_STEP(F4, d, a, b, c, 53, 10);
	IPV4_STEP(F4, c, d, a, b, 54, 15);
	IPV4_STEP(F4, b, c, d, a, 55, 21);
	IPV4_STEP(F4, a, b, c, d, 56, 6);
	IPV4_STEP(F4, d, a, b, c, 57, 10);
	IPV4_STEP(F4, c, d, a, b, 58, 15);
	IPV4_STEP(F4, b, c, d, a, 59, 21);
	IPV4_STEP(F4, a, b, c, d, 60, 6);
	if (second) {
		IPV4_STEP(F4, d, a, b, c, 61, 10);
		IPV4_STEP(F4, c, d, a, b, 62, 15);
		IPV4_STEP(F4, b, c, d, a, 63, 21);
		*word1 = b0 + b;
	}
	return a0 + a;
}

#undef IPV4_STEP
#undef F1
#undef F2
#undef F3
#undef F4

static u32 ports_word(__be16 sport, __be16 dport)
{
	return ((u32)(__force u16)sport << 16) + (__force u16)dport;
}

// Two hash words and the nanosecond clock, cut to the 48 bits of a DCCP sequence number.
static u64 dccp_scale(u32 word0, u32 word1)
{
	u64 seq = word0 | ((u64)word1 << 32);

	seq += ktime_get_real_ns();
	return seq & ((1ULL << 48) - 1);
}

u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	return seq_scale(ipv4_hash<false>(saddr, daddr, ports_word(sport, dport)));
}
EXPORT_SYMBOL_GPL(secure_tcp_sequence_number);

u32 secure_tcp_sequence_number_ports(__be32 saddr, __be32 daddr, u32 ports)
{
	return seq_scale(ipv4_hash<false>(saddr, daddr, ports));
}

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	net_secret_init();
	return ipv4_hash<false>(saddr, daddr, (__force u16)dport ^ net_secret[14]);
}
EXPORT_SYMBOL_GPL(secure_ipv4_port_ephemeral);

u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
				 __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_hash(hash, saddr, daddr, ports_word(sport, dport));
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_hash(hash, saddr, daddr, (__force u16)dport);
	return hash[0];
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	u32 word1;
	u32 word0 = ipv4_hash<true>(saddr, daddr, ports_word(sport, dport), &word1);

	return dccp_scale(word0, word1);
}
EXPORT_SYMBOL(secure_dccp_sequence_number);

u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
				  __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_hash(hash, saddr, daddr, ports_word(sport, dport));
	return dccp_scale(hash[0], hash[1]);
}
EXPORT_SYMBOL(secure_dccpv6_sequence_number);
