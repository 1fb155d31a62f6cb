// The quota layer on the fixture file system: owners, the netlink warning, the record cache and
// its statistics, limits with grace periods and the warnings they give, releases, ownership
// changes, administration and activation.
#include "quota_fixture.h"
#include <norvo/cred.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/namei.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/ktest_task.h>
#include <norvo/shrinker.h>
#include <norvo/timekeeping.h>
#include <norvo/uio.h>
#include <norvo/user_namespace.h>
#include <net/genetlink.h>
#include <net/netlink.h>

#define PROC "/proc"
#define KB 1024LL

static void owner_identifiers(struct ktest *t)
{
	struct kqid u5 = make_kqid(&init_user_ns, USRQUOTA, 5);
	static const struct {
		int ltype;
		qid_t lid;
		int rtype;
		qid_t rid;
		bool lt, eq;
	} cases[] = {
		{ USRQUOTA, 5, GRPQUOTA, 1, true, false },	// type orders first
		{ USRQUOTA, 5, USRQUOTA, 4294967294u, true, false }, // unsigned order
		{ USRQUOTA, 5, USRQUOTA, 4, false, false },
		{ GRPQUOTA, 7, GRPQUOTA, 7, false, true },
		{ PRJQUOTA, 0, GRPQUOTA, 9, false, false },
		{ USRQUOTA, 7, GRPQUOTA, 7, true, false },	// same number, other type
	};

	for (const auto &c : cases) {
		struct kqid l = make_kqid(&init_user_ns, (enum quota_type)c.ltype, c.lid);
		struct kqid r = make_kqid(&init_user_ns, (enum quota_type)c.rtype, c.rid);

		KTEST_EXPECT_MSG(t, qid_lt(l, r) == c.lt && qid_eq(l, r) == c.eq,
				 "(%d,%u) vs (%d,%u)", c.ltype, c.lid, c.rtype, c.rid);
	}
	for (int type = 0; type < MAXQUOTAS; type++) {
		KTEST_EXPECT(t, !qid_valid(make_kqid(&init_user_ns, (enum quota_type)type,
						     4294967295u)));
		KTEST_EXPECT(t, qid_valid(make_kqid(&init_user_ns, (enum quota_type)type, 0)));
	}
	KTEST_EXPECT_EQ(t, from_kqid(&init_user_ns, u5), 5);
}

// ---- a listener of the "events" group ----

struct qnl_msg {
	u32 len, seq, family;
	u8 cmd, version;
	u32 qtype, warning, major, minor;
	u64 excess, caused;
	int nattrs;
	u16 attr_len[8];
};

static struct socket *qnl_open(struct ktest *t)
{
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, 0 };
	struct socket *sock = nullptr;
	u32 family, group;

	quota_nl_ids(&family, &group);
	if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock))
		return nullptr;
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&addr, sizeof(addr)), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
					     (char *)&group, sizeof(group)), 0);
	return sock;
}

// The next message waiting, decoded; false when none is.
static bool qnl_next(struct socket *sock, struct qnl_msg *m)
{
	static u8 in[256];
	struct msghdr msg = {};
	struct kvec v = { in, sizeof(in) };
	int got = kernel_recvmsg(sock, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);

	memset(m, 0, sizeof(*m));
	if (got < (int)(NLMSG_HDRLEN + GENL_HDRLEN))
		return false;
	struct nlmsghdr *nlh = (struct nlmsghdr *)in;
	struct genlmsghdr *g = (struct genlmsghdr *)nlmsg_data(nlh);
	m->len = nlh->nlmsg_len;
	m->seq = nlh->nlmsg_seq;
	m->family = nlh->nlmsg_type;
	m->cmd = g->cmd;
	m->version = g->version;
	u8 *p = (u8 *)g + GENL_HDRLEN, *end = in + nlh->nlmsg_len;
	while (p + NLA_HDRLEN <= end && m->nattrs < 8) {
		struct nlattr *a = (struct nlattr *)p;
		u64 v64 = 0;
		u32 v32 = 0;

		if (a->nla_len < NLA_HDRLEN)
			break;
		m->attr_len[m->nattrs++] = a->nla_len;
		memcpy(&v32, nla_data(a), 4);
		if (a->nla_len == NLA_HDRLEN + 8)
			memcpy(&v64, nla_data(a), 8);
		switch (a->nla_type) {
		case QUOTA_NL_A_QTYPE: m->qtype = v32; break;
		case QUOTA_NL_A_EXCESS_ID: m->excess = v64; break;
		case QUOTA_NL_A_WARNING: m->warning = v32; break;
		case QUOTA_NL_A_DEV_MAJOR: m->major = v32; break;
		case QUOTA_NL_A_DEV_MINOR: m->minor = v32; break;
		case QUOTA_NL_A_CAUSED_ID: m->caused = v64; break;
		}
		p += NLA_ALIGN(a->nla_len);
	}
	return true;
}

// The warning kinds waiting, in order, into kinds[] (at most n); their number.
static int qnl_kinds(struct socket *sock, u32 *kinds, int n)
{
	struct qnl_msg m;
	int got = 0;

	while (qnl_next(sock, &m))
		if (got < n)
			kinds[got++] = m.warning;
	return got;
}

