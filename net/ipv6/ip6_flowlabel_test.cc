// Flow-label leases through the socket option: getting, putting and renewing labels with their
// errors, who may join a label under each share mode, labels carried in the packets a raw
// socket sends (by name and after connect), lingering and expiry, the per-socket limit, and
// the lines of /proc/net/ip6_flowlabel.
#include "ip6_dgram_fixture.h"
#include <net/ip6_flowlabel.h>
#include <net/rtnetlink.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/pid.h>
#include <norvo/err.h>
#include "../core/net_testkit.h"

#define FLT_PROTO 252
#define FLT_PROC "/kt-flowlabel-proc"

struct fl_req_args {
	u8 action, share;
	u16 flags;
	u32 label; // host order
	u16 linger, expires;
	struct in6_addr dst;
};

// One option-32 request; `label` receives the label as the request holds it afterwards.
static int fl_set(struct socket *sock, const struct fl_req_args &a, u32 *label = nullptr,
		  const void *cmsgs = nullptr, size_t cmsg_len = 0, int optlen = 0)
{
	static u8 buf[32 + 512] __attribute__((aligned(8)));
	struct in6_flowlabel_req *freq = (struct in6_flowlabel_req *)buf;

	memset(buf, 0, sizeof(buf));
	freq->flr_dst = a.dst;
	freq->flr_label = htonl(a.label);
	freq->flr_action = a.action;
	freq->flr_share = a.share;
	freq->flr_flags = a.flags;
	freq->flr_linger = a.linger;
	freq->flr_expires = a.expires;
	if (cmsgs)
		memcpy(buf + 32, cmsgs, cmsg_len);
	int err = kernel_setsockopt(sock, SOL_IPV6, IPV6_FLOWLABEL_OPT, (char *)buf,
				    (unsigned int)(optlen ? optlen : 32 + (int)cmsg_len));
	if (label)
		*label = ntohl(freq->flr_label);
	return err;
}

static struct fl_req_args get_req(u32 label, u8 share, u16 flags = FL_FLAG_CREATE)
{
	struct fl_req_args a = {};

	a.action = FL_ACTION_GET;
	a.share = share;
	a.flags = flags;
	a.label = label;
	a.linger = 6;
	a.expires = 6;
	a.dst = dg6_loopback();
	return a;
}

static struct fl_req_args put_req(u32 label)
{
	struct fl_req_args a = {};

	a.action = FL_ACTION_PUT;
	a.label = label;
	return a;
}

static bool flt_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, FLT_PROC);
}

static char proc_buf[8192];

// The line of /proc/net/ip6_flowlabel for `label`, or nullptr; the header in `header`.
static const char *proc_line(u32 label, char *line, size_t size, char *header = nullptr)
{
	long n = ktest_read_file(FLT_PROC "/net/ip6_flowlabel", proc_buf, sizeof(proc_buf) - 1);
	char want[8];

	if (n < 0)
		return nullptr;
	proc_buf[n] = 0;
	snprintf(want, sizeof(want), "%05X ", label);
	for (char *p = proc_buf; *p;) {
		char *nl = strchr(p, '\n');
		size_t len = nl ? (size_t)(nl - p) : strlen(p);

		if (header && p == proc_buf) {
			snprintf(header, size, "%.*s", (int)len, p);
		} else if (!strncmp(p, want, 6)) {
			snprintf(line, size, "%.*s", (int)len, p);
			return line;
		}
		if (!nl)
			break;
		p = nl + 1;
	}
	return nullptr;
}

