// The TCP socket and its states: the counters a state change keeps, the end of a connection,
// a new socket's defaults, the orphan and memory check, and the memory-pressure flag.
#include "tcp_socket_fixture.h"
#include "sock_clear_fixture.h"

static int tsock_sockets_allocated(void)
{
	int sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(&tcp_sockets_allocated, cpu);
	return sum;
}

// The call and its in-line form keep the same counters for every change.
static void set_state_counters(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*set)(struct sock *sk, int state);
	} forms[] = {
		{ "call", tcp_set_state },
		{ "in line", [](struct sock *sk, int state) { tcp_set_state_inline(sk, state); } },
	};
	static const struct {
		int from, to;
		long currestab, estabresets;
	} cases[] = {
		{ TCP_SYN_SENT, TCP_ESTABLISHED, 1, 0 },
		{ TCP_SYN_RECV, TCP_ESTABLISHED, 1, 0 },
		{ TCP_ESTABLISHED, TCP_ESTABLISHED, 0, 0 },
		{ TCP_ESTABLISHED, TCP_CLOSE, -1, 1 },
		{ TCP_CLOSE_WAIT, TCP_CLOSE, 0, 1 },
		{ TCP_ESTABLISHED, TCP_FIN_WAIT1, -1, 0 },
		{ TCP_ESTABLISHED, TCP_CLOSE_WAIT, -1, 0 },
		{ TCP_FIN_WAIT1, TCP_CLOSE, 0, 0 },
		{ TCP_SYN_SENT, TCP_CLOSE, 0, 0 },
	};

	for (const auto &form : forms) {
		for (const auto &c : cases) {
			struct tsock f;

			if (!tsock_open(t, &f))
				return;
			tsock_connect(&f, c.from);
			unsigned long cur = tsock_tcp_mib(TCP_MIB_CURRESTAB);
			unsigned long resets = tsock_tcp_mib(TCP_MIB_ESTABRESETS);

			form.set(f.sk, c.to);
			KTEST_EXPECT_MSG(t, f.sk->sk_state == c.to, "%s, %d -> %d: state %d",
					 form.name, c.from, c.to, f.sk->sk_state);
			KTEST_EXPECT_MSG(t,
					 (long)(tsock_tcp_mib(TCP_MIB_CURRESTAB) - cur) == c.currestab,
					 "%s, %d -> %d: CurrEstab moved by %ld", form.name, c.from, c.to,
					 (long)(tsock_tcp_mib(TCP_MIB_CURRESTAB) - cur));
			KTEST_EXPECT_MSG(t,
					 (long)(tsock_tcp_mib(TCP_MIB_ESTABRESETS) - resets) ==
						 c.estabresets,
					 "%s, %d -> %d: EstabResets moved by %ld", form.name, c.from,
					 c.to, (long)(tsock_tcp_mib(TCP_MIB_ESTABRESETS) - resets));
			// Leave without counting again.
			tsock_drop(&f);
		}
	}
}

// An explicitly bound port survives the move to CLOSE: the socket may connect again from it.
static void close_keeps_user_bound_port(struct ktest *t)
{
	struct tsock f;
	struct inet_bind_bucket *tb = (struct inet_bind_bucket *)0x1000; // never dereferenced

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	inet_csk(f.sk)->icsk_bind_hash = tb;
	inet_sk(f.sk)->inet_num = 7100;
	f.sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	tcp_set_state(f.sk, TCP_CLOSE);
	KTEST_EXPECT(t, inet_csk(f.sk)->icsk_bind_hash == tb);
	KTEST_EXPECT_EQ(t, inet_sk(f.sk)->inet_num, 7100);
	inet_csk(f.sk)->icsk_bind_hash = nullptr;
	inet_sk(f.sk)->inet_num = 0;
	tsock_release(&f);
}

static int state_changes_seen;
static void count_state_change(struct sock *sk)
{
	(void)sk;
	state_changes_seen++;
}

