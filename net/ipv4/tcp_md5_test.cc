// TCP MD5 signatures: the digest over pseudo-header, header, payload and key (known answers
// and the byte layout redone with the crypto layer's md5), the walk over linear data, page
// fragments and fragment lists, a socket's key table and its socket option, the receive rule
// with its counters, signed replies without a socket, and signed connections over loopback.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/inet_common.h>
#include <net/snmp.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/scatterlist.h>
#include <norvo/ktest_log.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/fcntl.h>
#include <norvo/preempt.h>
#include <norvo/rculist.h>
#include "icmp_fixture.h"
#include "lo_fixture.h"
#include "../core/ratelimit_fixture.h"

#define MT_KEY "secret"
#define MT_KEYLEN 6

// ---- reference digest ---------------------------------------------------------------------

// The digest as the signature option defines it, laid out in one buffer: pseudo-header
// (source, destination, zero, protocol, segment length), the fixed 20-byte header with its
// checksum zeroed, the payload after the full header, the key.
static bool mt_ref_digest(__be32 saddr, __be32 daddr, const u8 *seg, int hdrlen, int seglen,
			  int pseudo_len, const u8 *key, int keylen, u8 *out)
{
	int payload = seglen - hdrlen;
	int len = 12 + 20 + payload + keylen;
	u8 *buf = (u8 *)kmalloc((size_t)len, GFP_KERNEL);
	struct crypto_hash *md5 = crypto_alloc_hash("md5", 0, 0);
	bool ok = false;

	if (buf && !IS_ERR(md5)) {
		struct hash_desc d = { md5, 0 };
		struct scatterlist sg;

		memcpy(buf, &saddr, 4);
		memcpy(buf + 4, &daddr, 4);
		buf[8] = 0;
		buf[9] = IPPROTO_TCP;
		buf[10] = (u8)(pseudo_len >> 8);
		buf[11] = (u8)pseudo_len;
		memcpy(buf + 12, seg, 20);
		buf[12 + 16] = buf[12 + 17] = 0;
		memcpy(buf + 32, seg + hdrlen, (size_t)payload);
		memcpy(buf + 32 + payload, key, (size_t)keylen);
		sg_init_one(&sg, buf, (unsigned int)len);
		ok = crypto_hash_digest(&d, &sg, (unsigned int)len, out) == 0;
	}
	if (!IS_ERR(md5))
		crypto_free_hash(md5);
	kfree(buf);
	return ok;
}

// ---- segments -----------------------------------------------------------------------------

struct mt_seg {
	__be32 saddr, daddr;
	u16 sport, dport;
	u32 seq, ack_seq;
	u8 flags;
	int payload;
	const char *sign_key; // null: no signature option
	bool bad_sig;
	int extra_opt; // bytes of NOP options before the signature
};

static void mt_fill_header(u8 *buf, const struct mt_seg *s, int doff)
{
	struct tcphdr *th = (struct tcphdr *)buf;

	th->source = htons(s->sport);
	th->dest = htons(s->dport);
	th->seq = htonl(s->seq);
	th->ack_seq = htonl(s->ack_seq);
	th->doff = (u16)doff;
	buf[13] = s->flags;
	th->window = htons(8192);
}

// The segment as bytes, signed over its final contents and checksummed.
static int mt_build(const struct mt_seg *s, u8 *buf)
{
	int optlen = s->extra_opt + (s->sign_key ? TCPOLEN_MD5SIG_ALIGNED : 0);
	int hlen = 20 + optlen;
	int len = hlen + s->payload;
	struct tcphdr *th = (struct tcphdr *)buf;

	memset(buf, 0, (size_t)len);
	mt_fill_header(buf, s, hlen / 4);
	memset(buf + 20, TCPOPT_NOP, (size_t)s->extra_opt);
	for (int i = 0; i < s->payload; i++)
		buf[hlen + i] = (u8)(i * 7 + 3);
	if (s->sign_key) {
		u8 *opt = buf + 20 + s->extra_opt;

		opt[0] = TCPOPT_NOP;
		opt[1] = TCPOPT_NOP;
		opt[2] = TCPOPT_MD5SIG;
		opt[3] = TCPOLEN_MD5SIG;
		mt_ref_digest(s->saddr, s->daddr, buf, hlen, len, len, (const u8 *)s->sign_key,
			      (int)strlen(s->sign_key), opt + 4);
		if (s->bad_sig)
			opt[4] ^= 0x80;
	}
	th->check = csum_tcpudp_magic(s->saddr, s->daddr, (u32)len, IPPROTO_TCP,
				      csum_partial(buf, len, 0));
	return len;
}

// A linear received segment: IP header behind, data at the TCP header. No route.
static struct sk_buff *mt_skb(const struct mt_seg *s)
{
	u8 *buf = (u8 *)kmalloc(60 + (size_t)s->payload, GFP_KERNEL);
	int len = buf ? mt_build(s, buf) : 0;
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr) + (unsigned)len,
					GFP_KERNEL);
	struct iphdr *iph;

	if (!skb || !buf) {
		kfree(buf);
		kfree_skb(skb);
		return nullptr;
	}
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = s->saddr;
	iph->daddr = s->daddr;
	iph->tot_len = htons((u16)(sizeof(*iph) + (unsigned)len));
	skb_pull(skb, sizeof(*iph));
	skb_reset_transport_header(skb);
	memcpy(skb_put(skb, (unsigned)len), buf, (size_t)len);
	kfree(buf);
	return skb;
}

static unsigned long mt_netmib(struct net *net, int field)
{
	return snmp_fold_field(net->mib.net_statistics, field);
}

static struct tcp_md5sig_key *mt_key(struct tcp_md5sig_key *k, const char *bytes)
{
	memset(k, 0, sizeof(*k));
	k->keylen = (u8)strlen(bytes);
	memcpy(k->key, bytes, k->keylen);
	return k;
}

// ---- digests ------------------------------------------------------------------------------

