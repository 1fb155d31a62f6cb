// Socket filters on real socks: what a filter keeps of a datagram between two Unix datagram
// sockets, the errors of the option calls (a locked filter above all), the option-memory charge,
// reading the program back, the trim cap, the metadata loads that need a device or netlink
// attributes, packet loads from page fragments, and filters replaced while other CPUs run them.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>
#include <norvo/net.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/nlattr.h>
#include <norvo/uio.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/rcupdate.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include <norvo/cpumask.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include "skb_fixture.h"
#include "net_testkit.h"

#define INSN(c, t, f, kk) { (u16)(c), (u8)(t), (u8)(f), (u32)(kk) }
#define STMT(c, kk) INSN(c, 0, 0, kk)
#define RET_K(kk) STMT(BPF_RET | BPF_K, kk)
#define AD(n) ((u32)SKF_AD_OFF + (n))

// ---- fixture: a connected pair of Unix datagram sockets -----------------------------------------

struct pair {
	struct socket *tx, *rx;
};

static bool pair_up(struct ktest *t, struct pair *p)
{
	p->tx = p->rx = nullptr;
	p->tx = netkit_socket(t, AF_UNIX, SOCK_DGRAM, 0);
	p->rx = netkit_socket(t, AF_UNIX, SOCK_DGRAM, 0);
	if (!p->tx || !p->rx)
		return false;
	KTEST_EXPECT_EQ(t, p->tx->ops->socketpair(p->tx, p->rx), 0);
	return true;
}

static void pair_down(struct pair *p)
{
	if (p->tx)
		sock_release(p->tx);
	if (p->rx)
		sock_release(p->rx);
}

static int attach(struct socket *sock, const struct sock_filter *prog, unsigned int len)
{
	struct sock_fprog fprog = { (unsigned short)len, (struct sock_filter __user *)prog };

	return kernel_setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, (char *)&fprog, sizeof(fprog));
}

static int setopt(struct socket *sock, int name, int val)
{
	return kernel_setsockopt(sock, SOL_SOCKET, name, (char *)&val, sizeof(val));
}

static int send_bytes(struct socket *sock, unsigned int len)
{
	static u8 data[256];
	struct kvec vec = { data, len };
	struct msghdr msg = {};

	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

// Length of the next queued datagram, which is taken off the queue; -1 when none is queued.
static int take_queued(struct sock *sk)
{
	struct sk_buff *skb = skb_dequeue(&sk->sk_receive_queue);
	int len;

	if (!skb)
		return -1;
	len = (int)skb->len;
	kfree_skb(skb);
	return len;
}

// ---- cases --------------------------------------------------------------------------------------

// A filter's result is how much of the datagram the receiver gets: nothing for 0, a cut at a
// smaller number, the whole datagram for a larger one. The sender always sees success.
static void filter_decides_delivery(struct ktest *t)
{
	static const struct {
		const char *what;
		struct sock_filter prog[4];
		unsigned int len;
		int queued;
	} cases[] = {
		{ "drop everything", { RET_K(0) }, 1, -1 },
		{ "keep 4 bytes", { RET_K(4) }, 1, 4 },
		{ "keep more than the datagram", { RET_K(0xffff) }, 1, 100 },
		// Byte 10 of the datagram is 10: accept by content, else drop.
		{ "accept on content",
		  { STMT(BPF_LD | BPF_B | BPF_ABS, 10), INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 10),
		    RET_K(0xffff), RET_K(0) }, 4, 100 },
		{ "drop on content",
		  { STMT(BPF_LD | BPF_B | BPF_ABS, 10), INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 11),
		    RET_K(0xffff), RET_K(0) }, 4, -1 },
		{ "keep the length the program computes",
		  { STMT(BPF_LD | BPF_W | BPF_LEN, 0), STMT(BPF_ALU | BPF_SUB | BPF_K, 30),
		    STMT(BPF_RET | BPF_A, 0) }, 3, 70 },
	};
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	KTEST_EXPECT_EQ(t, send_bytes(p.tx, 100), 100);
	KTEST_EXPECT_EQ(t, take_queued(p.rx->sk), 100);
	for (const auto &c : cases) {
		int got;

		KTEST_EXPECT_MSG(t, attach(p.rx, c.prog, c.len) == 0, "\"%s\" not attached", c.what);
		KTEST_EXPECT_EQ(t, send_bytes(p.tx, 100), 100);
		got = take_queued(p.rx->sk);
		KTEST_EXPECT_MSG(t, got == c.queued, "\"%s\": %d queued, want %d", c.what, got,
				 c.queued);
		KTEST_EXPECT_EQ(t, take_queued(p.rx->sk), -1);
	}
	// Detached, everything passes again.
	KTEST_EXPECT_EQ(t, setopt(p.rx, SO_DETACH_FILTER, 0), 0);
	KTEST_EXPECT_EQ(t, send_bytes(p.tx, 100), 100);
	KTEST_EXPECT_EQ(t, take_queued(p.rx->sk), 100);
	KTEST_EXPECT_EQ(t, atomic_read(&p.rx->sk->sk_omem_alloc), 0);
	pair_down(&p);
}

