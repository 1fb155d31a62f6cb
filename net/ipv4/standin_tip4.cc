// Minimal versions of what the IPv4 entry of TCP calls in the rest of TCP, so that it links and
// runs on its own. Each answers "none", "off" or does the simplest correct thing.
#include <net/tcp.h>
#include <net/inet_common.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/percpu.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/timer.h>

// ---- the TCP socket layer ----------------------------------------------------------------

atomic_long_t tcp_memory_allocated;
int tcp_memory_pressure;
// Both per-CPU counters are null until tcp_init allocates them and hands them to tcp_prot.
int *tcp_sockets_allocated;
int *tcp_orphan_count;
struct inet_hashinfo tcp_hashinfo;

// On closing, the order matters. inet_unhash picks its lock from the old sk_state and, for a
// listener, from inet_num, so it has to run before the port is given up and before the new state
// is stored.
void tcp_set_state(struct sock *sk, int state)
{
	if (state == TCP_CLOSE) {
		sk->sk_prot->unhash(sk);
		// A port the user bound explicitly (SOCK_BINDPORT_LOCK) stays with the socket after
		// closing; an automatically chosen one is released.
		if (inet_csk(sk)->icsk_bind_hash || inet_sk(sk)->inet_num)
			if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
				inet_put_port(sk);
	}
	sk->sk_state = (unsigned char)state;
}

// Takes the socket out of the tables first, then stops its timers, and wakes the owner last, so
// that the callback sees the final state and shutdown mask.
void tcp_done(struct sock *sk)
{
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
}

static void tcp_standin_timer(unsigned long data)
{
	(void)data;
}

void tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// This queue gets no lock initialisation because it is used under the socket lock; the
	// prequeue below gets the full version.
	__skb_queue_head_init(&tp->out_of_order_queue);
	skb_queue_head_init(&tp->ucopy.prequeue);
	INIT_LIST_HEAD(&tp->tsq_node);
	tcp_init_xmit_timers(sk);
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	// One second, in microseconds, as the starting deviation before any round trip has been
	// measured.
	tp->mdev_us = 1000000;
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->mss_cache = TCP_MSS_DEFAULT;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
	sk->sk_state = TCP_CLOSE;
	// Index 1 of the min/default/max triple, so a new socket starts with the default buffer size.
	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];
}

void __init tcp_init(void)
{
	// n has to be a power of two, because n - 1 serves as the mask: with 256 buckets the mask is
	// 255 and picks the low eight bits of a hash.
	unsigned int i, n = 256;

	tcp_sockets_allocated = alloc_percpu(int);
	tcp_orphan_count = alloc_percpu(int);
	tcp_prot.sockets_allocated = tcp_sockets_allocated;
	tcp_prot.orphan_count = tcp_orphan_count;
	tcp_hashinfo.ehash = (struct inet_ehash_bucket *)kcalloc(n, sizeof(*tcp_hashinfo.ehash),
								 GFP_KERNEL);
	// One lock per bucket, so a hash selects the same index in both arrays. The listening table is
	// not touched here; inet_hashinfo_init sets that up.
	tcp_hashinfo.ehash_locks = (spinlock_t *)kcalloc(n, sizeof(spinlock_t), GFP_KERNEL);
	BUG_ON(!tcp_hashinfo.ehash || !tcp_hashinfo.ehash_locks);
	tcp_hashinfo.ehash_mask = n - 1;
	tcp_hashinfo.ehash_locks_mask = n - 1;
	for (i = 0; i < n; i++) {
		// Each chain ends in its own bucket number, which lets a lockless reader tell on which
		// chain its walk ended.
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
		spin_lock_init(&tcp_hashinfo.ehash_locks[i]);
	}
}

