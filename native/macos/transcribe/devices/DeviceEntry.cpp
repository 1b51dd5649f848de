/*
 * Builds the JSON text of one device side, which also decides equality, so altering a member here
 * alters which entries count as different.
 */
#include "devices/DeviceEntry.hpp"

#include "output/JsonFormat.hpp"

namespace ostrel {

namespace {

std::string jsonBool(bool flag)
{
    return flag ? "true" : "false";
}

}  // namespace

std::string DeviceEntry::json() const
{
    // The number is printed as a JSON string: id 42 becomes "42".
    std::string text = "{\"id\":" + jsonString(std::to_string(id));
    text += ",\"uid\":" + jsonString(uid);
    text += ",\"flow\":" + jsonString(rawValue(flow));
    text += ",\"name\":" + jsonString(name);
    text += ",\"default\":" + jsonBool(isDefault);
    text += ",\"defaultCommunications\":" + jsonBool(isDefaultCommunications);
    text += ",\"state\":" + jsonString(state);
    text += ",\"volume\":" + (volume ? jsonUnitInterval(*volume) : "null");
    if (volumeSettable) text += ",\"volumeSettable\":" + jsonBool(*volumeSettable);
    text += ",\"muted\":" + (muted ? jsonBool(*muted) : "null");
    return text + "}";
}

}  // namespace ostrel
