// The kernel's printf family: one bounded formatter, vsnprintf, with the "%p" extensions that
// render addresses, symbols, network addresses, resources, bitmaps, UUIDs and byte buffers.
//
// Invariant of every writer: a character is stored only while the output position is below end,
// but the position advances regardless, so the final position minus the start is the length the
// whole output needs. Nothing here allocates, sleeps or takes a lock, so any context, NMI
// included, may format; the only shared state is kptr_restrict and two warn-once flags (plain
// flags: a duplicate warning under a race is harmless).
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/ioport.h>
#include <norvo/bug.h>
#include <norvo/string_helpers.h>
#include <norvo/kallsyms.h>
#include <asm/page.h>
#include <norvo/clk.h>
#include <norvo/preempt.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/export.h>
#include "vsprintf.h"

// Turns a format string and its arguments into text: vsnprintf wraps the argument list in a
// va_source and gives both to printf_render, and the other entry points here go through vsnprintf.
// format_decode parses one piece of the format per call and keeps its progress in the printf_spec,
// so the same spec must be passed back between calls. pointer picks a helper by the letters after
// "%p". Most helpers build their text in a local buffer and let string apply width and precision,
// while others write straight to the output through number and put_char. Each writer takes the
// output position and returns the advanced one, so calls chain.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Read only for "%pK": 0 shows the address, 1 shows it to privileged readers, and every other
// value, negative ones included, hides it from everyone.
int kptr_restrict;

// Entry n holds the two digits of n, low digit first, because numbers are built backwards.
struct decimal_pairs {
	char d[100][2];
};
static constexpr decimal_pairs make_decpair()
{
	decimal_pairs t{};
	for (int n = 0; n < 100; n++) {
		// Entry 42 holds '2' and then '4'. For n below 10 the second character is '0', which
		// put_dec later trims if it ends up leading.
		t.d[n][0] = (char)('0' + n % 10);
		t.d[n][1] = (char)('0' + n / 10);
	}
	return t;
}
static constexpr decimal_pairs decpair = make_decpair();

