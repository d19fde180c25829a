# Set-up and everyday commands; see README.md.
MAKEFLAGS += --no-print-directory
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_PKGS := build-essential cmake pkg-config libgtest-dev libgmock-dev \
              libbenchmark-dev libcrypt-dev iproute2 util-linux zlib1g-dev \
              gcc-multilib linux-headers-amd64 snmp snmptrapd snmpd \
              clang libclang-rt-14-dev netcat-openbsd telnet

.PHONY: all deps build build-asan run run-fresh stop test fuzz bench clean

all: build

deps:
	@sh scripts/ensure-packages.sh $(BUILD_PKGS)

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
run: build
	@sh scripts/run-card.sh build

# The same, on a new copy of the sample card (new crosspoint store and login).
run-fresh: build
	@rm -rf build/run-card
	@sh scripts/run-card.sh build

# Stops a card started by make run elsewhere (another terminal, or in the background).
stop:
	@if [ -f build/run-card/run.pid ]; then kill -TERM "$$(cat build/run-card/run.pid)"; else echo "No card is running."; fi

test: build build-asan
	cd build && ctest -j $(JOBS) --output-on-failure
	cd build-asan && ctest -j $(JOBS) --output-on-failure

fuzz: build-asan
	@ls build-asan/fuzz

bench: build
	@for b in build/bench/*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b"; fi; done

clean:
	rm -rf build build-asan
