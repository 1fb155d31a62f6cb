// The Simple Firmware Interface: finds SYST below 1 MB at start-up, checks it and every table it
// lists, answers lookups by signature (and by OEM ids), and serves the ACPI tables that its XSDT
// lists. All tables are shown read-only under /sys/firmware/sfi/tables.
//
// Outside input from here: every table. A length is believed only between the header's own size
// (the entry counts are taken from it) and 1 MB, and only with a zero byte sum. Any table that
// fails disables SFI for good; the state below is written at start-up only.
#include <norvo/sfi.h>
#include <norvo/dmi.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kobject.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <asm/page.h>

#define SFI_MAX_TABLE_LEN 0x100000

int sfi_disabled;
static u64 syst_pa;
static struct sfi_table_simple *syst_va;
static struct sfi_table_simple *xsdt_va;
static bool sfi_use_ioremap;

// The XSDT's entries follow the 36-byte ACPI header, 64 bits each but not 8-byte aligned.
static u64 sfi_xsdt_entry(const struct sfi_table_simple *xsdt, u32 i)
{
	u64 pa;

	memcpy(&pa, (const u8 *)xsdt + SFI_ACPI_TABLE_HEADER_LEN + i * sizeof(u64), sizeof(pa));
	return pa;
}

static u32 sfi_entries(const struct sfi_table_simple *t, u32 header_len)
{
	// Lengths below the header were refused when the table was checked.
	return (t->header.len - header_len) / sizeof(u64);
}

// ---- mapping --------------------------------------------------------------------------------

// The kernel reaches firmware memory through its direct map both early and late, so the two
// kinds of mapping differ only in name here.
static void *sfi_map_memory(u64 phys, u32 size)
{
	if (!phys || !size)
		return NULL;
	return dmi_remap(phys, size);
}

static void sfi_unmap_memory(void *virt, u32 size)
{
	if (!virt || !size)
		return;
	dmi_unmap(virt, size);
}

static struct sfi_table_header *sfi_map_table(u64 pa)
{
	struct sfi_table_header *th;
	u32 len;

	th = (struct sfi_table_header *)sfi_map_memory(pa, sizeof(*th));
	if (!th)
		return NULL;
	len = th->len;
	sfi_unmap_memory(th, sizeof(*th));
	return (struct sfi_table_header *)sfi_map_memory(pa, max_t(u32, len, sizeof(*th)));
}

static void sfi_unmap_table(struct sfi_table_header *th)
{
	sfi_unmap_memory(th, max_t(u32, th->len, sizeof(*th)));
}

// ---- checks ---------------------------------------------------------------------------------

static void sfi_print_table_header(u64 pa, const struct sfi_table_header *header)
{
	printk(KERN_INFO "SFI: %4.4s %llX, %04X (v%d %6.6s %8.8s)\n", header->sig,
	       (unsigned long long)pa, header->len, header->rev, header->oem_id,
	       header->oem_table_id);
}

// min_len: the table's own header, below which its entry count would wrap.
static int sfi_verify_table_min(const struct sfi_table_header *table, u32 min_len)
{
	const u8 *p = (const u8 *)table;
	u8 sum = 0;

	if (table->len > SFI_MAX_TABLE_LEN || table->len < min_len) {
		printk(KERN_ERR "SFI: Invalid table length 0x%x\n", table->len);
		return -1;
	}
	for (u32 i = 0; i < table->len; i++)
		sum += p[i];
	if (sum) {
		printk(KERN_ERR "SFI: Checksum %2.2X should be %2.2X\n", table->csum,
		       (u8)(table->csum - sum));
		return -1;
	}
	return 0;
}

// The XSDT's entries follow a 36-byte ACPI header; every other table needs its own 24 bytes.
static u32 sfi_min_len(const struct sfi_table_header *table)
{
	if (!strncmp(table->sig, SFI_SIG_XSDT, SFI_SIGNATURE_SIZE))
		return SFI_ACPI_TABLE_HEADER_LEN;
	return sizeof(*table);
}

struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key)
{
	struct sfi_table_header *th = sfi_map_table(pa);

	if (!th)
		return (struct sfi_table_header *)ERR_PTR(-ENOMEM);
	if (!key || !key->sig) {
		int ret;

		sfi_print_table_header(pa, th);
		ret = sfi_verify_table_min(th, sfi_min_len(th));
		sfi_unmap_table(th);
		return ret ? (struct sfi_table_header *)ERR_PTR(-EINVAL) : NULL;
	}
	if (!strncmp(th->sig, key->sig, SFI_SIGNATURE_SIZE) &&
	    (!key->oem_id || !strncmp(th->oem_id, key->oem_id, SFI_OEM_ID_SIZE)) &&
	    (!key->oem_table_id ||
	     !strncmp(th->oem_table_id, key->oem_table_id, SFI_OEM_TABLE_ID_SIZE)))
		return th;
	sfi_unmap_table(th);
	return NULL;
}

// ---- lookups --------------------------------------------------------------------------------

struct sfi_table_header *sfi_get_table(struct sfi_table_key *key)
{
	if (!syst_va)
		return NULL;
	for (u32 i = 0; i < sfi_entries(syst_va, sizeof(struct sfi_table_header)); i++) {
		struct sfi_table_header *th = sfi_check_table(syst_va->pentry[i], key);

		if (!IS_ERR_OR_NULL(th))
			return th;
	}
	return NULL;
}

void sfi_put_table(struct sfi_table_header *table)
{
	sfi_unmap_table(table);
}

int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
		    sfi_table_handler handler)
{
	struct sfi_table_key key = { signature, oem_id, oem_table_id };
	struct sfi_table_header *table;
	int ret;

	if (sfi_disabled || !handler || !signature)
		return -EINVAL;
	table = sfi_get_table(&key);
	if (!table)
		return -EINVAL;
	ret = handler(table);
	sfi_put_table(table);
	return ret;
}

static struct sfi_table_header *sfi_acpi_get_table(struct sfi_table_key *key)
{
	if (!xsdt_va)
		return NULL;
	for (u32 i = 0; i < sfi_entries(xsdt_va, SFI_ACPI_TABLE_HEADER_LEN); i++) {
		struct sfi_table_header *th = sfi_check_table(sfi_xsdt_entry(xsdt_va, i), key);

		if (!IS_ERR_OR_NULL(th))
			return th;
	}
	return NULL;
}

int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
			 sfi_table_handler handler)
{
	struct sfi_table_key key = { signature, oem_id, oem_table_id };
	struct sfi_table_header *table;
	int ret;

	if (sfi_disabled)
		return -1;
	table = sfi_acpi_get_table(&key);
	if (!table)
		return -EINVAL;
	ret = handler(table);
	sfi_put_table(table);
	return ret;
}

// ---- start-up -------------------------------------------------------------------------------

// STAND-IN: the ACPI boot code says whether ACPI is in use ("acpi=off" turns it off); until it
// exists, every machine this kernel boots on has ACPI tables, which take precedence over SFI.
static bool sfi_acpi_enabled(void)
{
	return true;
}

static int sfi_parse_syst(void)
{
	syst_va = (struct sfi_table_simple *)sfi_map_memory(syst_pa, 32);
	if (!syst_va)
		return -ENOMEM;
	for (u32 i = 0; i < sfi_entries(syst_va, sizeof(struct sfi_table_header)); i++) {
		struct sfi_table_header *th = sfi_check_table(syst_va->pentry[i], NULL);

		if (IS_ERR(th))
			return PTR_ERR(th);
	}
	return 0;
}

// A SYST candidate at pa (mapped at th): 0 when it is taken.
static int sfi_check_syst_candidate(u64 pa, const struct sfi_table_header *th)
{
	if (strncmp(th->sig, SFI_SIG_SYST, SFI_SIGNATURE_SIZE) || th->len > PAGE_SIZE)
		return -1;
	sfi_print_table_header(pa, th);
	if (sfi_verify_table_min(th, sizeof(*th)))
		return -1;
	if ((pa >> PAGE_SHIFT) != ((pa + th->len) >> PAGE_SHIFT)) {
		printk(KERN_INFO "SFI: SYST 0x%llx + 0x%x crosses page\n", (unsigned long long)pa,
		       th->len);
		return -1;
	}
	return 0;
}

