# The game's own code, as far as the plugin touches it. Layouts are fixed
# byte by byte: the plugin finds its sites as identifier + offset, so every
# instruction the plugin cares about sits at the offset the real game has.
# Jumps are written as raw E9 rel32 so that the assembler never shortens one
# and moves what follows.

	.intel_syntax noprefix
	.text

# Fails the build when the code before an offset has grown or shrunk.
.macro at_offset routine, offset
	.if (. - \routine) != \offset
	.error "the layout of \routine is off"
	.endif
.endm

.macro jmp32 target
	.byte 0xE9
	.long \target - . - 4
.endm

# A game function that records what it was called with and returns the
# value sim_game_record gives for it. The record holds the function's code,
# the four integer and four floating-point argument registers and the first
# eight stack arguments, so any signature can be read back from it.
.macro recorder name, code
	.globl \name
	.p2align 4
	.seh_proc \name
\name:
	sub rsp, 0xA8
	.seh_stackalloc 0xA8
	.seh_endprologue
	mov qword ptr [rsp + 32], \code
	mov [rsp + 40], rcx
	mov [rsp + 48], rdx
	mov [rsp + 56], r8
	mov [rsp + 64], r9
	movq [rsp + 72], xmm0
	movq [rsp + 80], xmm1
	movq [rsp + 88], xmm2
	movq [rsp + 96], xmm3
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
	mov rax, [rsp + 0xA8 + 40 + 8 * \slot]
	mov [rsp + 104 + 8 * \slot], rax
	.endr
	lea rcx, [rsp + 32]
	call sim_game_record
	add rsp, 0xA8
	ret
	.seh_endproc
.endm

	recorder sim_game_save_writer, 1
	recorder sim_game_callee, 2
	recorder sim_game_autosave, 147827
	recorder sim_game_full_save, 147915
	recorder sim_game_alternate, 147756

# Identifier 147941: the quick save. Its call at offset 216 hands the
# caller's first argument to the game's save writer.
	.globl sim_game_quick_save
	.p2align 4
	.seh_proc sim_game_quick_save
sim_game_quick_save:
	sub rsp, 40
	.seh_stackalloc 40
	.seh_endprologue
	jmp32 .Lquick_save_call
	.fill 216 - (. - sim_game_quick_save), 1, 0xCC
.Lquick_save_call:
	at_offset sim_game_quick_save, 216
	call sim_game_save_writer
	add rsp, 40
	ret
	.seh_endproc

# Identifier 167005: the second routine. It passes all its arguments on to
# the call at offset 203, the first ten stack arguments included. The nine
# bytes at offset 175 are one instruction that leaves a mark, so whether
# they ran as the game wrote them can be seen.
	.globl sim_game_second_routine
	.p2align 4
	.seh_proc sim_game_second_routine
sim_game_second_routine:
	push rbp
	.seh_pushreg rbp
	mov rbp, rsp
	.seh_setframe rbp, 0
	sub rsp, 0x70
	.seh_stackalloc 0x70
	.seh_endprologue
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9
	mov rax, [rbp + 48 + 8 * \slot]
	mov [rsp + 32 + 8 * \slot], rax
	.endr
	jmp32 .Lsecond_nine
	.fill 175 - (. - sim_game_second_routine), 1, 0xCC
.Lsecond_nine:
	at_offset sim_game_second_routine, 175
	mov word ptr [rip + sim_game_marker], 0x5A17
	at_offset sim_game_second_routine, 184
	jmp32 .Lsecond_call
	.fill 203 - (. - sim_game_second_routine), 1, 0xCC
.Lsecond_call:
	at_offset sim_game_second_routine, 203
	call sim_game_callee
	lea rsp, [rbp]
	pop rbp
	ret
	.seh_endproc

	.data
	.globl sim_game_marker
	.p2align 1
sim_game_marker:
	.word 0
