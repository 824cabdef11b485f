#pragma once
// The device's side of release statements: whether it checks them (off, when present, or always),
// with which keys, and the newest sequence it accepted for each channel, kept in the defaults store
// so that no restart lets an older statement back in. Thread-safe.
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/crypto/release_statement.h"
#include "platform/defaults_store.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace lumorel {

enum class StatementMode { Off, VerifyWhenPresent, Required };

// "off" (or absent) → Off, "verify" → VerifyWhenPresent, "required" → Required. Any other text is
// a configuration mistake that must not switch the check off: Required, with `*unknown` set.
StatementMode parseStatementMode(const std::optional<std::string>& text, bool* unknown);

class ReleaseStatementGate {
 public:
  // The defaults key of the newest sequence accepted for a channel.
  static std::string sequenceKey(const std::string& channel) { return "Lumorel.statementSequence." + channel; }

  explicit ReleaseStatementGate(DefaultsStore& defaults) : defaults_(defaults) {}

  // Keys are PEM public keys; each is known by its releaseStatementKeyId. A text that is not an RSA
  // public key is skipped and named in the answer (for the start-up log).
  std::vector<std::string> configure(StatementMode mode, const std::vector<std::string>& publicKeys);
  StatementMode mode() const;

  // Success when the release may be taken: statements are off, or none came and they are only checked
  // when present, or the one that came holds (its sequence is then stored before this returns).
  // `expected.highestSequence` is filled in here. Otherwise the reason, as the log line says it.
  Status admit(const std::optional<std::string>& statement, const std::optional<std::string>& signature,
               StatementExpectation expected);

  uint64_t highestSequence(const std::string& channel) const;

 private:
  DefaultsStore& defaults_;
  mutable Mutex mutex_;
  StatementMode mode_ LUMOREL_GUARDED_BY(mutex_) = StatementMode::Off;
  std::vector<StatementKey> keys_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel
