// The executor on small tables: arithmetic at both integer widths, conversions, string and
// buffer operators, packages, and method calls with their arguments, locals and limits.
#include "aml_kit.h"
#include <norvo/slab.h>
#include <norvo/string.h>

AML_TEST_TABLE(arith);
AML_TEST_TABLE(arith32);
AML_TEST_TABLE(conv);
AML_TEST_TABLE(strbuf);
AML_TEST_TABLE(pkg);
AML_TEST_TABLE(calls);

#define INT(p, v) { p, 0, 0, AE_OK, ACPI_TYPE_INTEGER, v, NULL, 0 }
#define INT1(p, a, v) { p, 1, a, AE_OK, ACPI_TYPE_INTEGER, v, NULL, 0 }
#define STR(p, s) { p, 0, 0, AE_OK, ACPI_TYPE_STRING, 0, s, sizeof(s) - 1 }
#define BUF(p, b) { p, 0, 0, AE_OK, ACPI_TYPE_BUFFER, 0, b, sizeof(b) - 1 }
#define FAILS(p, s) { p, 0, 0, s, 0, 0, NULL, 0 }
#define FAILS1(p, a, s) { p, 1, a, s, 0, 0, NULL, 0 }

static const u64 ONES = ~0ull;

static void integer_operators(struct ktest *t)
{
	static const struct aml_case cases[] = {
		INT("\\AT.ADD1", 0x100000000ull),   // 64 bits wide: no wrap at 32
		INT("\\AT.SUB1", ONES),
		INT("\\AT.MUL1", 0x1000000000ull),
		INT("\\AT.DIV1", 0x0e02),           // quotient 14, remainder 2
		INT("\\AT.MOD1", 2),
		INT("\\AT.SHL1", 0),                // a shift by the width clears
		INT("\\AT.SHR1", 1),
		INT("\\AT.BITS", 0xf10f),
		INT("\\AT.NAND", 0xfffffffffffffff0ull),
		INT("\\AT.NOR1", ONES),
		INT("\\AT.NOT1", 0xffffffffffffff00ull),
		INT("\\AT.FSLB", 32),
		INT("\\AT.FSRB", 17),
		INT("\\AT.FSL0", 0),
		INT("\\AT.BCD1", 0x1234),
		INT("\\AT.BCD2", 5678),
		INT("\\AT.INC1", 6),
		INT("\\AT.TGT1", 25),               // results stored to Locals and names
		INT("\\AT.NV", 25),
		INT("\\AT.LEQ1", ONES),
		INT("\\AT.LNE1", 0),
		INT("\\AT.LLE1", ONES),
		INT("\\AT.LGE1", 0),
		INT("\\AT.LGT1", ONES),
		INT("\\AT.LAN1", 0),
		INT("\\AT.LOR1", ONES),
		INT("\\AT.LNT1", ONES),
		INT1("\\AT.DIV0", 4, 0),
		FAILS1("\\AT.DIV0", 0, AE_AML_DIVIDE_BY_ZERO),
		FAILS1("\\AT.MOD0", 0, AE_AML_DIVIDE_BY_ZERO),
	};

	aml_kit_run(t, aml_arith, cases, ARRAY_SIZE(cases), "\\AT");
}

// A revision-1 table computes in 32 bits, Ones included, and compares _OSI's answer with it.
static void revision_one_is_32_bits(struct ktest *t)
{
	static const struct aml_case cases[] = {
		INT("\\A32.ADD1", 0),
		INT("\\A32.ONES", 0xffffffffull),
		INT("\\A32.SUB1", 0xffffffffull),
		INT("\\A32.OSI", 0xffffffffull),
	};

	aml_kit_run(t, aml_arith32, cases, ARRAY_SIZE(cases), "\\A32");
}

KTEST_SUITE(aml_arith, KTEST_CASE(integer_operators), KTEST_CASE(revision_one_is_32_bits));

