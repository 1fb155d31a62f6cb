// Acceptance of segments on synchronised connections: what the options of a header mean, the
// timestamp freshness test, the receive window test, resets and SYNs that must not touch the
// connection, and the rate limits on the ACKs that answer rejected segments. Also the receive
// path of an established connection with its header prediction.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_rcvbuf_internal.h"
#include "tcp_validate_internal.h"
#include <net/snmp.h>
#include <net/dst.h>
#include <net/datagram.h>
#include <norvo/timekeeping.h>
#include <norvo/sched.h>
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <norvo/export.h>

static inline u16 tcp_get_be16(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

static void tcp_parse_fastopen_option(int len, const u8 *cookie, bool syn,
				      struct tcp_fastopen_cookie *foc, bool exp_opt)
{
	// Only a SYN may carry a cookie, and cookies come in whole 16-bit units.
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp_opt;
}

// The options a SYN or SYN-ACK negotiates, one handler each: the walk below and the shortcut
// for the usual SYN layout make the same of them. ptr points at the option's data.
static inline void tcp_opt_mss(struct tcp_options_received *opt_rx, const struct tcphdr *th,
			       int estab, const u8 *ptr)
{
	if (th->syn && !estab) {
		u16 in_mss = tcp_get_be16(ptr);

		if (in_mss) {
			if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
				in_mss = opt_rx->user_mss;
			opt_rx->mss_clamp = in_mss;
		}
	}
}

static inline void tcp_opt_wscale(struct tcp_options_received *opt_rx, const struct tcphdr *th,
				  int estab, const u8 *ptr)
{
	if (th->syn && !estab && sysctl_tcp_window_scaling) {
		int snd_wscale = *ptr;

		opt_rx->wscale_ok = 1;
		if (snd_wscale > 14) {
			if (net_ratelimit())
				pr_info("TCP: %s: Illegal window scaling value %d >14 received\n",
					"tcp_parse_options", snd_wscale);
			snd_wscale = 14;
		}
		opt_rx->snd_wscale = snd_wscale;
	}
}

static inline void tcp_opt_timestamp(struct tcp_options_received *opt_rx, int estab,
				     const u8 *ptr)
{
	if ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps)) {
		opt_rx->saw_tstamp = 1;
		opt_rx->rcv_tsval = tcp_get_be32(ptr);
		opt_rx->rcv_tsecr = tcp_get_be32(ptr + 4);
	}
}

static inline void tcp_opt_sack_perm(struct tcp_options_received *opt_rx, const struct tcphdr *th,
				     int estab)
{
	if (th->syn && !estab && sysctl_tcp_sack) {
		opt_rx->sack_ok = 1;
		opt_rx->dsack = 0;
		opt_rx->num_sacks = 0;
	}
}

// tcp_opt_timestamp on a record whose saw_tstamp is not yet cleared: the field is set once.
static inline void tcp_opt_timestamp_first(struct tcp_options_received *opt_rx, int estab,
					   const u8 *ptr)
{
	if (estab ? opt_rx->tstamp_ok : sysctl_tcp_timestamps != 0) {
		opt_rx->saw_tstamp = 1;
		opt_rx->rcv_tsval = tcp_get_be32(ptr);
		opt_rx->rcv_tsecr = tcp_get_be32(ptr + 4);
	} else {
		opt_rx->saw_tstamp = 0;
	}
}

static noinline void tcp_opt_wscale_illegal(int snd_wscale)
{
	if (net_ratelimit())
		pr_info("TCP: %s: Illegal window scaling value %d >14 received\n",
			"tcp_parse_options", snd_wscale);
}

