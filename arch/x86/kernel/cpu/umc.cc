// UMC processors: 486-class parts that need no set-up, only their names.
#include <norvo/kernel.h>
#include <asm/processor.h>
#include "cpu.h"

static const struct cpu_dev umc_cpu_dev = {
	.c_vendor = "UMC",
	.c_ident = { "UMC UMC UMC", NULL },
	.c_early_init = NULL,
	.c_bsp_init = NULL,
	.c_init = NULL,
	.c_identify = NULL,
	.c_detect_tlb = NULL,
	.c_x86_vendor = X86_VENDOR_UMC,
	.legacy_cache_size = NULL,
	.legacy_models = {
		{ 4, { NULL, "U5D", "U5S" } },
		{ 0, {} },
	},
};

cpu_dev_register(umc_cpu_dev, 7);
