// The quotactl system call against the fixture file system: its refusals, permissions, unit
// conversions and state records.
#include "quota_fixture.h"
#include <norvo/cred.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/user_namespace.h>

// Drives sys_quotactl with user-space copies of its arguments and checks the return codes, the
// records handed back and the limits the file system ends up holding. Each case mounts and
// unmounts a fixture of its own, so no quota state passes from one case to the next. Within a case
// the steps do build on each other: later checks rely on which types are on and which limits or
// grace periods earlier calls left behind. The records passed in are static and reused, so a field
// keeps its last value until a call or a memset overwrites it.
#define KB 1024LL

// The id argument has a second use: for QCMD_ON it carries the format number, and addr then points
// to the quota file's path. A null special is passed on as null, which the sync-all and no-device
// rows need.
static long qctl(unsigned int cmd, int type, const char *special, qid_t id, void *addr)
{
	return sys_quotactl(QCMD(cmd, type), special ? ktest_user_str(special) : nullptr, id,
			    ktest_user_ptr(addr));
}

// Which answer each malformed call gets, and in which order the checks come.
static void refusals(struct ktest *t)
{
	struct qfix f;
	char nofs[48];
	static struct if_dqblk dq;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	// Only the user type is turned on. The rows below that expect -ESRCH for GRPQUOTA depend on
	// the group type staying off.
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	// Five characters and the NUL are added, so dev_path may have at most 42 characters before the
	// name is cut. The node gets the fixture's major with another minor: a real block device node,
	// but one with no file system mounted.
	snprintf(nofs, sizeof(nofs), "%s.nofs", f.dev_path);
	KTEST_EXPECT_EQ(t, sys_mknod(ktest_user_str(nofs), S_IFBLK | 0600,
				     new_encode_dev(MKDEV(MAJOR(f.dev), 0xffff0))), 0L);
	struct cred *weak = qfix_weak_creds(1000, 1000);
	KTEST_ASSERT(t, weak);
	// Pairs of rows fix the order of the checks. Type 3 gives -EINVAL even to the weak caller, so
	// the type is checked before permission; the unknown command gives that caller -EPERM but the
	// privileged one -EINVAL, so permission comes before the command is recognised. The weak
	// caller's own group, 1000, passes the permission check and only then meets -ESRCH.
	const struct {
		const char *what;
		unsigned int cmd;
		int type;
		const char *special;
		qid_t id;
		bool weak;
		long want;
	} cases[] = {
		{ "sync all", QCMD_SYNC, USRQUOTA, nullptr, 0, false, 0 },
		{ "sync all, bad type", QCMD_SYNC, 3, nullptr, 0, false, -EINVAL },
		{ "no device", QCMD_GET_QUOTA, USRQUOTA, nullptr, 0, false, -ENODEV },
		{ "not a block device", QCMD_GET_QUOTA, USRQUOTA, f.dir, 0, false, -ENOTBLK },
		{ "no such path", QCMD_GET_QUOTA, USRQUOTA, "/qfix-none", 0, false, -ENOENT },
		{ "no file system", QCMD_GET_QUOTA, USRQUOTA, nofs, 0, false, -ENODEV },
		{ "type 3", QCMD_GET_QUOTA, 3, f.dev_path, 0, false, -EINVAL },
		{ "type 3, unprivileged", QCMD_SET_QUOTA, 3, f.dev_path, 0, true, -EINVAL },
		{ "unknown command", 0x800009, USRQUOTA, f.dev_path, 0, false, -EINVAL },
		{ "unknown command, unprivileged", 0x800009, USRQUOTA, f.dev_path, 0, true, -EPERM },
		{ "own record", QCMD_GET_QUOTA, USRQUOTA, f.dev_path, 1000, true, 0 },
		{ "own group", QCMD_GET_QUOTA, GRPQUOTA, f.dev_path, 1000, true, -ESRCH },
		{ "another's record", QCMD_GET_QUOTA, USRQUOTA, f.dev_path, 1001, true, -EPERM },
		{ "another's, privileged", QCMD_GET_QUOTA, USRQUOTA, f.dev_path, 1001, false, 0 },
		{ "set, unprivileged", QCMD_SET_QUOTA, USRQUOTA, f.dev_path, 1000, true, -EPERM },
		{ "info, unprivileged", QCMD_GET_INFO, USRQUOTA, f.dev_path, 0, true, 0 },
		{ "info of a type off", QCMD_GET_INFO, GRPQUOTA, f.dev_path, 0, false, -ESRCH },
		{ "format of a type off", QCMD_GET_FORMAT, GRPQUOTA, f.dev_path, 0, false, -ESRCH },
		{ "invalid owner", QCMD_GET_QUOTA, USRQUOTA, f.dev_path, 4294967295u, false, -EINVAL },
		{ "extended sync", QCMD_X_SYNC, USRQUOTA, f.dev_path, 0, true, 0 },
		{ "off, unprivileged", QCMD_OFF, USRQUOTA, f.dev_path, 0, true, -EPERM },
	};
	for (const auto &c : cases) {
		const struct cred *old = c.weak ? override_creds(weak) : nullptr;
		long got = qctl(c.cmd, c.type, c.special, c.id, &dq);

		// The test's own credentials come back before the result is reported, and before the next
		// row, which may need privilege.
		if (c.weak)
			revert_creds(old);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %ld, want %ld", c.what, got, c.want);
	}
	put_cred(weak);

	// Record checks.
	static struct if_dqinfo info;
	memset(&info, 0, sizeof(info));
	info.dqi_valid = 0x8;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_INFO, USRQUOTA, f.dev_path, 0, &info), -EINVAL);
	// The valid mask is acceptable now, so this refusal can only come from the flag.
	info.dqi_valid = IIF_FLAGS;
	info.dqi_flags = DQF_SYS_FILE;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_INFO, USRQUOTA, f.dev_path, 0, &info), -EINVAL);
	static struct fs_quota_statv sv;
	memset(&sv, 0, sizeof(sv));
	sv.qs_version = 2;
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_STATE_V, USRQUOTA, f.dev_path, 0, &sv), -EINVAL);
	sys_unlink(ktest_user_str(nofs));
	qfix_umount(t, &f);
}

