# Thin wrapper over CMake presets; the real build lives in CMakeLists.txt.
.PHONY: all bootstrap build test test-tsan bench fuzz run install package format clean

all: build

bootstrap:
	@./scripts/bootstrap

build: bootstrap
	cmake --preset debug >/dev/null
	cmake --build --preset debug

test: build
	ctest --preset debug
	$(MAKE) --no-print-directory test-tsan

# The concurrency tests again, under ThreadSanitizer.
test-tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

# The program against the relay simulator's demo market (under Xvfb with a screenshot when there
# is no display).
run: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release --target vexmoor-gui relay-sim
	./scripts/run-demo build/release $(SYMBOL)

# The release build of the program, stripped and installed under PREFIX with its desktop entry,
# AppStream file, icons, manual page and doc folder (DESTDIR is honoured).
PREFIX ?= /usr/local
install: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release --target vexmoor-gui vexmoor-gui-docs
	cmake --install build/release --prefix "$(PREFIX)" --strip

# The Debian package of the release build, build/release/vexmoor-gui_<version>_<arch>.deb.
package: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release --target vexmoor-gui vexmoor-gui-docs
	cpack --preset release

# Every benchmark, one after the other, each printing its table.
bench: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release --target benchmarks
	ctest --preset bench

FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	./scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
