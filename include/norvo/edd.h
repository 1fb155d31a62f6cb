// The BIOS Enhanced Disk Drive data the boot loader collected: the disks' MBR signatures and
// their drive parameters, as start-up copied them out of the boot parameters.
#pragma once
#include <norvo/types.h>

#define EDD_MBR_SIG_MAX 16
#define EDDMAXNR 6

// One drive as the BIOS described it (82 bytes, as the boot parameters hold it).
struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74]; // the drive parameters of the BIOS's extended drive call
} __attribute__((packed));
static_assert(sizeof(struct edd_info) == 82);

struct edd {
	u32 mbr_signature[EDD_MBR_SIG_MAX];
	struct edd_info edd_info[EDDMAXNR];
	u8 mbr_signature_nr;
	u8 edd_info_nr;
};

extern "C" {
extern struct edd edd;
}