// Digests worked out off-line from the byte layout: a data segment, and a reply header that
// carries options (they count in the length but are not hashed).
static void digest_known_answers(struct ktest *t)
{
	static const u8 want_seg[16] = { 0xf0, 0xb4, 0xa6, 0x39, 0x63, 0x46, 0x8a, 0xfd,
					 0xef, 0x6c, 0x05, 0x95, 0xf8, 0xd0, 0x2b, 0x10 };
	static const u8 want_hdr[16] = { 0x5a, 0x5f, 0x8a, 0xb6, 0xf7, 0xde, 0x09, 0xe0,
					 0x7c, 0x41, 0x17, 0xa5, 0x8c, 0x8a, 0xce, 0x49 };
	struct tcp_md5sig_key key;
	u8 out[16];

	KTEST_ASSERT(t, tcp_alloc_md5sig_pool());
	mt_key(&key, MT_KEY);

	// 10.0.0.1:1234 -> 10.0.0.2:179, ACK|PSH, "hello"; the checksum field holds junk.
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + 64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->saddr = IP4(10, 0, 0, 1);
	iph->daddr = IP4(10, 0, 0, 2);
	skb_pull(skb, sizeof(*iph));
	skb_reset_transport_header(skb);
	struct tcphdr *th = (struct tcphdr *)skb_put(skb, 20);
	memset(th, 0, 20);
	th->source = htons(1234);
	th->dest = htons(179);
	th->seq = htonl(0x01020304);
	th->ack_seq = htonl(0x05060708);
	th->doff = 5;
	((u8 *)th)[13] = 0x18;
	th->window = htons(0x1000);
	th->check = 0xbeef;
	memcpy(skb_put(skb, 5), "hello", 5);

	memset(out, 0xaa, sizeof(out));
	KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_skb((char *)out, &key, nullptr, skb), 0);
	KTEST_EXPECT_MEMEQ(t, out, want_seg, 16);
	kfree_skb(skb);

	// 10.0.0.2:179 -> 10.0.0.1:1234, RST|ACK, data offset 10 (20 bytes of options).
	u8 hdr[40] = {};
	struct mt_seg s = {};
	s.sport = 179;
	s.dport = 1234;
	s.seq = 0x05060708;
	s.flags = 0x14;
	mt_fill_header(hdr, &s, 10);
	((struct tcphdr *)hdr)->window = 0;
	memset(hdr + 20, 0x55, 20);
	memset(out, 0xaa, sizeof(out));
	KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_hdr((char *)out, &key, IP4(10, 0, 0, 1), IP4(10, 0, 0, 2),
					       (const struct tcphdr *)hdr),
			0);
	KTEST_EXPECT_MEMEQ(t, out, want_hdr, 16);
}

// Segments of every shape hash as the layout says: options are left out but counted in the
// length, the checksum does not matter, payloads of any length follow the fixed header.
static void digest_layout(struct ktest *t)
{
	static const struct {
		int payload, extra_opt;
		const char *key;
	} rows[] = {
		{ 0, 0, "k" },
		{ 1, 0, MT_KEY },
		{ 100, 4, MT_KEY },
		{ 1400, 0, "0123456789012345678901234567890123456789012345678901234567890123456789"
			   "0123456789" },
		{ 63, 12, "a key of a middling length" },
	};
	KTEST_ASSERT(t, tcp_alloc_md5sig_pool());

	for (const auto &r : rows) {
		struct mt_seg s = { IP4(192, 0, 2, 1), IP4(198, 51, 100, 7), 40000, 80, 1, 2,
				    0x10, r.payload, r.key, false, r.extra_opt };
		struct sk_buff *skb = mt_skb(&s);
		struct tcp_md5sig_key key;
		u8 out[16], want[16];

		KTEST_ASSERT(t, skb);
		mt_key(&key, r.key);
		const u8 *seg = skb->data;
		int hlen = tcp_hdr(skb)->doff * 4;
		// The signature option carries the reference digest of the segment as built.
		const u8 *sig = tcp_parse_md5sig_option(tcp_hdr(skb));
		KTEST_ASSERT(t, sig);
		KTEST_ASSERT(t, mt_ref_digest(s.saddr, s.daddr, seg, hlen, (int)skb->len,
					      (int)skb->len, key.key, key.keylen, want));
		KTEST_EXPECT_MEMEQ(t, sig, want, 16);
		KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_skb((char *)out, &key, nullptr, skb), 0);
		KTEST_EXPECT_MSG(t, !memcmp(out, want, 16), "payload %d options %d", r.payload,
				 r.extra_opt);
		// Another checksum and other option bytes leave the digest alone.
		tcp_hdr(skb)->check ^= 0x1234;
		skb->data[20] = TCPOPT_EOL;
		KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_skb((char *)out, &key, nullptr, skb), 0);
		KTEST_EXPECT_MEMEQ(t, out, want, 16);
		kfree_skb(skb);
	}
}

// Given a socket (or request), the digest takes the socket's local and peer addresses, not
// the packet's.
static void digest_socket_addresses(struct ktest *t)
{
	struct socket *sock = nullptr;
	struct mt_seg s = { IP4(10, 1, 1, 1), IP4(10, 2, 2, 2), 5000, 6000, 7, 8, 0x10, 30,
			    nullptr, false, 0 };
	struct tcp_md5sig_key key;
	u8 out[16], want[16];

	KTEST_ASSERT(t, __sock_create(&init_net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock, 1) == 0);
	inet_sk(sock->sk)->inet_rcv_saddr = IP4(172, 16, 0, 1);
	inet_sk(sock->sk)->inet_daddr = IP4(172, 16, 0, 2);
	struct sk_buff *skb = mt_skb(&s);
	KTEST_ASSERT(t, skb);
	mt_key(&key, MT_KEY);
	KTEST_ASSERT(t, mt_ref_digest(IP4(172, 16, 0, 1), IP4(172, 16, 0, 2), skb->data, 20,
				      (int)skb->len, (int)skb->len, key.key, key.keylen, want));
	KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_skb((char *)out, &key, sock->sk, skb), 0);
	KTEST_EXPECT_MEMEQ(t, out, want, 16);
	kfree_skb(skb);
	inet_sk(sock->sk)->inet_rcv_saddr = 0;
	inet_sk(sock->sk)->inet_daddr = 0;
	sock_release(sock);
}

