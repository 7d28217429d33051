# SWMail: every target installs what it needs first (scripts/setup.sh), then builds with CMake.
#   make        build the library and the tool (build/swmail)
#   make demo   run the main job on its embedded sample
#   make test   build with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and run the
#               whole test suite
#   make bench  build optimised and print the benchmark summary
#   make fuzz   build the libFuzzer targets with clang (build-fuzz/)
#   make format reformat every C++ file; make format-check only reports what is not formatted
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
CLANG_FORMAT ?= clang-format-14

.PHONY: all build demo test bench fuzz format format-check clean setup

all: build

setup:
	@scripts/setup.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The demo keeps the build's own output in $(BUILD)/demo-build.log (shown only when the build fails).
demo: setup $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/demo-build.log 2>&1 || { tail -40 $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo.sh $(BUILD)/swmail

test: setup
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWMAIL_SANITIZE=ON -DSWMAIL_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/bench.sh $(BUILD)

fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DSWMAIL_FUZZ=ON -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

format: setup
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs $(CLANG_FORMAT) -i

format-check: setup
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs $(CLANG_FORMAT) --dry-run -Werror

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
