// The interpreter suites' shared helpers (see aml_kit.h).
#include "aml_kit.h"
#include <norvo/slab.h>
#include <norvo/string.h>

// Loads a table, evaluates paths in it through the public ACPI calls and compares the results with
// the expected ones. The cases run in array order on one loaded namespace, so a value stored by
// one case is seen by those after it. Whoever calls aml_kit_eval owns the result and frees it.
bool aml_kit_load(struct ktest *t, const u8 *table)
{
	acpi_status s = acpi_initialize_subsystem();

	if (!s)
		s = acpi_os_initialize1();
	if (!s)
		s = acpi_load_table((const struct acpi_table_header *)table);
	// Offset 16 of a table header is the OEM table ID: eight bytes that need no NUL, hence the
	// %.8s.
	KTEST_EXPECT_MSG(t, s == AE_OK, "table %.8s: %s", ((const char *)table) + 16,
			 acpi_format_exception(s));
	return s == AE_OK;
}

void aml_kit_unload(struct ktest *t, const char *path)
{
	acpi_handle h;
	acpi_status s = acpi_get_handle(NULL, path, &h);

	if (!s)
		s = acpi_unload_parent_table(h);
	KTEST_EXPECT_MSG(t, s == AE_OK, "unload %s: %s", path, acpi_format_exception(s));
	KTEST_EXPECT_MSG(t, acpi_get_handle(NULL, path, &h) == AE_NOT_FOUND, "%s left behind", path);
}

acpi_status aml_kit_eval(const char *path, const u64 *args, u32 nargs, union acpi_object **out)
{
	union acpi_object params[3];
	struct acpi_object_list list = { nargs, params };
	struct acpi_buffer ret = { ACPI_ALLOCATE_BUFFER, NULL };
	acpi_status s;

	for (u32 i = 0; i < nargs && i < 3; i++) {
		params[i].integer.type = ACPI_TYPE_INTEGER;
		params[i].integer.value = args[i];
	}
	s = acpi_evaluate_object(NULL, path, nargs ? &list : NULL, &ret);
	*out = s || !ret.length ? NULL : (union acpi_object *)ret.pointer;
	// A method that returns nothing succeeds with length 0, so *out is NULL here as on failure and
	// only the status tells them apart.
	if (s == AE_OK && !ret.length)
		kfree(ret.pointer);
	return s;
}

void aml_kit_check(struct ktest *t, const struct aml_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const struct aml_case *c = &cases[i];
		union acpi_object *o = NULL;
		// Room for one argument: a case's nargs must be 0 or 1.
		u64 args[1] = { c->arg };
		acpi_status s = aml_kit_eval(c->path, args, c->nargs, &o);

		KTEST_EXPECT_MSG(t, s == c->status, "%s: %s, expected %s", c->path,
				 acpi_format_exception(s), acpi_format_exception(c->status));
		// An expected failure ends here too, as it has no value to compare.
		if (s || !c->type) {
			kfree(o);
			continue;
		}
		if (!o || o->type != c->type) {
			ktest_fail(t, __FILE__, __LINE__, "%s: type %u, expected %u", c->path,
				   o ? o->type : 0, c->type);
			kfree(o);
			continue;
		}
		t->checks++;
		if (c->type == ACPI_TYPE_INTEGER && o->integer.value != c->value)
			ktest_fail(t, __FILE__, __LINE__, "%s: 0x%llx, expected 0x%llx", c->path,
				   (unsigned long long)o->integer.value,
				   (unsigned long long)c->value);
		// The length is compared first, which keeps memcmp in bounds; the last test wants the NUL,
		// at index 3 for "two".
		if (c->type == ACPI_TYPE_STRING &&
		    (o->string.length != c->len || memcmp(o->string.pointer, c->bytes, c->len) ||
		     o->string.pointer[c->len]))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", c->path,
				   o->string.pointer, c->bytes);
		if (c->type == ACPI_TYPE_BUFFER &&
		    (o->buffer.length != c->len || memcmp(o->buffer.pointer, c->bytes, c->len)))
			ktest_fail(t, __FILE__, __LINE__, "%s: buffer of %u bytes differs", c->path,
				   o->buffer.length);
		kfree(o);
	}
}

void aml_kit_run(struct ktest *t, const u8 *table, const struct aml_case *cases, size_t n,
		 const char *unload_by)
{
	if (!aml_kit_load(t, table))
		return;
	aml_kit_check(t, cases, n);
	aml_kit_unload(t, unload_by);
}