// Payload spread over the linear area, two page fragments and a fragment list (itself with
// a page fragment) hashes as the same bytes in one piece, in that order.
static void digest_walks_fragments(struct ktest *t)
{
	static const int head = 10, f1 = 300, f2 = 4000, list_head = 50, list_frag = 17;
	const int total = head + f1 + f2 + list_head + list_frag;
	struct mt_seg s = { IP4(10, 9, 9, 1), IP4(10, 9, 9, 2), 1, 2, 3, 4, 0x18, head, nullptr,
			    false, 0 };
	struct page *p1 = alloc_page(GFP_KERNEL), *p2 = alloc_page(GFP_KERNEL);
	struct page *p3 = alloc_page(GFP_KERNEL);
	u8 *flat = (u8 *)kmalloc(20 + (size_t)total, GFP_KERNEL);
	struct tcp_md5sig_key key;
	u8 out[16], want[16];

	KTEST_ASSERT(t, p1 && p2 && p3 && flat);
	mt_key(&key, MT_KEY);
	struct sk_buff *skb = mt_skb(&s);
	struct sk_buff *list = alloc_skb((unsigned)list_head, GFP_KERNEL);
	KTEST_ASSERT(t, skb && list);

	// Every byte of the payload differs from its neighbours, so a swap or a skip shows.
	u8 *pay = flat + 20;
	memcpy(flat, skb->data, 20 + (size_t)head);
	for (int i = head; i < total; i++)
		pay[i] = (u8)(i * 13 + i / 256);
	memcpy((u8 *)page_address(p1) + 100, pay + head, (size_t)f1);
	memcpy((u8 *)page_address(p2) + 5, pay + head + f1, (size_t)f2);
	// A member of the list starts at its transport header, as the head does.
	skb_reset_transport_header(list);
	memcpy(skb_put(list, (unsigned)list_head), pay + head + f1 + f2, (size_t)list_head);
	memcpy((u8 *)page_address(p3) + 4000, pay + head + f1 + f2 + list_head,
	       (size_t)list_frag);

	skb_fill_page_desc(skb, 0, p1, 100, f1);
	skb_fill_page_desc(skb, 1, p2, 5, f2);
	skb->len += (unsigned)(f1 + f2);
	skb->data_len += (unsigned)(f1 + f2);
	skb_fill_page_desc(list, 0, p3, 4000, list_frag);
	list->len += (unsigned)list_frag;
	list->data_len += (unsigned)list_frag;
	skb_shinfo(skb)->frag_list = list;
	skb->len += list->len;
	skb->data_len += list->len;

	KTEST_ASSERT(t, mt_ref_digest(s.saddr, s.daddr, flat, 20, 20 + total, 20 + total, key.key,
				      key.keylen, want));
	KTEST_EXPECT_EQ(t, tcp_v4_md5_hash_skb((char *)out, &key, nullptr, skb), 0);
	KTEST_EXPECT_MEMEQ(t, out, want, 16);

	// The payload walk alone, from the whole header on, equals the flat payload.
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
	KTEST_ASSERT(t, hp);
	struct scatterlist sg;
	u8 a[16], b[16];
	KTEST_EXPECT_EQ(t, crypto_hash_init(&hp->md5_desc), 0);
	KTEST_EXPECT_EQ(t, tcp_md5_hash_skb_data(hp, skb, 20), 0);
	KTEST_EXPECT_EQ(t, crypto_hash_final(&hp->md5_desc, a), 0);
	sg_init_one(&sg, pay, (unsigned)total);
	KTEST_EXPECT_EQ(t, crypto_hash_digest(&hp->md5_desc, &sg, (unsigned)total, b), 0);
	local_bh_enable();
	KTEST_EXPECT_MEMEQ(t, a, b, 16);

	kfree_skb(skb); // drops the page references and the list
	kfree(flat);
}

// Two headers that differ in checksum and option bytes hash alike; a change in a hashed field
// does not.
static void digest_header_ignores_checksum_and_options(struct ktest *t)
{
	u8 h1[40] = {}, h2[40] = {};
	struct mt_seg s = { 0, 0, 80, 443, 100, 200, 0x12, 0, nullptr, false, 0 };
	u8 d1[16], d2[16], d3[16];

	KTEST_ASSERT(t, tcp_alloc_md5sig_pool());
	mt_fill_header(h1, &s, 10);
	mt_fill_header(h2, &s, 10);
	((struct tcphdr *)h1)->check = htons(0x1111);
	((struct tcphdr *)h2)->check = htons(0x2222);
	memset(h2 + 20, 0x33, 20);

	const u8 *hdrs[3] = { h1, h2, h1 };
	u8 *outs[3] = { d1, d2, d3 };
	for (int i = 0; i < 3; i++) {
		if (i == 2)
			((struct tcphdr *)h1)->window = htons(1);
		struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
		KTEST_ASSERT(t, hp);
		KTEST_EXPECT_EQ(t, crypto_hash_init(&hp->md5_desc), 0);
		KTEST_EXPECT_EQ(t, tcp_md5_hash_header(hp, (const struct tcphdr *)hdrs[i]), 0);
		KTEST_EXPECT_EQ(t, crypto_hash_final(&hp->md5_desc, outs[i]), 0);
		local_bh_enable();
	}
	KTEST_EXPECT_MEMEQ(t, d1, d2, 16);
	KTEST_EXPECT(t, memcmp(d1, d3, 16) != 0);
	// The caller's header keeps its checksum.
	KTEST_EXPECT_EQ(t, ((struct tcphdr *)h1)->check, htons(0x1111));
}

// The context comes with bottom halves off and is this CPU's.
static void pool_bottom_halves(struct ktest *t)
{
	KTEST_ASSERT(t, tcp_alloc_md5sig_pool());
	KTEST_EXPECT(t, !in_softirq());
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
	KTEST_ASSERT(t, hp);
	KTEST_EXPECT(t, in_softirq());
	KTEST_EXPECT(t, hp->md5_desc.tfm != nullptr);
	// Bottom halves off keep the thread on this CPU: a second request gets the same context.
	KTEST_EXPECT(t, hp == tcp_get_md5sig_pool());
	local_bh_enable();
	local_bh_enable();
	KTEST_EXPECT(t, !in_softirq());
}

KTEST_SUITE(tcp_md5_hash, KTEST_CASE(digest_known_answers), KTEST_CASE(digest_layout),
	    KTEST_CASE(digest_socket_addresses), KTEST_CASE(digest_walks_fragments),
	    KTEST_CASE(digest_header_ignores_checksum_and_options), KTEST_CASE(pool_bottom_halves));

// ---- keys and the socket option -----------------------------------------------------------

static struct socket *mt_tcp_socket(struct ktest *t, struct net *net)
{
	struct socket *sock = nullptr;
	int err = __sock_create(net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock, 1);

	KTEST_EXPECT_EQ(t, err, 0);
	return err ? nullptr : sock;
}

static int mt_setkey(struct socket *sock, int optlen, int family, __be32 addr, int keylen,
		     const char *key)
{
	struct tcp_md5sig cmd;
	struct sockaddr_in *sin = (struct sockaddr_in *)&cmd.tcpm_addr;

	memset(&cmd, 0, sizeof(cmd));
	sin->sin_family = (sa_family_t)family;
	sin->sin_addr.s_addr = addr;
	cmd.tcpm_keylen = (u16)keylen;
	if (key)
		memcpy(cmd.tcpm_key, key, strlen(key));
	return kernel_setsockopt(sock, SOL_TCP, TCP_MD5SIG, (char *)&cmd, (unsigned)optlen);
}

static int mt_count_keys(struct sock *sk)
{
	struct tcp_md5sig_info *info = tcp_sk(sk)->md5sig_info;
	struct tcp_md5sig_key *key;
	int n = 0;

	if (!info)
		return 0;
	hlist_for_each_entry(key, &info->head, node)
		n++;
	return n;
}

