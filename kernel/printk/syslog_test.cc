// The syslog actions: reading from the cursor (also in pieces), reading the newest text, clearing,
// the console levels and the size queries.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "readers_fixture.h"

// Drives syslog_action directly with kernel-memory copies, so neither the permission check nor the
// wait of do_syslog takes part. The tests that store records enter the private log, gather return
// values, text and levels in locals, leave, and only then compare, since a failure printed earlier
// would land in the private ring. Expected lengths count rendered text: a "<N>" prefix of 3 bytes,
// the message and its newline.
struct read_result {
	int ret;
	char text[160];
};

static void do_read(struct read_result *r, int type, int len)
{
	// The actions add no terminating NUL, so the zeroed buffer supplies it; len therefore has to
	// stay below 160.
	memset(r->text, 0, sizeof(r->text));
	r->ret = syslog_action(type, r->text, len, false, log_copy_kernel);
}

static unsigned long failing_copy(void *, const void *, unsigned long n)
{
	// Reports all n bytes as not copied, which makes the reader fail.
	return n;
}

static void read_in_pieces(struct ktest *t)
{
	struct readers_saved saved;
	struct read_result r[4];
	int unread[4], records_unread;

	readers_fixture_enter(&saved, 1024);
	printk(KERN_INFO "hello world\n");
	printk(KERN_ERR "second\n");
	// The same action has two units: rendered bytes with from_file false, stored records with it
	// true.
	unread[0] = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, false, log_copy_kernel);
	records_unread = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, true, log_copy_kernel);
	// The 15-byte record does not fit in 5, so its start is returned and syslog_partial becomes 5
	// while the cursor stays on it.
	do_read(&r[0], SYSLOG_ACTION_READ, 5);   // shorter than the first record
	unread[1] = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, false, log_copy_kernel);
	do_read(&r[1], SYSLOG_ACTION_READ, 100); // the rest of it, then the next record
	unread[2] = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, false, log_copy_kernel);
	// syslog_action does not wait, so an empty log gives 0 at once.
	do_read(&r[2], SYSLOG_ACTION_READ, 100); // nothing left
	printk(KERN_INFO "third\n");
	// syslog_print moves the cursor before it drops the lock to copy, so the record is consumed
	// even though this copy fails.
	r[3].ret = syslog_action(SYSLOG_ACTION_READ, r[3].text, 100, false, failing_copy);
	unread[3] = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, true, log_copy_kernel);
	readers_fixture_leave(&saved);

	// "<6>hello world\n" is 3 + 11 + 1 = 15 bytes and "<3>second\n" is 3 + 6 + 1 = 10.
	KTEST_EXPECT_EQ(t, unread[0], 15 + 10);
	KTEST_EXPECT_EQ(t, records_unread, 2);
	KTEST_EXPECT_EQ(t, r[0].ret, 5);
	KTEST_EXPECT_STREQ(t, r[0].text, "<6>he");
	KTEST_EXPECT_EQ(t, unread[1], 15 + 10 - 5);
	KTEST_EXPECT_EQ(t, r[1].ret, 10 + 10);
	KTEST_EXPECT_STREQ(t, r[1].text, "llo world\n<3>second\n");
	KTEST_EXPECT_EQ(t, unread[2], 0);
	KTEST_EXPECT_EQ(t, r[2].ret, 0);
	KTEST_EXPECT_EQ(t, r[3].ret, -EFAULT);
	KTEST_EXPECT_EQ(t, unread[3], 0); // a record whose copy failed is gone for this cursor
}

static void read_all_and_clear(struct ktest *t)
{
	struct readers_saved saved;
	struct read_result all, newest, cleared, after, fresh;
	int clear_ret;

	readers_fixture_enter(&saved, 1024);
	printk(KERN_INFO "one\n");
	printk(KERN_INFO "two\n");
	printk(KERN_INFO "three\n");
	do_read(&all, SYSLOG_ACTION_READ_ALL, 100);
	// The three records take 7 + 7 + 9 = 23 bytes. Dropping the oldest leaves 16, which fits in
	// 17.
	do_read(&newest, SYSLOG_ACTION_READ_ALL, 17); // whole records only, the newest ones
	do_read(&cleared, SYSLOG_ACTION_READ_CLEAR, 100);
	do_read(&after, SYSLOG_ACTION_READ_ALL, 100);
	printk(KERN_INFO "four\n");
	do_read(&fresh, SYSLOG_ACTION_READ_ALL, 100);
	// Clearing passes no buffer, so nothing is rendered or copied and just the clear cursor moves
	// to the end.
	clear_ret = syslog_action(SYSLOG_ACTION_CLEAR, NULL, 0, false, log_copy_kernel);
	do_read(&after, SYSLOG_ACTION_READ_ALL, 100);
	// Read-all leaves the syslog cursor alone.
	int unread = syslog_action(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, true, log_copy_kernel);
	readers_fixture_leave(&saved);

	KTEST_EXPECT_STREQ(t, all.text, "<6>one\n<6>two\n<6>three\n");
	KTEST_EXPECT_EQ(t, all.ret, 23);
	KTEST_EXPECT_STREQ(t, newest.text, "<6>two\n<6>three\n");
	KTEST_EXPECT_STREQ(t, cleared.text, "<6>one\n<6>two\n<6>three\n");
	KTEST_EXPECT_STREQ(t, fresh.text, "<6>four\n");
	KTEST_EXPECT_EQ(t, clear_ret, 0);
	KTEST_EXPECT_EQ(t, after.ret, 0);
	// All four records remain unread: clearing moves clear_seq, not syslog_seq.
	KTEST_EXPECT_EQ(t, unread, 4);
}