void tcp_close(struct sock *sk, long timeout)
{
	(void)timeout;
	lock_sock(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (sk->sk_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	// Marks the socket dead and detaches it from its owner while the lock is still held.
	sock_orphan(sk);
	release_sock(sk);
	// Runs after release_sock because it drops a reference, after which sk may be gone. Its own
	// unhash does nothing more, since inet_unhash returns early for a socket already out of the
	// tables.
	sk_common_release(sk);
}

int tcp_disconnect(struct sock *sk, int flags)
{
	(void)flags;
	if (sk->sk_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	inet_sk(sk)->inet_dport = 0;
	return 0;
}

int tcp_ioctl(struct sock *, int, unsigned long)
{
	return -ENOIOCTLCMD;
}

void tcp_shutdown(struct sock *, int)
{
}

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen)
{
	// Options of other levels belong to the address family, so they go through icsk_af_ops;
	// TCP-level ones are all refused.
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}

int tcp_sendmsg(struct sock *, struct msghdr *, size_t)
{
	return -EPIPE;
}

int tcp_recvmsg(struct sock *, struct msghdr *, size_t, int, int, int *)
{
	return -ENOTCONN;
}

int tcp_sendpage(struct sock *, struct page *, int, size_t, int)
{
	return -EPIPE;
}

void tcp_enter_memory_pressure(struct sock *)
{
	tcp_memory_pressure = 1;
}

void tcp_write_queue_purge(struct sock *sk)
{
	struct sk_buff *skb;

	// The unlocked dequeue relies on the caller having exclusive use of the write queue.
	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		kfree_skb(skb);
}

// ---- output, timers and input --------------------------------------------------------------

void tcp_release_cb(struct sock *sk)
{
	// The atomic test-and-clear makes the deferred work run once per set bit. Whoever sets the bit
	// must hold a socket reference for it, which is dropped below. That drop does not free the
	// socket, so the caller needs a reference of its own.
	if (test_and_clear_bit(TCP_MTU_REDUCED_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
		inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Computed in signed ints so that a tiny pmtu goes negative and meets the floor below instead
	// of wrapping. A pmtu of 1500 without IP options gives 1500 - 20 - 20 = 1460.
	int mss = (int)pmtu - (int)sizeof(struct iphdr) - (int)sizeof(struct tcphdr) -
		  icsk->icsk_ext_hdr_len;

	if (mss < (int)TCP_MIN_MSS)
		mss = TCP_MIN_MSS;
	icsk->icsk_pmtu_cookie = pmtu;
	tcp_sk(sk)->mss_cache = (u32)mss;
	return (unsigned int)mss;
}

void tcp_select_initial_window(int space, __u32 mss, __u32 *rcv_wnd, __u32 *window_clamp,
			       int wscale_ok, __u8 *rcv_wscale, __u32 init_rcv_wnd)
{
	(void)wscale_ok;
	(void)init_rcv_wnd;
	// A clamp of zero means none was set, so the largest unscaled window takes its place.
	if (*window_clamp == 0)
		*window_clamp = 65535;
	*rcv_wnd = min((u32)space, *window_clamp);
	// No window scaling is offered (rcv_wscale is 0), so the window must fit the 16-bit header
	// field.
	if (*rcv_wnd > 65535)
		*rcv_wnd = 65535;
	// Rounds down to whole segments: 10000 with an mss of 1460 becomes 6 * 1460 = 8760. A window
	// no larger than one mss is left as it is, and the zero test guards the division.
	if (mss && *rcv_wnd > mss)
		*rcv_wnd = (*rcv_wnd / mss) * mss;
	*rcv_wscale = 0;
}

struct sk_buff *tcp_make_synack(struct sock *, struct dst_entry *, struct request_sock *,
				struct tcp_fastopen_cookie *)
{
	return nullptr;
}

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// The SYN counts as sent: it occupies one sequence number.
	tp->snd_una = tp->write_seq;
	// With write_seq at 1000, snd_una stays 1000 while snd_nxt and write_seq both become 1001, so
	// an ACK of 1001 covers the SYN.
	tp->snd_nxt = tp->write_seq + 1;
	tp->write_seq++;
	return 0;
}

int tcp_rtx_synack(struct sock *, struct request_sock *)
{
	return -EAGAIN;
}

void tcp_syn_ack_timeout(const struct request_sock *)
{
}

void tcp_init_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// All three timers carry the socket as their argument and share one handler that does nothing
	// on expiry.
	setup_timer(&icsk->icsk_retransmit_timer, tcp_standin_timer, (unsigned long)sk);
	setup_timer(&icsk->icsk_delack_timer, tcp_standin_timer, (unsigned long)sk);
	setup_timer(&sk->sk_timer, tcp_standin_timer, (unsigned long)sk);
}

void tcp_retransmit_timer(struct sock *)
{
}

void tcp_simple_retransmit(struct sock *)
{
}

void tcp_rcv_established(struct sock *, struct sk_buff *skb, const struct tcphdr *, unsigned int)
{
	kfree_skb(skb);
}

int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			  unsigned int)
{
	// Only a listener's answers are known without the state machine: a SYN would start a
	// passive open (not built), anything else with ACK is reset.
	if (sk->sk_state == TCP_LISTEN && th->ack)
		return 1;
	// Returning 0 goes with having consumed the skb; the return of 1 above leaves it with the
	// caller.
	kfree_skb(skb);
	return 0;
}

int tcp_conn_request(struct request_sock_ops *, const struct tcp_request_sock_ops *,
		     struct sock *, struct sk_buff *)
{
	return 0;
}

void tcp_parse_options(const struct sk_buff *, struct tcp_options_received *opt_rx, int,
		       struct tcp_fastopen_cookie *)
{
	// Clearing the flag keeps a timestamp from an earlier segment from being taken as this one's.
	// Other fields of opt_rx keep their values.
	opt_rx->saw_tstamp = 0;
}

bool tcp_oow_rate_limited(struct net *, const struct sk_buff *, int, u32 *)
{
	return false;
}

void tcp_reset(struct sock *sk)
{
	// Set before tcp_done, whose state-change callback may look at the error.
	sk->sk_err = ECONNRESET;
	tcp_done(sk);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.rcv_mss = TCP_MSS_DEFAULT;
}

void tcp_cleanup_congestion_control(struct sock *)
{
}

void tcp_assign_congestion_control(struct sock *)
{
}

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	// Only the low six bits of the value are kept.
	inet_csk(sk)->icsk_ca_state = ca_state & 0x3f;
}