// tcp_done wakes the owner of a live socket and counts failed attempts only for opens.
static void done_counts_and_wakes(struct ktest *t)
{
	static const struct {
		int from;
		long attemptfails, estabresets;
	} cases[] = {
		{ TCP_SYN_SENT, 1, 0 },
		{ TCP_SYN_RECV, 1, 0 },
		{ TCP_ESTABLISHED, 0, 1 },
		{ TCP_FIN_WAIT1, 0, 0 },
	};

	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.from);
		f.sk->sk_state_change = count_state_change;
		state_changes_seen = 0;
		unsigned long fails = tsock_tcp_mib(TCP_MIB_ATTEMPTFAILS);
		unsigned long resets = tsock_tcp_mib(TCP_MIB_ESTABRESETS);

		lock_sock(f.sk);
		tcp_done(f.sk);
		release_sock(f.sk);
		KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT_EQ(t, f.sk->sk_shutdown, SHUTDOWN_MASK);
		KTEST_EXPECT_EQ(t, state_changes_seen, 1);
		KTEST_EXPECT_MSG(t, (long)(tsock_tcp_mib(TCP_MIB_ATTEMPTFAILS) - fails) == c.attemptfails,
				 "from %d: AttemptFails moved by %ld", c.from,
				 (long)(tsock_tcp_mib(TCP_MIB_ATTEMPTFAILS) - fails));
		KTEST_EXPECT_MSG(t, (long)(tsock_tcp_mib(TCP_MIB_ESTABRESETS) - resets) == c.estabresets,
				 "from %d: EstabResets moved by %ld", c.from,
				 (long)(tsock_tcp_mib(TCP_MIB_ESTABRESETS) - resets));
		tsock_release(&f);
	}
}

static void init_sock_defaults(struct ktest *t)
{
	struct tsock f;
	int before_alloc = tsock_sockets_allocated();

	if (!tsock_open(t, &f))
		return;
	KTEST_EXPECT_EQ(t, tsock_sockets_allocated() - before_alloc, 1);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_rto, 250U);
	KTEST_EXPECT_EQ(t, f.tp->mdev_us, 1000000U);
	KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 10U);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 0x7fffffffU);
	KTEST_EXPECT_EQ(t, f.tp->snd_cwnd_clamp, 0xffffffffU);
	KTEST_EXPECT_EQ(t, f.tp->mss_cache, 536U);
	KTEST_EXPECT_EQ(t, f.sk->sk_sndbuf, sysctl_tcp_wmem[1]);
	KTEST_EXPECT_EQ(t, f.sk->sk_rcvbuf, sysctl_tcp_rmem[1]);
	KTEST_EXPECT(t, sock_flag(f.sk, SOCK_USE_WRITE_QUEUE));
	KTEST_EXPECT(t, f.sk->sk_write_space == sk_stream_write_space);
	KTEST_EXPECT(t, skb_queue_empty(&f.tp->out_of_order_queue));
	KTEST_EXPECT(t, f.tp->ucopy.task == nullptr);
	tsock_release(&f);
}

// Early retransmit only with the default reordering and without thin-stream dupacks.
static void init_sock_early_retrans(struct ktest *t)
{
	static const struct {
		int early_retrans, thin_dupack, reordering;
		bool expect;
	} cases[] = {
		{ 3, 0, 3, true }, { 1, 0, 3, true },  { 2, 0, 3, true },  { 0, 0, 3, false },
		{ 4, 0, 3, false }, { 3, 1, 3, false }, { 3, 0, 5, false },
	};
	int saved_er = sysctl_tcp_early_retrans, saved_td = sysctl_tcp_thin_dupack;
	int saved_re = sysctl_tcp_reordering;

	for (const auto &c : cases) {
		struct tsock f;

		sysctl_tcp_early_retrans = c.early_retrans;
		sysctl_tcp_thin_dupack = c.thin_dupack;
		sysctl_tcp_reordering = c.reordering;
		if (!tsock_open(t, &f))
			break;
		KTEST_EXPECT_MSG(t, (bool)f.tp->do_early_retrans == c.expect, "er %d td %d re %d",
				 c.early_retrans, c.thin_dupack, c.reordering);
		KTEST_EXPECT_EQ(t, f.tp->reordering, (u32)c.reordering);
		tsock_release(&f);
	}
	sysctl_tcp_early_retrans = saved_er;
	sysctl_tcp_thin_dupack = saved_td;
	sysctl_tcp_reordering = saved_re;
}

