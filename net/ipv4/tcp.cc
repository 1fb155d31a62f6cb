// The TCP socket itself: its initialisation, its state changes with their counters, the end of
// a connection, the global memory and orphan accounting, and TCP's start-up (socket tables,
// memory and buffer limits).
//
// A state change stores the new state last, once the socket has left the tables, so that a
// lock-free lookup never finds a socket in CLOSE still hashed. State changes run with the
// socket locked (its owner, or softirq code holding the spinlock of an unowned socket).
// tcp_memory_pressure is a plain flag: a lost race only delays its counter.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include "tcp_internal.h"
#include "inet_connection_sock_internal.h"
#include "inet_hashtables_internal.h"
#include <net/snmp.h>
#include <net/stream.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <norvo/printk.h>
#include <norvo/bottom_half.h>
#include <norvo/cpumask.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/panic.h>

// Knobs of net.ipv4 (sysctl_net_ipv4.cc exposes them); the memory and buffer limits are
// sized by tcp_init.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_max_reordering = 300;
int sysctl_tcp_dsack = 1;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];
unsigned int sysctl_tcp_notsent_lowat = (unsigned int)-1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_tw_reuse;
int sysctl_tcp_frto = 2;
int sysctl_tcp_low_latency;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_autocorking = 1;
int sysctl_tcp_invalid_ratelimit = HZ / 2;

struct inet_hashinfo tcp_hashinfo;
EXPORT_SYMBOL(tcp_hashinfo);

atomic_long_t tcp_memory_allocated;
EXPORT_SYMBOL(tcp_memory_allocated);
int tcp_memory_pressure;
EXPORT_SYMBOL(tcp_memory_pressure);
DEFINE_PER_CPU(int, tcp_sockets_allocated);
EXPORT_SYMBOL(tcp_sockets_allocated);
DEFINE_PER_CPU(int, tcp_orphan_count);
EXPORT_SYMBOL(tcp_orphan_count);

// ---- states -------------------------------------------------------------------------------

// In line in tcp_done too, where the state is always CLOSE: every connection ends there.
// `oldstate`: the state as the caller, under the lock, has read it already. The field is volatile
// for the readers outside the lock, so each read of it is a load of its own.
static __always_inline void __tcp_set_state(struct sock *sk, int state, int oldstate)
{
	switch (state) {
	case TCP_ESTABLISHED:
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
		// A TIME-WAIT sock has taken this one's place already, and a connection that
		// never got as far as the table has none: TCP's unhash would only find that out.
		if (!sk_unhashed(sk)) {
			// In softirq receive, where nearly every connection ends, the unhash and the
			// port's put share one frame.
			if (likely(sk->sk_prot->unhash == inet_unhash) && oldstate != TCP_LISTEN &&
			    likely(in_softirq())) {
				inet_unhash_put_port_bh_off(
					sk, sk->sk_prot->h.hashinfo,
					inet_csk(sk)->icsk_bind_hash &&
						!(sk->sk_userlocks & SOCK_BINDPORT_LOCK));
				break;
			}
			sk->sk_prot->unhash(sk);
		}
		// A port the user chose stays bound: the socket may connect again from it.
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		break;
	default:
		break;
	}
	if (oldstate == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
		TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);

	// Last: lookups must not see CLOSE on a socket still in the tables.
	sk->sk_state = (unsigned char)state;
}

void tcp_set_state(struct sock *sk, int state)
{
	__tcp_set_state(sk, state, sk->sk_state);
}
EXPORT_SYMBOL_GPL(tcp_set_state);

void tcp_done(struct sock *sk)
{
	struct request_sock *req;
	const int oldstate = sk->sk_state;

	if (oldstate == TCP_SYN_SENT || oldstate == TCP_SYN_RECV)
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);

	// A retransmission timer's arming left to the owner's release (the FIN pushed under the
	// lock in LAST-ACK, whose ACK the release's backlog has just brought here) would find the
	// sock closed and nothing pending: it goes with the timers below, and the release has no
	// work to call for. The clear is atomic against the bits others set, and orders nothing
	// else.
	if (oldstate == TCP_LAST_ACK &&
	    unlikely(test_bit(TCP_WRITE_TIMER_ARM_DEFERRED, &tcp_sk(sk)->tsq_flags)))
		__atomic_fetch_and(&tcp_sk(sk)->tsq_flags, ~(1UL << TCP_WRITE_TIMER_ARM_DEFERRED),
				   __ATOMIC_RELAXED);
	__tcp_set_state(sk, TCP_CLOSE, oldstate);
	// inet_csk_clear_xmit_timers with the stop in line: a timer is pending at nearly every
	// end, and the stop tests each of the three itself.
	inet_csk(sk)->icsk_pending = inet_csk(sk)->icsk_ack.pending = inet_csk(sk)->icsk_ack.blocked = 0;
	__inet_csk_stop_xmit_timers_inline(sk);
	// Read here, not kept from the start: nothing above changes it, and the sock's lock keeps
	// everyone else from doing so.
	req = tcp_sk(sk)->fastopen_rsk;
	if (req)
		reqsk_fastopen_remove(sk, req, false);

	sk->sk_shutdown = SHUTDOWN_MASK;

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		__inet_csk_destroy_sock<true>(sk, [](struct sock *s) {
			if (likely(s->sk_prot->destroy == tcp_v4_destroy_sock))
				__tcp_v4_destroy_sock<true>(s);
			else
				s->sk_prot->destroy(s);
		});
}
EXPORT_SYMBOL_GPL(tcp_done);

