// The variable store's access point against a fake firmware store: the checks of well-known
// variables, the status translation, the cached-entry operations, the enumeration and its guard
// against firmware that repeats names or leaves a name unterminated, and the writes that must
// not wait.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/efi.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>

#define APPEND_WRITE 0x40

// ---- a fake firmware store ----------------------------------------------------------------

struct fake_var {
	bool used;
	efi_char16_t name[16];
	efi_guid_t guid;
	u32 attr;
	unsigned long size;
	u8 data[64];
};

static struct fake_var *store;	// 8 variables
static efi_status_t fail_set;	// a status every SetVariable returns instead, 0 for none
static int next_mode;		// 1: the first name twice; 2: a name without its terminator
static int fw_calls;

static const efi_guid_t guid_a = EFI_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77,
					  0x88, 0x99, 0xaa, 0xbb);

static unsigned long name16_len(const efi_char16_t *n)
{
	unsigned long l = 0;

	while (l < 16 && n[l])
		l++;
	return l;
}

static void to16(efi_char16_t *dst, const char *src)
{
	int i = 0;

	for (; src[i]; i++)
		dst[i] = (u8)src[i];
	dst[i] = 0;
}

static struct fake_var *lookup(const efi_char16_t *name, const efi_guid_t *guid)
{
	for (int i = 0; i < 8; i++) {
		struct fake_var *v = &store[i];

		if (v->used && name16_len(v->name) == name16_len(name) &&
		    !memcmp(v->name, name, name16_len(name) * 2) && !memcmp(&v->guid, guid, 16))
			return v;
	}
	return nullptr;
}

