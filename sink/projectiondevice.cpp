#include "projectiondevice.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sinklog.h"

ProjectionDevice::ProjectionDevice(const char* name, const char* id, DEVICE_TYPE type, const char* localIp,
                                   const char* remoteIp, unsigned remotePort)
    : mName(name != nullptr ? name : ""),
      mId(id != nullptr ? id : ""),
      mType(type),
      mLocalIp(localIp != nullptr ? localIp : ""),
      mRemoteIp(remoteIp != nullptr ? remoteIp : ""),
      mRemotePort(remotePort)
{
}

ProjectionDevice::~ProjectionDevice()
{
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
}

bool ProjectionDevice::SetSessionKey(const unsigned char* key)
{
    if (key == nullptr) {
        MIRAVO_LOGE(" SetSessionKey sessionKey == nullptr");
        return false;
    }
    std::memcpy(mSessionKey, key, sizeof(mSessionKey));
    return true;
}
