#include "LumorelPlugin/crypto/release_statement_gate.h"

namespace lumorel {

StatementMode parseStatementMode(const std::optional<std::string>& text, bool* unknown) {
  if (unknown) *unknown = false;
  if (!text || *text == "off") return StatementMode::Off;
  if (*text == "verify") return StatementMode::VerifyWhenPresent;
  if (*text == "required") return StatementMode::Required;
  if (unknown) *unknown = true;
  return StatementMode::Required;
}

std::vector<std::string> ReleaseStatementGate::configure(StatementMode mode, const std::vector<std::string>& publicKeys) {
  std::vector<StatementKey> keys;
  std::vector<std::string> skipped;
  for (const std::string& pem : publicKeys) {
    if (pem.empty()) continue;
    if (auto id = releaseStatementKeyId(pem)) {
      keys.push_back({*id, pem});
    } else {
      skipped.push_back("Release statement key is not an RSA public key; it is not used");
    }
  }
  MutexLock lock(mutex_);
  mode_ = mode;
  keys_ = std::move(keys);
  return skipped;
}

StatementMode ReleaseStatementGate::mode() const {
  MutexLock lock(mutex_);
  return mode_;
}

uint64_t ReleaseStatementGate::highestSequence(const std::string& channel) const {
  auto stored = defaults_.get(sequenceKey(channel));
  if (!stored) return 0;
  if (auto* n = std::get_if<int64_t>(&*stored); n && *n > 0) return static_cast<uint64_t>(*n);
  return 0;
}

Status ReleaseStatementGate::admit(const std::optional<std::string>& statement, const std::optional<std::string>& signature,
                                   StatementExpectation expected) {
  MutexLock lock(mutex_);  // one admission at a time, so two cannot both store and one lower the other
  if (mode_ == StatementMode::Off) return Status::success();
  if (!statement || !signature) {
    if (mode_ == StatementMode::VerifyWhenPresent) return Status::success();
    return failedPreconditionError("Release statement required but the update answer has none");
  }
  StatusOr<ReleaseStatement> parsed = parseReleaseStatement(*statement);
  if (!parsed.ok()) return parsed.status();
  expected.highestSequence = highestSequence(parsed->channel);
  StatusOr<ReleaseStatement> checked = checkReleaseStatement(*statement, *signature, keys_, expected);
  if (!checked.ok()) return checked.status();
  if (checked->sequence > expected.highestSequence) {
    // Stored and made durable before the release is taken: after a crash the device holds this
    // sequence or the earlier one, never a lower one, and one write replaces the other whole.
    if (!defaults_.set(sequenceKey(checked->channel), static_cast<int64_t>(checked->sequence)) || !defaults_.synchronize())
      return internalError("Release statement sequence could not be stored");
  }
  return Status::success();
}

}  // namespace lumorel
