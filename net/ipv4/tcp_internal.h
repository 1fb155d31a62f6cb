// What the parts of TCP offer one another and nothing outside TCP uses: the IPv4 files of TCP,
// its IPv6 twin and their tests include this beside <net/tcp.h>.
#pragma once
#include <net/tcp.h>
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include <norvo/net.h>

extern "C" {
// The columns of a full socket's /proc/net/tcp and tcp6 line that do not depend on the family.
struct tcp_proc_sock_state {
	int timer_active; // 1 retransmission, 2 keepalive, 4 zero-window probe, 0 none
	unsigned long timer_expires; // jiffies
	int rx_queue;
	int last; // a listener's Fast Open queue limit, else the slow-start threshold (-1: unset)
};
void tcp_proc_get_sock_state(struct sock *sk, struct tcp_proc_sock_state *st);
// Clock ticks until a time `delta` jiffies away, 0 once it has passed.
unsigned long tcp_delta_clock(long delta);
}

// ---- MD5 signatures, for both families ---------------------------------------------------------

#define TCP_MD5_DIGEST_LEN 16

// The digest of a segment: the family's pseudo-header (`pseudo`), the TCP header (options and
// checksum aside), the data of `skb` when there is one, then the key. A failure leaves a digest
// of zeroes, which never matches.
template <typename Addr>
static inline int tcp_md5_digest(char *md5_hash, const struct tcp_md5sig_key *key, Addr daddr,
				 Addr saddr, const struct tcphdr *th, int len,
				 const struct sk_buff *skb,
				 int (*pseudo)(struct tcp_md5sig_pool *hp, Addr daddr, Addr saddr,
					       int nbytes))
{
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();

	if (!hp)
		goto clear_hash_noput;
	if (crypto_hash_init(&hp->md5_desc))
		goto clear_hash;
	if (pseudo(hp, daddr, saddr, len))
		goto clear_hash;
	if (tcp_md5_hash_header(hp, th))
		goto clear_hash;
	if (skb && tcp_md5_hash_skb_data(hp, skb, th->doff << 2))
		goto clear_hash;
	if (tcp_md5_hash_key(hp, key))
		goto clear_hash;
	if (crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash))
		goto clear_hash;
	local_bh_enable();
	return 0;

clear_hash:
	local_bh_enable();
clear_hash_noput:
	memset(md5_hash, 0, TCP_MD5_DIGEST_LEN);
	return 1;
}

// Whether a received segment is refused for its MD5 option, given the key the socket expects
// of the segment's source (null: none). The digest uses the packet's own addresses, computed by
// the family's `hash_skb`; `report(genhash)` names a digest that failed or did not match (rate
// limited).
template <typename Report>
static inline bool tcp_md5_inbound_refused(struct sock *sk, const struct sk_buff *skb,
					   const struct tcp_md5sig_key *hash_expected,
					   int (*hash_skb)(char *md5_hash,
							   const struct tcp_md5sig_key *key,
							   const struct sock *sk,
							   const struct sk_buff *skb),
					   Report report)
{
	const u8 *hash_location = tcp_parse_md5sig_option(tcp_hdr(skb));
	u8 newhash[TCP_MD5_DIGEST_LEN];
	int genhash;

	if (!hash_expected && !hash_location)
		return false;
	if (hash_expected && !hash_location) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPMD5NOTFOUND);
		return true;
	}
	if (!hash_expected && hash_location) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPMD5UNEXPECTED);
		return true;
	}

	// A listener's own addresses are wildcards: the segment's are taken.
	genhash = hash_skb((char *)newhash, hash_expected, nullptr, skb);
	if (genhash || memcmp(hash_location, newhash, TCP_MD5_DIGEST_LEN) != 0) {
		if (net_ratelimit())
			report(genhash);
		return true;
	}
	return false;
}
