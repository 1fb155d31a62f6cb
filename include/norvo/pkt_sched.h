// Traffic-control records user space shares with the queueing disciplines: the message header of
// qdisc and class requests, handles, the attributes, rate and size parameters, and the
// options of the kinds built in here. Every layout crosses the user-kernel boundary.
#pragma once
#include <norvo/types.h>

// Handles are major:minor, the major in the upper half.
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

// Packet priorities index the 16-entry maps.
#define TC_PRIO_MAX 15

// The fixed header of every qdisc, class and filter message.
struct tcmsg {
	unsigned char tcm_family;
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	u32 tcm_handle;
	u32 tcm_parent;
	u32 tcm_info;
};
static_assert(sizeof(struct tcmsg) == 20);
static_assert(__builtin_offsetof(struct tcmsg, tcm_ifindex) == 4);
static_assert(__builtin_offsetof(struct tcmsg, tcm_info) == 16);

// Attributes of a traffic-control message.
enum {
	TCA_UNSPEC = 0,
	TCA_KIND = 1,
	TCA_OPTIONS = 2,
	TCA_STATS = 3,
	TCA_XSTATS = 4,
	TCA_RATE = 5,
	TCA_FCNT = 6,
	TCA_STATS2 = 7,
	TCA_STAB = 8,
	__TCA_MAX,
};
#define TCA_MAX (__TCA_MAX - 1)

// The options of "pfifo_fast" and "prio": band count and priority-to-band map.
struct tc_prio_qopt {
	int bands;
	u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);

enum tc_link_layer {
	TC_LINKLAYER_UNAWARE = 0,
	TC_LINKLAYER_ETHERNET = 1,
	TC_LINKLAYER_ATM = 2,
};
#define TC_LINKLAYER_MASK 0x0F

// A rate as user space gives it to shaping disciplines; a 1024-byte table of 256 transmission
// times indexed by size in cells travels beside it.
struct tc_ratespec {
	unsigned char cell_log;
	u8 linklayer; // low 4 bits
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	u32 rate; // bytes per second
};
static_assert(sizeof(struct tc_ratespec) == 12);
static_assert(__builtin_offsetof(struct tc_ratespec, rate) == 8);

#define TC_RTAB_SIZE 1024

// A size table's parameters; TCA_STAB_DATA carries tsize 16-bit sizes.
struct tc_sizespec {
	unsigned char cell_log;
	unsigned char size_log;
	short cell_align;
	int overhead;
	unsigned int linklayer;
	unsigned int mpu;
	unsigned int mtu;
	unsigned int tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24);
static_assert(__builtin_offsetof(struct tc_sizespec, overhead) == 4);
static_assert(__builtin_offsetof(struct tc_sizespec, tsize) == 20);

enum {
	TCA_STAB_UNSPEC = 0,
	TCA_STAB_BASE = 1,
	TCA_STAB_DATA = 2,
	__TCA_STAB_MAX,
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

// Options of "pfifo", "bfifo" and "pfifo_head_drop": the limit in packets or bytes.
struct tc_fifo_qopt {
	u32 limit;
};
static_assert(sizeof(struct tc_fifo_qopt) == 4);