// One message of 76 bytes: the headers and six attributes in order, the owner as the initial
// namespace sees it and the real user of the task that caused it.
static void warning_message_layout(struct ktest *t)
{
	struct socket *sock = qnl_open(t);
	struct cred *c = qfix_weak_creds(1000, 1000);
	struct qnl_msg m[2];
	u32 family, group;

	KTEST_ASSERT(t, sock && c);
	quota_nl_ids(&family, &group);
	KTEST_EXPECT_EQ(t, family, GENL_ID_VFS_DQUOT);
	const struct cred *old = override_creds(c);
	quota_send_warning(make_kqid(&init_user_ns, GRPQUOTA, 100), MKDEV(8, 17), QWARN_SPACE_SOFT);
	quota_send_warning(make_kqid(&init_user_ns, PRJQUOTA, 4000000000u), MKDEV(4095, 1048575),
			   QWARN_INODE_HARD_BELOW);
	revert_creds(old);
	put_cred(c);
	KTEST_ASSERT(t, qnl_next(sock, &m[0]) && qnl_next(sock, &m[1]));
	static const u16 lens[6] = { 8, 12, 8, 8, 8, 12 };
	KTEST_EXPECT_EQ(t, m[0].len, 76);
	KTEST_EXPECT(t, m[0].family == family && m[0].cmd == QUOTA_NL_C_WARNING &&
				m[0].version == 1);
	KTEST_EXPECT_EQ(t, m[0].nattrs, 6);
	KTEST_EXPECT_MEMEQ(t, m[0].attr_len, lens, sizeof(lens));
	KTEST_EXPECT(t, m[0].qtype == GRPQUOTA && m[0].excess == 100 &&
				m[0].warning == QWARN_SPACE_SOFT && m[0].major == 8 &&
				m[0].minor == 17 && m[0].caused == 1000);
	KTEST_EXPECT(t, m[1].qtype == PRJQUOTA && m[1].excess == 4000000000ull &&
				m[1].warning == QWARN_INODE_HARD_BELOW && m[1].major == 4095 &&
				m[1].minor == 1048575);
	KTEST_EXPECT_EQ(t, m[1].seq, m[0].seq + 1);
	KTEST_EXPECT(t, !qnl_next(sock, &m[0]));
	sock_release(sock);
}

// ---- the record cache ----

static long read_stat(const char *name)
{
	char path[64], buf[32];
	long v = -1;

	snprintf(path, sizeof(path), PROC "/sys/fs/quota/%s", name);
	if (ktest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return kstrtol(strim(buf), 10, &v) ? -1 : v;
}

static void statistics_files(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 mode;
	} files[] = {
		{ "lookups", 0444 }, { "drops", 0444 }, { "reads", 0444 },
		{ "writes", 0444 }, { "cache_hits", 0444 }, { "allocated_dquots", 0444 },
		{ "free_dquots", 0444 }, { "syncs", 0444 }, { "warnings", 0644 },
	};
	char path[64];

	KTEST_ASSERT(t, ktest_procfs_at(t, PROC));
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC "/sys/fs/quota") & 07777, 0555);
	for (const auto &f : files) {
		snprintf(path, sizeof(path), PROC "/sys/fs/quota/%s", f.name);
		KTEST_EXPECT_MSG(t, (ktest_mode_of(path) & 07777) == f.mode, "%s", f.name);
		KTEST_EXPECT_MSG(t, read_stat(f.name) >= 0, "%s", f.name);
	}
	// Nothing here counts format reads and writes.
	KTEST_EXPECT_EQ(t, read_stat("reads"), 0);
	KTEST_EXPECT_EQ(t, read_stat("writes"), 0);
	KTEST_EXPECT_EQ(t, read_stat("warnings"), 1);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC "/sys/fs/quota/warnings", "0\n", 2), 2);
	KTEST_EXPECT_EQ(t, flag_print_warnings, 0);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC "/sys/fs/quota/warnings", "1\n", 2), 2);
	KTEST_EXPECT_EQ(t, flag_print_warnings, 1);
	// The counters are read only.
	KTEST_EXPECT_LT(t, ktest_write_file(PROC "/sys/fs/quota/lookups", "5\n", 2), 0);
}

