#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, skipping those present.
# Runs apt-get as root, or through sudo. Later subsystems add their packages to the list below.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    zlib1g-dev
)
# lld links the test and fuzz programs of the sanitizer builds much faster than the default linker.
packages+=(lld)

# The pixel benchmarks time the kernels against pixman on the same buffers.
packages+=(libpixman-1-dev)

# The network tests run python3 peers (Debian's python3 with its FTP server library); the network
# benchmark compares downloads with curl.
packages+=(python3 python3-pyftpdlib curl)

# Audio output (SDL2's dummy and disk drivers in tests) and sox for making sound fixtures.
packages+=(libsdl2-dev sox)

# Audio files the player's own readers do not know are decoded with FFmpeg's libraries; the ffmpeg
# program makes decoder fixtures, and the module benchmark compares the replayer with libxmp.
packages+=(libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg libxmp-dev)

# The platform layer: FFmpeg's scaler for the native image decoder, libpng for PNG encoding, libnotify
# for desktop notifications (the tests start a private session bus with dbus-daemon).
packages+=(libswscale-dev libpng-dev libnotify-dev dbus-daemon)
# Image codecs on libpng and libjpeg; netpbm and libjpeg-turbo's tools make and check image fixtures
# at test time.
packages+=(libpng-dev libjpeg62-turbo-dev netpbm libjpeg-turbo-progs)
# The desktop tests (and one that ends a private X server under a running player) run Xvfb; screen
# grabs read the X11 root window through libX11, whose headers the build needs.
packages+=(xvfb libx11-dev)
# The clipboard tests use xclip as the other program that reads and offers pictures on the X11
# CLIPBOARD selection (image/png, image/bmp, TARGETS, INCR).
packages+=(xclip)
# The clipboard under X11 needs them (there is no fallback to SDL's clipboard): its owner reads its
# events through libxcb (libX11-xcb joins it to Xlib) and watches the selection's owner through XFixes.
packages+=(libxfixes-dev libx11-xcb-dev libxcb1-dev)
# The tests of keys pressed on a private X server send them through its XTEST extension.
packages+=(libxtst-dev)
# The start-up test and the applet-speed benchmark run the player under valgrind.
packages+=(valgrind)
# The BMP and GIF benchmarks compare the readers with stb_image and giflib.
packages+=(libstb-dev libgif-dev)

# Our own requester dialogs draw text with FreeType from the embedded Bitstream Vera Sans face and
# list font families with fontconfig.
packages+=(libfreetype-dev libfontconfig-dev ttf-bitstream-vera)
# The text rendering benchmark compares text rendered into a new image with SDL_ttf.
packages+=(libsdl2-ttf-dev)
# The system fonts come from fontconfig; the font tests and the font-list benchmark use copies of the
# DejaVu faces.
packages+=(fontconfig fonts-dejavu-core)
# Shapes fill coverage masks with OpenCV's drawing routines (core and imgproc only); their benchmark
# compares with cairo.
packages+=(libopencv-imgproc-dev libcairo2-dev)
# The locale-aware comparison tests need a dictionary-ordered locale besides C.UTF-8.
packages+=(locales)
test_locale=en_US.UTF-8

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
need_locale=0
locale -a 2>/dev/null | grep -qix 'en_US.utf8' || need_locale=1
[ ${#missing[@]} -eq 0 ] && [ $need_locale -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo for: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $need_locale -eq 1 ]; then
    echo "install-deps: generating the $test_locale locale"
    $sudo sed -i "s/^# *\($test_locale UTF-8\)/\1/" /etc/locale.gen
    grep -q "^$test_locale UTF-8" /etc/locale.gen || echo "$test_locale UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
fi
