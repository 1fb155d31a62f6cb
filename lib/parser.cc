// Option-word matching: a word against a table of patterns with "%s", "%d", "%u", "%o" and "%x"
// placeholders, and wildcard patterns with '*' and '?'. Captures point into the caller's text;
// only the conversions of a capture and match_strdup allocate.
#include <norvo/parser.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/slab.h>
#include <norvo/errno.h>

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// The lenient parsers also step over a sign and a "0x" prefix: a run [from, end) holds a digit
// only when its last character is one.
static bool digits_read(const char *from, const char *end)
{
	return end > from && isxdigit(end[-1]);
}

// Whether all of s matches p; each placeholder fills the next capture.
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;
	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, meta - p))
			return false;
		s += meta - p;
		p = meta + 1;

		if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}
		if (argc >= MAX_OPT_ARGS)
			return false;

		int len = -1;
		args[argc].from = s;
		if (is_digit(*p)) {
			len = simple_strtoul(p, (char **)&p, 10);
		}
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || (size_t)len > str_len)
				len = str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (!digits_read(args[argc].from, args[argc].to))
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				// Let the last star swallow one more character and try again.
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	size_t len = s->to - s->from;
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return NULL;
	memcpy(p, s->from, len);
	p[len] = '\0';
	return p;
}

// The capture is not NUL-terminated inside the matched text: it is converted from a copy.
static int match_number(substring_t *s, int *result, int base)
{
	char *buf, *endp;
	long val;
	int ret = 0;

	buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;
	val = simple_strtol(buf, &endp, base);
	if (!digits_read(buf, endp))
		ret = -EINVAL;
	else
		*result = (int)val;
	kfree(buf);
	return ret;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}
