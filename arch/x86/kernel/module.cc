// The architecture's side of module loading: where module memory comes from and how the i386
// relocations of a module object are applied to its placed sections.
//
// Trust boundary: a relocation section comes from the module file. The loader has checked that the
// section lies inside the image and that it applies to an allocated section; here every record's
// offset and symbol index are checked against that section and the symbol table before the word
// is touched, so a malformed record cannot write outside the module's own memory.
#include <norvo/module.h>
#include <norvo/vmalloc.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <asm/alternative.h>

void *module_alloc(unsigned long size)
{
	if (PAGE_ALIGN(size) > VMALLOC_LIMIT - VMALLOC_BASE)
		return nullptr;
	return __vmalloc_node_range(size, PAGE_SIZE, VMALLOC_BASE, VMALLOC_LIMIT,
				    GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC, 0, NUMA_NO_NODE,
				    __builtin_return_address(0));
}

int apply_relocate(Elf32_Shdr *sechdrs, const char *, unsigned int symindex, unsigned int relsec,
		   struct module *me)
{
	const Elf32_Shdr *rel_sec = &sechdrs[relsec];
	const Elf32_Shdr *target = &sechdrs[rel_sec->sh_info];
	const Elf32_Rel *rel = (const Elf32_Rel *)rel_sec->sh_addr;
	const Elf32_Sym *syms = (const Elf32_Sym *)sechdrs[symindex].sh_addr;
	unsigned int nsyms = sechdrs[symindex].sh_size / sizeof(Elf32_Sym);

	for (unsigned int i = 0; i < rel_sec->sh_size / sizeof(*rel); i++) {
		unsigned int symidx = ELF32_R_SYM(rel[i].r_info);
		unsigned int type = ELF32_R_TYPE(rel[i].r_info);

		// Both relocation types write one 32-bit word.
		if (target->sh_size < 4 || rel[i].r_offset > target->sh_size - 4) {
			pr_err("module %s: relocation %u outside its section\n", me->name, i);
			return -ENOEXEC;
		}
		if (symidx >= nsyms) {
			pr_err("module %s: relocation %u: symbol %u out of range\n", me->name, i,
			       symidx);
			return -ENOEXEC;
		}
		u32 *location = (u32 *)(target->sh_addr + rel[i].r_offset);
		u32 value = syms[symidx].st_value;

		switch (type) {
		case R_386_32:
			*location += value;
			break;
		case R_386_PC32:
			*location += value - (u32)location;
			break;
		default:
			pr_err("module: %s: Unknown relocation: %u\n", me->name, type);
			return -ENOEXEC;
		}
	}
	return 0;
}

// The loader has checked the section-name table and every name offset before this runs.
int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *me)
{
	const Elf32_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr;
	const char *secstrings = (const char *)sechdrs[hdr->e_shstrndx].sh_addr;

	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		const char *name = secstrings + sechdrs[i].sh_name;

		if (!strcmp(name, ".text"))
			text = &sechdrs[i];
		else if (!strcmp(name, ".altinstructions"))
			alt = &sechdrs[i];
		else if (!strcmp(name, ".smp_locks"))
			locks = &sechdrs[i];
	}
	if (alt)
		apply_alternatives((struct alt_instr *)alt->sh_addr,
				   (struct alt_instr *)(alt->sh_addr + alt->sh_size));
	if (locks && text)
		alternatives_smp_module_add(me, me->name, (void *)locks->sh_addr,
					    (void *)(locks->sh_addr + locks->sh_size),
					    (void *)text->sh_addr,
					    (void *)(text->sh_addr + text->sh_size));
	return 0;
}

void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
}
