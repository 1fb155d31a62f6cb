// HIPPI frame headers as they are on the wire: the framing-protocol header, the link
// encapsulation with switch addresses, and the SNAP header carrying the protocol type.
#pragma once
#include <norvo/types.h>

#define HIPPI_ALEN 6 // bytes of an address
#define HIPPI_HLEN sizeof(struct hippi_hdr)
#define HIPPI_ZLEN 0
#define HIPPI_DATA_LEN 65280 // largest payload
#define HIPPI_FRAME_LEN (HIPPI_DATA_LEN + HIPPI_HLEN)

#define HIPPI_EXTENDED_SAP 0xAA
#define HIPPI_UI_CMD 0x03

struct hippi_fp_hdr {
	__be32 fixed;
	__be32 d2_size; // bytes after this header: payload and the 8-byte SNAP header
} __attribute__((packed));

// Bit-fields in the order the compiler lays them out on this little-endian machine, so that
// message_type is the high nibble of its byte and dest_addr_type the high nibble of its own.
struct hippi_le_hdr {
	__u8 fc : 3;
	__u8 double_wide : 1;
	__u8 message_type : 4;
	__u8 dest_switch_addr[3];
	__u8 src_addr_type : 4;
	__u8 dest_addr_type : 4;
	__u8 src_switch_addr[3];
	__u16 reserved;
	__u8 daddr[HIPPI_ALEN];
	__u16 locally_administered;
	__u8 saddr[HIPPI_ALEN];
} __attribute__((packed));

struct hippi_snap_hdr {
	__u8 dsap;
	__u8 ssap;
	__u8 ctrl;
	__u8 oui[3];
	__be16 ethertype;
} __attribute__((packed));

struct hippi_hdr {
	struct hippi_fp_hdr fp;
	struct hippi_le_hdr le;
	struct hippi_snap_hdr snap;
} __attribute__((packed));

static_assert(sizeof(struct hippi_fp_hdr) == 8);
static_assert(sizeof(struct hippi_le_hdr) == 24);
static_assert(sizeof(struct hippi_hdr) == 40);
static_assert(__builtin_offsetof(struct hippi_hdr, le.dest_switch_addr) == 9);
static_assert(__builtin_offsetof(struct hippi_hdr, le.src_switch_addr) == 13);
static_assert(__builtin_offsetof(struct hippi_hdr, le.reserved) == 16);
static_assert(__builtin_offsetof(struct hippi_hdr, le.daddr) == 18);
static_assert(__builtin_offsetof(struct hippi_hdr, le.saddr) == 26);
static_assert(__builtin_offsetof(struct hippi_hdr, snap.ethertype) == 38);
