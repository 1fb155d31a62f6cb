/*
 * Single loads from user memory, checked against the running thread's address limit.
 *
 * Contract of every entry point: the address in eax; on return eax holds 0 or -EFAULT and edx
 * the value, zero-extended (8 bytes: low half in edx, high half in ecx, both 0 on failure).
 * Nothing else is disturbed but the flags, so call sites need no stack frame.
 *
 * The range check adds size-1 to the address: a carry, or a last byte at or above the limit,
 * refuses the load. The faulting load resumes at the matching failure stub.
 */
#include <norvo/linkage.h>
#include <norvo/errno.h>
#include <asm/thread_info.h>
#include <asm/alternative-asm.h>
#include <asm/extable.h>

	.text

ENTRY(__get_user_1)
	GET_THREAD_INFO(%edx)
	cmpl TI_addr_limit(%edx), %eax
	jae bad_get_user
	ASM_STAC
1:	movzbl (%eax), %edx
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_1)

ENTRY(__get_user_2)
	addl $1, %eax
	jc bad_get_user
	GET_THREAD_INFO(%edx)
	cmpl TI_addr_limit(%edx), %eax
	jae bad_get_user
	ASM_STAC
2:	movzwl -1(%eax), %edx
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_2)

ENTRY(__get_user_4)
	addl $3, %eax
	jc bad_get_user
	GET_THREAD_INFO(%edx)
	cmpl TI_addr_limit(%edx), %eax
	jae bad_get_user
	ASM_STAC
3:	movl -3(%eax), %edx
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_4)

ENTRY(__get_user_8)
	addl $7, %eax
	jc bad_get_user_8
	GET_THREAD_INFO(%edx)
	cmpl TI_addr_limit(%edx), %eax
	jae bad_get_user_8
	ASM_STAC
4:	movl -7(%eax), %edx
5:	movl -3(%eax), %ecx
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_8)

	.pushsection .fixup, "ax"
bad_get_user:
	xorl %edx, %edx
	movl $(-EFAULT), %eax
	ASM_CLAC
	ret
ENDPROC(bad_get_user)

bad_get_user_8:
	xorl %edx, %edx
	xorl %ecx, %ecx
	movl $(-EFAULT), %eax
	ASM_CLAC
	ret
ENDPROC(bad_get_user_8)
	.popsection

	_ASM_EXTABLE(1b, bad_get_user)
	_ASM_EXTABLE(2b, bad_get_user)
	_ASM_EXTABLE(3b, bad_get_user)
	_ASM_EXTABLE(4b, bad_get_user_8)
	_ASM_EXTABLE(5b, bad_get_user_8)
