// The SMBIOS (DMI) scan: finds the entry point below 1 MB, walks the structure table once at
// start-up and keeps the machine's identity, its device list and memory-device names; then answers
// the quirk-table queries of drivers.
//
// Outside input from here: the firmware's table. A structure's own length byte is believed only
// as far as the table's end, and no decoder reads a byte at or past the structure's length: a
// short structure (an old type 1 without UUID) simply lacks the fields it does not hold.
//
// Everything is written during start-up, before other CPUs run, and only read afterwards; no
// lock is needed. Decoded strings live in start-up memory that is never freed.
#include <norvo/dmi.h>
#include <norvo/efi.h>
#include <norvo/acpi.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/sections.h>

// Start-up allocations come from the .brk area until it closes, since the decoder runs before
// the boot allocator knows any memory.
asm(".pushsection .brk_reservation,\"aw\",@nobits\n"
    ".space 65536\n"
    ".popsection\n");

int dmi_available;
int dmi_initialized;
u64 dmi_base;
u32 dmi_len;
u16 dmi_num;
u32 dmi_ver;

static const char *dmi_ident[DMI_STRING_MAX];
static LIST_HEAD(dmi_devices);
static char dmi_ids_string[128];
static const char dmi_empty_string[] = "        ";

struct dmi_memdev_info {
	const char *device;
	const char *bank;
	u16 handle;
};
static struct dmi_memdev_info *dmi_memdev;
static int dmi_memdev_nr;

static void *dmi_alloc(unsigned long len)
{
	if (_brk_start) {
		// Nothing else in start-up asks more than the reservation holds; a table that does
		// loses the item, as any other allocation failure would.
		unsigned long at = (_brk_end + 3) & ~3ul;
		if (at + len > (unsigned long)__brk_limit)
			return NULL;
		return extend_brk(len, 4);
	}
	return kzalloc(len, GFP_KERNEL);
}

// ---- mapping ----------------------------------------------------------------------------

// The tables lie in firmware memory: below the first megabyte in the BIOS area, anywhere (often
// in a reserved range the direct mapping leaves out) when EFI names them. What the direct
// mapping covers is reached there; the rest through the boot-time table windows.
void *dmi_remap(u64 phys, unsigned long size)
{
	if (!size)
		return NULL;
	// The first megabyte is mapped from the first instruction on, reserved ranges included;
	// the windows may not exist yet when the BIOS area is searched (a fixed-map area moved by
	// reservetop= is set up later).
	if (phys < 0x100000 && size <= 0x100000 - phys)
		return __va((unsigned long)phys);
	return __acpi_map_table(phys, size);
}

void dmi_unmap(void *virt, unsigned long size)
{
	// A directly mapped address is no window: the call leaves it alone.
	if (virt)
		__acpi_unmap_table(virt, size);
}

// ---- table walk -------------------------------------------------------------------------

void dmi_table_walk(const u8 *buf, u32 len, u16 num,
		    void (*decode)(const struct dmi_header *, void *), void *private_data)
{
	const u8 *data = buf;
	int i = 0;

	while ((!num || i < num) && data - buf + (long)sizeof(struct dmi_header) <= (long)len) {
		const struct dmi_header *dm = (const struct dmi_header *)data;
		// A length shorter than the header would put the string set inside the header:
		// such a structure is not handed on, and its strings are searched from the header's
		// end only to find where the next one starts.
		bool whole = dm->length >= sizeof(struct dmi_header);
		unsigned long skip = whole ? dm->length : sizeof(struct dmi_header);

		data += skip;
		while (data - buf < (long)len - 1 && (data[0] || data[1]))
			data++;
		if (data - buf < (long)len - 1 && whole)
			decode(dm, private_data);
		data += 2;
		i++;
		if (!num && whole && dm->type == 127)
			break;
	}
}

// ---- decoder ----------------------------------------------------------------------------

// The byte at offset off of the structure's formatted area, if the structure holds it.
static bool dmi_byte(const struct dmi_header *dm, unsigned int off, u8 *out)
{
	if (off >= dm->length)
		return false;
	*out = ((const u8 *)dm)[off];
	return true;
}

