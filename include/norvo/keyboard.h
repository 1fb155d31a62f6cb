// Key symbols of the console key maps and the records of the keyboard requests, as user programs
// see them. A stored symbol below 0xF000 is a Unicode character; otherwise its high byte minus
// 0xF0 is the key type and its low byte the value. User space sees the stored value XOR 0xF000.
#pragma once
#include <norvo/types.h>
#include <norvo/notifier.h>

#define NR_KEYS 256
#define MAX_NR_KEYMAPS 256
#define MAX_NR_OF_USER_KEYMAPS 256
#define MAX_NR_FUNC 256

#define KG_SHIFT 0
#define KG_CTRL 2
#define KG_ALT 3
#define KG_ALTGR 1
#define KG_SHIFTL 4
#define KG_KANASHIFT 4
#define KG_SHIFTR 5
#define KG_CTRLL 6
#define KG_CTRLR 7
#define KG_CAPSSHIFT 8

#define NR_SHIFT 9

#define KT_LATIN 0
#define KT_FN 1
#define KT_SPEC 2
#define KT_PAD 3
#define KT_DEAD 4
#define KT_CONS 5
#define KT_CUR 6
#define KT_SHIFT 7
#define KT_META 8
#define KT_ASCII 9
#define KT_LOCK 10
#define KT_LETTER 11
#define KT_SLOCK 12
#define KT_DEAD2 13
#define KT_BRL 14

#define K(t, v) ((unsigned short)(((t) << 8) | (v)))
#define KTYP(x) ((x) >> 8)
#define KVAL(x) ((x) & 0xff)
#define U(x) ((x) ^ 0xf000)

#define K_HOLE K(KT_SPEC, 0)
#define K_ENTER K(KT_SPEC, 1)
#define K_SAK K(KT_SPEC, 15)
#define K_ALLOCATED K(KT_SPEC, 126)
#define K_NOSUCHMAP K(KT_SPEC, 127)

#define NR_PAD 20

// Notifier events of the keyboard chain.
#define KBD_KEYCODE 0x0001
#define KBD_UNBOUND_KEYCODE 0x0002
#define KBD_UNICODE 0x0003
#define KBD_KEYSYM 0x0004
#define KBD_POST_KEYSYM 0x0005

struct vc_data;

struct keyboard_notifier_param {
	struct vc_data *vc;
	int down;
	int shift;
	int ledstate;
	unsigned int value;
};

// ---- requests --------------------------------------------------------------------------------

#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBTYPE 0x4B33
#define KB_101 0x02
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define K_RAW 0x00
#define K_XLATE 0x01
#define K_MEDIUMRAW 0x02
#define K_UNICODE 0x03
#define K_OFF 0x04
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define K_METABIT 0x03
#define K_ESCPREFIX 0x04
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT 0x4B4E
#define KDKBDREP 0x4B52

struct kbentry {
	unsigned char kb_table;
	unsigned char kb_index;
	unsigned short kb_value;
};
static_assert(sizeof(struct kbentry) == 4);

struct kbsentry {
	unsigned char kb_func;
	unsigned char kb_string[512];
};
static_assert(sizeof(struct kbsentry) == 513);

struct kbd_repeat {
	int delay;
	int period;
};

struct kbkeycode {
	unsigned int scancode;
	unsigned int keycode;
};
static_assert(sizeof(struct kbkeycode) == 8);

extern "C" {
extern unsigned short *key_maps[MAX_NR_KEYMAPS];
extern unsigned short plain_map[NR_KEYS];
extern unsigned int keymap_count;
extern char *func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize;
extern int funcbufleft;

int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);
}
