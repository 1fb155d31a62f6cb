// Console character maps: the four 8-bit translation tables, and the per-font Unicode-to-glyph
// maps that consoles with equal contents share.
#include <norvo/consolemap.h>
#include <norvo/vt_kern.h>
#include <norvo/console.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/init.h>

// Code page 437 with its graphic symbols for the control codes; glyph i of the built-in font
// shows this character.
static const u16 cp437[256] = {
	0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
	0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
	0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
	0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
	0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
	0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
	0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
	0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
	0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
	0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
	0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
	0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
	0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
	0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
	0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
	0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
	0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
	0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
	0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
	0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
	0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
	0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
	0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
	0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
	0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
	0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
	0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
	0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
	0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Further characters the built-in font's glyphs stand in for.
static const struct {
	u8 glyph;
	u16 first, last;
} dfont_extra[] = {
	{ 4, 0x25c6, 0x25c6 },	 { 15, 0x00a4, 0x00a4 },  { 16, 0x25ba, 0x25ba },  { 17, 0x25c4, 0x25c4 },
	{ 34, 0x00a8, 0x00a8 },	 { 39, 0x00b4, 0x00b4 },  { 44, 0x00b8, 0x00b8 },  { 45, 0x00ad, 0x00ad },
	{ 65, 0x00c0, 0x00c3 },	 { 67, 0x00a9, 0x00a9 },  { 68, 0x00d0, 0x00d0 },  { 69, 0x00c8, 0x00c8 },
	{ 69, 0x00ca, 0x00cb },	 { 73, 0x00cc, 0x00cf },  { 75, 0x212a, 0x212a },  { 79, 0x00d2, 0x00d5 },
	{ 82, 0x00ae, 0x00ae },	 { 85, 0x00d9, 0x00db },  { 89, 0x00dd, 0x00dd },  { 95, 0x23bd, 0x23bd },
	{ 95, 0xf804, 0xf804 },	 { 97, 0x00e3, 0x00e3 },  { 111, 0x00f5, 0x00f5 }, { 120, 0x00d7, 0x00d7 },
	{ 121, 0x00fd, 0x00fd }, { 124, 0x00a6, 0x00a6 }, { 143, 0x212b, 0x212b }, { 225, 0x03b2, 0x03b2 },
	{ 230, 0x03bc, 0x03bc }, { 232, 0x00d8, 0x00d8 }, { 234, 0x2126, 0x2126 }, { 235, 0x00f0, 0x00f0 },
	{ 237, 0x00f8, 0x00f8 }, { 238, 0x2208, 0x2208 }, { 254, 0xfffd, 0xfffd },
};

unsigned short translations[4][256];

static const struct {
	u8 code;
	u16 uni;
} graf_changes[] = {
	{ 0x2b, 0x2192 }, { 0x2c, 0x2190 }, { 0x2d, 0x2191 }, { 0x2e, 0x2193 }, { 0x30, 0x2588 },
	{ 0x5f, 0x00a0 }, { 0x60, 0x25c6 }, { 0x61, 0x2592 }, { 0x62, 0x2409 }, { 0x63, 0x240c },
	{ 0x64, 0x240d }, { 0x65, 0x240a }, { 0x66, 0x00b0 }, { 0x67, 0x00b1 }, { 0x68, 0x2591 },
	{ 0x69, 0x240b }, { 0x6a, 0x2518 }, { 0x6b, 0x2510 }, { 0x6c, 0x250c }, { 0x6d, 0x2514 },
	{ 0x6e, 0x253c }, { 0x6f, 0x23ba }, { 0x70, 0x23bb }, { 0x71, 0x2500 }, { 0x72, 0x23bc },
	{ 0x73, 0x23bd }, { 0x74, 0x251c }, { 0x75, 0x2524 }, { 0x76, 0x2534 }, { 0x77, 0x252c },
	{ 0x78, 0x2502 }, { 0x79, 0x2264 }, { 0x7a, 0x2265 }, { 0x7b, 0x03c0 }, { 0x7c, 0x2260 },
	{ 0x7d, 0x00a3 }, { 0x7e, 0x00b7 },
};

// Filled before the first console exists (the tables are plain data otherwise).
static void init_translations(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	for (int i = 0; i < 256; i++) {
		translations[LAT1_MAP][i] = (u16)i;
		translations[GRAF_MAP][i] = (u16)i;
		translations[IBMPC_MAP][i] = cp437[i];
		translations[USER_MAP][i] = (u16)(0xf000 + i);
	}
	for (auto &g : graf_changes)
		translations[GRAF_MAP][g.code] = g.uni;
}

struct uni_pagedir {
	u16 **uni_pgdir[32];
	unsigned long refcount;
	unsigned long sum;
	unsigned char *inverse_translations[4];
	u16 *inverse_trans_unicode;
};

static struct uni_pagedir *dflt;
static int inv_translate[MAX_NR_CONSOLES];

static void set_inverse_transl(struct vc_data *vc, struct uni_pagedir *p, int i)
{
	unsigned short *t = translations[i];
	unsigned char *q;

	if (!p)
		return;
	q = p->inverse_translations[i];
	if (!q) {
		q = p->inverse_translations[i] = (unsigned char *)kmalloc(MAX_GLYPH, GFP_KERNEL);
		if (!q)
			return;
	}
	memset(q, 0, MAX_GLYPH);
	for (int j = 0; j < 256; j++) {
		int glyph = conv_uni_to_pc(vc, t[j]);

		// A printable byte beats a control byte; the first printable one wins.
		if (glyph >= 0 && glyph < MAX_GLYPH && q[glyph] < 32)
			q[glyph] = (unsigned char)j;
	}
}

static void set_inverse_trans_unicode(struct uni_pagedir *p)
{
	u16 *q;

	if (!p)
		return;
	q = p->inverse_trans_unicode;
	if (!q) {
		q = p->inverse_trans_unicode = (u16 *)kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL);
		if (!q)
			return;
	}
	memset(q, 0, MAX_GLYPH * sizeof(u16));
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->uni_pgdir[i];

		if (!p1)
			continue;
		for (int j = 0; j < 32; j++) {
			u16 *p2 = p1[j];

			if (!p2)
				continue;
			for (int k = 0; k < 64; k++) {
				u16 glyph = p2[k];

				if (glyph < MAX_GLYPH && q[glyph] < 32)
					q[glyph] = (u16)((i << 11) + (j << 6) + k);
			}
		}
	}
}

