// The acceptance test of a segment on a synchronised connection in its common form, in line in
// the state machine, which runs it on every segment of a connection not established; and what
// that form shares with the established path (the usual timestamp's parse, the window test).
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"

static inline u32 tcp_get_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// The layout every timestamping peer uses on established segments: NOP, NOP, timestamp.
static __always_inline bool tcp_parse_aligned_timestamp(struct tcp_sock *tp,
						       const struct tcphdr *th)
{
	const u8 *ptr = (const u8 *)(th + 1);

	if (tcp_get_be32(ptr) != (TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_TIMESTAMP << 8 |
				  TCPOLEN_TIMESTAMP))
		return false;
	u32 tsecr;

	// Each field written once, the echo adjusted before its store and the mark last: in
	// the order of the fields, the two values went through stack slots on every segment.
	tp->rx_opt.rcv_tsval = tcp_get_be32(ptr + 4);
	tsecr = tcp_get_be32(ptr + 8);
	tp->rx_opt.rcv_tsecr = tsecr ? tsecr - tp->tsoffset : 0;
	tp->rx_opt.saw_tstamp = 1;
	return true;
}

// Some byte of the segment is at or after the last window update's left edge, and it starts no
// later than the right edge of the window offered.
static inline bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// tcp_validate_incoming where it takes the segment: no options, or the usual timestamp no older
// than the timestamp test allows for; in the window; neither RST nor SYN. Anything else is the
// full test's, whose parse of the options gives the values parsed here again.
static __always_inline bool tcp_validate_incoming_common(struct sock *sk, struct sk_buff *skb,
							 const struct tcphdr *th, int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (th->doff == sizeof(*th) / 4) {
		tp->rx_opt.saw_tstamp = 0;
	} else if (!tp->rx_opt.tstamp_ok ||
		   th->doff != (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4 ||
		   !tcp_parse_aligned_timestamp(tp, th) ||
		   (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > TCP_PAWS_WINDOW) {
		return tcp_validate_incoming(sk, skb, th, syn_inerr);
	}
	if (likely(tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq) &&
		   !(READ_ONCE(((const u8 *)th)[13]) & (TCPHDR_RST | TCPHDR_SYN))))
		return true;
	return tcp_validate_incoming(sk, skb, th, syn_inerr);
}
