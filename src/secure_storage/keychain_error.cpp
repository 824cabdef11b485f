/*
 * Turns an error kind, and for osError a keychain status, into the message and code a rejected
 * call carries.
 */
#include "secure_storage/keychain_error.h"

#include <map>

namespace lumorel::secure_storage {
namespace {

const char* codeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::missingKey: return "missingKey";
    case ErrorKind::invalidData: return "invalidData";
    case ErrorKind::osError: return "osError";
    // Leaves the switch, so a value outside the enum also ends as unknownError.
    case ErrorKind::unknownError: break;
  }
  return "unknownError";
}

const std::map<ErrorKind, std::string>& messages() {
  static const std::map<ErrorKind, std::string> table = {
      {ErrorKind::missingKey, "Empty key"},
      {ErrorKind::invalidData, "The data is in an invalid format"},
      {ErrorKind::osError, "An OS error occurred (%d)"},
      {ErrorKind::unknownError, "An unknown error occurred"},
  };
  return table;
}

}  // namespace

KeychainError::KeychainError(ErrorKind errorKind, int32_t status) : kind(errorKind), code(codeOf(errorKind)) {
  // at() throws for a kind without a row, so a new kind needs one in the table.
  message = messages().at(errorKind);
  // Works on this error's own copy, so the table keeps its placeholder: status 5 gives "An OS
  // error occurred (5)".
  if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(status));
}

void KeychainError::rejectCall(PluginCall& call) const { call.reject(message, code); }

}  // namespace lumorel::secure_storage