// Twelve records overflow a 128-byte ring, leaving the syslog and clear cursors, both still at 0,
// behind the oldest stored record. Each read has to resume at that record.
static void lost_records_resync(struct ktest *t)
{
	struct readers_saved saved;
	struct read_result first, all;

	readers_fixture_enter(&saved, 128);
	for (int i = 0; i < 12; i++)
		printk(KERN_INFO "line-%d\n", i);
	// Numbering starts at 0 in the private log, so the oldest sequence number is also the number
	// in that record's text.
	u64 oldest = log_first_seq;
	// Exactly one record with a single-digit number: "<6>line-" is 8 bytes, plus the digit and the
	// newline.
	do_read(&first, SYSLOG_ACTION_READ, 10);
	do_read(&all, SYSLOG_ACTION_READ_ALL, 100);
	readers_fixture_leave(&saved);

	KTEST_EXPECT_GT(t, oldest, 0);
	char want[16];
	snprintf(want, sizeof(want), "<6>line-%d\n", (int)oldest);
	KTEST_EXPECT_STREQ(t, first.text, want);
	// Only the start is compared, because how many records survive depends on their stored size.
	KTEST_EXPECT_EQ(t, strncmp(all.text, want, strlen(want)), 0);
}

static void console_level_actions(struct ktest *t)
{
	struct readers_saved saved;
	int lv[8], ret[4];

	readers_fixture_enter(&saved, 512);
	console_loglevel = 7;
	syslog_action(SYSLOG_ACTION_CONSOLE_OFF, NULL, 0, false, log_copy_kernel);
	lv[0] = console_loglevel;
	// Saving again would store the lowered level 1, and the next console-on would restore 1
	// instead of 7.
	syslog_action(SYSLOG_ACTION_CONSOLE_OFF, NULL, 0, false, log_copy_kernel); // keeps the first save
	syslog_action(SYSLOG_ACTION_CONSOLE_ON, NULL, 0, false, log_copy_kernel);
	lv[1] = console_loglevel;
	syslog_action(SYSLOG_ACTION_CONSOLE_ON, NULL, 0, false, log_copy_kernel); // nothing saved now
	lv[2] = console_loglevel;
	// Levels outside 1 to 8 are refused before anything is stored, so lv[3] is still 7.
	ret[0] = syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 0, false, log_copy_kernel);
	ret[1] = syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 9, false, log_copy_kernel);
	lv[3] = console_loglevel;
	ret[2] = syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 3, false, log_copy_kernel);
	lv[4] = console_loglevel;
	minimum_console_loglevel = 4;
	// A valid level below the minimum is raised, not refused: 2 becomes 4.
	syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 2, false, log_copy_kernel);
	lv[5] = console_loglevel;
	// An explicit level forgets a console-off period.
	syslog_action(SYSLOG_ACTION_CONSOLE_OFF, NULL, 0, false, log_copy_kernel);
	// Setting 6 also resets the saved level to -1, so the console-on that follows changes nothing
	// and lv[6] is 6.
	ret[3] = syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 6, false, log_copy_kernel);
	syslog_action(SYSLOG_ACTION_CONSOLE_ON, NULL, 0, false, log_copy_kernel);
	lv[6] = console_loglevel;
	readers_fixture_leave(&saved);

	KTEST_EXPECT_EQ(t, lv[0], 1);
	KTEST_EXPECT_EQ(t, lv[1], 7);
	KTEST_EXPECT_EQ(t, lv[2], 7);
	KTEST_EXPECT_EQ(t, ret[0], -EINVAL);
	KTEST_EXPECT_EQ(t, ret[1], -EINVAL);
	KTEST_EXPECT_EQ(t, lv[3], 7);
	KTEST_EXPECT_EQ(t, ret[2], 0);
	KTEST_EXPECT_EQ(t, lv[4], 3);
	KTEST_EXPECT_EQ(t, lv[5], 4);
	KTEST_EXPECT_EQ(t, ret[3], 0);
	KTEST_EXPECT_EQ(t, lv[6], 6);
}

// Runs on the live log without the fixture. That works because each case returns before it reads
// the ring or moves a cursor, which also lets failures be reported at once.
static void argument_checks(struct ktest *t)
{
	char buf[8];
	static const struct {
		int type;
		char *buf;
		int len;
		int ret;
	} cases[] = {
		{ SYSLOG_ACTION_READ, NULL, 8, -EINVAL },
		{ SYSLOG_ACTION_READ, buf, -1, -EINVAL },
		{ SYSLOG_ACTION_READ, buf, 0, 0 },
		{ SYSLOG_ACTION_READ_ALL, NULL, 8, -EINVAL },
		{ SYSLOG_ACTION_READ_CLEAR, buf, -1, -EINVAL },
		{ SYSLOG_ACTION_READ_ALL, buf, 0, 0 },
		{ SYSLOG_ACTION_OPEN, NULL, 0, 0 },
		{ SYSLOG_ACTION_CLOSE, NULL, 0, 0 },
		{ 11, buf, 8, -EINVAL },
		{ -1, buf, 8, -EINVAL },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, syslog_action(c.type, c.buf, c.len, false, log_copy_kernel), c.ret);
	// The size depends on the running system, so it is compared with log_buf_len, not with a
	// constant.
	KTEST_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_BUFFER, NULL, 0, false, log_copy_kernel),
			(int)log_buf_len);
}

KTEST_SUITE(syslog, KTEST_CASE(read_in_pieces), KTEST_CASE(read_all_and_clear),
	    KTEST_CASE(lost_records_resync), KTEST_CASE(console_level_actions), KTEST_CASE(argument_checks));
