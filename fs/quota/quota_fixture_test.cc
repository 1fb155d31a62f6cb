// The quota suites' fixture file system and format (see quota_fixture.h).
#include "quota_fixture.h"
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/dcache.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/ktest_file.h>
#include <norvo/namei.h>
#include <norvo/pagemap.h>
#include <norvo/ramfs.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/user_namespace.h>

// A major number no driver of the test image registers: the instance only needs a device node
// whose number it carries, since quotactl looks the file system up by that number.
#define QFIX_MAJOR 245
#define QFIX_FILE_BYTES (QFIX_SLOTS * sizeof(struct mem_dqblk))

// Each inode of the fixture carries its quota state next to the VFS inode, which is embedded so
// that QFIX_I can get from one to the other. The generic quota layer reaches dquots and reserved
// through the operations below.
struct qfix_inode {
	struct dquot *dquots[MAXQUOTAS];
	qsize_t reserved;
	struct inode vfs_inode;
};

static struct qfix_inode *QFIX_I(struct inode *inode)
{
	return container_of(inode, struct qfix_inode, vfs_inode);
}

static struct qfix_sb *QFIX_SB(struct super_block *sb) { return (struct qfix_sb *)sb->s_fs_info; }

// Zeroed memory means that the inode starts with no quota records attached and nothing reserved.
// inode_init_once runs on each allocation because kzalloc has no constructor to do it.
static struct inode *qfix_alloc_inode(struct super_block *)
{
	struct qfix_inode *qi = (struct qfix_inode *)kzalloc(sizeof(*qi), GFP_KERNEL);

	if (!qi)
		return nullptr;
	inode_init_once(&qi->vfs_inode);
	return &qi->vfs_inode;
}

static void qfix_i_callback(struct callback_head *head)
{
	kfree(QFIX_I(container_of(head, struct inode, i_rcu)));
}

// Freeing waits for an RCU grace period, since lockless path walks may still be looking at the
// inode.
static void qfix_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, qfix_i_callback);
}

static void qfix_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	// Gives back the references held in dquots; it has to happen here, while the array still
	// exists, as the memory is freed after eviction.
	dquot_drop(inode);
}

static struct dquot **qfix_get_dquots(struct inode *inode) { return QFIX_I(inode)->dquots; }

// The "quota file" is not read through the page cache: the format's records live in the super
// block's slots; these only have to exist for quotas to be turned on.
static ssize_t qfix_quota_read(struct super_block *, int, char *, size_t len, loff_t)
{
	return (ssize_t)len;
}

static ssize_t qfix_quota_write(struct super_block *, int, const char *, size_t len, loff_t)
{
	return (ssize_t)len;
}

// generic_delete_inode evicts an inode on its last iput instead of caching it, so a test that
// drops an inode also drops its quota references.
static const struct super_operations qfix_sops = {
	.alloc_inode = qfix_alloc_inode,
	.destroy_inode = qfix_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = qfix_evict_inode,
	.statfs = simple_statfs,
	.quota_read = qfix_quota_read,
	.quota_write = qfix_quota_write,
	.get_dquots = qfix_get_dquots,
};

// Returns the address, not the value, so the quota layer can update the reservation in place.
static qsize_t *qfix_get_reserved_space(struct inode *inode) { return &QFIX_I(inode)->reserved; }

// The whole instance has one project id, so a suite moves all its inodes to another project by
// changing the field in qfix_sb.
static int qfix_get_projid(struct inode *inode, u32 *projid)
{
	*projid = QFIX_SB(inode->i_sb)->projid;
	return 0;
}

// Most entries are the quota layer's own functions, so suites exercise the real code paths; the
// fixture's bookkeeping sits below them in qfix_format_ops.
static const struct dquot_operations qfix_dquot_ops = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = qfix_get_reserved_space,
	.get_projid = qfix_get_projid,
};

// ---- the format ----

