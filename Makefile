# Front door of the project. The interpreters are chosen by scripts/find-python
# (CPython 2.7) and scripts/find-python3 (the CPython 3 versions tested).
# PYTHON=/path/to/python picks one interpreter of either host: with a 3.x,
# test and bench run on that one only, in its virtual environment.
PYTHON3_ONLY := $(shell [ -n "$(PYTHON)" ] && "$(PYTHON)" -c 'import sys; sys.exit(sys.version_info[0] < 3)' 2>/dev/null && echo "$(PYTHON)")
ifeq ($(PYTHON3_ONLY),)
PY := $(shell ./scripts/find-python 2>/dev/null)
endif
PY3_VERSION = $$($(PYTHON3_ONLY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
# The interpreter of the main job (demo): PYTHON if given, else the first
# CPython 3 of scripts/find-python3.
DEMO_PY3 = $(or $(PYTHON3_ONLY),$(shell ./scripts/find-python3 | head -n 1 | cut -d' ' -f1))
# Targets that need the 2.7 interpreter stop here when there is none.
NEED_PY27 = @[ -n "$(PY)" ] || { ./scripts/find-python; echo "set PYTHON=/path/to/python2.7" >&2; exit 1; }

.PHONY: build build-py3 test test-asan check-install check-coco fuzz deps demo sample bench bench-peers bench-torch print-python clean

print-python:
	@echo $(PY)

deps:
	$(NEED_PY27)
	./scripts/install-system-deps build
	./scripts/install-deps $(PY)

build:
	$(NEED_PY27)
	$(PY) setup.py -q build_ext --inplace

# The package detscore for PY3 (default python3), into build/py3.X.
PY3 ?= python3
build-py3:
	./scripts/install-system-deps build
	$(PY3) setup.py -q build --build-lib build/py$$($(PY3) -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# The suite on every interpreter this machine has: CPython 2.7, and each
# CPython 3.8-3.13 of scripts/find-python3 (each in its own virtual
# environment, with its numpy). With PYTHON=... set, only that interpreter
# runs. It says what it found, and fails where no suite ran.
test:
	./scripts/test-all $(PYTHON)

# The whole suite against a build with AddressSanitizer and UBSan: on 2.7,
# and on the newest CPython 3 of scripts/find-python3 (its host forms of
# the cache, its text and its scoring layer).
test-asan: deps
	$(NEED_PY27)
	./scripts/test-asan-all $(PY)

# pip install . on a clean environment of 2.7, of the python3 on PATH, and
# of the oldest and newest CPython 3 that scripts/find-python3 finds (the
# suite runs on every one; the install is the same step on each), then the
# command on the bundled sample.
check-install:
	./scripts/install-system-deps build
	./scripts/check-install $(or $(PYTHON3_ONLY),$(PY) $$( (command -v python3; ./scripts/find-python3 | sed -n '1p;$$p' | cut -d' ' -f1) | sort -u))

# Bounded libFuzzer runs of the native parsers (FUZZ_SECONDS each, default 60).
fuzz:
	./scripts/install-system-deps fuzz
	./scripts/fuzz

# The main job on the bundled sample, on Python 3: the AP table, and the
# curves when matplotlib (optional) could be installed.
demo:
	@[ -n "$(DEMO_PY3)" ] || { echo "No CPython 3 found: set PYTHON=/path/to/python3" >&2; exit 1; }
	./scripts/install-system-deps build
	./scripts/test-python3 "$(DEMO_PY3)" "$$(./scripts/find-python3 --pin $$($(DEMO_PY3) -c 'import sys; print("%d.%d" % sys.version_info[:2])'))" --build-only
	@v=$$($(DEMO_PY3) -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	    py=build/venv-$$v/bin/python; \
	    $$py -c 'import matplotlib' 2>/dev/null || $$py -m pip install -q 'matplotlib' || true; \
	    DETSCORE_BUILD_LIB=build/py$$v PYTHONPATH=build/py$$v $$py -m detscore --iou 0.5:0.95 --ties file \
	        $$($$py -c 'import matplotlib' 2>/dev/null && echo --plot build/sample-pr.png)

# Native against reference path, measured in one run (see scripts/bench.py).
ifeq ($(PYTHON3_ONLY),)
bench: deps build
	$(NEED_PY27)
	./scripts/bench-installed "$(DEMO_PY3)"
	$(PY) scripts/bench.py
else
bench:
	./scripts/install-system-deps build
	./scripts/bench-installed "$(PYTHON3_ONLY)"
	./scripts/test-python3 "$(PYTHON3_ONLY)" "$$(./scripts/find-python3 --pin $(PY3_VERSION))" --build-only
	DETSCORE_BUILD_LIB=build/py$(PY3_VERSION) build/venv-$(PY3_VERSION)/bin/python scripts/bench.py
endif

# score against the COCO evaluation tools, which go into build/venv-peers
# only (see scripts/bench_peers.py). On CPython 3.12 where the machine has
# it (the tools' wheels), else the newest CPython 3; PEERS_PY=... overrides.
bench-peers:
	@py=$${PEERS_PY:-$$(./scripts/find-python3 | grep -m1 '3\.12' | cut -d' ' -f1)}; \
	    py=$${py:-$$(./scripts/find-python3 | tail -n 1 | cut -d' ' -f1)}; \
	    v=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	    ./scripts/install-system-deps build && \
	    ./scripts/test-python3 "$$py" "$$(./scripts/find-python3 --pin $$v)" --build-only && \
	    ./scripts/bench-installed "$$py" --make-only && \
	    PYTHON=$$py $$py scripts/bench_peers.py && \
	    PYTHON=$$py $$py scripts/bench_peers.py --coco

# The training loop with torch: tensors against numpy arrays, the drop-in
# metric against the torch metric with each of its backends (every key
# compared), and a sync over 4 gloo ranks (see scripts/bench_torch.py).
# torch and the tools go into build/venv-torch only (about 6 GB), never into
# the package or its tests; the package goes in by pip install .
bench-torch:
	@py=$${TORCH_PY:-$$(./scripts/find-python3 | grep -m1 '3\.12' | cut -d' ' -f1)}; \
	    py=$${py:-$$(./scripts/find-python3 | tail -n 1 | cut -d' ' -f1)}; \
	    ./scripts/install-system-deps build && \
	    { [ -x build/venv-torch/bin/python ] || $$py -m venv build/venv-torch; } && \
	    build/venv-torch/bin/python -m pip install -q --disable-pip-version-check torch torchvision torchmetrics \
	        pycocotools faster-coco-eval && \
	    build/venv-torch/bin/python -m pip install -q --disable-pip-version-check . && \
	    cd build && venv-torch/bin/python ../scripts/bench_torch.py

# The COCO protocol against its reference tool, every array and stat to the
# bit (see scripts/check_coco.py). The tool goes into build/venv-reference
# only, never into the package or its tests, with the very numpy our side
# runs: the stats are numpy's means, whose last bit moves between numpy
# releases. Where the tool cannot be installed, the check says so and is
# skipped.
check-coco:
	@py=$${PEERS_PY:-$$(./scripts/find-python3 | grep -m1 '3\.12' | cut -d' ' -f1)}; \
	    py=$${py:-$$(./scripts/find-python3 | tail -n 1 | cut -d' ' -f1)}; \
	    v=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	    ./scripts/install-system-deps build && \
	    ./scripts/test-python3 "$$py" "$$(./scripts/find-python3 --pin $$v)" --build-only && \
	    np=$$(build/venv-$$v/bin/python -c 'import numpy; print(numpy.__version__)') && \
	    { [ -x build/venv-reference/bin/python ] || $$py -m venv build/venv-reference; } && \
	    if build/venv-reference/bin/python -m pip install -q --disable-pip-version-check "numpy==$$np" pycocotools; then \
	        PYTHONPATH=build/py$$v DETSCORE_BUILD_LIB=build/py$$v build/venv-$$v/bin/python scripts/check_coco.py build/venv-reference/bin/python; \
	    else echo "check-coco: skipped: the reference tool did not install into build/venv-reference"; fi

# Rewrites the bundled sample (deterministic; the result is committed).
sample:
	$(PY) scripts/make-sample

clean:
	rm -rf build datasets/*.so
