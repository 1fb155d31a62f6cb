// Audit: the escaping and growth of record text, the control protocol's parsing and refusals
// through a real audit netlink socket, delivery to a registered daemon and the kernel-log
// fallback.
#include <norvo/ktest.h>
#include <norvo/ipc.h>
#include <norvo/msg.h>
#include <norvo/mqueue.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include "audit.h"
#include "audit_rule.h"
#include <norvo/sched.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <norvo/syscalls.h>
#include <norvo/namei.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/mutex.h>
#include <asm/thread_info.h>
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <norvo/ktest_file.h>
#include <norvo/cred.h>
#include <norvo/tty.h>
#include <norvo/tty_audit.h>
#include <norvo/stat.h>
#include <norvo/workqueue.h>
#include <norvo/sched/signal.h>

// The text after the record's "audit(...): " header.
static const char *body(struct audit_buffer *ab, size_t *len)
{
	size_t n;
	const char *text = audit_buffer_text(ab, &n);
	const char *p = strnstr(text, "): ", n);

	if (!p)
		return NULL;
	p += 3;
	*len = n - (size_t)(p - text);
	return p;
}

static void escaping(struct ktest *t)
{
	static const struct {
		const char *value;
		size_t len;
		const char *written;
	} cases[] = {
		{ "abc", 3, "\"abc\"" },
		{ "a b", 3, "612062" },
		{ "", 0, "\"\"" },
		{ "x\x7f", 2, "787F" },
		{ "x\x80", 2, "7880" },
		{ "say\"", 4, "73617922" },
		{ "~!", 2, "\"~!\"" },
		{ "\t", 1, "09" },
	};
	for (const auto &c : cases) {
		struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_KERNEL);
		size_t len;
		const char *p;

		KTEST_ASSERT(t, ab);
		audit_log_n_untrustedstring(ab, c.value, c.len);
		p = body(ab, &len);
		KTEST_EXPECT_MSG(t, p && len == strlen(c.written) && !memcmp(p, c.written, len),
				 "value %zu bytes: %.*s", c.len, p ? (int)len : 0, p ? p : "");
		// The text is always followed by a 0 byte.
		KTEST_EXPECT(t, p && p[len] == '\0');
		audit_buffer_discard(ab);
	}
}

// Text that outgrows the first 1024 bytes, in every way text is appended, arrives whole.
static void growth(struct ktest *t)
{
	static const int sizes[] = { 1000, 1023, 1024, 3000, 9000 };
	char *src = (char *)kmalloc(9001, GFP_KERNEL);

	KTEST_ASSERT(t, src);
	for (int i = 0; i < 9000; i++)
		src[i] = (char)('a' + i % 26);
	src[9000] = 0;
	for (int n : sizes) {
		for (int how = 0; how < 3; how++) {
			struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_KERNEL);
			size_t len, want = how == 1 ? (size_t)n * 2 : how == 2 ? (size_t)n + 2 : (size_t)n;
			const char *p;
			bool same = true;

			KTEST_ASSERT(t, ab);
			if (how == 0)
				audit_log_format(ab, "%.*s", n, src);
			else if (how == 1)
				audit_log_n_hex(ab, (const unsigned char *)src, (size_t)n);
			else
				audit_log_n_string(ab, src, (size_t)n);
			p = body(ab, &len);
			KTEST_EXPECT_MSG(t, p && len == want, "size %d way %d: %zu, want %zu", n, how,
					 p ? len : 0, want);
			if (p && len == want) {
				for (size_t k = 0; k < len && same; k++) {
					char e;

					if (how == 1)
						e = "0123456789ABCDEF"[k % 2 ? src[k / 2] & 0xf :
									     (src[k / 2] >> 4) & 0xf];
					else if (how == 2)
						e = k == 0 || k == len - 1 ? '"' : src[k - 1];
					else
						e = src[k];
					same = p[k] == e;
				}
				KTEST_EXPECT_MSG(t, same && p[len] == '\0', "size %d way %d", n, how);
			}
			audit_buffer_discard(ab);
		}
	}
	kfree(src);
}

// ---- the protocol through a socket ----

struct client {
	struct socket *s;
	u32 seq;
};

// Messages read while waiting for another type, kept for a later wait: a record may overtake
// the acknowledgement of the request that made it.
#define STASH 16
static struct {
	u8 data[512];
	bool used;
} stash[STASH];

static void stash_clear(void)
{
	for (auto &e : stash)
		e.used = false;
}

static void stash_put(const struct nlmsghdr *nlh, int n)
{
	for (auto &e : stash) {
		if (!e.used) {
			memcpy(e.data, nlh, (size_t)min_t(int, n, (int)sizeof(e.data)));
			e.used = true;
			return;
		}
	}
}

static bool client_open(struct ktest *t, struct client *c)
{
	struct sockaddr_nl me = { AF_NETLINK, 0, 0, 0 };

	c->seq = 100;
	stash_clear();
	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &c->s) < 0) {
		KTEST_EXPECT(t, false);
		return false;
	}
	c->s->sk->sk_rcvtimeo = 2 * HZ;
	if (kernel_bind(c->s, (struct sockaddr *)&me, sizeof(me)) < 0) {
		KTEST_EXPECT(t, false);
		sock_release(c->s);
		return false;
	}
	return true;
}

static void client_close(struct client *c)
{
	sock_release(c->s);
}

// Off the image, which a 32 MB machine must still load.
enum { MSGBUF_SIZE = 16384 };
KTEST_BIG_STATIC(u8, msgbuf, MSGBUF_SIZE);

// Sends one message (nlmsg_len says len bytes of payload, sent bytes are len + extra).
static int client_send(struct client *c, u16 type, const void *payload, size_t len, size_t extra)
{
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
	static u8 out[2048];
	struct nlmsghdr *nlh = (struct nlmsghdr *)out;
	struct kvec v = { out, NLMSG_ALIGN(NLMSG_HDRLEN + len + extra) };

	memset(out, 'Z', sizeof(out));
	nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + len);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	nlh->nlmsg_seq = ++c->seq;
	nlh->nlmsg_pid = 0;
	if (len)
		memcpy(out + NLMSG_HDRLEN, payload, len);
	return kernel_sendmsg(c->s, &msg, &v, 1, v.iov_len);
}

// Reads messages until one of the type comes (2 s a read at most); its header, or NULL.
static struct nlmsghdr *client_wait(struct client *c, u16 type)
{
	for (auto &e : stash) {
		struct nlmsghdr *nlh = (struct nlmsghdr *)e.data;

		if (e.used && nlh->nlmsg_type == type) {
			e.used = false;
			memcpy(msgbuf, e.data, sizeof(e.data));
			return (struct nlmsghdr *)msgbuf;
		}
	}
	for (int reads = 0; reads < 64; reads++) {
		struct msghdr msg = {};
		struct kvec v = { msgbuf, MSGBUF_SIZE };
		int n = kernel_recvmsg(c->s, &msg, &v, 1, MSGBUF_SIZE, 0);

		if (n < (int)NLMSG_HDRLEN)
			return NULL;
		struct nlmsghdr *nlh = (struct nlmsghdr *)msgbuf;
		if (nlh->nlmsg_type == type)
			return nlh;
		if (nlh->nlmsg_type != NLMSG_ERROR)
			stash_put(nlh, n);
	}
	return NULL;
}