// The usual SYN layout with some of the SACK, timestamp and window-scale switches off; the MSS
// is taken already.
static noinline void tcp_opt_syn_usual_switched(struct tcp_options_received *opt_rx,
						const u8 *ptr, int snd_wscale)
{
	const bool sack = sysctl_tcp_sack, tstamp = sysctl_tcp_timestamps;
	const bool wscale = sysctl_tcp_window_scaling;

	if (sack)
		opt_rx->num_sacks = 0;
	if (tstamp) {
		opt_rx->rcv_tsval = tcp_get_be32(ptr + 8);
		opt_rx->rcv_tsecr = tcp_get_be32(ptr + 12);
	}
	if (wscale && unlikely(snd_wscale > 14)) {
		tcp_opt_wscale_illegal(snd_wscale);
		snd_wscale = 14;
	}

	// The flag fields last and each set whether or not it changes, so that their word is
	// loaded and stored once.
	opt_rx->saw_tstamp = tstamp;
	opt_rx->sack_ok = sack ? 1 : opt_rx->sack_ok;
	opt_rx->dsack = sack ? 0 : opt_rx->dsack;
	opt_rx->wscale_ok = wscale ? 1 : opt_rx->wscale_ok;
	opt_rx->snd_wscale = wscale ? snd_wscale : opt_rx->snd_wscale;
}

// The usual SYN layout on a SYN that negotiates (ptr at the first option): what the four
// handlers above make of it, the SYN and the parse's kind tested once, where each handler
// tested both again and updated the flags' word on its own. Sets saw_tstamp itself.
static __always_inline void tcp_opt_syn_usual(struct tcp_options_received *opt_rx, const u8 *ptr)
{
	u16 in_mss = tcp_get_be16(ptr + 2);
	int snd_wscale = ptr[19];

	if (in_mss) {
		if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
			in_mss = opt_rx->user_mss;
		opt_rx->mss_clamp = in_mss;
	}
	// All three on, as they are by default: the flag fields take constants but for the
	// scale, and their word is loaded and stored once, where the selects below made two of
	// each. The switches are read in the test itself, not kept for the way after it.
	if (likely(sysctl_tcp_sack && sysctl_tcp_timestamps && sysctl_tcp_window_scaling)) {
		if (unlikely(snd_wscale > 14)) {
			tcp_opt_wscale_illegal(snd_wscale);
			snd_wscale = 14;
		}
		opt_rx->num_sacks = 0;
		opt_rx->rcv_tsval = tcp_get_be32(ptr + 8);
		opt_rx->rcv_tsecr = tcp_get_be32(ptr + 12);
		opt_rx->saw_tstamp = 1;
		opt_rx->sack_ok = 1;
		opt_rx->dsack = 0;
		opt_rx->wscale_ok = 1;
		opt_rx->snd_wscale = snd_wscale;
		return;
	}
	tcp_opt_syn_usual_switched(opt_rx, ptr, snd_wscale);
}

