// Lexical path handling of arbitrary texts: the normal form is stable, and a sanitised name is
// always one harmless path component.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/plat/pathname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* path = text.c_str();

  plat::String normal = plat::normalisedPath(path);
  size_t len = strlen(normal.buf);
  if (len == 0 || len > strlen(path) + 3 || strstr(normal.buf, "//") ||
      (len > 1 && normal.buf[len - 1] == '/'))
    abort();
  if (strcmp(plat::normalisedPath(normal.buf).buf, normal.buf) != 0)
    abort();
  plat::dirName(path);
  plat::baseName(path, ".exe");
  plat::reservedDeviceNameLength(path);

  plat::String name = plat::sanitisedName(path, '-');
  if (strchr(name.buf, '/') || !*name.buf || strcmp(name.buf, ".") == 0 ||
      strcmp(name.buf, "..") == 0)
    abort();
  return 0;
}