// The answer to a request: its acknowledgement's error, or 1000 + a read failure.
static int request(struct client *c, u16 type, const void *payload, size_t len, size_t extra = 0)
{
	struct nlmsghdr *nlh;
	int err = client_send(c, type, payload, len, extra);

	if (err < 0)
		return 1000 + err;
	nlh = client_wait(c, NLMSG_ERROR);
	if (!nlh)
		return 1000;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

static struct audit_status get_status(struct ktest *t, struct client *c)
{
	struct audit_status s = {};

	KTEST_EXPECT_EQ(t, request(c, AUDIT_GET, NULL, 0), 0);
	struct nlmsghdr *nlh = client_wait(c, AUDIT_GET);
	KTEST_EXPECT(t, nlh && nlmsg_len(nlh) == (int)sizeof(s));
	if (nlh)
		memcpy(&s, nlmsg_data(nlh), sizeof(s));
	return s;
}

static void status_defaults(struct ktest *t)
{
	struct client c;

	if (!client_open(t, &c))
		return;
	struct audit_status s = get_status(t, &c);
	KTEST_EXPECT_EQ(t, s.mask, 0u);
	KTEST_EXPECT_EQ(t, s.enabled, 0u);
	KTEST_EXPECT_EQ(t, s.failure, 1u);
	KTEST_EXPECT_EQ(t, s.pid, 0u);
	KTEST_EXPECT_EQ(t, s.rate_limit, 0u);
	KTEST_EXPECT_EQ(t, s.backlog_limit, 64u);
	KTEST_EXPECT_EQ(t, s.feature_bitmap, 3u);
	KTEST_EXPECT_EQ(t, s.backlog_wait_time, 15000u);
	client_close(&c);
}

// Requests the protocol refuses, each with the error it answers; none changes a setting.
static void refusals(struct ktest *t)
{
	struct audit_status big = {};
	struct client c;

	if (!client_open(t, &c))
		return;
	static const struct {
		u16 type;
		u32 mask;
		u32 value_at; // word index of the value
		u32 value;
		size_t len;
		int err;
	} cases[] = {
		{ 999, 0, 0, 0, 0, -EINVAL },
		{ AUDIT_LIST, 0, 0, 0, 0, -EOPNOTSUPP },
		{ AUDIT_ADD, 0, 0, 0, 0, -EOPNOTSUPP },
		{ AUDIT_DEL, 0, 0, 0, 0, -EOPNOTSUPP },
		{ AUDIT_LOGIN, 0, 0, 0, 0, -EINVAL },
		{ 1009, 0, 0, 0, 0, -EINVAL },
		{ 1020, 0, 0, 0, 0, -EINVAL },
		{ 1200, 0, 0, 0, 0, -EINVAL },
		{ 2099, 0, 0, 0, 0, -EINVAL },
		{ 3000, 0, 0, 0, 0, -EINVAL },
		// Values out of range.
		{ AUDIT_SET, AUDIT_STATUS_ENABLED, 1, 3, 40, -EINVAL },
		{ AUDIT_SET, AUDIT_STATUS_FAILURE, 2, 3, 40, -EINVAL },
		{ AUDIT_SET, AUDIT_STATUS_BACKLOG_WAIT_TIME, 9, 150001, 40, -EINVAL },
		// The wait time's field was not sent.
		{ AUDIT_SET, AUDIT_STATUS_BACKLOG_WAIT_TIME, 9, 100, 36, -EINVAL },
		{ AUDIT_SET, AUDIT_STATUS_BACKLOG_WAIT_TIME, 9, 100, 24, -EINVAL },
		// Unregistering a daemon this process is not.
		{ AUDIT_SET, AUDIT_STATUS_PID, 3, 0, 40, -EACCES },
		// A feature request without its whole record, a rule message without its fixed part.
		{ AUDIT_SET_FEATURE, 0, 0, 0, 12, -EINVAL },
		{ AUDIT_SET_FEATURE, 0, 0, 0, 0, -EINVAL },
		{ AUDIT_ADD_RULE, 0, 0, 0, 1036, -EINVAL },
		{ AUDIT_DEL_RULE, 0, 0, 0, 16, -EINVAL },
		{ AUDIT_MAKE_EQUIV, 0, 0, 0, 4, -EINVAL },
		// Two paths whose lengths exceed what was sent.
		{ AUDIT_MAKE_EQUIV, 0, 0, 5, 12, -EINVAL },
		{ AUDIT_TTY_SET, 0, 0, 2, 8, -EINVAL },
	};
	static u8 payload[1040];
	for (const auto &k : cases) {
		memset(payload, 0, sizeof(payload));
		u32 *w = (u32 *)payload;
		if (k.type == AUDIT_SET) {
			w[0] = k.mask;
			w[k.value_at] = k.value;
		} else if (k.type == AUDIT_MAKE_EQUIV || k.type == AUDIT_TTY_SET) {
			w[0] = k.value;
			w[1] = k.value;
		}
		KTEST_EXPECT_MSG(t, request(&c, k.type, payload, k.len) == k.err, "type %u mask %#x len %zu",
				 k.type, k.mask, k.len);
	}
	struct audit_status s = get_status(t, &c);
	KTEST_EXPECT_EQ(t, s.enabled, 0u);
	KTEST_EXPECT_EQ(t, s.failure, 1u);
	KTEST_EXPECT_EQ(t, s.backlog_wait_time, 15000u);

	// The largest wait is taken, and the default restored.
	big.mask = AUDIT_STATUS_BACKLOG_WAIT_TIME;
	big.backlog_wait_time = 150000;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &big, sizeof(big)), 0);
	KTEST_EXPECT_EQ(t, get_status(t, &c).backlog_wait_time, 150000u);
	big.backlog_wait_time = 15000;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &big, sizeof(big)), 0);
	client_close(&c);
}

static void locked_settings(struct ktest *t)
{
	struct audit_status s = {};
	struct ktest_log log;
	struct client c;

	if (!client_open(t, &c))
		return;
	s.mask = AUDIT_STATUS_ENABLED;
	s.enabled = 2;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &s, sizeof(s)), 0);
	ktest_log_start(&log);
	s.mask = AUDIT_STATUS_RATE_LIMIT;
	s.rate_limit = 7;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &s, sizeof(s)), -EPERM);
	KTEST_EXPECT_EQ(t, get_status(t, &c).rate_limit, 0u);
	// No daemon: the refusal's record goes to the kernel log.
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "audit_rate_limit=7 old=0 auid="), 1);
	ktest_log_start(&log);
	s.mask = AUDIT_STATUS_ENABLED;
	s.enabled = 0;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &s, sizeof(s)), -EPERM);
	KTEST_EXPECT_EQ(t, get_status(t, &c).enabled, 2u);
	// The record ends with the refusal.
	int refused = 0;
	char line[256];
	while (ktest_log_next(&log, line, sizeof(line))) {
		if (strstr(line, "audit_enabled=0 old=2") && strstr(line, " res=0"))
			refused++;
	}
	KTEST_EXPECT_EQ(t, refused, 1);
	// Rule changes are refused too.
	static u8 rule[1040];
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, rule, sizeof(rule)), -EPERM);
	// The lock lasts until reboot; the remaining cases need it off.
	audit_enabled = 0;
	client_close(&c);
}

static void feature_locks(struct ktest *t)
{
	struct audit_features f = { 1, 0, 0, 0 };
	struct client c;

	if (!client_open(t, &c))
		return;
	// Feature 0 locked at its default value.
	f.mask = 1u << AUDIT_FEATURE_ONLY_UNSET_LOGINUID;
	f.lock = f.mask;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET_FEATURE, &f, sizeof(f)), 0);
	// Changing it, together with the unlocked feature 1, changes neither.
	f.mask = 3;
	f.features = 3;
	f.lock = 0;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET_FEATURE, &f, sizeof(f)), -EPERM);
	KTEST_EXPECT(t, !is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID));
	KTEST_EXPECT(t, !is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE));
	// A request leaving the locked one as it is goes through.
	f.features = 2;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET_FEATURE, &f, sizeof(f)), 0);
	KTEST_EXPECT(t, is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE));
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_GET_FEATURE, NULL, 0), 0);
	struct nlmsghdr *nlh = client_wait(&c, AUDIT_GET_FEATURE);
	KTEST_ASSERT(t, nlh && nlmsg_len(nlh) == (int)sizeof(f));
	struct audit_features got;
	memcpy(&got, nlmsg_data(nlh), sizeof(got));
	KTEST_EXPECT_EQ(t, got.vers, 1u);
	KTEST_EXPECT_EQ(t, got.mask, ~0u);
	KTEST_EXPECT_EQ(t, got.features, 2u);
	KTEST_EXPECT_EQ(t, got.lock, 1u);
	f.mask = 2;
	f.features = 0;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET_FEATURE, &f, sizeof(f)), 0);
	KTEST_EXPECT(t, !is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE));
	client_close(&c);
}

static int set_daemon(struct client *c, int pid)
{
	struct audit_status s = {};

	s.mask = AUDIT_STATUS_PID;
	s.pid = (u32)pid;
	return request(c, AUDIT_SET, &s, sizeof(s));
}

static int set_enabled(struct client *c, u32 on)
{
	struct audit_status s = {};

	s.mask = AUDIT_STATUS_ENABLED;
	s.enabled = on;
	return request(c, AUDIT_SET, &s, sizeof(s));
}

// A user record's text ends with its payload, 0 byte or not.
static void user_records(struct ktest *t, struct client *c)
{
	KTEST_EXPECT_EQ(t, set_enabled(c, 1), 0);
	KTEST_EXPECT_EQ(t, request(c, AUDIT_FIRST_USER_MSG, "abc", 3, 8), 0);
	struct nlmsghdr *nlh = client_wait(c, AUDIT_FIRST_USER_MSG);
	KTEST_EXPECT(t, nlh);
	if (!nlh) {
		set_enabled(c, 0);
		return;
	}
	char text[256];
	int len = min_t(int, (int)nlh->nlmsg_len, (int)sizeof(text) - 1);
	memcpy(text, nlmsg_data(nlh), (size_t)len);
	text[len] = 0;
	KTEST_EXPECT_MSG(t, strstr(text, " msg='abc'") != NULL, "%s", text);
	KTEST_EXPECT_MSG(t, strstr(text, "): pid=") != NULL, "%s", text);
	// Its header carries the sender's port.
	KTEST_EXPECT(t, nlh->nlmsg_pid != 0);
	KTEST_EXPECT_EQ(t, set_enabled(c, 0), 0);
	// Off: user records other than 1107 are accepted and dropped.
	KTEST_EXPECT_EQ(t, request(c, AUDIT_FIRST_USER_MSG, "off", 3), 0);
	KTEST_EXPECT_EQ(t, request(c, AUDIT_USER_AVC, "avc", 3), 0);
	nlh = client_wait(c, AUDIT_USER_AVC);
	KTEST_EXPECT(t, nlh != NULL);
	// The dropped record would have come first.
	bool dropped = true;
	for (auto &e : stash)
		dropped &= !(e.used && ((struct nlmsghdr *)e.data)->nlmsg_type == AUDIT_FIRST_USER_MSG);
	KTEST_EXPECT(t, dropped);
}

// Records reach the registered daemon with the text's length in the header, one serial each.
static void daemon_delivery(struct ktest *t)
{
	struct client c;
	unsigned int serial[2];

	if (!client_open(t, &c))
		return;
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	for (int i = 0; i < 2; i++) {
		audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "probe=%d", i);
		struct nlmsghdr *nlh = client_wait(&c, AUDIT_KERNEL);
		KTEST_EXPECT(t, nlh);
		if (!nlh)
			goto out;
		char text[128];
		int len = (int)nlh->nlmsg_len;
		KTEST_EXPECT(t, len > 0 && len < (int)sizeof(text));
		if (len <= 0 || len >= (int)sizeof(text))
			goto out;
		memcpy(text, nlmsg_data(nlh), (size_t)len);
		text[len] = 0;
		unsigned long sec, ms;
		int probe = -1;
		KTEST_EXPECT_EQ(t, sscanf(text, "audit(%lu.%lu:%u): probe=%d", &sec, &ms, &serial[i], &probe),
				4);
		KTEST_EXPECT_EQ(t, probe, i);
		// The length covers exactly the text.
		KTEST_EXPECT_EQ(t, (size_t)len, strlen(text));
		// Milliseconds in three digits.
		KTEST_EXPECT_EQ(t, strchr(text, ':') - strchr(text, '.'), 4);
	}
	KTEST_EXPECT_EQ(t, serial[1], serial[0] + 1);
	user_records(t, &c);
out:
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	KTEST_EXPECT_EQ(t, audit_pid, 0);
	client_close(&c);
}