// The option calls' errors, in order on one sock: a lock holds against detach and every attach.
static void option_errors(struct ktest *t)
{
	static const struct sock_filter accept_all[] = { RET_K(0xffff) };
	static const struct sock_filter drop_all[] = { RET_K(0) };
	struct pair p;
	u32 fd = 3;

	KTEST_ASSERT(t, pair_up(t, &p));
	struct socket *s = p.rx;
	const struct {
		const char *what;
		int got, want;
	} cases[] = {
		{ "detach without a filter", setopt(s, SO_DETACH_FILTER, 0), -ENOENT },
		{ "descriptor programs do not exist",
		  kernel_setsockopt(s, SOL_SOCKET, SO_ATTACH_BPF, (char *)&fd, sizeof(fd)), -EOPNOTSUPP },
		{ "descriptor of the wrong size",
		  kernel_setsockopt(s, SOL_SOCKET, SO_ATTACH_BPF, (char *)&fd, 8), -EINVAL },
		{ "attach", attach(s, accept_all, 1), 0 },
		{ "replace", attach(s, drop_all, 1), 0 },
		{ "lock", setopt(s, SO_LOCK_FILTER, 1), 0 },
		{ "detach while locked", setopt(s, SO_DETACH_FILTER, 0), -EPERM },
		{ "attach while locked", attach(s, accept_all, 1), -EPERM },
		{ "descriptor while locked",
		  kernel_setsockopt(s, SOL_SOCKET, SO_ATTACH_BPF, (char *)&fd, sizeof(fd)), -EPERM },
		{ "unlock", setopt(s, SO_LOCK_FILTER, 0), -EPERM },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, c.got == c.want, "\"%s\": %d, want %d", c.what, c.got, c.want);
	// The locked filter is still the one that drops.
	KTEST_EXPECT_EQ(t, send_bytes(p.tx, 20), 20);
	KTEST_EXPECT_EQ(t, take_queued(p.rx->sk), -1);
	pair_down(&p);
}

