# Front door for building and testing. Every target installs what it needs first.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 8
PRESETS := i686-release x86_64-release

.PHONY: setup build test clean

setup:
	@bash tools/setup-debian.sh

build: setup
	@for p in $(PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build build/$$p -j $(JOBS) || exit 1; \
	done

# Runs the whole suite for both targets under Wine; no Wine process outlives it.
test: build
	@status=0; for p in $(PRESETS); do \
	  echo "== tests: $$p"; \
	  ctest --test-dir build/$$p -j $(CTEST_JOBS) --output-on-failure || status=1; \
	  bash tests/wine/bench.sh stop $(CURDIR)/build/$$p/wineprefix; \
	done; exit $$status

clean:
	rm -rf build
