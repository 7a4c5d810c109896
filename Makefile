# Thin wrappers over the CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)

.PHONY: all build test run deps bench fuzz clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

test: deps
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS)
	cmake --preset gcstress >/dev/null
	cmake --build --preset gcstress -j $(JOBS)
	ctest --preset gcstress -j $(JOBS)
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Without a window system (neither DISPLAY nor WAYLAND_DISPLAY) the demo runs on SDL's offscreen
# video driver, unless SDL_VIDEODRIVER already names one.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$SDL_VIDEODRIVER" ]; then \
		echo "No display found: the demo runs on SDL's offscreen video driver"; \
		export SDL_VIDEODRIVER=offscreen; \
	fi; \
	build/release/QuillmerePlayer build/release/demo.qma

bench: build
	@for b in build/release/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== applets (whole player)"; bash bench/applets/run.sh build/release
	@echo "== start-up (whole player)"; bash bench/startup/run.sh build/release

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
