#pragma once
// Errors of the store utility that writes and reads records in the defaults store.
#include <string>

namespace lumorel {

enum class ObjectSavableError { unableToEncode, noValue, unableToDecode, checksum };

inline std::string objectSavableErrorDescription(ObjectSavableError error) {
  switch (error) {
    case ObjectSavableError::unableToEncode: return "Unable to encode object into data";
    case ObjectSavableError::noValue: return "No data object found for the given key";
    case ObjectSavableError::unableToDecode: return "Unable to decode object into given type";
    case ObjectSavableError::checksum: return "Checksum failed";
  }
  return "Unable to decode object into given type";
}

}  // namespace lumorel
