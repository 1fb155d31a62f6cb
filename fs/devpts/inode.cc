// devpts: the slave nodes of pseudo terminals, one directory per instance. The initial instance
// is mounted inside the kernel and shared by every ordinary mount; "newinstance" makes a private
// one with its own index space and its own "ptmx" node.
//
// allocated_ptys_lock covers pty_count and every instance's index allocator, so that the global
// limit and the per-instance maximum are checked together.
#include <norvo/devpts_fs.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/idr.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/mutex.h>
#include <norvo/parser.h>
#include <norvo/seq_file.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/sched.h>
#include <norvo/stat.h>
#include <norvo/kstrtox.h>
#include <norvo/bug.h>
#include <norvo/tty.h>
#include <norvo/sysctl.h>
#include <norvo/kernel.h>

// Hands out pseudo terminal indices and shows each terminal as a character node named by its
// index. A mount parses its options, finds or creates a super block, fills it and adds ptmx; the
// pts_fs_info in s_fs_info carries that instance's allocator, options and ptmx dentry. An index
// comes from devpts_new_index, becomes a node in devpts_pty_new, and is undone by devpts_pty_kill
// and devpts_kill_index. These find their instance from an inode, falling back to the internal
// mount made by init_devpts_fs.
#define DEVPTS_DEFAULT_MODE 0600
// The ptmx node of an instance is inaccessible until its mount says otherwise, so that an
// instance mounted for a container does not open a second way into the host's terminals.
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR 2
// 1048576: the ceiling for the "max=" option and its default.
#define NR_UNIX98_PTY_MAX (1 << 20)

// Starts at 4096, as 1048576 is larger. It bounds the terminals of all instances together and can
// be changed at run time through pty_table.
int pty_limit = NR_UNIX98_PTY_MAX > 4096 ? 4096 : NR_UNIX98_PTY_MAX;
// Held back from "newinstance" mounts: with the starting values they are refused once 4096 - 1024
// = 3072 terminals exist anywhere, while the initial instance can go on to 4096.
int pty_reserve = 1024;
int pty_count;

static int pty_limit_min;
static int pty_limit_max = INT_MAX;
static int pty_reserve_min;
static int pty_reserve_max = INT_MAX;

// Appears as max, reserve and nr under kernel/pty in the sysctl tree. The minmax handler refuses
// negative values for the first two; nr is read-only. The empty entry ends the table.
static struct ctl_table pty_table[] = {
	{ .procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max },
	{ .procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pty_reserve_min,
	  .extra2 = &pty_reserve_max },
	{ .procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{},
};

static struct ctl_table pty_kern_table[] = {
	{ .procname = "pty", .mode = 0555, .child = pty_table },
	{},
};

static struct ctl_table pty_root_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = pty_kern_table },
	{},
};

// NULL until the internal mount has succeeded; compare_init_pts_sb depends on that.
static struct vfsmount *devpts_mnt;
static DEFINE_MUTEX(allocated_ptys_lock);

struct pts_mount_opts {
	// Records that "uid=" was given. Otherwise uid is only a placeholder and a new node takes the
	// caller's fsuid; setgid works the same way for the group.
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int newinstance;
	// An index must be below this, so max=1 allows index 0 only and max=0 allows none.
	int max;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

// Patterns are tried in order, and the NULL one at the end matches whatever is left, which ends
// the search with Opt_err.
static const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_ptmxmode, "ptmxmode=%o" },
	{ Opt_newinstance, "newinstance" },
	{ Opt_max, "max=%d" },
	{ Opt_err, NULL },
};

// One per super block: made in devpts_fill_super, freed in devpts_kill_sb.
struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	// NULL until mknod_ptmx has run. The reference from d_alloc_name is kept for the life of the
	// instance.
	struct dentry *ptmx_dentry;
};

static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return (struct pts_fs_info *)sb->s_fs_info;
}

