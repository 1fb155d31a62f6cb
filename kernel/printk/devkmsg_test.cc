// /dev/kmsg as functions: the structured line, the per-reader cursor, the write parser; and
// dictionaries on their way into the ring.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "readers_fixture.h"
#include "devkmsg.h"

// A record built by hand, as the ring would hold it.
struct fake_record {
	struct printk_log hdr;
	char body[10000];
};

// Fills r the way the ring lays out a record: header, text, then dictionary directly behind the
// text, which is where log_text() and log_dict() look. The text and dictionary together must fit
// body. The returned pointer aims into r, so the next call on the same r replaces the record.
static const struct printk_log *fake(struct fake_record *r, u8 facility, u8 level, u8 flags, u64 ts,
				     const char *text, u16 text_len, const char *dict, u16 dict_len)
{
	memset(&r->hdr, 0, sizeof(r->hdr));
	r->hdr.facility = facility;
	r->hdr.level = level;
	r->hdr.flags = flags;
	r->hdr.ts_nsec = ts;
	r->hdr.text_len = text_len;
	r->hdr.dict_len = dict_len;
	memcpy(r->body, text, text_len);
	memcpy(r->body + text_len, dict, dict_len);
	// Rounds the payload up to LOG_ALIGN, as a stored record's len is: "plain" has 5 bytes, (5 + 0
	// + 3) & ~3 is 8, and with the 16-byte header len becomes 24.
	r->hdr.len = sizeof(r->hdr) + ((text_len + dict_len + 3) & ~3);
	return &r->hdr;
}

static struct fake_record rec;
static char line[CONSOLE_EXT_LOG_MAX];

static void line_format(struct ktest *t)
{
	// Two entries separated by a NUL. The case using it passes sizeof(dict) - 1, so the literal's
	// own terminator is not part of the dictionary.
	static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	static const struct {
		// prev holds the flags of the record before this one. It decides the fourth field: an open
		// fragment gives 'c' on its own and '+' after LOG_CONT, while LOG_PREFIX gives '-' even
		// after LOG_CONT.
		u8 facility, level, flags, prev;
		const char *text;
		const char *dict;
		// Given explicitly because a dictionary contains NULs, where strlen() would stop after the
		// first entry.
		u16 dict_len;
		const char *want;
	} cases[] = {
		{ 0, 6, LOG_NEWLINE, 0, "plain", NULL, 0, "6,42,1234,-;plain\n" },
		{ 1, 3, LOG_NEWLINE, 0, "user", NULL, 0, "11,42,1234,-;user\n" },
		{ 3, 7, LOG_NEWLINE, 0, "b\x07" "e\\l\x7f\xe9", NULL, 0,
		  "31,42,1234,-;b\\x07e\\x5cl\\x7f\\xe9\n" },
		{ 0, 4, LOG_CONT, 0, "frag", NULL, 0, "4,42,1234,c;frag\n" },
		{ 0, 4, LOG_CONT, LOG_CONT, "more", NULL, 0, "4,42,1234,+;more\n" },
		{ 0, 4, LOG_NEWLINE, LOG_CONT, "end", NULL, 0, "4,42,1234,+;end\n" },
		{ 0, 4, LOG_NEWLINE | LOG_PREFIX, LOG_CONT, "new", NULL, 0, "4,42,1234,-;new\n" },
		{ 0, 6, LOG_NEWLINE | LOG_PREFIX, 0, "dev", dict, sizeof(dict) - 1,
		  "6,42,1234,-;dev\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n" },
		{ 0, 6, LOG_NEWLINE | LOG_PREFIX, 0, "esc", "K=a\tb", 5, "6,42,1234,-;esc\n K=a\\x09b\n" },
	};
	for (const auto &c : cases) {
		// The line starts with facility * 8 + level, so facility 3 and level 7 give 31. The
		// timestamp is printed in microseconds: 1234567 ns becomes 1234.
		const struct printk_log *m = fake(&rec, c.facility, c.level, c.flags, 1234567, c.text,
						  strlen(c.text), c.dict, c.dict_len);
		// Clears what a longer earlier case left behind, so the string comparison does not depend
		// on the formatter writing a terminator.
		memset(line, 0, sizeof(line));
		size_t n = devkmsg_format(m, 42, (enum log_flags)c.prev, line, sizeof(line));
		KTEST_EXPECT_STREQ(t, line, c.want);
		// The return value counts the bytes of the line, its final newline included and no
		// terminator.
		KTEST_EXPECT_EQ(t, n, strlen(c.want));
	}
}

