#pragma once
// The error a SecureStorage call rejects with: a kind, its code (the kind's name) and a fixed message.
#include <cstdint>
#include <string>

#include "platform/host.h"

namespace lumorel::secure_storage {

enum class ErrorKind { missingKey, invalidData, osError, unknownError };

struct KeychainError {
  // status: the keychain's status code for osError (its message carries it), 0 otherwise.
  explicit KeychainError(ErrorKind kind, int32_t status = 0);

  // Rejects with message and code, without data.
  void rejectCall(PluginCall& call) const;

  ErrorKind kind;
  std::string message;
  std::string code;
};

}  // namespace lumorel::secure_storage
