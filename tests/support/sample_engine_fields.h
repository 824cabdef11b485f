#pragma once
// Identity values of a device as the service tests send them: an app of ours on a recent plug-in.
// Tests override the fields their case is about.
#include <string>

#include "LumorelPlugin/service/engine_fields.h"

namespace lumorel::test {

inline EngineFields sampleEngineFields(const std::string& deviceId) {
  EngineFields f;
  f.deviceID = deviceId;
  f.appId = "com.example.app";
  f.versionBuild = "1.2.0";
  f.versionCode = "12";
  f.versionOs = "6.1.0";
  f.pluginVersion = "8.51.14";
  return f;
}

}  // namespace lumorel::test