// A dictionary escaping to more than a reader's buffer: the line is cut after a whole character
// and still ends with a newline; nothing is written past the buffer.
static void long_dictionary_is_cut(struct ktest *t)
{
	KTEST_BIG(char, dict, 9000);
	// The 16 bytes past the size handed to devkmsg_format() are a guard zone: they keep their 'G'
	// unless the formatter overruns.
	KTEST_BIG(char, guarded, CONSOLE_EXT_LOG_MAX + 16);

	// Makes 90 entries of 99 unprintable bytes, each ended by a NUL. Escaping turns the 8910 bytes
	// into 35640 characters, so the line has to be cut.
	for (size_t i = 0; i < sizeof(dict); i++)
		dict[i] = i % 100 == 99 ? '\0' : '\x01'; // each byte escapes to four
	const struct printk_log *m = fake(&rec, 0, 6, LOG_NEWLINE | LOG_PREFIX, 0, "t", 1, dict, sizeof(dict));
	memset(guarded, 'G', sizeof(guarded));
	size_t n = devkmsg_format(m, 1, (enum log_flags)0, guarded, CONSOLE_EXT_LOG_MAX);
	KTEST_EXPECT_LE(t, n, CONSOLE_EXT_LOG_MAX);
	// The cut may waste a few bytes, because a four-character escape is written whole or not at
	// all, but the line must come within 8 bytes of the limit.
	KTEST_EXPECT_GT(t, n, CONSOLE_EXT_LOG_MAX - 8);
	KTEST_EXPECT_EQ(t, guarded[n - 1], '\n');
	KTEST_EXPECT_EQ(t, guarded[CONSOLE_EXT_LOG_MAX], 'G');
	// The last piece before the newline is a whole escape.
	KTEST_EXPECT(t, guarded[n - 5] == '\\' || guarded[n - 2] == '\n');
}

// Shared by the reader tests; each one calls devkmsg_user_init() on it first, so no cursor carries
// over.
static struct devkmsg_user user;

// Between enter and leave the results are only collected. The expectations run after the fixture
// is left, so nothing they log can add records to the ring under test and shift its sequence
// numbers.
static void reading_records(struct ktest *t)
{
	struct readers_saved saved;
	char out[4][128];
	ssize_t r[10];
	loff_t s[4];

	memset(out, 0, sizeof(out));
	readers_fixture_enter(&saved, 1024);
	printk(KERN_INFO "first\n");
	printk(KERN_ERR "second\n");
	printk(KERN_WARNING "third\n");
	// Initialised after three records are stored, yet the first read returns sequence 0: a new
	// reader starts at the oldest record, not at the end.
	devkmsg_user_init(&user);
	r[0] = devkmsg_read_record(&user, out[0], sizeof(out[0]), log_copy_kernel);
	r[1] = devkmsg_read_record(&user, out[1], 10, log_copy_kernel);   // too short: consumed
	// Reuses out[1] after the refused read. The line found there starts with "4,2,", which proves
	// that record 1 was skipped and not offered again.
	r[2] = devkmsg_read_record(&user, out[1], sizeof(out[1]), log_copy_kernel);
	r[3] = devkmsg_read_record(&user, out[2], sizeof(out[2]), log_copy_kernel); // none yet
	// Offset 0 with SEEK_SET goes back to the oldest record, so the next read must repeat the
	// first line exactly, timestamp included.
	s[0] = devkmsg_seek(&user, 0, SEEK_SET);
	r[4] = devkmsg_read_record(&user, out[3], sizeof(out[3]), log_copy_kernel);
	s[1] = devkmsg_seek(&user, 0, SEEK_END);
	r[5] = devkmsg_read_record(&user, out[2], sizeof(out[2]), log_copy_kernel);
	printk(KERN_INFO "fourth\n");
	r[6] = devkmsg_read_record(&user, out[2], sizeof(out[2]), log_copy_kernel);
	// The cursor counts records, not bytes: a nonzero offset is refused with -ESPIPE, and SEEK_CUR
	// with -EINVAL.
	s[2] = devkmsg_seek(&user, 1, SEEK_SET);
	s[3] = devkmsg_seek(&user, 0, SEEK_CUR);
	// Seeking to the data position starts where a read-all starts: after a clear, the new text.
	syslog_action(SYSLOG_ACTION_CLEAR, NULL, 0, false, log_copy_kernel);
	printk(KERN_INFO "fifth\n");
	devkmsg_seek(&user, 0, SEEK_DATA);
	// Goes into the upper half of out[0], as all four buffers still hold lines that are checked
	// below. The first line, with its terminator, stays under 64 bytes.
	r[7] = devkmsg_read_record(&user, out[0] + 64, 64, log_copy_kernel);
	readers_fixture_leave(&saved);

	KTEST_EXPECT_EQ(t, r[0], (ssize_t)strlen(out[0]));
	KTEST_EXPECT_EQ(t, strncmp(out[0], "6,0,", 4), 0);
	// The timestamp differs from run to run, so only the start and the tail of the line are
	// compared.
	const char *tail = out[0] + strlen(out[0]) - strlen(",-;first\n");
	KTEST_EXPECT_STREQ(t, tail, ",-;first\n");
	KTEST_EXPECT_EQ(t, r[1], -EINVAL);
	KTEST_EXPECT_EQ(t, strncmp(out[1], "4,2,", 4), 0);
	KTEST_EXPECT_EQ(t, r[3], -EAGAIN);
	KTEST_EXPECT_EQ(t, s[0], 0);
	KTEST_EXPECT_STREQ(t, out[3], out[0]);
	KTEST_EXPECT_EQ(t, s[1], 0);
	KTEST_EXPECT_EQ(t, r[5], -EAGAIN);
	KTEST_EXPECT_GT(t, r[6], 0);
	KTEST_EXPECT_EQ(t, strncmp(out[2], "6,3,", 4), 0);
	KTEST_EXPECT_EQ(t, s[2], -ESPIPE);
	KTEST_EXPECT_EQ(t, s[3], -EINVAL);
	// Clearing does not restart the numbering: the fifth record still has sequence 4.
	KTEST_EXPECT_EQ(t, strncmp(out[0] + 64, "6,4,", 4), 0);
}

