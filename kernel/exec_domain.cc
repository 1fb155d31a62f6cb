// The personality word: read or set by the caller, without validation.
#include <norvo/sched.h>
#include <norvo/personality.h>
#include <norvo/syscalls.h>

SYSCALL_DEFINE1(personality, unsigned int, personality)
{
	unsigned int old = current->personality;

	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}
