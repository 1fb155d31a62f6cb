// The platform error interfaces' common base: an interpreter for the firmware's action tables
// (small programs of register reads, writes, compares and jumps, one program per action), the
// register access they use, and the claiming of the address ranges a table touches.
//
// Action tables are firmware input: every instruction number, register address and jump is
// checked before it is acted on.
#include "apei-internal.h"
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/acpi_pm.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/debugfs.h>
#include <norvo/export.h>
#include <norvo/kernel.h>

#define APEI_PFX "APEI: "

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table,
			u32 instructions, struct acpi_whea_header *action_table, u32 entries)
{
	ctx->ins_table = ins_table;
	ctx->instructions = instructions;
	ctx->action_table = action_table;
	ctx->entries = entries;
}

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val)
{
	int rc = apei_read(val, &entry->register_region);

	if (rc)
		return rc;
	*val >>= entry->register_region.bit_offset;
	*val &= entry->mask;
	return 0;
}

int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	u64 val = 0;
	int rc = __apei_exec_read_register(entry, &val);

	if (rc)
		return rc;
	ctx->value = val;
	return 0;
}

int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	int rc = apei_exec_read_register(ctx, entry);

	if (rc)
		return rc;
	ctx->value = (ctx->value == entry->value);
	return 0;
}

int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val)
{
	int rc;

	val &= entry->mask;
	val <<= entry->register_region.bit_offset;
	if (entry->flags & APEI_EXEC_PRESERVE_REGISTER) {
		u64 valr = 0;

		rc = apei_read(&valr, &entry->register_region);
		if (rc)
			return rc;
		valr &= ~(entry->mask << entry->register_region.bit_offset);
		val |= valr;
	}
	return apei_write(val, &entry->register_region);
}

int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_write_register(entry, ctx->value);
}

int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	ctx->value = entry->value;
	return apei_exec_write_register(ctx, entry);
}

int apei_exec_noop(struct apei_exec_context *, struct acpi_whea_header *)
{
	return 0;
}

// Interpret the instructions of one action. A jump (an instruction that sets ip itself) may go
// backwards, so the scan restarts from the table's first entry; a firmware loop that never ends
// would hold the CPU for ever, so the number of restarts is bounded.
int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional)
{
	int rc = -ENOENT;
	u32 i, ip;
	u32 restarts = 0;
	struct acpi_whea_header *entry;
	apei_exec_ins_func_t run;

	ctx->ip = 0;
rewind:
	ip = 0;
	for (i = 0; i < ctx->entries; i++) {
		entry = &ctx->action_table[i];
		if (entry->action != action)
			continue;
		if (ip == ctx->ip) {
			if (entry->instruction >= ctx->instructions ||
			    !ctx->ins_table[entry->instruction].run) {
				pr_warn("[Firmware Warn]: " APEI_PFX
					"Invalid action table, unknown instruction type: %d\n",
					entry->instruction);
				return -EINVAL;
			}
			run = ctx->ins_table[entry->instruction].run;
			rc = run(ctx, entry);
			if (rc < 0)
				return rc;
			else if (rc != 1)
				ctx->ip++;
		}
		ip++;
		if (ctx->ip < ip) {
			if (++restarts > APEI_EXEC_MAX_JUMPS) {
				pr_warn("[Firmware Warn]: " APEI_PFX
					"Action %u of the table keeps jumping back, given up\n",
					action);
				return -EIO;
			}
			goto rewind;
		}
	}
	return !optional && rc < 0 ? rc : 0;
}

typedef int (*apei_exec_entry_func_t)(struct apei_exec_context *ctx,
				      struct acpi_whea_header *entry, void *data);