// The same owner twice is one record; parked at count 0 it is found again without a read.
static void cache_lookups_and_reuse(struct ktest *t)
{
	struct qfix f;

	KTEST_ASSERT(t, ktest_procfs_at(t, PROC));
	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	struct kqid q = make_kqid(&init_user_ns, USRQUOTA, 500);
	long lookups = read_stat("lookups"), hits = read_stat("cache_hits");
	long alloc = read_stat("allocated_dquots"), drops = read_stat("drops");

	struct dquot *a = dqget(f.sb, q), *b = dqget(f.sb, q);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT_EQ(t, atomic_read(&a->dq_count), 2);
	KTEST_EXPECT_EQ(t, read_stat("lookups"), lookups + 2);
	KTEST_EXPECT_EQ(t, read_stat("cache_hits"), hits + 1);
	KTEST_EXPECT_EQ(t, read_stat("allocated_dquots"), alloc + 1);
	KTEST_EXPECT_EQ(t, f.fs->reads, 1);
	long free_before = read_stat("free_dquots");
	dqput(b);
	dqput(a);
	KTEST_EXPECT_EQ(t, read_stat("drops"), drops + 2);
	KTEST_EXPECT_EQ(t, atomic_read(&a->dq_count), 0);
	KTEST_EXPECT_EQ(t, read_stat("free_dquots"), free_before + 1);
	// The last put released it in the file.
	KTEST_EXPECT_EQ(t, f.fs->releases, 1);
	KTEST_EXPECT(t, !test_bit(DQ_ACQUIRED_B, &a->dq_flags));

	b = dqget(f.sb, q);
	KTEST_EXPECT(t, b == a);
	KTEST_EXPECT_EQ(t, f.fs->reads, 1);
	KTEST_EXPECT(t, test_bit(DQ_FETCHED_B, &b->dq_flags) && test_bit(DQ_ACQUIRED_B, &b->dq_flags));
	KTEST_EXPECT_EQ(t, read_stat("free_dquots"), free_before);
	KTEST_EXPECT_EQ(t, read_stat("cache_hits"), hits + 2);
	dqput(b);

	// Under memory pressure parked records go, the most recently released first. The shrinker
	// reads the free count without summing the CPUs' parts: enough records for this CPU's part
	// to reach the shared count.
	cpumask_t saved;
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	static struct dquot *many[64];
	for (unsigned int i = 0; i < ARRAY_SIZE(many); i++)
		many[i] = dqget(f.sb, make_kqid(&init_user_ns, USRQUOTA, 600 + i));
	for (unsigned int i = 0; i < ARRAY_SIZE(many); i++)
		dqput(many[i]);
	b = dqget(f.sb, q);
	dqput(b);
	KTEST_EXPECT_EQ(t, read_stat("free_dquots"), free_before + 65);
	drop_slab();
	ktest_unpin(&saved);
	long freed = free_before + 65 - read_stat("free_dquots");
	KTEST_EXPECT_GE(t, freed, 32);
	KTEST_EXPECT_EQ(t, read_stat("allocated_dquots"), alloc + 65 - freed);
	int reads = f.fs->reads;
	b = dqget(f.sb, q);
	KTEST_EXPECT_EQ(t, f.fs->reads, reads + 1);
	dqput(b);

	// Quota off forgets the rest; a lookup then finds nothing.
	KTEST_EXPECT_EQ(t, dquot_quota_off(f.sb, USRQUOTA), 0);
	KTEST_EXPECT(t, dqget(f.sb, q) == nullptr);
	KTEST_EXPECT_EQ(t, read_stat("allocated_dquots"), alloc);
	qfix_umount(t, &f);
}

// A record that cannot be written on its last put says so once and is put anyway.
static void last_put_write_failure(struct ktest *t)
{
	struct qfix f;
	struct ktest_log log;
	char want[160];

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	struct dquot *d = dqget(f.sb, make_kqid(&init_user_ns, USRQUOTA, 501));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, dquot_mark_dquot_dirty(d), 0);
	KTEST_EXPECT_EQ(t, dquot_mark_dquot_dirty(d), 1);
	KTEST_EXPECT(t, !list_empty(&f.sb->s_dquot.info[USRQUOTA].dqi_dirty_list));
	f.fs->fail_commit = -EIO;
	snprintf(want, sizeof(want),
		 "Quota error (device %s): dqput: Can't write quota structure (error -5). Quota may get out of sync!",
		 f.sb->s_id);
	ktest_log_start(&log);
	dqput(d);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&d->dq_count), 0);
	KTEST_EXPECT(t, !test_bit(DQ_DIRTY_B, &d->dq_flags));
	KTEST_EXPECT(t, list_empty(&f.sb->s_dquot.info[USRQUOTA].dqi_dirty_list));
	f.fs->fail_commit = 0;
	// A record whose read fails is no record.
	f.fs->fail_read = -EIO;
	KTEST_EXPECT(t, dqget(f.sb, make_kqid(&init_user_ns, USRQUOTA, 502)) == nullptr);
	f.fs->fail_read = 0;
	qfix_umount(t, &f);
}

// ---- limits ----

