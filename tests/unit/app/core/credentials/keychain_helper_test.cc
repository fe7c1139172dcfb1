/*
 * Drives KeychainHelper over an in-memory secret store and checks both sides: what the helper
 * hands back, and what it leaves in the store as raw items and as an ordered list of operations.
 * The fixture and the helper share one store, so a test can put an item or switch on a failure
 * between two helper calls. The fixture's proxy path leads nowhere; the proxy test builds a second
 * helper over the same store with a real file.
 */
#include "app/core/credentials/keychain_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/app_memory_secret_store.h"

namespace wistmoor {
namespace {

// Resolves the Linux link to the running binary. The test binary is the application here, so this
// is the path expected first among the trusted programs.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class KeychainHelperTest : public ::testing::Test {
 protected:
  // Declared before keychain because members are initialized in declaration order and the helper
  // is built on this store.
  test::MemorySecretStore store;
  // No proxy installed at this path.
  KeychainHelper keychain{store, "/nonexistent/wistmoor-proxy"};
};

TEST_F(KeychainHelperTest, ItemLayoutAndRoundTrip) {
  keychain.save("abc", "access_token");
  ASSERT_EQ(store.items().size(), 1u);
  SecretItem item = store.items()[0];
  EXPECT_EQ(item.service, "com.zornik.wistmoor-auth");
  EXPECT_EQ(item.account, "com.zornik.wistmoor-auth.access_token");
  EXPECT_EQ(item.label, "com.zornik.wistmoor-auth.access_token");
  EXPECT_EQ(item.data, "abc");
  EXPECT_EQ(keychain.load("access_token"), "abc");
  EXPECT_TRUE(keychain.hasToken());
}

TEST_F(KeychainHelperTest, SaveReplacesInPlaceWithoutRemovingFirst) {
  keychain.save("first", "refresh_token");
  keychain.save("second", "refresh_token");
  // No remove between: a reader never meets a moment without the item.
  EXPECT_EQ(store.operations(), (std::vector<std::string>{
                                    "replace com.zornik.wistmoor-auth.refresh_token",
                                    "replace com.zornik.wistmoor-auth.refresh_token",
                                }));
  ASSERT_EQ(store.items().size(), 1u);
  EXPECT_EQ(keychain.refreshToken(), "second");
}

TEST_F(KeychainHelperTest, TokenItemsTrustTheApplicationOnlyWhenNoProxyIsInstalled) {
  keychain.save("a", "access_token");
  keychain.save("r", "refresh_token");
  keychain.save("p", "push_token");
  auto access = store.item("com.zornik.wistmoor-auth.access_token")->access;
  ASSERT_TRUE(access);
  EXPECT_EQ(access->label, "com.zornik.wistmoor-auth.access_token");
  EXPECT_EQ(access->trustedPrograms, std::vector<std::string>{selfPath()});
  ASSERT_TRUE(store.item("com.zornik.wistmoor-auth.refresh_token")->access);
  // The push token carries no access entry, unlike the two sign-in tokens.
  EXPECT_FALSE(store.item("com.zornik.wistmoor-auth.push_token")->access);
}

TEST_F(KeychainHelperTest, TokenItemsTrustTheApplicationThenTheInstalledProxy) {
  auto proxy = std::filesystem::temp_directory_path() / ("wistmoor-proxy-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file exists before the helper
  // is built and saves. The process id keeps parallel runs apart.
  std::ofstream(proxy) << "#!/bin/sh\n";
  KeychainHelper withProxy(store, proxy.string());
  withProxy.save("a", "access_token");
  std::filesystem::remove(proxy);
  auto access = store.item("com.zornik.wistmoor-auth.access_token")->access;
  ASSERT_TRUE(access);
  EXPECT_EQ(access->trustedPrograms, (std::vector<std::string>{selfPath(), proxy.string()}));
}

TEST_F(KeychainHelperTest, MissingDeletedAndUnreadableItemsReadAsNothing) {
  EXPECT_EQ(keychain.load("access_token"), std::nullopt);
  EXPECT_FALSE(keychain.hasToken());

  keychain.setRefreshToken("r");
  // Setting nullopt deletes the item, so the next read finds nothing.
  keychain.setRefreshToken(std::nullopt);
  EXPECT_EQ(keychain.refreshToken(), std::nullopt);
  keychain.deleteItem("refresh_token");  // nothing there: no effect

  keychain.setPushToken("0a1b");
  // A failed lookup reads as nothing but must not cost the item: once lookups work again, the same
  // token comes back.
  store.failFind = true;
  EXPECT_EQ(keychain.pushToken(), std::nullopt);
  store.failFind = false;
  EXPECT_EQ(keychain.pushToken(), "0a1b");

  // The bytes ff fe are never valid UTF-8. The item exists, yet hasToken is false, since it
  // follows what can be read.
  store.put({"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token", "", "\xff\xfe", std::nullopt});
  EXPECT_EQ(keychain.accessToken(), std::nullopt);
  EXPECT_FALSE(keychain.hasToken());
}

TEST_F(KeychainHelperTest, RefusedSaveLeavesNoItemBehind) {
  keychain.save("old", "access_token");
  store.failReplace = true;
  keychain.save("new", "access_token");
  // Not "old": when the replacement is refused, the earlier token goes too.
  EXPECT_EQ(keychain.accessToken(), std::nullopt);
}

TEST_F(KeychainHelperTest, EveryReadGoesToTheStore) {
  keychain.save("one", "access_token");
  EXPECT_EQ(keychain.accessToken(), "one");
  // Another program replaces the item; the next read sees it.
  store.put({"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token", "", "two", std::nullopt});
  EXPECT_EQ(keychain.accessToken(), "two");
}

}  // namespace
}  // namespace wistmoor
