// The GRE header on the wire: a base header of flags-and-version and protocol type, then, in
// this order and only when their flag is set, checksum (with a reserved half), key and sequence
// number, one 32-bit section each.
#pragma once
#include <norvo/types.h>
#include <norvo/byteorder.h>

struct gre_base_hdr {
	__be16 flags;
	__be16 protocol;
};
static_assert(sizeof(struct gre_base_hdr) == 4);

// Bits of the flags word (compare against the header in network order).
#define GRE_CSUM htons(0x8000)
#define GRE_ROUTING htons(0x4000)
#define GRE_KEY htons(0x2000)
#define GRE_SEQ htons(0x1000)
#define GRE_VERSION htons(0x0007)

#define GRE_HEADER_SECTION 4
