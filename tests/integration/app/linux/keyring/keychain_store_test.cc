// The keychain items in the real Secret Service of the test session, as the
// user's tools (secret-tool) and wistmoor-proxy's reader see them.
#include <glib.h>
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "app/core/credentials/keychain_helper.h"
#include "app/linux/keyring/libsecret_store.h"
#include "common/secret_lookup.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/keyring_items.h"

namespace wistmoor {
namespace {

const std::string kService = "com.zornik.wistmoor-auth";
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
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("[/", 0) == 0) ++listed.items;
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
    ASSERT_EQ(test::keyringUnfitFor(items()), "");
  }
  // Also after a failure, so that what a test stored stays with it.
  void TearDown() override {
    for (const char* key : {"access_token", "refresh_token", "push_token"}) keychain.deleteItem(key);
    EXPECT_EQ(test::clearItems(items()), "");
  }
  static std::vector<test::KeyringItem> items() {
    std::vector<test::KeyringItem> all;
    for (const char* key : {"access_token", "refresh_token", "push_token"}) all.push_back({kService, kService + "." + key});
    return all;
  }

  LibsecretStore store;
  KeychainHelper keychain{store};
};

TEST_F(KeychainStoreTest, OneItemAfterTwoSavesReadableByTheUsersToolsAndTheProxy) {
  keychain.save("first", "access_token");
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
  keychain.setAccessToken(std::nullopt);
  EXPECT_EQ(listItems(kAccessAccount).items, 0);
  EXPECT_EQ(test::lookupSecret(kService, kAccessAccount), std::nullopt);
  EXPECT_EQ(SecretLookup().read({kService, kAccessAccount}), "");
  EXPECT_EQ(keychain.accessToken(), std::nullopt);
  keychain.deleteItem("access_token");  // nothing left to delete: no effect
}

TEST_F(KeychainStoreTest, ItemsWrittenByOtherProgramsAreFoundAndReplaced) {
  const std::string account = "com.zornik.wistmoor-auth.push_token";
  ASSERT_TRUE(test::storeSecret(kService, account, "0a0b"));
  EXPECT_EQ(keychain.pushToken(), "0a0b");
  keychain.setPushToken("0c0d");
  EXPECT_EQ(listItems(account).items, 1);
  EXPECT_EQ(test::lookupSecret(kService, account), "0c0d");
}

// wistmoor-proxy reads the access token for every message: a renewal's save
// must leave no moment in which that read finds nothing, whether the item
// was ours or written by another program.
TEST_F(KeychainStoreTest, TheProxysReaderFindsATokenAtEveryMomentAcrossSaves) {
  for (bool writtenByAnotherProgram : {false, true}) {
    SCOPED_TRACE(writtenByAnotherProgram ? "item from secret-tool" : "our item");
    if (writtenByAnotherProgram)
      ASSERT_TRUE(test::storeSecret(kService, kAccessAccount, "token-0"));
    else
      keychain.setAccessToken("token-0");
    std::atomic<bool> saving{true};
    std::atomic<int> reads{0}, misses{0};
    std::thread reader([&] {
      SecretLookup proxyReader;
      while (saving) {
        if (proxyReader.read({kService, kAccessAccount}).empty()) ++misses;
        ++reads;
      }
    });
    for (int i = 1; i <= 80; ++i) keychain.setAccessToken("token-" + std::to_string(i));
    saving = false;
    reader.join();
    EXPECT_EQ(misses.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 40) << "the reader ran across the saves";
    EXPECT_EQ(listItems(kAccessAccount).items, 1);
    EXPECT_EQ(SecretLookup().read({kService, kAccessAccount}), "token-80");
    keychain.deleteItem("access_token");
  }
}

// The process's open file descriptors.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs the body on a Qt thread of its own and waits for it: the app's
// background tasks run on Qt's pool, whose idle threads end after 30 s, so
// each renewal (every 240 s) and sign-in or sign-out meets a new thread,
// with the GLib main context that Qt's dispatcher made for it and never runs.
void onFreshQtThread(const std::function<void()>& body) {
  std::unique_ptr<QThread> thread(QThread::create(body));
  thread->start();
  thread->wait();
}

