#pragma once
#include <string>

namespace lumorel {

// A random (version 4) UUID in its canonical text form, upper-case hexadecimal, as the platform's
// UUID type writes it: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUuidText();

}  // namespace lumorel