static int apei_exec_for_each_entry(struct apei_exec_context *ctx, apei_exec_entry_func_t func,
				    void *data, int *end)
{
	u8 ins;
	int i, rc;
	struct acpi_whea_header *entry;
	struct apei_exec_ins_type *ins_table = ctx->ins_table;

	for (i = 0; i < (int)ctx->entries; i++) {
		entry = ctx->action_table + i;
		ins = entry->instruction;
		if (end)
			*end = i;
		if (ins >= ctx->instructions || !ins_table[ins].run) {
			pr_warn("[Firmware Warn]: " APEI_PFX
				"Invalid action table, unknown instruction type: %d\n", ins);
			return -EINVAL;
		}
		rc = func(ctx, entry, data);
		if (rc)
			return rc;
	}
	return 0;
}

static int pre_map_gar_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry,
				void *)
{
	if (ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER)
		return apei_map_generic_address(&entry->register_region);
	return 0;
}

static int post_unmap_gar_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry,
				   void *)
{
	if (ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER)
		apei_unmap_generic_address(&entry->register_region);
	return 0;
}

// Map the registers of every entry in advance, so that the error paths find them mapped.
int apei_exec_pre_map_gars(struct apei_exec_context *ctx)
{
	int rc, end;

	rc = apei_exec_for_each_entry(ctx, pre_map_gar_callback, NULL, &end);
	if (rc) {
		struct apei_exec_context ctx_unmap;

		memcpy(&ctx_unmap, ctx, sizeof(*ctx));
		ctx_unmap.entries = (u32)end;
		apei_exec_post_unmap_gars(&ctx_unmap);
	}
	return rc;
}

int apei_exec_post_unmap_gars(struct apei_exec_context *ctx)
{
	return apei_exec_for_each_entry(ctx, post_unmap_gar_callback, NULL, NULL);
}

// ---- address ranges ------------------------------------------------------------------------

struct apei_res {
	struct list_head list;
	unsigned long start;
	unsigned long end;
};

// What all users together have claimed.
static struct apei_resources apei_resources_all = {
	.iomem = LIST_HEAD_INIT(apei_resources_all.iomem),
	.ioport = LIST_HEAD_INIT(apei_resources_all.ioport),
};

static int apei_res_add(struct list_head *res_list, unsigned long start, unsigned long size)
{
	struct apei_res *res, *resn, *res_ins = NULL;
	unsigned long end = start + size;

	if (end <= start)
		return 0;
repeat:
	list_for_each_entry_safe(res, resn, res_list, list) {
		if (res->start > end || res->end < start)
			continue;
		else if (end <= res->end && start >= res->start) {
			kfree(res_ins);
			return 0;
		}
		list_del(&res->list);
		res->start = start = min(res->start, start);
		res->end = end = max(res->end, end);
		kfree(res_ins);
		res_ins = res;
		goto repeat;
	}
	if (res_ins) {
		list_add(&res_ins->list, res_list);
	} else {
		res_ins = (struct apei_res *)kmalloc(sizeof(*res_ins), GFP_KERNEL);
		if (!res_ins)
			return -ENOMEM;
		res_ins->start = start;
		res_ins->end = end;
		list_add(&res_ins->list, res_list);
	}
	return 0;
}

static int apei_res_sub(struct list_head *res_list1, struct list_head *res_list2)
{
	struct apei_res *res1, *resn1, *res2, *res;

	res1 = list_entry(res_list1->next, struct apei_res, list);
	resn1 = list_entry(res1->list.next, struct apei_res, list);
	while (&res1->list != res_list1) {
		list_for_each_entry(res2, res_list2, list) {
			if (res1->start >= res2->end || res1->end <= res2->start)
				continue;
			else if (res1->end <= res2->end && res1->start >= res2->start) {
				list_del(&res1->list);
				kfree(res1);
				break;
			} else if (res1->end > res2->end && res1->start < res2->start) {
				res = (struct apei_res *)kmalloc(sizeof(*res), GFP_KERNEL);
				if (!res)
					return -ENOMEM;
				res->start = res2->end;
				res->end = res1->end;
				res1->end = res2->start;
				list_add(&res->list, &res1->list);
				resn1 = res;
			} else {
				if (res1->start < res2->start)
					res1->end = res2->start;
				else
					res1->start = res2->end;
			}
		}
		res1 = resn1;
		resn1 = list_entry(resn1->list.next, struct apei_res, list);
	}
	return 0;
}

