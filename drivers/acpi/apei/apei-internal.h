// The action-table interpreter shared by the error-record store and the error sources, and the
// tables they read.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/acpi.h>
#include <acpi/apei.h>

struct dentry;

// One action-table entry, as the firmware lays it out.
struct acpi_whea_header {
	u8 action;
	u8 instruction;
	u8 flags;
	u8 reserved;
	struct acpi_generic_address register_region;
	u64 value;
	u64 mask;
} __attribute__((packed));
static_assert(sizeof(struct acpi_whea_header) == 32);

#define APEI_EXEC_PRESERVE_REGISTER 0x01

struct apei_exec_context;
typedef int (*apei_exec_ins_func_t)(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

#define APEI_EXEC_INS_ACCESS_REGISTER 0x0001

struct apei_exec_ins_type {
	u32 flags;
	apei_exec_ins_func_t run;
};

struct apei_exec_context {
	u32 ip;
	u64 value;
	u64 var1;
	u64 var2;
	u64 src_base;
	u64 dst_base;
	struct apei_exec_ins_type *ins_table;
	u32 instructions;
	struct acpi_whea_header *action_table;
	u32 entries;
};

// Runs of one action that jump back more often than this are firmware that loops for ever.
#define APEI_EXEC_MAX_JUMPS 10000

extern "C" {
void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table,
			u32 instructions, struct acpi_whea_header *action_table, u32 entries);

static inline void apei_exec_ctx_set_input(struct apei_exec_context *ctx, u64 input)
{
	ctx->value = input;
}

static inline u64 apei_exec_ctx_get_output(struct apei_exec_context *ctx)
{
	return ctx->value;
}

int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional);

static inline int apei_exec_run(struct apei_exec_context *ctx, u8 action)
{
	return __apei_exec_run(ctx, action, false);
}

static inline int apei_exec_run_optional(struct apei_exec_context *ctx, u8 action)
{
	return __apei_exec_run(ctx, action, true);
}

int apei_map_generic_address(struct acpi_generic_address *reg);
void apei_unmap_generic_address(struct acpi_generic_address *reg);
int apei_read(u64 *val, struct acpi_generic_address *reg);
int apei_write(u64 val, struct acpi_generic_address *reg);

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val);
int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val);
int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_noop(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_pre_map_gars(struct apei_exec_context *ctx);
int apei_exec_post_unmap_gars(struct apei_exec_context *ctx);

struct apei_resources {
	struct list_head iomem;
	struct list_head ioport;
};

static inline void apei_resources_init(struct apei_resources *resources)
{
	INIT_LIST_HEAD(&resources->iomem);
	INIT_LIST_HEAD(&resources->ioport);
}

void apei_resources_fini(struct apei_resources *resources);
int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size,
		       bool iomem);
int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2);
int apei_resources_request(struct apei_resources *resources, const char *desc);
void apei_resources_release(struct apei_resources *resources);
int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources);


int apei_osc_setup(void);
// One "GHES" device for each enabled generic source of the table; none when one fails.
int hest_ghes_devices_add(void);

// The error-record store's table and record window, for suites that drive the store with a
// table of their own: each call swaps these with the store's.
struct erst_test_state {
	void *table;
	u64 base;
	u64 size;
	void *vaddr;
	u32 attr;
	int disable;
};
void erst_swap_for_test(struct erst_test_state *s);
int erst_check_table(struct acpi_table_header *hdr);
struct pstore_info;
// The store's persistent-store back end, for suites that read through it.
struct pstore_info *erst_pstore_info_for_test(void);
// Registers the store's back end for its present window (erst_init's step).
int erst_pstore_register(void);
struct dentry *apei_get_debugfs_dir(void);
}
