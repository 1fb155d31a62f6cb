// Virtual-console requests and records user space sees, and the console notifier events.
#pragma once
#include <norvo/types.h>

struct notifier_block;

#define MIN_NR_CONSOLES 1
#define MAX_NR_CONSOLES 63

// Events on the console notifier chain.
#define VT_ALLOCATE 0x0001
#define VT_DEALLOCATE 0x0002
#define VT_WRITE 0x0003
#define VT_UPDATE 0x0004
#define VT_PREWRITE 0x0005

#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_SENDSIG 0x5604
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define VT_LOCKSWITCH 0x560B
#define VT_UNLOCKSWITCH 0x560C
#define VT_GETHIFONTMASK 0x560D
#define VT_WAITEVENT 0x560E
#define VT_SETACTIVATE 0x560F

#define VT_AUTO 0x00
#define VT_PROCESS 0x01
#define VT_ACKACQ 0x02

#define VT_EVENT_SWITCH 0x0001
#define VT_EVENT_BLANK 0x0002
#define VT_EVENT_UNBLANK 0x0004
#define VT_EVENT_RESIZE 0x0008
#define VT_MAX_EVENT 0x000F

// Console requests of the KD group that are not keyboard requests.
#define KIOCSOUND 0x4B2F
#define KDMKTONE 0x4B30
#define KDGKBTYPE 0x4B33
#define KB_101 0x02
#define KDADDIO 0x4B34
#define KDDELIO 0x4B35
#define KDENABIO 0x4B36
#define KDDISABIO 0x4B37
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define KDMAPDISP 0x4B3C
#define KDUNMAPDISP 0x4B3D
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72
#define TIOCNORVO 0x541C

#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_DONT_RECALC 1
#define KD_FONT_FLAG_OLD 0x80000000

struct vt_mode {
	s8 mode;
	s8 waitv;
	s16 relsig;
	s16 acqsig;
	s16 frsig;
};

struct vt_stat {
	u16 v_active;
	u16 v_signal;
	u16 v_state;
};

struct vt_sizes {
	u16 v_rows;
	u16 v_cols;
	u16 v_scrollsize;
};

struct vt_consize {
	u16 v_rows;
	u16 v_cols;
	u16 v_vlin;
	u16 v_clin;
	u16 v_vcol;
	u16 v_ccol;
};

struct vt_event {
	u32 event;
	u32 oldev;
	u32 newev;
	u32 pad[4];
};

struct vt_setactivate {
	u32 console;
	struct vt_mode mode;
};

struct console_font_op {
	unsigned int op;
	unsigned int flags;
	unsigned int width, height;
	unsigned int charcount;
	unsigned char __user *data;
};

struct consolefontdesc {
	u16 charcount;
	u16 charheight;
	char __user *chardata;
};

struct unipair {
	u16 unicode;
	u16 fontpos;
};

struct unimapdesc {
	u16 entry_ct;
	struct unipair __user *entries;
};

struct unimapinit {
	u16 advised_hashsize;
	u16 advised_hashstep;
	u16 advised_hashlevel;
};

static_assert(sizeof(struct vt_mode) == 8);
static_assert(sizeof(struct vt_stat) == 6);
static_assert(sizeof(struct vt_consize) == 12);
static_assert(sizeof(struct vt_event) == 28);
static_assert(sizeof(struct vt_setactivate) == 12);
static_assert(sizeof(struct console_font_op) == 24);
static_assert(sizeof(struct consolefontdesc) == 8);
static_assert(sizeof(struct unimapdesc) == 8);

struct vc_data;
struct vt_notifier_param {
	struct vc_data *vc;
	unsigned int c;
};

extern "C" {
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
}
