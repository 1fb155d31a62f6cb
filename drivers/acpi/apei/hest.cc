// The hardware error source table: a walk over its entries for every user (the PCIe error
// reporting reads its AER entries), the corrected-machine-check entries handed to the
// machine-check code, and one "GHES" platform device per generic hardware error source.
//
// The table is firmware input: every entry's length is checked against the table's end before
// the entry is read.
#include "apei-internal.h"
#include <acpi/hest.h>
#include <acpi/apei.h>
#include <acpi/acpixf.h>
#include <norvo/platform_device.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/kernel.h>

// acpi_hest_init fetches the table once into hest_tab, and apei_hest_parse hands its entries in
// order to a callback until one returns nonzero. Generic sources take two walks: the first counts
// them to size an array, the second adds a device for each enabled one and records it there so
// that a failure can be undone. With no table or with hest_disable set, a walk returns -EINVAL
// without calling anything.
#define HEST_PFX "HEST: "

bool hest_disable;
EXPORT_SYMBOL_GPL(hest_disable);

struct acpi_table_hest *hest_tab;

// The length of an entry of each type; -1: a type no user can parse.
static const int hest_esrc_len_tab[ACPI_HEST_TYPE_RESERVED] = {
	[ACPI_HEST_TYPE_IA32_CHECK] = -1, // variable length
	[ACPI_HEST_TYPE_IA32_CORRECTED_CHECK] = -1,
	[ACPI_HEST_TYPE_IA32_NMI] = sizeof(struct acpi_hest_ia_nmi),
	[3] = -1,
	[4] = -1,
	[5] = -1,
	[ACPI_HEST_TYPE_AER_ROOT_PORT] = sizeof(struct acpi_hest_aer_root),
	[ACPI_HEST_TYPE_AER_ENDPOINT] = sizeof(struct acpi_hest_aer),
	[ACPI_HEST_TYPE_AER_BRIDGE] = sizeof(struct acpi_hest_aer_bridge),
	[ACPI_HEST_TYPE_GENERIC_ERROR] = sizeof(struct acpi_hest_generic),
};

// The entry's length when it lies below end (the bank count is part of the entry), else -1.
static int hest_esrc_len(struct acpi_hest_header *hest_hdr, const u8 *end)
{
	u16 hest_type = hest_hdr->type;
	int len;

	// Zero means a type that cannot be walked over, kept apart from -1 for a truncated entry so
	// that the caller can log them differently. The test also keeps the index below inside the
	// length table.
	if (hest_type >= ACPI_HEST_TYPE_RESERVED)
		return 0;
	len = hest_esrc_len_tab[hest_type];
	if (hest_type == ACPI_HEST_TYPE_IA32_CORRECTED_CHECK) {
		if ((const u8 *)hest_hdr + 45 > end)
			return -1;
		// Two banks give 48 + 28 * 2 = 104 bytes; the one-byte count caps the result at 7188.
		len = 48 + 28 * ((const u8 *)hest_hdr)[44];
	} else if (hest_type == ACPI_HEST_TYPE_IA32_CHECK) {
		if ((const u8 *)hest_hdr + 33 > end)
			return -1;
		len = 40 + 28 * ((const u8 *)hest_hdr)[32];
	} else if (len < 0) {
		return 0;
	}
	return len;
}

int apei_hest_parse(apei_hest_func_t func, void *data)
{
	struct acpi_hest_header *hest_hdr;
	int i, rc, len;
	const u8 *end;

	if (hest_disable || !hest_tab)
		return -EINVAL;
	end = (const u8 *)hest_tab + hest_tab->header.length;
	hest_hdr = (struct acpi_hest_header *)(hest_tab + 1);
	for (i = 0; i < (int)hest_tab->error_source_count; i++) {
		if ((const u8 *)hest_hdr + sizeof(*hest_hdr) > end) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
				i);
			return -EINVAL;
		}
		len = hest_esrc_len(hest_hdr, end);
		// Without a length the next entry cannot be found, so an unknown type ends the walk
		// instead of being skipped; callbacks have already seen the entries before it.
		if (!len) {
			pr_warn("[Firmware Warn]: HEST: Unknown or unused hardware error source type: %d for hardware error source: %d.\n",
				hest_hdr->type, hest_hdr->source_id);
			return -EINVAL;
		}
		if (len < 0 || (const u8 *)hest_hdr + len > end) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
				hest_hdr->source_id);
			return -EINVAL;
		}
		// The whole entry lies below end by now, so func may read past the header once it has
		// checked the type. It gets a pointer into the table itself.
		rc = func(hest_hdr, data);
		if (rc)
			return rc;
		hest_hdr = (struct acpi_hest_header *)((u8 *)hest_hdr + len);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(apei_hest_parse);

// The machine-check code takes the first enabled corrected-machine-check entry.
static int hest_parse_cmc(struct acpi_hest_header *hest_hdr, void *)
{
	return arch_apei_enable_cmcff(hest_hdr, NULL);
}