// Without a daemon records are written to the kernel log, the end-of-event marker excepted.
static void kernel_log_fallback(struct ktest *t)
{
	struct ktest_log log;

	ktest_log_start(&log);
	audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "fallback=%d", 1);
	audit_log(NULL, GFP_KERNEL, AUDIT_EOE, "fallback=%d", 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "audit: type=2000 audit("), 1);
	ktest_log_start(&log);
	audit_log(NULL, GFP_KERNEL, AUDIT_EOE, "fallback=%d", 3);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "fallback=3"), 0);

	// The boot's own record.
	struct ktest_log boot;
	ktest_log_rewind(&boot);
	KTEST_EXPECT_EQ(t, ktest_log_count(&boot, "audit: initializing netlink subsys (disabled)"), 1);
	ktest_log_rewind(&boot);
	int initialized = 0;
	char line[256];
	while (ktest_log_next(&boot, line, sizeof(line))) {
		if (strstr(line, "audit: type=2000 audit(") && strstr(line, "): initialized"))
			initialized++;
	}
	KTEST_EXPECT_EQ(t, initialized, 1);
}

// ---- rules ----

struct rule_case {
	const char *what;
	u32 list, action;
	u32 nfields;
	u32 field_type, value, op;
	const char *str; // the string of a string field
	int err;
};

static struct audit_rule_data *rule_build(const struct rule_case &k, size_t *size)
{
	size_t slen = k.str ? strlen(k.str) : 0;
	struct audit_rule_data *d = (struct audit_rule_data *)kzalloc(sizeof(*d) + slen, GFP_KERNEL);

	if (!d)
		return NULL;
	d->flags = k.list;
	d->action = k.action;
	d->field_count = k.nfields;
	d->mask[AUDIT_WORD(5)] = AUDIT_BIT(5);
	for (u32 i = 0; i < k.nfields && i < AUDIT_MAX_FIELDS; i++) {
		d->fields[i] = AUDIT_ARG0;
		d->values[i] = i;
		d->fieldflags[i] = AUDIT_NOT_EQUAL;
	}
	if (k.nfields && k.nfields <= AUDIT_MAX_FIELDS) {
		d->fields[0] = k.field_type;
		d->values[0] = k.str ? (u32)slen : k.value;
		d->fieldflags[0] = k.op;
	}
	memcpy(d->buf, k.str, slen);
	*size = sizeof(*d) + slen;
	return d;
}

static char key256[257], key257[258];

static void rule_refusals(struct ktest *t)
{
	memset(key256, 'k', 256);
	memset(key257, 'k', 257);
	const struct rule_case cases[] = {
		{ "list 3", 3, AUDIT_ALWAYS, 0, 0, 0, 0, NULL, -EINVAL },
		{ "list 6", 6, AUDIT_ALWAYS, 0, 0, 0, 0, NULL, -EINVAL },
		{ "always on entry", AUDIT_FILTER_ENTRY, AUDIT_ALWAYS, 0, 0, 0, 0, NULL, -EINVAL },
		{ "possible", AUDIT_FILTER_EXIT, AUDIT_POSSIBLE, 0, 0, 0, 0, NULL, -EINVAL },
		{ "action 3", AUDIT_FILTER_EXIT, 3, 0, 0, 0, 0, NULL, -EINVAL },
		{ "65 fields", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 65, AUDIT_ARG0, 1, AUDIT_EQUAL, NULL, -EINVAL },
		{ "message type on exit", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_MSGTYPE, 1300, AUDIT_EQUAL, NULL, -EINVAL },
		{ "message type on task", AUDIT_FILTER_TASK, AUDIT_ALWAYS, 1, AUDIT_MSGTYPE, 1300, AUDIT_EQUAL, NULL, -EINVAL },
		{ "unknown operator", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_ARG0, 1, 0x70000000, NULL, -EINVAL },
		{ "unknown field", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, 99, 1, AUDIT_EQUAL, NULL, -EINVAL },
		{ "arch less than", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_ARCH, 3, AUDIT_LESS_THAN, NULL, -EINVAL },
		{ "uid bit test", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_UID, 3, AUDIT_BIT_TEST, NULL, -EINVAL },
		{ "loginuid set 2", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_LOGINUID_SET, 2, AUDIT_EQUAL, NULL, -EINVAL },
		{ "perm 16", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_PERM, 16, AUDIT_EQUAL, NULL, -EINVAL },
		{ "file type bits", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILETYPE, 0x1000 | 1, AUDIT_EQUAL, NULL, -EINVAL },
		{ "inode on task", AUDIT_FILTER_TASK, AUDIT_ALWAYS, 1, AUDIT_INODE, 12, AUDIT_EQUAL, NULL, -EINVAL },
		{ "inode less than", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_INODE, 12, AUDIT_LESS_THAN, NULL, -EINVAL },
		{ "key of 257", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILTERKEY, 0, AUDIT_EQUAL, key257, -EINVAL },
		{ "watch ending in a slash", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_EQUAL, "/aw_x/", -EINVAL },
		{ "relative watch", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_EQUAL, "aw_x", -EINVAL },
		{ "watch not equal", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_NOT_EQUAL, "/aw_x", -EINVAL },
		{ "watch on task", AUDIT_FILTER_TASK, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_EQUAL, "/aw_x", -EINVAL },
		{ "watch in a missing directory", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_EQUAL, "/aw_none/x", -ENOENT },
		{ "relative tree", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_DIR, 0, AUDIT_EQUAL, "at_x", -EINVAL },
		{ "tree not equal", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_DIR, 0, AUDIT_NOT_EQUAL, "/", -EINVAL },
		{ "tree on task", AUDIT_FILTER_TASK, AUDIT_ALWAYS, 1, AUDIT_DIR, 0, AUDIT_EQUAL, "/", -EINVAL },
		{ "tree of a missing directory", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_DIR, 0, AUDIT_EQUAL, "/at_none", -ENOENT },
		// Accepted at the limits, then deleted.
		{ "64 fields", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 64, AUDIT_ARG0, 1, AUDIT_EQUAL, NULL, 0 },
		{ "key of 256", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILTERKEY, 0, AUDIT_EQUAL, key256, 0 },
		{ "message type on user", AUDIT_FILTER_USER, AUDIT_NEVER, 1, AUDIT_MSGTYPE, 1190, AUDIT_EQUAL, NULL, 0 },
		{ "inode not equal", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_INODE, 12, AUDIT_NOT_EQUAL, NULL, 0 },
		{ "watch of a missing file", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_WATCH, 0, AUDIT_EQUAL, "/aw_none", 0 },
		{ "tree of the root", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_DIR, 0, AUDIT_EQUAL, "/", 0 },
	};
	struct client c;

	if (!client_open(t, &c))
		return;
	for (const auto &k : cases) {
		size_t size;
		struct audit_rule_data *d = rule_build(k, &size);

		KTEST_ASSERT(t, d);
		KTEST_EXPECT_MSG(t, request(&c, AUDIT_ADD_RULE, d, size) == k.err, "%s", k.what);
		if (!k.err)
			KTEST_EXPECT_MSG(t, request(&c, AUDIT_DEL_RULE, d, size) == 0, "%s deleted", k.what);
		kfree(d);
	}
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	// Refused and deleted tree rules leave no tree behind.
	KTEST_EXPECT_EQ(t, audit_n_trees, 0);
	client_close(&c);
}

// Rules list back in insertion order (head insertions first), converted forms restored; the
// same rule cannot be added twice or deleted twice.
static void rule_lifecycle(struct ktest *t)
{
	static const struct rule_case rules[] = {
		// The old form of "login uid unset", and the write class's bit.
		{ "tail", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_LOGINUID, AUDIT_UID_UNSET, AUDIT_EQUAL, NULL, 0 },
		{ "head", AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND, AUDIT_NEVER, 1, AUDIT_FILTERKEY, 0, AUDIT_EQUAL, "x", 0 },
	};
	struct audit_rule_data *d[2];
	size_t size[2];
	struct client c;

	if (!client_open(t, &c))
		return;
	for (int i = 0; i < 2; i++) {
		d[i] = rule_build(rules[i], &size[i]);
		KTEST_ASSERT(t, d[i]);
	}
	d[0]->mask[63] |= 1u << 25; // class 6
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[0], size[0]), -EEXIST);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[1], size[1]), 0);

	KTEST_EXPECT_EQ(t, request(&c, AUDIT_LIST_RULES, NULL, 0), 0);
	struct audit_rule_data got[2];
	char key[2] = {};
	for (int i = 0; i < 2; i++) {
		struct nlmsghdr *nlh = client_wait(&c, AUDIT_LIST_RULES);
		KTEST_ASSERT(t, nlh);
		KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
		memcpy(&got[i], nlmsg_data(nlh), sizeof(got[i]));
		if (i == 0 && nlmsg_len(nlh) > (int)sizeof(got[i]))
			key[0] = ((char *)nlmsg_data(nlh))[sizeof(got[i])];
	}
	struct nlmsghdr *done = client_wait(&c, NLMSG_DONE);
	KTEST_EXPECT(t, done && (done->nlmsg_flags & NLM_F_MULTI));
	// The head rule first, its key in the string area.
	KTEST_EXPECT_EQ(t, got[0].action, (u32)AUDIT_NEVER);
	KTEST_EXPECT_EQ(t, got[0].flags, (u32)AUDIT_FILTER_EXIT);
	KTEST_EXPECT_EQ(t, got[0].buflen, 1u);
	KTEST_EXPECT_EQ(t, key[0], 'x');
	KTEST_EXPECT_EQ(t, got[1].fields[0], (u32)AUDIT_LOGINUID);
	KTEST_EXPECT_EQ(t, got[1].values[0], AUDIT_UID_UNSET);
	// The class bit became the class's calls: write is among them.
	KTEST_EXPECT_EQ(t, got[1].mask[63] & (1u << 25), 0u);
	int in_class = 0, listed = 0, stray = 0;
	for (unsigned n = 0; n < 2032; n++) {
		bool want = audit_match_class(AUDIT_CLASS_WRITE, n) || n == 5;
		bool have = got[1].mask[AUDIT_WORD(n)] & AUDIT_BIT(n);
		in_class += want;
		listed += have && want;
		stray += have && !want;
	}
	KTEST_EXPECT(t, in_class > 10);
	KTEST_EXPECT_EQ(t, listed, in_class);
	KTEST_EXPECT_EQ(t, stray, 0);

	// Stored rules have no prepend bit: the request's is ignored when deleting.
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), -ENOENT);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	kfree(d[0]);
	kfree(d[1]);
	client_close(&c);
}

