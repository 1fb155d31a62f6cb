// Test fixture of the connection-table, connection-sock and TIME-WAIT suites (test image only):
// a private set of small tables, a protocol whose hash, port and accept operations
// are the real ones, socks with chosen addresses and options, and the TIME-WAIT limits pointing
// at the private tables. Nothing here touches TCP's own tables.
#pragma once
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <norvo/tcp.h>
#include <norvo/in.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>

static constexpr __be32 TX_IP4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

#define TX_EHASH 64
#define TX_LOCKS 16
#define TX_BHASH 64

struct tx_tables {
	struct inet_hashinfo hinfo;
	struct inet_ehash_bucket ehash[TX_EHASH];
	spinlock_t locks[TX_LOCKS];
	struct inet_bind_hashbucket bhash[TX_BHASH];
	struct inet_timewait_death_row dr;
};

// What the fixture's protocol operations saw.
struct tx_calls {
	int destroyed; // proto destroy
	int disconnected; // proto disconnect
	int tw_freed; // TIME-WAIT destructor
	int unique_answer; // what twsk_unique answers (1 takes the TIME-WAIT sock over)
	int unique_asked;
};

// An expectation that gives up the set-up when it fails.
#define TX_UP_CHECK(t, cond)                                                                     \
	do {                                                                                     \
		KTEST_EXPECT(t, cond);                                                           \
		if (!(cond))                                                                     \
			return false;                                                            \
	} while (0)

static struct tx_tables *tx_t;
static struct tx_calls tx_calls;

static int tx_twsk_unique(struct sock *, struct sock *sktw, void *)
{
	tx_calls.unique_asked++;
	if (!tx_calls.unique_answer)
		return 0;
	// Taking over holds a reference, as TCP's rule does.
	atomic_inc(&sktw->__sk_common.skc_refcnt);
	return 1;
}

static void tx_twsk_destructor(struct sock *)
{
	tx_calls.tw_freed++;
}

static void tx_destroy(struct sock *)
{
	tx_calls.destroyed++;
}

static int tx_disconnect(struct sock *sk, int)
{
	tx_calls.disconnected++;
	sk->sk_state = TCP_CLOSE;
	return 0;
}

static struct timewait_sock_ops tx_twsk_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct inet_timewait_sock),
	.twsk_unique = tx_twsk_unique,
	.twsk_destructor = tx_twsk_destructor,
};

static const struct inet_connection_sock_af_ops tx_af_ops = {
	.queue_xmit = nullptr,
	.send_check = nullptr,
	.rebuild_header = nullptr,
	.sk_rx_dst_set = nullptr,
	.conn_request = nullptr,
	.syn_recv_sock = nullptr,
	.net_header_len = 20,
	.net_frag_header_len = 0,
	.sockaddr_len = 16,
	.setsockopt = nullptr,
	.getsockopt = nullptr,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
	.mtu_reduced = nullptr,
};

static struct proto tx_prot = {
	.close = nullptr,
	.connect = nullptr,
	.disconnect = tx_disconnect,
	.accept = inet_csk_accept,
	.ioctl = nullptr,
	.init = nullptr,
	.destroy = tx_destroy,
	.shutdown = nullptr,
	.setsockopt = nullptr,
	.getsockopt = nullptr,
	.sendmsg = nullptr,
	.recvmsg = nullptr,
	.sendpage = nullptr,
	.bind = nullptr,
	.backlog_rcv = nullptr,
	.release_cb = nullptr,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.rehash = nullptr,
	.get_port = inet_csk_get_port,
	.obj_size = sizeof(struct tcp_sock),
	.twsk_prot = &tx_twsk_ops,
	.owner = nullptr,
	.name = "TCONTEST",
};

