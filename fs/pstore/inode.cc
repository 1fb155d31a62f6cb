// The "pstore" file system: one read-only file per record of the back end, in one directory
// shared by every mount. Removing a file erases its record from the back end for good.
#include "internal.h"
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/statfs.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/sysfs.h>
#include <norvo/parser.h>
#include <norvo/printk.h>
#include <norvo/uaccess.h>
#include <norvo/writeback.h>
#include "../../kernel/printk/syslog.h"

// Presents each back-end record as a read-only file and keeps the loaded records on one global
// list. Mounting sets pstore_sb and its root, which pstore_mkfile needs to add a file, and then
// calls pstore_get_records. pstore_mkfile copies the data into a pstore_private that hangs from
// the inode and the list until pstore_evict_inode unlinks and frees it. Reads return that copy as
// raw bytes, except for ftrace records, which a seq_file iterator turns into text lines.
#define PSTORE_NAMELEN 64
#define PSTORE_MAGIC 0x6165676C

static DEFINE_SPINLOCK(allpstore_lock);
static LIST_HEAD(allpstore);

struct pstore_ftrace_seq_data {
	const void *ptr;
	size_t off;
	size_t size;
};

#define REC_SIZE sizeof(struct pstore_ftrace_record)

static void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data;

	data = (struct pstore_ftrace_seq_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return NULL;
	// Bytes that do not make up a whole record are skipped at the front. If records were 24 bytes
	// and the data 100, then 100 % 24 = 4 and records start at 4, 28, 52 and 76. Position 4 gives
	// offset 100, and since 100 + 24 is past the end, NULL is returned.
	data->off = (size_t)ps->size % REC_SIZE;
	data->off += (size_t)*pos * REC_SIZE;
	if (data->off + REC_SIZE > (size_t)ps->size) {
		kfree(data);
		return NULL;
	}
	return data;
}

static void pstore_ftrace_seq_stop(struct seq_file *, void *v)
{
	// After a start that returned NULL, v is NULL and kfree does nothing.
	kfree(v);
}

static void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data = (struct pstore_ftrace_seq_data *)v;

	data->off += REC_SIZE;
	if (data->off + REC_SIZE > (size_t)ps->size)
		return NULL;
	(*pos)++;
	return data;
}

static int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data = (struct pstore_ftrace_seq_data *)v;
	struct pstore_ftrace_record rec;

	// The record is copied out because its offset in the data need not be aligned for direct
	// access.
	memcpy(&rec, ps->data + data->off, sizeof(rec));
	seq_printf(s, "%d %08lx  %08lx  %pf <- %pF\n", (int)rec.cpu, (unsigned long)rec.ip,
		   (unsigned long)rec.parent_ip, (void *)(unsigned long)rec.ip,
		   (void *)(unsigned long)rec.parent_ip);
	return 0;
}

static const struct seq_operations pstore_ftrace_seq_ops = {
	.start = pstore_ftrace_seq_start,
	.stop = pstore_ftrace_seq_stop,
	.next = pstore_ftrace_seq_next,
	.show = pstore_ftrace_seq_show,
};

static int pstore_check_syslog_permissions(struct pstore_private *ps)
{
	switch (ps->type) {
	// These types fall under the permission rule for reading the whole syslog, both when opened
	// and when unlinked; the other types have no check here.
	case PSTORE_TYPE_DMESG:
	case PSTORE_TYPE_CONSOLE:
		return check_syslog_permissions(SYSLOG_ACTION_READ_ALL, false);
	default:
		return 0;
	}
}

static ssize_t pstore_file_read(struct file *file, char __user *userbuf, size_t count,
				loff_t *ppos)
{
	struct seq_file *sf = (struct seq_file *)file->private_data;
	struct pstore_private *ps = (struct pstore_private *)sf->private_;

	// Only ftrace records go through the iterator. For the others seq_open was given no
	// operations, so seq_read would have nothing to call and the stored bytes are copied directly.
	if (ps->type == PSTORE_TYPE_FTRACE)
		return seq_read(file, userbuf, count, ppos);
	return simple_read_from_buffer(userbuf, count, ppos, ps->data, (size_t)ps->size);
}

static int pstore_file_open(struct inode *inode, struct file *file)
{
	struct pstore_private *ps = (struct pstore_private *)inode->i_private;
	struct seq_file *sf;
	int err;
	const struct seq_operations *sops = NULL;

	err = pstore_check_syslog_permissions(ps);
	if (err)
		return err;
	if (ps->type == PSTORE_TYPE_FTRACE)
		sops = &pstore_ftrace_seq_ops;
	// Called for each type, even with null operations, so that read and llseek can find their
	// seq_file in private_data and seq_release fits all files.
	err = seq_open(file, sops);
	if (err < 0)
		return err;
	sf = (struct seq_file *)file->private_data;
	sf->private_ = ps;
	return 0;
}

static loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
	struct seq_file *sf = (struct seq_file *)file->private_data;

	if (sf->op)
		return seq_lseek(file, off, whence);
	return default_llseek(file, off, whence);
}

static const struct file_operations pstore_file_operations = {
	.llseek = pstore_file_llseek,
	.read = pstore_file_read,
	.open = pstore_file_open,
	.release = seq_release,
};

// Removing a file erases its record in the back end first: the file goes only when the record did.
static int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
	struct pstore_private *p = (struct pstore_private *)d_inode(dentry)->i_private;
	int err;

	err = pstore_check_syslog_permissions(p);
	if (err)
		return err;
	// Without an erase hook the record would outlive its file, so the unlink is refused.
	if (!p->psi->erase)
		return -EPERM;
	mutex_lock(&p->psi->read_mutex);
	err = p->psi->erase(p->type, p->id, p->count, d_inode(dentry)->i_ctime, p->psi);
	mutex_unlock(&p->psi->read_mutex);
	if (err)
		return err;
	return simple_unlink(dir, dentry);
}

static void pstore_evict_inode(struct inode *inode)
{
	struct pstore_private *p = (struct pstore_private *)inode->i_private;
	unsigned long flags;

	clear_inode(inode);
	// The root directory, and an inode dropped on pstore_mkfile's error path, have no record and
	// were never on the list.
	if (p) {
		spin_lock_irqsave(&allpstore_lock, flags);
		list_del(&p->list);
		spin_unlock_irqrestore(&allpstore_lock, flags);
		kfree(p);
	}
}

static const struct inode_operations pstore_dir_inode_operations = {
	.lookup = simple_lookup,
	.unlink = pstore_unlink,
};

static struct inode *pstore_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	}
	return inode;
}

enum { Opt_kmsg_bytes, Opt_err };

static const match_table_t tokens = {
	{ Opt_kmsg_bytes, "kmsg_bytes=%u" },
	{ Opt_err, NULL },
};

static void parse_options(char *options)
{
	char *p;
	substring_t args[MAX_OPT_ARGS];
	int option;

	if (!options)
		return;
	while ((p = strsep(&options, ",")) != NULL) {
		int token;

		if (!*p)
			continue;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_kmsg_bytes:
			// A malformed or negative value is passed over without an error, so the mount still
			// succeeds and the current limit stays.
			if (!match_int(&args[0], &option) && option >= 0)
				pstore_set_kmsg_bytes(option);
			break;
		}
	}
}

// The option text given at mount, shown as it was.
static char *pstore_options;

static int pstore_show_options(struct seq_file *m, struct dentry *)
{
	if (kmsg_bytes != 10240)
		seq_printf(m, ",kmsg_bytes=%lu", kmsg_bytes);
	return 0;
}

static int pstore_remount(struct super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	parse_options(data);
	return 0;
}

static const struct super_operations pstore_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pstore_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = pstore_remount,
	.show_options = pstore_show_options,
};

// Set while the file system is mounted. pstore_mkfile dereferences it without a check, so that may
// be called only when pstore_is_mounted would return true.
static struct super_block *pstore_sb;

bool pstore_is_mounted(void)
{
	return pstore_sb != NULL;
}

