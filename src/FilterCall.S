# The filtered call at 167005+203. Written as jumps so that every argument
# (registers, floating-point registers, stack) and every result register
# reaches the callee exactly as the game left them, whatever their number.
# Both targets were resolved at installation: nothing is looked up here.

	.intel_syntax noprefix
	.text

	.globl FilterCall
	.p2align 4
# A leaf that never touches the stack: no unwind information needed. 147756
# takes no arguments, so it is reached the same way.
FilterCall:
	cmp edx, 16
	je 1f
	jmp qword ptr [rip + FilterCallForward]
1:
	jmp qword ptr [rip + FilterCallAlternate]
