// LPAT tables read from firmware objects and the conversions both ways, with the shapes that are
// no table and the values outside it.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <acpi/acpi_lpat.h>
#include "../../platform/acpica/aml_kit.h"

AML_TEST_TABLE(lpat);

static struct acpi_lpat_conversion_table *table_of(const char *path)
{
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) != AE_OK)
		return NULL;
	return acpi_lpat_get_conversion_table(h);
}

static void conversions_follow_the_table(struct ktest *t)
{
	static const struct {
		const char *path;
		bool to_temp;
		int in, out;
	} cases[] = {
		// Falling raw column: (-40, 3000), (0, 2000), (40, 1000).
		{ "\\LPT.FALL", true, 2500, -20 },
		{ "\\LPT.FALL", true, 3000, -40 },
		{ "\\LPT.FALL", true, 1000, 40 },
		{ "\\LPT.FALL", true, 1250, 30 },
		{ "\\LPT.FALL", true, 3500, -ENOENT },
		{ "\\LPT.FALL", true, 999, -ENOENT },
		{ "\\LPT.FALL", false, -20, 2500 },
		{ "\\LPT.FALL", false, 10, 1750 },
		{ "\\LPT.FALL", false, 41, -ENOENT },
		// Truncated toward zero: 39.96 degrees above -40.
		{ "\\LPT.FALL", true, 2001, -1 },
		// Rising, its first segment flat in raw: a value on it answers the segment's own
		// temperature instead of dividing by its zero width; past it the next one holds.
		{ "\\LPT.RISE", true, 200, 0 },
		{ "\\LPT.RISE", true, 300, 15 },
		{ "\\LPT.RISE", true, 450, 25 },
		{ "\\LPT.RISE", true, 233, 11 },
		{ "\\LPT.RISE", false, 15, 300 },
		{ "\\LPT.RISE", false, 25, 450 },
		{ "\\LPT.RISE", false, -1, -ENOENT },
		// Flat in temperature at 5 degrees: the same for the other direction.
		{ "\\LPT.FLAT", false, 5, 100 },
		{ "\\LPT.FLAT", false, 7, 340 },
	};
	struct acpi_lpat_conversion_table *fall, *rise, *flat;

	KTEST_ASSERT(t, aml_kit_load(t, aml_lpat));
	fall = table_of("\\LPT.FALL");
	rise = table_of("\\LPT.RISE");
	flat = table_of("\\LPT.FLAT");
	KTEST_ASSERT(t, fall && rise && flat);
	KTEST_EXPECT_EQ(t, fall->lpat_count, 3);
	KTEST_EXPECT_EQ(t, rise->lpat_count, 4);
	KTEST_EXPECT_EQ(t, fall->lpat[0].temp, -40);
	for (const auto &c : cases) {
		struct acpi_lpat_conversion_table *tab =
			c.path[6] == 'A' ? fall : c.path[6] == 'I' ? rise : flat;
		int got = c.to_temp ? acpi_lpat_raw_to_temp(tab, c.in) : acpi_lpat_temp_to_raw(tab, c.in);

		KTEST_EXPECT_MSG(t, got == c.out, "%s %s %d: %d, not %d", c.path,
				 c.to_temp ? "raw" : "temp", c.in, got, c.out);
	}
	acpi_lpat_free_conversion_table(fall);
	acpi_lpat_free_conversion_table(rise);
	acpi_lpat_free_conversion_table(flat);
	acpi_lpat_free_conversion_table(NULL);
	aml_kit_unload(t, "\\LPT");
}

static void shapes_that_are_no_table(struct ktest *t)
{
	static const char *const paths[] = { "\\LPT.TWO", "\\LPT.FIVE", "\\LPT.STR", "\\LPT.NONE" };

	KTEST_ASSERT(t, aml_kit_load(t, aml_lpat));
	for (const char *path : paths) {
		struct acpi_lpat_conversion_table *tab = table_of(path);

		KTEST_EXPECT_MSG(t, !tab, "%s gave a table", path);
		acpi_lpat_free_conversion_table(tab);
	}
	aml_kit_unload(t, "\\LPT");
}

KTEST_SUITE(acpi_lpat, KTEST_CASE(conversions_follow_the_table), KTEST_CASE(shapes_that_are_no_table));