// A soft limit of 100 KiB with no hard limit: crossing it warns and starts the grace period;
// once that is over charges fail, warning once until space is freed; a preallocation is refused
// silently; falling back to the soft limit reports it and stops the grace period.
static void space_soft_limit_and_grace(struct ktest *t)
{
	struct qfix f;
	struct socket *sock = qnl_open(t);
	struct cred *c = qfix_weak_creds(1000, 1000);
	u32 kinds[8];
	struct mem_dqblk dq;

	KTEST_ASSERT(t, sock && c);
	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1000, 100 * KB, 0, 0, 0) == 0);
	struct inode *inode = qfix_inode(&f, 1000, 1000);
	KTEST_ASSERT(t, inode);
	qnl_kinds(sock, kinds, 8);
	const struct cred *old = override_creds(c);

	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 100 * KB, QSPACE_WARN), 0);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 0);
	// A preallocation over the soft limit with no grace period running is refused quietly.
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, 0), -EDQUOT);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 0);
	unsigned long now = get_seconds();
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 10, QSPACE_WARN), 0);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_SPACE_SOFT);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1000, &dq));
	KTEST_EXPECT_EQ(t, dq.dqb_curspace, 100 * KB + 10);
	KTEST_EXPECT(t, dq.dqb_btime >= (time_t)(now + QFIX_GRACE) &&
				dq.dqb_btime <= (time_t)(get_seconds() + QFIX_GRACE));
	KTEST_EXPECT_EQ(t, inode_get_bytes(inode), 100 * KB + 10);
	// Within the grace period more is allowed, without another warning.
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, QSPACE_WARN), 0);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 0);

	// The grace period ends.
	struct qc_dqblk di = {};
	di.d_fieldmask = QCF_SPACE_TIMER;
	di.d_spc_timer = (s64)get_seconds() - 1;
	revert_creds(old);
	KTEST_EXPECT_EQ(t, dquot_set_dqblk(f.sb, make_kqid(&init_user_ns, USRQUOTA, 1000), &di), 0);
	old = override_creds(c);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, QSPACE_WARN), -EDQUOT);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, QSPACE_WARN), -EDQUOT);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_SPACE_GRACE_OVER);
	// Freeing some space (still above the limit) lets the next refusal warn again.
	__dquot_free_space(inode, 2, 0);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 0);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, QSPACE_WARN), -EDQUOT);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_SPACE_GRACE_OVER);
	// The refusals charged nothing.
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1000, &dq));
	KTEST_EXPECT_EQ(t, dq.dqb_curspace, 100 * KB + 9);
	KTEST_EXPECT_NE(t, dq.dqb_btime, 0);

	// Back to exactly the limit: reported over netlink only, grace period stopped.
	__dquot_free_space(inode, 9, 0);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_SPACE_SOFT_BELOW);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1000, &dq));
	KTEST_EXPECT(t, dq.dqb_curspace == 100 * KB && dq.dqb_btime == 0);
	// With the terminal messages off the netlink ones still go.
	flag_print_warnings = 0;
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1, QSPACE_WARN), 0);
	flag_print_warnings = 1;
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_SPACE_SOFT);
	__dquot_free_space(inode, 1, 0);
	qnl_kinds(sock, kinds, 8);
	revert_creds(old);
	put_cred(c);
	iput(inode);
	qfix_umount(t, &f);
	sock_release(sock);
}

// Inode hard limit 2: the third inode is refused for a plain user and allowed for a task with
// the resource capability; freeing from the limit reports the return below it.
static void inode_hard_limit_and_privilege(struct ktest *t)
{
	struct qfix f;
	struct socket *sock = qnl_open(t);
	struct cred *c = qfix_weak_creds(1001, 1001);
	u32 kinds[8];
	struct mem_dqblk dq;

	KTEST_ASSERT(t, sock && c);
	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1001, 0, 0, 0, 2) == 0);
	struct inode *inode = qfix_inode(&f, 1001, 1001);
	KTEST_ASSERT(t, inode);
	qnl_kinds(sock, kinds, 8);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), -EDQUOT);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), -EDQUOT);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_INODE_HARD);
	// This task has every capability.
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1001, &dq));
	KTEST_EXPECT_EQ(t, dq.dqb_curinodes, 3);
	dquot_free_inode(inode);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 0); // 3 -> 2: still at the hard limit
	dquot_free_inode(inode);
	KTEST_EXPECT_EQ(t, qnl_kinds(sock, kinds, 8), 1);
	KTEST_EXPECT_EQ(t, kinds[0], QWARN_INODE_HARD_BELOW);
	// Limits off: usage is still counted, nothing refused.
	KTEST_EXPECT_EQ(t, dquot_disable(f.sb, USRQUOTA, DQUOT_LIMITS_ENABLED), 0);
	old = override_creds(c);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	revert_creds(old);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1001, &dq));
	KTEST_EXPECT_EQ(t, dq.dqb_curinodes, 4);
	KTEST_EXPECT_EQ(t, dquot_enable(inode, USRQUOTA, QFMT_VFS_V0, DQUOT_LIMITS_ENABLED), 0);
	KTEST_EXPECT_EQ(t, dquot_enable(inode, USRQUOTA, QFMT_VFS_V0, DQUOT_LIMITS_ENABLED), -EBUSY);
	put_cred(c);
	iput(inode);
	qfix_umount(t, &f);
	sock_release(sock);
}

