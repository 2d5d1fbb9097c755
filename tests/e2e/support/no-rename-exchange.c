// Loaded before the program (LD_PRELOAD) to stand for a file system that cannot exchange two names in one
// step, as NFS and most FUSE mounts: an exchange is refused as they refuse it, every other rename goes on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int) = 0;
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(from_folder, from, to_folder, to, flags);
}
