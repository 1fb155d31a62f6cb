// /sys/kernel's profiling switch, refused once profiling runs, and the notes file: the image's
// note section byte for byte, which holds the build ID note.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/profile.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/sections.h>

#define MNT "/kt-ksys"

static char buf[1024];

static void profiling_switch(struct ktest *t)
{
	static const struct {
		int on;
		const char *shown;
	} cases[] = {
		{ CPU_PROFILING, "1\n" },
		{ KVM_PROFILING, "4\n" },
	};
	int saved = prof_on;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kernel/profiling"), (u32)(S_IFREG | 0644));
	for (const auto &c : cases) {
		// Only the value changes for the case: the histogram stays as it is, so no tick
		// counts anything new.
		prof_on = c.on;
		KTEST_EXPECT_GT(t, ktest_read_file(MNT "/kernel/profiling", buf, sizeof(buf)), 0);
		KTEST_EXPECT_STREQ(t, buf, c.shown);
		KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/kernel/profiling", "2", 1), -EEXIST);
		KTEST_EXPECT_EQ(t, prof_on, c.on);
	}
	prof_on = saved;
}

struct elf_note {
	u32 n_namesz, n_descsz, n_type;
};

static void notes_file(struct ktest *t)
{
	long size = __stop_notes - __start_notes;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	// The build ID: name "GNU", type 3, a SHA-1 of 20 bytes.
	KTEST_ASSERT(t, size == (long)sizeof(struct elf_note) + 4 + 20);
	struct elf_note *n = (struct elf_note *)__start_notes;
	KTEST_EXPECT_EQ(t, n->n_namesz, 4u);
	KTEST_EXPECT_EQ(t, n->n_descsz, 20u);
	KTEST_EXPECT_EQ(t, n->n_type, 3u);
	KTEST_EXPECT_MEMEQ(t, __start_notes + sizeof(*n), "GNU", 4);

	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kernel/notes"), (u32)(S_IFREG | 0444));
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/kernel/notes", buf, sizeof(buf)), size);
	KTEST_EXPECT_MEMEQ(t, buf, __start_notes, (size_t)size);
}

KTEST_SUITE(ksysfs, KTEST_CASE(profiling_switch), KTEST_CASE(notes_file));
