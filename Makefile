# make sim    - configure, build (optimised) and run a simulated boot of the default board
# make check  - configure, build (ASan + UBSan) and run every test
SIM_ARGS ?=

.PHONY: sim check deps clean

deps:
	@tools/setup-deps.sh

sim: deps
	cmake --preset sim
	cmake --build --preset sim
	@# The boot's own verdict is its last line; make does not fail on it.
	-./build/sim/premem-sim $(SIM_ARGS)

check: deps
	cmake --preset check
	cmake --build --preset check
	ctest --preset check

clean:
	rm -rf build
