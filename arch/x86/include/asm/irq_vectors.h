// The map of the 256 vectors: exceptions, device vectors handed out per CPU, system vectors.
#pragma once

#define NR_VECTORS 256
#define FIRST_EXTERNAL_VECTOR 0x20
#define IRQ_MOVE_CLEANUP_VECTOR FIRST_EXTERNAL_VECTOR
#define IA32_SYSCALL_VECTOR 0x80
// The legacy ISA interrupts 0-15 sit at 0x30-0x3f on the boot CPU from the start.
#define ISA_IRQ_VECTOR(irq) (0x30 + (irq))

#define SPURIOUS_APIC_VECTOR 0xff
#define ERROR_APIC_VECTOR 0xfe
#define RESCHEDULE_VECTOR 0xfd
#define CALL_FUNCTION_VECTOR 0xfc
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define THERMAL_APIC_VECTOR 0xfa
#define THRESHOLD_APIC_VECTOR 0xf9
#define REBOOT_VECTOR 0xf8
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define IRQ_WORK_VECTOR 0xf6
#define HYPERVISOR_CALLBACK_VECTOR 0xf3
#define POSTED_INTR_VECTOR 0xf2
#define LOCAL_TIMER_VECTOR 0xef
#define FIRST_SYSTEM_VECTOR LOCAL_TIMER_VECTOR

#define NR_LEGACY_IRQS 16
#define NR_IRQS_LEGACY NR_LEGACY_IRQS
#define MAX_IO_APICS 64
// The static count of interrupt numbers: every vector, and 32 lines for each IO-APIC there may be.
#define IO_APIC_VECTOR_LIMIT (32 * MAX_IO_APICS)
#define NR_IRQS (NR_VECTORS + IO_APIC_VECTOR_LIMIT)
#ifndef __ASSEMBLER__
static_assert(NR_IRQS == 2304);
#endif

// vector_irq entries that name no interrupt.
#define VECTOR_UNUSED (-1)
#define VECTOR_RETRIGGERED (-2)