// Programs the checker refuses, and descriptors refused before anything is copied; none of them
// leaves a filter or a charge behind.
static void invalid_programs(struct ktest *t)
{
	static const struct {
		const char *what;
		struct sock_filter prog[3];
		unsigned int len;
	} cases[] = {
		{ "jump past the end", { STMT(BPF_JMP | BPF_JA, 1), RET_K(0) }, 2 },
		{ "conditional past the end", { INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), RET_K(0) }, 2 },
		{ "unknown opcode", { STMT(0x0e, 0), RET_K(0) }, 2 },
		{ "ends with a jump", { RET_K(0), STMT(BPF_JMP | BPF_JA, 0) }, 2 },
		{ "constant division by zero", { STMT(BPF_ALU | BPF_DIV | BPF_K, 0), RET_K(0) }, 2 },
		{ "unknown ancillary load", { STMT(BPF_LD | BPF_W | BPF_ABS, (u32)-4032), RET_K(0) }, 2 },
		{ "scratch word read unwritten", { STMT(BPF_LD | BPF_MEM, 3), RET_K(0) }, 2 },
		{ "empty", { RET_K(0) }, 0 },
	};
	KTEST_BIG(struct sock_filter, huge, BPF_MAXINSNS + 1);
	struct sock_fprog fprog;
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	for (const auto &c : cases) {
		int got = attach(p.rx, c.prog, c.len);

		KTEST_EXPECT_MSG(t, got == -EINVAL, "\"%s\": %d, want -EINVAL", c.what, got);
	}
	for (auto &i : huge)
		i = RET_K(0);
	KTEST_EXPECT_EQ(t, attach(p.rx, huge, BPF_MAXINSNS + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, attach(p.rx, nullptr, 1), -EINVAL);
	fprog = { 1, nullptr };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(p.rx, SOL_SOCKET, SO_ATTACH_FILTER, (char *)&fprog, 4),
			-EINVAL);
	KTEST_EXPECT(t, p.rx->sk->sk_filter == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&p.rx->sk->sk_omem_alloc), 0);
	// Refused programs leave delivery alone.
	KTEST_EXPECT_EQ(t, send_bytes(p.tx, 30), 30);
	KTEST_EXPECT_EQ(t, take_queued(p.rx->sk), 30);
	pair_down(&p);
}

// A program of n instructions that returns 0xffff: n - 1 loads, then the return.
static void fill_prog(struct sock_filter *prog, unsigned int n)
{
	for (unsigned int i = 0; i + 1 < n; i++)
		prog[i] = STMT(BPF_LD | BPF_IMM, i);
	prog[n - 1] = RET_K(0xffff);
}

// The converted program's object is charged: refused when it alone exceeds the budget, or when it
// would bring the sock's option memory to the budget; a replacement gives the old charge back.
static void option_memory_charge(struct ktest *t)
{
	// Off the image, which a 32 MB machine must still load.
	struct sock_filter *prog = (struct sock_filter *)kmalloc_array(1400, sizeof(*prog), GFP_KERNEL);
	int saved = sysctl_optmem_max;
	struct sock *sk;
	struct pair p;
	void *held;
	int one;

	KTEST_ASSERT(t, prog);
	KTEST_ASSERT(t, pair_up(t, &p));
	sk = p.rx->sk;
	sysctl_optmem_max = 10240;

	fill_prog(prog, 1300);
	KTEST_EXPECT_EQ(t, attach(p.rx, prog, 1300), -ENOMEM);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);

	// 100 instructions convert to 102 (the context move and the exit).
	fill_prog(prog, 100);
	KTEST_EXPECT_EQ(t, attach(p.rx, prog, 100), 0);
	one = (int)bpf_prog_size(102);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), one);
	// Replacing charges the new one before the old one is given back.
	KTEST_EXPECT_EQ(t, attach(p.rx, prog, 100), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), one);
	KTEST_EXPECT_EQ(t, setopt(p.rx, SO_DETACH_FILTER, 0), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);

	// Fits alone, but not beside what the sock already holds; exactly reaching the budget is
	// refused too.
	held = sock_kmalloc(sk, 10240 - one, GFP_KERNEL);
	KTEST_ASSERT(t, held);
	KTEST_EXPECT_EQ(t, attach(p.rx, prog, 100), -ENOMEM);
	sock_kfree_s(sk, held, 10240 - one);
	held = sock_kmalloc(sk, 10240 - one - 1, GFP_KERNEL);
	KTEST_ASSERT(t, held);
	KTEST_EXPECT_EQ(t, attach(p.rx, prog, 100), 0);
	KTEST_EXPECT_EQ(t, setopt(p.rx, SO_DETACH_FILTER, 0), 0);
	sock_kfree_s(sk, held, 10240 - one - 1);
	sysctl_optmem_max = saved;
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
	pair_down(&p);
	kfree(prog);
}

