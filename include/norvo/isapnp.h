// ISA Plug and Play for drivers: the configuration registers of a card's logical devices, and
// the lookups of drivers written against the older card/device style.
#pragma once
#include <norvo/pnp.h>

// A device or card of any identifier, for the lookups.
#define ISAPNP_ANY_ID 0xffff

extern "C" {
int isapnp_present(void);
int isapnp_cfg_begin(int csn, int logdev);
int isapnp_cfg_end(void);
unsigned char isapnp_read_byte(unsigned char idx);
unsigned short isapnp_read_word(unsigned char idx);
void isapnp_write_byte(unsigned char idx, unsigned char val);
void isapnp_write_word(unsigned char idx, unsigned short val);

// The identifier text of a vendor and device in the historical packed 16-bit form.
void pnp_convert_id(char *buf, unsigned short vendor, unsigned short device);
struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device,
			       struct pnp_card *from);
struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor,
			     unsigned short function, struct pnp_dev *from);
}