static bool printf_is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static bool printf_is_alpha(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- decimal digits without division ------------------------------------------------------------

// Reciprocal multiplications, exact in the ranges they are used for: below 10^8 for the first,
// below 10^4 for the second, and below 1.128·10^9 for the division by 10^4 (put_dec's base-10^4
// columns stay below 1.126·10^9).
static __always_inline u32 div100_below_1e8(u32 x)
{
	// The factor is 2^32 / 100 rounded up, so the high half of the 64-bit product is the quotient:
	// 12345678 gives 123456.
	return (u32)(((u64)x * 0x28F5C29) >> 32);
}

static __always_inline u32 div100_below_1e4(u32 x)
{
	// 5243 / 2^19 is slightly above 1/100. For x below 10^4 the product stays under 2^26, so 32
	// bits are enough: 9999 gives 99.
	return (x * 5243) >> 19;
}

static __always_inline u32 div10000(u32 x)
{
	// The factor is 2^43 / 10^4 rounded up. The rounding error grows with x, which is why the
	// range given above must hold.
	return (u32)(((u64)x * 0x346DC5D7) >> 43);
}

// n must be below 100, as it indexes the table unchecked. Both digits are always written, so p
// needs room for two characters even if the upper one is a zero.
static char *put_pair(char *p, u32 n)
{
	p[0] = decpair.d[n][0];
	p[1] = decpair.d[n][1];
	return p + 2;
}

// Four digits of x < 10^4, low first, leading zeros included.
static char *put_dec4(char *p, u32 x)
{
	// For x = 1234, q is 12: the pair 34 goes out as "43", then 12 as "21", giving "4321".
	u32 q = div100_below_1e4(x);
	p = put_pair(p, x - 100 * q);
	return put_pair(p, q);
}

// Writes the decimal digits of num (non-zero), low digit first; returns the end.
static char *put_dec(char *p, u64 num)
{
	char *start = p;

	// Small values need only 32-bit steps, two digits at a time: 12345 yields the pairs 45, 23 and
	// 1, stored as "543210", and the trim at the end drops the last '0'. Zero would store nothing
	// at all, so number handles it before calling.
	if (num < 100000000) {
		u32 r = (u32)num;
		while (r) {
			u32 q = div100_below_1e8(r);
			p = put_pair(p, r - 100 * q);
			r = q;
		}
	} else {
		// num = d3·2^48 + d2·2^32 + d1·2^16 + d0, regrouped in base 10^4 with
		// 2^16 = 6·10^4 + 5536, 2^32 = 42·10^8 + 9496·10^4 + 7296 and
		// 2^48 = 281·10^12 + 4749·10^8 + 7671·10^4 + 656.
		u32 d0 = (u32)num & 0xffff, d1 = (u32)num >> 16;
		u32 d2 = (u32)(num >> 32) & 0xffff, d3 = (u32)(num >> 48);
		// Each column collects the terms of one power of 10^4. For num = 2^32 only d2 is 1, so c0
		// = 7296, c1 = 9496 and c2 = 42, which reads 42 9496 7296. The columns may exceed 10^4,
		// but every sum fits in 32 bits.
		u32 c0 = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
		u32 c1 = 6 * d1 + 9496 * d2 + 7671 * d3;
		u32 c2 = 42 * d2 + 4749 * d3;
		u32 c3 = 281 * d3;
		u32 q;

		q = div10000(c0);
		p = put_dec4(p, c0 - 10000 * q);
		// What a column holds above its four digits is carried into the next one, so the columns
		// must be finished from the lowest up.
		c1 += q;
		q = div10000(c1);
		p = put_dec4(p, c1 - 10000 * q);
		c2 += q;
		q = div10000(c2);
		p = put_dec4(p, c2 - 10000 * q);
		c3 += q;
		q = div10000(c3);
		p = put_dec4(p, c3 - 10000 * q);
		// The largest 64-bit value leaves 1844 here, so a fifth group is enough and the output
		// never exceeds 20 characters.
		if (q)
			p = put_dec4(p, q);
	}
	// Groups are written with their zeros, and since digits run backwards the leading zeros are at
	// the end. At least one character is kept.
	while (p - start > 1 && p[-1] == '0')
		p--;
	return p;
}

// ---- the basic writers --------------------------------------------------------------------------


char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	// Holds the digits, lowest first. The longest case is a 64-bit value in octal, which takes 22
	// digits.
	char tmp[24];
	char sign = 0;
	// ORed into digits and into the 'X', so FMT_LOWER has to be the ASCII case bit 0x20: 'A'
	// becomes 'a', while '0' to '9' already have that bit and stay as they are.
	const char locase = spec.flags & FMT_LOWER;
	const bool need_pfx = (spec.flags & FMT_ALT) && spec.base != 10;
	// Taken now because the digit loop shifts num down to zero. An octal zero gets no prefix,
	// since its only digit is already '0'; a hex zero still prints as "0x0".
	const bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i = 0;

	// Zeros added on the right would change the value, so left alignment overrides zero padding.
	if (spec.flags & FMT_LEFT)
		spec.flags &= ~FMT_ZEROPAD;
	if (spec.flags & FMT_SIGNED) {
		if ((s64)num < 0) {
			sign = '-';
			// Negating the unsigned value is well defined even for the most negative number, which
			// becomes 2^63.
			num = -num;
		} else if (spec.flags & FMT_PLUS) {
			sign = '+';
		} else if (spec.flags & FMT_SPACE) {
			sign = ' ';
		}
		// The sign, and below it the prefix, use up columns of the field, so they come off the
		// width before any padding is counted.
		if (sign)
			field_width--;
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	// One digit needs no conversion. This also covers zero, for which put_dec returns an empty
	// string.
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		// The bases other than 10 are taken to be 16 or 8, so a digit is a group of four or three
		// bits.
		const unsigned int mask = spec.base - 1;
		const int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = hex_asc_upper[(u32)num & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = put_dec(tmp, num) - tmp;
	}

	// From here precision is the number of digits to print, never less than there are; the "not
	// given" value of -1 is raised as well. For 42 with "%.5d" it stays 5, and three zeros are
	// added further down.
	if (i > precision)
		precision = i;
	field_width -= precision;
	// Space padding goes before the sign: -42 with "%6d" has 6 - 1 - 2 = 3 columns left and prints
	// three spaces, then "-42". The loop leaves the width negative, so the later padding loops do
	// nothing.
	if (!(spec.flags & (FMT_ZEROPAD | FMT_LEFT)))
		while (--field_width >= 0)
			buf = put_char(buf, end, ' ');
	if (sign)
		buf = put_char(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			buf = put_char(buf, end, '0');
		if (spec.base == 16)
			buf = put_char(buf, end, 'X' | locase);
	}
	// Zero padding goes between the sign or prefix and the digits: -42 with "%06d" prints
	// "-00042". The pad expression gives '0' only if FMT_ZEROPAD has the value 16, the distance
	// from ' ' to '0'.
	if (!(spec.flags & FMT_LEFT)) {
		const char pad = ' ' + (spec.flags & FMT_ZEROPAD);
		while (--field_width >= 0)
			buf = put_char(buf, end, pad);
	}
	while (i <= --precision)
		buf = put_char(buf, end, '0');
	while (--i >= 0)
		buf = put_char(buf, end, tmp[i]);
	// Only a left-aligned number still has width left here.
	while (--field_width >= 0)
		buf = put_char(buf, end, ' ');
	return buf;
}

// Writes s cut to the precision and padded with spaces to the width. The text put in for a missing
// string obeys both too, so "%.3s" of NULL prints "(nu".
char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;

	// The first page is never mapped: NULL and small offsets from it are missing strings.
	if ((unsigned long)s < PAGE_SIZE)
		s = "(null)";
	// The precision is tested before the byte is read, so an unterminated buffer can be printed if
	// the precision keeps within it.
	while ((spec.precision < 0 || len < spec.precision) && s[len])
		len++;

	// For "abc" with width 5 this writes two spaces and leaves the width at 2, below the length,
	// so the padding loop after the text stays idle. A width of -1 pads nowhere.
	if (!(spec.flags & FMT_LEFT))
		while (len < spec.field_width--)
			buf = put_char(buf, end, ' ');
	for (int i = 0; i < len; i++)
		buf = put_char(buf, end, s[i]);
	while (len < spec.field_width--)
		buf = put_char(buf, end, ' ');
	return buf;
}