// Orphans decide on the exact count, shifted; memory needs both a big queue and a full pool.
static void check_oom_limits(struct ktest *t)
{
	static const struct {
		int orphans, max_orphans, shift;
		int queued;
		bool pool_full;
		bool expect;
	} cases[] = {
		{ 5, 8, 0, 0, false, false },
		{ 5, 8, 1, 0, false, true },
		{ 5, 10, 1, 0, false, false },
		{ 9, 8, 0, 0, false, true },
		{ 0, 8, 0, 4481, true, true },
		{ 0, 8, 0, 4480, true, false },
		{ 0, 8, 0, 100000, false, false },
	};
	int saved_max = sysctl_tcp_max_orphans;
	long saved_mem2 = sysctl_tcp_mem[2];
	struct tsock f;

	if (!tsock_open(t, &f))
		return;
	for (const auto &c : cases) {
		// The case's count is the total, whatever other sockets already hold.
		int delta = c.orphans - tcp_orphan_count_sum();
		long alloc = atomic_long_read(&tcp_memory_allocated);

		if (delta < 0)
			continue;
		local_bh_disable();
		this_cpu_add(tcp_orphan_count, delta);
		local_bh_enable();
		sysctl_tcp_max_orphans = c.max_orphans;
		f.sk->sk_wmem_queued = c.queued;
		sysctl_tcp_mem[2] = c.pool_full ? alloc - 1 : alloc + 1000;
		KTEST_EXPECT_MSG(t, tcp_check_oom(f.sk, c.shift) == c.expect,
				 "orphans %d max %d shift %d queued %d full %d", c.orphans, c.max_orphans,
				 c.shift, c.queued, c.pool_full);
		local_bh_disable();
		this_cpu_sub(tcp_orphan_count, delta);
		local_bh_enable();
	}
	f.sk->sk_wmem_queued = 0;
	sysctl_tcp_max_orphans = saved_max;
	sysctl_tcp_mem[2] = saved_mem2;
	tsock_release(&f);
}

// The count is every possible CPU's share: a share on the first or the last CPU is seen, and a
// total driven below zero (decrements counted on another CPU than their increments) reads 0.
static void orphan_count_every_cpu(struct ktest *t)
{
	static const struct {
		bool last_cpu;
		int delta;
		bool below_zero;
	} cases[] = {
		{ false, 3, false },
		{ true, 5, false },
		{ true, -4, true },
		{ false, -1, true },
	};
	unsigned int first = cpumask_first(cpu_possible_mask);
	unsigned int last = cpumask_last(cpu_possible_mask);

	for (const auto &c : cases) {
		int *share = per_cpu_ptr(&tcp_orphan_count, c.last_cpu ? last : first);
		int before = tcp_orphan_count_sum();
		int delta = c.below_zero ? c.delta - before : c.delta;
		int expect = c.below_zero ? 0 : before + c.delta;

		// Another CPU's share is changed atomically: that CPU may count an orphan meanwhile.
		local_bh_disable();
		__atomic_fetch_add(share, delta, __ATOMIC_RELAXED);
		KTEST_EXPECT_MSG(t, tcp_orphan_count_sum() == expect, "cpu %u delta %d: %d, not %d",
				 c.last_cpu ? last : first, delta, tcp_orphan_count_sum(), expect);
		__atomic_fetch_sub(share, delta, __ATOMIC_RELAXED);
		local_bh_enable();
	}
}

static void memory_pressure_counted_once(struct ktest *t)
{
	struct tsock f;
	int saved = tcp_memory_pressure;

	if (!tsock_open(t, &f))
		return;
	tcp_memory_pressure = 0;
	unsigned long before = tsock_ext_mib(NORVO_MIB_TCPMEMORYPRESSURES);

	tcp_enter_memory_pressure(f.sk);
	tcp_enter_memory_pressure(f.sk);
	KTEST_EXPECT_EQ(t, tcp_memory_pressure, 1);
	KTEST_EXPECT_EQ(t, tsock_ext_mib(NORVO_MIB_TCPMEMORYPRESSURES) - before, 1UL);
	tcp_memory_pressure = saved;
	tsock_release(&f);
}

