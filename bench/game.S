# The game's code that the plugin patches, laid out byte by byte as the
# game has it (identifier + offset finds each site), with callees that do
# next to nothing, so that what a call costs is the call path itself.
# Jumps are raw E9 rel32 so that the assembler never shortens one.

	.intel_syntax noprefix
	.text

.macro at_offset routine, offset
	.if (. - \routine) != \offset
	.error "the layout of \routine is off"
	.endif
.endm

.macro jmp32 target
	.byte 0xE9
	.long \target - . - 4
.endm

.macro leaf name, value
	.globl \name
	.p2align 4
\name:
	mov eax, \value
	ret
.endm

	leaf bench_game_save_writer, 1
	leaf bench_game_autosave, 147827
	leaf bench_game_full_save, 147915
	leaf bench_game_alternate, 147756

# The second routine's callee: gives its first two arguments' sum.
	.globl bench_game_callee
	.p2align 4
bench_game_callee:
	lea rax, [rcx + rdx]
	ret

# Identifier 147941: the quick save, its call at offset 216.
	.globl bench_game_quick_save
	.p2align 4
	.seh_proc bench_game_quick_save
bench_game_quick_save:
	sub rsp, 40
	.seh_stackalloc 40
	.seh_endprologue
	jmp32 .Lquick_save_call
	.fill 216 - (. - bench_game_quick_save), 1, 0xCC
.Lquick_save_call:
	at_offset bench_game_quick_save, 216
	call bench_game_save_writer
	add rsp, 40
	ret
	.seh_endproc

# Identifier 167005: the second routine, which passes its arguments on to
# the call at offset 203, after nine bytes at 175 that leave a mark. Made
# twice: the plugin patches the first, the second stays as the game wrote it.
.macro second_routine name
	.globl \name
	.p2align 4
	.seh_proc \name
\name:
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
	jmp32 .Lnine\@
	.fill 175 - (. - \name), 1, 0xCC
.Lnine\@:
	at_offset \name, 175
	mov word ptr [rip + bench_game_marker], 0x5A17
	at_offset \name, 184
	jmp32 .Lcall\@
	.fill 203 - (. - \name), 1, 0xCC
.Lcall\@:
	at_offset \name, 203
	call bench_game_callee
	lea rsp, [rbp]
	pop rbp
	ret
	.seh_endproc
.endm

	second_routine bench_game_second_routine
	second_routine bench_game_second_routine_copy

	.data
	.globl bench_game_marker
	.p2align 1
bench_game_marker:
	.word 0
