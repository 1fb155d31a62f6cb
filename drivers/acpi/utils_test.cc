// The evaluation helpers against a small table of firmware answers: typed results and their
// refusals, reference lists with their limit, _DSM masks, every kind of _OSC answer, the _STA
// default, the packing of packages into records and the UUID text form.
#include "../../platform/acpica/aml_kit.h"
#include <norvo/acpi.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ioport.h>
#include <norvo/kmsg_dump.h>
#include <norvo/errno.h>

AML_TEST_TABLE(bus);

static void integers_and_references(struct ktest *t)
{
	static const struct {
		const char *path;
		acpi_status status;
		u64 value;
	} ints[] = {
		{ "\\BT.INT1", AE_OK, 0x1234 },
		{ "\\BT.STR1", AE_BAD_DATA, 0 },
		{ "\\BT.NONE", AE_NOT_FOUND, 0 },
	};
	static const struct {
		const char *path;
		acpi_status status;
		u32 count;
	} refs[] = {
		{ "\\BT.REF2", AE_OK, 2 },
		{ "\\BT.RF11", AE_NO_MEMORY, 0 },
		{ "\\BT.RFIN", AE_BAD_DATA, 0 },
		{ "\\BT.EMPT", AE_BAD_DATA, 0 },
		{ "\\BT.RINT", AE_BAD_DATA, 0 },
	};
	struct acpi_handle_list list;
	acpi_handle r1, r2;
	u64 v;

	if (!aml_kit_load(t, aml_bus))
		return;
	for (const auto &c : ints) {
		v = 0;
		KTEST_EXPECT_MSG(t, acpi_evaluate_integer(NULL, c.path, NULL, &v) == c.status, "%s",
				 c.path);
		KTEST_EXPECT_MSG(t, v == c.value, "%s gave 0x%llx", c.path, (unsigned long long)v);
	}
	KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.INT1", NULL, NULL), AE_BAD_PARAMETER);

	for (const auto &c : refs) {
		list.count = 99;
		KTEST_EXPECT_MSG(t, acpi_evaluate_reference(NULL, c.path, NULL, &list) == c.status,
				 "%s", c.path);
		KTEST_EXPECT_MSG(t, list.count == c.count, "%s: count %u", c.path, list.count);
	}
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\BT.R1", &r1) && !acpi_get_handle(NULL, "\\BT.R2", &r2));
	KTEST_EXPECT(t, !acpi_evaluate_reference(NULL, "\\BT.REF2", NULL, &list) &&
				list.handles[0] == r1 && list.handles[1] == r2);
	KTEST_EXPECT_EQ(t, acpi_evaluate_reference(NULL, "\\BT.REF2", NULL, NULL), AE_BAD_PARAMETER);

	KTEST_EXPECT(t, acpi_has_method(r1, "X"));
	KTEST_EXPECT(t, !acpi_has_method(r1, "_EJ0"));
	// No _EJ0 is reported and returned; a _LCK that exists is run.
	KTEST_EXPECT_EQ(t, acpi_evaluate_ej0(r1), AE_NOT_FOUND);
	acpi_handle lck;
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\BT.LCK0", &lck));
	KTEST_EXPECT_EQ(t, acpi_evaluate_lck(lck, 1), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_evaluate_lck(r1, 0), AE_NOT_FOUND);
	aml_kit_unload(t, "\\BT");
}

