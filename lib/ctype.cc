// The character-class table behind <norvo/ctype.h>: Latin-1, built at compile time from the
// ranges below so that every class is stated once.
#include <norvo/ctype.h>

static consteval struct ctype_table build_ctype(void)
{
	struct ctype_table t = {};

	for (int c = 0; c < 0x20; c++)
		t.cls[c] = _C;
	for (int c = 0x09; c <= 0x0d; c++)
		t.cls[c] |= _S;
	t.cls[0x7f] = _C;
	t.cls[' '] = _S | _SP;
	for (int c = 0x21; c < 0x7f; c++)
		t.cls[c] = _P;
	for (int c = '0'; c <= '9'; c++)
		t.cls[c] = _D;
	for (int c = 'A'; c <= 'Z'; c++)
		t.cls[c] = _U | (c <= 'F' ? _X : 0);
	for (int c = 'a'; c <= 'z'; c++)
		t.cls[c] = _L | (c <= 'f' ? _X : 0);
	// 0x80-0x9f are the C1 controls of no class at all.
	t.cls[0xa0] = _S | _SP;
	for (int c = 0xa1; c < 0xc0; c++)
		t.cls[c] = _P;
	for (int c = 0xc0; c <= 0xde; c++)
		t.cls[c] = _U;
	for (int c = 0xdf; c <= 0xff; c++)
		t.cls[c] = _L;
	t.cls[0xd7] = _P; // multiplication sign
	t.cls[0xf7] = _P; // division sign
	return t;
}

constinit const struct ctype_table _ctype = build_ctype();
