# Front door: each target sets up what it needs, then builds and runs.
.PHONY: demo test bench fuzz windows install clean

demo:
	scripts/demo.sh

test:
	scripts/test.sh

clean:
	rm -rf build
