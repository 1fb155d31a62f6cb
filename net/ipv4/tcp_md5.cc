// TCP MD5 signatures (RFC 2385): per-CPU hashing contexts, the keys a socket holds per peer
// address, the IPv4 digests over a segment or a bare reply header, and the receive-side rule
// that accepts or drops a segment by its signature.
//
// The per-CPU contexts are made once, under tcp_md5sig_mutex, and published by
// tcp_md5sig_pool_populated; a context is used only with bottom halves off, so process and
// softirq context never share one. A socket's keys change under its lock and are read under
// RCU or that lock; a removed key is freed after a grace period.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/mutex.h>
#include <norvo/percpu.h>
#include <norvo/rculist.h>
#include <norvo/scatterlist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/bottom_half.h>
#include <norvo/net.h>


// ---- per-CPU hashing contexts ------------------------------------------------------------

static DEFINE_PER_CPU(struct tcp_md5sig_pool, tcp_md5sig_pool);
static DEFINE_MUTEX(tcp_md5sig_mutex);
static bool tcp_md5sig_pool_populated;

static void __tcp_alloc_md5sig_pool(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct crypto_hash *hash;

		if (per_cpu(tcp_md5sig_pool, cpu).md5_desc.tfm)
			continue;
		// The signing path runs in softirq context: only a synchronous transform will do.
		hash = crypto_alloc_hash("md5", 0, CRYPTO_F_ASYNC);
		if (IS_ERR_OR_NULL(hash))
			return; // the transforms made so far stay for the next attempt
		per_cpu(tcp_md5sig_pool, cpu).md5_desc.tfm = hash;
	}
	// Readers test the flag without the mutex: the transforms must be visible first. Pairs
	// with the acquire in tcp_get_md5sig_pool.
	smp_store_release(&tcp_md5sig_pool_populated, true);
}

bool tcp_alloc_md5sig_pool(void)
{
	if (unlikely(!READ_ONCE(tcp_md5sig_pool_populated))) {
		mutex_lock(&tcp_md5sig_mutex);
		if (!tcp_md5sig_pool_populated)
			__tcp_alloc_md5sig_pool();
		mutex_unlock(&tcp_md5sig_mutex);
	}
	return READ_ONCE(tcp_md5sig_pool_populated);
}
EXPORT_SYMBOL(tcp_alloc_md5sig_pool);

// Returns with bottom halves off when it returns a context; the caller turns them back on.
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
	local_bh_disable();
	if (smp_load_acquire(&tcp_md5sig_pool_populated))
		return this_cpu_ptr(&tcp_md5sig_pool);
	local_bh_enable();
	return nullptr;
}
EXPORT_SYMBOL(tcp_get_md5sig_pool);

// Feeds one buffer in the kernel's direct mapping to the running digest.
static int tcp_md5_hash_buf(struct tcp_md5sig_pool *hp, const void *buf, unsigned int len)
{
	struct scatterlist sg;

	sg_init_one(&sg, buf, len);
	return crypto_hash_update(&hp->md5_desc, &sg, len);
}

int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th)
{
	// The signature covers the fixed header only, with the checksum as zero: the checksum is
	// computed after signing and the options hold the signature itself.
	struct tcphdr hdr = *th;

	hdr.check = 0;
	return tcp_md5_hash_buf(hp, &hdr, sizeof(hdr));
}
EXPORT_SYMBOL(tcp_md5_hash_header);

int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
			  unsigned int header_len)
{
	const struct skb_shared_info *shi = skb_shinfo(skb);
	const unsigned int head_data_len =
		skb_headlen(skb) > header_len ? skb_headlen(skb) - header_len : 0;
	const struct sk_buff *frag_iter;
	struct scatterlist sg;
	unsigned int i;

	if (head_data_len) {
		const u8 *p = skb_transport_header(skb) + header_len;

		sg_init_table(&sg, 1);
		sg_set_page(&sg, virt_to_page(p), head_data_len, offset_in_page(p));
		if (crypto_hash_update(&hp->md5_desc, &sg, head_data_len))
			return 1;
	}
	for (i = 0; i < shi->nr_frags; ++i) {
		const skb_frag_t *f = &shi->frags[i];

		sg_init_table(&sg, 1);
		sg_set_page(&sg, skb_frag_page(f), skb_frag_size(f), f->page_offset);
		if (crypto_hash_update(&hp->md5_desc, &sg, skb_frag_size(f)))
			return 1;
	}
	skb_walk_frags(skb, frag_iter)
		if (tcp_md5_hash_skb_data(hp, frag_iter, 0))
			return 1;
	return 0;
}
EXPORT_SYMBOL(tcp_md5_hash_skb_data);

