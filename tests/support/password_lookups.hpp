// Counts this process's questions to the password database (getpwuid_r), so
// that a test can see whether the program's own call asked it: a lookup
// there may go to a directory server on the network, which the main thread
// must not wait for. Linking this file into a test program puts a counting
// getpwuid_r in front of the C library's, which it then calls.
#pragma once

namespace velmor::testing {

// getpwuid_r calls made in this process so far.
long password_database_lookups();

}  // namespace velmor::testing
