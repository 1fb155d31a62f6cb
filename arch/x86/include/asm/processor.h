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
#define X86_CR0_EM 0x00000004
#define X86_CR0_TS 0x00000008
#define X86_CR4_VME 0x00000001
#define X86_CR4_PVI 0x00000002
#define X86_CR4_TSD 0x00000004
#define X86_CR4_DE 0x00000008
#define X86_CR4_OSFXSR 0x00000200
#define X86_CR4_OSXMMEXCPT 0x00000400
#define X86_CR4_SMEP 0x00100000
#define X86_CR4_SMAP 0x00200000
#define X86_EFLAGS_TF 0x00000100
#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_ID 0x00200000
#define X86_EFLAGS_IF 0x00000200
#define MSR_IA32_SYSENTER_CS 0x00000174
#define MSR_IA32_SYSENTER_ESP 0x00000175
#define MSR_IA32_SYSENTER_EIP 0x00000176
#define MSR_IA32_BBL_CR_CTL 0x00000119
#define MSR_EFER 0xc0000080
#define EFER_NX_BIT 11
#define MSR_IA32_MISC_ENABLE 0x000001a0

// Byte offsets of the per-CPU TSS used by the entry code.
#define TSS_sp0 4
#define TSS_ss1 16
#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / 4)
#define IO_BITMAP_OFFSET 104
#define INVALID_IO_BITMAP_OFFSET 0x8000
#define SYSENTER_STACK_WORDS 64
#define TSS_SYSENTER_stack (IO_BITMAP_OFFSET + IO_BITMAP_BYTES + 4)
// From the top of the sysenter landing stack back to the TSS's sp0 field.
#define TSS_sysenter_sp0 (TSS_sp0 - (TSS_SYSENTER_stack + SYSENTER_STACK_WORDS * 4))
// The TSS descriptor covers the hardware TSS and the bitmap with its all-ones end word.
#define TSS_LIMIT (IO_BITMAP_OFFSET + IO_BITMAP_BYTES + 3)

#ifndef __ASSEMBLER__
#include <asm/extable.h>
#include <asm/percpu.h>
#include <asm/segment.h>
#include <asm/fpu/types.h>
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

// The hardware task-state segment (104 bytes, processor-defined).
struct x86_hw_tss {
	unsigned short back_link, __blh;
	unsigned long sp0;
	unsigned short ss0, __ss0h;
	unsigned long sp1;
	unsigned short ss1, __ss1h;
	unsigned long sp2;
	unsigned short ss2, __ss2h;
	unsigned long __cr3;
	unsigned long ip;
	unsigned long flags;
	unsigned long ax, cx, dx, bx;
	unsigned long sp, bp, si, di;
	unsigned short es, __esh;
	unsigned short cs, __csh;
	unsigned short ss, __ssh;
	unsigned short ds, __dsh;
	unsigned short fs, __fsh;
	unsigned short gs, __gsh;
	unsigned short ldt, __ldth;
	unsigned short trace, io_bitmap_base;
} __packed;
static_assert(sizeof(struct x86_hw_tss) == 104);
static_assert(__builtin_offsetof(struct x86_hw_tss, sp0) == TSS_sp0);
static_assert(__builtin_offsetof(struct x86_hw_tss, ss1) == TSS_ss1);

// The per-CPU TSS: the hardware part, the port-permission bitmap (one bit per port, a set bit
// refuses the port) with the all-ones word the processor may read past its end, and the tiny
// stack that sysenter lands on.
struct tss_struct {
	struct x86_hw_tss x86_tss;
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
	unsigned long SYSENTER_stack[SYSENTER_STACK_WORDS];
} __aligned(64);
static_assert(__builtin_offsetof(struct tss_struct, io_bitmap) == IO_BITMAP_OFFSET);
static_assert(__builtin_offsetof(struct tss_struct, SYSENTER_stack) == TSS_SYSENTER_stack);

// The architecture part of every task: what the context switch saves and reloads, and the
// per-thread fault record, FPU state and I/O permissions.
struct perf_event;
struct vm86_struct;
#define GDT_ENTRY_TLS_ENTRIES 3
#define HBP_NUM 4

struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
	unsigned long sp0;		// ring-0 stack top: stack base + THREAD_SIZE - 8
	unsigned long sp;		// kernel stack pointer saved by the switch
	unsigned long sysenter_cs;
	unsigned long ip;		// where the switch resumes the thread
	unsigned long gs;		// unused: gs lives in the entry frame
	struct perf_event *ptrace_bps[HBP_NUM];
	unsigned long debugreg6;
	unsigned long ptrace_dr7;
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	struct fpu fpu;
	struct vm86_struct *vm86_info;
	unsigned long screen_bitmap;
	unsigned long v86flags;
	unsigned long v86mask;
	unsigned long saved_sp0;
	unsigned int saved_fs;
	unsigned int saved_gs;
	unsigned long *io_bitmap_ptr;
	unsigned long iopl;
	unsigned int io_bitmap_max;
	unsigned char fpu_counter;
	// Some slot of tls_array holds a descriptor.
	bool tls_used;
};

// The "idle=" boot option.
enum idle_boot_override {
	IDLE_NO_OVERRIDE = 0,
	IDLE_HALT = 1,
	IDLE_NOMWAIT = 2,
	IDLE_POLL = 3,
};

// A driver's CPU match entry; a table ends with an entry whose four keys are 0.
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 feature;
	unsigned long driver_data;
};
// cpuinfo_x86.x86_vendor: code outside CPU identification tells vendors apart by these.
#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff
#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_FEATURE_ANY 0