int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key)
{
	return tcp_md5_hash_buf(hp, key->key, key->keylen);
}
EXPORT_SYMBOL(tcp_md5_hash_key);

// ---- keys -------------------------------------------------------------------------------

// Counted when a socket's key list is made and when it is freed: the list is published only
// after the count goes up and cleared before it goes down, so a count of zero means no socket
// has a key.
atomic_t tcp_md5_sockets = ATOMIC_INIT(0);
EXPORT_SYMBOL(tcp_md5_sockets);

static unsigned int tcp_md5_addr_size(int family)
{
	return family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);
}

static struct tcp_md5sig_info *tcp_md5_info(const struct sock *sk)
{
	return rcu_dereference_check(tcp_sk(sk)->md5sig_info, sock_owned_by_user(sk));
}

// Kept out of line so that the test of the count before it costs no frame.
static noinline struct tcp_md5sig_key *
__tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	struct tcp_md5sig_info *md5sig = tcp_md5_info(sk);
	struct tcp_md5sig_key *key;

	if (!md5sig)
		return nullptr;
	hlist_for_each_entry_rcu(key, &md5sig->head, node) {
		if (key->family != family)
			continue;
		if (!memcmp(&key->addr, addr, tcp_md5_addr_size(family)))
			return key;
	}
	return nullptr;
}

notrace struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
					 int family)
{
	if (!tcp_md5_keys_in_use())
		return nullptr;
	return __tcp_md5_do_lookup(sk, addr, family);
}
EXPORT_SYMBOL(tcp_md5_do_lookup);

notrace struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk)
{
	if (!tcp_md5_keys_in_use())
		return nullptr;
	// Full sockets, requests and TIME-WAIT sockets share the common part that holds the peer.
	return __tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&addr_sk->sk_daddr, AF_INET);
}
EXPORT_SYMBOL(tcp_v4_md5_lookup);

int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey,
		   u8 newkeylen, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_info *md5sig;
	struct tcp_md5sig_key *key;

	key = tcp_md5_do_lookup(sk, addr, family);
	if (key) {
		// Readers may see the new bytes with the old length for a moment; a segment signed
		// across the change fails its check as one signed before it would.
		memcpy(key->key, newkey, newkeylen);
		key->keylen = newkeylen;
		return 0;
	}

	md5sig = tp->md5sig_info;
	if (!md5sig) {
		md5sig = (struct tcp_md5sig_info *)kmalloc(sizeof(*md5sig), gfp);
		if (!md5sig)
			return -ENOMEM;
		// A signed segment cannot be cut by the device after signing.
		sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
		sk->sk_route_caps &= ~(netdev_features_t)NETIF_F_GSO_MASK;
		INIT_HLIST_HEAD(&md5sig->head);
		atomic_inc(&tcp_md5_sockets);
		rcu_assign_pointer(tp->md5sig_info, md5sig);
	}

	key = (struct tcp_md5sig_key *)sock_kmalloc(sk, sizeof(*key), gfp);
	if (!key)
		return -ENOMEM;
	if (!tcp_alloc_md5sig_pool()) {
		sock_kfree_s(sk, key, sizeof(*key));
		return -ENOMEM;
	}

	memset(key, 0, sizeof(*key));
	memcpy(key->key, newkey, newkeylen);
	key->keylen = newkeylen;
	key->family = (u8)family;
	memcpy(&key->addr, addr, tcp_md5_addr_size(family));
	hlist_add_head_rcu(&key->node, &md5sig->head);
	return 0;
}
EXPORT_SYMBOL(tcp_md5_do_add);