// The type list excludes records of its types; the user list decides for user messages.
static void rule_filters(struct ktest *t)
{
	static const struct rule_case rules[] = {
		{ "exclude", AUDIT_FILTER_TYPE, AUDIT_NEVER, 1, AUDIT_MSGTYPE, AUDIT_KERNEL_OTHER, AUDIT_EQUAL, NULL, 0 },
		{ "never 1190", AUDIT_FILTER_USER, AUDIT_NEVER, 1, AUDIT_MSGTYPE, 1190, AUDIT_EQUAL, NULL, 0 },
		// An effective-uid field makes a user rule not apply.
		{ "euid", AUDIT_FILTER_USER, AUDIT_NEVER, 1, AUDIT_EUID, 0, AUDIT_EQUAL, NULL, 0 },
	};
	struct audit_rule_data *d[3];
	size_t size[3];
	struct client c;

	if (!client_open(t, &c))
		return;
	for (int i = 0; i < 3; i++) {
		d[i] = rule_build(rules[i], &size[i]);
		KTEST_ASSERT(t, d[i]);
		KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[i], size[i]), 0);
	}
	struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_KERNEL_OTHER);
	KTEST_EXPECT(t, !ab);
	audit_buffer_discard(ab);
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_KERNEL);
	KTEST_EXPECT(t, ab);
	audit_buffer_discard(ab);
	KTEST_EXPECT_EQ(t, audit_filter_user(1190), 0);
	KTEST_EXPECT_EQ(t, audit_filter_user(1191), 1);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[i], size[i]), 0);
		kfree(d[i]);
	}
	KTEST_EXPECT_EQ(t, audit_filter_user(1190), 1);
	client_close(&c);
}

// The parent part of a path, and the operators rules compare with.
static void rule_helpers(struct ktest *t)
{
	static const struct {
		const char *path;
		int len;
	} parents[] = {
		{ "", 0 },	      { "abc", 0 },	  { "/", 1 },	    { "///", 1 },
		{ "/a", 1 },	      { "/a/b", 3 },	  { "/a/b/", 3 },   { "a/b//", 2 },
		{ "/usr/lib/x", 9 },
	};
	for (const auto &c : parents)
		KTEST_EXPECT_MSG(t, parent_len(c.path) == c.len, "%s: %d, want %d", c.path,
				 parent_len(c.path), c.len);

	static const struct {
		u32 left, op, right;
		int holds;
	} ops[] = {
		{ 5, Audit_equal, 5, 1 },      { 5, Audit_equal, 6, 0 },
		{ 5, Audit_not_equal, 6, 1 },  { 5, Audit_not_equal, 5, 0 },
		{ 6, Audit_bitmask, 2, 1 },    { 4, Audit_bitmask, 2, 0 },
		{ 7, Audit_bittest, 3, 1 },    { 5, Audit_bittest, 3, 0 },
		// Unsigned: all ones is the largest value.
		{ ~0u, Audit_gt, 1, 1 },	     { 1, Audit_lt, ~0u, 1 },
		{ 3, Audit_le, 3, 1 },	     { 3, Audit_ge, 4, 0 },
		{ 3, Audit_bad, 3, 0 },
	};
	for (const auto &c : ops)
		KTEST_EXPECT_MSG(t, !!audit_comparator(c.left, c.op, c.right) == c.holds,
				 "%#x op %u %#x", c.left, c.op, c.right);
}

// Records past the rate limit are lost, each counted; one second after the last reset five more
// pass: the reset's own and four after it.
static void rate_limit(struct ktest *t)
{
	struct client c;

	if (!client_open(t, &c))
		return;
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	struct audit_status s = {};
	s.mask = AUDIT_STATUS_RATE_LIMIT;
	s.rate_limit = 5;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &s, sizeof(s)), 0);
	u32 lost = get_status(t, &c).lost;
	int sent = 0;
	while (get_status(t, &c).lost == lost && sent < 20) {
		audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "rate=%d", sent);
		sent++;
	}
	KTEST_EXPECT(t, sent <= 11);
	audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "rate=lost");
	KTEST_EXPECT_EQ(t, get_status(t, &c).lost, lost + 2);
	msleep(1100);
	lost += 2;
	int passed = 0;
	while (get_status(t, &c).lost == lost && passed < 20) {
		audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "rate=%d", passed);
		passed++;
	}
	// The loop counts the lost record too.
	KTEST_EXPECT_EQ(t, passed - 1, 5);
	s.rate_limit = 0;
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_SET, &s, sizeof(s)), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	client_close(&c);
}

// ---- path watches and the names of a call ----

#define U(s) ktest_user_ptr((const char *)(s))

// An exit rule on every call, a path field (AUDIT_WATCH) and a key.
static struct audit_rule_data *watch_rule(const char *path, const char *key, size_t *size)
{
	size_t plen = strlen(path), klen = strlen(key);
	struct audit_rule_data *d =
		(struct audit_rule_data *)kzalloc(sizeof(*d) + plen + klen, GFP_KERNEL);

	if (!d)
		return NULL;
	d->flags = AUDIT_FILTER_EXIT;
	d->action = AUDIT_ALWAYS;
	d->field_count = 2;
	memset(d->mask, 0xff, sizeof(d->mask));
	d->fields[0] = AUDIT_WATCH;
	d->values[0] = (u32)plen;
	d->fieldflags[0] = AUDIT_EQUAL;
	d->fields[1] = AUDIT_FILTERKEY;
	d->values[1] = (u32)klen;
	d->fieldflags[1] = AUDIT_EQUAL;
	memcpy(d->buf, path, plen);
	memcpy(d->buf + plen, key, klen);
	d->buflen = (u32)(plen + klen);
	*size = sizeof(*d) + plen + klen;
	return d;
}

// The stored rules of a watched path: how many, the bucket they are in (-2 when in several)
// and their shared watch (NULL when they do not share one).
struct watch_view {
	int rules, bucket;
	struct audit_watch *watch;
};

static struct watch_view watch_view(const char *path)
{
	struct watch_view v = { 0, -1, NULL };

	mutex_lock(&audit_filter_mutex);
	for (int h = 0; h < AUDIT_INODE_BUCKETS; h++) {
		struct audit_entry *e;

		list_for_each_entry(e, &audit_inode_hash[h], list) {
			if (!e->rule.watch || strcmp(audit_watch_path(e->rule.watch), path))
				continue;
			if (v.rules && (v.bucket != h || v.watch != e->rule.watch)) {
				v.watch = NULL;
				v.bucket = -2;
			} else if (!v.rules) {
				v.bucket = h;
				v.watch = e->rule.watch;
			}
			v.rules++;
		}
	}
	mutex_unlock(&audit_filter_mutex);
	return v;
}

static bool dir_marked(const char *path)
{
	struct path p;
	bool marked;

	if (kern_path(path, 0, &p))
		return false;
	marked = READ_ONCE(p.dentry->d_inode->i_fsnotify_marks.first) != NULL;
	path_put(&p);
	return marked;
}

static unsigned long ino_of(const char *path)
{
	struct path p;
	unsigned long ino;

	if (kern_path(path, 0, &p))
		return 0;
	ino = p.dentry->d_inode->i_ino;
	path_put(&p);
	return ino;
}

// The records delivered to the client up to a marker record written after them, one a line
// ("type=N text"); false when the marker did not come.
#define RECORDS_SIZE 32768
KTEST_BIG_STATIC(char, records, RECORDS_SIZE);

static bool collect(struct client *c)
{
	static int markers;
	char mark[32];
	size_t used = 0;

	snprintf(mark, sizeof(mark), "marker=%d", ++markers);
	audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "%s", mark);
	records[0] = 0;
	for (int reads = 0; reads < 512; reads++) {
		struct msghdr msg = {};
		struct kvec v = { msgbuf, MSGBUF_SIZE };
		int n = kernel_recvmsg(c->s, &msg, &v, 1, MSGBUF_SIZE, 0);
		struct nlmsghdr *nlh = (struct nlmsghdr *)msgbuf;

		if (n < (int)NLMSG_HDRLEN)
			return false;
		if (nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE)
			continue;
		// A record's header counts its text alone.
		int len = min_t(int, (int)nlh->nlmsg_len, n - (int)NLMSG_HDRLEN);
		const char *text = (const char *)nlmsg_data(nlh);
		if (strnstr(text, mark, (size_t)len))
			return true;
		int w = snprintf(records + used, RECORDS_SIZE - used, "type=%u %.*s\n",
				 nlh->nlmsg_type, len, text);
		if (w > 0 && used + (size_t)w < RECORDS_SIZE)
			used += (size_t)w;
	}
	return false;
}

// How many collected records contain want (and also want2).
static int records_with(const char *want, const char *want2 = NULL)
{
	int n = 0;

	for (const char *line = records; *line;) {
		const char *end = strchr(line, '\n');
		size_t len = end ? (size_t)(end - line) : strlen(line);

		n += strnstr(line, want, len) && (!want2 || strnstr(line, want2, len));
		line += len + (end ? 1 : 0);
	}
	return n;
}

