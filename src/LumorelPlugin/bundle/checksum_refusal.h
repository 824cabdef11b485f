#pragma once
// A bundle refused because its checksum is missing or does not match the announced one. Its text is
// the object store's checksum error, which is what callers report.
#include <stdexcept>

#include "LumorelPlugin/bundle/object_savable.h"

namespace lumorel {

class ChecksumRefusal : public std::runtime_error {
 public:
  ChecksumRefusal() : std::runtime_error(objectSavableErrorDescription(ObjectSavableError::checksum)) {}
};

}  // namespace lumorel
