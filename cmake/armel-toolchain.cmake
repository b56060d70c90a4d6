# Cross build for the controller's own processor, a 32-bit ARMv5TE without floating-point unit
# (Debian armel), with Debian's arm-linux-gnueabi cross compiler. Test programs run under
# qemu-arm with the cross C library as their root; ctest and test discovery start them through
# CMAKE_CROSSCOMPILING_EMULATOR, so no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PLC_ARMEL_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${PLC_ARMEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLC_ARMEL_TRIPLE}-g++)

# The board's core is an ARM926EJ-S; emulating that core, rather than qemu's newest, catches
# code that would fault on the board with an undefined instruction. The loader comes from the
# cross root, and so must the C library it was built with: the search path puts the cross root
# ahead of Debian's multiarch copy (installed for libcrypt), whose libc is another build.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926 -L /usr/${PLC_ARMEL_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${PLC_ARMEL_TRIPLE}/lib)

# Target libraries and headers come from the cross root and Debian's multiarch directories
# (libcrypt); programs such as python3 stay the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${PLC_ARMEL_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${PLC_ARMEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target's libraries only; a host library it would name otherwise
# (libmodbus for a benchmark) is simply absent from this build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PLC_ARMEL_TRIPLE}/pkgconfig:/usr/${PLC_ARMEL_TRIPLE}/lib/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
