// The keyring lookup of both programs, in-process, against the session's
// real keyring: items written by another program, replaced items, and a
// keyring daemon that restarts under a running reader.
#include "common/secret_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/keyring_items.h"

namespace wistmoor::test {
namespace {

const SecretKey kToken{"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"};
const SecretKey kDevice{"com.zornik.platform", "device"};

class SecretLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { TearDown(); }
  void TearDown() override {
    clearSecret(kToken.service, kToken.account);
    clearSecret(kDevice.service, kDevice.account);
  }
};

TEST_F(SecretLookupTest, ReadsItemsByServiceAndAccountTrimmed) {
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, " \tbearer-value\r\n"));
  SecretLookup lookup;
  EXPECT_EQ(lookup.read({kToken, kDevice}), (std::vector<std::string>{"bearer-value", ""}));
  ASSERT_TRUE(storeSecret(kDevice.service, kDevice.account, "device-7"));
  EXPECT_EQ(lookup.read({kToken, kDevice}), (std::vector<std::string>{"bearer-value", "device-7"}));
  // Same service, other account: not this item.
  EXPECT_EQ(lookup.read(SecretKey{kToken.service, kToken.service + ".refresh_token"}), "");
}

TEST_F(SecretLookupTest, ReplacedItemIsReadAnewNeverFromMemory) {
  SecretLookup lookup;
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "one"));
  EXPECT_EQ(lookup.read(kToken), "one");
  // Delete then add gives the item a new path; the old path must not serve.
  clearSecret(kToken.service, kToken.account);
  EXPECT_EQ(lookup.read(kToken), "");
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "two"));
  EXPECT_EQ(lookup.read(kToken), "two");
  // Changed in place, at the same path.
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "three"));
  EXPECT_EQ(lookup.read(kToken), "three");
}

TEST_F(SecretLookupTest, SurvivesARestartOfTheKeyringDaemon) {
  const char* password = std::getenv("WISTMOOR_TEST_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr) << "run inside scripts/session.sh";
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "before"));
  SecretLookup lookup;
  EXPECT_EQ(lookup.read(kToken), "before");

  // A new daemon takes over the same keyring: the reader's transfer session
  // is unknown to it and has to be opened again.
  const auto restarted = runCommand({"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, password);
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  ASSERT_TRUE(runCommand({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}).status == 0);
  std::string value;
  for (int attempt = 0; attempt < 100 && value.empty(); ++attempt) {
    value = lookup.read(kToken);
    if (value.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(value, "before");
}

}  // namespace
}  // namespace wistmoor::test
