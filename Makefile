# Top-level commands. `make test` and `make build` install what is missing first.
JOBS ?= $(shell nproc)
GIT_COMMIT := $(shell git rev-parse --short HEAD 2>/dev/null)
BUILD_DATE := $(shell date -u +%Y-%m-%dT%H:%M:%SZ)
VERSION ?= 0.1.0
VERSION_FLAGS = -DCORVANE_VERSION=$(VERSION) -DCORVANE_COMMIT=$(GIT_COMMIT) -DCORVANE_BUILD_DATE=$(BUILD_DATE)

# ccache, when installed: paths below the checkout are hashed relative to it and the working
# directory is left out, so a second clone of the same commit reuses the first one's objects.
# Looked up when a recipe runs, after `deps` may have installed it on a fresh machine.
CCACHE = $(shell command -v ccache 2>/dev/null)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
# Precompiled headers (make test) are cached only with these; the build uses no __DATE__ or
# __TIME__, and CMake writes its precompiled-header sources just before compiling them.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER_FLAGS = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: deps fuzz-deps bench-deps package-deps build test package bench http-bench http-hostile-bench large-config-bench memory-cgroup-bench history-bench live-memory-bench dns-continuity-bench fuzz clean format run

deps:
	@./scripts/install-deps

# Without precompiled headers: a unit that uses a header without including it fails here.
build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_PCH=OFF $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/release -j $(JOBS)

# The daemon in dry-run mode on 127.0.0.1:8088, in the foreground (Ctrl-C stops it); its
# database lives in ./data, which git ignores. The control tool is built beside it.
run: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/release -j $(JOBS) --target corvane corvanectl
	./build/release/src/cmd/corvane/corvane -listen 127.0.0.1:8088 -data ./data/router.db

