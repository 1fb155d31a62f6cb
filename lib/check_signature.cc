// Compares a signature with device memory one byte at a time, for probing BIOS and adapter ROMs.
#include <asm/io.h>

// A length of 0 (or less) has nothing to differ: 1.
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		    int length)
{
	const volatile u8 __iomem *p = (const volatile u8 __iomem *)io_addr;

	while (length-- > 0) {
		if (readb(p) != *signature)
			return 0;
		p++;
		signature++;
	}
	return 1;
}
