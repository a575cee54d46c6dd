# The game's own code, as far as the plugin touches it (layouts and the
# second routine in tools/game_layout.inc).

	.intel_syntax noprefix
#include "tools/game_layout.inc"
	.text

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

	quick_save_routine sim_game_quick_save, sim_game_save_writer

	second_routine sim_game_second_routine, sim_game_marker, sim_game_callee

	.data
	.globl sim_game_marker
	.p2align 1
sim_game_marker:
	.word 0
