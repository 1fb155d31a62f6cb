// The kernel's export tables as the module loader sees them: sorted by name for its binary
// search, each CRC table parallel to its export table, and the entries naming the right
// addresses.
#include <norvo/ktest.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/panic.h>
#include <norvo/moduleparam.h>

extern "C" const unsigned long __stop___kcrctab[], __stop___kcrctab_unused[];

static const struct kernel_symbol *export_test_find(const char *name)
{
	const struct kernel_symbol *lo = __start___ksymtab, *hi = __stop___ksymtab;

	while (lo < hi) {
		const struct kernel_symbol *mid = lo + (hi - lo) / 2;
		int c = strcmp(name, mid->name);

		if (c == 0)
			return mid;
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return NULL;
}

static void export_table_is_strictly_sorted_by_name(struct ktest *t)
{
	KTEST_ASSERT(t, __stop___ksymtab - __start___ksymtab > 1);
	for (const struct kernel_symbol *s = __start___ksymtab + 1; s < __stop___ksymtab; s++)
		KTEST_EXPECT_MSG(t, strcmp(s[-1].name, s->name) < 0, "%s before %s", s[-1].name,
				 s->name);
}

static void crc_tables_are_parallel(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, __stop___kcrctab - __start___kcrctab, __stop___ksymtab - __start___ksymtab);
	KTEST_EXPECT_EQ(t, __stop___kcrctab_unused - __start___kcrctab_unused,
			__stop___ksymtab_unused - __start___ksymtab_unused);
	KTEST_EXPECT_EQ(t, __stop___ksymtab_unused - __start___ksymtab_unused, 0);
}

// A placeholder CRC (all zero, or one value for every symbol) would let any module through.
static void crcs_differ_between_symbols(struct ktest *t)
{
	int n = __stop___kcrctab - __start___kcrctab;

	for (int i = 0; i < n; i++)
		for (int j = i + 1; j < n; j++)
			KTEST_EXPECT_MSG(t, __start___kcrctab[i] != __start___kcrctab[j], "%s and %s",
					 __start___ksymtab[i].name, __start___ksymtab[j].name);
}

static const struct {
	const char *name;
	unsigned long value;
} export_test_expected[] = {
	{ "printk", (unsigned long)&printk },
	{ "__kmalloc", (unsigned long)&__kmalloc },
	{ "kfree", (unsigned long)&kfree },
	{ "param_ops_int", (unsigned long)&param_ops_int },
	{ "param_ops_charp", (unsigned long)&param_ops_charp },
	{ "__stack_chk_fail", (unsigned long)&__stack_chk_fail },
};

static void exports_name_their_symbols(struct ktest *t)
{
	for (const auto &e : export_test_expected) {
		const struct kernel_symbol *s = export_test_find(e.name);

		KTEST_EXPECT_MSG(t, s, "%s not exported", e.name);
		if (s)
			KTEST_EXPECT_EQ(t, s->value, e.value);
	}
	// Static helpers and unexported functions stay out of reach of modules.
	KTEST_EXPECT(t, !export_test_find("kmalloc"));
	KTEST_EXPECT(t, !export_test_find("vprintk_default"));
}

KTEST_SUITE(export, KTEST_CASE(export_table_is_strictly_sorted_by_name),
	    KTEST_CASE(crc_tables_are_parallel), KTEST_CASE(crcs_differ_between_symbols),
	    KTEST_CASE(exports_name_their_symbols));
