// The console keyboard's start-up tables: a US PC layout over seven key maps, the function-key
// strings and the dead-key compositions of Latin-1. Everything here may be replaced through the
// keyboard requests; the maps are written in stored form (type | 0xF000, or a Unicode character).
#include <norvo/keyboard.h>
#include <norvo/kbd_diacr.h>
#include <norvo/kernel.h>

namespace {

constexpr unsigned short S(unsigned int type, unsigned int value)
{
	return (unsigned short)(0xf000 | (type << 8) | value);
}

struct keymap_table {
	unsigned short v[NR_KEYS];
};

// One key of the layout: its code, the character without and with Shift.
struct key_pair {
	unsigned char code;
	char plain;
	char shifted;
};

constexpr key_pair us_keys[] = {
	{ 2, '1', '!' },   { 3, '2', '@' },   { 4, '3', '#' },	 { 5, '4', '$' },   { 6, '5', '%' },
	{ 7, '6', '^' },   { 8, '7', '&' },   { 9, '8', '*' },	 { 10, '9', '(' },  { 11, '0', ')' },
	{ 12, '-', '_' },  { 13, '=', '+' },  { 16, 'q', 'Q' },	 { 17, 'w', 'W' },  { 18, 'e', 'E' },
	{ 19, 'r', 'R' },  { 20, 't', 'T' },  { 21, 'y', 'Y' },	 { 22, 'u', 'U' },  { 23, 'i', 'I' },
	{ 24, 'o', 'O' },  { 25, 'p', 'P' },  { 26, '[', '{' },	 { 27, ']', '}' },  { 30, 'a', 'A' },
	{ 31, 's', 'S' },  { 32, 'd', 'D' },  { 33, 'f', 'F' },	 { 34, 'g', 'G' },  { 35, 'h', 'H' },
	{ 36, 'j', 'J' },  { 37, 'k', 'K' },  { 38, 'l', 'L' },	 { 39, ';', ':' },  { 40, '\'', '"' },
	{ 41, '`', '~' },  { 43, '\\', '|' }, { 44, 'z', 'Z' },	 { 45, 'x', 'X' },  { 46, 'c', 'C' },
	{ 47, 'v', 'V' },  { 48, 'b', 'B' },  { 49, 'n', 'N' },	 { 50, 'm', 'M' },  { 51, ',', '<' },
	{ 52, '.', '>' },  { 53, '/', '?' },  { 57, ' ', ' ' },	 { 86, '<', '>' },
};

constexpr bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keypad keys and their keypad values ("0123456789+-*/", CR, ",", ".", ...).
constexpr unsigned char keypad_keys[][2] = {
	{ 82, 0 },  { 79, 1 },	{ 80, 2 },  { 81, 3 },	{ 75, 4 }, { 76, 5 }, { 77, 6 },
	{ 71, 7 },  { 72, 8 },	{ 73, 9 },  { 78, 10 }, { 74, 11 }, { 55, 12 }, { 98, 13 },
	{ 96, 14 }, { 83, 16 },
};

// Keys that are the same in every map unless a map says otherwise.
constexpr void common_keys(keymap_table &m)
{
	for (auto &v : m.v)
		v = S(KT_SPEC, 0);
	m.v[1] = S(KT_LATIN, 0x1b);
	m.v[14] = S(KT_LATIN, 0x7f);
	m.v[15] = S(KT_LATIN, '\t');
	m.v[28] = S(KT_SPEC, 1);
	m.v[29] = S(KT_SHIFT, KG_CTRL);
	m.v[42] = S(KT_SHIFT, KG_SHIFT);
	m.v[54] = S(KT_SHIFT, KG_SHIFT);
	m.v[56] = S(KT_SHIFT, KG_ALT);
	m.v[58] = S(KT_SPEC, 7);
	m.v[69] = S(KT_SPEC, 8);
	m.v[70] = S(KT_SPEC, 9);
	for (auto &k : keypad_keys)
		m.v[k[0]] = S(KT_PAD, k[1]);
	for (int i = 0; i < 10; i++)
		m.v[59 + i] = S(KT_FN, i);
	m.v[87] = S(KT_FN, 10);
	m.v[88] = S(KT_FN, 11);
	m.v[97] = S(KT_SHIFT, KG_CTRL);
	m.v[99] = S(KT_LATIN, 0x1c);
	m.v[100] = S(KT_SHIFT, KG_ALTGR);
	m.v[102] = S(KT_FN, 20);
	m.v[103] = S(KT_CUR, 3);
	m.v[104] = S(KT_FN, 24);
	m.v[105] = S(KT_CUR, 1);
	m.v[106] = S(KT_CUR, 2);
	m.v[107] = S(KT_FN, 23);
	m.v[108] = S(KT_CUR, 0);
	m.v[109] = S(KT_FN, 25);
	m.v[110] = S(KT_FN, 21);
	m.v[111] = S(KT_FN, 22);
	m.v[119] = S(KT_FN, 29);
}

constexpr keymap_table make_plain()
{
	keymap_table m{};
	common_keys(m);
	for (auto &k : us_keys)
		m.v[k.code] = is_letter(k.plain) ? S(KT_LETTER, k.plain) : S(KT_LATIN, k.plain);
	return m;
}

constexpr keymap_table make_shift()
{
	keymap_table m{};
	common_keys(m);
	for (auto &k : us_keys)
		m.v[k.code] = is_letter(k.shifted) ? S(KT_LETTER, k.shifted) : S(KT_LATIN, k.shifted);
	// Shifted F1-F10 are F11-F20; Shift with the page keys scrolls the view.
	for (int i = 0; i < 10; i++)
		m.v[59 + i] = S(KT_FN, 10 + i);
	m.v[104] = S(KT_SPEC, 11);
	m.v[109] = S(KT_SPEC, 10);
	return m;
}

constexpr keymap_table make_altgr()
{
	keymap_table m{};
	common_keys(m);
	m.v[3] = S(KT_LATIN, '@');
	m.v[8] = S(KT_LATIN, '{');
	m.v[9] = S(KT_LATIN, '[');
	m.v[10] = S(KT_LATIN, ']');
	m.v[11] = S(KT_LATIN, '}');
	m.v[12] = S(KT_LATIN, '\\');
	m.v[13] = S(KT_LATIN, '~');
	for (int i = 0; i < 10; i++)
		m.v[59 + i] = S(KT_CONS, i);
	m.v[87] = S(KT_CONS, 10);
	m.v[88] = S(KT_CONS, 11);
	return m;
}

// The control character of a key, or none.
constexpr int control_of(char c)
{
	if (is_letter(c))
		return (c | 0x20) - 'a' + 1;
	switch (c) {
	case '2':
	case ' ':
	case '`':
		return 0;
	case '3':
	case '[':
		return 0x1b;
	case '4':
	case '\\':
		return 0x1c;
	case '5':
	case ']':
		return 0x1d;
	case '6':
		return 0x1e;
	case '7':
	case '-':
	case '/':
		return 0x1f;
	case '8':
		return 0x7f;
	}
	return -1;
}

constexpr keymap_table make_ctrl(bool shifted)
{
	keymap_table m = shifted ? make_shift() : make_plain();
	for (auto &k : us_keys) {
		int c = control_of(k.plain);
		if (c >= 0)
			m.v[k.code] = S(KT_LATIN, c);
		else if (!shifted)
			m.v[k.code] = S(KT_SPEC, 0);
	}
	m.v[14] = S(KT_LATIN, 0x08);
	m.v[70] = S(KT_SPEC, 4);
	return m;
}

constexpr keymap_table make_alt(bool ctrl)
{
	keymap_table m{};
	common_keys(m);
	for (auto &k : us_keys) {
		int c = ctrl ? control_of(k.plain) : k.plain;
		if (c >= 0)
			m.v[k.code] = S(KT_META, c);
	}
	m.v[14] = S(KT_META, 0x7f);
	for (int i = 0; i < 10; i++)
		m.v[59 + i] = S(KT_CONS, i);
	m.v[87] = S(KT_CONS, 10);
	m.v[88] = S(KT_CONS, 11);
	if (ctrl) {
		m.v[83] = S(KT_SPEC, 12);
		m.v[111] = S(KT_SPEC, 12);
	} else {
		// Alt with the keypad digits enters a character by its decimal code.
		for (auto &k : keypad_keys)
			if (k[1] <= 9)
				m.v[k[0]] = S(KT_ASCII, k[1]);
		m.v[105] = S(KT_SPEC, 16);
		m.v[106] = S(KT_SPEC, 17);
	}
	return m;
}

constinit keymap_table shift_table = make_shift();
constinit keymap_table altgr_table = make_altgr();
constinit keymap_table ctrl_table = make_ctrl(false);
constinit keymap_table shift_ctrl_table = make_ctrl(true);
constinit keymap_table alt_table = make_alt(false);
constinit keymap_table ctrl_alt_table = make_alt(true);

constexpr keymap_table plain_table = make_plain();

} // namespace

