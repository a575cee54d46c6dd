# The other plugin's functions at the save sites. Jumps only, so that every
# argument (registers, floating-point registers, stack) and every result
# register reaches the previous target exactly as the game left them.

	.intel_syntax noprefix
	.text

# Counts the call at site N and jumps on to that call's previous target.
# A leaf that never touches the stack: no unwind information needed.
.macro pass_on site
	.globl neighbour_pass_on_\site
	.p2align 4
neighbour_pass_on_\site:
	lock inc qword ptr [rip + neighbour_calls + 8 * \site]
	jmp qword ptr [rip + neighbour_previous + 8 * \site]
.endm

	pass_on 1
	pass_on 2
	pass_on 3

# Reached by a 6-byte jump in place of site N's call: counts, makes the
# call (the stack as the game left it for its own call) and jumps back to
# where the routine goes on. No unwind information: the game's calls
# raise no exceptions.
.macro jump_on site
	.globl neighbour_jump_on_\site
	.p2align 4
neighbour_jump_on_\site:
	lock inc qword ptr [rip + neighbour_calls + 8 * \site]
	call qword ptr [rip + neighbour_previous + 8 * \site]
	jmp qword ptr [rip + neighbour_resume + 8 * \site]
.endm

	jump_on 1
	jump_on 3

# Called in place of the nine bytes at site 2: counts and returns. The
# routine's arguments stay in their registers for its call further on.
	.globl neighbour_count_2
	.p2align 4
neighbour_count_2:
	lock inc qword ptr [rip + neighbour_calls + 16]
	ret
