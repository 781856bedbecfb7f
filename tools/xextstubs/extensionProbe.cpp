// Calls the run-time bound extension functions without a display and prints what they give:
// run with the stand-in libraries of this folder first on LD_LIBRARY_PATH.
//   qiv_extension_probe absent    every library present but empty, XFixes from libXfixes.so.2
//   qiv_extension_probe noregion  an XFixes library without a region function
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <cstring>

#include "base/plat/Exception.h"

namespace {

using QueryFn = Bool (*)(Display*, int*, int*);

void query(const char* name, QueryFn fn) {
  int eventBase = 7, errorBase = 8;
  Bool present = fn(nullptr, &eventBase, &errorBase);
  printf("%s %d %d %d\n", name, present, eventBase, errorBase);
}

template <typename F>
void expectFailure(const char* name, F call) {
  try {
    call();
    printf("%s: no exception\n", name);
  } catch (plat::Exception& e) {
    printf("%s: %s\n", name, e.message);
  }
}

} // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 2)
    return 2;
  query("XFixesQueryExtension", XFixesQueryExtension);
  query("XDamageQueryExtension", XDamageQueryExtension);
  if (strcmp(argv[1], "absent") != 0)
    return 0;
  int major = 0, minor = 0;
  XFixesQueryVersion(nullptr, &major, &minor);
  printf("XFixesQueryVersion %d.%d\n", major, minor);
  query("XRRQueryExtension", XRRQueryExtension);
  query("XRRQueryExtension", XRRQueryExtension);
  expectFailure("XDamageCreate", [] { XDamageCreate(nullptr, 0, 0); });
  expectFailure("XRRGetScreenResources", [] { XRRGetScreenResources(nullptr, 0); });
  // Whatever the loader does from here on is a second search.
  fprintf(stderr, "probe: again\n");
  expectFailure("XRRGetScreenResources", [] { XRRGetScreenResources(nullptr, 0); });
  fprintf(stderr, "probe: done\n");
  return 0;
}
