#pragma once
// Where provider keys live instead of in files: the desktop's Secret Service
// (through `secret-tool`, the key handed over on its standard input, never on
// a command line) when a session bus and the tool are there, otherwise an
// encrypted file beside a private key file: ~/.brek/secrets.json holds each
// secret sealed with AES-256-GCM under the 32-byte key in ~/.brek/secrets.key
// (both 0600). Items are named by a service and an account.

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace brek::secret_store {

enum class Backend { SecretService, File };

// The Secret Service when DBUS_SESSION_BUS_ADDRESS is set and secret-tool is on the PATH.
Backend backend();

// Creates the item or replaces its secret. Errors: "run secret-tool: ..." when
// the tool cannot start, "keychain write failed: ..." when the store refuses.
Result<void> store(std::string_view service, std::string_view account, std::string_view secret);

// Nothing when there is no such item. Errors: "run secret-tool: ..." or the
// store's own failure text.
Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account);

// Removes the item; a missing item is not an error.
Result<void> erase(std::string_view service, std::string_view account);

}  // namespace brek::secret_store
