# Front door: each target sets up what it needs, then builds and runs.
.PHONY: demo test bench fuzz windows install clean

demo:
	scripts/demo.sh

test:
	scripts/test.sh

bench:
	scripts/setup-deps.sh build bench && cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null && cmake --build build-bench -j "$$(nproc)" --target dvkdll mkvesk && bench/run.sh build-bench/bin

clean:
	rm -rf build