// A day of renewals writes the tokens 360 times, and every sign-in and
// sign-out writes or removes them: none of that may leave a descriptor
// behind, or the app runs out of them after days of uptime.
TEST_F(KeychainStoreTest, WritesAndRemovalsOnNewThreadsLeaveNoDescriptorBehind) {
  // The first calls open what stays for the process (the bus connection).
  onFreshQtThread([&] {
    keychain.setAccessToken("warm-up");
    keychain.deleteItem("access_token");
  });
  const int before = openDescriptors();
  for (int i = 0; i < 30; ++i) {
    onFreshQtThread([&] {
      keychain.setAccessToken("token-" + std::to_string(i));
      keychain.setRefreshToken("refresh-" + std::to_string(i));
      EXPECT_EQ(keychain.accessToken(), "token-" + std::to_string(i));
    });
  }
  onFreshQtThread([&] {
    keychain.deleteItem("access_token");
    keychain.deleteItem("refresh_token");
  });
  const int after = openDescriptors();
  std::cout << "open descriptors before 30 writes: " << before << ", after: " << after << "\n";
  EXPECT_LE(after, before + 2) << "one left behind per write or so";
  EXPECT_EQ(keychain.accessToken(), std::nullopt);
}

// Every renewal replaces the tokens, all day long. The keyring answers each
// replace with a signal naming the item, which any proxy of its collection
// alive at that moment would keep a copy of (some 240 bytes) for good; 600
// replaces would then keep over 140 KiB. The limit is about 100 bytes a
// replace; a store that keeps nothing ends some 15-25 KiB up whatever the
// count (what the allocator and GLib keep for themselves; 7 KiB after
// 2,400 replaces).
TEST_F(KeychainStoreTest, ReplacingAnItemSixHundredTimesLeavesTheHeapWhereItWas) {
  // The first writes open what stays for the process: the bus connection,
  // its transfer session, the types and interned names.
  for (int i = 0; i < 20; ++i) keychain.setAccessToken("warm-up-" + std::to_string(i));
  const std::size_t before = test::heapInUse();
  for (int i = 0; i < 600; ++i) keychain.setAccessToken("token-" + std::to_string(i));
  const std::size_t after = test::heapInUse();

  const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  std::cout << "heap in use before 600 replaces: " << before / 1024 << " KiB; after: " << after / 1024
            << " KiB; grown " << grown / 1024 << " KiB\n";
  EXPECT_LT(grown, 60 * 1024);
  EXPECT_EQ(listItems(kAccessAccount).items, 1);
  EXPECT_EQ(keychain.accessToken(), "token-599");
}

// A token is a few KiB; an item of more than 64 KiB is no token, whoever
// wrote it, and the store neither returns one nor writes one.
TEST_F(KeychainStoreTest, ItemsOver64KiBAreNeitherReadNorStored) {
  const std::string account = "com.zornik.wistmoor-auth.push_token";
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 22}) {
    SCOPED_TRACE(size);
    const bool fits = size <= 65536;
    const std::string value(size, 'x');

    ASSERT_TRUE(test::storeLargeSecret(kService, account, value));  // by another program
    auto read = keychain.read("push_token");
    ASSERT_EQ(read.ok(), fits);
    if (fits) {
      EXPECT_TRUE(read.value() == value) << "read " << (read.value() ? read.value()->size() : 0) << " bytes";
    } else {
      EXPECT_EQ(read.error().message, "look up secret: the item holds " + std::to_string(size) +
                                          " bytes, more than the 65536 a token may have");
      EXPECT_EQ(keychain.pushToken(), std::nullopt);
    }

    // Written by the app over an item that fits: a refused one leaves it.
    ASSERT_TRUE(test::storeSecret(kService, account, "0a0b"));
    Status stored = store.replace({kService, account, account, value, std::nullopt});
    EXPECT_EQ(stored.ok(), fits);
    if (!fits) {
      EXPECT_EQ(stored.error().message, "store secret: the value is " + std::to_string(size) +
                                            " bytes, more than the 65536 a token may have");
    }
    if (fits) {
      auto item = store.find(kService, account);
      EXPECT_TRUE(item.ok() && item.value() == value);
    } else {
      EXPECT_EQ(test::lookupSecret(kService, account), "0a0b");
    }
    test::clearSecret(kService, account);
  }
}