// Generic records count space in 1024-byte blocks (limits rounded up), extended ones in
// 512-byte blocks; block counts that overflow bytes are refused.
static void units(struct ktest *t)
{
	struct qfix f;
	static struct if_dqblk dq;
	static struct fs_disk_quota xq;
	struct mem_dqblk m;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	KTEST_ASSERT(t, qfix_quota_on(&f, USRQUOTA, QFMT_VFS_V0) == 0);
	// Each row gives the limit in bytes, then the expected 1024-byte and 512-byte counts. 1025
	// bytes reads as 2 and as 3; had the limit first been rounded up to 2048, the second count
	// would be 4. Zero stays zero in both.
	static const struct {
		u64 bytes;
		u64 qblocks, bblocks;
	} lim[] = {
		{ 1, 1, 1 }, { 1024, 1, 2 }, { 1025, 2, 3 }, { 0, 0, 0 },
	};
	for (const auto &l : lim) {
		// The inode limits differ, 7 soft and 9 hard, so a swap of the two would show.
		KTEST_ASSERT(t, qfix_set_limits(&f, USRQUOTA, 2000, l.bytes, l.bytes, 7, 9) == 0);
		KTEST_EXPECT_EQ(t, qctl(QCMD_GET_QUOTA, USRQUOTA, f.dev_path, 2000, &dq), 0);
		KTEST_EXPECT_MSG(t, dq.dqb_bhardlimit == l.qblocks && dq.dqb_bsoftlimit == l.qblocks &&
					    dq.dqb_isoftlimit == 7 && dq.dqb_ihardlimit == 9 &&
					    dq.dqb_valid == QIF_ALL,
				 "%llu bytes: %llu blocks", l.bytes, dq.dqb_bhardlimit);
		KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_QUOTA, USRQUOTA, f.dev_path, 2000, &xq), 0);
		KTEST_EXPECT_MSG(t, xq.d_blk_hardlimit == l.bblocks && xq.d_version == 1 &&
					    xq.d_flags == FS_USER_QUOTA && xq.d_id == 2000,
				 "%llu bytes: %llu basic blocks", l.bytes, xq.d_blk_hardlimit);
	}
	memset(&dq, 0, sizeof(dq));
	dq.dqb_bhardlimit = 2;
	// Space used is in bytes, unlike the limits: 3000 stays 3000 while the limit of 2 becomes
	// 2048. Usage above the hard limit is accepted here.
	dq.dqb_curspace = 3000;
	dq.dqb_valid = QIF_BLIMITS | QIF_SPACE;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_QUOTA, USRQUOTA, f.dev_path, 2001, &dq), 0);
	// Read back through the fixture in bytes, so the conversion on the way in is checked without
	// the one on the way out.
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 2001, &m));
	KTEST_EXPECT(t, m.dqb_bhardlimit == 2048 && m.dqb_bsoftlimit == 0 && m.dqb_curspace == 3000);
	// Fields not marked valid are left alone.
	dq.dqb_bhardlimit = 5;
	dq.dqb_curspace = 1;
	dq.dqb_valid = QIF_BLIMITS;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_QUOTA, USRQUOTA, f.dev_path, 2001, &dq), 0);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 2001, &m));
	KTEST_EXPECT(t, m.dqb_bhardlimit == 5 * KB && m.dqb_curspace == 3000);
	// 2^54 blocks of 1024 bytes do not fit 64 bits of bytes.
	dq.dqb_bhardlimit = 1ULL << 54;
	// 2^54 times 2^10 is 2^64, one more than the largest 64-bit value.
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_QUOTA, USRQUOTA, f.dev_path, 2001, &dq), -ERANGE);
	// Within 64 bits but beyond what the format stores.
	dq.dqb_bhardlimit = 1ULL << 40;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_QUOTA, USRQUOTA, f.dev_path, 2001, &dq), -ERANGE);
	// Neither refused call may have changed the limit set before them.
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 2001, &m));
	KTEST_EXPECT_EQ(t, m.dqb_bhardlimit, 5 * KB);

	memset(&xq, 0, sizeof(xq));
	xq.d_version = 1;
	xq.d_fieldmask = QCF_SPACE_HARD | QCF_INODE_SOFT;
	// Three 512-byte blocks make the 1536 bytes expected below. The soft block limit is not in the
	// field mask and stays 0.
	xq.d_blk_hardlimit = 3;
	xq.d_ino_softlimit = 11;
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_SET_LIMITS, USRQUOTA, f.dev_path, 2002, &xq), 0);
	KTEST_ASSERT(t, qfix_get(&f, USRQUOTA, 2002, &m));
	KTEST_EXPECT(t, m.dqb_bhardlimit == 1536 && m.dqb_isoftlimit == 11 && m.dqb_bsoftlimit == 0);
	xq.d_blk_hardlimit = 1ULL << 56;
	// 2^56 times 2^9 is 2^65, so the byte count overflows here too.
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_SET_LIMITS, USRQUOTA, f.dev_path, 2002, &xq), -ERANGE);
	// Timers on owner 0 are the file system's grace periods.
	memset(&xq, 0, sizeof(xq));
	xq.d_fieldmask = QCF_SPACE_TIMER | QCF_INODE_TIMER;
	xq.d_btimer = 3600;
	xq.d_itimer = 7200;
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_SET_LIMITS, USRQUOTA, f.dev_path, 0, &xq), 0);
	static struct if_dqinfo info;
	// Set through the extended call and read through the generic one: both must reach the same
	// grace periods.
	KTEST_EXPECT_EQ(t, qctl(QCMD_GET_INFO, USRQUOTA, f.dev_path, 0, &info), 0);
	KTEST_EXPECT(t, info.dqi_bgrace == 3600 && info.dqi_igrace == 7200 && info.dqi_flags == 0 &&
				info.dqi_valid == IIF_ALL);
	qfix_umount(t, &f);
}

