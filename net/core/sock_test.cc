// Protocol socks and socket files against a small test family: the registry's errors, the name of
// a socket file, socket-level options with their limits (the doubled buffer sizes above all), the
// receive-memory limit of datagram delivery, option memory, and a clone whose filter cannot be
// charged.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/net.h>
#include <net/sock.h>
#include <net/sock_lock_inline.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/file.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bottom_half.h>
#include <norvo/err.h>
#include <norvo/bpf.h>
#include <norvo/netdevice.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/ktest_task.h>
#include <norvo/workqueue.h>
#include <norvo/timer.h>
#include "dev_loopback_internal.h"

// ---- the test family ----------------------------------------------------------------------------

// A family number no real family uses here.
#define TESTF AF_VSOCK

static struct proto test_proto = {
	.close = nullptr,
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "TESTP",
};

static int test_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (sk) {
		sock_orphan(sk);
		sock->sk = nullptr;
		sock_put(sk);
	}
	return 0;
}

static const struct proto_ops test_ops = {
	.family = TESTF,
	.owner = nullptr,
	.release = test_release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

static int test_create(struct net *net, struct socket *sock, int, int)
{
	struct sock *sk = sk_alloc(net, TESTF, GFP_KERNEL, &test_proto);

	if (!sk)
		return -ENOMEM;
	sock->ops = &test_ops;
	sock_init_data(sock, sk);
	return 0;
}

static const struct net_proto_family test_family = {
	.family = TESTF,
	.create = test_create,
	.owner = nullptr,
};

struct test_fixture {
	struct socket *sock;
};

static bool fixture_up(struct ktest *t, struct test_fixture *f)
{
	if (proto_register(&test_proto, 1)) {
		ktest_fail(t, __FILE__, __LINE__, "proto_register failed");
		return false;
	}
	KTEST_EXPECT_EQ(t, sock_register(&test_family), 0);
	f->sock = nullptr;
	KTEST_EXPECT_EQ(t, sock_create_kern(TESTF, SOCK_DGRAM, 0, &f->sock), 0);
	return f->sock != nullptr;
}

static void fixture_down(struct test_fixture *f)
{
	if (f->sock)
		sock_release(f->sock);
	sock_unregister(TESTF);
	proto_unregister(&test_proto);
}

// ---- cases --------------------------------------------------------------------------------------

static void family_registry(struct ktest *t)
{
	static const struct net_proto_family too_big = { .family = AF_MAX, .create = test_create,
							 .owner = nullptr };
	struct test_fixture f;

	KTEST_ASSERT(t, fixture_up(t, &f));
	KTEST_EXPECT_EQ(t, sock_register(&test_family), -EEXIST);
	KTEST_EXPECT_EQ(t, sock_register(&too_big), -ENOBUFS);
	KTEST_EXPECT_EQ(t, f.sock->state, SS_UNCONNECTED);
	KTEST_EXPECT_EQ(t, f.sock->sk->sk_rcvbuf, sysctl_rmem_default);
	KTEST_EXPECT_EQ(t, f.sock->sk->sk_peek_off, -1);
	fixture_down(&f);
	// Gone again: the next creation fails as for any unknown family.
	struct socket *s = nullptr;
	KTEST_EXPECT_EQ(t, sock_create_kern(TESTF, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
}

// The file's name as the process file system shows it, and the protocol name as its dentry.
static void socket_file_name(struct ktest *t)
{
	struct test_fixture f;
	struct file *file;
	char buf[64], want[64];
	char *name;

	KTEST_ASSERT(t, fixture_up(t, &f));
	file = sock_alloc_file(f.sock, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(file));
	name = d_path(&file->f_path, buf, sizeof(buf));
	snprintf(want, sizeof(want), "socket:[%lu]", file_inode(file)->i_ino);
	KTEST_ASSERT(t, !IS_ERR(name));
	KTEST_EXPECT_EQ(t, strcmp(name, want), 0);
	KTEST_EXPECT_EQ(t, strcmp((const char *)file->f_path.dentry->d_name.name, "TESTP"), 0);
	// The file's last put releases the socket.
	f.sock = nullptr;
	fput(file);
	fixture_down(&f);
}

// A send buffer, with fragments or without, is the size asked for, charged to its sock as much as
// a plain buffer of that linear size (plus its pages) weighs, and the charge goes with its free;
// a sock that allocates without sleeping gets one too.
static void send_buffer_charge(struct ktest *t)
{
	static const struct {
		unsigned long header_len, data_len;
		gfp_t gfp;
	} cases[] = {
		{ 1, 0, GFP_KERNEL },
		{ 3904, 0, GFP_KERNEL },
		{ 200, 0, GFP_ATOMIC },
		{ 100, 3 * PAGE_SIZE, GFP_KERNEL },
		{ 0, PAGE_SIZE + 1, GFP_ATOMIC },
	};
	struct test_fixture f;

	KTEST_ASSERT(t, fixture_up(t, &f));
	struct sock *sk = f.sock->sk;
	gfp_t saved = sk->sk_allocation;
	for (const auto &c : cases) {
		int before = atomic_read(&sk->sk_wmem_alloc), err = 0;
		struct sk_buff *ref = alloc_skb((unsigned int)c.header_len, GFP_KERNEL);

		KTEST_ASSERT(t, ref);
		sk->sk_allocation = c.gfp;
		struct sk_buff *skb = sock_alloc_send_pskb(sk, c.header_len, c.data_len, 1, &err, 0);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT(t, skb->sk == sk);
		KTEST_EXPECT(t, skb->destructor == sock_wfree);
		KTEST_EXPECT_EQ(t, skb->len, 0u);
		KTEST_EXPECT_EQ(t, skb_tailroom(skb), skb_tailroom(ref));
		KTEST_EXPECT_EQ(t, (unsigned long)skb_shinfo(skb)->nr_frags,
				(c.data_len + PAGE_SIZE - 1) / PAGE_SIZE);
		unsigned int pages = (unsigned int)PAGE_ALIGN(c.data_len);
		KTEST_EXPECT_EQ(t, skb->truesize, ref->truesize + pages);
		KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), before + (int)skb->truesize);
		kfree_skb(skb);
		kfree_skb(ref);
		KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), before);
	}
	sk->sk_allocation = saved;
	fixture_down(&f);
}