// ---- pointer extensions -------------------------------------------------------------------------

static constexpr int default_ptr_width = 2 * sizeof(void *);

// A width of -1 means no padding, and the precision is always left unset. The values are
// positional, so they depend on the member order of struct printf_spec.
static constexpr struct printf_spec hex_spec(s16 width, u8 flags)
{
	return { FORMAT_TYPE_NONE, flags, 16, FMT_QUALIFIER_NONE, width, -1 };
}

static constexpr struct printf_spec dec_spec = { FORMAT_TYPE_NONE, 0, 10, FMT_QUALIFIER_NONE, -1, -1 };

static char *plain_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.flags |= FMT_LOWER;
	// Without a width the pointer is shown in full with leading zeros, two digits per byte, plus
	// two columns for "0x" under '#'. A width given by the caller keeps its own padding style.
	if (spec.field_width == -1) {
		spec.field_width = default_ptr_width;
		if (spec.flags & FMT_ALT)
			spec.field_width += 2;
		spec.flags |= FMT_ZEROPAD;
	}
	spec.base = 16;
	return number(buf, end, (unsigned long)ptr, spec);
}

// 'B' selects the backtrace form, 'S' and 'F' the plain symbol form, and the remaining letters the
// form without offset. Being noinline keeps the name buffer out of the stack frame of pointer,
// which the other conversions share.
static noinline char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec,
				    const char *fmt)
{
	char sym[KSYM_SYMBOL_LEN];
	const unsigned long value = (unsigned long)ptr;

	if (*fmt == 'B')
		sprint_backtrace(sym, value);
	else if (*fmt == 'S' || *fmt == 'F')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	return string(buf, end, sym, spec);
}

// Type words and number styles of resources, in the order the flags are tested.
#define RES_TYPE_IRQ 0x00000400UL
#define RES_TYPE_DMA 0x00000800UL
#define RES_TYPE_BUS 0x00001000UL
#define RES_DETAIL_PREFETCH 0x00002000UL
#define RES_DETAIL_MEM_64 0x00100000UL
#define RES_DETAIL_WINDOW 0x00200000UL
#define RES_DETAIL_DISABLED 0x10000000UL

// Builds "[type range details]" for 'R' or "[type range flags 0x...]" for 'r' in a local buffer,
// so that width and precision apply to the finished text as a whole.
static noinline char *resource_string(char *buf, char *end, const struct resource *res,
				      struct printf_spec spec, const char *fmt)
{
	// "[mem 0x" 16 digits "-0x" 16 digits " 64bit pref window disabled]" or the raw form.
	char sym[96];
	// Only number checks pend; the single characters and words are stored unchecked. They fit
	// because the longest form takes 70 characters and a terminator. Count again before adding a
	// detail word.
	char *p = sym, *pend = sym + sizeof(sym) - 1;
	// The widths are minimums that include the "0x": four digits for ports, eight for memory, and
	// two without a prefix for buses. Larger values simply print longer.
	constexpr struct printf_spec io_spec = hex_spec(6, FMT_ALT | FMT_ZEROPAD | FMT_LOWER);
	constexpr struct printf_spec mem_spec = hex_spec(10, FMT_ALT | FMT_ZEROPAD | FMT_LOWER);
	constexpr struct printf_spec bus_spec = hex_spec(2, FMT_ZEROPAD | FMT_LOWER);
	constexpr struct printf_spec flag_spec = hex_spec(-1, FMT_ALT | FMT_LOWER);
	bool decode = fmt[0] == 'R';
	const char *type;
	struct printf_spec nspec;

	// The first matching type bit wins, so a resource with several of them is named by the
	// earliest test.
	if (res->flags & RES_FLAG_IO) {
		type = "io  ";
		nspec = io_spec;
	} else if (res->flags & RES_FLAG_MEM) {
		type = "mem ";
		nspec = mem_spec;
	} else if (res->flags & RES_TYPE_IRQ) {
		type = "irq ";
		nspec = dec_spec;
	} else if (res->flags & RES_TYPE_DMA) {
		type = "dma ";
		nspec = dec_spec;
	} else if (res->flags & RES_TYPE_BUS) {
		type = "bus ";
		nspec = bus_spec;
	} else {
		type = "??? ";
		nspec = mem_spec;
		// With no known type the detail words could mislead, so the raw flags are printed even for
		// 'R'.
		decode = false;
	}

