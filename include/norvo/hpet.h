// The HPET block's registers, the description a block is registered with, and the ioctl
// interface of /dev/hpet.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/time64.h>

// Register offsets in the 1 KB window; every access is a 32-bit one.
#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_ROUTE(n) (0x104 + 0x20 * (n)) // bits 32-63 of the timer's CFG
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
#define HPET_Tn_FSB_DATA(n) (0x110 + 0x20 * (n))
#define HPET_Tn_FSB_ADDR(n) (0x114 + 0x20 * (n))
#define HPET_MMAP_SIZE 1024

#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_64BIT 0x00002000
#define HPET_ID_LEGSUP 0x00008000

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002

#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_64BIT_CAP 0x0020
#define HPET_TN_SETVAL 0x0040
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_ROUTE_SHIFT 9
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000

// The counter periods a block may have, in femtoseconds (a 10 GHz to a 10 MHz counter): anything
// else is a block whose registers cannot be trusted.
#define HPET_MIN_PERIOD 100000UL
#define HPET_MAX_PERIOD 100000000UL

#define HPET_MAX_TIMERS 32

// A block as the architecture code or the firmware's device description hands it over.
struct hpet_data {
	unsigned long hd_phys_address;
	void __iomem *hd_address;
	unsigned short hd_nirqs;
	unsigned int hd_state; // bit n: timer n reserved by the platform
	unsigned int hd_irq[HPET_MAX_TIMERS];
};

// The answer of HPET_INFO: laid out as user space sees it.
struct hpet_info {
	unsigned long hi_ireqfreq;
	unsigned long hi_flags;
	unsigned short hi_hpet;
	unsigned short hi_timer;
};
static_assert(sizeof(struct hpet_info) == 12);
static_assert(__builtin_offsetof(struct hpet_info, hi_flags) == 4);
static_assert(__builtin_offsetof(struct hpet_info, hi_hpet) == 8);
static_assert(__builtin_offsetof(struct hpet_info, hi_timer) == 10);

#define HPET_INFO_PERIODIC 0x0010

#define HPET_IE_ON 0x6801
#define HPET_IE_OFF 0x6802
#define HPET_INFO 0x800c6803
#define HPET_EPI 0x6804
#define HPET_DPI 0x6805
#define HPET_IRQFREQ 0x40046806

extern "C" {
int hpet_alloc(struct hpet_data *hdp);
}