static int setopt(struct socket *sock, int name, int val)
{
	return kernel_setsockopt(sock, SOL_SOCKET, name, (char *)&val, sizeof(val));
}

static int getopt(struct socket *sock, int name)
{
	int val = -12345, len = sizeof(val);
	int err = kernel_getsockopt(sock, SOL_SOCKET, name, (char *)&val, &len);

	return err ? err : val;
}

// Buffer sizes are doubled after the cut to the maximum and kept above the floors; a huge value
// (also through the forced forms, which skip the maximum) must not overflow into a negative
// size.
static void buffer_sizes(struct ktest *t)
{
	static const struct {
		int opt, val, want;
	} cases[] = {
		{ SO_SNDBUF, 1, SOCK_MIN_SNDBUF },
		{ SO_RCVBUF, 1, SOCK_MIN_RCVBUF },
		{ SO_SNDBUF, 10000, 20000 },
		{ SO_SNDBUF, 163841, 2 * 163840 },
		{ SO_RCVBUF, -1, 2 * 163840 },
		{ SO_SNDBUFFORCE, 0x7fffffff, 0x7ffffffe },
		{ SO_RCVBUFFORCE, 0x40000001, 0x7ffffffe },
		{ SO_RCVBUFFORCE, -2, 0x7ffffffe },
	};
	struct test_fixture f;

	KTEST_ASSERT(t, fixture_up(t, &f));
	for (const auto &c : cases) {
		int get = c.opt == SO_SNDBUF || c.opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;

		KTEST_EXPECT_EQ(t, setopt(f.sock, c.opt, c.val), 0);
		KTEST_EXPECT_EQ(t, getopt(f.sock, get), c.want);
	}
	KTEST_EXPECT(t, f.sock->sk->sk_userlocks & SOCK_SNDBUF_LOCK);
	fixture_down(&f);
}

static void option_rules(struct ktest *t)
{
	struct test_fixture f;
	struct timeval tv;
	int len, val;

	KTEST_ASSERT(t, fixture_up(t, &f));
	struct socket *s = f.sock;
	const struct {
		const char *what;
		int got, want;
	} cases[] = {
		{ "type", getopt(s, SO_TYPE), SOCK_DGRAM },
		{ "domain", getopt(s, SO_DOMAIN), TESTF },
		{ "set type", setopt(s, SO_TYPE, 1), -ENOPROTOOPT },
		{ "unknown set", setopt(s, 99, 1), -ENOPROTOOPT },
		{ "unknown get", getopt(s, 99), -ENOPROTOOPT },
		{ "get of a set-only option", getopt(s, SO_SNDBUFFORCE), -ENOPROTOOPT },
		{ "short value", kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (char *)&val, 3),
		  -EINVAL },
		{ "priority 6", setopt(s, SO_PRIORITY, 6), 0 },
		{ "priority back", getopt(s, SO_PRIORITY), 6 },
		{ "low-water 0 means 1", setopt(s, SO_RCVLOWAT, 0), 0 },
		{ "low-water read", getopt(s, SO_RCVLOWAT), 1 },
		{ "negative low-water", setopt(s, SO_RCVLOWAT, -5), 0 },
		{ "negative low-water read", getopt(s, SO_RCVLOWAT), 0x7fffffff },
		{ "send low-water", getopt(s, SO_SNDLOWAT), 1 },
		{ "lock filter", setopt(s, SO_LOCK_FILTER, 1), 0 },
		{ "unlock refused", setopt(s, SO_LOCK_FILTER, 0), -EPERM },
		{ "lock again", setopt(s, SO_LOCK_FILTER, 1), 0 },
		{ "peek offset without the slot", setopt(s, SO_PEEK_OFF, 1), -EOPNOTSUPP },
		{ "pacing", setopt(s, SO_MAX_PACING_RATE, 1000), 0 },
		{ "pacing read", getopt(s, SO_MAX_PACING_RATE), 1000 },
		{ "extensions", getopt(s, SO_BPF_EXTENSIONS), 64 },
	};
	for (const auto &c : cases)
		if (c.got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, c.got, c.want);
	KTEST_EXPECT_EQ(t, s->sk->sk_pacing_rate, 1000u);

	// Time values: {1, 1} is 251 jiffies and reads back rounded to the tick; {0, 1000000}
	// is out of range.
	tv = { 1, 1 };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (char *)&tv, sizeof(tv)),
			0);
	KTEST_EXPECT_EQ(t, s->sk->sk_rcvtimeo, 251);
	tv = { 2, 500000 };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (char *)&tv, sizeof(tv)),
			0);
	tv = {};
	len = sizeof(tv);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (char *)&tv, &len), 0);
	KTEST_EXPECT_EQ(t, tv.tv_sec, 2);
	KTEST_EXPECT_EQ(t, tv.tv_usec, 500000);
	tv = { 0, 1000000 };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (char *)&tv, sizeof(tv)),
			-EDOM);
	tv = { -1, 0 };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (char *)&tv, sizeof(tv)),
			0);
	KTEST_EXPECT_EQ(t, s->sk->sk_rcvtimeo, 0);

	// A pending error is reported once.
	s->sk->sk_err = 32;
	KTEST_EXPECT_EQ(t, getopt(s, SO_ERROR), 32);
	KTEST_EXPECT_EQ(t, getopt(s, SO_ERROR), 0);
	fixture_down(&f);
}

