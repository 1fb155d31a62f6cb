// The variable store's access point against the real firmware's store (a boot through the UEFI
// firmware, "ktest=efi_fw_store"): a variable created, read, appended to and deleted, seen once
// by the enumeration, and the firmware's and the kernel's refusals. Booted without EFI, the
// suite checks that no store was registered at all.
#include <norvo/ktest.h>
#include <norvo/efi.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>

#define APPEND_WRITE 0x40
#define NV_BS_RT (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | \
		  EFI_VARIABLE_RUNTIME_ACCESS)

static const efi_guid_t test_guid = EFI_GUID(0x6e6f7276, 0x6f6b, 0x7465, 0x73, 0x74, 0x76, 0x61,
					     0x72, 0x73, 0x30, 0x31);

static struct efivar_entry *new_entry(const char *name)
{
	struct efivar_entry *e = (struct efivar_entry *)kzalloc(sizeof(*e), GFP_KERNEL);

	if (!e)
		return nullptr;
	for (int i = 0; name[i]; i++)
		e->var.VariableName[i] = (efi_char16_t)name[i];
	e->var.VendorGuid = test_guid;
	return e;
}

// A variable's data and attributes as the firmware now has them; the error of the read.
static int read_var(struct efivar_entry *e, u32 *attr, unsigned long *size, u8 *buf,
		    unsigned long room)
{
	*size = room;
	*attr = 0;
	return efivar_entry_get(e, attr, size, buf);
}

// Booted by EFI, the generic back-end is registered with the "efi" directory (runtime services
// or not); otherwise nothing is. Only with runtime services is there a store to test.
static bool firmware_store(struct ktest *t)
{
	if (!efi_enabled(EFI_BOOT)) {
		KTEST_EXPECT(t, !efivars_kobject());
		return false;
	}
	KTEST_EXPECT(t, efivars_kobject() != nullptr);
	return efi_enabled(EFI_RUNTIME_SERVICES);
}

static const efi_guid_t global_guid = EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0,
					       0x98, 0x03, 0x2b, 0x8c);

// The firmware answers the space query (a store with room left in it) and gives its own
// variables: the platform language, a NUL-terminated string, readable at run time.
static void firmware_store_space(struct ktest *t)
{
	if (!firmware_store(t))
		return;
	u64 storage = 0, remaining = 0, max_size = 0;
	static efi_char16_t lang[] = { 'P', 'l', 'a', 't', 'f', 'o', 'r', 'm', 'L', 'a', 'n', 'g', 0 };
	u8 value[16];
	unsigned long size = sizeof(value);
	u32 attr = 0;

	KTEST_EXPECT_EQ(t, efi.get_variable(lang, (efi_guid_t *)&global_guid, &attr, &size, value),
			EFI_SUCCESS);
	KTEST_EXPECT_EQ(t, attr, (u32)NV_BS_RT);
	KTEST_ASSERT(t, size >= 2 && size <= sizeof(value));
	KTEST_EXPECT_EQ(t, value[size - 1], 0);

	KTEST_EXPECT_GE(t, efi.runtime_version, 0x20000u);
	KTEST_EXPECT_EQ(t, efi.query_variable_info(NV_BS_RT, &storage, &remaining, &max_size),
			EFI_SUCCESS);
	KTEST_EXPECT_GT(t, remaining, 0ull);
	KTEST_EXPECT_LE(t, remaining, storage);
	KTEST_EXPECT_GT(t, max_size, 0ull);
	KTEST_EXPECT_EQ(t, efi_query_variable_store(NV_BS_RT, 64), EFI_SUCCESS);
}

