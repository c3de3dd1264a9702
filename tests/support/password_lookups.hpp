// Counts this process's questions to the password database (getpwuid_r), so
// that a test can see whether the program's own call asked it: a lookup
// there may go to a directory server on the network, which the main thread
// must not wait for. A test program that asks for the count links a counting
// getpwuid_r in front of the C library's (the linker may take it for other
// test programs too, to resolve the call): it counts and calls the real one.
#pragma once

namespace velmor::testing {

// getpwuid_r calls made in this process so far.
long password_database_lookups();

}  // namespace velmor::testing