// Binding to a device by name: the index of the namespace's device is kept and read back as the
// name with its NUL; an unknown name changes nothing; an empty name unbinds.
static void bind_to_device(struct ktest *t)
{
	struct test_fixture f;
	struct net_device *lo = init_net.loopback_dev;
	char name[IFNAMSIZ + 8];
	int len;

	KTEST_ASSERT(t, lo != nullptr);
	KTEST_ASSERT(t, fixture_up(t, &f));
	struct socket *s = f.sock;

	// Unbound: length 0 whatever the buffer.
	len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);

	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, lo->name,
					     strlen(lo->name)), 0);
	KTEST_EXPECT_EQ(t, s->sk->sk_bound_dev_if, lo->ifindex);
	memset(name, 'x', sizeof(name));
	len = sizeof(name);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, (int)strlen(lo->name) + 1);
	KTEST_EXPECT_EQ(t, strcmp(name, lo->name), 0);
	len = 10;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, &len), -EINVAL);

	// Only the first 15 bytes are a name: the rest of a longer value is not looked at.
	memset(name, 0, sizeof(name));
	strcpy(name, lo->name);
	memset(name + strlen(lo->name) + 1, 'y', sizeof(name) - strlen(lo->name) - 1);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)),
			0);
	KTEST_EXPECT_EQ(t, s->sk->sk_bound_dev_if, lo->ifindex);

	const char *unknown = "nosuchdev0";
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, (char *)unknown,
					     strlen(unknown)), -ENODEV);
	KTEST_EXPECT_EQ(t, s->sk->sk_bound_dev_if, lo->ifindex);

	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, (char *)"", 0), 0);
	KTEST_EXPECT_EQ(t, s->sk->sk_bound_dev_if, 0);
	len = sizeof(name);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	fixture_down(&f);
}

// Datagram delivery refuses a buffer once receive memory reached the limit, and counts it.
static void receive_memory_limit(struct ktest *t)
{
	struct test_fixture f;
	struct sock *sk;
	struct sk_buff *skb;
	int err = 0;

	KTEST_ASSERT(t, fixture_up(t, &f));
	sk = f.sock->sk;
	skb = alloc_skb(1500, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), 0);
	KTEST_EXPECT_EQ(t, sk_rmem_alloc_get(sk), (int)skb->truesize);
	// Exactly at the limit now: the next buffer is refused and counted.
	sk->sk_rcvbuf = sk_rmem_alloc_get(sk);
	skb = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), -ENOMEM);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);
	kfree_skb(skb);
	// Taking the buffer back gives the memory back.
	while ((skb = skb_recv_datagram(sk, 0, 1, &err)))
		skb_free_datagram(sk, skb);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	KTEST_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);
	fixture_down(&f);
}

// Option memory: the total must stay below the limit.
static void option_memory(struct ktest *t)
{
	struct test_fixture f;
	struct sock *sk;
	void *a;

	KTEST_ASSERT(t, fixture_up(t, &f));
	sk = f.sock->sk;
	KTEST_EXPECT(t, sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL) == nullptr);
	KTEST_EXPECT(t, sock_kmalloc(sk, -1, GFP_KERNEL) == nullptr);
	a = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
	KTEST_EXPECT(t, a != nullptr);
	KTEST_EXPECT(t, sock_kmalloc(sk, 1, GFP_KERNEL) == nullptr);
	if (a)
		sock_kfree_s(sk, a, sysctl_optmem_max - 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
	fixture_down(&f);
}

// A listener's clone that cannot pay for the shared filter is abandoned without touching the
// parent's filter: its reference count and the parent's charge stay as they were.
static void clone_with_uncharged_filter(struct ktest *t)
{
	static struct bpf_prog prog = {};
	struct sk_filter *fp;
	struct test_fixture f;
	struct sock *sk, *clone;
	int saved = sysctl_optmem_max;

	KTEST_ASSERT(t, fixture_up(t, &f));
	sk = f.sock->sk;
	fp = (struct sk_filter *)kzalloc(sizeof(*fp), GFP_KERNEL);
	KTEST_ASSERT(t, fp);
	prog.pages = 1;
	// A filter is charged by the size of its program object: 8 bytes an instruction.
	prog.len = 1000;
	fp->prog = &prog;
	atomic_set(&fp->refcnt, 1);
	sk->sk_filter = fp;
	// Option memory too small for the filter's program.
	sysctl_optmem_max = 1024;
	local_bh_disable();
	clone = sk_clone_lock(sk, GFP_ATOMIC);
	local_bh_enable();
	sysctl_optmem_max = saved;
	KTEST_EXPECT(t, clone == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&fp->refcnt), 1);
	KTEST_EXPECT(t, sk->sk_filter == fp);
	sk->sk_filter = nullptr;
	kfree(fp);
	fixture_down(&f);
}

