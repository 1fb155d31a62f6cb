// The persistent store: the uncompressed-buffer sizes, and a back end of the suite's own (records
// in memory) for registration, dumps and the files of its records; and, in the boot with the
// firmware's store, an oops of a kernel thread that becomes a file while the file system is
// mounted.
#include "internal.h"
#include <acpi/apei.h>
#include <norvo/cper.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/kernfs.h>
#include <norvo/kobject.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/fcntl.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_task.h>
#include <norvo/ktest_module.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/file.h>
#include <norvo/sched.h>
#include "../../kernel/printk/syslog.h"

#define MCE_DEV "/ktest_pstore_dev"

static void big_buffer_sizes(struct ktest *t)
{
	static const struct {
		size_t bufsize, want;
	} cases[] = {
		{ 999, 1665 },	  { 1000, 1785 }, { 2000, 3571 }, { 2001, 3705 },
		{ 3001, 5771 },	  { 3999, 7690 }, { 4000, 8888 }, { 10000, 22222 },
		{ 10001, 16668 }, { 8000, 17777 },
		// A buffer whose size times 100 passes 32 bits.
		{ 0x7fffffff, 0 },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, pstore_big_oops_buf_size(c.bufsize) == c.want, "%zu: %zu",
				 c.bufsize, pstore_big_oops_buf_size(c.bufsize));
}

static void mount_point(struct ktest *t)
{
	// /sys/fs/pstore, whether or not sysfs is mounted.
	struct kernfs_node *kn = kernfs_find_and_get(fs_kobj->sd, "pstore");

	KTEST_ASSERT(t, kn);
	KTEST_EXPECT(t, kernfs_type(kn) == KERNFS_DIR);
	kernfs_put(kn);
	KTEST_EXPECT(t, get_fs_type("pstore") != NULL);
}

// ---- a back end of the suite's own -------------------------------------------------------

#define FAKE_RECORDS 6
#define FAKE_BUFSIZE 2000

static struct fake_record {
	enum pstore_type_id type;
	bool compressed;
	size_t size;
	char data[FAKE_BUFSIZE];
} *fake;
KTEST_BIG_STATIC(struct fake_record, fake_area, FAKE_RECORDS);
static int fake_n, fake_pos, fake_writes;
static char fake_buf[FAKE_BUFSIZE];

static int fake_open(struct pstore_info *)
{
	fake_pos = 0;
	return 0;
}

static ssize_t fake_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *,
			 char **buf, bool *compressed, struct pstore_info *)
{
	struct fake_record *r;

	if (fake_pos >= fake_n)
		return 0;
	r = &fake[fake_pos];
	*id = (u64)fake_pos + 5;
	*type = r->type;
	*count = 0;
	*compressed = r->compressed;
	*buf = (char *)kmalloc(r->size, GFP_KERNEL);
	if (!*buf)
		return -ENOMEM;
	memcpy(*buf, r->data, r->size);
	fake_pos++;
	return (ssize_t)r->size;
}

// Runs in the dump, interrupts off: no allocation.
static int fake_write(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int, int,
		      bool compressed, size_t size, struct pstore_info *psi)
{
	fake_writes++;
	if (fake_n >= FAKE_RECORDS || size > FAKE_BUFSIZE)
		return -ENOSPC;
	fake[fake_n] = {};
	fake[fake_n].type = type;
	fake[fake_n].compressed = compressed;
	fake[fake_n].size = size;
	memcpy(fake[fake_n].data, psi->buf, size);
	*id = (u64)fake_n + 5;
	fake_n++;
	return 0;
}

static int fake_erases;

static int fake_erase(enum pstore_type_id, u64, int, struct timespec, struct pstore_info *)
{
	fake_erases++;
	return 0;
}

