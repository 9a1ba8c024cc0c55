# Front door for building and testing. Every target installs what it needs first.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 8
# WERROR=ON makes every compiler warning an error, as CI builds.
WERROR ?= OFF
PRESETS := i686-release x86_64-release

.PHONY: help setup build test load clean demo try size-bench sdk release release-check screenshots distro-check

# Every target, one line each.
help:
	@printf '%s\n' \
	  'make setup          install what the build, the tests, the release and the pictures need (Debian 12 or 13)' \
	  'make build          build both targets, i686 and x86_64 (WERROR=ON: warnings are errors, as in CI)' \
	  'make test           the suite under Wine for both targets, then the release reproducibility check' \
	  'make load           the full load runs for both targets (CI runs them after make test)' \
	  'make demo           make try on a sample setup medium: the launcher, the sample installer and service' \
	  'make try            a setup medium (MEDIUM=<image or folder>) under Wine through the three cases' \
	  'make size-bench     the launcher'"'"'s size and imports beside a minimal Win32 program' \
	  'make sdk            the SDK for both targets: dist/tarnwick-sdk-<version>-<arch>.zip' \
	  'make release        dist/: the launcher, the setup medium image, the SDK and SHA256SUMS (tools/release.sh --help)' \
	  'make release-check  two clean clones released differently must give the same dist/ byte for byte' \
	  'make screenshots    the README'"'"'s pictures rendered anew into docs/screenshots' \
	  'make distro-check   as root: the README'"'"'s commands in a fresh Debian root (DIST=bookworm or trixie)' \
	  'make clean          remove build/' \
	  'make help           this list'

setup:
	@bash tools/setup-debian.sh

build: setup
	@for p in $(PRESETS); do \
	  cmake --preset $$p -DTARNWICK_WERROR=$(WERROR) >/dev/null && cmake --build build/$$p -j $(JOBS) || exit 1; \
	done

# Runs the whole suite for both targets under Wine (no Wine process outlives it), then the
# release's reproducibility check. The full load runs are left to `make load`.
test: build
	@status=0; for p in $(PRESETS); do \
	  echo "== tests: $$p"; \
	  ctest --test-dir build/$$p -j $(CTEST_JOBS) --output-on-failure -LE load || status=1; \
	  bash tests/wine/bench.sh stop $(CURDIR)/build/$$p/wineprefix; \
	done; \
	echo "== release reproducibility"; \
	JOBS=$(JOBS) bash tools/release-check.sh || status=1; \
	exit $$status

# The full load runs (label `load`) for both targets: many callers at once for minutes.
load: build
	@status=0; for p in $(PRESETS); do \
	  echo "== load: $$p"; \
	  ctest --test-dir build/$$p -j $(CTEST_JOBS) --output-on-failure -L load || status=1; \
	  bash tests/wine/bench.sh stop $(CURDIR)/build/$$p/wineprefix; \
	done; \
	exit $$status

# The main job: make try on a sample setup medium (the i686 launcher, the sample installer and
# the sample service, checked after each case).
# DISPLAY_BOXES=1 shows the message boxes on $DISPLAY instead; you press OK yourself.
DEMO_TARGETS := TarnwickSetup run_watched sample_installer TarnwickService \
  service_state tarnwick-check tarnwick-call
demo: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target $(DEMO_TARGETS) >/dev/null
	@bash tools/demo.sh $(if $(filter-out 0,$(DISPLAY_BOXES)),--show) build/i686-release

# A setup medium, MEDIUM=<image or folder>, under Wine in a throwaway prefix: its own launcher and
# installer through the three cases, what the user sees and what ran (tools/try.sh). Exits 0 when
# every case went as a working installer's would, 4 when one did not; TRY_CASE_SECONDS (default
# 120) bounds each case.
# exec: make's SIGTERM then reaches make try itself, which ends everything it started.
try: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target run_watched >/dev/null
	@exec bash tools/try.sh $(if $(filter-out 0,$(DISPLAY_BOXES)),--show) "$(MEDIUM)" build/i686-release

# The i686 Release launcher's size, sections and imports beside a minimal Win32 program; fails
# above the launcher's budget (launcher/CMakeLists.txt) or on an import outside KERNEL32,
# USER32, ADVAPI32 and msvcrt.
size-bench: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target TarnwickSetup minimal_win32 >/dev/null
	@cmake --build build/i686-release --target launcher_size_bench -- --no-print-directory

# The SDK for both targets: dist/tarnwick-sdk-<version>-i686.zip and -x86_64.zip, reproducible.
sdk: setup
	@JOBS=$(JOBS) bash tools/make-sdk.sh dist

# dist/: the i686 launcher, the setup medium image and SHA256SUMS, reproducible from
# SOURCE_DATE_EPOCH (default: the last commit's time). INSTALLER_DIR, SIGN_PKCS12,
# SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL as described in tools/release.sh.
# exec: make's SIGTERM then reaches the release itself, which stops everything it started.
release: setup
	@JOBS=$(JOBS) exec bash tools/release.sh

# Two clean clones of the last commit, released in different folders under a different umask,
# time zone and locale, must give the same dist/ byte for byte.
release-check: setup
	@JOBS=$(JOBS) bash tools/release-check.sh

# The README's pictures, docs/screenshots/{en,ja}-*.png, rendered anew from the i686 launcher
# as it is built now: its three messages from real runs and its two dialogs from its own
# templates, under Wine on a virtual X display. Commit them when they change.
SCREENSHOT_TARGETS := TarnwickSetup dialog_viewer window_shot
screenshots: setup
	@cmake --preset i686-release >/dev/null && cmake --build build/i686-release -j $(JOBS) --target $(SCREENSHOT_TARGETS) >/dev/null
	@bash tools/pictures/screenshots.sh build/i686-release docs/screenshots

# As root: a fresh minimal Debian root (DIST=bookworm or trixie) made with debootstrap in
# build/distro-check/, the README's commands run there on a clone of the last commit, and a
# table of each command's result and time. About 11 minutes with JOBS=4; not part of make test.
DIST ?= bookworm
distro-check:
	@bash tools/distro-check.sh $(DIST)

clean:
	rm -rf build