extern "C" {

unsigned short plain_map[NR_KEYS] = {
#define P(i) plain_table.v[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
#define P64(i) P8(i), P8(i + 8), P8(i + 16), P8(i + 24), P8(i + 32), P8(i + 40), P8(i + 48), P8(i + 56)
	P64(0), P64(64), P64(128), P64(192),
#undef P64
#undef P8
#undef P
};

unsigned short *key_maps[MAX_NR_KEYMAPS] = {
	plain_map,	     // 0: plain
	shift_table.v,	     // 1: Shift
	altgr_table.v,	     // 2: AltGr
	nullptr,	     // 3
	ctrl_table.v,	     // 4: Control
	shift_ctrl_table.v,  // 5: Shift+Control
	nullptr,	     // 6
	nullptr,	     // 7
	alt_table.v,	     // 8: Alt
	nullptr,	     // 9
	nullptr,	     // 10
	nullptr,	     // 11
	ctrl_alt_table.v,    // 12: Control+Alt
};

unsigned int keymap_count = 7;

// All strings in one buffer, in table order: the string requests move them around inside it.
char func_buf[] = "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
		  "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
		  "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"
		  "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
		  "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
		  "\033[M\0\033[P";
static_assert(sizeof(func_buf) == 153);

char *funcbufptr = func_buf;
int funcbufsize = sizeof(func_buf);
int funcbufleft = 0;

char *func_table[MAX_NR_FUNC] = {
	func_buf + 0,	func_buf + 5,	func_buf + 10,	func_buf + 15,	func_buf + 20,
	func_buf + 25,	func_buf + 31,	func_buf + 37,	func_buf + 43,	func_buf + 49,
	func_buf + 55,	func_buf + 61,	func_buf + 67,	func_buf + 73,	func_buf + 79,
	func_buf + 85,	func_buf + 91,	func_buf + 97,	func_buf + 103, func_buf + 109,
	func_buf + 115, func_buf + 120, func_buf + 125, func_buf + 130, func_buf + 135,
	func_buf + 140, func_buf + 145, nullptr,	nullptr,	func_buf + 149,
};

struct kbdiacruc accent_table[KBD_MAX_DIACR] = {
	{ '`', 'A', 0xc0 },  { '`', 'E', 0xc8 },  { '`', 'I', 0xcc },	{ '`', 'O', 0xd2 },
	{ '`', 'U', 0xd9 },  { '`', 'a', 0xe0 },  { '`', 'e', 0xe8 },	{ '`', 'i', 0xec },
	{ '`', 'o', 0xf2 },  { '`', 'u', 0xf9 },  { '\'', 'A', 0xc1 },	{ '\'', 'E', 0xc9 },
	{ '\'', 'I', 0xcd }, { '\'', 'O', 0xd3 }, { '\'', 'U', 0xda },	{ '\'', 'Y', 0xdd },
	{ '\'', 'a', 0xe1 }, { '\'', 'e', 0xe9 }, { '\'', 'i', 0xed },	{ '\'', 'o', 0xf3 },
	{ '\'', 'u', 0xfa }, { '\'', 'y', 0xfd }, { '^', 'A', 0xc2 },	{ '^', 'E', 0xca },
	{ '^', 'I', 0xce },  { '^', 'O', 0xd4 },  { '^', 'U', 0xdb },	{ '^', 'a', 0xe2 },
	{ '^', 'e', 0xea },  { '^', 'i', 0xee },  { '^', 'o', 0xf4 },	{ '^', 'u', 0xfb },
	{ '~', 'A', 0xc3 },  { '~', 'N', 0xd1 },  { '~', 'O', 0xd5 },	{ '~', 'a', 0xe3 },
	{ '~', 'n', 0xf1 },  { '~', 'o', 0xf5 },  { '"', 'A', 0xc4 },	{ '"', 'E', 0xcb },
	{ '"', 'I', 0xcf },  { '"', 'O', 0xd6 },  { '"', 'U', 0xdc },	{ '"', 'a', 0xe4 },
	{ '"', 'e', 0xeb },  { '"', 'i', 0xef },  { '"', 'o', 0xf6 },	{ '"', 'u', 0xfc },
	{ '"', 'y', 0xff },  { 'O', 'A', 0xc5 },  { 'o', 'a', 0xe5 },	{ '0', 'A', 0xc5 },
	{ '0', 'a', 0xe5 },  { 'A', 'A', 0xc5 },  { 'a', 'a', 0xe5 },	{ ',', 'C', 0xc7 },
	{ ',', 'c', 0xe7 },  { '/', 'O', 0xd8 },  { '/', 'o', 0xf8 },	{ '-', 'D', 0xd0 },
	{ '-', 'd', 0xf0 },  { 'A', 'E', 0xc6 },  { 'a', 'e', 0xe6 },	{ 'T', 'H', 0xde },
	{ 't', 'h', 0xfe },  { 's', 's', 0xdf },  { 's', 'z', 0xdf },	{ 'i', 'j', 0xff },
};

unsigned int accent_table_size = 68;

} // extern "C"