static void lost_records_reported_once(struct ktest *t)
{
	struct readers_saved saved;
	char out[64] = {};
	ssize_t r[2];
	bool pending, lost_before, lost_after;
	u64 oldest;

	readers_fixture_enter(&saved, 128);
	// Must come before the printing: the cursor then points at record 0 while later records
	// overwrite it. Each line takes 16 + 6 or 7 bytes, rounded to 24, so twelve need 288 bytes in
	// a ring of 128.
	devkmsg_user_init(&user);
	for (int i = 0; i < 12; i++)
		printk(KERN_INFO "line-%d\n", i);
	oldest = log_first_seq;
	pending = devkmsg_pending(&user, &lost_before);
	r[0] = devkmsg_read_record(&user, out, sizeof(out), log_copy_kernel);
	// The read that returned -EPIPE has also moved the cursor to the oldest stored record, so the
	// loss is no longer reported and the next read succeeds.
	devkmsg_pending(&user, &lost_after);
	r[1] = devkmsg_read_record(&user, out, sizeof(out), log_copy_kernel);
	readers_fixture_leave(&saved);

	KTEST_EXPECT(t, pending && lost_before && !lost_after);
	KTEST_EXPECT_EQ(t, r[0], -EPIPE);
	KTEST_EXPECT_GT(t, r[1], 0);
	char want[16];
	// The first line after the loss must be the oldest survivor: with oldest at 9 it starts with
	// "6,9,".
	snprintf(want, sizeof(want), "6,%d,", (int)oldest);
	KTEST_EXPECT_EQ(t, strncmp(out, want, strlen(want)), 0);
}

