/*
 * The entry stubs of function tracing. Every traced function starts with a 5-byte site that is a
 * no-op while nobody traces it and a call to ftrace_caller while somebody does; the image as
 * linked calls mcount there, which only returns, until start-up turns the sites into no-ops.
 *
 * At a site the traced function has pushed its frame pointer and set %ebp, so 4(%ebp) is the
 * return address into its caller. Its register arguments (%eax, %edx, %ecx) are live and are
 * kept across the callback. The callback takes (ip, parent_ip, op) in registers and regs on the
 * stack; ftrace_call is rewritten to call the callback in force, ftrace_graph_call is a 5-byte
 * jump kept for the graph hook and jumps to the return right behind it.
 */
#include <norvo/linkage.h>

	.text
ENTRY(mcount)
	ret
ENDPROC(mcount)

ENTRY(ftrace_caller)
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	$0			/* no register frame */
	movl	16(%esp), %eax		/* our return address: right behind the site */
	subl	$5, %eax
	movl	4(%ebp), %edx
	movl	function_trace_op, %ecx
	.globl	ftrace_call
ftrace_call:
	call	ftrace_stub
	addl	$4, %esp
	popl	%edx
	popl	%ecx
	popl	%eax
	.globl	ftrace_graph_call
ftrace_graph_call:
	.byte	0xe9
	.long	0
	.globl	ftrace_stub
	.type	ftrace_stub, @function
ftrace_stub:
	ret
ENDPROC(ftrace_caller)