static struct pstore_info fake_info = {
	.owner = NULL,
	.name = "fake",
	.buf_lock = __SPIN_LOCK_UNLOCKED(fake_info.buf_lock),
	.buf = fake_buf,
	.bufsize = sizeof(fake_buf),
	.read_mutex = __MUTEX_INITIALIZER(fake_info.read_mutex),
	.flags = PSTORE_FLAGS_DMESG,
	.open = fake_open,
	.close = NULL,
	.read = fake_read,
	.write = fake_write,
	.write_buf = NULL,
	.erase = fake_erase,
	.data = NULL,
};

static struct pstore_info other_info = {
	.owner = NULL,
	.name = "other",
	.buf_lock = __SPIN_LOCK_UNLOCKED(other_info.buf_lock),
	.buf = fake_buf,
	.bufsize = sizeof(fake_buf),
	.read_mutex = __MUTEX_INITIALIZER(other_info.read_mutex),
	.flags = PSTORE_FLAGS_DMESG,
	.open = NULL, .close = NULL, .read = fake_read, .write = fake_write,
	.write_buf = NULL, .erase = NULL, .data = NULL,
};

static struct dentry *find_file(struct dentry *root, const char *name)
{
	struct dentry *d, *found = NULL;

	spin_lock(&root->d_lockref.lock);
	list_for_each_entry(d, &root->d_subdirs, d_child) {
		if (d_really_is_positive(d) && !strcmp((const char *)d->d_name.name, name)) {
			found = d;
			break;
		}
	}
	spin_unlock(&root->d_lockref.lock);
	return found;
}

static struct vfsmount *restricted_mnt;

