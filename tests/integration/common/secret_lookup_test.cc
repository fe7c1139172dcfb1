// The keyring lookup of both programs, in-process, against the session's
// real keyring: items written by another program, replaced items, and a
// keyring daemon that restarts under a running reader, and keyrings that do
// not answer.
#include "common/secret_lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/keyring_items.h"

namespace wistmoor::test {
namespace {

const SecretKey kToken{"com.zornik.wistmoor-auth", "com.zornik.wistmoor-auth.access_token"};
const SecretKey kDevice{"com.zornik.platform", "device"};

// The items the tests write; the refresh token is left by a sign-in of
// another suite, and one test reads that it is absent.
const std::vector<KeyringItem> kItems = {
    {kToken.service, kToken.account},
    {kDevice.service, kDevice.account},
    {kToken.service, kToken.service + ".refresh_token"},
};

class SecretLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(keyringUnfitFor(kItems), ""); }
  // Also after a failure: a large item left behind would reach every later
  // test's requests.
  void TearDown() override { EXPECT_EQ(clearItems(kItems), ""); }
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

TEST_F(SecretLookupTest, SecretsOverTheLimitAreNotRead) {
  using State = SecretRead::State;
  struct Case {
    std::size_t size;
    State state;
  };
#if defined(__SANITIZE_ADDRESS__)
  // Far over the limit, and still read within the bound on a busy machine:
  // under AddressSanitizer a reply costs the square of its size, as sd-bus
  // reallocates its buffer for every chunk and the sanitizer's realloc copies.
  constexpr std::size_t kFarOver = 1 << 20;
#else
  constexpr std::size_t kFarOver = 8 << 20;
#endif
  const Case cases[] = {{kMaxSecretBytes, State::Found}, {kMaxSecretBytes + 1, State::TooLarge}, {kFarOver, State::TooLarge}};
  SecretLookup lookup;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(storeLargeSecret(kDevice.service, kDevice.account, std::string(c.size, 'd')));
    ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "tok"));
    // Read twice: the second read asks for the items found by the first
    // along with the search.
    for (int read = 0; read < 2; ++read) {
      const auto results = lookup.lookup({kToken, kDevice});
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[0].state, State::Found);
      EXPECT_EQ(results[0].value, "tok");
      EXPECT_EQ(results[1].state, c.state);
      EXPECT_EQ(results[1].value.size(), c.state == State::Found ? c.size : 0u);
    }
  }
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

// A read gives up after 10 s; well above that means it waited on something
// without a limit.
constexpr auto kReadBound = std::chrono::seconds(15);

template <class Read>
std::chrono::steady_clock::duration timed(const Read& read) {
  const auto start = std::chrono::steady_clock::now();
  read();
  return std::chrono::steady_clock::now() - start;
}

void expectNoAnswer(const std::vector<SecretRead>& results, std::size_t count) {
  ASSERT_EQ(results.size(), count);
  for (const auto& result : results) {
    EXPECT_EQ(result.state, SecretRead::State::NoAnswer);
    EXPECT_EQ(result.value, "");
    EXPECT_FALSE(result.failure.empty());
  }
}

TEST_F(SecretLookupTest, StoppedKeyringDaemonIsReportedAsNotAnsweringWithinTheBound) {
  ASSERT_TRUE(storeSecret(kToken.service, kToken.account, "tok"));
  SecretLookup running;
  EXPECT_EQ(running.read(kToken), "tok");
  // A missing item is told apart from a keyring that does not answer.
  const auto answered = running.lookup({kToken, kDevice});
  EXPECT_EQ(answered[0].state, SecretRead::State::Found);
  EXPECT_EQ(answered[1].state, SecretRead::State::Missing);
  // Lives on past the stop, as a proxy would: a caller that left while its
  // OpenSession waited would be answered by a keyring that has forgotten it.
  SecretLookup fresh;
  {
    StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    // A reader that has read before, and one whose first read this is.
    EXPECT_LT(timed([&] { expectNoAnswer(running.lookup({kToken, kDevice}), 2); }), kReadBound);
    EXPECT_LT(timed([&] { EXPECT_EQ(fresh.read(kToken), ""); }), kReadBound);
  }
  // Once the daemon goes on, the same readers read again.
  EXPECT_EQ(running.read(kToken), "tok");
  EXPECT_EQ(fresh.read(kToken), "tok");
}

TEST_F(SecretLookupTest, SessionBusThatNeverAnswersIsReportedWithinTheBound) {
  // A socket that takes connections and never says a word: the kernel
  // completes the connection from the listen queue.
  const auto dir = std::filesystem::temp_directory_path() / ("wistmoor-silent-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  {
    SecretLookup lookup;
    EXPECT_LT(timed([&] { expectNoAnswer(lookup.lookup({kToken}), 1); }), kReadBound);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ::close(listener);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wistmoor::test