static const char *dmi_string_nosave(const struct dmi_header *dm, u8 s)
{
	// The walk only hands on structures whose string set ends with a double NUL inside the
	// table, so this search stops there at the latest.
	const char *bp = (const char *)dm + dm->length;

	if (s) {
		s--;
		while (s > 0 && *bp) {
			bp += strlen(bp) + 1;
			s--;
		}
		if (*bp) {
			size_t len = strlen(bp) + 1;
			size_t cmp_len = len > 8 ? 8 : len;

			if (!memcmp(bp, dmi_empty_string, cmp_len))
				return dmi_empty_string;
			return bp;
		}
	}
	return "";
}

static const char *dmi_string(const struct dmi_header *dm, u8 s)
{
	const char *bp = dmi_string_nosave(dm, s);
	char *str;
	size_t len;

	if (bp == dmi_empty_string)
		return dmi_empty_string;
	len = strlen(bp) + 1;
	str = (char *)dmi_alloc(len);
	if (str)
		memcpy(str, bp, len);
	return str;
}

static void dmi_save_ident(const struct dmi_header *dm, int slot, unsigned int off)
{
	u8 s;

	if (dmi_ident[slot] || !dmi_byte(dm, off, &s))
		return;
	dmi_ident[slot] = dmi_string(dm, s);
}

static void dmi_save_type(const struct dmi_header *dm, int slot, unsigned int off)
{
	char *s;
	u8 v;

	if (dmi_ident[slot] || !dmi_byte(dm, off, &v))
		return;
	s = (char *)dmi_alloc(4);
	if (!s)
		return;
	snprintf(s, 4, "%u", v & 0x7f);
	dmi_ident[slot] = s;
}

