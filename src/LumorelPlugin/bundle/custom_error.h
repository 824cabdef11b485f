#pragma once
// Errors thrown by downloads, decryption and extraction: a domain, a code and a description.
#include <stdexcept>
#include <string>

namespace lumorel {

class CustomError : public std::runtime_error {
 public:
  enum class Kind {
    cannotUnzip,
    cannotWrite,
    cannotDecode,
    cannotUnflat,
    cannotCreateDirectory,
    cannotDeleteDirectory,
    cannotDecryptSessionKey,
    invalidBase64,
    insufficientDiskSpace,
    unexpected,
  };

  static constexpr const char* kDomain = "CustomError";

  explicit CustomError(Kind kind);
  // The unexpected case, carrying its own code.
  static CustomError unexpected(int code);

  Kind kind() const { return kind_; }
  const std::string& domain() const { return domain_; }
  // The case's position in Kind, or the given code for unexpected.
  int code() const { return code_; }
  std::string description() const { return what(); }

  static std::string descriptionOf(Kind kind);

 private:
  CustomError(Kind kind, int code);
  Kind kind_;
  std::string domain_ = kDomain;
  int code_;
};

}  // namespace lumorel
