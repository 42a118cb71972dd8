# Two entries: `make run` sets up, builds the program and runs it on an example;
# `make test` sets up, builds everything and runs every test.
BUILD ?= build
# The processors this process may run on; nproc would also follow OpenMP's
# thread settings, which are the program's and not the build's.
JOBS ?= $(shell env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)

.PHONY: all setup configure build program run test clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null

# The program alone: what `make run` needs, without the tests and benchmarks.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target korvel

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: program
	$(BUILD)/korvel examples/water.inp

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