// Root squash exists only in the old format, and there it makes the privileged obey limits.
static void root_squash_only_on_old_format(struct ktest *t)
{
	static const struct {
		int fmt;
		int want_set;
		int want_alloc; // of a privileged task over the hard limit
	} cases[] = {
		{ QFMT_VFS_V0, -EINVAL, 0 },
		{ QFMT_VFS_OLD, 0, -EDQUOT },
	};

	for (const auto &cs : cases) {
		struct qfix f;
		struct qc_info ii = {};
		struct qc_state st;

		KTEST_ASSERT(t, qfix_mount(t, &f));
		KTEST_ASSERT(t, qfix_quota_on(&f, GRPQUOTA, cs.fmt) == 0);
		ii.i_fieldmask = QCF_FLAGS;
		ii.i_flags = QCS_ROOT_SQUASH;
		KTEST_EXPECT_EQ(t, dquot_set_dqinfo(f.sb, GRPQUOTA, &ii), cs.want_set);
		KTEST_EXPECT_EQ(t, dquot_get_state(f.sb, &st), 0);
		KTEST_EXPECT_EQ(t, !!(st.s_state[GRPQUOTA].flags & QCS_ROOT_SQUASH), cs.want_set == 0);
		KTEST_ASSERT(t, qfix_set_limits(&f, GRPQUOTA, 0, 0, 4 * KB, 0, 0) == 0);
		struct inode *inode = qfix_inode(&f, 0, 0);
		KTEST_ASSERT(t, inode);
		KTEST_EXPECT_MSG(t, __dquot_alloc_space(inode, 8 * KB, QSPACE_WARN) == cs.want_alloc,
				 "format %d", cs.fmt);
		iput(inode);
		qfix_umount(t, &f);
	}
}

static void release_below_zero(struct ktest *t)
{
	static const struct {
		bool negative_ok;
		qsize_t want;
	} cases[] = {
		{ false, 0 },
		{ true, -3 * KB },
	};

	for (const auto &cs : cases) {
		struct qfix f;
		struct mem_dqblk dq;

		KTEST_ASSERT(t, qfix_mount(t, &f));
		KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
		if (cs.negative_ok)
			f.sb->s_dquot.flags |= DQOPT_NEGATIVE_OK;
		struct inode *inode = qfix_inode(&f, 1004, 1004);
		KTEST_ASSERT(t, inode);
		KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 1 * KB, QSPACE_WARN), 0);
		// Record the inode as holding more than its owner's record shows.
		inode_add_bytes(inode, 3 * KB);
		__dquot_free_space(inode, 4 * KB, 0);
		KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1004, &dq));
		KTEST_EXPECT_MSG(t, dq.dqb_curspace == cs.want, "negative_ok %d: %lld", cs.negative_ok,
				 dq.dqb_curspace);
		iput(inode);
		f.sb->s_dquot.flags &= ~DQOPT_NEGATIVE_OK;
		qfix_umount(t, &f);
	}
}

// Reserved bytes (delayed allocation) count against limits, turn into used bytes when claimed,
// and move back when reclaimed.
static void reservations(struct ktest *t)
{
	struct qfix f;
	struct mem_dqblk dq;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1005, 0, 8 * KB, 0, 0) == 0);
	struct cred *c = qfix_weak_creds(1005, 1005);
	struct inode *inode = qfix_inode(&f, 1005, 1005);
	KTEST_ASSERT(t, c && inode);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 6 * KB, QSPACE_WARN | QSPACE_RESERVE), 0);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 4 * KB, QSPACE_WARN), -EDQUOT);
	KTEST_EXPECT_EQ(t, inode_get_rsv_space(inode), 6 * KB);
	KTEST_EXPECT_EQ(t, dquot_claim_space_nodirty(inode, 4 * KB), 0);
	dquot_reclaim_space_nodirty(inode, 1 * KB);
	revert_creds(old);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1005, &dq));
	KTEST_EXPECT(t, dq.dqb_curspace == 3 * KB && dq.dqb_rsvspace == 3 * KB);
	KTEST_EXPECT(t, inode_get_bytes(inode) == 3 * KB && inode_get_rsv_space(inode) == 3 * KB);
	struct qc_dqblk di;
	KTEST_EXPECT_EQ(t, dquot_get_dqblk(f.sb, make_kqid(&init_user_ns, USRQUOTA, 1005), &di), 0);
	KTEST_EXPECT_EQ(t, di.d_space, 6 * KB);
	__dquot_free_space(inode, 3 * KB, QSPACE_RESERVE);
	KTEST_EXPECT_EQ(t, inode_get_rsv_space(inode), 0);
	put_cred(c);
	iput(inode);
	qfix_umount(t, &f);
}

