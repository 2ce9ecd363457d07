/*
 * Describes one device by values fixed at construction and a 16-byte key that is set afterwards.
 * The string getters return copies, while the key getter points into the object.
 */
#ifndef MIRAVO_PROJECTIONDEVICE_H
#define MIRAVO_PROJECTIONDEVICE_H

#include <string>

// The phone as the sink sees it, with the session key of one cast.
class ProjectionDevice {
public:
    enum DEVICE_TYPE : int { DEVICE_TYPE_CAR = 4, DEVICE_TYPE_PHONE = 5 };

    ProjectionDevice(const char* name, const char* id, DEVICE_TYPE type, const char* localIp,
                     const char* remoteIp, unsigned remotePort);
    ~ProjectionDevice();
    // Without copies there is a single key buffer per device to wipe.
    ProjectionDevice(const ProjectionDevice&) = delete;
    ProjectionDevice& operator=(const ProjectionDevice&) = delete;

    bool SetSessionKey(const unsigned char* key);
    std::string GetName() const { return mName; }
    std::string GetId() const { return mId; }
    DEVICE_TYPE GetDeviceType() const { return mType; }
    std::string GetLocalIp() const { return mLocalIp; }
    std::string GetRemoteIp() const { return mRemoteIp; }
    unsigned GetRemotePort() const { return mRemotePort; }
    // Points to 16 bytes without a terminator, all zero until SetSessionKey succeeds, and is
    // invalid once the device is gone.
    const unsigned char* GetSessionKey() const { return mSessionKey; }

private:
    std::string mName;
    std::string mId;
    DEVICE_TYPE mType;
    std::string mLocalIp;
    std::string mRemoteIp;
    unsigned mRemotePort;
    unsigned char mSessionKey[16] = {};
};

#endif