// Slots 0 to count - 1 hold devices that were added; the duplicate search and the rollback both
// rely on that.
struct ghes_arr {
	struct platform_device **ghes_devs;
	unsigned int count;
};

static int hest_parse_ghes_count(struct acpi_hest_header *hest_hdr, void *data)
{
	int *count = (int *)data;

	// Disabled entries count too, so the result is an upper bound: three generic entries with one
	// disabled give an array of three with two slots filled.
	if (hest_hdr->type == ACPI_HEST_TYPE_GENERIC_ERROR)
		(*count)++;
	return 0;
}

static int hest_parse_ghes(struct acpi_hest_header *hest_hdr, void *data)
{
	struct platform_device *ghes_dev;
	struct ghes_arr *ghes_arr = (struct ghes_arr *)data;
	int rc, i;

	if (hest_hdr->type != ACPI_HEST_TYPE_GENERIC_ERROR)
		return 0;
	if (!((struct acpi_hest_generic *)hest_hdr)->enabled)
		return 0;
	for (i = 0; i < (int)ghes_arr->count; i++) {
		struct acpi_hest_header *hdr;

		ghes_dev = ghes_arr->ghes_devs[i];
		// The platform data is a pointer to the table entry, not the entry, hence the double
		// pointer; the table must stay mapped as long as these devices are used.
		hdr = *(struct acpi_hest_header **)ghes_dev->dev.platform_data;
		if (hdr->source_id == hest_hdr->source_id) {
			pr_warn("[Firmware Warn]: HEST: Duplicated hardware error source ID: %d.\n",
				hdr->source_id);
			return -EIO;
		}
	}
	ghes_dev = platform_device_alloc("GHES", hest_hdr->source_id);
	if (!ghes_dev)
		return -ENOMEM;
	rc = platform_device_add_data(ghes_dev, &hest_hdr, sizeof(void *));
	if (rc)
		goto err;
	rc = platform_device_add(ghes_dev);
	if (rc)
		goto err;
	// Recorded only after the add succeeded, so the rollback never unregisters a device that was
	// not registered; the error path here drops the unfinished one itself.
	ghes_arr->ghes_devs[ghes_arr->count++] = ghes_dev;
	return 0;
err:
	platform_device_put(ghes_dev);
	return rc;
}

static int hest_ghes_dev_register(unsigned int ghes_count)
{
	int rc, i;
	struct ghes_arr ghes_arr;

	ghes_arr.count = 0;
	ghes_arr.ghes_devs = (struct platform_device **)kmalloc_array(ghes_count, sizeof(void *),
								      GFP_KERNEL);
	if (!ghes_arr.ghes_devs)
		return -ENOMEM;
	rc = apei_hest_parse(hest_parse_ghes, &ghes_arr);
	if (rc)
		goto err;
out:
	kfree(ghes_arr.ghes_devs);
	return rc;
err:
	for (i = 0; i < (int)ghes_arr.count; i++)
		platform_device_unregister(ghes_arr.ghes_devs[i]);
	goto out;
}

int hest_ghes_devices_add(void)
{
	unsigned int ghes_count = 0;
	int rc;

	rc = apei_hest_parse(hest_parse_ghes_count, &ghes_count);
	if (rc || !ghes_count)
		return rc;
	return hest_ghes_dev_register(ghes_count);
}

static int __init setup_hest_disable(char *)
{
	hest_disable = true;
	return 0;
}
__setup("hest_disable", setup_hest_disable);

void __init acpi_hest_init(void)
{
	acpi_status status;
	int rc = -ENODEV;

	if (hest_disable) {
		pr_info(HEST_PFX "Table parsing disabled.\n");
		return;
	}
	status = acpi_get_table(ACPI_SIG_HEST, 0, (struct acpi_table_header **)&hest_tab);
	if (status == AE_NOT_FOUND) {
		hest_tab = NULL;
		goto err;
	} else if (ACPI_FAILURE(status)) {
		const char *msg = acpi_format_exception(status);

		pr_err(HEST_PFX "Failed to get table, %s\n", msg);
		hest_tab = NULL;
		rc = -EINVAL;
		goto err;
	}
	// A walk reads error_source_count and starts right behind this fixed part, so a shorter table
	// must be dropped before any walk.
	if (hest_tab->header.length < sizeof(*hest_tab)) {
		pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
			0);
		hest_tab = NULL;
		rc = -EINVAL;
		goto err;
	}

	if (!acpi_disable_cmcff)
		apei_hest_parse(hest_parse_cmc, NULL);

	if (!ghes_disable) {
		rc = hest_ghes_devices_add();
		if (rc)
			goto err;
	}
	pr_info(HEST_PFX "Table parsing has been initialized.\n");
	return;
err:
	// Later calls of apei_hest_parse now fail with -EINVAL, even where hest_tab is still set
	// because only the device registration failed.
	hest_disable = true;
	(void)rc;
}
