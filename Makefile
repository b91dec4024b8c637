# The two commands a newcomer needs: `make demo` and `make test`.
SHELL := /bin/bash
OUT := out
JOBS ?= $(shell nproc)
EXECUTABLE := orvane-cube-datasource

.PHONY: deps configure build test bench demo format clean

deps:
	scripts/install-deps

configure: deps
	@if [ ! -f $(OUT)/build.ninja ]; then cmake -S . -B $(OUT) -G Ninja; fi

build: configure
	cmake --build $(OUT) -j $(JOBS)
	scripts/make-dist $(OUT) dist

test: build
	scripts/test-peers
	cd $(OUT) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	scripts/run-bench $(OUT)

demo: build
	scripts/demo $(OUT)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(OUT) dist
