# Front door: `make run` and `make test` on a fresh machine.
PY      := .venv/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)

.PHONY: setup build test ctest pytest run bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DORVANE_TEST_PYTHON=$(abspath $(PY)) -DPython_EXECUTABLE=$(abspath $(PY)) > $(BUILD).configure.log \
		|| (cat $(BUILD).configure.log; exit 1)
	@cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

pytest: build
	PYTHONPATH=$(BUILD)/pypkg $(PY) -m pytest -q -p no:cacheprovider tests/py

test: ctest pytest

bench: build
	@cmake --build $(BUILD) --target benches -j $(JOBS)

run: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .
	cd examples && ../$(PY) quickstart.py

clean:
	rm -rf $(BUILD) $(BUILD).configure.log build-py
