// The freedesktop Secret Service (GNOME Keyring, KWallet and others) as the
// keychain's store, through libsecret.
//
// Items carry the string attributes "service" and "account" and are looked
// up by those two alone, so items written by other programs (secret-tool, or
// a user restoring a token by hand) are found as well, and wistmoor-proxy's
// reader finds ours.
//
// The Secret Service has no per-program access list: any program in the
// user's session can read an unlocked item. The trusted-program list of an
// item is therefore not stored; its label is.
#pragma once

#include "app/platform/secret_store.h"

namespace wistmoor {

class LibsecretStore final : public SecretStore {
 public:
  Status remove(const std::string& service, const std::string& account) override;
  Status add(const SecretItem& item) override;
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override;
};

}  // namespace wistmoor
