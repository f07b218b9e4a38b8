# Entry points: `make demo`, `make test`, `make bench`; `make windows`, `make windows-test`.
# BUILD picks the build folder, SANITIZE the sanitizers ("address,undefined" or "thread"),
# CTEST_ARGS extra ctest arguments (for example CTEST_ARGS='-L capture').
# WIN_BUILD is the folder of the 32-bit Windows build (mingw-w64, run under Wine).

BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
CTEST_ARGS ?=
ARGS ?=
JOBS ?= $(shell nproc)
WIN_BUILD ?= build-windows

.PHONY: all deps configure build test demo bench clean windows windows-test

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKIV_SANITIZE=$(SANITIZE)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@bash scripts/run-demo.sh $(BUILD) $(ARGS)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

# The Windows build: cross-built dependencies (cached under ~/.cache/kivvoice-win), then the
# DLLs, suites and host program; windows-test runs the suites and the host program's checks
# under 32-bit Wine with a private PulseAudio daemon.
windows:
	@bash scripts/build-windows.sh $(WIN_BUILD) $(JOBS)

windows-test: windows
	@JOBS=$(JOBS) CTEST_ARGS='$(CTEST_ARGS)' bash scripts/windows-test.sh $(WIN_BUILD)

clean:
	rm -rf $(BUILD)
