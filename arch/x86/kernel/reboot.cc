// Taking a PC down: the machine operations behind restart, halt and power-off, and the sequence of
// reset methods a restart tries until one works.
//
// STAND-IN: the methods that need the EFI platform code (the EFI reset) and the real-mode BIOS
// restart join with those interfaces; until then the sequence passes over them to the next
// method, ending in the keyboard controller and the triple fault, which always work.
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
#include <acpi/acpi_bus.h>

void (*pm_power_off)(void);

static int reboot_emergency;
// Port 0xCF9 may be used by the 'q' method (set by the PCI probe when a mechanism works).
bool port_cf9_safe;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*emergency_restart)(void);
};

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
}

static void native_machine_emergency_restart(void)
{
	int attempt = 0;
	enum reboot_type orig_reboot_type = reboot_type;

	// The warm-boot flag the BIOS reads after the reset.
	*((unsigned short *)__va(0x472)) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;
		case BOOT_KBD:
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
			reboot_type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			reboot_type = BOOT_TRIPLE;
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
