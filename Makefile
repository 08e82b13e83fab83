# Front door of the project. The interpreter is chosen by scripts/find-python;
# override it with PYTHON=/path/to/python2.7.
PY := $(shell ./scripts/find-python)
ifeq ($(PY),)
$(error No CPython 2.7 found: see the message above, or set PYTHON=/path/to/python2.7)
endif

.PHONY: build test deps print-python clean

print-python:
	@echo $(PY)

deps:
	./scripts/install-deps $(PY)

build:
	$(PY) setup.py -q build_ext --inplace

test: deps build
	$(PY) -m pytest -q tests

clean:
	rm -rf build datasets/*.so