// A watch follows its path: rules on a missing file wait in the last bucket, move to the new
// inode's bucket when the file is made and back when it goes, each move reported per rule; two
// rules share one watch and one mark on the directory, which goes with the last rule.
static void watch_follows_path(struct ktest *t)
{
	struct audit_rule_data *d[2];
	size_t size[2];
	struct client c;
	struct watch_view v;

	if (!client_open(t, &c))
		return;
	KTEST_ASSERT(t, sys_mkdir(U("/aw"), 0755) == 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	d[0] = watch_rule("/aw/f", "k0", &size[0]);
	d[1] = watch_rule("/aw/f", "k1", &size[1]);
	KTEST_ASSERT(t, d[0] && d[1]);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[i], size[i]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[1], size[1]), -EEXIST);
	v = watch_view("/aw/f");
	KTEST_EXPECT_EQ(t, v.rules, 2);
	KTEST_EXPECT_EQ(t, v.bucket, 31);
	KTEST_EXPECT(t, v.watch && audit_watch_inode(v.watch) == ~0UL);
	KTEST_EXPECT(t, dir_marked("/aw"));

	KTEST_ASSERT(t, collect(&c));
	KTEST_ASSERT(t, ktest_make_file("/aw/f") == 0);
	// Only the watched name moves the rules.
	KTEST_ASSERT(t, ktest_make_file("/aw/g") == 0);
	unsigned long ino = ino_of("/aw/f");
	v = watch_view("/aw/f");
	KTEST_EXPECT_EQ(t, v.rules, 2);
	KTEST_EXPECT_EQ(t, v.bucket, (int)(ino % AUDIT_INODE_BUCKETS));
	KTEST_EXPECT(t, v.watch && audit_watch_inode(v.watch) == ino);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, records_with("type=1305 "), 2);
	KTEST_EXPECT_EQ(t, records_with("op=\"updated_rules\" path=\"/aw/f\" key=\"k0\" list=4 res=1"), 1);
	KTEST_EXPECT_EQ(t, records_with("op=\"updated_rules\" path=\"/aw/f\" key=\"k1\" list=4 res=1"), 1);

	KTEST_EXPECT_EQ(t, sys_unlink(U("/aw/f")), 0);
	v = watch_view("/aw/f");
	KTEST_EXPECT_EQ(t, v.rules, 2);
	KTEST_EXPECT_EQ(t, v.bucket, 31);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, records_with("op=\"updated_rules\" path=\"/aw/f\""), 2);

	// The rules still list back with their path.
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_LIST_RULES, NULL, 0), 0);
	for (int i = 0; i < 2; i++) {
		struct nlmsghdr *nlh = client_wait(&c, AUDIT_LIST_RULES);
		KTEST_ASSERT(t, nlh);
		const struct audit_rule_data *got = (const struct audit_rule_data *)nlmsg_data(nlh);
		KTEST_EXPECT_EQ(t, got->fields[0], (u32)AUDIT_WATCH);
		KTEST_EXPECT_EQ(t, got->values[0], 5u);
		KTEST_EXPECT(t, got->buflen == 7 && !memcmp(got->buf, "/aw/f", 5));
	}
	KTEST_EXPECT(t, client_wait(&c, NLMSG_DONE));

	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, watch_view("/aw/f").rules, 1);
	KTEST_EXPECT(t, dir_marked("/aw"));
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), -ENOENT);
	KTEST_EXPECT_EQ(t, watch_view("/aw/f").rules, 0);
	KTEST_EXPECT(t, !dir_marked("/aw"));
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);

	// Removing the directory drops its watches' rules.
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, sys_unlink(U("/aw/g")), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/aw")), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, records_with("op=\"remove_rule\" path=\"/aw/f\" key=\"k0\" list=4 res=1"), 1);
	KTEST_EXPECT_EQ(t, watch_view("/aw/f").rules, 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[0], size[0]), -ENOENT);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	kfree(d[0]);
	kfree(d[1]);
	client_close(&c);
}

// A watch rule that is refused, or added a second time, leaves nothing behind: its watch goes with
// it.
static void watch_refusals_free(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	size_t size;
	struct audit_rule_data *d = watch_rule("/awm/f", "k", &size);
	struct audit_rule_data *bad = watch_rule("/awm/f", "k", &size);

	KTEST_ASSERT(t, d && bad);
	// A key longer than the longest is refused after the watch was made.
	bad->values[1] = AUDIT_MAX_KEY_LEN + 1;
	KTEST_ASSERT(t, sys_mkdir(U("/awm"), 0755) == 0);
	KTEST_ASSERT(t, audit_rule_change(AUDIT_ADD_RULE, 0, 0, d, size) == 0);
	ktest_mem_take(&before);
	KTEST_EXPECT_EQ(t, audit_rule_change(AUDIT_ADD_RULE, 0, 0, bad, size), -EINVAL);
	KTEST_EXPECT_EQ(t, audit_rule_change(AUDIT_ADD_RULE, 0, 0, d, size), -EEXIST);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	KTEST_EXPECT_EQ(t, audit_rule_change(AUDIT_DEL_RULE, 0, 0, d, size), 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	sys_rmdir(U("/awm"));
	kfree(d);
	kfree(bad);
}

// The test thread gets a context of its own, as a task made while auditing is on has.
static bool give_context(void)
{
	return __audit_alloc(current) == 0 && current->audit_context;
}

static void drop_context(void)
{
	__audit_free(current);
	clear_bit(THREAD_SYSCALL_AUDIT, (unsigned long *)&task_thread_info(current)->flags);
}

// One call as the system-call entry and exit would run it, its records collected; false when
// they could not be.
static bool audited_call(struct client *c, int major, long (*call)(void), long *ret)
{
	if (!collect(c))
		return false;
	__audit_syscall_entry(major, 0, 0, 0, 0);
	*ret = call();
	__audit_syscall_exit(*ret >= 0, *ret);
	return collect(c);
}

static long call_create(void) { return ktest_make_file("/an/f"); }
static long call_create_w(void) { return ktest_make_file("/an/w"); }
static long call_unlink(void) { return sys_unlink(U("/an/f")); }
static long call_unlink_w(void) { return sys_unlink(U("/an/w")); }
static long call_rename(void) { return sys_rename(U("/an/f"), U("/an/w")); }
static long call_mkdir(void) { return sys_mkdir(U("/an/d"), 0755); }
static long call_rmdir(void) { return sys_rmdir(U("/an/d")); }

// Creations and deletions name the directory and the entry: the directory's part of the name
// as PARENT, the whole name as CREATE or DELETE; an open names an existing file as NORMAL.
// A watch on a path records the call that creates its file, the one that removes it, and a rename
// onto it, and no call on another file.
static void call_names(struct ktest *t)
{
	static const struct {
		const char *what;
		int major; // the rule's calls are 5, 10 and 39
		long (*call)(void);
		int items;
		const char *records[4];
	} cases[] = {
		{ "open creating", 5, call_create, 2,
		  { "item=0 name=\"/an/\" inode=", "nametype=PARENT", "item=1 name=\"/an/f\" inode=",
		    "nametype=CREATE" } },
		{ "open", 5, call_create, 2,
		  { "item=0 name=\"/an/\" inode=", "nametype=PARENT", "item=1 name=\"/an/f\" inode=",
		    "nametype=NORMAL" } },
		{ "unlink", 10, call_unlink, 2,
		  { "item=0 name=\"/an/\" inode=", "nametype=PARENT", "item=1 name=\"/an/f\" inode=",
		    "nametype=DELETE" } },
		{ "mkdir", 39, call_mkdir, 2,
		  { "item=0 name=\"/an/\" inode=", "item=1 name=\"/an/d\" inode=", "nametype=CREATE" } },
		{ "watched create", 8, call_create_w, 2, { "name=\"/an/w\" inode=" } },
		{ "watched unlink", 9, call_unlink_w, 2, { "name=\"/an/w\" inode=", "nametype=DELETE" } },
		{ "unwatched create", 8, call_create, 0, {} },
		{ "watched rename target", 38, call_rename, 4,
		  { "item=3 name=\"/an/w\" inode=", "nametype=CREATE" } },
		{ "rmdir", 10, call_rmdir, 2, { "item=1 name=\"/an/d\" inode=", "nametype=DELETE" } },
	};
	struct rule_case calls = { "calls", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILTERKEY, 0,
				   AUDIT_EQUAL, "kc", 0 };
	struct audit_rule_data *d[2];
	size_t size[2];
	struct client c;

	if (!client_open(t, &c))
		return;
	KTEST_ASSERT(t, sys_mkdir(U("/an"), 0755) == 0);
	// The records come to this client, but the daemon's own calls are never audited: the
	// registered process id is one no task has.
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0x3ffffff0), 0);
	d[0] = rule_build(calls, &size[0]);
	d[1] = watch_rule("/an/w", "kn", &size[1]);
	KTEST_ASSERT(t, d[0] && d[1]);
	d[0]->mask[AUDIT_WORD(10)] |= AUDIT_BIT(10);
	d[0]->mask[AUDIT_WORD(39)] |= AUDIT_BIT(39);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[1], size[1]), 0);
	KTEST_ASSERT(t, give_context());

	for (const auto &k : cases) {
		char want[64];
		long ret;

		KTEST_ASSERT(t, audited_call(&c, k.major, k.call, &ret));
		KTEST_EXPECT_MSG(t, ret == 0, "%s: %ld", k.what, ret);
		int calls = records_with("type=1300 ");
		KTEST_EXPECT_MSG(t, calls == (k.items ? 1 : 0), "%s: %d calls", k.what, calls);
		for (const char *r : k.records)
			if (r)
				KTEST_EXPECT_MSG(t, records_with(r) == 1, "%s: %s", k.what, r);
		snprintf(want, sizeof(want), "syscall=%d success=yes exit=0 a0=0 a1=0 a2=0 a3=0 items=%d ",
			 k.major, k.items);
		if (k.items)
			KTEST_EXPECT_MSG(t, records_with(want, k.major == 5 || k.major == 10 || k.major == 39 ?
								 "key=\"kc\"" : "key=\"kn\"") == 1,
					 "%s: %s", k.what, want);
	}

	drop_context();
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), 0);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	sys_unlink(U("/an/f"));
	sys_unlink(U("/an/w"));
	sys_rmdir(U("/an"));
	kfree(d[0]);
	kfree(d[1]);
	client_close(&c);
}

