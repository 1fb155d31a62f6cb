// /proc/net/tcp: one line per IPv4 TCP socket of the namespace. Listeners come first, each
// followed by the pending requests of its SYN table, then the established table with its
// TIME-WAIT sockets. IPv6 registers its own file through the same iterator.
//
// Between start and stop the walk holds at most one listening-bucket lock and the SYN-table
// lock of one listener, or one lock stripe of the established table, always with bottom
// halves off, and never across a return to user space. Sockets are read without their lock:
// a line is a snapshot that may mix moments.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/uidgid.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

// Every line is padded to this width before its newline.
#define TCP_SEQ_LINE_WIDTH 149

static inline struct tcp_iter_state *tcp_iter(struct seq_file *seq)
{
	return (struct tcp_iter_state *)seq->private_;
}

static inline struct sock *tcp_node_sk(struct hlist_nulls_node *node)
{
	return hlist_nulls_entry(node, struct sock, sk_nulls_node);
}

// ---- listening phase (with the requests of each listener) -----------------------------------

// From req on, the first request of the file's family in the SYN table of syn_wait_sk; the
// request phase ends (and the table's lock is released) when there is none.
static struct request_sock *tcp_req_from(struct tcp_iter_state *st, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(st->syn_wait_sk)->icsk_accept_queue;
	struct listen_sock *lopt = queue->listen_opt;

	for (;;) {
		for (; req; req = req->dl_next) {
			if (req->rsk_ops->family == st->family)
				return req;
		}
		if (++st->sbucket >= (int)lopt->nr_table_entries)
			break;
		req = lopt->syn_table[st->sbucket];
	}
	st->state = TCP_SEQ_STATE_LISTENING;
	spin_unlock_bh(&queue->syn_wait_lock);
	return nullptr;
}

// Enters the request phase of sk when its SYN table holds requests; the first one of the
// file's family, or null (the phase is left again).
static struct request_sock *tcp_req_start(struct tcp_iter_state *st, struct sock *sk)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;

	spin_lock_bh(&queue->syn_wait_lock);
	if (!queue->listen_opt || !reqsk_queue_len(queue)) {
		spin_unlock_bh(&queue->syn_wait_lock);
		return nullptr;
	}
	st->uid = sock_i_uid(sk);
	st->syn_wait_sk = sk;
	st->state = TCP_SEQ_STATE_OPENREQ;
	st->sbucket = 0;
	return tcp_req_from(st, queue->listen_opt->syn_table[0]);
}

// From node on in the current listening bucket: the next line (a socket of the file's family,
// or a request of a socket of this namespace), or null.
static void *tcp_listen_scan(struct seq_file *seq, struct hlist_nulls_node *node)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct net *net = seq_file_net(seq);

	for (; !is_a_nulls(node); node = node->next) {
		struct sock *sk = tcp_node_sk(node);
		struct request_sock *req;

		if (!net_eq(sock_net(sk), net))
			continue;
		if (sk->sk_family == st->family)
			return sk;
		// A listener of the other family is not shown, but its requests of this family
		// are (a dual-stack listener takes IPv4 connections).
		req = tcp_req_start(st, sk);
		if (req)
			return req;
	}
	return nullptr;
}

// The line after cur in the listening phase, or the first one when cur is null; walks on
// through the buckets, null at the end (no lock held then).
static void *listening_get_next(struct seq_file *seq, void *cur)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct inet_listen_hashbucket *ilb;
	void *rc;

	if (!cur) {
		ilb = &tcp_hashinfo.listening_hash[st->bucket];
		spin_lock_bh(&ilb->lock);
		st->offset = 0;
		rc = tcp_listen_scan(seq, ilb->head.first);
	} else {
		ilb = &tcp_hashinfo.listening_hash[st->bucket];
		++st->num;
		++st->offset;
		if (st->state == TCP_SEQ_STATE_OPENREQ) {
			rc = tcp_req_from(st, ((struct request_sock *)cur)->dl_next);
			if (!rc)
				rc = tcp_listen_scan(seq, st->syn_wait_sk->sk_nulls_node.next);
		} else {
			struct sock *sk = (struct sock *)cur;

			rc = tcp_req_start(st, sk);
			if (!rc)
				rc = tcp_listen_scan(seq, sk->sk_nulls_node.next);
		}
	}
	while (!rc) {
		spin_unlock_bh(&ilb->lock);
		st->offset = 0;
		if (++st->bucket >= INET_LHTABLE_SIZE)
			return nullptr;
		ilb = &tcp_hashinfo.listening_hash[st->bucket];
		spin_lock_bh(&ilb->lock);
		rc = tcp_listen_scan(seq, ilb->head.first);
	}
	return rc;
}

static void *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	st->bucket = 0;
	st->offset = 0;
	rc = listening_get_next(seq, nullptr);
	while (rc && *pos) {
		rc = listening_get_next(seq, rc);
		--*pos;
	}
	return rc;
}