static void explicit_and_implicit_conversions(struct ktest *t)
{
	static const struct aml_case cases[] = {
		STR("\\CV.HX1", "000000000000001A"),
		STR("\\CV.HX2", "0x01,0xAB"),
		STR("\\CV.DC1", "123"),
		STR("\\CV.DC2", "1,2"),
		INT("\\CV.TI1", 31),
		INT("\\CV.TI2", 123),
		INT("\\CV.TI3", 0x201),
		FAILS("\\CV.TIO", AE_AML_NUMERIC_OVERFLOW),
		BUF("\\CV.TB1", "\x02\x01\x00\x00\x00\x00\x00\x00"),
		STR("\\CV.TS1", "ab"),
		INT("\\CV.IMP1", 0x11),           // a string operand of Add reads as hexadecimal
		STR("\\CV.IMP2", "0000000000000041"), // a string name keeps its type
		BUF("\\CV.IMP3", "abcd"),         // a buffer name keeps its length
		STR("\\CV.IMP4", "0A FF"),
		STR("\\CV.CAT1", "ab0000000000000001"),
		BUF("\\CV.CAT2", "\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0"),
		BUF("\\CV.CAT3", "\x01\x02\x03"),
		INT("\\CV.SEQ", ONES),
		INT("\\CV.SLT", ONES),
		INT("\\CV.SLN", ONES),
	};

	aml_kit_run(t, aml_conv, cases, ARRAY_SIZE(cases), "\\CV");
}

KTEST_SUITE(aml_conv, KTEST_CASE(explicit_and_implicit_conversions));

static void string_and_buffer_operators(struct ktest *t)
{
	static const struct aml_case cases[] = {
		STR("\\SB1.MID1", "ell"),
		STR("\\SB1.MID2", "lo"),
		BUF("\\SB1.MID3", ""),
		INT("\\SB1.SZ1", 5),
		INT("\\SB1.SZ2", 8),
		INT("\\SB1.IDX1", 0x5a),
		INT("\\SB1.CDW", 0x33),
		INT("\\SB1.CBF", 0x78),
		INT("\\SB1.CRD", 0x3344),         // the field sees what CDW wrote
		BUF("\\SB1.BUF", "\x78\x00\x5a\x00\x44\x33\x22\x11"),
		BUF("\\SB1.CRT", "\x47\x01\x60\x00\x60\x00\x01\x01\x22\x10\x00\x79\x00"),
		FAILS("\\SB1.IDX2", AE_AML_BUFFER_LIMIT),
		FAILS("\\SB1.CFP", AE_AML_BUFFER_LIMIT), // a dword at byte 6 of 8
		STR("\\SB1.SIDX", "aZc"),
	};

	aml_kit_run(t, aml_strbuf, cases, ARRAY_SIZE(cases), "\\SB1");
}

KTEST_SUITE(aml_strbuf, KTEST_CASE(string_and_buffer_operators));

#define STR1(p, a, s) { p, 1, a, AE_OK, ACPI_TYPE_STRING, 0, s, sizeof(s) - 1 }

static void package_operators(struct ktest *t)
{
	static const struct aml_case cases[] = {
		INT1("\\PK.GET", 0, 1),
		STR1("\\PK.GET", 1, "two"),
		INT("\\PK.CPY", 1),       // a Store copies: the copy's change stays in the copy
		INT("\\PK.SET", 9),       // an Index into the named package changes it
		INT1("\\PK.GET", 0, 9),
		INT("\\PK.CNT", 5),
		INT("\\PK.NST", 4),
		INT1("\\PK.VAR", 6, 6),
		FAILS("\\PK.UNI", AE_AML_UNINITIALIZED_ELEMENT),
		INT("\\PK.MAT", 2),
		INT("\\PK.MAT2", ONES),
		INT("\\PK.OBT", ACPI_TYPE_PACKAGE),
		INT("\\PK.OBD", ACPI_TYPE_DEVICE),
		FAILS1("\\PK.GET", 5, AE_AML_PACKAGE_LIMIT),
	};

	aml_kit_run(t, aml_pkg, cases, ARRAY_SIZE(cases), "\\PK");
}

