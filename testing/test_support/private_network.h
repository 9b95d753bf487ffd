// A network namespace of the test's own, for tests that broadcast or that need the machine's fixed
// ports to themselves.
#pragma once

#include <string>

namespace test_support {

// Moves the calling thread into a new network namespace with its loopback up and a route for the
// broadcast address through it. Sockets this thread creates afterwards live in that namespace, and
// so do the threads it starts. Empty on success, else why it is not possible here.
std::string enterPrivateNetwork();

}  // namespace test_support
