// The firmware-independent EFI layer: configuration tables, the systab summary and which files
// /sys/firmware/efi shows, the runtime-mapping lookup, the log's descriptor text, the runtime
// wrappers (revision checks, the non-blocking write, reset types) on a fake runtime table, and
// the variable-store guard that makes the firmware collect garbage.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/efi.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/ktest_file.h>

extern "C" bool efi_no_storage_paranoia;

static void config_tables(struct ktest *t)
{
	static const efi_config_table_type_t arch[] = {
		{ EFI_GUID(0xaaaaaaaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), &efi.boot_info, "ARCH" },
		{ {}, nullptr, nullptr },
	};
	efi_config_table_32_t tables[5] = {
		{ SMBIOS3_TABLE_GUID, 0x3000 },
		{ MPS_TABLE_GUID, 0x1000 },
		{ EFI_GUID(0x01020304, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14), 0x9999 },
		{ SMBIOS_TABLE_GUID, 0x2000 },
		{ EFI_GUID(0xaaaaaaaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 0x4000 },
	};
	struct efi saved = efi;
	struct ktest_log log;
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	struct kobject dummy;

	KTEST_ASSERT(t, buf);
	efi.flags = 0;
	efi.mps = efi.acpi = efi.acpi20 = efi.smbios = efi.smbios3 = efi.hcdp = efi.uga =
		efi.boot_info = efi.sal_systab = EFI_INVALID_TABLE_ADDR;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, efi_config_parse_tables(tables, 5, sizeof(tables[0]), arch), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, " SMBIOS 3.0=0x3000  MPS=0x1000  SMBIOS=0x2000 "
						      " ARCH=0x4000 "),
			1);
	KTEST_EXPECT(t, efi_enabled(EFI_CONFIG_TABLES));
	KTEST_EXPECT_EQ(t, efi.smbios, 0x2000ul);
	KTEST_EXPECT_EQ(t, efi.smbios3, 0x3000ul);
	KTEST_EXPECT_EQ(t, efi.mps, 0x1000ul);
	KTEST_EXPECT_EQ(t, efi.boot_info, 0x4000ul);
	KTEST_EXPECT_EQ(t, efi.acpi, EFI_INVALID_TABLE_ADDR);
	// The summary: the known tables present, in its own order, not the firmware's.
	ssize_t n = efi_systab_show(&dummy, nullptr, buf);
	KTEST_ASSERT(t, n > 0);
	buf[n] = 0;
	KTEST_EXPECT_STREQ(t, buf, "MPS=0x1000\nSMBIOS=0x2000\nSMBIOS3=0x3000\nBOOTINFO=0x4000\n");
	KTEST_EXPECT_EQ(t, efi_systab_show(nullptr, nullptr, buf), -EINVAL);
	KTEST_EXPECT_EQ(t, efi_systab_show(&dummy, nullptr, nullptr), -EINVAL);
	efi = saved;
	free_page((unsigned long)buf);
}

static void sysfs_visibility(struct ktest *t)
{
	static const struct {
		const char *file;
		bool paravirt;
		unsigned long fw_vendor, runtime, config_table;
		umode_t mode;
	} cases[] = {
		{ "fw_vendor", false, 0x1000, 0x2000, 0x3000, 0444 },
		{ "fw_vendor", true, 0x1000, 0x2000, 0x3000, 0 },
		{ "fw_vendor", false, EFI_INVALID_TABLE_ADDR, 0x2000, 0x3000, 0 },
		{ "runtime", true, 0x1000, 0x2000, 0x3000, 0444 },
		{ "runtime", false, 0x1000, EFI_INVALID_TABLE_ADDR, 0x3000, 0 },
		{ "config_table", true, 0x1000, 0x2000, 0x3000, 0444 },
		{ "config_table", false, 0x1000, 0x2000, EFI_INVALID_TABLE_ADDR, 0 },
		{ "systab", false, EFI_INVALID_TABLE_ADDR, EFI_INVALID_TABLE_ADDR,
		  EFI_INVALID_TABLE_ADDR, 0400 },
		{ "fw_platform_size", true, 0, 0, 0, 0444 },
	};
	struct efi saved = efi;

	for (const auto &c : cases) {
		struct attribute *attr = nullptr;

		for (struct attribute **a = efi_subsys_attr_group.attrs; *a; a++)
			if (!strcmp((*a)->name, c.file))
				attr = *a;
		KTEST_ASSERT(t, attr);
		efi.flags = c.paravirt ? 1UL << EFI_PARAVIRT : 0;
		efi.fw_vendor = c.fw_vendor;
		efi.runtime = c.runtime;
		efi.config_table = c.config_table;
		KTEST_EXPECT_MSG(t, efi_subsys_attr_group.is_visible(nullptr, attr, 0) == c.mode,
				 "%s", c.file);
	}
	efi = saved;
}

