// Dumps and the request loop, seen from a socket of a test unit: a kernel socket whose handler
// starts a dump with a producer the case controls, and a reader socket made in the kernel. The
// reader's buffer sizes decide the dump's buffer sizes; the producer's results decide the done
// message; a table change between steps marks it; closing the reader mid-dump ends it once.
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/rcupdate.h>

// A unit no subsystem of the image serves.
#define TEST_UNIT 25
#define TEST_TYPE 0x20
#define TEST_MSG 200 // payload of each produced message

static struct {
	int messages; // how many the producer writes in all
	int written;
	int fail_with; // non-zero: the producer's result on its first call
	bool change_table; // the producer's generation moves after the first step
	int done_calls;
} fixture;

static int test_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	if (fixture.fail_with)
		return fixture.fail_with;
	// The generation moves on the call that finds nothing left, after the last message.
	cb->seq = fixture.change_table && fixture.written == fixture.messages ? 2 : 1;
	while (fixture.written < fixture.messages) {
		struct nlmsghdr *nlh = nlmsg_put_answer(skb, cb, TEST_TYPE, TEST_MSG, NLM_F_MULTI);

		if (!nlh)
			break;
		memset(nlmsg_data(nlh), 0x5a, TEST_MSG);
		nl_dump_check_consistent(cb, nlh);
		fixture.written++;
	}
	cb->args[0]++;
	return fixture.written == fixture.messages && !skb->len ? 0 : skb->len;
}

static int test_done(struct netlink_callback *)
{
	fixture.done_calls++;
	return 0;
}

static struct sock *test_ksk;

static int test_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = { .dump = test_dump, .done = test_done };

	return netlink_dump_start(test_ksk, skb, nlh, &c);
}

static void test_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, test_rcv_msg);
}

struct dump_env {
	struct socket *reader;
};

static bool env_open(struct ktest *t, struct dump_env *e)
{
	struct netlink_kernel_cfg cfg = { .input = test_input };

	memset(&fixture, 0, sizeof(fixture));
	test_ksk = netlink_kernel_create(&init_net, TEST_UNIT, &cfg);
	KTEST_EXPECT(t, test_ksk != nullptr);
	if (!test_ksk)
		return false;
	if (sock_create_kern(PF_NETLINK, SOCK_RAW, TEST_UNIT, &e->reader) < 0) {
		KTEST_EXPECT(t, false);
		netlink_kernel_release(test_ksk);
		return false;
	}
	return true;
}

static void env_close(struct dump_env *e)
{
	if (e->reader)
		sock_release(e->reader);
	netlink_kernel_release(test_ksk);
	test_ksk = nullptr;
}

static int send_dump_request(struct dump_env *e, u32 seq)
{
	struct nlmsghdr req = { sizeof(req), TEST_TYPE, NLM_F_REQUEST | NLM_F_DUMP, seq, 0 };
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
	struct kvec v = { &req, sizeof(req) };

	return kernel_sendmsg(e->reader, &msg, &v, 1, sizeof(req));
}

// The buffer's full length, even when the read cut it.
static int read_once(struct dump_env *e, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = { buf, len };

	return kernel_recvmsg(e->reader, &msg, &v, 1, len, MSG_DONTWAIT | MSG_TRUNC);
}

// Off the image, which a 32 MB machine must still load.
enum { READBUF_SIZE = 16384 };
KTEST_BIG_STATIC(char, readbuf, READBUF_SIZE);

// Reads until the done message; returns its payload, and the largest buffer seen.
static int read_to_done(struct dump_env *e, size_t len, int *largest, u16 *done_flags)
{
	*largest = 0;
	for (int reads = 0; reads < 200; reads++) {
		int n = read_once(e, readbuf, len);

		if (n <= 0)
			return 1000 + n;
		if (n > *largest)
			*largest = n;
		struct nlmsghdr *nlh = (struct nlmsghdr *)readbuf;
		int rem = min_t(int, n, (int)len);

		for (; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			if (nlh->nlmsg_type == NLMSG_DONE) {
				*done_flags = nlh->nlmsg_flags;
				return *(int *)nlmsg_data(nlh);
			}
		}
	}
	return 2000;
}

// The buffer of each step follows what the reader showed it can take, up to 16384 bytes, and is
// a page's data area otherwise.
static void dump_buffers_follow_the_reader(struct ktest *t)
{
	static const struct {
		size_t read_len;
		int want_largest;
	} cases[] = {
		{ 8192, 8192 - 8192 % NLMSG_ALIGN(NLMSG_HDRLEN + TEST_MSG) },
		{ 1024, 3904 - 3904 % NLMSG_ALIGN(NLMSG_HDRLEN + TEST_MSG) },
	};

	for (auto &c : cases) {
		struct dump_env e = {};
		u16 flags = 0;
		int largest;

		if (!env_open(t, &e))
			return;
		fixture.messages = 120;
		// The first read is of the first step, sized before the reader said anything.
		KTEST_EXPECT_EQ(t, send_dump_request(&e, 1), (int)sizeof(struct nlmsghdr));
		KTEST_EXPECT_EQ(t, read_to_done(&e, c.read_len, &largest, &flags), 0);
		KTEST_EXPECT_EQ(t, largest, c.want_largest);
		KTEST_EXPECT_EQ(t, fixture.written, 120);
		KTEST_EXPECT_EQ(t, fixture.done_calls, 1);
		env_close(&e);
	}
}