// Every layout the shortcuts below do not know. Out of line, the walk's frame and registers
// are its own: the shortcuts take none of them.
static noinline void tcp_parse_options_walk(const struct sk_buff *skb,
					    struct tcp_options_received *opt_rx, int estab,
					    struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	int length = (int)__tcp_hdrlen(th) - (int)sizeof(struct tcphdr);

	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		// A kind byte with no room for its length, or a length that runs past the header,
		// ends the walk: a partial option is never read.
		if (length < 2)
			return;
		opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		switch (opcode) {
		case TCPOPT_MSS:
			if (opsize == TCPOLEN_MSS)
				tcp_opt_mss(opt_rx, th, estab, ptr);
			break;
		case TCPOPT_WINDOW:
			if (opsize == TCPOLEN_WINDOW)
				tcp_opt_wscale(opt_rx, th, estab, ptr);
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == TCPOLEN_TIMESTAMP)
				tcp_opt_timestamp(opt_rx, estab, ptr);
			break;
		case TCPOPT_SACK_PERM:
			if (opsize == TCPOLEN_SACK_PERM)
				tcp_opt_sack_perm(opt_rx, th, estab);
			break;
		case TCPOPT_SACK:
			if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
			break;
		case TCPOPT_MD5SIG:
			// Checked before the options are parsed.
			break;
		case TCPOPT_FASTOPEN:
			tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, th->syn, foc,
						  false);
			break;
		case TCPOPT_EXP:
			if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE &&
			    tcp_get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
				tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2,
							  th->syn, foc, true);
			break;
		}
		ptr += opsize - 2;
		length -= opsize;
	}
}

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	int length = (int)__tcp_hdrlen(th) - (int)sizeof(struct tcphdr);

	// saw_tstamp is set on each way below, not cleared ahead of the tests, which loaded and
	// stored the flags' word once more.
	// The calls out of the shortcuts return here (the empty statements after them) instead of
	// jumping on: a jump would hand the cookie's pointer on in its own stack slot, and so the
	// compiler, no longer sure of that slot, copied the pointer aside on entry on every way.
	// The aligned timestamp alone, as on nearly every segment after the SYNs: what the walk
	// below would make of it, without the walk.
	if (length == TCPOLEN_TSTAMP_ALIGNED &&
	    tcp_get_be32(ptr) == (TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_TIMESTAMP << 8 |
				  TCPOLEN_TIMESTAMP)) {
		tcp_opt_timestamp_first(opt_rx, estab, ptr + 4);
		return;
	}
	// MSS, SACK-permitted with the timestamp, then NOP and the window scale: the SYN and
	// SYN-ACK of nearly every peer that offers all three, taken in the walk's order.
	if (length == TCPOLEN_MSS + TCPOLEN_SACK_PERM + TCPOLEN_TIMESTAMP + 1 + TCPOLEN_WINDOW &&
	    ptr[0] == TCPOPT_MSS && ptr[1] == TCPOLEN_MSS &&
	    tcp_get_be32(ptr + 4) == (TCPOPT_SACK_PERM << 24 | TCPOLEN_SACK_PERM << 16 |
				      TCPOPT_TIMESTAMP << 8 | TCPOLEN_TIMESTAMP) &&
	    ptr[16] == TCPOPT_NOP && ptr[17] == TCPOPT_WINDOW && ptr[18] == TCPOLEN_WINDOW) {
		if (th->syn && !estab) {
			tcp_opt_syn_usual(opt_rx, ptr);
			asm volatile("");
		} else {
			tcp_opt_timestamp_first(opt_rx, estab, ptr + 8);
		}
		return;
	}
	tcp_parse_options_walk(skb, opt_rx, estab, foc);
	asm volatile("");
}
EXPORT_SYMBOL(tcp_parse_options);

// Options of a synchronised connection; false when the header has none.
static bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th,
				   struct tcp_sock *tp)
{
	if (th->doff == sizeof(*th) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
	    tcp_parse_aligned_timestamp(tp, th))
		return true;
	tcp_parse_options(skb, &tp->rx_opt, 1, NULL);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;
	return true;
}

const u8 *tcp_parse_md5sig_option(const struct tcphdr *th)
{
	int length = (int)__tcp_hdrlen(th) - (int)sizeof(*th);
	const u8 *ptr = (const u8 *)(th + 1);

	if (length < TCPOLEN_MD5SIG)
		return NULL;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return NULL;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return NULL;
		opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return NULL;
		if (opcode == TCPOPT_MD5SIG)
			return opsize == TCPOLEN_MD5SIG ? ptr : NULL;
		ptr += opsize - 2;
		length -= opsize;
	}
	return NULL;
}
EXPORT_SYMBOL(tcp_parse_md5sig_option);

// The timestamp test with a tolerance of paws_win ticks; a stored value that is absent or
// 24 days old rejects nothing.
static bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
		return true;
	if ((long)get_seconds() >= rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS)
		return true;
	if (!rx_opt->ts_recent)
		return true;
	return false;
}

