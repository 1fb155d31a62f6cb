// What the MP configuration table told the kernel: whether there is one, where the local APICs
// are, the processors found, the IO-APIC interrupt sources and the buses; and the 256-bit sets of
// physical APIC IDs. All set during single-threaded boot and read afterwards.
#pragma once
#include <norvo/types.h>
#include <norvo/bitmap.h>
#include <asm/mpspec_def.h>
#include <asm/apicdef.h>
#include <asm/x86_init.h>

#define MAX_MP_BUSSES 256
// The most interrupt sources the kernel keeps (one entry is always free).
#define MAX_IRQ_SOURCES 256

struct physid_mask {
	unsigned long mask[BITS_TO_LONGS(MAX_LOCAL_APIC)];
};
typedef struct physid_mask physid_mask_t;

#define physid_set(physid, map) __set_bit((long)(physid), (map).mask)
#define physid_clear(physid, map) __clear_bit((long)(physid), (map).mask)
#define physid_isset(physid, map) test_bit((long)(physid), (map).mask)
#define physids_clear(map) bitmap_zero((map).mask, MAX_LOCAL_APIC)
#define physids_empty(map) bitmap_empty((map).mask, MAX_LOCAL_APIC)
#define physids_or(dst, src1, src2) bitmap_or((dst).mask, (src1).mask, (src2).mask, MAX_LOCAL_APIC)

static inline unsigned long physids_coerce(physid_mask_t *map)
{
	return map->mask[0];
}

static inline void physids_promote(unsigned long physids, physid_mask_t *map)
{
	physids_clear(*map);
	map->mask[0] = physids;
}

static inline void physid_set_mask_of_physid(int physid, physid_mask_t *map)
{
	physids_clear(*map);
	physid_set(physid, *map);
}

#define PHYSID_MASK_NONE {}

extern "C" {
extern int smp_found_config;
extern int mpc_default_type;
extern unsigned long mp_lapic_addr;
extern int pic_mode;
extern int apic_version[MAX_LOCAL_APIC];
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
extern unsigned int max_physical_apicid;
extern unsigned int boot_cpu_physical_apicid;
extern physid_mask_t phys_cpu_present_map;
extern u8 boot_cpu_apic_version;

extern int mp_irq_entries;
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
extern int mp_bus_id_to_type[MAX_MP_BUSSES];

extern int enable_update_mptable;
// Room below 1 MB for a rewritten MP table, when "alloc_mptable" asked for one.
void early_reserve_e820_mpc_new(void);
// Writes the level, active-low PCI sources into a copy of the table: matching records are
// replaced, then the rest fill spare records or, within `room` bytes (0: none), follow the last.
void mptable_replace_intsrc(struct mpc_table *mpc, const struct mpc_intsrc *srcs, int nr,
			    unsigned long room);
extern bool acpi_lapic;
extern bool acpi_ioapic;

void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *str);
int generic_processor_info(int apicid, int version);
void mp_save_irq(struct mpc_intsrc *m);
// Which CPUs can ever exist, from the processors the tables listed; sets nr_cpu_ids.
void prefill_possible_map(void);
}

static inline void find_smp_config(void)
{
	x86_init.mpparse.find_smp_config();
}

static inline void get_smp_config(void)
{
	x86_init.mpparse.get_smp_config(0);
}

static inline void early_get_smp_config(void)
{
	x86_init.mpparse.get_smp_config(1);
}