static void firmware_store_lifecycle(struct ktest *t)
{
	if (!firmware_store(t))
		return;
	struct efivar_entry *e = new_entry("NorvoKtest");
	KTEST_ASSERT(t, e);
	u8 buf[32];
	u32 attr;
	unsigned long size;

	// Left over from an earlier run on the same store: gone first (either answer is fine).
	efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 0, nullptr);

	KTEST_EXPECT_EQ(t, read_var(e, &attr, &size, buf, sizeof(buf)), -ENOENT);
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 4,
						 (void *)"abcd"), 0);
	KTEST_EXPECT_EQ(t, read_var(e, &attr, &size, buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, attr, (u32)NV_BS_RT);
	KTEST_EXPECT_EQ(t, size, 4ul);
	KTEST_EXPECT_MEMEQ(t, buf, "abcd", 4);

	// Too small a buffer: the size it needs, nothing copied.
	size = 2;
	KTEST_EXPECT_EQ(t, efivar_entry_size(e, &size), 0);
	KTEST_EXPECT_EQ(t, size, 4ul);

	// An append adds to the end; the size read back follows it.
	bool set = false;
	size = 3;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, NV_BS_RT | APPEND_WRITE, &size,
						     (void *)"xyz", &set), 0);
	KTEST_EXPECT(t, set);
	KTEST_EXPECT_EQ(t, size, 7ul);
	KTEST_EXPECT_EQ(t, read_var(e, &attr, &size, buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, size, 7ul);
	KTEST_EXPECT_MEMEQ(t, buf, "abcdxyz", 7);

	// A write of nothing deletes; a second delete finds nothing.
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 0,
						 nullptr), 0);
	KTEST_EXPECT_EQ(t, read_var(e, &attr, &size, buf, sizeof(buf)), -ENOENT);
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 0,
						 nullptr), -ENOENT);
	kfree(e);
}

// Refused writes leave nothing behind.
static void firmware_store_refusals(struct ktest *t)
{
	if (!firmware_store(t))
		return;
	static const struct {
		u32 attr;
		unsigned long size;
		int err;
	} cases[] = {
		// Runtime access without boot-services access: the space query refuses the
		// combination, which the safe writer reports as no space.
		{ EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 4, -ENOSPC },
		// Once boot services are gone only non-volatile variables may be written.
		{ EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 4, -EINVAL },
		// Larger than the whole non-volatile store: the space check refuses it.
		{ NV_BS_RT, 0x100000, -ENOSPC },
	};
	struct efivar_entry *e = new_entry("NorvoRefused");
	KTEST_ASSERT(t, e);
	u8 *data = (u8 *)kzalloc(0x100000, GFP_KERNEL);
	KTEST_ASSERT(t, data);
	for (const auto &c : cases) {
		u32 attr;
		unsigned long size;
		u8 buf[8];

		KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, c.attr, true,
							 c.size, data), c.err);
		KTEST_EXPECT_EQ(t, read_var(e, &attr, &size, buf, sizeof(buf)), -ENOENT);
	}
	// A well-known variable with malformed contents (a boot order of an odd length) is
	// refused before the firmware sees it.
	struct efivar_entry *order = new_entry("BootOrder");
	KTEST_ASSERT(t, order);
	unsigned long size = 3;
	bool set = true;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(order, NV_BS_RT, &size, data, &set), -EINVAL);
	KTEST_EXPECT(t, !set);
	kfree(order);
	kfree(data);
	kfree(e);
}

struct enum_count {
	int ours;
	int all;
};

static int count_var(efi_char16_t *name, efi_guid_t guid, unsigned long, void *data)
{
	struct enum_count *c = (struct enum_count *)data;
	static const char want[] = "NorvoListed";

	c->all++;
	if (memcmp(&guid, &test_guid, sizeof(guid)))
		return 0;
	for (int i = 0;; i++) {
		if (name[i] != (efi_char16_t)want[i])
			return 0;
		if (!want[i])
			break;
	}
	c->ours++;
	return 0;
}

// The enumeration walks the firmware's whole store and meets a variable just made exactly once.
static void firmware_store_enumeration(struct ktest *t)
{
	if (!firmware_store(t))
		return;
	struct efivar_entry *e = new_entry("NorvoListed");
	KTEST_ASSERT(t, e);
	struct enum_count c = {};
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 1,
						 (void *)"1"), 0);
	KTEST_EXPECT_EQ(t, efivar_init(count_var, &c, false, false, nullptr), 0);
	KTEST_EXPECT_EQ(t, c.ours, 1);
	// The firmware's own variables are there too (its language and boot options at least).
	KTEST_EXPECT_GT(t, c.all, 1);
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(e->var.VariableName, test_guid, NV_BS_RT, true, 0,
						 nullptr), 0);
	kfree(e);
}

KTEST_SUITE(efi_fw_store, KTEST_CASE(firmware_store_space), KTEST_CASE(firmware_store_lifecycle), KTEST_CASE(firmware_store_refusals),
	    KTEST_CASE(firmware_store_enumeration));
