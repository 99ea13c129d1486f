# The two set-up commands: `make test` and `make demo`. Both install what they need first.
JOBS ?= 2
CMAKE_RELEASE = cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
CMAKE_ASAN = cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DVANTORICK_SANITIZE=address -DVANTORICK_FUZZ=ON

.PHONY: test demo

test:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build -j$(JOBS)
	$(CMAKE_ASAN)
	cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure -j$(JOBS)
	ctest --test-dir build --output-on-failure -j$(JOBS)

demo:
	bash scripts/install-deps
	$(CMAKE_RELEASE)
	cmake --build build -j$(JOBS) --target vantorick
	./build/src/vantorick replay --fixture fixtures/replay-614400.json