static long open_as_child(const char *name)
{
	struct path p;
	struct file *f;

	p.mnt = restricted_mnt;
	p.dentry = find_file(restricted_mnt->mnt_root, name);
	if (!p.dentry)
		return -ENOENT;
	f = dentry_open(&p, O_RDONLY, current_cred());
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

static void restricted_access(struct ktest *t)
{
	struct cred *c = prepare_creds();
	struct dentry *root = restricted_mnt->mnt_root, *d;

	KTEST_ASSERT(t, c);
	cap_lower(c->cap_effective, CAP_SYSLOG);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	commit_creds(c);
	KTEST_EXPECT_EQ(t, open_as_child("dmesg-fake-5"), -EPERM);
	KTEST_EXPECT_EQ(t, open_as_child("mce-fake-6"), 0);
	d = find_file(root, "dmesg-fake-5");
	KTEST_ASSERT(t, d);
	inode_lock(d_inode(root));
	KTEST_EXPECT_EQ(t, vfs_unlink(d_inode(root), d, NULL), -EPERM);
	inode_unlock(d_inode(root));
}

// A dump: parts with their headers, nothing with kmsg_bytes 0; then the records as files by type,
// read-only, one that does not inflate kept compressed.
static void own_back_end(struct ktest *t)
{
	struct vfsmount *mnt;
	struct ktest_log log;
	struct dentry *d;
	char *text;

	fake = fake_area;
	KTEST_ASSERT(t, fake);
	fake_n = fake_writes = 0;
	KTEST_ASSERT(t, pstore_register(&fake_info) == 0);
	KTEST_EXPECT_EQ(t, pstore_register(&other_info), -EBUSY);

	// Log text that compresses well.
	for (int i = 0; i < 40; i++)
		printk(KERN_INFO "pstore-suite: line %d of a text that repeats itself a lot\n", i);
	kmsg_dump(KMSG_DUMP_OOPS);
	KTEST_ASSERT(t, fake_n >= 1);
	KTEST_EXPECT_EQ(t, fake[0].type, PSTORE_TYPE_DMESG);
	KTEST_EXPECT(t, fake[0].compressed);
	KTEST_EXPECT_LT(t, fake[0].size, FAKE_BUFSIZE);

	int before = fake_writes;
	pstore_set_kmsg_bytes(0);
	kmsg_dump(KMSG_DUMP_OOPS);
	pstore_set_kmsg_bytes(10240);
	KTEST_EXPECT_EQ(t, fake_writes, before);

	// Records of other kinds, and a "compressed" one that is not.
	fake_n = 1;
	fake[1] = {};
	fake[1].type = PSTORE_TYPE_MCE;
	fake[1].size = 8;
	memcpy(fake[1].data, "mcerecrd", 8);
	fake[2] = {};
	fake[2].type = (enum pstore_type_id)42;
	fake[2].size = 3;
	fake[3] = {};
	fake[3].type = PSTORE_TYPE_DMESG;
	fake[3].compressed = true;
	fake[3].size = 5;
	memcpy(fake[3].data, "junk!", 5);
	// A function-trace record of 30 bytes: two whole records after 6 bytes.
	fake[4] = {};
	fake[4].type = PSTORE_TYPE_FTRACE;
	fake[4].size = 30;
	for (u32 i = 0; i < 2; i++) {
		struct pstore_ftrace_record rec = { 0x1000 + i, 0x2000 + i, 7 + i };

		memcpy(fake[4].data + 6 + 12 * i, &rec, sizeof(rec));
	}
	fake_n = 5;

	ktest_log_start(&log);
	mnt = vfs_kern_mount(get_fs_type("pstore"), 0, "pstore", NULL);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_EXPECT(t, pstore_is_mounted());
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "pstore: decompression failed;returned"), 1);
	static const char *const names[] = { "dmesg-fake-5", "mce-fake-6", "type42-fake-7",
					     "dmesg-fake-8.enc.z", "ftrace-fake-9" };
	for (const char *n : names) {
		d = find_file(mnt->mnt_root, n);
		KTEST_EXPECT_MSG(t, d != NULL, "%s", n);
		if (d)
			KTEST_EXPECT_MSG(t, d_inode(d)->i_mode == (S_IFREG | 0444), "%s mode %o", n,
					 d_inode(d)->i_mode);
	}
	d = find_file(mnt->mnt_root, "dmesg-fake-5");
	if (d) {
		struct pstore_private *p = (struct pstore_private *)d_inode(d)->i_private;

		text = p->data;
		KTEST_EXPECT_EQ(t, strncmp(text, "Oops#", 5), 0);
		KTEST_EXPECT(t, strnstr(text, " Part1\n", 16) != NULL);
		KTEST_EXPECT(t, strnstr(text, "line 39 of a text", (size_t)p->size) != NULL);
		KTEST_EXPECT_EQ(t, d_inode(d)->i_size, p->size);
	}
	// The function-trace file reads as one line per whole record.
	d = find_file(mnt->mnt_root, "ftrace-fake-9");
	if (d) {
		struct path p = { mnt, d };
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		char lines[160];
		ssize_t n;

		KTEST_ASSERT(t, !IS_ERR(f));
		n = kernel_read(f, 0, lines, sizeof(lines) - 1);
		fput(f);
		flush_delayed_fput();
		KTEST_ASSERT(t, n > 0);
		lines[n] = '\0';
		KTEST_EXPECT_EQ(t, strncmp(lines, "7 00001000  00002000  ", 22), 0);
		const char *second = strchr(lines, '\n');
		KTEST_ASSERT(t, second);
		KTEST_EXPECT_EQ(t, strncmp(second + 1, "8 00001001  00002001  ", 22), 0);
		second = strchr(second + 1, '\n');
		KTEST_EXPECT(t, second && second[1] == '\0');
	}
	// A second load finds every file in place: nothing fails quietly.
	ktest_log_start(&log);
	pstore_get_records(1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "failed to load"), 0);
	pstore_get_records(0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "pstore: failed to load 5 record(s) from 'fake'"), 1);
	// A dump while mounted, with the periodic pick-up off: no file until the next load.
	kmsg_dump(KMSG_DUMP_OOPS);
	KTEST_EXPECT_EQ(t, fake_n, 6);
	msleep(1500);
	KTEST_EXPECT(t, find_file(mnt->mnt_root, "dmesg-fake-10") == NULL);
	pstore_get_records(1);
	KTEST_EXPECT(t, find_file(mnt->mnt_root, "dmesg-fake-10") != NULL);
	// Without an erase operation a file cannot be removed.
	d = find_file(mnt->mnt_root, "mce-fake-6");
	if (d) {
		fake_info.erase = NULL;
		inode_lock(d_inode(mnt->mnt_root));
		KTEST_EXPECT_EQ(t, vfs_unlink(d_inode(mnt->mnt_root), d, NULL), -EPERM);
		inode_unlock(d_inode(mnt->mnt_root));
		fake_info.erase = fake_erase;
	}
	// With the kernel log restricted, a task that may not read it can neither open nor remove
	// a log record; other records stay open to it.
	int saved_restrict = dmesg_restrict;
	dmesg_restrict = 1;
	fake_erases = 0;
	restricted_mnt = mnt;
	ktest_in_child(t, restricted_access);
	// The child's file goes with the delayed closes: before the unmount below.
	flush_delayed_fput();
	dmesg_restrict = saved_restrict;
	KTEST_EXPECT_EQ(t, fake_erases, 0);
	d = find_file(mnt->mnt_root, "dmesg-fake-5");
	if (d) {
		dget(d);
		inode_lock(d_inode(mnt->mnt_root));
		KTEST_EXPECT_EQ(t, vfs_unlink(d_inode(mnt->mnt_root), d, NULL), 0);
		inode_unlock(d_inode(mnt->mnt_root));
		dput(d);
	}
	KTEST_EXPECT_EQ(t, fake_erases, 1);
	KTEST_EXPECT(t, find_file(mnt->mnt_root, "dmesg-fake-5") == NULL);
	kern_unmount(mnt);
	KTEST_EXPECT(t, !pstore_is_mounted());
	pstore_unregister_for_test(&fake_info);
	// Gone: the other may register now.
	KTEST_EXPECT_EQ(t, pstore_register(&other_info), 0);
	pstore_unregister_for_test(&other_info);
}