static void lookup_mapped(struct ktest *t)
{
	efi_memory_desc_t md[4] = {
		{ EFI_CONVENTIONAL_MEMORY, 0, 0x100000, 0xc0100000, 16, EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x200000, 0xd0000000, 2,
		  EFI_MEMORY_WB | EFI_MEMORY_RUNTIME },
		{ EFI_BOOT_SERVICES_CODE, 0, 0x300000, 0xd1000000, 1, EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_CODE, 0, 0x400000, 0, 1, EFI_MEMORY_RUNTIME },
	};
	struct efi_memory_map map = { 0, md, md + 4, 4, 1, sizeof(md[0]) };
	static const struct {
		u64 phys;
		unsigned long virt;
	} cases[] = {
		{ 0x100800, 0 },		// conventional memory: not a firmware mapping
		{ 0x200000, 0xd0000000 },
		{ 0x201fff, 0xd0001fff },
		{ 0x202000, 0 },		// just past the region
		{ 0x300010, 0xd1000010 },	// boot services code counts
		{ 0x400000, 0 },		// runtime, but never mapped
	};
	struct efi_memory_map *saved = efi.memmap;

	efi.memmap = &map;
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, (unsigned long)efi_lookup_mapped_addr(c.phys) == c.virt,
				 "address %llx", (unsigned long long)c.phys);
	efi.memmap = nullptr;
	KTEST_EXPECT(t, efi_lookup_mapped_addr(0x200000) == nullptr);
	efi.memmap = saved;
}

static void typeattr_format(struct ktest *t)
{
	static const struct {
		u32 type;
		u64 attr;
		size_t size;
		const char *text;
	} cases[] = {
		{ 7, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 64,
		  "[Conventional Memory|RUN|  |  |  |   |WB|  |  |  ]" },
		{ 0, EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_UCE | EFI_MEMORY_WP |
			     EFI_MEMORY_RP | EFI_MEMORY_XP, 64,
		  "[Reserved           |   |XP|RP|WP|UCE|  |WT|WC|UC]" },
		{ 13, 0, 64, "[PAL Code           |   |  |  |  |   |  |  |  |  ]" },
		{ 14, 0, 64, "[type=14|   |  |  |  |   |  |  |  |  ]" },
		{ 5, EFI_MEMORY_RUNTIME | 0x100, 64, "[Runtime Code       |attr=0x8000000000000100]" },
		// The type does not fit: the text stops there.
		{ 7, EFI_MEMORY_WB, 8, "[Conven" },
	};

	for (const auto &c : cases) {
		char buf[64];
		efi_memory_desc_t md = { c.type, 0, 0, 0, 1, c.attr };

		memset(buf, 'x', sizeof(buf));
		KTEST_EXPECT(t, efi_md_typeattr_format(buf, c.size, &md) == buf);
		KTEST_EXPECT_STREQ(t, buf, c.text);
	}
}

// ---- the runtime wrappers on a fake runtime table -------------------------------------------

static efi_runtime_services_t fake_rt;
static efi_system_table_t fake_systab;
static int fw_entered;
static int reset_type_seen;
static efi_status_t inner_status;
static u64 fake_remaining;
static int dummy_writes;
static unsigned long dummy_size;

static asmlinkage efi_status_t fake_query(u32, u64 *storage, u64 *remaining, u64 *max)
{
	fw_entered++;
	*storage = 65536;
	*remaining = fake_remaining;
	*max = 1024;
	return EFI_SUCCESS;
}

// Called with the runtime lock held: a non-blocking write meanwhile must not wait for it.
static asmlinkage efi_status_t fake_get_variable(efi_char16_t *, efi_guid_t *, u32 *, unsigned long *,
				      void *)
{
	fw_entered++;
	inner_status = efi.set_variable_nonblocking(nullptr, nullptr, 0, 0, nullptr);
	return EFI_DEVICE_ERROR;
}