// A pure ACK reordered behind a newer one: its old timestamp is no sign of a stale duplicate
// as long as it is no older than one retransmission time-out.
static bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;

	return th->ack && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt &&
	       ack == tp->snd_una &&
	       !tcp_may_update_window(tp, ack, seq, (u32)ntohs(th->window) << tp->rx_opt.snd_wscale) &&
	       (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <=
		       (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

static bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx,
			  u32 *last_oow_ack_time)
{
	// Data segments must be answered: the peer's sender needs the ACKs to make progress.
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
		return false;
	if (*last_oow_ack_time) {
		s32 elapsed = (s32)(tcp_time_stamp - *last_oow_ack_time);

		if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit) {
			NET_INC_STATS_BH(net, mib_idx);
			return true;
		}
	}
	*last_oow_ack_time = tcp_time_stamp;
	return false;
}
EXPORT_SYMBOL(tcp_oow_rate_limited);

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
	    before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		// A retransmission of data we have: our ACK for it was lost.
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_DELAYEDACKLOST);
		tcp_enter_quickack_mode(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;

			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			   int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp &&
	    tcp_paws_discard(sk, skb)) {
		// An old RST still goes on: only its sequence number decides.
		if (!th->rst) {
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_PAWSESTABREJECTED);
			if (!tcp_oow_rate_limited(sock_net(sk), skb, NORVO_MIB_TCPACKSKIPPEDPAWS,
						  &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
			goto discard;
		}
	}

	if (likely(tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq))) {
		// Neither RST nor SYN, as on nearly every segment: one test of the flags, read
		// here rather than kept from before the window's.
		if (likely(!(READ_ONCE(((const u8 *)th)[13]) & (TCPHDR_RST | TCPHDR_SYN))))
			return true;
	} else {
		if (!th->rst) {
			if (th->syn)
				goto syn_challenge;
			if (!tcp_oow_rate_limited(sock_net(sk), skb, NORVO_MIB_TCPACKSKIPPEDSEQ,
						  &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
		}
		goto discard;
	}

	if (th->rst) {
		// Only the exact next sequence number may reset; anything else in the window could
		// be a blind guess, and the challenge ACK lets a genuine peer answer correctly.
		if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
			tcp_reset(sk);
		else
			tcp_send_challenge_ack(sk, skb);
		goto discard;
	}

	if (th->syn) {
syn_challenge:
		if (syn_inerr)
			TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPSYNCHALLENGE);
		tcp_send_challenge_ack(sk, skb);
		goto discard;
	}
	return true;

discard:
	kfree_skb(skb);
	return false;
}

// After an ACK: push what waits to be sent, and tell writers about freed space (both in
// tcp_data_snd_check; nothing between the two can free sent data again).
static __always_inline void tcp_send_check(struct sock *sk)
{
	__tcp_data_snd_check(sk);
}

// The data of a segment for the sleeping reader, its sum already trusted: the usual one, short
// and in a linear head, is copied in a frame of its own, whose three arguments all come in
// registers (the general copy takes a fourth on the stack, and the receive's frame has no
// registers to spare around the string move). Anything else takes the general copy.
static noinline notrace int tcp_copy_data_to_iovec(const struct sk_buff *skb, int hlen,
						   struct iov_iter *to)
{
	int chunk = (int)skb->len - hlen;

	if (likely(skb_datagram_in_head(skb, hlen, chunk)))
		return skb_copy_datagram_head_moved(skb, hlen, to, chunk);
	return skb_copy_datagram_iter(skb, hlen, to, chunk);
}

// The reader sleeping in receive takes the segment's data straight into its buffer.
static bool tcp_copy_to_iovec(struct sock *sk, struct sk_buff *skb, int hlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int chunk = (int)skb->len - hlen;
	int err;

	local_bh_enable();
	if (skb_csum_unnecessary(skb))
		err = tcp_copy_data_to_iovec(skb, hlen, &tp->ucopy.msg->msg_iter);
	else
		err = skb_copy_and_csum_datagram_msg(skb, hlen, tp->ucopy.msg);
	if (!err) {
		// The chunk again from the buffer, which stays in a register across the copy: kept
		// from before it, its two updates were formed as two differences of stack slots.
		chunk = (int)READ_ONCE(skb->len) - hlen;
		tp->ucopy.len -= chunk;
		tp->copied_seq += chunk;
		tcp_rcv_space_adjust(sk);
	}
	local_bh_disable();
	return !err;
}

