// Calls into the PnP BIOS's 16-bit protected-mode entry, and the wrappers of the functions the
// system uses.
//
// The BIOS is entered through a small 32-bit thunk whose code segment starts at the thunk, so
// that the 16-bit far call it makes pushes a return offset that fits in 16 bits. A BIOS that
// faults is caught by the exception fix-up (which recognises the BIOS's code selectors), is
// never entered again, and the call that faulted answers "function not supported".
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/io.h>
#include <asm/desc.h>
#include <asm/page.h>
#include "pnpbios.h"

// The fault state the exception fix-up uses (see fixup_exception).
int pnp_bios_is_utter_crap;
u32 pnp_bios_fault_esp;
u32 pnp_bios_fault_eip;

// The far pointer the thunk calls through: 16-bit offset, then the 16-bit code selector.
struct pnp_bios_far_ptr pnp_bios_callpoint;
extern "C" void pnp_bios_callfunc(void);

static DEFINE_SPINLOCK(pnp_bios_lock);

// Entered with the eight words in eax, ebx, ecx and edx; pushed in that order from the last, they
// lie on the stack as the BIOS expects them, function first.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl pnp_bios_callfunc\n"
    "pnp_bios_callfunc:\n"
    "	pushl %edx\n"
    "	pushl %ecx\n"
    "	pushl %ebx\n"
    "	pushl %eax\n"
    "	lcallw *pnp_bios_callpoint\n"
    "	addl $16, %esp\n"
    "	lret\n"
    ".popsection\n");

static void pnp_set_desc_limit(struct desc_struct *d, u32 limit)
{
	d->a = (d->a & 0xffff0000) | (limit & 0xffff);
	d->b = (d->b & 0xfff0ffff) | (limit & 0xf0000);
}

static void pnp_set_segment(struct desc_struct *gdt, unsigned int sel, void *base, u32 size)
{
	set_desc_base(&gdt[sel >> 3], (unsigned long)base);
	pnp_set_desc_limit(&gdt[sel >> 3], size - 1);
}

// A 32-bit read/write data segment over the BIOS data area up to the end of the first page:
// BIOS code often reaches that area through selector 0x40.
static struct desc_struct pnp_bios_area_desc(void)
{
	struct desc_struct d = { 0x0000ffff, 0x00409200 };

	set_desc_base(&d, (unsigned long)__va(0x400));
	pnp_set_desc_limit(&d, 0xbff);
	return d;
}

u16 pnpbios_real_call(const struct pnp_bios_args *a)
{
	u32 eax, ebx, ecx, edx;
	unsigned long flags;
	struct desc_struct *gdt, save_desc_40;
	int cpu;

	cpu = get_cpu();
	gdt = get_cpu_gdt_table(cpu);
	save_desc_40 = gdt[PNP_BIOS_AREA_SEL >> 3];
	gdt[PNP_BIOS_AREA_SEL >> 3] = pnp_bios_area_desc();

	spin_lock_irqsave(&pnp_bios_lock, flags);
	if (a->ts1_size)
		pnp_set_segment(gdt, PNP_TS1, a->ts1_base, a->ts1_size);
	if (a->ts2_size)
		pnp_set_segment(gdt, PNP_TS2, a->ts2_base, a->ts2_size);

	// Everything the BIOS may change is saved on the stack; the fix-up returns to the label
	// with the stack pointer recorded here, as if the BIOS had returned.
	asm volatile("pushl %%ebp\n\t"
		     "pushl %%edi\n\t"
		     "pushl %%esi\n\t"
		     "pushl %%ds\n\t"
		     "pushl %%es\n\t"
		     "pushl %%fs\n\t"
		     "pushl %%gs\n\t"
		     "pushfl\n\t"
		     "movl %%esp, pnp_bios_fault_esp\n\t"
		     "movl $1f, pnp_bios_fault_eip\n\t"
		     "lcall %[cs], $0\n\t"
		     "1:\n\t"
		     "popfl\n\t"
		     "popl %%gs\n\t"
		     "popl %%fs\n\t"
		     "popl %%es\n\t"
		     "popl %%ds\n\t"
		     "popl %%esi\n\t"
		     "popl %%edi\n\t"
		     "popl %%ebp\n\t"
		     : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx)
		     : "0"(a->words[0] | (u32)a->words[1] << 16),
		       "1"(a->words[2] | (u32)a->words[3] << 16),
		       "2"(a->words[4] | (u32)a->words[5] << 16),
		       "3"(a->words[6] | (u32)a->words[7] << 16), [cs] "i"(PNP_CS32)
		     : "memory", "cc");
	spin_unlock_irqrestore(&pnp_bios_lock, flags);

	gdt[PNP_BIOS_AREA_SEL >> 3] = save_desc_40;
	put_cpu();
	return eax & 0xffff;
}