// The get, put and renew requests and their errors on one socket.
static void requests_and_errors(struct ktest *t)
{
	struct socket *s = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	u32 label = 0;

	KTEST_ASSERT(t, s);
	// A label of the manager's choice comes back in the request, non-zero and 20 bits.
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0, FL_SHARE_EXCL), &label), 0);
	KTEST_EXPECT(t, label != 0 && label <= 0xfffff);
	u32 chosen = label;
	KTEST_EXPECT_EQ(t, fl_set(s, put_req(chosen)), 0);

	struct fl_req_args renew = get_req(chosen, FL_SHARE_EXCL, 0);
	renew.action = FL_ACTION_RENEW;
	struct fl_req_args bad_dst = get_req(0x222, FL_SHARE_EXCL);
	bad_dst.dst = (struct in6_addr){};
	struct fl_req_args mapped = get_req(0x223, FL_SHARE_EXCL);
	ipv6_addr_set_v4mapped(htonl(0x7f000001), &mapped.dst);
	struct fl_req_args action7 = get_req(0x224, FL_SHARE_EXCL);
	action7.action = 7;
	const struct {
		const char *what;
		struct fl_req_args a;
		int optlen;
		int err;
	} cases[] = {
		{ "label 0 without create", get_req(0, FL_SHARE_EXCL, 0), 0, -ENOENT },
		{ "unknown label without create", get_req(0x12345, FL_SHARE_EXCL, 0), 0, -ENOENT },
		{ "bits above the label", get_req(0x100000, FL_SHARE_EXCL), 0, -EINVAL },
		{ "share none", get_req(0x221, FL_SHARE_NONE), 0, -EINVAL },
		{ "share 4", get_req(0x221, 4), 0, -EINVAL },
		{ "destination ::", bad_dst, 0, -EINVAL },
		{ "v4-mapped destination", mapped, 0, -EINVAL },
		{ "put of a label not held", put_req(0x225), 0, -ESRCH },
		{ "put of the label just put", put_req(chosen), 0, -ESRCH },
		{ "renew of a label not held", renew, 0, -ESRCH },
		{ "unknown action", action7, 0, -EINVAL },
		{ "short request", get_req(0x226, FL_SHARE_EXCL), 31, -EINVAL },
	};
	for (const auto &c : cases) {
		int err = fl_set(s, c.a, nullptr, nullptr, 0, c.optlen);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
	}
	// A held label renews; the same label asked again exclusively is refused.
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x230, FL_SHARE_ANY)), 0);
	renew.label = 0x230;
	renew.linger = 20;
	KTEST_EXPECT_EQ(t, fl_set(s, renew), 0);
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x230, FL_SHARE_ANY, FL_FLAG_CREATE | FL_FLAG_EXCL)),
			-EEXIST);
	KTEST_EXPECT_EQ(t, fl_set(s, put_req(0x230)), 0);

	// An administrator renews a label another socket holds by naming share mode 0.
	struct socket *holder = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	KTEST_ASSERT(t, holder);
	KTEST_EXPECT_EQ(t, fl_set(holder, get_req(0x231, FL_SHARE_EXCL)), 0);
	renew.label = 0x231;
	renew.share = FL_SHARE_NONE;
	KTEST_EXPECT_EQ(t, fl_set(s, renew), 0);
	char line[160];
	KTEST_ASSERT(t, flt_proc_mounted(t) && proc_line(0x231, line, sizeof(line)));
	KTEST_EXPECT_MSG(t, !strncmp(line + 6, "1 0      1      20     ", 23), "%s", line);
	renew.share = FL_SHARE_EXCL;
	KTEST_EXPECT_EQ(t, fl_set(s, renew), -ESRCH);
	sock_release(holder);
	sock_release(s);
}

// Reflection belongs to TCP and is refused outright while flow labels must stay consistent.
static void reflect_requests(struct ktest *t)
{
	struct socket *s = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	struct ktest_log log;
	int saved = init_net.ipv6.sysctl.flowlabel_consistency;

	KTEST_ASSERT(t, s);
	ktest_log_start(&log);
	init_net.ipv6.sysctl.flowlabel_consistency = 1;
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0, 0, IPV6_FL_F_REFLECT)), -EPERM);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable"), 1);
	init_net.ipv6.sysctl.flowlabel_consistency = 0;
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0, 0, IPV6_FL_F_REFLECT)), -ENOPROTOOPT);
	struct fl_req_args put = put_req(0);
	put.flags = IPV6_FL_F_REFLECT;
	KTEST_EXPECT_EQ(t, fl_set(s, put), -ENOPROTOOPT);
	init_net.ipv6.sysctl.flowlabel_consistency = saved;
	sock_release(s);
}

// ---- share modes -------------------------------------------------------------------------------

enum joiner { SAME_SOCKET, SAME_PROCESS, OTHER_PROCESS, OTHER_USER };

