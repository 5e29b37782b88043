# make run    installs what is needed, builds the module alone, and runs it on the shipped sample.
# make test   installs what is needed, builds everything (module, C++ tests, fuzz replays), and runs
#             the C++ and Python test suites.
# make wheel  builds the abi3 wheel and repairs it with auditwheel: $(BUILD)-wheel/repaired/.
# Python packages go into the interpreter PYTHON: the active virtual environment's, else the python3
# on PATH (scripts/install-deps).
PYTHON ?= $(if $(VIRTUAL_ENV),$(VIRTUAL_ENV)/bin/python,python3)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: deps configure build module run test test-cpp test-python test-asan bench fuzz wheel lock clean

deps:
	PYTHON=$(PYTHON) scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DPython3_EXECUTABLE=$$(command -v $(PYTHON))

# Everything: the module, the C++ test suites, the fuzz targets whose corpora the tests replay.
build: configure
	cmake --build $(BUILD) --parallel

# The extension module alone (with its stubs), into $(BUILD)/python.
module: configure
	cmake --build $(BUILD) --parallel --target vevorav_eduzid

run: module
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

# The wheel, built from the locked build tools without build isolation (so nothing unpinned is
# fetched), then repaired: auditwheel copies the non-system libraries into it under the manylinux
# tag this machine's glibc allows. The repaired wheel lands in $(BUILD)-wheel/repaired/. CMake builds
# in $(BUILD)-wheel, beside $(BUILD), so that ccache shares the objects of both.
wheel: deps
	rm -rf $(BUILD)-wheel/dist $(BUILD)-wheel/repaired
	$(PYTHON) -m pip wheel --no-build-isolation --no-deps --disable-pip-version-check -q \
		-C build-dir=$(BUILD)-wheel -w $(BUILD)-wheel/dist .
	PATH="$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$$PATH" \
		$(PYTHON) -m auditwheel repair --only-plat --wheel-dir $(BUILD)-wheel/repaired $(BUILD)-wheel/dist/*.whl
	$(PYTHON) -m auditwheel show $(BUILD)-wheel/repaired/*.whl

# Regenerates requirements-lock.txt from requirements-dev.txt and requirements-parsers.txt.
lock:
	scripts/lock-deps

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz-clang $(BUILD)-fuzz-gcc $(BUILD)-wheel