static int get_filter(struct socket *sock, struct sock_filter *buf, int *len)
{
	return kernel_getsockopt(sock, SOL_SOCKET, SO_GET_FILTER, (char *)buf, len);
}

// Reading back gives the classic program as attached, its length counted in instructions.
static void read_back(struct ktest *t)
{
	static const struct sock_filter prog[] = {
		STMT(BPF_LD | BPF_B | BPF_ABS, 10), INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 10),
		RET_K(0xffff), RET_K(0),
	};
	struct sock_filter buf[8];
	struct pair p;
	int len;

	KTEST_ASSERT(t, pair_up(t, &p));
	len = 8;
	KTEST_EXPECT_EQ(t, get_filter(p.rx, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	KTEST_ASSERT(t, attach(p.rx, prog, 4) == 0);

	len = 0;
	KTEST_EXPECT_EQ(t, get_filter(p.rx, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 4);
	len = 3;
	KTEST_EXPECT_EQ(t, get_filter(p.rx, buf, &len), -EINVAL);
	memset(buf, 0xee, sizeof(buf));
	len = 8;
	KTEST_EXPECT_EQ(t, get_filter(p.rx, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 4);
	KTEST_EXPECT_EQ(t, memcmp(buf, prog, sizeof(prog)), 0);
	// Nothing past the program is written.
	KTEST_EXPECT_EQ(t, buf[4].code, 0xeeee);
	pair_down(&p);
}

// A filter made in the kernel keeps no classic copy: reading it back is refused, and socket
// diagnostics report nothing for it while they report a user's program whole.
static void kernel_program_not_read_back(struct ktest *t)
{
	static const struct sock_filter prog[] = { RET_K(7) };
	struct sock_fprog_kern fk = { 1, (struct sock_filter *)prog };
	struct sk_filter *fp;
	struct sk_buff *skb;
	struct pair p;
	int len = 0;

	KTEST_ASSERT(t, pair_up(t, &p));
	struct sock *sk = p.rx->sk;
	fp = (struct sk_filter *)kzalloc(sizeof(*fp), GFP_KERNEL);
	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, bpf_prog_create(&fp->prog, &fk) == 0);
	KTEST_ASSERT(t, sk_filter_charge(sk, fp));
	rcu_assign_pointer(sk->sk_filter, fp);
	KTEST_EXPECT_EQ(t, get_filter(p.rx, nullptr, &len), -EACCES);

	skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 5), 0);
	KTEST_EXPECT_EQ(t, skb->len, 0u);
	// Not allowed to see it: an empty attribute.
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, skb, 5), 0);
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)NLA_HDRLEN);

	KTEST_EXPECT_EQ(t, setopt(p.rx, SO_DETACH_FILTER, 0), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
	KTEST_ASSERT(t, attach(p.rx, prog, 1) == 0);
	skb_trim(skb, 0);
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 5), 0);
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)nla_total_size(sizeof(prog)));
	KTEST_EXPECT_EQ(t, memcmp(nla_data((struct nlattr *)skb->data), prog, sizeof(prog)), 0);
	// No room for the program: the attribute is refused.
	skb_trim(skb, 0);
	skb_put(skb, skb_tailroom(skb) - 8);
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 5), -EMSGSIZE);
	kfree_skb(skb);
	pair_down(&p);
}

static struct sk_buff *packet(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);

	if (skb)
		memset(skb_put(skb, len), 0x5a, len);
	return skb;
}

