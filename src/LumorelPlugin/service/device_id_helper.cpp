#include "LumorelPlugin/service/device_id_helper.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

DeviceIdHelper::DeviceIdHelper(Keychain& keychain, DefaultsStore& defaults, UuidSource uuid, LogSink log)
    : keychain_(keychain), defaults_(defaults), uuid_(uuid ? std::move(uuid) : UuidSource(randomUuidText)),
      log_(std::move(log)) {}

void DeviceIdHelper::keepCopyIn(FileSystem& files, std::filesystem::path file) {
  files_ = &files;
  file_ = std::move(file);
}

std::optional<std::string> DeviceIdHelper::idFromFile() const {
  if (!files_ || !files_->isRegularFile(file_)) return std::nullopt;
  auto text = files_->readWhole(file_);
  // Only what this helper writes is taken: a short UTF-8 text on one line. Anything else (a damaged
  // or foreign file) is replaced.
  if (!text || text->empty() || text->size() > 128 || !isUtf8(*text) || text->find('\n') != std::string::npos)
    return std::nullopt;
  return lowerCased(*text);
}

bool DeviceIdHelper::storeInFile(const std::string& id) {
  if (!files_) return false;
  if (idFromFile() == id) return true;
  return files_->createDirectories(file_.parent_path()).ok() && files_->writeAtomically(file_, id).ok();
}

std::string DeviceIdHelper::getOrCreateDeviceId() {
  const KeychainItemKey key{kKeychainService, kKeychainAccount};
  if (auto stored = keychain_.get(key); stored && isUtf8(*stored)) {
    const std::string id = lowerCased(*stored);
    storeInFile(id);
    return id;
  }

  std::string id;
  if (auto kept = idFromFile()) {
    id = *kept;
  } else if (auto legacy = defaults_.string(kLegacyDefaultsKey); legacy && !legacy->empty()) {
    id = lowerCased(*legacy);
  } else {
    id = lowerCased(uuid_());
  }

  // No removal first: the store replaces the item of this key, and a kill between a removal and the
  // store would leave the keychain with no id at all.
  const bool inFile = storeInFile(id);
  if (!keychain_.set(key, id, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false) && log_) {
    // With the file holding the id nothing is lost (a machine without a keyring meets this at every
    // start): info. Without it the id changes at the next start, which is an error.
    log_(inFile ? LogLevel::info : LogLevel::error,
         "Failed to save device ID to Keychain: " + std::to_string(keychain_.lastStatus()));
  }
  return id;
}

}  // namespace lumorel
