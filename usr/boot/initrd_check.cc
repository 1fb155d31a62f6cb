// Checks that a large initial RAM file system reached the kernel byte for byte: the archive's
// /big.bin (pseudo-random data, so that any shifted or overwritten stretch shows) must have the
// size and CRC-32 recorded beside it in /big.crc ("SIZE CRC", decimal and hexadecimal) when the
// archive was packed.
#include "utest.h"
#include "files.h"

static uint32_t crc_table[256];

// The CRC-32 of zlib and of the archive's packer (reflected, polynomial 0xedb88320).
static void crc_init(void)
{
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
		crc_table[i] = c;
	}
}

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n)
{
	while (n--)
		crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

static unsigned long parse(const char **s, unsigned base)
{
	unsigned long v = 0;
	for (;; (*s)++) {
		char c = **s;
		unsigned d;
		if (c >= '0' && c <= '9')
			d = (unsigned)(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			d = (unsigned)(c - 'a' + 10);
		else
			break;
		v = v * base + d;
	}
	while (**s == ' ')
		(*s)++;
	return v;
}

static unsigned char buf[1 << 16];

UTEST(archive_arrives_whole)
{
	char text[64] = {};
	long fd = open_("/big.crc", FILES_O_RDONLY);
	UASSERT(fd >= 0);
	long n = read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	UASSERT(n > 0);
	const char *s = text;
	unsigned long want_size = parse(&s, 10);
	uint32_t want_crc = (uint32_t)parse(&s, 16);

	crc_init();
	fd = open_("/big.bin", FILES_O_RDONLY);
	UASSERT(fd >= 0);
	unsigned long size = 0;
	uint32_t crc = 0xffffffffu;
	for (;;) {
		long got = read((int)fd, buf, sizeof(buf));
		UASSERT(got >= 0);
		if (!got)
			break;
		crc = crc_update(crc, buf, (size_t)got);
		size += (unsigned long)got;
	}
	close((int)fd);
	crc ^= 0xffffffffu;
	printf("initrd_check: /big.bin: %lu bytes, crc32 %08x (packed: %lu bytes, crc32 %08x)\n", size,
	       crc, want_size, want_crc);
	UEXPECT_EQ(size, want_size);
	UEXPECT_EQ(crc, want_crc);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