unsigned short *set_translate(int m, struct vc_data *vc)
{
	init_translations();
	inv_translate[vc->vc_num] = m;
	return translations[m];
}

u16 inverse_translate(struct vc_data *vc, int glyph, int use_unicode)
{
	struct uni_pagedir *p;
	int m;

	if (glyph < 0 || glyph >= MAX_GLYPH)
		return 0;
	p = *vc->vc_uni_pagedir_loc;
	if (!p)
		return (u16)glyph;
	if (use_unicode) {
		if (!p->inverse_trans_unicode)
			return (u16)glyph;
		return p->inverse_trans_unicode[glyph];
	}
	m = inv_translate[vc->vc_num];
	if (!p->inverse_translations[m])
		return (u16)glyph;
	return p->inverse_translations[m][glyph];
}

static void update_user_maps(void)
{
	struct uni_pagedir *p, *q = NULL;

	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		p = *vc_cons[i].d->vc_uni_pagedir_loc;
		if (p && p != q) {
			set_inverse_transl(vc_cons[i].d, p, USER_MAP);
			set_inverse_trans_unicode(p);
			q = p;
		}
	}
}

int con_set_trans_old(unsigned char __user *arg)
{
	unsigned char inbuf[256];

	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	console_lock();
	init_translations();
	for (int i = 0; i < 256; i++)
		translations[USER_MAP][i] = (u16)(0xf000 | inbuf[i]);
	update_user_maps();
	console_unlock();
	return 0;
}

int con_get_trans_old(unsigned char __user *arg)
{
	unsigned char outbuf[256];

	console_lock();
	init_translations();
	for (int i = 0; i < 256; i++) {
		int ch = conv_uni_to_pc(vc_cons[fg_console].d, translations[USER_MAP][i]);

		outbuf[i] = (ch & ~0xff) ? 0 : (unsigned char)ch;
	}
	console_unlock();
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

int con_set_trans_new(unsigned short __user *arg)
{
	unsigned short inbuf[256];

	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	console_lock();
	init_translations();
	memcpy(translations[USER_MAP], inbuf, sizeof(inbuf));
	update_user_maps();
	console_unlock();
	return 0;
}

int con_get_trans_new(unsigned short __user *arg)
{
	unsigned short outbuf[256];

	console_lock();
	init_translations();
	memcpy(outbuf, translations[USER_MAP], sizeof(outbuf));
	console_unlock();
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

static void con_release_unimap(struct uni_pagedir *p)
{
	if (p == dflt)
		dflt = NULL;
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->uni_pgdir[i];

		if (p1) {
			for (int j = 0; j < 32; j++)
				kfree(p1[j]);
			kfree(p1);
		}
		p->uni_pgdir[i] = NULL;
	}
	for (int i = 0; i < 4; i++) {
		kfree(p->inverse_translations[i]);
		p->inverse_translations[i] = NULL;
	}
	kfree(p->inverse_trans_unicode);
	p->inverse_trans_unicode = NULL;
}

void con_free_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p = *vc->vc_uni_pagedir_loc;

	if (!p)
		return;
	*vc->vc_uni_pagedir_loc = NULL;
	if (--p->refcount)
		return;
	con_release_unimap(p);
	kfree(p);
}