// An exit rule with the key on open and on the extra call, the client receiving the records as
// the daemon whose own calls are never audited, and an audit context for the caller; NULL when
// the rule could not be made.
static struct audit_rule_data *key_rule_begin(struct ktest *t, struct client *c, const char *key,
					      int extra, size_t *size)
{
	struct rule_case calls = { "calls", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILTERKEY, 0,
				   AUDIT_EQUAL, key, 0 };
	struct audit_rule_data *d = rule_build(calls, size);

	if (!d)
		return NULL;
	if (extra)
		d->mask[AUDIT_WORD(extra)] |= AUDIT_BIT(extra);
	KTEST_EXPECT_EQ(t, set_daemon(c, 0x3ffffff0), 0);
	KTEST_EXPECT_EQ(t, set_enabled(c, 1), 0);
	KTEST_EXPECT_EQ(t, request(c, AUDIT_ADD_RULE, d, *size), 0);
	if (!give_context()) {
		KTEST_EXPECT(t, false);
		kfree(d);
		return NULL;
	}
	return d;
}

static void key_rule_end(struct ktest *t, struct client *c, struct audit_rule_data *d, size_t size)
{
	drop_context();
	KTEST_EXPECT_EQ(t, request(c, AUDIT_DEL_RULE, d, size), 0);
	KTEST_EXPECT_EQ(t, set_enabled(c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, set_daemon(c, 0), 0);
	kfree(d);
}

// A sticky, world-writable directory with root's file and another user's link to it: the walk
// refuses to follow the link for a caller that does not own it, and to hard-link the file for
// one that could not read and write it. Each refusal is recorded in the call: the operation and
// the caller, then the link by its path, under one serial. Allowed links record nothing.
static const struct cred *link_caller(uid_t fsuid, bool privileged)
{
	struct cred *c = prepare_creds();
	const struct cred *old;

	if (!c)
		return NULL;
	c->fsuid = KUIDT_INIT(fsuid);
	if (!privileged)
		c->cap_effective = CAP_EMPTY_SET;
	old = override_creds(c);
	put_cred(c);
	return old;
}

static long call_follow(void)
{
	long fd = sys_open(U("/al/l"), O_RDONLY, 0);

	if (fd >= 0)
		sys_close((unsigned)fd);
	return fd < 0 ? fd : 0;
}
static long call_hard_link(void)
{
	long err = sys_link(U("/al/f"), U("/al/h"));

	if (!err)
		sys_unlink(U("/al/h"));
	return err;
}

static void refused_links(struct ktest *t)
{
	static const struct {
		const char *what;
		uid_t fsuid;
		bool privileged;
		long (*call)(void);
		long ret;
		const char *op, *path; // the records' operation and path; NULL: no record
	} cases[] = {
		{ "follow another's link", 2000, false, call_follow, -EACCES, "follow_link", "/al/l" },
		{ "root follows another's link", 0, true, call_follow, -EACCES, "follow_link", "/al/l" },
		{ "follow own link", 1000, false, call_follow, 0, NULL, NULL },
		{ "hard link without rights", 2000, false, call_hard_link, -EPERM, "linkat", "/al/f" },
		{ "hard link with CAP_FOWNER", 2000, true, call_hard_link, 0, NULL, NULL },
	};
	struct client c;

	if (!client_open(t, &c))
		return;
	KTEST_ASSERT(t, sysctl_protected_symlinks && sysctl_protected_hardlinks);
	KTEST_ASSERT(t, sys_mkdir(U("/al"), 0777) == 0);
	KTEST_ASSERT(t, sys_chmod(U("/al"), 01777) == 0);
	KTEST_ASSERT(t, ktest_make_file("/al/f") == 0);
	KTEST_ASSERT(t, sys_symlink(U("/al/f"), U("/al/l")) == 0);
	KTEST_ASSERT(t, sys_lchown32(U("/al/l"), 1000, 1000) == 0);
	unsigned long link_ino = ino_of("/al/l"), file_ino = ino_of("/al/f");
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0x3ffffff0), 0);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	KTEST_ASSERT(t, give_context());

	for (const auto &k : cases) {
		char want[96], serial[48];
		long ret;

		const struct cred *old = link_caller(k.fsuid, k.privileged);
		KTEST_ASSERT(t, old);
		bool got = audited_call(&c, 5, k.call, &ret);
		revert_creds(old);
		KTEST_ASSERT(t, got);
		KTEST_EXPECT_MSG(t, ret == k.ret, "%s: %ld", k.what, ret);
		int anom = records_with("type=1702 ");
		KTEST_EXPECT_MSG(t, anom == (k.op ? 1 : 0), "%s: %d records", k.what, anom);
		if (!k.op || anom != 1)
			continue;
		snprintf(want, sizeof(want), "op=%s ppid=", k.op);
		KTEST_EXPECT_MSG(t, records_with("type=1702 ", want) == 1, "%s: %s", k.what, want);
		snprintf(want, sizeof(want), " fsuid=%u ", k.fsuid);
		KTEST_EXPECT_MSG(t, records_with("type=1702 ", want) == 1, "%s: %s", k.what, want);
		KTEST_EXPECT_MSG(t, records_with("type=1702 ", " res=0") == 1, "%s: res", k.what);
		// The path record comes next, under the refusal's stamp and serial (the call's own
		// records follow at its exit).
		const char *r = strstr(records, "type=1702 ");
		const char *end = r ? strstr(r, "): ") : NULL, *next = r ? strchr(r, '\n') : NULL;
		KTEST_ASSERT(t, end && next && end - r < (long)sizeof(serial) - 1);
		snprintf(serial, sizeof(serial), "type=1302 %.*s): ", (int)(end - r) - 10, r + 10);
		snprintf(want, sizeof(want), "%sitem=0 name=\"%s\" inode=%lu ", serial, k.path,
			 k.op[0] == 'f' ? link_ino : file_ino);
		const char *eol = strchr(next + 1, '\n');
		KTEST_EXPECT_MSG(t, !strncmp(next + 1, want, strlen(want)), "%s: %s", k.what, want);
		KTEST_EXPECT_MSG(t, eol && strnstr(next + 1, " nametype=NORMAL", (size_t)(eol - next)),
				 "%s: nametype", k.what);
	}

	drop_context();
	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	sys_unlink(U("/al/l"));
	sys_unlink(U("/al/f"));
	sys_unlink(U("/al/h"));
	sys_rmdir(U("/al"));
	client_close(&c);
}

// A user path copied twice in one call is one name object with one more reference and one
// item of the call; another pointer, and any path outside a call, gets a copy of its own. A
// null pointer still faults after a kernel name (which has no user pointer) was taken.
static const char reused_path[] = "/reused", other_path[] = "/reused";
static long call_names_twice(void)
{
	struct filename *k = getname_kernel("/kernel-name");
	struct filename *a = getname(U(reused_path));
	struct filename *b = getname(U(reused_path));
	struct filename *o = getname(U(other_path));
	struct filename *n = getname(NULL);
	long ret = 0;

	if (IS_ERR(k) || IS_ERR(a) || IS_ERR(b) || IS_ERR(o))
		ret = -ENOMEM;
	else if (a != b || a->refcnt != 3 || o == a || strcmp(a->name, reused_path))
		ret = -EINVAL;
	else if (PTR_ERR(n) != -EFAULT)
		ret = -EFAULT;
	struct filename *all[] = { k, a, b, o, n };
	for (struct filename *f : all)
		putname(f);
	return ret;
}

static void reused_names(struct ktest *t)
{
	struct audit_rule_data *d;
	size_t size;
	struct client c;
	long ret;

	struct filename *a = getname(U(reused_path)), *b = getname(U(reused_path));
	KTEST_EXPECT(t, !IS_ERR(a) && !IS_ERR(b) && a != b);
	putname(a);
	putname(b);

	if (!client_open(t, &c))
		return;
	d = key_rule_begin(t, &c, "kr", 0, &size);
	KTEST_ASSERT(t, d);
	bool got = audited_call(&c, 5, call_names_twice, &ret);
	key_rule_end(t, &c, d, size);
	KTEST_ASSERT(t, got);
	KTEST_EXPECT_EQ(t, ret, 0);
	// The reused name and the other pointer's (a kernel name is named by the look-up it is
	// given to).
	KTEST_EXPECT_MSG(t, records_with("type=1300 ", " items=2 ") == 1, "%s", records);
	KTEST_EXPECT_EQ(t, records_with("type=1302 ", "name=\"/reused\""), 2);
	client_close(&c);
}

// The special record of an IPC or message-queue call: what the object or queue call was given.
static int ipc_mqd, ipc_msqid;
static struct mq_attr ipc_attr = { 0, 4, 64, 0, {} };
static struct mq_attr ipc_nonblock = { O_NONBLOCK, 0, 0, 0, {} };
static long call_mq_open(void)
{
	return ipc_mqd = (int)sys_mq_open(U("ktest-audit-mq"), O_CREAT | O_RDWR, 0600, ktest_user_ptr(&ipc_attr));
}
static long call_mq_send(void) { return sys_mq_timedsend(ipc_mqd, U("x"), 1, 3, NULL); }
static long call_mq_notify(void) { return sys_mq_notify(ipc_mqd, NULL); }
static long call_mq_setattr(void) { return sys_mq_getsetattr(ipc_mqd, ktest_user_ptr(&ipc_nonblock), NULL); }
static long call_msgget(void) { return ipc_msqid = (int)sys_ipc(MSGGET, 0x4b7a, IPC_CREAT | 0600, 0, NULL, 0); }
static long call_msg_stat(void)
{
	static struct msqid64_ds ds;
	return sys_ipc(MSGCTL, ipc_msqid, IPC_STAT | IPC_64, 0, ktest_user_ptr(&ds), 0);
}
static long call_msg_set(void)
{
	static struct msqid64_ds ds;
	ds.msg_perm.mode = 0640;
	ds.msg_qbytes = 1000;
	return sys_ipc(MSGCTL, ipc_msqid, IPC_SET | IPC_64, 0, ktest_user_ptr(&ds), 0);
}