static void status_and_dsm(struct ktest *t)
{
	static const u8 uuid[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
	static const struct {
		const char *path;
		u64 funcs;
		bool supported;
	} dsm[] = {
		{ "\\BT.DSMI", 0x4, true },  { "\\BT.DSMI", 0x2, false }, { "\\BT.DSMI", 0x5, true },
		{ "\\BT.DSMI", 0x0, false }, { "\\BT.DSMB", 0xc, true },  { "\\BT.DSMB", 0x2, false },
		// A mask without bit 0 means nothing is supported.
		{ "\\BT.DSMZ", 0x4, false }, { "\\BT.R1", 0x1, false },
	};
	static const struct {
		const char *path;
		u64 sta;
	} sta[] = { { "\\BT.NOST", 0x0F }, { "\\BT.ST0B", 0x0B } };
	acpi_handle h;

	if (!aml_kit_load(t, aml_bus))
		return;
	for (const auto &c : sta) {
		u64 v = 0;
		KTEST_ASSERT(t, !acpi_get_handle(NULL, c.path, &h));
		KTEST_EXPECT_EQ(t, acpi_bus_get_status_handle(h, &v), AE_OK);
		KTEST_EXPECT_MSG(t, v == c.sta, "%s: _STA 0x%llx", c.path, (unsigned long long)v);
	}
	for (const auto &c : dsm) {
		KTEST_ASSERT(t, !acpi_get_handle(NULL, c.path, &h));
		KTEST_EXPECT_MSG(t, acpi_check_dsm(h, uuid, 1, c.funcs) == c.supported,
				 "%s funcs 0x%llx", c.path, (unsigned long long)c.funcs);
	}
	// No _DSM at all: no object, no warning.
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\BT.R1", &h));
	KTEST_EXPECT(t, acpi_evaluate_dsm(h, uuid, 1, 0, NULL) == NULL);
	aml_kit_unload(t, "\\BT");
}

static void osc_answers(struct ktest *t)
{
	static const struct {
		const char *path;
		u32 query;
		acpi_status status;
	} cases[] = {
		{ "\\BT.OSC0", 1, AE_OK },      // only the query bit comes back
		{ "\\BT.OSC0", 0, AE_OK },
		{ "\\BT.OSCM", 1, AE_OK },      // masked capabilities answer a query
		{ "\\BT.OSCM", 0, AE_SUPPORT }, // ... but refuse a request
		{ "\\BT.OSCF", 1, AE_ERROR },   // request failed
		{ "\\BT.OSCL", 1, AE_TYPE },    // shorter than the capabilities
		{ "\\BT.R1", 1, AE_NOT_FOUND },
	};
	acpi_handle h;

	if (!aml_kit_load(t, aml_bus))
		return;
	for (const auto &c : cases) {
		u32 cap[2] = { c.query, 0x0F };
		struct acpi_osc_context ctx = {
			.uuid_str = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48",
			.rev = 1,
			.cap = { sizeof(cap), cap },
			.ret = { 123, (void *)1 },
		};
		KTEST_ASSERT(t, !acpi_get_handle(NULL, c.path, &h));
		acpi_status s = acpi_run_osc(h, &ctx);
		KTEST_EXPECT_MSG(t, s == c.status, "%s query %u: %s", c.path, c.query,
				 acpi_format_exception(s));
		if (s == AE_OK) {
			KTEST_EXPECT(t, ctx.ret.length == sizeof(cap) && ctx.ret.pointer &&
						((u32 *)ctx.ret.pointer)[1] == 0x0F);
			kfree(ctx.ret.pointer);
		} else {
			KTEST_EXPECT_MSG(t, !ctx.ret.length && !ctx.ret.pointer, "%s kept a result",
					 c.path);
		}
	}
	// A UUID that is no UUID fails before anything is evaluated.
	u32 cap[2] = { 1, 0 };
	struct acpi_osc_context bad = { "0811B06E-4A27-44F9-8D60-3CBBC22E7B4", 1,
					{ sizeof(cap), cap }, {} };
	KTEST_EXPECT_EQ(t, acpi_run_osc(h, &bad), AE_ERROR);
	KTEST_EXPECT_EQ(t, acpi_run_osc(h, NULL), AE_ERROR);
	aml_kit_unload(t, "\\BT");
}

static void uuid_text(struct ktest *t)
{
	static const u8 want[16] = { 0x6E, 0xB0, 0x11, 0x08, 0x27, 0x4A, 0xF9, 0x44,
				     0x8D, 0x60, 0x3C, 0xBB, 0xC2, 0x2E, 0x7B, 0x48 };
	static const char *const bad[] = {
		"0811B06E-4A27-44F9-8D60-3CBBC22E7B4",   // 35 characters
		"0811B06E-4A27-44F9-8D60-3CBBC22E7B488", // 37
		"0811B06E+4A27-44F9-8D60-3CBBC22E7B48",  // separator
		"0811B06E-4A27-44F9-8D60-3CBBC22E7BG8",  // digit
	};
	u8 uuid[16];

	KTEST_EXPECT_EQ(t, acpi_str_to_uuid("0811B06E-4A27-44F9-8D60-3CBBC22E7B48", uuid), AE_OK);
	KTEST_EXPECT(t, !memcmp(uuid, want, 16));
	for (const char *s : bad)
		KTEST_EXPECT_MSG(t, acpi_str_to_uuid(s, uuid) == AE_BAD_PARAMETER, "%s", s);
}

static void package_records(struct ktest *t)
{
	union acpi_object elems[3] = {}, pkg = {};
	struct acpi_buffer fmt = { 3, (void *)"NS" };
	struct acpi_buffer out = { ACPI_ALLOCATE_BUFFER, NULL };

	elems[0].integer.type = ACPI_TYPE_INTEGER;
	elems[0].integer.value = 1;
	elems[1].string.type = ACPI_TYPE_STRING;
	elems[1].string.length = 2;
	elems[1].string.pointer = (char *)"ab";
	elems[2].integer.type = ACPI_TYPE_INTEGER;
	elems[2].integer.value = 0x0102030405060708ull;
	pkg.package.type = ACPI_TYPE_PACKAGE;
	pkg.package.count = 3;
	pkg.package.elements = elems;

	// Eight bytes of number and a pointer in place, "ab" and its zero in the tail.
	KTEST_ASSERT(t, acpi_extract_package(&pkg, &fmt, &out) == AE_OK);
	KTEST_EXPECT_EQ(t, out.length, 15u);
	u8 *rec = (u8 *)out.pointer;
	KTEST_EXPECT_EQ(t, *(u64 *)rec, 1ull);
	KTEST_EXPECT(t, *(u8 **)(rec + 8) == rec + 12 && !memcmp(rec + 12, "ab", 3));
	kfree(out.pointer);

	// "S" of a number keeps its raw bytes, not decimal text.
	struct acpi_buffer fmt2 = { 4, (void *)"NSS" };
	union acpi_object pkg2 = pkg;
	elems[1] = elems[2];
	elems[2].string.type = ACPI_TYPE_STRING;
	elems[2].string.length = 1;
	elems[2].string.pointer = (char *)"z";
	out = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_ASSERT(t, acpi_extract_package(&pkg2, &fmt2, &out) == AE_OK);
	rec = (u8 *)out.pointer;
	KTEST_EXPECT_EQ(t, out.length, 8u + 4 + 9 + 4 + 2);
	KTEST_EXPECT(t, *(u8 **)(rec + 8) == rec + 16 && *(u64 *)(rec + 16) == 0x0102030405060708ull &&
				rec[24] == 0);
	kfree(out.pointer);
	elems[1].string.type = ACPI_TYPE_STRING;
	elems[1].string.length = 2;
	elems[1].string.pointer = (char *)"ab";

	// A caller's buffer too small learns the size; one too large is refused.
	u8 small[4];
	out = { sizeof(small), small };
	KTEST_EXPECT_EQ(t, acpi_extract_package(&pkg, &fmt, &out), AE_BUFFER_OVERFLOW);
	KTEST_EXPECT_EQ(t, out.length, 15u);
	u8 large[32];
	out = { sizeof(large), large };
	KTEST_EXPECT_EQ(t, acpi_extract_package(&pkg, &fmt, &out), AE_BAD_PARAMETER);

	static const struct {
		const char *format;
		acpi_status status;
	} bad[] = {
		{ "SN", AE_BAD_DATA },   // a string for "N"
		{ "BN", AE_BAD_DATA },   // a number for "B"
		{ "NSNN", AE_BAD_DATA }, // more letters than elements
		{ "", AE_BAD_PARAMETER },
	};
	for (const auto &c : bad) {
		struct acpi_buffer f = { (acpi_size)strlen(c.format) + 1, (void *)c.format };
		out = { ACPI_ALLOCATE_BUFFER, NULL };
		KTEST_EXPECT_MSG(t, acpi_extract_package(&pkg, &f, &out) == c.status, "\"%s\"",
				 c.format);
		KTEST_EXPECT(t, !out.pointer);
	}
	union acpi_object empty = {};
	empty.package.type = ACPI_TYPE_PACKAGE;
	out = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_EXPECT_EQ(t, acpi_extract_package(&empty, &fmt, &out), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_extract_package(&pkg, &fmt, NULL), AE_BAD_PARAMETER);
}

// Ranges the firmware's operation regions cover are refused to native drivers (strict by
// default); neighbouring ranges and other kinds of resource are not.
static void resource_conflicts(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		resource_size_t start, end;
		int result;
	} cases[] = {
		{ RES_FLAG_IO, 0x7704, 0x7705, -EBUSY },
		{ RES_FLAG_IO, 0x76F0, 0x7700, -EBUSY }, // one port in common
		{ RES_FLAG_IO, 0x7708, 0x770F, 0 },
		{ RES_FLAG_IO, 0x76F0, 0x76FF, 0 },
		{ RES_FLAG_MEM, 0xFEB000F0, 0xFEB0010F, -EBUSY },
		{ RES_FLAG_MEM, 0x7700, 0x7707, 0 }, // ports are no memory
		{ RES_FLAG_IRQ, 0x7700, 0x7700, 0 },
	};

	if (!aml_kit_load(t, aml_bus))
		return;
	KTEST_EXPECT(t, acpi_resources_are_enforced());
	for (const auto &c : cases) {
		struct resource r = { c.start, c.end, "acpi-test", c.flags, NULL, NULL, NULL };
		KTEST_EXPECT_MSG(t, acpi_check_resource_conflict(&r) == c.result,
				 "flags 0x%lx [0x%llx-0x%llx]", c.flags, (unsigned long long)c.start,
				 (unsigned long long)c.end);
	}
	KTEST_EXPECT_EQ(t, acpi_check_region(0x7707, 4, "acpi-test"), -EBUSY);
	KTEST_EXPECT_EQ(t, acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_IO, 0x7700, 8, 0), 1u);
	aml_kit_unload(t, "\\BT");
	// With the table gone, so is the conflict.
	KTEST_EXPECT_EQ(t, acpi_check_region(0x7704, 2, "acpi-test"), 0);
}