static void apei_res_clean(struct list_head *res_list)
{
	struct apei_res *res, *resn;

	list_for_each_entry_safe(res, resn, res_list, list) {
		list_del(&res->list);
		kfree(res);
	}
}

void apei_resources_fini(struct apei_resources *resources)
{
	apei_res_clean(&resources->iomem);
	apei_res_clean(&resources->ioport);
}

static int apei_resources_merge(struct apei_resources *resources1,
				struct apei_resources *resources2)
{
	int rc;
	struct apei_res *res;

	list_for_each_entry(res, &resources2->iomem, list) {
		rc = apei_res_add(&resources1->iomem, res->start, res->end - res->start);
		if (rc)
			return rc;
	}
	list_for_each_entry(res, &resources2->ioport, list) {
		rc = apei_res_add(&resources1->ioport, res->start, res->end - res->start);
		if (rc)
			return rc;
	}
	return 0;
}

int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size,
		       bool iomem)
{
	if (iomem)
		return apei_res_add(&resources->iomem, start, size);
	return apei_res_add(&resources->ioport, start, size);
}

int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2)
{
	int rc = apei_res_sub(&resources1->iomem, &resources2->iomem);

	if (rc)
		return rc;
	return apei_res_sub(&resources1->ioport, &resources2->ioport);
}

static int apei_get_res_callback(u64 start, u64 size, void *data)
{
	struct apei_resources *resources = (struct apei_resources *)data;

	return apei_res_add(&resources->iomem, (unsigned long)start, (unsigned long)size);
}

int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data);

int apei_resources_request(struct apei_resources *resources, const char *desc)
{
	struct apei_res *res, *res_bak = NULL;
	struct resource *r;
	struct apei_resources nvs_resources, arch_res;
	int rc;

	rc = apei_resources_sub(resources, &apei_resources_all);
	if (rc)
		return rc;

	// Firmware's own save areas are claimed by the NVS code already.
	apei_resources_init(&nvs_resources);
	rc = acpi_nvs_for_each_region(apei_get_res_callback, &nvs_resources);
	if (rc)
		goto nvs_res_fini;
	rc = apei_resources_sub(resources, &nvs_resources);
	if (rc)
		goto nvs_res_fini;

	if (arch_apei_filter_addr) {
		apei_resources_init(&arch_res);
		rc = arch_apei_filter_addr(apei_get_res_callback, &arch_res);
		if (rc)
			goto arch_res_fini;
		rc = apei_resources_sub(resources, &arch_res);
		if (rc)
			goto arch_res_fini;
	}

	rc = -EINVAL;
	list_for_each_entry(res, &resources->iomem, list) {
		r = __request_region(&iomem_resource, res->start, res->end - res->start, desc, 0);
		if (!r) {
			pr_err(APEI_PFX "Can not request [mem %#010llx-%#010llx] for %s registers\n",
			       (unsigned long long)res->start, (unsigned long long)res->end - 1, desc);
			res_bak = res;
			goto err_unmap_iomem;
		}
	}

	list_for_each_entry(res, &resources->ioport, list) {
		r = __request_region(&ioport_resource, res->start, res->end - res->start, desc, 0);
		if (!r) {
			pr_err(APEI_PFX "Can not request [io  %#06llx-%#06llx] for %s registers\n",
			       (unsigned long long)res->start, (unsigned long long)res->end - 1, desc);
			res_bak = res;
			goto err_unmap_ioport;
		}
	}

	rc = apei_resources_merge(&apei_resources_all, resources);
	if (rc) {
		pr_err(APEI_PFX "Fail to merge resources!\n");
		goto err_unmap_ioport;
	}

	goto arch_res_fini;

err_unmap_ioport:
	list_for_each_entry(res, &resources->ioport, list) {
		if (res == res_bak)
			break;
		__release_region(&ioport_resource, res->start, res->end - res->start);
	}
	res_bak = NULL;
err_unmap_iomem:
	list_for_each_entry(res, &resources->iomem, list) {
		if (res == res_bak)
			break;
		__release_region(&iomem_resource, res->start, res->end - res->start);
	}
	if (!rc)
		rc = -EINVAL;
arch_res_fini:
	if (arch_apei_filter_addr)
		apei_resources_fini(&arch_res);
nvs_res_fini:
	apei_resources_fini(&nvs_resources);
	return rc;
}