static inline bool tx_up(struct ktest *t)
{
	tx_calls = {};
	tx_t = (struct tx_tables *)kzalloc(sizeof(*tx_t), GFP_KERNEL);
	TX_UP_CHECK(t, tx_t != nullptr);
	struct inet_hashinfo *h = &tx_t->hinfo;

	for (unsigned int i = 0; i < TX_EHASH; i++)
		INIT_HLIST_NULLS_HEAD(&tx_t->ehash[i].chain, i);
	for (unsigned int i = 0; i < TX_LOCKS; i++)
		spin_lock_init(&tx_t->locks[i]);
	for (unsigned int i = 0; i < TX_BHASH; i++) {
		spin_lock_init(&tx_t->bhash[i].lock);
		INIT_HLIST_HEAD(&tx_t->bhash[i].chain);
	}
	h->ehash = tx_t->ehash;
	h->ehash_locks = tx_t->locks;
	h->ehash_mask = TX_EHASH - 1;
	h->ehash_locks_mask = TX_LOCKS - 1;
	h->bhash = tx_t->bhash;
	h->bhash_size = TX_BHASH;
	h->bind_bucket_cachep = kmem_cache_create("tcon_bind_bucket",
						  sizeof(struct inet_bind_bucket), 0, 0, nullptr);
	TX_UP_CHECK(t, h->bind_bucket_cachep != nullptr);
	inet_hashinfo_init(h);
	tx_t->dr.hashinfo = h;
	tx_t->dr.sysctl_max_tw_buckets = 16;
	atomic_set(&tx_t->dr.tw_count, 0);
	tx_prot.h.hashinfo = h;
	// The protocol stays out of the system's protocol list: its socks come from kmalloc,
	// its TIME-WAIT socks from a cache of the suite's own, and its in-use count shares the
	// slot of late-registered protocols (only differences are checked).
	tx_prot.inuse_idx = PROTO_INUSE_NR - 1;
	tx_twsk_ops.twsk_slab = kmem_cache_create("tcon_tw_sock", tx_twsk_ops.twsk_obj_size, 0, 0,
						  nullptr);
	TX_UP_CHECK(t, tx_twsk_ops.twsk_slab != nullptr);
	return true;
}

static inline void tx_down(struct ktest *t)
{
	// Every bucket went with its last owner, every TIME-WAIT sock with its last reference.
	bool empty = true;

	for (unsigned int i = 0; i < TX_BHASH; i++)
		empty = empty && hlist_empty(&tx_t->bhash[i].chain);
	KTEST_EXPECT_MSG(t, empty, "bind buckets left behind");
	KTEST_EXPECT_EQ(t, atomic_read(&tx_t->dr.tw_count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tx_t->hinfo.bsockets), 0);
	kmem_cache_destroy(tx_twsk_ops.twsk_slab);
	tx_twsk_ops.twsk_slab = nullptr;
	kmem_cache_destroy(tx_t->hinfo.bind_bucket_cachep);
	kfree(tx_t);
	tx_t = nullptr;
}

struct tx_sock_opts {
	__be32 laddr;
	__be32 raddr;
	__be16 rport;
	int dev;
	bool reuse;
	bool reuseport;
	unsigned short family;
	bool ipv6only;
};

static inline struct sock *tx_sock(struct ktest *t, const struct tx_sock_opts &s)
{
	struct sock *sk = sk_alloc(&init_net, s.family ? s.family : AF_INET, GFP_KERNEL, &tx_prot);

	KTEST_EXPECT(t, sk != nullptr);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	inet_csk(sk)->icsk_af_ops = &tx_af_ops;
	sk->sk_state = TCP_CLOSE;
	sk->sk_rcv_saddr = s.laddr;
	inet_sk(sk)->inet_saddr = s.laddr;
	sk->sk_daddr = s.raddr;
	sk->sk_dport = s.rport;
	sk->sk_bound_dev_if = s.dev;
	sk->sk_reuse = s.reuse;
	sk->sk_reuseport = s.reuseport;
	sk->sk_ipv6only = s.ipv6only;
	INIT_HLIST_NODE(&sk->sk_bind_node);
	sk->sk_nulls_node.pprev = nullptr;
	return sk;
}

// Leaves the tables and drops the fixture's reference.
static inline void tx_release(struct sock *sk)
{
	if (!sk)
		return;
	inet_unhash(sk);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	sk->sk_state = TCP_CLOSE;
	sock_put(sk);
}

static inline void tx_set_range(int low, int high)
{
	write_seqlock_bh(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = low;
	init_net.ipv4.ip_local_ports.range[1] = high;
	write_sequnlock_bh(&init_net.ipv4.ip_local_ports.lock);
}

// Keeps the namespace's ephemeral range for the case and puts it back afterwards.
struct tx_range_guard {
	int low, high;

	tx_range_guard(int l, int h)
	{
		inet_get_local_port_range(&init_net, &low, &high);
		tx_set_range(l, h);
	}
	~tx_range_guard() { tx_set_range(low, high); }
};

static inline unsigned long tx_net_stat(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}
