# Two commands for a fresh machine:
#   make demo   - set everything up, build, and run the demo
#   make test   - set everything up, build, and run every C++ and Python test
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= $(shell nproc)
# One CMake build directory for the extension and the C++ tests: the core is compiled once.
CPP_BUILD := build/py
# The sanitizer builds, each built once: ASan+UBSan (C++ tests and extension), TSan.
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_SHORT_SECONDS ?= 40

# The Python suite against the ASan+UBSan extension: the interpreter is not
# instrumented, so the sanitizer runtime is preloaded (with libstdc++, whose
# exceptions it intercepts), and PYTHONMALLOC=malloc lets it see every
# allocation. Leak checking stays off: the interpreter keeps its objects to the end.
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
SANITIZER_OPTIONS := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_OPTIONS_SET := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Not run against the sanitized extension: the packaging tests install and
# check a build of their own, and an RSS bound cannot hold while ASan keeps
# freed memory in quarantine.
PY_ASAN_SKIP := --ignore=tests/python/test_wheel.py \
    --deselect tests/python/test_arrow.py::test_ten_thousand_exports_leak_nothing \
    --deselect tests/python/test_dev_server_abuse.py::test_kova_serve_stays_bounded_under_idle_sockets_and_lets_an_honest_client_in

.PHONY: demo test setup build cpp-test py-test stubtest asan-build cpp-asan py-asan tsan fuzz fuzz-short \
    fuzz-merge bench clean wheel wheels test-pythons

# Long steps say what they do, and when: times count from the start of this make run.
export KOVA_T0 := $(shell date +%s.%N)
STEP := ./scripts/step.sh

setup: $(VENV)/.stamp
$(VENV)/.stamp: pyproject.toml scripts/setup-system.sh
	@$(STEP) "System packages" env PYTHON=$(PYTHON) ./scripts/setup-system.sh
	@$(STEP) "Virtual environment $(VENV)" $(PYTHON) -m venv $(VENV)
	@$(STEP) "Python packages for building and testing" sh -c '\
	    $(PY) -m pip install -q --upgrade pip && \
	    $(PY) -m pip install -q "scikit-build-core>=0.10" "boost-headers==1.85.0.post1" \
	    "pytest>=8" "mypy>=1.10" "uvloop>=0.19" "numpy>=1.24" "pandas>=2.0" \
	    "duckdb>=1.1" "dbapi-compliance>=1.15" "ipython>=8" \
	    "pyarrow>=14" "polars>=1.0" "hypothesis>=6.100" "cryptography>=41" \
	    "dask[dataframe]>=2024.12" "distributed>=2024.12" \
	    "opentelemetry-api>=1.27" "opentelemetry-sdk>=1.27"'
	@touch $@

# Installs the package into the virtual environment; the CMake build directory
# is kept, so rebuilding after a change only compiles what changed.
build: setup
	@$(STEP) "Extension (compiled in $(CPP_BUILD)) and package" env PY=$(PY) KOVA_BUILD_DIR=$(CPP_BUILD) ./scripts/build-ext.sh

cpp-test: build
	@$(STEP) "C++ tests" cmake --build $(CPP_BUILD) -j $(JOBS)
	cd $(CPP_BUILD) && ctest --output-on-failure -j $(JOBS)

# A manylinux wheel in dist/, from the same build directory.
wheel: build
	PY=$(PY) KOVA_BUILD_DIR=$(CPP_BUILD) ./scripts/build-wheel.sh

# One manylinux wheel per CPython that pyenv has (PYTHONS to choose), each from its
# own environment and build directory (the ones test-pythons uses).
WHEEL_PYTHONS ?= 3.11.7 3.12.1 3.13.0
wheels: setup
	PY=$(PY) ./scripts/build-wheel.sh $(or $(PYTHONS),$(WHEEL_PYTHONS))

# The Python suite under every CPython that pyenv has (PYTHONS to choose).
test-pythons: setup
	PY=$(PY) ./scripts/test-pythons.sh $(PYTHONS)

py-test: build wheel wheels
	$(PY) -m pytest -q

# The published signatures in python/_kova_driver_py-stubs, checked against the built module.
stubtest: build
	cd $(CPP_BUILD)/.. && $(abspath $(PY)) -m mypy.stubtest _kova_driver_py

# ASan+UBSan: one build directory holds the C++ tests and the extension, built once.
asan-build: setup
	cmake -S . -B $(ASAN_BUILD) -DPython_EXECUTABLE=$(abspath $(PY)) -DKOVA_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

cpp-asan: asan-build
	cd $(ASAN_BUILD) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS)

py-asan: asan-build build
	env LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc $(SANITIZER_OPTIONS) \
	    PYTHONPATH=$(abspath $(ASAN_BUILD))/src $(PY) -c \
	    'import _kova_driver_py as m, sys; sys.exit(0 if "/$(ASAN_BUILD)/" in m.__file__ else "not the sanitized module: " + m.__file__)'
	env LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc $(SANITIZER_OPTIONS) \
	    PYTHONPATH=$(abspath $(ASAN_BUILD))/src $(PY) -m pytest -q -p no:cacheprovider $(PY_ASAN_SKIP)

# ThreadSanitizer over the runtime primitives' and the session's tests (the
# only targets built): channels, one-shots, wake-ups, and a connection lent
# back and forth between callers' threads and the session task. Not the fork
# test: a forked child that starts threads is beyond it.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DPython_EXECUTABLE=$(abspath $(PY)) -DKOVA_TSAN=ON \
	    -DKOVA_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_runtime test_session
	$(TSAN_OPTIONS_SET) $(TSAN_BUILD)/tests/cpp/test_runtime --gtest_filter=-Fork.*
	$(TSAN_OPTIONS_SET) $(TSAN_BUILD)/tests/cpp/test_session

# Every check, each stage timed: the plain build's C++ and Python suites (the
# fault soak is one of the Python tests), the stubs, the sanitizer builds, a
# short run of every fuzz target from its checked-in corpus, and the docs.
CHECKS := cpp-test py-test stubtest cpp-asan py-asan tsan fuzz-short docs
test:
	@for t in $(CHECKS); do \
	    start=$$(date +%s); \
	    $(MAKE) --no-print-directory $$t || exit 1; \
	    echo "== $$t passed in $$(( $$(date +%s) - start )) s"; \
	done

demo: build
	$(PY) examples/demo.py

# The reference site (docs/, Sphinx) into build/docs; every warning fails it.
# It reads the package's sources and the extension's stubs: no build, and of the
# packages only what docs/requirements.txt names (not the test stack of setup).
.PHONY: docs
docs: $(VENV)/.docs-stamp
	$(PY) -m sphinx -E -W --keep-going -q -b html docs build/docs
	@echo "docs: build/docs/index.html"

$(VENV)/.docs-stamp: docs/requirements.txt
	@[ -x $(PY) ] || $(STEP) "Virtual environment $(VENV)" $(PYTHON) -m venv $(VENV)
	@$(STEP) "Python packages for the docs" $(PY) -m pip install -q -r docs/requirements.txt
	@touch $@

# The libFuzzer targets (fuzz/), with ASan and UBSan: every target for
# FUZZ_SECONDS, keeping what it finds under build/fuzz/corpus.
fuzz: build
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh long $(FUZZ_SECONDS)

# Every target for FUZZ_SHORT_SECONDS from a copy of its checked-in corpus;
# fails when any target crashes.
fuzz-short: build
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh short $(FUZZ_SHORT_SECONDS)

# Minimises the checked-in corpora together with what `make fuzz` found.
fuzz-merge: setup
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh merge

clean:
	rm -rf build dist $(VENV)