static int log_lines_with(const char *text)
{
	struct kmsg_dumper r = {};
	char line[256];
	size_t len;
	int n = 0;

	r.active = true;
	kmsg_dump_rewind(&r);
	while (kmsg_dump_get_line(&r, false, line, sizeof(line), &len)) {
		line[len < sizeof(line) ? len : sizeof(line) - 1] = '\0';
		if (strstr(line, text))
			n++;
	}
	return n;
}

static u64 osi(const char *name)
{
	union acpi_object arg = {};
	struct acpi_object_list args = { 1, &arg };
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	u64 v = 0xdead;

	arg.string.type = ACPI_TYPE_STRING;
	arg.string.pointer = (char *)name;
	arg.string.length = strlen(name);
	if (!acpi_evaluate_object(NULL, "\\_OSI", &args, &b) && b.pointer)
		v = ((union acpi_object *)b.pointer)->integer.value;
	kfree(b.pointer);
	return v;
}

// The kernel's _OSI policy as firmware meets it without options: its own name is not claimed,
// and reported once; asking for Darwin takes every Windows string away.
static void osi_policy(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, osi("Norvo"), 0ull);
	KTEST_EXPECT_EQ(t, osi("Norvo"), 0ull);
	KTEST_EXPECT_EQ(t, log_lines_with("[Firmware Bug]: ACPI: BIOS _OSI(Norvo) query ignored"), 1);
	KTEST_EXPECT_EQ(t, osi("Module Device"), ~0ull); // added at start-up
	KTEST_EXPECT_EQ(t, osi("Windows 2009"), ~0ull);
	KTEST_EXPECT_EQ(t, osi("Darwin"), ~0ull);
	KTEST_EXPECT_EQ(t, osi("Windows 2009"), 0ull);
	KTEST_EXPECT_EQ(t, osi("Module Device"), ~0ull); // a feature string stays
	// Back as start-up left it, for the suites after this one.
	KTEST_EXPECT_EQ(t, acpi_update_interfaces(ACPI_ENABLE_ALL_VENDOR_STRINGS), AE_OK);
	KTEST_EXPECT_EQ(t, osi("Windows 2009"), ~0ull);
}

