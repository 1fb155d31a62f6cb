// The connector seen from netlink sockets made in the kernel: user messages reach the service
// registered for their identifier and nothing else, malformed ones reach none, sends go to the
// right group or port with the message's sequence number, /proc/net/connector lists services
// in registration order, and the queue frees entries that are still registered.
#include <norvo/connector.h>
#include <norvo/netlink.h>
#include <net/netlink.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include "../../fs/proc/proc_fixture.h"

#define PROC_MNT "/proc-cn-test"

// Identifiers no built-in service uses; the idx is also the multicast group.
#define TEST_IDX 10
#define TEST_GROUP_BIT (1U << (TEST_IDX - 1))

static struct {
	int calls[2];
	u32 last_seq, last_portid;
	u16 last_len;
	u8 last_data[64];
} seen;

static void record(int which, struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	seen.calls[which]++;
	seen.last_seq = msg->seq;
	seen.last_portid = nsp->portid;
	seen.last_len = msg->len;
	memcpy(seen.last_data, msg->data, min_t(size_t, msg->len, sizeof(seen.last_data)));
}

static void cb_first(struct cn_msg *msg, struct netlink_skb_parms *nsp) { record(0, msg, nsp); }
static void cb_second(struct cn_msg *msg, struct netlink_skb_parms *nsp) { record(1, msg, nsp); }

static struct cb_id id_a = { TEST_IDX, 1 }, id_b = { TEST_IDX, 2 }, id_none = { TEST_IDX, 3 };

static struct socket *open_cn_socket(struct ktest *t, u32 groups)
{
	struct socket *s = nullptr;
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, groups };

	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_CONNECTOR, &s) < 0) {
		KTEST_EXPECT(t, false);
		return nullptr;
	}
	if (kernel_bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		KTEST_EXPECT(t, false);
		sock_release(s);
		return nullptr;
	}
	return s;
}

static u32 portid_of(struct socket *s)
{
	struct sockaddr_nl addr = {};
	int len = sizeof(addr);

	kernel_getsockname(s, (struct sockaddr *)&addr, &len);
	return addr.nl_pid;
}

// A raw message to the kernel: nlmsg_len and cn_msg.len as given, data bytes actually sent.
struct raw_msg {
	struct nlmsghdr h;
	u8 cn[sizeof(struct cn_msg) + 64];
};

static inline struct cn_msg *raw_cn(struct raw_msg *r) { return (struct cn_msg *)r->cn; }

static int send_raw(struct socket *s, const void *buf, size_t total)
{
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
	struct kvec v = { (void *)buf, total };

	return kernel_sendmsg(s, &msg, &v, 1, total);
}

static int send_to(struct socket *s, struct cb_id id, u32 seq, const char *text)
{
	struct raw_msg r = {};
	size_t n = strlen(text);

	raw_cn(&r)->id = id;
	raw_cn(&r)->seq = seq;
	raw_cn(&r)->len = (u16)n;
	memcpy(raw_cn(&r)->data, text, n);
	r.h.nlmsg_len = (u32)(sizeof(r.h) + sizeof(struct cn_msg) + n);
	r.h.nlmsg_type = NLMSG_DONE;
	return send_raw(s, &r, r.h.nlmsg_len);
}

static void reset_seen(void) { memset(&seen, 0, sizeof(seen)); }

// Each message reaches the service of its identifier, with the sender's port; a second
// registration under an identifier in use is refused and changes nothing.
static void callbacks_by_id(struct ktest *t)
{
	struct socket *s;

	reset_seen();
	KTEST_ASSERT(t, cn_add_callback(&id_a, "cn_test_a", cb_first) == 0);
	KTEST_EXPECT_EQ(t, cn_add_callback(&id_b, "cn_test_b", cb_second), 0);
	KTEST_EXPECT_EQ(t, cn_add_callback(&id_a, "cn_test_dup", cb_second), -EINVAL);
	s = open_cn_socket(t, 0);
	if (s) {
		send_to(s, id_a, 7, "alpha");
		KTEST_EXPECT_EQ(t, seen.calls[0], 1);
		KTEST_EXPECT_EQ(t, seen.calls[1], 0);
		KTEST_EXPECT_EQ(t, seen.last_seq, 7U);
		KTEST_EXPECT_EQ(t, seen.last_len, 5);
		KTEST_EXPECT_MEMEQ(t, seen.last_data, "alpha", 5);
		KTEST_EXPECT_EQ(t, seen.last_portid, portid_of(s));
		send_to(s, id_b, 8, "beta");
		KTEST_EXPECT_EQ(t, seen.calls[0], 1);
		KTEST_EXPECT_EQ(t, seen.calls[1], 1);
		KTEST_EXPECT_EQ(t, seen.last_seq, 8U);
		// Nobody under this identifier: nothing is called.
		send_to(s, id_none, 9, "gamma");
		KTEST_EXPECT_EQ(t, seen.calls[0] + seen.calls[1], 2);
		// Removed, the service hears nothing more; the other one still does.
		cn_del_callback(&id_a);
		send_to(s, id_a, 10, "delta");
		send_to(s, id_b, 11, "eps");
		KTEST_EXPECT_EQ(t, seen.calls[0], 1);
		KTEST_EXPECT_EQ(t, seen.calls[1], 2);
		sock_release(s);
	}
	cn_del_callback(&id_a);
	cn_del_callback(&id_b);
}

