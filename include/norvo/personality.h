// The execution-domain personality word of a task (user ABI bits).
#pragma once

#define UNAME26 0x0020000
#define ADDR_NO_RANDOMIZE 0x0040000
#define STICKY_TIMEOUTS 0x4000000
#define PER_LINUX 0x0000
#define PER_MASK 0x00ff
