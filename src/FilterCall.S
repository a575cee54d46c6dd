# The filtered call at 167005+203. Written as jumps so that every argument
# (registers, floating-point registers, stack) and every result register
# reaches the callee exactly as the game left them, whatever their number.

	.intel_syntax noprefix
	.text

	.globl FilterCall
	.p2align 4
# A leaf that never touches the stack: no unwind information needed.
FilterCall:
	cmp edx, 16
	je FilterCallTo147756
	jmp qword ptr [rip + FilterCallForward]

# 147756 takes no arguments, so the argument registers are free here.
	.p2align 4
	.seh_proc FilterCallTo147756
FilterCallTo147756:
	sub rsp, 40
	.seh_stackalloc 40
	.seh_endprologue
	call FilterCallAlternate
	add rsp, 40
	jmp rax
	.seh_endproc