static efi_status_t fake_get(efi_char16_t *name, efi_guid_t *guid, u32 *attr,
			     unsigned long *size, void *data)
{
	struct fake_var *v = lookup(name, guid);

	fw_calls++;
	if (!v)
		return EFI_NOT_FOUND;
	if (*size < v->size) {
		*size = v->size;
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = v->size;
	if (attr)
		*attr = v->attr;
	memcpy(data, v->data, v->size);
	return EFI_SUCCESS;
}

static efi_status_t fake_set(efi_char16_t *name, efi_guid_t *guid, u32 attr, unsigned long size,
			     void *data)
{
	struct fake_var *v = lookup(name, guid);

	fw_calls++;
	if (fail_set)
		return fail_set;
	if (!size && !(attr & APPEND_WRITE)) {
		if (!v)
			return EFI_NOT_FOUND;
		v->used = false;
		return EFI_SUCCESS;
	}
	if (!v) {
		for (int i = 0; i < 8 && !v; i++)
			if (!store[i].used)
				v = &store[i];
		if (!v)
			return EFI_OUT_OF_RESOURCES;
		memset(v, 0, sizeof(*v));
		v->used = true;
		memcpy(v->name, name, (name16_len(name) + 1) * 2);
		v->guid = *guid;
	} else if (!(attr & APPEND_WRITE)) {
		v->size = 0;
	}
	if (v->size + size > sizeof(v->data))
		return EFI_OUT_OF_RESOURCES;
	memcpy(v->data + v->size, data, size);
	v->size += size;
	v->attr = attr & ~APPEND_WRITE;
	return EFI_SUCCESS;
}

static efi_status_t fake_next(unsigned long *name_size, efi_char16_t *name, efi_guid_t *guid)
{
	int i = 0;

	fw_calls++;
	if (name[0]) {
		struct fake_var *v = lookup(name, guid);

		if (!v)
			return EFI_NOT_FOUND;
		i = (int)(v - store) + 1;
		if (next_mode == 1 && i == 1)
			i = 0;
	}
	for (; i < 8; i++) {
		if (!store[i].used)
			continue;
		unsigned long bytes = (name16_len(store[i].name) + 1) * 2;

		if (*name_size < bytes) {
			*name_size = bytes;
			return EFI_BUFFER_TOO_SMALL;
		}
		memcpy(name, store[i].name, bytes);
		*guid = store[i].guid;
		*name_size = bytes;
		if (next_mode == 2) {
			// Claims only the name's letters: no terminator within the size given.
			*name_size = bytes - 2;
		}
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

static efi_status_t space_status;

static efi_status_t fake_space(u32, unsigned long)
{
	return space_status;
}

static const struct efivar_operations fake_ops = { fake_get, fake_next, fake_set, nullptr,
						   fake_space };
static const struct efivar_operations fake_ops_noquery = { fake_get, fake_next, fake_set,
							   nullptr, nullptr };
static struct efivars test_efivars;

static bool setup(struct ktest *t, const struct efivar_operations *ops)
{
	KTEST_EXPECT_MSG(t, efivars_kobject() == nullptr, "a back-end is already registered");
	store = (struct fake_var *)kcalloc(8, sizeof(*store), GFP_KERNEL);
	if (!store)
		return false;
	fail_set = 0;
	next_mode = 0;
	fw_calls = 0;
	space_status = EFI_SUCCESS;
	efivars_register(&test_efivars, ops, nullptr);
	return true;
}

static void teardown(void)
{
	efivars_unregister(&test_efivars);
	kfree(store);
	store = nullptr;
}

static struct efivar_entry *new_entry(const char *name)
{
	struct efivar_entry *e = (struct efivar_entry *)kzalloc(sizeof(*e), GFP_KERNEL);

	if (e) {
		to16(e->var.VariableName, name);
		e->var.VendorGuid = guid_a;
		INIT_LIST_HEAD(&e->list);
	}
	return e;
}

// ---- cases --------------------------------------------------------------------------------

static void validate_well_known(struct ktest *t)
{
	// A load option: attributes, path-list length 8, description "A", then a hard-drive-like
	// node of 4 bytes and the end-of-entire-path node.
	static const u8 boot_ok[] = { 1, 0, 0, 0, 8, 0, 'A', 0, 0, 0,
				      0x04, 0x01, 4, 0, 0x7f, 0xff, 4, 0 };
	static const u8 boot_no_end[] = { 1, 0, 0, 0, 8, 0, 'A', 0, 0, 0,
					  0x04, 0x01, 4, 0, 0x04, 0x01, 4, 0 };
	// Path-list length larger than what follows the description.
	static const u8 boot_long[] = { 1, 0, 0, 0, 40, 0, 'A', 0, 0, 0, 0x7f, 0xff, 4, 0 };
	static const u8 path_ok[] = { 0x02, 0x01, 8, 0, 1, 2, 3, 4, 0x7f, 0xff, 4, 0 };
	// A node whose length is below the header's.
	static const u8 path_short_node[] = { 0x02, 0x01, 2, 0, 0x7f, 0xff, 4, 0 };
	// A node that reaches past the data.
	static const u8 path_overrun[] = { 0x02, 0x01, 200, 0, 0x7f, 0xff, 4, 0 };
	static const u8 two[] = { 1, 2 };
	static const u8 three[] = { 1, 2, 3 };
	static const u8 en[] = { 'e', 'n' };
	static const u8 en_us[] = { 'e', 'n', '-', 'U', 'S', 0 };
	static const u8 high[] = { 'e', 0xc3, 0 };
	static const struct {
		const char *name;
		const u8 *data;
		unsigned long len;
		bool valid;
	} cases[] = {
		{ "BootNext", two, 2, true },
		{ "BootNext", three, 3, false },
		{ "BootOrder", three, 3, false },
		{ "BootOrder", en_us, 4, true },
		{ "DriverOrder", three, 3, false },
		{ "Boot0001", boot_ok, sizeof(boot_ok), true },
		{ "Boot0001", boot_no_end, sizeof(boot_no_end), false },
		{ "Boot0001", boot_long, sizeof(boot_long), false },
		{ "Boot0001", boot_ok, 6, false },
		{ "Driver00aF", boot_ok, sizeof(boot_ok), true },
		{ "Boot0001X", boot_ok, sizeof(boot_ok), false },
		{ "BootFFFG", three, 3, true },
		{ "BootCurrent", three, 3, true },
		{ "ConOut", path_ok, sizeof(path_ok), true },
		{ "ConOut", path_short_node, sizeof(path_short_node), false },
		{ "ErrOutDev", path_overrun, sizeof(path_overrun), false },
		{ "ConIn", path_ok, 3, false },
		{ "Timeout", two, 2, true },
		{ "Lang", en, 2, false },
		{ "Lang", en_us, 0, false },
		{ "PlatformLang", en_us, 6, true },
		{ "PlatformLang", high, 3, false },
		{ "SomethingElse", three, 3, true },
		// "Lang" is only a prefix of this name: no row matches.
		{ "Language", three, 3, true },
	};

	for (const auto &c : cases) {
		efi_char16_t name[32];

		to16(name, c.name);
		KTEST_EXPECT_MSG(t, efivar_validate(name, (u8 *)c.data, c.len) == c.valid,
				 "%s with %lu bytes", c.name, c.len);
	}
	// A code unit above 127 ends the check with "valid", whatever the data.
	efi_char16_t name[] = { 'B', 'o', 'o', 't', 0x4e00, 'O', 0 };
	KTEST_EXPECT(t, efivar_validate(name, (u8 *)three, 3));
	efi_char16_t order[] = { 'B', 'o', 'o', 't', 'O', 'r', 'd', 'e', 'r', 0 };
	KTEST_EXPECT(t, !efivar_validate(order, (u8 *)three, 3));
}

static void status_to_errno(struct ktest *t)
{
	static const struct {
		efi_status_t status;
		int err;
	} cases[] = {
		{ EFI_SUCCESS, 0 },
		{ EFI_DEVICE_ERROR, -EIO },
		{ EFI_WRITE_PROTECTED, -EROFS },
		{ EFI_OUT_OF_RESOURCES, -ENOSPC },
		{ EFI_NOT_FOUND, -ENOENT },
		{ EFI_SECURITY_VIOLATION, -EACCES },
		{ EFI_INVALID_PARAMETER, -EINVAL },
		{ EFI_BUFFER_TOO_SMALL, -EINVAL },
		{ 0x12345, -EINVAL },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, efi_status_to_err(c.status) == c.err, "status %lx", c.status);
}

// The validated write that reports the size the write left: refusals before the firmware is
// touched, appends, a write that deletes, and the 64 KB limit without a space check.
static void set_get_size(struct ktest *t)
{
	LIST_HEAD(head);
	struct efivar_entry *e;
	unsigned long size;
	bool set;
	u8 data[8] = { 1, 0, 2, 0, 3, 0, 4, 0 };

	KTEST_ASSERT(t, setup(t, &fake_ops));
	e = new_entry("BootOrder");
	KTEST_ASSERT(t, e);
	efivar_entry_add(e, &head);

	size = 3;
	fw_calls = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), -EINVAL);
	KTEST_EXPECT(t, !set);
	KTEST_EXPECT_EQ(t, fw_calls, 0);

	size = 4;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), 0);
	KTEST_EXPECT(t, set);
	KTEST_EXPECT_EQ(t, size, 4ul);
	size = 2;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7 | APPEND_WRITE, &size, data + 4, &set), 0);
	KTEST_EXPECT_EQ(t, size, 6ul);

	// The space check's refusal is the result; the firmware is not asked to write.
	space_status = EFI_OUT_OF_RESOURCES;
	size = 2;
	fw_calls = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), -ENOSPC);
	KTEST_EXPECT_EQ(t, fw_calls, 0);
	space_status = EFI_SUCCESS;

	// A failing write is reported and leaves set false.
	fail_set = EFI_WRITE_PROTECTED;
	size = 2;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), -EROFS);
	KTEST_EXPECT(t, !set);
	fail_set = 0;

	// A write of nothing deletes the variable: -ENOENT, and the entry leaves its list.
	size = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), -ENOENT);
	KTEST_EXPECT(t, set);
	KTEST_EXPECT(t, list_empty(&head));
	kfree(e);
	teardown();

	// Without a space check, more than 64 KB is refused before the firmware sees it.
	KTEST_ASSERT(t, setup(t, &fake_ops_noquery));
	e = new_entry("Big");
	KTEST_ASSERT(t, e);
	size = 65537;
	fw_calls = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), -ENOSPC);
	KTEST_EXPECT_EQ(t, fw_calls, 0);
	size = 4;
	KTEST_EXPECT_EQ(t, efivar_entry_set_get_size(e, 7, &size, data, &set), 0);
	KTEST_EXPECT_EQ(t, size, 4ul);
	kfree(e);
	teardown();
}

