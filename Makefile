# The README's commands. Each installs what is missing first.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
WINE_RUN := scripts/wine-run --prefix $(BUILD_DIR)/wine

.PHONY: all bootstrap configure build gcc-build tidy fuzz-build fuzz test check bench demo package clean help

all: demo

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The file readers natively under libFuzzer and the sanitizers, each for
# FUZZ_SECONDS; fails on any crash, sanitizer report, leak or time-out.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@scripts/fuzz --seconds $(FUZZ_SECONDS)

fuzz-build: bootstrap
	@scripts/fuzz --build-only

# The DLL, the simulator and its tests built by GCC as well, the second
# compiler (release and ci build with Clang and lld, debug with GCC).
GCC_WINE_RUN := scripts/wine-run --prefix build/gcc/wine
gcc-build: bootstrap
	@cmake --preset gcc >/dev/null
	@cmake --build --preset gcc

# clang-tidy over src/, on a Clang build's compile commands (.clang-tidy):
# this preset's, or the release build's where this preset builds with GCC.
# Only the files changed since their last clean pass are checked again.
TIDY_PRESET := $(if $(filter debug gcc,$(PRESET)),release,$(PRESET))
tidy: bootstrap
	@cmake --preset $(TIDY_PRESET) >/dev/null
	@cmake --build --preset $(TIDY_PRESET)
	@scripts/tidy build/$(TIDY_PRESET)

# Every test under Wine, a short native fuzz run, clang-tidy, and the
# simulator tests again against the GCC-built DLL (the second compiler), the
# two test runs side by side. Prints the output of failing tests and each run's closing summary
# (lines led by the preset's name); ctest's whole output is in
# build/<preset>/test.log. TEST_JOBS tests at a time in each run, in as
# many Wine sessions (TERVANE_WINE_SESSIONS, one per core at configure).
TEST_JOBS ?= $(shell nproc)
# One preset's tests (with its test preset's filter), then its Wine sessions ended.
ctest_run = { scripts/ctest-quiet --tag $(1) build/$(1)/test.log --preset $(1) -j $(TEST_JOBS) $(CTEST_ARGS); s=$$?; \
	scripts/wine-run --prefix build/$(1)/wine --stop; exit $$s; }
test: build fuzz-build tidy gcc-build
	@$(call ctest_run,$(PRESET)) & first=$$!; \
	$(call ctest_run,gcc) & second=$$!; \
	status=0; wait $$first || status=$$?; wait $$second || status=$$?; exit $$status

# The tests whose names match T (a ctest regex), e.g. T=Startup, on this
# preset's build once what changed is rebuilt: no clang-tidy, fuzz build or
# GCC run. The whole output goes to build/<preset>/check.log.
check: build
	@[ -n "$(T)" ] || { echo 'check: name the tests, T=<ctest regex> (e.g. T=Startup)' >&2; exit 2; }
	@scripts/ctest-quiet build/$(PRESET)/check.log --preset $(PRESET) -j $(TEST_JOBS) -R '$(T)' $(CTEST_ARGS); s=$$?; \
	scripts/wine-run --prefix build/$(PRESET)/wine --stop; exit $$s

# The benchmark's figures on stdout, one per line. A Wine prefix of its own:
# a test run never shares its server, its tables or its log with it.
BENCH_WINE_RUN := scripts/wine-run --prefix $(BUILD_DIR)/wine-bench
bench: configure
	@cmake --build --preset $(PRESET) --target tervane-bench Tervane
	@status=0; $(BENCH_WINE_RUN) $(BUILD_DIR)/bin/tervane-bench.exe $(BENCH_ARGS) || status=$$?; $(BENCH_WINE_RUN) --stop; exit $$status

# The release zip: dist/Tervane-<build>.zip, from the release build, <build>
# the build text its configure step wrote (version and commit). Read when
# a recipe that names it runs, after the configure step.
PACKAGE = dist/Tervane-$(shell cat build/release/generated/Tervane/build.txt).zip

package:
	@$(MAKE) --no-print-directory configure PRESET=release
	@cmake --build build/release --target Tervane tervane-sim
	@scripts/package build/release dist

# The packaged plugin in the simulator, scene by scene.
demo: package
	@cmake --build build/release --target test_plugin_redirect-site3
	@scripts/demo build/release $(PACKAGE)
	@scripts/wine-run --prefix build/release/wine --stop

clean:
	rm -rf build dist

help:
	@echo 'make bootstrap    install the Debian packages the build needs, where missing'
	@echo 'make configure    configure build/$$(PRESET) (PRESET=release unless given)'
	@echo 'make build        build the DLL and its PDB, the simulator, the tests and the benchmark (Clang and lld)'
	@echo 'make gcc-build    build the DLL, the simulator and its tests with GCC, the second compiler (build/gcc)'
	@echo 'make tidy         clang-tidy over src/ on the release (Clang) build, files changed since their last clean pass; fails on any finding'
	@echo 'make fuzz-build   build the native fuzz targets (build/fuzz)'
	@echo 'make fuzz         run each fuzz target for FUZZ_SECONDS (60); fails on any fault'
	@echo 'make test         every test, tidy, and the simulator tests of the GCC build (CTEST_ARGS, TEST_JOBS)'
	@echo 'make check T=RE   the tests matching the ctest regex RE on this preset'"'"'s build, rebuilt where changed (no tidy, fuzz or GCC run)'
	@echo 'make bench        the benchmark figures, one per line (BENCH_ARGS)'
	@echo 'make package      the release zip in dist/'
	@echo 'make demo         the packaged plugin in the simulator, scene by scene (the default target)'
	@echo 'make clean        remove build/ and dist/'
	@echo 'make help         this list'