	*p++ = '[';
	for (; *type; type++)
		*p++ = *type;
	// A range that has no address yet is described by its size: memory from 0 to 0xfff prints as
	// "[mem size 0x00001000]". The end is inclusive, hence the + 1.
	if (decode && (res->flags & RES_FLAG_UNSET)) {
		for (const char *s = "size "; *s; s++)
			*p++ = *s;
		p = number(p, pend, res->end - res->start + 1, nspec);
	} else {
		p = number(p, pend, res->start, nspec);
		// A resource of a single address or number is printed once, not as a range.
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, nspec);
		}
	}
	if (decode) {
		static constexpr struct {
			unsigned long flag;
			const char *text;
		} details[] = {
			{ RES_DETAIL_MEM_64, " 64bit" },
			{ RES_DETAIL_PREFETCH, " pref" },
			{ RES_DETAIL_WINDOW, " window" },
			{ RES_DETAIL_DISABLED, " disabled" },
		};
		for (const auto &d : details)
			if (res->flags & d.flag)
				for (const char *s = d.text; *s; s++)
					*p++ = *s;
	} else {
		for (const char *s = " flags "; *s; s++)
			*p++ = *s;
		p = number(p, pend, res->flags, flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string(buf, end, sym, spec);
}

// 'M' separates the bytes and 'm' does not; a following 'R' reverses the byte order and 'F' uses
// dashes. The buffer fits 12 digits, 5 separators and the terminator exactly.
static char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
				const char *fmt)
{
	char mac[3 * 6];
	char *p = mac;
	const bool separated = fmt[0] == 'M';
	const bool reversed = fmt[1] == 'R';
	const char separator = fmt[1] == 'F' ? '-' : ':';

	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (separated && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string(buf, end, mac, spec);
}

// One IPv4 address at p; fmt is "I4"/"i4" followed by an optional byte-order letter.
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	const bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	// 'h' and 'l' read the bytes from last to first; any other letter, or none, keeps memory
	// order. fmt[2] is always read, so callers must pass at least a terminator there.
	if (fmt[2] == 'h' || fmt[2] == 'l') {
		index = 3;
		step = -1;
	}
	for (int i = 0; i < 4; i++, index += step) {
		u32 v = addr[index];
		if (leading_zeros) {
			*p++ = (char)('0' + v / 100);
			v %= 100;
			*p++ = decpair.d[v][1];
			*p++ = decpair.d[v][0];
		} else {
			// After a hundreds digit the tens digit is written even when it is zero: 107 becomes
			// '1', '0', '7', while 7 is just '7'.
			if (v >= 100) {
				*p++ = (char)('0' + v / 100);
				v %= 100;
				*p++ = decpair.d[v][1];
			} else if (v >= 10) {
				*p++ = decpair.d[v][1];
			}
			*p++ = decpair.d[v][0];
		}
		if (i != 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

static u16 ip6_word(const u8 *addr, int i)
{
	// Addresses are stored with the high byte first, so the word is assembled by hand and does not
	// depend on the machine's byte order.
	return (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
}

// Writes the short form: no leading zeros in a word, and the longest run of zero words replaced by
// "::". It returns the position of the terminator, so a caller can continue from there.
static char *ip6_compressed_string(char *p, const u8 *addr)
{
	static constexpr u8 isatap_word[4] = { 0x02, 0x00, 0x5e, 0xfe };
	bool v4mapped = addr[10] == 0xff && addr[11] == 0xff;
	// Bit 0x02 of this byte is ignored, so both 00 00 5e fe and 02 00 5e fe count as the marker in
	// front of an embedded IPv4 address.
	bool isatap = (addr[8] | 0x02) == isatap_word[0];
	u16 words[8];
	// Starting at 1 means a lone zero word is not compressed, and the strict comparison below
	// keeps the first of two equal runs. Words 1 2 0 0 3 0 0 4 give "1:2::3:0:0:4".
	int range, colonpos = -1, longest = 1;
	bool needcolon = false;

	for (int i = 0; i < 10; i++)
		v4mapped = v4mapped && !addr[i];
	for (int i = 1; i < 4; i++)
		isatap = isatap && addr[8 + i] == isatap_word[i];
	for (int i = 0; i < 8; i++)
		words[i] = ip6_word(addr, i);
	// An embedded IPv4 address keeps its dotted form; only the words before it are compressed.
	range = v4mapped || isatap ? 6 : 8;

	for (int i = 0; i < range; i++) {
		int j = i;
		while (j < range && !words[j])
			j++;
		if (j - i > longest) {
			longest = j - i;
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			// A word never writes the colon after itself, so the run supplies both of its colons.
			// Clearing needcolon keeps the next word from adding a third.
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			// Together with the loop's own increment this skips the whole run.
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		// Leading zero digits are dropped, but the last one is always written, so a zero word
		// outside the run prints as "0".
		bool started = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			const unsigned int nibble = (words[i] >> shift) & 0xf;
			if (nibble || started || !shift) {
				*p++ = hex_asc[nibble];
				started = true;
			}
		}
		needcolon = true;
	}
	if (v4mapped || isatap) {
		// Six words precede the dotted part. If the run of zeros reached the last of them, its
		// "::" already separates the two.
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

// "I6": eight four-digit groups separated by ":"; "i6": 32 digits.
static char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

// The longest text is six full words followed by a full dotted address; sizeof includes the
// terminator.
#define IP6_TEXT_LEN sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")

static char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			     const char *fmt)
{
	char text[IP6_TEXT_LEN];

	// The 'c' counts only directly after "I6"; every other spelling gives the full form.
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(text, addr);
	else
		ip6_string(text, addr, fmt);
	return string(buf, end, text, spec);
}

static char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			     const char *fmt)
{
	char text[sizeof("255.255.255.255")];

	ip4_string(text, addr, fmt);
	return string(buf, end, text, spec);
}

// Socket-address layouts as user space and the network stack store them.
#define PRINTF_AF_INET 2
#define PRINTF_AF_INET6 10

// The family is the first member here and in the IPv6 layout, so ip_addr_string can read it
// through this type before it knows which one it has.
struct printf_sockaddr_in {
	u16 sin_family;
	__be16 sin_port;
	u8 sin_addr[4];
	u8 sin_zero[8];
};
static_assert(sizeof(printf_sockaddr_in) == 16 && __builtin_offsetof(printf_sockaddr_in, sin_addr) == 4);

struct printf_sockaddr_in6 {
	u16 sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	u8 sin6_addr[16];
	u32 sin6_scope_id;
};
static_assert(sizeof(printf_sockaddr_in6) == 28 && __builtin_offsetof(printf_sockaddr_in6, sin6_addr) == 8 &&
	      __builtin_offsetof(printf_sockaddr_in6, sin6_scope_id) == 24);

static u16 be16_value(__be16 v)
{
	// The bytes are swapped unconditionally, which gives the right value on a little-endian
	// machine.
	return (u16)(v >> 8 | v << 8);
}

static u32 be32_value(__be32 v)
{
	return __builtin_bswap32(v);
}

// The numbers after the address may be padded to the caller's width, which is unbounded: each is
// written through number() bounded by the local buffer, and the cursor is kept inside it.
static char *sa_number(char *p, char *pend, char lead, u64 v, struct printf_spec spec)
{
	if (p < pend)
		*p++ = lead;
	p = number(p, pend, v, spec);
	// number moves the position past pend when the padding does not fit. Without this clamp the
	// next lead character or the terminator would be stored outside the buffer.
	return p < pend ? p : pend;
}

static noinline char *ip6_addr_string_sa(char *buf, char *end, const struct printf_sockaddr_in6 *sa,
					 struct printf_spec spec, const char *fmt)
{
	char text[IP6_TEXT_LEN + sizeof("[]:65535/268435455%4294967295") + 64];
	// pend is the last byte of the buffer, kept free so that the terminator fits even after a
	// clamp.
	char *p = text, *pend = text + sizeof(text) - 1;
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip_fmt[3] = { fmt[0], '6', 0 };

	// The option letters may come in any order and unknown ones are skipped. The output order is
	// fixed: port, then flow, then scope.
	for (const char *o = fmt + 2; printf_is_alpha(*o); o++) {
		switch (*o) {
		case 'p':
			have_p = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	// The brackets keep the address's own colons apart from the number that follows; a bare
	// address has none.
	if (have_p || have_s || have_f)
		*p++ = '[';
	if (fmt[0] == 'I' && have_c)
		p = ip6_compressed_string(p, sa->sin6_addr);
	else
		p = ip6_string(p, sa->sin6_addr, ip_fmt);
	if (have_p || have_s || have_f)
		*p++ = ']';
	// spec still has base 10, which format_decode sets before it looks at the conversion letter,
	// so these numbers are decimal. The caller's width pads each number here and then the whole
	// text in string.
	if (have_p)
		p = sa_number(p, pend, ':', be16_value(sa->sin6_port), spec);
	// Only the low 28 bits are shown, so the value is at most 268435455.
	if (have_f)
		p = sa_number(p, pend, '/', be32_value(sa->sin6_flowinfo) & 0x0FFFFFFF, spec);
	if (have_s)
		p = sa_number(p, pend, '%', sa->sin6_scope_id, spec);
	*p = '\0';
	return string(buf, end, text, spec);
}

static noinline char *ip4_addr_string_sa(char *buf, char *end, const struct printf_sockaddr_in *sa,
					 struct printf_spec spec, const char *fmt)
{
	char text[sizeof("255.255.255.255:65535") + 64];
	char *p = text, *pend = text + sizeof(text) - 1;
	// The third character receives the byte-order letter that ip4_string looks for. If several are
	// given, the last one wins.
	char ip_fmt[4] = { fmt[0], '4', 0, 0 };
	bool have_p = false;

	for (const char *o = fmt + 2; printf_is_alpha(*o); o++) {
		switch (*o) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			ip_fmt[2] = *o;
			break;
		}
	}
	p = ip4_string(p, sa->sin_addr, ip_fmt);
	if (have_p)
		p = sa_number(p, pend, ':', be16_value(sa->sin_port), spec);
	*p = '\0';
	return string(buf, end, text, spec);
}

static char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec,
			    const char *fmt)
{
	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S':
		switch (((const struct printf_sockaddr_in *)ptr)->sin_family) {
		case PRINTF_AF_INET:
			return ip4_addr_string_sa(buf, end, (const struct printf_sockaddr_in *)ptr, spec, fmt);
		case PRINTF_AF_INET6:
			return ip6_addr_string_sa(buf, end, (const struct printf_sockaddr_in6 *)ptr, spec, fmt);
		default:
			return string(buf, end, "(invalid address)", spec);
		}
	}
	// Reached when the letter after 'I' or 'i' is not '6', '4' or 'S'.
	return plain_pointer(buf, end, ptr, spec);
}

// The byte-buffer forms take their length from the width; tiny non-NULL pointers are offsets
// from a NULL structure pointer and are as missing as NULL itself.
#define BYTE_BUF_MISSING(p) ((unsigned long)(p) <= 16)

// Prints bytes as two hex digits each. The width is used up as the byte count, so there is no
// padding: three bytes 00 1b 2c with "%3phC" print as "00:1b:2c".
static char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char separator;
	int len;

	if (spec.field_width == 0)
		return buf;
	if (BYTE_BUF_MISSING(addr))
		return string(buf, end, "(null)", spec);
	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	// Without a width one byte is shown, and more than 64 are cut to 64. The cast gives min two
	// arguments of the same type.
	len = spec.field_width > 0 ? min(spec.field_width, (s16)64) : 1;
	for (int i = 0; i < len; i++) {
		buf = put_char(buf, end, hex_asc_hi(addr[i]));
		buf = put_char(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			buf = put_char(buf, end, separator);
	}
	return buf;
}

static char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			    const char *fmt)
{
	unsigned int flags = 0;
	int len;

	// As in hex_string the width is the number of bytes to read, but here it is not capped, and an
	// explicit 0 prints nothing.
	if (spec.field_width == 0)
		return buf;
	if (BYTE_BUF_MISSING(addr))
		return string(buf, end, "(null)", spec);
	for (const char *o = fmt + 1; printf_is_alpha(*o); o++) {
		switch (*o) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_NP;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		}
	}
	// With no recognised letter the default class applies. Several letters combine their flags.
	if (!flags)
		flags = ESCAPE_ANY_NP;
	len = spec.field_width < 0 ? 1 : spec.field_width;
	// Once the position has passed end the size given is 0, because the plain difference would
	// turn into a huge unsigned size. The returned length is added whole, so the total still
	// counts what did not fit.
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags, NULL);
	return buf;
}

