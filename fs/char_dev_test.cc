// The character-device registry: region claims with their overlap rules, claims that cross a
// major, dynamic majors, the /proc/devices lines, and opening device nodes through the cdev map,
// with the references an open holds and the unbinding when a cdev goes away.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/cdev.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/seq_file.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

// Renders one bucket of /proc/devices into buf.
static const char *show_bucket(char *buf, size_t size, unsigned int major)
{
	// Being static, the seq_file keeps its fields between calls, so it is cleared each time. Two
	// callers must not run at once.
	static struct seq_file m;

	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = size;
	// The remainder turns a major into a bucket index from 0 to 254: major 254 gives 254, while
	// 255 would give 0.
	chrdev_show(&m, major % 255);
	// The rendered text has no terminator of its own. Twelve bytes in a 128-byte buffer put the
	// zero at index 12; a full buffer loses its last byte to it instead.
	buf[m.count < size ? m.count : size - 1] = 0;
	return buf;
}

// A major nobody has claimed, for cases that need fixed numbers: taken and given back at once.
static unsigned int free_major(void)
{
	dev_t dev;

	// Zero doubles as the failure value, which is why callers assert on it before building device
	// numbers. The major is not reserved after return, so each caller must claim it itself.
	if (alloc_chrdev_region(&dev, 0, 1, "probe"))
		return 0;
	unregister_chrdev_region(dev, 1);
	return MAJOR(dev);
}

static void overlapping_claims_are_refused(struct ktest *t)
{
	// Each row covers minors base to base + count - 1. The first row is 5 to 14, so it runs into
	// both "lo" (0 to 9) and "hi" (10 to 19).
	static const struct {
		unsigned int base, count;
		int want;
	} cases[] = {
		{ 5, 10, -EBUSY },  // overlaps the top of [0, 9]
		{ 0, 3, -EBUSY },   // same start
		{ 2, 2, -EBUSY },   // inside
		{ 9, 1, -EBUSY },   // last minor
		{ 20, 1, 0 },       // past [10, 19]
	};
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	char buf[128];

	// Claimed out of order: the bucket must still list them by minor.
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(major, 10), 10, "hi") == 0);
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(major, 0), 10, "lo") == 0);
	for (const auto &c : cases) {
		int err = register_chrdev_region(MKDEV(major, c.base), c.count, "x");

		KTEST_EXPECT_EQ(t, err, c.want);
		// A claim that succeeds is dropped at once, so that only "lo" and "hi" remain for the
		// listing check below.
		if (!err)
			unregister_chrdev_region(MKDEV(major, c.base), c.count);
	}
	char want[64];
	snprintf(want, sizeof(want), "%3d lo\n%3d hi\n", major, major);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), want);
	unregister_chrdev_region(MKDEV(major, 0), 10);
	unregister_chrdev_region(MKDEV(major, 10), 10);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), "");
}

// Tests ranges that begin below an existing claim. "inner" holds minors 5 and 6; "outer" spans 0
// to 10, so neither of its ends lies inside "inner" and a check of endpoints alone would miss it.
// "low" spans 4 to 5 and shares just minor 5.
static void enclosing_claim_is_refused(struct ktest *t)
{
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);

	KTEST_ASSERT(t, register_chrdev_region(MKDEV(major, 5), 2, "inner") == 0);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(major, 0), 11, "outer"), -EBUSY);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(major, 4), 2, "low"), -EBUSY);
	unregister_chrdev_region(MKDEV(major, 5), 2);
}

static void claim_across_majors(struct ktest *t)
{
	unsigned int a;
	dev_t hi, lo;
	char buf[128], want[64];

	// Two adjacent free majors: the dynamic allocator hands them out top down.
	KTEST_ASSERT(t, alloc_chrdev_region(&hi, 0, 1, "probe") == 0);
	// The first probe is still held here, so the second must receive a different major. Both are
	// released only once the pair is known.
	KTEST_ASSERT(t, alloc_chrdev_region(&lo, 0, 1, "probe") == 0);
	unregister_chrdev_region(hi, 1);
	unregister_chrdev_region(lo, 1);
	// The spanning claim runs from one major into the next number up, so the case is meaningless
	// unless the two are adjacent.
	KTEST_ASSERT(t, MAJOR(lo) + 1 == MAJOR(hi));
	a = MAJOR(lo);

	// Four numbers starting two below the end of the minor space: MINORMASK - 1 and MINORMASK in
	// major a, then minors 0 and 1 in a + 1. Each major gets its own entry under the same name.
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(a, MINORMASK - 1), 4, "span") == 0);
	snprintf(want, sizeof(want), "%3d span\n", a);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), a), want);
	snprintf(want, sizeof(want), "%3d span\n", a + 1);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), a + 1), want);
	// One release with the original start and count has to remove both pieces, as the two empty
	// buckets confirm.
	unregister_chrdev_region(MKDEV(a, MINORMASK - 1), 4);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), a), "");
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), a + 1), "");

	// The second piece collides: the first, already claimed, is given back.
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(a + 1, 1), 1, "block") == 0);
	// "block" sits on minor 1 of the upper major, the last of the four numbers, so the piece in
	// major a is free and only the other one conflicts.
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(a, MINORMASK - 1), 4, "span"), -EBUSY);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), a), "");
	unregister_chrdev_region(MKDEV(a + 1, 1), 1);
}

