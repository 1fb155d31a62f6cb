// The namespace interface (handles, names, types, walks, attached data, device information and
// _OSI), and tables and methods that firmware got wrong: each fails with its status and a
// firmware-bug line, and leaves nothing behind.
#include "aml_kit.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ktest_log.h>

// Drives the namespace calls against AML tables and compares each status, name and value with a
// fixed expectation. A table declared as ns is used as aml_ns: a case loads it with aml_kit_load,
// works through handles and paths, and takes it out with aml_kit_unload, so that the next case can
// load the same names again. The walks report through a walk_log handed over as the context
// pointer. The second suite splits faults by when they show: the bad_ tables must fail while
// loading and go straight to acpi_load_table, whereas badm loads and its methods fail when run.
// Both restart the log for each case, so a line counts for one case only.
AML_TEST_TABLE(ns);
AML_TEST_TABLE(badm);
AML_TEST_TABLE(bad_opcode);
AML_TEST_TABLE(bad_truncated_device);
AML_TEST_TABLE(bad_truncated_package);
AML_TEST_TABLE(bad_duplicate_name);
AML_TEST_TABLE(bad_unknown_scope);
AML_TEST_TABLE(bad_cut_string);
AML_TEST_TABLE(bad_checksum);
AML_TEST_TABLE(bad_length);

