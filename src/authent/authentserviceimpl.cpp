/*
 * Builds the pairing's JSON messages, decodes the phone's consult into a port, and implements the
 * callbacks handed to the device-authentication and keystore libraries. The callbacks get no
 * context pointer, so those that need pairing state go through Service(), the one AuthentService
 * instance. OnSetSessionKey gives the agreed key to that instance and GetConsultPort later copies
 * it back to decrypt, so a consult can succeed only after a key has arrived. The file callbacks
 * share AuthFilePath, which turns a logical name into a path in the folder DirOperator reports.
 */
#include "authentserviceimpl.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <json/json.h>

#include "authent/authentservice.h"
#include "diroperator.h"
#include "dravoauth.h"
#include "errorcode.h"
#include "fileoperator.h"
#include "lokari.h"
#include "randomcode.h"
#include "velkeystore.h"

#define LOG_TAG "PIVORA_CONNECTAUTHENT"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::AuthentStatus;

namespace {

constexpr size_t CONSULT_BUF = 256;
// The consult's plaintext: one leading byte, then the port as two big-endian bytes.
constexpr int CONSULT_PLAINTEXT_LEN = 3;

// Doubles as an allowlist: a name missing here yields no path, and the file callbacks refuse it.
// Changing a value makes files already written under the old name unreachable.
const std::map<std::string, std::string> g_authFileMap = {
    {"info1.data", "cd59de12d29aa1b8c695576f73fed493"},
    {"info2.data", "b527a39b0674942c13c451bc81ea6792"},
    {"vkey_keystore", "2e5e9c1f131587ab665a2f38ec73e412"},
};

// Filled by position, so the order read, write, size has to match the library's struct. Static
// storage keeps the address valid after registration returns.
const vkey_file_callbacks g_fileCallbacks = {AuthentServiceImpl::GetAuthFile, AuthentServiceImpl::WriteAuthFile,
                                             AuthentServiceImpl::GetAuthFileSize};

AuthentService& Service()
{
    return *Singleton<AuthentService>::GetInstance();
}

std::string Write(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

// The trust-store path of a logical name, or "" (the folder missing or the name unknown).
std::string AuthFilePath(const char* name, const char* folderError)
{
    std::string folder = SingletonNew<DirOperator>::GetInstance().GetOthersDir();
    if (folder.empty()) {
        LOG_ERROR("%s", folderError);
        return "";
    }
    // A null name becomes an empty one and fails the lookup like any unknown name, since a
    // std::string must not be built from null.
    std::string file = AuthentServiceImpl::GetAuthMapFile(name != nullptr ? name : "");
    if (file.empty()) {
        return "";
    }
    return folder.back() == '/' ? folder + file : folder + "/" + file;
}

}  // namespace

void AuthentServiceImpl::Send(int sessionId, const std::string& text)
{
    (void)SendDataOnLokariSession(sessionId, reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int32_t>(text.size()));
}

// Answers the handshake with the local name, the local address and the current trust flag. Here
// data is a nested JSON object, whereas OnTransmit puts a string in that field.
int AuthentServiceImpl::HandleHandshakeData(int sessionId, double handshakeResult) const
{
    bool trusted = Service().GetMarlekTrusted();
    LOG_INFO("Handle handshake, trust = %s.", trusted ? "true" : "false");
    DeviceInfo device = Service().mDeviceInfo;
    Json::Value data;
    data["deviceName"] = device.localName;
    data["deviceIp"] = device.localIp;
    data["handshakeResult"] = handshakeResult;
    data["triggerType"] = 0;
    data["authMode"] = 2.0;
    data["isPwdTrusted"] = trusted;
    Json::Value message;
    message["version"] = "1.0";
    message["operType"] = 1;
    message["data"] = data;
    Send(sessionId, Write(message));
    return ACTION_SUCCESS;
}

// Takes no session argument: the answer goes to the session the service holds in mSessionId.
void AuthentServiceImpl::SendHandleConsultData(int result) const
{
    Json::Value data;
    data["consultResult"] = result;
    data["isVirginSink"] = true;
    Json::Value message;
    message["version"] = "1.0";
    message["operType"] = 3.0;
    message["data"] = data;
    Send(Service().mSessionId, Write(message));
}

// Recovers raw bytes that travelled as text: each code point from U+0000 to U+00FF stands for one
// byte. The input bytes C3 A9, for example, are U+00E9 and come out as the single byte E9.
int AuthentServiceImpl::CharsetConvert(const char* in, size_t inLength, char* out, size_t outLength)
{
    if (in == nullptr || out == nullptr || outLength == 0) {
        LOG_ERROR("buf is nullptr.");
        return -1;
    }
    std::vector<char> work(inLength + 1, '\0');
    std::memcpy(work.data(), in, inLength);
    iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    char* src = work.data();
    size_t srcLeft = inLength;
    char* dst = out;
    size_t dstLeft = outLength - 1;  // room for the terminating zero
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // Malformed UTF-8, or output beyond outLength - 1 bytes, makes iconv return -1, so a partial
    // conversion counts as a failure.
    if (r == static_cast<size_t>(-1) || srcLeft != 0) {
        return -1;
    }
    *dst = '\0';
    return static_cast<int>(dst - out);
}

// Unwraps the consult layer by layer: the outer JSON, the JSON text held in its data string, the
// port string inside that, the conversion back to ciphertext, then the decryption. A layer that
// fails returns at once and leaves port untouched.
int AuthentServiceImpl::GetConsultPort(const std::string& message, int& port) const
{
    Json::Value outer;
    Json::Value inner;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string data;
    // JsonCpp throws when a value cannot be indexed by name or turned into a string, such as an
    // outer array or a data field holding an object. The catch turns that into JSON_PARSE_ERROR.
    try {
        if (!reader->parse(message.data(), message.data() + message.size(), &outer, nullptr)) {
            LOG_ERROR("Json parse consultData failed");
            return JSON_PARSE_ERROR;
        }
        data = outer["data"].asString();
        if (!reader->parse(data.data(), data.data() + data.size(), &inner, nullptr) || !inner.isObject()) {
            LOG_ERROR("Json parse dataItem failed");
            return JSON_PARSE_ERROR;
        }
        data = inner["port"].asString();
    } catch (const Json::Exception& e) {
        LOG_ERROR("Json parser failed, %s", e.what());
        return JSON_PARSE_ERROR;
    }
    char cipher[CONSULT_BUF + 1] = {};
    int cipherLen = CharsetConvert(data.data(), data.size(), cipher, sizeof(cipher));
    // A missing port field reads as an empty string and converts to length 0, so it stops here
    // together with the -1 of a failed conversion.
    if (cipherLen < 1 || cipherLen > static_cast<int>(CONSULT_BUF)) {
        LOG_ERROR("encryptedPort size too large!");
        return CHARSET_CONVERT_FAILED;
    }
    unsigned char key[AuthentService::SESSION_KEY_LEN];
    if (!Service().CopySessionKey(key)) {
        LOG_ERROR("sessionKey is nullptr.");
        return AUTHENT_SESSION_KEY_FAILED;
    }
    char plain[CONSULT_BUF] = {};
    int plainLen = 0;
    bool ok = Dravo::DravoAuth::GetInstance()->DravoDecryptData(1, key, cipher, cipherLen, plain, &plainLen);
    // Wiped before the result is checked, so the stack copy of the key is cleared when decryption
    // fails too.
    RandomCode::ClearSenData(key, sizeof(key));
    // Only the exact plaintext the phone sends is a port; anything longer or shorter is not.
    if (!ok || plainLen != CONSULT_PLAINTEXT_LEN) {
        LOG_ERROR("Dravo decrypt port failed, outLen %d", plainLen);
        return DRAVO_DECRYPT_FAILED;
    }
    // The unsigned casts prevent sign extension of bytes from 0x80 up. Plaintext 00 1F 90 gives
    // 0x1F * 256 + 0x90 = 8080; the leading byte is not looked at.
    port = (static_cast<unsigned char>(plain[1]) << 8) | static_cast<unsigned char>(plain[2]);
    RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(plain), sizeof(plain));
    return ACTION_SUCCESS;
}

