// The main of test binaries that run in a /dev/shm of their own.
#include "support/private_shm.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Before any test, while this is the only thread.
    (void)support::enterPrivateShm();
    return RUN_ALL_TESTS();
}
