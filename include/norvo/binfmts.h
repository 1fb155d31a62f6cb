// Running programs: the kernel's own entry into program execution.
#pragma once

extern "C" {
// Replaces the calling kernel thread's image with the program at filename, given its argument and
// environment vectors (kernel memory, NULL-terminated). 0 when the thread now runs the program
// (it returns to user mode when its function returns), else a negative error.
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
}