// A ptmx node outside devpts, such as one in an ordinary /dev, belongs to the initial instance;
// one inside devpts belongs to the instance it sits in.
static struct super_block *pts_sb_from_inode(struct inode *inode)
{
	if (inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		return inode->i_sb;
	return devpts_mnt->mnt_sb;
}

#define PARSE_MOUNT 0
#define PARSE_REMOUNT 1

// Starts from the defaults, so an option left out of a remount goes back to its default rather
// than keeping its value. Cuts data up in place; a NULL string leaves just the defaults. Options
// before a bad one are already stored in opts when the error is returned.
static int parse_mount_options(char *data, int op, struct pts_mount_opts *opts)
{
	char *p;
	kuid_t uid;
	kgid_t gid;

	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	// A remount cannot change which kind of instance this is, so the flag keeps its value then.
	if (op == PARSE_MOUNT)
		opts->newinstance = 0;

	while ((p = strsep(&data, ",")) != NULL) {
		substring_t args[MAX_OPT_ARGS];
		int token;
		int option;

		// Empty pieces, as in "uid=5,,mode=620", are skipped.
		if (!*p)
			continue;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			// The number is read in the caller's user namespace and may have no mapping there,
			// which makes the option invalid.
			uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			// Keeps permission, set-id and sticky bits only, so the option cannot alter the file
			// type: octal 100620 becomes 0620.
			opts->mode = option & S_IALLUGO;
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = option & S_IALLUGO;
			break;
		case Opt_newinstance:
			// Accepted but without effect on remount, so repeating the original options does not
			// fail.
			if (op == PARSE_MOUNT)
				opts->newinstance = 1;
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int mknod_ptmx(struct super_block *sb)
{
	int mode;
	int rc = -ENOMEM;
	struct dentry *dentry;
	struct inode *inode;
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	// The node belongs to id 0 of the mounter's namespace. A namespace that does not map id 0
	// cannot mount an instance.
	kuid_t root_uid = make_kuid(current_user_ns(), 0);
	kgid_t root_gid = make_kgid(current_user_ns(), 0);

	if (!uid_valid(root_uid) || !gid_valid(root_gid))
		return -EINVAL;

	inode_lock(d_inode(root));
	// A further mount of the shared instance finds the node already there and succeeds. The check
	// is made under the root's inode lock, so two mounts cannot both create it.
	if (fsi->ptmx_dentry) {
		rc = 0;
		goto out;
	}
	dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("devpts: Unable to alloc dentry for ptmx node\n");
		goto out;
	}
	inode = new_inode(sb);
	if (!inode) {
		pr_err("devpts: Unable to alloc inode for ptmx node\n");
		dput(dentry);
		goto out;
	}
	// Inode numbers are fixed: 1 for the root, 2 for ptmx, and index + 3 for the slaves.
	inode->i_ino = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	mode = S_IFCHR | opts->ptmxmode;
	init_special_inode(inode, (umode_t)mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	inode->i_uid = root_uid;
	inode->i_gid = root_gid;
	d_add(dentry, inode);
	fsi->ptmx_dentry = dentry;
	rc = 0;
out:
	inode_unlock(d_inode(root));
	return rc;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	struct inode *inode;

	if (fsi->ptmx_dentry) {
		inode = d_inode(fsi->ptmx_dentry);
		// The node outlives option changes, so its mode is rewritten in place, with the type bits
		// put back because the option holds permissions only.
		inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
	}
}

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	int err;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	(void)flags;
	// Parses straight into the live options, so slaves created later use the new values while
	// existing ones keep their owner and mode.
	err = parse_mount_options(data, PARSE_REMOUNT, opts);
	// The ptmx mode follows the options even when parsing failed part way.
	update_ptmx_mode(fsi);
	return err;
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	// Owners are shown only when they were set. With "gid=5,mode=620" the result is
	// ",gid=5,mode=620,ptmxmode=000".
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

static struct pts_fs_info *new_pts_fs_info(void)
{
	// Zeroed memory already means no ptmx node, no fixed owner and not a private instance, so only
	// the non-zero defaults follow.
	struct pts_fs_info *fsi = (struct pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);

	if (!fsi)
		return NULL;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
	return fsi;
}

static int devpts_fill_super(struct super_block *s, void *, int)
{
	struct inode *inode;

	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;

	s->s_fs_info = new_pts_fs_info();
	if (!s->s_fs_info)
		goto fail;

	inode = new_inode(s);
	if (!inode)
		goto fail;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (s->s_root)
		return 0;
	pr_err("devpts: get root dentry failed\n");
// Nothing is freed here: the caller drops the super block, and devpts_kill_sb then releases what
// was set up.
fail:
	return -ENOMEM;
}

static int compare_init_pts_sb(struct super_block *s, void *)
{
	// Before the internal mount exists nothing matches, so the kern_mount at start-up creates the
	// super block that later ordinary mounts find.
	if (devpts_mnt)
		return devpts_mnt->mnt_sb == s;
	return 0;
}

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	int error;
	struct pts_mount_opts opts;
	struct super_block *s;

	error = parse_mount_options((char *)data, PARSE_MOUNT, &opts);
	if (error)
		return (struct dentry *)ERR_PTR(error);

	// Outside the initial user namespace only private instances may be mounted.
	if ((current_user_ns() != &init_user_ns) && !opts.newinstance)
		return (struct dentry *)ERR_PTR(-EINVAL);

	// Without a compare function sget cannot match an existing super block, so each "newinstance"
	// mount gets its own.
	if (opts.newinstance)
		s = sget(fs_type, NULL, set_anon_super, flags, NULL);
	else
		s = sget(fs_type, compare_init_pts_sb, set_anon_super, flags, NULL);
	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);

	// A super block without a root is a new one; one found by the comparison is already filled.
	if (!s->s_root) {
		error = devpts_fill_super(s, data, flags & MS_SILENT ? 1 : 0);
		if (error)
			goto out_undo_sget;
		s->s_flags |= MS_ACTIVE;
	}

	// Also done for the shared super block, so the options of a later ordinary mount replace those
	// seen through all its mounts.
	memcpy(&DEVPTS_SB(s)->mount_opts, &opts, sizeof(opts));
	error = mknod_ptmx(s);
	if (error)
		goto out_undo_sget;
	// mknod_ptmx leaves an existing node alone, so the new ptmxmode has to be applied separately.
	update_ptmx_mode(DEVPTS_SB(s));
	return dget(s->s_root);

out_undo_sget:
	deactivate_locked_super(s);
	return (struct dentry *)ERR_PTR(error);
}

static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	// NULL when devpts_fill_super failed to allocate it; kfree accepts that, ida_destroy must be
	// kept from it.
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	sb->s_fs_info = NULL;
	kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

// ---- what the pty driver asks for -----------------------------------------------------------

int devpts_new_index(struct inode *ptmx_inode)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int index;
	int ida_ret;

retry:
	// May sleep for memory, so it runs before the lock is taken. Another caller can use up what it
	// set aside; ida_get_new then reports -EAGAIN and the loop refills.
	if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
		return -ENOMEM;