static void dynamic_majors_count_down(struct ktest *t)
{
	dev_t first, second;
	char buf[128], want[64];

	// The requested first minor must come back in the result: base 3 gives a device number with
	// minor 3, checked below.
	KTEST_ASSERT(t, alloc_chrdev_region(&first, 3, 2, "dyn1") == 0);
	KTEST_ASSERT(t, alloc_chrdev_region(&second, 0, 1, "dyn2") == 0);
	KTEST_EXPECT_EQ(t, MINOR(first), 3u);
	// "dyn1" is still registered when "dyn2" is allocated, so the second search has to settle on a
	// lower major.
	KTEST_EXPECT_LT(t, MAJOR(second), MAJOR(first));
	KTEST_EXPECT_LE(t, MAJOR(first), 254u);
	KTEST_EXPECT_GE(t, MAJOR(second), 1u);
	// Every bucket above the chosen major was in use, and so was every one between the two.
	for (unsigned int m = MAJOR(first) + 1; m < 255; m++)
		KTEST_EXPECT(t, show_bucket(buf, sizeof(buf), m)[0] != 0);
	// With adjacent majors this loop has no iterations; it matters only when buckets between them
	// were skipped.
	for (unsigned int m = MAJOR(second) + 1; m < MAJOR(first); m++)
		KTEST_EXPECT(t, show_bucket(buf, sizeof(buf), m)[0] != 0);
	snprintf(want, sizeof(want), "%3d dyn1\n", MAJOR(first));
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), MAJOR(first)), want);
	unregister_chrdev_region(second, 1);
	unregister_chrdev_region(first, 2);
}

// A release takes effect only if both start and count match the claim. The first attempt has the
// right start but a short count, the second the right count but a shifted start.
static void mismatched_release_keeps_the_claim(struct ktest *t)
{
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	char buf[128], want[64];

	KTEST_ASSERT(t, register_chrdev_region(MKDEV(major, 0), 4, "keep") == 0);
	unregister_chrdev_region(MKDEV(major, 0), 3);
	unregister_chrdev_region(MKDEV(major, 1), 4);
	snprintf(want, sizeof(want), "%3d keep\n", major);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), want);
	// Minor 3 lies inside the second mismatched range, 1 to 4, so a refusal here shows that the
	// release did not trim the claim either.
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(major, 3), 1, "x"), -EBUSY);
	unregister_chrdev_region(MKDEV(major, 0), 4);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), "");
}

// ---- opening through the map ----

static atomic_t test_opens;

static int test_open(struct inode *inode, struct file *filp)
{
	atomic_inc(&test_opens);
	// The minor itself is stored in the pointer field, so there is nothing to free on close, and
	// test_read can tell which node was opened.
	filp->private_data = (void *)(unsigned long)iminor(inode);
	return 0;
}

static ssize_t test_read(struct file *filp, char __user *buf, size_t, loff_t *)
{
	// The byte encodes the minor: 3 gives 'd'. Length and position are ignored, so a successful
	// read returns 1 every time and never reports end of file.
	char c = (char)('a' + (unsigned long)filp->private_data);

	return copy_to_user(buf, &c, 1) ? -EFAULT : 1;
}

static const struct file_operations test_fops = {
	.read = test_read,
	.open = test_open,
};

static int refs(struct cdev *p)
{
	return atomic_read(&p->kobj.kref.refcount);
}

// Looks up a node's inode without opening the device: O_PATH keeps test_open from running and
// leaves the inode unbound. The inode is returned without a reference of its own, so callers use
// it only while the node still exists.
static struct inode *node_inode(const char *path)
{
	long fd = sys_open(ktest_user_ptr(path), O_RDONLY | O_PATH, 0);
	struct file *f;
	struct inode *inode;