// ---- established phase ---------------------------------------------------------------------

static void *tcp_est_scan(struct seq_file *seq, struct hlist_nulls_node *node)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct net *net = seq_file_net(seq);

	for (; !is_a_nulls(node); node = node->next) {
		struct sock *sk = tcp_node_sk(node);

		if (sk->sk_family == st->family && net_eq(sock_net(sk), net))
			return sk;
	}
	return nullptr;
}

// The first line from bucket st->bucket on; its stripe lock stays held.
static void *established_get_first(struct seq_file *seq)
{
	struct tcp_iter_state *st = tcp_iter(seq);

	st->offset = 0;
	for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
		struct hlist_nulls_head *head = &tcp_hashinfo.ehash[st->bucket].chain;
		spinlock_t *lock = inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket);
		void *rc;

		// An empty bucket costs no lock.
		if (is_a_nulls(READ_ONCE(head->first)))
			continue;
		spin_lock_bh(lock);
		rc = tcp_est_scan(seq, head->first);
		if (rc)
			return rc;
		spin_unlock_bh(lock);
	}
	return nullptr;
}

static void *established_get_next(struct seq_file *seq, void *cur)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	++st->num;
	++st->offset;
	rc = tcp_est_scan(seq, ((struct sock *)cur)->sk_nulls_node.next);
	if (rc)
		return rc;
	spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
	++st->bucket;
	return established_get_first(seq);
}

static void *established_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	st->bucket = 0;
	rc = established_get_first(seq);
	while (rc && pos) {
		rc = established_get_next(seq, rc);
		--pos;
	}
	return rc;
}

static void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	st->state = TCP_SEQ_STATE_LISTENING;
	rc = listening_get_idx(seq, &pos);
	if (!rc) {
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		rc = established_get_idx(seq, pos);
	}
	return rc;
}

// A read that continues where the previous one stopped resumes in the saved bucket instead
// of walking everything before it again.
static void *tcp_seek_last_pos(struct seq_file *seq)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	int offset = st->offset;
	int orig_num = st->num;
	void *rc = nullptr;

	switch (st->state) {
	case TCP_SEQ_STATE_OPENREQ:
	case TCP_SEQ_STATE_LISTENING:
		if (st->bucket >= INET_LHTABLE_SIZE)
			break;
		st->state = TCP_SEQ_STATE_LISTENING;
		rc = listening_get_next(seq, nullptr);
		while (offset-- && rc)
			rc = listening_get_next(seq, rc);
		if (rc)
			break;
		st->bucket = 0;
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		[[fallthrough]];
	case TCP_SEQ_STATE_ESTABLISHED:
		if (st->bucket > (int)tcp_hashinfo.ehash_mask)
			break;
		rc = established_get_first(seq);
		while (offset-- && rc)
			rc = established_get_next(seq, rc);
		break;
	}
	st->num = orig_num;
	return rc;
}

static void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	if (*pos && *pos == st->last_pos) {
		rc = tcp_seek_last_pos(seq);
		if (rc)
			goto out;
	}
	st->state = TCP_SEQ_STATE_LISTENING;
	st->num = 0;
	st->bucket = 0;
	st->offset = 0;
	rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
	st->last_pos = *pos;
	return rc;
}

static void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc = nullptr;

	if (v == SEQ_START_TOKEN) {
		rc = tcp_get_idx(seq, 0);
		goto out;
	}
	switch (st->state) {
	case TCP_SEQ_STATE_OPENREQ:
	case TCP_SEQ_STATE_LISTENING:
		rc = listening_get_next(seq, v);
		if (!rc) {
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			st->bucket = 0;
			st->offset = 0;
			rc = established_get_first(seq);
		}
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		rc = established_get_next(seq, v);
		break;
	}
out:
	++*pos;
	st->last_pos = *pos;
	return rc;
}

static void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = tcp_iter(seq);

	switch (st->state) {
	case TCP_SEQ_STATE_OPENREQ:
		if (v)
			spin_unlock_bh(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
		[[fallthrough]];
	case TCP_SEQ_STATE_LISTENING:
		if (v && v != SEQ_START_TOKEN)
			spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		if (v)
			spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
		break;
	}
}

// ---- registration --------------------------------------------------------------------------

int tcp_seq_open(struct inode *inode, struct file *file)
{
	struct tcp_seq_afinfo *afinfo = (struct tcp_seq_afinfo *)PDE_DATA(inode);
	struct tcp_iter_state *s;
	int err;

	err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct tcp_iter_state));
	if (err < 0)
		return err;
	s = (struct tcp_iter_state *)((struct seq_file *)file->private_data)->private_;
	s->family = afinfo->family;
	s->last_pos = 0;
	return 0;
}
EXPORT_SYMBOL(tcp_seq_open);

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
	afinfo->seq_ops.start = tcp_seq_start;
	afinfo->seq_ops.next = tcp_seq_next;
	afinfo->seq_ops.stop = tcp_seq_stop;
	if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(tcp_proc_register);

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(tcp_proc_unregister);