// A chown that would put the new owner over its inode limit changes nothing; one within it
// moves the inode's usage and its record.
static void ownership_change(struct ktest *t)
{
	struct qfix f;
	struct mem_dqblk from, to;
	struct cred *c = qfix_weak_creds(0, 0);

	KTEST_ASSERT(t, c);
	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1003, 0, 0, 0, 1) == 0);
	struct inode *held = qfix_inode(&f, 1003, 0), *inode = qfix_inode(&f, 1002, 0);
	KTEST_ASSERT(t, held && inode);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(held), 0);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 4 * KB, QSPACE_WARN), 0);

	struct iattr ia = {};
	ia.ia_valid = ATTR_UID;
	ia.ia_uid = make_kuid(&init_user_ns, 1003);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, dquot_transfer(inode, &ia), -EDQUOT);
	revert_creds(old);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1002, &from) && qfix_get(&f, USRQUOTA, 1003, &to));
	KTEST_EXPECT(t, from.dqb_curinodes == 1 && from.dqb_curspace == 4 * KB);
	KTEST_EXPECT(t, to.dqb_curinodes == 1 && to.dqb_curspace == 0);

	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1003, 0, 0, 0, 2) == 0);
	old = override_creds(c);
	KTEST_EXPECT_EQ(t, dquot_transfer(inode, &ia), 0);
	revert_creds(old);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1002, &from) && qfix_get(&f, USRQUOTA, 1003, &to));
	KTEST_EXPECT(t, from.dqb_curinodes == 0 && from.dqb_curspace == 0);
	KTEST_EXPECT(t, to.dqb_curinodes == 2 && to.dqb_curspace == 4 * KB);
	struct dquot **dq = f.sb->s_op->get_dquots(inode);
	KTEST_EXPECT_EQ(t, from_kqid(&init_user_ns, dq[USRQUOTA]->dq_id), 1003);
	put_cred(c);
	iput(held);
	iput(inode);
	qfix_umount(t, &f);
}

static void noquota_inode_never_charged(struct ktest *t)
{
	struct qfix f;
	struct mem_dqblk dq;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 1006, 1, 1, 1, 1) == 0);
	struct cred *c = qfix_weak_creds(1006, 1006);
	struct inode *inode = qfix_inode(&f, 1006, 1006);
	KTEST_ASSERT(t, c && inode);
	dquot_drop(inode);
	inode->i_flags |= S_NOQUOTA;
	dquot_initialize(inode);
	KTEST_EXPECT(t, f.sb->s_op->get_dquots(inode)[USRQUOTA] == nullptr);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 64 * KB, QSPACE_WARN), 0);
	KTEST_EXPECT_EQ(t, dquot_alloc_inode(inode), 0);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, inode_get_bytes(inode), 64 * KB);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1006, &dq));
	KTEST_EXPECT(t, dq.dqb_curspace == 0 && dq.dqb_curinodes == 0);
	put_cred(c);
	iput(inode);
	qfix_umount(t, &f);
}

// Setting values: grace periods follow the soft limit, fields outside the generic set and
// limits beyond the format are refused, and the info calls check their masks.
static void administration(struct ktest *t)
{
	struct qfix f;
	struct mem_dqblk dq;
	struct kqid q = make_kqid(&init_user_ns, USRQUOTA, 1007);
	struct qc_dqblk di = {};
	struct qc_info ii = {};

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	di.d_fieldmask = QCF_SPACE_USED;
	di.d_space = 10 * KB;
	KTEST_EXPECT_EQ(t, dquot_set_dqblk(f.sb, q, &di), 0);
	// At or below the usage: the grace period starts at once.
	unsigned long now = get_seconds();
	KTEST_EXPECT_EQ(t, qfix_set_limits(&f, USRQUOTA, 1007, 10 * KB, 0, 0, 0), 0);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1007, &dq));
	KTEST_EXPECT(t, dq.dqb_btime >= (time_t)(now + QFIX_GRACE));
	// Unless the same call sets the timer.
	di.d_fieldmask = QCF_SPACE_SOFT | QCF_SPACE_TIMER;
	di.d_spc_softlimit = 5 * KB;
	di.d_spc_timer = 12345;
	KTEST_EXPECT_EQ(t, dquot_set_dqblk(f.sb, q, &di), 0);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 1007, &dq));
	KTEST_EXPECT_EQ(t, dq.dqb_btime, 12345);
	struct dquot *d = dqget(f.sb, q);
	KTEST_ASSERT(t, d);
	set_bit(DQ_SPACE_WARNED_B, &d->dq_flags);
	KTEST_EXPECT(t, !test_bit(DQ_NO_LIMITS_B, &d->dq_flags));
	// Soft limit 0: no grace period, no warned state, no limits at all.
	KTEST_EXPECT_EQ(t, qfix_set_limits(&f, USRQUOTA, 1007, 0, 0, 0, 0), 0);
	KTEST_EXPECT(t, d->dq_dqb.dqb_btime == 0 && !test_bit(DQ_SPACE_WARNED_B, &d->dq_flags));
	KTEST_EXPECT(t, test_bit(DQ_NO_LIMITS_B, &d->dq_flags));
	KTEST_EXPECT(t, test_bit(DQ_SET_BASE_B + QIF_BLIMITS_B, &d->dq_flags) &&
				test_bit(DQ_SET_BASE_B + QIF_SPACE_B, &d->dq_flags));
	dqput(d);

	static const struct {
		int mask;
		u64 value;
		int want;
	} sets[] = {
		{ QCF_RT_SOFT, 0, -EINVAL },
		{ QCF_SPACE_WARNS, 0, -EINVAL },
		{ QCF_SPACE_HARD, QFIX_MAX_SPC, 0 },
		{ QCF_SPACE_HARD, QFIX_MAX_SPC + 1, -ERANGE },
		{ QCF_INODE_SOFT, QFIX_MAX_INO + 1, -ERANGE },
		{ QCF_INODE_SOFT, QFIX_MAX_INO, 0 },
	};
	for (const auto &s : sets) {
		memset(&di, 0, sizeof(di));
		di.d_fieldmask = s.mask;
		di.d_spc_hardlimit = di.d_ino_softlimit = s.value;
		KTEST_EXPECT_MSG(t, dquot_set_dqblk(f.sb, q, &di) == s.want, "mask %#x", s.mask);
	}
	// The type must be on.
	KTEST_EXPECT_EQ(t, dquot_set_dqblk(f.sb, make_kqid(&init_user_ns, GRPQUOTA, 1), &di), -ESRCH);
	KTEST_EXPECT_EQ(t, dquot_get_dqblk(f.sb, make_kqid(&init_user_ns, GRPQUOTA, 1), &di), -ESRCH);

	static const struct {
		int type;
		int mask;
		int want;
	} infos[] = {
		{ USRQUOTA, QCF_INODE_WARNS, -EINVAL },
		{ USRQUOTA, QCF_RT_TIMER, -EINVAL },
		{ GRPQUOTA, QCF_SPACE_TIMER, -ESRCH },
		{ USRQUOTA, QCF_SPACE_TIMER | QCF_INODE_TIMER, 0 },
	};
	for (const auto &i : infos) {
		ii.i_fieldmask = i.mask;
		ii.i_spc_timelimit = 60;
		ii.i_ino_timelimit = 120;
		KTEST_EXPECT_MSG(t, dquot_set_dqinfo(f.sb, i.type, &ii) == i.want, "mask %#x", i.mask);
	}
	struct qc_state st;
	KTEST_EXPECT_EQ(t, dquot_get_state(f.sb, &st), 0);
	KTEST_EXPECT_EQ(t, st.s_state[USRQUOTA].flags, QCS_ACCOUNTING | QCS_ENFORCED);
	KTEST_EXPECT(t, st.s_state[USRQUOTA].spc_timelimit == 60 &&
				st.s_state[USRQUOTA].ino_timelimit == 120 &&
				st.s_state[USRQUOTA].nextents == 1);
	KTEST_EXPECT_EQ(t, st.s_state[GRPQUOTA].flags, 0);
	// The info was written at once.
	KTEST_EXPECT(t, f.fs->info_writes > 0 &&
				!test_bit(DQF_INFO_DIRTY_B, &f.sb->s_dquot.info[USRQUOTA].dqi_flags));
	qfix_umount(t, &f);
}