static pnpbios_call_fn pnpbios_call = pnpbios_real_call;

void pnpbios_set_call(pnpbios_call_fn fn)
{
	pnpbios_call = fn ? fn : pnpbios_real_call;
}

u16 call_pnp_bios(u16 func, u16 arg1, u16 arg2, u16 arg3, u16 arg4, u16 arg5, u16 arg6,
		  u16 arg7, void *ts1_base, u32 ts1_size, void *ts2_base, u32 ts2_size)
{
	struct pnp_bios_args a = { { func, arg1, arg2, arg3, arg4, arg5, arg6, arg7 },
				   ts1_base, ts1_size, ts2_base, ts2_size };
	u16 status;

	if (pnp_bios_is_utter_crap)
		return PNP_FUNCTION_NOT_SUPPORTED;
	status = pnpbios_call(&a);
	if (pnp_bios_is_utter_crap) {
		printk(KERN_ERR "PnPBIOS: Warning! Your PnP BIOS caused a fatal error. "
				"Attempting to continue\n");
		printk(KERN_ERR "PnPBIOS: You may need to reboot with the \"pnpbios=off\" "
				"option to operate stably\n");
		printk(KERN_ERR "PnPBIOS: Check with your vendor for an updated BIOS\n");
		// Whatever the status register held when the BIOS faulted is no answer: a call
		// that never finished did not succeed.
		status = PNP_FUNCTION_NOT_SUPPORTED;
	}
	return status;
}

static const struct {
	u16 status;
	const char *text;
} pnpbios_status_text[] = {
	{ PNP_SUCCESS, "function successful" },
	{ PNP_NOT_SET_STATICALLY, "unable to set static resources" },
	{ PNP_UNKNOWN_FUNCTION, "invalid function number passed" },
	{ PNP_FUNCTION_NOT_SUPPORTED, "function not supported on this system" },
	{ PNP_INVALID_HANDLE, "invalid handle" },
	{ PNP_BAD_PARAMETER, "invalid parameters were passed" },
	{ PNP_SET_FAILED, "unable to set resources" },
	{ PNP_EVENTS_NOT_PENDING, "no events are pending" },
	{ PNP_SYSTEM_NOT_DOCKED, "the system is not docked" },
	{ PNP_NO_ISA_PNP_CARDS, "no isapnp cards are installed on this system" },
	{ PNP_UNABLE_TO_DETERMINE_DOCK_CAPABILITIES,
	  "cannot determine the capabilities of the docking station" },
	{ PNP_CONFIG_CHANGE_FAILED_NO_BATTERY,
	  "unable to undock, the system does not have a battery" },
	{ PNP_CONFIG_CHANGE_FAILED_RESOURCE_CONFLICT, "could not dock due to resource conflicts" },
	{ PNP_BUFFER_TOO_SMALL, "the buffer passed is too small" },
	{ PNP_USE_ESCD_SUPPORT, "use ESCD instead" },
	{ PNP_MESSAGE_NOT_SUPPORTED, "the message is unsupported" },
	{ PNP_HARDWARE_ERROR, "a hardware failure has occurred" },
};

void pnpbios_print_status(const char *module, u16 status)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(pnpbios_status_text); i++) {
		if (pnpbios_status_text[i].status == status) {
			printk(KERN_ERR "PnPBIOS: %s: %s\n", module, pnpbios_status_text[i].text);
			return;
		}
	}
	printk(KERN_ERR "PnPBIOS: %s: unexpected status 0x%x\n", module, status);
}

int pnp_bios_present(void)
{
	return pnp_bios_install != NULL;
}

// Far pointers go on the stack as offset, then selector.

static int __pnp_bios_dev_node_info(struct pnp_dev_node_info *data)
{
	u16 status;

	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	status = call_pnp_bios(PNP_GET_NUM_SYS_DEV_NODES, 0, PNP_TS1, 2, PNP_TS1, PNP_DS, 0, 0,
			       data, sizeof(*data), NULL, 0);
	// Only the low byte counts: node numbers are bytes.
	data->no_nodes &= 0xff;
	return status;
}

int pnp_bios_dev_node_info(struct pnp_dev_node_info *data)
{
	int status = __pnp_bios_dev_node_info(data);

	if (status)
		pnpbios_print_status("dev_node_info", status);
	return status;
}

// The node buffer is node_info.max_node_size bytes long: the BIOS is given a segment no
// longer than that, so a node it reports as bigger cannot be written past the buffer.
static u32 pnp_bios_node_segment(void)
{
	return node_info.max_node_size;
}

