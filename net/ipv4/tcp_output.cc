// Segment transmission: every segment a full TCP sock sends gets its header, its options and
// the window it advertises here (its body in tcp_output_internal.h), and SYN-ACKs of pending
// requests are built with the same option writer. These two files are the one place that
// fixes the option layout on the wire.
//
// Callers hold the sock (owned by a process, or its spinlock in softirq). Only sk_wmem_alloc is
// shared with transmit completions running on other CPUs, and it changes atomically.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_output_internal.h"
#include <net/dst.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <norvo/export.h>

void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts)
{
	u16 options = opts->options;

	if (tcp_options_ts_only(opts)) {
		tcp_options_write_ts(ptr, opts);
		return;
	}
	if (tcp_options_syn_common(opts)) {
		tcp_options_write_syn_common(ptr, opts);
		return;
	}
	if (options & OPTF_MD5) {
		*ptr++ = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG));
		opts->hash_location = (u8 *)ptr;
		ptr += 4;
	}
	if (opts->mss)
		*ptr++ = htonl((u32)TCPOPT_MSS << 24 | (u32)TCPOLEN_MSS << 16 | opts->mss);
	if (options & OPTF_TS) {
		if (options & OPTF_SACK_PERM)
			*ptr++ = htonl(tcp_opt_word(TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM,
						    TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP));
		else
			*ptr++ = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP,
						    TCPOLEN_TIMESTAMP));
		*ptr++ = htonl(opts->tsval);
		*ptr++ = htonl(opts->tsecr);
	}
	if ((options & OPTF_SACK_PERM) && !(options & OPTF_TS))
		*ptr++ = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM,
					    TCPOLEN_SACK_PERM));
	if (options & OPTF_WSCALE)
		*ptr++ = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, opts->ws));
	if (opts->num_sack_blocks) {
		unsigned int n = min_t(unsigned int, opts->num_sack_blocks, 4);
		bool dsack = tp->rx_opt.dsack;

		*ptr++ = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
					    (u8)(TCPOLEN_SACK_BASE + n * TCPOLEN_SACK_PERBLOCK)));
		for (unsigned int i = 0; i < n; i++) {
			const struct tcp_sack_block *sp;

			if (dsack)
				sp = i == 0 ? &tp->duplicate_sack[0] : &tp->selective_acks[i - 1];
			else
				sp = &tp->selective_acks[i];
			*ptr++ = htonl(sp->start_seq);
			*ptr++ = htonl(sp->end_seq);
		}
		tp->rx_opt.dsack = 0;
	}
	if (options & OPTF_FASTOPEN_COOKIE) {
		struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
		u8 *p = (u8 *)ptr;
		u32 len;

		if (foc->exp) {
			len = TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len;
			*ptr = htonl((u32)TCPOPT_EXP << 24 | len << 16 | TCPOPT_FASTOPEN_MAGIC);
			p += TCPOLEN_EXP_FASTOPEN_BASE;
		} else {
			len = TCPOLEN_FASTOPEN_BASE + (u32)foc->len;
			*p++ = TCPOPT_FASTOPEN;
			*p++ = (u8)len;
		}
		memcpy(p, foc->val, (size_t)foc->len);
		if ((len & 3) == 2) {
			p[foc->len] = TCPOPT_NOP;
			p[foc->len + 1] = TCPOPT_NOP;
		}
		ptr += (len + 3) >> 2;
	}
}
EXPORT_SYMBOL(tcp_options_write);

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
				     struct tcp_out_options *opts, struct tcp_md5sig_key **md5)
{
	return __tcp_established_options(sk, skb, opts, md5);
}
EXPORT_SYMBOL(tcp_established_options);

// ---- receive window ---------------------------------------------------------------------

// A connection without window scaling is rare: its arithmetic, wider and with more values
// live, is kept out of the scaled window's frame.
static noinline u32 tcp_select_window_unscaled(struct sock *sk)
{
	return tcp_select_window_space(sk, 0);
}

u32 __tcp_select_window(struct sock *sk)
{
	u32 wscale = tcp_sk(sk)->rx_opt.rcv_wscale;

	if (unlikely(!wscale))
		return tcp_select_window_unscaled(sk);
	return tcp_select_window_space(sk, wscale);
}
EXPORT_SYMBOL(__tcp_select_window);

notrace u32 tcp_default_init_rwnd(u32 mss)
{
	return __tcp_default_init_rwnd(mss);
}
EXPORT_SYMBOL(tcp_default_init_rwnd);

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd)
{
	__tcp_select_initial_window(space, mss, rcv_wnd, window_clamp, wscale_ok, rcv_wscale,
				    init_rcv_wnd);
}
EXPORT_SYMBOL(tcp_select_initial_window);

// ---- per-segment side effects -------------------------------------------------------------

// No stack canary, as for tcp_transmit_skb: the option set is its one address-taken local.
__no_stack_protector struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst,
						     struct request_sock *req,
						     struct tcp_fastopen_cookie *foc)
{
	return __tcp_make_synack(sk, dst, req, foc);
}
EXPORT_SYMBOL(tcp_make_synack);

// A buffer sent as it is, without a clone (a reset, a probe, a copy made for a retransmit): a
// frame of its own, so that the cloning transmit, every queued segment's, knows that it clones.
static noinline __no_stack_protector int tcp_transmit_skb_unclone(struct sock *sk,
								  struct sk_buff *skb,
								  gfp_t gfp_mask)
{
	return __tcp_transmit_skb<false>(sk, skb, 0, gfp_mask, 0);
}

// No stack canary: its one address-taken local is the option set, a fixed record that the
// option writer fills field by field; no buffer on the stack to overrun, and the guard's load,
// store and test ran for every segment.
__no_stack_protector int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it,
					  gfp_t gfp_mask)
{
	if (unlikely(!clone_it))
		return tcp_transmit_skb_unclone(sk, skb, gfp_mask);
	return __tcp_transmit_skb<false>(sk, skb, 1, gfp_mask, 0);
}
EXPORT_SYMBOL(tcp_transmit_skb);

// A pure ACK's segment, without the tests that its shape answers: one segment in a buffer just
// allocated with the control segments' head room, none of it used, without owner, the out-of-order bit clear and the checksum left to the device
// (tcp_init_ack_skb). `space` is 0, or the window the reader has just worked out to decide that
// the ACK is due: the header takes it, where working it out again gave the same. The ACK goes
// out as it is, never cloned: no allocation on the way, and so no allocation flags to hand in.
// tcp_send_ack_window sends a plain ACK with the transmit's body in its own frame and comes here
// for one with SACK blocks or a digest, which this form serves in a frame of its own.
__no_stack_protector int tcp_transmit_ack(struct sock *sk, struct sk_buff *skb, u32 space)
{
	return __tcp_transmit_skb<true>(sk, skb, 0, GFP_ATOMIC, space);
}