static struct qfix_slot *qfix_find(struct qfix_sb *fs, struct dquot *dquot, bool make)
{
	// Slots are keyed by type and id, so user 5 and group 5 have separate records. The id is taken
	// in the initial namespace to match the way the fixture's helpers build owners.
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);

	for (auto &s : fs->slot)
		if (s.used && s.type == dquot->dq_id.type && s.id == id)
			return &s;
	if (!make)
		return nullptr;
	// Claims a slot only after the whole table was searched, which prevents duplicates. Slots are
	// not given back, so once 32 owners have been stored the next new one gets null.
	for (auto &s : fs->slot) {
		if (!s.used) {
			s.used = true;
			s.type = dquot->dq_id.type;
			s.id = id;
			return &s;
		}
	}
	return nullptr;
}

static int qfix_check_quota_file(struct super_block *, int) { return 1; }

static int qfix_read_file_info(struct super_block *sb, int type)
{
	struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];

	// 604800 seconds are seven days. The two maxima are 2^40 bytes and 2^32 inodes.
	info->dqi_bgrace = QFIX_GRACE;
	info->dqi_igrace = QFIX_GRACE;
	info->dqi_max_spc_limit = QFIX_MAX_SPC;
	info->dqi_max_ino_limit = QFIX_MAX_INO;
	return 0;
}

static int qfix_write_file_info(struct super_block *sb, int type)
{
	QFIX_SB(sb)->info_writes++;
	// Clearing the bit marks the information as stored; left set, info_dirty would keep reporting
	// it as unsaved.
	clear_bit(DQF_INFO_DIRTY_B, &sb_dqopt(sb)->info[type].dqi_flags);
	return 0;
}

// Counts the call even when it is told to fail, and in that case leaves the dquot untouched. An
// owner without a slot reads as all zeroes and is not given one; that happens on commit.
static int qfix_read_dqblk(struct dquot *dquot)
{
	struct qfix_sb *fs = QFIX_SB(dquot->dq_sb);
	struct qfix_slot *s;

	fs->reads++;
	if (fs->fail_read)
		return fs->fail_read;
	s = qfix_find(fs, dquot, false);
	spin_lock(&dq_data_lock);
	if (s) {
		dquot->dq_dqb = s->dqb;
		// The offset is the slot index plus one, so slot 0 gives 1 and 0 is free to mean that no
		// record is stored.
		dquot->dq_off = (loff_t)(s - fs->slot) + 1;
	} else {
		memset(&dquot->dq_dqb, 0, sizeof(dquot->dq_dqb));
		dquot->dq_off = 0;
	}
	// With all four limits zero there is nothing to enforce, and the flag records that for the
	// quota layer.
	if (!dquot->dq_dqb.dqb_bhardlimit && !dquot->dq_dqb.dqb_bsoftlimit &&
	    !dquot->dq_dqb.dqb_ihardlimit && !dquot->dq_dqb.dqb_isoftlimit)
		set_bit(DQ_NO_LIMITS_B, &dquot->dq_flags);
	spin_unlock(&dq_data_lock);
	return 0;
}

static int qfix_commit_dqblk(struct dquot *dquot)
{
	struct qfix_sb *fs = QFIX_SB(dquot->dq_sb);
	struct qfix_slot *s;

	fs->commits++;
	if (fs->fail_commit)
		return fs->fail_commit;
	// Creates the slot on an owner's first commit; a full table answers -ENOSPC, like a full disk.
	s = qfix_find(fs, dquot, true);
	if (!s)
		return -ENOSPC;
	spin_lock(&dq_data_lock);
	// dq_data_lock keeps usage and limits from changing during the copy, so the stored record is
	// consistent.
	s->dqb = dquot->dq_dqb;
	spin_unlock(&dq_data_lock);
	dquot->dq_off = (loff_t)(s - fs->slot) + 1;
	return 0;
}

// Only counts: the record stays in its slot, so an owner dropped from memory is read back later
// with its usage and limits.
static int qfix_release_dqblk(struct dquot *dquot)
{
	QFIX_SB(dquot->dq_sb)->releases++;
	return 0;
}

static const struct quota_format_ops qfix_format_ops = {
	.check_quota_file = qfix_check_quota_file,
	.read_file_info = qfix_read_file_info,
	.write_file_info = qfix_write_file_info,
	.read_dqblk = qfix_read_dqblk,
	.commit_dqblk = qfix_commit_dqblk,
	.release_dqblk = qfix_release_dqblk,
};

// Numbers 1 and 2 stand for the old and the newer format: only the old one takes root squash.
static struct quota_format_type qfix_format_old = { .qf_fmt_id = QFMT_VFS_OLD,
						    .qf_ops = &qfix_format_ops };
