// Terminals: what the rest of the kernel sees of the terminal layer.
#pragma once
#include <norvo/fs.h>

// The major of the system console's node /dev/console (minor 1).
#define TTYAUX_MAJOR 5

extern "C" {
// The operations of /dev/console.
extern const struct file_operations console_fops;
}
