// TCP's socket options (level SOL_TCP) and the connection information record of TCP_INFO.
//
// Everything a caller passes in is outside input: lengths are checked before any copy, and
// every bound is enforced before a field changes. Options are applied under the socket lock
// (TCP_CONGESTION copies its name before taking it); reads take no lock except the 64-bit byte
// counters of tcp_info, which are read under syncp.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/socket.h>
#include <norvo/capability.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <asm/uaccess.h>
#include <norvo/uaccess.h>

// TCP_DEFER_ACCEPT is given in seconds but kept as the number of SYN-ACK retransmissions whose
// backed-off time-outs (1 s doubling up to `max_timeout` s) first cover it.
static u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
	u8 res = 0;

	if (seconds > 0) {
		int period = timeout;

		res = 1;
		while (seconds > period && res < 255) {
			res++;
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return res;
}

static int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
	int period = 0;

	if (retrans > 0) {
		period = timeout;
		while (--retrans) {
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return period;
}

static int tcp_repair_set_window(struct tcp_sock *tp, u32 opt_val)
{
	u16 snd_wscale = opt_val & 0xFFFF;
	u16 rcv_wscale = opt_val >> 16;

	if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
		return -EFBIG;
	tp->rx_opt.snd_wscale = snd_wscale;
	tp->rx_opt.rcv_wscale = rcv_wscale;
	tp->rx_opt.wscale_ok = 1;
	// A prediction built with the old scale would pass segments whose window means
	// something else now, and the fast path never rereads the window.
	if (tp->pred_flags)
		tcp_fast_path_on(tp);
	return 0;
}

// Applies an array of restored options; a trailing piece shorter than one entry is ignored.
static int tcp_repair_options_est(struct tcp_sock *tp, struct tcp_repair_opt __user *optbuf,
				  unsigned int len)
{
	struct tcp_repair_opt opt;

	while (len >= sizeof(opt)) {
		if (copy_from_user(&opt, optbuf, sizeof(opt)))
			return -EFAULT;
		optbuf++;
		len -= sizeof(opt);

		switch (opt.opt_code) {
		case TCPOPT_MSS:
			tp->rx_opt.mss_clamp = (u16)opt.opt_val;
			break;
		case TCPOPT_WINDOW: {
			int err = tcp_repair_set_window(tp, opt.opt_val);

			if (err)
				return err;
			break;
		}
		case TCPOPT_SACK_PERM:
			if (opt.opt_val != 0)
				return -EINVAL;
			tp->rx_opt.sack_ok |= 1;
			if (sysctl_tcp_fack)
				tp->rx_opt.sack_ok |= 2;
			break;
		case TCPOPT_TIMESTAMP:
			if (opt.opt_val != 0)
				return -EINVAL;
			tp->rx_opt.tstamp_ok = 1;
			break;
		}
	}
	return 0;
}

static bool tcp_can_repair_sock(const struct sock *sk)
{
	return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) &&
	       ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_ESTABLISHED));
}

static int tcp_fastopen_queue_set(struct sock *sk, int val)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;

	tcp_fastopen_init_key_once(true);
	if (!queue->fastopenq) {
		struct fastopen_queue *fq =
			(struct fastopen_queue *)kzalloc(sizeof(*fq), sk->sk_allocation);

		if (!fq)
			return -ENOMEM;
		spin_lock_init(&fq->lock);
		queue->fastopenq = fq;
		sk->sk_destruct = tcp_sock_destruct;
	}
	queue->fastopenq->max_qlen = val;
	return 0;
}

// Options that store a value of [min, max] into one field, converted to the field's unit;
// anything outside is -EINVAL and changes nothing.
struct tcp_int_opt {
	int optname;
	int min, max;
	void (*set)(struct sock *sk, int val);
};

