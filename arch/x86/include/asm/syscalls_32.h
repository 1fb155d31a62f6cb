// The built system calls: one __SYSCALL_I386(number, handler) line each. Every number not listed
// here is answered by sys_ni_syscall with -ENOSYS. Owners add their line when a call is built.
