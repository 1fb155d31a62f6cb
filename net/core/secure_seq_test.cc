// Sequence numbers and port offsets: recomputed from their definition with the drawn secret,
// the clock's share bounded by readings taken around the call, and the secret drawn only once.
#include <norvo/ktest.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/byteorder.h>
#include <net/secure_seq.h>
#include "secure_seq_internal.h"

static const __be32 v6_a[4] = { htonl(0x20010db8), 0, 0, htonl(1) };
static const __be32 v6_b[4] = { htonl(0x20010db8), 0, 0, htonl(2) };
static const __be32 v4_a = htonl(0xc0000201), v4_b = htonl(0xc0000202);

static u32 md5_of(const u32 *state, const u32 *block)
{
	u32 hash[MD5_DIGEST_WORDS];

	memcpy(hash, state, sizeof(hash));
	md5_transform(hash, block);
	return hash[0];
}

static u32 v6_hash(const __be32 *s, const __be32 *d, u32 word4, u32 *second = nullptr)
{
	u32 block[16], hash[4];

	memcpy(block, net_secret, sizeof(block));
	for (int i = 0; i < 4; i++)
		block[i] += (__force u32)d[i];
	block[4] += word4;
	memcpy(hash, s, 16);
	md5_transform(hash, block);
	if (second)
		*second = hash[1];
	return hash[0];
}

// The secret is filled by the first call and never again; port offsets carry no clock, so
// they equal the bare hash of their definition.
static void secret_and_port_offsets(struct ktest *t)
{
	u32 before[16], zero[16] = {};

	KTEST_EXPECT_NE(t, secure_ipv4_port_ephemeral(v4_a, v4_b, htons(80)), 0u);
	memcpy(before, net_secret, sizeof(before));
	KTEST_EXPECT(t, memcmp(before, zero, sizeof(zero)) != 0);
	secure_tcp_sequence_number(v4_a, v4_b, htons(1), htons(2));
	secure_ipv6_port_ephemeral(v6_a, v6_b, htons(80));
	KTEST_EXPECT_MEMEQ(t, before, net_secret, sizeof(before));

	u32 state[4] = { (__force u32)v4_a, (__force u32)v4_b,
			 (__force u32)htons(80) ^ net_secret[14], net_secret[15] };
	KTEST_EXPECT_EQ(t, secure_ipv4_port_ephemeral(v4_a, v4_b, htons(80)),
			md5_of(state, net_secret));
	KTEST_EXPECT_EQ(t, secure_ipv6_port_ephemeral(v6_a, v6_b, htons(80)),
			v6_hash(v6_a, v6_b, (__force u16)htons(80)));

	// Same destination, same offset; any other input, another one.
	u32 p = secure_ipv4_port_ephemeral(v4_a, v4_b, htons(80));
	KTEST_EXPECT_EQ(t, secure_ipv4_port_ephemeral(v4_a, v4_b, htons(80)), p);
	KTEST_EXPECT_NE(t, secure_ipv4_port_ephemeral(v4_a, v4_b, htons(81)), p);
	KTEST_EXPECT_NE(t, secure_ipv4_port_ephemeral(v4_b, v4_a, htons(80)), p);
	u32 q = secure_ipv6_port_ephemeral(v6_a, v6_b, htons(80));
	KTEST_EXPECT_EQ(t, secure_ipv6_port_ephemeral(v6_a, v6_b, htons(80)), q);
	KTEST_EXPECT_NE(t, secure_ipv6_port_ephemeral(v6_b, v6_a, htons(80)), q);
}