void tcp_update_metrics(struct sock *)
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

// ---- connection tables --------------------------------------------------------------------

static DEFINE_SPINLOCK(tcp_standin_port_lock);

// The local end comes first, with its port in host order; the remote port is in network order.
// Hashing and lookup must pass the two ends in the same roles, or a stored socket will not be
// found.
static u32 tcp_standin_ehashfn(const struct net *net, __be32 laddr, u16 lport, __be32 faddr,
			       __be16 fport)
{
	return (u32)(laddr ^ faddr ^ ((u32)lport << 16) ^ fport) * 2654435761u + net_hash_mix(net);
}

void inet_hashinfo_init(struct inet_hashinfo *h)
{
	atomic_set(&h->bsockets, 0);
	for (int i = 0; i < INET_LHTABLE_SIZE; i++) {
		spin_lock_init(&h->listening_hash[i].lock);
		// The offset keeps these end markers apart from those of the established table, which are
		// plain bucket numbers.
		INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, (unsigned long)i + LISTENING_NULLS_BASE);
	}
}

int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *h = sk->sk_prot->h.hashinfo;
	spinlock_t *lock;

	// The hash is stored because inet_unhash uses it to find the lock again. Addresses and ports
	// therefore have to be final before this call.
	sk->sk_hash = tcp_standin_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr,
					  sk->sk_dport);
	lock = inet_ehash_lockp(h, sk->sk_hash);
	spin_lock_bh(lock);
	// The new socket goes in before the TIME-WAIT one comes out, under one lock, so the connection
	// does not vanish from the chain in between. Both must belong to the same bucket.
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &h->ehash[sk->sk_hash & h->ehash_mask].chain);
	if (tw)
		hlist_nulls_del_init_rcu(&tw->tw_node);
	spin_unlock_bh(lock);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	return 0;
}