// The store frees space when a write larger than what is left fails: garbage collection.
static asmlinkage efi_status_t fake_set_variable(efi_char16_t *name, efi_guid_t *guid, u32,
				      unsigned long size, void *)
{
	efi_guid_t dummy = EFI_DUMMY_GUID;

	fw_entered++;
	if (name && guid && !efi_guidcmp(*guid, dummy) && name[0] == 'D' && size) {
		dummy_writes++;
		dummy_size = size;
		if (size > fake_remaining) {
			fake_remaining += 8192;
			return EFI_OUT_OF_RESOURCES;
		}
	}
	return EFI_SUCCESS;
}

static efi_status_t time_status;

static asmlinkage efi_status_t fake_get_time(efi_time_t *tm, efi_time_cap_t *)
{
	fw_entered++;
	tm->year = 2026;
	tm->month = 12;
	tm->day = 31;
	tm->hour = 23;
	tm->minute = 59;
	tm->second = 30;
	tm->nanosecond = 123456;
	return time_status;
}

static asmlinkage void fake_reset(int type, efi_status_t, unsigned long, efi_char16_t *)
{
	fw_entered++;
	reset_type_seen = type;
}

static asmlinkage efi_status_t fake_caps(efi_capsule_header_t **, unsigned long, u64 *, int *)
{
	fw_entered++;
	return EFI_SUCCESS;
}

static asmlinkage efi_status_t fake_update(efi_capsule_header_t **, unsigned long, unsigned long)
{
	fw_entered++;
	return EFI_SUCCESS;
}

static void install_fake_runtime(unsigned int revision)
{
	memset(&fake_rt, 0, sizeof(fake_rt));
	fake_rt.query_variable_info = fake_query;
	fake_rt.get_variable = fake_get_variable;
	fake_rt.set_variable = fake_set_variable;
	fake_rt.reset_system = fake_reset;
	fake_rt.query_capsule_caps = fake_caps;
	fake_rt.update_capsule = fake_update;
	fake_rt.get_time = fake_get_time;
	memset(&fake_systab, 0, sizeof(fake_systab));
	fake_systab.runtime = &fake_rt;
	efi.systab = &fake_systab;
	efi.runtime_version = revision;
	efi_native_runtime_setup();
	fw_entered = 0;
}

// The services of UEFI 2.0 are refused without entering older firmware.
static void revision_checks(struct ktest *t)
{
	static const struct {
		unsigned int revision;
		efi_status_t status;
		int entered;
	} cases[] = {
		{ 0x0001000a, EFI_UNSUPPORTED, 0 },
		{ 0x0001ffff, EFI_UNSUPPORTED, 0 },
		{ 0x00020000, EFI_SUCCESS, 1 },
		{ 0x0002001f, EFI_SUCCESS, 1 },
	};
	struct efi saved = efi;

	for (const auto &c : cases) {
		u64 a, b, m;
		int rt;

		install_fake_runtime(c.revision);
		fake_remaining = 100;
		KTEST_EXPECT_EQ(t, efi.query_variable_info(7, &a, &b, &m), c.status);
		KTEST_EXPECT_EQ(t, efi.query_capsule_caps(nullptr, 0, &m, &rt), c.status);
		KTEST_EXPECT_EQ(t, efi.update_capsule(nullptr, 0, 0), c.status);
		KTEST_EXPECT_EQ(t, fw_entered, 3 * c.entered);
	}
	efi = saved;
}

static void nonblocking_write(struct ktest *t)
{
	struct efi saved = efi;
	u32 attr;
	unsigned long size = 0;

	install_fake_runtime(0x20000);
	inner_status = EFI_SUCCESS;
	KTEST_EXPECT_EQ(t, efi.get_variable(nullptr, nullptr, &attr, &size, nullptr),
			EFI_DEVICE_ERROR);
	KTEST_EXPECT_EQ(t, inner_status, EFI_NOT_READY);
	// The busy answer did not reach the firmware: only the outer call did.
	KTEST_EXPECT_EQ(t, fw_entered, 1);
	// Not busy: the write goes through.
	KTEST_EXPECT_EQ(t, efi.set_variable_nonblocking(nullptr, nullptr, 0, 0, nullptr),
			EFI_SUCCESS);
	KTEST_EXPECT_EQ(t, fw_entered, 2);
	efi = saved;
}