static constexpr tcp_int_opt tcp_int_opts[] = {
	{ TCP_MAXSEG, (int)TCP_MIN_MSS, 32767,
	  [](struct sock *sk, int val) { tcp_sk(sk)->rx_opt.user_mss = (u16)val; } },
	{ TCP_THIN_LINEAR_TIMEOUTS, 0, 1,
	  [](struct sock *sk, int val) { tcp_sk(sk)->thin_lto = val; } },
	{ TCP_KEEPINTVL, 1, MAX_TCP_KEEPINTVL,
	  [](struct sock *sk, int val) { tcp_sk(sk)->keepalive_intvl = (unsigned int)val * HZ; } },
	{ TCP_KEEPCNT, 1, MAX_TCP_KEEPCNT,
	  [](struct sock *sk, int val) { tcp_sk(sk)->keepalive_probes = (u8)val; } },
	{ TCP_SYNCNT, 1, MAX_TCP_SYNCNT,
	  [](struct sock *sk, int val) { inet_csk(sk)->icsk_syn_retries = (u8)val; } },
	{ TCP_USER_TIMEOUT, 0, INT_MAX,
	  [](struct sock *sk, int val) {
		  inet_csk(sk)->icsk_user_timeout = msecs_to_jiffies((unsigned int)val);
	  } },
};

static const tcp_int_opt *tcp_find_int_opt(int optname)
{
	for (const tcp_int_opt &o : tcp_int_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

static int do_tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			     unsigned int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int val;
	int err = 0;

	(void)level;
	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX];

		if (optlen < 1)
			return -EINVAL;
		val = (int)strncpy_from_user(name, optval,
					     min(optlen, (unsigned int)(TCP_CA_NAME_MAX - 1)));
		if (val < 0)
			return -EFAULT;
		name[val] = 0;
		lock_sock(sk);
		err = tcp_set_congestion_control(sk, name);
		release_sock(sk);
		return err;
	}

	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, (int __user *)optval))
		return -EFAULT;

	lock_sock(sk);
	switch (optname) {
	case TCP_NODELAY:
		if (val) {
			tp->nonagle |= NAGLEF_OFF | NAGLEF_PUSH;
			tcp_push_pending_frames(sk);
		} else {
			tp->nonagle &= ~NAGLEF_OFF;
		}
		break;

	case TCP_THIN_DUPACK:
		if (val < 0 || val > 1) {
			err = -EINVAL;
		} else {
			tp->thin_dupack = val;
			if (tp->thin_dupack)
				tp->do_early_retrans = 0;
		}
		break;

	case TCP_REPAIR:
		if (!tcp_can_repair_sock(sk)) {
			err = -EPERM;
		} else if (val == 1) {
			tp->repair = 1;
			sk->sk_reuse = 2; // forced reuse: the restored port may be in use
			tp->repair_queue = TCP_NO_QUEUE;
		} else if (val == 0) {
			tp->repair = 0;
			sk->sk_reuse = 0;
			tcp_send_window_probe(sk);
		} else {
			err = -EINVAL;
		}
		break;

	case TCP_REPAIR_QUEUE:
		if (!tp->repair)
			err = -EPERM;
		else if (val >= 0 && val < TCP_QUEUES_NR)
			tp->repair_queue = (u8)val;
		else
			err = -EINVAL;
		break;

	case TCP_QUEUE_SEQ:
		if (sk->sk_state != TCP_CLOSE)
			err = -EPERM;
		else if (tp->repair_queue == TCP_SEND_QUEUE)
			tp->write_seq = (u32)val;
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			tp->rcv_nxt = (u32)val;
		else
			err = -EINVAL;
		break;

	case TCP_REPAIR_OPTIONS:
		if (!tp->repair)
			err = -EINVAL;
		else if (sk->sk_state == TCP_ESTABLISHED)
			err = tcp_repair_options_est(tp, (struct tcp_repair_opt __user *)optval,
						     optlen);
		else
			err = -EPERM;
		break;

	case TCP_CORK:
		if (val) {
			tp->nonagle |= NAGLEF_CORK;
		} else {
			tp->nonagle &= ~NAGLEF_CORK;
			if (tp->nonagle & NAGLEF_OFF)
				tp->nonagle |= NAGLEF_PUSH;
			tcp_push_pending_frames(sk);
		}
		break;

	case TCP_KEEPIDLE:
		if (val < 1 || val > MAX_TCP_KEEPIDLE) {
			err = -EINVAL;
		} else {
			tp->keepalive_time = (unsigned int)val * HZ;
			if (sock_flag(sk, SOCK_KEEPOPEN) &&
			    !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
				u32 elapsed = keepalive_time_elapsed(tp);

				if (tp->keepalive_time > elapsed)
					elapsed = tp->keepalive_time - elapsed;
				else
					elapsed = 0;
				inet_csk_reset_keepalive_timer(sk, elapsed);
			}
		}
		break;

	case TCP_LINGER2:
		if (val < 0)
			tp->linger2 = -1;
		else if (val > sysctl_tcp_fin_timeout / HZ)
			tp->linger2 = 0;
		else
			tp->linger2 = val * HZ;
		break;

	case TCP_DEFER_ACCEPT:
		icsk->icsk_accept_queue.rskq_defer_accept =
			secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
		break;

	case TCP_WINDOW_CLAMP:
		if (!val) {
			if (sk->sk_state != TCP_CLOSE) {
				err = -EINVAL;
				break;
			}
			tp->window_clamp = 0;
		} else {
			tp->window_clamp =
				val < (int)SOCK_MIN_RCVBUF_CLAMP ? SOCK_MIN_RCVBUF_CLAMP : (u32)val;
		}
		break;

	case TCP_QUICKACK:
		if (!val) {
			icsk->icsk_ack.pingpong = 1;
		} else {
			icsk->icsk_ack.pingpong = 0;
			if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT) &&
			    inet_csk_ack_scheduled(sk)) {
				icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
				tcp_cleanup_rbuf(sk, 1);
				if (!(val & 1))
					icsk->icsk_ack.pingpong = 1;
			}
		}
		break;

	case TCP_MD5SIG:
		// The socket's key operations parse the request; without them no key can be set.
		if (tp->af_specific && tp->af_specific->md5_parse)
			err = tp->af_specific->md5_parse(sk, optval, (int)optlen);
		else
			err = -EINVAL;
		break;

	case TCP_FASTOPEN:
		if (val >= 0 && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
			err = tcp_fastopen_queue_set(sk, val);
		else
			err = -EINVAL;
		break;

	case TCP_TIMESTAMP:
		if (!tp->repair)
			err = -EPERM;
		else
			tp->tsoffset = (u32)val - tcp_time_stamp;
		break;

	case TCP_NOTSENT_LOWAT:
		tp->notsent_lowat = (u32)val;
		sk->sk_write_space(sk);
		break;

	default: {
		const tcp_int_opt *o = tcp_find_int_opt(optname);

		if (!o)
			err = -ENOPROTOOPT;
		else if (val < o->min || val > o->max)
			err = -EINVAL;
		else
			o->set(sk, val);
		break;
	}
	}
	release_sock(sk);
	return err;
}

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (level != SOL_TCP)
		return icsk->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_setsockopt);

