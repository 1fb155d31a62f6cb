// The identifier buckets and the CPUs' memo of their last stream's bucket, for the generator,
// the datagram builders that take a memo hit in line, and the tests.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/ip.h>
#include <norvo/jiffies.h>
#include <norvo/random.h>
#include <norvo/percpu.h>
#include <norvo/byteorder.h>
#include <norvo/compiler.h>
#include <net/net_namespace.h>

#define IP_IDENTS_SZ 2048u

struct ip_ident_bucket {
	atomic_t id;
	u32 stamp32; // low word of jiffies at the bucket's last use
};

// A stream's bucket hash never changes once the seed is drawn, and a CPU tends to send the
// next datagram of the stream it just sent: each CPU keeps the last hash it worked out. The
// senders of one CPU nest (a softirq's reply inside a process's send), so the entry is
// written with interrupts off while `seq` is odd (as it starts, before any entry), and a reader
// that saw `seq` odd or moving hashes afresh instead of trusting what may be half of two entries.
struct ip_ident_memo {
	unsigned int seq;
	__be32 daddr;
	__be32 saddr;
	u32 key;
	u32 hash;
};

extern "C" {
extern struct ip_ident_bucket *ip_idents;
extern u32 ip_idents_hashrnd;
DECLARE_PER_CPU(struct ip_ident_memo, ip_ident_memo);
}

// The stream's next segs identifiers from its bucket: one atomic add, and after an idle gap a
// jump by a random amount below it. Only the caller that moves the stamp adds the jump, so an
// idle gap is paid once.
static __always_inline u32 __ip_idents_reserve(u32 hash, int segs)
{
	struct ip_ident_bucket *bucket = ip_idents + hash % IP_IDENTS_SZ;
	u32 old = READ_ONCE(bucket->stamp32);
	u32 now = (u32)jiffies;
	u32 delta = 0;

	if (old != now && cmpxchg(&bucket->stamp32, old, now) == old)
		delta = prandom_u32_max(now - old);

	return (u32)atomic_add_return(segs + delta, &bucket->id) - segs;
}

// The key a stream's hash mixes in beside its addresses.
static __always_inline u32 ip_ident_key(const struct net *net, const struct iphdr *iph)
{
	return iph->protocol ^ net_hash_mix(net);
}

// The memo's hash when it is this CPU's whole entry for the stream; false when the entry is
// another stream's, is being written or has never been (no entry is written before the seed
// is drawn).
static __always_inline bool ip_ident_memo_hit(__be32 daddr, __be32 saddr, u32 key, u32 *hash)
{
	struct ip_ident_memo *m = raw_cpu_ptr(&ip_ident_memo);
	unsigned int seq = READ_ONCE(m->seq);

	smp_rmb();
	if (likely(!(seq & 1) && m->daddr == daddr && m->saddr == saddr && m->key == key)) {
		*hash = m->hash;
		smp_rmb();
		return likely(READ_ONCE(m->seq) == seq);
	}
	return false;
}
