// The dead-key table of the console keyboard and its user records.
#pragma once
#include <norvo/types.h>

#define KBD_MAX_DIACR 256

struct kbdiacr {
	unsigned char diacr, base, result;
};
static_assert(sizeof(struct kbdiacr) == 3);

struct kbdiacrs {
	unsigned int kb_cnt;
	struct kbdiacr kbdiacr[256];
};

struct kbdiacruc {
	unsigned int diacr, base, result;
};
static_assert(sizeof(struct kbdiacruc) == 12);

struct kbdiacrsuc {
	unsigned int kb_cnt;
	struct kbdiacruc kbdiacruc[256];
};

extern "C" {
extern struct kbdiacruc accent_table[];
extern unsigned int accent_table_size;
}
