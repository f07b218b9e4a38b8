# Entry points: `make demo`, `make test`, `make bench`, `make soak`, `make fuzz`;
# `make windows`, `make windows-test`.
# BUILD picks the build folder, SANITIZE the sanitizers ("address,undefined" or "thread"),
# CTEST_ARGS extra ctest arguments (for example CTEST_ARGS='-L capture'); the fault soak
# (ctest label `soak`) is left out of `make test` and run by `make soak MINUTES=N`.
# WIN_BUILD is the folder of the 32-bit Windows build (mingw-w64, run under Wine).

BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
CTEST_ARGS ?=
ARGS ?=
JOBS ?= $(shell nproc)
MINUTES ?= 3
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
WIN_BUILD ?= build-windows

.PHONY: all deps configure build test demo bench soak fuzz clean windows windows-test

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKIV_SANITIZE=$(SANITIZE)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE '^soak$$' $(CTEST_ARGS)

demo: build
	@bash scripts/run-demo.sh $(BUILD) $(ARGS)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

soak: build
	KIV_MODULE_DIR=$(abspath $(BUILD))/lib KIV_CONFIG_DIR=$(abspath $(BUILD))/test-config/soak_faults \
	  $(BUILD)/bin/soak_faults --minutes $(MINUTES)

# The libFuzzer targets of fuzz/, built with clang under ASan and UBSan in a
# build folder of their own, each run for FUZZ_SECONDS seconds.
$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kiv_fuzzers
	@bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The Windows build: cross-built dependencies (cached under ~/.cache/kivvoice-win), then the
# DLLs, suites and host program; windows-test runs the suites and the host program's checks
# under 32-bit Wine with a private PulseAudio daemon.
windows:
	@bash scripts/build-windows.sh $(WIN_BUILD) $(JOBS)

windows-test: windows
	@JOBS=$(JOBS) CTEST_ARGS='$(CTEST_ARGS)' bash scripts/windows-test.sh $(WIN_BUILD)

clean:
	rm -rf $(BUILD)
