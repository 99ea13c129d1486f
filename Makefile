# The two set-up commands: `make test` and `make demo`. Both install what they need first.
JOBS ?= 2
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
CMAKE_RELEASE = cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
CMAKE_ASAN = cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	$(CLANG) -DVANTORICK_SANITIZE=address -DVANTORICK_FUZZ=ON
CMAKE_TSAN = cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	$(CLANG) -DVANTORICK_SANITIZE=thread
# Tests of code shared between threads (label `concurrency`); they also run under
# ThreadSanitizer.
CONCURRENCY_TESTS = stratum_tests solver_tests tuning_tests stats_tests mining_tests \
	mining_loop_tests pool_failover_tests node_tests benchmark_devices_tests
# The AddressSanitizer stage builds `test_programs` (every test program and fuzzer, no
# benchmarks). The heavy GPU cases (lane widths 8 and 16) are compiled out of sanitizer builds
# and run in the Release build.

.PHONY: test demo packages release

test:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build -j$(JOBS)
	$(CMAKE_TSAN)
	cmake --build build-tsan -j$(JOBS) --target $(CONCURRENCY_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir build-tsan --no-tests=error --output-on-failure -j$(JOBS) -L concurrency
	$(CMAKE_ASAN)
	cmake --build build-asan -j$(JOBS) --target test_programs
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --no-tests=error --output-on-failure -j$(JOBS)
	ctest --test-dir build --no-tests=error --output-on-failure -j$(JOBS)

demo:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build -j$(JOBS) --target vantorick vantorick-testpool vantorick-testnode
	./build/src/vantorick replay --fixture fixtures/replay-614400.json
	./build/src/vantorick devices
	bash scripts/demo-mine build
	bash scripts/demo-solo build

# The HiveOS and mmpOS tarballs and the Debian package, in build/packages/.
packages:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build -j$(JOBS) --target os-packages deb-package

# The tarballs for the mining OSes around the portable executable (x86-64 Linux with glibc 2.27
# or newer; built in build-portable/ with a toolchain it fetches into that folder), in
# build/release/.
release:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build --target release
