// The contract every keychain store keeps, whatever it stands on: one item per service and
// account, its bytes kept exactly, and the statuses of the five calls. Built into the test of
// each store (libsecret, the Windows item files, the macOS backend on its model, the in-memory
// keychain), which provides the store and its world.
#include "keychain_calls.h"

#include <gtest/gtest.h>

namespace {

TEST(KeychainContract, TheFiveCallsKeepOneItemPerServiceAndAccountBinarySafe) {
    const std::string service = "test.contract";
    const std::string bytes("{\"a\":\"\0\xC3\xA9\xE2\x82\xAC\xFF\"}", 16);
    EXPECT_EQ(keychainSetUserInteractionAllowed(false), keychain::success);
    EXPECT_EQ(readData(service, "AEFT").status, keychain::itemNotFound);
    EXPECT_FALSE(readData(service, "AEFT").data.has_value());
    EXPECT_EQ(keychainUpdate(lookupQuery(service, "AEFT"), updateAttributes("x")),
              keychain::itemNotFound);
    EXPECT_NE(keychainDelete(lookupQuery(service, "AEFT")), keychain::success);

    ASSERT_EQ(keychainAdd(creation(service, "AEFT", bytes, "First label")), keychain::success);
    EXPECT_EQ(keychainAdd(creation(service, "AEFT", "other", "Second")), keychain::duplicateItem);
    const ItemRead read = readData(service, "AEFT");
    EXPECT_EQ(read.status, keychain::success);
    EXPECT_EQ(read.data, bytes);
    EXPECT_EQ(readData(service, "PPRO").status, keychain::itemNotFound);
    EXPECT_EQ(readData("test.contract.other", "AEFT").status, keychain::itemNotFound);

    ASSERT_EQ(keychainUpdate(lookupQuery(service, "AEFT"), updateAttributes("updated")),
              keychain::success);
    EXPECT_EQ(readData(service, "AEFT").data, "updated");

    EXPECT_EQ(keychainDelete(lookupQuery(service, "AEFT")), keychain::success);
    EXPECT_EQ(readData(service, "AEFT").status, keychain::itemNotFound);
}

} // namespace