// Messages whose lengths disagree with what was sent reach no service; a sound one sent after
// them does.
static void malformed_messages_are_dropped(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 nlmsg_len; // claimed
		u16 cn_len;    // claimed
		size_t sent;   // bytes handed to sendmsg
	} cases[] = {
		{ "data shorter than cn_msg.len", 16 + 20 + 4, 8, 16 + 20 + 4 },
		{ "payload shorter than cn_msg", 16 + 12, 0, 16 + 12 },
		{ "header longer than the buffer", 16 + 20 + 40, 4, 16 + 20 + 4 },
		{ "shorter than a netlink header", 16, 0, 12 },
	};
	struct socket *s;
	struct raw_msg r;

	reset_seen();
	KTEST_ASSERT(t, cn_add_callback(&id_a, "cn_test_a", cb_first) == 0);
	s = open_cn_socket(t, 0);
	if (s) {
		for (const auto &c : cases) {
			memset(&r, 0, sizeof(r));
			r.h.nlmsg_len = c.nlmsg_len;
			r.h.nlmsg_type = NLMSG_DONE;
			raw_cn(&r)->id = id_a;
			raw_cn(&r)->len = c.cn_len;
			send_raw(s, &r, c.sent);
			KTEST_EXPECT_MSG(t, seen.calls[0] == 0, "%s: called", c.what);
		}
		send_to(s, id_a, 1, "ok");
		KTEST_EXPECT_EQ(t, seen.calls[0], 1);
		sock_release(s);
	}
	cn_del_callback(&id_a);
}

static char rbuf[512];

static int read_msg(struct socket *s)
{
	struct msghdr msg = {};
	struct kvec v = { rbuf, sizeof(rbuf) };

	return kernel_recvmsg(s, &msg, &v, 1, sizeof(rbuf), MSG_DONTWAIT);
}

// A send finds the group of the service it names, refuses a group nobody hears, and arrives as
// a "done" message whose netlink sequence is the connector message's.
static void sends_reach_group_or_port(struct ktest *t)
{
	alignas(4) u8 outbuf[sizeof(struct cn_msg) + 8] = {};
	struct cn_msg *m = (struct cn_msg *)outbuf;
	struct socket *listener, *other;
	struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf;
	struct cn_msg *got = (struct cn_msg *)(rbuf + NLMSG_HDRLEN);

	m->id = id_a;
	m->seq = 0x1234;
	m->ack = 5;
	m->len = 6;
	memcpy(m->data, "hello", 6);

	// No service under the identifier, no port, no group.
	KTEST_EXPECT_EQ(t, cn_netlink_send(m, 0, 0, GFP_KERNEL), -ENODEV);
	KTEST_ASSERT(t, cn_add_callback(&id_a, "cn_test_a", cb_first) == 0);
	// Registered, but its group has nobody in it.
	KTEST_EXPECT_EQ(t, cn_netlink_send(m, 0, 0, GFP_KERNEL), -ESRCH);
	KTEST_EXPECT_EQ(t, cn_netlink_send(m, 0, TEST_IDX + 1, GFP_KERNEL), -ESRCH);

	listener = open_cn_socket(t, TEST_GROUP_BIT);
	other = open_cn_socket(t, 0);
	if (listener && other) {
		KTEST_EXPECT_GE(t, cn_netlink_send(m, 0, 0, GFP_KERNEL), 0);
		int n = read_msg(listener);

		KTEST_EXPECT_EQ(t, n, (int)NLMSG_SPACE(20 + 6));
		KTEST_EXPECT_EQ(t, nlh->nlmsg_type, NLMSG_DONE);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 0x1234U);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_flags, 0);
		KTEST_EXPECT_EQ(t, got->id.idx, (u32)TEST_IDX);
		KTEST_EXPECT_EQ(t, got->id.val, 1U);
		KTEST_EXPECT_EQ(t, got->ack, 5U);
		KTEST_EXPECT_EQ(t, got->len, 6);
		KTEST_EXPECT_STREQ(t, (const char *)got->data, "hello");
		// A socket outside the group hears nothing of it.
		KTEST_EXPECT_EQ(t, read_msg(other), -EAGAIN);

		// To a port: only that socket, group membership or not.
		m->seq = 77;
		KTEST_EXPECT_GE(t, cn_netlink_send(m, portid_of(other), 0, GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, read_msg(other), (int)NLMSG_SPACE(20 + 6));
		KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 77U);
		KTEST_EXPECT_EQ(t, read_msg(listener), -EAGAIN);

		// A longer data part than the header's length, sent through the explicit length.
		KTEST_EXPECT_GE(t, cn_netlink_send_mult(m, 2, 0, TEST_IDX, GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, read_msg(listener), (int)NLMSG_SPACE(20 + 2));
	}
	if (listener)
		sock_release(listener);
	if (other)
		sock_release(other);
	cn_del_callback(&id_a);
}