static struct quota_format_type qfix_format_v0 = { .qf_fmt_id = QFMT_VFS_V0,
						   .qf_ops = &qfix_format_ops };

// ---- the file system ----

static int qfix_fill_super(struct super_block *sb, void *, int)
{
	static atomic_t next_minor = ATOMIC_INIT(0);
	struct qfix_sb *fs = (struct qfix_sb *)kzalloc(sizeof(*fs), GFP_KERNEL);
	struct inode *root;

	if (!fs)
		return -ENOMEM;
	sb->s_fs_info = fs;
	// The anonymous number is saved before it is replaced, because qfix_kill_sb has to return that
	// one. The replacement starts at minor 1, giving the name "qfix1".
	fs->anon_dev = sb->s_dev;
	sb->s_dev = MKDEV(QFIX_MAJOR, atomic_inc_return(&next_minor));
	snprintf(sb->s_id, sizeof(sb->s_id), "qfix%u", MINOR(sb->s_dev));
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_magic = 0x51f1;
	sb->s_op = &qfix_sops;
	sb->dq_op = &qfix_dquot_ops;
	sb->s_qcop = &dquot_quotactl_ops;
	sb->s_quota_types = (1u << USRQUOTA) | (1u << GRPQUOTA) | (1u << PRJQUOTA);
	sb->s_time_gran = 1;
	// The operations have to be set before this call, since it allocates the root through
	// qfix_alloc_inode. A null root is passed on to d_make_root, which then returns null; on
	// failure qfix_kill_sb frees fs.
	root = ramfs_get_inode(sb, nullptr, S_IFDIR | 0777, 0);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

static struct dentry *qfix_mount_fs(struct file_system_type *type, int flags, const char *,
				    void *data)
{
	return mount_nodev(type, flags, data, qfix_fill_super);
}

static void qfix_kill_sb(struct super_block *sb)
{
	struct qfix_sb *fs = QFIX_SB(sb);

	// Quotas go off first, while the file system is still whole and can take the final writes.
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	// The anonymous number goes back to its pool.
	if (fs)
		sb->s_dev = fs->anon_dev;
	kill_litter_super(sb);
	// Freed last, because evicting inodes during the shutdown can still reach the format's slots
	// and counters. fs is null when qfix_fill_super failed to allocate it.
	kfree(fs);
}

static struct file_system_type qfix_fs_type = {
	.name = "quotafix",
	.mount = qfix_mount_fs,
	.kill_sb = qfix_kill_sb,
};

void qfix_register(void)
{
	static bool once;

	if (once)
		return;
	once = true;
	register_filesystem(&qfix_fs_type);
	register_quota_format(&qfix_format_old);
	register_quota_format(&qfix_format_v0);
}

bool qfix_mount(struct ktest *t, struct qfix *f)
{
	static int seq;
	static const char *const names[3] = { "aquota.user", "aquota.group", "aquota.project" };
	struct path path;

	qfix_register();
	memset(f, 0, sizeof(*f));
	// The number keeps instances apart: the first uses /qfix1, /qfix1.dev and /qfix1/aquota.user.
	seq++;
	snprintf(f->dir, sizeof(f->dir), "/qfix%d", seq);
	snprintf(f->dev_path, sizeof(f->dev_path), "/qfix%d.dev", seq);
	sys_mkdir(ktest_user_str(f->dir), 0777);
	long err = sys_mount(ktest_user_str("quotafix"), ktest_user_str(f->dir),
			     ktest_user_str("quotafix"), 0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	if (err)
		return false;
	err = kern_path(f->dir, LOOKUP_FOLLOW, &path);
	KTEST_EXPECT_EQ(t, err, 0L);
	if (err)
		return false;
	// The super block is taken from the mounted root; the mount keeps it alive after path_put.
	// Until this point f->sb is null, which makes qfix_umount do nothing after an early failure.
	f->sb = path.dentry->d_sb;
	path_put(&path);
	f->fs = QFIX_SB(f->sb);
	f->dev = f->sb->s_dev;
	err = sys_mknod(ktest_user_str(f->dev_path), S_IFBLK | 0600, new_encode_dev(f->dev));
	KTEST_EXPECT_EQ(t, err, 0L);
	for (int i = 0; i < 3; i++) {
		snprintf(f->qfile[i], sizeof(f->qfile[i]), "%s/%s", f->dir, names[i]);
		KTEST_EXPECT_EQ(t, ktest_make_file(f->qfile[i]), 0);
	}
	// Reflects the device node only: a quota file that could not be made fails the case without
	// changing the result.
	return err == 0;
}

int qfix_quota_on(struct qfix *f, int type, int fmt)
{
	struct path path;
	int err = kern_path(f->qfile[type], LOOKUP_FOLLOW, &path);

	if (err)
		return err;
	// As quotactl calls it: with the file system held against unmounting.
	down_read(&f->sb->s_umount);
	err = dquot_quota_on(f->sb, type, fmt, &path);
	up_read(&f->sb->s_umount);
	path_put(&path);
	return err;
}

struct inode *qfix_inode(struct qfix *f, uid_t uid, gid_t gid)
{
	struct inode *inode = ramfs_get_inode(f->sb, nullptr, S_IFREG | 0644, 0);

	if (!inode)
		return nullptr;
	// Ownership is set before dquot_initialize, which picks the records to attach from these ids.
	// Turn quotas on before calling this if the inode is to be charged from the start.
	inode->i_uid = make_kuid(&init_user_ns, uid);
	inode->i_gid = make_kgid(&init_user_ns, gid);
	// The file system attaches an inode's records when it is created or opened for writing.
	dquot_initialize(inode);
	return inode;
}

void qfix_umount(struct ktest *t, struct qfix *f)
{
	if (!f->sb)
		return;
	// Quotas have to go off before the files are unlinked and the directory is unmounted, since
	// active quotas hold on to their files.
	KTEST_EXPECT_EQ(t, dquot_quota_off(f->sb, -1), 0);
	for (int i = 0; i < 3; i++)
		sys_unlink(ktest_user_str(f->qfile[i]));
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str(f->dir), 0), 0L);
	sys_rmdir(ktest_user_str(f->dir));
	sys_unlink(ktest_user_str(f->dev_path));
	// Marks the instance as gone, so a second call returns at once.
	f->sb = nullptr;
}