static void reboot_types(struct ktest *t)
{
	static const struct {
		enum reboot_mode mode;
		int quirk;
		int type;
	} cases[] = {
		{ REBOOT_WARM, -1, EFI_RESET_WARM },
		{ REBOOT_SOFT, -1, EFI_RESET_WARM },
		{ REBOOT_COLD, -1, EFI_RESET_COLD },
		{ REBOOT_HARD, -1, EFI_RESET_COLD },
		{ REBOOT_GPIO, -1, EFI_RESET_COLD },
		{ REBOOT_WARM, 0, EFI_RESET_COLD },
		{ REBOOT_COLD, 1, EFI_RESET_WARM },
	};
	struct efi saved = efi;
	int saved_quirk = efi_reboot_quirk_mode;

	for (const auto &c : cases) {
		install_fake_runtime(0x20000);
		efi.flags |= 1UL << EFI_RUNTIME_SERVICES;
		efi_reboot_quirk_mode = c.quirk;
		reset_type_seen = -1;
		efi_reboot(c.mode, nullptr);
		KTEST_EXPECT_MSG(t, reset_type_seen == c.type, "mode %d quirk %d", c.mode, c.quirk);
	}
	efi_reboot_quirk_mode = -1;
	efi_power_off();
	KTEST_EXPECT_EQ(t, reset_type_seen, EFI_RESET_SHUTDOWN);
	// Without runtime services the firmware is not asked: the next method runs.
	efi.flags &= ~(1UL << EFI_RUNTIME_SERVICES);
	fw_entered = 0;
	efi_reboot(REBOOT_WARM, nullptr);
	KTEST_EXPECT_EQ(t, fw_entered, 0);
	efi_reboot_quirk_mode = saved_quirk;
	efi = saved;
}

// A non-volatile write that would leave less than the reserve first makes the firmware collect
// garbage through a write it must refuse; what remains after that decides.
static void variable_store_guard(struct ktest *t)
{
	static const struct {
		u32 attr;
		unsigned long size;
		u64 remaining;
		bool paranoia_off;
		efi_status_t status;
		int dummy_writes;
	} cases[] = {
		// Volatile writes need no room in the store.
		{ 6, 1000, 10, false, EFI_SUCCESS, 0 },
		{ 7, 1000, 10000, false, EFI_SUCCESS, 0 },
		// 5000 left, 1000 to write: below the reserve; collection frees 8 KB.
		{ 7, 1000, 5000, false, EFI_SUCCESS, 1 },
		{ 7, 1000, 5000, true, EFI_SUCCESS, 0 },
		// A write larger than what is left must not wrap around to a large remainder.
		{ 7, 20000, 5000, false, EFI_OUT_OF_RESOURCES, 1 },
	};
	struct efi saved = efi;
	bool saved_paranoia = efi_no_storage_paranoia;

	for (const auto &c : cases) {
		install_fake_runtime(0x20000);
		efi_no_storage_paranoia = c.paranoia_off;
		fake_remaining = c.remaining;
		dummy_writes = 0;
		KTEST_EXPECT_MSG(t, efi_query_variable_store(c.attr, c.size) == c.status,
				 "%lu bytes with %llu left", c.size, (unsigned long long)c.remaining);
		KTEST_EXPECT_EQ(t, dummy_writes, c.dummy_writes);
		if (c.dummy_writes)
			KTEST_EXPECT_EQ(t, dummy_size, (unsigned long)c.remaining + 1024);
	}
	efi_no_storage_paranoia = saved_paranoia;
	efi = saved;
}

