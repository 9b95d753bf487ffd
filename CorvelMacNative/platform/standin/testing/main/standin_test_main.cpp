// Every test program runs on the headless stand-in, installed as the executable installs its
// backend.
#include <gtest/gtest.h>

#include "CorvelMacNative/platform/standin/standin_roles.h"

int main(int argc, char** argv) {
  platform::installBackendRoles(platform::standInRoles());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
