/*
 * Entry stubs from the reader-writer semaphore fast paths (asm/rwsem.h) to their C slow paths.
 *
 * Contract: the semaphore's address arrives in eax, which is also the first argument of the C
 * slow paths; each of them returns the semaphore, so eax comes back unchanged. The fast path keeps
 * ecx and edx live across the call where it does not name them as outputs, so the stubs preserve
 * them: ecx always, edx where the fast path did not leave the count's old value in it.
 * call_rwsem_wake receives that old value in edx and calls rwsem_wake only when its active part
 * minus the caller's own unit is 0 (no active lockers left).
 */
#include <norvo/linkage.h>

	.text

ENTRY(call_rwsem_down_read_failed)
	pushl %ecx
	pushl %edx
	call rwsem_down_read_failed
	popl %edx
	popl %ecx
	ret
ENDPROC(call_rwsem_down_read_failed)

ENTRY(call_rwsem_down_write_failed)
	pushl %ecx
	call rwsem_down_write_failed
	popl %ecx
	ret
ENDPROC(call_rwsem_down_write_failed)

ENTRY(call_rwsem_wake)
	/* Still other active lockers: they will wake the waiters. */
	decw %dx
	jnz 1f
	pushl %ecx
	call rwsem_wake
	popl %ecx
1:	ret
ENDPROC(call_rwsem_wake)

ENTRY(call_rwsem_downgrade_wake)
	pushl %ecx
	pushl %edx
	call rwsem_downgrade_wake
	popl %edx
	popl %ecx
	ret
ENDPROC(call_rwsem_downgrade_wake)
