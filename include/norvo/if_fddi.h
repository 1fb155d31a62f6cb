// FDDI frame headers as they are on the wire: frame control and the two addresses, then an
// 802.2 header, in SNAP form for the protocols that carry their type.
#pragma once
#include <norvo/types.h>

#define FDDI_K_ALEN 6 // bytes of an address
#define FDDI_K_8022_HLEN 16 // frame control, addresses and a two-control-byte 802.2 header
#define FDDI_K_SNAP_HLEN 21 // frame control, addresses and the SNAP header
#define FDDI_K_8022_ZLEN 16
#define FDDI_K_SNAP_ZLEN 21
#define FDDI_K_8022_DLEN 4475
#define FDDI_K_SNAP_DLEN 4470 // largest payload behind a SNAP header
#define FDDI_K_LLC_ZLEN 13 // frame control and addresses only
#define FDDI_K_LLC_LEN 4491

#define FDDI_FC_K_ASYNC_LLC_DEF 0x54 // asynchronous LLC frame, priority 4
#define FDDI_EXTENDED_SAP 0xAA
#define FDDI_UI_CMD 0x03

struct fddi_8022_1_hdr {
	__u8 dsap;
	__u8 ssap;
	__u8 ctrl;
} __attribute__((packed));

struct fddi_8022_2_hdr {
	__u8 dsap;
	__u8 ssap;
	__u8 ctrl_1;
	__u8 ctrl_2;
} __attribute__((packed));

struct fddi_snap_hdr {
	__u8 dsap;
	__u8 ssap;
	__u8 ctrl;
	__u8 oui[3];
	__be16 ethertype;
} __attribute__((packed));

struct fddihdr {
	__u8 fc;
	__u8 daddr[FDDI_K_ALEN];
	__u8 saddr[FDDI_K_ALEN];
	union {
		struct fddi_8022_1_hdr llc_8022_1;
		struct fddi_8022_2_hdr llc_8022_2;
		struct fddi_snap_hdr llc_snap;
	} hdr;
} __attribute__((packed));

static_assert(sizeof(struct fddihdr) == FDDI_K_SNAP_HLEN);
static_assert(__builtin_offsetof(struct fddihdr, hdr) == FDDI_K_LLC_ZLEN);
static_assert(__builtin_offsetof(struct fddihdr, hdr.llc_snap.ethertype) == 19);