static void dmi_save_uuid(const struct dmi_header *dm, int slot, unsigned int off)
{
	static const u8 le_order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	const u8 *d;
	bool is_ff = true, is_00 = true;
	char *s, *p;
	int i;

	if (dmi_ident[slot] || dm->length < off + 16)
		return;
	d = (const u8 *)dm + off;
	for (i = 0; i < 16; i++) {
		if (d[i] != 0x00)
			is_00 = false;
		if (d[i] != 0xff)
			is_ff = false;
	}
	if (is_ff || is_00)
		return;
	s = (char *)dmi_alloc(37);
	if (!s)
		return;
	// From 2.6 on the first three groups are stored little-endian.
	p = s;
	for (i = 0; i < 16; i++) {
		int at = dmi_ver >= 0x020600 ? le_order[i] : i;

		p += snprintf(p, s + 37 - p, "%02X", d[at]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	dmi_ident[slot] = s;
}

static struct dmi_device *dmi_find_listed(int type, const char *name)
{
	struct dmi_device *dev;

	list_for_each_entry (dev, &dmi_devices, list)
		if (dev->type == type && !strcmp(dev->name, name))
			return dev;
	return NULL;
}

static void dmi_add_device(int type, const char *name, bool unique)
{
	struct dmi_device *dev;

	if (unique && dmi_find_listed(type, name))
		return;
	dev = (struct dmi_device *)dmi_alloc(sizeof(*dev));
	if (!dev)
		return;
	dev->type = type;
	dev->name = name;
	dev->device_data = NULL;
	list_add(&dev->list, &dmi_devices);
}

static void dmi_save_devices(const struct dmi_header *dm)
{
	int i, count = (dm->length - 4) / 2;

	for (i = 0; i < count; i++) {
		const u8 *d = (const u8 *)dm + 4 + 2 * i;

		// Bit 7 clear: the device is disabled.
		if (!(d[0] & 0x80))
			continue;
		// A copy: the table may be reached through a window that is gone after the walk.
		const char *name = dmi_string(dm, d[1]);
		if (name)
			dmi_add_device(d[0] & 0x7f, name, true);
	}
}

static void dmi_save_oem_strings_devices(const struct dmi_header *dm)
{
	u8 count;
	int i;

	if (!dmi_byte(dm, 4, &count))
		return;
	for (i = 1; i <= count; i++) {
		const char *devname = dmi_string(dm, i);

		if (!devname || devname == dmi_empty_string)
			continue;
		dmi_add_device(DMI_DEV_TYPE_OEM_STRING, devname, false);
	}
}

static void dmi_save_ipmi_device(const struct dmi_header *dm)
{
	struct dmi_device *dev;
	void *data;

	data = dmi_alloc(dm->length);
	if (!data)
		return;
	memcpy(data, dm, dm->length);
	dev = (struct dmi_device *)dmi_alloc(sizeof(*dev));
	if (!dev)
		return;
	dev->type = DMI_DEV_TYPE_IPMI;
	dev->name = "IPMI controller";
	dev->device_data = data;
	list_add_tail(&dev->list, &dmi_devices);
}

static void dmi_save_extended_devices(const struct dmi_header *dm)
{
	const u8 *d = (const u8 *)dm;
	struct dmi_dev_onboard *onboard;
	const char *name;

	// The last field read is the device/function byte at offset 10.
	if (dm->length < 11 || !(d[5] & 0x80))
		return;
	// A copy, as for the other devices.
	name = dmi_string(dm, d[4]);
	if (!name)
		return;
	onboard = (struct dmi_dev_onboard *)dmi_alloc(sizeof(*onboard));
	if (onboard) {
		onboard->instance = d[6];
		onboard->segment = d[7] | d[8] << 8;
		onboard->bus = d[9];
		onboard->devfn = d[10];
		onboard->dev.type = DMI_DEV_TYPE_DEV_ONBOARD;
		onboard->dev.name = name;
		onboard->dev.device_data = onboard;
		list_add(&onboard->dev.list, &dmi_devices);
	}
	dmi_add_device(d[5] & 0x7f, name, true);
}

// Where each identity field sits: the structure type and the offset of its string number (or,
// for the chassis type and the UUID, of the value itself).
static constexpr struct {
	u8 type;
	u8 field;
	u8 offset;
} dmi_ident_places[] = {
	{ 0, DMI_BIOS_VENDOR, 4 },       { 0, DMI_BIOS_VERSION, 5 },
	{ 0, DMI_BIOS_DATE, 8 },         { 1, DMI_SYS_VENDOR, 4 },
	{ 1, DMI_PRODUCT_NAME, 5 },      { 1, DMI_PRODUCT_VERSION, 6 },
	{ 1, DMI_PRODUCT_SERIAL, 7 },    { 1, DMI_PRODUCT_UUID, 8 },
	{ 2, DMI_BOARD_VENDOR, 4 },      { 2, DMI_BOARD_NAME, 5 },
	{ 2, DMI_BOARD_VERSION, 6 },     { 2, DMI_BOARD_SERIAL, 7 },
	{ 2, DMI_BOARD_ASSET_TAG, 8 },   { 3, DMI_CHASSIS_VENDOR, 4 },
	{ 3, DMI_CHASSIS_TYPE, 5 },      { 3, DMI_CHASSIS_VERSION, 6 },
	{ 3, DMI_CHASSIS_SERIAL, 7 },    { 3, DMI_CHASSIS_ASSET_TAG, 8 },
};

static void dmi_decode(const struct dmi_header *dm, void *)
{
	for (const auto &p : dmi_ident_places) {
		if (p.type != dm->type)
			continue;
		if (p.field == DMI_PRODUCT_UUID)
			dmi_save_uuid(dm, p.field, p.offset);
		else if (p.field == DMI_CHASSIS_TYPE)
			dmi_save_type(dm, p.field, p.offset);
		else
			dmi_save_ident(dm, p.field, p.offset);
	}
	switch (dm->type) {
	case 10:
		dmi_save_devices(dm);
		break;
	case 11:
		dmi_save_oem_strings_devices(dm);
		break;
	case 38:
		dmi_save_ipmi_device(dm);
		break;
	case 41:
		dmi_save_extended_devices(dm);
		break;
	}
}

// ---- entry points -----------------------------------------------------------------------

static bool dmi_checksum(const u8 *buf, u8 len)
{
	u8 sum = 0;

	for (int i = 0; i < len; i++)
		sum += buf[i];
	return sum == 0;
}

static int dmi_walk_early(void)
{
	u8 *buf = (u8 *)dmi_remap(dmi_base, dmi_len);

	if (!buf)
		return -1;
	dmi_table_walk(buf, dmi_len, dmi_num, dmi_decode, NULL);
	add_device_randomness(buf, dmi_len);
	dmi_unmap(buf, dmi_len);
	return 0;
}

static void dmi_format_field(char *buf, size_t len, size_t *off, const char *f)
{
	if (!f)
		return;
	for (; *f && *off < len - 1; f++) {
		if (isprint(*f))
			*off += scnprintf(buf + *off, len - *off, "%c", *f);
		else
			*off += scnprintf(buf + *off, len - *off, "\\x%02x", (u8)*f);
	}
}

static void dmi_format_ids(char *buf, size_t len)
{
	const char *board = dmi_get_system_info(DMI_BOARD_NAME);
	size_t off = 0;

	buf[0] = 0;
	dmi_format_field(buf, len, &off, dmi_get_system_info(DMI_SYS_VENDOR));
	off += scnprintf(buf + off, len - off, " ");
	dmi_format_field(buf, len, &off, dmi_get_system_info(DMI_PRODUCT_NAME));
	if (board) {
		off += scnprintf(buf + off, len - off, "/");
		dmi_format_field(buf, len, &off, board);
	}
	off += scnprintf(buf + off, len - off, ", BIOS ");
	dmi_format_field(buf, len, &off, dmi_get_system_info(DMI_BIOS_VERSION));
	off += scnprintf(buf + off, len - off, " ");
	dmi_format_field(buf, len, &off, dmi_get_system_info(DMI_BIOS_DATE));
}

static void dmi_announce(void)
{
	dmi_format_ids(dmi_ids_string, sizeof(dmi_ids_string));
	printk(KERN_DEBUG "DMI: %s\n", dmi_ids_string);
}

static int dmi_smbios3_present(const u8 *buf)
{
	if (memcmp(buf, "_SM3_", 5) || buf[6] >= 32 || !dmi_checksum(buf, buf[6]))
		return 1;
	dmi_ver = buf[7] << 16 | buf[8] << 8 | buf[9];
	dmi_num = 0;
	dmi_len = buf[12] | buf[13] << 8 | buf[14] << 16 | (u32)buf[15] << 24;
	dmi_base = 0;
	for (int i = 7; i >= 0; i--)
		dmi_base = dmi_base << 8 | buf[16 + i];
	if (dmi_walk_early())
		return 1;
	printk(KERN_INFO "SMBIOS %d.%d.%d present.\n", buf[7], buf[8], buf[9]);
	dmi_announce();
	return 0;
}

static int dmi_present(const u8 *buf)
{
	u32 smbios_ver = 0;

	if (!memcmp(buf, "_SM_", 4) && buf[5] < 32 && dmi_checksum(buf, buf[5])) {
		smbios_ver = buf[6] << 8 | buf[7];
		// Some firmware reports a minor version in decimal where BCD-like 2.x was meant.
		switch (smbios_ver) {
		case 0x021f:
		case 0x0221:
			printk(KERN_DEBUG "SMBIOS version fixup(2.%d->2.%d)\n", smbios_ver & 0xff, 3);
			smbios_ver = 0x0203;
			break;
		case 0x0233:
			printk(KERN_DEBUG "SMBIOS version fixup(2.%d->2.%d)\n", 51, 6);
			smbios_ver = 0x0206;
			break;
		}
	}
	buf += 16;
	if (memcmp(buf, "_DMI_", 5) || !dmi_checksum(buf, 15))
		return 1;
	dmi_num = buf[12] | buf[13] << 8;
	dmi_len = buf[6] | buf[7] << 8;
	dmi_base = buf[8] | buf[9] << 8 | buf[10] << 16 | (u32)buf[11] << 24;
	if (smbios_ver)
		dmi_ver = smbios_ver << 8;
	else
		dmi_ver = (buf[14] & 0xf0) << 12 | (buf[14] & 0x0f) << 8;
	if (dmi_walk_early())
		return 1;
	if (smbios_ver)
		printk(KERN_INFO "SMBIOS %d.%d present.\n", dmi_ver >> 16, (dmi_ver >> 8) & 0xff);
	else
		printk(KERN_INFO "Legacy DMI %d.%d present.\n", dmi_ver >> 16, (dmi_ver >> 8) & 0xff);
	dmi_announce();
	return 0;
}

int dmi_scan_window(const u8 *buf)
{
	if (!dmi_smbios3_present(buf) || !dmi_present(buf))
		return 0;
	return 1;
}

// One entry point copied out of firmware memory and tried; 0 when it holds a table.
static int dmi_try_entry(u64 phys, int (*present)(const u8 *))
{
	u8 buf[32];
	const u8 *q = (const u8 *)dmi_remap(phys, 32);

	if (!q)
		return 1;
	memcpy(buf, q, 32);
	dmi_unmap((void *)q, 32);
	return present(buf);
}

void __ref dmi_scan_machine(void)
{
	if (efi_enabled(EFI_CONFIG_TABLES)) {
		// EFI firmware names its entry points in the configuration tables, the 64-bit one
		// first; the BIOS area is not searched then.
		if (efi.smbios3 != EFI_INVALID_TABLE_ADDR && !dmi_try_entry(efi.smbios3, dmi_smbios3_present))
			dmi_available = 1;
		else if (efi.smbios != EFI_INVALID_TABLE_ADDR && !dmi_try_entry(efi.smbios, dmi_present))
			dmi_available = 1;
	} else {
		// The entry point is searched for in the BIOS area.
		const u8 *p = (const u8 *)dmi_remap(0xf0000, 0x10000);
		u8 buf[32];

		if (p) {
			// The first half starts as zeros, so that nothing is found before the area.
			memset(buf, 0, 16);
			for (const u8 *q = p; q < p + 0x10000; q += 16) {
				memcpy(buf + 16, q, 16);
				if (!dmi_scan_window(buf)) {
					dmi_available = 1;
					break;
				}
				memcpy(buf, buf + 16, 16);
			}
			dmi_unmap((void *)p, 0x10000);
		}
	}
	if (!dmi_available)
		printk(KERN_INFO "DMI not present or invalid.\n");
	dmi_initialized = 1;
}

void __init dmi_set_dump_stack_arch_desc(void)
{
	dump_stack_set_arch_desc("%s", dmi_ids_string);
}

// ---- memory devices ---------------------------------------------------------------------

static void count_mem_devices(const struct dmi_header *dm, void *v)
{
	if (dm->type == 17)
		(*(int *)v)++;
}

static void save_mem_devices(const struct dmi_header *dm, void *v)
{
	int *nr = (int *)v;
	u8 dev = 0, bank = 0;

	if (dm->type != 17)
		return;
	if (*nr >= dmi_memdev_nr) {
		printk(KERN_WARNING "[Firmware Bug]: Too many DIMM entries in SMBIOS table\n");
		return;
	}
	dmi_byte(dm, 0x10, &dev);
	dmi_byte(dm, 0x11, &bank);
	dmi_memdev[*nr].handle = dm->handle;
	dmi_memdev[*nr].device = dmi_string(dm, dev);
	dmi_memdev[*nr].bank = dmi_string(dm, bank);
	(*nr)++;
}

void dmi_memdev_walk(void)
{
	int count = 0, nr = 0;

	if (!dmi_available)
		return;
	if (dmi_walk(count_mem_devices, &count) || !count)
		return;
	dmi_memdev = (struct dmi_memdev_info *)dmi_alloc(sizeof(*dmi_memdev) * count);
	if (!dmi_memdev)
		return;
	dmi_memdev_nr = count;
	dmi_walk(save_mem_devices, &nr);
}

void dmi_memdev_name(u16 handle, const char **bank, const char **device)
{
	for (int n = 0; n < dmi_memdev_nr; n++) {
		if (dmi_memdev[n].handle == handle) {
			*bank = dmi_memdev[n].bank;
			*device = dmi_memdev[n].device;
			return;
		}
	}
}

// ---- queries ----------------------------------------------------------------------------

static bool dmi_matches(const struct dmi_system_id *dmi)
{
	if (!dmi_initialized) {
		printk(KERN_WARNING "dmi check: not initialized yet.\n");
		dump_stack();
	}
	for (int i = 0; i < 4; i++) {
		int s = dmi->matches[i].slot;

		if (s == DMI_NONE)
			break;
		if (s < DMI_STRING_MAX && dmi_ident[s]) {
			if (dmi->matches[i].exact_match) {
				if (!strcmp(dmi_ident[s], dmi->matches[i].substr))
					continue;
			} else if (strstr(dmi_ident[s], dmi->matches[i].substr)) {
				continue;
			}
		}
		return false;
	}
	return true;
}

static bool dmi_is_end_of_table(const struct dmi_system_id *dmi)
{
	return dmi->matches[0].slot == DMI_NONE;
}

int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;

	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
		if (dmi_matches(d)) {
			count++;
			if (d->callback && d->callback(d))
				break;
		}
	}
	return count;
}

