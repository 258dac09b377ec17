# Front door: each target sets up what it needs, then builds and runs.
.PHONY: demo test test-sanitize test-tsan bench fuzz windows test-windows round-trip install package clean

demo:
	scripts/demo.sh

test:
	scripts/test.sh

# The whole suite built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer.
test-sanitize:
	scripts/setup-deps.sh sanitize
	BUILD_DIR=$(CURDIR)/build-sanitize scripts/build.sh -DVESK_BUILD_TESTS=ON -DVESK_SANITIZE=ON
	ctest --test-dir build-sanitize --output-on-failure -j "$$(nproc)"

# The tests whose code runs threads (the pool, engine and writer, label "threads")
# built with clang's ThreadSanitizer: the decode-ahead worker shares the
# archive's stream with the caller's thread.
test-tsan:
	scripts/setup-deps.sh tsan
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DVESK_BUILD_TESTS=ON -DVESK_TSAN=ON >/dev/null
	cmake --build build-tsan -j "$$(nproc)" --target common_tests engine_tests abi_tests mkvesk_tests
	ctest --test-dir build-tsan -L threads --output-on-failure -j "$$(nproc)"

# Each fuzzer for FUZZ_SECONDS (default 60).
fuzz:
	fuzz/run.sh

bench:
	scripts/setup-deps.sh build bench && cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null && cmake --build build-bench -j "$$(nproc)" --target dvkdll mkvesk && bench/run.sh build-bench/bin

# As root: a prepared tree of one of each kind of metadata beside copies of
# /usr and /etc (ROUND_TRIP_SYSTEM) through mkvesk and dvkdll X, compared
# with find, getfattr, getfacl and du (tests/roundtrip/run.sh).
round-trip:
	scripts/setup-deps.sh build roundtrip && cmake -S . -B build-roundtrip -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null && cmake --build build-roundtrip -j "$$(nproc)" --target dvkdll mkvesk && tests/roundtrip/run.sh build-roundtrip/bin

# The 32-bit Windows programs, cross-built into build-windows/bin.
windows:
	scripts/windows-build.sh

# Those programs under wine, against a Linux build of the tests.
test-windows: windows
	tests/windows/run.sh

# The programs, the library and its header, devesk.pc, the CMake package and
# the man pages under PREFIX (DESTDIR is honoured), from a Release build of
# their own.
PREFIX ?= /usr/local
install:
	BUILD_DIR=$(CURDIR)/build-install scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --install build-install

# The Debian packages libdevesk1, libdevesk-dev and dvkdll (debhelper, from
# debian/), in build-package/.
package:
	scripts/package.sh

# Every build tree the targets above make.
clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-bench build-windows build-roundtrip build-install build-package