	mutex_lock(&allocated_ptys_lock);
	// pty_count covers all instances, so a private one can be refused here while it has few
	// terminals itself.
	if (pty_count >= pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0)) {
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
	if (ida_ret < 0) {
		mutex_unlock(&allocated_ptys_lock);
		if (ida_ret == -EAGAIN)
			goto retry;
		return -EIO;
	}
	// The allocator gives the lowest free index, so reaching max means all those below are taken.
	// The index goes back before the error is returned.
	if (index >= fsi->mount_opts.max) {
		ida_remove(&fsi->allocated_ptys, index);
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	pty_count++;
	mutex_unlock(&allocated_ptys_lock);
	return index;
}

// Pairs with one successful devpts_new_index. The inode must lead to the same instance, or the
// index is removed from the wrong allocator.
void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	mutex_lock(&allocated_ptys_lock);
	ida_remove(&fsi->allocated_ptys, idx);
	pty_count--;
	mutex_unlock(&allocated_ptys_lock);
}

struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
	struct dentry *dentry;
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	struct inode *inode;
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	// Room for any int: "-2147483648" is 11 characters plus the terminator.
	char s[12];

	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);

	// Index 0 gets inode 3, clear of the root and ptmx.
	inode->i_ino = (unsigned long)index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	init_special_inode(inode, S_IFCHR | opts->mode, device);
	inode->i_private = priv;

	sprintf(s, "%d", index);

	inode_lock(d_inode(root));
	dentry = d_alloc_name(root, s);
	if (dentry) {
		// The dentry now owns the inode, and its creation reference is kept until devpts_pty_kill.
		// In the other branch nothing owns the inode, so it is put here.
		d_add(dentry, inode);
	} else {
		iput(inode);
		inode = (struct inode *)ERR_PTR(-ENOMEM);
	}
	inode_unlock(d_inode(root));
	return inode;
}

void *devpts_get_priv(struct inode *pts_inode)
{
	struct dentry *dentry;
	void *priv = NULL;

	BUG_ON(pts_inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));

	// A node already taken out of the directory has no terminal any more.
	dentry = d_find_alias(pts_inode);
	if (!dentry)
		return NULL;
	// On another file system i_private is not a terminal set by devpts_pty_new, so the answer
	// stays NULL.
	if (pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		priv = pts_inode->i_private;
	dput(dentry);
	return priv;
}

void devpts_pty_kill(struct inode *inode)
{
	struct super_block *sb = pts_sb_from_inode(inode);
	struct dentry *root = sb->s_root;
	struct dentry *dentry;

	BUG_ON(inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));

	inode_lock(d_inode(root));
	dentry = d_find_alias(inode);
	drop_nlink(inode);
	// No alias means the name is already gone, and only the link count changes.
	if (dentry) {
		d_delete(dentry);
		dput(dentry);	// the lookup's reference
		dput(dentry);	// the one taken at creation
	}
	inode_unlock(d_inode(root));
}

static int __init init_devpts_fs(void)
{
	struct ctl_table_header *hdr;
	// Registered first because kern_mount below goes through devpts_mount, which needs the type in
	// place.
	int err = register_filesystem(&devpts_fs_type);

	if (err)
		return err;
	// A NULL header is tolerated: the file system then works without its sysctl files.
	hdr = register_sysctl_table(pty_root_table);
	devpts_mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(devpts_mnt)) {
		err = (int)PTR_ERR(devpts_mnt);
		// An error pointer left here would pass the non-NULL test in compare_init_pts_sb and be
		// dereferenced.
		devpts_mnt = NULL;
		unregister_filesystem(&devpts_fs_type);
		if (hdr)
			unregister_sysctl_table(hdr);
	}
	return err;
}
fs_initcall(init_devpts_fs);
