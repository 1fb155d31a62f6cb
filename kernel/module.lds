/*
 * The final relocatable link of a module: the per-symbol export sections are gathered into the
 * tables the loader looks up by name, sorted by name (its search is a binary search) with the
 * CRC tables in the same order. Everything else keeps its own section.
 */
SECTIONS
{
	__ksymtab 0 : { *(SORT(___ksymtab+*)) }
	__ksymtab_unused 0 : { *(SORT(___ksymtab_unused+*)) }
	__kcrctab 0 : { *(SORT(___kcrctab+*)) }
	__kcrctab_unused 0 : { *(SORT(___kcrctab_unused+*)) }
	/DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