static int con_unify_unimap(struct vc_data *conp, struct uni_pagedir *p)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct uni_pagedir *q;

		if (!vc_cons_allocated(i))
			continue;
		q = *vc_cons[i].d->vc_uni_pagedir_loc;
		if (!q || q == p || q->sum != p->sum)
			continue;
		int j, k;
		for (j = 0; j < 32; j++) {
			u16 **p1 = p->uni_pgdir[j], **q1 = q->uni_pgdir[j];

			if (!p1 && !q1)
				continue;
			if (!p1 || !q1)
				break;
			for (k = 0; k < 32; k++) {
				if (!p1[k] && !q1[k])
					continue;
				if (!p1[k] || !q1[k])
					break;
				if (memcmp(p1[k], q1[k], 64 * sizeof(u16)))
					break;
			}
			if (k < 32)
				break;
		}
		if (j == 32) {
			q->refcount++;
			*conp->vc_uni_pagedir_loc = q;
			con_release_unimap(p);
			kfree(p);
			return 1;
		}
	}
	return 0;
}

static int con_insert_unipair(struct uni_pagedir *p, u16 unicode, u16 fontpos)
{
	int n;
	u16 **p1, *p2;

	n = unicode >> 11;
	p1 = p->uni_pgdir[n];
	if (!p1) {
		p1 = p->uni_pgdir[n] = (u16 **)kzalloc(32 * sizeof(u16 *), GFP_KERNEL);
		if (!p1)
			return -ENOMEM;
	}
	n = (unicode >> 6) & 0x1f;
	p2 = p1[n];
	if (!p2) {
		p2 = p1[n] = (u16 *)kmalloc(64 * sizeof(u16), GFP_KERNEL);
		if (!p2)
			return -ENOMEM;
		memset(p2, 0xff, 64 * sizeof(u16));
	}
	p2[unicode & 0x3f] = fontpos;
	p->sum += (fontpos << 20) + unicode;
	return 0;
}

static int con_do_clear_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p, *q;

	p = *vc->vc_uni_pagedir_loc;
	if (!p || --p->refcount) {
		q = (struct uni_pagedir *)kzalloc(sizeof(*p), GFP_KERNEL);
		if (!q) {
			if (p)
				p->refcount++;
			return -ENOMEM;
		}
		q->refcount = 1;
		*vc->vc_uni_pagedir_loc = q;
	} else {
		if (p == dflt)
			dflt = NULL;
		p->refcount++;
		p->sum = 0;
		con_release_unimap(p);
	}
	return 0;
}

int con_clear_unimap(struct vc_data *vc)
{
	int ret;

	console_lock();
	ret = con_do_clear_unimap(vc);
	console_unlock();
	return ret;
}

int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list)
{
	int err = 0, err1;
	struct uni_pagedir *p, *q;

	if (!ct)
		return 0;

	console_lock();
	p = *vc->vc_uni_pagedir_loc;
	if (!p) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (p->refcount > 1) {
		// Shared: this console gets a copy of its own first.
		err1 = con_do_clear_unimap(vc);
		if (err1) {
			err = err1;
			goto out_unlock;
		}
		q = *vc->vc_uni_pagedir_loc;
		for (int i = 0; i < 32; i++) {
			u16 **p1 = p->uni_pgdir[i];

			if (!p1)
				continue;
			for (int j = 0; j < 32; j++) {
				u16 *p2 = p1[j];

				if (!p2)
					continue;
				for (int k = 0; k < 64; k++) {
					if (p2[k] == 0xffff)
						continue;
					err1 = con_insert_unipair(q, (u16)((i << 11) | (j << 6) | k), p2[k]);
					if (err1) {
						p->refcount++;
						*vc->vc_uni_pagedir_loc = p;
						con_release_unimap(q);
						kfree(q);
						err = err1;
						goto out_unlock;
					}
				}
			}
		}
	} else if (p == dflt) {
		dflt = NULL;
	}

	p = *vc->vc_uni_pagedir_loc;
	for (; ct; ct--, list++) {
		struct unipair pair;

		if (copy_from_user(&pair, list, sizeof(pair))) {
			err = -EFAULT;
			continue;
		}
		err1 = con_insert_unipair(p, pair.unicode, pair.fontpos);
		if (err1)
			err = err1;
	}

	if (con_unify_unimap(vc, p))
		goto out_unlock;
	for (int i = 0; i <= 3; i++)
		set_inverse_transl(vc, p, i);
	set_inverse_trans_unicode(p);
out_unlock:
	console_unlock();
	return err;
}

