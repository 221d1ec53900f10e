JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-asan bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

run: build
	./build/bin/corvane

test: build
	ctest --preset default -j $(JOBS)
	@if [ -f ui/package.json ]; then cd ui && npm test; fi

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf build build-asan
