# SWMail: every target installs only the packages it needs first (scripts/setup.sh PROFILE), then builds
# with CMake.
#   make        build the library and the tool (build/swmail); no tests, benchmarks or fuzz replays
#   make demo   run the main job on its embedded sample
#   make test   build with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and run the
#               whole test suite
#   make bench  build optimised (build-bench/) and print the benchmark summary
#   make fuzz   build the libFuzzer targets with clang (build-fuzz/)
#   make package  build the Debian packages swmail and swmail-dev with the service (build-package/*.deb)
#   make format reformat every C++ file; make format-check only reports what is not formatted
#   make tidy   check the naming rules of .clang-tidy on the library's and the tool's sources (build-tidy/)
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
PACKAGE_BUILD ?= build-package
CLANG_FORMAT ?= clang-format-14
TIDY_BUILD ?= build-tidy
CLANG_TIDY ?= clang-tidy-14

.PHONY: all build configure demo test bench fuzz package format format-check tidy clean setup

all: build

setup:
	@scripts/setup.sh build

# Configured on every run, so that a build folder made before keeps building only the library and the tool.
configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF > /dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo keeps the build's own output in $(BUILD)/demo-build.log (shown only when the build fails).
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/demo-build.log 2>&1 || { tail -40 $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo.sh $(BUILD)/swmail

test:
	@scripts/setup.sh test
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWMAIL_SANITIZE=ON -DSWMAIL_WERROR=ON \
	  -DSWMAIL_TESTS=ON -DSWMAIL_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/setup.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@scripts/bench.sh $(BENCH_BUILD)

fuzz:
	@scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DSWMAIL_FUZZ=ON -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

package:
	@scripts/setup.sh package
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DSWMAIL_SERVICE=ON \
	  -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF -DSWMAIL_TOOLS=ON
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

# Runs clang-format with the options $(1) on the C++ files git knows. A listing that fails or is empty (git
# missing, or not a checkout) is an error: clang-format handed no files reads nothing and passes.
clang_format = files=$$(git ls-files '*.cpp' '*.hpp' '*.h') && [ -n "$$files" ] || \
	  { echo "make: git listed no C++ files (is git installed, and is this a git checkout?)" >&2; exit 1; }; \
	printf '%s\n' "$$files" | xargs $(CLANG_FORMAT) $(1)

format:
	@scripts/setup.sh format
	@$(call clang_format,-i)

format-check:
	@scripts/setup.sh format
	@$(call clang_format,--dry-run -Werror)

# clang-tidy reads the compile commands of a configured (not built) tree; any finding fails the target.
tidy:
	@scripts/setup.sh tidy
	@cmake -S . -B $(TIDY_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF > /dev/null
	@files=$$(git ls-files 'src/*.cpp' 'tools/*.cpp') && [ -n "$$files" ] || \
	  { echo "make: git listed no C++ files (is git installed, and is this a git checkout?)" >&2; exit 1; }; \
	out=$$(printf '%s\n' "$$files" | xargs -P $(JOBS) -n 4 $(CLANG_TIDY) -p $(TIDY_BUILD) --quiet 2>&1); rc=$$?; \
	printf '%s\n' "$$out" | grep -v ' warnings\? generated\.$$'; exit $$rc

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(PACKAGE_BUILD) $(TIDY_BUILD)