// Looks up absolute paths first, then paths relative to a handle, then lets two AML methods
// resolve names themselves. The three have different rules, above all on whether a single name is
// searched for in the enclosing scopes.
static void handles_names_and_types(struct ktest *t)
{
	// Short names are padded to four characters with underscores, so \_SB.NS0 and \_SB_.NS0_ find
	// the same object and full is the padded form. AVAL is an alias: its row expects VAL_, the
	// name of the target, not the name that was asked for. A segment of more than four characters
	// is simply not found, while a relative path without a handle is a parameter error.
	static const struct {
		acpi_handle (*base)(void);
		const char *path;
		acpi_status status;
		const char *full; // the full path of what it finds
		acpi_object_type type;
	} cases[] = {
		{ NULL, "\\_SB.NS0", AE_OK, "\\_SB_.NS0_", ACPI_TYPE_DEVICE },
		{ NULL, "\\_SB_.NS0_.KID2.VAL", AE_OK, "\\_SB_.NS0_.KID2.VAL_", ACPI_TYPE_INTEGER },
		{ NULL, "\\_SB.NS0.KID2.AVAL", AE_OK, "\\_SB_.NS0_.KID2.VAL_", ACPI_TYPE_INTEGER },
		{ NULL, "\\_PR.CPU9", AE_OK, "\\_PR_.CPU9", ACPI_TYPE_PROCESSOR },
		{ NULL, "\\_TZ.TZ0", AE_OK, "\\_TZ_.TZ0_", ACPI_TYPE_THERMAL },
		{ NULL, "\\_SB.PWR0", AE_OK, "\\_SB_.PWR0", ACPI_TYPE_POWER },
		{ NULL, "\\_SB.NS0.KID1.GKID", AE_OK, "\\_SB_.NS0_.KID1.GKID", ACPI_TYPE_DEVICE },
		{ NULL, "\\_SB.NS0.NONE", AE_NOT_FOUND, NULL, 0 },
		{ NULL, "\\_SB.TOOLONG", AE_NOT_FOUND, NULL, 0 },
		{ NULL, "_SB", AE_BAD_PARAMETER, NULL, 0 }, // relative without a handle
		{ NULL, "\\", AE_OK, "\\", ACPI_TYPE_ANY },
	};
	acpi_handle h, parent, ns0, kid2;
	struct acpi_buffer b;

	if (!aml_kit_load(t, aml_ns))
		return;
	for (const auto &c : cases) {
		acpi_status s = acpi_get_handle(NULL, c.path, &h);
		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.path, acpi_format_exception(s));
		// A status other than AE_OK (zero) leaves no handle to name, so the expected failures end
		// here.
		if (s)
			continue;
		// With ACPI_ALLOCATE_BUFFER the call allocates the result and this code owns it, which is
		// why b is set up afresh on each round and freed after the comparison.
		b = { ACPI_ALLOCATE_BUFFER, NULL };
		KTEST_EXPECT(t, acpi_get_name(h, ACPI_FULL_PATHNAME, &b) == AE_OK);
		KTEST_EXPECT_MSG(t, b.pointer && !strcmp((char *)b.pointer, c.full), "%s: named %s",
				 c.path, b.pointer ? (char *)b.pointer : "(none)");
		kfree(b.pointer);
		acpi_object_type type;
		KTEST_EXPECT(t, acpi_get_type(h, &type) == AE_OK && type == c.type);
	}
	// Relative to a handle: a child by name, the parent prefix, a path of several names.
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NS0", &ns0) == AE_OK);
	// kid2 is the starting point for the checks that follow; from it ^KID1 climbs to NS0 and comes
	// down to the sibling, whose parent must be the same handle as ns0.
	KTEST_EXPECT(t, acpi_get_handle(ns0, "KID2", &kid2) == AE_OK);
	KTEST_EXPECT(t, acpi_get_handle(kid2, "^KID1", &h) == AE_OK &&
			       acpi_get_parent(h, &parent) == AE_OK && parent == ns0);
	KTEST_EXPECT(t, acpi_get_handle(ns0, "KID1.GKID", &h) == AE_OK);
	// From outside, a single name is no search: _UID is NS0's, not KID2's.
	KTEST_EXPECT_EQ(t, acpi_get_handle(kid2, "_UID", &h), AE_NOT_FOUND);
	// A handle alone is not enough: without a path the call is refused and does not hand the same
	// handle back.
	KTEST_EXPECT_EQ(t, acpi_get_handle(kid2, NULL, &h), AE_BAD_PARAMETER);
	// Four characters and the terminating zero, the exact size of a single name.
	char name[5];
	b = { sizeof(name), name };
	KTEST_EXPECT(t, acpi_get_name(kid2, ACPI_SINGLE_NAME, &b) == AE_OK && !strcmp(name, "KID2"));
	// Three bytes cannot take the five that are needed, so the call must report overflow and not
	// cut the name short.
	b = { 3, name };
	KTEST_EXPECT_EQ(t, acpi_get_name(kid2, ACPI_SINGLE_NAME, &b), AE_BUFFER_OVERFLOW);
	// The root is the one object without a parent, and that has its own status, distinct from a
	// bad handle.
	KTEST_EXPECT_EQ(t, acpi_get_parent(ACPI_ROOT_OBJECT, &h), AE_NULL_ENTRY);
	acpi_object_type type;
	// b is a buffer on the stack, not a namespace object: a handle is checked for being one before
	// its type is read.
	KTEST_EXPECT_EQ(t, acpi_get_type((acpi_handle)&b, &type), AE_BAD_PARAMETER);
	// Inside AML ^ climbs from the method's scope and a single name searches upwards.
	union acpi_object *o;
	KTEST_EXPECT(t, aml_kit_eval("\\_SB.NS0.KID2.UP", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 7);
	kfree(o);
	KTEST_EXPECT(t, aml_kit_eval("\\_SB.NS0.KID2.SRCH", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 7);
	kfree(o);
	// The path names the device, but the table also defined names elsewhere, such as \_PR.CPU9,
	// and the next check requires those to be gone as well.
	aml_kit_unload(t, "\\_SB.NS0");
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\_PR.CPU9", &h), AE_NOT_FOUND);
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\_SB", &h), AE_OK); // predefined scopes stay
}

// What a walk saw, in order. A new walk needs a zeroed log, since n is both the count and the next
// free slot.
struct walk_log {
	int n;
	char names[8][5];
	// What walk_one returns on reaching KID1, so that one callback serves for going on, skipping a
	// subtree and stopping. Zeroed, it is AE_OK and the walk goes on.
	acpi_status on_kid1;
};

// Logs the object's name and then steers the walk by its return value. A failed name lookup
// returns AE_ERROR, which the callers would see as the walk's status instead of the AE_OK they
// expect.
static acpi_status walk_one(acpi_handle h, u32, void *ctx, void **)
{
	struct walk_log *w = (struct walk_log *)ctx;
	char name[5];
	struct acpi_buffer b = { sizeof(name), name };

	if (acpi_get_name(h, ACPI_SINGLE_NAME, &b))
		return AE_ERROR;
	// Names beyond the eighth are dropped and n stays at 8. The five bytes include the terminating
	// zero, so the entries can be used as strings.
	if (w->n < 8)
		memcpy(w->names[w->n++], name, 5);
	return strcmp(name, "KID1") ? AE_OK : w->on_kid1;
}

// Shows which devices a walk visits, in what order, and how the callback's status changes that.
// The starting device is not reported: no expected order contains NS0_.
static void walks_and_device_search(struct ktest *t)
{
	static const struct {
		acpi_status on_kid1;
		const char *order;
	} cases[] = {
		{ AE_OK, "KID1GKIDKID2" },       // parents before children
		{ AE_CTRL_DEPTH, "KID1KID2" },  // skips the subtree
		{ AE_CTRL_TERMINATE, "KID1" },  // ends the walk
	};
	acpi_handle ns0;

	if (!aml_kit_load(t, aml_ns))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NS0", &ns0) == AE_OK);
	for (const auto &c : cases) {
		struct walk_log w = {};
		// Eight names of four characters and a terminating zero take 33 bytes, so the strcat loop
		// stays inside the 41.
		char order[41] = "";
		w.on_kid1 = c.on_kid1;
		// AE_OK is expected in the three cases: AE_CTRL_DEPTH and AE_CTRL_TERMINATE are
		// instructions to the walk and must not come out as its result.
		KTEST_EXPECT_EQ(t, acpi_walk_namespace(ACPI_TYPE_DEVICE, ns0, ACPI_UINT32_MAX,
						       walk_one, NULL, &w, NULL),
				AE_OK);
		for (int i = 0; i < w.n; i++)
			strcat(order, w.names[i]);
		KTEST_EXPECT_MSG(t, !strcmp(order, c.order), "walk with %s: %s",
				 acpi_format_exception(c.on_kid1), order);
	}
	// A depth of 1 stops at the children.
	struct walk_log w = {};
	KTEST_EXPECT_EQ(t, acpi_walk_namespace(ACPI_TYPE_DEVICE, ns0, 1, walk_one, NULL, &w, NULL),
			AE_OK);
	// KID1 and KID2. GKID lies one level further down, below KID1, and would make it three.
	KTEST_EXPECT_EQ(t, w.n, 2);
	// By identifier: KID1 is absent, so its child is not looked at either.
	w = {};
	KTEST_EXPECT_EQ(t, acpi_get_devices("NRV0003", walk_one, &w, NULL), AE_OK);
	KTEST_EXPECT(t, w.n == 1 && !strcmp(w.names[0], "KID2"));
	// The log is cleared between searches, otherwise the names of the last one would still count.
	w = {};
	KTEST_EXPECT_EQ(t, acpi_get_devices("PNP0A08", walk_one, &w, NULL), AE_OK); // by _CID
	KTEST_EXPECT(t, w.n == 1 && !strcmp(w.names[0], "NS0_"));
	aml_kit_unload(t, "\\_SB.NS0");
}

// Reads the summary of a device that has its identification objects and of one that lacks most of
// them, then evaluates objects directly to check how types are enforced. Each info block is
// allocated by the call and freed here before the pointer is used again.
static void object_information(struct ktest *t)
{
	struct acpi_device_info *info;
	acpi_handle h;

	if (!aml_kit_load(t, aml_ns))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NS0", &h) == AE_OK);
	KTEST_ASSERT(t, acpi_get_object_info(h, &info) == AE_OK);
	KTEST_EXPECT_EQ(t, info->type, ACPI_TYPE_DEVICE);
	// The name is four bytes without a terminating zero, hence memcmp over 4 and no string
	// comparison.
	KTEST_EXPECT(t, !memcmp(&info->name, "NS0_", 4));
	// The mask picks the five flags this case is about, so other flags may be set without failing
	// it.
	KTEST_EXPECT_EQ(t, info->valid & (ACPI_VALID_HID | ACPI_VALID_UID | ACPI_VALID_CID |
					   ACPI_VALID_ADR | ACPI_VALID_STA),
			ACPI_VALID_HID | ACPI_VALID_UID | ACPI_VALID_CID | ACPI_VALID_ADR |
				ACPI_VALID_STA);
	KTEST_EXPECT_STREQ(t, info->hardware_id.string, "PNP0A03");
	// The length counts the terminating zero: seven characters and one more.
	KTEST_EXPECT_EQ(t, info->hardware_id.length, 8);
	// The unique identifier is given as text, although _UID itself is an integer, as the typed
	// evaluations below show.
	KTEST_EXPECT_STREQ(t, info->unique_id.string, "7");
	KTEST_EXPECT_EQ(t, info->compatible_id_list.count, 2);
	// The entries are looked at only if the count is right, so that a short list fails the check
	// above and is not read past its end.
	if (info->compatible_id_list.count == 2) {
		KTEST_EXPECT_STREQ(t, info->compatible_id_list.ids[0].string, "PNP0A08");
		KTEST_EXPECT_STREQ(t, info->compatible_id_list.ids[1].string, "NRV0002");
	}
	KTEST_EXPECT_EQ(t, info->address, 0x10002);
	KTEST_EXPECT_EQ(t, info->current_status, 0x0f);
	kfree(info);
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NS0.KID1", &h) == AE_OK);
	KTEST_ASSERT(t, acpi_get_object_info(h, &info) == AE_OK);
	// KID1 reports status 0, not present. This is the state that makes acpi_get_devices pass over
	// it and its child.
	KTEST_EXPECT_EQ(t, info->current_status, 0);
	// Objects the device does not have must leave their flags clear, since the flag is how a
	// caller tells an absent _ADR from an address of 0.
	KTEST_EXPECT_EQ(t, info->valid & (ACPI_VALID_UID | ACPI_VALID_CID | ACPI_VALID_ADR), 0);
	kfree(info);
	// A processor evaluates to its declaration.
	union acpi_object *o;
	KTEST_EXPECT(t, aml_kit_eval("\\_PR.CPU9", NULL, 0, &o) == AE_OK && o &&
			       o->type == ACPI_TYPE_PROCESSOR && o->processor.proc_id == 9 &&
			       o->processor.pblk_address == 0x610 && o->processor.pblk_length == 6);
	kfree(o);
	// A device has no value of its own, so evaluating one is a type error.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\_SB.NS0", NULL, 0, &o), AE_TYPE);
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	// _UID is an integer. Asking for a string must fail and leave nothing for the caller to free:
	// the buffer went in with the allocate marker as its length and has to come back with length 0
	// and no pointer.
	KTEST_EXPECT_EQ(t, acpi_evaluate_object_typed(NULL, "\\_SB.NS0._UID", NULL, &b,
						      ACPI_TYPE_STRING),
			AE_TYPE);
	KTEST_EXPECT(t, b.pointer == NULL && b.length == 0);
	b = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_EXPECT_EQ(t, acpi_evaluate_object_typed(NULL, "\\_SB.NS0._UID", NULL, &b,
						      ACPI_TYPE_INTEGER),
			AE_OK);
	kfree(b.pointer);
	aml_kit_unload(t, "\\_SB.NS0");
}

// Two handlers that do nothing. Attached data is filed under the handler's address, so what
// matters is that these are two different functions.
static void free_data(acpi_handle, void *) {}
static void other_data(acpi_handle, void *) {}
// Set by data_callback to the number it was shown, which tells that it ran and on which data.
static int seen_in_callback;
static void data_callback(void *data) { seen_in_callback = *(int *)data; }

static void attached_data(struct ktest *t)
{
	// Static, because b is still attached when this function unloads the table: the address must
	// stay valid until the object is gone.
	static int a = 1, b = 2;
	acpi_handle h;
	void *d;

	if (!aml_kit_load(t, aml_ns))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NS0", &h) == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_get_data(h, free_data, &d), AE_NOT_FOUND);
	// The key is the pair of object and handler: a second attach under free_data is refused, the
	// same data under other_data is accepted, and each lookup gives back the pointer stored under
	// its own handler.
	KTEST_EXPECT_EQ(t, acpi_attach_data(h, free_data, &a), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_attach_data(h, free_data, &b), AE_ALREADY_EXISTS);
	KTEST_EXPECT_EQ(t, acpi_attach_data(h, other_data, &b), AE_OK); // one per tag function
	KTEST_EXPECT(t, acpi_get_data(h, free_data, &d) == AE_OK && d == &a);
	// By the time the call returns, the callback has been given the data: it read b, so
	// seen_in_callback is 2.
	KTEST_EXPECT(t, acpi_get_data_full(h, other_data, &d, data_callback) == AE_OK && d == &b &&
			       seen_in_callback == 2);
	// Detaching removes one entry only. Doing it twice reports that nothing is there, and the
	// entry under other_data remains.
	KTEST_EXPECT_EQ(t, acpi_detach_data(h, free_data), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_detach_data(h, free_data), AE_NOT_EXIST);
	KTEST_EXPECT(t, acpi_get_data(h, other_data, &d) == AE_OK && d == &b);
	aml_kit_unload(t, "\\_SB.NS0");
}

// Asks \_OSI for interface strings before and after installing some. No table is loaded, as the
// method comes with the subsystem. The list of strings is shared by the whole system, so what is
// added here has to be taken out again.
static void osi_interfaces(struct ktest *t)
{
	static const struct {
		const char *name;
		bool supported;
	} before[] = {
		{ "Windows 2009", true }, { "Windows 2015", true }, { "3.0 Thermal Model", true },
		{ "Module Device", false }, { "Norvo test", false }, { "Linux", false },
	};
	union acpi_object arg = {}, *r;
	// args points at arg, so changing arg between calls changes what the next call passes.
	struct acpi_object_list args = { 1, &arg };
	struct acpi_buffer b;

	acpi_initialize_subsystem();
	// Start-up may have added the feature string already: the case starts without it and
	// leaves it as it found it.
	bool module_device = acpi_remove_interface("Module Device") == AE_OK;
	arg.string.type = ACPI_TYPE_STRING;
	for (const auto &c : before) {
		arg.string.pointer = (char *)c.name;
		// The length leaves out the terminating zero.
		arg.string.length = strlen(c.name);
		b = { ACPI_ALLOCATE_BUFFER, NULL };
		// An assertion and not an expectation, because the result is read through the pointer
		// right after.
		KTEST_ASSERT(t, acpi_evaluate_object(NULL, "\\_OSI", &args, &b) == AE_OK);
		r = (union acpi_object *)b.pointer;
		// Supported is all 64 bits set, not 1; unsupported is 0.
		KTEST_EXPECT_MSG(t, r->integer.value == (c.supported ? ~0ull : 0), "_OSI(%s): %llx",
				 c.name, (unsigned long long)r->integer.value);
		kfree(r);
	}
	KTEST_EXPECT_EQ(t, acpi_install_interface("Norvo test"), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_interface("Norvo test"), AE_ALREADY_EXISTS);
	// Succeeds only because the string was removed at the start; otherwise it would be
	// AE_ALREADY_EXISTS.
	KTEST_EXPECT_EQ(t, acpi_install_interface("Module Device"), AE_OK);
	static const char *const added[] = { "Norvo test", "Module Device" };
	for (const char *name : added) {
		arg.string.pointer = (char *)name;
		arg.string.length = strlen(name);
		b = { ACPI_ALLOCATE_BUFFER, NULL };
		KTEST_ASSERT(t, acpi_evaluate_object(NULL, "\\_OSI", &args, &b) == AE_OK);
		KTEST_EXPECT_MSG(t, ((union acpi_object *)b.pointer)->integer.value == ~0ull,
				 "_OSI(%s) after install", name);
		kfree(b.pointer);
	}
	KTEST_EXPECT_EQ(t, acpi_remove_interface("Norvo test"), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_remove_interface("Norvo test"), AE_NOT_EXIST);
	KTEST_EXPECT_EQ(t, acpi_remove_interface("Module Device"), AE_OK);
	if (module_device)
		acpi_install_interface("Module Device");
	// A non-string argument is the caller's error.
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 1;
	b = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_EXPECT_EQ(t, acpi_evaluate_object(NULL, "\\_OSI", &args, &b), AE_TYPE);
}

static void status_names(struct ktest *t)
{
	// The last four codes have no name, each for a different reason: an unnamed number in the
	// lowest class, number 0 of the 0x1000 class, a class above the control codes, and a value
	// above 16 bits. The last would pass for AE_OK if only its low 16 bits were looked at.
	static const struct {
		acpi_status s;
		const char *name;
	} cases[] = {
		{ AE_OK, "AE_OK" }, { AE_NOT_FOUND, "AE_NOT_FOUND" }, { AE_IO_ERROR, "AE_IO_ERROR" },
		{ AE_BAD_ADDRESS, "AE_BAD_ADDRESS" }, { AE_BAD_CHECKSUM, "AE_BAD_CHECKSUM" },
		{ AE_INVALID_TABLE_LENGTH, "AE_INVALID_TABLE_LENGTH" },
		{ AE_AML_BAD_OPCODE, "AE_AML_BAD_OPCODE" },
		{ AE_AML_INFINITE_LOOP, "AE_AML_INFINITE_LOOP" },
		{ AE_CTRL_DEPTH, "AE_CTRL_DEPTH" }, { AE_CTRL_PARSE_PENDING, "AE_CTRL_PARSE_PENDING" },
		{ 0x001F, "UNKNOWN_STATUS_CODE" }, { 0x1000, "UNKNOWN_STATUS_CODE" },
		{ 0x5001, "UNKNOWN_STATUS_CODE" }, { 0x10000, "UNKNOWN_STATUS_CODE" },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, !strcmp(acpi_format_exception(c.s), c.name), "0x%x: %s", c.s,
				 acpi_format_exception(c.s));
}

KTEST_SUITE(aml_namespace, KTEST_CASE(handles_names_and_types), KTEST_CASE(walks_and_device_search),
	    KTEST_CASE(object_information), KTEST_CASE(attached_data), KTEST_CASE(osi_interfaces),
	    KTEST_CASE(status_names));

// Loads each broken table and requires that the failure undoes what had been defined up to the
// fault. Nothing is unloaded here, because a refused table must leave nothing to unload.
static void malformed_tables_fail_whole(struct ktest *t)
{
	static const struct {
		const u8 *table;
		const char *probe; // a name the table defines before its fault
		acpi_status status;
		// Whether the failure is put down to the firmware in the log. The wrong length is the one
		// case that must not be.
		bool firmware_bug;
	} cases[] = {
		{ aml_bad_opcode, "\\BAD1.X", AE_AML_BAD_OPCODE, true },
		{ aml_bad_truncated_device, "\\BAD2", AE_AML_PACKAGE_LIMIT, true },
		{ aml_bad_truncated_package, "\\BAD3.X", AE_AML_PACKAGE_LIMIT, true },
		{ aml_bad_duplicate_name, "\\BAD5.DUP", AE_ALREADY_EXISTS, true },
		{ aml_bad_unknown_scope, "\\NOPE", AE_NOT_FOUND, true },
		{ aml_bad_cut_string, "\\BAD6", AE_AML_STRING_LIMIT, true },
		{ aml_bad_checksum, "\\BSUM", AE_BAD_CHECKSUM, true },
		{ aml_bad_length, "\\SHRT", AE_INVALID_TABLE_LENGTH, false },
	};
	struct ktest_log log;
	acpi_handle h;

	// The tables are passed to acpi_load_table directly, so the subsystem has to be started here
	// first.
	acpi_initialize_subsystem();
	for (const auto &c : cases) {
		ktest_log_start(&log);
		acpi_status s = acpi_load_table((const struct acpi_table_header *)c.table);
		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.probe, acpi_format_exception(s));
		// The lookup must fail after each refusal, including where the load had got as far as
		// creating the name.
		KTEST_EXPECT_MSG(t, acpi_get_handle(NULL, c.probe, &h) == AE_NOT_FOUND,
				 "%s stayed", c.probe);
		// Compared as two truths, so an unexpected firmware-bug line fails the case just as a
		// missing one does.
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "[Firmware Bug]") > 0) == c.firmware_bug,
				 "%s: firmware bug line", c.probe);
	}
}

