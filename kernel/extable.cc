// Which addresses are kernel text, and the exception-table search across the image. The image's
// table is sorted when the image is built; each module's is sorted when it is loaded.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/kallsyms.h>
#include <norvo/extable.h>
#include <norvo/module.h>
#include <asm/sections.h>

// Cleared in the image by the build once it has sorted the table.
int main_extable_sort_needed = 1;

// The linker's bounds, hidden from the compiler's idea of two unrelated arrays.
static const struct exception_table_entry *extable_start(void)
{
	const struct exception_table_entry *p = __start___ex_table;
	asm("" : "+r"(p));
	return p;
}

static const struct exception_table_entry *extable_stop(void)
{
	const struct exception_table_entry *p = __stop___ex_table;
	asm("" : "+r"(p));
	return p;
}

void sort_main_extable(void)
{
	if (main_extable_sort_needed && extable_stop() > extable_start()) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable((struct exception_table_entry *)extable_start(),
			     (struct exception_table_entry *)extable_stop());
	}
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = NULL;

	if (extable_stop() != extable_start())
		e = search_extable(extable_start(), extable_stop() - 1, addr);
	return e ? e : search_module_extables(addr);
}

static int init_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

// Start-up code counts as text only while the system boots: its memory is freed on the way to
// the first program, and whatever lands there afterwards is no code of the kernel.
int core_kernel_text(unsigned long addr)
{
	if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
		return 1;
	return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
	return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	// Saved traces may still hold start-up addresses after their memory is gone.
	return init_kernel_text(addr);
}

int kernel_text_address(unsigned long addr)
{
	return core_kernel_text(addr) || is_module_text_address(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	return core_kernel_text((unsigned long)ptr);
}
