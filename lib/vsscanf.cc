// Formatted input (vsscanf) and the lenient number parsers it rests on: simple_strto* take the
// longest run of digits, wrap silently on overflow and tell the caller where they stopped, where
// kstrto* would refuse. num_to_str is the decimal writer of the formatter without the spec.
//
// Scanning stops at the first mismatch and reports only how many values it stored; nothing here
// keeps state, so every routine is reentrant.
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/kstrtox.h>
#include <norvo/math64.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include "vsprintf.h"

// ---- lenient number parsers ---------------------------------------------------------------------

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(cp, &base);
	rv = _parse_integer(cp, base, &result);
	// Overflow is not an error here: the value has wrapped and the digits are consumed.
	cp += rv & ~KSTRTOX_OVERFLOW;
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

// The sign is taken only directly at cp: callers that allow white space skip it themselves.
long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -simple_strtoull(cp + 1, endp, base);
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -simple_strtoul(cp + 1, endp, base);
	return simple_strtoul(cp, endp, base);
}

int num_to_str(char *buf, int size, unsigned long long num)
{
	// 2^64 - 1 has 20 digits.
	char tmp[24];
	const struct printf_spec spec = { FORMAT_TYPE_ULONG, 0, 10, FMT_QUALIFIER_NONE, -1, -1 };
	const int len = number(tmp, tmp + sizeof(tmp), num, spec) - tmp;

	if (len > size)
		return 0;
	memcpy(buf, tmp, len);
	return len;
}

// ---- scanning -----------------------------------------------------------------------------------

// A width too large for an int is as good as none; saturate rather than wrap to a negative one.
static int scan_width(const char **s)
{
	unsigned int n = 0;

	while (isdigit(**s)) {
		const unsigned int d = *(*s)++ - '0';

		n = n > (INT_MAX - d) / 10 ? INT_MAX : n * 10 + d;
	}
	return (int)n;
}

// Whether c can start a number in base (0: automatic); a sign has already been passed.
static bool scan_digit_starts_number(char c, unsigned int base)
{
	switch (base) {
	case 16:
		return isxdigit(c);
	case 8:
		return isodigit(c);
	default:
		return isdigit(c);
	}
}

// Stores a converted value through the next argument, narrowed to what the qualifier names.
static void scan_store(va_list *args, char qualifier, bool is_sign, unsigned long long val)
{
	switch (qualifier) {
	case 'H':
		if (is_sign)
			*va_arg(*args, signed char *) = (signed char)val;
		else
			*va_arg(*args, unsigned char *) = (unsigned char)val;
		break;
	case 'h':
		if (is_sign)
			*va_arg(*args, short *) = (short)val;
		else
			*va_arg(*args, unsigned short *) = (unsigned short)val;
		break;
	case 'l':
		if (is_sign)
			*va_arg(*args, long *) = (long)val;
		else
			*va_arg(*args, unsigned long *) = (unsigned long)val;
		break;
	case 'L':
		if (is_sign)
			*va_arg(*args, long long *) = (long long)val;
		else
			*va_arg(*args, unsigned long long *) = val;
		break;
	case 'z':
	case 'Z':
		*va_arg(*args, size_t *) = (size_t)val;
		break;
	default:
		if (is_sign)
			*va_arg(*args, int *) = (int)val;
		else
			*va_arg(*args, unsigned int *) = (unsigned int)val;
		break;
	}
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		unsigned int base = 10;
		bool is_sign = false;
		int field_width = -1;
		char qualifier = 0;

		// White space in the format matches any run of it in the input, also an empty one.
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}

		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		fmt++;

		// "%*": skip one input field, whatever the conversion would have been.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (*fmt && !isspace(*fmt) && *fmt != '%')
				fmt++;
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		if (isdigit(*fmt)) {
			field_width = scan_width(&fmt);
			if (field_width == 0)
				break;
		}

		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
				qualifier = qualifier == 'h' ? 'H' : 'L';
				fmt++;
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int *) = str - buf;
			fmt++;
			continue;
		}
		if (!*str)
			break;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = SHRT_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			return num;
		}

		str = skip_spaces(str);
		const char *digits = is_sign && *str == '-' ? str + 1 : str;
		if (!scan_digit_starts_number(*digits, base))
			break;

		// Parsed in 64 bits whatever the target: the parse wraps, and a value wrapped to 32
		// bits before the width cut below would divide down to a wrong number. Narrowing
		// at the store gives the same bits as a 32-bit parse otherwise.
		char *next;
		unsigned long long val = is_sign ? simple_strtoll(str, &next, base) : simple_strtoull(str, &next, base);

		if (field_width > 0 && next - str > field_width) {
			// The digits past the width are dropped in the base they were read in, so an
			// automatic base is settled first, on the digits after any sign.
			if (base == 0)
				_parse_integer_fixup_radix(digits, &base);
			while (next - str > field_width) {
				if (is_sign)
					val = div_s64((long long)val, base);
				else
					val = div_u64(val, base);
				next--;
			}
		}
		scan_store(&args, qualifier, is_sign, val);
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}
EXPORT_SYMBOL(sscanf);
