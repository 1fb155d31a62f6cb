// A new open file starts clear whatever its memory held: the cache hands back the object a file
// just freed on this CPU, so the test dirties one, frees it and checks the next file field by
// field.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/string.h>
#include <norvo/err.h>

namespace {

void new_file_is_clear(struct ktest *t)
{
	// Kept on one CPU so that the second allocation meets the freed object.
	preempt_disable();
	struct file *a = get_empty_filp();
	if (IS_ERR(a)) {
		preempt_enable();
		KTEST_ASSERT(t, !IS_ERR(a));
	}
	const struct cred *cred = a->f_cred;
	long files = get_nr_files();

	// Everything but what the free reads back: the credentials and the count.
	memset(&a->f_u, 0xa5, offsetof(struct file, f_count));
	memset(&a->f_flags, 0xa5, offsetof(struct file, f_cred) - offsetof(struct file, f_flags));
	memset(&a->f_ra, 0xa5, sizeof(struct file) - offsetof(struct file, f_ra));
	put_filp(a);
	KTEST_EXPECT_EQ(t, get_nr_files(), files - 1);
	struct file *b = get_empty_filp();
	preempt_enable();
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, b == a); // else the check below proves less
	KTEST_EXPECT_EQ(t, get_nr_files(), files);

	KTEST_EXPECT(t, !b->f_u.fu_rcuhead.next && !b->f_u.fu_rcuhead.func);
	KTEST_EXPECT(t, !b->f_path.mnt && !b->f_path.dentry && !b->f_inode && !b->f_op);
	KTEST_EXPECT(t, !spin_is_locked(&b->f_lock));
	KTEST_EXPECT_EQ(t, atomic_read(&b->f_count), 1);
	KTEST_EXPECT_EQ(t, b->f_flags, 0u);
	KTEST_EXPECT_EQ(t, (unsigned)b->f_mode, 0u);
	KTEST_EXPECT(t, !mutex_is_locked(&b->f_pos_lock));
	KTEST_EXPECT(t, list_empty(&b->f_pos_lock.wait_list) && !b->f_pos_lock.owner);
	KTEST_EXPECT_EQ(t, b->f_pos, 0);
	KTEST_EXPECT(t, !b->f_owner.pid && !b->f_owner.pid_type && !b->f_owner.signum);
	KTEST_EXPECT(t, !__kuid_val(b->f_owner.uid) && !__kuid_val(b->f_owner.euid));
	KTEST_EXPECT(t, b->f_cred == cred && cred == current_cred());
	static const struct file_ra_state clear_ra = {};
	KTEST_EXPECT(t, !memcmp(&b->f_ra, &clear_ra, sizeof(clear_ra)));
	KTEST_EXPECT(t, !b->f_version && !b->f_security && !b->private_data && !b->f_mapping);
	KTEST_EXPECT(t, list_empty(&b->f_ep_links) && list_empty(&b->f_tfile_llink));

	// The locks work: a taken and released mutex and owner lock leave the file as new.
	mutex_lock(&b->f_pos_lock);
	KTEST_EXPECT(t, mutex_is_locked(&b->f_pos_lock));
	mutex_unlock(&b->f_pos_lock);
	write_lock_irq(&b->f_owner.lock);
	write_unlock_irq(&b->f_owner.lock);
	spin_lock(&b->f_lock);
	spin_unlock(&b->f_lock);
	// Counted again with nothing else running here: the mutex above may have slept, and a
	// worker finishing an earlier case's deferred releases may have let files go meanwhile.
	preempt_disable();
	files = get_nr_files();
	put_filp(b);
	KTEST_EXPECT_EQ(t, get_nr_files(), files - 1);
	preempt_enable();
}

} // namespace

KTEST_SUITE(file_table, KTEST_CASE(new_file_is_clear));