// The file lists every service in the order they registered, after its heading.
static void proc_file_lists_services(struct ktest *t)
{
	static char text[1024];
	char *p;

	KTEST_ASSERT(t, proc_fixture_mount(PROC_MNT) == 0);
	KTEST_ASSERT(t, cn_add_callback(&id_b, "cn_test_b", cb_second) == 0);
	KTEST_EXPECT_EQ(t, cn_add_callback(&id_a, "a_name_longer_than_thirty_one_chars", cb_first), 0);
	KTEST_EXPECT_GT(t, ktest_read_file(PROC_MNT "/net/connector", text, sizeof(text)), 0L);
	KTEST_EXPECT(t, strncmp(text, "Name            ID\n", 19) == 0);
	// The process-events service registered at start-up, before the two of this case.
	p = strstr(text, "cn_proc         1:1\n");
	KTEST_EXPECT(t, p != nullptr);
	char *b = strstr(text, "cn_test_b       10:2\n");
	char *a = strstr(text, "a_name_longer_than_thirty_one_c 10:1\n");
	KTEST_EXPECT(t, b != nullptr && a != nullptr && p < b && b < a);
	cn_del_callback(&id_a);
	cn_del_callback(&id_b);
	KTEST_EXPECT_GT(t, ktest_read_file(PROC_MNT "/net/connector", text, sizeof(text)), 0L);
	KTEST_EXPECT(t, strstr(text, "cn_test_b") == nullptr);
	proc_fixture_unmount(PROC_MNT);
}

// A service that removes itself while its call runs: the entry outlives the call and goes
// when it returns.
static struct cb_id id_self = { TEST_IDX, 4 };
static int self_calls;

static void cb_removes_itself(struct cn_msg *, struct netlink_skb_parms *)
{
	self_calls++;
	cn_del_callback(&id_self);
}

static void removal_during_a_call(struct ktest *t)
{
	struct socket *s;

	self_calls = 0;
	KTEST_ASSERT(t, cn_add_callback(&id_self, "cn_test_self", cb_removes_itself) == 0);
	s = open_cn_socket(t, 0);
	if (s) {
		send_to(s, id_self, 1, "x");
		send_to(s, id_self, 2, "x");
		KTEST_EXPECT_EQ(t, self_calls, 1);
		sock_release(s);
	}
	// Free again: registering under it succeeds.
	KTEST_EXPECT_EQ(t, cn_add_callback(&id_self, "cn_test_self", cb_removes_itself), 0);
	cn_del_callback(&id_self);
}

// A private queue freed with entries still on it: their list references go with it, so the
// free returns instead of waiting for ever.
static void queue_free_with_registered_entries(struct ktest *t)
{
	struct cn_queue_dev *q = cn_queue_alloc_dev("testq", nullptr);

	KTEST_ASSERT(t, q != nullptr);
	KTEST_EXPECT_EQ(t, cn_queue_add_callback(q, "one", &id_a, cb_first), 0);
	KTEST_EXPECT_EQ(t, cn_queue_add_callback(q, "two", &id_b, cb_second), 0);
	KTEST_EXPECT_EQ(t, cn_queue_add_callback(q, "dup", &id_b, cb_first), -EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&q->refcnt), 2);
	cn_queue_del_callback(q, &id_a);
	KTEST_EXPECT_EQ(t, atomic_read(&q->refcnt), 1);
	cn_queue_free_dev(q);
}

KTEST_SUITE(connector,
	KTEST_CASE(callbacks_by_id),
	KTEST_CASE(malformed_messages_are_dropped),
	KTEST_CASE(sends_reach_group_or_port),
	KTEST_CASE(proc_file_lists_services),
	KTEST_CASE(removal_during_a_call),
	KTEST_CASE(queue_free_with_registered_entries));