// The page a send copied into belongs to the sock until the sock itself is freed, whatever
// the protocol's release does; a clone starts with no page and so drops none of the parent's.
static void send_page_released_with_sock(struct ktest *t)
{
	struct test_fixture f;
	struct sock *sk, *clone;
	struct page *page;

	KTEST_ASSERT(t, fixture_up(t, &f));
	sk = f.sock->sk;
	lock_sock(sk);
	KTEST_ASSERT(t, sk_page_frag_refill(sk, &sk->sk_frag));
	release_sock(sk);
	page = sk->sk_frag.page;
	get_page(page);
	KTEST_EXPECT_EQ(t, page_count(page), 2);

	local_bh_disable();
	clone = sk_clone_lock(sk, GFP_ATOMIC);
	local_bh_enable();
	KTEST_ASSERT(t, clone);
	KTEST_EXPECT(t, clone->sk_frag.page == nullptr);
	bh_unlock_sock(clone);
	sk_free(clone);
	KTEST_EXPECT_EQ(t, page_count(page), 2);

	fixture_down(&f);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	put_page(page);
}

// ---- deferred work at release ------------------------------------------------------------------

// A protocol that flags its deferred work in a word of its own sock, as TCP does, and one whose
// release work is always due.
struct flagged_sock {
	struct sock sk;
	unsigned long flags;
};

#define FLAGGED_DEFERRED 0x0cUL

static int release_calls;

static void flagged_release_cb(struct sock *sk)
{
	release_calls++;
	container_of(sk, struct flagged_sock, sk)->flags &= ~FLAGGED_DEFERRED;
}

static struct proto flagged_proto = {
	.release_cb = flagged_release_cb,
	.release_flags_offset = offsetof(struct flagged_sock, flags),
	.release_flags_mask = FLAGGED_DEFERRED,
	.obj_size = sizeof(struct flagged_sock),
	.owner = nullptr,
	.name = "TESTFLAG",
};

static struct proto always_proto = {
	.release_cb = flagged_release_cb,
	.obj_size = sizeof(struct flagged_sock),
	.owner = nullptr,
	.name = "TESTALWAYS",
};

// The lock's two forms: the entries, and the in-line exchange a stream's send and receive calls
// take, whose misses go to the entries. Each table of the lock runs with both.
static void lock_by_entry(struct sock *sk)
{
	lock_sock(sk);
}

static void lock_in_line(struct sock *sk)
{
	lock_sock_inline(sk);
}

static void release_in_line(struct sock *sk)
{
	release_sock_inline(sk);
}

static const struct {
	const char *form;
	void (*lock)(struct sock *sk);
	void (*release)(struct sock *sk);
} lock_forms[] = {
	{ "entries", lock_by_entry, release_sock },
	{ "in line", lock_in_line, release_in_line },
};

// The release calls the protocol only for the flagged bits, and every time for a protocol that
// flags nothing; a sock made under a protocol without the callback that then switches to one
// with it (as an IPv6 socket carrying IPv4 does) is called from the switch on. A clone keeps
// its parent's test.
static void release_runs_deferred_work(struct ktest *t)
{
	static const struct {
		struct proto *made, *runs;
		unsigned long flags; // set while the sock is owned
		int calls;
		unsigned long left; // of flags after the release
	} cases[] = {
		{ &flagged_proto, &flagged_proto, 0, 0, 0 },
		{ &flagged_proto, &flagged_proto, 0x3, 0, 0x3 }, // only bits outside the mask
		{ &flagged_proto, &flagged_proto, 0x4, 1, 0 },
		{ &flagged_proto, &flagged_proto, 0x8 | 0x1, 1, 0x1 },
		{ &always_proto, &always_proto, 0, 1, 0 },
		{ &test_proto, &always_proto, 0, 1, 0 },
		{ &test_proto, &test_proto, 0, 0, 0 },
	};

	for (const auto &form : lock_forms)
	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, c.made);
		struct flagged_sock *fs;

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		sk->sk_prot = c.runs;
		fs = container_of(sk, struct flagged_sock, sk);
		release_calls = 0;
		form.lock(sk);
		if (c.made != &test_proto)
			fs->flags = c.flags;
		form.release(sk);
		KTEST_EXPECT_MSG(t, release_calls == c.calls, "%s, %s: %d calls", form.form,
				 c.runs->name, release_calls);
		if (c.made != &test_proto)
			KTEST_EXPECT_EQ(t, fs->flags, c.left);
		KTEST_EXPECT(t, !sock_owned_by_user(sk));
		sk_free(sk);
	}

	// The clone's word is its own: its parent's flags do not reach it, its own do.
	struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &flagged_proto), *clone;

	KTEST_ASSERT(t, sk);
	sock_init_data(nullptr, sk);
	local_bh_disable();
	clone = sk_clone_lock(sk, GFP_ATOMIC);
	local_bh_enable();
	KTEST_ASSERT(t, clone);
	bh_unlock_sock(clone);
	release_calls = 0;
	container_of(sk, struct flagged_sock, sk)->flags = 0x4;
	lock_sock(clone);
	release_sock(clone);
	KTEST_EXPECT_EQ(t, release_calls, 0);
	lock_sock(clone);
	container_of(clone, struct flagged_sock, sk)->flags = 0x4;
	release_sock(clone);
	KTEST_EXPECT_EQ(t, release_calls, 1);
	KTEST_EXPECT_EQ(t, container_of(clone, struct flagged_sock, sk)->flags, 0UL);
	sk_free(clone);
	container_of(sk, struct flagged_sock, sk)->flags = 0;
	sk_free(sk);
}

