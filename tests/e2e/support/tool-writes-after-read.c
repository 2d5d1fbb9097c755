// Loaded before the program (LD_PRELOAD) to stand for a tool that writes its own file at the worst moment:
// right after the program's n-th read of it. The program's reads of the file (`QUILVANE_TOOL_FILE`) are
// counted while the control folder (`QUILVANE_TOOL_CONTROL`) holds `at`, a number n; after the n-th, the
// tool writes the file as the tools do (read, changed, renamed into place), adding the key that `key` names
// with the number of the read as its value, in the file's language, and adds its name to `written`. The
// count is kept in `count`, so that a test knows how many reads a step makes. Where `in-place` holds a number
// of milliseconds, the tool saves the file in place instead, as an editor or a network home does: it empties
// the file the program has just opened, and writes the new text into it that many milliseconds later.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

static __thread int inside = 0;

static open_function real_open(void) {
  static open_function real = 0;
  if (!real) real = (open_function)dlsym(RTLD_NEXT, "open");
  return real;
}

/// The whole small file at `path`, or none.
static char* slurp(const char* path, size_t* size) {
  const int fd = real_open()(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t room = 4096, used = 0;
  char* text = malloc(room + 1);
  for (;;) {
    if (used == room) text = realloc(text, (room *= 2) + 1);
    const ssize_t got = read(fd, text + used, room - used);
    if (got <= 0) break;
    used += (size_t)got;
  }
  close(fd);
  text[used] = 0;
  if (size) *size = used;
  return text;
}

static void put(const char* path, const char* text, size_t size) {
  char temporary[PATH_MAX];
  snprintf(temporary, sizeof temporary, "%s.tool-tmp", path);
  const int fd = real_open()(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text, size) != (ssize_t)size) {
    close(fd);
    return;
  }
  close(fd);
  rename(temporary, path);
}

static int ends_with(const char* text, const char* end) {
  const size_t a = strlen(text), b = strlen(end);
  return a >= b && strcmp(text + a - b, end) == 0;
}

/// The file as it is now with the key set in it, in the file's language; none where it cannot be read.
static char* with_key(const char* path, const char* key, long value, size_t* written_length) {
  size_t size = 0;
  char* text = slurp(path, &size);
  if (!text) return 0;
  char member[256];
  char* written = malloc(size + sizeof member + 2);
  size_t length = 0;
  if (ends_with(path, ".toml") || ends_with(path, ".yaml")) {
    // At the top, where a TOML key belongs to no table.
    length = (size_t)snprintf(member, sizeof member, ends_with(path, ".yaml") ? "%s: %ld\n" : "%s = %ld\n", key, value);
    memcpy(written, member, length);
    memcpy(written + length, text, size);
    length += size;
  } else if (ends_with(path, ".json")) {
    // The first member of the outermost object.
    const char* brace = strchr(text, '{');
    if (!brace) {
      free(text);
      free(written);
      return 0;
    }
    const char* rest = brace + 1;
    while (*rest == ' ' || *rest == '\n' || *rest == '\r' || *rest == '\t') ++rest;
    const int empty = *rest == '}';
    const size_t head = (size_t)(brace + 1 - text);
    memcpy(written, text, head);
    length = head;
    length +=
        (size_t)snprintf(written + length, sizeof member, "\"%s\": %ld%s", key, value, empty ? "" : ",");
    memcpy(written + length, brace + 1, size - head);
    length += size - head;
  } else {
    // A line of its own at the end (`.env`).
    memcpy(written, text, size);
    length = size;
    if (length > 0 && written[length - 1] != '\n') written[length++] = '\n';
    length += (size_t)snprintf(written + length, sizeof member, "%s=%ld\n", key, value);
  }
  free(text);
  *written_length = length;
  return written;
}

/// The tool's write: the key set in the file as it is now.
static void tool_write(const char* path, const char* key, long value) {
  size_t length = 0;
  char* written = with_key(path, key, value, &length);
  if (!written) return;
  put(path, written, length);
  free(written);
}