// Turning on and off by path, the format number, grace periods and the state records.
static void on_off_and_state(struct ktest *t)
{
	struct qfix f;
	static u32 fmt;
	static struct if_dqinfo info;
	static struct fs_quota_stat st;
	static struct fs_quota_statv sv;

	KTEST_ASSERT(t, qfix_mount(t, &f));
	char *qf = f.qfile[GRPQUOTA];
	KTEST_EXPECT_EQ(t, qctl(QCMD_ON, GRPQUOTA, f.dev_path, QFMT_VFS_V0, (void *)"/none"),
			-ENOENT);
	// The path is a good one here, so the refusal comes from the format number.
	KTEST_EXPECT_EQ(t, qctl(QCMD_ON, GRPQUOTA, f.dev_path, 3, qf), -ESRCH);
	// With no type on there is no state to report. The same call succeeds further down, though the
	// user type it names is still off.
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_STATE, USRQUOTA, f.dev_path, 0, &st), -ENOSYS);
	KTEST_EXPECT_EQ(t, qctl(QCMD_ON, GRPQUOTA, f.dev_path, QFMT_VFS_V0, qf), 0);
	KTEST_EXPECT_EQ(t, qctl(QCMD_ON, GRPQUOTA, f.dev_path, QFMT_VFS_V0, qf), -EBUSY);
	// A different format from the group's, so that the format queries and the flag check below can
	// tell the two types apart.
	KTEST_EXPECT_EQ(t, qctl(QCMD_ON, PRJQUOTA, f.dev_path, QFMT_VFS_OLD, f.qfile[PRJQUOTA]), 0);
	KTEST_EXPECT_EQ(t, qctl(QCMD_GET_FORMAT, GRPQUOTA, f.dev_path, 0, &fmt), 0);
	KTEST_EXPECT_EQ(t, fmt, QFMT_VFS_V0);
	KTEST_EXPECT_EQ(t, qctl(QCMD_GET_FORMAT, PRJQUOTA, f.dev_path, 0, &fmt), 0);
	KTEST_EXPECT_EQ(t, fmt, QFMT_VFS_OLD);

	memset(&info, 0, sizeof(info));
	info.dqi_bgrace = 0x100000000ULL + 50; // only the low 32 bits count
	info.dqi_flags = DQF_ROOT_SQUASH;
	info.dqi_valid = IIF_BGRACE | IIF_FLAGS;
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_INFO, PRJQUOTA, f.dev_path, 0, &info), 0);
	// The same record is refused for the group type, whose format differs. It must be sent before
	// the next call overwrites info, and must leave the group's grace period alone, which the
	// state check below still expects to be QFIX_GRACE.
	KTEST_EXPECT_EQ(t, qctl(QCMD_SET_INFO, GRPQUOTA, f.dev_path, 0, &info), -EINVAL);
	KTEST_EXPECT_EQ(t, qctl(QCMD_GET_INFO, PRJQUOTA, f.dev_path, 0, &info), 0);
	KTEST_EXPECT(t, info.dqi_bgrace == 50 && info.dqi_igrace == QFIX_GRACE &&
				info.dqi_flags == DQF_ROOT_SQUASH);

	// Group and project on: the unversioned record shows the group file, the versioned both.
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_STATE, USRQUOTA, f.dev_path, 0, &st), 0);
	// Taken while both types are on; pino is compared again after the group type is turned off.
	u64 gino = f.sb->s_dquot.files[GRPQUOTA]->i_ino, pino = f.sb->s_dquot.files[PRJQUOTA]->i_ino;
	KTEST_EXPECT_EQ(t, st.qs_version, 1);
	KTEST_EXPECT_EQ(t, st.qs_flags, XQ_GROUP_ACCT | XQ_GROUP_ENFD | XQ_PROJ_ACCT | XQ_PROJ_ENFD);
	KTEST_EXPECT(t, st.qs_uquota.qfs_ino == 0 && st.qs_gquota.qfs_ino == gino &&
				st.qs_gquota.qfs_nextents == 1);
	KTEST_EXPECT_EQ(t, st.qs_btimelimit, (s32)QFIX_GRACE); // from the group type, first on
	memset(&sv, 0, sizeof(sv));
	sv.qs_version = 1;
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_STATE_V, USRQUOTA, f.dev_path, 0, &sv), 0);
	KTEST_EXPECT(t, sv.qs_gquota.qfs_ino == gino && sv.qs_pquota.qfs_ino == pino &&
				sv.qs_uquota.qfs_ino == 0 && sv.qs_flags == st.qs_flags);

	// Without the group type the project file takes the group slot.
	KTEST_EXPECT_EQ(t, qctl(QCMD_OFF, GRPQUOTA, f.dev_path, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_GET_STATE, USRQUOTA, f.dev_path, 0, &st), 0);
	KTEST_EXPECT(t, st.qs_gquota.qfs_ino == pino && st.qs_flags == (XQ_PROJ_ACCT | XQ_PROJ_ENFD));
	// The project's 50 seconds set above, now that the group type no longer comes first.
	KTEST_EXPECT_EQ(t, st.qs_btimelimit, 50);
	KTEST_EXPECT_EQ(t, qctl(QCMD_SYNC, PRJQUOTA, f.dev_path, 0, nullptr), 0);
	// The generic layer has no extended on/off nor file removal.
	static u32 flags = XQ_PROJ_ENFD;
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_DISABLE, PRJQUOTA, f.dev_path, 0, &flags), -ENOSYS);
	KTEST_EXPECT_EQ(t, qctl(QCMD_X_REMOVE, PRJQUOTA, f.dev_path, 0, &flags), -ENOSYS);
	qfix_umount(t, &f);
}

KTEST_SUITE(quotactl, KTEST_CASE(refusals), KTEST_CASE(units), KTEST_CASE(on_off_and_state));
