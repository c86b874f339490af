# Sourced by setup.sh and i686.sh: the Debian packages that run the Windows programs and their
# tests, which both this machine and the emulated machine install.

# 64-bit Wine with Wine's fonts, on a virtual display (Xvfb, and xdpyinfo to find one), xdotool,
# which finds the program's window, CTest, and file, which tells a program's kind.
wine_run_packages=(wine wine64 fonts-wine xvfb x11-utils xdotool cmake file)
# 32-bit Wine, which needs a kernel that runs 32-bit Linux code.
wine32_package=wine32:i386