// The runtime map as a second kernel's loader and /sys show it: descriptors walked by the
// firmware's size (larger than the record), each copied into its own numbered directory.
static void runtime_map(struct ktest *t)
{
	static const char *const dir = "/ktest-efi-sys/firmware/efi_rtmap_test/runtime-map";
	const u32 desc_size = 48;
	u8 *map = (u8 *)kzalloc(2 * desc_size, GFP_KERNEL);
	efi_memory_desc_t md[2] = {
		{ EFI_RUNTIME_SERVICES_CODE, 0, 0x7f000000, 0xff000000, 16,
		  EFI_MEMORY_WB | EFI_MEMORY_RUNTIME },
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x7f010000, 0xff010000, 0x20, EFI_MEMORY_RUNTIME },
	};
	static const struct {
		const char *file;
		const char *text;
	} files[] = {
		{ "0/type", "0x5\n" },
		{ "0/phys_addr", "0x7f000000\n" },
		{ "0/virt_addr", "0xff000000\n" },
		{ "0/num_pages", "0x10\n" },
		{ "0/attribute", "0x8000000000000008\n" },
		{ "1/type", "0x6\n" },
		{ "1/phys_addr", "0x7f010000\n" },
		{ "1/num_pages", "0x20\n" },
		{ "1/attribute", "0x8000000000000000\n" },
	};
	char path[128], buf[64];
	u8 copy[2 * 48];

	KTEST_ASSERT(t, map);
	KTEST_ASSERT(t, ktest_sysfs_at(t, "/ktest-efi-sys"));
	memcpy(map, &md[0], sizeof(md[0]));
	memcpy(map + desc_size, &md[1], sizeof(md[1]));
	// The tail of each firmware descriptor is not part of the record shown.
	memset(map + sizeof(md[0]), 0xee, desc_size - sizeof(md[0]));
	struct kobject *kobj = kobject_create_and_add("efi_rtmap_test", firmware_kobj);
	KTEST_ASSERT(t, kobj);
	efi_runtime_map_setup(map, 2, desc_size);
	KTEST_EXPECT_EQ(t, efi_get_runtime_map_size(), 96);
	KTEST_EXPECT_EQ(t, efi_get_runtime_map_desc_size(), 48);
	memset(copy, 0, sizeof(copy));
	KTEST_EXPECT_EQ(t, efi_runtime_map_copy(copy, 50), 0);
	KTEST_EXPECT_MEMEQ(t, copy, map, 50);
	KTEST_EXPECT_EQ(t, copy[50], 0);
	KTEST_EXPECT_EQ(t, efi_runtime_map_init(kobj), 0);
	for (const auto &f : files) {
		snprintf(path, sizeof(path), "%s/%s", dir, f.file);
		KTEST_EXPECT_MSG(t, ktest_mode_of(path) == (u32)(S_IFREG | 0444), "%s", f.file);
		KTEST_EXPECT_MSG(t, ktest_read_file(path, buf, sizeof(buf)) > 0 &&
					   !strcmp(buf, f.text), "%s: %s", f.file, buf);
	}
	snprintf(path, sizeof(path), "%s/2", dir);
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	efi_runtime_map_exit();
	KTEST_EXPECT_EQ(t, ktest_mode_of(dir), 0u);
	kobject_put(kobj);
	efi_runtime_map_setup(nullptr, 0, 0);
	KTEST_EXPECT_EQ(t, efi_runtime_map_init(nullptr), 0);
	kfree(map);
}

// The firmware clock in seconds since 1970, whole seconds only; a failed read says so.
static void firmware_time(struct ktest *t)
{
	struct efi saved = efi;
	struct timespec now;
	struct ktest_log log;

	install_fake_runtime(0x20000);
	time_status = EFI_SUCCESS;
	efi_get_time(&now);
	KTEST_EXPECT_EQ(t, (long long)now.tv_sec, 1798761570LL);
	KTEST_EXPECT_EQ(t, (long)now.tv_nsec, 0L);
	time_status = EFI_DEVICE_ERROR;
	ktest_log_start(&log);
	// The firmware layer's own words for a failed read.
	KTEST_FAULT_BEGIN(t);
	efi_get_time(&now);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efi: Oops: efitime: can't read time!"), 1);
	KTEST_EXPECT_EQ(t, fw_entered, 2);
	efi = saved;
}

KTEST_SUITE(efi_firmware, KTEST_CASE(firmware_time), KTEST_CASE(runtime_map), KTEST_CASE(config_tables), KTEST_CASE(sysfs_visibility),
	    KTEST_CASE(lookup_mapped), KTEST_CASE(typeattr_format), KTEST_CASE(revision_checks),
	    KTEST_CASE(nonblocking_write), KTEST_CASE(reboot_types),
	    KTEST_CASE(variable_store_guard));