// ---- a new socket -------------------------------------------------------------------------

void tcp_init_sock(struct sock *sk)
{
	__tcp_init_sock(sk);
}
EXPORT_SYMBOL(tcp_init_sock);

void tcp_sock_destruct(struct sock *sk)
{
	struct fastopen_queue *fastopenq;

	inet_sock_destruct(sk);
	fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
	inet_csk(sk)->icsk_accept_queue.fastopenq = nullptr;
	kfree(fastopenq);
}

// ---- memory and orphans -------------------------------------------------------------------

void tcp_enter_memory_pressure(struct sock *sk)
{
	if (!tcp_memory_pressure) {
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPMEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}
EXPORT_SYMBOL(tcp_enter_memory_pressure);

// The exact orphan count, negative sums (decrements seen before increments) read as 0.
// Every close asks for it. The possible CPUs are one word, whose set bits below nr_cpu_ids are
// the CPUs for_each_possible_cpu visits: walking them here saves its two bit searches a call.
int tcp_orphan_count_sum(void)
{
	static_assert(NR_CPUS <= BITS_PER_LONG, "the possible CPUs fit one word");
	unsigned long cpus = READ_ONCE(cpu_possible_bits[0]);
	int sum = 0;

	if (nr_cpu_ids < BITS_PER_LONG)
		cpus &= (1UL << nr_cpu_ids) - 1;
	while (cpus) {
		sum += *per_cpu_ptr(&tcp_orphan_count, __ffs(cpus));
		cpus &= cpus - 1;
	}
	return sum < 0 ? 0 : sum;
}

bool tcp_check_oom(struct sock *sk, int shift)
{
	bool too_many_orphans = tcp_too_many_orphans(shift);
	bool out_of_socket_memory = tcp_out_of_memory(sk);

	if (too_many_orphans && net_ratelimit())
		pr_info("too many orphaned sockets\n");
	if (out_of_socket_memory && net_ratelimit())
		pr_info("out of memory -- consider tuning tcp_mem\n");
	return too_many_orphans || out_of_socket_memory;
}

// ---- start-up -----------------------------------------------------------------------------

static unsigned long thash_entries;

static int __init set_thash_entries(char *str)
{
	if (!str)
		return 0;
	if (kstrtoul(str, 0, &thash_entries))
		return 0;
	return 1;
}
__setup("thash_entries=", set_thash_entries);

// Enough stripes that CPUs rarely meet on one lock, few enough to stay in cache.
static unsigned int tcp_ehash_lock_count(unsigned int cpus)
{
	if (cpus >= 32)
		return 4096;
	if (cpus >= 16)
		return 2048;
	if (cpus >= 8)
		return 1024;
	if (cpus >= 4)
		return 512;
	return 256;
}

static void __init tcp_init_mem(void)
{
	unsigned long limit = max(nr_free_buffer_pages() / 8, 128UL);

	sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (long)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
}

void __init tcp_init(void)
{
	unsigned long pages, limit;
	unsigned int i, nlocks, cnt;
	int max_rshare, max_wshare;

	tcp_hashinfo.bind_bucket_cachep =
		kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
				  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	// An explicit size is honoured beyond the default cap; only the allocator limits it.
	tcp_hashinfo.ehash = (struct inet_ehash_bucket *)alloc_large_system_hash(
		"TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr,
		&tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024);
	for (i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);

	nlocks = tcp_ehash_lock_count((unsigned int)num_possible_cpus());
	tcp_hashinfo.ehash_locks =
		(spinlock_t *)kmalloc_array(nlocks, sizeof(spinlock_t), GFP_KERNEL);
	if (!tcp_hashinfo.ehash_locks)
		panic("TCP: failed to alloc ehash_locks");
	for (i = 0; i < nlocks; i++)
		spin_lock_init(&tcp_hashinfo.ehash_locks[i]);
	tcp_hashinfo.ehash_locks_mask = nlocks - 1;

	tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)alloc_large_system_hash(
		"TCP bind", sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0,
		&tcp_hashinfo.bhash_size, nullptr, 0, 64 * 1024);
	tcp_hashinfo.bhash_size = 1U << tcp_hashinfo.bhash_size;
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
	}

	cnt = tcp_hashinfo.ehash_mask + 1;
	sysctl_tcp_max_orphans = (int)(cnt / 2);
	sysctl_max_syn_backlog = max(128, (int)(cnt / 256));

	tcp_init_mem();
	// 1/128 of the buffer memory, in bytes.
	pages = nr_free_buffer_pages();
	limit = min(pages * 32, (unsigned long)INT_MAX);
	max_wshare = (int)min(4UL * 1024 * 1024, limit);
	max_rshare = (int)min(6UL * 1024 * 1024, limit);

	sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
	sysctl_tcp_wmem[1] = 16 * 1024;
	sysctl_tcp_wmem[2] = max(64 * 1024, max_wshare);
	sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = max(87380, max_rshare);

	pr_info("Hash tables configured (established %u bind %u)\n", cnt,
		tcp_hashinfo.bhash_size);

	tcp_metrics_init();
	BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
	tcp_tasklet_init();
}
