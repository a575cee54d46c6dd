# The README's commands. Each installs what is missing first.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
WINE_RUN := scripts/wine-run --prefix $(BUILD_DIR)/wine

.PHONY: all bootstrap configure build test demo package clean

all: demo

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Every test under Wine; ends with ctest's summary line.
test: build
	@status=0; ctest --preset $(PRESET) || status=$$?; $(WINE_RUN) --stop; exit $$status

clean:
	rm -rf build dist
