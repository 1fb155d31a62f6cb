// What the interpreter suites share: the test tables the build assembles (tools/aml_vectors.py),
// loading them, and a table-driven check of method results.
#pragma once
#include <norvo/ktest.h>
#include <acpi/acpixf.h>
#include <acpi/acpiosxf.h>

#define AML_TEST_TABLE(name) extern "C" const u8 aml_##name[], aml_##name##_end[]

// One evaluation and what it must give. `type` 0: only the status is checked.
struct aml_case {
	const char *path;
	u32 nargs;
	u64 arg;
	acpi_status status;
	u32 type;
	u64 value;         // integers
	const char *bytes; // strings and buffers
	u32 len;
};

extern "C" {
// Loads a test table; the case fails (and false is returned) when it does not load.
bool aml_kit_load(struct ktest *t, const u8 *table);
// Unloads the table that defined `path`.
void aml_kit_unload(struct ktest *t, const char *path);
// Evaluates `path` with integer arguments; the result (kfree it) in *out.
acpi_status aml_kit_eval(const char *path, const u64 *args, u32 nargs, union acpi_object **out);
// Runs each case and checks status, type and value.
void aml_kit_check(struct ktest *t, const struct aml_case *cases, size_t n);
// Loads the table, checks the cases and unloads the table again by the name of one of its objects.
void aml_kit_run(struct ktest *t, const u8 *table, const struct aml_case *cases, size_t n,
		 const char *unload_by);
}