// What the filter leaves: never less than the cap; emergency-reserve buffers only for socks
// that serve reclaim.
static void trim_cap_and_reserves(struct ktest *t)
{
	static const struct sock_filter keep4[] = { RET_K(4) };
	static const struct {
		unsigned int len, cap;
		int err;
		unsigned int left;
	} cases[] = {
		{ 100, 1, 0, 4 },
		{ 100, 20, 0, 20 },  // a header of 20 bytes survives a filter that keeps 4
		{ 3, 1, 0, 3 },      // shorter than what the filter keeps: untouched
		{ 100, 100, 0, 100 },
	};
	struct pair p;
	struct sk_buff *skb;

	KTEST_ASSERT(t, pair_up(t, &p));
	struct sock *sk = p.rx->sk;
	skb = packet(50);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, sk_filter(sk, skb), 0);
	skb->pfmemalloc = 1;
	KTEST_EXPECT_EQ(t, sk_filter(sk, skb), -ENOMEM);
	sock_set_flag(sk, SOCK_MEMALLOC);
	KTEST_EXPECT_EQ(t, sk_filter(sk, skb), 0);
	sock_reset_flag(sk, SOCK_MEMALLOC);
	kfree_skb(skb);

	KTEST_ASSERT(t, attach(p.rx, keep4, 1) == 0);
	for (const auto &c : cases) {
		skb = packet(c.len);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(sk, skb, c.cap), c.err);
		KTEST_EXPECT_MSG(t, skb->len == c.left, "%u bytes, cap %u: %u left, want %u", c.len,
				 c.cap, skb->len, c.left);
		kfree_skb(skb);
	}
	pair_down(&p);
}

// Runs `prog` through a sock as a received packet would, returning the length it leaves (0 when
// dropped).
static unsigned int run_on(struct ktest *t, struct socket *sock, const struct sock_filter *prog,
			   unsigned int len, struct sk_buff *skb)
{
	KTEST_EXPECT_EQ(t, attach(sock, prog, len), 0);
	return sk_filter(sock->sk, skb) ? 0 : skb->len;
}

// Interface index and hardware type need the packet's device: without one the program ends with
// A as it stands.
static void device_loads(struct ktest *t)
{
	static const struct sock_filter ifindex[] = {
		STMT(BPF_LD | BPF_IMM, 5), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_IFINDEX)),
		STMT(BPF_RET | BPF_A, 0),
	};
	static const struct sock_filter hatype[] = {
		STMT(BPF_LD | BPF_IMM, 9), STMT(BPF_LD | BPF_H | BPF_ABS, AD(SKF_AD_HATYPE)),
		STMT(BPF_ALU | BPF_SUB | BPF_K, 500), STMT(BPF_RET | BPF_A, 0),
	};
	static struct net_device dev;
	struct sk_buff *skb;
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	dev.ifindex = 37;
	dev.type = 530;
	skb = packet(200);
	KTEST_ASSERT(t, skb);
	skb->dev = &dev;
	KTEST_EXPECT_EQ(t, run_on(t, p.rx, ifindex, 3, skb), 37u);
	skb_put(skb, 200 - skb->len);
	KTEST_EXPECT_EQ(t, run_on(t, p.rx, hatype, 4, skb), 30u);
	skb_put(skb, 200 - skb->len);
	skb->dev = nullptr;
	KTEST_EXPECT_EQ(t, run_on(t, p.rx, ifindex, 3, skb), 5u);
	skb_put(skb, 200 - skb->len);
	KTEST_EXPECT_EQ(t, run_on(t, p.rx, hatype, 4, skb), 9u);
	kfree_skb(skb);
	pair_down(&p);
}

static void put_attr(u8 *at, u16 len, u16 type)
{
	struct nlattr nla = { len, type };

	memcpy(at, &nla, sizeof(nla));
}