struct join_job {
	struct fl_req_args req;
	bool other_user;
	int result;
	struct completion done;
};

// Joins with a socket of its own, from wherever it runs; the socket is closed at once.
static int join_from(struct join_job *j)
{
	struct socket *sock = nullptr;
	const struct cred *old = nullptr;
	struct cred *c = nullptr;

	if (j->other_user) {
		c = prepare_creds();
		if (!c)
			return -ENOMEM;
		c->euid = c->fsuid = KUIDT_INIT(1000);
		old = override_creds(c);
	}
	j->result = __sock_create(&init_net, PF_INET6, SOCK_RAW, FLT_PROTO, &sock, 1);
	if (!j->result) {
		j->result = fl_set(sock, j->req);
		sock_release(sock);
	}
	if (c) {
		revert_creds(old);
		put_cred(c);
	}
	return j->result;
}

static int join_thread(void *data)
{
	struct join_job *j = (struct join_job *)data;

	join_from(j);
	complete(&j->done);
	return 0;
}

// A label joins exactly as its share mode says: exclusive only its creating socket (and not
// even that one a second time), process the sockets of the creating process, user the
// processes of the creator's effective user, any everyone. A request naming another mode is
// refused as well.
static void share_modes(struct ktest *t)
{
	static const struct {
		u8 share;
		int err[4]; // SAME_SOCKET, SAME_PROCESS, OTHER_PROCESS, OTHER_USER
	} cases[] = {
		{ FL_SHARE_EXCL, { -EPERM, -EPERM, -EPERM, -EPERM } },
		{ FL_SHARE_PROCESS, { 0, 0, -EPERM, -EPERM } },
		{ FL_SHARE_USER, { 0, 0, 0, -EPERM } },
		{ FL_SHARE_ANY, { 0, 0, 0, 0 } },
	};
	static const char *const who[] = { "same socket", "same process", "other process",
					   "other user" };
	u32 label = 0x51000;

	for (const auto &c : cases) {
		struct socket *owner = dg6_socket(t, SOCK_RAW, FLT_PROTO);

		KTEST_ASSERT(t, owner);
		KTEST_EXPECT_EQ(t, fl_set(owner, get_req(label, c.share)), 0);
		for (int w = SAME_SOCKET; w <= OTHER_USER; w++) {
			static struct join_job j;
			int err;

			memset(&j, 0, sizeof(j));
			j.req = get_req(label, c.share);
			j.other_user = w == OTHER_USER;
			if (w == SAME_SOCKET) {
				err = fl_set(owner, j.req);
			} else if (w == SAME_PROCESS) {
				err = join_from(&j);
			} else {
				init_completion(&j.done);
				struct task_struct *task = kthread_run(join_thread, &j, "fljoin");
				KTEST_ASSERT(t, !IS_ERR(task));
				wait_for_completion(&j.done);
				err = j.result;
			}
			KTEST_EXPECT_MSG(t, err == c.err[w], "share %u, %s: %d", c.share, who[w], err);
		}
		// Another mode than the label's is never granted; an exclusive request never joins.
		struct socket *other = dg6_socket(t, SOCK_RAW, FLT_PROTO);
		KTEST_ASSERT(t, other);
		u8 mismatch = c.share == FL_SHARE_ANY ? FL_SHARE_USER : FL_SHARE_ANY;
		KTEST_EXPECT_EQ(t, fl_set(other, get_req(label, mismatch)), -EPERM);
		KTEST_EXPECT_EQ(t, fl_set(other, get_req(label, c.share, FL_FLAG_CREATE | FL_FLAG_EXCL)),
				-EEXIST);
		sock_release(other);
		sock_release(owner);
		label++;
	}
}

// ---- labels in packets ---------------------------------------------------------------------------

static int send_flow(struct socket *sock, const struct in6_addr *daddr, u32 flowinfo)
{
	struct sockaddr_in6 sin6 = {};
	struct msghdr msg = {};
	char payload[8] = "label";
	struct kvec iov = { payload, sizeof(payload) };

	sin6.sin6_family = AF_INET6;
	sin6.sin6_flowinfo = htonl(flowinfo);
	if (daddr)
		sin6.sin6_addr = *daddr;
	msg.msg_name = daddr ? &sin6 : nullptr;
	msg.msg_namelen = daddr ? sizeof(sin6) : 0;
	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &iov, 1, sizeof(payload));
}

