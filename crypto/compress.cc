// Compression algorithms: the operations of their transforms.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include "internal.h"

// STAND-IN: the crypto compression type sets up its transforms here; a kernel without it refuses
// them.
int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	(void)tfm;
	return -ENOSYS;
}
