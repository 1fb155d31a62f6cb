// The IPv4 header as it sits on the wire.
#pragma once
#include <norvo/types.h>
#include <asm/checksum_32.h>

struct iphdr {
	__u8 ihl : 4, version : 4; // the first byte: version in the high nibble
	__u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	__u8 ttl;
	__u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);
static_assert(__builtin_offsetof(struct iphdr, id) == 4);
static_assert(__builtin_offsetof(struct iphdr, protocol) == 9);
static_assert(__builtin_offsetof(struct iphdr, daddr) == 16);
