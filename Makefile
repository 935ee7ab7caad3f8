# The two commands of the README: `make run` and `make test`. Everything else here
# is a step of those two, or a tool for developers.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all setup configure build run test test-asan bench clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orvela
	@$(BUILD)/orvela

# The end-to-end tests need a display: without one, a private Xvfb runs for them.
test: build
	@scripts/with-display.sh sh -c 'cd $(BUILD) && ctest --output-on-failure -j $(JOBS)'

# The C++ tests and the harness tests under AddressSanitizer and UBSan.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVELA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L 'cpp|harness'

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@for s in bench/*.mjs; do echo "== $$s"; NODE_PATH=$(CURDIR)/node_modules ORVELA_BUILD_DIR=$(CURDIR)/$(BUILD) scripts/with-display.sh node $$s; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
