// The microcode loader: the vendor operation table, the per-CPU signature records, and the early
// entry points that start-up calls on each CPU before its own set-up.
#pragma once
#include <norvo/types.h>
#include <norvo/mutex.h>
#include <norvo/compiler.h>

struct device;
struct platform_device;

enum ucode_state {
	UCODE_ERROR = 0,
	UCODE_OK = 1,	 // a newer patch is ready for the CPU
	UCODE_NFOUND = 2 // nothing newer
};

struct cpu_signature {
	u32 sig; // CPUID 1 EAX
	u32 pf;	 // platform-flags mask
	u32 rev; // running revision
};

struct microcode_ops {
	enum ucode_state (*request_microcode_user)(int cpu, const void __user *buf, size_t size);
	enum ucode_state (*request_microcode_fw)(int cpu, struct device *device, bool refresh_fw);
	void (*microcode_fini_cpu)(int cpu);
	// Runs on the CPU itself: 0, or -1 when the processor refused the patch.
	int (*apply_microcode)(int cpu);
	int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

struct ucode_cpu_info {
	struct cpu_signature cpu_sig;
	int valid;
	void *mc; // the CPU's patch, owned by the vendor part
};

#define MSR_IA32_PLATFORM_ID 0x00000017
#define MSR_IA32_UCODE_WRITE 0x00000079
#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_AMD64_PATCH_LOADER 0xc0010020

extern "C" {
extern struct ucode_cpu_info ucode_cpu_info[];
extern struct microcode_ops *microcode_ops;
extern struct mutex microcode_mutex;
extern struct platform_device *microcode_pdev;
extern bool dis_ucode_ldr;

struct microcode_ops *init_intel_microcode(void);
struct microcode_ops *init_amd_microcode(void);

// Family from a CPUID 1 EAX value (base plus extended when the base is 15), model likewise
// (extended model for families 6 and 15).
unsigned int x86_family_of(u32 sig);
unsigned int x86_model_of(u32 sig);

// Start-up: the boot CPU, once the kernel's direct mapping reaches the initial RAM file system;
// each further CPU before its own set-up; the boot CPU after resume; and the copies kept before
// the initial RAM file system goes.
void load_ucode_bsp(void);
void load_ucode_ap(void);
void reload_early_microcode(void);
int save_microcode_in_initrd(void);

// Vendor early parts.
void load_ucode_intel_bsp(void);
void load_ucode_intel_ap(void);
void reload_ucode_intel(void);
int save_microcode_in_initrd_intel(void);
void show_ucode_info_early(void);
void load_ucode_amd_bsp(void);
void load_ucode_amd_ap(void);
void reload_ucode_amd(void);
int save_microcode_in_initrd_amd(void);
}
