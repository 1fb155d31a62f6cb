// The 32-bit kernel's page-table layout is in pgtable.h; this name is kept for its includers.
#pragma once
#include <asm/pgtable.h>
