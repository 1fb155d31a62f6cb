// The SMBIOS scan against small tables of our own: both entry-point types and their version
// lines, structures too short for their header or for the fields read, blank strings, the UUID,
// first-wins identity, the device lists, the date parse and quirk-table matching. Every case
// rebuilds the state from its table; the suite ends with the firmware's own table scanned again.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/dmi.h>
#include <norvo/string.h>
#include <asm/page.h>

// ---- fixture: a structure table and an entry-point window pointing at it ---------------------

struct dmi_fx {
	u8 buf[512];
	u32 len;
	u16 num;
};

// Appends one structure: its formatted area (header included; the length byte is taken as
// given, so that short structures can be built) and its strings, each NUL-terminated in strs.
static void fx_add(struct dmi_fx *fx, const u8 *area, size_t area_len, const char *strs = NULL,
		   size_t strs_len = 0)
{
	memcpy(fx->buf + fx->len, area, area_len);
	fx->len += area_len;
	if (strs_len) {
		memcpy(fx->buf + fx->len, strs, strs_len);
		fx->len += strs_len;
		fx->buf[fx->len++] = 0;
	} else {
		fx->buf[fx->len++] = 0;
		fx->buf[fx->len++] = 0;
	}
	fx->num++;
}

#define FX_STRS(s) s, sizeof(s) - 1

static void fx_end(struct dmi_fx *fx)
{
	static const u8 end[] = { 127, 4, 0xff, 0xfe };

	fx_add(fx, end, sizeof(end));
}

static void fx_sum(u8 *p, int len, int at)
{
	u8 sum = 0;

	p[at] = 0;
	for (int i = 0; i < len; i++)
		sum += p[i];
	p[at] = -sum;
}

enum fx_ep { EP_SM, EP_LEGACY, EP_SM3 };

// ver: major<<8 | minor for "_SM_", the BCD byte for a legacy table, major<<16|minor<<8|rev for
// "_SM3_". bad puts the entry point's checksum off by one.
static void fx_window(u8 *w, const struct dmi_fx *fx, enum fx_ep ep, u32 ver, bool bad = false)
{
	u32 pa = __pa(fx->buf);

	memset(w, 0, 32);
	if (ep == EP_SM3) {
		memcpy(w, "_SM3_", 5);
		w[6] = 0x18;
		w[7] = ver >> 16;
		w[8] = ver >> 8;
		w[9] = ver;
		w[10] = 1;
		w[12] = fx->len;
		w[13] = fx->len >> 8;
		memcpy(w + 16, &pa, 4);
		fx_sum(w, 0x18, 5);
		w[5] += bad;
		return;
	}
	memcpy(w + 16, "_DMI_", 5);
	w[16 + 6] = fx->len;
	w[16 + 7] = fx->len >> 8;
	memcpy(w + 16 + 8, &pa, 4);
	w[16 + 12] = fx->num;
	w[16 + 13] = fx->num >> 8;
	w[16 + 14] = ep == EP_LEGACY ? ver : 0;
	fx_sum(w + 16, 15, 5);
	if (ep == EP_SM) {
		memcpy(w, "_SM_", 4);
		w[5] = 0x1f;
		w[6] = ver >> 8;
		w[7] = ver;
		fx_sum(w, 0x1f, 4);
		w[4] += bad;
	} else {
		w[16 + 5] += bad;
	}
}

// Decodes fx as an SMBIOS 2.8 table.
static int fx_scan(const struct dmi_fx *fx, u32 ver = 0x0208)
{
	u8 w[32];

	fx_window(w, fx, EP_SM, ver);
	dmi_reset_for_test();
	return dmi_scan_window(w);
}

static const u8 fx_bios[] = { 0, 0x12, 0, 0, 1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
#define FX_BIOS_STRS FX_STRS("Norvo BIOS\0" "1.2.3\0" "03/15/99\0")

static const u8 fx_uuid_bytes[16] = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
				      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10 };

// A type-1 structure of the given length (8 ends before the UUID), strings 1..4.
static void fx_add_system(struct dmi_fx *fx, u8 len, const u8 *uuid, const char *strs,
			  size_t strs_len)
{
	u8 a[27] = { 1, len, 1, 0, 1, 2, 3, 4 };

	if (uuid)
		memcpy(a + 8, uuid, 16);
	fx_add(fx, a, len < sizeof(a) ? len : sizeof(a), strs, strs_len);
}