int con_set_default_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p;
	int err = 0, err1;

	if (dflt) {
		p = *vc->vc_uni_pagedir_loc;
		if (p == dflt)
			return 0;
		dflt->refcount++;
		*vc->vc_uni_pagedir_loc = dflt;
		if (p && !--p->refcount) {
			con_release_unimap(p);
			kfree(p);
		}
		return 0;
	}

	init_translations();
	err = con_do_clear_unimap(vc);
	if (err)
		return err;

	p = *vc->vc_uni_pagedir_loc;
	for (int i = 0; i < 256; i++) {
		err1 = con_insert_unipair(p, cp437[i], (u16)i);
		if (err1)
			err = err1;
	}
	for (auto &e : dfont_extra)
		for (unsigned int u = e.first; u <= e.last; u++) {
			err1 = con_insert_unipair(p, (u16)u, e.glyph);
			if (err1)
				err = err1;
		}

	if (con_unify_unimap(vc, p)) {
		dflt = *vc->vc_uni_pagedir_loc;
		return err;
	}
	for (int i = 0; i <= 3; i++)
		set_inverse_transl(vc, p, i);
	set_inverse_trans_unicode(p);
	dflt = p;
	return err;
}

int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc)
{
	struct uni_pagedir *q;

	if (!*src_vc->vc_uni_pagedir_loc)
		return -EINVAL;
	if (*dst_vc->vc_uni_pagedir_loc == *src_vc->vc_uni_pagedir_loc)
		return 0;
	con_free_unimap(dst_vc);
	q = *src_vc->vc_uni_pagedir_loc;
	q->refcount++;
	*dst_vc->vc_uni_pagedir_loc = q;
	return 0;
}

int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct, struct unipair __user *list)
{
	int ect = 0, err = 0;
	struct uni_pagedir *p;

	console_lock();
	p = *vc->vc_uni_pagedir_loc;
	if (p) {
		for (int i = 0; i < 32; i++) {
			u16 **p1 = p->uni_pgdir[i];

			if (!p1)
				continue;
			for (int j = 0; j < 32; j++) {
				u16 *p2 = p1[j];

				if (!p2)
					continue;
				for (int k = 0; k < 64; k++) {
					if (p2[k] >= MAX_GLYPH)
						continue;
					if (ect < ct) {
						struct unipair pair = { (u16)((i << 11) + (j << 6) + k), p2[k] };

						if (copy_to_user(list, &pair, sizeof(pair)))
							err = -EFAULT;
						list++;
					}
					ect++;
				}
			}
		}
	}
	console_unlock();
	if (put_user((unsigned short)ect, uct))
		err = -EFAULT;
	if (!err && ect > ct)
		err = -ENOMEM;
	return err;
}

u32 conv_8bit_to_uni(unsigned char c)
{
	unsigned short uni;

	init_translations();
	uni = translations[USER_MAP][c];
	return uni == (0xf000 | c) ? c : uni;
}

int conv_uni_to_8bit(u32 uni)
{
	init_translations();
	for (int c = 0; c < 256; c++)
		if (translations[USER_MAP][c] == uni || (translations[USER_MAP][c] == (c | 0xf000) && uni == (u32)c))
			return c;
	return -1;
}

int conv_uni_to_pc(struct vc_data *conp, long ucs)
{
	struct uni_pagedir *p;
	u16 **p1, *p2, h;

	if (ucs > 0xffff)
		return -4;
	if (ucs < 0x20)
		return -1;
	if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f))
		return -2;
	// The direct-to-font zone addresses glyphs whatever the map says.
	if ((ucs & ~0x1ff) == 0xf000)
		return ucs & 0x1ff;
	if (!*conp->vc_uni_pagedir_loc)
		return -3;
	p = *conp->vc_uni_pagedir_loc;
	if ((p1 = p->uni_pgdir[ucs >> 11]) && (p2 = p1[(ucs >> 6) & 0x1f]) && (h = p2[ucs & 0x3f]) < MAX_GLYPH)
		return h;
	return -4;
}

void __init console_map_init(void)
{
	init_translations();
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i) && !*vc_cons[i].d->vc_uni_pagedir_loc)
			con_set_default_unimap(vc_cons[i].d);
}