// A clone made into memory left dirty: what follows the count is either the parent's (the
// queue mapping, the release flags and, past the forward allocation, the rest) or set up anew,
// never what the memory held.
static void clone_sets_up_what_it_skips(struct ktest *t)
{
	struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &test_proto), *clone = nullptr;

	KTEST_ASSERT(t, sk);
	KTEST_ASSERT(t, !test_proto.slab);
	sock_init_data(nullptr, sk);
	sk->sk_tx_queue_mapping = 3;
	sk->sk_release_flags_offset = 0x1234;
	sk->sk_release_flags_mask = 0x30;
	sk->sk_rxhash = 0x5a5a1234;
	// The allocator hands back the object freed last on this CPU; a few tries in case the
	// clone ran on another.
	for (int i = 0; i < 8 && !clone; i++) {
		void *obj = kmalloc(test_proto.obj_size, GFP_KERNEL);

		KTEST_ASSERT(t, obj);
		memset(obj, 0xa5, test_proto.obj_size);
		kfree(obj);
		local_bh_disable();
		clone = sk_clone_lock(sk, GFP_ATOMIC);
		local_bh_enable();
		KTEST_ASSERT(t, clone);
		if ((void *)clone != obj) {
			bh_unlock_sock(clone);
			sk_free(clone);
			clone = nullptr;
		}
	}
	KTEST_EXPECT_MSG(t, clone, "no clone reused the dirtied object");
	if (!clone) {
		sk_free(sk);
		return;
	}

	KTEST_EXPECT_EQ(t, clone->sk_tx_queue_mapping, 3);
	KTEST_EXPECT_EQ(t, clone->sk_release_flags_offset, 0x1234);
	KTEST_EXPECT_EQ(t, clone->sk_release_flags_mask, 0x30);
	KTEST_EXPECT_EQ(t, clone->sk_rxhash, 0x5a5a1234u);
	KTEST_EXPECT_EQ(t, clone->sk_rcvbuf, sk->sk_rcvbuf);
	KTEST_EXPECT_EQ(t, atomic_read(&clone->sk_refcnt), 2);
	// Its lock is held (the clone returns locked), not owned, and nobody waits for it.
	KTEST_EXPECT(t, spin_is_locked(&clone->sk_lock.slock));
	KTEST_EXPECT_EQ(t, clone->sk_lock.owned, 0);
	KTEST_EXPECT_EQ(t, clone->sk_lock.owned_pad, 0);
	KTEST_EXPECT(t, !spin_is_locked(&clone->sk_lock.wq.lock));
	KTEST_EXPECT(t, list_empty(&clone->sk_lock.wq.task_list));
	KTEST_EXPECT(t, skb_queue_empty(&clone->sk_receive_queue));
	KTEST_EXPECT_EQ(t, skb_queue_len(&clone->sk_receive_queue), 0u);
	KTEST_EXPECT(t, !spin_is_locked(&clone->sk_receive_queue.lock));
	KTEST_EXPECT(t, clone->sk_backlog.head == nullptr && clone->sk_backlog.tail == nullptr);
	KTEST_EXPECT_EQ(t, clone->sk_backlog.len, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&clone->sk_rmem_alloc), 0);
	KTEST_EXPECT_EQ(t, clone->sk_forward_alloc, 0);
	bh_unlock_sock(clone);
	sk_free(clone);
	sk_free(sk);
}

extern "C" {
extern struct proto tcp_prot, tcpv6_prot, udp_prot, udplite_prot, udpv6_prot, udplitev6_prot;
}