void inet_hash(struct sock *sk)
{
	struct inet_hashinfo *h = sk->sk_prot->h.hashinfo;

	// A closed socket stays out of both tables. Listeners are filed by local port, all other
	// states by the full address and port pair.
	if (sk->sk_state == TCP_CLOSE)
		return;
	if (sk->sk_state != TCP_LISTEN) {
		__inet_hash_nolisten(sk, nullptr);
		return;
	}
	struct inet_listen_hashbucket *ilb =
		&h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num)];
	spin_lock_bh(&ilb->lock);
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
	spin_unlock_bh(&ilb->lock);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *h = sk->sk_prot->h.hashinfo;
	spinlock_t *lock;

	// Makes a repeated call harmless: without it the in-use count would be lowered twice for one
	// socket.
	if (hlist_nulls_unhashed(&sk->sk_nulls_node))
		return;
	// The lock is chosen by state, so sk_state must still be of the kind it was when the socket
	// was hashed.
	if (sk->sk_state == TCP_LISTEN)
		lock = &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num)].lock;
	else
		lock = inet_ehash_lockp(h, sk->sk_hash);
	spin_lock_bh(lock);
	hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
	spin_unlock_bh(lock);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif)
{
	// The arguments are seen from the arriving packet: its destination is our local end, its
	// source the remote one. Hence they are swapped into the local-first order of the hash.
	u32 hash = tcp_standin_ehashfn(net, daddr, hnum, saddr, sport);
	struct inet_ehash_bucket *head = &hashinfo->ehash[hash & hashinfo->ehash_mask];
	struct hlist_nulls_node *node;
	struct sock *sk, *found = nullptr;

	rcu_read_lock();
	hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
		// The cheap comparisons come first and the reference last, so only a full match is
		// counted. atomic_inc_not_zero skips a socket whose last reference is already gone. The
		// caller must drop the reference it receives.
		if (sock_net(sk) == net && sk->sk_daddr == saddr && sk->sk_rcv_saddr == daddr &&
		    sk->sk_dport == sport && sk->sk_num == hnum &&
		    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) &&
		    atomic_inc_not_zero(&sk->sk_refcnt)) {
			found = sk;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif)
{
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_lhashfn(net, hnum)];
	struct hlist_nulls_node *node;
	struct sock *sk, *found = nullptr;

	(void)saddr;
	(void)sport;
	rcu_read_lock();
	hlist_nulls_for_each_entry_rcu(sk, node, &ilb->head, sk_nulls_node) {
		// The first match wins; an exact address is not preferred over a wildcard one. A zero
		// local address or device on the listener accepts whatever the packet carries.
		if (sock_net(sk) == net && sk->sk_num == hnum && sk->sk_state == TCP_LISTEN &&
		    (!sk->sk_rcv_saddr || sk->sk_rcv_saddr == daddr) &&
		    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) &&
		    atomic_inc_not_zero(&sk->sk_refcnt)) {
			found = sk;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

static bool tcp_standin_port_used(struct net *net, u16 port)
{
	struct sock *sk = __inet_lookup_listener(net, &tcp_hashinfo, 0, 0, 0, port, 0);

	if (sk) {
		// Only the existence of a listener matters, so the reference from the lookup is returned
		// at once.
		sock_put(sk);
		return true;
	}
	return false;
}

int inet_hash_connect(struct inet_timewait_death_row *, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	int low, high;

	if (!inet->inet_num) {
		inet_get_local_port_range(net, &low, &high);
		u32 remaining = (u32)(high - low) + 1;
		// Starts at a random point and walks the range once, wrapping round. With ports 100 to 109
		// and offset 8, the order is 108, 109, 100 and so on up to 107.
		u32 offset = prandom_u32() % remaining;

		spin_lock_bh(&tcp_standin_port_lock);
		for (u32 i = 0; i < remaining; i++) {
			u16 port = (u16)(low + (int)((offset + i) % remaining));
			// Looks up the connection as a packet from the peer would, with the candidate port as
			// its destination. A hit means the address and port pair is taken.
			struct sock *other = __inet_lookup_established(net, &tcp_hashinfo,
								       inet->inet_daddr, inet->inet_dport,
								       inet->inet_rcv_saddr, port, 0);
			if (other) {
				sock_put(other);
				continue;
			}
			if (tcp_standin_port_used(net, port))
				continue;
			inet->inet_num = port;
			break;
		}
		spin_unlock_bh(&tcp_standin_port_lock);
		// inet_num is still zero only if the whole range was tried without success.
		if (!inet->inet_num)
			return -EADDRNOTAVAIL;
		inet->inet_sport = htons(inet->inet_num);
	}
	return __inet_hash_nolisten(sk, nullptr);
}

void inet_put_port(struct sock *sk)
{
	inet_csk(sk)->icsk_bind_hash = nullptr;
	// Zero is the mark for "no port" that tcp_set_state and inet_hash_connect test.
	inet_sk(sk)->inet_num = 0;
}

int __inet_inherit_port(struct sock *, struct sock *)
{
	return 0;
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct net *net = sock_net(sk);
	int low, high;

	spin_lock_bh(&tcp_standin_port_lock);
	if (!snum) {
		inet_get_local_port_range(net, &low, &high);
		// An automatic choice takes the lowest port without a match, unlike the random start in
		// inet_hash_connect.
		for (int p = low; p <= high; p++) {
			if (!tcp_standin_port_used(net, (u16)p)) {
				snum = (unsigned short)p;
				break;
			}
		}
	} else if (tcp_standin_port_used(net, snum)) {
		// Zero doubles as the failure mark for both branches, and it turns into the return value 1
		// below.
		snum = 0;
	}
	spin_unlock_bh(&tcp_standin_port_lock);
	if (!snum)
		return 1;
	inet_sk(sk)->inet_num = snum;
	return 0;
}

struct sock *inet_csk_accept(struct sock *, int, int *err)
{
	*err = -EOPNOTSUPP;
	return nullptr;
}

int inet_csk_bind_conflict(const struct sock *, const struct inet_bind_bucket *, bool)
{
	return 0;
}

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	// The remote address and port are already in network order, so they are copied unconverted.
	// The caller's buffer must have room for a sockaddr_in.
	sin->sin_addr.s_addr = inet_sk(sk)->inet_daddr;
	sin->sin_port = inet_sk(sk)->inet_dport;
}