static void key_table(struct ktest *t)
{
	struct socket *sock = mt_tcp_socket(t, &init_net);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	union tcp_md5_addr a1 = {}, a2 = {}, a6 = {};
	int omem = atomic_read(&sk->sk_omem_alloc);

	a1.a4.s_addr = IP4(10, 0, 0, 1);
	a2.a4.s_addr = IP4(10, 0, 0, 2);
	a6.a6.s6_addr32[0] = IP4(10, 0, 0, 1); // same first four bytes, other family

	KTEST_EXPECT(t, !tcp_md5_do_lookup(sk, &a1, AF_INET));
	KTEST_EXPECT_EQ(t, tcp_md5_do_del(sk, &a1, AF_INET), -ENOENT);
	KTEST_EXPECT_EQ(t, tcp_md5_do_add(sk, &a1, AF_INET, (const u8 *)"one", 3, GFP_KERNEL), 0);
	// The first key turns segmentation offload off for good.
	KTEST_EXPECT_EQ(t, sk->sk_route_nocaps & NETIF_F_GSO_MASK, NETIF_F_GSO_MASK);
	KTEST_EXPECT_EQ(t, tcp_md5_do_add(sk, &a2, AF_INET, (const u8 *)"two!", 4, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc),
			omem + 2 * (int)sizeof(struct tcp_md5sig_key));
	KTEST_EXPECT(t, !tcp_md5_do_lookup(sk, &a6, AF_INET6));

	struct tcp_md5sig_key *k = tcp_md5_do_lookup(sk, &a2, AF_INET);
	KTEST_ASSERT(t, k);
	KTEST_EXPECT_EQ(t, k->keylen, 4);
	KTEST_EXPECT_EQ(t, k->family, AF_INET);
	KTEST_EXPECT_MEMEQ(t, k->key, "two!", 4);

	// A second key for an address replaces the first in place.
	KTEST_EXPECT_EQ(t, tcp_md5_do_add(sk, &a1, AF_INET, (const u8 *)"uno-bis", 7, GFP_KERNEL),
			0);
	KTEST_EXPECT_EQ(t, mt_count_keys(sk), 2);
	k = tcp_md5_do_lookup(sk, &a1, AF_INET);
	KTEST_ASSERT(t, k);
	KTEST_EXPECT_EQ(t, k->keylen, 7);
	KTEST_EXPECT_MEMEQ(t, k->key, "uno-bis", 7);

	// v4_lookup finds the key of a socket's peer.
	inet_sk(sk)->inet_daddr = a2.a4.s_addr;
	KTEST_EXPECT(t, tcp_v4_md5_lookup(sk, sk) == tcp_md5_do_lookup(sk, &a2, AF_INET));
	inet_sk(sk)->inet_daddr = 0;

	KTEST_EXPECT_EQ(t, tcp_md5_do_del(sk, &a1, AF_INET), 0);
	KTEST_EXPECT_EQ(t, tcp_md5_do_del(sk, &a1, AF_INET), -ENOENT);
	KTEST_EXPECT(t, tcp_md5_do_lookup(sk, &a2, AF_INET) != nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc),
			omem + (int)sizeof(struct tcp_md5sig_key));
	// The remaining key goes with the socket.
	sock_release(sock);
}

static void sockopt_rules(struct ktest *t)
{
	static const char key80[] =
		"01234567890123456789012345678901234567890123456789012345678901234567890123456789";
	static const struct {
		const char *what;
		int optlen, family;
		__be32 addr;
		int keylen;
		int want;
		int keys_after;
	} rows[] = {
		{ "80-byte key", 216, AF_INET, IP4(10, 0, 0, 1), 80, 0, 1 },
		{ "81-byte key", 216, AF_INET, IP4(10, 0, 0, 2), 81, -EINVAL, 1 },
		{ "short record", 215, AF_INET, IP4(10, 0, 0, 2), 10, -EINVAL, 1 },
		{ "IPv6 address", 216, AF_INET6, IP4(10, 0, 0, 2), 10, -EINVAL, 1 },
		{ "longer record", 300, AF_INET, IP4(10, 0, 0, 3), 1, 0, 2 },
		{ "same address again", 216, AF_INET, IP4(10, 0, 0, 3), 5, 0, 2 },
		{ "delete unknown", 216, AF_INET, IP4(10, 0, 0, 4), 0, -ENOENT, 2 },
		{ "delete", 216, AF_INET, IP4(10, 0, 0, 1), 0, 0, 1 },
	};
	static char big[300];
	struct socket *sock = mt_tcp_socket(t, &init_net);
	KTEST_ASSERT(t, sock);

	for (const auto &r : rows) {
		int err;

		if (r.optlen > (int)sizeof(struct tcp_md5sig)) {
			struct tcp_md5sig *cmd = (struct tcp_md5sig *)big;
			struct sockaddr_in *sin = (struct sockaddr_in *)&cmd->tcpm_addr;

			memset(big, 0x7e, sizeof(big));
			memset(cmd, 0, sizeof(*cmd));
			sin->sin_family = (sa_family_t)r.family;
			sin->sin_addr.s_addr = r.addr;
			cmd->tcpm_keylen = (u16)r.keylen;
			memcpy(cmd->tcpm_key, key80, (size_t)r.keylen);
			err = kernel_setsockopt(sock, SOL_TCP, TCP_MD5SIG, big, (unsigned)r.optlen);
		} else {
			err = mt_setkey(sock, r.optlen, r.family, r.addr, r.keylen, r.keylen ? key80 : nullptr);
		}
		KTEST_EXPECT_MSG(t, err == r.want, "%s: %d", r.what, err);
		KTEST_EXPECT_MSG(t, mt_count_keys(sock->sk) == r.keys_after, "%s: %d keys", r.what,
				 mt_count_keys(sock->sk));
	}
	union tcp_md5_addr a = {};
	a.a4.s_addr = IP4(10, 0, 0, 3);
	struct tcp_md5sig_key *k = tcp_md5_do_lookup(sock->sk, &a, AF_INET);
	KTEST_ASSERT(t, k);
	KTEST_EXPECT_EQ(t, k->keylen, 5);
	KTEST_EXPECT_MEMEQ(t, k->key, key80, 5);

	// A record the user accessors cannot read.
	KTEST_EXPECT_EQ(t, tcp_v4_parse_md5_keys(sock->sk, (char __user *)nullptr, 216), -EFAULT);
	sock_release(sock);
}

KTEST_SUITE(tcp_md5_keys, KTEST_CASE(key_table), KTEST_CASE(sockopt_rules));

// ---- receive rule and replies without a socket --------------------------------------------

