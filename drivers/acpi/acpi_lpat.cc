// LPAT tables: the firmware's (temperature, raw value) pairs, read once and interpolated
// between neighbouring pairs.
#include <acpi/acpi_lpat.h>
#include <acpi/acpixf.h>
#include <norvo/errno.h>
#include <norvo/slab.h>

// The interpolation between (x0, y0) and (x1, y1) at x, truncated toward zero. The product is
// taken in 64 bits so that wide tables cannot overflow it; a segment without width (two equal
// neighbours, which firmware should not give) answers its own value instead of dividing by zero.
static int lpat_interpolate(int x, int x0, int x1, int y0, int y1)
{
	if (x1 == x0)
		return y0;
	return y0 + (int)((s64)(x - x0) * (y1 - y0) / (x1 - x0));
}

int acpi_lpat_raw_to_temp(struct acpi_lpat_conversion_table *table, int raw)
{
	const struct acpi_lpat *p = table->lpat;

	// The raw column may rise or fall with the temperature.
	for (int i = 0; i < table->lpat_count - 1; i++) {
		if ((raw >= p[i].raw && raw <= p[i + 1].raw) || (raw <= p[i].raw && raw >= p[i + 1].raw))
			return lpat_interpolate(raw, p[i].raw, p[i + 1].raw, p[i].temp, p[i + 1].temp);
	}
	return -ENOENT;
}

int acpi_lpat_temp_to_raw(struct acpi_lpat_conversion_table *table, int temp)
{
	const struct acpi_lpat *p = table->lpat;

	for (int i = 0; i < table->lpat_count - 1; i++) {
		if (temp >= p[i].temp && temp <= p[i + 1].temp)
			return lpat_interpolate(temp, p[i].temp, p[i + 1].temp, p[i].raw, p[i + 1].raw);
	}
	return -ENOENT;
}

struct acpi_lpat_conversion_table *acpi_lpat_get_conversion_table(acpi_handle handle)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	struct acpi_lpat_conversion_table *table = NULL;
	union acpi_object *obj;
	int *flat = NULL;

	if (ACPI_FAILURE(acpi_evaluate_object(handle, "LPAT", NULL, &buffer)))
		return NULL;
	obj = (union acpi_object *)buffer.pointer;
	if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count % 2 ||
	    obj->package.count < 4)
		goto out;
	flat = (int *)kcalloc(obj->package.count, sizeof(int), GFP_KERNEL);
	if (!flat)
		goto out;
	for (u32 i = 0; i < obj->package.count; i++) {
		const union acpi_object *e = &obj->package.elements[i];

		if (e->type != ACPI_TYPE_INTEGER)
			goto out;
		flat[i] = (int)(u32)e->integer.value;
	}
	table = (struct acpi_lpat_conversion_table *)kzalloc(sizeof(*table), GFP_KERNEL);
	if (!table)
		goto out;
	table->lpat = (struct acpi_lpat *)flat;
	table->lpat_count = (int)(obj->package.count / 2);
	flat = NULL;
out:
	kfree(flat);
	kfree(buffer.pointer);
	return table;
}

void acpi_lpat_free_conversion_table(struct acpi_lpat_conversion_table *table)
{
	if (!table)
		return;
	kfree(table->lpat);
	kfree(table);
}
