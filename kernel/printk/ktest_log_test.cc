// The kernel-log reader of the in-kernel tests (see ktest_log.h).
#include <norvo/ktest_log.h>
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>

// Gives a test its own cursor into the kernel log and hands out records one at a time, as bare
// text plus level. A reader must first be placed, either past what is already logged or back at
// the earlier records. Each read then moves the cursor on, and the counting functions are loops
// over that same read, so they use up the records they look at. The cases at the end log with
// printk and read the result back.
void ktest_log_start(struct ktest_log *r)
{
	char line[256];
	size_t len;

	memset(r, 0, sizeof(*r));
	r->dumper.active = true;
	kmsg_dump_rewind(&r->dumper);
	while (kmsg_dump_get_line(&r->dumper, false, line, sizeof(line), &len))
		;
}

// Leaves out the draining loop of ktest_log_start, so records logged before the call are read too.
void ktest_log_rewind(struct ktest_log *r)
{
	memset(r, 0, sizeof(*r));
	r->dumper.active = true;
	kmsg_dump_rewind(&r->dumper);
}

// The length of the time stamp "[%5lu.%06lu] " at p, or 0 when p holds none (text of the record
// that merely starts with a bracket stays).
static size_t time_stamp_len(const char *p)
{
	const char *q = p + 1;

	// This test comes before the first read through q: on an empty string q already points past
	// the terminator.
	if (*p != '[')
		return 0;
	while (*q == ' ' || (*q >= '0' && *q <= '9') || *q == '.')
		q++;
	return q[0] == ']' && q[1] == ' ' ? q + 2 - p : 0;
}

bool ktest_log_next(struct ktest_log *r, char *line, size_t size, int *level)
{
	char raw[320];
	const char *p = raw;
	size_t len;
	// Stays -1 when the text has no "<number>" prefix.
	int lvl = -1;

	if (!kmsg_dump_get_line(&r->dumper, true, raw, sizeof(raw), &len))
		return false;
	// The min keeps the terminator inside raw, at index 319 at most.
	raw[min(len, sizeof(raw) - 1)] = '\0';
	if (*p == '<') {
		lvl = 0;
		// Takes the whole decimal number: "<13>" gives 1, then 1 * 10 + 3 = 13.
		for (p++; *p >= '0' && *p <= '9'; p++)
			lvl = lvl * 10 + (*p - '0');
		if (*p == '>')
			p++;
	}
	p += time_stamp_len(p);
	strlcpy(line, p, size);
	len = strlen(line);
	while (len && line[len - 1] == '\n')
		line[--len] = '\0';
	if (level)
		*level = lvl;
	return true;
}

// Counts records, not occurrences: a record holding the text twice adds one. The cursor ends
// behind the last record.
int ktest_log_count(struct ktest_log *r, const char *want)
{
	char line[256];
	int n = 0;

	while (ktest_log_next(r, line, sizeof(line)))
		n += strstr(line, want) != NULL;
	return n;
}

void ktest_log_counts(struct ktest_log *r, const char *const *wants, int *counts, int n)
{
	char line[256];

	for (int i = 0; i < n; i++)
		counts[i] = 0;
	// One pass serves all the texts, since a second would find nothing left; a record can add to
	// several counts.
	while (ktest_log_next(r, line, sizeof(line)))
		for (int i = 0; i < n; i++)
			counts[i] += strstr(line, wants[i]) != NULL;
}

// ---- the reader's own cases --------------------------------------------------------------------

// Only records since the start are seen, as their text and level; a leading bracket that is no
// time stamp stays.
static void reads_new_records_only(struct ktest *t)
{
	struct ktest_log log;
	char line[64];
	int level;

	printk(KERN_INFO "ktest_log: before the start\n");
	ktest_log_start(&log);
	KTEST_EXPECT(t, !ktest_log_next(&log, line, sizeof(line)));
	printk(KERN_WARNING "ktest_log: first %d\n", 1);
	printk(KERN_INFO "[not a stamp] ktest_log: second\n");
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line), &level));
	KTEST_EXPECT_STREQ(t, line, "ktest_log: first 1");
	KTEST_EXPECT_EQ(t, level, 4);
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line), &level));
	KTEST_EXPECT_STREQ(t, line, "[not a stamp] ktest_log: second");
	KTEST_EXPECT_EQ(t, level, 6);
	KTEST_EXPECT(t, !ktest_log_next(&log, line, sizeof(line)));
}

static void counts_matching_records(struct ktest *t)
{
	struct ktest_log log;
	char line[8];

	ktest_log_start(&log);
	for (int i = 0; i < 3; i++)
		printk(KERN_INFO "ktest_log: counted %d\n", i);
	printk(KERN_INFO "ktest_log: other\n");
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktest_log: counted"), 3);
	// Four records contain this text, but the count before has consumed them.
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktest_log:"), 0);
	printk(KERN_INFO "ktest_log: a long record\n");
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	// Eight bytes hold seven characters and the terminator.
	KTEST_EXPECT_STREQ(t, line, "ktest_l");
}

KTEST_SUITE(ktest_log, KTEST_CASE(reads_new_records_only), KTEST_CASE(counts_matching_records));