// An orphan's end returns what its queues still hold to TCP's pool: data sent and never acked
// (with the FIN on it), data that arrived after the close, in order or out of it, and an error
// report queued for the socket. The sock keeps no page and no buffer of it, and no retransmission
// hint, with its send queue emptied before the end (as the ACK of everything leaves it) too.
static void destroy_returns_queue_memory(struct ktest *t)
{
	static const struct {
		unsigned int sent, arrived, out_of_order;
		bool error, acked;
	} cases[] = {
		{ 0, 0, 0, false },	 { 3000, 0, 0, false },	   { 0, 3000, 0, false },
		{ 3000, 1500, 0, false }, { 9000, 5000, 0, false }, { 0, 0, 2000, false },
		{ 0, 0, 0, true },	 { 3000, 1500, 2000, true },
		{ 0, 0, 0, false, true }, { 3000, 1500, 0, false, true },
	};
	static char data[9000];
	// TCP's own destroy, where the kit's protocol has a simpler one of its own.
	static struct proto destroy_proto;

	destroy_proto = *tsock_proto();
	destroy_proto.destroy = tcp_v4_destroy_sock;
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		struct sock *sk = f.sk;

		sk->sk_prot = &destroy_proto;
		tsock_connect(&f, TCP_ESTABLISHED);
		long pool = atomic_long_read(&tcp_memory_allocated);

		// What the send buffer takes of it is enough: some of it queued.
		if (c.sent)
			KTEST_EXPECT(t, tsock_send(&f, data, c.sent, MSG_DONTWAIT) > 0);
		sock_hold(sk);
		tsock_release(&f);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT1);
		for (unsigned int i = 0; i < 2; i++) {
			unsigned int len = i ? c.out_of_order : c.arrived;
			struct sk_buff *skb;

			if (!len)
				continue;
			skb = alloc_skb(len, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			skb_put(skb, len);
			local_bh_disable();
			bh_lock_sock(sk);
			KTEST_EXPECT(t, sk_rmem_schedule(sk, skb, (int)skb->truesize));
			skb_set_owner_r(skb, sk);
			__skb_queue_tail(i ? &f.tp->out_of_order_queue : &sk->sk_receive_queue, skb);
			bh_unlock_sock(sk);
			local_bh_enable();
		}
		if (c.error) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

			KTEST_ASSERT(t, skb);
			KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, skb), 0);
		}
		KTEST_EXPECT(t, atomic_long_read(&tcp_memory_allocated) > pool || !c.sent);
		// Hints left where the end must not keep them (never followed).
		local_bh_disable();
		bh_lock_sock(sk);
		if (c.acked)
			__tcp_write_queue_purge(sk);
		f.tp->lost_skb_hint = f.tp->retransmit_skb_hint = (struct sk_buff *)0x1000;
		bh_unlock_sock(sk);
		local_bh_enable();
		tsock_finish_orphan(sk);
		KTEST_EXPECT_MSG(t, atomic_long_read(&tcp_memory_allocated) == pool,
				 "sent %u, arrived %u, out of order %u: pool %ld pages, was %ld",
				 c.sent, c.arrived, c.out_of_order,
				 atomic_long_read(&tcp_memory_allocated), pool);
		KTEST_EXPECT_EQ(t, sk->sk_forward_alloc, 0);
		KTEST_EXPECT_EQ(t, sk->sk_wmem_queued, 0);
		KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
		KTEST_EXPECT(t, skb_queue_empty(&sk->sk_write_queue));
		KTEST_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
		KTEST_EXPECT(t, skb_queue_empty(&f.tp->out_of_order_queue));
		KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
		KTEST_EXPECT(t, !f.tp->lost_skb_hint && !f.tp->retransmit_skb_hint);
		sock_put(sk);
	}
}