#define MT_PORT 5179
#define MT_PEER2 IP4(10, 77, 0, 3) // a peer without a key

static struct socket *mt_listener(struct ktest *t, struct net *net, __be32 addr, u16 port)
{
	struct socket *sock = mt_tcp_socket(t, net);
	struct sockaddr_in sin = {};

	if (!sock)
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(port);
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(sock, 4), 0);
	return sock;
}

// The four answers of the receive rule, with their counters and the log line of a mismatch.
static void inbound_rule(struct ktest *t)
{
	static const struct {
		const char *what;
		__be32 saddr;
		const char *sign_key;
		bool bad_sig;
		bool drop;
		int notfound, unexpected, logged;
	} rows[] = {
		{ "unsigned, no key", MT_PEER2, nullptr, false, false, 0, 0, 0 },
		{ "signed with the key", ICMPNS_PEER, MT_KEY, false, false, 0, 0, 0 },
		{ "key, no signature", ICMPNS_PEER, nullptr, false, true, 1, 0, 0 },
		{ "signature, no key", MT_PEER2, MT_KEY, false, true, 0, 1, 0 },
		{ "wrong signature", ICMPNS_PEER, MT_KEY, true, true, 0, 0, 1 },
		{ "other key", ICMPNS_PEER, "secreT", false, true, 0, 0, 1 },
	};
	struct icmpns ns;
	struct ktest_log log;
	net_ratelimit_lift lift;

	if (!icmpns_start(t, &ns))
		goto out;
	{
		struct socket *ls = mt_listener(t, ns.net, ICMPNS_LOCAL, MT_PORT);
		KTEST_ASSERT(t, ls);
		KTEST_EXPECT_EQ(t, mt_setkey(ls, 216, AF_INET, ICMPNS_PEER, MT_KEYLEN, MT_KEY), 0);

		for (const auto &r : rows) {
			struct mt_seg s = { r.saddr, ICMPNS_LOCAL, 40000, MT_PORT, 1000, 0,
					    TCPHDR_SYN, 0, r.sign_key, r.bad_sig, 0 };
			struct sk_buff *skb = mt_skb(&s);
			unsigned long nf = mt_netmib(ns.net, NORVO_MIB_TCPMD5NOTFOUND);
			unsigned long un = mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED);

			KTEST_ASSERT(t, skb);
			ktest_log_start(&log);
			local_bh_disable();
			rcu_read_lock();
			bool drop = tcp_v4_inbound_md5_hash(ls->sk, skb);
			rcu_read_unlock();
			local_bh_enable();
			kfree_skb(skb);
			KTEST_EXPECT_MSG(t, drop == r.drop, "%s: drop %d", r.what, drop);
			KTEST_EXPECT_MSG(t, mt_netmib(ns.net, NORVO_MIB_TCPMD5NOTFOUND) - nf ==
						    (unsigned long)r.notfound,
					 "%s: not found", r.what);
			KTEST_EXPECT_MSG(t, mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED) - un ==
						    (unsigned long)r.unexpected,
					 "%s: unexpected", r.what);
			int n = ktest_log_count(&log, "TCP: MD5 Hash failed for (10.77.0.2, 40000)->"
						      "(10.77.0.1, 5179)");
			KTEST_EXPECT_MSG(t, n == r.logged, "%s: logged %d", r.what, n);
		}
		sock_release(ls);
	}
out:
	icmpns_stop(&ns);
}

// Hands a built segment to TCP's receive entry as IP local delivery would.
static bool mt_deliver(struct icmpns *ns, const struct mt_seg *s)
{
	u8 buf[128]; // header with options and a small payload
	int len = mt_build(s, buf);
	struct icmpns_pkt p = { s->saddr, s->daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf, len };

	return icmpns_deliver(ns, &p, tcp_v4_rcv);
}

// Checks a caught TCP reply's signature against the key; returns its header or null.
static const struct tcphdr *mt_caught(struct ktest *t, struct sk_buff *c, const char *key,
				      bool *signed_ok)
{
	const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
	int ihl = iph->ihl * 4;
	int len = ntohs(iph->tot_len) - ihl;
	const u8 *seg = (const u8 *)iph + ihl;
	const struct tcphdr *th = (const struct tcphdr *)seg;
	u8 want[16];

	*signed_ok = false;
	if (iph->protocol != IPPROTO_TCP)
		return nullptr;
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(iph->saddr, iph->daddr, (u32)len, IPPROTO_TCP,
					     csum_partial(seg, len, 0)),
			0);
	const u8 *sig = tcp_parse_md5sig_option(th);
	if (sig && key &&
	    mt_ref_digest(iph->saddr, iph->daddr, seg, th->doff * 4, len, len, (const u8 *)key,
			  (int)strlen(key), want))
		*signed_ok = !memcmp(sig, want, 16);
	return th;
}

// A signed SYN from a peer with a key is answered with a signed SYN-ACK, and the request's
// ACKs are signed as well; an unsigned SYN from the same peer is dropped unanswered and counted.
static void listener_answers_signed_syn(struct ktest *t)
{
	struct icmpns ns;

	if (!icmpns_start(t, &ns))
		goto out;
	{
		struct socket *ls = mt_listener(t, ns.net, ICMPNS_LOCAL, MT_PORT);
		KTEST_ASSERT(t, ls);
		KTEST_EXPECT_EQ(t, mt_setkey(ls, 216, AF_INET, ICMPNS_PEER, MT_KEYLEN, MT_KEY), 0);
		icmpns_count(&ns);

		struct mt_seg syn = { ICMPNS_PEER, ICMPNS_LOCAL, 40001, MT_PORT, 7000, 0, TCPHDR_SYN,
				      0, MT_KEY, false, 0 };
		KTEST_ASSERT(t, mt_deliver(&ns, &syn));
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		bool ok;
		const struct tcphdr *th = mt_caught(t, c, MT_KEY, &ok);
		KTEST_ASSERT(t, th);
		KTEST_EXPECT(t, th->syn && th->ack);
		KTEST_EXPECT_EQ(t, ntohl(th->ack_seq), 7001u);
		KTEST_EXPECT_MSG(t, ok, "SYN-ACK signature");
		u32 isn = ntohl(th->seq);
		kfree_skb(c);
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);

		// A signed segment outside the request's window draws the request's bare ACK, which
		// is signed too (a reply without a full socket).
		struct mt_seg oow = { ICMPNS_PEER, ICMPNS_LOCAL, 40001, MT_PORT, 7001 + 1000000,
				      isn + 1, TCPHDR_ACK, 0, MT_KEY, false, 0 };
		KTEST_ASSERT(t, mt_deliver(&ns, &oow));
		c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		th = mt_caught(t, c, MT_KEY, &ok);
		KTEST_ASSERT(t, th);
		KTEST_EXPECT(t, th->ack && !th->syn && !th->rst);
		KTEST_EXPECT_EQ(t, ntohl(th->seq), isn + 1);
		KTEST_EXPECT_EQ(t, ntohl(th->ack_seq), 7001u);
		KTEST_EXPECT_EQ(t, th->doff, 10);
		KTEST_EXPECT_MSG(t, ok, "request ACK signature");
		kfree_skb(c);
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);

		unsigned long nf = mt_netmib(ns.net, NORVO_MIB_TCPMD5NOTFOUND);
		syn.sign_key = nullptr;
		syn.sport = 40002;
		KTEST_ASSERT(t, mt_deliver(&ns, &syn));
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
		KTEST_EXPECT_EQ(t, mt_netmib(ns.net, NORVO_MIB_TCPMD5NOTFOUND) - nf, 1ul);
		sock_release(ls);
	}