int AuthentServiceImpl::HandleConsultData(int sessionId, const std::string& message) const
{
    (void)sessionId;
    int port = 0;
    int ret = GetConsultPort(message, port);
    // GetConsultPort also succeeds for port 0, so zero is rejected here; 65535 is the most its two
    // bytes can hold.
    if (ret == ACTION_SUCCESS && port > 0 && port <= 65535) {
        Service().StartCast(port);
        LOG_INFO("handle consult data OK");
        return ACTION_SUCCESS;
    }
    LOG_ERROR("get consult port failed");
    Service().RestartExchange();
    return ACTION_FAILED;
}

void AuthentServiceImpl::OnTransmit(const session_identity* identity, const void* data, uint32_t length)
{
    LOG_INFO("OnTransmit Call");
    if (identity == nullptr || data == nullptr) {
        return;
    }
    Json::Value message;
    message["version"] = "1.0";
    message["operType"] = 2.0;
    // Built from pointer and length because the library's data is a counted buffer, which may
    // contain zero bytes.
    message["data"] = std::string(static_cast<const char*>(data), length);
    Send(Service().mSessionId, Write(message));
}

void AuthentServiceImpl::OnGetProtocolParams(const session_identity* identity, int32_t operationCode, mq_pin* pin,
                                             operation_parameter* params)
{
    (void)operationCode;
    LOG_INFO("OnGetProtocolParams Call");
    if (identity == nullptr || pin == nullptr || params == nullptr) {
        LOG_ERROR("invalid param");
        return;
    }
    Service().FillProtocolParams(pin, params);
}

// Takes a key of exactly SESSION_KEY_LEN bytes, the size of the array GetConsultPort copies it
// into. With any other length OnSessionKey is not called and the service's key state stays as it
// was.
void AuthentServiceImpl::OnSetSessionKey(const session_identity* identity, const mq_session_key* key)
{
    if (identity == nullptr || key == nullptr) {
        LOG_ERROR("invalid param");
        return;
    }
    LOG_INFO("OnSetSessionKey Call");
    if (key->length != AuthentService::SESSION_KEY_LEN) {
        LOG_ERROR("invalid param");
        return;
    }
    Service().OnSessionKey(key->session_key, key->length);
}

