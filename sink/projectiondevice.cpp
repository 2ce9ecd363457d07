/*
 * Keeps the identity, addresses and session key of one device. Null strings are stored as empty
 * ones, and the key is wiped when the device is destroyed.
 */
#include "projectiondevice.h"

#include <openssl/crypto.h>

#include <cstring>

#include "voltc.h"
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
    // Exactly 16 bytes are copied, so the caller's key must be at least that long; no terminator
    // is looked for.
    int ret = memcpy_s(mSessionKey, sizeof(mSessionKey), key, sizeof(mSessionKey));
    if (ret != 0) {
        MIRAVO_LOGE("ProjectionDevice SetSessionKey memcpy_s fail. errorno = %d", ret);
        return false;
    }
    return true;
}
