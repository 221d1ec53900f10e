// Preloaded into a test program: in each listing of a folder named "flaky", the read that
// follows its first entry fails once with EIO, as on a failing disk or a network folder.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Up to 64 listings are tracked at once; a flaky listing that finds no free slot is read normally
// and never fails.
enum { slots = 64 };
static struct {
  DIR* listing;
  int entries;
  int failed;
} seen[slots];

// Finds the listing's folder from its descriptor's /proc link; only a last path part of exactly
// flaky matches.
static int is_flaky(DIR* listing) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(listing));
  ssize_t size = readlink(link, target, sizeof target - 1);
  if (size < 0) return 0;
  target[size] = '\0';
  const char* name = strrchr(target, '/');
  return name && strcmp(name, "/flaky") == 0;
}

static int slot_of(DIR* listing) {
  for (int i = 0; i < slots; ++i)
    if (seen[i].listing == listing) return i;
  for (int i = 0; i < slots; ++i)
    if (!seen[i].listing) {
      seen[i].listing = listing;
      seen[i].entries = 0;
      seen[i].failed = 0;
      return i;
    }
  return -1;
}

static struct dirent* flaky_read(DIR* listing, struct dirent* (*real)(DIR*)) {
  if (!is_flaky(listing)) return real(listing);
  int i = slot_of(listing);
  // One real entry read and no failure yet: this read fails, and later reads of the same listing
  // go on normally.
  if (i >= 0 && seen[i].entries == 1 && !seen[i].failed) {
    seen[i].failed = 1;
    errno = EIO;
    return NULL;
  }
  struct dirent* entry = real(listing);
  // Dot entries are not counted, so the failure comes after the first real name wherever . and ..
  // appear.
  if (i >= 0 && entry && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++seen[i].entries;
  return entry;
}

struct dirent* readdir(DIR* listing) {
  static struct dirent* (*real)(DIR*);
  if (!real) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  return flaky_read(listing, real);
}

int closedir(DIR* listing) {
  static int (*real)(DIR*);
  if (!real) real = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  for (int i = 0; i < slots; ++i)
    if (seen[i].listing == listing) seen[i].listing = NULL;
  return real(listing);
}
