// Built-in console fonts and the choice of a default one.
#pragma once
#include <norvo/types.h>

struct font_desc {
	int idx;
	const char *name;
	int width, height;
	const void *data; // 256 glyphs, height rows each, one byte per row (MSB leftmost)
	int pref;	  // bonus in the default choice
};

#define VGA8x8_IDX 0
#define VGA8x16_IDX 1

extern "C" {
extern const struct font_desc font_vga_8x8, font_vga_8x16;

const struct font_desc *find_font(const char *name);
// font_w and font_h are masks of acceptable sizes: bit n - 1 set means n pixels will do.
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
}
