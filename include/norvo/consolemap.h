// Character maps of the consoles: 8-bit translation tables and the Unicode-to-glyph maps.
#pragma once
#include <norvo/types.h>

#define LAT1_MAP 0
#define GRAF_MAP 1
#define IBMPC_MAP 2
#define USER_MAP 3

#define MAX_GLYPH 512

struct vc_data;
struct unipair;

extern "C" {
extern unsigned short translations[4][256];

unsigned short *set_translate(int m, struct vc_data *vc);
int conv_uni_to_pc(struct vc_data *vc, long ucs);
u16 inverse_translate(struct vc_data *vc, int glyph, int use_unicode);
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);
int con_set_trans_old(unsigned char __user *table);
int con_get_trans_old(unsigned char __user *table);
int con_set_trans_new(unsigned short __user *table);
int con_get_trans_new(unsigned short __user *table);
int con_clear_unimap(struct vc_data *vc);
int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list);
int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct, struct unipair __user *list);
int con_set_default_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst, struct vc_data *src);
void con_free_unimap(struct vc_data *vc);
void console_map_init(void);
}
