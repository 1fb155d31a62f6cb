// Which APIC a processor object stands for, and which logical CPU that is: a processor's own _MAT
// entry when it has one, else the MADT's entries; and the same for IO-APICs at a GSI base.
//
// Every entry comes from firmware: one is read only when it holds the whole structure of its
// type and lies inside what the firmware handed over, and a walk stops at an entry whose length
// would not move it forward.
#include <acpi/processor.h>
#include <norvo/cpumask.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <asm/apic.h>

// The entry's declared length covers its structure and fits in the room left.
static bool madt_entry_holds(const struct acpi_subtable_header *e, u32 room, u32 size)
{
	return room >= sizeof(*e) && e->length >= size && e->length <= room;
}

int acpi_madt_entry_phys_id(const struct acpi_subtable_header *e, u32 room,
			    int device_declaration, u32 acpi_id)
{
	switch (e->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		const struct acpi_madt_local_apic *l = (const struct acpi_madt_local_apic *)e;

		// An 8-bit processor id can only name a Processor object.
		if (device_declaration || !madt_entry_holds(e, room, sizeof(*l)))
			return -1;
		if ((l->lapic_flags & ACPI_MADT_ENABLED) && l->processor_id == acpi_id)
			return l->id;
		return -1;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		const struct acpi_madt_local_sapic *s = (const struct acpi_madt_local_sapic *)e;

		// The uid field exists only from a length of 16 bytes; a device is named by it.
		if (!madt_entry_holds(e, room, offsetof(struct acpi_madt_local_sapic, uid)) ||
		    !(s->lapic_flags & ACPI_MADT_ENABLED))
			return -1;
		if (device_declaration) {
			if (e->length < sizeof(*s) || s->uid != acpi_id)
				return -1;
		} else if (s->processor_id != acpi_id) {
			return -1;
		}
		return (s->id << 8) | s->eid;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		const struct acpi_madt_local_x2apic *x = (const struct acpi_madt_local_x2apic *)e;

		if (!device_declaration || !madt_entry_holds(e, room, sizeof(*x)))
			return -1;
		if ((x->lapic_flags & ACPI_MADT_ENABLED) && x->uid == acpi_id)
			return (int)x->local_apic_id;
		return -1;
	}
	case ACPI_MADT_TYPE_GENERIC_INTERRUPT: {
		const struct acpi_madt_generic_interrupt *g =
			(const struct acpi_madt_generic_interrupt *)e;

		if (!device_declaration || !madt_entry_holds(e, room, sizeof(*g)))
			return -1;
		if ((g->flags & ACPI_MADT_ENABLED) && g->uid == acpi_id)
			return (int)g->arm_mpidr;
		return -1;
	}
	}
	return -1;
}

// Calls fn on each entry after the fixed header until one answers something other than -1.
template <typename F>
static int madt_walk(const struct acpi_table_header *madt, F fn)
{
	u32 off = sizeof(struct acpi_table_madt);

	if (!madt || madt->length < off)
		return -1;
	while (off + sizeof(struct acpi_subtable_header) <= madt->length) {
		const struct acpi_subtable_header *e =
			(const struct acpi_subtable_header *)((const u8 *)madt + off);
		int id;

		if (e->length < sizeof(*e))
			break;
		id = fn(e, madt->length - off);
		if (id != -1)
			return id;
		off += e->length;
	}
	return -1;
}

int acpi_madt_phys_id(const struct acpi_table_header *madt, int device_declaration, u32 acpi_id)
{
	return madt_walk(madt, [&](const struct acpi_subtable_header *e, u32 room) {
		return acpi_madt_entry_phys_id(e, room, device_declaration, acpi_id);
	});
}

int acpi_madt_entry_ioapic_id(const struct acpi_subtable_header *e, u32 room, u32 gsi_base,
			      u64 *phys_addr)
{
	const struct acpi_madt_io_apic *io = (const struct acpi_madt_io_apic *)e;

	if (e->type != ACPI_MADT_TYPE_IO_APIC || !madt_entry_holds(e, room, sizeof(*io)) ||
	    io->global_irq_base != gsi_base)
		return -1;
	*phys_addr = io->address;
	return io->id;
}

int acpi_madt_ioapic_id(const struct acpi_table_header *madt, u32 gsi_base, u64 *phys_addr)
{
	return madt_walk(madt, [&](const struct acpi_subtable_header *e, u32 room) {
		return acpi_madt_entry_ioapic_id(e, room, gsi_base, phys_addr);
	});
}

// ---- the machine's tables -----------------------------------------------------------------------

// The MADT does not change after start-up: it is looked up once and kept.
static struct acpi_table_header *madt;
static bool madt_read;

static const struct acpi_table_header *acpi_processor_madt(void)
{
	if (!READ_ONCE(madt_read)) {
		struct acpi_table_header *t = NULL;

		if (ACPI_FAILURE(acpi_get_table("APIC", 0, &t)))
			t = NULL;
		madt = t;
		WRITE_ONCE(madt_read, true);
	}
	return madt;
}

// The handle's _MAT as one entry handed to fn; -1 without one or when fn finds nothing.
template <typename F>
static int mat_lookup(acpi_handle handle, F fn)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *o;
	int id = -1;

	if (!handle || ACPI_FAILURE(acpi_evaluate_object(handle, "_MAT", NULL, &b)))
		return -1;
	o = (const union acpi_object *)b.pointer;
	if (o && o->type == ACPI_TYPE_BUFFER && o->buffer.length >= 2)
		id = fn((const struct acpi_subtable_header *)o->buffer.pointer, o->buffer.length);
	kfree(b.pointer);
	return id;
}

int acpi_get_phys_id(acpi_handle handle, int device_declaration, u32 acpi_id)
{
	int id = mat_lookup(handle, [&](const struct acpi_subtable_header *e, u32 room) {
		return acpi_madt_entry_phys_id(e, room, device_declaration, acpi_id);
	});

	if (id == -1)
		id = acpi_madt_phys_id(acpi_processor_madt(), device_declaration, acpi_id);
	return id;
}

int acpi_map_cpuid_in(int phys_id, u32 acpi_id, const int *apic_ids, int nr_ids)
{
	if (phys_id == -1) {
		// Firmware that lists no APICs at all on a uniprocessor: the processor with id 0 is
		// the one running, the others are not there.
		if (nr_ids <= 1 && acpi_id == 0)
			return 0;
		return -1;
	}
	for (int i = 0; i < nr_ids; i++)
		if (apic_ids[i] == phys_id)
			return i;
	return -1;
}

int acpi_map_cpuid(int phys_id, u32 acpi_id)
{
	int cpu;

	if (phys_id == -1)
		return acpi_map_cpuid_in(phys_id, acpi_id, NULL, nr_cpu_ids);
	for_each_possible_cpu(cpu)
		if (per_cpu(x86_cpu_to_apicid, cpu) == phys_id)
			return cpu;
	return -1;
}

int acpi_get_cpuid(acpi_handle handle, int device_declaration, u32 acpi_id)
{
	return acpi_map_cpuid(acpi_get_phys_id(handle, device_declaration, acpi_id), acpi_id);
}

int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr)
{
	int id = mat_lookup(handle, [&](const struct acpi_subtable_header *e, u32 room) {
		return acpi_madt_entry_ioapic_id(e, room, gsi_base, phys_addr);
	});

	if (id == -1)
		id = acpi_madt_ioapic_id(acpi_processor_madt(), gsi_base, phys_addr);
	return id;
}
