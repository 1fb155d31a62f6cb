// The system-wide FIPS mode switch. It is decided once, while the command line is parsed, and
// never changes afterwards: code that behaves differently in FIPS mode reads it without a lock.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/fips.h>

int fips_enabled;

static int __init fips_enable(char *str)
{
	// Decimal, or octal and hexadecimal by prefix; anything unreadable counts as 0.
	fips_enabled = simple_strtol(str, NULL, 0) != 0;
	pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("fips=", fips_enable);
