// Taking a PC down: the machine operations behind restart, halt and power-off, the sequence of
// reset methods a restart tries until one works, and the boards whose firmware needs another
// method than the ACPI reset register first.
#include <norvo/reboot.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/delay.h>
#include <norvo/irqflags.h>
#include <asm/io.h>
#include <asm/desc.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <norvo/dmi.h>
#include <norvo/efi.h>
#include <norvo/init.h>
#include <norvo/spinlock.h>
#include <asm/hpet.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/virtext.h>
#include <asm/mc146818rtc.h>
#include <asm/reboot_fixups.h>
#include <asm/reboot.h>
#include <norvo/kexec.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpi_pm.h>

void (*pm_power_off)(void);

static int reboot_emergency;
// Port 0xCF9 may be used by the 'q' method (set by the PCI probe when a mechanism works).
bool port_cf9_safe;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

// Restart through the BIOS: CMOS shutdown status 0 asks it for a normal reset once it runs from
// its reset vector. The real-mode area's restart entry leaves paging and protected mode itself;
// it runs at its physical address, which only the initial page table maps one-to-one.
void __noreturn machine_real_restart(unsigned int type)
{
	local_irq_disable();
	spin_lock(&rtc_lock);
	CMOS_WRITE(0x00, 0x8f);
	spin_unlock(&rtc_lock);
	write_cr3(__pa(initial_page_table));
	asm volatile("jmp *%2"
		     : : "a"(type), "b"((u32)__pa(real_mode_header)),
		       "r"(real_mode_header->machine_real_restart_asm) : "memory");
	__builtin_unreachable();
}

static int __init set_bios_reboot(const struct dmi_system_id *d)
{
	if (reboot_type != BOOT_BIOS) {
		reboot_type = BOOT_BIOS;
		pr_info("reboot: %s series board detected. Selecting %s-method for reboots.\n",
			d->ident, "BIOS");
	}
	return 0;
}

static int __init set_pci_reboot(const struct dmi_system_id *d)
{
	if (reboot_type != BOOT_CF9_FORCE) {
		reboot_type = BOOT_CF9_FORCE;
		pr_info("reboot: %s series board detected. Selecting %s-method for reboots.\n",
			d->ident, "PCI");
	}
	return 0;
}

static int __init set_kbd_reboot(const struct dmi_system_id *d)
{
	if (reboot_type != BOOT_KBD) {
		reboot_type = BOOT_KBD;
		pr_info("reboot: %s series board detected. Selecting %s-method for reboot.\n",
			d->ident, "KBD");
	}
	return 0;
}

#define SYS(v, p) { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p) }
#define SYSB(v, p, b) { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), \
			DMI_MATCH(DMI_BOARD_NAME, b) }
#define BOARD(v, b) { DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, b) }

// Firmware whose ACPI reset hangs or does nothing; matched once at start-up, and only when
// "reboot=" chose no method.
static const struct dmi_system_id reboot_dmi_table[] __initconst = {
	{ set_kbd_reboot, "Acer Aspire One A110", SYS("Acer", "AOA110") },
	{ set_pci_reboot, "Apple MacBook5", SYS("Apple Inc.", "MacBook5") },
	{ set_pci_reboot, "Apple MacBookPro5", SYS("Apple Inc.", "MacBookPro5") },
	{ set_pci_reboot, "Apple Macmini3,1", SYS("Apple Inc.", "Macmini3,1") },
	{ set_pci_reboot, "Apple iMac9,1", SYS("Apple Inc.", "iMac9,1") },
	{ set_pci_reboot, "ASRock Q1900DC-ITX", BOARD("ASRock", "Q1900DC-ITX") },
	{ set_bios_reboot, "ASUS P4S800", BOARD("ASUSTeK Computer INC.", "P4S800") },
	{ set_pci_reboot, "Certec BPC600", SYS("Certec", "BPC600") },
	{ set_bios_reboot, "Dell DXP061", SYS("Dell Inc.", "Dell DXP061") },
	{ set_bios_reboot, "Dell E520", SYS("Dell Inc.", "Dell DM061") },
	{ set_pci_reboot, "Dell Latitude E5410", SYS("Dell Inc.", "Latitude E5410") },
	{ set_pci_reboot, "Dell Latitude E5420", SYS("Dell Inc.", "Latitude E5420") },
	{ set_pci_reboot, "Dell Latitude E6320", SYS("Dell Inc.", "Latitude E6320") },
	{ set_pci_reboot, "Dell Latitude E6420", SYS("Dell Inc.", "Latitude E6420") },
	{ set_bios_reboot, "Dell OptiPlex 330", SYSB("Dell Inc.", "OptiPlex 330", "0KP561") },
	{ set_bios_reboot, "Dell OptiPlex 360", SYSB("Dell Inc.", "OptiPlex 360", "0T656F") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYS("Dell Inc.", "OptiPlex 745") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYSB("Dell Inc.", "OptiPlex 745", "0MM599") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYSB("Dell Inc.", "OptiPlex 745", "0KW626") },
	{ set_bios_reboot, "Dell OptiPlex 760", SYSB("Dell Inc.", "OptiPlex 760", "0G919G") },
	{ set_pci_reboot, "Dell OptiPlex 990", SYS("Dell Inc.", "OptiPlex 990") },
	{ set_bios_reboot, "Dell PowerEdge 300", SYS("Dell Computer Corporation", "PowerEdge 300/") },
	{ set_bios_reboot, "Dell PowerEdge 1300",
	  SYS("Dell Computer Corporation", "PowerEdge 1300/") },
	{ set_bios_reboot, "Dell PowerEdge 2400",
	  SYS("Dell Computer Corporation", "PowerEdge 2400") },
	{ set_pci_reboot, "Dell PowerEdge C6100", SYS("Dell", "C6100") },
	{ set_pci_reboot, "Dell Precision M6600", SYS("Dell Inc.", "Precision M6600") },
	{ set_bios_reboot, "Dell Precision T5400", SYS("Dell Inc.", "Precision WorkStation T5400") },
	{ set_bios_reboot, "Dell Precision T7400", SYS("Dell Inc.", "Precision WorkStation T7400") },
	{ set_bios_reboot, "Dell XPS710", SYS("Dell Inc.", "Dell XPS710") },
	{ set_bios_reboot, "HP Compaq Laptop", SYS("Hewlett-Packard", "HP Compaq") },
	{ set_bios_reboot, "Sony VGN-Z540N", SYS("Sony Corporation", "VGN-Z540N") },
	{}
};

