// The architecture's Internet checksum routines; only the 32-bit flavour exists.
#pragma once
#include <asm/checksum_32.h>
