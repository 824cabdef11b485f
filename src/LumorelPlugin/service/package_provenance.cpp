/*
 * Derives the provenance from the package's info object, starting from the defaults and replacing
 * them only with usable values.
 */
#include "LumorelPlugin/service/package_provenance.h"

#include "platform/app_package.h"

namespace lumorel {

PackageProvenance PackageProvenance::fromPackage(const AppPackage* package) {
  PackageProvenance provenance;
  if (!package) return provenance;
  const Json& info = package->info();
  // A value that is not a boolean, such as the text "false", leaves the default true.
  if (auto it = info.find("production"); it != info.end() && it->is_boolean()) provenance.isProduction = it->get<bool>();
  if (!provenance.isProduction) return provenance;
  if (auto source = package->infoText("installSource"); source && !source->empty()) provenance.installSource = source;
  return provenance;
}

}  // namespace lumorel