void AuthentServiceImpl::OnSetServiceResult(const session_identity* identity, int32_t result)
{
    (void)identity;
    LOG_INFO("OnSetServiceResult Call and result = %d", result);
    Service().OnExchangeResult(result);
}

int32_t AuthentServiceImpl::OnConfirmReceiveRequest(const session_identity* identity, int32_t operationCode)
{
    LOG_INFO("OnConfirmReceiveRequest Call");
    if (identity == nullptr) {
        LOG_ERROR("invalid param");
        return POINTER_IS_NULL;
    }
    if (operationCode >= 1 && operationCode <= 7) {
        LOG_ERROR("operation code error.");
        return 0;
    }
    return ACTION_SUCCESS;
}

void AuthentServiceImpl::VkeyStorageRegisterFileCallbacks()
{
    vkey_register_file_callbacks(&g_fileCallbacks);
}

void AuthentServiceImpl::VkeyRegisterGetDeviceIdCallback()
{
    vkey_register_get_hardware_udid_callback(GetDeviceId);
}

std::string AuthentServiceImpl::GetAuthMapFile(const std::string& name)
{
    auto it = g_authFileMap.find(name);
    return it == g_authFileMap.end() ? std::string() : it->second;
}

// A result of zero or more from ReadFile is passed through unchanged; a failure comes back as a
// negated error code.
int AuthentServiceImpl::GetAuthFile(const char* name, unsigned int offset, unsigned char* buffer, unsigned int length)
{
    std::string path = AuthFilePath(name, "GetFile DIR_OPERATOR.GetOthersDir failed");
    if (path.empty() || buffer == nullptr) {
        return -GET_AUTHENT_INFO_FAILED;
    }
    int n = FileOperator::GetInstance().ReadFile(path, reinterpret_cast<char*>(buffer), length, offset, "binary");
    if (n < 0) {
        LOG_WARN("ReadFile failed");
        return -GET_AUTHENT_INFO_FAILED;
    }
    return n;
}

int AuthentServiceImpl::WriteAuthFile(const char* name, unsigned int offset, const unsigned char* data,
                                      unsigned int length)
{
    std::string path = AuthFilePath(name, "WriteFile DIR_OPERATOR.GetOthersDir failed");
    if (path.empty() || data == nullptr) {
        return -WRITE_AUTHENT_INFO_FAILED;
    }
    // The path is cleared before the write because the chmod below follows links and would change
    // the target's mode. unlink removes the link itself, not its target.
    DirOperator& dirs = SingletonNew<DirOperator>::GetInstance();
    // Whatever was planted at the path, it is replaced by a regular file of our own.
    if (dirs.IsPathLink(path) && unlink(path.c_str()) != 0) {
        LOG_WARN("unlink finalname:%s failed", path.c_str());
    }
    if (dirs.IsDirExist(path) && dirs.RemoveDir(path) != 0) {
        LOG_WARN("RemoveDir finalname:%s failed", path.c_str());
    }
    std::string bytes(reinterpret_cast<const char*>(data), length);
    int ret = FileOperator::GetInstance().WriteToFileForce(path, bytes, offset, "out", 0600);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("FileWrite failed");
        return -WRITE_AUTHENT_INFO_FAILED;
    }
    // chmod ignores the umask and also narrows the mode of a file that already existed. A failure
    // is only logged, and the write still counts as done.
    if (chmod(path.c_str(), 0600) != 0) {
        LOG_ERROR("chmod fail!");
    }
    return 0;
}

int AuthentServiceImpl::GetAuthFileSize(const char* name)
{
    std::string path = AuthFilePath(name, "GetFileSize DIR_OPERATOR.GetOthersDir failed");
    if (path.empty()) {
        return -GET_AUTHENT_INFO_FAILED;
    }
    return FileOperator::GetInstance().FileSize(path);
}

// Packs the hexadecimal id into bytes, high digit first: "3aF0" becomes 3A F0. An id with an odd
// number of digits cannot be paired up, so nothing is written for it.
int AuthentServiceImpl::GetDeviceId(unsigned char* out, unsigned int length)
{
    if (out == nullptr) {
        LOG_WARN("deviceId is nullptr !");
        return 0;
    }
    std::string id = Service().LocalId();
    if (id.size() % 2 != 0) {
        LOG_WARN("udid is invaild !");
        return 0;
    }
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') {
            return static_cast<unsigned>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<unsigned>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<unsigned>(c - 'A' + 10);
        }
        return 0;
    };
    // k counts output bytes, so a 16-byte buffer takes the first 32 digits of a longer id. A
    // shorter id leaves the rest of out as the caller passed it.
    for (unsigned int k = 0; 2 * k < id.size() && k < length; ++k) {
        out[k] = static_cast<unsigned char>((nibble(id[2 * k]) << 4) | nibble(id[2 * k + 1]));
    }
    return 0;
}

}  // namespace Nevra