// Netlink attribute searches from offset A for type X, returned as an offset in the packet (0 when
// absent); offsets from the program that lie outside the packet find nothing.
static void netlink_attribute_loads(struct ktest *t)
{
	// Attributes at 0 (type 1, 8 bytes), 8 (type 2, nest of 16: inner type 5 at 12, type 6 at
	// 16), 24 (type 3, 8 bytes).
	static const struct {
		const char *what;
		u32 a, x;
		bool nest;
		unsigned int want;
	} cases[] = {
		{ "first", 0, 1, false, 0 },
		{ "third", 0, 3, false, 24 },
		{ "search from the second", 8, 3, false, 24 },
		{ "absent", 0, 9, false, 0 },
		{ "offset past the end", 200, 1, false, 0 },
		{ "offset wrapping", 0xfffffffe, 1, false, 0 },
		{ "inside the nest", 8, 6, true, 16 },
		{ "inside the nest, first", 8, 5, true, 12 },
		{ "not inside the nest", 8, 3, true, 0 },
		{ "nest past the end", 28, 5, true, 0 },
	};
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	for (const auto &c : cases) {
		const struct sock_filter prog[] = {
			STMT(BPF_LDX | BPF_IMM, c.x), STMT(BPF_LD | BPF_IMM, c.a),
			STMT(BPF_LD | BPF_W | BPF_ABS,
			     AD(c.nest ? SKF_AD_NLATTR_NEST : SKF_AD_NLATTR)),
			// Keep offset + 1000 bytes, so that 0 is seen too.
			STMT(BPF_ALU | BPF_ADD | BPF_K, 1000), STMT(BPF_RET | BPF_A, 0),
		};
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		u8 *d;

		KTEST_ASSERT(t, skb);
		d = (u8 *)skb_put(skb, 32);
		memset(d, 0, 32);
		put_attr(d, 8, 1);
		put_attr(d + 8, 16, 2);
		put_attr(d + 12, 4, 5);
		put_attr(d + 16, 8, 6);
		put_attr(d + 24, 8, 3);
		// The last attribute claims more than the packet holds.
		if (c.a == 28)
			put_attr(d + 28, 40, 7);
		KTEST_EXPECT_EQ(t, attach(p.rx, prog, 5), 0);
		// The packet stays whole (it is shorter than 1000): read the offset through A.
		u32 got = BPF_PROG_RUN(rcu_dereference_protected(p.rx->sk->sk_filter, 1)->prog, skb) -
			  1000;
		KTEST_EXPECT_MSG(t, got == c.want, "\"%s\": %u, want %u", c.what, got, c.want);
		kfree_skb(skb);
	}
	pair_down(&p);
}

// Loads past the linear part read the page fragments, also across the boundary; loads past the
// end still end the program with 0.
static void loads_from_fragments(struct ktest *t)
{
	// 20 bytes in the head, 100 in a fragment.
	static const struct {
		const char *what;
		u16 code;
		u32 k;
		unsigned int size;
	} cases[] = {
		{ "word in the fragment", BPF_LD | BPF_W | BPF_ABS, 60, 4 },
		{ "word across the boundary", BPF_LD | BPF_W | BPF_ABS, 18, 4 },
		{ "half word across the boundary", BPF_LD | BPF_H | BPF_ABS, 19, 2 },
		{ "last byte", BPF_LD | BPF_B | BPF_ABS, 119, 1 },
		{ "word past the end", BPF_LD | BPF_W | BPF_ABS, 117, 0 },
		{ "byte past the end", BPF_LD | BPF_B | BPF_ABS, 120, 0 },
	};
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	for (const auto &c : cases) {
		// A + 1, so that a load of value 0 is told from a load that failed.
		const struct sock_filter prog[] = {
			STMT(c.code, c.k), STMT(BPF_ALU | BPF_ADD | BPF_K, 1), STMT(BPF_RET | BPF_A, 0),
		};
		struct sk_buff *skb = skb_fx_linear(0, 20, 0);
		u32 want = 0, got;

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, skb_fx_add_frag(skb, 100, 20));
		for (unsigned int i = 0; i < c.size; i++)
			want = want << 8 | skb_fx_byte(c.k + i);
		want = c.size ? want + 1 : 0;
		KTEST_EXPECT_EQ(t, attach(p.rx, prog, 3), 0);
		got = BPF_PROG_RUN(rcu_dereference_protected(p.rx->sk->sk_filter, 1)->prog, skb);
		KTEST_EXPECT_MSG(t, got == want, "\"%s\": %#x, want %#x", c.what, got, want);
		kfree_skb(skb);
	}
	pair_down(&p);
}