struct InPlace {
  int fd;
  char* text;
  size_t length;
  long pause_ms;
};

static void* finish_in_place(void* given) {
  struct InPlace* save = given;
  const struct timespec pause = {save->pause_ms / 1000, (save->pause_ms % 1000) * 1000000L};
  nanosleep(&pause, 0);
  const ssize_t ignored = write(save->fd, save->text, save->length);
  (void)ignored;
  close(save->fd);
  free(save->text);
  free(save);
  return 0;
}

/// The tool's save in place: the file emptied now, and the key set in what it held written into it
/// `pause_ms` later.
static void tool_save_in_place(const char* path, const char* key, long value, long pause_ms) {
  struct InPlace* save = malloc(sizeof *save);
  save->text = with_key(path, key, value, &save->length);
  save->pause_ms = pause_ms;
  save->fd = save->text ? real_open()(path, O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
  pthread_t thread;
  if (save->fd < 0 || pthread_create(&thread, 0, finish_in_place, save) != 0) {
    if (save->fd >= 0) close(save->fd);
    free(save->text);
    free(save);
    return;
  }
  pthread_detach(thread);
}

/// Counts a read of the watched file; after the chosen one, the tool writes it.
static void after_open(const char* path, int flags) {
  if (inside || (flags & O_ACCMODE) != O_RDONLY) return;
  const char* watched = getenv("QUILVANE_TOOL_FILE");
  const char* control = getenv("QUILVANE_TOOL_CONTROL");
  if (!watched || !control) return;
  const char* name = strrchr(watched, '/');
  if (!name || !ends_with(path, name)) return;
  char real[PATH_MAX];
  if (!realpath(path, real) || strcmp(real, watched) != 0) return;
  inside = 1;
  char file[PATH_MAX];
  snprintf(file, sizeof file, "%s/at", control);
  char* at = slurp(file, 0);
  if (at) {
    snprintf(file, sizeof file, "%s/count", control);
    char* counted = slurp(file, 0);
    const long count = (counted ? atol(counted) : 0) + 1;
    free(counted);
    char number[32];
    const int digits = snprintf(number, sizeof number, "%ld", count);
    put(file, number, (size_t)digits);
    if (count == atol(at)) {
      snprintf(file, sizeof file, "%s/key", control);
      char* key = slurp(file, 0);
      snprintf(file, sizeof file, "%s/in-place", control);
      char* in_place = slurp(file, 0);
      if (key && in_place) {
        tool_save_in_place(watched, key, count, atol(in_place));
      } else if (key) {
        tool_write(watched, key, count);
      }
      free(in_place);
      if (key) {
        snprintf(file, sizeof file, "%s/written", control);
        const int fd = real_open()(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          const ssize_t ignored = write(fd, key, strlen(key));
          const ssize_t also = write(fd, "\n", 1);
          (void)ignored;
          (void)also;
          close(fd);
        }
      }
      free(key);
    }
    free(at);
  }
  inside = 0;
}

/// The mode that follows `flags` where they create a file.
#define TAKE_MODE(flags, mode)             \
  do {                                     \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list list;                        \
      va_start(list, flags);               \
      mode = va_arg(list, mode_t);         \
      va_end(list);                        \
    }                                      \
  } while (0)

static int opened(const char* path, int flags, mode_t mode) {
  const int fd = real_open()(path, flags, mode);
  if (fd >= 0) after_open(path, flags);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  TAKE_MODE(flags, mode);
  return opened(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  TAKE_MODE(flags, mode);
  return opened(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  static openat_function real = 0;
  if (!real) real = (openat_function)dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  TAKE_MODE(flags, mode);
  const int fd = real(folder, path, flags, mode);
  if (fd >= 0 && (folder == AT_FDCWD || path[0] == '/')) after_open(path, flags);
  return fd;
}
