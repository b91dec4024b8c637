# The two commands a newcomer needs: `make demo` and `make test`; `make` alone lists them all.
SHELL := /bin/bash
OUT := out
JOBS ?= $(shell nproc)
# What the plugin folder and the demo need, and no test or benchmark.
DEMO_TARGETS := plugin-folder hostctl-bin cube-devserver
# The build lays out the plugin folder in $(OUT)/dist; dist/ is its copy for installing.
COPY_DIST = rm -rf dist.new && cp -a $(OUT)/dist dist.new && rm -rf dist && mv dist.new dist

.DEFAULT_GOAL := help
.PHONY: help deps configure build dist test bench demo format clean fuzz test-sanitize test-tsan soak

help:
	@echo "make demo    install what is missing, build the plugin, hostctl and the Cube development"
	@echo "             server (no tests), and show a health check and two queries"
	@echo "make test    install what is missing, build everything and run every test"
	@echo "make build   build everything and lay out the plugin folder in dist/ (self-contained:"
	@echo "             the stripped executable and the libraries it needs; symbols in $(OUT)/debug)"
	@echo "make dist    build only the plugin and lay out dist/"
	@echo "make bench   build and run the benchmarks"
	@echo "make soak    1000 concurrent queries and resource calls through the plugin executable"
	@echo "             against the development server's fault storms (some 2 minutes; SOAK_ARGS"
	@echo "             passes flags, see out/tools/soak/soak --help); prints its table"
	@echo "make fuzz    build the libFuzzer targets of fuzz/ with clang, ASan and UBSan in out-fuzz/"
	@echo "             and run each for FUZZ_SECONDS (default 60); fails on any finding"
	@echo "make test-sanitize  the whole suite built with ASan and UBSan in out-asan/"
	@echo "make test-tsan      the concurrency tests that do not pass through gRPC, under TSan"
	@echo "             (out-tsan/)"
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

# The soak runs for minutes; its test (soak_small) runs it with 60 calls.
SOAK_ARGS ?=
soak: configure
	cmake --build $(OUT) -j $(JOBS) --target soak
	$(OUT)/tools/soak/soak $(SOAK_ARGS)

# Fuzzing and the sanitizer runs are not part of `make test` (CI time).
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps fuzz
	scripts/fuzz out-fuzz $(FUZZ_SECONDS) $(JOBS)

# Sanitizer reports go to files, so that one from a process a test started (the plugin, a tool)
# and whose output the test does not read still fails the run. AddressSanitizer's frames are
# several times larger (a guarded zone around every local): the JSON readers' 1024 levels of
# nesting take over 8 MiB of stack there, so stacks get 32 MiB (threads take the same default).
# GCC's undefined leaves float-cast-overflow out (a double beyond the integer it is converted to).
test-sanitize: deps
	cmake -S . -B out-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOV_SANITIZE=address,undefined,float-cast-overflow > /dev/null
	cmake --build out-asan -j $(JOBS)
	scripts/test-peers
	rm -rf out-asan/reports && mkdir -p out-asan/reports
	cd out-asan && rc=0; ulimit -s 32768; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$(CURDIR)/out-asan/reports/asan:log_exe_name=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/out-asan/reports/ubsan:log_exe_name=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 || rc=$$?; \
	  if [ -n "$$(ls reports)" ]; then echo "sanitizer reports in out-asan/reports:"; \
	    head -n 40 reports/*; exit 1; fi; exit $$rc

# gRPC (Debian's) is not built for TSan: only tests that do not pass through it run here (the
# multiplexer, instance management, the HTTP client, timers, the chain with an in-process caller,
# logging, span batching, the samplers, the SOCKS5 dialer, the Cube client, the frame built on
# several threads, the parser pool, Arrow files written column by column side by side, large
# answers freed beside the reply); scripts/run-tsan picks them.
TSAN_TESTS := multiplexer_test instancemgmt_test httpclient_test base_test automanagement_test \
  backend_test log_test tracing_test tracerprovider_test proxy_test plugin_test arrowipc_test \
  data_test grpcplugin_test
test-tsan: deps
	@if [ ! -f out-tsan/build.ninja ]; then \
	  cmake -S . -B out-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_SANITIZE=thread; fi
	cmake --build out-tsan -j $(JOBS) --target $(TSAN_TESTS)
	scripts/test-peers
	scripts/run-tsan out-tsan

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(OUT) dist dist.new