static void entry_operations(struct ktest *t)
{
	LIST_HEAD(head);
	struct efivar_entry *a, *b;
	unsigned long size;
	u8 data[4] = { 9, 8, 7, 6 };
	u8 back[8];
	u32 attr = 0;

	KTEST_ASSERT(t, setup(t, &fake_ops));
	a = new_entry("Alpha");
	b = new_entry("Beta");
	KTEST_ASSERT(t, a && b);
	efivar_entry_add(a, &head);

	// A write of a name already on the list is refused; another name is written.
	KTEST_EXPECT_EQ(t, efivar_entry_set(a, 7, 4, data, &head), -EEXIST);
	KTEST_EXPECT_EQ(t, efivar_entry_set(a, 7, 4, data, nullptr), 0);
	KTEST_EXPECT_EQ(t, efivar_entry_set(b, 7, 3, data, &head), 0);
	space_status = EFI_DEVICE_ERROR;
	KTEST_EXPECT_EQ(t, efivar_entry_set(b, 7, 3, data, nullptr), -EIO);
	space_status = EFI_SUCCESS;

	KTEST_EXPECT_EQ(t, efivar_entry_size(a, &size), 0);
	KTEST_EXPECT_EQ(t, size, 4ul);
	size = sizeof(back);
	KTEST_EXPECT_EQ(t, efivar_entry_get(a, &attr, &size, back), 0);
	KTEST_EXPECT_EQ(t, attr, 7u);
	KTEST_EXPECT_MEMEQ(t, back, data, 4);

	// Deleting: a refusal keeps the entry linked; a variable the firmware no longer has is
	// still unlinked, and that is success.
	efivar_entry_add(b, &head);
	fail_set = EFI_WRITE_PROTECTED;
	KTEST_EXPECT_EQ(t, efivar_entry_delete(b), -EROFS);
	KTEST_EXPECT(t, !list_empty(&b->list) && head.next == &b->list);
	fail_set = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_delete(b), 0);
	KTEST_EXPECT(t, head.next == &a->list && a->list.next == &head);
	efivar_entry_add(b, &head);
	KTEST_EXPECT_EQ(t, efivar_entry_delete(b), 0);
	KTEST_EXPECT(t, head.next == &a->list);
	KTEST_EXPECT_EQ(t, efivar_entry_size(b, &size), -ENOENT);
	KTEST_EXPECT_EQ(t, size, 0ul);

	// Finding with removal while the client scans defers the removal.
	efivar_entry_add(b, &head);
	b->scanning = true;
	efivar_entry_iter_begin();
	KTEST_EXPECT(t, efivar_entry_find(b->var.VariableName, guid_a, &head, true) == b);
	efivar_entry_iter_end();
	KTEST_EXPECT(t, b->deleting);
	KTEST_EXPECT(t, head.next == &b->list);
	b->scanning = false;
	efivar_entry_iter_begin();
	KTEST_EXPECT(t, efivar_entry_find(b->var.VariableName, guid_a, &head, true) == b);
	efi_guid_t other = guid_a;
	other.b[15] ^= 1;
	KTEST_EXPECT(t, efivar_entry_find(a->var.VariableName, other, &head, false) == nullptr);
	efivar_entry_iter_end();
	KTEST_EXPECT(t, head.next == &a->list);

	efivar_entry_remove(a);
	KTEST_EXPECT(t, list_empty(&head));
	kfree(a);
	kfree(b);
	teardown();
}