// What the producer answers at once decides the lone done message; a table change between
// steps marks the done message interrupted.
static void done_message_carries_the_result(struct ktest *t)
{
	static const struct {
		const char *what;
		int messages, fail_with;
		bool change;
		int want_payload;
		u16 want_flags;
	} cases[] = {
		{ "nothing to dump", 0, 0, false, 0, NLM_F_MULTI },
		{ "producer fails", 5, -EMSGSIZE, false, -EMSGSIZE, NLM_F_MULTI },
		{ "table changed", 60, 0, true, 0, NLM_F_MULTI | NLM_F_DUMP_INTR },
		{ "table unchanged", 60, 0, false, 0, NLM_F_MULTI },
	};

	for (auto &c : cases) {
		struct dump_env e = {};
		u16 flags = 0;
		int largest;

		if (!env_open(t, &e))
			return;
		fixture.messages = c.messages;
		fixture.fail_with = c.fail_with;
		fixture.change_table = c.change;
		send_dump_request(&e, 2);
		KTEST_EXPECT_MSG(t, read_to_done(&e, 4096, &largest, &flags) == c.want_payload, "%s",
				 c.what);
		KTEST_EXPECT_MSG(t, flags == c.want_flags, "%s: flags %#x", c.what, flags);
		KTEST_EXPECT_MSG(t, fixture.done_calls == 1, "%s: done %d", c.what,
				 fixture.done_calls);
		// Nothing follows the done message: no acknowledgement, no error.
		KTEST_EXPECT_EQ(t, read_once(&e, readbuf, READBUF_SIZE), -EAGAIN);
		env_close(&e);
	}
}

// A reader closed in the middle of a dump ends it: the clean-up runs exactly once.
static void close_mid_dump_runs_done_once(struct ktest *t)
{
	struct dump_env e = {};

	if (!env_open(t, &e))
		return;
	fixture.messages = 500;
	send_dump_request(&e, 3);
	KTEST_EXPECT(t, read_once(&e, readbuf, 4096) > 0);
	KTEST_EXPECT_EQ(t, fixture.done_calls, 0);
	sock_release(e.reader);
	e.reader = nullptr;
	// The socket is freed after a grace period; its destructor ends the dump.
	synchronize_rcu();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, fixture.done_calls, 1);
	env_close(&e);
}

// The request loop's acknowledgement sizes: 36 bytes for a success, 20 + the request for an
// error, rounded to 4.
static int ack_result;

static int ack_rcv_msg(struct sk_buff *, struct nlmsghdr *)
{
	return ack_result;
}

static void ack_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, ack_rcv_msg);
}

static void acknowledgement_sizes(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = { .input = ack_input };
	struct sock *ksk = netlink_kernel_create(&init_net, TEST_UNIT, &cfg);
	struct socket *s;
	static const struct {
		int result;
		u32 payload;
		int want;
	} cases[] = {
		{ 0, 0, 36 },
		{ 0, 10, 36 },
		{ -EINVAL, 0, 36 },
		{ -EINVAL, 10, 16 + NLMSG_ALIGN(20 + 10) },
		{ -EPERM, 7, 16 + NLMSG_ALIGN(20 + 7) },
	};

	KTEST_ASSERT(t, ksk != nullptr);
	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, TEST_UNIT, &s) == 0);
	for (auto &c : cases) {
		struct {
			struct nlmsghdr h;
			char body[16];
		} req = { { (u32)(16 + c.payload), TEST_TYPE, NLM_F_REQUEST | NLM_F_ACK, 9, 0 }, {} };
		struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
		struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
		struct kvec v = { &req, req.h.nlmsg_len };
		struct msghdr rmsg = {};
		struct kvec rv = { readbuf, READBUF_SIZE };

		ack_result = c.result;
		KTEST_EXPECT_EQ(t, kernel_sendmsg(s, &msg, &v, 1, req.h.nlmsg_len), (int)req.h.nlmsg_len);
		KTEST_EXPECT_EQ(t, kernel_recvmsg(s, &rmsg, &rv, 1, READBUF_SIZE, MSG_DONTWAIT), c.want);
		KTEST_EXPECT_EQ(t, ((struct nlmsgerr *)nlmsg_data((struct nlmsghdr *)readbuf))->error,
				c.result);
	}
	sock_release(s);
	netlink_kernel_release(ksk);
}

KTEST_SUITE(netlink_dump,
	KTEST_CASE(dump_buffers_follow_the_reader),
	KTEST_CASE(done_message_carries_the_result),
	KTEST_CASE(close_mid_dump_runs_done_once),
	KTEST_CASE(acknowledgement_sizes));