// The board table decides the first method only while the command line left it open; firmware
// that must be reset through EFI gets that where no board matched.
static int __init reboot_init(void)
{
	if (reboot_default && !dmi_check_system(reboot_dmi_table) && efi_reboot_required())
		reboot_type = BOOT_EFI;
	return 0;
}
core_initcall(reboot_init);

// A CPU left in VMX operation ignores INIT, so the reset would leave it running.
static void vmxoff_nmi(int, struct pt_regs *)
{
	cpu_emergency_vmxoff();
}

static void emergency_vmx_disable_all(void)
{
	local_irq_disable();
	if (cpu_has_vmx() && (read_cr4() & X86_CR4_VMXE)) {
		cpu_emergency_vmxoff();
		nmi_shootdown_cpus(vmxoff_nmi);
	}
}

// The keyboard controller's input buffer drains: it can take a command.
static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		udelay(2);
	}
}

static void __noreturn stop_this_cpu_forever(void)
{
	local_irq_disable();
	for (;;)
		native_halt();
}

// The other CPUs are stopped (and waited for) before this one's local APIC goes, so that none
// still runs, or takes interrupts, while the machine is reset or switched off.
static void native_machine_shutdown(void)
{
	disable_IO_APIC();
	local_irq_disable();
	smp_ops.stop_other_cpus(1);
	lapic_shutdown();
	hpet_disable();
}

static void native_machine_emergency_restart(void)
{
	int attempt = 0;
	enum reboot_type orig_reboot_type = reboot_type;

	if (reboot_emergency)
		emergency_vmx_disable_all();

	// The warm-boot flag the BIOS reads after the reset.
	*((unsigned short *)__va(0x472)) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;
		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(0xfe, 0x64);
				udelay(50);
			}
			if (attempt == 0 && orig_reboot_type == BOOT_ACPI) {
				attempt = 1;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			reboot_type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			machine_real_restart(0);
			break;
		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			// fall through
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0E;
				u8 cf9 = inb(0xcf9) & ~reboot_code;
				outb(cf9 | 2, 0xcf9);
				udelay(50);
				outb(cf9 | reboot_code, 0xcf9);
				udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE: {
			static const struct desc_ptr no_idt = {};

			native_load_idt(&no_idt);
			asm volatile("int3");
			reboot_type = BOOT_KBD;
			break;
		}
		}
	}
}

static void native_machine_restart(char *)
{
	pr_notice("reboot: machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_emergency_restart();
}

static void native_machine_halt(void)
{
	machine_shutdown();
	stop_this_cpu_forever();
}

static void native_machine_power_off(void)
{
	if (pm_power_off) {
		if (!reboot_force)
			machine_shutdown();
		pm_power_off();
	}
}

static const struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd)
{
	machine_ops.restart(cmd);
}

void machine_halt(void)
{
	machine_ops.halt();
}

void machine_power_off(void)
{
	machine_ops.power_off();
}

void machine_shutdown(void)
{
	machine_ops.shutdown();
}

void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
}
