/*
 * Single stores to user memory, checked against the running thread's address limit.
 *
 * Contract of every entry point: the value in eax (8 bytes: low word in eax, high word in edx),
 * the address in ecx; on return eax holds 0 or -EFAULT. ebx is the one scratch register; nothing
 * else is disturbed but the flags.
 *
 * The range check refuses an address at or above limit-(size-1), which accepts exactly the
 * ranges that end at or below the limit. A faulting store resumes at bad_put_user.
 */
#include <norvo/linkage.h>
#include <norvo/errno.h>
#include <asm/thread_info.h>
#include <asm/alternative-asm.h>
#include <asm/extable.h>

	.text

ENTRY(__put_user_1)
	GET_THREAD_INFO(%ebx)
	cmpl TI_addr_limit(%ebx), %ecx
	jae bad_put_user
	ASM_STAC
1:	movb %al, (%ecx)
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_1)

ENTRY(__put_user_2)
	GET_THREAD_INFO(%ebx)
	movl TI_addr_limit(%ebx), %ebx
	subl $1, %ebx
	cmpl %ebx, %ecx
	jae bad_put_user
	ASM_STAC
2:	movw %ax, (%ecx)
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_2)

ENTRY(__put_user_4)
	GET_THREAD_INFO(%ebx)
	movl TI_addr_limit(%ebx), %ebx
	subl $3, %ebx
	cmpl %ebx, %ecx
	jae bad_put_user
	ASM_STAC
3:	movl %eax, (%ecx)
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_4)

ENTRY(__put_user_8)
	GET_THREAD_INFO(%ebx)
	movl TI_addr_limit(%ebx), %ebx
	subl $7, %ebx
	cmpl %ebx, %ecx
	jae bad_put_user
	ASM_STAC
4:	movl %eax, (%ecx)
5:	movl %edx, 4(%ecx)
	xorl %eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_8)

	.pushsection .fixup, "ax"
bad_put_user:
	movl $(-EFAULT), %eax
	ASM_CLAC
	ret
ENDPROC(bad_put_user)
	.popsection

	_ASM_EXTABLE(1b, bad_put_user)
	_ASM_EXTABLE(2b, bad_put_user)
	_ASM_EXTABLE(3b, bad_put_user)
	_ASM_EXTABLE(4b, bad_put_user)
	_ASM_EXTABLE(5b, bad_put_user)
