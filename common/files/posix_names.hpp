#pragma once
// The POSIX open flags and file-type bits that callers of the files module use, on Windows too.
// MinGW's C runtime has most of them; the few it lacks are given here with their POSIX meaning:
// OpenFile never hands a file to a child process anyway (O_CLOEXEC), never waits
// on a regular file (O_NONBLOCK), refuses a symbolic link at
// the path itself for O_NOFOLLOW, and S_IFLNK is the file-type value that archive modes carry.

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x01000000
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#endif