const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list)
{
	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(d))
			return d;
	return NULL;
}

const char *dmi_get_system_info(int field)
{
	if (field < 0 || field >= DMI_STRING_MAX)
		return NULL;
	return dmi_ident[field];
}

int dmi_name_in_vendors(const char *str)
{
	static const int fields[] = { DMI_SYS_VENDOR, DMI_BOARD_VENDOR };

	for (int f : fields)
		if (dmi_ident[f] && strstr(dmi_ident[f], str))
			return 1;
	return 0;
}

int dmi_name_in_serial(const char *str)
{
	return dmi_ident[DMI_PRODUCT_SERIAL] && strstr(dmi_ident[DMI_PRODUCT_SERIAL], str);
}

bool dmi_match(enum dmi_field f, const char *str)
{
	const char *info = dmi_get_system_info(f);

	if (!info || !str)
		return info == str;
	return !strcmp(info, str);
}

const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from)
{
	const struct list_head *head = from ? &from->list : &dmi_devices;

	for (const struct list_head *d = head->next; d != &dmi_devices; d = d->next) {
		const struct dmi_device *dev = list_entry(d, struct dmi_device, list);

		if ((type == DMI_DEV_TYPE_ANY || dev->type == type) &&
		    (!name || !strcmp(dev->name, name)))
			return dev;
	}
	return NULL;
}

bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
	int year = 0, month = 0, day = 0;
	const char *s, *y;
	char *e;
	bool exists;

	s = dmi_get_system_info(field);
	exists = s;
	if (!s)
		goto out;
	y = strrchr(s, '/');
	if (!y)
		goto out;
	y++;
	year = simple_strtoul(y, &e, 10);
	// Two-digit years before 1996 are this century's: no PC firmware predates that.
	if (y != e && year < 100) {
		year += 1900;
		if (year < 1996)
			year += 100;
	}
	if (year > 9999)
		year = 0;
	month = simple_strtoul(s, &e, 10);
	if (s == e || *e != '/' || !month || month > 12) {
		month = 0;
		goto out;
	}
	s = e + 1;
	day = simple_strtoul(s, &e, 10);
	if (s == y || s == e || *e != '/' || day > 31)
		day = 0;
out:
	if (yearp)
		*yearp = year;
	if (monthp)
		*monthp = month;
	if (dayp)
		*dayp = day;
	return exists;
}

int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data)
{
	u8 *buf;

	if (!dmi_available)
		return -1;
	buf = (u8 *)dmi_remap(dmi_base, dmi_len);
	if (!buf)
		return -1;
	dmi_table_walk(buf, dmi_len, dmi_num, decode, private_data);
	dmi_unmap(buf, dmi_len);
	return 0;
}

void dmi_reset_for_test(void)
{
	memset(dmi_ident, 0, sizeof(dmi_ident));
	INIT_LIST_HEAD(&dmi_devices);
	dmi_memdev = NULL;
	dmi_memdev_nr = 0;
	dmi_available = 0;
	dmi_base = 0;
	dmi_len = 0;
	dmi_num = 0;
	dmi_ver = 0;
	dmi_ids_string[0] = 0;
}
