// The PnP BIOS's device node and the stream walks over it.
#pragma once
#include <norvo/pnp.h>

struct pnp_bios_node {
	u16 size;
	u8 handle;
	u32 eisa_id;
	u8 type_code[3];
	u16 flags;
	u8 data[];
} __packed;

#define PNPBIOS_NO_DISABLE 0x0001
#define PNPBIOS_NO_CONFIG 0x0002
#define PNPBIOS_REMOVABLE 0x0040
#define PNPBIOS_DYNAMIC 0x0080

extern "C" {
int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node);
}