// Turning on and off: the refusals, the quota file's flags while it is one, suspension.
static void activation(struct ktest *t)
{
	struct qfix f;
	struct path path;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_EXPECT_EQ(t, qfix_quota_on(&f, USRQUOTA, 3), -ESRCH);
	KTEST_EXPECT_EQ(t, kern_path(f.dir, LOOKUP_FOLLOW, &path), 0);
	KTEST_EXPECT_EQ(t, dquot_quota_on(f.sb, USRQUOTA, QFMT_VFS_V0, &path), -EACCES);
	path_put(&path);
	KTEST_EXPECT_EQ(t, kern_path(f.dev_path, LOOKUP_FOLLOW, &path), 0);
	KTEST_EXPECT_EQ(t, dquot_quota_on(f.sb, USRQUOTA, QFMT_VFS_V0, &path), -EXDEV);
	path_put(&path);
	KTEST_EXPECT(t, !sb_any_quota_loaded(f.sb));

	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_EXPECT_EQ(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0), -EBUSY);
	struct inode *qi = f.sb->s_dquot.files[USRQUOTA];
	KTEST_ASSERT(t, qi);
	KTEST_EXPECT_EQ(t, qi->i_flags & (S_NOQUOTA | S_IMMUTABLE | S_NOATIME),
			S_NOQUOTA | S_IMMUTABLE | S_NOATIME);
	// Usage off while limits stay on is no state.
	KTEST_EXPECT_EQ(t, dquot_disable(f.sb, USRQUOTA, DQUOT_USAGE_ENABLED), -EINVAL);
	KTEST_EXPECT_EQ(t, dquot_disable(f.sb, USRQUOTA, DQUOT_SUSPENDED | DQUOT_USAGE_ENABLED),
			-EINVAL);
	ihold(qi);
	KTEST_EXPECT_EQ(t, dquot_quota_off(f.sb, USRQUOTA), 0);
	KTEST_EXPECT_EQ(t, qi->i_flags & (S_NOQUOTA | S_IMMUTABLE | S_NOATIME), 0);
	KTEST_EXPECT(t, f.sb->s_dquot.files[USRQUOTA] == nullptr);
	iput(qi);

	// A suspended type keeps its file and comes back as it was.
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	KTEST_EXPECT_EQ(t, dquot_disable(f.sb, USRQUOTA, DQUOT_SUSPENDED), 0);
	KTEST_EXPECT(t, sb_has_quota_suspended(f.sb, USRQUOTA) && !sb_has_quota_active(f.sb, USRQUOTA));
	KTEST_EXPECT(t, f.sb->s_dquot.files[USRQUOTA] != nullptr);
	KTEST_EXPECT(t, dqget(f.sb, make_kqid(&init_user_ns, USRQUOTA, 1)) == nullptr);
	down_read(&f.sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_resume(f.sb, -1), 0);
	up_read(&f.sb->s_umount);
	KTEST_EXPECT(t, sb_has_quota_active(f.sb, USRQUOTA) &&
				sb_has_quota_limits_enabled(f.sb, USRQUOTA));
	KTEST_EXPECT_EQ(t, dquot_quota_off(f.sb, USRQUOTA), 0);

	// Quota files the file system keeps itself: enforcement goes on and off alone, and a
	// file that is gone cannot be kept suspended.
	f.sb->s_dquot.flags |= DQOPT_SYSFILE;
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	struct qc_state st;
	KTEST_EXPECT_EQ(t, dquot_get_state(f.sb, &st), 0);
	KTEST_EXPECT_EQ(t, st.s_state[USRQUOTA].flags, QCS_ACCOUNTING | QCS_ENFORCED | QCS_SYSFILE);
	static const struct {
		bool enable;
		unsigned int flags;
		int want;
		bool limits_after;
	} xq[] = {
		{ false, XQ_USER_ACCT | XQ_USER_ENFD, -EOPNOTSUPP, true },
		{ false, XQ_USER_ENFD, 0, false },
		{ false, XQ_USER_ENFD, -EEXIST, false },
		{ true, XQ_USER_ACCT, -EINVAL, false },
		{ true, XQ_GROUP_ENFD, -EINVAL, false }, // no group accounting
		{ true, XQ_USER_ENFD, 0, true },
		{ true, XQ_USER_ENFD, -EEXIST, true },
	};
	for (const auto &x : xq) {
		int got = x.enable ? dquot_quota_enable(f.sb, x.flags) : dquot_quota_disable(f.sb, x.flags);
		KTEST_EXPECT_MSG(t, got == x.want && sb_has_quota_limits_enabled(f.sb, USRQUOTA) == x.limits_after,
				 "%s %#x: %d", x.enable ? "enable" : "disable", x.flags, got);
	}
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_str(f.qfile[USRQUOTA])), 0L);
	KTEST_EXPECT_EQ(t, dquot_disable(f.sb, USRQUOTA, DQUOT_SUSPENDED), -EBUSY);
	KTEST_EXPECT_EQ(t, dquot_quota_off(f.sb, USRQUOTA), 0);
	KTEST_EXPECT(t, !sb_any_quota_loaded(f.sb) && f.sb->s_dquot.files[USRQUOTA] == nullptr);
	f.sb->s_dquot.flags &= ~DQOPT_SYSFILE;
	// Without system files these operations are not there.
	KTEST_EXPECT_EQ(t, dquot_quota_enable(f.sb, XQ_USER_ENFD), -ENOSYS);
	KTEST_EXPECT_EQ(t, dquot_quota_disable(f.sb, XQ_USER_ENFD), -ENOSYS);
	qfix_umount(t, &f);
}

