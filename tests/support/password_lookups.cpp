#include "support/password_lookups.hpp"

#include <dlfcn.h>
#include <pwd.h>

#include <atomic>

namespace {

std::atomic<long> lookups{0};

}  // namespace

// The executable's own definition takes the calls of the code linked into it
// (the program's modules are static libraries); the C library's comes next.
extern "C" int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** result) {
  lookups.fetch_add(1);
  using Real = int (*)(uid_t, passwd*, char*, size_t, passwd**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getpwuid_r"));
  return real(uid, entry, buffer, size, result);
}

namespace velmor::testing {

long password_database_lookups() { return lookups.load(); }

}  // namespace velmor::testing
