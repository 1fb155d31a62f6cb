// The records of ELF core files on i386: the per-thread status and the process information, as
// debuggers read them from the notes.
#pragma once
#include <norvo/types.h>
#include <norvo/elf.h>

// Describes the note contents through which a core file reports threads and their process. One
// elf_prstatus carries a thread's signal state, ids, times and registers, and elf_prpsinfo the
// process's name, arguments and credentials. Debuggers read them by offset, so the checks pin the
// positions as well as the sizes.
#define ELF_NGREG 17
typedef u32 elf_greg_t;
typedef elf_greg_t elf_gregset_t[ELF_NGREG];

// The code comes before the errno here, the reverse of siginfo on i386, so fill it field by field.
struct elf_siginfo {
	s32 si_signo;
	s32 si_code;
	s32 si_errno;
};

struct compat_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};

struct elf_prstatus {
	struct elf_siginfo pr_info;
	// Ends at byte 14 while pr_sigpend starts at 16: clear the record before filling it, or the
	// two padding bytes carry stale memory into the file.
	s16 pr_cursig;
	u32 pr_sigpend;
	u32 pr_sighold;
	s32 pr_pid;
	s32 pr_ppid;
	s32 pr_pgrp;
	s32 pr_sid;
	struct compat_timeval32 pr_utime;
	struct compat_timeval32 pr_stime;
	struct compat_timeval32 pr_cutime;
	struct compat_timeval32 pr_cstime;
	// Seventeen 4-byte registers from offset 72 end at 140, where pr_fpvalid starts.
	elf_gregset_t pr_reg;
	s32 pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_fpvalid) == 140);

#define ELF_PRARGSZ 80
struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	u32 pr_flag;
	// Only 16 bits wide: a plain assignment of uid 70000 would store 4464.
	u16 pr_uid;
	u16 pr_gid;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(struct elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_uid) == 8);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_pid) == 12);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_fname) == 28);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_psargs) == 44);

extern "C" {
// Extra segments an architecture adds to a core file; none on this one.
int elf_core_extra_phdrs(void);
int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset);
int elf_core_write_extra_data(struct coredump_params *cprm);
size_t elf_core_extra_data_size(void);
}