static int __pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
	u16 status, tmp;

	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	if (!boot && pnpbios_dont_use_current_config)
		return PNP_FUNCTION_NOT_SUPPORTED;
	if (!pnp_bios_node_segment())
		return PNP_BUFFER_TOO_SMALL;
	tmp = *nodenum;
	status = call_pnp_bios(PNP_GET_SYS_DEV_NODE, 0, PNP_TS1, 0, PNP_TS2, boot ? 2 : 1,
			       PNP_DS, 0, &tmp, sizeof(tmp), data, pnp_bios_node_segment());
	*nodenum = tmp;
	return status;
}

int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
	int status = __pnp_bios_get_dev_node(nodenum, boot, data);

	if (status)
		pnpbios_print_status("get_dev_node", status);
	return status;
}

static int __pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	if (!boot && pnpbios_dont_use_current_config)
		return PNP_FUNCTION_NOT_SUPPORTED;
	if (!pnp_bios_node_segment())
		return PNP_BUFFER_TOO_SMALL;
	return call_pnp_bios(PNP_SET_SYS_DEV_NODE, nodenum, 0, PNP_TS1, boot ? 2 : 1, PNP_DS, 0, 0,
			     data, pnp_bios_node_segment(), NULL, 0);
}

int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
	int status = __pnp_bios_set_dev_node(nodenum, boot, data);

	if (status) {
		pnpbios_print_status("set_dev_node", status);
		return status;
	}
	// The BIOS may have adjusted what it was given: the caller sees what it now holds.
	if (!boot) {
		status = pnp_bios_get_dev_node(&nodenum, boot, data);
		if (status)
			return status;
	}
	return status;
}

int pnp_bios_dock_station_info(struct pnp_docking_station_info *data)
{
	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	return call_pnp_bios(PNP_GET_DOCKING_STATION_INFORMATION, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0,
			     data, sizeof(*data), NULL, 0);
}

int pnp_bios_get_stat_res(char *info)
{
	u16 status;

	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	status = call_pnp_bios(PNP_GET_STATIC_ALLOCED_RES_INFO, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0,
			       info, 65536, NULL, 0);
	if (status)
		pnpbios_print_status("get_stat_res", status);
	return status;
}

int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data)
{
	u16 status;

	if (!pnp_bios_present())
		return PNP_FUNCTION_NOT_SUPPORTED;
	status = call_pnp_bios(PNP_GET_PNP_ISA_CONFIG_STRUC, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0, data,
			       sizeof(*data), NULL, 0);
	if (status)
		pnpbios_print_status("isapnp_config", status);
	return status;
}

int pnp_bios_escd_info(struct escd_info_struc *data)
{
	u16 status;

	if (!pnp_bios_present())
		return PNP_UNKNOWN_FUNCTION;
	status = call_pnp_bios(PNP_GET_ESCD_INFO, 0, PNP_TS1, 2, PNP_TS1, 4, PNP_TS1, PNP_DS, data,
			       sizeof(*data), NULL, 0);
	if (status)
		pnpbios_print_status("escd_info", status);
	return status;
}

int pnp_bios_read_escd(char *data, u32 nvram_base)
{
	void __iomem *nvram;
	u16 status;

	if (!pnp_bios_present())
		return PNP_UNKNOWN_FUNCTION;
	nvram = ioremap(nvram_base, 65536);
	if (!nvram)
		return PNP_HARDWARE_ERROR;
	status = call_pnp_bios(PNP_READ_ESCD, 0, PNP_TS1, PNP_TS2, PNP_DS, 0, 0, 0, data, 65536,
			       (void *)nvram, 65536);
	iounmap(nvram);
	if (status)
		pnpbios_print_status("read_escd", status);
	return status;
}

void pnpbios_calls_init(struct pnp_bios_install_struct *header)
{
	int cpu;

	spin_lock_init(&pnp_bios_lock);
	pnp_bios_callpoint.offset = header->pm16offset;
	pnp_bios_callpoint.segment = PNP_CS16;

	for_each_possible_cpu(cpu) {
		struct desc_struct *gdt = get_cpu_gdt_table(cpu);

		if (!gdt)
			continue;
		set_desc_base(&gdt[PNP_CS32 >> 3], (unsigned long)&pnp_bios_callfunc);
		set_desc_base(&gdt[PNP_CS16 >> 3], (unsigned long)__va(header->pm16cseg));
		set_desc_base(&gdt[PNP_DS >> 3], (unsigned long)__va(header->pm16dseg));
	}
}
