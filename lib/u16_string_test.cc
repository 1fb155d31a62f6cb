// Two-byte strings: lengths bounded in characters or bytes, and ordering as unsigned values.
#include <norvo/ktest.h>
#include <norvo/u16_string.h>

static void u16_lengths_and_order(struct ktest *t)
{
	static const u16 abc[] = { 'a', 'b', 'c', 0 };
	static const u16 abx[] = { 'a', 'b', 0xfffe, 0 };
	static const u16 ab[] = { 'a', 'b', 0, 'z' };

	KTEST_EXPECT_EQ(t, u16_strlen(abc), 3);
	KTEST_EXPECT_EQ(t, u16_strnlen(abc, 2), 2);
	KTEST_EXPECT_EQ(t, u16_strnlen(abc, 9), 3);
	KTEST_EXPECT_EQ(t, u16_strsize(abc, 100), 6);
	KTEST_EXPECT_EQ(t, u16_strsize(abc, 5), 4); // 5 bytes hold two whole characters
	KTEST_EXPECT_EQ(t, u16_strncmp(abc, abx, 3), -1); // 0xfffe is large, not negative
	KTEST_EXPECT_EQ(t, u16_strncmp(abx, abc, 3), 1);
	KTEST_EXPECT_EQ(t, u16_strncmp(abc, abx, 2), 0);
	KTEST_EXPECT_EQ(t, u16_strncmp(ab, abc, 3), -1);
	KTEST_EXPECT_EQ(t, u16_strncmp(ab, ab, 4), 0); // both end: what follows is not compared
}

KTEST_SUITE(u16_string, KTEST_CASE(u16_lengths_and_order));