// The flow information of the next datagram queued on sock, or -1.
static long recv_flow(struct socket *sock)
{
	char buf[64];
	u8 control[64] __attribute__((aligned(4)));
	size_t clen = 0;
	int n = dg6_recv(sock, buf, sizeof(buf), 0, nullptr, control, sizeof(control), nullptr, &clen);
	size_t len = 0;

	if (n < 0)
		return -1;
	void *d = dg6_cmsg_find(control, clen, SOL_IPV6, IPV6_SET_RXFLOW, &len);
	if (!d || len < 4)
		return -1;
	__be32 v;
	memcpy(&v, d, 4);
	return (long)ntohl(v);
}

// Loopback up, with ::1. It stays up: taking it down after a connect to ::1 trips the route
// layer's reference count of the ::1 host route, a fault outside this suite.
static void lo_set_up(void)
{
	struct net_device *lo = init_net.loopback_dev;

	rtnl_lock();
	dev_change_flags(lo, lo->flags | IFF_UP);
	rtnl_unlock();
}

static int connect_flow(struct socket *sock, const struct in6_addr *daddr, u32 flowinfo)
{
	struct sockaddr_in6 sin6 = {};

	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = *daddr;
	sin6.sin6_flowinfo = htonl(flowinfo);
	return kernel_connect(sock, (struct sockaddr *)&sin6, sizeof(sin6), 0);
}

// A held label goes out in the header, named per packet or stored by connect; a label the
// socket does not hold (or no longer holds) is refused by send and connect alike.
static void labels_in_sent_packets(struct ktest *t)
{
	struct socket *tx = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	struct socket *rx = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	struct in6_addr lo = dg6_loopback();
	u32 label = 0;

	KTEST_ASSERT(t, tx && rx);
	lo_set_up();
	KTEST_EXPECT_EQ(t, dg6_setint(rx, SOL_IPV6, IPV6_SET_RXFLOW, 1), 0);
	KTEST_EXPECT_EQ(t, dg6_setint(tx, SOL_IPV6, IPV6_SET_SNDFLOW, 1), 0);
	KTEST_EXPECT_EQ(t, fl_set(tx, get_req(0, FL_SHARE_EXCL), &label), 0);
	KTEST_ASSERT(t, label);

	static const struct {
		const char *what;
		bool held;
		u32 tclass;
	} cases[] = {
		{ "held label", true, 0 },
		{ "held label with class", true, 0x28 },
		{ "label not held", false, 0 },
	};
	for (const auto &c : cases) {
		u32 l = c.held ? label : (label ^ 0x1);
		u32 info = c.tclass << 20 | l;
		int err = send_flow(tx, &lo, info);

		if (!c.held) {
			KTEST_EXPECT_MSG(t, err == -EINVAL, "%s: %d", c.what, err);
			continue;
		}
		KTEST_EXPECT_MSG(t, err == 8, "%s: %d", c.what, err);
		KTEST_EXPECT_MSG(t, recv_flow(rx) == (long)info, "%s", c.what);
	}

	// Connect refuses a label not held and stores a held one for later sends.
	KTEST_EXPECT_EQ(t, connect_flow(tx, &lo, label ^ 0x1), -EINVAL);
	KTEST_EXPECT_EQ(t, connect_flow(tx, &lo, label), 0);
	KTEST_EXPECT_EQ(t, send_flow(tx, nullptr, 0), 8);
	KTEST_EXPECT_EQ(t, recv_flow(rx), (long)label);

	// The socket's current label reads back with its lease.
	struct in6_flowlabel_req freq = {};
	int len = sizeof(freq);
	freq.flr_action = FL_ACTION_GET;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(tx, SOL_IPV6, IPV6_FLOWLABEL_OPT, (char *)&freq, &len),
			0);
	KTEST_EXPECT_EQ(t, len, 32);
	KTEST_EXPECT_EQ(t, ntohl(freq.flr_label), label);
	KTEST_EXPECT_EQ(t, freq.flr_share, FL_SHARE_EXCL);
	KTEST_EXPECT_EQ(t, freq.flr_linger, 6);
	KTEST_EXPECT(t, ipv6_addr_equal(&freq.flr_dst, &lo));
	KTEST_EXPECT(t, freq.flr_expires <= 6);

	// Given back, it may no longer be named, and the socket no longer reports one.
	KTEST_EXPECT_EQ(t, fl_set(tx, put_req(label)), 0);
	KTEST_EXPECT_EQ(t, send_flow(tx, &lo, label), -EINVAL);
	memset(&freq, 0, sizeof(freq));
	len = sizeof(freq);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(tx, SOL_IPV6, IPV6_FLOWLABEL_OPT, (char *)&freq, &len),
			-ENOENT);
	sock_release(tx);
	sock_release(rx);
}