int qfix_set_limits(struct qfix *f, int type, qid_t id, u64 bsoft, u64 bhard, u64 isoft, u64 ihard)
{
	struct qc_dqblk di = {};

	// Only the four limits are named, so usage and grace timers stay as they are. Values are in
	// bytes, with none of the block rounding that quotactl applies.
	di.d_fieldmask = QCF_SPACE_SOFT | QCF_SPACE_HARD | QCF_INODE_SOFT | QCF_INODE_HARD;
	di.d_spc_softlimit = bsoft;
	di.d_spc_hardlimit = bhard;
	di.d_ino_softlimit = isoft;
	di.d_ino_hardlimit = ihard;
	return dquot_set_dqblk(f->sb, make_kqid(&init_user_ns, (enum quota_type)type, id), &di);
}

bool qfix_get(struct qfix *f, int type, qid_t id, struct mem_dqblk *out)
{
	// Takes a reference that dqput returns below. The lookup can read the record through the
	// format, so suites that check the reads counter should allow for it.
	struct dquot *dquot = dqget(f->sb, make_kqid(&init_user_ns, (enum quota_type)type, id));

	if (!dquot)
		return false;
	spin_lock(&dq_data_lock);
	*out = dquot->dq_dqb;
	spin_unlock(&dq_data_lock);
	dqput(dquot);
	return true;
}

struct cred *qfix_weak_creds(uid_t uid, gid_t gid)
{
	struct cred *c = prepare_creds();

	if (!c)
		return nullptr;
	c->uid = c->euid = c->suid = c->fsuid = make_kuid(&init_user_ns, uid);
	c->gid = c->egid = c->sgid = c->fsgid = make_kgid(&init_user_ns, gid);
	// Only the effective set is lowered, and only by these two; CAP_SYS_ADMIN is the one
	// check_quotactl_permission asks for. The copy starts from the current task's credentials and
	// keeps its other capabilities.
	cap_lower(c->cap_effective, CAP_SYS_RESOURCE);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	return c;
}