// ---- entry points -----------------------------------------------------------------------------

static void dmi_entry_points(struct ktest *t)
{
	static const struct {
		enum fx_ep ep;
		u32 ver;
		bool bad;
		const char *line; // NULL: refused
		u32 dmi_ver;
	} cases[] = {
		{ EP_SM, 0x0208, false, "SMBIOS 2.8 present.", 0x020800 },
		{ EP_SM, 0x0233, false, "SMBIOS 2.6 present.", 0x020600 },
		{ EP_SM, 0x021f, false, "SMBIOS 2.3 present.", 0x020300 },
		{ EP_LEGACY, 0x21, false, "Legacy DMI 2.1 present.", 0x020100 },
		{ EP_SM3, 0x030201, false, "SMBIOS 3.2.1 present.", 0x030201 },
		{ EP_SM3, 0x030000, true, NULL, 0 },
		{ EP_LEGACY, 0x21, true, NULL, 0 },
		// A bad "_SM_" checksum leaves a valid "_DMI_" behind it: read as legacy.
		{ EP_SM, 0x0208, true, "Legacy DMI 0.0 present.", 0 },
	};
	static struct dmi_fx fx;
	u8 w[32];

	memset(&fx, 0, sizeof(fx));
	fx_add_system(&fx, 8, NULL, FX_STRS("QEMU\0" "Box\0"));
	fx_end(&fx);
	for (const auto &c : cases) {
		struct ktest_log log;
		int r;

		fx_window(w, &fx, c.ep, c.ver, c.bad);
		dmi_reset_for_test();
		ktest_log_start(&log);
		r = dmi_scan_window(w);
		KTEST_EXPECT_MSG(t, r == (c.line ? 0 : 1), "%s %x bad %d: result %d", c.line, c.ver,
				 c.bad, r);
		if (c.line) {
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c.line) == 1, "no line %s", c.line);
			KTEST_EXPECT_MSG(t, c.dmi_ver == 0 || dmi_ver == c.dmi_ver, "%s: dmi_ver %x",
					 c.line, dmi_ver);
			KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "QEMU");
		} else {
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "present."), 0);
		}
		if (c.ver == 0x0233)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "SMBIOS version fixup(2.51->2.6)"), 1);
	}
}

// ---- the walk and the decoder -----------------------------------------------------------------

// Structures shorter than their header, or than the offsets the decoder reads, are never read
// past their length; the walk goes on behind them.
static void dmi_short_structures(struct ktest *t)
{
	static struct dmi_fx fx;
	static const u8 hdr_only[] = { 1, 2, 0x10, 0 };          // length 2: inside its header
	static const u8 zero_len[] = { 10, 0, 0x11, 0 };         // length 0
	static const u8 onboard_short[] = { 10, 3, 0x12, 0 };    // no whole pair
	static const u8 bios_short[] = { 0, 5, 0x13, 0, 1 };     // vendor only
	static const u8 ext_short[] = { 41, 10, 0x14, 0, 1, 0x85, 0, 0, 0, 0 }; // no devfn byte
	static const u8 chassis_short[] = { 3, 5, 0x15, 0, 1 };  // no type byte

	memset(&fx, 0, sizeof(fx));
	fx_add(&fx, hdr_only, sizeof(hdr_only), FX_STRS("Wrong\0"));
	fx_add(&fx, zero_len, sizeof(zero_len), FX_STRS("Wrong too\0"));
	fx_add(&fx, onboard_short, sizeof(onboard_short));
	fx_add(&fx, bios_short, sizeof(bios_short), FX_STRS("Vendor\0" "Version\0" "Date\0"));
	fx_add(&fx, ext_short, sizeof(ext_short), FX_STRS("eth\0"));
	fx_add(&fx, chassis_short, sizeof(chassis_short), FX_STRS("Case Co\0"));
	fx_add_system(&fx, 8, NULL, FX_STRS("Right\0" "Product\0"));
	fx_end(&fx);

	KTEST_ASSERT(t, fx_scan(&fx) == 0);
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "Right");
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_NAME), "Product");
	KTEST_EXPECT(t, !dmi_get_system_info(DMI_PRODUCT_UUID));
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_BIOS_VENDOR), "Vendor");
	KTEST_EXPECT(t, !dmi_get_system_info(DMI_BIOS_VERSION));
	KTEST_EXPECT(t, !dmi_get_system_info(DMI_BIOS_DATE));
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_CHASSIS_VENDOR), "Case Co");
	KTEST_EXPECT(t, !dmi_get_system_info(DMI_CHASSIS_TYPE));
	KTEST_EXPECT(t, !dmi_find_device(DMI_DEV_TYPE_ANY, NULL, NULL));
}

