#pragma once
// The GApplication id of an app: its app id when that is a valid reverse-DNS name, else a stable
// id made from it, so single-instance hand-over works for any app id.
#include <string>

namespace lumorel::shell {

std::string applicationIdFor(const std::string& appId);
// Whether `id` is a valid GApplication id (the same answer as GLib's check).
bool isValidApplicationId(const std::string& id);

}  // namespace lumorel::shell