// Runs methods that go wrong in different ways and checks the status and what is logged. The table
// stays loaded throughout, so each method also shows that the interpreter still works after the
// failure before it.
static void malformed_methods_fail_cleanly(struct ktest *t)
{
	static const struct {
		const char *path;
		acpi_status status;
	} cases[] = {
		{ "\\BM.LOOP", AE_AML_INFINITE_LOOP },
		{ "\\BM.BOP", AE_AML_BAD_OPCODE },
		{ "\\BM.TRP", AE_AML_PACKAGE_LIMIT },
		{ "\\BM.IDX", AE_AML_PACKAGE_LIMIT },
		{ "\\BM.UNK", AE_NOT_FOUND },
		{ "\\BM.DEEP", AE_AML_METHOD_LIMIT },
		{ "\\BM.NSTP", AE_AML_PACKAGE_LIMIT },
		{ "\\BM.STAL", AE_AML_OPERAND_VALUE },
		{ "\\BM.NOWH", AE_AML_NO_WHILE },
		{ "\\BM.LOAD", AE_SUPPORT },
	};
	struct ktest_log log;
	union acpi_object *o;

	if (!aml_kit_load(t, aml_badm))
		return;
	for (const auto &c : cases) {
		ktest_log_start(&log);
		acpi_status s = aml_kit_eval(c.path, NULL, 0, &o);
		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.path, acpi_format_exception(s));
		static const char *const wants[] = { "ACPI Error: [Firmware Bug]: ",
						     "ACPI Error: Method parse/execution failed [\\BM__." };
		int counts[2];
		ktest_log_counts(&log, wants, counts, 2);
		// There may be several firmware-bug lines but just one failure line for the method. A
		// status passed up through nested calls, as when the method limit is hit, must not be
		// reported once per level.
		KTEST_EXPECT_MSG(t, counts[0] >= 1 && counts[1] == 1,
				 "%s: %d firmware-bug and %d failure lines", c.path, counts[0],
				 counts[1]);
	}
	// An endless Sleep is cut short, and said so.
	ktest_log_start(&log);
	// Unlike the methods above, this one succeeds: the sleep is shortened and the method runs on
	// to its end.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\BM.SLP", NULL, 0, &o), AE_OK);
	kfree(o);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Bug]: Sleep cut to the longest allowed"), 1);
	aml_kit_unload(t, "\\BM");
}

KTEST_SUITE(aml_malformed, KTEST_CASE(malformed_tables_fail_whole),
	    KTEST_CASE(malformed_methods_fail_cleanly));
