// Integer parsing: the radix rules and digit loop shared with the formatted-input code, and the
// strict kstrto* family built on them. Nothing here keeps state.
#include <norvo/kstrtox.h>
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

// Turns number text into integers in stages, each relying on the one before. The radix step
// settles the base and skips a hex prefix, the digit loop accumulates a 64-bit value and counts
// characters, and the strict layer rejects overflow, missing digits and trailing text. Signs are
// handled above that, and the narrow parsers check the 64-bit result against their own type. The
// user-memory variants first copy the text into a terminated stack buffer. A caller's result is
// written only once every check has passed, except by the digit loop, which always stores.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			// The third character must be a hex digit, so "0xg" is taken as octal 0 and the scan
			// later stops at the x.
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	// Also reached with an explicit base 16, where the prefix goes even if no digit follows it.
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

// Returns the number of digits consumed, with KSTRTOX_OVERFLOW or'ed in if the value did not fit;
// 0 means no digit was found.
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value = 0;
	unsigned int rv = 0;
	bool overflow = false;

	for (;; s++, rv++) {
		unsigned int val;

		if ('0' <= *s && *s <= '9')
			val = *s - '0';
		else if ('a' <= _tolower(*s) && _tolower(*s) <= 'f')
			val = _tolower(*s) - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		// The division is needed only once the value is large enough to be close.
		if (unlikely(value & (~0ULL << 60)) && value > (ULLONG_MAX - val) / base)
			overflow = true;
		// After an overflow the value wraps but the loop goes on, so the count still covers the
		// whole run of digits.
		value = value * base + val;
	}
	*res = value;
	if (overflow)
		rv |= KSTRTOX_OVERFLOW;
	return rv;
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long tmp;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &tmp);
	// Tested before rv serves as an offset, since the flag shares the word with the count.
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	// One trailing newline is accepted; a second one fails the end-of-text test below.
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = tmp;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	// The plus is stripped here rather than in _kstrtoull, which kstrtoll calls directly after a
	// minus, so "-+5" is refused.
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// A negative magnitude may reach 2^63, one more than LLONG_MAX, which negates to
		// LLONG_MIN.
		if (tmp > (unsigned long long)LLONG_MAX + 1)
			return -ERANGE;
		*res = (long long)-tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if (tmp > (unsigned long long)LLONG_MAX)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

// The narrow parsers: a 64-bit parse, then a range check against the target type.
template <typename T>
static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	// The value must survive the round trip through T: 256 as u8 becomes 0, which differs, so it
	// is out of range.
	if (tmp != (unsigned long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T>
static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	// Converting back sign-extends: for s8, 128 becomes -128 and is refused, while -128 stays
	// equal.
	if (tmp != (long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

int kstrtox_fetch(char *buf, size_t size, const char __user *src, size_t count)
{
	// Parsing the part that fits would turn "1234" into "12": refuse instead.
	if (count >= size)
		return -EINVAL;
	if (copy_from_user(buf, src, count))
		return -EFAULT;
	// User text carries no terminator of its own, and the parsers stop only at one; count < size
	// leaves room for it.
	buf[count] = '\0';
	return 0;
}

// Each buffer holds the longest text the type can take (sign, one binary digit per bit,
// newline) and the terminator.
#define define_kstrto_from_user(name, type, bits)                                            \
	int name##_from_user(const char __user *s, size_t count, unsigned int base, type *res) \
	{                                                                                      \
		char buf[KSTRTOX_TEXT_MAX(bits) + 1];                                          \
		int rv = kstrtox_fetch(buf, sizeof(buf), s, count);                            \
		if (rv)                                                                        \
			return rv;                                                             \
		return name(buf, base, res);                                                   \
	}

define_kstrto_from_user(kstrtoull, unsigned long long, 64)
define_kstrto_from_user(kstrtoll, long long, 64)
define_kstrto_from_user(kstrtoul, unsigned long, 32)
define_kstrto_from_user(kstrtol, long, 32)
define_kstrto_from_user(kstrtouint, unsigned int, 32)
define_kstrto_from_user(kstrtoint, int, 32)
define_kstrto_from_user(kstrtou16, u16, 16)
define_kstrto_from_user(kstrtos16, s16, 16)
define_kstrto_from_user(kstrtou8, u8, 8)
define_kstrto_from_user(kstrtos8, s8, 8)
