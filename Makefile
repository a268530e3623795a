# Two commands for a fresh machine:
#   make demo   - set everything up, build, and run the demo
#   make test   - set everything up, build, and run every C++ and Python test
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= $(shell nproc)
# One CMake build directory for the extension and the C++ tests: the core is compiled once.
CPP_BUILD := build/py
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_SHORT_SECONDS ?= 60

.PHONY: demo test setup build cpp-test py-test stubtest fuzz fuzz-short fuzz-merge bench clean wheel test-pythons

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
	    "pyarrow>=14" "polars>=1.0" "hypothesis>=6.100" \
	    "dask[dataframe]>=2024.12" "distributed>=2024.12"'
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

# The Python suite under every CPython that pyenv has (PYTHONS to choose).
test-pythons: setup
	PY=$(PY) ./scripts/test-pythons.sh $(PYTHONS)

py-test: build wheel
	$(PY) -m pytest -q

# The published signatures in python/_kova_driver_py-stubs, checked against the built module.
stubtest: build
	cd $(CPP_BUILD)/.. && $(abspath $(PY)) -m mypy.stubtest _kova_driver_py

test: cpp-test py-test stubtest

demo: build
	$(PY) examples/demo.py

# The reference site (docs/, Sphinx) into build/docs; every warning fails it.
# It reads the package's sources and the extension's stubs: no build needed.
.PHONY: docs
docs: setup
	$(PY) -m pip install -q -r docs/requirements.txt
	$(PY) -m sphinx -E -W --keep-going -q -b html docs build/docs
	@echo "docs: build/docs/index.html"

# The libFuzzer targets (fuzz/), with ASan and UBSan: every target for
# FUZZ_SECONDS, keeping what it finds under build/fuzz/corpus.
fuzz: setup
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh long $(FUZZ_SECONDS)

# Every target for FUZZ_SHORT_SECONDS from a copy of its checked-in corpus;
# fails when any target crashes.
fuzz-short: setup
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh short $(FUZZ_SHORT_SECONDS)

# Minimises the checked-in corpora together with what `make fuzz` found.
fuzz-merge: setup
	KOVA_WITH_FUZZ=1 ./scripts/setup-system.sh
	PYTHON=$(abspath $(PY)) JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) ./scripts/fuzz.sh merge

clean:
	rm -rf build dist $(VENV)
