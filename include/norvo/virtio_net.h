// The header a virtio network device, and a packet socket with PACKET_VNET_HDR, puts in front of a
// frame: how to finish its checksum and how to segment it. Host byte order.
#pragma once
#include <norvo/types.h>

struct virtio_net_hdr {
	__u8 flags;
	__u8 gso_type;
	__u16 hdr_len; // bytes of headers to keep linear
	__u16 gso_size; // bytes of payload per segment
	__u16 csum_start; // checksum from here...
	__u16 csum_offset; // ...stored this far past csum_start
};
static_assert(sizeof(struct virtio_net_hdr) == 10);

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2

#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80
