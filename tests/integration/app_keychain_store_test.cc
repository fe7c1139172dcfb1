// The keychain items in the real Secret Service of the test session, as the
// user's tools (secret-tool) and wistmoor-proxy's reader see them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/keychain_helper.h"
#include "app/linux/libsecret_store.h"
#include "common/secret_lookup.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_items.h"

namespace wistmoor {
namespace {

// Saves, reads and deletes tokens through KeychainHelper and LibsecretStore in the session's live
// keyring, then checks the result through readers that bypass both: secret-tool,
// test::lookupSecret and SecretLookup. The keyring outlives a single test, so the fixture deletes
// the three token keys before and after each one. Item counts from listItems tell a replaced item
// from an added one, which a lookup of the value alone could not.
const std::string kService = "com.zornik.wistmoor-auth";
// The helper takes the bare key "access_token"; the stored account is the service name, a dot and
// that key.
const std::string kAccessAccount = "com.zornik.wistmoor-auth.access_token";

// The items secret-tool finds for the account: their object paths and labels.
struct Listed {
  int items = 0;
  std::vector<std::string> labels;
};
Listed listItems(const std::string& account) {
  auto result = test::runCommand({"secret-tool", "search", "--all", "service", kService, "account", account});
  Listed listed;
  std::string text = result.out + result.err;  // secret-tool prints attributes on stderr
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Searching backwards from position 0 matches only at the line's start. An item's block opens
    // with its object path in brackets, so these lines count items.
    if (line.rfind("[/", 0) == 0) ++listed.items;
    // The prefix is 8 characters long, so "label = abc" yields "abc".
    if (line.rfind("label = ", 0) == 0) listed.labels.push_back(line.substr(8));
    start = end + 1;
  }
  return listed;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private session bus and keyring of scripts/session.sh";
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
  }
  void TearDown() override {
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
  }

  // Declared before keychain, which is constructed from it: members are initialised in declaration
  // order.
  LibsecretStore store;
  KeychainHelper keychain{store};
};

TEST_F(KeychainStoreTest, OneItemAfterTwoSavesReadableByTheUsersToolsAndTheProxy) {
  keychain.save("first", "access_token");
  // The non-ASCII value also checks that UTF-8 text survives the round trip to each reader.
  keychain.save("second-令牌", "access_token");

  Listed listed = listItems(kAccessAccount);
  EXPECT_EQ(listed.items, 1);
  EXPECT_EQ(listed.labels, std::vector<std::string>{kAccessAccount});
  EXPECT_EQ(test::lookupSecret(kService, kAccessAccount), "second-令牌");
  SecretLookup proxyReader;
  EXPECT_EQ(proxyReader.read({kService, kAccessAccount}), "second-令牌");
  EXPECT_EQ(keychain.accessToken(), "second-令牌");
  EXPECT_TRUE(keychain.hasToken());
}

TEST_F(KeychainStoreTest, NoItemAfterDelete) {
  keychain.setAccessToken("abc");
  // Setting no value deletes the stored item.
  keychain.setAccessToken(std::nullopt);
  EXPECT_EQ(listItems(kAccessAccount).items, 0);
  EXPECT_EQ(test::lookupSecret(kService, kAccessAccount), std::nullopt);
  // SecretLookup reports a missing item as an empty string, where the other readers give nullopt.
  EXPECT_EQ(SecretLookup().read({kService, kAccessAccount}), "");
  EXPECT_EQ(keychain.accessToken(), std::nullopt);
  keychain.deleteItem("access_token");  // nothing left to delete: no effect
}

TEST_F(KeychainStoreTest, ItemsWrittenByOtherProgramsAreFoundAndReplaced) {
  const std::string account = "com.zornik.wistmoor-auth.push_token";
  ASSERT_TRUE(test::storeSecret(kService, account, "0a0b"));
  EXPECT_EQ(keychain.pushToken(), "0a0b");
  keychain.setPushToken("0c0d");
  // Two items here would mean the save had added its own beside the foreign one.
  EXPECT_EQ(listItems(account).items, 1);
  EXPECT_EQ(test::lookupSecret(kService, account), "0c0d");
}

}  // namespace
}  // namespace wistmoor
