// The vDSO: the prebuilt images the kernel maps into every program, where their entry points
// lie, and the timekeeping data they read from the page before them.
#pragma once
#include <norvo/types.h>

struct page;
struct timekeeper;

struct vdso_image {
	const void *data;
	unsigned long size;
	const char *name;
	struct page **pages;
	long sym_vvar_start;
	long sym_vvar_page;
	long sym_hpet_page;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_VDSO32_SYSENTER_RETURN;
};

// In the vvar page at offset 0x80; the vDSO reads it at the same offsets.
struct vsyscall_gtod_data {
	u32 seq;
	s32 vclock_mode;
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	u64 wall_time_snsec;
	u32 wall_time_sec;
	u32 monotonic_time_sec;
	u64 monotonic_time_snsec;
	u32 wall_time_coarse_sec;
	u32 wall_time_coarse_nsec;
	u32 monotonic_time_coarse_sec;
	u32 monotonic_time_coarse_nsec;
	s32 tz_minuteswest;
	s32 tz_dsttime;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct vsyscall_gtod_data) == 80);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, cycle_last) == 8);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, wall_time_snsec) == 32);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, monotonic_time_snsec) == 48);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, tz_minuteswest) == 72);

extern "C" {
extern unsigned int vdso32_enabled;
extern const struct vdso_image *selected_vdso32;
void init_vdso_image(const struct vdso_image *image);
int sysenter_setup(void);
// Offset of __kernel_vsyscall from the vDSO base in the selected image.
unsigned long vdso_sysinfo_offset(void);
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
struct vsyscall_gtod_data *vsyscall_gtod(void);
}