static char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	static constexpr u8 be_order[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	// The first three fields, of 4, 2 and 2 bytes, are stored low byte first and are read
	// backwards here; the last eight bytes keep their order.
	static constexpr u8 le_order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
	const u8 *order = fmt[1] == 'l' || fmt[1] == 'L' ? le_order : be_order;
	const bool upper = fmt[1] == 'B' || fmt[1] == 'L';
	char *p = uuid;

	for (int i = 0; i < 16; i++) {
		const u8 byte = addr[order[i]];
		p = upper ? hex_byte_pack_upper(p, byte) : hex_byte_pack(p, byte);
		// i counts printed bytes, not stored ones, so the dashes fall in the same places for both
		// orders.
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string(buf, end, uuid, spec);
}

static char *va_format_string(char *buf, char *end, const struct va_format *vaf)
{
	va_list va;

	// The list is copied so that the caller's va_list is not consumed and the same va_format can
	// be printed again.
	va_copy(va, *vaf->va);
	buf += vsnprintf(buf, buf < end ? end - buf : 0, vaf->fmt, va);
	va_end(va);
	return buf;
}

static bool bitmap_bit(const unsigned long *bitmap, int bit)
{
	return (bitmap[bit / BITS_PER_LONG] >> (bit % BITS_PER_LONG)) & 1;
}

// Hex mask: 32-bit chunks, most significant first; only the leading chunk may be partial and it
// gets just the digits its bits need.
static char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	// For 36 bits the first chunk has 4 bits and prints one digit, then a comma and eight digits
	// follow, as in "f,ffffffff". With no bits the loop below does not run and nothing is printed.
	int chunk_bits = nr_bits % 32 ? nr_bits % 32 : 32;
	bool first = true;

	for (int i = ALIGN(nr_bits, 32) - 32; i >= 0; i -= 32) {
		u32 chunk = (u32)bitmap[i / BITS_PER_LONG];
		// Bits above nr_bits in the last word may hold anything and must not show.
		if (chunk_bits < 32)
			chunk &= (1U << chunk_bits) - 1;
		if (!first)
			buf = put_char(buf, end, ',');
		buf = number(buf, end, chunk, hex_spec((s16)DIV_ROUND_UP(chunk_bits, 4), FMT_ZEROPAD | FMT_LOWER));
		chunk_bits = 32;
		first = false;
	}
	return buf;
}