// A structure whose strings run past the table's end is not handed on; the table ends there.
static void dmi_unterminated_tail(struct ktest *t)
{
	static struct dmi_fx fx;

	memset(&fx, 0, sizeof(fx));
	fx_add_system(&fx, 8, NULL, FX_STRS("First\0"));
	fx_add(&fx, fx_bios, sizeof(fx_bios), FX_STRS("Norvo BIOS\0"));
	// Drop the final NUL: the second structure's double NUL is gone.
	fx.len--;
	fx.num = 0;
	KTEST_ASSERT(t, fx_scan(&fx) == 0);
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "First");
	KTEST_EXPECT(t, !dmi_get_system_info(DMI_BIOS_VENDOR));
}

static void dmi_strings_and_uuid(struct ktest *t)
{
	static const u8 ff[16] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
				   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	static const struct {
		u32 ver;
		const u8 *uuid;
		const char *want; // NULL: absent
	} uuids[] = {
		{ 0x0206, fx_uuid_bytes, "04030201-0605-0807-090A-0B0C0D0E0F10" },
		{ 0x0205, fx_uuid_bytes, "01020304-0506-0708-090A-0B0C0D0E0F10" },
		{ 0x0208, ff, NULL },
	};
	static struct dmi_fx fx;

	for (const auto &c : uuids) {
		memset(&fx, 0, sizeof(fx));
		// Product name of twelve spaces, version of three, serial number 9 (beyond the set).
		u8 a[27] = { 1, 27, 1, 0, 1, 2, 3, 9 };

		memcpy(a + 8, c.uuid, 16);
		fx_add(&fx, a, sizeof(a), FX_STRS("Vendor\0" "            \0" "   \0"));
		// A second system structure: its strings never replace the first's, and its UUID
		// only fills one that the first left absent.
		if (c.want)
			fx_add_system(&fx, 27, ff, FX_STRS("Second\0" "Other\0"));
		else
			fx_add_system(&fx, 8, NULL, FX_STRS("Second\0" "Other\0"));
		fx_end(&fx);
		KTEST_ASSERT(t, fx_scan(&fx, c.ver) == 0);
		const char *u = dmi_get_system_info(DMI_PRODUCT_UUID);

		if (c.want)
			KTEST_EXPECT_STREQ(t, u, c.want);
		else
			KTEST_EXPECT_MSG(t, !u, "uuid of 0xff bytes reads %s", u);
		KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "Vendor");
		KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_NAME), "        ");
		KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_VERSION), "   ");
		KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_SERIAL), "");
	}
}

