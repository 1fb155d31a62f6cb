// Where the crashed kernel's ELF core header lies, for a kernel started to capture it: the
// "elfcorehdr=[size@]address" boot parameter, which only the loader of a capture kernel gives.
#include <norvo/crash_dump.h>
#include <norvo/cmdline.h>
#include <norvo/init.h>
#include <norvo/errno.h>

unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
unsigned long long elfcorehdr_size;

// Trust boundary: the value comes from the command line. A malformed one changes nothing, so
// that this kernel stays an ordinary one rather than one that reads old memory at a made-up
// address.
int parse_elfcorehdr(const char *arg, unsigned long long *addr, unsigned long long *size)
{
	char *end;
	unsigned long long first, second;

	if (!arg || !*arg)
		return -EINVAL;
	first = memparse(arg, &end);
	if (end == arg)
		return -EINVAL;
	if (*end == '@') {
		const char *at = end + 1;

		second = memparse(at, &end);
		if (end == at || *end)
			return -EINVAL;
		*addr = second;
		*size = first;
		return 0;
	}
	if (*end)
		return -EINVAL;
	*addr = first;
	return 0;
}

static int __init setup_elfcorehdr(char *arg)
{
	return parse_elfcorehdr(arg, &elfcorehdr_addr, &elfcorehdr_size);
}
early_param("elfcorehdr", setup_elfcorehdr);