static void physical_location(struct ktest *t)
{
	static const struct {
		const char *path;
		acpi_status status;
	} bad[] = {
		{ "\\BT.PLDS", AE_TYPE }, // shorter than 16 bytes
		{ "\\BT.PLDI", AE_TYPE }, // no buffer in the package
		{ "\\BT.PLDB", AE_TYPE }, // no package
		{ "\\BT.R1", AE_NOT_FOUND },
	};
	struct acpi_pld_info *p = NULL;
	acpi_handle h;

	if (!aml_kit_load(t, aml_bus))
		return;
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\BT.PLD2", &h));
	KTEST_ASSERT(t, acpi_get_physical_device_location(h, &p) == AE_OK && p);
	KTEST_EXPECT(t, p->revision == 2 && p->ignore_color == 1 && p->red == 0x11 &&
				p->green == 0x22 && p->blue == 0x33);
	KTEST_EXPECT(t, p->width == 40 && p->height == 30);
	KTEST_EXPECT(t, p->user_visible == 1 && p->dock == 0 && p->lid == 1 && p->panel == 5 &&
				p->shape == 9 && p->group_token == 0x7f && p->bay == 1);
	KTEST_EXPECT(t, p->ejectable == 1 && p->ospm_eject_required == 0 &&
				p->cabinet_number == 0xab && p->rotation == 6 && p->order == 0x15);
	KTEST_EXPECT(t, p->vertical_offset == 0x1234 && p->horizontal_offset == 0x5678);
	kfree(p);
	for (const auto &c : bad) {
		p = NULL;
		KTEST_ASSERT(t, !acpi_get_handle(NULL, c.path, &h));
		KTEST_EXPECT_MSG(t, acpi_get_physical_device_location(h, &p) == c.status, "%s", c.path);
		KTEST_EXPECT(t, !p);
	}
	aml_kit_unload(t, "\\BT");
}

KTEST_SUITE(acpi_utils, KTEST_CASE(physical_location), KTEST_CASE(osi_policy), KTEST_CASE(resource_conflicts), KTEST_CASE(integers_and_references), KTEST_CASE(status_and_dsm),
	    KTEST_CASE(osc_answers), KTEST_CASE(uuid_text), KTEST_CASE(package_records));
