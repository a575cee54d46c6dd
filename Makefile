# The README's commands. Each installs what is missing first.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
WINE_RUN := scripts/wine-run --prefix $(BUILD_DIR)/wine

.PHONY: all bootstrap configure build fuzz-build fuzz test demo package clean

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

# Every test under Wine, and a short native fuzz run; ends with ctest's
# summary line.
test: build fuzz-build
	@status=0; ctest --preset $(PRESET) || status=$$?; $(WINE_RUN) --stop; exit $$status

clean:
	rm -rf build dist
