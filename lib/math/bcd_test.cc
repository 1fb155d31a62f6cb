// Tests of the packed-BCD conversions: every two-digit value both ways.
#include <norvo/ktest.h>
#include <norvo/bcd.h>

static void round_trip(struct ktest *t)
{
	// The known bytes pin down the nibble order. The prefixed functions and the plain names are
	// both checked.
	KTEST_EXPECT_EQ(t, _bcd2bin(0x59), 59);
	KTEST_EXPECT_EQ(t, _bin2bcd(59), 0x59);
	KTEST_EXPECT_EQ(t, bcd2bin(0x99), 99);
	KTEST_EXPECT_EQ(t, bin2bcd(99), 0x99);

	int failures = 0;
	for (unsigned int v = 0; v < 100 && failures < 5; v++) {
		// Built with OR, where _bin2bcd adds: 59 gives 0x50 | 9 = 0x59.
		unsigned char bcd = (unsigned char)(((v / 10) << 4) | (v % 10));
		t->checks++;
		if (_bin2bcd(v) != bcd || _bcd2bin(bcd) != v) {
			ktest_fail(t, __FILE__, __LINE__, "%u <-> %02x: got %02x and %u", v, bcd,
				   _bin2bcd(v), _bcd2bin(bcd));
			failures++;
		}
	}
}

KTEST_SUITE(bcd, KTEST_CASE(round_trip));
