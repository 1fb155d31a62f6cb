// TCP MD5 signatures (RFC 2385): per-socket keys by peer address and the digests over segments.
//
// STAND-IN: TCP's MD5 keys and digests are not built. No socket holds a key, so nothing is signed; a
// received segment is dropped only when it carries a signature, as a peer that signs expects
// of a host without its key; setting a key answers that the option is not supported.
#include <net/tcp.h>
#include <norvo/errno.h>
#include <norvo/export.h>

struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *, const union tcp_md5_addr *, int)
{
	return nullptr;
}

struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *, const struct sock *)
{
	return nullptr;
}

int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *, const struct sock *,
			const struct sk_buff *)
{
	memset(md5_hash, 0, 16);
	return 1;
}

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *, __be32, __be32,
			const struct tcphdr *)
{
	memset(md5_hash, 0, 16);
	return 1;
}

int tcp_v4_parse_md5_keys(struct sock *, char __user *, int)
{
	return -ENOPROTOOPT;
}

bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	if (!tcp_parse_md5sig_option(tcp_hdr(skb)))
		return false;
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPMD5UNEXPECTED);
	return true;
}
