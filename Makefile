# The two commands a newcomer needs: `make demo` and `make test`; `make` alone lists them all.
SHELL := /bin/bash
OUT := out
JOBS ?= $(shell nproc)
# What the plugin folder and the demo need, and no test or benchmark.
DEMO_TARGETS := plugin-folder hostctl-bin cube-devserver
# The build lays out the plugin folder in $(OUT)/dist; dist/ is its copy for installing.
COPY_DIST = rm -rf dist.new && cp -a $(OUT)/dist dist.new && rm -rf dist && mv dist.new dist

.DEFAULT_GOAL := help
.PHONY: help deps configure build dist test bench demo format clean

help:
	@echo "make demo    install what is missing, build the plugin, hostctl and the Cube development"
	@echo "             server (no tests), and show a health check and two queries"
	@echo "make test    install what is missing, build everything and run every test"
	@echo "make build   build everything and lay out the plugin folder in dist/ (self-contained:"
	@echo "             the stripped executable and the libraries it needs; symbols in $(OUT)/debug)"
	@echo "make dist    build only the plugin and lay out dist/"
	@echo "make bench   build and run the benchmarks"
	@echo "make deps    install the Debian packages the build needs (scripts/install-deps)"
	@echo "make format  clang-format every C++ file"
	@echo "make clean   remove $(OUT)/ and dist/"
	@echo "Variables: JOBS=N parallel build jobs (default: the number of processors)."

deps:
	scripts/install-deps

configure: deps
	@if [ ! -f $(OUT)/build.ninja ]; then cmake -S . -B $(OUT) -G Ninja; fi

build: configure
	cmake --build $(OUT) -j $(JOBS)
	$(COPY_DIST)

dist: configure
	cmake --build $(OUT) -j $(JOBS) --target plugin-folder
	$(COPY_DIST)

test: build
	scripts/test-peers
	cd $(OUT) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	scripts/run-bench $(OUT)

demo: configure
	cmake --build $(OUT) -j $(JOBS) --target $(DEMO_TARGETS)
	$(COPY_DIST)
	scripts/demo $(OUT)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(OUT) dist dist.new