KTEST_SUITE(pstore, KTEST_CASE(big_buffer_sizes), KTEST_CASE(mount_point), KTEST_CASE(own_back_end));

// ---- the firmware's store: an oops while mounted ---------------------------------------------

KTEST_MODULE_IMAGE(testmod_wrtext);

// The test module's init writes its own text: an oops of the loading thread.
static int oops_thread(void *)
{
	return ktest_module_load(KTEST_MODULE(testmod_wrtext));
}

// With "pstore.update_ms=1000" the test module's oops appears as a file within 2 s, read-only, its text
// starting with the dump's header and holding the oops report.
static void oops_becomes_file(struct ktest *t)
{
	struct vfsmount *mnt;
	struct dentry *found = NULL, *d;
	struct task_struct *task;

	mnt = vfs_kern_mount(get_fs_type("pstore"), 0, "pstore", NULL);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_FAULT_BEGIN(t);
	task = kthread_run(oops_thread, NULL, "pstore-oops");
	KTEST_ASSERT(t, !IS_ERR(task));
	// The dump's first part holds the newest text: the oops.
	for (int i = 0; i < 20 && !found; i++) {
		msleep(100);
		spin_lock(&mnt->mnt_root->d_lockref.lock);
		list_for_each_entry(d, &mnt->mnt_root->d_subdirs, d_child) {
			struct pstore_private *p;

			if (!d_really_is_positive(d) ||
			    strncmp((const char *)d->d_name.name, "dmesg-erst-", 11))
				continue;
			p = (struct pstore_private *)d_inode(d)->i_private;
			if (p->size >= 13 && !strncmp(p->data, "Oops#1 Part1\n", 13)) {
				found = d;
				break;
			}
		}
		spin_unlock(&mnt->mnt_root->d_lockref.lock);
	}
	KTEST_FAULT_END(t);
	KTEST_ASSERT(t, found);
	printk("pstore-oops: %s\n", (const char *)found->d_name.name);
	KTEST_EXPECT_EQ(t, d_inode(found)->i_mode, S_IFREG | 0444);
	struct pstore_private *p = (struct pstore_private *)d_inode(found)->i_private;
	KTEST_EXPECT(t, strnstr(p->data, "BUG: unable to handle kernel paging request",
				(size_t)p->size) != NULL);
	KTEST_EXPECT(t, strnstr(p->data, "Modules linked in: testmod_wrtext(+)", (size_t)p->size) != NULL);
	KTEST_EXPECT(t, strnstr(p->data, " [testmod_wrtext]", (size_t)p->size) != NULL);
	kern_unmount(mnt);
}