// A keyring that takes no calls (a hung daemon) holds up no call for more
// than 10 s, and each tells it as an error: a lookup that failed is not an
// absent item, which would read as signed out.
TEST_F(KeychainStoreTest, AKeyringThatDoesNotAnswerGivesErrorsNotAnAbsentItem) {
  keychain.setAccessToken("A0");
  test::StoppedKeyring stopped;
  ASSERT_TRUE(stopped.stopped());
  // All at once, each on a thread of its own, as the app's background tasks.
  auto stored = std::async(std::launch::async, [&] {
    return store.replace({kService, kAccessAccount, kAccessAccount, "A1", std::nullopt});
  });
  auto removed = std::async(std::launch::async, [&] { return store.remove(kService, kAccessAccount); });
  auto read = std::async(std::launch::async, [&] { return keychain.read("access_token"); });

  auto readResult = read.get();
  ASSERT_FALSE(readResult.ok());
  EXPECT_EQ(readResult.error().message, "look up secret: the keyring did not answer within 10 s");
  Status storedStatus = stored.get(), removedStatus = removed.get();
  ASSERT_FALSE(storedStatus.ok());
  EXPECT_EQ(storedStatus.error().message, "store secret: the keyring did not answer within 10 s");
  ASSERT_FALSE(removedStatus.ok());
  EXPECT_EQ(removedStatus.error().message, "remove secret: the keyring did not answer within 10 s");
}

// Runs the GLib main loop, as the app's event loop does, until the condition
// holds; false when it did not within 10 s.
bool spinUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(20'000);
  }
  return true;
}

template <class Body>
std::chrono::steady_clock::duration timed(const Body& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::steady_clock::now() - start;
}

// Anything close to this means a call waited on the unlock dialog.
constexpr auto kAtOnce = std::chrono::seconds(3);

class LockedKeychainStoreTest : public KeychainStoreTest {
 protected:
  void TearDown() override {
    test::unlockKeyring();
    KeychainStoreTest::TearDown();
  }

  // Locks the keyring while an unlock dialog is open and never answers, as
  // while the user has not typed the password yet.
  bool lockWithDialogOpen() { return dialog_.open() && test::lockKeyring(); }

 private:
  test::OpenUnlockDialog dialog_;
};

TEST_F(LockedKeychainStoreTest, LockedKeyringReadsAsSignedOutAtOnceAndStoredTokensShowAfterTheUnlock) {
  keychain.setAccessToken("A0");
  keychain.setRefreshToken("R0");
  ASSERT_TRUE(lockWithDialogOpen());

  EXPECT_LT(timed([&] {
              EXPECT_FALSE(keychain.hasToken());
              EXPECT_EQ(keychain.refreshToken(), std::nullopt);
            }),
            kAtOnce);
  bool unlocked = false;
  EXPECT_LT(timed([&] { store.unlockIfLocked([&] { unlocked = true; }); }), kAtOnce);

  // The user types the password into the dialog.
  ASSERT_TRUE(test::unlockKeyring());
  EXPECT_TRUE(spinUntil([&] { return unlocked; }));
  EXPECT_EQ(keychain.accessToken(), "A0");
  EXPECT_EQ(keychain.refreshToken(), "R0");
}

TEST_F(LockedKeychainStoreTest, TokensSavedOrDeletedWhileLockedAreStoredOrDeletedOnceUnlocked) {
  keychain.setAccessToken("old");
  keychain.setPushToken("P0");
  ASSERT_TRUE(lockWithDialogOpen());

  EXPECT_LT(timed([&] {
              keychain.setAccessToken("A1");
              keychain.setRefreshToken("R1");
              keychain.setPushToken("P1");
              keychain.setPushToken(std::nullopt);  // drops what waits, and P0
            }),
            kAtOnce);
  EXPECT_FALSE(keychain.hasToken());

  ASSERT_TRUE(test::unlockKeyring());
  EXPECT_TRUE(spinUntil([&] { return keychain.accessToken() == "A1"; }));
  EXPECT_EQ(keychain.refreshToken(), "R1");
  EXPECT_EQ(keychain.pushToken(), std::nullopt);
  EXPECT_EQ(listItems("com.zornik.wistmoor-auth.push_token").items, 0);
  EXPECT_EQ(listItems(kAccessAccount).items, 1);  // replaced, not added beside
}

TEST_F(LockedKeychainStoreTest, SignOutWhileLockedDeletesTheTokensOnceUnlocked) {
  keychain.setAccessToken("A0");
  keychain.setRefreshToken("R0");
  ASSERT_TRUE(lockWithDialogOpen());
  EXPECT_LT(timed([&] {
              keychain.deleteItem("access_token");
              keychain.deleteItem("refresh_token");
            }),
            kAtOnce);
  ASSERT_TRUE(test::unlockKeyring());
  EXPECT_TRUE(spinUntil([&] { return listItems(kAccessAccount).items == 0; }));
  EXPECT_EQ(keychain.refreshToken(), std::nullopt);
}

}  // namespace
}  // namespace wistmoor
