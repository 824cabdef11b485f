/*
 * Settles which identity text the device reports. A readable keychain item ends the lookup at
 * once; otherwise the older defaults entry, or failing that the UUID source, supplies a value that
 * is written to the keychain. Both ways out lower-case the text, so callers see one spelling.
 */
#include "LumorelPlugin/service/device_id_helper.h"

#include <algorithm>
#include <cctype>

#include "LumorelPlugin/service/random_uuid.h"

namespace lumorel {

namespace {

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether the bytes are well-formed UTF-8.
bool isUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // 99 marks a byte that cannot open a sequence, such as 0x80. The next line also refuses a
    // sequence cut short: for the two bytes E2 82, 0 + 2 reaches the size 2.
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
    if (extra == 99 || i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

DeviceIdHelper::DeviceIdHelper(Keychain& keychain, DefaultsStore& defaults, UuidSource uuid, std::ostream& console)
    : keychain_(keychain), defaults_(defaults), uuid_(uuid ? std::move(uuid) : UuidSource(randomUuidText)),
      console_(console) {}

std::string DeviceIdHelper::getOrCreateDeviceId() {
  const KeychainItemKey key{kKeychainService, kKeychainAccount};
  if (auto stored = keychain_.get(key); stored && isUtf8(*stored)) return lowerCased(*stored);

  std::string id;
  if (auto legacy = defaults_.string(kLegacyDefaultsKey); legacy && !legacy->empty()) {
    id = *legacy;
  } else {
    id = uuid_();
  }
  id = lowerCased(id);

  keychain_.remove(key);
  // A refused write does not fail the call: the new id is still returned, but a later call that
  // finds nothing stored may draw another UUID.
  if (!keychain_.set(key, id, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false))
    console_ << "Failed to save device ID to Keychain: " << keychain_.lastStatus() << std::endl;
  return id;
}

}  // namespace lumorel
