#pragma once
// Everything the plug-ins reach of the operating system, built by the shell (or a test) and handed
// to the plug-ins at construction. Non-owning: the builder keeps every service alive for longer
// than the plug-ins. The engine never calls the OS directly and keeps no global singletons.
#include "platform/app_package.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/zip_reader.h"

namespace lumorel {

struct Platform {
  Clock* clock = nullptr;
  Dispatcher* dispatcher = nullptr;
  DefaultsStore* defaults = nullptr;
  FileSystem* files = nullptr;
  const AppPackage* package = nullptr;
  const AppContainer* container = nullptr;
  Host* host = nullptr;  // null when running headless (no bridge)
  // Services added by later subsystems go below, one line each.
  const ZipReader* zipReader = nullptr;  // archives of downloaded bundles (LibzipZipReader)
  HttpClient* http = nullptr;            // service requests and bundle downloads (CurlHttpClient)
  Keychain* keychain = nullptr;          // the device id (SecretServiceKeychain)
};

}  // namespace lumorel
