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
#include "../core/net_testkit.h"

static constexpr __be32 CTAB_IP4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

#define CTAB_EHASH 64
#define CTAB_LOCKS 16
#define CTAB_BHASH 64

struct ctab_tables {
	struct inet_hashinfo hinfo;
	struct inet_ehash_bucket ehash[CTAB_EHASH];
	spinlock_t locks[CTAB_LOCKS];
	struct inet_bind_hashbucket bhash[CTAB_BHASH];
	struct inet_timewait_death_row dr;
};

// What the fixture's protocol operations saw.
struct ctab_calls {
	int destroyed; // proto destroy
	int disconnected; // proto disconnect
	int tw_freed; // TIME-WAIT destructor
	int unique_answer; // what twsk_unique answers (1 takes the TIME-WAIT sock over)
	int unique_asked;
};

// An expectation that gives up the set-up when it fails.
#define CTAB_UP_CHECK(t, cond)                                                                     \
	do {                                                                                     \
		KTEST_EXPECT(t, cond);                                                           \
		if (!(cond))                                                                     \
			return false;                                                            \
	} while (0)

static struct ctab_tables *ctab_t;
static struct ctab_calls ctab_calls;

static int ctab_twsk_unique(struct sock *, struct sock *sktw, void *)
{
	ctab_calls.unique_asked++;
	if (!ctab_calls.unique_answer)
		return 0;
	// Taking over holds a reference, as TCP's rule does.
	atomic_inc(&sktw->__sk_common.skc_refcnt);
	return 1;
}

static void ctab_twsk_destructor(struct sock *)
{
	ctab_calls.tw_freed++;
}

static void ctab_destroy(struct sock *)
{
	ctab_calls.destroyed++;
}

static int ctab_disconnect(struct sock *sk, int)
{
	ctab_calls.disconnected++;
	sk->sk_state = TCP_CLOSE;
	return 0;
}

static struct timewait_sock_ops ctab_twsk_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct inet_timewait_sock),
	.twsk_unique = ctab_twsk_unique,
	.twsk_destructor = ctab_twsk_destructor,
};

static const struct inet_connection_sock_af_ops ctab_af_ops = {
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

static inline bool ctab_up(struct ktest *t)
{
	ctab_calls = {};
	ctab_t = (struct ctab_tables *)kzalloc(sizeof(*ctab_t), GFP_KERNEL);
	CTAB_UP_CHECK(t, ctab_t != nullptr);
	struct inet_hashinfo *h = &ctab_t->hinfo;

	for (unsigned int i = 0; i < CTAB_EHASH; i++)
		INIT_HLIST_NULLS_HEAD(&ctab_t->ehash[i].chain, i);
	for (unsigned int i = 0; i < CTAB_LOCKS; i++)
		spin_lock_init(&ctab_t->locks[i]);
	for (unsigned int i = 0; i < CTAB_BHASH; i++) {
		spin_lock_init(&ctab_t->bhash[i].lock);
		INIT_HLIST_HEAD(&ctab_t->bhash[i].chain);
	}
	h->ehash = ctab_t->ehash;
	h->ehash_locks = ctab_t->locks;
	h->ehash_mask = CTAB_EHASH - 1;
	h->ehash_locks_mask = CTAB_LOCKS - 1;
	h->bhash = ctab_t->bhash;
	h->bhash_size = CTAB_BHASH;
	h->bind_bucket_cachep = kmem_cache_create("tcon_bind_bucket",
						  sizeof(struct inet_bind_bucket), 0, 0, nullptr);
	CTAB_UP_CHECK(t, h->bind_bucket_cachep != nullptr);
	inet_hashinfo_init(h);
	ctab_t->dr.hashinfo = h;
	ctab_t->dr.sysctl_max_tw_buckets = 16;
	atomic_set(&ctab_t->dr.tw_count, 0);
	// The kit's TCP test protocol, with the real hash, port and accept operations over the
	// private tables.
	struct proto *p = &netkit_tcp_proto;

	p->disconnect = ctab_disconnect;
	p->accept = inet_csk_accept;
	p->destroy = ctab_destroy;
	p->hash = inet_hash;
	p->unhash = inet_unhash;
	p->get_port = inet_csk_get_port;
	p->twsk_prot = &ctab_twsk_ops;
	p->h.hashinfo = h;
	// The protocol stays out of the system's protocol list: its socks come from kmalloc,
	// its TIME-WAIT socks from a cache of the suite's own, and its in-use count shares the
	// slot of late-registered protocols (only differences are checked).
	p->inuse_idx = PROTO_INUSE_NR - 1;
	ctab_twsk_ops.twsk_slab = kmem_cache_create("tcon_tw_sock", ctab_twsk_ops.twsk_obj_size, 0, 0,
						  nullptr);
	CTAB_UP_CHECK(t, ctab_twsk_ops.twsk_slab != nullptr);
	return true;
}

static inline void ctab_down(struct ktest *t)
{
	// Every bucket went with its last owner, every TIME-WAIT sock with its last reference.
	bool empty = true;

	for (unsigned int i = 0; i < CTAB_BHASH; i++)
		empty = empty && hlist_empty(&ctab_t->bhash[i].chain);
	KTEST_EXPECT_MSG(t, empty, "bind buckets left behind");
	KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->hinfo.bsockets), 0);
	kmem_cache_destroy(ctab_twsk_ops.twsk_slab);
	ctab_twsk_ops.twsk_slab = nullptr;
	kmem_cache_destroy(ctab_t->hinfo.bind_bucket_cachep);
	kfree(ctab_t);
	ctab_t = nullptr;
}

struct ctab_sock_opts {
	__be32 laddr;
	__be32 raddr;
	__be16 rport;
	int dev;
	bool reuse;
	bool reuseport;
	unsigned short family;
	bool ipv6only;
};

static inline struct sock *ctab_sock(struct ktest *t, const struct ctab_sock_opts &s)
{
	struct sock *sk = sk_alloc(&init_net, s.family ? s.family : AF_INET, GFP_KERNEL, &netkit_tcp_proto);

	KTEST_EXPECT(t, sk != nullptr);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	inet_csk(sk)->icsk_af_ops = &ctab_af_ops;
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
static inline void ctab_release(struct sock *sk)
{
	if (!sk)
		return;
	inet_unhash(sk);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	sk->sk_state = TCP_CLOSE;
	sock_put(sk);
}

static inline void ctab_set_range(int low, int high)
{
	write_seqlock_bh(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = low;
	init_net.ipv4.ip_local_ports.range[1] = high;
	write_sequnlock_bh(&init_net.ipv4.ip_local_ports.lock);
}

// Keeps the namespace's ephemeral range for the case and puts it back afterwards.
namespace {
struct ctab_range_guard {
	int low, high;

	ctab_range_guard(int l, int h)
	{
		inet_get_local_port_range(&init_net, &low, &high);
		ctab_set_range(l, h);
	}
	~ctab_range_guard() { ctab_set_range(low, high); }
};
}  // namespace

static inline unsigned long ctab_net_stat(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}
