// What the PnP core's files share among themselves.
#pragma once
#include <norvo/pnp.h>
#include <norvo/kernel.h>
#include <norvo/ctype.h>

extern "C" {
void pnp_store_id(char *dst, const char *src);
int pnp_match_device_table(struct pnp_dev *dev, const struct pnp_device_id **match,
			   const struct pnp_device_id *table);
void pnp_card_offer_all(struct pnp_card_driver *drv);
void pnp_clean_resource_table(struct pnp_dev *dev);
// Set by "pnpacpi=off"; the PnP BIOS serves only where PnP ACPI does not.
extern int pnpacpi_disabled;
}
