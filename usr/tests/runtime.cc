// The runtime's own helpers, and the first system calls every program needs.
#include "utest.h"

// Compares snprintf, 64-bit division, memmove and a few raw process calls with fixed expected
// results. The tests share no state, and main only passes the command line to utest_main.
UTEST(formats_numbers_and_strings)
{
	struct {
		const char *expect;
		int (*make)(char *buf, size_t size);
	} cases[] = {
		{ "42 -7 ff FF 17", [](char *b, size_t n) { return snprintf(b, n, "%d %i %x %X %o", 42, -7, 255, 255, 15); } },
		{ "4294967295 -2147483648", [](char *b, size_t n) { return snprintf(b, n, "%u %d", 4294967295u, (int)0x80000000); } },
		{ "18446744073709551615 -9223372036854775807", [](char *b, size_t n) { return snprintf(b, n, "%llu %lld", ~0ull, -0x7fffffffffffffffll); } },
		{ "[  ab][ab  ][007][-07]", [](char *b, size_t n) { return snprintf(b, n, "[%4s][%-4s][%03d][%03d]", "ab", "ab", 7, -7); } },
		{ "[0x1f][  0x1f][0x001f][0X1F][017][0][0x1f  ]", [](char *b, size_t n) { return snprintf(b, n, "[%#x][%#6x][%#06x][%#X][%#o][%#x][%-#6lx]", 31, 31, 31, 31, 15, 0, 31ul); } },
		{ "0x1000 % c (null)", [](char *b, size_t n) { return snprintf(b, n, "%p %% %c %s", (void *)0x1000, 'c', (const char *)nullptr); } },
	};
	for (auto &c : cases) {
		char buf[64];
		int n = c.make(buf, sizeof(buf));
		UEXPECT_EQ(strcmp(buf, c.expect), 0);
		UEXPECT_EQ(n, strlen(c.expect));
	}
}

UTEST(truncates_but_reports_the_full_length)
{
	char buf[6];
	UEXPECT_EQ(snprintf(buf, sizeof(buf), "%s", "abcdefgh"), 8);
	UEXPECT_EQ(strcmp(buf, "abcde"), 0);
	UEXPECT_EQ(snprintf(buf, 0, "%d", 12345), 5);
}

UTEST(divides_64_bit_values)
{
	// volatile keeps the compiler from folding the divisions, so they are really done at run time.
	volatile unsigned long long big = 0x123456789abcdefull;
	volatile long long neg = -1000000000000ll;
	UEXPECT(big / 1000 == 81985529216486ull);
	UEXPECT(big % 1000 == 895ull);
	UEXPECT(neg / 7 == -142857142857ll);
	// Division truncates toward zero: 7 * -142857142857 is -999999999999, which leaves -1, not 6.
	UEXPECT(neg % 7 == -1ll);
}

UTEST(moves_overlapping_memory)
{
	char buf[] = "abcdefgh";
	// The destination overlaps the source from above; a plain forward byte copy would reread bytes
	// it had just written and give "abababah".
	memmove(buf + 2, buf, 5);
	UEXPECT_EQ(strcmp(buf, "ababcdeh"), 0);
	memmove(buf, buf + 3, 5);
	// Only five bytes are compared because the terminator was not moved: the whole buffer now
	// reads "bcdehdeh".
	UEXPECT_EQ(memcmp(buf, "bcdeh", 5), 0);
}

UTEST(knows_its_process)
{
	pid_t pid = getpid();
	UEXPECT(pid > 0);
	UEXPECT_EQ(getpid(), pid);
	UEXPECT_EQ(write(1, "", 0), 0);
	UEXPECT_EQ(write(-1, "x", 1), -9); // EBADF
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