// A sequence number is the hash plus real time in 64 ns ticks: the clock share lies between
// readings taken just before and just after the call.
static void sequence_numbers_follow_the_clock(struct ktest *t)
{
	// one_word: the IPv4 number through its form that takes both ports in one word.
	const struct {
		bool v6, one_word;
		__be16 sport, dport;
	} cases[] = {
		{ false, false, htons(1024), htons(80) },
		{ false, false, htons(80), htons(1024) },
		{ false, true, htons(1024), htons(80) },
		{ false, true, htons(80), htons(1024) },
		{ true, false, htons(40000), htons(443) },
	};

	for (const auto &c : cases) {
		u32 base, seq;
		u64 t0 = ktime_get_real_ns();

		if (c.v6) {
			seq = secure_tcpv6_sequence_number(v6_a, v6_b, c.sport, c.dport);
			base = v6_hash(v6_a, v6_b, ((u32)(__force u16)c.sport << 16) +
							(__force u16)c.dport);
		} else {
			u32 state[4] = { (__force u32)v4_a, (__force u32)v4_b,
					 ((u32)(__force u16)c.sport << 16) + (__force u16)c.dport,
					 net_secret[15] };
			seq = c.one_word ? secure_tcp_sequence_number_ports(
						   v4_a, v4_b, secure_seq_ports(c.sport, c.dport))
					 : secure_tcp_sequence_number(v4_a, v4_b, c.sport, c.dport);
			base = md5_of(state, net_secret);
		}
		u64 t1 = ktime_get_real_ns();
		u32 clock = seq - base;
		KTEST_EXPECT_MSG(t, clock - (u32)(t0 >> 6) <= (u32)((t1 >> 6) - (t0 >> 6)),
				 "v6 %d one word %d sport %u: clock share %u outside [%u, %u]", c.v6,
				 c.one_word, ntohs(c.sport), clock, (u32)(t0 >> 6), (u32)(t1 >> 6));
	}

	// Two calls a while apart differ by the elapsed time in ticks; swapped ends are unrelated.
	u64 t0 = ktime_get_real_ns();
	u32 s1 = secure_tcp_sequence_number(v4_a, v4_b, htons(1), htons(2));
	u64 t1 = ktime_get_real_ns();
	while (ktime_get_real_ns() - t1 < 20000)
		cpu_relax();
	u64 t2 = ktime_get_real_ns();
	u32 s2 = secure_tcp_sequence_number(v4_a, v4_b, htons(1), htons(2));
	u64 t3 = ktime_get_real_ns();
	KTEST_EXPECT_GE(t, s2 - s1, (u32)((t2 >> 6) - (t1 >> 6)));
	KTEST_EXPECT_LE(t, s2 - s1, (u32)((t3 >> 6) - (t0 >> 6)));
	u32 swapped = secure_tcp_sequence_number(v4_b, v4_a, htons(2), htons(1));
	u64 t4 = ktime_get_real_ns();
	KTEST_EXPECT_GT(t, swapped - s2, (u32)((t4 >> 6) - (t2 >> 6)));
}

// DCCP numbers: two hash words plus nanoseconds, kept to 48 bits.
static void dccp_numbers_are_48_bits(struct ktest *t)
{
	for (int v6 = 0; v6 < 2; v6++) {
		u32 lo, hi;
		u64 t0 = ktime_get_real_ns(), seq;

		if (v6) {
			seq = secure_dccpv6_sequence_number(v6_a, v6_b, htons(5), htons(6));
			lo = v6_hash(v6_a, v6_b,
				     ((u32)(__force u16)htons(5) << 16) + (__force u16)htons(6), &hi);
		} else {
			u32 state[4] = { (__force u32)v4_a, (__force u32)v4_b,
					 ((u32)(__force u16)htons(5) << 16) + (__force u16)htons(6),
					 net_secret[15] }, hash[4];
			seq = secure_dccp_sequence_number(v4_a, v4_b, htons(5), htons(6));
			memcpy(hash, state, sizeof(hash));
			md5_transform(hash, net_secret);
			lo = hash[0];
			hi = hash[1];
		}
		u64 t1 = ktime_get_real_ns();
		const u64 mask = (1ULL << 48) - 1;
		u64 base = lo | ((u64)hi << 32);
		KTEST_EXPECT_LE(t, seq, mask);
		KTEST_EXPECT_MSG(t, ((seq - base - t0) & mask) <= t1 - t0,
				 "v6 %d: %llx not hash %llx plus a time in [%llu, %llu]", v6, seq,
				 base, t0, t1);
	}
}

KTEST_SUITE(secure_seq, KTEST_CASE(secret_and_port_offsets),
	    KTEST_CASE(sequence_numbers_follow_the_clock), KTEST_CASE(dccp_numbers_are_48_bits));