# Line tables only (-g1): enough for the sanitizers' reports (functions, files, lines,
# inlined frames); `make test TEST_DEBUG=-g` for a build to step through with a debugger.
# Warnings are errors here, and the units use precompiled headers.
TEST_DEBUG ?= -g1
# Every skipped test is listed after CTest's summary, with its binary and reason (CTest
# itself counts a binary as skipped only when all its tests skipped). .ci/run sets
# CORVANE_REQUIRE_HOST_TESTS=1, under which a host test that cannot run fails as root.
SKIP_REPORTS := build/test/skipped
# Both trees are unity builds: each target's sources compiled UNITY_BATCH at a time as one
# unit, which parses the headers they share once. Every source still compiles alone
# (`make build`, the Release trees).
UNITY_BATCH ?= 16
UNITY_FLAGS = -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)
# The sanitizers replace glibc's allocator, the one the daemon ships with: the tests that
# measure the daemon's memory run against a second build of the daemon alone, without them
# and unoptimised, which compiles fastest. Only configured here: a test builds it beside the
# other tests at the lowest priority (src/cmd/corvane/CMakeLists.txt), where the cores idle
# while tests wait on the lab. CTest runs one more job than JOBS for it, and the test slots
# (test_slots.json, as many as JOBS) keep the tests themselves at JOBS at once.
UNSANITIZED_BUILD := build/unsanitized
UNSANITIZED_DAEMON := $(UNSANITIZED_BUILD)/src/cmd/corvane/corvane
test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(TEST_DEBUG)" \
	  -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON -DCORVANE_PCH=ON $(UNITY_FLAGS) \
	  -DCORVANE_UNSANITIZED_DAEMON=$(CURDIR)/$(UNSANITIZED_DAEMON) \
	  -DCORVANE_UNSANITIZED_BUILD=$(CURDIR)/$(UNSANITIZED_BUILD) -DCORVANE_TEST_JOBS=$(JOBS) \
	  $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/test -j $(JOBS)
	cmake -S . -B $(UNSANITIZED_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DCORVANE_PCH=ON $(UNITY_FLAGS) $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	@rm -rf $(SKIP_REPORTS) && mkdir -p $(SKIP_REPORTS)
	@CORVANE_SKIP_REPORT_DIR=$(CURDIR)/$(SKIP_REPORTS) ctest --test-dir build/test \
	  --output-on-failure -j $$(($(JOBS) + 1)) --resource-spec-file $(CURDIR)/build/test/test_slots.json; \
	  status=$$?; \
	  skipped=$$(cat $(SKIP_REPORTS)/* 2>/dev/null | sort); \
	  echo "Skipped GoogleTest tests: $$(printf '%s' "$$skipped" | grep -c .)"; \
	  [ -z "$$skipped" ] || printf '%s\n' "$$skipped" | sed 's/^/  /'; \
	  exit $$status

bench-deps:
	@./scripts/install-deps bench

package-deps:
	@./scripts/install-deps package

# The Debian package of the optimised build, alone in build/package (CPack packs what
# `cmake --install` installs), then checked by scripts/package-check: its files and
# dependencies, its maintainer scripts, lintian, and, as root where the host can boot a
# container, the package installed under a real systemd with `corvanectl setup` run on it.
PACKAGE_TARGETS = corvane corvanectl corvane_package_docs corvane_manpages \
  corvane_cmd_corvane_systemd_host_test
package: deps package-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/release -j $(JOBS) --target $(PACKAGE_TARGETS)
	rm -rf build/package build/release/cpack
	cpack --config build/release/CPackConfig.cmake -B build/release/cpack
	mkdir -p build/package
	mv build/release/cpack/*.deb build/package/
	./scripts/package-check build/package/*.deb build/release

# Every benchmark binary, then the daemon over HTTP side by side with nginx.
bench: deps bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done
	./scripts/http-bench
	./scripts/large-config-bench

# The daemon over HTTP side by side with nginx alone: the optimised daemon, then the script.
http-bench: deps bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane
	./scripts/http-bench

# The daemon under hostile clients beside nginx (bursts, churn, endless framing,
# slowhttptest): the optimised daemon and the clients, then the script.
http-hostile-bench: deps bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane http_clients
	./scripts/http-hostile-bench

# Every GET route with the large stored configuration beside the default one: the
# optimised daemon and the program that writes the large document, then the script.
large-config-bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane large_document_json
	./scripts/large-config-bench

# The optimised daemon in memory cgroups of 128, 256 and 512 MiB with the large stored
# configurations, through refreshes, single-object changes, snapshots and parallel
# writes; as root. CORVANE_BASELINE_BIN takes a second daemon through the same.
memory-cgroup-bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane large_document_json
	CORVANE_BIN=$(CURDIR)/build/bench/src/cmd/corvane/corvane ./scripts/memory-cgroup-bench

# A history of 130 single-object changes with the large document stored: the database's
# size and growth, start-up and the first snapshot listing, the rollback to the oldest
# snapshot, a backup. CORVANE_BASELINE_BIN measures a second daemon (its control tool
# beside it) the same way, and opens its history of 40 changes with this one.
history-bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane corvanectl large_document_json
	./scripts/history-bench

# The daemon in live mode in the router lab, in memory cgroups with every program it starts
# (as root); CORVANE_BASELINE_BIN adds another daemon beside it.
live-memory-bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane live_memory_bench
	CORVANE_BIN=$(CURDIR)/build/bench/src/cmd/corvane/corvane ./build/bench/bench/live_memory_bench

# The LAN's DNS and DHCP answered through an operator's changes of a live router in the lab
# (as root); CORVANE_BASELINE_BIN adds another daemon.
dns-continuity-bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(VERSION_FLAGS) $(LAUNCHER_FLAGS)
	cmake --build build/bench -j $(JOBS) --target corvane dns_continuity_bench
	CORVANE_BIN=$(CURDIR)/build/bench/src/cmd/corvane/corvane ./build/bench/bench/dns_continuity_bench

# Coverage-guided fuzzing with AFL++: every target for FUZZ_SECONDS seconds, on at most
# FUZZ_JOBS cores; stops at the first finding. `make test` replays the corpora without it.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3
fuzz-deps:
	@./scripts/install-deps fuzz

fuzz: deps fuzz-deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/fuzz

format:
	find src bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