int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);

	if (!key)
		return -ENOENT;
	hlist_del_rcu(&key->node);
	atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
	kfree_rcu(key, rcu);
	return 0;
}
EXPORT_SYMBOL(tcp_md5_do_del);

void tcp_clear_md5_list(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_info *md5sig = tp->md5sig_info;
	struct tcp_md5sig_key *key;
	struct hlist_node *n;

	if (!md5sig)
		return;
	hlist_for_each_entry_safe(key, n, &md5sig->head, node) {
		hlist_del_rcu(&key->node);
		atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
		kfree_rcu(key, rcu);
	}
	tp->md5sig_info = nullptr;
	smp_mb__before_atomic();
	atomic_dec(&tcp_md5_sockets);
	kfree_rcu(md5sig, rcu);
}
EXPORT_SYMBOL(tcp_clear_md5_list);

// User memory is the trust boundary: the record is copied whole before any field is read.
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	struct tcp_md5sig cmd;
	const struct sockaddr_in *sin = (const struct sockaddr_in *)&cmd.tcpm_addr;

	if (optlen < (int)sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(&cmd, optval, sizeof(cmd)))
		return -EFAULT;
	if (sin->sin_family != AF_INET)
		return -EINVAL;
	if (!cmd.tcpm_keylen)
		return tcp_md5_do_del(sk, (const union tcp_md5_addr *)&sin->sin_addr.s_addr, AF_INET);
	if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	return tcp_md5_do_add(sk, (const union tcp_md5_addr *)&sin->sin_addr.s_addr, AF_INET,
			      cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
}
EXPORT_SYMBOL(tcp_v4_parse_md5_keys);

// ---- IPv4 digests -----------------------------------------------------------------------

static int tcp_v4_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr,
					int nbytes)
{
	struct tcp4_pseudohdr *bp = &hp->md5_blk.ip4;

	bp->saddr = saddr;
	bp->daddr = daddr;
	bp->pad = 0;
	bp->protocol = IPPROTO_TCP;
	bp->len = htons((u16)nbytes);
	return tcp_md5_hash_buf(hp, bp, sizeof(*bp));
}

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
			__be32 saddr, const struct tcphdr *th)
{
	return tcp_md5_digest(md5_hash, key, daddr, saddr, th, th->doff << 2, nullptr,
			      tcp_v4_md5_hash_pseudoheader);
}
EXPORT_SYMBOL(tcp_v4_md5_hash_hdr);

int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb)
{
	__be32 saddr, daddr;

	if (sk) {
		// Full sockets and requests alike keep their addresses in the common part.
		saddr = sk->sk_rcv_saddr;
		daddr = sk->sk_daddr;
	} else {
		const struct iphdr *iph = ip_hdr(skb);

		saddr = iph->saddr;
		daddr = iph->daddr;
	}
	return tcp_md5_digest(md5_hash, key, daddr, saddr, tcp_hdr(skb), (int)skb->len, skb,
			      tcp_v4_md5_hash_pseudoheader);
}
EXPORT_SYMBOL(tcp_v4_md5_hash_skb);

// ---- receive check ----------------------------------------------------------------------

static noinline bool __tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	return tcp_md5_inbound_refused(
		sk, skb, tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&iph->saddr, AF_INET),
		tcp_v4_md5_hash_skb, [skb](int genhash) {
			const struct iphdr *iph = ip_hdr(skb);
			const struct tcphdr *th = tcp_hdr(skb);

			pr_info("TCP: MD5 Hash failed for (%pI4, %d)->(%pI4, %d)%s\n", &iph->saddr,
				ntohs(th->source), &iph->daddr, ntohs(th->dest),
				genhash ? " tcp_v4_calc_md5_hash failed" : "");
		});
}

notrace bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	// With no key anywhere only a segment that carries the option is refused.
	if (!tcp_md5_keys_in_use() && !tcp_options_may_hold_md5(tcp_hdr(skb)))
		return false;
	return __tcp_v4_inbound_md5_hash(sk, skb);
}
EXPORT_SYMBOL(tcp_v4_inbound_md5_hash);