// A new sock set up in memory left dirty, for every kind of clear: the set-up leaves what the
// clear zeroed (the locks unlocked, the queues' lengths, the timer's link) as it is, so a clear
// that missed a byte shows each memory's poison. Two socks made over different bytes are alike
// to the last byte of the common part, once the pointers into each (its lists' heads) are taken
// relative to it, and but for the chain links that every clear keeps for lock-free readers.
static void new_sock_over_dirty_memory(struct ktest *t)
{
	static const u8 poison[2] = { 0xa5, 0x5a };
	static const struct {
		struct proto *prot;
		int family;
		bool portaddr; // the clear keeps the port-and-address chain's link too
	} cases[] = {
		{ &test_proto, TESTF, false }, { &tcp_prot, AF_INET, false },
		{ &tcpv6_prot, AF_INET6, false }, { &udp_prot, AF_INET, true },
		{ &udplite_prot, AF_INET, true }, { &udpv6_prot, AF_INET6, true },
		{ &udplitev6_prot, AF_INET6, true },
	};
	constexpr size_t words = sizeof(struct sock) / sizeof(unsigned long);
	constexpr size_t next = offsetof(struct sock, sk_node.next) / sizeof(unsigned long);
	constexpr size_t portaddr =
		offsetof(struct sock, __sk_common.skc_portaddr_node.next) / sizeof(unsigned long);
	constexpr size_t base = offsetof(struct sock, sk_timer.base) / sizeof(unsigned long);
	static_assert(sizeof(struct sock) % sizeof(unsigned long) == 0);

	for (const auto &c : cases) {
		struct kmem_cache *slab = c.prot->slab;
		const size_t size = c.prot->obj_size;
		unsigned long image[2][words];

		for (int i = 0; i < 2; i++) {
			struct sock *sk = nullptr;

			// The allocator hands back the object freed last on this CPU; a few tries
			// in case the task moved.
			for (int n = 0; n < 8 && !sk; n++) {
				void *obj = slab ? kmem_cache_alloc(slab, GFP_KERNEL)
						 : kmalloc(size, GFP_KERNEL);

				KTEST_ASSERT(t, obj);
				memset(obj, poison[i], size);
				if (slab)
					kmem_cache_free(slab, obj);
				else
					kfree(obj);
				sk = sk_alloc(&init_net, c.family, GFP_KERNEL, c.prot);
				KTEST_ASSERT(t, sk);
				if ((void *)sk != obj) {
					sk_free(sk);
					sk = nullptr;
				}
			}
			KTEST_EXPECT_MSG(t, sk, "%s: no sock made in the dirtied object",
					 c.prot->name);
			if (!sk)
				return;
			sock_init_data(nullptr, sk);

			// kmalloc's clear, without a cache, takes the link too.
			KTEST_EXPECT_MSG(t, (unsigned long)sk->sk_node.next ==
						    (slab ? 0x01010101UL * poison[i] : 0),
					 "%s: the chain link", c.prot->name);
			KTEST_EXPECT_MSG(t, !spin_is_locked(&sk->sk_lock.slock) &&
						    !sock_owned_by_user(sk) &&
						    !waitqueue_active(&sk->sk_lock.wq) &&
						    !spin_is_locked(&sk->sk_lock.wq.lock),
					 "%s: socket lock", c.prot->name);
			KTEST_EXPECT_MSG(t, !spin_is_locked(&sk->sk_dst_lock) &&
						    write_can_lock(&sk->sk_callback_lock),
					 "%s: route or callback lock", c.prot->name);
			struct sk_buff_head *queues[] = { &sk->sk_receive_queue, &sk->sk_write_queue,
							  &sk->sk_error_queue };
			for (struct sk_buff_head *q : queues)
				KTEST_EXPECT_MSG(t, skb_queue_empty(q) && skb_queue_len(q) == 0 &&
							    !spin_is_locked(&q->lock),
						 "%s: queue at %zu", c.prot->name,
						 (size_t)((char *)q - (char *)sk));
			KTEST_EXPECT_MSG(t, !timer_pending(&sk->sk_timer) &&
						    !sk->sk_timer.function && sk->sk_timer.slack == -1,
					 "%s: timer", c.prot->name);

			memcpy(image[i], sk, sizeof(struct sock));
			image[i][next] = 0;
			if (c.portaddr)
				image[i][portaddr] = 0;
			// This CPU's wheel: the other image may be another CPU's.
			image[i][base] = 0;
			for (size_t j = 0; j < words; j++) {
				unsigned long v = image[i][j];

				if (v >= (unsigned long)sk && v < (unsigned long)sk + size)
					image[i][j] = v - (unsigned long)sk;
			}
			sk_free(sk);
		}
		size_t differ = ktest_first_differing_word(image[0], image[1], words);
		KTEST_EXPECT_MSG(t, differ == words, "%s, offset %zu: %lx over %02x, %lx over %02x",
				 c.prot->name, differ * sizeof(unsigned long),
				 differ < words ? image[0][differ] : 0, poison[0],
				 differ < words ? image[1][differ] : 0, poison[1]);
	}
}

// A clone drops the port's lock alone of its parent's locks, keeps the fields that share their
// word, and turns the receive stamps on for either of the two flags that ask for them.
static void clone_locks_and_stamps(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags;
		int stamps;
	} rows[] = {
		{ "no stamps", 0, 0 },
		{ "timestamp", 1UL << SOCK_TIMESTAMP, 1 },
		{ "software receive stamps", 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE, 1 },
		{ "both", (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE), 1 },
		{ "another flag", 1UL << SOCK_DBG, 0 },
	};

	// Held above zero for the cases, a stamp's enable is a count's increment.
	net_enable_timestamp();
	for (const auto &r : rows) {
		struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &test_proto);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		sk->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDADDR_LOCK |
				   SOCK_BINDPORT_LOCK;
		sk->sk_shutdown = RCV_SHUTDOWN;
		sk->sk_no_check_tx = 1;
		sk->sk_protocol = 0x5a;
		sk->sk_flags |= r.flags;
		int before = atomic_read(&netstamp_needed);

		local_bh_disable();
		struct sock *clone = sk_clone_lock(sk, GFP_ATOMIC);
		local_bh_enable();
		KTEST_ASSERT(t, clone);
		KTEST_EXPECT_MSG(t, atomic_read(&netstamp_needed) - before == r.stamps,
				 "%s: %d stamp users added", r.what,
				 atomic_read(&netstamp_needed) - before);
		KTEST_EXPECT_MSG(t, clone->sk_userlocks ==
					    (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDADDR_LOCK),
				 "%s: locks %x", r.what, clone->sk_userlocks);
		KTEST_EXPECT(t, clone->sk_shutdown == RCV_SHUTDOWN && clone->sk_no_check_tx == 1 &&
					clone->sk_no_check_rx == 0 && clone->sk_protocol == 0x5a &&
					clone->sk_type == sk->sk_type);
		bh_unlock_sock(clone);
		sk_free(clone);
		sk->sk_flags &= ~r.flags;
		sk_free(sk);
	}
	net_disable_timestamp();
	flush_scheduled_work();
}

// ---- protocol memory ---------------------------------------------------------------------------

static atomic_long_t mem_total;
static int mem_pressure;
static long mem_limits[3] = { 10, 20, 30 }; // pages
static int mem_wmem[3] = { SK_MEM_QUANTUM, 16384, 65536 };
static int mem_rmem[3] = { SK_MEM_QUANTUM, 16384, 65536 };
static int mem_entered;

static void mem_enter_pressure(struct sock *)
{
	mem_entered++;
	mem_pressure = 1;
}