// An orphan's end through TCP's own destroy: whichever of its three timers were pending, none is
// left pending on the sock that goes, each gave its reference back, and the sock no longer counts.
static void destroy_stops_every_timer(struct ktest *t)
{
	enum : unsigned { RTX = 1, DACK = 2, KEEPALIVE = 4 };
	static const unsigned cases[] = { 0, RTX, DACK, RTX | DACK, KEEPALIVE, RTX | DACK | KEEPALIVE };
	static struct proto destroy_proto;

	destroy_proto = *tsock_proto();
	destroy_proto.destroy = tcp_v4_destroy_sock;
	for (unsigned timers : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		struct sock *sk = f.sk;
		struct inet_connection_sock *icsk = inet_csk(sk);
		struct timer_list *const list[] = { &icsk->icsk_retransmit_timer,
						    &icsk->icsk_delack_timer, &sk->sk_timer };

		sk->sk_prot = &destroy_proto;
		tsock_connect(&f, TCP_ESTABLISHED);
		int sockets = tsock_sockets_allocated();
		sock_hold(sk);
		tsock_release(&f);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT1);
		// The close's FIN, which no route took, may have armed one already: start clean.
		local_bh_disable();
		bh_lock_sock(sk);
		inet_csk_clear_xmit_timers(sk);
		for (unsigned i = 0; i < 3; i++)
			if (timers & (1U << i))
				sk_reset_timer(sk, list[i], jiffies + 100 * HZ);
		icsk->icsk_pending = (timers & RTX) ? ICSK_TIME_RETRANS : 0;
		icsk->icsk_ack.pending = (timers & DACK) ? (ICSK_ACK_SCHED | ICSK_ACK_TIMER) : 0;
		bh_unlock_sock(sk);
		local_bh_enable();
		int refs = atomic_read(&sk->sk_refcnt);

		tsock_finish_orphan(sk);
		for (unsigned i = 0; i < 3; i++)
			KTEST_EXPECT_MSG(t, !timer_pending(list[i]), "timers %#x: timer %u pending",
					 timers, i);
		// Ours is the one left, after the timers' and the protocol's own.
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_refcnt) == 1,
				 "timers %#x: %d references, %d before the end", timers,
				 atomic_read(&sk->sk_refcnt), refs);
		KTEST_EXPECT_MSG(t, !icsk->icsk_pending && !icsk->icsk_ack.pending,
				 "timers %#x: pending %#x, ACK pending %#x", timers, icsk->icsk_pending,
				 icsk->icsk_ack.pending);
		KTEST_EXPECT_MSG(t, tsock_sockets_allocated() == sockets - 1,
				 "timers %#x: %d sockets, %d before", timers, tsock_sockets_allocated(),
				 sockets);
		sock_put(sk);
	}
}

