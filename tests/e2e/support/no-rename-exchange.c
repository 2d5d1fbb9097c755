// Loaded before the program (LD_PRELOAD) to stand for a file system that cannot exchange two names in one
// step, as NFS and most FUSE mounts: a rename that exchanges or must not replace is refused as they refuse
// it, the plain one goes on.
// With QUILVANE_TEST_NO_LINKS set, hard links are refused too, as most FUSE mounts refuse them; with
// QUILVANE_TEST_NO_INOTIFY set, no folder can be watched, as where the user's inotify instances are used up.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int) = 0;
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(from_folder, from, to_folder, to, flags);
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*) = 0;
  if (getenv("QUILVANE_TEST_NO_LINKS")) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
  return real(from, to);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int) = 0;
  if (getenv("QUILVANE_TEST_NO_LINKS")) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  return real(from_folder, from, to_folder, to, flags);
}

int inotify_init1(int flags) {
  static int (*real)(int) = 0;
  if (getenv("QUILVANE_TEST_NO_INOTIFY")) {
    errno = EMFILE;
    return -1;
  }
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
  return real(flags);
}
