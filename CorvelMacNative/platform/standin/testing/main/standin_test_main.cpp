// Every test program runs on the headless stand-in, installed as the executable installs its
// backend.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CorvelMacNative/platform/standin/standin_roles.h"

int main(int argc, char** argv) {
  // Programs the tests start run on the stand-in too, also for a developer whose DISPLAY is set
  // (which picks the desktop): a test of the desktop asks for it in its child's environment.
  ::setenv("CORVEL_PLATFORM", "headless", 1);
  platform::installBackendRoles(platform::standInRoles());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