// Prints the set bits as ranges: bits 0, 1, 2 and 5 give "0-2,5". An empty bitmap prints nothing.
static char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	bool first = true;
	int bit = 0;

	while (bit < nr_bits) {
		if (!bitmap_bit(bitmap, bit)) {
			bit++;
			continue;
		}
		int last = bit;
		while (last + 1 < nr_bits && bitmap_bit(bitmap, last + 1))
			last++;
		if (!first)
			buf = put_char(buf, end, ',');
		buf = number(buf, end, bit, dec_spec);
		if (last > bit) {
			buf = put_char(buf, end, '-');
			buf = number(buf, end, last, dec_spec);
		}
		first = false;
		// Continues after the run just printed, so no bit is listed twice.
		bit = last + 1;
	}
	return buf;
}

static char *netdev_feature_string(char *buf, char *end, const u64 *features, struct printf_spec spec)
{
	spec.flags |= FMT_ALT | FMT_ZEROPAD | FMT_LOWER;
	// Two columns for "0x" and sixteen digits, so the whole 64-bit mask is visible.
	if (spec.field_width == -1)
		spec.field_width = 2 + 2 * sizeof(*features);
	spec.base = 16;
	return number(buf, end, *features, spec);
}

// Physical and DMA addresses are 64-bit here even though pointers are 32-bit, so they are passed
// by reference and always shown in full.
static char *address_val(char *buf, char *end, const u64 *addr)
{
	return number(buf, end, *addr, hex_spec(2 + 2 * sizeof(*addr), FMT_ALT | FMT_ZEROPAD | FMT_LOWER));
}

