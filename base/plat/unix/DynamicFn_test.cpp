/*
 * Exercises the binding of optional functions against real libraries, so libXdamage, libXfixes,
 * libXrandr and glibc must be installed. Expected addresses come from dlopen and dlsym called
 * directly, and dladdr tells which file an address belongs to. Other tests cover the order of the
 * search, its log lines, the error for a missing function and the plain handle operations.
 */
#include "base/plat/unix/DynamicFn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/LogCapture.h"

namespace {

using plat::DynamicFn;

// The file that holds a bound address, as the loader found it.
std::string fileOf(const void* fn) {
  // Gives an empty string for a null or unknown address, so callers can compare the result without
  // a check of their own.
  Dl_info info = {};
  if (!fn || !dladdr(fn, &info) || !info.dli_fname)
    return "";
  return info.dli_fname;
}

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

TEST(DynamicFn, BindsEveryFunctionOfTheOptionalLibraries) {
  struct Library {
    const char* spec;
    const char* file;
    std::vector<const char*> symbols;
  } libraries[] = {
      {"Xdamage[1]", "libXdamage.so.1",
       {"XDamageQueryExtension", "XDamageQueryVersion", "XDamageCreate", "XDamageDestroy",
        "XDamageSubtract"}},
      {"Xfixes[3,2,1]", "libXfixes.so.3",
       {"XFixesQueryExtension", "XFixesQueryVersion", "XFixesSelectCursorInput",
        "XFixesGetCursorImage", "XFixesSelectSelectionInput", "XFixesCreateRegion",
        "XFixesDestroyRegion", "XFixesFetchRegionAndBounds", "XFixesSetWindowShapeRegion"}},
      {"Xrandr[2]", "libXrandr.so.2",
       {"XRRQueryExtension", "XRRQueryVersion", "XRRGetScreenResources", "XRRFreeScreenResources",
        "XRRGetOutputInfo", "XRRFreeOutputInfo", "XRRGetCrtcInfo", "XRRFreeCrtcInfo",
        "XRRSetCrtcConfig", "XRRSetScreenSize", "XRRAllocModeInfo", "XRRFreeModeInfo",
        "XRRCreateMode", "XRRDestroyMode", "XRRAddOutputMode", "XRRDeleteOutputMode"}},
      {"c[6,7]", "libc.so.6", {"pipe2", "accept4"}},
  };
  for (const Library& library : libraries) {
    // Opening the same file again yields the same loaded library, so its symbols must have the
    // same addresses as those DynamicFn finds. This handle also keeps the library loaded while
    // each bound object in the loop closes its own.
    void* own = dlopen(library.file, RTLD_LAZY);
    ASSERT_NE(own, nullptr) << library.file;
    for (const char* symbol : library.symbols) {
      DynamicFn bound(library.spec, symbol);
      EXPECT_NE(bound.lib, nullptr) << symbol;
      EXPECT_EQ(bound.fn, dlsym(own, symbol)) << symbol;
      EXPECT_EQ(bound.require(library.spec, symbol), bound.fn);
      // rfind with position 0 is a prefix test, so a file name with further version digits after
      // "libXfixes.so.3" passes too.
      EXPECT_EQ(baseName(fileOf(bound.fn)).rfind(library.file, 0), 0u) << fileOf(bound.fn);
    }
    dlclose(own);
  }
}

TEST(DynamicFn, SpecificationEntriesAreTriedInOrder) {
  // The temporary closes its library at the end of this statement. By then fileOf has copied the
  // path into a string, which the next lines cut down to the directory.
  std::string dir = fileOf(DynamicFn("Xfixes[3]", "XFixesQueryExtension").fn);
  ASSERT_FALSE(dir.empty());
  dir = dir.substr(0, dir.rfind('/'));
  // An entry with a slash is opened as written and its bracket is ignored, so "[9]" after the full
  // path does no harm. In exact mode the empty entry between two commas is skipped, and
  // "Xfixes[3]" is a literal file name that does not exist. An empty symbol list binds nothing
  // even though the library opens.
  struct Case {
    std::string spec;
    const char* symbols;
    bool exact;
    const char* file;  // the library expected to hold the function, or null
  } cases[] = {
      {"Xfixes[9,3]", "XFixesQueryExtension", false, "libXfixes.so.3"},
      // libc opens but lacks the symbol: it is closed again and the next entry is tried.
      {"c[6],Xfixes[3]", "XFixesQueryExtension", false, "libXfixes.so.3"},
      {"Xfixes[3]", "NoSuchFunction,XFixesQueryExtension", false, "libXfixes.so.3"},
      {"Xfixes[3] ignored,Xdamage[1]", "XDamageCreate", false, "libXdamage.so.1"},
      {"Xfixes", "XFixesQueryExtension", false, "libXfixes.so"},
      {dir + "/libXfixes.so.3[9]", "XFixesQueryExtension", false, "libXfixes.so.3"},
      {"libnothere.so.1,,libXfixes.so.3", "XFixesQueryExtension", true, "libXfixes.so.3"},
      {"Xfixes[3]", "XFixesQueryExtension", true, nullptr},
      // libc.so is a linker script, not a library.
      {"c", "pipe2", false, nullptr},
      {"Xnothere[1]", "XDamageCreate", false, nullptr},
      {"Xfixes[3]", "", false, nullptr},
      {"", "pipe2", false, nullptr},
  };
  for (const Case& c : cases) {
    DynamicFn bound(c.spec.c_str(), c.symbols, c.exact);
    if (!c.file) {
      EXPECT_EQ(bound.fn, nullptr) << c.spec;
      EXPECT_EQ(bound.lib, nullptr) << c.spec;
      continue;
    }
    ASSERT_NE(bound.fn, nullptr) << c.spec;
    EXPECT_EQ(baseName(fileOf(bound.fn)).rfind(c.file, 0), 0u) << c.spec;
    // Takes the last name of the list, which in these cases is the one that exists: for
    // "NoSuchFunction,XFixesQueryExtension" the text after the comma.
    EXPECT_EQ(dlsym(bound.lib, strrchr(c.symbols, ',') ? strrchr(c.symbols, ',') + 1 : c.symbols),
              bound.fn)
        << c.spec;
  }
}

TEST(DynamicFn, SearchIsLogged) {
  testsupport::LogRouting routing("DynamicFn:testlog:110");
  // Version 9 fails to open and version 3 succeeds, which gives the first two lines. In the next
  // statement libc opens without a message and then misses both names, one line for each.
  DynamicFn("Xfixes[9,3]", "XFixesQueryExtension");
  DynamicFn("c[6]", "NoSuchFunction,OtherName");
  EXPECT_EQ(testsupport::testLog().linesOf("DynamicFn"),
            (std::vector<std::string>{
                "110| [DynFnOpen(libXfixes.so.9) failed]",
                "110|found 'XFixesQueryExtension' in 'libXfixes.so.3'",
                "110|  [DynFnFind(NoSuchFunction) failed]",
                "110|  [DynFnFind(OtherName) failed]",
            }));
}

TEST(DynamicFn, MissingFunctionThrowsWhenCalled) {
  DynamicFn missing("Xnothere[1]", "XDamageCreate");
  try {
    // Construction did not throw; the error comes only now. Its message uses the arguments given
    // here, so it names Xdamage[1] although the object was built with Xnothere[1].
    missing.require("Xdamage[1]", "XDamageCreate");
    ADD_FAILURE();
  } catch (plat::DynamicFnLoadFailed& e) {
    EXPECT_STREQ(e.message, "Function XDamageCreate not found in Xdamage[1] library");
    EXPECT_STREQ(e.type, "DynamicFnLoadFailed");
  }
}

TEST(DynamicFn, BoundFunctionIsCalledThroughItsAddress) {
  DynamicFn pipe2Fn("c[6,7]", "pipe2");
  // The address is untyped, so the cast has to repeat the exact signature of pipe2. The flag and
  // the byte sent from fds[1] to fds[0] show that both arguments arrived.
  auto call = reinterpret_cast<int (*)(int*, int)>(pipe2Fn.require("c[6,7]", "pipe2"));
  int fds[2];
  ASSERT_EQ(call(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(fds[0]);
  close(fds[1]);
}

TEST(DynamicFn, HandleOperations) {
  void* handle = nullptr;
  EXPECT_EQ(plat::findDynamicSym(&handle, "pipe2"), nullptr) << "a null handle searches nothing";
  // A failed open leaves the handle null, so it can be used again for the next attempt.
  EXPECT_FALSE(plat::openDynamicLib(&handle, "libnothere.so.1"));
  EXPECT_EQ(handle, nullptr);
  ASSERT_TRUE(plat::openDynamicLib(&handle, "libXfixes.so.3"));
  EXPECT_NE(plat::findDynamicSym(&handle, "XFixesQueryExtension"), nullptr);
  EXPECT_EQ(plat::findDynamicSym(&handle, "NoSuchFunction"), nullptr);
  plat::closeDynamicLib(&handle);
  EXPECT_EQ(handle, nullptr);
  // Closing a null handle does nothing, so a second close needs no check by the caller.
  plat::closeDynamicLib(&handle);
}

} // namespace