KTEST_SUITE(crash_pstore_oops, KTEST_CASE(oops_becomes_file));

// ---- across a crash: the records of the boot before ----------------------------------------
// (A crash through the magic key and its files are usr/distro/pstore.sh's, from user space.)

// Files whose name starts with prefix, up to max.
static int files_named(struct dentry *root, const char *prefix, struct dentry **out, int max)
{
	struct dentry *d;
	int n = 0;

	spin_lock(&root->d_lockref.lock);
	list_for_each_entry(d, &root->d_subdirs, d_child) {
		if (d_really_is_positive(d) &&
		    !strncmp((const char *)d->d_name.name, prefix, strlen(prefix))) {
			if (n < max)
				out[n] = dget_dlock(d);
			n++;
		}
	}
	spin_unlock(&root->d_lockref.lock);
	return n;
}

// The fatal machine check of the boot before: its 288-byte record is in the store, the machine
// check code reads it back first, and the file system lists it as a machine-check file.
static void machine_check_record(struct ktest *t)
{
	struct dentry *files[4];
	struct vfsmount *mnt;
	int n;

	mnt = vfs_kern_mount(get_fs_type("pstore"), 0, "pstore", NULL);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	n = files_named(mnt->mnt_root, "mce-erst-", files, 4);
	KTEST_EXPECT_EQ(t, n, 1);
	if (n == 1) {
		struct pstore_private *p = (struct pstore_private *)d_inode(files[0])->i_private;
		struct cper_record_header *rcd = (struct cper_record_header *)kmalloc(512, GFP_KERNEL);

		printk("pstore-mce: %s\n", (const char *)files[0]->d_name.name);
		KTEST_EXPECT_EQ(t, p->type, PSTORE_TYPE_MCE);
		KTEST_EXPECT_EQ(t, p->size, 288 - 200);
		KTEST_ASSERT(t, rcd);
		KTEST_EXPECT_EQ(t, erst_read(p->id, rcd, 512), 288);

		// The machine-check device's first read is that record, which leaves the store.
		KTEST_BIG(char, buf, 2816);
		u64 id = p->id;
		if (ktest_mount_devtmpfs(MCE_DEV) != 0 && !S_ISCHR(ktest_mode_of(MCE_DEV "/mcelog")))
			KTEST_EXPECT(t, false);
		long fd = sys_open(ktest_user_str(MCE_DEV "/mcelog"), O_RDONLY, 0);
		KTEST_EXPECT_GE(t, fd, 0);
		if (fd >= 0) {
			KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(buf), sizeof(buf)), 88);
			// The status and address the host's monitor sent.
			KTEST_EXPECT(t, !memcmp(buf, "\x34\x01\x00\x00\x00\x00\x00\xb6", 8));
			ktest_close_now(fd);
		}
		KTEST_EXPECT_EQ(t, erst_read(id, rcd, 512), -ENOENT);
		kfree(rcd);
		dput(files[0]);
	}
	kern_unmount(mnt);
}

KTEST_SUITE(crash_pstore_after_mce, KTEST_CASE(machine_check_record));
