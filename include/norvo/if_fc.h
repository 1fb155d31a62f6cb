// Fibre Channel link-layer header as it is on the wire (IP over Fibre Channel): the addresses,
// then, for the protocols that need their type, an LLC/SNAP part carrying it.
#pragma once
#include <norvo/types.h>

#define FC_ALEN 6 // bytes of an address
#define FC_HLEN (sizeof(struct fch_hdr) + sizeof(struct fcllc))
#define FC_ID_LEN 3 // bytes of a port identifier

#define EXTENDED_SAP 0xAA
#define UI_CMD 0x03

struct fch_hdr {
	__u8 daddr[FC_ALEN];
	__u8 saddr[FC_ALEN];
} __attribute__((packed));

struct fcllc {
	__u8 dsap;
	__u8 ssap;
	__u8 llc;
	__u8 protid[3];
	__be16 ethertype;
} __attribute__((packed));

static_assert(sizeof(struct fch_hdr) == 12);
static_assert(sizeof(struct fcllc) == 8);
static_assert(__builtin_offsetof(struct fcllc, ethertype) == 6);