static __sum16 tcp_checksum_complete_user(struct sock *sk, struct sk_buff *skb)
{
	__sum16 result;

	if (skb_csum_unnecessary(skb))
		return 0;
	if (sock_owned_by_user(sk)) {
		local_bh_enable();
		result = __skb_checksum_complete(skb);
		local_bh_disable();
	} else {
		result = __skb_checksum_complete(skb);
	}
	return result;
}

static bool tcp_checksum_bad(struct sk_buff *skb)
{
	return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

// A segment that matched the prediction but finds too little charged memory for its buffer
// takes the slow path's steps, the ACK first: it frees the acknowledged buffers, which is
// where the memory most often comes from (request and response traffic comes here with every
// other segment). What the prediction proved leaves most of the data queue's tests out: data
// at the expected sequence number, no FIN, CWR or SYN, a header of the predicted length. The
// cases the short form does not cover (a reader waiting in receive, an out-of-order queue or
// SACK blocks to trim, a used-up window) go to tcp_data_queue, whose steps before those tests
// touch nothing the tests read. Counted as the slow path: neither prediction hit.
static __always_inline void tcp_rcv_predicted_unfed(struct sock *sk, struct sk_buff *skb,
						    const struct tcphdr *th, int tcp_header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int queued;

	if (tcp_ack(sk, skb, ACKF_UPDATE_TS_RECENT | ACKF_PREDICTED_DATA) < 0) {
		kfree_skb(skb);
		return;
	}
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	if (unlikely(tp->ucopy.task == current || !skb_queue_empty(&tp->out_of_order_queue) ||
		     tp->rx_opt.num_sacks || !tcp_receive_window(tp))) {
		tcp_data_queue(sk, skb);
		goto out;
	}
	skb_dst_drop(skb);
	__skb_pull(skb, tcp_header_len);
	tp->rx_opt.dsack = 0;
	if (__tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
		kfree_skb(skb);
	} else {
		queued = __tcp_queue_rcv(sk, skb, 0);
		if (skb->len)
			__tcp_event_data_recv(sk, skb);
		tcp_fast_path_check(sk);
		if (queued & TCP_QUEUED_MERGED)
			kfree_skb_partial(skb, queued & TCP_QUEUED_STOLEN);
		if (!sock_flag(sk, SOCK_DEAD))
			sk_data_ready(sk);
	}
	// The out-of-order queue was found empty above, and nothing since has filled it.
	tcp_send_check(sk);
	if (inet_csk_ack_scheduled(sk))
		__tcp_ack_snd_check(sk, 0);
	return;
out:
	tcp_send_check(sk);
	if (inet_csk_ack_scheduled(sk))
		__tcp_ack_snd_check(sk, 1);
}

// tcp_store_ts_recent for the established path, the value read back from the sock: kept from
// the parse for the store, it went through a stack slot on every segment that parsed one.
static __always_inline void tcp_store_ts_recent_parsed(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = READ_ONCE(tp->rx_opt.rcv_tsval);
	tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

// What the prediction does not take: a FIN, a window update, urgent data, anything out of
// order. Apart, so that the acceptance test's common form can sit in line here without
// changing the predicted path's code.
static noinline void tcp_rcv_established_slow(struct sock *sk, struct sk_buff *skb,
					      const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->rx_opt.saw_tstamp = 0;
	if (skb->len < __tcp_hdrlen(th) || tcp_checksum_bad(skb)) {
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
		goto discard;
	}
	if (!th->ack && !th->rst && !th->syn)
		goto discard;
	if (!tcp_validate_incoming_common(sk, skb, th, 1))
		return;

	if (tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) < 0)
		goto discard;
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_send_check(sk);
	if (inet_csk_ack_scheduled(sk))
		__tcp_ack_snd_check(sk, 1, true);
	return;

discard:
	kfree_skb(skb);
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int len = skb->len;

	if (!sk->sk_rx_dst && sk->sk_family == AF_INET)
		inet_sk_rx_dst_set(sk, skb);

	// One compare covers data offset, flags other than PSH, and the window: anything unusual
	// differs from the predicted word. The fast path queues data before it looks at the ACK,
	// so an acknowledgement it must refuse (of unsent data, or older than any window the peer
	// ever offered) goes the slow way, where the segment is dropped.
	if ((tcp_flag_word(th) & ~(TCP_RESERVED_BITS | TCP_FLAG_PSH)) == tp->pred_flags &&
	    TCP_SKB_CB(skb)->seq == tp->rcv_nxt && !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt) &&
	    !before(TCP_SKB_CB(skb)->ack_seq, tp->snd_una - tp->max_window)) {
		int tcp_header_len = tp->tcp_header_len;

		// No timestamp seen but where one is parsed: each way through clears the mark of
		// the last segment's before anything reads it.
		if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			if (len < (unsigned int)tcp_header_len ||
			    !tcp_parse_aligned_timestamp(tp, th))
				goto slow_path;
			// The value read back from the sock: kept from the parse, it went through a
			// stack slot.
			if ((s32)(READ_ONCE(tp->rx_opt.rcv_tsval) - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		} else {
			tp->rx_opt.saw_tstamp = 0;
		}

		if (len <= (unsigned int)tcp_header_len) {
			if (len == (unsigned int)tcp_header_len) {
				if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent_parsed(tp);
				tcp_ack(sk, skb, 0);
				// A pure ACK: the next one this CPU sends can reuse it.
				kfree_skb_or_spare(skb);
				tcp_send_check(sk);
				return;
			}
			TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
			goto discard;
		} else {
			int eaten = 0;

			if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt &&
			    len - tcp_header_len <= (unsigned int)tp->ucopy.len &&
			    sock_owned_by_user(sk)) {
				__set_current_state(TASK_RUNNING);
				if (tcp_copy_to_iovec(sk, skb, tcp_header_len)) {
					if (tcp_header_len ==
						    sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
					    tp->rcv_nxt == tp->rcv_wup)
						tcp_store_ts_recent_parsed(tp);
					tcp_rcv_rtt_measure_ts(sk, skb);
					__skb_pull(skb, tcp_header_len);
					write_seqcount_begin(&tp->syncp);
					tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
					tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
					write_seqcount_end(&tp->syncp);
					NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPHPHITSTOUSER);
					eaten = 1;
				}
			}
			if (!eaten) {
				if (tcp_checksum_complete_user(sk, skb))
					goto csum_error;
				if ((int)skb->truesize > sk->sk_forward_alloc) {
					tcp_rcv_predicted_unfed(sk, skb, th, tcp_header_len);
					return;
				}
				// The timestamp is stored only once the checksum has proved the
				// segment genuine.
				if (tcp_header_len ==
					    sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent_parsed(tp);
				tcp_rcv_rtt_measure_ts(sk, skb);
				NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPHPHITS);
				eaten = __tcp_queue_rcv(sk, skb, tcp_header_len);
			}

			__tcp_event_data_recv(sk, skb);

			if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
				tcp_ack(sk, skb, ACKF_DATA);
				tcp_send_check(sk);
				if (!inet_csk_ack_scheduled(sk))
					goto no_ack;
			}
			__tcp_ack_snd_check(sk, 0);
no_ack:
			// Copied to the reader or merged whole: freed here, without the wrapper when
			// the head stays with the buffer, as it does for every copied segment.
			if (eaten) {
				if (unlikely(eaten & TCP_QUEUED_STOLEN))
					kfree_skb_partial(skb, true);
				else
					__kfree_skb(skb);
			}
			sk_data_ready(sk);
			return;
		}
	}

slow_path:
	tcp_rcv_established_slow(sk, skb, th);
	return;

csum_error:
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
discard:
	kfree_skb(skb);
}
EXPORT_SYMBOL(tcp_rcv_established);
