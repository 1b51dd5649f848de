#pragma once

// Installing one repository's model into a models folder, safe against kills and against a
// second run doing the same:
// - an exclusive lock on "<models>/.<name>.lock" for the whole install (flock: the kernel drops it
//   with the process, however it ends);
// - the revision the hub's main branch points at, pinned first: every file is fetched at that
//   commit and checked against the size and digest the hub announces for it;
// - everything goes into "<models>/.<name>.partial", which a later run resumes (files kept whole
//   or in part, continued with a range request) as long as it is for the same revision;
// - only once every file checks and the engine's check passes is that folder renamed to
//   "<models>/<name>", with the revision and the files' SHA-256 sums beside the files.

#include <string>

#include "platform/linux/models/HubEnvironment.hpp"
#include "platform/linux/models/ModelSource.hpp"
#include "platform/linux/models/WhisperModelStore.hpp"

namespace ostrel::platform::models {

// True once "<models>/<installedName>" holds a model that passes check, whether this run installed
// it or another did while this one waited for the lock.
bool downloadModel(const ModelSource& source, const std::string& modelsFolder, const ModelCheck& check,
                   const HubEnvironment& environment);

}  // namespace ostrel::platform::models