static u64 tcp_info_rate(u32 rate)
{
	return rate != ~0U ? rate : ~0ULL;
}

void tcp_get_info(struct sock *sk, struct tcp_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = tcp_time_stamp;
	unsigned int start;

	memset(info, 0, sizeof(*info));

	info->tcpi_state = sk->sk_state;
	info->tcpi_ca_state = icsk->icsk_ca_state;
	info->tcpi_retransmits = icsk->icsk_retransmits;
	info->tcpi_probes = icsk->icsk_probes_out;
	info->tcpi_backoff = icsk->icsk_backoff;

	if (tp->rx_opt.tstamp_ok)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tp->rx_opt.sack_ok)
		info->tcpi_options |= TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_ok) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
		info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
	}
	if (tp->ecn_flags & ECNF_OK)
		info->tcpi_options |= TCPI_OPT_ECN;
	if (tp->ecn_flags & ECNF_SEEN)
		info->tcpi_options |= TCPI_OPT_ECN_SEEN;
	if (tp->syn_data_acked)
		info->tcpi_options |= TCPI_OPT_SYN_DATA;

	info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
	info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;

	if (sk->sk_state == TCP_LISTEN) {
		info->tcpi_unacked = sk->sk_ack_backlog;
		info->tcpi_sacked = sk->sk_max_ack_backlog;
	} else {
		info->tcpi_unacked = tp->packets_out;
		info->tcpi_sacked = tp->sacked_out;
	}
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fackets_out;

	info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
	info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
	info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);

	info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	info->tcpi_rtt = tp->srtt_us >> 3;
	info->tcpi_rttvar = tp->mdev_us >> 2;
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_snd_cwnd = tp->snd_cwnd;
	info->tcpi_advmss = tp->advmss;
	info->tcpi_reordering = tp->reordering;

	info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rcv_rtt_est.rtt) >> 3;
	info->tcpi_rcv_space = (u32)tp->rcvq_space.space;
	info->tcpi_total_retrans = tp->total_retrans;

	info->tcpi_pacing_rate = tcp_info_rate(sk->sk_pacing_rate);
	info->tcpi_max_pacing_rate = tcp_info_rate(sk->sk_max_pacing_rate);

	do {
		start = read_seqcount_begin(&tp->syncp);
		info->tcpi_bytes_acked = tp->bytes_acked;
		info->tcpi_bytes_received = tp->bytes_received;
	} while (read_seqcount_retry(&tp->syncp, start));
}
EXPORT_SYMBOL_GPL(tcp_get_info);

