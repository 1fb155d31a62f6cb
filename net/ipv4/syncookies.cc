// SYN cookies: under a SYN flood a listener answers from the sequence number alone and keeps no
// request until the ACK returns.
//
// STAND-IN: TCP's SYN cookies are not built. No cookie is ever issued (the initial sequence number of a
// cookie request is an ordinary one), so no ACK is taken for the return of one.
#include <net/tcp.h>
#include <net/secure_seq.h>
#include <net/ip.h>
#include <norvo/export.h>

u32 cookie_v4_init_sequence(struct sock *, const struct sk_buff *skb, u16 *)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
}

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *)
{
	return sk;
}

u32 cookie_init_timestamp(struct request_sock *)
{
	return tcp_time_stamp;
}