out:
	icmpns_stop(&ns);
}

// A reset for a signed segment without a socket is signed with the key of the listener that
// serves the segment's destination port, and only when the segment's signature verifies.
static void stray_signed_segment_reset(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 listen_port; // 0: no listener
		const char *listener_key; // null: the listener has no key for the peer
		const char *sign_key;
		bool bad_sig;
		bool reset;
		bool reset_signed;
	} rows[] = {
		{ "listener with the key", MT_PORT, MT_KEY, MT_KEY, false, true, true },
		{ "bad signature", MT_PORT, MT_KEY, MT_KEY, true, false, false },
		{ "listener without a key", MT_PORT, nullptr, MT_KEY, false, false, false },
		{ "listener on the source port only", 40003, MT_KEY, MT_KEY, false, false, false },
		{ "no listener", 0, nullptr, MT_KEY, false, false, false },
		{ "unsigned segment", 0, nullptr, nullptr, false, true, false },
	};
	struct icmpns ns;

	if (!icmpns_start(t, &ns))
		goto out;
	for (const auto &r : rows) {
		struct socket *ls = nullptr;

		if (r.listen_port) {
			ls = mt_listener(t, ns.net, ICMPNS_LOCAL, r.listen_port);
			KTEST_ASSERT(t, ls);
			if (r.listener_key)
				KTEST_EXPECT_EQ(t, mt_setkey(ls, 216, AF_INET, ICMPNS_PEER,
							     (int)strlen(r.listener_key),
							     r.listener_key),
						0);
		}
		icmpns_count(&ns);

		struct mt_seg s = { ICMPNS_PEER, ICMPNS_LOCAL, 40003, MT_PORT, 500, 9000, TCPHDR_ACK,
				    3, r.sign_key, r.bad_sig, 0 };
		u8 buf[256];
		int len = mt_build(&s, buf);
		struct icmpns_pkt p = { s.saddr, s.daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf, len };

		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = icmpns_rx(&ns, &p);
		if (skb) {
			skb_pull(skb, ip_hdr(skb)->ihl * 4);
			skb_reset_transport_header(skb);
			tcp_v4_send_reset(nullptr, skb);
			kfree_skb(skb);
		}
		rcu_read_unlock();
		local_bh_enable();
		KTEST_EXPECT(t, skb != nullptr);

		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, (c != nullptr) == r.reset, "%s: reset %d", r.what, c != nullptr);
		if (c) {
			bool ok;
			const struct tcphdr *th = mt_caught(t, c, MT_KEY, &ok);
			KTEST_EXPECT(t, th && th->rst);
			if (th) {
				KTEST_EXPECT_EQ(t, ntohl(th->seq), 9000u);
				KTEST_EXPECT_EQ(t, th->doff, r.reset_signed ? 10 : 5);
			}
			KTEST_EXPECT_MSG(t, ok == r.reset_signed, "%s: signed %d", r.what, ok);
			kfree_skb(c);
		}
		if (ls)
			sock_release(ls);
	}
out:
	icmpns_stop(&ns);
}

// A received segment whose options are the given bytes (a multiple of 4), without payload.
static struct sk_buff *mt_skb_opts(__be32 saddr, __be32 daddr, const u8 *opts, int optlen)
{
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr) + 60, GFP_KERNEL);
	struct mt_seg s = { saddr, daddr, 40000, MT_PORT, 1000, 0, TCPHDR_ACK, 0, nullptr, false,
			    0 };
	struct iphdr *iph;
	u8 *th;

	if (!skb)
		return nullptr;
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons((u16)(sizeof(*iph) + 20 + (unsigned)optlen));
	skb_pull(skb, sizeof(*iph));
	skb_reset_transport_header(skb);
	th = (u8 *)skb_put(skb, 20 + (unsigned)optlen);
	memset(th, 0, 20);
	mt_fill_header(th, &s, (20 + optlen) / 4);
	memcpy(th + 20, opts, (size_t)optlen);
	return skb;
}

