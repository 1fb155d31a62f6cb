// The character-set base: conversions between UTF-8, UTF-16 and UTF-32, and the registry of
// character-set tables that file systems load by name to translate file names.
#pragma once

#include <norvo/types.h>

struct module;

typedef u16 wchar_t_nls;
typedef u32 unicode_t;

struct nls_table {
	const char *charset;
	const char *alias;
	int (*uni2char)(wchar_t_nls uni, unsigned char *out, int boundlen);
	int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar_t_nls *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next;
};

enum utf16_endian {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

extern "C" {

int __register_nls(struct nls_table *nls, struct module *owner);
int unregister_nls(struct nls_table *nls);
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
struct nls_table *load_nls_default(void);

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar_t_nls *pwcs,
		    int maxout);
int utf16s_to_utf8s(const wchar_t_nls *pwcs, int inlen, enum utf16_endian endian, u8 *s,
		    int maxout);

} // extern "C"

static inline int register_nls(struct nls_table *nls)
{
	return __register_nls(nls, NULL);
}