static void ipc_records(struct ktest *t)
{
	static const struct {
		const char *what;
		long (*call)(void);
		const char *records[2];
	} cases[] = {
		{ "mq_open", call_mq_open,
		  { "type=1312 ", "oflag=0x42 mode=0600 mq_flags=0x0 mq_maxmsg=4 mq_msgsize=64 mq_curmsgs=0" } },
		{ "mq_timedsend", call_mq_send,
		  { "type=1313 ", "msg_len=1 msg_prio=3 abs_timeout_sec=0 abs_timeout_nsec=0" } },
		{ "mq_notify", call_mq_notify, { "type=1314 ", "sigev_signo=0" } },
		{ "mq_getsetattr", call_mq_setattr,
		  { "type=1315 ", "mq_flags=0x800 mq_maxmsg=0 mq_msgsize=0 mq_curmsgs=0 " } },
		{ "msgget", call_msgget, {} },
		{ "msgctl stat", call_msg_stat, { "type=1303 ", "ouid=0 ogid=0 mode=0600" } },
		{ "msgctl set", call_msg_set, { "type=1311 ", "qbytes=3e8 ouid=0 ogid=0 mode=0640" } },
	};
	struct rule_case calls = { "calls", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 1, AUDIT_FILTERKEY, 0,
				   AUDIT_EQUAL, "ki", 0 };
	struct audit_rule_data *d;
	size_t size;
	struct client c;

	if (!client_open(t, &c))
		return;
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0x3ffffff0), 0);
	d = rule_build(calls, &size);
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d, size), 0);
	KTEST_ASSERT(t, give_context());
	for (const auto &k : cases) {
		long ret;
		// Call 5 is one the rule names; the record's data come from what the call collected.
		KTEST_ASSERT(t, audited_call(&c, 5, k.call, &ret));
		KTEST_EXPECT_MSG(t, ret >= 0, "%s: %ld", k.what, ret);
		KTEST_EXPECT_MSG(t, records_with("type=1300 ") == 1, "%s: no call record", k.what);
		if (k.records[0])
			KTEST_EXPECT_MSG(t, records_with(k.records[0], k.records[1]) == 1, "%s: %s", k.what,
					 k.records[1]);
	}
	// The set command's object record shows the object as it was.
	KTEST_EXPECT_EQ(t, records_with("type=1303 ", "ouid=0 ogid=0 mode=0600"), 1);
	drop_context();
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d, size), 0);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	sys_ipc(MSGCTL, ipc_msqid, IPC_RMID, 0, NULL, 0);
	sys_close((unsigned int)ipc_mqd);
	sys_mq_unlink(U("ktest-audit-mq"));
	kfree(d);
	client_close(&c);
}

// A call through the socket multiplexer records the call's argument words, as many as the call
// takes, whether or not the call then succeeds: here every one fails on a closed descriptor.
// The datagram calls fetch their words apart from the others, so both kinds are asked.
static unsigned long sc_words[6];
static int sc_call;
static char sc_buf[5];
static long call_socketcall(void) { return sys_socketcall(sc_call, ktest_user_ptr(sc_words)); }

static void socketcall_records(struct ktest *t)
{
	// The multiplexer's call numbers.
	enum { SC_SEND = 9, SC_RECV = 10, SC_SENDTO = 11, SC_RECVFROM = 12, SC_SHUTDOWN = 13 };
	static const struct {
		const char *what;
		int call;
		int nargs;
		bool buffer; // the second word is the data buffer
	} cases[] = {
		{ "send", SC_SEND, 4, true },
		{ "recv", SC_RECV, 4, true },
		{ "sendto", SC_SENDTO, 6, true },
		{ "recvfrom", SC_RECVFROM, 6, true },
		{ "shutdown", SC_SHUTDOWN, 2, false },
	};
	struct client c;
	struct audit_rule_data *d;
	size_t size;

	if (!client_open(t, &c))
		return;
	d = key_rule_begin(t, &c, "ks", 0, &size);
	KTEST_ASSERT(t, d);
	for (const auto &k : cases) {
		char want[160];
		int n;
		long ret;

		// Distinct words, the descriptor first (none is open at ~0), the unused ones marked
		// too: a record with a word out of place, or one too many, differs.
		sc_call = k.call;
		sc_words[0] = ~0UL;
		sc_words[1] = k.buffer ? (unsigned long)ktest_user_ptr(sc_buf) : 1;
		sc_words[2] = sizeof(sc_buf);
		sc_words[3] = MSG_DONTWAIT;
		sc_words[4] = 0;
		sc_words[5] = 0;
		for (int i = k.nargs; i < 6; i++)
			sc_words[i] = 0x5a5a0000UL + (unsigned long)i;
		KTEST_ASSERT(t, audited_call(&c, 5, call_socketcall, &ret));
		KTEST_EXPECT_MSG(t, ret == -EBADF, "%s: %ld", k.what, ret);
		n = snprintf(want, sizeof(want), "nargs=%d", k.nargs);
		for (int i = 0; i < k.nargs; i++)
			n += snprintf(want + n, sizeof(want) - (size_t)n, " a%d=%lx", i, sc_words[i]);
		KTEST_EXPECT_MSG(t, records_with("type=1304 ", want) == 1, "%s: %s in %s", k.what,
				 want, records);
		snprintf(want, sizeof(want), " a%d=", k.nargs);
		KTEST_EXPECT_MSG(t, records_with("type=1304 ", want) == 0, "%s: %s", k.what, records);
	}
	key_rule_end(t, &c, d, size);
	client_close(&c);
}

// Every signal target of a call is recorded: the later ones from their blocks of 16, newest
// block first, then the first target.
static long call_kill_many(void)
{
	for (int i = 0; i < 18; i++) {
		long ret = sys_kill(task_tgid_vnr(current), 0);
		if (ret)
			return ret;
	}
	return 0;
}

static void signal_targets(struct ktest *t)
{
	struct audit_rule_data *d;
	size_t size;
	struct client c;
	char want[48];
	long ret;

	if (!client_open(t, &c))
		return;
	// A rule on kill is what makes the signal code report its targets.
	d = key_rule_begin(t, &c, "ks", 37, &size);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, audited_call(&c, 37, call_kill_many, &ret));
	KTEST_EXPECT_EQ(t, ret, 0L);
	snprintf(want, sizeof(want), "opid=%d ", task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, records_with("type=1318 ", want), 18);
	KTEST_EXPECT_EQ(t, records_with("type=1300 "), 1);
	// The next call starts with no targets.
	KTEST_ASSERT(t, audited_call(&c, 37, call_msg_stat, &ret));
	KTEST_EXPECT_EQ(t, records_with("type=1318 "), 0);
	key_rule_end(t, &c, d, size);
	client_close(&c);
}

// A rule with a directory field and a key.
static struct audit_rule_data *tree_rule(const char *path, const char *key, size_t *size)
{
	struct audit_rule_data *d = watch_rule(path, key, size);

	if (d)
		d->fields[0] = AUDIT_DIR;
	return d;
}

static int marks_on(const char *path)
{
	struct path p;
	struct hlist_node *n;
	int count = 0;

	if (kern_path(path, 0, &p))
		return -1;
	spin_lock(&p.dentry->d_inode->i_lock);
	for (n = p.dentry->d_inode->i_fsnotify_marks.first; n; n = n->next)
		count++;
	spin_unlock(&p.dentry->d_inode->i_lock);
	path_put(&p);
	return count;
}

static long call_tree_create(void) { return ktest_make_file("/at/sub/f"); }
static long call_tree_unlink(void) { return sys_unlink(U("/at/sub/f")); }
static long call_outside(void) { return ktest_make_file("/at_out"); }
static long call_in_mount(void) { return ktest_make_file("/at/m/f"); }

// A tree rule records the calls on anything below its directory, mounts below it included, and no
// other; rules on one directory share its tag, which goes with the last of them; unmounting a
// mount below leaves the tree; removing the directory drops the rules with a report each.
static void tree_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		int major;
		long (*call)(void);
		bool recorded;
	} calls[] = {
		{ "create below", 8, call_tree_create, true },
		{ "outside", 8, call_outside, false },
		{ "unlink below", 10, call_tree_unlink, true },
		{ "create in a mount below", 8, call_in_mount, true },
	};
	struct audit_rule_data *d[2];
	size_t size[2];
	struct client c;

	if (!client_open(t, &c))
		return;
	KTEST_ASSERT(t, sys_mkdir(U("/at"), 0755) == 0 && sys_mkdir(U("/at/sub"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/at/m"), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("none"), ktest_user_str("/at/m"),
				  ktest_user_str("tmpfs"), 0, NULL) == 0);
	d[0] = tree_rule("/at", "kt0", &size[0]);
	d[1] = tree_rule("/at", "kt1", &size[1]);
	KTEST_ASSERT(t, d[0] && d[1]);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0x3ffffff0), 0);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[i], size[i]), 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 1);
	KTEST_EXPECT_EQ(t, marks_on("/at"), 1);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), 0);
	KTEST_EXPECT_EQ(t, marks_on("/at"), 1);

	KTEST_ASSERT(t, give_context());
	for (const auto &k : calls) {
		long ret;

		KTEST_ASSERT(t, audited_call(&c, k.major, k.call, &ret));
		KTEST_EXPECT_MSG(t, ret == 0, "%s: %ld", k.what, ret);
		KTEST_EXPECT_MSG(t, records_with("type=1300 ", "key=\"kt0\"") == (int)k.recorded,
				 "%s", k.what);
	}
	drop_context();
	KTEST_EXPECT_EQ(t, marks_on("/at/m"), 1);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str("/at/m"), 0), 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 1);
	KTEST_EXPECT_EQ(t, marks_on("/at"), 1);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/at/m")), 0);

	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, marks_on("/at"), 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 0);

	// The directory goes: so do its rules.
	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[1], size[1]), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/at/sub")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/at")), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, records_with("op=\"remove_rule\" dir=\"/at\" key=\"kt1\" list=4 res=1"), 1);
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_DEL_RULE, d[1], size[1]), -ENOENT);

	// A tree whose path no longer leads to its directory is dropped by a trim.
	KTEST_ASSERT(t, sys_mkdir(U("/at"), 0755) == 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_ADD_RULE, d[0], size[0]), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_TRIM, NULL, 0), 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 1);
	KTEST_EXPECT_EQ(t, sys_rename(U("/at"), U("/at_moved")), 0);
	KTEST_EXPECT_EQ(t, request(&c, AUDIT_TRIM, NULL, 0), 0);
	KTEST_EXPECT_EQ(t, audit_n_trees, 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, 0);
	KTEST_EXPECT_EQ(t, marks_on("/at_moved"), 0);

	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	sys_rmdir(U("/at_moved"));
	sys_unlink(U("/at_out"));
	kfree(d[0]);
	kfree(d[1]);
	client_close(&c);
}

