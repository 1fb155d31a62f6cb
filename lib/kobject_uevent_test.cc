// Uevent datagrams as a listener on the kernel-object netlink protocol receives them: the
// "action@path" header, the variables in their order each with its NUL, consecutive sequence
// numbers, and objects of a namespaced type kept from the listeners of other namespaces.
#include <norvo/ktest.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/netlink.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <net/net_namespace.h>
#include <net/sock.h>

static char dgram[4096];

static struct socket *listener(struct ktest *t, u32 groups)
{
	struct socket *s = NULL;
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, groups };

	KTEST_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &s), 0);
	if (!s)
		return NULL;
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
	return s;
}

// The next waiting datagram about this file's objects, or the (negative) error of an empty
// queue. Events of other devices that happen meanwhile are passed over.
static int receive(struct socket *s)
{
	for (;;) {
		struct msghdr msg = {};
		struct kvec v = { dgram, sizeof(dgram) - 1 };
		int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(dgram) - 1, MSG_DONTWAIT);

		if (n <= 0)
			return n;
		dgram[n] = '\0';
		if (strstr(dgram, "@/kt-uev"))
			return n;
	}
}

static int kt_uevent(struct kset *, struct kobject *, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "KTKEY=%s", "set");
}

static const struct kset_uevent_ops kt_uevent_ops = {
	.uevent = kt_uevent,
};

// Expected bytes: the strings of want one after the other, each with its NUL.
static int expect_dgram(struct ktest *t, int n, const char *const *want, int nwant)
{
	int off = 0;

	for (int i = 0; i < nwant; i++) {
		int len = (int)strlen(want[i]) + 1;

		bool same = off + len <= n && !memcmp(dgram + off, want[i], (size_t)len);

		KTEST_EXPECT_MSG(t, same, "field %d: want \"%s\" at %d, have \"%.*s\"", i, want[i],
				 off, n > off ? n - off : 0, dgram + off);
		if (!same)
			return 0;
		off += len;
	}
	KTEST_EXPECT_EQ(t, off, n);
	return off == n;
}

static void datagram_format(struct ktest *t)
{
	struct kset *set;
	struct kobject *k;
	struct socket *s;
	char seq[2][32];
	char extra[] = "EXTRA=1";
	char *envp_ext[] = { extra, NULL };

	set = kset_create_and_add("kt-uev", &kt_uevent_ops, NULL);
	KTEST_ASSERT(t, set != NULL);
	k = kobject_create();
	KTEST_ASSERT(t, k != NULL);
	k->kset = set;
	KTEST_ASSERT(t, kobject_add(k, NULL, "ev") == 0);
	s = listener(t, 1);
	KTEST_ASSERT(t, s != NULL);

	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_ADD), 0);
	snprintf(seq[0], sizeof(seq[0]), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);
	KTEST_EXPECT_EQ(t, kobject_uevent_env(k, KOBJ_CHANGE, envp_ext), 0);
	snprintf(seq[1], sizeof(seq[1]), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);

	const char *const add[] = { "add@/kt-uev/ev", "ACTION=add", "DEVPATH=/kt-uev/ev",
				    "SUBSYSTEM=kt-uev", "KTKEY=set", seq[0] };
	// Caller's extras come before the kset's variables.
	const char *const change[] = { "change@/kt-uev/ev", "ACTION=change", "DEVPATH=/kt-uev/ev",
				       "SUBSYSTEM=kt-uev", "EXTRA=1", "KTKEY=set", seq[1] };
	int n = receive(s);
	KTEST_EXPECT(t, expect_dgram(t, n, add, ARRAY_SIZE(add)));
	n = receive(s);
	KTEST_EXPECT(t, expect_dgram(t, n, change, ARRAY_SIZE(change)));
	KTEST_EXPECT_EQ(t, receive(s), -EAGAIN);

	// A suppressed event sends nothing; the helper's HOME and PATH never reach the datagram.
	k->uevent_suppress = 1;
	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
	KTEST_EXPECT_EQ(t, receive(s), -EAGAIN);
	k->uevent_suppress = 0;

	// A socket bound to no group hears nothing.
	struct socket *deaf = listener(t, 0);
	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
	if (deaf) {
		KTEST_EXPECT_EQ(t, receive(deaf), -EAGAIN);
		sock_release(deaf);
	}
	KTEST_EXPECT_GT(t, receive(s), 0);

	kobject_put(k);
	n = receive(s);
	KTEST_EXPECT_GT(t, n, 0);
	if (n > 0)
		KTEST_EXPECT_STREQ(t, dgram, "remove@/kt-uev/ev");
	sock_release(s);
	kset_unregister(set);
}

// ---- namespaces: a parent whose children are tagged with a network namespace ----------------

static const void *kt_sock_ns(struct sock *sk)
{
	return sock_net(sk);
}

static const struct kobj_ns_type_operations kt_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.netlink_ns = kt_sock_ns,
};

static const struct kobj_ns_type_operations *kt_child_ns(struct kobject *)
{
	return &kt_ns_ops;
}

static const void *kt_tag;

static const void *kt_namespace(struct kobject *)
{
	return kt_tag;
}

static void kt_release(struct kobject *) {}

static struct kobj_type kt_parent_type = { .release = kt_release, .child_ns_type = kt_child_ns };
static struct kobj_type kt_child_type = { .release = kt_release, .namespace_ = kt_namespace };

static void namespace_filter(struct ktest *t)
{
	static struct kobject parent, child;
	static int other_net; // stands for a namespace no socket lives in
	static const struct {
		const void *tag;
		bool heard;
	} cases[] = {
		{ &init_net, true },
		{ &other_net, false },
	};
	struct kset *set;
	struct socket *s;

	set = kset_create_and_add("kt-uevns", NULL, NULL);
	KTEST_ASSERT(t, set != NULL);
	memset(&parent, 0, sizeof(parent));
	memset(&child, 0, sizeof(child));
	kobject_init(&parent, &kt_parent_type);
	kobject_init(&child, &kt_child_type);
	KTEST_ASSERT(t, kobject_set_name(&parent, "p") == 0);
	KTEST_ASSERT(t, kobject_set_name(&child, "c") == 0);
	// Not in sysfs: only the names, the set and the parent links matter to the event.
	parent.kset = set;
	parent.parent = &set->kobj;
	child.parent = &parent;
	s = listener(t, 1);
	KTEST_ASSERT(t, s != NULL);
	for (const auto &c : cases) {
		u64 before = uevent_seqnum;

		kt_tag = c.tag;
		KTEST_EXPECT_EQ(t, kobject_uevent(&child, KOBJ_CHANGE), 0);
		// Numbered whether or not anyone hears it.
		KTEST_EXPECT_EQ(t, uevent_seqnum, before + 1);
		int n = receive(s);
		KTEST_EXPECT_EQ(t, n > 0, c.heard);
		if (n > 0)
			KTEST_EXPECT_STREQ(t, dgram, "change@/kt-uevns/p/c");
	}
	// An untagged sibling in the same set is heard by everyone.
	KTEST_EXPECT_EQ(t, kobject_uevent(&parent, KOBJ_CHANGE), 0);
	KTEST_EXPECT_GT(t, receive(s), 0);
	sock_release(s);
	child.parent = NULL;
	parent.parent = NULL;
	kobject_put(&child);
	kobject_put(&parent);
	kset_unregister(set);
}

KTEST_SUITE(kobject_uevent, KTEST_CASE(datagram_format), KTEST_CASE(namespace_filter));
