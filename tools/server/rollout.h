#pragma once
// How the releases kept through the administration API change what devices are offered: channel
// settings laid over channels.json, each channel's current release (and, for one device, the
// release its rollout bucket gives it), and the halt rule watched on every statistics batch.
#include <cstdint>
#include <string>

#include "platform/json.h"
#include "release_catalog.h"
#include "release_store.h"

namespace lumorel::server {

// A device's bucket for a release, 0 to 9999: the first 8 bytes of SHA-256("<version>\n<device
// id>") as a big-endian number, modulo 10000. A rollout of P % offers the release to buckets
// below P × 100, so raising it only adds devices.
int64_t rolloutBucket(const std::string& version, const std::string& deviceId);

// The halt rule of a channel: a rollout halts when more than `failureRate` (a fraction) of the
// devices that installed the release failed with it, once at least `minDevices` installed it.
struct HaltRule {
  double failureRate = 0.10;
  int64_t minDevices = 50;
  bool revokeOnHalt = false;
};
HaltRule haltRuleOf(const Json& channelSettings);

// Channels made, changed or deleted through the API and each channel's current release from the
// store replace what the files say; channels and releases only the files know stay as they are.
// `root` is the releases folder, where a channel made through the API has its folder.
void overlayStore(Catalog& catalog, const ReleaseSnapshot& snapshot, const fs::path& root);

// Sets the release of every channel the store decides to the one this device is offered: the
// current release when the device is in its rollout or runs it already; otherwise the previous good
// release (or nothing new, when there is none); the builtin bundle for a device on a revoked
// release with nothing to go back to. A device on a halted release stays on it, unless its channel
// revokes on a halt and the release can send devices back (it has no statement, or a return statement
// to the release they would go to). A device leaving a release it runs for the one that release
// replaced gets the release's return statement when that ranks higher than the older one's own.
void chooseForDevice(Catalog& catalog, const ReleaseSnapshot& snapshot, const std::string& deviceId,
                     const std::string& versionName);

// After a statistics batch was stored: halts each active rollout, of a version the batch speaks of,
// that its figures now put past its channel's rule. Returns how many it halted.
int watchRollouts(ReleaseStore& store, const ReleaseSnapshot& snapshot, const Json& events, int64_t now);

}  // namespace lumorel::server