// Write-back writes every dirty record once and counts a sync.
static void writeback(struct ktest *t)
{
	struct qfix f;

	KTEST_ASSERT(t, ktest_procfs_at(t, PROC));
	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	struct dquot *d[3];
	for (int i = 0; i < 3; i++) {
		d[i] = dqget(f.sb, make_kqid(&init_user_ns, USRQUOTA, 1100 + (qid_t)i));
		KTEST_ASSERT(t, d[i]);
		dquot_mark_dquot_dirty(d[i]);
	}
	long syncs = read_stat("syncs");
	int commits = f.fs->commits;
	KTEST_EXPECT_EQ(t, dquot_quota_sync(f.sb, -1), 0);
	KTEST_EXPECT_EQ(t, f.fs->commits, commits + 3);
	KTEST_EXPECT_EQ(t, read_stat("syncs"), syncs + 1);
	KTEST_EXPECT(t, list_empty(&f.sb->s_dquot.info[USRQUOTA].dqi_dirty_list));
	// The first error is returned; the others are still written.
	dquot_mark_dquot_dirty(d[0]);
	dquot_mark_dquot_dirty(d[1]);
	f.fs->fail_commit = -ENOSPC;
	KTEST_EXPECT_EQ(t, dquot_writeback_dquots(f.sb, USRQUOTA), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.fs->commits, commits + 5);
	f.fs->fail_commit = 0;
	for (int i = 0; i < 3; i++)
		dqput(d[i]);
	qfix_umount(t, &f);
}

KTEST_SUITE(quota, KTEST_CASE(owner_identifiers), KTEST_CASE(warning_message_layout),
	    KTEST_CASE(statistics_files), KTEST_CASE(cache_lookups_and_reuse),
	    KTEST_CASE(last_put_write_failure), KTEST_CASE(space_soft_limit_and_grace),
	    KTEST_CASE(inode_hard_limit_and_privilege), KTEST_CASE(root_squash_only_on_old_format),
	    KTEST_CASE(release_below_zero), KTEST_CASE(reservations), KTEST_CASE(ownership_change),
	    KTEST_CASE(noquota_inode_never_charged), KTEST_CASE(administration),
	    KTEST_CASE(activation), KTEST_CASE(writeback));
