// Test fixture of the routing-netlink suites (test image only): a kernel socket of the routing
// family, optionally bound to groups, that sends requests to the kernel and reads its answers
// without waiting.
#pragma once
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <net/sock.h>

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

static u8 rdbuf[16384];

// One read into rdbuf; 0 or an error when nothing waits.
static inline int rt_read(struct socket *s)
{
	struct msghdr msg = {};
	struct kvec v = { rdbuf, sizeof(rdbuf) };

	return kernel_recvmsg(s, &msg, &v, 1, sizeof(rdbuf), MSG_DONTWAIT);
}
