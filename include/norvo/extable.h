// Exception-table search across the image and the loaded modules.
#pragma once
#include <asm/extable.h>

extern "C" {
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
const struct exception_table_entry *search_exception_tables(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
void sort_main_extable(void);
}