// Make a file for one record: -EEXIST when the back end's record already has one.
int pstore_mkfile(enum pstore_type_id type, char *psname, u64 id, int count, char *data,
		  bool compressed, size_t size, struct timespec time, struct pstore_info *psi)
{
	struct dentry *root = pstore_sb->s_root;
	struct dentry *dentry;
	struct inode *inode;
	int rc = 0;
	char name[PSTORE_NAMELEN];
	struct pstore_private *private_, *pos;
	unsigned long flags;

	spin_lock_irqsave(&allpstore_lock, flags);
	list_for_each_entry(pos, &allpstore, list) {
		// Type, id and back end together identify a record; count and the file name play no part
		// in the match.
		if (pos->type == type && pos->id == id && pos->psi == psi) {
			rc = -EEXIST;
			break;
		}
	}
	spin_unlock_irqrestore(&allpstore_lock, flags);
	if (rc)
		return rc;

	rc = -ENOMEM;
	inode = pstore_get_inode(pstore_sb);
	if (!inode)
		goto fail;
	inode->i_mode = S_IFREG | 0444;
	inode->i_fop = &pstore_file_operations;
	// The data follows the struct in the same allocation, so one kfree releases both.
	private_ = (struct pstore_private *)kmalloc(sizeof(*private_) + size, GFP_KERNEL);
	if (!private_)
		goto fail_alloc;
	private_->type = type;
	private_->id = id;
	private_->count = count;
	private_->psi = psi;

	switch (type) {
	case PSTORE_TYPE_DMESG:
		// A psname of erst with id 7 gives dmesg-erst-7, or dmesg-erst-7.enc.z when compressed is
		// set. Longer names are cut to 63 characters and a terminator.
		scnprintf(name, sizeof(name), "dmesg-%s-%lld%s", psname, (long long)id,
			  compressed ? ".enc.z" : "");
		break;
	case PSTORE_TYPE_CONSOLE:
		scnprintf(name, sizeof(name), "console-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_FTRACE:
		scnprintf(name, sizeof(name), "ftrace-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_MCE:
		scnprintf(name, sizeof(name), "mce-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_PPC_RTAS:
		scnprintf(name, sizeof(name), "rtas-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_PPC_OF:
		scnprintf(name, sizeof(name), "powerpc-ofw-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_PPC_COMMON:
		scnprintf(name, sizeof(name), "powerpc-common-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_PMSG:
		scnprintf(name, sizeof(name), "pmsg-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_PPC_OPAL:
		scnprintf(name, sizeof(name), "powerpc-opal-%s-%lld", psname, (long long)id);
		break;
	case PSTORE_TYPE_UNKNOWN:
		scnprintf(name, sizeof(name), "unknown-%s-%lld", psname, (long long)id);
		break;
	default:
		scnprintf(name, sizeof(name), "type%d-%s-%lld", type, psname, (long long)id);
		break;
	}

	inode_lock(d_inode(root));
	// The new dentry keeps the reference it is created with, which holds the file in the dcache
	// until it is unlinked or kill_litter_super drops it.
	dentry = d_alloc_name(root, name);
	if (!dentry)
		goto fail_lockedalloc;

	memcpy(private_->data, data, size);
	inode->i_size = (loff_t)size;
	private_->size = (ssize_t)size;
	// Set only after the last step that can fail: with i_private in place, eviction would call
	// list_del on a record not yet listed.
	inode->i_private = private_;
	// With zero seconds the file keeps the time that pstore_get_inode gave it. Otherwise the
	// record's time is stored, and pstore_unlink later hands that ctime to the erase hook.
	if (time.tv_sec)
		inode->i_mtime = inode->i_ctime = time;

	d_add(dentry, inode);
	spin_lock_irqsave(&allpstore_lock, flags);
	list_add(&private_->list, &allpstore);
	spin_unlock_irqrestore(&allpstore_lock, flags);
	inode_unlock(d_inode(root));
	return 0;

fail_lockedalloc:
	inode_unlock(d_inode(root));
	kfree(private_);
fail_alloc:
	// Nothing on the private record yet: the eviction frees only the inode.
	inode->i_private = NULL;
	iput(inode);
fail:
	return rc;
}

static int pstore_fill_super(struct super_block *sb, void *data, int)
{
	struct inode *inode;

	// Published before the records are loaded, since pstore_mkfile reaches the directory through
	// it; for the same reason s_root must be in place before pstore_get_records runs.
	pstore_sb = sb;
	sb->s_maxbytes = 0x7FFFFFFFFFFLL;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = PSTORE_MAGIC;
	sb->s_op = &pstore_ops;
	sb->s_time_gran = 1;

	kfree(pstore_options);
	// Copied before parsing, because strsep overwrites the commas in data with terminators.
	pstore_options = data ? kstrdup((const char *)data, GFP_KERNEL) : NULL;
	parse_options((char *)data);

	inode = pstore_get_inode(sb);
	// d_make_root accepts a null inode and returns NULL, so the one check below covers both
	// failures.
	if (inode) {
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &pstore_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	sb->s_root = d_make_root(inode);
	if (!sb->s_root) {
		pstore_sb = NULL;
		return -ENOMEM;
	}
	pstore_get_records(0);
	return 0;
}

static struct dentry *pstore_mount(struct file_system_type *fs_type, int flags, const char *,
				   void *data)
{
	// mount_single keeps one super block; a further mount goes to pstore_remount instead of
	// filling it again.
	return mount_single(fs_type, flags, data, pstore_fill_super);
}

static void pstore_kill_sb(struct super_block *sb)
{
	// The teardown evicts the inodes, which takes each record off allpstore and frees it.
	kill_litter_super(sb);
	pstore_sb = NULL;
}

static struct file_system_type pstore_fs_type = {
	.name = "pstore",
	.fs_flags = 0,
	.mount = pstore_mount,
	.kill_sb = pstore_kill_sb,
	.owner = NULL,
	.next = NULL,
	.fs_supers = {},
};

static int __init init_pstore_fs(void)
{
	int err;

	// Makes a directory in sysfs for user space to mount on; it is removed again if registration
	// fails.
	err = sysfs_create_mount_point(fs_kobj, "pstore");
	if (err)
		return err;
	err = register_filesystem(&pstore_fs_type);
	if (err < 0)
		sysfs_remove_mount_point(fs_kobj, "pstore");
	return err;
}
fs_initcall(init_pstore_fs);
