# The game's code that the plugin patches (layouts in tools/game_layout.inc),
# with callees that do next to nothing, so that what a call costs is the
# call path itself.

	.intel_syntax noprefix
#include "tools/game_layout.inc"
	.text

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

	quick_save_routine bench_game_quick_save, bench_game_save_writer
# A quick save that calls the full save itself, as the redirected one ends
# up doing, but without the plugin: the save-line figure's zero.
	quick_save_routine bench_game_quick_save_direct, bench_game_full_save

# The plugin patches the first copy; the second stays as the game wrote it.
	second_routine bench_game_second_routine, bench_game_marker, bench_game_callee
	second_routine bench_game_second_routine_copy, bench_game_marker, bench_game_callee
# The third is led, by the benchmark, through a stub of the trampoline's
# shape to bench_pass_on: the hooked call's path without the plugin's filter.
	second_routine bench_game_second_routine_stubbed, bench_game_marker, bench_game_callee

# A filter's jump on, with no filter before it.
	.globl bench_pass_on
	.p2align 4
bench_pass_on:
	jmp qword ptr [rip + bench_pass_on_target]

	.data
	.p2align 3
bench_pass_on_target:
	.quad bench_game_callee
	.globl bench_game_marker
	.p2align 1
bench_game_marker:
	.word 0
