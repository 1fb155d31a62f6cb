// Test fixture of the routing-netlink suites (test image only): a kernel socket of the routing
// family, optionally bound to groups, that sends requests to the kernel and reads its answers
// without waiting.
#pragma once
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <net/sock.h>
#include <net/ip_fib.h>

static inline struct socket *rt_open(struct ktest *t, u32 groups = 0)
{
	struct socket *s = nullptr;

	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) < 0) {
		KTEST_EXPECT(t, false);
		return nullptr;
	}
	if (groups) {
		struct sockaddr_nl snl = { AF_NETLINK, 0, 0, groups };

		if (kernel_bind(s, (struct sockaddr *)&snl, sizeof(snl)) < 0) {
			KTEST_EXPECT(t, false);
			sock_release(s);
			return nullptr;
		}
	}
	return s;
}

static inline int rt_send(struct socket *s, const void *buf, size_t len)
{
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
	struct kvec v = { (void *)buf, len };

	return kernel_sendmsg(s, &msg, &v, 1, len);
}

// Asks for a dump of type whose request carries only a family (rtgenmsg, netconfmsg and the
// like); the send's result.
static inline int rt_dump_request(struct socket *s, u16 type, u8 family, u32 seq = 0)
{
	struct {
		struct nlmsghdr h;
		u8 family;
		u8 pad[3];
	} req = {};

	req.h.nlmsg_len = NLMSG_HDRLEN + sizeof(req.family);
	req.h.nlmsg_type = type;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = seq;
	req.family = family;
	return rt_send(s, &req, req.h.nlmsg_len);
}

// One buffer for every suite that includes this: suites run one at a time, and a copy per file
// would cost the test image 16 KB each.
inline u8 rdbuf[16384];

// One read into rdbuf; 0 or an error when nothing waits.
static inline int rt_read(struct socket *s)
{
	struct msghdr msg = {};
	struct kvec v = { rdbuf, sizeof(rdbuf) };

	return kernel_recvmsg(s, &msg, &v, 1, sizeof(rdbuf), MSG_DONTWAIT);
}

// Reads the answer to a dump request already sent on s, handing each message to each(nlh, n),
// n being how many it has counted so far: 1 counts the message, 0 passes it by, a negative
// code ends the dump with it. Returns the count or an error: the dump's own, -1000 plus the
// read's when the answer stops short, -3000 when it never ends.
template <typename Each> static inline int rt_read_dump(struct socket *s, Each each)
{
	int count = 0;

	for (int reads = 0; reads < 50; reads++) {
		int n = rt_read(s);

		if (n <= 0)
			return -1000 + n;
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

		for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			if (nlh->nlmsg_type == NLMSG_DONE) {
				int err = *(int *)nlmsg_data(nlh);
				return err < 0 ? err : count;
			}
			if (nlh->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
			int r = each(nlh, count);
			if (r < 0)
				return r;
			count += r;
		}
	}
	return -3000;
}

// Sends a route request (seq numbered) and reads its one answer: *err is the acknowledgement's
// error, or 0 for a route message, whose header goes to *rtm and each attribute to each(at);
// it stays 1 when no proper answer came.
template <typename Each>
static inline void rt_ask_route(struct ktest *t, struct socket *s, const struct nlmsghdr *q,
				int *err, struct rtmsg *rtm, Each each)
{
	*err = 1;
	KTEST_ASSERT(t, rt_send(s, q, q->nlmsg_len) > 0);
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	KTEST_ASSERT(t, n >= (int)NLMSG_HDRLEN && nlmsg_ok(nlh, n));
	KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, q->nlmsg_seq);
	if (nlh->nlmsg_type == NLMSG_ERROR) {
		*err = ((struct nlmsgerr *)nlmsg_data(nlh))->error;
		return;
	}
	KTEST_ASSERT(t, nlh->nlmsg_type == RTM_NEWROUTE);
	*err = 0;
	memcpy(rtm, nlmsg_data(nlh), sizeof(*rtm));
	int rem = nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg));
	for (struct nlattr *at = RTM_RTA(nlmsg_data(nlh)); nla_ok(at, rem); at = nla_next(at, &rem))
		each(at);
}