static int sfi_find_syst(void)
{
	const u8 *area = (const u8 *)sfi_map_memory(SFI_SYST_SEARCH_BEGIN,
						    SFI_SYST_SEARCH_END - SFI_SYST_SEARCH_BEGIN);
	int ret = -1;

	if (!area)
		return -1;
	for (u32 off = 0; off <= 0xffff0 - SFI_SYST_SEARCH_BEGIN; off += 16) {
		const struct sfi_table_header *th = (const struct sfi_table_header *)(area + off);
		u64 pa = SFI_SYST_SEARCH_BEGIN + off;

		// A length beyond the area leaves the candidate unchecked: its bytes are not here.
		if (!strncmp(th->sig, SFI_SIG_SYST, SFI_SIGNATURE_SIZE) &&
		    th->len <= SFI_SYST_SEARCH_END - pa + 1 && !sfi_check_syst_candidate(pa, th)) {
			syst_pa = pa;
			ret = 0;
			break;
		}
	}
	sfi_unmap_memory((void *)area, SFI_SYST_SEARCH_END - SFI_SYST_SEARCH_BEGIN);
	return ret;
}

static void disable_sfi(void)
{
	sfi_disabled = 1;
}

// platform: run the platform's own set-up over the tables (never for fixtures, whose tables
// must not reach the processor and interrupt-controller lists).
static int __ref sfi_take_syst(bool platform)
{
	if (sfi_parse_syst() || (platform && sfi_platform_init())) {
		disable_sfi();
		return -1;
	}
	return 0;
}

void __init sfi_init(void)
{
	if (sfi_acpi_enabled())
		disable_sfi();
	if (sfi_disabled)
		return;
	printk(KERN_INFO "SFI: Simple Firmware Interface v0.81 http://simplefirmware.org\n");
	if (sfi_find_syst()) {
		disable_sfi();
		return;
	}
	sfi_take_syst(true);
}

int sfi_init_at(u64 pa)
{
	const struct sfi_table_header *th =
		(const struct sfi_table_header *)sfi_map_memory(pa, sizeof(*th));

	sfi_disabled = 0;
	if (!th || th->len > PAGE_SIZE || sfi_check_syst_candidate(pa, th)) {
		disable_sfi();
		return -1;
	}
	syst_pa = pa;
	return sfi_take_syst(false);
}

static int sfi_acpi_parse_xsdt(struct sfi_table_header *th)
{
	struct sfi_table_simple *xsdt = (struct sfi_table_simple *)th;

	// The table was checked when SYST was: its length covers the ACPI header.
	for (u32 i = 0; i < sfi_entries(xsdt, SFI_ACPI_TABLE_HEADER_LEN); i++) {
		if (IS_ERR(sfi_check_table(sfi_xsdt_entry(xsdt, i), NULL))) {
			disable_sfi();
			return -1;
		}
	}
	return 0;
}

void sfi_init_late(void)
{
	struct sfi_table_key xsdt_key = { SFI_SIG_XSDT, NULL, NULL };
	u32 len;

	if (sfi_disabled)
		return;
	len = syst_va->header.len;
	sfi_unmap_memory(syst_va, 32);
	sfi_use_ioremap = true;
	syst_va = (struct sfi_table_simple *)sfi_map_memory(syst_pa, len);
	if (!syst_va) {
		disable_sfi();
		return;
	}
	if (sfi_table_parse(SFI_SIG_XSDT, NULL, NULL, sfi_acpi_parse_xsdt))
		return;
	xsdt_va = (struct sfi_table_simple *)sfi_get_table(&xsdt_key);
}

void sfi_reset_for_test(void)
{
	syst_pa = 0;
	syst_va = NULL;
	xsdt_va = NULL;
	sfi_use_ioremap = false;
	sfi_disabled = 1;
}