// A page asked of a protocol's pool, from each side of each limit: the grant, what the sock and
// the pool hold after it (a refusal gives the page back), the pressure flag and its entry, and
// the send buffer a stream's refusal moderates. Past the first limit a sock keeps its minimum,
// a pool under no pressure still grants, and a stream send is refused only below its own
// buffer, which it waits for.
static void mem_schedule_rules(struct ktest *t)
{
	static const struct {
		const char *name;
		long total;
		int pressure, kind, type;
		int queued, rmem, sndbuf;
		bool locked;
		int granted;
		int pressure_after, entered, sndbuf_after;
	} cases[] = {
		{ "under the first limit lifts pressure", 5, 1, SK_MEM_SEND, SOCK_STREAM, 8192, 0,
		  65536, false, 1, 0, 0, 65536 },
		{ "at the first limit", 9, 1, SK_MEM_SEND, SOCK_STREAM, 8192, 0, 65536, false, 1, 0, 0,
		  65536 },
		{ "past it, no pressure", 12, 0, SK_MEM_SEND, SOCK_STREAM, 8192, 0, 65536, false, 1, 0,
		  0, 65536 },
		{ "past it, stream's minimum", 12, 1, SK_MEM_SEND, SOCK_STREAM, 0, 0, 65536, false, 1,
		  1, 0, 65536 },
		{ "under pressure, fixed buffer", 12, 1, SK_MEM_SEND, SOCK_STREAM, 8192, 0, 65536, true,
		  0, 1, 0, 65536 },
		{ "under pressure, buffer moderated", 12, 1, SK_MEM_SEND, SOCK_STREAM, 8192, 0, 65536,
		  false, 1, 1, 0, SOCK_MIN_SNDBUF },
		{ "past the second limit enters pressure", 25, 0, SK_MEM_SEND, SOCK_STREAM, 0, 0, 65536,
		  false, 1, 1, 1, 65536 },
		{ "past the hard limit, datagram", 35, 0, SK_MEM_SEND, SOCK_DGRAM, 0, 0, 65536, false,
		  0, 1, 1, 65536 },
		{ "receive within its minimum", 12, 1, SK_MEM_RECV, SOCK_STREAM, 8192, 0, 65536, false,
		  1, 1, 0, 65536 },
		{ "receive past its minimum", 12, 1, SK_MEM_RECV, SOCK_STREAM, 8192, 8192, 65536, true,
		  0, 1, 0, 65536 },
	};
	struct proto prot = test_proto;

	prot.enter_memory_pressure = mem_enter_pressure;
	prot.memory_allocated = &mem_total;
	prot.memory_pressure = &mem_pressure;
	prot.sysctl_mem = mem_limits;
	prot.sysctl_wmem = mem_wmem;
	prot.sysctl_rmem = mem_rmem;
	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &test_proto);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		sk->sk_prot = &prot;
		sk->sk_type = (unsigned short)c.type;
		sk->sk_wmem_queued = c.queued;
		atomic_set(&sk->sk_rmem_alloc, c.rmem);
		sk->sk_sndbuf = c.sndbuf;
		if (c.locked)
			sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_forward_alloc = 100;
		atomic_long_set(&mem_total, c.total);
		mem_pressure = c.pressure;
		mem_entered = 0;

		int got = __sk_mem_schedule(sk, SK_MEM_QUANTUM - 1, c.kind);

		KTEST_EXPECT_MSG(t, got == c.granted, "%s: granted %d", c.name, got);
		KTEST_EXPECT_MSG(t, sk->sk_forward_alloc == 100 + (c.granted ? SK_MEM_QUANTUM : 0),
				 "%s: forward allocation %d", c.name, sk->sk_forward_alloc);
		KTEST_EXPECT_MSG(t, atomic_long_read(&mem_total) == c.total + c.granted,
				 "%s: pool %ld", c.name, atomic_long_read(&mem_total));
		KTEST_EXPECT_MSG(t, mem_pressure == c.pressure_after && mem_entered == c.entered,
				 "%s: pressure %d, entered %d times", c.name, mem_pressure,
				 mem_entered);
		KTEST_EXPECT_MSG(t, sk->sk_sndbuf == c.sndbuf_after, "%s: send buffer %d", c.name,
				 sk->sk_sndbuf);
		sk->sk_prot = &test_proto;
		sk->sk_forward_alloc = 0;
		sk->sk_wmem_queued = 0;
		atomic_set(&sk->sk_rmem_alloc, 0);
		sk_free(sk);
	}
}

// ---- the socket lock ---------------------------------------------------------------------------

static int backlog_rcvd;

static int count_backlog_rcv(struct sock *, struct sk_buff *skb)
{
	backlog_rcvd++;
	kfree_skb(skb);
	return 0;
}

