# Set-up and everyday commands; see README.md.
MAKEFLAGS += --no-print-directory
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
# Tests at once: most of them wait on sockets and children most of the
# time, and the few that keep a core busy count as two (cmake/sc_helpers.cmake).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
BUILD_PKGS := build-essential cmake pkg-config libgtest-dev libgmock-dev \
              libbenchmark-dev libcrypt-dev iproute2 util-linux zlib1g-dev \
              linux-headers-amd64 snmp snmptrapd snmpd jq \
              clang libclang-rt-dev netcat-openbsd telnet \
              g++-arm-linux-gnueabi qemu-user file \
              libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev chromium nodejs strace lld \
              tshark clang-format
# The card's own build (32-bit ARM). make cross-test runs a subset chosen for
# the CI's time, the tests of what differs between the architectures (README
# "Building for the card"); make cross-test-all runs every test. Neither runs
# what user-mode emulation cannot do: a program restarting itself in place
# and a death test that insists on running the test binary again (the host
# execs no ARM binary without the emulator in front), and an ioctl the
# emulator does not know (it answers ENOSYS where the card's kernel says
# ENOTTY).
ARM_DIR       := build-arm
ARM_SYSROOT   := $(CURDIR)/$(ARM_DIR)/sysroot
CARD_PROGRAMS := switchctl netmibd regpoke regpeek envdump keslcheck card_form_check
CROSS_TESTS   ?= card_form_check spibridge_tests fpgasim_e2e_tests \
                 routing_e2e_tests core_platform_tests config_streams_tests config_provider_tests \
                 zelnor_interpreter_tests snmp_unit_tests env_unit_tests envdump_e2e_tests
CROSS_SIMS    := fpgasim
CROSS_SKIP    := RestartsInPlace/(dev_root_allowed|card_not_allowed)|Console\.RebootRestarts|RebootKeepsThem|FpgaIODeathTest|ACharacterDeviceThatRefusesTheRequest
CROSS_BENCHES := config_streams_bench env_crc_bench
BENCH_MIN_TIME ?= 0.5
empty :=
space := $(empty) $(empty)

.PHONY: all deps cross-deps build build-asan run run-fresh stop test test-dir fuzz bench cross cross-test cross-test-all cross-bench clean

all: build

# Installed packages only: run and test must start offline.
deps:
	@sh scripts/ensure-packages.sh $(BUILD_PKGS)

# The card's libraries, fetched from Debian's armel packages: only the card's
# build and what runs it need them.
cross-deps: deps
	@sh scripts/cross-sysroot.sh $(ARM_SYSROOT)

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer, built with clang so that the
# same tree also holds the libFuzzer targets (build-asan/fuzz/).
build-asan: deps
	@grep -qs 'CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt || rm -rf build-asan
	@CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSC_SANITIZE=ON -DSC_FUZZ=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)

# Starts the controller on a copy of the sample card, with the stand-ins it needs.
# SAMPLE=slave or SAMPLE=krt runs a Vebus sample instead (scripts/run-vebus.sh).
run: build
	@if [ -n "$(SAMPLE)" ]; then sh scripts/run-vebus.sh build $(SAMPLE); else sh scripts/run-card.sh build; fi

# The same, on a new copy of the sample card (new crosspoint store and login).
run-fresh: build
	@rm -rf build/run-card
	@sh scripts/run-card.sh build

# Stops a card started by make run, any sample, elsewhere (another terminal,
# or in the background).
stop:
	@sh scripts/stop-card.sh build

# A test that fails is run once more on its own, after the rest; one that
# passes only then is named "FLAKY: <test>" with its first failure
# (scripts/ctest-rerun.sh). A flaky test is a fault to mend: FLAKY_FAILS=1,
# which .ci/run sets, makes it fail the run.
FLAKY_FAILS ?= 0
CTEST_RERUN = SC_FLAKY_FAILS=$(FLAKY_FAILS) sh scripts/ctest-rerun.sh

test: build build-asan
	$(CTEST_RERUN) build -j $(TEST_JOBS)
	$(CTEST_RERUN) build-asan -j $(TEST_JOBS)

# One build folder's tests, as make test runs each: make test-dir DIR=build.
test-dir:
	$(CTEST_RERUN) $(DIR) -j $(TEST_JOBS)

fuzz: build-asan
	@ls build-asan/fuzz

bench: build
	@for b in build/bench/*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b"; fi; done

# Every program of the card, cross-built for its 32-bit ARM into build-arm/bin.
cross: cross-deps
	@cmake --no-warn-unused-cli -S . -B $(ARM_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
	  -DSC_CROSS_SYSROOT=$(ARM_SYSROOT) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(ARM_DIR) -j $(JOBS) --target $(CARD_PROGRAMS)
	@for p in $(CARD_PROGRAMS); do \
	  file -b $(ARM_DIR)/bin/$$p | grep -q '^ELF 32-bit LSB .*ARM, EABI5' || \
	    { echo "$(ARM_DIR)/bin/$$p is not a 32-bit ARM EABI executable"; exit 1; }; \
	done
	@echo "card programs (32-bit ARM EABI) in $(ARM_DIR)/bin: $(CARD_PROGRAMS)"

cross-test: cross
	@cmake --build $(ARM_DIR) -j $(JOBS) --target $(CROSS_TESTS) $(CROSS_SIMS)
	$(CTEST_RERUN) $(ARM_DIR) -j $(JOBS) \
	  -L '^($(subst $(space),|,$(CROSS_TESTS)))$$' -E '$(CROSS_SKIP)'

cross-test-all: cross
	@cmake --build $(ARM_DIR) -j $(JOBS)
	cd $(ARM_DIR) && ctest -j $(JOBS) --output-on-failure -E '$(CROSS_SKIP)'

# The codec and CRC benchmarks under emulation against the host build, in one
# run (BENCH_MIN_TIME=0 runs each once).
cross-bench: build cross
	@cmake --build $(ARM_DIR) -j $(JOBS) --target $(CROSS_BENCHES)
	@sh bench/cross_ratio.sh build $(ARM_DIR) $(BENCH_MIN_TIME) $(CROSS_BENCHES)

clean:
	rm -rf build build-asan $(ARM_DIR)
