// Loading a second kernel (kexec) and the memory reserved for a crash kernel: the image a
// kexec_load builds, its two slots, and the crash region's resource and notes.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/ioport.h>
#include <norvo/mutex.h>

struct pt_regs;
struct task_struct;

#define KEXEC_ON_CRASH 0x00000001
#define KEXEC_PRESERVE_CONTEXT 0x00000002
#define KEXEC_ARCH_MASK 0xffff0000
#define KEXEC_ARCH_DEFAULT (0 << 16)
#define KEXEC_ARCH_386 (3 << 16)
#define KEXEC_FLAGS KEXEC_ON_CRASH
#define KEXEC_SEGMENT_MAX 16

// The relocation routine reaches destinations through 32-bit identity-mapped addresses, and
// control pages must sit where the kernel's linear map and that identity map agree.
#define KEXEC_SOURCE_MEMORY_LIMIT (-1UL)
#define KEXEC_DESTINATION_MEMORY_LIMIT 0x100000000ULL
#define KEXEC_CONTROL_MEMORY_LIMIT 0xC0000000ULL
#define KEXEC_CONTROL_PAGE_SIZE 4096

// Entry words of the page list: a page address with one of these in the low bits.
typedef unsigned long kimage_entry_t;
#define IND_DESTINATION 0x1
#define IND_INDIRECTION 0x2
#define IND_DONE 0x4
#define IND_SOURCE 0x8

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH 1

// One segment as user space passes it.
struct kexec_segment {
	void __user *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};
static_assert(sizeof(struct kexec_segment) == 16);
static_assert(__builtin_offsetof(struct kexec_segment, bufsz) == 4);
static_assert(__builtin_offsetof(struct kexec_segment, mem) == 8);
static_assert(__builtin_offsetof(struct kexec_segment, memsz) == 12);

struct kimage_arch {
	void *pgd;
	void *pmd0, *pmd1;
	void *pte0, *pte1;
};

struct page;

struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;
	unsigned long start;
	struct page *control_code_page;
	struct page *swap_page;
	unsigned long nr_segments;
	struct kexec_segment segment[KEXEC_SEGMENT_MAX];
	struct list_head control_pages;
	struct list_head dest_pages;
	struct list_head unusable_pages;
	unsigned long control_page;
	unsigned int type : 1;
	unsigned int preserve_context : 1;
	unsigned int file_mode : 1;
	struct kimage_arch arch;
};

#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_NAME "VMCOREINFO"
#define VMCOREINFO_NOTE_NAME_BYTES 12 // "VMCOREINFO" and its NUL, padded to 4
#define VMCOREINFO_NOTE_SIZE (12 * 2 + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES)
static_assert(VMCOREINFO_NOTE_SIZE == 4132);

// One CPU's crash note: a prstatus note (12 + 8 + 144 bytes) and the empty note that ends it.
#define CRASH_CORE_NOTE_BYTES 176
typedef u32 note_buf_t[CRASH_CORE_NOTE_BYTES / 4];

extern "C" {
extern note_buf_t __percpu *crash_notes;
void crash_save_cpu(struct pt_regs *regs, int cpu);
void machine_crash_shutdown(struct pt_regs *regs);
// The architecture's crash shutdown and its stop of the other CPUs by NMI.
typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void native_machine_crash_shutdown(struct pt_regs *regs);
extern int in_crash_kexec;
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern struct mutex kexec_mutex;
extern bool kexec_in_progress;
extern int kexec_load_disabled;
extern struct resource crashk_res;
extern struct resource crashk_low_res;

extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
extern size_t vmcoreinfo_size;
extern size_t vmcoreinfo_max_size;

int kernel_kexec(void);
void crash_kexec(struct pt_regs *regs);
int kexec_should_crash(struct task_struct *p);

// The architecture's half (the defaults do nothing).
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
void machine_kexec(struct kimage *image);
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);

void vmcoreinfo_append_str(const char *fmt, ...) __printf(1, 2);
void crash_save_vmcoreinfo(void);
void arch_crash_save_vmcoreinfo(void);
unsigned long paddr_vmcoreinfo_note(void);
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);

// The architecture's start-up reservation of crashk_res.
void reserve_crashkernel(void);

int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);
}

static inline bool kexec_image_loaded(void)
{
	return kexec_image != NULL;
}