// ---- the columns both families share -------------------------------------------------------

unsigned long tcp_delta_clock(long delta)
{
	return (unsigned long)jiffies_to_clock_t(delta > 0 ? (unsigned long)delta : 0UL);
}
EXPORT_SYMBOL(tcp_delta_clock);

void tcp_proc_get_sock_state(struct sock *sk, struct tcp_proc_sock_state *st)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct fastopen_queue *fastopenq = icsk->icsk_accept_queue.fastopenq;

	if (icsk->icsk_pending == ICSK_TIME_RETRANS ||
	    icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		st->timer_active = 1;
		st->timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		st->timer_active = 4;
		st->timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sk->sk_timer)) {
		st->timer_active = 2;
		st->timer_expires = sk->sk_timer.expires;
	} else {
		st->timer_active = 0;
		st->timer_expires = jiffies;
	}

	if (sk->sk_state == TCP_LISTEN) {
		st->rx_queue = (int)sk->sk_ack_backlog;
		st->last = fastopenq ? fastopenq->max_qlen : 0;
	} else {
		st->rx_queue = max((int)(tp->rcv_nxt - tp->copied_seq), 0);
		st->last = tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh;
	}
}
EXPORT_SYMBOL(tcp_proc_get_sock_state);

// ---- the IPv4 lines ------------------------------------------------------------------------

static void get_openreq4(const struct request_sock *req, struct seq_file *f, int i, kuid_t uid)
{
	const struct sock_common *c = &req->__req_common;
	long delta = (long)(req->rsk_timer.expires - jiffies);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK",
		   i, (u32)c->skc_rcv_saddr, c->skc_num, (u32)c->skc_daddr, ntohs(c->skc_dport),
		   TCP_SYN_RECV, 0, 0, 1, tcp_delta_clock(delta), req->num_timeout,
		   from_kuid_munged(f->user_ns, uid), 0, 0U, 0, req);
}

static void get_tcp4_sock(struct sock *sk, struct seq_file *f, int i)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct inet_sock *inet = inet_sk(sk);
	struct tcp_proc_sock_state st;

	tcp_proc_get_sock_state(sk, &st);
	seq_printf(f,
		   "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
		   i, (u32)inet->inet_rcv_saddr, ntohs(inet->inet_sport), (u32)inet->inet_daddr,
		   ntohs(inet->inet_dport), sk->sk_state, tp->write_seq - tp->snd_una, st.rx_queue,
		   st.timer_active, tcp_delta_clock((long)(st.timer_expires - jiffies)),
		   icsk->icsk_retransmits, from_kuid_munged(f->user_ns, sock_i_uid(sk)),
		   icsk->icsk_probes_out, sock_i_ino(sk), atomic_read(&sk->sk_refcnt), sk,
		   (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
		   (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
		   (icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd, st.last);
}

static void get_timewait4_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i)
{
	long delta = (long)(tw->tw_timer.expires - jiffies);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK",
		   i, (u32)tw->tw_rcv_saddr, ntohs(tw->tw_sport), (u32)tw->tw_daddr,
		   ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3, tcp_delta_clock(delta), 0, 0, 0, 0,
		   atomic_read(&tw->tw_refcnt), tw);
}

static int tcp4_seq_show(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct sock *sk = (struct sock *)v;

	seq_setwidth(seq, TCP_SEQ_LINE_WIDTH);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			      "retrnsmt   uid  timeout inode");
	} else if (st->state == TCP_SEQ_STATE_OPENREQ) {
		get_openreq4((const struct request_sock *)v, seq, st->num, st->uid);
	} else if (sk->sk_state == TCP_TIME_WAIT) {
		get_timewait4_sock(inet_twsk(sk), seq, st->num);
	} else {
		get_tcp4_sock(sk, seq, st->num);
	}
	seq_pad(seq, '\n');
	return 0;
}

static const struct file_operations tcp_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

static struct tcp_seq_afinfo tcp4_seq_afinfo = {
	.name = (char *)"tcp",
	.family = AF_INET,
	.seq_fops = &tcp_afinfo_seq_fops,
	.seq_ops = { .show = tcp4_seq_show },
};

static int tcp4_proc_init_net(struct net *net)
{
	return tcp_proc_register(net, &tcp4_seq_afinfo);
}

static void tcp4_proc_exit_net(struct net *net)
{
	tcp_proc_unregister(net, &tcp4_seq_afinfo);
}

static struct pernet_operations tcp4_net_ops = {
	.list = {},
	.init = tcp4_proc_init_net,
	.exit = tcp4_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init tcp4_proc_init(void)
{
	return register_pernet_subsys(&tcp4_net_ops);
}

void tcp4_proc_exit(void)
{
	unregister_pernet_subsys(&tcp4_net_ops);
}