static void dmi_device_lists(struct ktest *t)
{
	static struct dmi_fx fx;
	// Video enabled, sound disabled, ethernet enabled twice with the same name.
	static const u8 onboard[] = { 10, 12, 0x20, 0, 0x83, 1, 0x07, 2, 0x85, 3, 0x85, 3 };
	static const u8 oem[] = { 11, 5, 0x21, 0, 2 };
	static const u8 ext[] = { 41, 11, 0x22, 0, 1, 0x85, 2, 0x34, 0x12, 3, 0x18 };
	const struct dmi_device *d;

	memset(&fx, 0, sizeof(fx));
	fx_add(&fx, onboard, sizeof(onboard), FX_STRS("vga\0" "snd\0" "eth0\0"));
	fx_add(&fx, oem, sizeof(oem), FX_STRS("oem-one\0" "         \0"));
	fx_add(&fx, ext, sizeof(ext), FX_STRS("eth1\0"));
	fx_end(&fx);
	KTEST_ASSERT(t, fx_scan(&fx) == 0);

	KTEST_EXPECT(t, dmi_find_device(DMI_DEV_TYPE_VIDEO, "vga", NULL));
	KTEST_EXPECT(t, !dmi_find_device(DMI_DEV_TYPE_SOUND, NULL, NULL));
	d = dmi_find_device(DMI_DEV_TYPE_ETHERNET, "eth0", NULL);
	KTEST_EXPECT(t, d && !dmi_find_device(DMI_DEV_TYPE_ETHERNET, "eth0", d));
	KTEST_EXPECT(t, dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "oem-one", NULL));
	// The blank OEM string is left out.
	d = dmi_find_device(DMI_DEV_TYPE_OEM_STRING, NULL, NULL);
	KTEST_EXPECT(t, d && !dmi_find_device(DMI_DEV_TYPE_OEM_STRING, NULL, d));
	d = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, "eth1", NULL);
	KTEST_ASSERT(t, d);
	const struct dmi_dev_onboard *ob = (const struct dmi_dev_onboard *)d->device_data;
	KTEST_EXPECT_EQ(t, ob->instance, 2);
	KTEST_EXPECT_EQ(t, ob->segment, 0x1234);
	KTEST_EXPECT_EQ(t, ob->bus, 3);
	KTEST_EXPECT_EQ(t, ob->devfn, 0x18);
	KTEST_EXPECT(t, dmi_find_device(DMI_DEV_TYPE_ETHERNET, "eth1", NULL));
}

// ---- queries ----------------------------------------------------------------------------------

static void dmi_dates(struct ktest *t)
{
	static const struct {
		const char *date;
		int y, m, d;
	} cases[] = {
		{ "03/15/99", 1999, 3, 15 }, { "03/15/95", 2095, 3, 15 }, { "12/2013", 2013, 12, 0 },
		{ "20130101", 0, 0, 0 },     { "13/01/2001", 2001, 0, 0 }, { "01/32/2001", 2001, 1, 0 },
		{ "02/03/12345", 0, 2, 3 },
	};
	static struct dmi_fx fx;

	for (const auto &c : cases) {
		int y = -1, m = -1, d = -1;
		u8 bios[sizeof(fx_bios)];

		memcpy(bios, fx_bios, sizeof(bios));
		bios[8] = 1;
		memset(&fx, 0, sizeof(fx));
		fx_add(&fx, bios, sizeof(bios), c.date, strlen(c.date) + 1);
		fx_end(&fx);
		KTEST_ASSERT(t, fx_scan(&fx) == 0);
		KTEST_EXPECT(t, dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
		KTEST_EXPECT_MSG(t, y == c.y && m == c.m && d == c.d, "%s: %d-%d-%d", c.date, y, m, d);
	}
	KTEST_EXPECT(t, !dmi_get_date(DMI_BOARD_NAME, NULL, NULL, NULL));
}

static int kt_quirk_hits;
static int kt_quirk_cb(const struct dmi_system_id *)
{
	return ++kt_quirk_hits == 2;
}

static void dmi_matching(struct ktest *t)
{
	static struct dmi_fx fx;
	static const u8 chassis[] = { 3, 9, 0x30, 0, 1, 0x83, 0, 0, 0 };
	// Vendor and name only: the version is absent, not empty.
	static const u8 board[] = { 2, 6, 0x31, 0, 1, 2 };
	static const struct dmi_system_id exact[] = {
		{ NULL, "exact", { DMI_EXACT_MATCH(DMI_PRODUCT_NAME, "Standard PC") }, NULL },
		{ NULL, NULL, {}, NULL },
	};
	static const struct dmi_system_id sub[] = {
		{ NULL, "sub", { DMI_MATCH(DMI_PRODUCT_NAME, "Standard PC") }, NULL },
		{ NULL, NULL, {}, NULL },
	};
	static const struct dmi_system_id list[] = {
		{ kt_quirk_cb, "a", { DMI_MATCH(DMI_SYS_VENDOR, "QEMU") }, NULL },
		{ NULL, "absent field", { DMI_MATCH(DMI_BOARD_VERSION, "") }, NULL },
		{ kt_quirk_cb, "b",
		  { DMI_MATCH(DMI_SYS_VENDOR, "QE"), DMI_EXACT_MATCH(DMI_BOARD_NAME, "Board 1") }, NULL },
		{ kt_quirk_cb, "c", { DMI_MATCH(DMI_SYS_VENDOR, "Q") }, NULL },
		{ NULL, NULL, {}, NULL },
	};

	memset(&fx, 0, sizeof(fx));
	fx_add_system(&fx, 8, NULL, FX_STRS("QEMU\0" "Standard PC (i440FX + PIIX, 1996)\0"));
	fx_add(&fx, board, sizeof(board), FX_STRS("Board Co\0" "Board 1\0"));
	fx_add(&fx, chassis, sizeof(chassis), FX_STRS("Chassis Inc\0"));
	fx_end(&fx);
	KTEST_ASSERT(t, fx_scan(&fx) == 0);

	KTEST_EXPECT(t, !dmi_first_match(exact));
	KTEST_EXPECT(t, dmi_first_match(sub) == &sub[0]);
	kt_quirk_hits = 0;
	// The second callback's non-zero return stops the walk before "c".
	KTEST_EXPECT_EQ(t, dmi_check_system(list), 2);
	KTEST_EXPECT_EQ(t, kt_quirk_hits, 2);
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("Board C"), 1);
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("EMU"), 1);
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("Chassis"), 0);
	KTEST_EXPECT(t, dmi_match(DMI_BOARD_NAME, "Board 1"));
	KTEST_EXPECT(t, !dmi_match(DMI_BOARD_NAME, "Board"));
	KTEST_EXPECT(t, dmi_match(DMI_BOARD_VERSION, NULL));
	KTEST_EXPECT(t, !dmi_match(DMI_BOARD_NAME, NULL));
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_CHASSIS_TYPE), "3");
}

