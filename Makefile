# Two entries: `make run` sets up, builds and runs korvel on an example;
# `make test` sets up, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test clean

all: build

setup:
	@bash tools/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/korvel examples/water.inp

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
