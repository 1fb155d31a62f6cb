// Where the crashed kernel's ELF core header lies, for a kernel started to capture it: the
// "elfcorehdr=[size@]address" boot parameter, which only the loader of a capture kernel gives.
#include <norvo/crash_dump.h>
#include <norvo/cmdline.h>
#include <norvo/init.h>
#include <norvo/errno.h>

unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
unsigned long long elfcorehdr_size;

// Trust boundary: the value comes from the command line; a malformed one leaves this kernel an
// ordinary one rather than one that reads old memory at a made-up address.
static int __init setup_elfcorehdr(char *arg)
{
	char *end;
	unsigned long long value;

	if (!arg || !*arg)
		return -EINVAL;
	value = memparse(arg, &end);
	if (end == arg)
		return -EINVAL;
	if (*end == '@') {
		char *addr = end + 1;

		elfcorehdr_addr = memparse(addr, &end);
		if (end == addr) {
			elfcorehdr_addr = ELFCORE_ADDR_MAX;
			return -EINVAL;
		}
		elfcorehdr_size = value;
	} else {
		elfcorehdr_addr = value;
	}
	return end > arg ? 0 : -EINVAL;
}
early_param("elfcorehdr", setup_elfcorehdr);
