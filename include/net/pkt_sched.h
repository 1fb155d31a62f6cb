// Traffic-control constants user space shares with the queueing disciplines: handles, the
// priority bands and the options record of the default discipline.
#pragma once
#include <norvo/types.h>
#include <norvo/netdevice.h>

// The handle of a discipline that stands at the root of a queue.
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

// Packet priorities index the 16-entry maps.
#define TC_PRIO_MAX 15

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
};

// The options of "pfifo_fast" and "prio": band count and priority-to-band map.
struct tc_prio_qopt {
	int bands;
	u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);

// A rate as user space gives it to shaping disciplines.
struct tc_ratespec {
	unsigned char cell_log;
	u8 linklayer; // low 4 bits
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	u32 rate; // bytes per second
};
static_assert(sizeof(struct tc_ratespec) == 12);