static int iter_seen;
static char iter_order[8];

static int iter_cb(struct efivar_entry *e, void *data)
{
	iter_order[iter_seen++] = (char)e->var.VariableName[0];
	if (e->var.VariableName[0] == *(char *)data)
		return 5;
	// The callback may unlink the entry it was given.
	list_del(&e->list);
	return 0;
}

// The walk stops at the first non-zero result; with a cursor it goes on after the entry it
// stopped at.
static void iterate(struct ktest *t)
{
	LIST_HEAD(head);
	struct efivar_entry *e[4];
	struct efivar_entry *prev = nullptr;
	char stop = 'B';

	KTEST_ASSERT(t, setup(t, &fake_ops));
	for (int i = 3; i >= 0; i--) {
		char n[2] = { (char)('A' + i), 0 };

		e[i] = new_entry(n);
		KTEST_ASSERT(t, e[i]);
		efivar_entry_add(e[i], &head);
	}
	iter_seen = 0;
	efivar_entry_iter_begin();
	KTEST_EXPECT_EQ(t, __efivar_entry_iter(iter_cb, &head, &stop, &prev), 5);
	KTEST_EXPECT(t, prev == e[1]);
	stop = 'X';
	KTEST_EXPECT_EQ(t, __efivar_entry_iter(iter_cb, &head, &stop, &prev), 0);
	efivar_entry_iter_end();
	iter_order[iter_seen] = 0;
	KTEST_EXPECT_STREQ(t, iter_order, "ABCD");
	// Only the entry the first walk stopped at is left.
	KTEST_EXPECT(t, head.next == &e[1]->list && e[1]->list.next == &head);
	for (auto *x : e)
		kfree(x);
	teardown();
}