	if (fd < 0)
		return nullptr;
	f = fget_raw((unsigned)fd);
	inode = file_inode(f);
	fput(f);
	sys_close((unsigned)fd);
	return inode;
}

static void open_binds_node_to_cdev(struct ktest *t)
{
	static const char path[] = "/cdev-node";
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	struct cdev *p = cdev_alloc();
	struct inode *inode;
	long fd, fd2;
	char c = 0;

	KTEST_ASSERT(t, p != nullptr);
	p->ops = &test_fops;
	// The cdev covers minors 2 to 4 and the node uses 3, so the lookup must work inside a range
	// and not just at its start.
	KTEST_ASSERT(t, cdev_add(p, MKDEV(major, 2), 3) == 0);
	KTEST_ASSERT(t, refs(p) == 1);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(path), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 3))) == 0);
	inode = node_inode(path);
	KTEST_ASSERT(t, inode != nullptr);

	atomic_set(&test_opens, 0);
	fd = sys_open(ktest_user_ptr(path), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, atomic_read(&test_opens), 1);
	KTEST_EXPECT(t, inode->i_cdev == p);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(&c), 1), 1);
	KTEST_EXPECT_EQ(t, c, 'd');
	fd2 = sys_open(ktest_user_ptr(path), O_RDONLY, 0);
	KTEST_ASSERT(t, fd2 >= 0);
	// One reference from the allocation plus one for each of the two open files makes 3.
	KTEST_EXPECT_EQ(t, refs(p), 3);

	// Deleting the cdev leaves the open files working; the last close unbinds the inode.
	cdev_del(p);
	KTEST_EXPECT_EQ(t, refs(p), 2);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd2, ktest_user_ptr(&c), 1), 1);
	sys_close((unsigned)fd);
	// The final put of a file may be deferred, so the queue is flushed before the count is read;
	// otherwise the closed file could still hold its reference.
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, refs(p), 1);
	KTEST_EXPECT(t, inode->i_cdev == p);
	sys_close((unsigned)fd2);
	flush_delayed_fput();
	// The last reference is gone, so p may already be freed. From here on the checks go through
	// the inode alone.
	KTEST_EXPECT(t, inode->i_cdev == nullptr);
	KTEST_EXPECT(t, list_empty(&inode->i_devices));
	// With the binding cleared, this open has to search the map again, where cdev_del has removed
	// the range.
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr(path), O_RDONLY, 0), -ENXIO);
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr(path)), 0);
}

static void unclaimed_numbers_are_enxio(struct ktest *t)
{
	static const char path[] = "/cdev-none";
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	struct cdev c;

	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(path), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 7))) == 0);
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr(path), O_RDONLY, 0), -ENXIO);
	// A cdev next to the number but not covering it changes nothing.
	cdev_init(&c, &test_fops);
	// Seven minors from 0 end at 6, one short of the node's minor 7, which catches an off-by-one
	// at the upper bound.
	KTEST_ASSERT(t, cdev_add(&c, MKDEV(major, 0), 7) == 0);
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr(path), O_RDONLY, 0), -ENXIO);
	// The cdev lives on the stack, so it must leave the map before the function returns.
	cdev_del(&c);
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr(path)), 0);
}

// The smaller registered range wins over a wider one that also contains the number.
static void most_specific_range_serves(struct ktest *t)
{
	static const char path[] = "/cdev-numbers";
	// There is no open method here, so test_opens rises only when the narrow cdev serves the open.
	static const struct file_operations wide_fops = { .read = test_read };
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	struct cdev wide, narrow;
	long fd;

	cdev_init(&wide, &wide_fops);
	cdev_init(&narrow, &test_fops);
	KTEST_ASSERT(t, cdev_add(&wide, MKDEV(major, 0), MINORMASK + 1) == 0);
	// The narrow range is 64 to 255. Minor 70 is in both ranges, whereas minor 10, used later, is
	// in the wide one alone.
	KTEST_ASSERT(t, cdev_add(&narrow, MKDEV(major, 64), 192) == 0);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(path), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 70))) == 0);
	atomic_set(&test_opens, 0);
	fd = sys_open(ktest_user_ptr(path), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, atomic_read(&test_opens), 1);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr(path)), 0);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(path), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 10))) == 0);
	fd = sys_open(ktest_user_ptr(path), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	// The count is still 1 from the earlier open: this one succeeded through the wide cdev without
	// reaching test_open.
	KTEST_EXPECT_EQ(t, atomic_read(&test_opens), 1);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr(path)), 0);
	cdev_del(&narrow);
	cdev_del(&wide);
}

// State shared by the test and its two threads: "go" holds both back until they are released
// together, and each thread writes only the slots at its own index.
struct racer {
	struct completion go;
	struct completion done[2];
	struct file *file[2];
};

