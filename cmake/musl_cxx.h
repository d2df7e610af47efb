/*
 * Read before anything else by every C++ file of a musl build
 * (cmake/musl.cmake).  Debian's libstdc++ headers were configured for
 * glibc and ask its version with __GLIBC_PREREQ, which musl does not
 * define; no glibc is there, so every such question is answered no.
 */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