// The receive rule's short cut for headers that cannot hold the option, on a socket without
// keys: a signature anywhere in the options is still found and refused, whatever surrounds
// it, and the layouts the short cut passes really hold none. The segment entry makes the same
// short cut in line: each layout goes through it too.
static void inbound_option_layouts(struct ktest *t)
{
#define MT_TS 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2 // the aligned timestamp
#define MT_SIG 1, 1, 19, 18, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, \
	       0xab, 0xab, 0xab, 0xab, 0xab
	static const struct {
		const char *what;
		u8 opts[40];
		int optlen;
		bool sig; // the option parser finds a signature
	} rows[] = {
		{ "no options", {}, 0, false },
		{ "aligned timestamp", { MT_TS }, 12, false },
		{ "timestamp not behind two no-ops", { 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1 }, 12, false },
		{ "MSS and no-ops", { 2, 4, 5, 0xb4, 1, 1, 1, 1, 1, 1, 1, 1 }, 12, false },
		{ "signature alone", { MT_SIG }, 20, true },
		{ "timestamp and signature", { MT_TS, MT_SIG }, 32, true },
		{ "signature behind no-ops", { 1, 1, 1, 1, MT_SIG }, 24, true },
		{ "end of options before a signature", { 0, 0, 0, 0, MT_SIG }, 24, false },
		{ "handshake: MSS, SACK permitted, timestamp, window scale",
		  { 2, 4, 0xff, 0xd7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7 }, 20, false },
		{ "MSS then a signature", { 2, 4, 5, 0xb4, MT_SIG }, 24, true },
		{ "short option of another kind then a signature", { 3, 4, 5, 0xb4, MT_SIG }, 24,
		  true },
	};
#undef MT_TS
#undef MT_SIG
	struct icmpns ns;

	if (!icmpns_start(t, &ns))
		goto out;
	{
		struct socket *ls = mt_listener(t, ns.net, ICMPNS_LOCAL, MT_PORT);
		KTEST_ASSERT(t, ls);

		for (const auto &r : rows) {
			struct sk_buff *skb = mt_skb_opts(MT_PEER2, ICMPNS_LOCAL, r.opts, r.optlen);
			unsigned long un = mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED);

			KTEST_ASSERT(t, skb);
			const struct tcphdr *th = tcp_hdr(skb);
			KTEST_EXPECT_MSG(t, (tcp_parse_md5sig_option(th) != nullptr) == r.sig,
					 "%s: parser", r.what);
			KTEST_EXPECT_MSG(t, !r.sig || tcp_options_may_hold_md5(th), "%s: passed over",
					 r.what);
			local_bh_disable();
			rcu_read_lock();
			bool drop = tcp_v4_inbound_md5_hash(ls->sk, skb);
			rcu_read_unlock();
			local_bh_enable();
			kfree_skb(skb);
			KTEST_EXPECT_MSG(t, drop == r.sig, "%s: drop %d", r.what, drop);
			KTEST_EXPECT_MSG(t, mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED) - un ==
						    (unsigned long)r.sig,
					 "%s: unexpected", r.what);

			u8 buf[60];
			int len = 20 + r.optlen;
			struct mt_seg s = { MT_PEER2, ICMPNS_LOCAL, 40000, MT_PORT, 1000, 0,
					    TCPHDR_ACK, 0, nullptr, false, 0 };
			memset(buf, 0, sizeof(buf));
			mt_fill_header(buf, &s, len / 4);
			memcpy(buf + 20, r.opts, (size_t)r.optlen);
			((struct tcphdr *)buf)->check =
				csum_tcpudp_magic(MT_PEER2, ICMPNS_LOCAL, (u32)len, IPPROTO_TCP,
						  csum_partial(buf, len, 0));
			struct icmpns_pkt p = { MT_PEER2, ICMPNS_LOCAL, IPPROTO_TCP, 0, 0,
						PACKET_HOST, buf, len };
			un = mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED);
			KTEST_EXPECT(t, icmpns_deliver(&ns, &p, tcp_v4_rcv));
			KTEST_EXPECT_MSG(t, mt_netmib(ns.net, NORVO_MIB_TCPMD5UNEXPECTED) - un ==
						    (unsigned long)r.sig,
					 "%s: unexpected at the segment entry", r.what);
			// A segment let through matches no request: its reset is not looked at.
			icmpns_count(&ns);
		}
		sock_release(ls);
	}
out:
	icmpns_stop(&ns);
}

// The count of sockets with a key list, which lets every lookup be skipped while it is zero:
// it follows the list, not the keys, and a socket's release takes its share back.
static void key_sockets_counted(struct ktest *t)
{
	int before = atomic_read(&tcp_md5_sockets);
	struct socket *a = mt_tcp_socket(t, &init_net), *b = mt_tcp_socket(t, &init_net);
	union tcp_md5_addr p1 = {}, p2 = {};

	KTEST_ASSERT(t, a && b);
	p1.a4.s_addr = IP4(10, 77, 1, 1);
	p2.a4.s_addr = IP4(10, 77, 1, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before);
	KTEST_EXPECT_EQ(t, mt_setkey(a, 216, AF_INET, p1.a4.s_addr, MT_KEYLEN, MT_KEY), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before + 1);
	KTEST_EXPECT(t, tcp_md5_keys_in_use());
	KTEST_EXPECT(t, tcp_md5_do_lookup(a->sk, &p1, AF_INET) != nullptr);
	KTEST_EXPECT(t, tcp_md5_do_lookup(b->sk, &p1, AF_INET) == nullptr);
	KTEST_EXPECT_EQ(t, mt_setkey(a, 216, AF_INET, p2.a4.s_addr, MT_KEYLEN, MT_KEY), 0);
	KTEST_EXPECT_EQ(t, mt_setkey(b, 216, AF_INET, p2.a4.s_addr, MT_KEYLEN, MT_KEY), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before + 2);
	// Deleting every key keeps the (empty) list.
	KTEST_EXPECT_EQ(t, mt_setkey(b, 216, AF_INET, p2.a4.s_addr, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before + 2);
	KTEST_EXPECT(t, tcp_md5_do_lookup(b->sk, &p2, AF_INET) == nullptr);
	KTEST_EXPECT(t, tcp_md5_do_lookup(a->sk, &p2, AF_INET) != nullptr);
	sock_release(b);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before + 1);
	sock_release(a);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_md5_sockets), before);
}

KTEST_SUITE(tcp_md5_rcv, KTEST_CASE(inbound_rule), KTEST_CASE(listener_answers_signed_syn),
	    KTEST_CASE(stray_signed_segment_reset), KTEST_CASE(inbound_option_layouts),
	    KTEST_CASE(key_sockets_counted));

// ---- signed connections over loopback -----------------------------------------------------

#define MT_LO IP4(127, 0, 0, 1)

// Starts a connect without waiting; the caller watches the state.
static int mt_connect(struct socket *sock, __be32 addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(port);
	return kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK);
}

static bool mt_wait_state(struct sock *sk, int state, unsigned int ms)
{
	for (unsigned int waited = 0; waited < ms; waited += 10) {
		if (sk->sk_state == state)
			return true;
		msleep(10);
	}
	return sk->sk_state == state;
}