static int enum_count;
static unsigned long enum_sizes;

static int enum_cb(efi_char16_t *, efi_guid_t, unsigned long name_size, void *data)
{
	enum_count++;
	enum_sizes += name_size;
	return enum_count == *(int *)data ? -E2BIG : 0;
}

static int enum_add_cb(efi_char16_t *name, efi_guid_t guid, unsigned long, void *data)
{
	struct efivar_entry *e = (struct efivar_entry *)kzalloc(sizeof(*e), GFP_KERNEL);

	if (!e)
		return -ENOMEM;
	memcpy(e->var.VariableName, name, (name16_len(name) + 1) * 2);
	e->var.VendorGuid = guid;
	efivar_entry_add(e, (struct list_head *)data);
	enum_count++;
	return 0;
}

static void enumerate(struct ktest *t)
{
	int stop_at = 0;
	u8 d = 1;
	struct ktest_log log;

	KTEST_ASSERT(t, setup(t, &fake_ops));
	efi_guid_t g = guid_a;
	efi_char16_t n[16];
	to16(n, "One");
	fake_set(n, &g, 7, 1, &d);
	to16(n, "Second");
	fake_set(n, &g, 7, 1, &d);
	to16(n, "Third");
	fake_set(n, &g, 7, 1, &d);

	// Every variable once, each name size counting its terminator.
	enum_count = 0;
	enum_sizes = 0;
	KTEST_EXPECT_EQ(t, efivar_init(enum_cb, &stop_at, false, false, nullptr), 0);
	KTEST_EXPECT_EQ(t, enum_count, 3);
	KTEST_EXPECT_EQ(t, enum_sizes, (unsigned long)(4 + 7 + 6) * 2);

	// A callback's failure ends the walk and is the result.
	stop_at = 2;
	enum_count = 0;
	KTEST_EXPECT_EQ(t, efivar_init(enum_cb, &stop_at, true, false, nullptr), -E2BIG);
	KTEST_EXPECT_EQ(t, enum_count, 2);

	// Firmware that repeats a name: one warning, the walk ends, the rescan work is off.
	LIST_HEAD(head);
	next_mode = 1;
	enum_count = 0;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, efivar_init(enum_add_cb, &head, false, true, &head), 0);
	KTEST_EXPECT_EQ(t, enum_count, 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efivars: duplicate variable: One-11111111-2222-"
					   "3333-4455-66778899aabb"),
			1);
	KTEST_EXPECT(t, !efivar_wq_enabled);
	efivar_run_worker();
	KTEST_EXPECT(t, !work_pending(&efivar_work));
	efivar_wq_enabled = true;
	while (!list_empty(&head)) {
		struct efivar_entry *e = list_first_entry(&head, struct efivar_entry, list);

		list_del(&e->list);
		kfree(e);
	}

	// A name with no terminator within the size the firmware reported is refused.
	next_mode = 2;
	enum_count = 0;
	stop_at = 0;
	KTEST_EXPECT_EQ(t, efivar_init(enum_cb, &stop_at, false, false, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, enum_count, 0);
	teardown();
}

