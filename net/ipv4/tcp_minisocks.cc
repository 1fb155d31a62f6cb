// The small shapes of a connection: a request in a listener's SYN table, the child built from
// it when the handshake completes, and the TIME-WAIT socket that outlives an actively closed
// connection. This file holds what TCP decides for them; the tables, timers and queues that
// carry them belong to the connection-socket core.
//
// Requests and children are handled under the listener's socket lock (softirq, or the owner
// draining its backlog). TIME-WAIT sockets have no lock: their reference count and the table
// locks protect them, and a segment for one is handled in softirq context.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_passive_internal.h"
#include "inet_timewait_sock_internal.h"
#include <net/ipv6.h>
#include <net/inet_common.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <norvo/timer.h>
#include <norvo/errno.h>
#include <norvo/export.h>

// ---- TIME-WAIT ---------------------------------------------------------------------------

// Kills a TIME-WAIT socket that a segment ended.
static void tcp_tw_kill(struct inet_timewait_sock *tw)
{
	inet_twsk_deschedule(tw);
	inet_twsk_put(tw);
}

// An ACK for a segment outside what the TIME-WAIT socket expects, unless too many were sent
// lately (an ACK loop with a confused peer must not run at full speed).
static enum tcp_tw_status tcp_timewait_check_oow_rate_limit(struct inet_timewait_sock *tw,
							    const struct sk_buff *skb, int mib_idx)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);

	if (!tcp_oow_rate_limited(twsk_net(tw), skb, mib_idx, &tcptw->tw_last_oow_ack_time))
		return TCP_TW_ACK;
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}

enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th)
{
	struct tcp_options_received tmp_opt;
	struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
	bool paws_reject = false;
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
		tcp_parse_options(skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
			tmp_opt.ts_recent = tcptw->tw_ts_recent;
			tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	if (tw->tw_substate == TCP_FIN_WAIT2) {
		// An orphan that has not yet seen the peer's FIN.
		if (paws_reject || !tcp_in_window(seq, end_seq, tcptw->tw_rcv_nxt,
						  tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
			return tcp_timewait_check_oow_rate_limit(tw, skb,
								 NORVO_MIB_TCPACKSKIPPEDFINWAIT2);
		if (th->rst)
			goto kill;
		if (th->syn && !before(seq, tcptw->tw_rcv_nxt))
			goto kill_with_rst;
		// A duplicate ACK or a segment already seen.
		if (!th->ack || !after(end_seq, tcptw->tw_rcv_nxt) || end_seq == seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// New data after a half-duplex close has nowhere to go.
		if (!th->fin || end_seq != tcptw->tw_rcv_nxt + 1)
			goto kill_with_rst;

		// The peer's FIN: the socket now really waits.
		tw->tw_substate = TCP_TIME_WAIT;
		tcptw->tw_rcv_nxt = end_seq;
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
		}
		if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp &&
		    tcp_tw_remember_stamp(tw))
			inet_twsk_schedule(tw, tw->tw_timeout);
		else
			inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	// TIME-WAIT proper: the exact next segment, empty or a reset.
	if (!paws_reject && seq == tcptw->tw_rcv_nxt && (seq == end_seq || th->rst)) {
		if (th->rst) {
			// Killing the socket early on a reset shortens the wait the protocol asks
			// for; tcp_rfc1337 keeps the full wait instead.
			if (sysctl_tcp_rfc1337 == 0) {
kill:
				tcp_tw_kill(tw);
				return TCP_TW_SUCCESS;
			}
		}
		inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}

	// A new SYN for this four-tuple may open a new connection when it cannot be confused
	// with the old one: a higher sequence number or a newer timestamp.
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (after(seq, tcptw->tw_rcv_nxt) ||
	     (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
		u32 isn = tcptw->tw_snd_nxt + 65535 + 2;

		if (isn == 0)
			isn++;
		TCP_SKB_CB(skb)->tcp_tw_isn = isn;
		return TCP_TW_SYN;
	}

	if (paws_reject)
		NET_INC_STATS_BH(twsk_net(tw), NORVO_MIB_PAWSESTABREJECTED);
	if (!th->rst) {
		// An old duplicate or an out-of-window segment: restart the wait and repeat the
		// last ACK so that the peer learns where we are.
		if (paws_reject || th->ack)
			inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		return tcp_timewait_check_oow_rate_limit(tw, skb, NORVO_MIB_TCPACKSKIPPEDTIMEWAIT);
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;

kill_with_rst:
	tcp_tw_kill(tw);
	return TCP_TW_RST;
}
EXPORT_SYMBOL(tcp_timewait_state_process);

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_timewait_sock *tw;
	bool recycle_ok = false;

	if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
		recycle_ok = tcp_remember_stamp(sk);

	// The allocation and the hash dance in line: every active close comes here.
	tw = __inet_twsk_alloc<true>(sk, &tcp_death_row, state);
	if (tw) {
		struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
		const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));
		s32 rcv_wnd = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

		tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
		if (tw->tw_family == AF_INET6) {
			// Found by IPv6 lookups, and answering with the connection's traffic
			// class and flow label, unless its peer is an IPv4 host.
			memcpy(tw->tw_v6_daddr, sk->sk_v6_daddr, sizeof(tw->tw_v6_daddr));
			memcpy(tw->tw_v6_rcv_saddr, sk->sk_v6_rcv_saddr, sizeof(tw->tw_v6_rcv_saddr));
			tw->tw_ipv6only = sk->sk_ipv6only;
			if (!ipv6_addr_v4mapped(sk_v6_daddr_ptr(sk))) {
				const struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

				tw->tw_tos = np->tclass;
				tw->tw_flowlabel = ntohl(np->flow_label) & IPV6_FLOWLABEL_MASK;
			}
		}
		tcptw->tw_rcv_nxt = tp->rcv_nxt;
		tcptw->tw_snd_nxt = tp->snd_nxt;
		tcptw->tw_rcv_wnd = rcv_wnd < 0 ? 0 : (u32)rcv_wnd;
		tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
		tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
		tcptw->tw_ts_offset = tp->tsoffset;
		tcptw->tw_last_oow_ack_time = 0;
		// The TIME-WAIT socket answers with the connection's signature: it keeps a copy
		// of the key, since the socket's own keys go with the socket.
		tcptw->tw_md5_key = nullptr;
		// The lookup's own first test, in line: with no key in the system it finds none.
		if (tcp_md5_keys_in_use() && tp->af_specific && tp->af_specific->md5_lookup) {
			struct tcp_md5sig_key *key = tp->af_specific->md5_lookup(sk, sk);

			if (key) {
				tcptw->tw_md5_key = (struct tcp_md5sig_key *)kmalloc(sizeof(*key),
										     GFP_ATOMIC);
				if (tcptw->tw_md5_key) {
					memcpy(tcptw->tw_md5_key, key, sizeof(*key));
					BUG_ON(!tcp_alloc_md5sig_pool());
				}
			}
		}

		// The port goes with the full sock's place, as tcp_done would put it: one lock of
		// its bucket for both.
		inet_twsk_hashdance_steps(tw, sk, &tcp_hashinfo,
					  icsk->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK));

		if (timeo < rto)
			timeo = rto;
		if (recycle_ok) {
			tw->tw_timeout = rto;
		} else {
			tw->tw_timeout = TCP_TIMEWAIT_LEN;
			if (state == TCP_TIME_WAIT)
				timeo = TCP_TIMEWAIT_LEN;
		}
		// The connection's retransmission timer, pending at nearly every active close (for
		// its FIN), stops in the wheel's lock that the TIME-WAIT timer takes: tcp_done then
		// finds it idle.
		if (inet_twsk_schedule_put_stop(tw, timeo, &icsk->icsk_retransmit_timer))
			__sock_put(sk);
	} else {
		// Out of TIME-WAIT buckets or memory: the connection simply closes.
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPTIMEWAITOVERFLOW);
	}

	tcp_update_metrics(sk);
	tcp_done(sk);
}
EXPORT_SYMBOL(tcp_time_wait);

void tcp_twsk_destructor(struct sock *sk)
{
	struct tcp_timewait_sock *twsk = tcp_twsk(sk);

	if (twsk->tw_md5_key)
		kfree_rcu(twsk->tw_md5_key, rcu);
}
EXPORT_SYMBOL_GPL(tcp_twsk_destructor);

// ---- requests and children ---------------------------------------------------------------

// The frame's one addressed local is the scale byte the window's choice writes: it builds no
// stack guard.
__no_stack_protector void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk,
						 struct dst_entry *dst)
{
	__tcp_openreq_init_rwin(req, sk, dst);
}
EXPORT_SYMBOL(tcp_openreq_init_rwin);

void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst)
{
	__tcp_ca_openreq_child(sk, dst, dst ? dst_metric(dst, RTAX_CC_ALGO) : TCP_CA_UNSPEC);
}
EXPORT_SYMBOL_GPL(tcp_ca_openreq_child);

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
				      struct sk_buff *skb)
{
	return __tcp_create_openreq_child(sk, req, skb);
}
EXPORT_SYMBOL(tcp_create_openreq_child);

// No stack guard, as for the listener's demultiplexing that takes the body in line.
__no_stack_protector struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb,
						struct request_sock *req, bool fastopen)
{
	return __tcp_check_req(sk, skb, req, fastopen);
}
EXPORT_SYMBOL(tcp_check_req);

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	return __tcp_child_process(parent, child, skb);
}
EXPORT_SYMBOL(tcp_child_process);