static void dmi_memory_devices(struct ktest *t)
{
	static struct dmi_fx fx;
	u8 dimm[0x12] = { 17, 0x12, 0x40, 0x00 };
	const char *bank = "unset", *dev = "unset";

	memset(&fx, 0, sizeof(fx));
	dimm[0x10] = 1;
	dimm[0x11] = 2;
	fx_add(&fx, dimm, sizeof(dimm), FX_STRS("DIMM 0\0" "BANK 0\0"));
	dimm[2] = 0x41;
	dimm[0x11] = 0; // no bank locator
	fx_add(&fx, dimm, sizeof(dimm), FX_STRS("DIMM 1\0"));
	fx_end(&fx);
	KTEST_ASSERT(t, fx_scan(&fx) == 0);
	dmi_available = 1;
	dmi_memdev_walk();
	dmi_memdev_name(0x40, &bank, &dev);
	KTEST_EXPECT_STREQ(t, bank, "BANK 0");
	KTEST_EXPECT_STREQ(t, dev, "DIMM 0");
	dmi_memdev_name(0x41, &bank, &dev);
	KTEST_EXPECT_STREQ(t, bank, "");
	KTEST_EXPECT_STREQ(t, dev, "DIMM 1");
	bank = dev = "unset";
	dmi_memdev_name(0x42, &bank, &dev);
	KTEST_EXPECT_STREQ(t, bank, "unset");
}

// Last: the firmware's own table again, for whatever runs after this suite.
static void dmi_restore_firmware_table(struct ktest *t)
{
	dmi_reset_for_test();
	dmi_scan_machine();
	dmi_memdev_walk();
	KTEST_EXPECT(t, dmi_available);
	KTEST_EXPECT(t, dmi_get_system_info(DMI_SYS_VENDOR));
}

KTEST_SUITE(dmi_scan, KTEST_CASE(dmi_entry_points), KTEST_CASE(dmi_short_structures),
	    KTEST_CASE(dmi_unterminated_tail), KTEST_CASE(dmi_strings_and_uuid),
	    KTEST_CASE(dmi_device_lists), KTEST_CASE(dmi_dates), KTEST_CASE(dmi_matching),
	    KTEST_CASE(dmi_memory_devices), KTEST_CASE(dmi_restore_firmware_table));