static void written_lines(struct ktest *t)
{
	static const struct {
		const char *text;
		// On success the whole input counts as written, prefix and newline included: "<14>hello\n"
		// returns 10 although only "hello" is stored.
		ssize_t ret;
		// The prefix number splits into facility (number >> 3) and level (number & 7): 14 gives 1
		// and 6, 2047 gives 255 and 7. Without a valid prefix the expected pair is 1 and 4. Here
		// -1 means no record was stored.
		int facility, level;
		const char *stored;
	} cases[] = {
		{ "<14>hello\n", 10, 1, 6, "hello" },
		{ "<3>x\n", 5, 1, 3, "x" },
		{ "no prefix\n", 10, 1, 4, "no prefix" },
		{ "<8>f\n", 5, 1, 0, "f" },
		{ "<0>k\n", 5, 1, 0, "k" },              // facility 0 is never taken from the prefix
		{ "<2047>top\n", 10, 255, 7, "top" },
		{ "<2048>over\n", -EINVAL, -1, -1, NULL }, // beyond the facility byte: refused
		{ "<99999999999999999999999>x\n", -EINVAL, -1, -1, NULL },
		{ "<12 no close\n", 13, 1, 4, "<12 no close" },
		{ "<>x\n", 4, 1, 4, "<>x" },
		{ "\001" "3kern\n", 7, 1, 4, "\001" "3kern" }, // a kernel level marker stays text
	};
	struct readers_saved saved;
	ssize_t ret[ARRAY_SIZE(cases)];
	struct {
		int facility, level;
		char text[32];
	} got[ARRAY_SIZE(cases)];
	ssize_t too_long, longest;
	static char big[LOG_LINE_MAX + 1];

	memset(got, 0, sizeof(got));
	memset(big, 'a', sizeof(big));
	readers_fixture_enter(&saved, 2048);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		// The sequence number the next record will get. If log_next_seq has not moved after the
		// write, nothing was stored and the -1 values stay.
		u64 before = log_next_seq;
		ret[i] = devkmsg_write_text(cases[i].text, strlen(cases[i].text));
		got[i].facility = got[i].level = -1;
		if (log_next_seq != before) {
			const struct printk_log *m = ring_record(before);
			got[i].facility = m->facility;
			got[i].level = m->level;
			// Copied out at once, since later writes or leaving the fixture may take the record
			// away. At most 31 bytes go into the zeroed array, so the text stays terminated.
			memcpy(got[i].text, log_text(m), min_t(size_t, m->text_len, sizeof(got[i].text) - 1));
		}
	}
	too_long = devkmsg_write_text(big, LOG_LINE_MAX + 1);
	// Turns the buffer into the longest accepted write: 991 characters and a newline, 992 bytes in
	// all. The 993 bytes tried before are refused.
	big[LOG_LINE_MAX - 1] = '\n';
	longest = devkmsg_write_text(big, LOG_LINE_MAX);
	readers_fixture_leave(&saved);

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		KTEST_EXPECT_EQ(t, ret[i], cases[i].ret);
		KTEST_EXPECT_EQ(t, got[i].facility, cases[i].facility);
		KTEST_EXPECT_EQ(t, got[i].level, cases[i].level);
		if (cases[i].stored)
			KTEST_EXPECT_STREQ(t, got[i].text, cases[i].stored);
	}
	KTEST_EXPECT_EQ(t, too_long, -EINVAL);
	KTEST_EXPECT_EQ(t, longest, LOG_LINE_MAX);
}

// A dictionary longer than a record's 16-bit lengths allow is cut to fit; the ring stays
// walkable (stored in the live log: a private ring is too small for such a record).
static void huge_dictionary_is_cut(struct ktest *t)
{
	KTEST_BIG(char, dict, 65530);
	unsigned long flags;
	u64 seq;
	u32 idx;
	const struct printk_log *m = NULL;
	bool walk_ok;

	memset(dict, 'd', sizeof(dict));
	memcpy(dict, "KEY=", 4);
	// The 16-byte header, 4 bytes of text and 65530 of dictionary make 65550, more than the 16-bit
	// len can hold.
	printk_emit(0, 6, dict, sizeof(dict), "dict");

	// Held for the whole walk, so that no new record moves the first or next positions meanwhile.
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	idx = log_first_idx;
	for (seq = log_first_seq; seq < log_next_seq; seq++) {
		m = log_from_idx(idx);
		idx = log_next(idx);
		// A wrong len would lead the walk out of the buffer; this stops it before the index is
		// used again.
		if (idx > log_buf_len)
			break;
	}
	// Sequence and index must reach the end together. A record whose len disagrees with the space
	// it takes would leave idx elsewhere.
	walk_ok = seq == log_next_seq && idx == log_next_idx;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	KTEST_EXPECT(t, walk_ok);
	KTEST_ASSERT(t, m != NULL);
	KTEST_EXPECT_EQ(t, m->text_len, 4);
	// 65532 is the largest multiple of LOG_ALIGN that fits 16 bits; taking off the header and the
	// text leaves 65512 bytes of dictionary.
	KTEST_EXPECT_EQ(t, m->dict_len, 65532 - 16 - 4);
	KTEST_EXPECT_EQ(t, m->len, 65532);
	KTEST_EXPECT_MEMEQ(t, log_dict(m), dict, 64);
}

KTEST_SUITE(devkmsg, KTEST_CASE(line_format), KTEST_CASE(long_dictionary_is_cut), KTEST_CASE(reading_records),
	    KTEST_CASE(lost_records_reported_once), KTEST_CASE(written_lines), KTEST_CASE(huge_dictionary_is_cut));
