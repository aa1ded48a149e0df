# Front door: `make run` and `make test` on a fresh machine.
PY      := .venv/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)
# Half of a test run's time is spent waiting on the disk (synced commits,
# forked writers), not on a core: on two cores, four tests at a time take the
# C++ suite from 303 s to 188 s and the Python suite from 280 s to 75 s.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: setup build test ctest pytest run bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DORVANE_TEST_PYTHON=$(abspath $(PY)) -DPython_EXECUTABLE=$(abspath $(PY)) > $(BUILD).configure.log \
		|| (cat $(BUILD).configure.log; exit 1)
	@cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(TEST_JOBS)

pytest: build
	PYTHONPATH=$(BUILD)/pypkg $(PY) -m pytest -q -p no:cacheprovider -n $(TEST_JOBS) tests/py

test: ctest pytest

bench: build
	@cmake --build $(BUILD) --target benches -j $(JOBS)

run: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .
	cd examples && ../$(PY) quickstart.py

clean:
	rm -rf $(BUILD) $(BUILD).configure.log build-py