// socket(2) on an object the slab hands back dirty: what creation leaves at zero is zero (it
// relies on the clear, not on stores of its own), and the timers are TCP's, armed by none.
static void new_socket_on_reused_object(struct ktest *t)
{
	struct kmem_cache *slab = tcp_prot.slab;
	struct socket *sock = nullptr;
	struct sock *sk = nullptr;

	KTEST_ASSERT(t, slab);
	// The slab gives back the object freed last on this CPU; try a few times in case the
	// creation ran on another.
	for (int i = 0; i < 8; i++) {
		void *obj = kmem_cache_alloc(slab, GFP_KERNEL);

		KTEST_ASSERT(t, obj);
		memset(obj, 0xa5, tcp_prot.obj_size);
		kmem_cache_free(slab, obj);
		KTEST_ASSERT(t, sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
		sk = sock->sk;
		if ((void *)sk == obj)
			break;
		sock_release(sock);
		sock = nullptr;
	}
	KTEST_EXPECT_MSG(t, sock, "no creation reused the dirtied object");
	if (!sock)
		return;

	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct timer_list *timers[] = { &icsk->icsk_retransmit_timer, &icsk->icsk_delack_timer,
					&sk->sk_timer };
	void (*handlers[])(unsigned long) = { tcp_write_timer, tcp_delack_timer,
					      tcp_keepalive_timer };
	const sock_clear_field fields[] = {
		{ "the out-of-order queue's length", &tp->out_of_order_queue.qlen, sizeof(u32) },
		{ "the prequeue's length", &tp->ucopy.prequeue.qlen, sizeof(u32) },
		{ "the prequeue's reader", &tp->ucopy.task, sizeof(void *) },
		{ "the prequeue's memory and length", &tp->ucopy.memory, 2 * sizeof(int) },
		{ "the timestamp offset", &tp->tsoffset, sizeof(u32) },
		{ "the pending timer events", &icsk->icsk_pending, 1 },
		{ "the pending ack", &icsk->icsk_ack.pending, 1 },
		{ "the IP identifier", &inet->inet_id, sizeof(inet->inet_id) },
		{ "the multicast interface", &inet->mc_index, sizeof(inet->mc_index) },
		{ "the multicast list", &inet->mc_list, sizeof(void *) },
		{ "the received TOS", &inet->rcv_tos, 1 },
		{ "the receive queue", &sk->sk_receive_queue.qlen, sizeof(u32) },
		{ "the first bytes", sk, 8 },
		{ "the last field the clear zeroes", &tp->mtu_info, 4 },
	};
	sock_clear_expect_zero(t, fields);
	KTEST_EXPECT_EQ(t, inet->nodefrag, 0);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT(t, skb_queue_empty(&tp->out_of_order_queue));
	KTEST_EXPECT(t, skb_queue_empty(&tp->ucopy.prequeue));
	KTEST_EXPECT(t, list_empty(&tp->tsq_node));
	// The keepalive timer lies in the part of the sock that the clear zeroes; the two transmit
	// timers are left to TCP's init, which writes every field a timer reads before it is
	// armed (the rest keep the old bytes): each is idle, without statistics, and can be armed
	// and stopped.
	for (size_t i = 0; i < ARRAY_SIZE(timers); i++) {
		struct timer_list *tm = timers[i];

		if (tm == &sk->sk_timer) {
			const sock_clear_field idle[] = {
				{ "the timer's links", &tm->entry, sizeof(tm->entry) },
				{ "the timer's expiry", &tm->expires, sizeof(tm->expires) },
				{ "the timer's statistics", &tm->start_pid,
				  sizeof(tm->start_pid) + sizeof(tm->start_site) +
					  sizeof(tm->start_comm) },
			};
			sock_clear_expect_zero(t, idle);
		}
		KTEST_EXPECT_MSG(t, !tm->start_site, "timer %zu has a start site", i);
		KTEST_EXPECT_MSG(t, tm->function == handlers[i], "timer %zu", i);
		KTEST_EXPECT_MSG(t, tm->data == (unsigned long)sk, "timer %zu", i);
		KTEST_EXPECT_MSG(t, tm->slack == -1, "timer %zu", i);
		KTEST_EXPECT_MSG(t, tm->base != nullptr, "timer %zu", i);
		KTEST_EXPECT_MSG(t, !timer_pending(tm), "timer %zu", i);
		// One that looks pending points into old bytes: arming or stopping it, as the
		// release does, would unlink through them. It is let go as idle.
		if (timer_pending(tm)) {
			tm->entry.next = nullptr;
			continue;
		}
		KTEST_EXPECT_MSG(t, del_timer(tm) == 0, "timer %zu stopped before arming", i);
		KTEST_EXPECT_MSG(t, mod_timer(tm, jiffies + 100 * HZ) == 0, "timer %zu was armed", i);
		KTEST_EXPECT_MSG(t, timer_pending(tm), "timer %zu not armed", i);
		KTEST_EXPECT_MSG(t, del_timer(tm) == 1, "timer %zu not stopped", i);
	}
	KTEST_EXPECT_EQ(t, inet->uc_ttl, -1);
	KTEST_EXPECT_EQ(t, inet->mc_ttl, 1);
	KTEST_EXPECT_EQ(t, inet->mc_loop, 1);
	KTEST_EXPECT_EQ(t, inet->mc_all, 1);
	sock_release(sock);
}

KTEST_SUITE(tcp_sock_state, KTEST_CASE(set_state_counters), KTEST_CASE(close_keeps_user_bound_port),
	    KTEST_CASE(done_counts_and_wakes), KTEST_CASE(init_sock_defaults),
	    KTEST_CASE(init_sock_early_retrans), KTEST_CASE(check_oom_limits),
	    KTEST_CASE(orphan_count_every_cpu),
	    KTEST_CASE(memory_pressure_counted_once), KTEST_CASE(destroy_returns_queue_memory), KTEST_CASE(destroy_stops_every_timer),
	    KTEST_CASE(new_socket_on_reused_object));
