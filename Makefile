# Front door of the project. The interpreter is chosen by scripts/find-python;
# override it with PYTHON=/path/to/python2.7.
PY := $(shell ./scripts/find-python)
ifeq ($(PY),)
$(error No CPython 2.7 found: see the message above, or set PYTHON=/path/to/python2.7)
endif

.PHONY: build build-py3 test test-asan fuzz deps demo sample bench print-python clean

print-python:
	@echo $(PY)

deps:
	./scripts/install-system-deps build
	./scripts/install-deps $(PY)

build:
	$(PY) setup.py -q build_ext --inplace

# Python 3 (work in progress): the package detscore for PY3, into build/py3.X.
PY3 ?= python3
build-py3:
	./scripts/install-system-deps build
	$(PY3) setup.py -q build --build-lib build/py$$($(PY3) -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# The suite on 2.7, then on each CPython 3 of scripts/find-python3 that this
# machine has (each in its own virtual environment, with its numpy). With
# PYTHON=... set, only that 2.7 interpreter runs.
test: deps build
	@echo "== the suite on Python 2.7 ($(PY))"
	$(PY) -m pytest -q tests
	@if [ -z "$(PYTHON)" ]; then \
	    ./scripts/find-python3 | while read py3 pin; do \
	        ./scripts/test-python3 "$$py3" "$$pin" || exit 1; \
	    done; \
	fi

# The whole suite against a build with AddressSanitizer and UBSan.
test-asan: deps
	./scripts/test-asan $(PY)

# Bounded libFuzzer runs of the native parsers (FUZZ_SECONDS each, default 60).
fuzz:
	./scripts/install-system-deps fuzz
	./scripts/fuzz

# The main job on the bundled sample: the AP table, and the curves when
# matplotlib (optional) could be installed.
demo: deps build
	-@./scripts/install-deps $(PY) 'matplotlib<3'
	@mkdir -p build
	$(PY) -m datasets $$($(PY) -c 'import matplotlib' 2>/dev/null && echo --plot build/sample-pr.png)

# Native against reference path, measured in one run (see scripts/bench.py).
bench: deps build
	$(PY) scripts/bench.py

# Rewrites the bundled sample (deterministic; the result is committed).
sample:
	$(PY) scripts/make-sample

clean:
	rm -rf build datasets/*.so
