// Small services of the network core: the rate limit of network log messages and the parsers of
// textual IPv4 addresses.
#include <norvo/net.h>
#include <norvo/ratelimit.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/hexdump.h>

// 5 seconds between bursts of 10; net.core.message_cost and message_burst write the two fields.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void)
{
	return __ratelimit(&net_ratelimit_state);
}
EXPORT_SYMBOL(net_ratelimit);

// Dotted-quad text to a network-order address; no validation (missing octets are 0).
__be32 in_aton(const char *str)
{
	unsigned int l = 0;

	for (int i = 0; i < 4; i++) {
		unsigned int val = 0;

		l <<= 8;
		if (*str != '\0') {
			while (*str >= '0' && *str <= '9') {
				val *= 10;
				val += *str - '0';
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return (__be32)__builtin_bswap32(l);
}
EXPORT_SYMBOL(in_aton);

#define IN6PTON_XDIGIT 0x00010000
#define IN6PTON_DIGIT 0x00020000
#define IN6PTON_COLON_MASK 0x00700000
#define IN6PTON_COLON_1 0x00100000 // single colon
#define IN6PTON_COLON_2 0x00200000 // second colon
#define IN6PTON_COLON_1_2 0x00400000 // :: requested
#define IN6PTON_DOT 0x00800000
#define IN6PTON_DELIM 0x10000000
#define IN6PTON_NULL 0x20000000 // first or the end
#define IN6PTON_UNKNOWN 0x40000000

static inline int xdigit2bin(char c, int delim)
{
	int val;

	if (c == delim || c == '\0')
		return IN6PTON_DELIM;
	if (c == ':')
		return IN6PTON_COLON_MASK;
	if (c == '.')
		return IN6PTON_DOT;
	val = hex_to_bin(c);
	if (val >= 0)
		return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
	if (delim == -1)
		return IN6PTON_DELIM;
	return IN6PTON_UNKNOWN;
}

// Each part is decimal, 0 to 255, with at least one digit; exactly four parts. With delim -1
// any character that is not part of an address ends it.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src;
	u8 dbuf[4];
	int parts = 0, digits = 0, w = 0, ret = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	for (;; s++, srclen--) {
		int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);

		if (c & IN6PTON_DIGIT) {
			w = w * 10 + (c & 0xf);
			digits++;
			if (w > 255)
				goto out;
			continue;
		}
		if (!(c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
			goto out;
		if (!digits || parts >= 4)
			goto out;
		dbuf[parts++] = (u8)w;
		w = 0;
		digits = 0;
		if (c & IN6PTON_DOT)
			continue;
		if (parts != 4)
			goto out;
		break;
	}
	ret = 1;
	memcpy(dst, dbuf, sizeof(dbuf));
out:
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in4_pton);
