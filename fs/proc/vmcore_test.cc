// The capture kernel's core file, made from a crashed kernel's header that the test lays out in
// its own memory: note headers merged (with the walk held to each header's size), load segments
// placed behind the notes, the data read from the old frames, and headers that are refused.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/crash_dump.h>
#include <norvo/elf.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <asm/page.h>
#include "proc_fixture.h"

#define MNT "/proc-vmcore"

#define U(s) ktest_user_str(s)

static long read_at(const char *path, long pos, void *buf, size_t n)
{
	long fd = sys_open(U(path), O_RDONLY, 0), r;

	if (fd < 0)
		return fd;
	r = sys_lseek((unsigned)fd, pos, 0);
	if (r == pos)
		r = sys_read((unsigned)fd, ktest_user_ptr((char *)buf), n);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	return r;
}

// Four pages of "old memory": the header, two note areas, and one load segment's data.
struct old_kernel {
	char *base;
	char *header, *notes, *data;
};

static bool old_kernel_alloc(struct old_kernel *k)
{
	k->base = (char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
	k->header = k->base;
	k->notes = k->base + PAGE_SIZE;
	k->data = k->base + 3 * PAGE_SIZE;
	return k->base != NULL;
}

static char *put_note(char *p, u32 namesz, u32 descsz, u32 type)
{
	Elf32_Nhdr *n = (Elf32_Nhdr *)p;

	n->n_namesz = namesz;
	n->n_descsz = descsz;
	n->n_type = type;
	memcpy(p + 12, "CORE", 5);
	return p + 12 + 8 + ((descsz + 3) & ~3u);
}

static void ident(unsigned char *e, unsigned char elf_class)
{
	memcpy(e, ELFMAG, SELFMAG);
	e[EI_CLASS] = elf_class;
	e[5] = 1;
	e[EI_VERSION] = EV_CURRENT;
}

static void elf32_header(struct old_kernel *k, u16 machine)
{
	Elf32_Ehdr *eh = (Elf32_Ehdr *)k->header;
	Elf32_Phdr *ph = (Elf32_Phdr *)(k->header + sizeof(*eh));
	char *p;

	ident(eh->e_ident, ELFCLASS32);
	eh->e_type = ET_CORE;
	eh->e_machine = machine;
	eh->e_version = EV_CURRENT;
	eh->e_phoff = sizeof(*eh);
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = sizeof(*ph);
	eh->e_phnum = 3;
	// First area: one note of 28 bytes, then 8 bytes of non-zero padding, fewer than a note
	// header: the walk must stop there rather than read a header out of them.
	p = put_note(k->notes, 5, 8, 1);
	memset(p, 0xff, 8);
	ph[0].p_type = PT_NOTE;
	ph[0].p_offset = (u32)__pa(k->notes);
	ph[0].p_memsz = ph[0].p_filesz = 36;
	// Second area: a note of 24 bytes, then one whose size field would wrap a 32-bit sum to 8.
	p = put_note(k->notes + 512, 5, 4, 3);
	put_note(p, 5, 0xfffffff4u, 4);
	ph[1].p_type = PT_NOTE;
	ph[1].p_offset = (u32)__pa(k->notes + 512);
	ph[1].p_memsz = ph[1].p_filesz = 64;
	for (int i = 0; i < (int)PAGE_SIZE; i++)
		k->data[i] = (char)(i * 7 + 1);
	ph[2].p_type = PT_LOAD;
	ph[2].p_offset = (u32)__pa(k->data) + 16;
	ph[2].p_memsz = ph[2].p_filesz = 4000;
}

static void merged_notes_and_segments(struct ktest *t)
{
	KTEST_BIG(char, buf, PAGE_SIZE);
	struct old_kernel k;
	struct ktest_log log;

	KTEST_ASSERT(t, old_kernel_alloc(&k));
	elf32_header(&k, EM_386);
	KTEST_ASSERT(t, proc_fixture_mount(MNT) == 0);
	ktest_log_start(&log);
	elfcorehdr_addr = __pa(k.header);
	KTEST_EXPECT_EQ(t, vmcore_init(), 0);
	KTEST_EXPECT_EQ(t, elfcorehdr_addr, ELFCORE_ADDR_ERR);
	// Only the wrapping note is dropped; the padding is not taken for one.
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Exceeded p_memsz"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "n_namesz=0x5, n_descsz=0xfffffff4"), 1);

	KTEST_ASSERT(t, read_at(MNT "/vmcore", 0, buf, PAGE_SIZE) == (long)PAGE_SIZE);
	Elf32_Ehdr *eh = (Elf32_Ehdr *)buf;
	Elf32_Phdr *ph = (Elf32_Phdr *)(buf + sizeof(*eh));
	KTEST_EXPECT_EQ(t, eh->e_phnum, 2);
	KTEST_EXPECT_EQ(t, ph[0].p_type, (u32)PT_NOTE);
	KTEST_EXPECT_EQ(t, ph[0].p_offset, (u32)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ph[0].p_filesz, 28u + 24u);
	KTEST_EXPECT_EQ(t, ph[0].p_memsz, 28u + 24u);
	KTEST_EXPECT_EQ(t, ph[1].p_type, (u32)PT_LOAD);
	KTEST_EXPECT_EQ(t, ph[1].p_offset, 2 * PAGE_SIZE + 16);
	// The slot the second note header left is cleared.
	static const char zero[sizeof(Elf32_Phdr)] = {};
	KTEST_EXPECT(t, !memcmp(&ph[2], zero, sizeof(zero)));

	// The notes, back to back.
	KTEST_ASSERT(t, read_at(MNT "/vmcore", PAGE_SIZE, buf, 52) == 52);
	KTEST_EXPECT(t, !memcmp(buf, k.notes, 28));
	KTEST_EXPECT(t, !memcmp(buf + 28, k.notes + 512, 24));
	// The segment, from its old frame, across the end of the file.
	KTEST_EXPECT_EQ(t, read_at(MNT "/vmcore", 2 * PAGE_SIZE + 100, buf, PAGE_SIZE),
			(long)PAGE_SIZE - 100);
	KTEST_EXPECT(t, !memcmp(buf, k.data + 100, PAGE_SIZE - 100));
	KTEST_EXPECT_EQ(t, read_at(MNT "/vmcore", 3 * PAGE_SIZE, buf, 16), 0);

	vmcore_cleanup();
	KTEST_EXPECT_EQ(t, read_at(MNT "/vmcore", 0, buf, 16), -ENOENT);
	proc_fixture_unmount(MNT);
	elfcorehdr_addr = ELFCORE_ADDR_MAX;
	free_pages((unsigned long)k.base, 2);
}

// A 64-bit header of the other x86 machine is read as well; foreign machines and classes are
// refused and leave no file.
static void header_classes_and_machines(struct ktest *t)
{
	static char buf[256];
	struct old_kernel k;
	struct ktest_log log;

	KTEST_ASSERT(t, old_kernel_alloc(&k));
	KTEST_ASSERT(t, proc_fixture_mount(MNT) == 0);

	Elf64_Ehdr *eh = (Elf64_Ehdr *)k.header;
	Elf64_Phdr *ph = (Elf64_Phdr *)(k.header + sizeof(*eh));
	ident(eh->e_ident, ELFCLASS64);
	eh->e_type = ET_CORE;
	eh->e_machine = EM_X86_64;
	eh->e_version = EV_CURRENT;
	eh->e_phoff = sizeof(*eh);
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = sizeof(*ph);
	eh->e_phnum = 2;
	put_note(k.notes, 5, 8, 1);
	ph[0].p_type = PT_NOTE;
	ph[0].p_offset = __pa(k.notes);
	ph[0].p_memsz = ph[0].p_filesz = 28;
	ph[1].p_type = PT_LOAD;
	ph[1].p_offset = __pa(k.data);
	ph[1].p_memsz = ph[1].p_filesz = PAGE_SIZE;
	elfcorehdr_addr = __pa(k.header);
	KTEST_EXPECT_EQ(t, vmcore_init(), 0);
	KTEST_ASSERT(t, read_at(MNT "/vmcore", 0, buf, sizeof(buf)) == (long)sizeof(buf));
	KTEST_EXPECT_EQ(t, ((Elf64_Ehdr *)buf)->e_phnum, 2);
	KTEST_EXPECT_EQ(t, ((Elf64_Phdr *)(buf + 64))[0].p_memsz, 28ULL);
	KTEST_EXPECT_EQ(t, ((Elf64_Phdr *)(buf + 64))[1].p_offset, 2ULL * PAGE_SIZE);
	vmcore_cleanup();

	static const struct {
		unsigned char elf_class;
		u16 machine;
		const char *warning;
	} refused[] = {
		{ ELFCLASS32, EM_X86_64, "Core image elf header is not sane" },
		{ ELFCLASS32, 40, "Core image elf header is not sane" },
		{ 3, EM_386, "Core image elf header is not sane" },
		{ 0, EM_386, "Core image elf header not found" },
	};
	for (const auto &r : refused) {
		memset(k.header, 0, PAGE_SIZE);
		elf32_header(&k, r.machine);
		k.header[EI_CLASS] = (char)r.elf_class;
		if (!r.elf_class)
			k.header[1] = 'X';
		ktest_log_start(&log);
		elfcorehdr_addr = __pa(k.header);
		KTEST_EXPECT_EQ(t, vmcore_init(), -EINVAL);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, r.warning), 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Kdump: vmcore not initialized"), 1);
		KTEST_EXPECT_EQ(t, read_at(MNT "/vmcore", 0, buf, 16), -ENOENT);
	}
	proc_fixture_unmount(MNT);
	elfcorehdr_addr = ELFCORE_ADDR_MAX;
	free_pages((unsigned long)k.base, 2);
}

KTEST_SUITE(vmcore, KTEST_CASE(merged_notes_and_segments), KTEST_CASE(header_classes_and_machines));
