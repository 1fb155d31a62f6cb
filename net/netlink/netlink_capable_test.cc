// The sender privilege check of kernel receivers: the sending task's capability now, and the
// capability of whoever opened the sending socket's file unless the sender named its
// destination. A kernel receiver of a test unit records the check for each message it gets.
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/file.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/uio.h>

// A unit no subsystem of the image serves.
#define CAP_UNIT 26

static int cap_seen; // -1: no message came; else what the check answered

static void cap_input(struct sk_buff *skb)
{
	cap_seen = netlink_capable(skb, CAP_NET_ADMIN);
}

// Sends one message to the kernel, with or without naming the destination, under creds when
// given (the capability the task has at the time of the send); what the receiver's check said.
static int cap_send(struct socket *s, bool named, const struct cred *creds)
{
	struct nlmsghdr req = { sizeof(req), 0x20, NLM_F_REQUEST, 1, 0 };
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = {};
	struct kvec v = { &req, sizeof(req) };
	const struct cred *old = nullptr;
	int err;

	if (named) {
		msg.msg_name = &kernel;
		msg.msg_namelen = sizeof(kernel);
	}
	cap_seen = -1;
	if (creds)
		old = override_creds(creds);
	err = kernel_sendmsg(s, &msg, &v, 1, sizeof(req));
	if (creds)
		revert_creds(old);
	return err < 0 ? err : cap_seen;
}

static struct cred *cap_weak_creds(void)
{
	struct cred *weak = prepare_creds();

	if (weak)
		cap_lower(weak->cap_effective, CAP_NET_ADMIN);
	return weak;
}

static void capability_of_sender_and_opener(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = { .input = cap_input };
	struct sock *ksk = netlink_kernel_create(&init_net, CAP_UNIT, &cfg);
	struct socket *bare = nullptr, *opened = nullptr, *opened_weak = nullptr;
	struct file *file = nullptr, *file_weak = nullptr;
	struct cred *weak = cap_weak_creds();

	KTEST_ASSERT(t, ksk);
	KTEST_ASSERT(t, weak);
	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, CAP_UNIT, &bare) == 0);
	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, CAP_UNIT, &opened) == 0);
	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, CAP_UNIT, &opened_weak) == 0);
	// A file takes the credentials of the task that makes it.
	file = sock_alloc_file(opened, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(file));
	const struct cred *old = override_creds(weak);
	file_weak = sock_alloc_file(opened_weak, 0, nullptr);
	revert_creds(old);
	KTEST_ASSERT(t, !IS_ERR(file_weak));

	const struct {
		const char *what;
		struct socket *s;
		bool named;
		const struct cred *creds;
		int want;
	} cases[] = {
		// No file: no opener whose capability could count.
		{ "kernel socket, destination not named", bare, false, nullptr, 0 },
		{ "kernel socket, destination named", bare, true, nullptr, 1 },
		{ "kernel socket, named, sender without it", bare, true, weak, 0 },
		{ "file of a capable opener", opened, false, nullptr, 1 },
		{ "file of a capable opener, sender without it", opened, false, weak, 0 },
		{ "file of an opener without it", opened_weak, false, nullptr, 0 },
		{ "file of an opener without it, named", opened_weak, true, nullptr, 1 },
	};
	for (const auto &c : cases) {
		int got = cap_send(c.s, c.named, c.creds);

		KTEST_EXPECT_MSG(t, got == c.want, "%s: %d, want %d", c.what, got, c.want);
	}

	fput(file);
	fput(file_weak);
	sock_release(bare);
	put_cred(weak);
	netlink_kernel_release(ksk);
}

KTEST_SUITE(netlink_capable, KTEST_CASE(capability_of_sender_and_opener));
