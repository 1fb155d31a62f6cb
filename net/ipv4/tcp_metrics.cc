// What TCP remembers of each peer between connections (round-trip times, windows, timestamps,
// Fast Open cookies).
//
// STAND-IN: TCP's metrics cache itself (its table, entries, the seqlock and the netlink family) is
// not built; every lookup finds no entry, so each connection starts from the defaults a peer
// without an entry gets, and nothing is stored when one ends.
#include <net/tcp.h>
#include <net/dst.h>
#include <norvo/export.h>
#include <norvo/init.h>

void tcp_init_metrics(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = __sk_dst_get(sk);

	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	// No stored round-trip time: an RTT measured on the handshake stands; without one the
	// retransmission time-out starts at 3 s.
	if (tp->srtt_us == 0) {
		tp->rttvar_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
		tp->mdev_us = tp->rttvar_us;
		tp->mdev_max_us = tp->rttvar_us;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	// More than one lost SYN or SYN-ACK says the path is poor: start with one segment.
	if (tp->total_retrans > 1)
		tp->snd_cwnd = 1;
	else
		tp->snd_cwnd = tcp_init_cwnd(tp, dst);
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_update_metrics(struct sock *)
{
}

bool tcp_peer_is_proven(struct request_sock *, struct dst_entry *dst, bool paws_check, bool)
{
	// Without an entry nothing contradicts the peer's timestamps, and nothing proves it.
	return dst && paws_check;
}

void tcp_fastopen_cache_get(struct sock *, u16 *, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss)
{
	cookie->len = 0;
	*syn_loss = 0;
	*last_syn_loss = 0;
}

void tcp_fastopen_cache_set(struct sock *, u16, struct tcp_fastopen_cookie *, bool, u16)
{
}

void tcp_metrics_init(void)
{
}

bool tcp_remember_stamp(struct sock *)
{
	return false;
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *)
{
	return false;
}

void tcp_fetch_timewait_stamp(struct sock *, struct dst_entry *)
{
}
