// The records of the MultiProcessor Specification 1.4 table, as firmware lays them out: the
// 16-byte floating pointer, the 44-byte table header, and the entries that follow it (processors
// 20 bytes; buses, IO-APICs, interrupt sources and local interrupt sources 8 bytes each).
#pragma once
#include <norvo/types.h>

#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')
#define MPC_SIGNATURE "PCMP"

struct mpf_intel {
	char signature[4];
	unsigned int physptr;
	unsigned char length;
	unsigned char specification;
	unsigned char checksum;
	unsigned char feature1;
	unsigned char feature2;
	unsigned char feature3;
	unsigned char feature4;
	unsigned char feature5;
} __attribute__((packed));
static_assert(sizeof(struct mpf_intel) == 16);
static_assert(__builtin_offsetof(struct mpf_intel, physptr) == 4);
static_assert(__builtin_offsetof(struct mpf_intel, feature1) == 11);

struct mpc_table {
	char signature[4];
	unsigned short length;
	char spec;
	char checksum;
	char oem[8];
	char productid[12];
	unsigned int oemptr;
	unsigned short oemsize;
	unsigned short oemcount;
	unsigned int lapic;
	unsigned int reserved;
} __attribute__((packed));
static_assert(sizeof(struct mpc_table) == 44);
static_assert(__builtin_offsetof(struct mpc_table, oem) == 8);
static_assert(__builtin_offsetof(struct mpc_table, lapic) == 36);

// Entry types.
#define MP_PROCESSOR 0
#define MP_BUS 1
#define MP_IOAPIC 2
#define MP_INTSRC 3
#define MP_LINTSRC 4
// An OEM-specific entry that says how an extended table is laid out.
#define MP_TRANSLATION 192

#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2
#define CPU_STEPPING_MASK 0x000f
#define CPU_MODEL_MASK 0x00f0
#define CPU_FAMILY_MASK 0x0f00

struct mpc_cpu {
	unsigned char type;
	unsigned char apicid;
	unsigned char apicver;
	unsigned char cpuflag;
	unsigned int cpufeature;
	unsigned int featureflag;
	unsigned int reserved[2];
} __attribute__((packed));
static_assert(sizeof(struct mpc_cpu) == 20);

struct mpc_bus {
	unsigned char type;
	unsigned char busid;
	unsigned char bustype[6];
} __attribute__((packed));
static_assert(sizeof(struct mpc_bus) == 8);

#define BUSTYPE_EISA "EISA"
#define BUSTYPE_ISA "ISA"
#define BUSTYPE_INTERN "INTERN"
#define BUSTYPE_MCA "MCA"
#define BUSTYPE_VL "VL"
#define BUSTYPE_PCI "PCI"
#define BUSTYPE_PCMCIA "PCMCIA"
#define BUSTYPE_CBUS "CBUS"
#define BUSTYPE_CBUSII "CBUSII"
#define BUSTYPE_FUTURE "FUTURE"
#define BUSTYPE_MBI "MBI"
#define BUSTYPE_MBII "MBII"
#define BUSTYPE_MPI "MPI"
#define BUSTYPE_MPSA "MPSA"
#define BUSTYPE_NUBUS "NUBUS"
#define BUSTYPE_TC "TC"
#define BUSTYPE_VME "VME"
#define BUSTYPE_XPRESS "XPRESS"

#define MPC_APIC_USABLE 0x01

struct mpc_ioapic {
	unsigned char type;
	unsigned char apicid;
	unsigned char apicver;
	unsigned char flags;
	unsigned int apicaddr;
} __attribute__((packed));
static_assert(sizeof(struct mpc_ioapic) == 8);

struct mpc_intsrc {
	unsigned char type;
	unsigned char irqtype;
	unsigned short irqflag;
	unsigned char srcbus;
	unsigned char srcbusirq;
	unsigned char dstapic;
	unsigned char dstirq;
} __attribute__((packed));
static_assert(sizeof(struct mpc_intsrc) == 8);

enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

// irqflag: polarity in bits 0-1, trigger in bits 2-3.
#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQPOL_MASK 0x3
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc
#define MP_IRQTRIG_MASK 0xc

#define MP_APIC_ALL 0xff

struct mpc_lintsrc {
	unsigned char type;
	unsigned char irqtype;
	unsigned short irqflag;
	unsigned char srcbusid;
	unsigned char srcbusirq;
	unsigned char destapic;
	unsigned char destapiclint;
} __attribute__((packed));
static_assert(sizeof(struct mpc_lintsrc) == 8);

#define MPC_OEM_SIGNATURE "_OEM"

struct mpc_oemtable {
	char signature[4];
	unsigned short length;
	char rev;
	char checksum;
	char mpc[8];
} __attribute__((packed));

// The bus types the kernel tells apart.
enum mp_bustype {
	MP_BUS_ISA = 1,
	MP_BUS_EISA,
	MP_BUS_PCI,
};
