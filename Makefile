# Entry points: `make` builds the package into build/python, `make demo` runs the example,
# `make test` runs every test, `make test-asan` runs them under ASan and UBSan, `make fuzz` runs
# every fuzz target for FUZZ_SECONDS (60) on all cores.
PYTHON := /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all setup build demo test test-cpp test-python test-asan fuzz fuzz-corpus bench clean

all: build

setup:
	@bash tools/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# The interpreter itself is not instrumented, so the ASan runtime is preloaded for pytest.
# Unoptimised, instrumented frames are several times larger: the deep-pattern and deep-nesting
# tests get the stack an optimised build needs for them.
test-asan:
	$(MAKE) build BUILD=build-asan CMAKE_ARGS="-DQUARVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	ulimit -s 65536 && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=build-asan/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

# The seed corpora from the test builders (inputs that once failed stay as they are).
fuzz-corpus: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) tests/fuzz/make_corpus.py

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; PYTHONPATH=$(BUILD)/python $(PYTHON) $$f || exit 1; done

clean:
	rm -rf build build-asan build-fuzz
