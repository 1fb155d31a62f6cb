// The 32-bit ELF records that program loading, core files and the vDSO read and write, as the ELF
// standard and the i386 processor supplement lay them out.
#pragma once
#include <norvo/types.h>

// Fixes the byte layout of ELF files, so that records can be copied to and from a file image as
// they stand. A reader starts at the ELF header, whose offsets and counts lead to the program
// headers for loading and the section headers for linking; symbols and relocations are found
// through the sections. Size checks pin each record, and changing a field's width or place would
// break the file format.
typedef u32 Elf32_Addr;
typedef u16 Elf32_Half;
typedef u32 Elf32_Off;
typedef s32 Elf32_Sword;
typedef u32 Elf32_Word;

#define EI_NIDENT 16
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define EI_OSABI 7
// The octal escape ends after three digits; a hex escape would take the following E as another
// digit. Compare SELFMAG bytes only, as the literal's NUL is not part of the file's magic.
#define ELFMAG "\177ELF"
#define SELFMAG 4
#define ELFCLASS32 1
#define ELFCLASS64 2
#define ELFDATA2LSB 1
#define EV_CURRENT 1
#define ELFOSABI_NONE 0

// e_type
#define ET_NONE 0
#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4

// e_machine
#define EM_386 3
#define EM_486 6
#define EM_X86_64 62

// p_type
#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_PHDR 6
#define PT_GNU_STACK 0x6474e551

// p_flags
#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// e_phnum has 16 bits. A file with 0xffff or more program headers stores this marker there and the
// real count in sh_info of section header 0.
#define PN_XNUM 0xffff
#define SHT_NULL 0

// Auxiliary-vector types.
#define AT_NULL 0
#define AT_IGNORE 1
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_NOTELF 10
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_EXECFN 31
#define AT_SYSINFO 32
#define AT_SYSINFO_EHDR 33

// Note types of core files.
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4
#define NT_AUXV 6
#define NT_PRXFPREG 0x46e62b7f
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45

struct elf32_hdr {
	unsigned char e_ident[EI_NIDENT];
	Elf32_Half e_type;
	Elf32_Half e_machine;
	Elf32_Word e_version;
	Elf32_Addr e_entry;
	Elf32_Off e_phoff;
	Elf32_Off e_shoff;
	Elf32_Word e_flags;
	Elf32_Half e_ehsize;
	Elf32_Half e_phentsize;
	Elf32_Half e_phnum;
	Elf32_Half e_shentsize;
	Elf32_Half e_shnum;
	Elf32_Half e_shstrndx;
};
static_assert(sizeof(struct elf32_hdr) == 52);
static_assert(__builtin_offsetof(struct elf32_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(struct elf32_hdr, e_phnum) == 44);

struct elf32_phdr {
	Elf32_Word p_type;
	Elf32_Off p_offset;
	Elf32_Addr p_vaddr;
	Elf32_Addr p_paddr;
	Elf32_Word p_filesz;
	// Memory past p_filesz is zero-filled: p_filesz 0x300 with p_memsz 0x500 leaves 0x200 zero
	// bytes, typically the bss. p_memsz must not be the smaller one.
	Elf32_Word p_memsz;
	Elf32_Word p_flags;
	Elf32_Word p_align;
};
static_assert(sizeof(struct elf32_phdr) == 32);

struct elf32_shdr {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
};
static_assert(sizeof(struct elf32_shdr) == 40);

// The name and then the descriptor follow, each padded to 4 bytes, while the sizes leave the
// padding out: "CORE" with its NUL has n_namesz 5 but takes 8 bytes.
struct elf32_note {
	Elf32_Word n_namesz;
	Elf32_Word n_descsz;
	Elf32_Word n_type;
};
static_assert(sizeof(struct elf32_note) == 12);

// Section types and flags, special section indexes and the symbol and relocation records that
// relocatable objects (modules) carry.
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
// Such a section has a size but takes no bytes in the file, so sh_offset must not be used to read
// contents.
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHN_UNDEF 0
// Indexes from here up are special values, not places in the section table; check st_shndx against
// this before indexing with it.
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2
#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_OBJECT 1
#define STT_FUNC 2
// An st_info of 0x12 splits into binding 1, global, and type 2, function.
#define ELF32_ST_BIND(i) ((i) >> 4)
#define ELF32_ST_TYPE(i) ((i) & 0xf)
// An r_info of 0x502 names symbol 5 and relocation type 2.
#define ELF32_R_SYM(i) ((i) >> 8)
#define ELF32_R_TYPE(i) ((unsigned char)(i))
#define R_386_32 1
// Symbol plus addend minus the place patched: 0x1000 - 4 - 0x800 stores 0x7fc. R_386_32 leaves out
// the subtraction.
#define R_386_PC32 2

struct elf32_sym {
	Elf32_Word st_name;
	Elf32_Addr st_value;
	Elf32_Word st_size;
	unsigned char st_info;
	unsigned char st_other;
	Elf32_Half st_shndx;
};
static_assert(sizeof(struct elf32_sym) == 16);

// There is no addend field: the addend is the value already in the word to be patched, so applying
// an entry twice gives a wrong result.
struct elf32_rel {
	Elf32_Addr r_offset;
	Elf32_Word r_info;
};
static_assert(sizeof(struct elf32_rel) == 8);

typedef struct elf32_sym Elf32_Sym;
typedef struct elf32_rel Elf32_Rel;

typedef struct elf32_hdr Elf32_Ehdr;
typedef struct elf32_phdr Elf32_Phdr;
typedef struct elf32_shdr Elf32_Shdr;
typedef struct elf32_note Elf32_Nhdr;

// The 64-bit layouts, for reading a core header another kernel left behind.
typedef u64 Elf64_Addr;
typedef u16 Elf64_Half;
typedef u64 Elf64_Off;
typedef u32 Elf64_Word;
typedef u64 Elf64_Xword;

struct elf64_hdr {
	unsigned char e_ident[EI_NIDENT];
	Elf64_Half e_type;
	Elf64_Half e_machine;
	Elf64_Word e_version;
	Elf64_Addr e_entry;
	Elf64_Off e_phoff;
	Elf64_Off e_shoff;
	Elf64_Word e_flags;
	Elf64_Half e_ehsize;
	Elf64_Half e_phentsize;
	Elf64_Half e_phnum;
	Elf64_Half e_shentsize;
	Elf64_Half e_shnum;
	Elf64_Half e_shstrndx;
};
static_assert(sizeof(struct elf64_hdr) == 64);

// p_flags comes second here, not seventh as in the 32-bit record, which keeps the 8-byte fields
// aligned; convert between the two by field name.
struct elf64_phdr {
	Elf64_Word p_type;
	Elf64_Word p_flags;
	Elf64_Off p_offset;
	Elf64_Addr p_vaddr;
	Elf64_Addr p_paddr;
	Elf64_Xword p_filesz;
	Elf64_Xword p_memsz;
	Elf64_Xword p_align;
};
static_assert(sizeof(struct elf64_phdr) == 56);

typedef struct elf64_hdr Elf64_Ehdr;
typedef struct elf64_phdr Elf64_Phdr;
// Note headers consist of three 32-bit words in both classes, so one record serves for both.
typedef struct elf32_note Elf64_Nhdr;
