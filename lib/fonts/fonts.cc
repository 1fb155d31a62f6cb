// The table of built-in console fonts, in the order that breaks ties of the default choice.
#include <norvo/font.h>
#include <norvo/kernel.h>
#include <norvo/string.h>

static const struct font_desc *const fonts[] = {
	&font_vga_8x8,
	&font_vga_8x16,
};

const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts)
		if (!strcmp(f->name, name))
			return f;
	return NULL;
}

// Scores each font: its preference, +1000 when its height suits the screen (at most 8 pixels on
// screens under 400 lines, taller on the others), +1000 when both its sizes are acceptable. The
// first font with the best score wins; the start below any score means some font always does.
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
	const struct font_desc *best = NULL;
	int best_score = -10000;

	(void)xres;
	for (const struct font_desc *f : fonts) {
		int score = f->pref;

		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		if ((font_w & (1U << (f->width - 1))) && (font_h & (1U << (f->height - 1))))
			score += 1000;
		if (score > best_score) {
			best_score = score;
			best = f;
		}
	}
	return best;
}
