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

# The release zip: dist/Tervane-<version>.zip, from the release build.
VERSION := $(shell grep -m1 -o 'Tervane VERSION [0-9]*[.][0-9]*[.][0-9]*' CMakeLists.txt | cut -d' ' -f3)
PACKAGE := dist/Tervane-$(VERSION).zip

package:
	@$(MAKE) --no-print-directory configure PRESET=release
	@cmake --build build/release --target Tervane tervane-sim
	@scripts/package build/release $(PACKAGE)

# The packaged plugin in the simulator, scene by scene.
demo: package
	@scripts/demo build/release $(PACKAGE)
	@scripts/wine-run --prefix build/release/wine --stop

clean:
	rm -rf build dist