// ---- terminal input ----

// The hexadecimal data of each collected terminal record of the description ("tty" or
// "ioctl=TIOCSTI"), its length in lens[]; the number of such records.
static int tty_records(const char *desc, int *lens, int max, char *first, size_t first_size)
{
	char want[32];
	int n = 0;

	snprintf(want, sizeof(want), "): %s pid=", desc);
	if (first_size)
		first[0] = 0;
	for (const char *line = records; *line;) {
		const char *end = strchr(line, '\n');
		size_t len = end ? (size_t)(end - line) : strlen(line);
		const char *data = strnstr(line, " data=", len);

		if (!strncmp(line, "type=1319 ", 10) && strnstr(line, want, len) && data) {
			data += 6;
			int dlen = (int)(line + len - data);
			if (n < max)
				lens[n] = dlen;
			if (n == 0 && first_size)
				snprintf(first, first_size, "%.*s", dlen, data);
			n++;
		}
		line += len + (end ? 1 : 0);
	}
	return n;
}

static int set_tty_auditing(struct client *c, u32 enabled, u32 log_passwd)
{
	struct audit_tty_status s = { enabled, log_passwd };

	return request(c, AUDIT_TTY_SET, &s, sizeof(s));
}

static int set_lflag(long fd, unsigned clear, unsigned set)
{
	struct termios tio;

	if (sys_ioctl((unsigned)fd, TCGETS, (unsigned long)ktest_user_ptr(&tio)))
		return -1;
	tio.c_lflag = (tio.c_lflag & ~clear) | set;
	tio.c_cc[VMIN] = 1;
	tio.c_cc[VTIME] = 0;
	return (int)sys_ioctl((unsigned)fd, TCSETS, (unsigned long)ktest_user_ptr(&tio));
}

// Writes n bytes into the terminal from the master side and reads them from the slave.
static long type_and_read(long m, long s, const char *text, size_t n)
{
	static char in[1024];
	size_t got = 0;

	while (got < n) {
		size_t chunk = min_t(size_t, n - got, 1000);
		long w = sys_write((unsigned)m, ktest_user_ptr((char *)text + got), chunk);
		size_t have = 0;

		if (w != (long)chunk)
			return -1;
		while (have < chunk) {
			// The bytes reach the slave through a work item: wait for them here, with a
			// bound, rather than in the read.
			int avail = 0, waits = 0;
			while (!sys_ioctl((unsigned)s, TIOCINQ, (unsigned long)ktest_user_ptr(&avail)) &&
			       avail <= 0 && waits++ < 2000)
				msleep(1);
			if (avail <= 0)
				return -2;
			long r = sys_read((unsigned)s, ktest_user_ptr(in), sizeof(in));
			if (r <= 0)
				return -1;
			have += (size_t)r;
		}
		got += have;
	}
	return (long)got;
}

// What a process reads from a terminal is recorded in hex per terminal: a canonical line when
// it is read, input read with echo off only when asked for, non-canonical input in records of
// 4096 bytes at most with the rest at the next flush, and a pushed byte in a record of its own
// after the pending input of the same terminal.
static void tty_input(struct ktest *t)
{
	KTEST_BIG(char, bulk, 5000);
	struct client c;
	char first[16], want[64];
	int lens[4], zero = 0;
	unsigned index = ~0u;
	long m, s;

	if (!client_open(t, &c))
		return;
	sys_unlink(U("/aud_ptmx"));
	sys_mkdir(U("/aud_pts"), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("devpts"), ktest_user_str("/aud_pts"),
				  ktest_user_str("devpts"), 0, NULL) == 0);
	KTEST_ASSERT(t, sys_mknod(U("/aud_ptmx"), S_IFCHR | 0600,
				  new_encode_dev(MKDEV(TTYAUX_MAJOR, 2))) == 0);
	m = sys_open(U("/aud_ptmx"), O_RDWR | O_NOCTTY, 0);
	KTEST_ASSERT(t, m >= 0);
	KTEST_ASSERT(t, sys_ioctl((unsigned)m, TIOCSPTLCK, (unsigned long)ktest_user_ptr(&zero)) == 0);
	KTEST_ASSERT(t, sys_ioctl((unsigned)m, TIOCGPTN, (unsigned long)ktest_user_ptr(&index)) == 0);
	snprintf(want, sizeof(want), "/aud_pts/%u", index);
	s = sys_open(U(want), O_RDWR | O_NOCTTY, 0);
	KTEST_ASSERT(t, s >= 0);
	snprintf(want, sizeof(want), " major=136 minor=%u comm=", index);

	KTEST_EXPECT_EQ(t, set_daemon(&c, task_tgid_vnr(current)), 0);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 1), 0);
	// Not yet audited: nothing is kept.
	KTEST_EXPECT_EQ(t, type_and_read(m, s, "no\n", 3), 3);
	KTEST_EXPECT(t, !current->signal->tty_audit_buf);
	KTEST_EXPECT_EQ(t, set_tty_auditing(&c, 1, 0), 0);

	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, type_and_read(m, s, "abc\n", 4), 4);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, sizeof(first)), 1);
	KTEST_EXPECT_EQ(t, strcmp(first, "6162630A"), 0);
	KTEST_EXPECT_EQ(t, records_with(want), 1);

	// Echo off: a password, unless the group keeps such input.
	KTEST_EXPECT_EQ(t, set_lflag(s, ECHO, 0), 0);
	KTEST_EXPECT_EQ(t, type_and_read(m, s, "pw\n", 3), 3);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, 0), 0);
	KTEST_EXPECT_EQ(t, set_tty_auditing(&c, 1, 1), 0);
	KTEST_EXPECT_EQ(t, type_and_read(m, s, "pw\n", 3), 3);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, sizeof(first)), 1);
	KTEST_EXPECT_EQ(t, strcmp(first, "70770A"), 0);
	KTEST_EXPECT_EQ(t, set_tty_auditing(&c, 1, 0), 0);

	// Non-canonical (without echo, which nobody reads here): a full buffer is written at once,
	// the rest when flushed.
	KTEST_EXPECT_EQ(t, set_lflag(s, ICANON, 0), 0);
	memset(bulk, 'z', sizeof(bulk));
	KTEST_EXPECT_EQ(t, type_and_read(m, s, bulk, sizeof(bulk)), (long)sizeof(bulk));
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, 0), 1);
	KTEST_EXPECT_EQ(t, lens[0], 2 * 4096);
	KTEST_EXPECT_EQ(t, tty_audit_push_current(), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, 0), 1);
	KTEST_EXPECT_EQ(t, lens[0], 2 * 904);

	// A pushed byte: the pending input first, then the byte.
	KTEST_EXPECT_EQ(t, type_and_read(m, s, "x", 1), 1);
	char q = 'q';
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)s, TIOCSTI, (unsigned long)ktest_user_ptr(&q)), 0);
	KTEST_ASSERT(t, collect(&c));
	KTEST_EXPECT_EQ(t, tty_records("tty", lens, 4, first, sizeof(first)), 1);
	KTEST_EXPECT_EQ(t, strcmp(first, "78"), 0);
	KTEST_EXPECT_EQ(t, tty_records("ioctl=TIOCSTI", lens, 4, first, sizeof(first)), 1);
	KTEST_EXPECT_EQ(t, strcmp(first, "71"), 0);
	KTEST_EXPECT(t, strstr(records, "): tty pid=") < strstr(records, "): ioctl=TIOCSTI pid="));

	// Off: the request to flush is refused.
	KTEST_EXPECT_EQ(t, set_tty_auditing(&c, 0, 0), 0);
	KTEST_EXPECT_EQ(t, tty_audit_push_current(), -EPERM);
	tty_audit_exit();
	KTEST_EXPECT(t, !current->signal->tty_audit_buf);
	KTEST_EXPECT_EQ(t, set_enabled(&c, 0), 0);
	KTEST_EXPECT_EQ(t, set_daemon(&c, 0), 0);
	ktest_close_now(s);
	ktest_close_now(m);
	flush_scheduled_work();
	sys_umount(ktest_user_str("/aud_pts"), 0);
	sys_rmdir(U("/aud_pts"));
	sys_unlink(U("/aud_ptmx"));
	client_close(&c);
}

KTEST_SUITE(audit,
	KTEST_CASE(escaping),
	KTEST_CASE(growth),
	KTEST_CASE(status_defaults),
	KTEST_CASE(refusals),
	KTEST_CASE(locked_settings),
	KTEST_CASE(feature_locks),
	KTEST_CASE(daemon_delivery),
	KTEST_CASE(kernel_log_fallback),
	KTEST_CASE(rule_refusals),
	KTEST_CASE(rule_lifecycle),
	KTEST_CASE(rule_filters),
	KTEST_CASE(rule_helpers),
	KTEST_CASE(rate_limit),
	KTEST_CASE(watch_follows_path),
	KTEST_CASE(watch_refusals_free),
	KTEST_CASE(call_names), KTEST_CASE(refused_links), KTEST_CASE(reused_names),
	KTEST_CASE(ipc_records), KTEST_CASE(socketcall_records), KTEST_CASE(signal_targets),
	KTEST_CASE(tree_rules),
	KTEST_CASE(tty_input));