// Copies at most the caller's length (read as unsigned and capped at `max`) of `val` back,
// with the length actually copied.
static int tcp_put_answer(char __user *optval, int __user *optlen, const void *val,
			  unsigned int max)
{
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	len = (int)min((unsigned int)len, max);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, val, len))
		return -EFAULT;
	return 0;
}

static int do_tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			     int __user *optlen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int val, len;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;
	len = (int)min((unsigned int)len, (unsigned int)sizeof(int));

	switch (optname) {
	case TCP_MAXSEG:
		val = (int)tp->mss_cache;
		if (!val && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
			val = tp->rx_opt.user_mss;
		if (tp->repair)
			val = tp->rx_opt.mss_clamp;
		break;
	case TCP_NODELAY:
		val = !!(tp->nonagle & NAGLEF_OFF);
		break;
	case TCP_CORK:
		val = !!(tp->nonagle & NAGLEF_CORK);
		break;
	case TCP_KEEPIDLE:
		val = keepalive_time_when(tp) / HZ;
		break;
	case TCP_KEEPINTVL:
		val = keepalive_intvl_when(tp) / HZ;
		break;
	case TCP_KEEPCNT:
		val = keepalive_probes(tp);
		break;
	case TCP_SYNCNT:
		val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
		break;
	case TCP_LINGER2:
		val = tp->linger2;
		if (val >= 0)
			val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
		break;
	case TCP_DEFER_ACCEPT:
		val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept,
				      TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)tp->window_clamp;
		break;
	case TCP_INFO: {
		struct tcp_info info;

		tcp_get_info(sk, &info);
		return tcp_put_answer(optval, optlen, &info, sizeof(info));
	}
	case TCP_CC_INFO: {
		const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;
		u64 info[8] = {};
		size_t sz = 0;
		int attr = 0;

		if (ca_ops && ca_ops->get_info)
			sz = ca_ops->get_info(sk, ~0U, &attr, (union tcp_cc_info *)info);
		if (sz > sizeof(info))
			sz = sizeof(info);
		return tcp_put_answer(optval, optlen, info, (unsigned int)sz);
	}
	case TCP_QUICKACK:
		val = !icsk->icsk_ack.pingpong;
		break;
	case TCP_CONGESTION:
		if (!icsk->icsk_ca_ops)
			return -ENOPROTOOPT;
		return tcp_put_answer(optval, optlen, icsk->icsk_ca_ops->name, TCP_CA_NAME_MAX);
	case TCP_THIN_LINEAR_TIMEOUTS:
		val = tp->thin_lto;
		break;
	case TCP_THIN_DUPACK:
		val = tp->thin_dupack;
		break;
	case TCP_REPAIR:
		val = tp->repair;
		break;
	case TCP_REPAIR_QUEUE:
		if (tp->repair)
			val = tp->repair_queue;
		else
			return -EINVAL;
		break;
	case TCP_QUEUE_SEQ:
		if (tp->repair_queue == TCP_SEND_QUEUE)
			val = (int)tp->write_seq;
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			val = (int)tp->rcv_nxt;
		else
			return -EINVAL;
		break;
	case TCP_USER_TIMEOUT:
		val = (int)jiffies_to_msecs(icsk->icsk_user_timeout);
		break;
	case TCP_FASTOPEN:
		if (icsk->icsk_accept_queue.fastopenq)
			val = icsk->icsk_accept_queue.fastopenq->max_qlen;
		else
			val = 0;
		break;
	case TCP_TIMESTAMP:
		val = (int)(tcp_time_stamp + tp->tsoffset);
		break;
	case TCP_NOTSENT_LOWAT:
		val = (int)tp->notsent_lowat;
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (level != SOL_TCP)
		return icsk->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_getsockopt);