struct seq_operations;
struct seq_file;

extern "C" {
void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void cpu_init(void);
void enable_sep_cpu(void);
void load_percpu_segment(int cpu);
void switch_to_new_gdt(int cpu);
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
DECLARE_PER_CPU(struct tss_struct, cpu_tss);
// This CPU's TLS slots in its GDT may hold a descriptor: set where they are loaded.
DECLARE_PER_CPU(bool, gdt_tls_used);

// Threads and idle (the thread code of the architecture).
struct task_struct;
extern void (*x86_idle)(void);
extern enum idle_boot_override boot_option_idle_override;
extern bool amd_e400_c1e_detected;
void default_idle(void);
void mwait_idle(void);
void amd_e400_idle(void);
void select_idle_routine(const struct cpuinfo_x86 *c);
bool xen_set_default_idle(void);
void arch_cpu_idle(void);
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_task_cache_init(void);
void free_thread_xstate(struct task_struct *tsk);
void disable_TSC(void);
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
extern struct cpuinfo_x86 new_cpu_data;
extern struct cpuinfo_x86 boot_cpu_data;
// The iterator of /proc/cpuinfo over the online CPUs' records.
extern const struct seq_operations cpuinfo_op;
int show_cpuinfo(struct seq_file *m, void *v);
extern unsigned long mmu_cr4_features;

// Vendor set-up (the vendor drivers in kernel/cpu) and what it offers the rest of the kernel.
extern int forcepae;
// Alignment mask below which bulk user copies take the unrolled path.
extern struct movsl_mask {
	int mask;
} movsl_mask;
extern const int amd_erratum_383[];
extern const int amd_erratum_400[];
bool cpu_has_amd_erratum(const struct cpuinfo_x86 *cpu, const int *erratum);
u16 amd_get_nb_id(int cpu);
void set_dr_addr_mask(unsigned long mask, int dr);
int ppro_with_ram_bug(void);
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
static __always_inline void write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
static __always_inline void clts(void) { asm volatile("clts" : : : "memory"); }
static __always_inline void stts(void) { write_cr0(read_cr0() | X86_CR0_TS); }

// CR4 is written only when a bit actually changes: a write flushes the TLB on some processors.
static inline void cr4_set_bits(unsigned long mask)
{
	unsigned long cr4 = read_cr4();
	if ((cr4 | mask) != cr4)
		write_cr4(cr4 | mask);
}
static inline void cr4_clear_bits(unsigned long mask)
{
	unsigned long cr4 = read_cr4();
	if ((cr4 & ~mask) != cr4)
		write_cr4(cr4 & ~mask);
}

static __always_inline void cpuid_count(unsigned int op, unsigned int count, unsigned int *eax,
					unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}
static __always_inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx,
				  unsigned int *ecx, unsigned int *edx)
{
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}
static __always_inline unsigned int cpuid_eax(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}
static __always_inline unsigned int cpuid_ebx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}
static __always_inline unsigned int cpuid_ecx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}
static __always_inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}
// CPUID as a serialising instruction: the cheapest one that exists on every i686.
static __always_inline void sync_core(void)
{
	unsigned int a = 1, b, c = 0, d;
	native_cpuid(&a, &b, &c, &d);
}

static __always_inline u64 native_read_msr(unsigned int msr)
{
	u64 v;
	asm volatile("rdmsr" : "=A"(v) : "c"(msr));
	return v;
}
static __always_inline void native_write_msr(unsigned int msr, u32 low, u32 high)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(low), "d"(high) : "memory");
}
#define rdmsr(msr, low, high)                          \
	do {                                           \
		u64 __v = native_read_msr(msr);        \
		(low) = (u32)__v;                      \
		(high) = (u32)(__v >> 32);             \
	} while (0)
#define wrmsr(msr, low, high) native_write_msr(msr, low, high)
static __always_inline void wrmsrl(unsigned int msr, u64 v) { native_write_msr(msr, (u32)v, (u32)(v >> 32)); }
// 0, or -EIO (-5) when the MSR does not exist: the fault is taken through the exception table.
static inline int rdmsrl_safe(unsigned int msr, u64 *v)
{
	int err;
	u32 lo, hi;
	asm volatile("2: rdmsr ; xor %[err], %[err]\n"
		     "1:\n\t"
		     ".pushsection .fixup, \"ax\"\n\t"
		     "3: mov %[fault], %[err] ; jmp 1b\n\t"
		     ".popsection\n\t"
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=r"(err), "=a"(lo), "=d"(hi)
		     : "c"(msr), [fault] "i"(-5));
	*v = err ? 0 : ((u64)hi << 32 | lo);
	return err;
}
static inline int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
	int err;
	asm volatile("2: wrmsr ; xor %[err], %[err]\n"
		     "1:\n\t"
		     ".pushsection .fixup, \"ax\"\n\t"
		     "3: mov %[fault], %[err] ; jmp 1b\n\t"
		     ".popsection\n\t"
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=a"(err)
		     : "c"(msr), "0"(low), "d"(high), [fault] "i"(-5)
		     : "memory");
	return err;
}

static __always_inline void native_halt(void) { asm volatile("hlt" : : : "memory"); }
static __always_inline void cpu_relax(void) { asm volatile("rep; nop" : : : "memory"); }
static __always_inline u64 rdtsc(void)
{
	u64 v;
	asm volatile("rdtsc" : "=A"(v));
	return v;
}
#endif