// Whatever free word the lock finds (a ticket about to wrap, a stale slow-path flag in the head,
// a dirty byte after `owned`), lock_sock takes the sock at once and leaves it owned with the spin
// lock free; a segment that comes in then is parked for the owner, whose release hands it over
// and lets go, even where the spin lock's word is back as the owner found it (as 128 takings of
// the spin lock leave it).
static void lock_takes_any_free_word(struct ktest *t)
{
	static const struct {
		u8 head, tail, pad;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0xfe, 0xfe, 0 },
		{ 0x41, 0x40, 0 },
		{ 0x10, 0x10, 0x5a },
	};

	for (const auto &form : lock_forms)
	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &test_proto);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);

		KTEST_ASSERT(t, sk && skb);
		sock_init_data(nullptr, sk);
		sk->sk_backlog_rcv = count_backlog_rcv;
		sk->sk_lock.slock.rlock.raw_lock.tickets.head = c.head;
		sk->sk_lock.slock.rlock.raw_lock.tickets.tail = c.tail;
		sk->sk_lock.owned_pad = c.pad;
		form.lock(sk);
		KTEST_EXPECT_MSG(t, sock_owned_by_user(sk), "%s: head %#x tail %#x", form.form,
				 c.head, c.tail);
		KTEST_EXPECT(t, !spin_is_locked(&sk->sk_lock.slock));
		KTEST_EXPECT_EQ(t, sk->sk_lock.owned_pad, c.pad);
		const u16 owner_found = sk->sk_lock.slock.rlock.raw_lock.head_tail;

		local_bh_disable();
		bh_lock_sock(sk);
		KTEST_EXPECT(t, sock_owned_by_user(sk));
		KTEST_EXPECT_EQ(t, sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf), 0);
		bh_unlock_sock(sk);
		local_bh_enable();
		sk->sk_lock.slock.rlock.raw_lock.head_tail = owner_found;
		backlog_rcvd = 0;
		form.release(sk);
		KTEST_EXPECT_MSG(t, backlog_rcvd == 1, "%s: head %#x tail %#x: %u handed over",
				 form.form, c.head, c.tail, backlog_rcvd);
		KTEST_EXPECT(t, !sock_owned_by_user(sk));
		KTEST_EXPECT(t, !spin_is_locked(&sk->sk_lock.slock));
		KTEST_EXPECT(t, sk->sk_backlog.tail == nullptr);
		KTEST_EXPECT_EQ(t, sk->sk_lock.owned_pad, c.pad);
		sk_free(sk);
	}
}

struct lock_waiter {
	struct sock *sk;
	atomic_t *got;
	struct completion done;
};

static int lock_waiter_thread(void *data)
{
	struct lock_waiter *w = (struct lock_waiter *)data;

	lock_sock(w->sk);
	atomic_inc(w->got);
	release_sock(w->sk);
	complete(&w->done);
	ktest_sleep_until_stopped();
	return 0;
}

static unsigned int lock_waiters_queued(struct sock *sk)
{
	unsigned long flags;
	unsigned int n = 0;
	struct list_head *pos;

	spin_lock_irqsave(&sk->sk_lock.wq.lock, flags);
	list_for_each(pos, &sk->sk_lock.wq.task_list)
		n++;
	spin_unlock_irqrestore(&sk->sk_lock.wq.lock, flags);
	return n;
}

// A sock one task owns is not taken by another, its spin lock free as it is: the others' locks
// sleep on the lock's queue until the owner's release, and each waiter that gets the lock in
// turn hands it on to the next at its own release.
static void lock_waits_for_the_owner(struct ktest *t)
{
	constexpr unsigned int most = 3;

	for (const auto &form : lock_forms)
	for (unsigned int n = 1; n <= most; n++) {
		struct sock *sk = sk_alloc(&init_net, TESTF, GFP_KERNEL, &test_proto);
		struct lock_waiter w[most];
		struct task_struct *k[most];
		atomic_t got;

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		atomic_set(&got, 0);
		form.lock(sk);
		for (unsigned int i = 0; i < n; i++) {
			w[i].sk = sk;
			w[i].got = &got;
			init_completion(&w[i].done);
			k[i] = kthread_run(lock_waiter_thread, &w[i], "sklock");
			KTEST_ASSERT(t, !IS_ERR(k[i]));
		}
		for (int i = 0; i < 2000 && lock_waiters_queued(sk) < n; i++)
			msleep(1);
		KTEST_EXPECT_MSG(t, lock_waiters_queued(sk) == n, "%u waiters: %u queued", n,
				 lock_waiters_queued(sk));
		KTEST_EXPECT_EQ(t, atomic_read(&got), 0);
		KTEST_EXPECT(t, sock_owned_by_user(sk));
		form.release(sk);
		for (unsigned int i = 0; i < n; i++) {
			if (!wait_for_completion_timeout(&w[i].done, 5 * HZ)) {
				ktest_fail(t, __FILE__, __LINE__, "a release left a waiter asleep");
				wake_up_all(&sk->sk_lock.wq);
				wait_for_completion(&w[i].done);
			}
		}
		KTEST_EXPECT_MSG(t, atomic_read(&got) == (int)n, "%s, %u waiters: %d got the lock",
				 form.form, n, atomic_read(&got));
		KTEST_EXPECT(t, !sock_owned_by_user(sk));
		for (unsigned int i = 0; i < n; i++)
			kthread_stop(k[i]);
		sk_free(sk);
	}
}

KTEST_SUITE(sock,
	KTEST_CASE(family_registry),
	KTEST_CASE(socket_file_name),
	KTEST_CASE(buffer_sizes),
	KTEST_CASE(send_buffer_charge),
	KTEST_CASE(option_rules),
	KTEST_CASE(bind_to_device),
	KTEST_CASE(receive_memory_limit),
	KTEST_CASE(option_memory),
	KTEST_CASE(clone_with_uncharged_filter),
	KTEST_CASE(send_page_released_with_sock),
	KTEST_CASE(release_runs_deferred_work),
	KTEST_CASE(clone_sets_up_what_it_skips),
	KTEST_CASE(new_sock_over_dirty_memory),
	KTEST_CASE(clone_locks_and_stamps),
	KTEST_CASE(mem_schedule_rules),
	KTEST_CASE(lock_takes_any_free_word),
	KTEST_CASE(lock_waits_for_the_owner));