void apei_resources_release(struct apei_resources *resources)
{
	int rc;
	struct apei_res *res;

	list_for_each_entry(res, &resources->iomem, list)
		__release_region(&iomem_resource, res->start, res->end - res->start);
	list_for_each_entry(res, &resources->ioport, list)
		__release_region(&ioport_resource, res->start, res->end - res->start);

	rc = apei_resources_sub(&apei_resources_all, resources);
	if (rc)
		pr_err(APEI_PFX "Fail to sub resources!\n");
}

// ---- generic addresses ---------------------------------------------------------------------

static int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width)
{
	u32 bit_width, bit_offset, access_size_code, space_id;

	bit_width = reg->bit_width;
	bit_offset = reg->bit_offset;
	access_size_code = reg->access_width;
	space_id = reg->space_id;
	*paddr = reg->address;
	if (!*paddr) {
		pr_warn("[Firmware Bug]: " APEI_PFX
			"Invalid physical address in GAR [0x%llx/%u/%u/%u/%u]\n",
			*paddr, bit_width, bit_offset, access_size_code, space_id);
		return -EINVAL;
	}
	if (access_size_code < 1 || access_size_code > 4) {
		pr_warn("[Firmware Bug]: " APEI_PFX
			"Invalid access size code in GAR [0x%llx/%u/%u/%u/%u]\n",
			*paddr, bit_width, bit_offset, access_size_code, space_id);
		return -EINVAL;
	}
	*access_bit_width = 1u << (access_size_code + 2);

	// Firmware often gives too small an access size for a whole aligned register.
	if (bit_width == 32 && bit_offset == 0 && (*paddr & 0x03) == 0 && *access_bit_width < 32)
		*access_bit_width = 32;
	else if (bit_width == 64 && bit_offset == 0 && (*paddr & 0x07) == 0 &&
		 *access_bit_width < 64)
		*access_bit_width = 64;

	if (bit_width + bit_offset > *access_bit_width) {
		pr_warn("[Firmware Bug]: " APEI_PFX
			"Invalid bit width + offset in GAR [0x%llx/%u/%u/%u/%u]\n",
			*paddr, bit_width, bit_offset, access_size_code, space_id);
		return -EINVAL;
	}
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO) {
		pr_warn("[Firmware Bug]: " APEI_PFX
			"Invalid address space type in GAR [0x%llx/%u/%u/%u/%u]\n",
			*paddr, bit_width, bit_offset, access_size_code, space_id);
		return -EINVAL;
	}
	return 0;
}

// The OS mapping services map bit_width / 8 bytes: hand them the access width instead.
static struct acpi_generic_address apei_gar_for_map(struct acpi_generic_address *reg,
						    u32 access_bit_width)
{
	struct acpi_generic_address g = *reg;

	g.bit_width = (u8)access_bit_width;
	g.bit_offset = 0;
	return g;
}

int apei_map_generic_address(struct acpi_generic_address *reg)
{
	int rc;
	u32 access_bit_width;
	u64 address;
	struct acpi_generic_address g;

	rc = apei_check_gar(reg, &address, &access_bit_width);
	if (rc)
		return rc;
	g = apei_gar_for_map(reg, access_bit_width);
	return acpi_os_map_generic_address(&g);
}