// The write that must not wait: a held lock is -EBUSY at once, a full store -ENOSPC, a back-end
// without a space check -ENOSYS.
static void set_safe(struct ktest *t)
{
	efi_char16_t name[8];
	u8 d[2] = { 1, 2 };

	to16(name, "Crash");
	KTEST_ASSERT(t, setup(t, &fake_ops));
	efivar_entry_iter_begin();
	fw_calls = 0;
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(name, guid_a, 7, false, 2, d), -EBUSY);
	efivar_entry_iter_end();
	KTEST_EXPECT_EQ(t, fw_calls, 0);
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(name, guid_a, 7, false, 2, d), 0);
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(name, guid_a, 7, true, 2, d), 0);
	KTEST_EXPECT(t, lookup(name, &guid_a) != nullptr);
	space_status = EFI_INVALID_PARAMETER;
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(name, guid_a, 7, true, 2, d), -ENOSPC);
	teardown();
	KTEST_ASSERT(t, setup(t, &fake_ops_noquery));
	KTEST_EXPECT_EQ(t, efivar_entry_set_safe(name, guid_a, 7, true, 2, d), -ENOSYS);
	teardown();
}

static void registration(struct ktest *t)
{
	struct efivars other;
	struct ktest_log log;
	struct kobject *kobj = (struct kobject *)&other;

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, efivars_unregister(&test_efivars), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efivars not registered"), 1);
	KTEST_EXPECT(t, efivars_kobject() == nullptr);
	KTEST_EXPECT_EQ(t, efivars_register(&test_efivars, &fake_ops, kobj), 0);
	KTEST_EXPECT(t, efivars_kobject() == kobj);
	KTEST_EXPECT_EQ(t, efivars_unregister(&other), -EINVAL);
	KTEST_EXPECT(t, efivars_kobject() == kobj);
	KTEST_EXPECT_EQ(t, efivars_unregister(&test_efivars), 0);
	KTEST_EXPECT(t, efivars_kobject() == nullptr);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efivars not registered"), 0);
}

KTEST_SUITE(efivars, KTEST_CASE(validate_well_known), KTEST_CASE(status_to_errno),
	    KTEST_CASE(set_get_size), KTEST_CASE(entry_operations), KTEST_CASE(iterate),
	    KTEST_CASE(enumerate), KTEST_CASE(set_safe), KTEST_CASE(registration));
