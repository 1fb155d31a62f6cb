// The processor description record and the few privileged instructions start-up needs.
#pragma once

#define NCAPINTS 13
#define NBUGINTS 1

// Field offsets of cpuinfo_x86 used by the boot entry code, checked against the structure below.
#define CPUINFO_x86 0
#define CPUINFO_x86_vendor 1
#define CPUINFO_x86_model 2
#define CPUINFO_x86_mask 3
#define CPUINFO_cpuid_level 16
#define CPUINFO_x86_capability 20
#define CPUINFO_x86_vendor_id 76

#define X86_CR0_PE 0x00000001
#define X86_CR0_MP 0x00000002
#define X86_CR0_ET 0x00000010
#define X86_CR0_NE 0x00000020
#define X86_CR0_WP 0x00010000
#define X86_CR0_AM 0x00040000
#define X86_CR0_PG 0x80000000
#define X86_CR4_PSE 0x00000010
#define X86_CR4_PAE 0x00000020
#define X86_CR4_PGE 0x00000080
#define X86_EFLAGS_ID 0x00200000
#define X86_EFLAGS_IF 0x00000200
#define MSR_EFER 0xc0000080
#define EFER_NX_BIT 11
#define MSR_IA32_MISC_ENABLE 0x000001a0

#ifndef __ASSEMBLER__
#include <norvo/types.h>

struct cpuinfo_x86 {
	u8 x86;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_mask;
	char wp_works_ok;
	char rfu;
	char pad0;
	char pad1;
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits;
	u32 extended_cpuid_level;
	int cpuid_level;
	u32 x86_capability[NCAPINTS + NBUGINTS];
	char x86_vendor_id[16];
	char x86_model_id[64];
	int x86_cache_size;
	int x86_cache_alignment;
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_power;
	unsigned long loops_per_jiffy;
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 cpu_core_id;
	u8 compute_unit_id;
	u16 cpu_index;
	unsigned int microcode;
};
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_mask) == CPUINFO_x86_mask);
static_assert(__builtin_offsetof(struct cpuinfo_x86, cpuid_level) == CPUINFO_cpuid_level);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_vendor_id) == CPUINFO_x86_vendor_id);

extern "C" {
extern struct cpuinfo_x86 new_cpu_data;
extern struct cpuinfo_x86 boot_cpu_data;
extern unsigned long mmu_cr4_features;
}

static __always_inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
					 unsigned int *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}
static __always_inline unsigned long read_cr0(void)
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}
static __always_inline unsigned long read_cr2(void)
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}
static __always_inline unsigned long read_cr3(void)
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}
static __always_inline void write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static __always_inline unsigned long read_cr4(void)
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}
static __always_inline void write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
static __always_inline void native_halt(void) { asm volatile("hlt" : : : "memory"); }
static __always_inline void cpu_relax(void) { asm volatile("rep; nop" : : : "memory"); }
static __always_inline u64 rdtsc(void)
{
	u64 v;
	asm volatile("rdtsc" : "=A"(v));
	return v;
}
#endif