static char *clock_string(char *buf, char *end, struct clk *clk, struct printf_spec spec, const char *fmt)
{
	// 'r' prints the rate as a decimal number, since the spec still has base 10.
	if (fmt[1] == 'r')
		return number(buf, end, clk_get_rate(clk), spec);
	// Every registered clock has a name: a clock the framework does not know shows its address.
	const char *name = __clk_get_name(clk);
	if (!name)
		return plain_pointer(buf, end, clk, spec);
	return string(buf, end, name, spec);
}

// A caller in hard interrupt, NMI or softirq context may have interrupted any task: whose
// credentials the policy would read is an accident there.
static bool kptr_in_atomic_context(void)
{
	return in_irq() || in_serving_softirq() || in_nmi();
}

// Policy 1 shows the address only to a task holding CAP_SYSLOG whose effective ids are its real
// ones: a set-id program may hold the capability on behalf of a user who does not.
static bool kptr_reader_privileged(void)
{
	const struct cred *cred = current_cred();

	return has_capability_noaudit(current, CAP_SYSLOG) && uid_eq(cred->euid, cred->uid) &&
	       gid_eq(cred->egid, cred->gid);
}

static char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	// Tested before the policy itself, so every non-zero setting gives this marker in interrupt
	// context and the credentials are not looked at. The default width keeps columns aligned.
	if (kptr_restrict && kptr_in_atomic_context()) {
		if (spec.field_width == -1)
			spec.field_width = default_ptr_width;
		return string(buf, end, "pK-error", spec);
	}
	switch (kptr_restrict) {
	case 0:
		break;
	case 1:
		// A hidden address is printed as zeros in the usual width, the same as a real NULL under
		// "%pK".
		if (!kptr_reader_privileged())
			ptr = NULL;
		break;
	default:
		ptr = NULL;
		break;
	}
	return plain_pointer(buf, end, ptr, spec);
}

// fmt points at the letter after "%p". Helpers look ahead in it one character at a time, relying
// on the string's terminator to stop them.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	// Catching NULL here spares the helpers that read through ptr. 'K' is let through so that NULL
	// and a hidden address look alike. The default width makes "(null)" as wide as a pointer.
	if (!ptr && *fmt != 'K') {
		if (spec.field_width == -1) {
			spec.field_width = default_ptr_width;
			if (spec.flags & FMT_ALT)
				spec.field_width += 2;
		}
		return string(buf, end, "(null)", spec);
	}

	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (const struct resource *)ptr, spec, fmt);
	case 'b': {
		// The width is the number of bits, not a column count. Without one it is -1, which becomes
		// 0 and prints nothing.
		const int nr_bits = max(spec.field_width, (s16)0);
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, nr_bits);
		return bitmap_string(buf, end, (const unsigned long *)ptr, nr_bits);
	}
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format_string(buf, end, (const struct va_format *)ptr);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		if (fmt[1] == 'F')
			return netdev_feature_string(buf, end, (const u64 *)ptr, spec);
		break;
	case 'a':
		return address_val(buf, end, (const u64 *)ptr);
	case 'C':
		return clock_string(buf, end, (struct clk *)ptr, spec, fmt);
	}
	// Unknown letters, and the dentry and file forms until there are dentries, show the address.
	return plain_pointer(buf, end, ptr, spec);
}

// ---- the decoder --------------------------------------------------------------------------------