// A package result comes out flat: nested packages, strings and buffers inside the one
// allocation, and the name of a device as a reference to its node.
static void package_result_layout(struct ktest *t)
{
	union acpi_object *o, *e;
	acpi_handle dev;

	if (!aml_kit_load(t, aml_pkg))
		return;
	KTEST_ASSERT(t, aml_kit_eval("\\PK.RET", NULL, 0, &o) == AE_OK && o);
	KTEST_EXPECT_EQ(t, o->type, ACPI_TYPE_PACKAGE);
	KTEST_EXPECT_EQ(t, o->package.count, 5);
	if (o->type == ACPI_TYPE_PACKAGE && o->package.count == 5) {
		e = o->package.elements;
		KTEST_EXPECT_EQ(t, e[0].integer.value, 1);
		KTEST_EXPECT_EQ(t, e[1].type, ACPI_TYPE_STRING);
		KTEST_EXPECT_STREQ(t, e[1].string.pointer, "two");
		KTEST_EXPECT_EQ(t, e[2].type, ACPI_TYPE_PACKAGE);
		KTEST_EXPECT_EQ(t, e[2].package.count, 2);
		KTEST_EXPECT_EQ(t, e[2].package.elements[1].integer.value, 4);
		KTEST_EXPECT_EQ(t, e[3].type, ACPI_TYPE_BUFFER);
		KTEST_EXPECT_EQ(t, e[3].buffer.length, 1);
		KTEST_EXPECT_EQ(t, e[3].buffer.pointer[0], 5);
		KTEST_EXPECT_EQ(t, e[4].type, ACPI_TYPE_LOCAL_REFERENCE);
		KTEST_EXPECT(t, acpi_get_handle(NULL, "\\PK.DEV1", &dev) == AE_OK &&
				       e[4].reference.handle == dev);
		KTEST_EXPECT_EQ(t, e[4].reference.actual_type, ACPI_TYPE_DEVICE);
		// Everything lies inside the one block the caller frees.
		const u8 *lo = (const u8 *)o, *hi = lo + ksize(o);
		KTEST_EXPECT(t, (const u8 *)e[1].string.pointer > lo &&
			     (const u8 *)e[1].string.pointer < hi);
		KTEST_EXPECT(t, e[3].buffer.pointer > lo && e[3].buffer.pointer < hi);
	}
	kfree(o);
	aml_kit_unload(t, "\\PK");
}

KTEST_SUITE(aml_package, KTEST_CASE(package_operators), KTEST_CASE(package_result_layout));

static void calls_locals_and_arguments(struct ktest *t)
{
	u64 args[3] = { 2, 3, 4 };
	union acpi_object *o;
	acpi_handle h;
	static const struct aml_case cases[] = {
		INT1("\\MC.FACT", 5, 120),       // recursion five deep
		INT("\\MC.LOOP", 25),            // While with Continue and Break
		INT("\\MC.TMPN", 6),
		INT("\\MC.TMPN", 6),             // its temporary name went with the first call
		FAILS("\\MC.UNL", AE_AML_UNINITIALIZED_LOCAL),
		INT("\\MC.SRCH", 0x42),          // a single name is searched for upwards
		INT1("\\MC.ELSE", 1, 1),
		INT1("\\MC.ELSE", 0, 2),
		INT("\\MC.NEST", 9),
		INT1("\\MC.ARGW", 3, 8),         // an Arg holding a value is a local copy
		INT("\\MC.REFC", 11),            // an Arg holding a reference writes through
		INT("\\MC.STMT", 3),
		INT("\\MC.CREF", 0x42),          // CondRefOf of a name there: true, and its reference
		INT("\\MC.CRNO", 0),             // of a name not there: false, and no error
		FAILS1("\\MC.DEEP", 0, AE_AML_METHOD_LIMIT),
	};

	if (!aml_kit_load(t, aml_calls))
		return;
	KTEST_EXPECT(t, aml_kit_eval("\\MC.ADD3", args, 3, &o) == AE_OK && o &&
			       o->integer.value == 20);
	kfree(o);
	aml_kit_check(t, cases, ARRAY_SIZE(cases));
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\MC.TMPN.TV", &h), AE_NOT_FOUND);
	// Missing arguments are uninitialised; too many are refused.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\MC.ADD3", args, 1, &o), AE_AML_UNINITIALIZED_ARG);
	aml_kit_unload(t, "\\MC");
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\TOPV", &h), AE_NOT_FOUND);
}

KTEST_SUITE(aml_calls, KTEST_CASE(calls_locals_and_arguments));