void apei_unmap_generic_address(struct acpi_generic_address *reg)
{
	u32 access_bit_width;
	u64 address;
	struct acpi_generic_address g;

	if (apei_check_gar(reg, &address, &access_bit_width))
		return;
	g = apei_gar_for_map(reg, access_bit_width);
	acpi_os_unmap_generic_address(&g);
}

int apei_read(u64 *val, struct acpi_generic_address *reg)
{
	int rc;
	u32 access_bit_width;
	u64 address;
	acpi_status status;

	rc = apei_check_gar(reg, &address, &access_bit_width);
	if (rc)
		return rc;
	*val = 0;
	switch (reg->space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		status = acpi_os_read_memory(address, val, access_bit_width);
		if (ACPI_FAILURE(status))
			return -EIO;
		break;
	case ACPI_ADR_SPACE_SYSTEM_IO: {
		u32 v = 0;

		// Ports are at most 32 bits wide.
		if (access_bit_width > 32)
			return -EINVAL;
		status = acpi_os_read_port((acpi_io_address)address, &v, access_bit_width);
		if (ACPI_FAILURE(status))
			return -EIO;
		*val = v;
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

int apei_write(u64 val, struct acpi_generic_address *reg)
{
	int rc;
	u32 access_bit_width;
	u64 address;
	acpi_status status;

	rc = apei_check_gar(reg, &address, &access_bit_width);
	if (rc)
		return rc;
	switch (reg->space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		status = acpi_os_write_memory(address, val, access_bit_width);
		if (ACPI_FAILURE(status))
			return -EIO;
		break;
	case ACPI_ADR_SPACE_SYSTEM_IO:
		if (access_bit_width > 32)
			return -EINVAL;
		status = acpi_os_write_port((acpi_io_address)address, (u32)val, access_bit_width);
		if (ACPI_FAILURE(status))
			return -EIO;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static int collect_res_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry,
				void *data)
{
	struct apei_resources *resources = (struct apei_resources *)data;
	struct acpi_generic_address *reg = &entry->register_region;
	u8 ins = entry->instruction;
	u32 access_bit_width;
	u64 paddr;
	int rc;

	if (!(ctx->ins_table[ins].flags & APEI_EXEC_INS_ACCESS_REGISTER))
		return 0;
	rc = apei_check_gar(reg, &paddr, &access_bit_width);
	if (rc)
		return rc;
	switch (reg->space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		return apei_res_add(&resources->iomem, (unsigned long)paddr, access_bit_width / 8);
	case ACPI_ADR_SPACE_SYSTEM_IO:
		return apei_res_add(&resources->ioport, (unsigned long)paddr, access_bit_width / 8);
	default:
		return -EINVAL;
	}
}

int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources)
{
	return apei_exec_for_each_entry(ctx, collect_res_callback, resources, NULL);
}

struct dentry *apei_get_debugfs_dir(void)
{
	static struct dentry *dapei;

	if (!dapei)
		dapei = debugfs_create_dir("apei", NULL);
	return dapei;
}

int apei_osc_setup(void)
{
	static const char whea_uuid_str[] = "ed855e0c-6c90-47bf-a62a-26de0fc5ad5c";
	acpi_handle handle;
	u32 capbuf[3];
	struct acpi_osc_context context = {
		.uuid_str = whea_uuid_str,
		.rev = 1,
		.cap = { .length = sizeof(capbuf), .pointer = capbuf },
		.ret = {},
	};

	capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
	capbuf[OSC_SUPPORT_DWORD] = 1;
	capbuf[OSC_CONTROL_DWORD] = 0;

	if (ACPI_FAILURE(acpi_get_handle(NULL, "\\_SB", &handle)) ||
	    ACPI_FAILURE(acpi_run_osc(handle, &context)))
		return -EIO;
	kfree(context.ret.pointer);
	return 0;
}