static int skip_atoi(const char **s)
{
	// Moves the caller's position past the digits. With no digit there it returns 0 and moves
	// nothing.
	int i = 0;

	while (printf_is_digit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

// Returns how many characters of fmt were used and describes them in spec. A '*' ends the call
// early: "%*.*d" takes three calls using 2, 2 and 1 characters. Before each further call the
// caller must put the fetched argument in field_width or precision and leave type as it was.
int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;

	if (spec->type == FORMAT_TYPE_WIDTH) {
		// A negative width from an argument means left alignment with its absolute value.
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FMT_LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	while (*fmt && *fmt != '%')
		fmt++;
	// Literal text is returned as a piece of its own with type NONE; 0 means the format has ended.
	// Only a '%' at the very start goes on to be decoded.
	if (fmt != start || !*fmt)
		return fmt - start;

	spec->flags = 0;
	for (;;) {
		bool found = true;
		// The increment first steps over the '%' and then over each flag, so flags may come in any
		// order or repeat. The loop ends on the first character that is not a flag.
		switch (*++fmt) {
		case '-':
			spec->flags |= FMT_LEFT;
			break;
		case '+':
			spec->flags |= FMT_PLUS;
			break;
		case ' ':
			spec->flags |= FMT_SPACE;
			break;
		case '#':
			spec->flags |= FMT_ALT;
			break;
		case '0':
			spec->flags |= FMT_ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (printf_is_digit(*fmt)) {
		spec->field_width = (s16)skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return ++fmt - start;
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (printf_is_digit(*fmt)) {
			spec->precision = (s16)skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return ++fmt - start;
		}
	}

qualifier:
	spec->qualifier = FMT_QUALIFIER_NONE;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
		spec->qualifier = *fmt++;
		// A doubled letter is folded into one code: "ll" becomes 'L' and "hh" becomes 'H'. For
		// other letters the second one is left in place.
		if (spec->qualifier == *fmt) {
			if (spec->qualifier == 'l') {
				spec->qualifier = 'L';
				++fmt;
			} else if (spec->qualifier == 'h') {
				spec->qualifier = 'H';
				++fmt;
			}
		}
	}

	// Set before the letter is examined, so it also holds for "%p", whose helpers print their
	// decimal numbers with it.
	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return ++fmt - start;
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return ++fmt - start;
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return ++fmt - start;
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return ++fmt - start;
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FMT_LOWER;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FMT_SIGNED;
		break;
	case 'u':
		break;
	case 'n':
		// Writing through an argument pointer is how format-string attacks turn into
		// memory writes; it is never done, and users are told once.
		WARN_ONCE(1, "Please remove ignored %%n in '%s'\n", fmt);
		[[fallthrough]];
	default:
		spec->type = FORMAT_TYPE_INVALID;
		// The offending character is not counted as used, unlike in the successful returns.
		return fmt - start;
	}

	// Added to an unsigned type below to reach its signed partner. This needs FMT_SIGNED to be 1
	// and each signed type to follow its unsigned one directly in the enumeration.
	const u8 is_signed = spec->flags & FMT_SIGNED;
	switch (spec->qualifier) {
	case 'L':
		// No signed partner is needed at full width: number decides by FMT_SIGNED whether to read
		// the value as negative.
		spec->type = FORMAT_TYPE_LONG_LONG;
		break;
	case 'l':
		spec->type = FORMAT_TYPE_ULONG + is_signed;
		break;
	case 'z':
	case 'Z':
		spec->type = FORMAT_TYPE_SIZE_T;
		break;
	case 't':
		spec->type = FORMAT_TYPE_PTRDIFF;
		break;
	case 'H':
		spec->type = FORMAT_TYPE_UBYTE + is_signed;
		break;
	case 'h':
		spec->type = FORMAT_TYPE_USHORT + is_signed;
		break;
	default:
		spec->type = FORMAT_TYPE_UINT + is_signed;
		break;
	}
	return ++fmt - start;
}

// ---- the family ---------------------------------------------------------------------------------

// Arguments straight from the caller's list.
struct va_source {
	// Each method takes exactly one argument from the list, so the calls must follow the order and
	// types the format asks for.
	va_list ap;

	int next_int() { return va_arg(ap, int); }
	char next_char() { return (char)(unsigned char)va_arg(ap, int); }
	const char *next_str() { return va_arg(ap, const char *); }
	void *next_ptr() { return va_arg(ap, void *); }
	// Widens every integer to 64 bits. Signed types are sign-extended so that number can recover a
	// negative value from the top bit.
	unsigned long long next_num(const struct printf_spec &spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG:
			return va_arg(ap, long long);
		case FORMAT_TYPE_ULONG:
			return va_arg(ap, unsigned long);
		case FORMAT_TYPE_LONG:
			return va_arg(ap, long);
		case FORMAT_TYPE_SIZE_T:
		case FORMAT_TYPE_PTRDIFF:
			// Sign-extending an unsigned conversion ("%tx" of -1) would print a 64-bit
			// value for a 32-bit argument.
			if (spec.flags & FMT_SIGNED)
				return va_arg(ap, long);
			return va_arg(ap, unsigned long);
		case FORMAT_TYPE_UBYTE:
			// Small types arrive promoted to int and are cut back here: 300 with "%hhu" prints 44,
			// and 200 with "%hhd" prints -56.
			return (unsigned char)va_arg(ap, int);
		case FORMAT_TYPE_BYTE:
			return (signed char)va_arg(ap, int);
		case FORMAT_TYPE_USHORT:
			return (unsigned short)va_arg(ap, int);
		case FORMAT_TYPE_SHORT:
			return (short)va_arg(ap, int);
		case FORMAT_TYPE_INT:
			return va_arg(ap, int);
		default:
			return va_arg(ap, unsigned int);
		}
	}
};

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	struct va_source src;
	int n;

	// Works on a copy, so the caller's list is left where it was and the caller still has to end
	// it.
	va_copy(src.ap, args);
	n = printf_render(buf, size, fmt, src);
	va_end(src.ap);
	return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}
EXPORT_SYMBOL(snprintf);

// Returns the characters actually stored, without the terminator, so the result can be used to
// advance in the buffer. An output of 20 characters with size 16 returns 15, and size 0 returns 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	const int n = vsnprintf(buf, size, fmt, args);

	if (likely((size_t)n < size))
		return n;
	return size ? (int)size - 1 : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	// The size is only nominal: the caller must know that the output fits.
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return n;
}
EXPORT_SYMBOL(sprintf);
