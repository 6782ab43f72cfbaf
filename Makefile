# Entry points: `make demo` (set up, build, run the main job against a local server)
# and `make test` (set up, build, run every test; `make test-unit` only the in-process ones).
# `make test-asan` repeats the tests under AddressSanitizer + UndefinedBehaviorSanitizer;
# `make test-release` builds and tests the Release build type, and `make package` packs the
# default build as a .deb and runs quill from the unpacked package. `make format` / `make check-format` format or
# check the sources; `make lint` runs clang-tidy.
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build demo test test-unit test-asan test-release package bench format check-format lint clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON -DQUILL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	ctest --test-dir $(RELEASE_BUILD) --output-on-failure -j $(JOBS)

# The .deb comes from the default build (-O2 -g, stripped on packing, as Debian builds its own),
# so CI packages what `make test` built and tested instead of building everything a third time.
package: build
	cd $(BUILD) && cpack -G DEB
	./scripts/check-package.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

format: deps
	./scripts/check-format.sh --fix

check-format: deps
	./scripts/check-format.sh

lint: build
	./scripts/lint.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD)