struct request_sock *inet_csk_search_req(struct sock *, const __be16, const __be32, const __be32)
{
	return nullptr;
}

void inet_csk_reqsk_queue_drop(struct sock *, struct request_sock *)
{
}

int inet_rtx_syn_ack(struct sock *, struct request_sock *)
{
	return -EAGAIN;
}

struct dst_entry *inet_csk_route_req(struct sock *, struct flowi4 *, const struct request_sock *)
{
	return nullptr;
}

struct dst_entry *inet_csk_route_child_sock(struct sock *, struct sock *,
					    const struct request_sock *)
{
	return nullptr;
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct dst_entry *dst = __sk_dst_check(sk, 0);

	if (!dst)
		return nullptr;
	dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	// The update may have made the cached route obsolete, so it is checked again. If it is gone,
	// rebuild_header looks for a new one, and a nonzero result from that means there is no route
	// to return.
	dst = __sk_dst_check(sk, 0);
	if (!dst) {
		if (inet_csk(sk)->icsk_af_ops->rebuild_header(sk))
			return nullptr;
		dst = __sk_dst_get(sk);
	}
	return dst;
}

struct sock *inet_csk_clone_lock(const struct sock *, const struct request_sock *, const gfp_t)
{
	return nullptr;
}

void inet_csk_prepare_forced_close(struct sock *sk)
{
	// The unlock comes first because dropping the reference may free the socket.
	bh_unlock_sock(sk);
	sock_put(sk);
}

void inet_csk_reqsk_queue_hash_add(struct sock *, struct request_sock *, unsigned long)
{
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// Clears the record of pending events along with the timers; stopping a timer also drops the
	// reference it held while armed.
	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout)
{
	// timeout is a distance in jiffies; the timer itself wants an absolute time.
	sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout);
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *, struct inet_timewait_death_row *,
					   const int)
{
	return nullptr;
}

void __inet_twsk_hashdance(struct inet_timewait_sock *, struct sock *, struct inet_hashinfo *)
{
}

void inet_twsk_schedule(struct inet_timewait_sock *, const int)
{
}

void inet_twsk_deschedule(struct inet_timewait_sock *)
{
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	// Only the last holder gets inside. The destructor needs the memory intact, so it runs before
	// the object returns to its slab.
	if (atomic_dec_and_test(&tw->tw_refcnt)) {
		tw->tw_prot->twsk_prot->twsk_destructor((struct sock *)tw);
		kmem_cache_free(tw->tw_prot->twsk_prot->twsk_slab, tw);
	}
}

void inet_twsk_purge(struct inet_hashinfo *, struct inet_timewait_death_row *, int)
{
}

// ---- MD5 signatures and SYN cookies --------------------------------------------------------

struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *, const struct sock *)
{
	return nullptr;
}

struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *, const union tcp_md5_addr *, int)
{
	return nullptr;
}

int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *, const struct sock *,
			const struct sk_buff *)
{
	// The digest is cleared even though 1 reports failure, so the caller's 16 bytes are defined
	// either way.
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
	return -EINVAL;
}

bool tcp_v4_inbound_md5_hash(struct sock *, const struct sk_buff *)
{
	// False lets the segment through; true would tell the caller to drop it.
	return false;
}

const u8 *tcp_parse_md5sig_option(const struct tcphdr *)
{
	return nullptr;
}

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *)
{
	// Handing back the same socket tells the caller to go on with the listener, as no cookie
	// produced a child.
	return sk;
}

u32 cookie_v4_init_sequence(struct sock *, const struct sk_buff *, u16 *)
{
	return 0;
}
