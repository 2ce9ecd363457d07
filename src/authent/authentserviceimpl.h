/*
 * Declares the part of the pairing that formats messages, decodes the consult and answers library
 * callbacks. The callbacks are static so that they can be passed as plain function pointers;
 * having no object, they reach pairing state through the singleton. AuthentService holds an
 * AuthentServiceImpl by value and its header includes this one, so including that header here
 * would be circular.
 */
#ifndef NEVRA_AUTHENTSERVICEIMPL_H
#define NEVRA_AUTHENTSERVICEIMPL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "veldeviceauth.h"

namespace Nevra {

// The pairing's message builders, the device-authentication and keystore callbacks, and the
// consult. Stateless: everything it touches lives in Singleton<AuthentService>.
class AuthentServiceImpl {
public:
    int HandleHandshakeData(int sessionId, double handshakeResult) const;
    void SendHandleConsultData(int result) const;
    int HandleConsultData(int sessionId, const std::string& message) const;
    // Writes port only when it returns ACTION_SUCCESS. The value may still be 0, so the caller
    // checks the range.
    int GetConsultPort(const std::string& message, int& port) const;
    // Returns the number of bytes written without the terminator, or -1. The output can contain
    // zero bytes, so use this count and not strlen.
    static int CharsetConvert(const char* in, size_t inLength, char* out, size_t outLength);

    static void OnTransmit(const session_identity* identity, const void* data, uint32_t length);
    static void OnGetProtocolParams(const session_identity* identity, int32_t operationCode, mq_pin* pin,
                                    operation_parameter* params);
    static void OnSetSessionKey(const session_identity* identity, const mq_session_key* key);
    static void OnSetServiceResult(const session_identity* identity, int32_t result);
    static int32_t OnConfirmReceiveRequest(const session_identity* identity, int32_t operationCode);

    static void VkeyStorageRegisterFileCallbacks();
    static void VkeyRegisterGetDeviceIdCallback();
    static int GetAuthFile(const char* name, unsigned int offset, unsigned char* buffer, unsigned int length);
    static int WriteAuthFile(const char* name, unsigned int offset, const unsigned char* data, unsigned int length);
    static int GetAuthFileSize(const char* name);
    static std::string GetAuthMapFile(const std::string& name);
    static int GetDeviceId(unsigned char* out, unsigned int length);

    // Sends one message of the pairing envelope on the current session.
    static void Send(int sessionId, const std::string& text);
};

}  // namespace Nevra

#endif  // NEVRA_AUTHENTSERVICEIMPL_H