static struct racer racer;

static int race_open(void *arg)
{
	int i = (int)(long)arg;

	wait_for_completion(&racer.go);
	long fd = sys_open(ktest_user_ptr("/cdev-race"), O_RDONLY, 0);

	// Clears the pointer left by the previous round, so a failed open shows up as null rather than
	// as a stale file.
	racer.file[i] = nullptr;
	if (fd >= 0) {
		// Kernel threads share no descriptor table with the test: keep the file, drop the slot.
		racer.file[i] = fget((unsigned)fd);
		sys_close((unsigned)fd);
	}
	// Signalled last, because the test reads file[i] as soon as this completion arrives.
	complete(&racer.done[i]);
	return 0;
}

static void concurrent_opens_share_one_binding(struct ktest *t)
{
	unsigned int major = free_major();

	KTEST_ASSERT(t, major != 0);
	struct cdev *p = cdev_alloc();
	struct inode *inode;

	KTEST_ASSERT(t, p != nullptr);
	p->ops = &test_fops;
	KTEST_ASSERT(t, cdev_add(p, MKDEV(major, 0), 1) == 0);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr("/cdev-race"), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 0))) == 0);
	inode = node_inode("/cdev-race");
	KTEST_ASSERT(t, inode != nullptr);
	for (int round = 0; round < 20; round++) {
		// complete_all leaves the completion permanently done, so it is reset each round before
		// any thread starts; otherwise the threads would not wait.
		init_completion(&racer.go);
		for (int i = 0; i < 2; i++) {
			init_completion(&racer.done[i]);
			kthread_run(race_open, (void *)(long)i, "cdev-race/%d", i);
		}
		complete_all(&racer.go);
		for (int i = 0; i < 2; i++)
			wait_for_completion(&racer.done[i]);
		KTEST_EXPECT(t, inode->i_cdev == p);
		// One base reference plus two opens. If the thread that lost the race to bind the inode
		// kept its extra lookup reference, the count would be higher.
		KTEST_EXPECT_EQ(t, refs(p), 3);
		for (int i = 0; i < 2; i++) {
			KTEST_EXPECT(t, racer.file[i] != nullptr);
			if (racer.file[i])
				fput(racer.file[i]);
		}
		flush_delayed_fput();
		KTEST_EXPECT_EQ(t, refs(p), 1);
		// Unbind so the next round races on the lookup again.
		cd_forget(inode);
	}
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr("/cdev-race")), 0);
	cdev_del(p);
}

static void register_chrdev_creates_cdev(struct ktest *t)
{
	static const char path[] = "/cdev-reg";
	// Major 0 asks for a dynamic one, returned as a positive value. The range is minors 4 and 5,
	// and the node below uses the last of them.
	int major = __register_chrdev(0, 4, 2, "regdev", &test_fops);
	char buf[128], want[64];
	long fd;

	KTEST_ASSERT(t, major > 0);
	snprintf(want, sizeof(want), "%3d regdev\n", major);
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), want);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(path), S_IFCHR | 0600,
				     new_encode_dev(MKDEV(major, 5))) == 0);
	fd = sys_open(ktest_user_ptr(path), O_RDONLY, 0);
	// An expectation rather than an assertion, so that a failed open still reaches the
	// unregistering and unlinking below.
	KTEST_EXPECT_GE(t, fd, 0);
	if (fd >= 0)
		sys_close((unsigned)fd);
	flush_delayed_fput();
	// Major, first minor and count repeat the registration. Afterwards both halves must be gone:
	// the empty bucket shows the region released, and -ENXIO shows the cdev unmapped.
	__unregister_chrdev(major, 4, 2, "regdev");
	KTEST_EXPECT_STREQ(t, show_bucket(buf, sizeof(buf), major), "");
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr(path), O_RDONLY, 0), -ENXIO);
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_ptr(path)), 0);
}

KTEST_SUITE(char_dev,
	    KTEST_CASE(overlapping_claims_are_refused),
	    KTEST_CASE(enclosing_claim_is_refused),
	    KTEST_CASE(claim_across_majors),
	    KTEST_CASE(dynamic_majors_count_down),
	    KTEST_CASE(mismatched_release_keeps_the_claim),
	    KTEST_CASE(open_binds_node_to_cdev),
	    KTEST_CASE(unclaimed_numbers_are_enxio),
	    KTEST_CASE(most_specific_range_serves),
	    KTEST_CASE(concurrent_opens_share_one_binding),
	    KTEST_CASE(register_chrdev_creates_cdev));