struct race {
	struct sock *sk;
	atomic_t runs, bad;
};

// Every answer must be one of the filters' (or no filter's): a receiver that saw a filter freed
// under it would read a reused program.
static int race_receiver(void *arg)
{
	struct race *r = (struct race *)arg;

	while (!kthread_should_stop()) {
		struct sk_buff *skb = packet(100);
		int err;

		if (!skb) {
			schedule();
			continue;
		}
		local_bh_disable();
		err = sk_filter(r->sk, skb);
		local_bh_enable();
		if (!(err == -EPERM || (!err && (skb->len == 100 || skb->len == 10))))
			atomic_inc(&r->bad);
		kfree_skb(skb);
		// A short sleep now and then leaves the CPU to the grace-period machinery.
		if (atomic_inc_return(&r->runs) % 32 == 0)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	return 0;
}

// Filters replaced and detached while receivers on the other CPUs run them.
static void replace_while_receiving(struct ktest *t)
{
	static const struct sock_filter keep_all[] = { RET_K(0xffff) };
	static const struct sock_filter keep10[] = {
		STMT(BPF_LD | BPF_IMM, 10), STMT(BPF_ST, 4), STMT(BPF_LD | BPF_MEM, 4),
		STMT(BPF_RET | BPF_A, 0),
	};
	static const struct sock_filter drop[] = { RET_K(0) };
	struct task_struct *tsk[2];
	static struct race r;
	unsigned int n = 0;
	struct pair p;

	KTEST_ASSERT(t, pair_up(t, &p));
	r.sk = p.rx->sk;
	atomic_set(&r.runs, 0);
	atomic_set(&r.bad, 0);
	for (auto &k : tsk) {
		k = kthread_run(race_receiver, &r, "skfrace%u", n++);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	for (int i = 0; i < 200; i++) {
		KTEST_EXPECT_EQ(t, attach(p.rx, keep_all, 1), 0);
		KTEST_EXPECT_EQ(t, attach(p.rx, keep10, 4), 0);
		KTEST_EXPECT_EQ(t, attach(p.rx, drop, 1), 0);
		KTEST_EXPECT_EQ(t, setopt(p.rx, SO_DETACH_FILTER, 0), 0);
		cond_resched();
	}
	for (auto k : tsk)
		kthread_stop(k);
	KTEST_EXPECT(t, atomic_read(&r.runs) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.sk->sk_omem_alloc), 0);
	rcu_barrier_sched();
	// The grace periods hand the hundreds of programs replaced to the unbound work queue, whose
	// pool starts workers for the burst: run them now, not within a later suite's snapshots.
	flush_workqueue(system_unbound_wq);
	pair_down(&p);
}

KTEST_SUITE(sk_filter,
	KTEST_CASE(filter_decides_delivery),
	KTEST_CASE(option_errors),
	KTEST_CASE(invalid_programs),
	KTEST_CASE(option_memory_charge),
	KTEST_CASE(read_back),
	KTEST_CASE(kernel_program_not_read_back),
	KTEST_CASE(trim_cap_and_reserves),
	KTEST_CASE(device_loads),
	KTEST_CASE(netlink_attribute_loads),
	KTEST_CASE(loads_from_fragments),
	KTEST_CASE(replace_while_receiving));
