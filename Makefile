# Front door: `make run` builds the optimised server program alone and starts it on the default
# data folder; `make test` builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; `make build` and `make bench` build the whole optimised tree (tests and benchmarks too).

JOBS      ?= $(shell nproc)
DATA      ?=
FUZZ_SECONDS ?= 20
PACKAGES  := cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev zlib1g-dev \
             libsystemd-dev rdate
# The program tests run a private message bus as the system bus, and a poor network between
# network namespaces of their own (ip, tc).
TEST_PACKAGES := dbus-daemon iproute2
FUZZ_PACKAGES := clang libclang-rt-14-dev lld

RELEASE_DIR := build/release
ASAN_DIR    := build/asan
FUZZ_DIR    := build/fuzz

.PHONY: all deps fuzz-deps test-deps configure server build run test fuzz bench clean

all: build

deps:
	@./.ci/install-packages $(PACKAGES)

fuzz-deps:
	@./.ci/install-packages $(FUZZ_PACKAGES)

configure: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release

# The program's own target: a newcomer's first start should not wait for every test and benchmark.
server: configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target VelionCyclingServer

build: configure
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: server
	./$(RELEASE_DIR)/app/VelionCyclingServer $(if $(DATA),--data $(DATA))

# The sanitizer build takes clang when it can link a sanitized program: it compiles this tree in
# about half the time g++ takes, which is most of a test run.
TEST_COMPILERS = $(if $(shell echo 'int main(){}' | clang++ -x c++ -fsanitize=address,undefined - -o /dev/null 2>/dev/null && echo yes),CC=clang CXX=clang++)

test-deps: deps
	@./.ci/install-packages $(TEST_PACKAGES)
	-@./.ci/install-packages $(FUZZ_PACKAGES)

test: test-deps
	$(TEST_COMPILERS) cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELION_SANITIZE=ON -DVELION_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	@printf '{"version":{"major":1,"minor":0},"local":[{"cores":[{"id":"0","slots":%d}],"realtime":[{"id":"0","slots":%d}]}]}\n' \
	  $(JOBS) $(JOBS) > $(ASAN_DIR)/test-slots.json
	cd $(ASAN_DIR) && ctest --output-on-failure -j $$(( 2 * $(JOBS) )) --resource-spec-file test-slots.json

fuzz: deps fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELION_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	./fuzz/run-all $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@for b in $(RELEASE_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
