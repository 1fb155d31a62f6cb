// Hex conversions and hex dumps. A dump line is built whole in a local buffer and then cut to the
// caller's size, so a short buffer can only lose the end of a line, never get a broken one.
#include <norvo/hexdump.h>
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/string.h>
#include <norvo/printk.h>

int hex_to_bin(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = _tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -1;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -1;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = (const u8 *)src;

	while (count--)
		dst = hex_byte_pack(dst, *p++);
	return dst;
}

bool mac_pton(const char *s, u8 *mac)
{
	u8 tmp[6];

	// Six two-digit bytes and five colons; checked before anything is stored.
	if (strnlen(s, 17) < 17)
		return false;
	for (int i = 0; i < 6; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != 5 && s[i * 3 + 2] != ':')
			return false;
		tmp[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
	}
	memcpy(mac, tmp, sizeof(tmp));
	return true;
}

// The widest line: 32 bytes as single groups, the gap and the ASCII column, and the NUL.
#define HEX_DUMP_LINE_MAX (32 * 3 + 2 + 32 + 1)

static u64 read_le(const u8 *p, int size)
{
	u64 v = 0;

	for (int i = size - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char line[HEX_DUMP_LINE_MAX];
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if (len % groupsize)
		groupsize = 1;

	size_t ngroups = len / groupsize;
	size_t ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	for (size_t g = 0; g < ngroups; g++) {
		u64 v = read_le(ptr + g * groupsize, groupsize);
		if (g)
			line[lx++] = ' ';
		for (int d = groupsize * 2 - 1; d >= 0; d--)
			line[lx++] = hex_asc[(v >> (d * 4)) & 0xf];
	}
	if (ascii && len) {
		while (lx < ascii_column)
			line[lx++] = ' ';
		for (size_t i = 0; i < len; i++)
			line[lx++] = ptr[i] < 0x80 && isprint(ptr[i]) ? (char)ptr[i] : '.';
	}
	line[lx] = '\0';

	if (linebuflen) {
		size_t n = min(lx, linebuflen - 1);
		memcpy(linebuf, line, n);
		linebuf[n] = '\0';
	}
	return (int)lx;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[HEX_DUMP_LINE_MAX];

	if (rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