// ---- lifetime and /proc --------------------------------------------------------------------------

// A label nobody holds lingers, visible with no users, until the collector removes it; closing
// the socket lets go as a put does. Linger below the minimum counts as the minimum.
// UDP's sends and TCP's connect take a label only when the socket holds it, as raw sockets do;
// UDP carries a held label in its datagrams.
static void transports_hold_labels(struct ktest *t)
{
	struct socket *tx = dg6_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	struct socket *rx = dg6_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	struct socket *tcp = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct in6_addr lo = dg6_loopback();
	struct sockaddr_in6 sin6 = {};
	int len = sizeof(sin6);
	u32 label = 0, tcp_label = 0;

	KTEST_ASSERT(t, tx && rx && tcp);
	lo_set_up();
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = lo;
	KTEST_ASSERT(t, kernel_bind(rx, (struct sockaddr *)&sin6, sizeof(sin6)) == 0);
	KTEST_ASSERT(t, kernel_getsockname(rx, (struct sockaddr *)&sin6, &len) == 0);
	KTEST_EXPECT_EQ(t, dg6_setint(rx, SOL_IPV6, IPV6_SET_RXFLOW, 1), 0);
	KTEST_EXPECT_EQ(t, dg6_setint(tx, SOL_IPV6, IPV6_SET_SNDFLOW, 1), 0);
	KTEST_EXPECT_EQ(t, fl_set(tx, get_req(0, FL_SHARE_EXCL), &label), 0);
	KTEST_ASSERT(t, label);

	static const struct {
		const char *what;
		bool held;
	} cases[] = { { "held label", true }, { "label not held", false } };
	for (const auto &c : cases) {
		char payload[8] = "label";
		struct kvec iov = { payload, sizeof(payload) };
		struct msghdr msg = {};
		u32 l = c.held ? label : (label ^ 0x1);

		sin6.sin6_flowinfo = htonl(l);
		msg.msg_name = &sin6;
		msg.msg_namelen = sizeof(sin6);
		msg.msg_flags = MSG_DONTWAIT;
		int err = kernel_sendmsg(tx, &msg, &iov, 1, sizeof(payload));
		if (!c.held) {
			KTEST_EXPECT_MSG(t, err == -EINVAL, "%s: %d", c.what, err);
			continue;
		}
		KTEST_EXPECT_MSG(t, err == 8, "%s: %d", c.what, err);
		KTEST_EXPECT_MSG(t, recv_flow(rx) == (long)l, "%s", c.what);
	}

	// TCP: a label not held refuses the connect before anything is sent; a held one connects.
	struct socket *listener = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct sockaddr_in6 where = {};

	KTEST_ASSERT(t, listener);
	where.sin6_family = AF_INET6;
	where.sin6_addr = lo;
	len = sizeof(where);
	KTEST_ASSERT(t, kernel_bind(listener, (struct sockaddr *)&where, sizeof(where)) == 0);
	KTEST_ASSERT(t, kernel_listen(listener, 1) == 0);
	KTEST_ASSERT(t, kernel_getsockname(listener, (struct sockaddr *)&where, &len) == 0);
	KTEST_EXPECT_EQ(t, dg6_setint(tcp, SOL_IPV6, IPV6_SET_SNDFLOW, 1), 0);
	KTEST_EXPECT_EQ(t, fl_set(tcp, get_req(0, FL_SHARE_EXCL), &tcp_label), 0);
	where.sin6_flowinfo = htonl(tcp_label ^ 0x1);
	KTEST_EXPECT_EQ(t, kernel_connect(tcp, (struct sockaddr *)&where, sizeof(where), 0), -EINVAL);
	where.sin6_flowinfo = htonl(tcp_label);
	KTEST_EXPECT_EQ(t, kernel_connect(tcp, (struct sockaddr *)&where, sizeof(where), 0), 0);
	sock_release(tcp);
	sock_release(listener);
	sock_release(rx);
	sock_release(tx);
}

