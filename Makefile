# Front door for building and testing. Every target installs what it needs first.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 8
PRESETS := i686-release x86_64-release

.PHONY: setup build test clean demo size-bench screenshots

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

# The main job: the i686 launcher on a sample setup medium under Wine, three cases, printed.
# DISPLAY_BOXES=1 shows the message boxes on $DISPLAY instead; you press OK yourself.
DEMO_TARGETS := TarnwickSetup stand_in_installer box_watcher
demo: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target $(DEMO_TARGETS) >/dev/null
	@bash tools/demo.sh $(if $(filter-out 0,$(DISPLAY_BOXES)),--show) build/i686-release

# The i686 Release launcher's size and imports beside a minimal Win32 program; fails above 48 KiB
# or on an import outside KERNEL32, USER32, ADVAPI32 and msvcrt.
size-bench: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target TarnwickSetup minimal_win32 >/dev/null
	@bash bench/launcher_size.sh --check --objdump i686-w64-mingw32-objdump \
	  build/i686-release/launcher/TarnwickSetup.exe build/i686-release/bench/minimal_win32.exe

# The README's pictures, docs/screenshots/{en,ja}-*.png, rendered anew from the i686 launcher
# as it is built now: its three messages from real runs and its two dialogs from its own
# templates, under Wine on a virtual X display. Commit them when they change.
SCREENSHOT_TARGETS := TarnwickSetup dialog_viewer window_shot
screenshots: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target $(SCREENSHOT_TARGETS) >/dev/null
	@bash tools/screenshots.sh build/i686-release docs/screenshots

clean:
	rm -rf build