// ---- sysfs ----------------------------------------------------------------------------------

struct sfi_table_attr {
	struct bin_attribute attr;
	char name[8];
};

static struct kobject *sfi_kobj;
static struct kobject *tables_kobj;

static ssize_t sfi_copy_window(const struct sfi_table_header *th, char *buf, loff_t offset,
			       size_t count)
{
	if (offset >= th->len)
		return 0;
	count = min_t(size_t, count, th->len - offset);
	memcpy(buf, (const char *)th + offset, count);
	return count;
}

// A window of the named table, found again at every read; SYST is read where it stays mapped.
static ssize_t sfi_show_from(struct sfi_table_header *(*lookup)(struct sfi_table_key *),
			     struct bin_attribute *bin_attr, char *buf, loff_t offset, size_t count)
{
	struct sfi_table_attr *tbl_attr = container_of(bin_attr, struct sfi_table_attr, attr);
	struct sfi_table_key key = { tbl_attr->name, NULL, NULL };
	struct sfi_table_header *th;
	ssize_t cnt;

	if (lookup == sfi_get_table && !strncmp(SFI_SIG_SYST, tbl_attr->name, SFI_SIGNATURE_SIZE))
		return sfi_copy_window(&syst_va->header, buf, offset, count);
	th = lookup(&key);
	if (!th)
		return 0;
	cnt = sfi_copy_window(th, buf, offset, count);
	sfi_put_table(th);
	return cnt;
}

static ssize_t sfi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
			      char *buf, loff_t offset, size_t count)
{
	return sfi_show_from(sfi_get_table, bin_attr, buf, offset, count);
}

static ssize_t sfi_acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
				   char *buf, loff_t offset, size_t count)
{
	return sfi_show_from(sfi_acpi_get_table, bin_attr, buf, offset, count);
}

static struct sfi_table_attr *sfi_install_table_as(u64 pa, bool acpi)
{
	struct sfi_table_attr *tbl_attr;
	struct sfi_table_header *th;

	tbl_attr = (struct sfi_table_attr *)kzalloc(sizeof(*tbl_attr), GFP_KERNEL);
	if (!tbl_attr)
		return NULL;
	th = sfi_map_table(pa);
	if (!th || !th->sig[0]) {
		kfree(tbl_attr);
		return NULL;
	}
	memcpy(tbl_attr->name, th->sig, SFI_SIGNATURE_SIZE);
	tbl_attr->attr.attr.name = tbl_attr->name;
	tbl_attr->attr.attr.mode = 0400;
	tbl_attr->attr.size = 0;
	tbl_attr->attr.read = acpi ? sfi_acpi_table_show : sfi_table_show;
	if (sysfs_create_bin_file(tables_kobj, &tbl_attr->attr)) {
		sfi_unmap_table(th);
		kfree(tbl_attr);
		return NULL;
	}
	sfi_unmap_table(th);
	return tbl_attr;
}

static int __init sfi_sysfs_init(void)
{
	if (sfi_disabled)
		return 0;
	sfi_kobj = kobject_create_and_add("sfi", firmware_kobj);
	if (!sfi_kobj)
		return 0;
	tables_kobj = kobject_create_and_add("tables", sfi_kobj);
	if (!tables_kobj) {
		kobject_put(sfi_kobj);
		return 0;
	}
	sfi_install_table_as(syst_pa, false);
	for (u32 i = 0; i < sfi_entries(syst_va, sizeof(struct sfi_table_header)); i++)
		sfi_install_table_as(syst_va->pentry[i], false);
	if (xsdt_va) {
		for (u32 i = 0; i < sfi_entries(xsdt_va, SFI_ACPI_TABLE_HEADER_LEN); i++)
			sfi_install_table_as(sfi_xsdt_entry(xsdt_va, i), true);
	}
	kobject_uevent(sfi_kobj, KOBJ_ADD);
	kobject_uevent(tables_kobj, KOBJ_ADD);
	printk(KERN_INFO "SFI: SFI sysfs interfaces init success\n");
	return 0;
}
core_initcall(sfi_sysfs_init);
