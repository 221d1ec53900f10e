JOBS ?= $(shell nproc)
# Seconds each fuzz harness runs: FUZZ_SECONDS under `make fuzz`, FUZZ_TEST_SECONDS within `make test`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

.PHONY: deps configure build run test test-asan fuzz-build fuzz bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

run: build
	./build/bin/corvane

test: build fuzz-build
	ctest --preset default -j $(JOBS)
	@if [ -f ui/package.json ]; then cd ui && npm test; fi
	tests/fuzz/run.sh build-fuzz $(FUZZ_TEST_SECONDS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The libFuzzer harnesses need clang; they get a build folder of their own.
fuzz-build: deps
	cmake -S . -B build-fuzz -DCORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build build-fuzz --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