static void linger_and_expiry(struct ktest *t)
{
	char line[160];

	KTEST_ASSERT(t, flt_proc_mounted(t));
	struct socket *s = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	KTEST_ASSERT(t, s);
	struct fl_req_args a = get_req(0x61000, FL_SHARE_ANY);
	a.linger = 2;
	a.expires = 2;
	KTEST_EXPECT_EQ(t, fl_set(s, a), 0);
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x61001, FL_SHARE_ANY)), 0);
	KTEST_ASSERT(t, proc_line(0x61000, line, sizeof(line)));
	// Users 1, linger 6.
	KTEST_EXPECT_MSG(t, !strncmp(line + 6, "255 0      1      6      ", 25), "%s", line);

	KTEST_EXPECT_EQ(t, fl_set(s, put_req(0x61000)), 0);
	KTEST_ASSERT(t, proc_line(0x61000, line, sizeof(line)));
	KTEST_EXPECT_MSG(t, !strncmp(line + 6, "255 0      0      6      ", 25), "%s", line);
	// Closing gives the other one back.
	sock_release(s);
	KTEST_ASSERT(t, proc_line(0x61001, line, sizeof(line)));
	KTEST_EXPECT_MSG(t, !strncmp(line + 6, "255 0      0      ", 18), "%s", line);

	// While it lingers another socket may take it up again.
	struct socket *s2 = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	KTEST_ASSERT(t, s2);
	KTEST_EXPECT_EQ(t, fl_set(s2, get_req(0x61001, FL_SHARE_ANY, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, fl_set(s2, get_req(0x61001, FL_SHARE_ANY)), 0);
	KTEST_ASSERT(t, proc_line(0x61001, line, sizeof(line)));
	KTEST_EXPECT_MSG(t, !strncmp(line + 6, "255 0      1      ", 18), "%s", line);
	sock_release(s2);

	msleep(7000);
	KTEST_EXPECT(t, !proc_line(0x61000, line, sizeof(line)));
	KTEST_EXPECT(t, !proc_line(0x61001, line, sizeof(line)));
}

// The header and one line per label: label, share, owner (the process for process sharing,
// the user for user sharing), users, linger, seconds left, destination and the length of the
// label's own headers.
static void proc_format(struct ktest *t)
{
	char line[160], header[160], want[160];

	KTEST_ASSERT(t, flt_proc_mounted(t));
	struct socket *s = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	KTEST_ASSERT(t, s);

	// A hop-by-hop header of 8 bytes (a PadN option filling it) travels with the label.
	static const u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	struct dg6_cbuf cb = {};
	dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPOPTS, hop, sizeof(hop));
	struct fl_req_args a = get_req(0x7a5c1, FL_SHARE_PROCESS);
	a.dst = dg6_addr(1);
	KTEST_EXPECT_EQ(t, fl_set(s, a, nullptr, cb.b, cb.used), 0);
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x7a5c2, FL_SHARE_USER)), 0);

	KTEST_ASSERT(t, proc_line(0x7a5c1, line, sizeof(line), header));
	KTEST_EXPECT_MSG(t, !strcmp(header, "Label S Owner  Users  Linger Expires  Dst                              Opt"),
			 "%s", header);
	snprintf(want, sizeof(want), "7A5C1 2 %-6d %-6d %-6ld ", task_tgid_vnr(current), 1, 6L);
	KTEST_EXPECT_MSG(t, !strncmp(line, want, strlen(want)), "%s", line);
	// Seconds left: 6, or 5 once a tick has passed.
	KTEST_EXPECT_MSG(t, !strncmp(line + strlen(want), "6        ", 9) ||
				    !strncmp(line + strlen(want), "5        ", 9),
			 "%s", line);
	KTEST_EXPECT_MSG(t, !strcmp(line + strlen(want) + 9, "20010db8000000000000000000000001 8   "),
			 "%s", line);

	KTEST_ASSERT(t, proc_line(0x7a5c2, line, sizeof(line)));
	snprintf(want, sizeof(want), "7A5C2 3 %-6d %-6d ", 0, 1);
	KTEST_EXPECT_MSG(t, !strncmp(line, want, strlen(want)), "%s", line);
	KTEST_EXPECT_MSG(t, !strcmp(line + strlen(line) - 37, "00000000000000000000000000000001 0   "),
			 "%s", line);

	// Final destination options belong behind a fragment header, which a label cannot carry.
	struct dg6_cbuf bad = {};
	dg6_cbuf_add(&bad, SOL_IPV6, IPV6_DSTOPTS, hop, sizeof(hop));
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x7a5c3, FL_SHARE_ANY), nullptr, bad.b, bad.used),
			-EINVAL);
	KTEST_EXPECT(t, !proc_line(0x7a5c3, line, sizeof(line)));
	sock_release(s);
}

