# Front door of the project. The interpreters are chosen by scripts/find-python
# (CPython 2.7) and scripts/find-python3 (the CPython 3 versions tested).
# PYTHON=/path/to/python picks one interpreter of either host: with a 3.x,
# test and bench run on that one only, in its virtual environment.
PYTHON3_ONLY := $(shell [ -n "$(PYTHON)" ] && "$(PYTHON)" -c 'import sys; sys.exit(sys.version_info[0] < 3)' 2>/dev/null && echo "$(PYTHON)")
ifeq ($(PYTHON3_ONLY),)
PY := $(shell ./scripts/find-python)
ifeq ($(PY),)
$(error No CPython 2.7 found: see the message above, or set PYTHON=/path/to/python2.7)
endif
endif
PY3_VERSION = $$($(PYTHON3_ONLY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')

.PHONY: build build-py3 test test-asan check-install fuzz deps demo sample bench print-python clean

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
# PYTHON=... set, only that interpreter runs.
ifeq ($(PYTHON3_ONLY),)
test: deps build
	@echo "== the suite on Python 2.7 ($(PY))"
	$(PY) -m pytest -q tests
	@if [ -z "$(PYTHON)" ]; then \
	    ./scripts/find-python3 | while read py3 pin; do \
	        ./scripts/test-python3 "$$py3" "$$pin" || exit 1; \
	    done; \
	fi
else
test:
	./scripts/install-system-deps build
	./scripts/test-python3 "$(PYTHON3_ONLY)" "$$(./scripts/find-python3 --pin $(PY3_VERSION))"
endif

# The whole suite against a build with AddressSanitizer and UBSan.
test-asan: deps
	./scripts/test-asan $(PY)

# pip install . on a clean environment of 2.7 and of each CPython 3 that
# scripts/find-python3 finds, then the command on the bundled sample.
check-install:
	./scripts/install-system-deps build
	./scripts/check-install $(or $(PYTHON3_ONLY),$(PY) $$(./scripts/find-python3 | cut -d' ' -f1))

# Bounded libFuzzer runs of the native parsers (FUZZ_SECONDS each, default 60).
fuzz:
	./scripts/install-system-deps fuzz
	./scripts/fuzz

# The main job on the bundled sample: the AP table, and the curves when
# matplotlib (optional) could be installed.
demo: deps build
	-@$(PY) -c 'import matplotlib' 2>/dev/null || ./scripts/install-deps $(PY) 'matplotlib<3'
	@mkdir -p build
	$(PY) -m datasets --iou 0.5:0.95 $$($(PY) -c 'import matplotlib' 2>/dev/null && echo --plot build/sample-pr.png)

# Native against reference path, measured in one run (see scripts/bench.py).
ifeq ($(PYTHON3_ONLY),)
bench: deps build
	$(PY) scripts/bench.py
else
bench:
	./scripts/install-system-deps build
	./scripts/test-python3 "$(PYTHON3_ONLY)" "$$(./scripts/find-python3 --pin $(PY3_VERSION))" --build-only
	DETSCORE_BUILD_LIB=build/py$(PY3_VERSION) build/venv-$(PY3_VERSION)/bin/python scripts/bench.py
endif

# Rewrites the bundled sample (deterministic; the result is committed).
sample:
	$(PY) scripts/make-sample

clean:
	rm -rf build datasets/*.so
