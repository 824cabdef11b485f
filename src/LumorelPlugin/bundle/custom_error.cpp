/*
 * Builds each error from a kind, its fixed text and a number. The public constructor derives the
 * number from the kind, while the unexpected factory passes its own, and both end in the same
 * private constructor.
 */
#include "LumorelPlugin/bundle/custom_error.h"

namespace lumorel {

std::string CustomError::descriptionOf(Kind kind) {
  switch (kind) {
    case Kind::cannotUnzip: return "The file cannot be unzip";
    case Kind::cannotWrite: return "Cannot write to the destination";
    case Kind::cannotDecode: return "Decoding the zip failed with this key";
    case Kind::cannotUnflat: return "The file cannot be unflat";
    case Kind::cannotCreateDirectory: return "The folder cannot be created";
    case Kind::cannotDeleteDirectory: return "The folder cannot be deleted";
    case Kind::cannotDecryptSessionKey: return "Decrypting the session key failed";
    case Kind::invalidBase64: return "Decrypting the base64 failed";
    case Kind::insufficientDiskSpace: return "Insufficient disk space for download";
    case Kind::unexpected: return "An unexpected error occurred.";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "An unexpected error occurred.";
}

// Reordering Kind changes the reported codes: cannotUnzip gives 0 and insufficientDiskSpace gives
// 8.
CustomError::CustomError(Kind kind) : CustomError(kind, static_cast<int>(kind)) {}

CustomError::CustomError(Kind kind, int code) : std::runtime_error(descriptionOf(kind)), kind_(kind), code_(code) {}

CustomError CustomError::unexpected(int code) { return CustomError(Kind::unexpected, code); }

}  // namespace lumorel
