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
#include <asm/cache.h>
#include <norvo/export.h>
#include "secure_seq_internal.h"

u32 net_secret[MD5_MESSAGE_BYTES / 4] ____cacheline_aligned;

static bool net_secret_done;
static struct static_key net_secret_once = STATIC_KEY_INIT_TRUE;

static void net_secret_init(void)
{
	// The key goes off after the first fill, so later calls skip the locked check.
	if (static_key_enabled(&net_secret_once))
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

static void ipv4_hash(u32 *hash, __be32 saddr, __be32 daddr, u32 word2)
{
	net_secret_init();
	hash[0] = (__force u32)saddr;
	hash[1] = (__force u32)daddr;
	hash[2] = word2;
	hash[3] = net_secret[15];
	md5_transform(hash, net_secret);
}

static u32 ports_word(__be16 sport, __be16 dport)
{
	return ((u32)(__force u16)sport << 16) + (__force u16)dport;
}

// Two hash words and the nanosecond clock, cut to the 48 bits of a DCCP sequence number.
static u64 dccp_scale(const u32 *hash)
{
	u64 seq = hash[0] | ((u64)hash[1] << 32);

	seq += ktime_get_real_ns();
	return seq & ((1ULL << 48) - 1);
}

u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv4_hash(hash, saddr, daddr, ports_word(sport, dport));
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL_GPL(secure_tcp_sequence_number);

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	net_secret_init();
	ipv4_hash(hash, saddr, daddr, (__force u16)dport ^ net_secret[14]);
	return hash[0];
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
	u32 hash[MD5_DIGEST_WORDS];

	ipv4_hash(hash, saddr, daddr, ports_word(sport, dport));
	return dccp_scale(hash);
}
EXPORT_SYMBOL(secure_dccp_sequence_number);

u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
				  __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_hash(hash, saddr, daddr, ports_word(sport, dport));
	return dccp_scale(hash);
}
EXPORT_SYMBOL(secure_dccpv6_sequence_number);