// The lines of the label table after its header, or NULL when it cannot be read.
static const char *labels_left(void)
{
	long n = ktest_read_file(FLT_PROC "/net/ip6_flowlabel", proc_buf, sizeof(proc_buf) - 1);

	if (n <= 0)
		return nullptr;
	proc_buf[n] = 0;
	const char *nl = strchr(proc_buf, '\n');
	return nl ? nl + 1 : nullptr;
}

// Creates or refuses the n-th label of one socket without network administration.
static int get_unprivileged(struct socket *s, u32 label)
{
	struct cred *c = prepare_creds();

	if (!c)
		return -ENOMEM;
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	int err = fl_set(s, get_req(label, FL_SHARE_EXCL));
	struct fl_req_args longer = get_req(label + 0x800, FL_SHARE_EXCL);
	longer.linger = 151;
	int err_linger = fl_set(s, longer);
	revert_creds(old);
	put_cred(c);
	return err ? err : err_linger == -EPERM ? 0 : err_linger;
}

// With the table below its free mark, a socket holding 32 labels gets no 33rd unless its
// owner administers the network; lingers above 150 s are for administrators as well.
static void per_socket_limit(struct ktest *t)
{
	struct socket *s = dg6_socket(t, SOCK_RAW, FLT_PROTO);

	KTEST_ASSERT(t, s);
	for (u32 i = 0; i < 32; i++)
		KTEST_ASSERT(t, fl_set(s, get_req(0x80000 + i, FL_SHARE_EXCL)) == 0);
	int err = get_unprivileged(s, 0x80100);
	KTEST_EXPECT_MSG(t, err == -ENOBUFS, "33rd label unprivileged: %d", err);
	KTEST_EXPECT_EQ(t, fl_set(s, get_req(0x80100, FL_SHARE_EXCL)), 0);
	sock_release(s);

	struct socket *fresh = dg6_socket(t, SOCK_RAW, FLT_PROTO);
	KTEST_ASSERT(t, fresh);
	KTEST_EXPECT_EQ(t, get_unprivileged(fresh, 0x80200), 0);
	sock_release(fresh);

	// Released labels linger (up to the 20 s of the renewal case) until the collector takes
	// them: wait for that, so that the table is empty again and no later suite's memory check
	// sees them freed in the middle of its case.
	const char *left = labels_left();
	for (int i = 0; i < 30 && left && *left; i++) {
		msleep(1000);
		left = labels_left();
	}
	KTEST_EXPECT_MSG(t, left && !*left, "labels left: %s", left ? left : "(no table)");
}

KTEST_SUITE(ip6_flowlabel, KTEST_CASE(requests_and_errors), KTEST_CASE(reflect_requests),
	    KTEST_CASE(share_modes), KTEST_CASE(labels_in_sent_packets),
	    KTEST_CASE(transports_hold_labels),
	    KTEST_CASE(linger_and_expiry), KTEST_CASE(proc_format), KTEST_CASE(per_socket_limit));
