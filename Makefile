# make run   installs what is needed, builds, and runs the module on the shipped sample.
# make test  installs what is needed, builds, and runs the C++ and Python test suites.
PYTHON ?= python3
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: deps build run test test-cpp test-python test-asan bench fuzz clean

deps:
	PYTHON=$(PYTHON) scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD) --parallel

run: build
	VYR_LOCAL_DATA_DIR=$(CURDIR)/$(BUILD)/run/data PYTHONPATH=$(CURDIR)/$(BUILD)/python \
		$(PYTHON) examples/run.py examples/sample.json $(BUILD)/run

# The tests that need PostgreSQL find a throwaway cluster started for the run (scripts/with-postgres).
test-cpp: build
	scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure --parallel 8

test-python: build
	scripts/with-postgres scripts/run-pytest $(BUILD)/python

test: build
	@scripts/with-postgres sh -c 'status=0; \
	ctest --test-dir $(BUILD) --output-on-failure --parallel 8 || status=1; \
	scripts/run-pytest $(BUILD)/python || status=1; \
	exit $$status'

# The C++ and Python suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD)-asan --parallel
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(BUILD)-asan --output-on-failure
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0 \
	  scripts/run-pytest $(BUILD)-asan/python

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BENCH=ON -DVZ_TESTS=OFF -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD)-bench --parallel

# Each fuzz target for FUZZ_TIME seconds under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/fuzz: libFuzzer with Debian's clang-19 where it is to be had, else the plain driver of
# fuzz/ with g++). Fails on any finding.
FUZZ_TIME ?= 60
fuzz:
	PYTHON=$(PYTHON) BUILD=$(BUILD) scripts/fuzz $(FUZZ_TIME)

# CI's short round of the same, after the tests: every target for 15 seconds.
.PHONY: fuzz-ci
fuzz-ci:
	PYTHON=$(PYTHON) BUILD=$(BUILD) scripts/fuzz 15

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz-clang $(BUILD)-fuzz-gcc