// Equal keys on both sides: the connection opens, the child holds the listener's key, data
// flows both ways, and the side that closes first keeps the key in its TIME-WAIT socket.
static void loopback_equal_keys(struct ktest *t)
{
	lo_guard lo;
	struct socket *ls = mt_listener(t, &init_net, MT_LO, MT_PORT + 1);
	struct socket *cs = mt_tcp_socket(t, &init_net);
	struct socket *child = nullptr;
	unsigned long nf = mt_netmib(&init_net, NORVO_MIB_TCPMD5NOTFOUND);
	unsigned long un = mt_netmib(&init_net, NORVO_MIB_TCPMD5UNEXPECTED);

	if (!ls || !cs)
		goto out;
	KTEST_EXPECT_EQ(t, mt_setkey(ls, 216, AF_INET, MT_LO, MT_KEYLEN, MT_KEY), 0);
	KTEST_EXPECT_EQ(t, mt_setkey(cs, 216, AF_INET, MT_LO, MT_KEYLEN, MT_KEY), 0);
	KTEST_EXPECT_EQ(t, mt_connect(cs, MT_LO, MT_PORT + 1), -EINPROGRESS);
	KTEST_EXPECT(t, mt_wait_state(cs->sk, TCP_ESTABLISHED, 2000));
	KTEST_ASSERT(t, kernel_accept(ls, &child, O_NONBLOCK) == 0);
	// The child counts the signature in its header length (a signed SYN has no timestamps).
	KTEST_EXPECT_EQ(t, tcp_sk(child->sk)->tcp_header_len, 20u + TCPOLEN_MD5SIG_ALIGNED);
	{
		union tcp_md5_addr a = {};
		a.a4.s_addr = MT_LO;
		struct tcp_md5sig_key *k = tcp_md5_do_lookup(child->sk, &a, AF_INET);
		KTEST_ASSERT(t, k);
		KTEST_EXPECT_EQ(t, k->keylen, MT_KEYLEN);
		KTEST_EXPECT_MEMEQ(t, k->key, MT_KEY, MT_KEYLEN);
		KTEST_EXPECT(t, k != tcp_md5_do_lookup(ls->sk, &a, AF_INET));
	}

	{
		static char out[3000], in[3000];
		struct msghdr msg = {};
		struct kvec v = { out, sizeof(out) };
		int got = 0;

		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = (char)(i * 31);
		KTEST_EXPECT_EQ(t, kernel_sendmsg(cs, &msg, &v, 1, sizeof(out)), (int)sizeof(out));
		while (got < (int)sizeof(in)) {
			struct msghdr m = {};
			struct kvec iv = { in + got, sizeof(in) - (size_t)got };
			int n = kernel_recvmsg(child, &m, &iv, 1, iv.iov_len, 0);
			if (n <= 0)
				break;
			got += n;
		}
		KTEST_EXPECT_EQ(t, got, (int)sizeof(in));
		KTEST_EXPECT_MEMEQ(t, in, out, sizeof(in));

		struct kvec back = { (void *)"pong", 4 };
		struct msghdr m2 = {};
		KTEST_EXPECT_EQ(t, kernel_sendmsg(child, &m2, &back, 1, 4), 4);
		struct kvec iv = { in, sizeof(in) };
		struct msghdr m3 = {};
		KTEST_EXPECT_EQ(t, kernel_recvmsg(cs, &m3, &iv, 1, 4, 0), 4);
		KTEST_EXPECT_MEMEQ(t, in, "pong", 4);
	}

	{
		// The client closes first, the child answers: the client ends in TIME-WAIT.
		u16 cport = ntohs(inet_sk(cs->sk)->inet_sport);
		sock_release(cs);
		cs = nullptr;
		msleep(50);
		sock_release(child);
		child = nullptr;
		msleep(100);
		local_bh_disable();
		rcu_read_lock();
		struct sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, MT_LO,
							    htons(MT_PORT + 1), MT_LO, cport, 0);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_ASSERT(t, tw);
		KTEST_EXPECT_EQ(t, tw->sk_state, TCP_TIME_WAIT);
		if (tw->sk_state == TCP_TIME_WAIT) {
			struct tcp_md5sig_key *k = tcp_twsk(tw)->tw_md5_key;
			KTEST_EXPECT(t, k != nullptr);
			if (k) {
				KTEST_EXPECT_EQ(t, k->keylen, MT_KEYLEN);
				KTEST_EXPECT_MEMEQ(t, k->key, MT_KEY, MT_KEYLEN);
			}
			inet_twsk_deschedule(inet_twsk(tw));
			inet_twsk_put(inet_twsk(tw));
		} else {
			sock_gen_put(tw);
		}
	}
	KTEST_EXPECT_EQ(t, mt_netmib(&init_net, NORVO_MIB_TCPMD5NOTFOUND), nf);
	KTEST_EXPECT_EQ(t, mt_netmib(&init_net, NORVO_MIB_TCPMD5UNEXPECTED), un);
out:
	lo_release_pair(ls, cs, child);
}

// A key on one side only, or different keys: the SYN never gets through and the receiving
// side counts why.
static void loopback_key_mismatch(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *listener_key, *client_key;
		int notfound, unexpected;
		bool logged;
	} rows[] = {
		{ "listener only", MT_KEY, nullptr, 1, 0, false },
		{ "client only", nullptr, MT_KEY, 0, 1, false },
		{ "different keys", MT_KEY, "terces", 0, 0, true },
	};
	lo_guard lo;
	u16 port = MT_PORT + 10;
	net_ratelimit_lift lift;

	for (const auto &r : rows) {
		struct socket *ls = mt_listener(t, &init_net, MT_LO, ++port);
		struct socket *cs = mt_tcp_socket(t, &init_net);
		struct ktest_log log;

		if (!ls || !cs) {
			if (ls)
				sock_release(ls);
			if (cs)
				sock_release(cs);
			break;
		}
		if (r.listener_key)
			KTEST_EXPECT_EQ(t, mt_setkey(ls, 216, AF_INET, MT_LO,
						     (int)strlen(r.listener_key), r.listener_key),
					0);
		if (r.client_key)
			KTEST_EXPECT_EQ(t, mt_setkey(cs, 216, AF_INET, MT_LO,
						     (int)strlen(r.client_key), r.client_key),
					0);
		unsigned long nf = mt_netmib(&init_net, NORVO_MIB_TCPMD5NOTFOUND);
		unsigned long un = mt_netmib(&init_net, NORVO_MIB_TCPMD5UNEXPECTED);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, mt_connect(cs, MT_LO, port), -EINPROGRESS);
		// The first SYN is retransmitted only after a second.
		msleep(300);
		KTEST_EXPECT_MSG(t, cs->sk->sk_state == TCP_SYN_SENT, "%s: state %d", r.what,
				 cs->sk->sk_state);
		KTEST_EXPECT_MSG(t, mt_netmib(&init_net, NORVO_MIB_TCPMD5NOTFOUND) - nf ==
					    (unsigned long)r.notfound,
				 "%s: not found moved by %lu", r.what,
				 mt_netmib(&init_net, NORVO_MIB_TCPMD5NOTFOUND) - nf);
		KTEST_EXPECT_MSG(t, mt_netmib(&init_net, NORVO_MIB_TCPMD5UNEXPECTED) - un ==
					    (unsigned long)r.unexpected,
				 "%s: unexpected moved by %lu", r.what,
				 mt_netmib(&init_net, NORVO_MIB_TCPMD5UNEXPECTED) - un);
		int n = ktest_log_count(&log, "TCP: MD5 Hash failed for (127.0.0.1, ");
		KTEST_EXPECT_MSG(t, n == (r.logged ? 1 : 0), "%s: logged %d", r.what, n);
		sock_release(cs);
		sock_release(ls);
	}
}

KTEST_SUITE(tcp_md5_loopback, KTEST_CASE(loopback_equal_keys), KTEST_CASE(loopback_key_mismatch));
